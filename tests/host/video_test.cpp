// Video, sound, pointer and clipboard from a host showing the invented desktop to technicians
// on our rtc layer: the frames decode, technicians share or split the encoder of a monitor,
// 4:4:4 on request, the status once a second.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/input_log.hpp"
#include "core/tone.hpp"
#include "tests/support/files_sim.hpp"
#include "tests/support/host2_bench.hpp"
#include "tests/support/host2_log.hpp"
#include "tests/support/host2_media.hpp"

namespace tarvix::core::host {
namespace {

using namespace std::chrono_literals;
namespace to_host = proto::to_host;
namespace to_viewer = proto::to_viewer;
using testing::MediaBench;

CapturePlatform small_desktop() {
  return invented_capture_platform(640, 360, 2, Scene::Scrolling, tone_sound_source(440));
}

TEST(HostVideo, FramesOfTheChosenMonitorArriveAndDecode) {
  MediaBench b(small_desktop());
  b.add_technician(5, 42, "Ana");
  ASSERT_TRUE(b.open_all());
  ASSERT_TRUE(b.run_until([&] { return b.viewers[0].frames >= 5; }, 15s));
  EXPECT_GT(b.viewers[0].width, 0u);
  EXPECT_FALSE(b.viewers[0].i444);
  EXPECT_GT(b.peer(0).bytes_sent, 0u);

  // The second monitor, in 4:4:4.
  b.send(0, to_host::Monitor{1});
  b.send(0, to_host::Video{std::nullopt, true, std::nullopt});
  ASSERT_TRUE(b.run_until(
      [&] {
        return b.state.video.pipelines.size() == 1 && b.state.video.pipelines.begin()->first.i444;
      },
      5s));
  EXPECT_EQ(b.state.video.pipelines.begin()->first.monitor, 1u);
  EXPECT_EQ(b.state.video.captures.size(), 1u);
  b.viewers[0].frames = 0;
  ASSERT_TRUE(b.run_until([&] { return b.viewers[0].i444 && b.viewers[0].frames >= 3; }, 15s));

  // The status once a second, with the pipeline's numbers.
  b.run_for(1100ms);
  host_once_a_second(b.state, Clock::now());
  auto status = b.next<to_viewer::Status>(0, 3s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->width, b.state.monitors.at(1).width);
  EXPECT_EQ(status->height, b.state.monitors.at(1).height);
  EXPECT_TRUE(status->i444);
  EXPECT_EQ(status->source, "sintetica");
  EXPECT_EQ(status->viewers, 1u);
  EXPECT_GT(status->fps, 0.0f);
}

TEST(HostVideo, TechniciansShareAnEncoderUntilOneFallsBehind) {
  testing::LogCapture log;
  MediaBench b(small_desktop());
  b.add_technician(5, 42, "Ana");
  b.add_technician(6, 43, "Luis");
  // Both keep up with the group's wish of 4000 kbit/s (at least 90 % of it).
  b.peer(0).rate.target_kbps = b.peer(1).rate.target_kbps = 3800;
  ASSERT_TRUE(b.open_all());
  ASSERT_EQ(b.state.video.pipelines.size(), 1u);
  EXPECT_EQ(b.peer(0).pipeline, b.peer(1).pipeline);
  ASSERT_TRUE(
      b.run_until([&] { return b.viewers[0].frames >= 3 && b.viewers[1].frames >= 3; }, 15s));
  // Luis's network falls behind: his own encoder, Ana keeps the shared one.
  b.peer(1).rate.target_kbps = 700;
  host_update_peers(b.state, Clock::now());
  ASSERT_EQ(b.state.video.pipelines.size(), 2u);
  EXPECT_NE(b.peer(0).pipeline, b.peer(1).pipeline);
  const auto own = b.state.video.pipelines.find(own_pipeline(6, 0, false));
  ASSERT_NE(own, b.state.video.pipelines.end());
  EXPECT_EQ(b.peer(1).pipeline, own->second.id);
  EXPECT_EQ(own->second.control->target_kbps, 700u);
  b.viewers[1].frames = 0;
  ASSERT_TRUE(b.run_until([&] { return b.viewers[1].frames >= 3; }, 15s));

  // Participants: each sees both, itself marked.
  auto list = b.next<to_viewer::Participants>(1, 1s);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->list.size(), 2u);
  EXPECT_FALSE(list->list[0].you);
  EXPECT_TRUE(list->list[1].you);

