// The invented desktop's input injector and text clipboard: with them a whole session runs
// on a computer without a real desktop. The input log counts and logs what a technician
// sends instead of injecting it, and shows a pointer that circles the screen or follows the
// technician's mouse; the invented clipboard hands a written text back one second later.
// Both are called from the host thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/capture_platform.hpp"
#include "core/synthetic_desktop.hpp"
#include "os/clock.hpp"

namespace tarvix::core {

// The monotonic clock; tests hand in their own.
using InputNow = std::function<Instant()>;

// Unicode characters of a UTF-8 text (bytes that do not continue a sequence).
std::size_t utf8_char_count(std::string_view text);

// The one-line text of an input in the log. Typed text shows its length only: what a
// technician types may be a password.
std::string input_log_text(const proto::ToHost& message);

inline constexpr std::string_view kSasNeedsInstall = "hace falta instalar Tarvix en el equipo";

class InputLog final : public InputInjector {
 public:
  InputLog(std::uint32_t width, std::uint32_t height, InputNow now);

  void inject(const proto::ToHost& message, const std::optional<Monitor>& monitor) override;
  std::optional<PointerState> pointer() override;
  std::expected<void, std::string> send_sas() override;
  void desktop_changed() override {}

  std::uint64_t count() const { return count_; }

 private:
  InputNow now_;
  Instant start_;
  std::int32_t override_x_ = 0, override_y_ = 0;
  std::optional<Instant> override_until_;
  std::uint64_t count_ = 0;
  std::uint32_t width_, height_;
  bool shape_sent_ = false;
};

// The input log for a first screen of width × height pixels, started now.
std::unique_ptr<InputLog> new_input_log(std::uint32_t width, std::uint32_t height,
                                        InputNow now = {});

// The 20 × 20 arrow the input log hands out once, hot spot at its tip.
PointerShape invented_pointer_shape();

class InventedClipboard final : public TextClipboard {
 public:
  explicit InventedClipboard(InputNow now = {});
  std::optional<std::string> read() override;
  void write(std::string_view text) override;

 private:
  InputNow now_;
  std::optional<std::string> text_;
  Instant ready_at_{};
};

// The invented desktop as a whole capture platform: `count` screens of width × height
// showing `scene`, the input log, the invented clipboard and `sound` (may be null).
CapturePlatform invented_capture_platform(std::uint32_t width, std::uint32_t height,
                                          std::size_t count, Scene scene,
                                          std::shared_ptr<const SoundSource> sound);

}  // namespace tarvix::core
