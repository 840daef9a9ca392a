// Running sound streams, as the sound sender, the viewer session and the tone see them
// (the capture side, SoundCapture, belongs to the capture platform).
// Sound is 32-bit float, two channels interleaved (left, right), 48000 frames per second;
// counts of samples count floats, two per frame.
#pragma once

#include <span>

#include "core/capture_platform.hpp"  // SoundCapture, SoundSource

namespace tarvix::core {

inline constexpr unsigned kSoundRate = 48000;
inline constexpr unsigned kSoundChannels = 2;

// A running playback, owned by the viewer session.
class SoundOutput {
 public:
  virtual ~SoundOutput() = default;
  // Queues samples for playing; never blocks for longer than a short lock and never fails.
  virtual void play_sound(std::span<const float> samples) = 0;
};

}  // namespace tarvix::core
