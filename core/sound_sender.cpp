/*
 * Turns a stream of captured samples into timestamped Opus packets on its own thread. Each pass
 * appends samples to a buffer, compares the sender's position with the wall clock, then encodes
 * and posts the whole frames it holds. Positions count samples per channel at 48 kHz, while the
 * buffer holds two floats for each.
 */
#include "core/sound_sender.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "os/clock.hpp"

namespace tarvix::core {

void sound_sender_thread(SoundSenderPost post, OpusEncoder encoder,
                         std::unique_ptr<SoundCapture> capture,
                         std::shared_ptr<std::atomic<bool>> stop, SteadyNow now) {
  if (!now) now = [] { return Clock::now(); };
  const auto start = now();
  std::vector<float> buffer;
  std::uint64_t pts = 0;
  while (!stop->load()) {
    if (auto got = capture->receive_sound_samples(buffer); !got) {
      log_line(fmt::format("sonido: {}", got.error()));
      post(SoundError{got.error()});
      return;
    }
    // When the captured sound has fallen more than 100 ms behind the wall clock, the frames
    // still waiting are placed so that they end now.
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now() - start).count();
    // The product needs 128 bits: nanoseconds times 48000 would overflow 64 bits after about four
    // days.
    std::uint64_t f = elapsed <= 0
                          ? 0
                          : static_cast<std::uint64_t>(static_cast<unsigned __int128>(elapsed) *
                                                       48000 / 1000000000);
    std::uint64_t waiting = buffer.size() / 2;
    // With pts 48000, 960 waiting and f 60000, the limit of 53760 is passed and pts jumps to
    // 59040. It never moves backwards.
    if (f > pts + waiting + 4800) pts = f - waiting;

    std::size_t taken = 0;
    while (buffer.size() - taken >= static_cast<std::size_t>(kOpusFrameFloats)) {
      std::span<const float, kOpusFrameFloats> frame(buffer.data() + taken, kOpusFrameFloats);
      taken += kOpusFrameFloats;
      auto packet = encoder.encode(frame);
      if (!packet) {
        log_line(fmt::format("sonido: opus: {}", opus_error_text(packet.error())));
        // A frame that fails to encode still uses up its time, so later packets keep their place.
        pts += kOpusFrame;
        continue;
      }
      auto data = std::make_shared<const std::vector<std::uint8_t>>(packet->begin(), packet->end());
      if (!post(SoundPacket{std::move(data), pts, now()})) return;
      pts += kOpusFrame;
    }
    // The incomplete frame left over stays at the front and is completed by the next capture.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(taken));
  }
}

}  // namespace tarvix::core
