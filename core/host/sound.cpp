/*
 * Turns a sound source into a running sender thread. The capture and the encoder are moved into
 * that thread, which owns them until it ends, so the host keeps nothing but a shared stop flag.
 */
#include "core/host/sound.hpp"

#include <system_error>
#include <thread>

#include "core/media/opus.hpp"
#include "os/thread_priority.hpp"

namespace tarvix::core::host {

std::expected<SoundSender, std::string> start_sound_sender(const SoundSource& source,
                                                           SoundSenderPost post) {
  auto capture = source();
  if (!capture) return std::unexpected(std::move(capture.error()));
  auto encoder = create_opus_encoder(kSoundKbps);
  if (!encoder) return std::unexpected(std::move(encoder.error()));  // the capture closes here
  // Both sides share ownership of the flag, so the thread can still read it after the host has
  // dropped its handle.
  SoundSender sender{std::make_shared<std::atomic<bool>>(false)};
  try {
    // Detached: it ends on its stop flag; the host never waits for the capture to close.
    std::thread([post = std::move(post), encoder = std::move(*encoder),
                 capture = std::move(*capture), stop = sender.stop]() mutable {
      os::name_current_thread("sonido");
      sound_sender_thread(std::move(post), std::move(encoder), std::move(capture), std::move(stop));
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return sender;
}

void stop_sound_sender(SoundSender& sender) {
  // An empty handle is skipped, so stopping twice is harmless.
  if (sender.stop) sender.stop->store(true);
  sender.stop.reset();
}

}  // namespace tarvix::core::host
