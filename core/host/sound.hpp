// The host's one sound sender: loopback capture of what the computer plays, one Opus encoder
// and the thread "sonido" that posts each packet to the host's inbox. It runs while at least
// one technician inside listens.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "core/capture_platform.hpp"
#include "core/media/sound_sender.hpp"

namespace tarvix::core::host {

inline constexpr std::uint32_t kSoundKbps = 64;

// Held by the host while the thread runs; setting the flag and dropping the handle stops it
// at its next check (the thread is never joined).
struct SoundSender {
  std::shared_ptr<std::atomic<bool>> stop;
};

// Opens the capture, makes the encoder and starts the thread; the text of the step that
// failed otherwise, with nothing left running.
std::expected<SoundSender, std::string> start_sound_sender(const SoundSource& source,
                                                           SoundSenderPost post);

void stop_sound_sender(SoundSender& sender);

}  // namespace tarvix::core::host
