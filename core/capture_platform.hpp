// The capture platform: everything the host side of a session needs from the computer it
// serves, as four abstract interfaces, so that the real screen and the invented desktop plug
// into the same host.
//
// Ownership: the factory and the sound source are shared between threads (reference counted,
// safe to call concurrently); a capturer belongs to one capture thread at a time; the injector
// and the clipboard are owned by the host thread and called from it only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "proto/control.hpp"

namespace tarvix::core {

// The control protocol's monitor record (name, x, y, width, height, primary, turns).
using proto::Monitor;

// A borrowed view of one captured image: rows top-down, 4 bytes per pixel in the order blue,
// green, red, alpha. `bytes` holds stride × height bytes; `stride` is at least 4 × width and
// rows may carry padding at their end. Valid until the next `next_frame` or `select_monitor`
// on the same capturer, or until the capturer is destroyed.
struct FrameView {
  std::span<const std::uint8_t> bytes;
  std::size_t stride = 0;
};

// Width and height of the images a capturer delivers.
struct FrameSize {
  std::size_t width = 0;
  std::size_t height = 0;
  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// The pointer's picture: width × height × 4 bytes, rows top-down, red, green, blue, alpha
// (alpha not premultiplied); width and height 1 to 64; the hot spot inside the picture.
struct PointerShape {
  std::vector<std::uint8_t> rgba;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
  friend bool operator==(const PointerShape&, const PointerShape&) = default;
};

// One pointer reading. `shape` is present only when the picture changed since the last
// reading that returned one; x and y are the hot spot in virtual-screen pixels.
struct PointerState {
  std::optional<PointerShape> shape;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool visible = false;
  friend bool operator==(const PointerState&, const PointerState&) = default;
};

// What `next_frame` gives: a new image, nothing new (`std::nullopt`: nothing changed within
// the time limit, or the capture was interrupted and is re-established on the next call),
// or an error text.
using NextFrame = std::expected<std::optional<FrameView>, std::string>;

// A capturer of one monitor; owned by one thread at a time, may be moved to another.
class Capturer {
 public:
  virtual ~Capturer() = default;
  // A short name of the implementation ("dxgi", "sintetica", ...); a static text.
  virtual std::string_view name() const = 0;
  // Width and height of the images delivered.
  virtual FrameSize size() const = 0;
  // Waits up to `timeout` for a new image.
  virtual NextFrame next_frame(std::chrono::nanoseconds timeout) = 0;
  // The image the last `next_frame` delivered, if any.
  virtual std::optional<FrameView> frame() const = 0;
  // The monitor list as seen when the capture was last (re)opened.
  virtual std::vector<Monitor> monitors() const = 0;
  // 0-based index of the captured monitor in that list.
  virtual std::size_t monitor_index() const = 0;
  // Moves to another monitor of that list; "no hay pantalla {index + 1}" when outside it.
  virtual std::expected<void, std::string> select_monitor(std::size_t index) = 0;
  // True for a capturer of the real screen, false for the invented desktop.
  virtual bool captures_real_screen() const = 0;
  // The input desktop found at the last (re)open ("Default", "Winlogon"); empty when unknown.
  virtual std::string desktop_name() const = 0;
  // Turns the time-code strip on or off in the delivered images (a real screen may ignore it).
  virtual void set_strip(bool on) = 0;
};

// Makes capturers; shared, safe to call from any thread.
class CapturerFactory {
 public:
  virtual ~CapturerFactory() = default;
  // The monitors now, in display-number order; empty when they cannot be enumerated.
  virtual std::vector<Monitor> monitors() const = 0;
  // A capturer of the monitor at a 0-based index of the list `monitors` would give now;
  // "no hay pantalla {index + 1}" when there is none, or the text of the step that failed.
  virtual std::expected<std::unique_ptr<Capturer>, std::string> open(std::size_t index) const = 0;
};

// Injects a technician's input; owned and called by the host thread only.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Acts on "mouse_move", "mouse_button", "wheel", "key" and "text", ignores the rest. Mouse
  // coordinates (0 to 1) are relative to `monitor`, or to the primary screen when none is
  // given. Failures are retried and logged by the injector itself.
  virtual void inject(const proto::ToHost& message, const std::optional<Monitor>& monitor) = 0;
  // The pointer now, or nothing when it cannot be read.
  virtual std::optional<PointerState> pointer() = 0;
  // Asks the system service for Ctrl+Alt+Del ("hace falta instalar Tarvix en el equipo" when
  // the service is not there).
  virtual std::expected<void, std::string> send_sas() = 0;
  // The desktop on the screen changed: the next `inject` or `pointer` first follows it and
  // forgets the last pointer shape.
  virtual void desktop_changed() = 0;
};

// The text clipboard; owned and called by the host thread only.
class TextClipboard {
 public:
  virtual ~TextClipboard() = default;
  // The text only when the clipboard changed since the last `read` or `write` and holds
  // text; line ends as "\n". Otherwise nothing.
  virtual std::optional<std::string> read() = 0;
  // Puts a text on the clipboard; the next `read` does not report it back.
  virtual void write(std::string_view text) = 0;
};

// A running capture of sound (32-bit float, two channels interleaved, 48000 frames per
// second), owned by its user; destroying it stops the capture.
class SoundCapture {
 public:
  virtual ~SoundCapture() = default;
  // Appends what has arrived to `samples` (it may wait a little, about 30 ms, for more);
  // an error text once the capture has stopped.
  virtual std::expected<void, std::string> receive_sound_samples(std::vector<float>& samples) = 0;
};

// Starts a loopback capture of what the computer plays; shared, callable from any thread.
using SoundSource = std::function<std::expected<std::unique_ptr<SoundCapture>, std::string>()>;

// The platform handed to the host, members in this order. `sound` may be null (no sound).
struct CapturePlatform {
  std::shared_ptr<CapturerFactory> factory;
  std::unique_ptr<InputInjector> injector;
  std::unique_ptr<TextClipboard> clipboard;
  std::shared_ptr<const SoundSource> sound;
};

// "no hay pantalla {index + 1}": the error of `open` and `select_monitor` for a missing monitor.
inline std::string no_such_monitor_text(std::size_t index) {
  return fmt::format("no hay pantalla {}", index + 1);
}

}  // namespace tarvix::core
