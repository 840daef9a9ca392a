/*
 * Produces a stereo sine tone whose length follows the clock, not the number of calls, so a late
 * call catches up.
 */
#include "core/tone.hpp"

#include <cmath>
#include <thread>

#include "os/clock.hpp"

namespace tarvix::core {

std::expected<void, std::string> ToneSource::receive_sound_samples(std::vector<float>& out) {
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count();
  std::uint64_t due =
      ns <= 0 ? 0
              : static_cast<std::uint64_t>(static_cast<unsigned __int128>(ns) * 48000 / 1000000000);
  // If 504 frames are due and 480 were produced, 24 are added; a clock reading behind the count
  // adds none.
  std::uint64_t n = due > produced_ ? due - produced_ : 0;
  if (due > produced_) produced_ = due;
  constexpr float two_pi = 6.2831855f;
  const float step = frequency_ * two_pi / 48000.0f;
  out.reserve(out.size() + 2 * n);
  for (std::uint64_t i = 0; i < n; ++i) {
    float s = std::sin(phase_) * 0.25f;
    out.push_back(s);
    out.push_back(s);
    // Wrapping keeps the phase small, where a float is still precise, and carries the wave
    // unbroken into the next call.
    phase_ = std::fmod(phase_ + step, two_pi);
  }
  return {};
}

std::shared_ptr<const SoundSource> tone_sound_source(float frequency) {
  return std::make_shared<const SoundSource>(
      [frequency]() -> std::expected<std::unique_ptr<SoundCapture>, std::string> {
        return std::make_unique<ToneSource>(frequency);
      });
}

}  // namespace tarvix::core
