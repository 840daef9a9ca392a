/*
 * Lists the attached monitors and captures one of them by desktop duplication. The factory picks a
 * monitor by index, but the capturer remembers it by name, so it can find it again after the list
 * changes. Each call of next_frame makes the duplication if there is none, waits for an update,
 * maps a changed image and hands out a view of it. A lost or failed duplication is dropped, and
 * the next call builds a new one. The same path watches for a sign-in desktop that stays dark.
 */
#include "capture/dxgi_capturer.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "capture/helpers.hpp"
#include "capture/input_desktop.hpp"
#include "core/log.hpp"
#include "os/clock.hpp"

namespace tarvix::capture {

std::uint32_t display_number(std::string_view name) {
  constexpr std::uint32_t none = UINT32_MAX;
  std::size_t end = name.size();
  while (end > 0 && !(name[end - 1] >= '0' && name[end - 1] <= '9')) --end;
  // Digits need not end the name: "DISPLAY12" gives 12, and so does "DISPLAY12x".
  if (end == 0) return none;
  std::size_t begin = end;
  while (begin > 0 && name[begin - 1] >= '0' && name[begin - 1] <= '9') --begin;
  std::uint64_t value = 0;
  for (std::size_t i = begin; i < end; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(name[i] - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the run of digits
    // is.
    if (value > UINT32_MAX) return none;
  }
  return static_cast<std::uint32_t>(value);
}

std::vector<core::Monitor> monitors_from_outputs(const std::vector<os::OutputDesc>& outputs) {
  std::vector<core::Monitor> list;
  for (const auto& o : outputs) {
    if (!o.attached) continue;
    core::Monitor m;
    std::string_view name = o.device_name;
    // Strips the device prefix, so "\\.\DISPLAY1" becomes "DISPLAY1". reopen_duplication compares
    // and passes on this short form.
    if (name.starts_with("\\\\.\\")) name.remove_prefix(4);
    m.name = std::string(name);
    m.x = o.left;
    m.y = o.top;
    // Subtracting in 64 bits avoids overflow with extreme coordinates; an inverted or empty
    // rectangle ends up with size 0.
    std::int64_t w = static_cast<std::int64_t>(o.right) - o.left;
    std::int64_t h = static_cast<std::int64_t>(o.bottom) - o.top;
    m.width = w < 1 ? 0 : static_cast<std::uint32_t>(w);
    m.height = h < 1 ? 0 : static_cast<std::uint32_t>(h);
    m.turns =
        (o.rotation >= os::kRotation90 && o.rotation <= os::kRotation270) ? o.rotation - 1 : 0;
    m.primary = m.x == 0 && m.y == 0;
    list.push_back(std::move(m));
  }
  // Numeric order puts DISPLAY2 before DISPLAY10, which plain text order would not. Names without
  // a number go last and keep their relative order.
  std::stable_sort(list.begin(), list.end(), [](const core::Monitor& a, const core::Monitor& b) {
    return display_number(a.name) < display_number(b.name);
  });
  return list;
}

namespace {

std::expected<std::vector<core::Monitor>, std::string> enumerate(os::ScreenSystem& screens) {
  auto outputs = screens.enumerate_outputs();
  if (!outputs) return std::unexpected(outputs.error());
  return monitors_from_outputs(*outputs);
}

}  // namespace

std::vector<core::Monitor> DxgiFactory::monitors() const {
  auto list = enumerate(*backends_.screens);
  // A failed enumeration looks like a system without monitors, so open then answers that the index
  // does not exist.
  return list ? std::move(*list) : std::vector<core::Monitor>{};
}

std::expected<std::unique_ptr<core::Capturer>, std::string> DxgiFactory::open(
    std::size_t index) const {
  auto list = monitors();
  if (index >= list.size()) return std::unexpected(core::no_such_monitor_text(index));
  auto capturer = std::make_unique<DxgiCapturer>(backends_, list[index].name);
  if (auto ok = capturer->reopen_duplication(); !ok) return std::unexpected(ok.error());
  return capturer;
}

DxgiCapturer::DxgiCapturer(ScreenBackends backends, std::string monitor_name)
    : backends_(std::move(backends)), monitor_name_(std::move(monitor_name)) {}

DxgiCapturer::~DxgiCapturer() {
  drop_duplication();
}

// Unmaps before the output is destroyed, because the image points into memory that the output has
// mapped. Views handed out earlier by frame() must not be used after this.
void DxgiCapturer::drop_duplication() {
  if (!duplication_) return;
  if (duplication_->image) duplication_->output->unmap();
  duplication_.reset();
}

std::expected<void, std::string> DxgiCapturer::reopen_duplication() {
  drop_duplication();
  // The switch comes first so that the duplication is made from the desktop that has the input. A
  // failed switch does not stop the attempt; its text is only added to a later error.
  auto desktop = switch_to_input_desktop(*backends_.desktops);
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    if (!desktop) return std::unexpected(fmt::format("{}; {}", text, desktop.error()));
    return std::unexpected(std::move(text));
  };
  auto list = enumerate(*backends_.screens);
  if (!list) return fail(list.error());
  auto it = std::find_if(list->begin(), list->end(),
                         [&](const core::Monitor& m) { return m.name == monitor_name_; });
  if (it == list->end()) return fail(fmt::format("la pantalla {} ya no está", monitor_name_));
  std::size_t index = static_cast<std::size_t>(it - list->begin());
  auto output = backends_.screens->duplicate_output(monitor_name_);
  if (!output) return fail(output.error());
  Duplication dup;
  dup.width = (*output)->width();
  dup.height = (*output)->height();
  dup.output = std::move(*output);
  // Members change only from here on, when nothing can fail any more. After an earlier failure the
  // old size and monitor list remain, but the duplication is gone.
  width_ = dup.width;
  height_ = dup.height;
  duplication_ = std::move(dup);
  monitors_ = std::move(*list);
  monitor_index_ = index;
  if (desktop) desktop_name_ = std::move(*desktop);
  return {};
}

std::expected<void, std::string> DxgiCapturer::select_monitor(std::size_t index) {
  if (index >= monitors_.size()) return std::unexpected(core::no_such_monitor_text(index));
  // The index refers to the list of the last successful reopening. The name is set before
  // reopening, so if that fails next_frame goes on trying with the new monitor.
  monitor_name_ = monitors_[index].name;
  return reopen_duplication();
}

std::optional<core::FrameView> DxgiCapturer::frame() const {
  if (!duplication_ || !duplication_->image) return std::nullopt;
  const auto& img = *duplication_->image;
  return core::FrameView{std::span<const std::uint8_t>(img.bytes, img.pitch * duplication_->height),
                         img.pitch};
}

core::NextFrame DxgiCapturer::next_frame(std::chrono::nanoseconds limit) {
  if (!duplication_) {
    if (auto ok = reopen_duplication(); !ok) return std::unexpected(ok.error());
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  // Part milliseconds are cut off, so 16.7 ms waits 16, and a negative limit becomes 0.
  std::uint32_t wait = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, UINT32_MAX));
  Duplication& dup = *duplication_;
  os::AcquireResult got = dup.output->acquire_next_frame(wait);
  bool fresh = false;
  std::optional<std::string> error;
  bool lost = false;
  switch (got.status) {
    case os::AcquireStatus::Timeout:
      break;
    case os::AcquireStatus::Frame: {
      // A present time of 0 means that the image did not change. It is still accepted until a real
      // present has been seen, so that a new duplication has a first picture to show.
      if (!got.has_resource || (got.last_present_time == 0 && dup.presented)) {
        // Only the pointer moved.
      } else {
        if (got.last_present_time != 0) dup.presented = true;
        if (dup.image) {
          // The previous image must be unmapped before the next copy. If the new mapping then
          // fails, image stays empty and frame() has nothing to return.
          dup.output->unmap();
          dup.image.reset();
        }
        auto mapped = dup.output->copy_and_map();
        if (mapped) {
          dup.image = *mapped;
          fresh = true;
        } else {
          error = mapped.error();
        }
      }
      (void)dup.output->release_frame();
      break;
    }
    case os::AcquireStatus::AccessLost:
      lost = true;
      break;
    case os::AcquireStatus::Failed:
      error = got.error;
      break;
  }
  if (lost || error) {
    drop_duplication();
    // Losing access is reported as "no new image" and not as an error; the next call reopens the
    // duplication.
    if (lost) return std::optional<core::FrameView>();
    return std::unexpected(*error);
  }
  // Runs after timeouts too, because a screen that nobody draws brings no new images and its dark
  // time must still count.
  check_sign_in_screen();
  if (!fresh) return std::optional<core::FrameView>();
  return frame();
}

