// The viewer's sound player against a real PulseAudio server with a null sink: what arrives
// is heard on the output, saved as WAV, and its failures are reported.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "core/log.hpp"
#include "core/opus.hpp"
#include "core/sound_devices.hpp"
#include "core/viewer/recording.hpp"
#include "tests/support/child.hpp"
#include "tests/support/sound_pulse.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarvix::core;
using namespace tarvix::core::viewer;
using tarvix::testing::PulseServer;
using tarvix::testing::TempDir;

// 20 ms Opus packets of a 440 Hz tone at a quarter of full scale, equal on both channels.
std::vector<std::vector<std::uint8_t>> tone_packets(int count, double frequency = 440.0) {
  auto encoder = create_opus_encoder(96);
  EXPECT_TRUE(encoder.has_value());
  std::vector<std::vector<std::uint8_t>> packets;
  std::array<float, kOpusFrameFloats> pcm{};
  std::uint64_t n = 0;
  for (int p = 0; p < count; ++p) {
    for (int i = 0; i < kOpusFrame; ++i, ++n) {
      float s = 0.25f * static_cast<float>(std::sin(2 * M_PI * frequency * n / 48000.0));
      pcm[2 * i] = pcm[2 * i + 1] = s;
    }
    auto packet = encoder->encode(pcm);
    EXPECT_TRUE(packet.has_value());
    packets.emplace_back(packet->begin(), packet->end());
  }
  return packets;
}

// The power of one frequency in the left channel (one Goertzel bin), per frame.
double tone_power(std::span<const float> stereo, double frequency) {
  double w = 2 * M_PI * frequency / 48000, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  std::size_t frames = stereo.size() / 2;
  for (std::size_t i = 0; i < frames; ++i) {
    double s0 = stereo[2 * i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - c * s1 * s2) / static_cast<double>(frames * frames);
}

// A clear 440 Hz tone: `ratio` times stronger there than a fourth below or above.
void expect_440(std::span<const float> stereo, double ratio) {
  double at = tone_power(stereo, 440), below = tone_power(stereo, 330),
         above = tone_power(stereo, 587);
  EXPECT_GT(at, 0.005) << "the tone is there";
  EXPECT_GT(at, ratio * below);
  EXPECT_GT(at, ratio * above);
}

// The samples of a 16-bit stereo WAV file as floats; checks the header's sizes.
std::vector<float> read_wav(const std::filesystem::path& path) {
  std::string bytes = tarvix::testing::read_file(path);
  EXPECT_GE(bytes.size(), 44u);
  if (bytes.size() < 44) return {};
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(4), bytes.size() - 8);
  EXPECT_EQ(u32(40), bytes.size() - 44);
  std::vector<float> out((bytes.size() - 44) / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int16_t v;
    std::memcpy(&v, bytes.data() + 44 + 2 * i, 2);
    out[i] = v / 32768.0f;
  }
  return out;
}

// The playback streams the sound server has now (one per open output).
int sound_streams() {
  auto r = tarvix::testing::run({"pactl", "list", "short", "sink-inputs"});
  EXPECT_EQ(r.status, 0);
  return static_cast<int>(std::count(r.out.begin(), r.out.end(), '\n'));
}

ViewerStatePtr new_state() {
  return std::make_shared<SharedViewerState>();
}

// Logs go to a file the test reads.
struct LogFile {
  TempDir dir;
  std::filesystem::path path = dir / "registro.log";
  LogFile() { EXPECT_TRUE(open_log_file(path)); }
  std::string text() const { return tarvix::testing::read_file(path); }
};

