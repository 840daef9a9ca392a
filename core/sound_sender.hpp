// The host's sound sender: captured sound cut into 20 ms Opus packets with their timestamps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/opus.hpp"
#include "core/sound.hpp"
#include "os/clock.hpp"

namespace tarvix::core {

// One Opus packet for the host to write to every listening technician's audio track.
struct SoundPacket {
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::uint64_t pts = 0;  // first frame's position on the sender's 48 kHz clock
  Instant at;
};

// The capture's error text, posted once before the sender ends.
struct SoundError {
  std::string text;
};

using SoundSenderMessage = std::variant<SoundPacket, SoundError>;
// Posts into the host's inbox; false when the host has dropped it. Never waits.
using SoundSenderPost = std::function<bool(SoundSenderMessage)>;
using SteadyNow = std::function<Instant()>;

// Body of the thread "sonido": runs until `stop` is set, the capture fails or the inbox is gone.
// `now` stands in for the monotonic clock in tests.
void sound_sender_thread(SoundSenderPost post, OpusEncoder encoder,
                         std::unique_ptr<SoundCapture> capture,
                         std::shared_ptr<std::atomic<bool>> stop, SteadyNow now = {});

}  // namespace tarvix::core
