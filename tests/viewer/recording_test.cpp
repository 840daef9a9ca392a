// The viewer's sound player against a real PulseAudio server with a null sink (what arrives
// is heard on the output, saved as WAV, and its failures are reported), and a whole session
// against the real host thread with the invented desktop: pictures, sound, a recording.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <sstream>
#include <thread>

#include "core/host/host.hpp"
#include "core/log.hpp"
#include "core/media/input_log.hpp"
#include "core/media/opus.hpp"
#include "core/media/sound_devices.hpp"
#include "core/media/tone.hpp"
#include "core/viewer/recording.hpp"
#include "tests/support/child.hpp"
#include "tests/support/link_server.hpp"
#include "tests/support/sound_pulse.hpp"
#include "tests/support/viewer2_host.hpp"
#include "tests/support/viewer2_sound.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarvix::core;
using namespace tarvix::core::viewer;
using tarvix::testing::PulseServer;
using tarvix::testing::TempDir;

// The playback streams the sound server has now (one per open output).
int sound_streams() {
  // pactl prints one line per playback stream, so the newlines give the count, and an empty list
  // counts as 0.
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
  // The capture starts before the player exists, so the beginning of the tone cannot fall outside
  // what is recorded.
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
  // Index in `heard` of the first loud sample, empty until the tone comes round. Every later
  // measurement starts there, so the silence before it does not count.
  std::optional<std::size_t> from;
  std::uint64_t frames = 0;
  std::optional<float> level;
  std::size_t sent = 0;
  auto next = std::chrono::steady_clock::now();
  bool lead = false;
  // Sound is 48 kHz stereo, so 96000 floats are 1 s and 9600 are 100 ms: the loop stops once 1.1 s
  // has been heard after `from`. If the tone never arrives, the 400 packets end it after about 8
  // s.
  for (; sent < packets.size() && !(from && heard.size() >= *from + 96000 + 9600); ++sent) {
    // One packet is lost on the way: the next one rebuilds it.
    if (sent == 60) continue;
    // The false given with packet 61 tells the player that the packet before it is missing, and
    // that call then yields two frames. Packets 0 to 59 give 60 frames, 60 is skipped and 61
    // brings the total to 62, which is again equal to `sent` after the increment.
    auto r = play_sound_packet(player, packets[sent], sent != 61);
    EXPECT_TRUE(r.decoded);
    EXPECT_FALSE(r.problem.has_value());
    frames += r.frames;
    if (r.level) level = r.level;
    ASSERT_TRUE((*monitor)->receive_sound_samples(heard).has_value());
    if (!from) {
      auto loud =
          std::find_if(heard.begin(), heard.end(), [](float f) { return std::fabs(f) > 0.1f; });
      // Clearing the lowest bit moves an odd index back to the start of its left and right pair:
      // 4801 becomes 4800. The blocks cut from here on then hold whole stereo frames.
      if (loud != heard.end()) from = static_cast<std::size_t>(loud - heard.begin()) & ~1u;
    }
    // The sink appears only some packets after the start, once the speakers have opened. Moving
    // the deadline back once makes sleep_until return at once for about five packets of 20 ms, and
    // that surplus stays queued in the output.
    if (player.sink && !lead) {
      next -= 100ms;  // keep 100 ms in hand from the start, as a network's jitter buffer would
      lead = true;
    }
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  // Guarantees that the run went past the lost packet and the one that rebuilds it; a shorter run
  // would prove nothing about either.
  ASSERT_GT(sent, 62u);
  EXPECT_TRUE(player.sink != nullptr) << "the speakers opened";
  EXPECT_EQ(sound_streams(), 1);
  EXPECT_EQ(frames, sent) << "every 20 ms frame, the lost one rebuilt";
  ASSERT_TRUE(level.has_value());
  // The level is an RMS value: a sine with a peak of 0.25 gives 0.25 / √2, about 0.177.
  EXPECT_NEAR(*level, 0.25 / std::sqrt(2.0), 0.03);
  ASSERT_TRUE(from.has_value()) << "the tone was heard";
  ASSERT_GE(heard.size(), *from + 96000 + 9600);
  // What was heard, 100 ms at a time: the tone (a busy machine may starve a few blocks).
  std::span<const float> played = std::span<const float>(heard).subspan(*from);
  float peak = 0;
  for (float f : played) peak = std::max(peak, std::fabs(f));
  EXPECT_NEAR(peak, 0.25f, 0.05f);
  std::size_t blocks = 0, tone = 0;
  // Only whole blocks count, and a shorter rest at the end is left out. At least 105600 floats
  // were heard, which makes 11 blocks or more.
  for (std::size_t at = 0; at + 9600 <= played.size(); at += 9600, ++blocks) {
    auto block = played.subspan(at, 9600);
    double p = tarvix::testing::tone_power(block, 440);
    // A block carries the tone only if 440 Hz is present and ten times stronger than both 330 and
    // 587 Hz. A click or noise, which spreads its power over many frequencies, does not pass.
    if (p > 0.002 && p > 10 * tarvix::testing::tone_power(block, 330) &&
        p > 10 * tarvix::testing::tone_power(block, 587))
      ++tone;
  }
  EXPECT_GE(blocks, 10u);
  EXPECT_GE(2 * tone, blocks) << tone << " of " << blocks << " blocks carry the tone";

  // Saving must end before the file is read back below.
  save_sound(player, std::nullopt);
  EXPECT_FALSE(player.wav.has_value());
  auto saved = read_wav_samples(dir / "oido.wav");
  // The WAV was opened before the first packet, so it also holds the frames decoded while the
  // speakers were still opening, and the rebuilt one.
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
    // With the third argument false no output is opened, which is why this test needs no sound
    // server.
    switch_sound(player, true, false, state);
    EXPECT_FALSE(player.starting);
    EXPECT_TRUE(state->state.sound_on);
    save_sound(player, dir / "a.wav");
    for (auto& p : tone_packets(20)) EXPECT_EQ(play_sound_packet(player, p, true).frames, 1u);
    EXPECT_FALSE(player.sink);
    // Both this call and the end of the block, which destroys the player, come before the file is
    // read.
    save_sound(player, std::nullopt);
  }
  EXPECT_EQ(read_wav_samples(dir / "a.wav").size(), 20u * kOpusFrameFloats);
}

