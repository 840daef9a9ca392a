// The viewer's session event handling: the host's control messages applied in order to the
// state, the invented desktop's VP9 pictures decoded into it with their measurements, Opus
// sound counted and saved, the recording written to a WebM file that independent tools read
// to the end, and the greeting seen by a host on the other side of a real WebRTC session.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <thread>

#include "core/log.hpp"
#include "core/media/opus.hpp"
#include "core/media/picture.hpp"
#include "core/media/synthetic_desktop.hpp"
#include "core/media/video_codec.hpp"
#include "core/viewer/events.hpp"
#include "core/viewer/leg.hpp"
#include "core/viewer/recording.hpp"
#include "proto/base64.hpp"
#include "rtc/rtp.hpp"
#include "tests/support/child.hpp"
#include "tests/support/viewer2_sound.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarvix;
using namespace tarvix::core;
using namespace tarvix::core::viewer;
using tarvix::testing::TempDir;
namespace tv = tarvix::proto::to_viewer;
namespace th = tarvix::proto::to_host;

// --- a leg without a network -----------------------------------------------------------------

struct LegFixture {
  // The leg holds bare pointers to the config, the recording, the speakers and, in some tests, the
  // transfers. They are declared before it so that they outlive it.
  ViewerConfig config;
  ViewerStatePtr state = std::make_shared<SharedViewerState>();
  std::optional<files::FileTransfers> transfers;
  ViewerRecording recording;
  SoundPlayer speakers;
  ViewerLeg leg;
  int repaints = 0;
  // Number of the next message from send(). frame() neither reads nor moves it, so a test that
  // numbers its own messages should not mix in send() without minding the gap.
  std::uint64_t next_seq = 0;

  // Sets what the handlers need without any network: leg.rtc is not assigned here, and Wire below
  // gives it a session when a test needs one. The three times start equal, at the leg's present.
  LegFixture() {
    config.fps = 15;
    leg.state = state;
    leg.config = &config;
    leg.recorder = &recording;
    leg.speakers = &speakers;
    leg.repaint = [this] { ++repaints; };
    leg.feedback_at = leg.transfers_shown_at = leg.started = leg.now();
  }
  // Asking for no sound file ends a save still going, also when an ASSERT left the test early.
  ~LegFixture() { save_sound(speakers, std::nullopt); }

  std::optional<SessionEnd> event(rtc::Event e) { return handle_rtc_event(leg, std::move(e)); }
  // Channel 1 is the one frame() writes to, so this comes before any message. The last value marks
  // a channel that the viewer's own session made; the handler treats the host's channels
  // differently.
  void open_control() { ASSERT_FALSE(event(rtc::ChannelOpened{1, "control", true})); }
  // One "control" message with the given sequence number.
  std::optional<SessionEnd> frame(std::uint64_t seq, const proto::ToViewer& m) {
    // Frames the message the way the host does, sequence number included, so the test goes through
    // the same reordering and parsing as a real session.
    std::string f = proto::frame_message(seq, proto::to_json(m));
    return event(rtc::ChannelMessage{1, false, proto::Bytes(f.begin(), f.end())});
  }
  std::optional<SessionEnd> send(const proto::ToViewer& m) { return frame(next_seq++, m); }
  // Takes the lock only for the copy, so the caller can look at the result at leisure and feed the
  // next event without holding it.
  ViewerState copy() {
    std::lock_guard lock(state->mutex);
    return state->state;
  }
  // Hands over one whole frame as the session would after putting its packets together. With
  // contiguous false the frame says that something before it was lost. The mid is "0", the one the
  // video track has in these tests.
  std::optional<SessionEnd> media(rtc::MediaCodec codec, const std::vector<std::uint8_t>& payload,
                                  std::int64_t media_time, std::uint32_t rate, Instant arrival,
                                  bool contiguous = true) {
    rtc::MediaFrame f;
    f.codec = codec;
    f.media_time = media_time;
    f.clock_rate = rate;
    f.arrival = arrival;
    f.contiguous = contiguous;
    f.payload = payload;
    return event(rtc::MediaReceived{"0", std::move(f)});
  }
};

// --- the invented desktop, captured and encoded ----------------------------------------------

struct DesktopFrame {
  std::vector<std::uint8_t> bytes;
  bool key = false;
  Instant captured;
  // From microseconds by 90 / 1000: a capture at 1,000,000 us gets 90,000 ticks.
  std::int64_t ticks = 0;  // 90 kHz on the process clock, as the host stamps them
};

// `count` frames of the scrolling desktop with its time-code strip; key frames at `keys`.
std::vector<DesktopFrame> desktop_frames(std::size_t width, std::size_t height, int count,
                                         std::set<int> keys = {0}) {
  // Everything is captured and encoded before the caller feeds the first frame, so the delays
  // measured later include the time spent here.
  SyntheticDesktop desktop(width, height, 1, Scene::Scrolling);
  auto capturer = desktop.open(0);
  EXPECT_TRUE(capturer.has_value());
  (*capturer)->set_strip(true);
  auto encoder = create_video_encoder(true, width, height, 3000, 2, 8, false, true);
  EXPECT_TRUE(encoder.has_value());
  Picture picture = new_picture(width, height, false);
  std::vector<DesktopFrame> out;
  // Frames are counted by what came out of the encoder. A capture that gives nothing is tried
  // again, up to ten tries per frame wanted, so a silent capturer ends the loop with too few
  // frames. Callers check the size for that reason.
  for (int i = 0; static_cast<int>(out.size()) < count && i < 10 * count; ++i) {
    auto next = (*capturer)->next_frame(100ms);
    if (!next || !*next) continue;
    // Taken after the capturer returned, so it is slightly later than the time code drawn in the
    // strip.
    Instant captured = std::chrono::steady_clock::now();
    convert_pixels((*next)->bytes, (*next)->stride, picture);
    // The index is that of the frame about to be kept, not of the try: with keys {0, 9} the tenth
    // frame kept is the key one even if some captures gave nothing.
    bool key = keys.contains(static_cast<int>(out.size()));
    auto packet =
        encode_picture(*encoder, picture, static_cast<std::int64_t>(out.size()) * 33, 33, key);
    EXPECT_TRUE(packet.has_value());
    if (!packet || !*packet) continue;
    out.push_back({std::vector<std::uint8_t>((*packet)->data.begin(), (*packet)->data.end()),
                   (*packet)->key, captured,
                   static_cast<std::int64_t>(instant_to_us(captured) * 90 / 1000)});
  }
  return out;
}

using LogFile = tarvix::testing::LogCapture;

std::vector<std::vector<std::uint8_t>> tone_packets(int count) {
  return tarvix::testing::opus_tone_packets(count);
}

// Leaves the platform and the other abilities at their defaults, for tests that care only about
// the resume key or the sound.
tv::Hello hello(std::string resume, bool sound = false) {
  tv::Hello h;
  h.proto = 1;
  h.app_version = "0.1.14";
  h.resume = std::move(resume);
  h.sound = sound;
  return h;
}

tv::DirListing listing(std::uint32_t request, std::string path) {
  tv::DirListing l;
  l.request = request;
  l.path = std::move(path);
  return l;
}

// --- control messages ------------------------------------------------------------------------

