// A steady sine tone in place of captured sound, paced by the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/sound.hpp"
#include "os/clock.hpp"

namespace tarvix::core {

class ToneSource final : public SoundCapture {
 public:
  explicit ToneSource(float frequency, Instant start = Clock::now())
      : frequency_(frequency), start_(start) {}
  // Sleeps 10 ms, then appends every frame due since the last call (a quarter of full scale,
  // the same on both channels). Always succeeds.
  std::expected<void, std::string> receive_sound_samples(std::vector<float>& out) override;
  std::uint64_t produced() const { return produced_; }

 private:
  float frequency_;
  float phase_ = 0.0f;
  std::uint64_t produced_ = 0;
  Instant start_;
};

// A sound source whose every call starts a new tone (the invented platform's sound).
std::shared_ptr<const SoundSource> tone_sound_source(float frequency);

}  // namespace tarvix::core
