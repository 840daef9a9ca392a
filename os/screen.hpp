// Screen duplication: the outputs of the desktop and a duplication of one output that hands out
// each new image of it as a readable copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace tarvix::os {

// Output rotation values as the system reports them.
inline constexpr std::uint32_t kRotationIdentity = 1;
inline constexpr std::uint32_t kRotation90 = 2;
inline constexpr std::uint32_t kRotation180 = 3;
inline constexpr std::uint32_t kRotation270 = 4;

// One output as the system describes it.
struct OutputDesc {
  std::string device_name;
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;  // desktop coordinates
  std::uint32_t rotation = 0;                             // kRotation*, 0 when unspecified
  bool attached = true;                                   // attached to the desktop
  bool operator==(const OutputDesc&) const = default;
};

enum class AcquireStatus {
  Frame,       // a frame was acquired and must be released
  Timeout,     // nothing within the time limit
  AccessLost,  // the duplication is no longer valid (mode or screen change)
  Failed,      // any other failure; see the text
};

struct AcquireResult {
  AcquireStatus status = AcquireStatus::Timeout;
  bool has_resource = false;            // the frame carries a desktop image
  std::uint64_t last_present_time = 0;  // 0 when only the pointer changed
  std::string error;                    // for Failed
};

// The readable copy of the last acquired image.
struct MappedImage {
  const std::uint8_t* bytes = nullptr;  // pitch x height bytes, BGRA, rows top-down
  std::size_t pitch = 0;
};

// A duplication of one output. Used by one thread at a time.
class OutputDuplication {
 public:
  virtual ~OutputDuplication() = default;
  // The size of the duplicated mode in pixels.
  virtual std::size_t width() const = 0;
  virtual std::size_t height() const = 0;
  // Waits up to `timeout_ms` for a new frame. The first call after the duplication was made
  // delivers the present image at once.
  virtual AcquireResult acquire_next_frame(std::uint32_t timeout_ms) = 0;
  // Copies the acquired frame into the readable copy and maps it. Any earlier mapping must have
  // been released with `unmap`.
  virtual std::expected<MappedImage, std::string> copy_and_map() = 0;
  virtual void unmap() = 0;
  // Gives the acquired frame back.
  virtual std::expected<void, std::string> release_frame() = 0;
};

// The system's screens. Safe to call from any thread.
class ScreenSystem {
 public:
  virtual ~ScreenSystem() = default;
  // Every output in the system's enumeration order; an error when a description cannot be read.
  virtual std::expected<std::vector<OutputDesc>, std::string> enumerate_outputs() = 0;
  // A duplication of the output with that device name.
  virtual std::expected<std::unique_ptr<OutputDuplication>, std::string> duplicate_output(
      const std::string& device_name) = 0;
};

// The X11 screens of the display named by DISPLAY: RandR monitors, XShm grabs, XDamage.
std::shared_ptr<ScreenSystem> x11_screen_system();

}  // namespace tarvix::os
