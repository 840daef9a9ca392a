// The script session over a viewer handle whose state the test fills and whose events it reads,
// with no session thread behind it.
#include <gtest/gtest.h>

#include <mutex>

#include "desktop/script_viewer.hpp"

namespace tarvix::desktop {
namespace {

namespace viewer = core::viewer;

// The state is reached through a shared pointer, so what a test writes through `handle.state` is
// what a session over the same handle reads. Events wait in the receiver until the test takes them
// out.
struct Handle {
  viewer::ViewerHandle handle;
  viewer::ViewerReceiver events;
};

Handle new_handle() {
  auto [sender, receiver] = core::make_channel<viewer::ViewerEvent>();
  return {{std::move(sender), std::make_shared<viewer::SharedViewerState>()}, std::move(receiver)};
}

TEST(ScriptViewer, PhasesAsScriptsSeeThem) {
  EXPECT_EQ(script_phase(viewer::phase::Inside{}).kind, ScriptPhase::Kind::Inside);
  EXPECT_EQ(script_phase(viewer::phase::HostRestarting{}).kind, ScriptPhase::Kind::HostRestarting);
  // Reconnecting and Waiting fold into the same Away, so a script cannot tell them apart, while a
  // restarting host keeps a kind of its own.
  EXPECT_EQ(script_phase(viewer::phase::Reconnecting{}).kind, ScriptPhase::Kind::Away);
  EXPECT_EQ(script_phase(viewer::phase::Waiting{}).kind, ScriptPhase::Kind::Away);
  ScriptPhase ended = script_phase(viewer::phase::Ended{"key_changed", "otra clave"});
  EXPECT_EQ(ended.kind, ScriptPhase::Kind::Ended);
  EXPECT_EQ(ended.reason, "key_changed");
  EXPECT_EQ(ended.message, "otra clave");
}

// "ida-y-vuelta" samples the round trip measured in the last second, else the last one known.
TEST(ScriptViewer, RoundTripOfTheLastSecondComesFirst) {
  Handle h = new_handle();
  ViewerScriptSession session(h.handle);
  // Sets both figures under one lock, so a reader that takes the same mutex cannot see one new and
  // one old.
  auto stats = [&](std::optional<float> latest, std::optional<float> this_second) {
    std::lock_guard lock(h.handle.state->mutex);
    h.handle.state->state.stats.rtt_ms = latest;
    h.handle.state->state.stats.rtt_max_ms = this_second;
  };
  // As the two values differ, a result of 12 can only come from rtt_max_ms, and the 40 of the next
  // step only from rtt_ms.
  stats(40.0f, 12.0f);
  EXPECT_EQ(session.trips().rtt_last_second_ms, 12.0);
  EXPECT_EQ(session.trips().round_trip(), 12.0);
  EXPECT_EQ(session.files().trips.round_trip(), 12.0);
  stats(40.0f, std::nullopt);  // nothing answered in the last second
  EXPECT_EQ(session.trips().rtt_last_second_ms, std::nullopt);
  EXPECT_EQ(session.trips().round_trip(), 40.0);
  stats(std::nullopt, std::nullopt);
  // With neither figure known the result is empty, not zero, so a caller has to handle a missing
  // sample.
  EXPECT_EQ(session.trips().round_trip(), std::nullopt);
}

TEST(ScriptViewer, EventsGoToTheSessionChannel) {
  Handle h = new_handle();
  ViewerScriptSession session(h.handle);
  session.send(proto::to_host::Key{65, true});
  session.file_command(file_command::Get{"C:\\a.txt", "a.txt", 0});
  session.set_sound(true);
  session.save_sound_to(std::filesystem::path("/tmp/x.wav"));
  session.set_recording(std::nullopt);
  session.leave();
  // The calls above have already queued their events, so try_recv finds them without waiting. They
  // are read back in the order of the calls: a call added above needs its own receive at the
  // matching place below.
  auto key = h.events.try_recv();
  ASSERT_TRUE(key);
  // The pointer leads into `key`, so the received event has to stay in a named variable while it
  // is examined; `file` is kept for the same reason.
  auto* send = std::get_if<viewer::viewer_event::Send>(&*key);
  ASSERT_TRUE(send);
  EXPECT_EQ(std::get<proto::to_host::Key>(send->message).vk, 65);
  auto file = h.events.try_recv();
  auto* get =
      std::get_if<viewer::file_command::Get>(&std::get<viewer::viewer_event::File>(*file).command);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->name, "a.txt");
  EXPECT_TRUE(std::get<viewer::viewer_event::Sound>(*h.events.try_recv()).on);
  EXPECT_EQ(std::get<viewer::viewer_event::SaveSound>(*h.events.try_recv()).path,
            std::filesystem::path("/tmp/x.wav"));
  // Passing std::nullopt still sends a Record event, only without a path.
  EXPECT_FALSE(std::get<viewer::viewer_event::Record>(*h.events.try_recv()).path);
  EXPECT_TRUE(std::holds_alternative<viewer::viewer_event::Leave>(*h.events.try_recv()));
}

TEST(ScriptViewer, LooksReadAndTakeFromTheState) {
  Handle h = new_handle();
  ViewerScriptSession session(h.handle);
  {
    viewer::ViewerState& s = h.handle.state->state;
    s.phase = viewer::phase::Inside{};
    s.device_key = "k";
    s.device_name = "PC";
    s.monitors = {{"P1", 0, 0, 10, 20, true, 0}};
    s.host_installed = true;
    s.host_status = proto::HostStatus{};
    s.host_status->desktop = "Winlogon";
    s.join_requests = {{5, 1, "Ana", "Org", 0, {}}};
    s.restart_refused = "not_installed";
    s.host_sound_available = true;
    s.host_sound_on = true;
    s.sound_frames = 9;
    s.sound_level = 0.5f;
    s.sound_problem = "no_output";
    s.stats.rtt_ms = 12.5f;
    s.stats.fps = 30;
    s.remote_listing = proto::to_viewer::DirListing{3, "C:\\", std::nullopt, {}, true, ""};
    s.recording_status = viewer::recording_status::Failed{"sin disco"};
    // Two by one pixels at four bytes each make the eight bytes checked in the callback below.
    s.picture = viewer::ViewerPicture{std::vector<std::uint8_t>(8), 2, 1, {}, false};
  }
  EXPECT_EQ(session.phase().kind, ScriptPhase::Kind::Inside);
  EXPECT_EQ(session.host_key(), "k");
  ScreenLook screen = session.screen();
  EXPECT_EQ(screen.host_name, "PC");
  EXPECT_EQ(screen.desktop, "Winlogon");
  EXPECT_TRUE(screen.installed);
  // Join requests are handed over once: this call empties the list, so the next one gets nothing.
  ASSERT_EQ(session.take_join_requests().size(), 1u);
  EXPECT_TRUE(session.take_join_requests().empty());
  // Reading the refusal also consumes it, although the name does not say so. A caller that needs
  // it twice must keep the look it got.
  EXPECT_EQ(session.restart_look().refusal, "not_installed");
  EXPECT_FALSE(session.restart_look().refusal);
  // With false the problem is withheld and stays in the state; with true it is handed out and
  // cleared. The order matters: after sound(true) there would be nothing left to withhold, and the
  // check on this look would prove nothing.
  SoundLook sound = session.sound(false);
  EXPECT_FALSE(sound.problem);
  EXPECT_EQ(sound.pieces, 9u);
  EXPECT_EQ(session.sound(true).problem, "no_output");
  EXPECT_FALSE(session.sound(true).problem);
  EXPECT_EQ(session.trips().round_trip(), 12.5);
  EXPECT_EQ(session.remote_listing().listing->request, 3u);
  // The outcome is taken out on reading as well, so the look is kept in `rec` for both checks, and
  // a fresh call finds none.
  RecordingLook rec = session.recording();
  ASSERT_TRUE(rec.outcome);
  EXPECT_EQ(std::get<recording::Failed>(*rec.outcome).text, "sin disco");
  EXPECT_FALSE(session.recording().outcome);
  // A callback that was never called would skip its checks silently, and a failing ASSERT_TRUE
  // leaves only the lambda. The flag is set just when the body has run to its end.
  bool seen = false;
  session.with_picture([&](const PictureLook* p) {
    ASSERT_TRUE(p);
    EXPECT_EQ(p->width, 2u);
    EXPECT_EQ(p->rgba.size(), 8u);
    seen = true;
  });
  EXPECT_TRUE(seen);
  // While a recording is under way its outcome slot is left alone.
  h.handle.state->state.recording_file = "/tmp/r.webm";
  // With recording_file set, recording() must report under_way and leave this Saved in its slot,
  // whereas the earlier call, with no file set, took the Failed out.
  h.handle.state->state.recording_status = viewer::recording_status::Saved{"/tmp/old.webm"};
  EXPECT_TRUE(session.recording().under_way);
  EXPECT_TRUE(h.handle.state->state.recording_status);
}

}  // namespace
}  // namespace tarvix::desktop
