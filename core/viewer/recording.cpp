/*
 * Keeps what a viewer saves and hears: the recording of the session, and the host's sound with its
 * speakers and optional WAV capture. A recording is first just a slot with a path; its recorder is
 * created by the first key frame, and until then sound packets are dropped. Sound packets are
 * decoded once and each block goes to the speakers, the capture and the level meter. Slot and
 * player belong to the caller and are used without a lock, while what the interface shows is
 * copied into the shared state under its mutex.
 */
#include "core/viewer/recording.hpp"

#include <fmt/format.h>

#include <cmath>
#include <system_error>
#include <thread>

#include "core/buffered_file.hpp"
#include "core/log.hpp"
#include "core/sound_devices.hpp"

namespace tarvix::core::viewer {

// --- recording -----------------------------------------------------------------------------

namespace {

// The slot as the state shows it; under the state's mutex.
void mirror_slot(const ViewerRecording& slot, ViewerState& state) {
  // `recording_file` is what says whether a recording exists; the other two fields keep old values
  // after a stop and mean nothing without it.
  if (slot.active) {
    state.recording_file = slot.active->path;
    state.recording_since = slot.active->since;
    state.recording_waits_key = slot.active->waits_key;
  } else {
    state.recording_file.reset();
  }
}

}  // namespace

// Ends the current recording, if any, and then starts one when there is a path. A path given while
// recording therefore switches files, and none simply stops.
void update_recording(ViewerRecording& slot, std::optional<std::filesystem::path> path,
                      const ViewerStatePtr& state) {
  if (slot.active) {
    ViewerRecording::Active active = std::move(*slot.active);
    slot.active.reset();
    // The file is finished outside the state's lock: its last writes may take a while.
    std::optional<RecordingStatus> status;
    // Without a recorder no key frame ever came, so there is nothing to finish and the last status
    // shown stays. The same happens when finishing succeeds but yields no file.
    if (active.recorder) {
      auto finished = finish_recording(std::move(*active.recorder));
      if (!finished) {
        log_line(fmt::format("la grabación {} no se ha podido cerrar: {}", active.path.string(),
                             finished.error()));
        status = recording_status::Failed{finished.error()};
      } else if (*finished) {
        log_line(fmt::format("grabación guardada en {}", (*finished)->string()));
        status = recording_status::Saved{**finished};
      }
    }
    if (status) {
      std::lock_guard lock(state->mutex);
      state->state.recording_status = std::move(status);
    }
  }
  if (path) {
    log_line(fmt::format("se graba en {}", path->string()));
    bool with_sound;
    {
      std::lock_guard lock(state->mutex);
      with_sound = state->state.host_sound_available;
    }
    // Nothing is created on disk yet: slot_add_video makes the recorder when the key frame comes.
    // Whether there is a sound track is taken from the host's state at this moment and can still
    // be changed by slot_set_sound_track.
    slot.active = ViewerRecording::Active{.recorder = std::nullopt,
                                          .path = std::move(*path),
                                          .since = Clock::now(),
                                          .waits_key = true,
                                          .with_sound = with_sound};
  }
  std::lock_guard lock(state->mutex);
  mirror_slot(slot, state->state);
}

void announce_recording(ViewerLeg& leg) {
  bool recording = leg.recorder && leg.recorder->recording();
  if (leg.control_channel) send_control(leg, proto::to_host::Recording{.on = recording});
  // The host hears of both start and stop, the server only of a start.
  if (recording && leg.paths) {
    proto::viewer_to_server::LegEvent event;
    event.leg = leg.leg;
    event.event = proto::LegEvent::Recording;
    send_viewer_to_server(leg.link, event);
  }
}

bool slot_file_open(const ViewerRecording& slot) {
  return slot.active && slot.active->recorder && slot.active->recorder->writer.has_value();
}

void slot_wait_for_key(ViewerRecording& slot) {
  // The recorder is kept: the same file goes on, without the frames that come before the next key
  // frame.
  if (slot.active) slot.active->waits_key = true;
}

void slot_set_sound_track(ViewerRecording& slot, bool with_sound) {
  // The tracks are settled when the file is opened, so a later change is ignored; before that it
  // also has to reach a recorder already made.
  if (!slot.active || slot_file_open(slot)) return;
  slot.active->with_sound = with_sound;
  if (slot.active->recorder) slot.active->recorder->record_sound = with_sound;
}

std::expected<void, std::string> slot_add_video(ViewerRecording& slot,
                                                std::span<const std::uint8_t> frame,
                                                std::uint64_t media_us, Instant arrival,
                                                std::uint32_t width, std::uint32_t height) {
  if (!slot.active) return {};
  ViewerRecording::Active& a = *slot.active;
  // Frames that build on a picture the file does not have could not be decoded, so they are left
  // out. Skipping them is not an error.
  if (a.waits_key) {
    if (!vp9_is_key_frame(frame)) return {};
    a.waits_key = false;
  }
  if (!a.recorder) a.recorder = new_recorder(a.path, a.with_sound);
  a.recorder->waiting_for_key = false;  // the slot decides which frames wait
  return recording_add_video(*a.recorder, frame, media_us, arrival, width, height);
}

std::expected<void, std::string> slot_add_sound(ViewerRecording& slot,
                                                std::span<const std::uint8_t> packet,
                                                std::uint64_t media_us, Instant arrival) {
  if (!slot.active || !slot.active->recorder) return {};
  return recording_add_sound(*slot.active->recorder, packet, media_us, arrival);
}

// --- sound ---------------------------------------------------------------------------------

void switch_sound(SoundPlayer& player, bool on, bool play_sound, const ViewerStatePtr& state) {
  player.on = on;
  if (on) {
    // An output that is open or still opening is enough; switching on twice does not open a second
    // one.
    if (play_sound && !player.sink && !player.starting) {
      auto [sender, receiver] = make_channel<SoundStart>();
      try {
        // Opening the device may take a while, so it is done on a thread of its own and
        // poll_speakers collects the result later.
        std::thread([sender = std::move(sender)] {
          // When nobody waits any more the send fails and the new output is dropped here.
          open_output_thread([&](SoundStart r) { return sender.send(std::move(r)); });
        }).detach();
        // Set only once the thread exists; if it could not be created, the next switch to "on"
        // tries again.
        player.starting.emplace(std::move(receiver));
      } catch (const std::system_error&) {
        // No thread: nothing happens and nothing is reported.
      }
    }
  } else {
    // Dropping the decoder as well makes the next "on" start afresh instead of continuing from
    // sound heard long before.
    player.sink.reset();
    player.starting.reset();
    player.decoder.reset();
  }
  std::lock_guard lock(state->mutex);
  state->state.sound_on = on;
  if (!on) state->state.host_sound_on = false;
}

// Closes the running capture before opening the next. Finishing the header and closing the file
// can each fail, and the file counts as saved only if both went well.
void save_sound(SoundPlayer& player, std::optional<std::filesystem::path> path) {
  if (player.wav) {
    SoundPlayer::WavCapture capture = std::move(*player.wav);
    player.wav.reset();
    auto finished = wav_finish(std::move(capture.writer));
    auto closed = finished ? finished->close() : std::expected<void, std::string>{};
    if (!finished)
      log_line(fmt::format("{}: {}", capture.path.string(), finished.error()));
    else if (!closed)
      log_line(fmt::format("{}: {}", capture.path.string(), closed.error()));
    else
      log_line(fmt::format("sonido guardado en {}", capture.path.string()));
  }
  if (!path) return;
  auto file = BufferedFile::create(*path, 8192);
  if (!file) {
    log_line(fmt::format("{}: {}", path->string(), file.error()));
    return;
  }
  auto writer = wav_header(std::move(*file));
  if (!writer) {
    log_line(fmt::format("{}: {}", path->string(), writer.error()));
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);  // no capture runs: leave no headless file behind
    return;
  }
  player.wav = SoundPlayer::WavCapture{std::move(*path), std::move(*writer)};
}