TEST(ViewerSound, ToneIsHeardOnTheOutputAndSavedAsWav) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  pulse.use_in_this_process();
  LogFile log;
  TempDir dir;
  auto monitor = start_sound_capture();
  ASSERT_TRUE(monitor.has_value()) << monitor.error();

  auto state = new_state();
  SoundPlayer player;
  switch_sound(player, true, true, state);
  switch_sound(player, true, true, state);  // a second "on" opens nothing more
  EXPECT_TRUE(state->state.sound_on);
  save_sound(player, dir / "oido.wav");
  ASSERT_TRUE(player.wav.has_value());

  // Tone as the network brings it, one packet every 20 ms, until the null sink's monitor has
  // given back a second of it (it may take a couple of seconds to come round).
  auto packets = tone_packets(400);
  std::vector<float> heard;
  std::optional<std::size_t> from;
  std::uint64_t frames = 0;
  std::optional<float> level;
  std::size_t sent = 0;
  auto next = std::chrono::steady_clock::now();
  for (; sent < packets.size() && !(from && heard.size() >= *from + 96000 + 9600); ++sent) {
    // One packet is lost on the way: the next one rebuilds it.
    if (sent == 60) continue;
    auto r = play_sound_packet(player, packets[sent], sent != 61);
    EXPECT_TRUE(r.decoded);
    EXPECT_FALSE(r.problem.has_value());
    frames += r.frames;
    if (r.level) level = r.level;
    ASSERT_TRUE((*monitor)->receive_sound_samples(heard).has_value());
    if (!from) {
      auto loud =
          std::find_if(heard.begin(), heard.end(), [](float f) { return std::fabs(f) > 0.1f; });
      if (loud != heard.end()) from = static_cast<std::size_t>(loud - heard.begin()) & ~1u;
    }
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  ASSERT_GT(sent, 62u);
  EXPECT_TRUE(player.sink != nullptr) << "the speakers opened";
  EXPECT_EQ(sound_streams(), 1);
  EXPECT_EQ(frames, sent) << "every 20 ms frame, the lost one rebuilt";
  ASSERT_TRUE(level.has_value());
  EXPECT_NEAR(*level, 0.25 / std::sqrt(2.0), 0.03);
  ASSERT_TRUE(from.has_value()) << "the tone was heard";
  ASSERT_GE(heard.size(), *from + 96000 + 9600);
  // The last half second heard: the tone.
  std::span<const float> tail = std::span<const float>(heard).last(48000);
  float peak = 0;
  for (float f : tail) peak = std::max(peak, std::fabs(f));
  EXPECT_NEAR(peak, 0.25f, 0.05f);
  expect_440(tail, 10);

  save_sound(player, std::nullopt);
  EXPECT_FALSE(player.wav.has_value());
  auto saved = read_wav(dir / "oido.wav");
  EXPECT_EQ(saved.size(), sent * kOpusFrameFloats);
  expect_440(std::span<const float>(saved).subspan(9600), 100);
  EXPECT_NE(log.text().find("sonido guardado en " + (dir / "oido.wav").string()),
            std::string::npos);
}

TEST(ViewerSound, WithoutSpeakersSoundIsStillDecodedCountedAndSaved) {
  TempDir dir;
  {
    auto state = new_state();
    SoundPlayer player;
    switch_sound(player, true, false, state);
    EXPECT_FALSE(player.starting);
    EXPECT_TRUE(state->state.sound_on);
    save_sound(player, dir / "a.wav");
    for (auto& p : tone_packets(20)) EXPECT_EQ(play_sound_packet(player, p, true).frames, 1u);
    EXPECT_FALSE(player.sink);
    save_sound(player, std::nullopt);
  }
  EXPECT_EQ(read_wav(dir / "a.wav").size(), 20u * kOpusFrameFloats);
}

TEST(ViewerSound, SpeakersThatCannotOpenReportTheirProblemOnce) {
  PulseServer pulse({.null_sink = false});
  ASSERT_TRUE(pulse.ready());
  pulse.use_in_this_process();
  LogFile log;
  SoundPlayer player;
  switch_sound(player, true, true, new_state());
  auto packets = tone_packets(200);
  std::vector<std::string> problems;
  for (auto& p : packets) {
    auto r = play_sound_packet(player, p, true);
    EXPECT_TRUE(r.decoded);
    if (r.problem) problems.push_back(*r.problem);
    if (!player.starting) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(problems, std::vector<std::string>{"no_output"});
  EXPECT_FALSE(player.sink);
  EXPECT_NE(log.text().find("sonido: no_output"), std::string::npos);
}

TEST(ViewerSound, OffWhileTheSpeakersOpenDropsTheirReportAndTheDecoder) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  pulse.use_in_this_process();
  auto state = new_state();
  state->state.host_sound_on = true;
  SoundPlayer player;
  switch_sound(player, true, true, state);
  ASSERT_TRUE(player.starting);
  ASSERT_TRUE(play_sound_packet(player, tone_packets(1)[0], true).decoded);
  switch_sound(player, false, true, state);
  EXPECT_FALSE(player.on);
  EXPECT_FALSE(player.starting);
  EXPECT_FALSE(player.sink);
  EXPECT_FALSE(player.decoder);
  EXPECT_FALSE(state->state.sound_on);
  EXPECT_FALSE(state->state.host_sound_on);
  // The thread still opens the output, reports to nobody, and the output is dropped at once.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(sound_streams(), 0);
}

TEST(ViewerSound, SavingIntoAMissingFolderLogsOnceAndCapturesNothing) {
  LogFile log;
  TempDir dir;
  SoundPlayer player;
  auto path = dir / "no" / "hay.wav";
  save_sound(player, path);
  EXPECT_FALSE(player.wav.has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  // One line, which starts with the path.
  std::string text = log.text();
  std::string line = "] " + path.string() + ": ";
  auto at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
}

}  // namespace