TEST(ViewerEvents, ControlOpensTheSessionAndHostMessagesFillTheState) {
  LegFixture f;
  f.open_control();
  // Opening "control" is enough to enter the session; no message from the host is needed yet.
  EXPECT_EQ(f.leg.stage, LegStage::Entered);
  EXPECT_TRUE(f.leg.last_heard.has_value());
  EXPECT_TRUE(std::holds_alternative<phase::Inside>(f.copy().phase));
  EXPECT_EQ(f.repaints, 1);

  std::vector<std::uint8_t> key(32, 7);
  ASSERT_FALSE(f.send(tv::Hello{.proto = 1,
                                .app_version = "0.1.14",
                                .resume = proto::base64url_encode(key),
                                .installed = true,
                                .files = true,
                                .sound = true,
                                .platform = proto::Platform::Linux,
                                .unlock_after_restart = true}));
  EXPECT_EQ(f.leg.resume_key, key);
  proto::Monitor m1{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true, 0};
  proto::Monitor m2{"\\\\.\\DISPLAY2", 1920, 0, 1280, 1024, false, 0};
  ASSERT_FALSE(f.send(tv::Monitors{{m1, m2}, 1}));
  ASSERT_FALSE(f.send(tv::Pointer{0.25f, 0.5f, true, proto::PointerBy::Other, "Ana"}));
  // Two pixels by one at four bytes each: the 8 bytes given are exactly what the size calls for.
  ASSERT_FALSE(f.send(tv::PointerShape{2, 1, 1, 0, proto::wire::Bytes(8, 200)}));
  ASSERT_FALSE(f.send(tv::Participants{{{.uid = 9, .name = "Ana", .org = "Taller", .you = true}}}));
  ASSERT_FALSE(f.send(tv::JoinRequest{5, 11, "Luis", "Taller", 3, 60}));
  ASSERT_FALSE(f.send(tv::JoinRequest{5, 11, "Luis", "Taller", 3, 30}));  // replaces
  ASSERT_FALSE(f.send(tv::JoinRequest{6, 12, "Eva", "Otra", 4, 60}));
  ASSERT_FALSE(f.send(tv::JoinResolved{6}));
  // Each of the two restart messages fills a field of its own, and the refusal that follows does
  // not take back the stage that the announcement set.
  ASSERT_FALSE(f.send(tv::Restarting{"Luis"}));
  ASSERT_FALSE(f.send(tv::RestartRefused{"not_installed"}));
  proto::HostStatus status;
  status.width = 1920;
  status.fps = 30;
  ASSERT_FALSE(f.send(status));
  const int before_unknown = f.repaints;
  // Built by hand because no type exists for it. It still takes its number from next_seq: without
  // that, the later messages of this test would leave a hole in the order and be held.
  std::string unknown = proto::frame_message(f.next_seq++, R"({"t":"otra_cosa","x":1})");
  ASSERT_FALSE(
      f.event(rtc::ChannelMessage{1, false, proto::Bytes(unknown.begin(), unknown.end())}));
  EXPECT_EQ(f.repaints, before_unknown) << "an unknown message repaints nothing";

  ViewerState s = f.copy();
  EXPECT_TRUE(s.host_installed && s.host_files && s.host_sound_available &&
              s.host_unlock_after_restart);
  EXPECT_EQ(s.host_platform, proto::Platform::Linux);
  EXPECT_EQ(s.monitors, (std::vector<proto::Monitor>{m1, m2}));
  EXPECT_EQ(s.current_monitor, 1u);
  ASSERT_TRUE(s.pointer.has_value());
  EXPECT_EQ(*s.pointer, (ViewerPointer{"Ana", 0.25f, 0.5f, proto::PointerBy::Other}));
  ASSERT_TRUE(s.pointer_shape);
  EXPECT_EQ(s.pointer_shape->width, 2u);
  EXPECT_EQ(s.pointer_shape->hot_x, 1.0f);
  // The serial counts the shapes taken, which lets a reader of the state notice a new one without
  // comparing pixels.
  EXPECT_EQ(s.pointer_shape_serial, 1u);
  ASSERT_EQ(s.participants.size(), 1u);
  EXPECT_EQ(s.participants[0].name, "Ana");
  ASSERT_EQ(s.join_requests.size(), 1u) << "one entry per join id, the resolved one gone";
  EXPECT_EQ(s.join_requests[0].join, 5u);
  // The second request for join 5 gave 30 seconds, so the deadline lies between 25 and 31 seconds
  // from now. The 60 of the first request would fail the upper bound.
  EXPECT_GT(s.join_requests[0].deadline, f.leg.now() + 25s);
  EXPECT_LT(s.join_requests[0].deadline, f.leg.now() + 31s);
  EXPECT_EQ(s.restarting_by, "Luis");
  EXPECT_EQ(f.leg.stage, LegStage::RestartAnnounced);
  EXPECT_EQ(s.restart_refused, "not_installed");
  ASSERT_TRUE(f.leg.host_status.has_value());
  EXPECT_EQ(f.leg.host_status->width, 1920u);

  // A hidden pointer is no pointer; a Hello with a padded or broken resume key clears it.
  ASSERT_FALSE(f.send(tv::Pointer{0, 0, false, proto::PointerBy::You, ""}));
  EXPECT_FALSE(f.copy().pointer.has_value());
  // The key must come as unpadded base64url. 32 bytes in plain base64 take 43 characters and one
  // "=", so this text is refused, and the key kept from the first Hello goes with it.
  ASSERT_FALSE(f.send(hello(proto::base64_encode(std::string(32, 'a')))));
  EXPECT_FALSE(f.leg.resume_key.has_value());
  EXPECT_EQ(f.copy().host_platform, proto::Platform::Windows) << "no platform: Windows";
}

