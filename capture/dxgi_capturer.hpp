// The system's screen capture: the monitors attached to the desktop, and a capturer of one
// monitor by desktop duplication that hands out each new image as a BGRA view.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/capture_platform.hpp"
#include "os/clock.hpp"
#include "os/desktop.hpp"
#include "os/screen.hpp"

namespace tarvix::capture {

// The value of the last run of ASCII digits of a name; the largest 32-bit value when there is
// none or it does not fit.
std::uint32_t display_number(std::string_view name);

// The monitors of the attached outputs, in display-number order (stable).
std::vector<core::Monitor> monitors_from_outputs(const std::vector<os::OutputDesc>& outputs);

// What a capturer needs of the system; shared by the factory and its capturers.
struct ScreenBackends {
  std::shared_ptr<os::ScreenSystem> screens;
  std::shared_ptr<os::DesktopSystem> desktops;
};

class DxgiFactory final : public core::CapturerFactory {
 public:
  explicit DxgiFactory(ScreenBackends backends) : backends_(std::move(backends)) {}
  std::vector<core::Monitor> monitors() const override;
  std::expected<std::unique_ptr<core::Capturer>, std::string> open(
      std::size_t index) const override;

 private:
  ScreenBackends backends_;
};

class DxgiCapturer final : public core::Capturer {
 public:
  DxgiCapturer(ScreenBackends backends, std::string monitor_name);
  ~DxgiCapturer() override;

  std::string_view name() const override { return "dxgi"; }
  core::FrameSize size() const override { return {width_, height_}; }
  core::NextFrame next_frame(std::chrono::nanoseconds limit) override;
  std::optional<core::FrameView> frame() const override;
  std::vector<core::Monitor> monitors() const override { return monitors_; }
  std::size_t monitor_index() const override { return monitor_index_; }
  std::expected<void, std::string> select_monitor(std::size_t index) override;
  bool captures_real_screen() const override { return true; }
  std::string desktop_name() const override { return desktop_name_; }
  void set_strip(bool) override {}

  // Drops the duplication and makes it again on the monitor of the capturer's monitor name.
  std::expected<void, std::string> reopen_duplication();

 private:
  struct Duplication {
    std::unique_ptr<os::OutputDuplication> output;
    std::optional<os::MappedImage> image;
    std::size_t width = 0, height = 0;
    bool presented = false;
  };

  void drop_duplication();
  void check_sign_in_screen();

  ScreenBackends backends_;
  std::optional<Duplication> duplication_;
  std::vector<core::Monitor> monitors_;
  std::string monitor_name_;
  std::string desktop_name_;
  std::optional<Instant> dark_since_;
  std::size_t width_ = 0, height_ = 0;
  std::size_t monitor_index_ = 0;
  bool sas_asked_ = false;
};

}  // namespace tarvix::capture