namespace {

// The speakers' report, taken without waiting; an error becomes the packet's problem.
void poll_speakers(SoundPlayer& player, SoundPacketResult& result) {
  // `starting` is emptied once the report is in, so a failure is passed on with a single packet
  // and not repeated.
  if (!player.starting) return;
  auto report = player.starting->try_recv();
  if (!report) return;  // not yet
  player.starting.reset();
  if (*report) {
    player.sink = std::move(**report);
  } else {
    log_line(fmt::format("sonido: {}", report->error()));
    result.problem = report->error();
  }
}

// Speakers and capture are independent: with no output open the sound is still saved and measured.
// `level_sum` gathers squares for the level computed in play_sound_packet.
void take_block(SoundPlayer& player, std::span<const float> samples, SoundPacketResult& result) {
  if (player.sink) player.sink->play_sound(samples);
  if (player.wav) (void)wav_append_samples(player.wav->writer, samples);  // errors ignored
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  player.level_sum += sum;
  player.level_count += samples.size();
  result.frames += samples.size() / kOpusFrameFloats;
}

}  // namespace

SoundPacketResult play_sound_packet(SoundPlayer& player, std::span<const std::uint8_t> packet,
                                    bool contiguous) {
  SoundPacketResult result;
  if (!player.decoder) {
    auto created = create_opus_decoder();
    if (!created) {
      log_line(fmt::format("sonido: {}", created.error()));
      return result;
    }
    player.decoder.emplace(std::move(*created));
  }
  // Done before decoding, so speakers that have just opened already play this packet.
  poll_speakers(player, result);
  // After a gap, the lost sound is first rebuilt with the help of this packet. It has to come
  // before the normal decoding, because the decoder carries its state from one packet to the next
  // and the blocks must be played in order.
  if (!contiguous) {
    if (auto missing = opus_decode_missing(*player.decoder, packet); missing)
      take_block(player, *missing, result);
  }
  auto decoded = opus_decode(*player.decoder, packet);
  if (!decoded) {
    log_line(fmt::format("sonido: opus: {}", decoded.error()));
    return result;
  }
  take_block(player, *decoded, result);
  result.decoded = true;
  // The level is the root mean square of the samples gathered since the last one: a steady 0.5
  // gives the square root of 0.25, again 0.5. Packets before the threshold leave `level` unset,
  // and the sums then start over.
  if (player.level_count >= kSoundLevelSamples) {
    result.level =
        static_cast<float>(std::sqrt(player.level_sum / static_cast<double>(player.level_count)));
    player.level_sum = 0;
    player.level_count = 0;
  }
  return result;
}

}  // namespace tarvix::core::viewer
