// Running sound streams, as the sound sender, the viewer session and the tone see them.
// Sound is 32-bit float, two channels interleaved (left, right), 48000 frames per second;
// counts of samples count floats, two per frame.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tarvix::core {

inline constexpr unsigned kSoundRate = 48000;
inline constexpr unsigned kSoundChannels = 2;

// A running capture (loopback or the test tone), owned by its one user.
class SoundCapture {
 public:
  virtual ~SoundCapture() = default;
  // Appends what has arrived to `out`; waits a little (about 30 ms at most) when nothing has.
  // An error text when the capture has ended for good.
  virtual std::expected<void, std::string> receive_sound_samples(std::vector<float>& out) = 0;
};

// A running playback, owned by the viewer session.
class SoundOutput {
 public:
  virtual ~SoundOutput() = default;
  // Queues samples for playing; never blocks for longer than a short lock and never fails.
  virtual void play_sound(std::span<const float> samples) = 0;
};

}  // namespace tarvix::core
