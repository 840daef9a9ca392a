// Synthetic input: mouse and keyboard records as the system takes them, keyboard layouts, the
// scan code of a virtual key and the characters that a key types.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace tarvix::os {

// Mouse record flags.
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseXDown = 0x0080;
inline constexpr std::uint32_t kMouseXUp = 0x0100;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;
// One wheel notch in mouse data.
inline constexpr std::int32_t kWheelDelta = 120;

// Keyboard record flags.
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;
inline constexpr std::uint32_t kKeyScanCode = 0x0008;

// Virtual-key codes this layer needs by name.
inline constexpr std::uint16_t kVkShift = 0x10;
inline constexpr std::uint16_t kVkControl = 0x11;
inline constexpr std::uint16_t kVkMenu = 0x12;
inline constexpr std::uint16_t kVkSpace = 0x20;
inline constexpr std::uint16_t kVkLShift = 0xA0;
inline constexpr std::uint16_t kVkLControl = 0xA2;
inline constexpr std::uint16_t kVkLMenu = 0xA4;

struct MouseInput {
  std::int32_t dx = 0, dy = 0;  // with kMouseAbsolute: 0..65535 across the (virtual) screen
  std::int32_t mouse_data = 0;  // wheel amount or extra button (1, 2)
  std::uint32_t flags = 0;
};

struct KeyboardInput {
  std::uint16_t vk = 0;    // 0 when the scan code or a Unicode unit is sent
  std::uint16_t scan = 0;  // scan code, or the UTF-16 unit with kKeyUnicode
  std::uint32_t flags = 0;
};

struct InputRecord {
  enum class Type { Mouse, Keyboard } type = Type::Mouse;
  MouseInput mi;
  KeyboardInput ki;
};

enum class Metric {
  ScreenWidth,
  ScreenHeight,
  VirtualLeft,
  VirtualTop,
  VirtualWidth,
  VirtualHeight
};

// Identifies a keyboard layout; a new value whenever the layout in use changes.
using KeyboardLayout = std::uint64_t;

// Used by one thread at a time.
class InputSystem {
 public:
  virtual ~InputSystem() = default;
  // Injects the records in order; the number injected (0 when the system refused them).
  virtual std::uint32_t send_input(std::span<const InputRecord> records) = 0;
  virtual std::int32_t system_metric(Metric metric) = 0;
  // The layout of the window in the foreground.
  virtual KeyboardLayout foreground_layout() = 0;
  // The scan code of a virtual key on the layout; 0 when no key has it.
  virtual std::uint32_t vk_to_scan(std::uint32_t vk, KeyboardLayout layout) = 0;
  // What pressing the key with this key state types: the number of UTF-16 units written to
  // `out`, 0 when nothing, or −1 for a dead key (remembered until the next key completes it).
  virtual int to_unicode(std::uint32_t vk, std::uint32_t scan,
                         const std::array<std::uint8_t, 256>& key_state, std::span<char16_t> out,
                         KeyboardLayout layout) = 0;
};

// Input into the display named by DISPLAY through XTest.
std::expected<std::unique_ptr<InputSystem>, std::string> x11_input_system();

}  // namespace tarvix::os