TEST(ViewerEvents, ShapesClipboardsAndListingsOutsideTheirLimitsAreDropped) {
  LegFixture f;
  f.open_control();
  struct ShapeCase {
    std::uint16_t w, h;
    std::size_t bytes;
    bool taken;
  };
  std::uint32_t serial = 0;
  // A shape needs width x height x 4 bytes: 64 for 4x4, so 63 and 65 are refused. With a zero side
  // the product is 0 and the empty data would match it, which is why zero sides are a case apart.
  for (auto c : {ShapeCase{0, 4, 0, false}, ShapeCase{4, 0, 0, false}, ShapeCase{4, 4, 63, false},
                 ShapeCase{4, 4, 65, false}, ShapeCase{4, 4, 64, true}}) {
    ASSERT_FALSE(f.send(tv::PointerShape{c.w, c.h, 0, 0, proto::wire::Bytes(c.bytes, 1)}));
    if (c.taken) ++serial;
    EXPECT_EQ(f.copy().pointer_shape_serial, serial) << c.w << "x" << c.h << " " << c.bytes;
  }
  // The one shape taken, compared again at the end to see that clipboards and listings leave it
  // alone.
  auto kept = f.copy().pointer_shape;

  // 1048576 bytes is the largest clipboard taken; one byte more is dropped whole, not cut short,
  // and the earlier text stays.
  ASSERT_FALSE(f.send(tv::Clipboard{std::string(1048576, 'x')}));
  EXPECT_EQ(f.copy().clipboard_serial, 1u);
  EXPECT_EQ(f.copy().remote_clipboard->size(), 1048576u);
  int repaints = f.repaints;
  ASSERT_FALSE(f.send(tv::Clipboard{std::string(1048577, 'y')}));
  EXPECT_EQ(f.copy().clipboard_serial, 1u);
  EXPECT_EQ(f.copy().remote_clipboard->front(), 'x');
  EXPECT_EQ(f.repaints, repaints) << "a dropped clipboard repaints nothing";

  // Listings are matched by request number. Number 3 stands for the late reply to an earlier
  // folder: taking it would show the wrong folder and end the wait for number 4.
  f.leg.remote_listing_request = 4;
  {
    // Held only for this block: copy() locks the same mutex below, and a std::mutex cannot be
    // locked twice by one thread.
    std::lock_guard lock(f.state->mutex);
    f.state->state.remote_listing_pending = true;
  }
  ASSERT_FALSE(f.send(listing(3, "C:\\")));
  EXPECT_FALSE(f.copy().remote_listing.has_value());
  EXPECT_TRUE(f.copy().remote_listing_pending);
  ASSERT_FALSE(f.send(listing(4, "C:\\")));
  EXPECT_EQ(f.copy().remote_listing->path, "C:\\");
  EXPECT_FALSE(f.copy().remote_listing_pending);
  EXPECT_EQ(f.copy().pointer_shape, kept) << "the old shape stayed as it was";
}

TEST(ViewerEvents, MessagesApplyInSequenceOrderAndAnEndStopsTheRest) {
  LegFixture f;
  f.open_control();
  proto::Monitor m{"\\\\.\\DISPLAY1", 0, 0, 800, 600, true, 0};
  // Numbers are given by hand here, since the test needs them out of order: 1, 3, 2 and then 0.
  ASSERT_FALSE(f.frame(1, tv::Monitors{{m}, 0}));
  EXPECT_TRUE(f.copy().monitors.empty()) << "held until 0 comes";
  ASSERT_FALSE(f.frame(3, tv::Participants{{{.uid = 1, .name = "Ana", .org = "T"}}}));
  // Even an End waits its turn. It gives no result now because 0 has not come.
  ASSERT_FALSE(f.frame(2, tv::End{"cut_by_customer"}));
  // 0 releases 0, 1 and 2; the End returns at once and 3 is never applied.
  auto end = f.frame(0, tv::Clipboard{"hola"});
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, (SessionEnd{"cut_by_customer", "el equipo termina la sesión"}));
  // The clipboard of 0 and the monitors of 1 were applied before the End of 2, and the
  // participants of 3 were not.
  ViewerState s = f.copy();
  EXPECT_EQ(s.remote_clipboard, "hola");
  EXPECT_EQ(s.monitors.size(), 1u);
  EXPECT_TRUE(s.participants.empty());

  // Too much held back ends the leg.
  LegFixture g;
  g.open_control();
  std::optional<SessionEnd> over;
  // Number 0 never comes, so every message is held. The loop goes one past the limit and stops at
  // the first end, so an end that never came would fail the assertion below instead of looping on.
  for (std::uint64_t seq = 1; seq <= proto::MAX_HELD_MESSAGES + 1 && !over; ++seq)
    over = g.frame(seq, tv::JoinResolved{seq});
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(*over, (SessionEnd{"failed", "los mensajes del equipo llegan sin orden ni fin"}));

  // A disconnected ICE state ends the leg as lost; other states go on.
  EXPECT_FALSE(g.event(rtc::IceStateChanged{rtc::IceState::checking}));
  // Here the end comes back straight from the event, with no control message involved.
  EXPECT_EQ(g.event(rtc::IceStateChanged{rtc::IceState::disconnected}),
            (SessionEnd{"lost", "conexión perdida"}));
}

TEST(ViewerEvents, HostSoundOffStopsTheSpeakersAndItsProblemIsKept) {
  // Made before anything happens, so that it catches the line logged when the host's sound fails.
  LogFile log;
  LegFixture f;
  f.open_control();
  switch_sound(f.speakers, true, false, f.state);
  ASSERT_FALSE(f.send(tv::Sound{true, ""}));
  EXPECT_TRUE(f.copy().host_sound_on);
  // The host's word reaches three places: its own flag in the state, the viewer's switch there,
  // and the player itself. All three are checked, since a player left on would go on decoding.
  ASSERT_FALSE(f.send(tv::Sound{false, "no_output"}));
  ViewerState s = f.copy();
  EXPECT_FALSE(s.host_sound_on);
  EXPECT_FALSE(s.sound_on);
  EXPECT_FALSE(f.speakers.on);
  EXPECT_EQ(s.sound_problem, "no_output");
  EXPECT_TRUE(log.has("sonido: el equipo dice: no_output"));
  // Sound packets while the player is off are neither decoded nor counted.
  auto packets = tone_packets(3);
  for (auto& p : packets) f.media(rtc::MediaCodec::opus, p, 0, 48000, f.leg.now());
  EXPECT_EQ(f.copy().sound_frames, 0u);
  // No decoder was even made: it is not created for packets that arrive while the player is off.
  EXPECT_FALSE(f.speakers.decoder.has_value());
}

TEST(ViewerEvents, FileMessagesReachTheTransferTableAndFilesDataCountsAsHeard) {
  LegFixture f;
  f.transfers.emplace("archivos", std::nullopt, true, nullptr, f.leg.now());
  // The leg gets the address of the table inside the optional, so the table must not be emplaced
  // again while the leg uses it.
  f.leg.transfers = &*f.transfers;
  f.open_control();
  ASSERT_FALSE(f.event(rtc::ChannelOpened{3, "files", true}));
  EXPECT_EQ(f.leg.files_channel, 3);
  // The three downloads have to be known to the table first, for the host's messages to have an
  // entry to change.
  for (std::uint32_t id : {1, 2, 3}) f.transfers->expect_file(id, "a.txt", 5);
  const int repaints = f.repaints;
  ASSERT_FALSE(f.send(tv::FileStart{1, "a.txt", 5, false, "no_space"}));
  ASSERT_FALSE(f.send(tv::FileCancel{2}));
  ASSERT_FALSE(f.send(tv::FileAccept{3, false, "denied"}));
  EXPECT_EQ(f.repaints, repaints) << "the table shows itself through the leg's copies";
  using files::TransferState, files::TransferStatus;
  // Each message changes only the entry with its own id: the start with an error and the refused
  // accept both fail with the host's reason, and the cancel carries none.
  EXPECT_EQ(f.transfers->entry(1)->state, (TransferState{TransferStatus::Failed, "no_space"}));
  EXPECT_EQ(f.transfers->entry(2)->state, (TransferState{TransferStatus::Cancelled, ""}));
  EXPECT_EQ(f.transfers->entry(3)->state, (TransferState{TransferStatus::Failed, "denied"}));

  // Data on "files" is heard from the host; a channel nobody opened is not.
  const Instant old = f.leg.now() - 3s;
  // Set back by three seconds so that a refresh shows as a clear jump and not as a difference of a
  // few microseconds.
  f.leg.last_heard = old;
  ASSERT_FALSE(f.event(rtc::ChannelMessage{9, true, proto::Bytes{0, 0, 0, 7}}));
  EXPECT_EQ(f.leg.last_heard, old);
  ASSERT_FALSE(f.event(rtc::ChannelMessage{3, true, proto::Bytes{0, 0, 0, 7}}));
  EXPECT_GT(*f.leg.last_heard, old);
}

