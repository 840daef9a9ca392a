// The system's input injector: the technician's mouse, wheel, key and text messages become
// input records on this computer, the input desktop is followed, and the keys and mouse
// buttons held down are noted in the service's shared memory so that they can be released
// after a crash.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/capture_platform.hpp"
#include "os/desktop.hpp"
#include "os/input.hpp"
#include "os/named.hpp"
#include "os/pointer.hpp"

namespace tarvix::capture {

// The name and size of the service's note of held keys and buttons.
inline constexpr std::string_view kHeldInputNoteName = "Global\\TarvixTeclas";
inline constexpr std::size_t kHeldInputNoteSize = 33;

// Bit i is bit (i mod 8) of byte i / 8: bits 0-255 virtual keys, 256-263 mouse buttons.
class HeldInputNote {
 public:
  explicit HeldInputNote(os::SharedMemory memory) : memory_(std::move(memory)) {}
  bool bit(std::size_t i) const { return (memory_.data()[i / 8] >> (i % 8)) & 1; }
  void set(std::size_t i, bool on);
  // The indexes of the set bits, ascending.
  std::vector<std::size_t> held() const;
  void clear_all();

 private:
  os::SharedMemory memory_;
};

std::optional<HeldInputNote> open_held_input_note();

// The input messages that the injector acts on; every other message is ignored.
using MouseMove = proto::to_host::MouseMove;
using MouseButton = proto::to_host::MouseButton;
using Wheel = proto::to_host::Wheel;
using Key = proto::to_host::Key;
using Text = proto::to_host::Text;

// One key sequence entry of a key map: a virtual key and its modifier mask (1 Shift, 2 AltGr).
struct KeyStroke {
  std::uint16_t vk = 0;
  std::uint8_t mask = 0;
  bool operator==(const KeyStroke&) const = default;
};

// The keys that type each UTF-16 unit on one layout: one stroke, or a dead key and a second.
struct KeyMap {
  os::KeyboardLayout layout = 0;
  std::map<char16_t, std::vector<KeyStroke>> units;
};

KeyMap build_key_map(os::InputSystem& input, os::KeyboardLayout layout);
// The keyboard record for a virtual key on the layout.
os::InputRecord key_record(os::InputSystem& input, std::uint16_t vk, bool up,
                           os::KeyboardLayout layout);
// The records that type a text on the layout (with the calling thread's key map).
std::vector<os::InputRecord> text_records(os::InputSystem& input, os::KeyboardLayout layout,
                                          std::string_view text);
// The records of one message; accepted when the system took them.
bool send_input_event(os::InputSystem& input, const proto::ToHost& message,
                      const std::optional<core::Monitor>& monitor);

// What the injector needs of the system.
struct InputBackends {
  std::unique_ptr<os::InputSystem> input;
  std::unique_ptr<os::PointerSystem> pointer;
  std::shared_ptr<os::DesktopSystem> desktops;
};

// Releases what the note still records (on a thread "soltar") and clears the note.
void release_left_input(os::InputSystem& input, os::DesktopSystem& desktops);

class SystemInjector final : public core::InputInjector {
 public:
  SystemInjector(InputBackends backends, std::optional<HeldInputNote> note);

  void inject(const proto::ToHost& message, const std::optional<core::Monitor>& monitor) override;
  std::optional<core::PointerState> pointer() override;
  std::expected<void, std::string> send_sas() override;
  void desktop_changed() override;

  const std::optional<HeldInputNote>& note() const { return note_; }

 private:
  void follow_input_desktop();

  InputBackends backends_;
  std::optional<HeldInputNote> note_;
  std::optional<os::CursorHandle> last_pointer_;
  bool desktop_changed_ = false;
  bool warned_ = false;
};

}  // namespace tarvix::capture