  // Nobody watches any more: every encoder and capture stops in that pass.
  end_viewer(b.state, 0, "viewer_left", false, Clock::now());
  end_viewer(b.state, 1, "viewer_left", false, Clock::now());
  EXPECT_TRUE(b.state.video.pipelines.empty());
  EXPECT_TRUE(b.state.video.captures.empty());
}

TEST(HostVideo, SoundPointerAndClipboardReachTheTechnician) {
  testing::LogCapture log;
  MediaBench b(small_desktop());
  b.add_technician(5, 42, "Ana");
  ASSERT_TRUE(b.open_all());
  b.send(0, to_host::Sound{true});
  ASSERT_TRUE(b.run_until([&] { return b.viewers[0].sound_packets >= 5; }, 10s));
  b.send(0, to_host::Sound{false});
  ASSERT_TRUE(b.run_until([&] { return !b.state.sound; }, 3s));

  // The pointer: its shape first, then where it is on the technician's monitor.
  ASSERT_TRUE(poll_desktop(b.state, Clock::now()));
  auto shape = b.next<to_viewer::PointerShape>(0);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->width, 20);
  auto pointer = b.next<to_viewer::Pointer>(0);
  ASSERT_TRUE(pointer);
  EXPECT_TRUE(pointer->visible);
  EXPECT_EQ(pointer->by, proto::PointerBy::Local);
  b.send(0, to_host::MouseMove{0.25f, 0.5f});
  b.run_for(100ms);
  b.state.next_pointer = Clock::now();
  poll_desktop(b.state, Clock::now());
  auto moved = b.next<to_viewer::Pointer>(0);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->by, proto::PointerBy::You);
  EXPECT_NEAR(moved->x, 0.25f, 0.01f);

  // Clipboard both ways: the technician's text reaches the computer's clipboard and is not
  // sent back; the computer's own new text is.
  b.send(0, to_host::Clipboard{"del técnico"});
  b.run_for(100ms);
  b.state.platform->clipboard->write("del equipo");
  ASSERT_TRUE(b.run_until(
      [&] {
        b.state.next_clipboard = Clock::now();
        poll_desktop(b.state, Clock::now());
        return log.has("Ana: se lleva 10 caracteres del portapapeles");
      },
      3s));
  auto clip = b.next<to_viewer::Clipboard>(0);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->text, "del equipo");
  EXPECT_TRUE(log.has("Ana: trae 11 caracteres en el portapapeles"));
}

// Lets a held user context go after a while at the latest, so that a host that waits for the
// disk shows up as a failure and not as a test that never ends.
class Watchdog {
 public:
  Watchdog(std::shared_ptr<test::HeldUserContext> user, std::chrono::seconds limit)
      : thread_([this, user, limit] {
          (void)done_.get_future().wait_for(limit);
          user->release();
        }) {}
  ~Watchdog() {
    done_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> done_;
  std::thread thread_;
};

// A technician leaves while its disk work is slow (a listing is being made): the host does not
// wait for the disk, and the other technician's pictures and input go on meanwhile.
TEST(HostVideo, ALeavingTechniciansDiskWorkNeverHoldsUpTheOthers) {
  testing::PlatformRecord record;
  CapturePlatform platform;
  platform.factory = std::make_shared<SyntheticDesktop>(640, 360, 1, Scene::Scrolling);
  platform.injector = std::make_unique<testing::RecordingInjector>(record.input);
  platform.clipboard = std::make_unique<testing::RecordingClipboard>(record.clipboard);
  MediaBench b(std::move(platform));
  b.add_technician(5, 42, "Ana");
  b.add_technician(6, 43, "Luis");
  auto disk = std::make_shared<test::HeldUserContext>();
  b.peer(0).files = files::FileTransfers("Ana", std::nullopt, false,
                                         test::notify_into(std::make_shared<test::EventQueue>()),
                                         Clock::now());
  b.peer(0).files.with_user_context(disk);
  ASSERT_TRUE(b.open_all());
  Watchdog watchdog(disk, 10s);

  b.send(0, to_host::DirList{1, ""});
  ASSERT_TRUE(b.run_until([&] { return disk->wait_entered(0ms); }, 5s));
  b.send(0, to_host::Bye{});
  ASSERT_TRUE(b.run_until([&] { return b.peer(0).ending(); }, 5s));
  EXPECT_FALSE(disk->released()) << "the host waited for Ana's disk work";

  const std::size_t before = b.viewers[1].frames;
  b.send(1, to_host::MouseMove{0.5f, 0.5f});
  EXPECT_TRUE(b.run_until(
      [&] {
        return b.viewers[1].frames >= before + 5 &&
               std::ranges::any_of(record.input->injected, [](const auto& i) {
                 return std::holds_alternative<to_host::MouseMove>(i.first);
               });
      },
      5s));
  EXPECT_FALSE(disk->released()) << "Luis's pictures and input waited for Ana's disk";
}

}  // namespace
}  // namespace tarvix::core::host