TEST(ViewerEvents, OnlyTheChannelsTheSessionMadeAreItsControlAndFiles) {
  LegFixture f;
  f.open_control();
  ASSERT_FALSE(f.event(rtc::ChannelOpened{3, "files", true}));
  // The host opens channels of its own under the same labels.
  ASSERT_FALSE(f.event(rtc::ChannelOpened{4, "control", false}));
  ASSERT_FALSE(f.event(rtc::ChannelOpened{6, "files", false}));
  // The ids noted when the session's own channels opened have to survive the host's: if 4 replaced
  // 1, the leg would read and write "control" on the wrong channel.
  EXPECT_EQ(f.leg.control_channel, 1);
  EXPECT_EQ(f.leg.control_id, 1);
  EXPECT_EQ(f.leg.files_channel, 3);
  EXPECT_EQ(f.leg.files_id, 3);
  // The session's own "control" goes on being read; the host's channel is not.
  proto::Monitor m{"DISPLAY1", 0, 0, 1280, 720, true, 0};
  ASSERT_FALSE(f.send(tv::Monitors{{m}, 0}));
  EXPECT_EQ(f.copy().monitors.size(), 1u);
  // Numbered 1, the very number "control" expects next after the 0 just used. If channel 4 were
  // read as control, this message would be applied at once and there would be two monitors.
  const std::string other = proto::frame_message(1, proto::to_json(tv::Monitors{{m, m}, 1}));
  ASSERT_FALSE(f.event(rtc::ChannelMessage{4, false, proto::Bytes(other.begin(), other.end())}));
  EXPECT_EQ(f.copy().monitors.size(), 1u);
}

TEST(ViewerEvents, AHostRefusingADownloadNeverEndsAnUploadOfTheSameId) {
  TempDir dir;
  // The upload needs a real file to offer; an empty one will do.
  tarvix::testing::run({"touch", (dir / "subida.txt").string()});
  LegFixture f;
  // The worker's events go to a function that drops them, so nothing but the host's message could
  // change the entry's state.
  f.transfers.emplace("archivos", std::nullopt, true,
                      std::make_shared<const std::function<void(files::FileWorkerEvent)>>(
                          [](files::FileWorkerEvent) {}),
                      f.leg.now());
  f.leg.transfers = &*f.transfers;
  f.open_control();
  f.transfers->offer_file(1, dir / "subida.txt", f.leg.now());
  // The same kind of message fails a download in the test before. Here id 1 belongs to an offered
  // upload, so the direction has to be looked at as well as the number.
  ASSERT_FALSE(f.send(tv::FileStart{1, "", 0, false, "not_found"}));
  using files::TransferStatus;
  EXPECT_EQ(f.transfers->entry(1)->state.status, TransferStatus::Waiting)
      << "a refused download says nothing of an upload";
  EXPECT_EQ(f.transfers->sending().size(), 1u);
}

// --- round trips -----------------------------------------------------------------------------

TEST(ViewerEvents, PongsKeepClockSamplesAndRoundTrips) {
  LegFixture f;
  const Instant now = f.leg.now();
  // The first three values are the input in microseconds, the last two the result expected.
  struct Pong {
    std::uint64_t sent, host, answered;
    std::uint64_t trip;
    std::int64_t offset;
  };
  // Round trip = answered − sent (0 when the clock went back); offset = host − middle.
  for (auto p : {Pong{1000, 50000, 5000, 4000, 47000}, Pong{2000, 900, 2000 + 3000, 3000, -2600},
                 Pong{9000, 0, 8000, 0, -8500}, Pong{10000, 20000, 13000, 3000, 8500}}) {
    // First case: sent 1000 and answered 5000 make a trip of 4000 and a middle of 3000, so 50000
    // gives an offset of 47000. Third case: answered before sent, so the trip is 0, but the middle
    // is still 8500 and the offset 0 - 8500.
    note_pong(f.leg, tv::Pong{1, p.sent, p.host}, p.answered, now);
    EXPECT_EQ(f.leg.clock_samples.back(), (std::pair{p.trip, p.offset}));
  }
  // Shown in milliseconds, while the samples stay in microseconds.
  EXPECT_EQ(f.leg.last_rtt, 3.0f);
  EXPECT_EQ(f.leg.min_rtt, 0.0f);
  EXPECT_EQ(f.leg.max_rtt, 4.0f);
  // The last three trips only: of 4, 3, 0 and 3 the first has gone.
  EXPECT_EQ(f.leg.recent_rtts, (std::deque<float>{3, 0, 3}));
  // Taken from the sample with the shortest trip, the 0 of the third case, because a short trip
  // leaves the least doubt about when the host read its clock.
  EXPECT_EQ(host_clock_offset(f.leg), -8500);

  // The smallest round trip sets the host's clock; the earliest wins a tie.
  LegFixture g;
  EXPECT_FALSE(host_clock_offset(g.leg).has_value());
  note_pong(g.leg, tv::Pong{1, 100, 5000}, 2100, now);  // trip 2000, offset 3900
  note_pong(g.leg, tv::Pong{2, 100, 7000}, 2100, now);  // same trip, later
  EXPECT_EQ(host_clock_offset(g.leg), 3900);

  // At most 300 samples: the 301st pushes out the oldest.
  for (std::uint64_t i = 0; i < 298; ++i) note_pong(g.leg, tv::Pong{0, 0, 10000}, 5000 + i, now);
  EXPECT_EQ(g.leg.clock_samples.size(), 300u);
  // The 298 added have trips of 5000 or more, so the first sample, at 2000, still decides.
  EXPECT_EQ(host_clock_offset(g.leg), 3900);
  note_pong(g.leg, tv::Pong{0, 0, 10000}, 7000, now);
  EXPECT_EQ(g.leg.clock_samples.size(), 300u);
  EXPECT_EQ(g.leg.clock_samples.front().second, 5900) << "the first sample went";
  // With the first sample gone, the second is the one with the shortest trip: 7000 less its middle
  // of 1100 is 5900.
  EXPECT_EQ(host_clock_offset(g.leg), 5900);

  // Each round trip also paces the files: the lowest of the last three, under the direct
  // path's ceiling (no relay selected).
  LegFixture h;
  h.transfers.emplace("archivos", std::nullopt, true, nullptr, now);
  h.leg.transfers = &*h.transfers;
  for (std::uint64_t trip : {30000, 10000, 20000, 25000})
    note_pong(h.leg, tv::Pong{0, 1000, 1000}, 1000 + trip, now);
  // The 30 ms of the first trip has left the window, and the lowest of the rest, 10, is what the
  // pacer gets.
  EXPECT_EQ(h.leg.recent_rtts, (std::deque<float>{10, 20, 25}));
  EXPECT_EQ(h.transfers->pacing().ceiling(), files::FilePacer::direct_ceiling);
  EXPECT_EQ(h.transfers->pacing().min_rtt(), 10.0f);
}

