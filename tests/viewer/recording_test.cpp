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
#include "tests/support/viewer2_sound.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarvix::core;
using namespace tarvix::core::viewer;
using tarvix::testing::PulseServer;
using tarvix::testing::TempDir;

// The playback streams the sound server has now (one per open output).
int sound_streams() {
  auto r = tarvix::testing::run({"pactl", "list", "short", "sink-inputs"});
  EXPECT_EQ(r.status, 0);
  return static_cast<int>(std::count(r.out.begin(), r.out.end(), '\n'));
}

ViewerStatePtr new_state() {
  return std::make_shared<SharedViewerState>();
}

using LogFile = tarvix::testing::LogCapture;
using tarvix::testing::expect_440;
using tarvix::testing::read_wav_samples;

std::vector<std::vector<std::uint8_t>> tone_packets(int count) {
  return tarvix::testing::opus_tone_packets(count);
}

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
  bool lead = false;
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
    if (player.sink && !lead) {
      next -= 100ms;  // keep 100 ms in hand from the start, as a network's jitter buffer would
      lead = true;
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
  // What was heard, 100 ms at a time: the tone (a busy machine may starve a few blocks).
  std::span<const float> played = std::span<const float>(heard).subspan(*from);
  float peak = 0;
  for (float f : played) peak = std::max(peak, std::fabs(f));
  EXPECT_NEAR(peak, 0.25f, 0.05f);
  std::size_t blocks = 0, tone = 0;
  for (std::size_t at = 0; at + 9600 <= played.size(); at += 9600, ++blocks) {
    auto block = played.subspan(at, 9600);
    double p = tarvix::testing::tone_power(block, 440);
    if (p > 0.002 && p > 10 * tarvix::testing::tone_power(block, 330) &&
        p > 10 * tarvix::testing::tone_power(block, 587))
      ++tone;
  }
  EXPECT_GE(blocks, 10u);
  EXPECT_GE(2 * tone, blocks) << tone << " of " << blocks << " blocks carry the tone";

  save_sound(player, std::nullopt);
  EXPECT_FALSE(player.wav.has_value());
  auto saved = read_wav_samples(dir / "oido.wav");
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
  EXPECT_EQ(read_wav_samples(dir / "a.wav").size(), 20u * kOpusFrameFloats);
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
