// Sound devices: the loopback capture of what the computer plays and the playback of what
// arrives, each on a thread of its own that polls the default output device.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/media/sound.hpp"
#include "os/sound.hpp"

namespace tarvix::core {

inline constexpr std::size_t kRingCapacity = 38400;  // 400 ms
inline constexpr std::size_t kRingStart = 5760;      // 60 ms in hand before playing
inline constexpr std::size_t kRingMost = 19200;      // never more than 200 ms behind

// Samples waiting for the render thread, under one mutex.
class SoundRing {
 public:
  SoundRing();
  // Appends; beyond 200 ms keeps only the newest 60 ms.
  void push(std::span<const float> samples);
  // Fills the device's free space (2 floats per frame) from the front, starting only with
  // 60 ms in hand and going back to filling when the queue runs dry; the rest is silence.
  void fill(std::span<float> out);
  std::size_t queued() const;
  bool playing() const;

 private:
  void drop_front(std::size_t n);
  void grow(std::size_t need);

  mutable std::mutex mutex_;
  // A circular queue allocated once for 400 ms; it grows only for larger bursts.
  std::vector<float> ring_;
  std::size_t head_ = 0, size_ = 0;
  bool playing_ = false;
};

// How the devices are reached and how long a start may take before it counts as failed.
struct SoundDeviceOptions {
  std::shared_ptr<os::SoundBackend> backend;  // the system's when empty
  std::chrono::milliseconds start_limit{5000};
};

// Blocks from the capture thread to its user.
class SoundBlockChannel {
 public:
  // False when the receiver is gone.
  bool send(std::vector<float> block);
  // Waits up to `limit` for one block, then takes every further one waiting; false when the
  // sender has closed and nothing is left.
  bool receive(std::vector<float>& out, std::chrono::milliseconds limit);
  void close_sender();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::vector<float>> blocks_;
  bool sender_closed_ = false, receiver_closed_ = false;
};

// The running loopback capture: the receiving end and the stop flag.
class LoopbackCapture final : public SoundCapture {
 public:
  LoopbackCapture(std::shared_ptr<SoundBlockChannel> channel,
                  std::shared_ptr<std::atomic<bool>> stop);
  ~LoopbackCapture() override;
  // "la captura del sonido se ha parado" once the capture thread has ended.
  std::expected<void, std::string> receive_sound_samples(std::vector<float>& out) override;

 private:
  std::shared_ptr<SoundBlockChannel> channel_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// The running playback: the ring and the stop flag.
class RingOutput final : public SoundOutput {
 public:
  RingOutput(std::shared_ptr<SoundRing> ring, std::shared_ptr<std::atomic<bool>> stop);
  ~RingOutput() override;
  void play_sound(std::span<const float> samples) override;

 private:
  std::shared_ptr<SoundRing> ring_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// The text of a failed opening of the default output ("no_output" when there is none).
std::string sound_open_error_text(const os::SoundOpenError& error);

// Starts "captura-sonido"; waits at most the options' start limit for its report.
std::expected<std::unique_ptr<SoundCapture>, std::string> start_sound_capture(
    const SoundDeviceOptions& options = {});
// Starts "sonido" (playback); waits at most the options' start limit for its report.
std::expected<std::unique_ptr<SoundOutput>, std::string> start_sound_output(
    const SoundDeviceOptions& options = {});

// The platform's sound source: each call starts a loopback capture.
std::expected<std::unique_ptr<SoundCapture>, std::string> open_sound_source();
// open_sound_source as the capture platform holds it.
std::shared_ptr<const SoundSource> system_sound_source();

// Body of the short thread "altavoces": opens the output and hands the result over; when
// `deliver` returns false (nobody listens) the new output is dropped at once.
using SoundOutputResult = std::expected<std::unique_ptr<SoundOutput>, std::string>;
void open_output_thread(std::function<bool(SoundOutputResult)> deliver,
                        const SoundDeviceOptions& options = {});

}  // namespace tarvix::core