TEST(ViewerSound, SpeakersThatCannotOpenReportTheirProblemOnce) {
  // The server runs but has no sink, so opening the output fails although the connection can be
  // made.
  PulseServer pulse({.null_sink = false});
  ASSERT_TRUE(pulse.ready());
  pulse.use_in_this_process();
  LogFile log;
  SoundPlayer player;
  switch_sound(player, true, true, new_state());
  // 200 packets at 20 ms apart give the opening about 4 s to report its failure.
  auto packets = tone_packets(200);
  std::vector<std::string> problems;
  for (auto& p : packets) {
    auto r = play_sound_packet(player, p, true);
    EXPECT_TRUE(r.decoded);
    // The failure comes back through play_sound_packet, so the result is looked at before
    // `starting`: the call that hands over the problem may also be the one that ends the loop.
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
  // Set by hand so that switching off has something to clear; no host is connected here.
  state->state.host_sound_on = true;
  SoundPlayer player;
  switch_sound(player, true, true, state);
  // The rest of the test needs the opening to be still under way, so the switch off must follow
  // without a pause.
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
  // The count means something only after the wait. Taken right after the switch it could be 0
  // merely because the output had not opened yet.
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
  // "] " closes the prefix of a log line, so a match means that the message itself begins with the
  // path. The second search, from one character further on, finds any repeat.
  std::string line = "] " + path.string() + ": ";
  auto at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
}

// --- against the real host thread with the invented desktop ---------------------------------

namespace with_host {

constexpr const char* kToken = "testigo-del-tecnico";

using tarvix::testing::HostEvents;

TEST(ViewerWithHostMedia, PicturesSoundAndARecordingOfTheInventedDesktop) {
  for (const char* tool : {"ffprobe", "ffmpeg"})
    ASSERT_TRUE(tarvix::testing::have_program(tool)) << tool;
  PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  pulse.use_in_this_process();
  TempDir dir;
  tarvix::testing::TestServer::Options options;
  options.tokens = {kToken};
  tarvix::testing::TestServer server(options);
  host::HostConfig hc = tarvix::testing::invented_host_config(server);
  HostEvents host_events;
  // The host must be online before the viewer is configured, because the viewer's target is the id
  // that arrives with Online.
  auto inbox = host::spawn_host_thread(
      std::move(hc),
      invented_capture_platform(800, 608, 1, Scene::Typing, tone_sound_source(440.0f)),
      host_events.sink());
  auto online = host_events.wait<host::host_event::Online>();
  ASSERT_TRUE(online);

  ViewerConfig config;
  config.server = server.url();
  config.token = kToken;
  config.target = online->id;
  config.relays = RelayPolicy::none();
  config.play_sound = true;
  // The repaint callable does nothing: the test polls the shared state instead.
  auto handle = start_viewer_session(config, [] {});
  auto state = handle.state;
  // The check runs with the state's mutex held, so it sees all its fields at one moment and must
  // not take the mutex itself.
  auto holds = [&](const std::function<bool(const ViewerState&)>& check,
                   std::chrono::milliseconds limit = 15s) {
    return tarvix::testing::wait_until(
        [&] {
          std::lock_guard lock(state->mutex);
          return check(state->state);
        },
        limit);
  };
  auto prompt = host_events.wait<host::host_event::Prompt>();
  ASSERT_TRUE(prompt);
  host::send_host_command(inbox, host::host_command::Answer{prompt->guest.leg, true});
  // Phases are compared by their position in the ViewerPhase variant, 3 for Inside and 6 for
  // Ended. A change in the order of its alternatives would break these checks.
  ASSERT_TRUE(holds([](const ViewerState& s) { return s.phase.index() == 3; })) << "Inside";

  set_sound(handle, true);
  save_sound_to(handle, dir / "oido.wav");
  set_recording(handle, dir / "sesion.webm");
  send_to_host(handle, tarvix::proto::to_host::Strip{true});
  // Pictures, the host's lists, sound and a second of statistics with the strip's delay.
  EXPECT_TRUE(holds([](const ViewerState& s) {
    // 100 sound frames of 20 ms are 2 s, which leaves room for the WAV to pass the 1 s that is
    // asked of it at the end.
    return s.picture_serial >= 45 && s.sound_frames >= 100 && s.stats.fps > 0 &&
           s.stats.strip_ms.has_value() && s.host_status.has_value();
  }));
  {
    // `s` refers to the live state, which the session thread goes on changing, so the lock is kept
    // for the whole block.
    std::lock_guard lock(state->mutex);
    const ViewerState& s = state->state;
    ASSERT_TRUE(s.picture.has_value());
    EXPECT_EQ(s.picture->width, 800u);
    EXPECT_EQ(s.picture->height, 608u);
    EXPECT_EQ(s.monitors.size(), 1u);
    EXPECT_FALSE(s.participants.empty());
    EXPECT_TRUE(s.host_sound_on);
    EXPECT_GT(s.sound_level, 0.1f);
    EXPECT_GT(*s.stats.strip_ms, -5.0f);
    EXPECT_LT(*s.stats.strip_ms, 2000.0f);
    EXPECT_FALSE(s.recording_waits_key);
  }
  set_recording(handle, std::nullopt);
  save_sound_to(handle, std::nullopt);
  // The status arrives some time after the stop was asked for. Waiting for it ensures that the
  // recording is finished before ffprobe opens it.
  ASSERT_TRUE(holds([](const ViewerState& s) { return s.recording_status.has_value(); }));
  {
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(*state->state.recording_status,
              RecordingStatus(recording_status::Saved{dir / "sesion.webm"}));
  }
  leave_session(handle);
  ASSERT_TRUE(holds([](const ViewerState& s) { return s.phase.index() == 6; })) << "Ended";
  host::send_host_command(inbox, host::host_command::Stop{});

  const std::string path = (dir / "sesion.webm").string();
  auto streams = tarvix::testing::run(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path});
  EXPECT_EQ(streams.status, 0);
  EXPECT_EQ(streams.out, "vp9\nopus\n");
  // The pictures' times only move on, and every packet decodes, to the end.
  auto times = tarvix::testing::run({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                     "-show_entries", "packet=pts", "-of", "csv=p=0", path});
  EXPECT_EQ(times.status, 0);
  std::istringstream lines(times.out);
  std::vector<long> pts;
  for (long t; lines >> t;) pts.push_back(t);
  EXPECT_GE(pts.size(), 30u);
  // greater_equal looks for a neighbour that does not grow, so two equal times such as 33, 33 fail
  // as well as a step back.
  EXPECT_TRUE(std::ranges::adjacent_find(pts, std::greater_equal<>()) == pts.end());
  auto counted =
      tarvix::testing::run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                            "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path});
  // -count_frames decodes the stream: as many pictures must come out as there were packets.
  EXPECT_EQ(counted.out, std::to_string(pts.size()) + "\n");
  auto decoded =
      tarvix::testing::run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
  EXPECT_EQ(decoded.status, 0);
  auto heard = read_wav_samples(dir / "oido.wav");
  ASSERT_GT(heard.size(), 96000u);
  expect_440(std::span<const float>(heard).subspan(9600), 100);
}

}  // namespace with_host

}  // namespace
