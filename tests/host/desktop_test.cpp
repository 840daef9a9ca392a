// What the host does with what the computer reports: monitors that change or go away, a switch
// of the desktop on the screen, the pointer at the edges of a monitor, the clipboard's size
// limit, and a sound capture that fails while technicians listen.
#include <gtest/gtest.h>

#include "core/host/pipelines.hpp"
#include "core/media/input_log.hpp"
#include "core/media/synthetic_desktop.hpp"
#include "core/media/tone.hpp"
#include "tests/support/host2_bench.hpp"
#include "tests/support/host2_log.hpp"
#include "tests/support/host2_media.hpp"

namespace tarvix::core::host {
namespace {

using namespace std::chrono_literals;
namespace to_host = proto::to_host;
namespace to_viewer = proto::to_viewer;
using testing::ConnectedBench;

// Every monitor built here is 1080 high with its top at y = 0, so a case varies no more than the
// name, the left edge, the width and the primary mark.
Monitor screen(std::string name, std::int32_t x, std::uint32_t width, bool primary) {
  return Monitor{std::move(name), x, 0, width, 1080, primary, 0};
}

// Plays the part of the capture of one monitor: the event goes through host_dispatch on the
// calling thread, so the state can be checked as soon as this returns.
void report(HostState& state, std::size_t monitor, decltype(CaptureEvent::what) what) {
  host_dispatch(state, host_inbox::Capture{CaptureEvent{monitor, std::move(what)}}, Clock::now());
}

TEST(HostMonitors, ATechnicianWhoseMonitorGoesAwayFallsBackToThePrimary) {
  struct Case {
    std::string name;
    std::vector<Monitor> before, after;
    std::size_t watching, moved_to;
  };
  const Monitor a = screen("DISPLAY1", 0, 1920, true), b = screen("DISPLAY2", 1920, 1280, false),
                c = screen("DISPLAY3", 3200, 1600, false);
  // In the second case the technician watches index 2, DISPLAY3, which is missing from the new
  // list. The primary has moved from index 0 to index 1 in that list, so the expected index is 1:
  // the fallback goes by the primary mark and neither by the old index nor by the first place. In
  // the last case index 1 is still in the shorter list and stays, although the primary is at 0.
  const std::vector<Case> cases = {
      {"the second of two goes", {a, b}, {a}, 1, 0},
      {"the third of three goes; the primary is the second now",
       {a, b, c},
       {screen("DISPLAY2", 0, 1280, false), screen("DISPLAY1", 1280, 1920, true)},
       2,
       1},
      {"no monitor is marked primary: the first",
       {a, b},
       {screen("DISPLAY1", 0, 1920, false)},
       1,
       0},
      {"the one watched stays: the index is kept", {a, b, c}, {a, b}, 1, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::LogCapture log;
    ConnectedBench bench;
    bench.state.monitors = k.before;
    ASSERT_TRUE(bench.open());
    bench.send(to_host::Monitor{static_cast<std::uint32_t>(k.watching)});
    ASSERT_TRUE(bench.next<to_viewer::Monitors>());
    // Two lists are read off before the change is reported, so that the one read after it is the
    // one the change causes.
    ASSERT_TRUE(bench.next<to_viewer::Monitors>());
    ASSERT_EQ(bench.peer().monitor, k.watching);
    // A note is put here by hand: the check further down that it is empty then proves that the
    // change of monitors cleared it.
    bench.peer().pointer_sent = PointerNote{};

    report(bench.state, k.watching, CaptureMonitors{k.after});
    EXPECT_EQ(bench.peer().monitor, k.moved_to);
    auto told = bench.next<to_viewer::Monitors>();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->list, k.after);
    EXPECT_EQ(told->current, k.moved_to);
    EXPECT_FALSE(bench.peer().pointer_sent) << "the next poll sends the pointer again";
    // The pipelines follow: one for the monitor now watched, no capture of another.
    ASSERT_EQ(bench.state.video.pipelines.size(), 1u);
    EXPECT_EQ(bench.state.video.pipelines.begin()->first.monitor, k.moved_to);
    ASSERT_EQ(bench.state.video.captures.size(), 1u);
    EXPECT_EQ(bench.state.video.captures.begin()->first, k.moved_to);
    EXPECT_TRUE(log.has("pantallas: "));

    // The same list again changes nothing and says nothing.
    report(bench.state, k.moved_to, CaptureMonitors{k.after});
    // That nothing comes can only be shown by waiting, so this costs the full 300 ms in each case.
    EXPECT_FALSE(bench.next<to_viewer::Monitors>(300ms));
  }
}

TEST(HostDesktop, ASwitchOfTheDesktopAsksEveryEncoderForAKeyFrame) {
  testing::LogCapture log;
  ConnectedBench bench;
  ASSERT_TRUE(bench.open());
  // A second technician on the other monitor: two encoders.
  bench.state.viewers.push_back(testing::loose_peer(6, 43, "Luis", true, Clock::now()));
  bench.state.viewers.back().video_mid = "0";
  bench.state.viewers.back().monitor = 1;
  // The second peer was put into the list by hand, so the pipelines have to be brought in line
  // with the list before there are two of them to ask.
  host_update_peers(bench.state, Clock::now());
  ASSERT_EQ(bench.state.video.pipelines.size(), 2u);
  // Reading a flag also clears it, through the exchange, so each call counts the requests made
  // since the call before. The first call throws its count away, to drop requests left over from
  // the start of the encoders.
  auto key_frames_asked = [&] {
    std::size_t n = 0;
    for (auto& [key, pipeline] : bench.state.video.pipelines)
      n += pipeline.control->key_frame.exchange(false) ? 1 : 0;
    return n;
  };
  (void)key_frames_asked();

  report(bench.state, 0, CaptureDesktop{"Winlogon"});
  // The capture of monitor 0 made the report, yet the encoder of monitor 1 has to be asked too:
  // the switch concerns the whole screen, hence 2.
  EXPECT_EQ(key_frames_asked(), 2u);
  EXPECT_EQ(bench.record.input->desktop_changes, 1);
  EXPECT_EQ(bench.state.desktop, "Winlogon");
  EXPECT_TRUE(log.has("escritorio en pantalla: Winlogon"));
  // Reported again by the other capture: nothing more.
  report(bench.state, 1, CaptureDesktop{"Winlogon"});
  EXPECT_EQ(key_frames_asked(), 0u);
  EXPECT_EQ(bench.record.input->desktop_changes, 1);
  EXPECT_EQ(log.count("escritorio en pantalla"), 1u);
  // Going back is a change like any other: both encoders are asked again and the input hears of it
  // a second time.
  report(bench.state, 0, CaptureDesktop{"Default"});
  EXPECT_EQ(key_frames_asked(), 2u);
  EXPECT_EQ(bench.record.input->desktop_changes, 2);
}

TEST(HostPointer, OnlyAPointerInsideTheWatchedMonitorIsShown) {
  struct Case {
    std::string name;
    // The position is in desktop coordinates, while sx and sy are the fractions of the watched
    // monitor that the technician receives. They are 0 when the pointer is not shown.
    std::int32_t x, y;
    bool visible;
    std::size_t monitor;
    bool shown;
    float sx, sy;
  };
  // On the 1920 by 1080 monitor x = 960 gives 960 / 1920 = 0.5, and the last column gives 1919 /
  // 1920, just under 1. x = 1920 would give exactly 1, which is already outside, so the right and
  // bottom edges are exclusive. The same x = 1920 is column 0 for whoever watches monitor 1, so a
  // pixel on the border belongs to one monitor and not to both.
  const std::vector<Case> cases = {
      {"in the middle", 960, 540, true, 0, true, 0.5f, 0.5f},
      {"the last pixel", 1919, 1079, true, 0, true, 1919.0f / 1920, 1079.0f / 1080},
      {"the right edge: x = 1", 1920, 540, true, 0, false, 0, 0},
      {"the bottom edge: y = 1", 960, 1080, true, 0, false, 0, 0},
      {"left of the monitor", -1, 540, true, 0, false, 0, 0},
      {"the right edge is the next monitor's first column", 1920, 512, true, 1, true, 0, 0.5f},
      {"hidden by the system", 960, 540, false, 0, false, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ConnectedBench bench;
    ASSERT_TRUE(bench.open());
    if (k.monitor != 0) {
      bench.send(to_host::Monitor{static_cast<std::uint32_t>(k.monitor)});
      // The change of monitor has to be handled before the poll, or the position would be measured
      // against monitor 0.
      bench.settle();
    }
    ASSERT_EQ(bench.peer().monitor, k.monitor);
    bench.record.input->pointer = PointerState{std::nullopt, k.x, k.y, k.visible};
    // Makes the pointer poll due at this moment, so the case doesn't depend on when the bench last
    // polled.
    bench.state.next_pointer = Clock::now();
    ASSERT_TRUE(poll_desktop(bench.state, Clock::now()));
    auto pointer = bench.next<to_viewer::Pointer>();
    // A pointer that is not shown still produces a message, with visible false: the technician has
    // to be told to hide it.
    ASSERT_TRUE(pointer);
    EXPECT_EQ(pointer->visible, k.shown);
    EXPECT_FLOAT_EQ(pointer->x, k.sx);
    EXPECT_FLOAT_EQ(pointer->y, k.sy);
    EXPECT_EQ(pointer->by, proto::PointerBy::Local);
  }
}

// The wait a pass of the pointer and clipboard polls asks for is their next poll: a poll that
// has just run must not cut the loop's sleep to a millisecond.
TEST(HostPointer, ThePollsAskToBeWokenForTheirNextPollNotForTheOneJustDone) {
  struct Case {
    std::string name;
    std::chrono::milliseconds pointer_in, clipboard_in;  // from now, before the pass
    std::chrono::milliseconds wake_in;
  };
  // The pointer comes round every 33 ms. In the first case it is polled and next due at 33 ms,
  // before the clipboard at 200 ms, so 33 wins. In the third the clipboard is polled and moves
  // further away, while the pointer's 5 ms stand. With nothing due, the nearer of 20 and 100 is
  // returned unchanged.
  const std::vector<Case> cases = {
      {"the pointer is polled now", 0ms, 200ms, 33ms},
      {"both are polled now", 0ms, 0ms, 33ms},
      {"the clipboard is polled now, the pointer is due soon", 5ms, 0ms, 5ms},
      {"neither is due", 20ms, 100ms, 20ms},
  };
  // One bench serves all the cases, since both due times are overwritten before each pass.
  ConnectedBench bench;
  ASSERT_TRUE(bench.open());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Instant now = Clock::now();
    bench.state.next_pointer = now + k.pointer_in;
    bench.state.next_clipboard = now + k.clipboard_in;
    // The due times and the pass use the same instant, so the result can be compared exactly,
    // without a margin.
    EXPECT_EQ(poll_desktop(bench.state, now), now + k.wake_in);
  }
}

TEST(HostClipboard, TextsUpToOneMebibyteAreSentAndLongerOrEmptyOnesAreNot) {
  struct Case {
    std::string name;
    std::string text;
    bool sent;
    std::string line;  // a line the poll leaves
  };
  auto repeat = [](std::string_view piece, int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += piece;
    return t;
  };
  // The limit counts bytes, the log counts characters: 524288 letters of two bytes are 1048576
  // bytes, exactly at the limit. A second limit is the size of the message, where a line end, a
  // quote, a backslash or a tab is written as two bytes. So 300000 line ends take 600000 bytes and
  // fit, while 262144 times those four characters pass the first limit with 1048576 bytes and fail
  // the second with 2097152.
  const std::vector<Case> cases = {
      {"exactly 1048576 bytes", std::string(1'048'576, 'a'), true,
       "Ana: se lleva 1048576 caracteres del portapapeles"},
      {"one byte more", std::string(1'048'577, 'a'), false, ""},
      {"characters of two bytes: characters are counted", repeat("ñ", 524'288), true,
       "Ana: se lleva 524288 caracteres del portapapeles"},
      {"line ends that fit a message once written", repeat("\n", 300'000), true,
       "Ana: se lleva 300000 caracteres del portapapeles"},
      {"within the limit, but twice as long once written", repeat("\"\\\n\t", 262'144), false,
       "el portapapeles no se manda: sus 1048576 caracteres no caben en un mensaje"},
      {"empty", "", false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::LogCapture log;
    ConnectedBench bench;
    ASSERT_TRUE(bench.open());
    bench.record.clipboard->to_read.push_back(k.text);
    bench.state.next_clipboard = Clock::now();
    ASSERT_TRUE(poll_desktop(bench.state, Clock::now()));
    // A text that is sent ends the wait when it arrives, so 5 s is only a ceiling; for one that is
    // held back the whole 500 ms are spent.
    auto clip = bench.next<to_viewer::Clipboard>(k.sent ? 5s : 500ms);
    if (!k.line.empty()) {
      EXPECT_TRUE(log.has(k.line));
    }
    // This holds for the refused texts as well: they are held back before sending, not tried and
    // reported as failed.
    EXPECT_FALSE(log.has("no ha podido salir"));
    if (!k.sent) {
      EXPECT_FALSE(clip);
      // This matches the line about a text that was taken. The refusal line says "el
      // portapapeles", without the d, so it can be present without upsetting this check.
      EXPECT_FALSE(log.has("del portapapeles"));
      // A text that did not go out must not be remembered as the last one exchanged with this
      // technician.
      EXPECT_FALSE(bench.peer().last_clipboard);
      continue;
    }
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->text, k.text);
    EXPECT_EQ(bench.peer().last_clipboard, k.text);
  }
}

// A tone that stops after a number of reads, as a sound device does when it goes away.
class FailingTone final : public SoundCapture {
 public:
  explicit FailingTone(int reads) : reads_(reads) {}
  std::expected<void, std::string> receive_sound_samples(std::vector<float>& samples) override {
    // The count is tested before it goes down: with 30, reads 1 to 30 give sound and read 31
    // fails, as do those after it.
    if (reads_-- <= 0) return std::unexpected(std::string("el dispositivo se ha ido"));
    return tone_.receive_sound_samples(samples);
  }

 private:
  int reads_;
  ToneSource tone_{440};
};

TEST(HostSound, AFailingCaptureTurnsTheSoundOffForEveryoneWhoListens) {
  testing::LogCapture log;
  auto source = std::make_shared<const SoundSource>(
      []() -> std::expected<std::unique_ptr<SoundCapture>, std::string> {
        // Each start of the sound gets a new capture with its own 30 reads, which is why the sound
        // can start again at the end of the test.
        return std::make_unique<FailingTone>(30);
      });
  testing::MediaBench b(invented_capture_platform(640, 360, 1, Scene::Still, source));
  b.add_technician(5, 42, "Ana");
  b.add_technician(6, 43, "Luis");
  b.add_technician(7, 44, "Eva");
  ASSERT_TRUE(b.open_all());
  b.send(0, to_host::Sound{true});
  b.send(1, to_host::Sound{true});
  // Both listeners must have received sound first, so that the failure hits a capture that is
  // really running.
  ASSERT_TRUE(b.run_until(
      [&] { return b.viewers[0].sound_packets > 0 && b.viewers[1].sound_packets > 0; }, 5s));

  // The capture fails about 300 ms after it started: the sound is off for both listeners, and
  // everybody hears that nobody listens now.
  ASSERT_TRUE(b.run_until([&] { return !b.state.sound; }, 5s));
  for (std::size_t i : {0u, 1u}) {
    std::optional<to_viewer::Sound> off;
    // The answer to the request, with on set, may still be queued ahead of the news of the
    // failure, so up to three messages are read until one says off.
    for (int n = 0; n < 3 && (!off || off->on); ++n) off = b.next<to_viewer::Sound>(i);
    ASSERT_TRUE(off) << i;
    EXPECT_FALSE(off->on);
    EXPECT_EQ(off->problem, "el dispositivo se ha ido");
    EXPECT_FALSE(b.peer(i).sound_on);
  }
  for (std::size_t i : {0u, 1u, 2u}) {
    bool nobody = false;
    // Lists sent while people were joining and turning the sound on are still queued. They are
    // skipped until one comes in which nobody listens.
    for (int n = 0; n < 5 && !nobody; ++n) {
      auto list = b.next<to_viewer::Participants>(i);
      ASSERT_TRUE(list) << i;
      nobody = std::ranges::none_of(list->list, &proto::Participant::sound);
    }
    EXPECT_TRUE(nobody) << i;
  }
  EXPECT_FALSE(b.next<to_viewer::Sound>(2, 300ms)) << "Eva was not listening";
  // Searched from the end, because what counts is the newest list of guests; older ones still show
  // listeners.
  const auto last = std::ranges::find_if(b.events.rbegin(), b.events.rend(), [](const auto& e) {
    return std::holds_alternative<host_event::Guests>(e);
  });
  ASSERT_NE(last, b.events.rend());
  const auto& guests = std::get<host_event::Guests>(*last).guests;
  EXPECT_EQ(guests.size(), 3u);
  for (const auto& g : guests) EXPECT_FALSE(g.sound) << g.name;
  EXPECT_TRUE(log.has("sonido: el dispositivo se ha ido"));
  const std::size_t heard = b.viewers[0].sound_packets;
  b.run_for(300ms);
  EXPECT_EQ(b.viewers[0].sound_packets, heard) << "no sound after the failure";

  // Asked again, the sound starts anew.
  b.send(0, to_host::Sound{true});
  auto on = b.next<to_viewer::Sound>(0);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->on);
  EXPECT_TRUE(b.state.sound);
  // Two starts in the whole test: one shared by Ana and Luis, although both asked, and one for
  // this new request.
  EXPECT_EQ(log.count("sonido del equipo en marcha"), 2u);
}

}  // namespace
}  // namespace tarvix::core::host