// --- pictures --------------------------------------------------------------------------------

TEST(ViewerEvents, DesktopPicturesAreDecodedIntoTheStateWithTheirDelays) {
  // Key frames at 0 and 9: the first starts the decoder, the second restarts it after the broken
  // frame further down.
  auto frames = desktop_frames(800, 608, 12, {0, 9});
  ASSERT_EQ(frames.size(), 12u);
  LegFixture f;
  f.open_control();
  ASSERT_FALSE(f.event(rtc::MediaAdded{rtc::MediaKind::video, "0"}));
  EXPECT_EQ(f.leg.video_mid, "0");

  // Before any pong: pictures but no delays.
  auto feed = [&](std::size_t i, bool contiguous = true) {
    // Arrival is set 2 ms after capture, which gives the arrival delays below a known value.
    return f.media(rtc::MediaCodec::vp9, frames[i].bytes, frames[i].ticks, 90000,
                   frames[i].captured + 2ms, contiguous);
  };
  ASSERT_FALSE(feed(0));
  ViewerState s = f.copy();
  EXPECT_EQ(s.picture_serial, 1u);
  ASSERT_TRUE(s.picture.has_value());
  EXPECT_EQ(s.picture->width, 800u);
  EXPECT_EQ(s.picture->height, 608u);
  const std::vector<std::uint8_t> rgba = picture_rgba(*s.picture);
  ASSERT_EQ(rgba.size(), 800u * 608 * 4);
  // The page is white where no text and no strip is drawn (bottom right corner).
  const std::uint8_t* corner = &rgba[(607 * 800 + 799) * 4];
  EXPECT_GT(corner[0], 230);
  EXPECT_EQ(corner[3], 255);
  EXPECT_TRUE(f.leg.display_delays.values.empty());
  EXPECT_TRUE(f.leg.arrival_delays.empty());

  // Our own process clock stands in for the host's: offset 0.
  const std::uint64_t t = clock_us();
  // Sent, host time and answer are all the same instant: trip 0, offset 0. From here on the host's
  // stamps can be read on our clock and delays begin to be measured.
  note_pong(f.leg, tv::Pong{1, t, t}, t, f.leg.now());
  std::set<const std::uint8_t*> buffers;
  for (std::size_t i = 1; i < 6; ++i) {
    ASSERT_FALSE(feed(i));
    // Released at the end of each turn, before the next frame is fed and copy() or the handler
    // needs the state again.
    std::lock_guard lock(f.state->mutex);
    buffers.insert(f.state->state.picture->planes.data());
  }
  // Five pictures over two addresses: each new one is decoded into the buffer not on show, so the
  // picture in the state is not overwritten and no memory is taken per frame.
  EXPECT_EQ(buffers.size(), 2u) << "two buffers take turns";
  EXPECT_EQ(f.leg.pictures, 6u);
  EXPECT_EQ(f.copy().picture_serial, 6u);
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < 6; ++i) bytes += frames[i].bytes.size();
  EXPECT_EQ(f.leg.video_bytes, bytes);
  // Six, against five delays: decoding is timed from the first picture, while delays need the
  // host's clock, unknown until the pong.
  EXPECT_EQ(f.leg.decode_times.values.size(), 6u);
  EXPECT_EQ(f.leg.convert_times.values.size(), 6u);
  EXPECT_EQ(f.leg.picture_width, 800u);
  ASSERT_EQ(f.leg.display_delays.values.size(), 5u);
  ASSERT_EQ(f.leg.strip_delays.values.size(), 5u) << "the strip read back from every picture";
  ASSERT_EQ(f.leg.arrival_delays.size(), 5u);
  // The tolerance covers the rounding of the stamps: a tick of the 90 kHz clock is about 0.011 ms.
  for (double d : f.leg.arrival_delays) EXPECT_NEAR(d, 2.0, 0.02);
  for (std::size_t k = 0; k < 5; ++k) {
    // The picture's age counts from its capture; the strip from a moment before.
    EXPECT_GT(f.leg.display_delays.values[k], 0);
    // A wide limit, because all twelve frames were captured and encoded before the first was fed
    // and that wait counts in the age.
    EXPECT_LT(f.leg.display_delays.values[k], 5000);
    EXPECT_GE(f.leg.strip_delays.values[k], f.leg.display_delays.values[k] - 2);
    EXPECT_LT(f.leg.strip_delays.values[k], 5000);
  }
  EXPECT_EQ(f.leg.gaps, 0u);

  // A lost frame: counted, a key frame asked for; a broken one: the decoder goes and comes
  // back with the key frame.
  ASSERT_FALSE(feed(6, false));
  EXPECT_EQ(f.leg.gaps, 1u);
  EXPECT_EQ(f.leg.gaps_since_feedback, 1u);
  EXPECT_TRUE(f.leg.last_key_frame_request.has_value());
  // Three bytes that are no VP9 frame. The error is counted and the session goes on.
  ASSERT_FALSE(f.media(rtc::MediaCodec::vp9, {0x01, 0x02, 0x03}, 0, 90000, f.leg.now()));
  EXPECT_EQ(f.leg.decode_errors, 1u);
  EXPECT_FALSE(f.leg.video_decoder.has_value());
  // Kept to see that exactly one picture follows: neither the broken frame nor the one of another
  // codec may count.
  const auto serial = f.copy().picture_serial;
  // These are the bytes of a good key frame, so only the codec named can be the reason for
  // dropping them.
  ASSERT_FALSE(f.media(rtc::MediaCodec::other, frames[9].bytes, 0, 90000, f.leg.now()));
  EXPECT_FALSE(f.leg.video_decoder.has_value()) << "other codecs are dropped";
  ASSERT_FALSE(feed(9));
  EXPECT_TRUE(f.leg.video_decoder.has_value());
  EXPECT_EQ(f.copy().picture_serial, serial + 1);
}

// --- recording and sound ---------------------------------------------------------------------

