#include "core/viewer/recording.hpp"

#include <fmt/format.h>

#include <cmath>
#include <system_error>
#include <thread>

#include "core/buffered_file.hpp"
#include "core/log.hpp"

namespace tarvix::core::viewer {

// --- recording -----------------------------------------------------------------------------

std::optional<RecordingEnd> finish_slot(ViewerRecording& slot) {
  if (!slot.active) return std::nullopt;
  ActiveRecording active = std::move(*slot.active);
  slot.active.reset();
  std::filesystem::path asked = active.recorder.path;
  auto finished = finish_recording(std::move(active.recorder));
  if (!finished) {
    log_line(fmt::format("la grabación {} no se ha podido cerrar: {}", asked.string(),
                         finished.error()));
    return RecordingFailed{finished.error()};
  }
  if (!*finished) return RecordingNoFile{};
  log_line(fmt::format("grabación guardada en {}", (*finished)->string()));
  return RecordingSaved{**finished};
}

void begin_slot(ViewerRecording& slot, std::filesystem::path path, bool with_sound,
                std::chrono::steady_clock::time_point now) {
  log_line(fmt::format("se graba en {}", path.string()));
  slot.active = ActiveRecording{new_recorder(std::move(path), with_sound), now};
}

void slot_wait_for_key(ViewerRecording& slot) {
  if (slot.active) slot.active->recorder.waiting_for_key = true;
}

void slot_set_sound_track(ViewerRecording& slot, bool with_sound) {
  if (slot.active && !slot.file_open()) slot.active->recorder.record_sound = with_sound;
}

std::expected<void, std::string> slot_add_video(ViewerRecording& slot,
                                                std::span<const std::uint8_t> frame,
                                                std::uint64_t media_us,
                                                std::chrono::steady_clock::time_point arrival,
                                                std::uint32_t width, std::uint32_t height) {
  if (!slot.active) return {};
  return recording_add_video(slot.active->recorder, frame, media_us, arrival, width, height);
}

std::expected<void, std::string> slot_add_sound(ViewerRecording& slot,
                                                std::span<const std::uint8_t> packet,
                                                std::uint64_t media_us,
                                                std::chrono::steady_clock::time_point arrival) {
  if (!slot.active) return {};
  return recording_add_sound(slot.active->recorder, packet, media_us, arrival);
}

// --- speakers ------------------------------------------------------------------------------

bool SpeakerStart::deliver(SoundOutputResult result) {
  std::lock_guard lock(mutex_);
  if (abandoned_) return false;
  result_ = std::move(result);
  return true;
}

void SpeakerStart::sender_gone() {
  std::lock_guard lock(mutex_);
  sender_gone_ = true;
}

void SpeakerStart::abandon() {
  std::optional<SoundOutputResult> dropped;
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    dropped = std::move(result_);
    result_.reset();
  }
  // An output that came in the meantime stops here, outside the lock.
}

SpeakerStart::Poll SpeakerStart::poll() {
  std::lock_guard lock(mutex_);
  if (result_) {
    SoundOutputResult taken = std::move(*result_);
    result_.reset();
    abandoned_ = true;  // one report only
    return taken;
  }
  if (sender_gone_) return Gone{};
  return Pending{};
}

SoundPlayer::~SoundPlayer() {
  save_sound(*this, std::nullopt);
  if (starting) starting->abandon();
}

void switch_speakers(SoundPlayer& player, bool on, bool play_sound) {
  player.on = on;
  if (on) {
    if (!play_sound || player.sink || player.starting) return;
    auto start = std::make_shared<SpeakerStart>();
    try {
      std::thread([start, options = player.output_options] {
        open_output_thread([&](SoundOutputResult r) { return start->deliver(std::move(r)); },
                           options);
        start->sender_gone();
      }).detach();
    } catch (const std::system_error&) {
      return;  // no thread: nothing happens and nothing is reported
    }
    player.starting = std::move(start);
    return;
  }
  player.sink.reset();
  if (player.starting) player.starting->abandon();
  player.starting.reset();
  player.decoder.reset();
}

void save_sound(SoundPlayer& player, const std::optional<std::filesystem::path>& path) {
  if (player.wav) {
    WavCapture capture = std::move(*player.wav);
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
    std::filesystem::remove(*path, ignored);  // no header, no capture: leave no broken file
    return;
  }
  player.wav = WavCapture{*path, std::move(*writer)};
}

namespace {

// The speakers' report, taken without waiting; an error becomes the packet's problem.
void poll_speakers(SoundPlayer& player, SoundPacketResult& result) {
  if (!player.starting) return;
  auto polled = player.starting->poll();
  if (std::holds_alternative<SpeakerStart::Pending>(polled)) return;
  player.starting.reset();
  if (auto* r = std::get_if<SoundOutputResult>(&polled)) {
    if (*r) {
      player.sink = std::move(**r);
    } else {
      log_line(fmt::format("sonido: {}", r->error()));
      result.problem = r->error();
    }
  }
}

void take_block(SoundPlayer& player, std::span<const float> samples, SoundPacketResult& result) {
  if (player.sink) player.sink->play_sound(samples);
  if (player.wav) (void)wav_append_samples(player.wav->writer, samples);  // errors ignored
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  player.level.sum += sum;
  player.level.count += samples.size();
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
  poll_speakers(player, result);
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
  if (player.level.count >= kSoundLevelSamples) {
    result.level =
        static_cast<float>(std::sqrt(player.level.sum / static_cast<double>(player.level.count)));
    player.level = {};
  }
  return result;
}

}  // namespace tarvix::core::viewer