// Asks for Ctrl+Alt+Del when the Winlogon desktop has presented nothing and looked dark for two
// seconds. Any other situation restarts the count, and sas_asked_ limits it to one request per
// capturer.
void DxgiCapturer::check_sign_in_screen() {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  bool winlogon = desktop_name_.size() == 8 &&
                  std::equal(desktop_name_.begin(), desktop_name_.end(), "winlogon",
                             [&](char a, char b) { return lower(a) == b; });
  if (sas_asked_ || !winlogon || !duplication_ || duplication_->presented) {
    dark_since_.reset();
    return;
  }
  const Duplication& dup = *duplication_;
  // Having no image counts as dark. Otherwise every eighth pixel of every eighth row is tested,
  // 32400 samples at 1920x1080, and one colour value above 7 is enough to call the screen lit.
  if (dup.image && dup.height != 0) {
    for (std::size_t y = 0; y < dup.height; y += 8) {
      const std::uint8_t* row = dup.image->bytes + y * dup.image->pitch;
      for (std::size_t x = 0; x < dup.width; x += 8) {
        const std::uint8_t* p = row + x * 4;
        if (p[0] > 7 || p[1] > 7 || p[2] > 7) {
          dark_since_.reset();
          return;
        }
      }
    }
  }
  auto now = Clock::now();
  if (!dark_since_) dark_since_ = now;
  if (now - *dark_since_ < std::chrono::seconds(2)) return;
  // Set before the request, so a failed one is logged once and not repeated at every frame.
  sas_asked_ = true;
  if (auto ok = request_sas(); ok) {
    core::log_line(
        "Windows no dibuja la pantalla de inicio de sesión: se pide Ctrl+Alt+Supr para "
        "despertarla");
  } else {
    core::log_line(
        fmt::format("Windows no dibuja la pantalla de inicio de sesión y no se puede despertar: {}",
                    ok.error()));
  }
}

}  // namespace tarvix::capture