std::string tool_output(const std::vector<std::string>& argv) {
  // Line ends at the end are cut so that the result compares with plain text; those between lines
  // stay, as in "vp9\nopus".
  auto r = tarvix::testing::run(argv);
  EXPECT_EQ(r.status, 0) << argv[0];
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

TEST(ViewerEvents, RecordedSessionIsAWebmThatToolsReadToTheEndAndTheToneIsSaved) {
  // A missing tool fails the test instead of skipping it, since nothing else here reads the file
  // independently.
  for (const char* tool : {"ffprobe", "ffmpeg"})
    ASSERT_TRUE(tarvix::testing::have_program(tool)) << tool;
  LogFile log;
  TempDir dir;
  // The recording is asked for after the key frame at 0, so it must begin at the one at 10; the
  // one at 30 falls inside the file.
  auto frames = desktop_frames(800, 608, 40, {0, 10, 30});
  ASSERT_EQ(frames.size(), 40u);
  auto packets = tone_packets(70);

  LegFixture f;
  f.open_control();
  ASSERT_FALSE(f.send(hello("", true)));
  switch_sound(f.speakers, true, false, f.state);
  // The speakers must be on for the packets to be decoded and counted, and the WAV is asked for
  // before the first packet so that it holds them all.
  save_sound(f.speakers, dir / "oido.wav");
  // Asked for between frames: it waits for the key frame at 10.
  ASSERT_FALSE(
      f.media(rtc::MediaCodec::vp9, frames[0].bytes, frames[0].ticks, 90000, frames[0].captured));
  update_recording(f.recording, dir / "sesion.webm", f.state);
  EXPECT_TRUE(f.copy().recording_waits_key);
  EXPECT_EQ(f.copy().recording_file, dir / "sesion.webm");

  std::size_t sound = 0;
  // Not zero, as the media time of a real stream starts anywhere: the recording cannot take it for
  // a time since its own start.
  const std::uint64_t sound_base = 123456;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    ASSERT_FALSE(
        f.media(rtc::MediaCodec::vp9, frames[i].bytes, frames[i].ticks, 90000, frames[i].captured));
    EXPECT_EQ(f.copy().recording_waits_key, i < 10) << "the key frame at 10 opened the file";
    // Sound keeps pace with the pictures: 20 ms packets against 33 ms frames.
    while (sound < packets.size() && sound * 20 < i * 33) {
      // 960 samples per packet at 48000 Hz are the 20 ms that the loop counts by.
      ASSERT_FALSE(f.media(rtc::MediaCodec::opus, packets[sound],
                           static_cast<std::int64_t>(sound_base + sound * 960), 48000,
                           frames[i].captured));
      ++sound;
    }
  }
  // At the last frame, 39 x 33 = 1287 ms, 65 packets have been sent: packet 64 starts at 1280. The
  // check guards against a loop that fed next to no sound.
  ASSERT_GT(sound, 50u);
  ViewerState s = f.copy();
  EXPECT_EQ(s.sound_frames, sound);
  // The root mean square of a sine with a peak of 0.25, about 0.177; the margin is for what the
  // codec changes.
  EXPECT_NEAR(s.sound_level, 0.25 / std::sqrt(2.0), 0.03);

  // Both files are finished before any tool opens them, because their last parts are written only
  // on stopping.
  update_recording(f.recording, std::nullopt, f.state);
  save_sound(f.speakers, std::nullopt);
  s = f.copy();
  EXPECT_FALSE(s.recording_file.has_value());
  ASSERT_TRUE(s.recording_status.has_value());
  // The status outlives the recording: the file has gone from recording_file, and this is where
  // the interface can still read its name.
  EXPECT_EQ(*s.recording_status, RecordingStatus(recording_status::Saved{dir / "sesion.webm"}));
  EXPECT_TRUE(log.has("se graba en " + (dir / "sesion.webm").string()));
  EXPECT_TRUE(log.has("grabación guardada en " + (dir / "sesion.webm").string()));

  const std::string path = (dir / "sesion.webm").string();
  EXPECT_EQ(tool_output({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                         "csv=p=0", path}),
            "vp9\nopus");
  // Has ffprobe decode and count the frames instead of trusting what the file says of itself.
  EXPECT_EQ(tool_output({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                         "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path}),
            "30")
      << "frames 10 to 39";
  // Decodes picture and sound to the end and throws the result away. At this level ffmpeg prints
  // only errors, so no output means that it found none.
  auto decoded =
      tarvix::testing::run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.out, "");

  // The WAV holds every packet heard, the 440 Hz tone.
  auto wav = tarvix::testing::read_wav_samples(dir / "oido.wav");
  ASSERT_EQ(wav.size(), sound * kOpusFrameFloats);
  // The first 9600 values are left out, as an Opus decoder needs a moment to settle before the
  // tone is steady.
  tarvix::testing::expect_440(std::span<const float>(wav).subspan(9600), 100);
}

TEST(ViewerEvents, RecordingThatCannotWriteStopsAndSaysWhy) {
  LogFile log;
  TempDir dir;
  auto frames = desktop_frames(320, 240, 2);
  ASSERT_EQ(frames.size(), 2u);
  LegFixture f;
  f.open_control();
  // The folder asked for is a file: nothing can be written there.
  tarvix::testing::run({"touch", (dir / "archivo").string()});
  // A path below a plain file can be neither created nor opened, whoever runs the test; a folder
  // without permissions would not stop root.
  const auto path = dir / "archivo" / "sesion.webm";
  update_recording(f.recording, path, f.state);
  ASSERT_FALSE(
      f.media(rtc::MediaCodec::vp9, frames[0].bytes, frames[0].ticks, 90000, frames[0].captured));
  EXPECT_FALSE(f.recording.recording());
  ViewerState s = f.copy();
  EXPECT_FALSE(s.recording_file.has_value());
  ASSERT_TRUE(s.recording_status.has_value());
  auto* failed = std::get_if<recording_status::Failed>(&*s.recording_status);
  ASSERT_NE(failed, nullptr);
  // The path comes first and the cause after it. The cause is not compared.
  EXPECT_TRUE(failed->text.starts_with(path.string() + ": ")) << failed->text;
  EXPECT_TRUE(log.has("la grabación se para: "));
  // Failing to record must cost the user only the recording, not the picture or the session.
  EXPECT_EQ(s.picture_serial, 1u) << "the picture is shown all the same";
}

TEST(ViewerEvents, RecordingAskedForTwiceFinishesTheFirstFileAndIdleStopsSayNothing) {
  LogFile log;
  TempDir dir;
  // Only the first of the three is a key frame. File a can start with it, and b, asked for later,
  // never gets one.
  auto frames = desktop_frames(320, 240, 3);
  ASSERT_EQ(frames.size(), 3u);
  LegFixture f;
  f.open_control();
  update_recording(f.recording, std::nullopt, f.state);  // idle: nothing
  // "grab" is the stem shared by the lines logged at the start and the end of a recording, so this
  // rules out both.
  EXPECT_EQ(log.text().find("grab"), std::string::npos);
  update_recording(f.recording, dir / "a.webm", f.state);
  for (auto& fr : frames)
    ASSERT_FALSE(f.media(rtc::MediaCodec::vp9, fr.bytes, fr.ticks, 90000, fr.captured));
  // There is no stop in between: asking for another file has to finish the first by itself, or
  // a.webm would be left incomplete.
  update_recording(f.recording, dir / "b.webm", f.state);
  std::string text = log.text();
  auto saved = text.find("grabación guardada en " + (dir / "a.webm").string());
  auto again = text.find("se graba en " + (dir / "b.webm").string());
  ASSERT_NE(saved, std::string::npos);
  ASSERT_NE(again, std::string::npos);
  EXPECT_LT(saved, again);
  EXPECT_EQ(f.copy().recording_file, dir / "b.webm");
  // No key frame came for b: stopping leaves no file and the last status.
  update_recording(f.recording, std::nullopt, f.state);
  // Nothing is created at the path until a key frame comes, so a recording that never began leaves
  // no empty file.
  EXPECT_FALSE(std::filesystem::exists(dir / "b.webm"));
  EXPECT_EQ(*f.copy().recording_status, RecordingStatus(recording_status::Saved{dir / "a.webm"}));
}

TEST(ViewerEvents, RecordingWritesHappenOutsideTheStateLock) {
  // A recording into a named pipe stalls at its first key frame until someone reads the pipe;
  // meanwhile the interface must still get the state's lock.
  TempDir dir;
  const auto path = dir / "tubo.webm";
  ASSERT_EQ(tarvix::testing::run({"mkfifo", path.string()}).status, 0);
  auto frames = desktop_frames(320, 240, 1);
  ASSERT_EQ(frames.size(), 1u);
  LegFixture f;
  f.open_control();
  // Only notes the path. Opening the pipe here would hang the test, since opening one for writing
  // waits for a reader and the reader comes later.
  update_recording(f.recording, path, f.state);
  std::atomic<bool> fed{false};
  // The session's part runs on a thread of its own because it is expected to block inside media().
  std::thread session([&] {
    (void)f.media(rtc::MediaCodec::vp9, frames[0].bytes, frames[0].ticks, 90000,
                  frames[0].captured);
    fed = true;
  });
  // Time for the thread to reach the blocked write. Without it the lock could be found free merely
  // because nothing had started.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fed.load()) << "the write waits for a reader";
  // try_lock, so that a lock held by the recording shows as a failure and not as a deadlock. It is
  // given back at once: the session thread needs it to show the picture.
  bool locked = f.state->mutex.try_lock();
  EXPECT_TRUE(locked) << "the state's lock is free while the recording writes";
  if (locked) f.state->mutex.unlock();
  std::string drained;
  // Started only after the checks, since opening the pipe to read is what lets the writer go on.
  // It keeps draining, as a full pipe would stop the writer again.
  std::thread reader([&] { drained = tarvix::testing::read_file(path); });
  session.join();
  EXPECT_TRUE(fed.load());
  EXPECT_EQ(f.copy().picture_serial, 1u);
  // Closes the writing end. The reader sees the end of the pipe only then, so it is joined after
  // this and not before.
  update_recording(f.recording, std::nullopt, f.state);  // a pipe cannot be finished in place
  reader.join();
  EXPECT_GT(drained.size(), 4u);
  EXPECT_EQ(drained.substr(0, 4), std::string("\x1a\x45\xdf\xa3")) << "a WebM file begins";
}

// --- against a host on a real WebRTC session -------------------------------------------------

// The leg's own WebRTC session and a host's, joined in memory; the leg's events go to
// handle_rtc_event as the leg would hand them over.
struct Wire {
  LegFixture f;
  rtc::Session host{rtc::Session::Role::answerer, {}, std::chrono::steady_clock::now()};
  // Nothing goes out to a network. The two addresses only tell step() which side a datagram is
  // for.
  rtc::SocketAddress viewer_at = *rtc::SocketAddress::parse("192.0.2.10:40000");
  rtc::SocketAddress host_at = *rtc::SocketAddress::parse("198.51.100.20:50000");
  // Datagrams sent by either side and not yet delivered; step() delivers them on its next turn.
  std::deque<rtc::Transmit> flight;
  // They start at the clock's zero, already past, so the first step() runs both timeouts and gets
  // the sessions going.
  Instant viewer_deadline{}, host_deadline{};
  // Set when the host sees "control" open. to_viewer() reads it unchecked, so tests wait for it
  // before they write.
  std::optional<rtc::ChannelId> host_control;
  proto::ReorderBuffer host_reorder;
  std::uint64_t host_seq = 0;
  std::vector<proto::ToHost> got;
  std::vector<rtc::KeyFrameRequested> asked;
  std::vector<SessionEnd> ends;
  // Chooses which of the host's media datagrams vanish. Empty, nothing is lost.
  std::function<bool(const rtc::Transmit&)> lose;

  // Offer and answer go through their text form as they would between machines, and the channels
  // are made before the offer that describes them. Failures use EXPECT, as an ASSERT cannot return
  // from a constructor.
  Wire() {
    const Instant now = std::chrono::steady_clock::now();
    f.config.monitor = 1;
    f.leg.rtc = new_leg_rtc(now);
    f.leg.rtc->create_channel("control", rtc::reliable_channel(false));
    f.leg.rtc->create_channel("files", rtc::reliable_channel(true));
    auto offer =
        *rtc::parse_sdp(f.leg.rtc->create_offer().to_text(), rtc::SessionDescription::Type::offer);
    auto a = host.accept_offer(offer, now);
    EXPECT_TRUE(a) << a.error();
    auto answer = *rtc::parse_sdp(a->to_text(), rtc::SessionDescription::Type::answer);
    EXPECT_TRUE(f.leg.rtc->accept_answer(answer, now));
    f.leg.stage = LegStage::Running;
    auto vc = f.leg.rtc->add_local_candidate(rtc::host_candidate(viewer_at), now);
    auto hc = host.add_local_candidate(rtc::host_candidate(host_at), now);
    // Each side needs the other's candidate; without both, ICE has no pair of addresses to try.
    host.add_remote_candidate(*vc, now);
    f.leg.rtc->add_remote_candidate(*hc, now);
  }

  // Only queues the message in the host's session: it travels on the following calls to step().
  // host_seq counts apart from the viewer's own numbering.
  void to_viewer(const proto::ToViewer& m) {
    std::string frame = proto::frame_message(host_seq++, proto::to_json(m));
    ASSERT_EQ(host.write(*host_control,
                         proto::ByteView(reinterpret_cast<const std::uint8_t*>(frame.data()),
                                         frame.size()),
                         false),
              rtc::WriteResult::taken);
  }

  // One turn of both sides: deliver what was in flight, run the timeouts that are due, then empty
  // the outputs of the viewer and of the host. What they send waits for the next turn.
  void step() {
    const Instant now = std::chrono::steady_clock::now();
    std::deque<rtc::Transmit> due;
    // The queue is emptied first because the loops below add to it, which would upset a walk over
    // the same deque.
    due.swap(flight);
    for (rtc::Transmit& t : due) {
      if (t.destination == viewer_at) {
        auto kind = proto::classify_datagram(t.data);
        if (!kind) continue;
        proto::ReceivedDatagram d{now, t.source, t.destination, *kind, t.data};
        if (!f.leg.rtc->accepts_datagram(d)) continue;
        EXPECT_TRUE(f.leg.rtc->handle_datagram(d));
      } else {
        rtc::Received r{t.data, t.source, t.destination, now};
        if (!host.accepts(r)) continue;
        EXPECT_TRUE(host.handle_input(r));
      }
    }
    if (viewer_deadline <= now) f.leg.rtc->handle_timeout(now);
    if (host_deadline <= now) host.handle_timeout(now);
    // Goes on until the session answers with a timeout, its way of saying that nothing is left.
    // Handling an event can make it write more, and that comes out in this same loop.
    for (;;) {
      auto out = f.leg.rtc->poll_output();
      if (auto* t = std::get_if<rtc::Transmit>(&out)) {
        flight.push_back(std::move(*t));
      } else if (auto* e = std::get_if<rtc::Event>(&out)) {
        if (auto end = handle_rtc_event(f.leg, std::move(*e))) ends.push_back(*end);
      } else {
        viewer_deadline = std::get<rtc::Timeout>(out).at;
        break;
      }
    }
    for (;;) {
      auto out = host.poll_output();
      if (auto* t = std::get_if<rtc::Transmit>(&out)) {
        // Only RTP and RTCP can be lost. Datagrams of the connection itself always pass, so a test
        // that loses pictures does not bring the session down.
        const bool media = proto::classify_datagram(t->data) == proto::DatagramKind::RtpRtcp;
        if (!(media && lose && lose(*t))) flight.push_back(std::move(*t));
      } else if (auto* e = std::get_if<rtc::Event>(&out)) {
        if (auto* k = std::get_if<rtc::KeyFrameRequested>(e)) asked.push_back(*k);
        if (auto* o = std::get_if<rtc::ChannelOpened>(e); o && o->label == "control")
          host_control = o->id;
        if (auto* m = std::get_if<rtc::ChannelMessage>(e);
            m && host_control && m->id == *host_control) {
          // One datagram can release several messages or none, as on the viewer's side, so the
          // messages land in got in the order of their numbers.
          auto msgs = proto::receive_to_host(
              host_reorder,
              std::string_view(reinterpret_cast<const char*>(m->data.data()), m->data.size()));
          ASSERT_TRUE(msgs.has_value());
          for (auto& x : *msgs) got.push_back(std::move(x));
        }
      } else {
        host_deadline = std::get<rtc::Timeout>(out).at;
        break;
      }
    }
  }

  // Gives false when the limit passes first. With a condition that is never true it simply lets
  // the given time go by, which is how the next test sees that nothing more arrives.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const Instant end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      step();
      if (flight.empty()) std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

TEST(ViewerEvents, TheHostIsGreetedInOrderWhenControlOpens) {
  struct Case {
    bool recording, sound;
    std::vector<proto::ToHost> expected;
  };
  // The frame rate comes from the fixture's config and the monitor from Wire's. The order is
  // compared too, not just the contents.
  const std::vector<proto::ToHost> greeting{th::Hello{1, "0.1.14"},
                                            th::Video{15, std::nullopt, std::nullopt},
                                            th::Monitor{1}, th::KeyFrame{}};
  std::vector<proto::ToHost> with_both = greeting;
  with_both.push_back(th::Recording{true});
  with_both.push_back(th::Sound{true});
  TempDir dir;
  for (const Case& c : {Case{false, false, greeting}, Case{true, true, with_both}}) {
    Wire w;
    // Recording and sound are set before the first step, as the greeting is composed when
    // "control" opens and tells the host how they stand then.
    if (c.recording) update_recording(w.f.recording, dir / "g.webm", w.f.state);
    if (c.sound) switch_sound(w.f.speakers, true, false, w.f.state);
    ASSERT_TRUE(w.run_until([&] { return w.got.size() >= c.expected.size(); }));
    w.run_until([] { return false; }, 100ms);  // nothing more follows
    EXPECT_EQ(w.got, c.expected);
    EXPECT_TRUE(std::holds_alternative<phase::Inside>(w.f.copy().phase));
    EXPECT_TRUE(w.ends.empty());
    // Stops the recording while its folder and the fixture still exist.
    update_recording(w.f.recording, std::nullopt, w.f.state);
  }
}

TEST(ViewerEvents, TheGoodbyeLeavesNothingReadyBehindTheHostsLastMessages) {
  Wire w;
  // Four is the length of the greeting without recording or sound. Waiting for all of it leaves
  // the viewer with nothing of its own still to send.
  ASSERT_TRUE(w.run_until([&] { return w.host_control && w.got.size() >= 4; }));
  // Two messages of the host's are in the viewer's session, not yet taken out as events, when
  // the technician leaves.
  w.to_viewer(tv::Clipboard{"uno"});
  w.to_viewer(tv::Clipboard{"dos"});
  const Instant now = std::chrono::steady_clock::now();
  // Carries the host's output across by hand. step() would also poll the viewer and take the two
  // messages out as events, and they must still be inside when the goodbye is sent.
  auto flown = rtc::poll_until_deadline(w.host, [&](auto&& out) {
    if constexpr (std::is_same_v<std::decay_t<decltype(out)>, rtc::Transmit>) {
      auto kind = proto::classify_datagram(out.data);
      EXPECT_TRUE(kind);
      if (kind) {
        EXPECT_TRUE(w.f.leg.rtc->handle_datagram(
            proto::ReceivedDatagram{now, out.source, out.destination, *kind, out.data}));
      }
    }
    return true;
  });
  ASSERT_TRUE(flown);
  send_bye(w.f.leg);
  // The very first poll gives a timeout: neither the goodbye nor the two clipboards are left
  // waiting, so whoever closes the session next loses nothing that was ready to go.
  EXPECT_TRUE(std::holds_alternative<rtc::Timeout>(w.f.leg.rtc->poll_output()));
}

TEST(ViewerEvents, PicturesComeOverTheWireAndALostOneAsksTheHostForAKeyFrame) {
  Wire w;
  ASSERT_TRUE(w.run_until([&] { return w.host_control && w.got.size() >= 4; }));
  w.to_viewer(hello(proto::base64url_encode(std::vector<std::uint8_t>(32, 1))));
  // The key can only have come in the Hello just sent, so the host's messages are arriving too
  // before any picture is sent.
  ASSERT_TRUE(w.run_until([&] { return w.f.leg.resume_key.has_value(); }));
  EXPECT_EQ(w.f.leg.video_mid, "0") << "named by the session's media-added event";

  auto frames = desktop_frames(800, 608, 4);
  ASSERT_EQ(frames.size(), 4u);
  // The number agreed for VP9 in the offer and answer; the host cannot write frames without it.
  auto pt = w.host.payload_type_for("0", rtc::MediaCodec::vp9);
  ASSERT_TRUE(pt);
  auto send = [&](std::size_t i) {
    auto r =
        w.host.write_frame("0", *pt, frames[i].bytes, frames[i].ticks, 90000, frames[i].captured);
    ASSERT_TRUE(r) << r.error();
  };
  send(0);
  send(1);
  // Both pictures must be through before the loss is set up, so that the decoder is running and
  // only frame 2 is missing.
  ASSERT_TRUE(w.run_until([&] { return w.f.copy().picture_serial == 2; }));
  EXPECT_EQ(w.f.copy().picture->width, 800u);

  // Every packet of frame 2 is lost: frame 3 arrives marked, the host is asked for a key frame.
  w.lose = [&](const rtc::Transmit& t) {
    // RTCP is let through: it is not part of the picture, and its bytes do not have the RTP header
    // read below.
    if (rtc::is_rtcp(t.data)) return false;
    auto h = rtc::parse_rtp(t.data);
    // All the packets of a frame carry the same timestamp, so this drops frame 2 whole. The field
    // has 32 bits and ticks has 64, hence the cast before comparing.
    return h && h->header.timestamp == static_cast<std::uint32_t>(frames[2].ticks);
  };
  send(2);
  send(3);
  // Frame 3 alone reveals the gap: the viewer learns of the loss from what follows, and its
  // request travels back to the host as RTCP.
  ASSERT_TRUE(w.run_until([&] { return !w.asked.empty(); }));
  EXPECT_EQ(w.asked[0].mid, "0");
  // One lost frame is one gap, however many packets it was made of, and it does not end the
  // session.
  EXPECT_EQ(w.f.leg.gaps, 1u);
  EXPECT_TRUE(w.ends.empty());
}

}  // namespace
