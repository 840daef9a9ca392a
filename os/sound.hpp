// Sound devices: the default output, recorded in loopback or played to, in shared mode with
// 32-bit float stereo samples at 48000 frames per second. Polled by one thread per device.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace tarvix::os {

// Where opening the default output failed.
enum class SoundOpenStep {
  Devices,   // the sound system cannot be reached or lists no devices
  NoOutput,  // there is no default output device
  Activate,  // the device cannot be opened
  Format,    // the device refuses the stream format
};

struct SoundOpenError {
  SoundOpenStep step;
  std::string text;  // the system's reason (empty for NoOutput)
};

// A loopback capture of what the default output plays. Not thread-safe: one polling thread.
class SoundCaptureDevice {
 public:
  virtual ~SoundCaptureDevice() = default;
  virtual std::expected<void, std::string> start() = 0;
  // Frames in the next packet that is ready, 0 when none is.
  virtual std::expected<std::uint32_t, std::string> next_packet_size() = 0;
  struct Packet {
    const float* data = nullptr;  // null, or `silent`, means the packet is silence
    std::uint32_t frames = 0;
    bool silent = false;
  };
  // The next ready packet; valid until release_buffer.
  virtual std::expected<Packet, std::string> get_buffer() = 0;
  virtual void release_buffer(std::uint32_t frames) = 0;
  virtual void stop() = 0;
};

// Playback to the default output. Not thread-safe: one polling thread.
class SoundRenderDevice {
 public:
  virtual ~SoundRenderDevice() = default;
  // The device buffer's size in frames.
  virtual std::uint32_t buffer_size() const = 0;
  virtual std::expected<void, std::string> start() = 0;
  // Frames written but not yet played.
  virtual std::expected<std::uint32_t, std::string> current_padding() = 0;
  // Room for `frames` frames (2 floats each); valid until release_buffer.
  virtual std::expected<float*, std::string> get_buffer(std::uint32_t frames) = 0;
  virtual void release_buffer(std::uint32_t frames) = 0;
  virtual void stop() = 0;
};

// A sound system. Opening waits for the system for at most `limit`.
class SoundBackend {
 public:
  virtual ~SoundBackend() = default;
  virtual std::expected<std::unique_ptr<SoundCaptureDevice>, SoundOpenError> open_capture(
      std::chrono::milliseconds limit) = 0;
  virtual std::expected<std::unique_ptr<SoundRenderDevice>, SoundOpenError> open_render(
      std::chrono::milliseconds limit) = 0;
};

// The machine's sound system (PulseAudio here: the default sink, its monitor for loopback).
std::shared_ptr<SoundBackend> system_sound_backend();

}  // namespace tarvix::os
