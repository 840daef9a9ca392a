/*
 * Stands in for the real input, pointer and clipboard of a desktop, driven by a clock that can be
 * replaced. Injected messages are counted and partly logged; a mouse move also sets a position
 * that the pointer reports for two seconds before it returns to its circle. Clipboard text is held
 * until its delay has passed and is then handed out once.
 */
#include "core/input_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/log.hpp"
#include "os/clock.hpp"
#include "proto/num.hpp"

namespace tarvix::core {

namespace {

using namespace std::chrono_literals;

constexpr auto kOverrideFor = 2s;
constexpr auto kClipboardDelay = 1s;

// Calling an empty std::function throws, so the default argument is replaced here before anything
// is stored.
InputNow or_steady(InputNow now) {
  if (now) return now;
  return [] { return Clock::now(); };
}

std::int32_t to_i32(double value) {
  return proto::saturating_cast<std::int32_t>(value);
}

// The sum is made in 64 bits, where it cannot overflow, and then clamped: 2147483647 + 1 stays
// 2147483647.
std::int32_t add_i32(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// Continuation bytes have the form 10xxxxxx and are skipped: "é" is C3 A9, and only C3 counts,
// giving 1.
std::size_t utf8_char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string input_log_text(const proto::ToHost& message) {
  if (const auto* typed = std::get_if<proto::to_host::Text>(&message))
    return fmt::format("Text {{ caracteres: {} }}", utf8_char_count(typed->text));
  return proto::debug_text(message);
}

// start_ is read through now_, so now_ must stay declared before it in the class.
InputLog::InputLog(std::uint32_t width, std::uint32_t height, InputNow now)
    : now_(or_steady(std::move(now))), start_(now_()), width_(width), height_(height) {}

void InputLog::inject(const proto::ToHost& message, const std::optional<Monitor>& monitor) {
  const std::uint64_t n = ++count_;
  if (const auto* move = std::get_if<proto::to_host::MouseMove>(&message); move && monitor) {
    // The move is a fraction of the monitor, shifted by its origin: 0.5 on a monitor 1920 wide
    // that begins at 1920 gives 960 + 1920 = 2880. Without a monitor the move is still counted but
    // the pointer keeps its course.
    override_x_ = add_i32(monitor->x, to_i32(static_cast<double>(monitor->width) * move->x));
    override_y_ = add_i32(monitor->y, to_i32(static_cast<double>(monitor->height) * move->y));
    override_until_ = now_() + kOverrideFor;
  }
  const bool typing = std::holds_alternative<proto::to_host::Key>(message) ||
                      std::holds_alternative<proto::to_host::Text>(message);
  // Key and text messages are logged each time; the rest only for the first five and every 500th,
  // so that mouse moves do not flood the log.
  if (typing || n <= 5 || n % 500 == 0)
    log_line(fmt::format("entrada n.º {}: {}", n, input_log_text(message)));
}

PointerShape invented_pointer_shape() {
  PointerShape shape;
  shape.width = shape.height = 20;
  shape.rgba.assign(20 * 20 * 4, 0);
  for (int r = 0; r < 20; ++r) {
    // The slanted side moves right 7 columns per 10 rows, in whole numbers: row 10 ends at column
    // 7 and row 15 at column 10. Rows 16 to 19 stay transparent.
    const int edge = 7 * r / 10;
    for (int c = 0; c < 20; ++c) {
      if (r > 15 || c > edge) continue;
      const bool black = c == 0 || c == edge || r == 15;
      std::uint8_t* px = &shape.rgba[static_cast<std::size_t>((r * 20 + c) * 4)];
      const std::uint8_t v = black ? 0 : 255;
      px[0] = px[1] = px[2] = v;
      px[3] = 255;
    }
  }
  return shape;
}

std::optional<PointerState> InputLog::pointer() {
  PointerState state;
  if (!shape_sent_) {
    shape_sent_ = true;
    state.shape = invented_pointer_shape();
  }
  const Instant now = now_();
  if (override_until_ && now < *override_until_) {
    state.x = override_x_;
    state.y = override_y_;
  } else {
    override_until_.reset();
    // The angle grows 0.8 radians per second, one turn in about 7.9 seconds. With a width of 1000,
    // x starts at 800 and swings between 200 and 800.
    const float t = 0.8f * std::chrono::duration<float>(now - start_).count();
    state.x = to_i32((std::cos(t) * 0.3f + 0.5f) * static_cast<float>(width_));
    state.y = to_i32((std::sin(t) * 0.3f + 0.5f) * static_cast<float>(height_));
  }
  state.visible = true;
  return state;
}

std::expected<void, std::string> InputLog::send_sas() {
  return std::unexpected(std::string(kSasNeedsInstall));
}

std::unique_ptr<InputLog> new_input_log(std::uint32_t width, std::uint32_t height, InputNow now) {
  return std::make_unique<InputLog>(width, height, std::move(now));
}

InventedClipboard::InventedClipboard(InputNow now) : now_(or_steady(std::move(now))) {}

std::optional<std::string> InventedClipboard::read() {
  if (!text_ || now_() < ready_at_) return std::nullopt;
  std::optional<std::string> out = std::move(text_);
  // A moved-from optional still holds a value, so without the reset the next read would return a
  // text again.
  text_.reset();
  return out;
}

// A second write replaces the waiting text and restarts the delay: after writes at 0 s and 0.5 s,
// only the second is handed out, from 1.5 s on.
void InventedClipboard::write(std::string_view text) {
  text_ = std::string(text);
  ready_at_ = now_() + kClipboardDelay;
}

CapturePlatform invented_capture_platform(std::uint32_t width, std::uint32_t height,
                                          std::size_t count, Scene scene,
                                          std::shared_ptr<const SoundSource> sound) {
  CapturePlatform platform;
  platform.factory = std::make_shared<SyntheticDesktop>(width, height, count, scene);
  platform.injector = new_input_log(width, height);
  platform.clipboard = std::make_unique<InventedClipboard>();
  platform.sound = std::move(sound);
  return platform;
}

}  // namespace tarvix::core
