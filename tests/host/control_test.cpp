// What the host does with one technician's session events and control messages, over a
// session connected in-process to a scripted viewer on our rtc layer.
#include "core/host/control.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/host/ending.hpp"
#include "core/host/pipelines.hpp"
#include "tests/support/host2_bench.hpp"
#include "tests/support/host2_log.hpp"

namespace tarvix::core::host {
namespace {

using namespace std::chrono_literals;
namespace to_host = proto::to_host;
namespace to_viewer = proto::to_viewer;
using testing::ConnectedBench;

TEST(TechnicianControl, WelcomeWhenControlOpens) {
  testing::LogCapture log;
  HostConfig config;
  config.installed = true;
  auto hook = std::make_shared<testing::FakeRestartHook>();
  hook->unlock = true;
  config.restart_hook = hook;
  ConnectedBench b(std::move(config));
  // The fake hands out a queued text when it is read, so an empty queue and a read count of 1
  // below show that the clipboard was looked at once on entry.
  b.record.clipboard->to_read.push_back("antes de entrar");
  ASSERT_TRUE(b.open());
  auto hello = b.next<to_viewer::Hello>();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->proto, 1u);
  EXPECT_EQ(hello->app_version, "0.1.14");
  EXPECT_EQ(hello->resume.size(), 43u);
  EXPECT_TRUE(hello->installed);
  EXPECT_TRUE(hello->files);
  EXPECT_TRUE(hello->sound);
  EXPECT_EQ(hello->platform, proto::Platform::Windows);
  EXPECT_TRUE(hello->unlock_after_restart);
  auto monitors = b.next<to_viewer::Monitors>();
  ASSERT_TRUE(monitors);
  EXPECT_EQ(monitors->list.size(), 2u);
  EXPECT_EQ(monitors->current, 0u);
  auto participants = b.next<to_viewer::Participants>();
  ASSERT_TRUE(participants);
  ASSERT_EQ(participants->list.size(), 1u);
  EXPECT_TRUE(participants->list[0].you);
  EXPECT_EQ(participants->list[0].name, "Ana");
  EXPECT_TRUE(log.has("Ana (Soporte) está dentro"));
  // The clipboard as it was before anybody came in is not handed out.
  EXPECT_EQ(b.record.clipboard->reads, 1);
  EXPECT_TRUE(b.record.clipboard->to_read.empty());
  EXPECT_EQ(b.count_events<host_event::Guests>(), 1u);
  // The technician's video brought a pipeline.
  EXPECT_TRUE(b.peer().pipeline);
  EXPECT_EQ(b.state.video.pipelines.size(), 1u);
}

TEST(TechnicianControl, InputReachesTheInjectorAndHeldKeysAreTracked) {
  ConnectedBench b;
  ASSERT_TRUE(b.open());
  b.send(to_host::Key{65, true});
  b.send(to_host::Key{65, true});
  b.send(to_host::MouseButton{1, true});
  b.send(to_host::MouseMove{0.5f, 0.25f});
  b.send(to_host::Text{"hola"});
  b.settle();
  const auto& injected = b.record.input->injected;
  // Five messages give five injections: the repeated Key 65 is passed on as well, while the set of
  // held keys still has one entry for it. Counting from 0, the mouse move is number 3, after two
  // keys and the button.
  ASSERT_EQ(injected.size(), 5u);
  EXPECT_EQ(injected[3].first, proto::ToHost(to_host::MouseMove{0.5f, 0.25f}));
  // The move carries fractions, not pixels, so the injector also gets the size of the screen they
  // apply to.
  ASSERT_TRUE(injected[3].second);
  EXPECT_EQ(injected[3].second->width, 1920u);
  EXPECT_EQ(b.peer().keys_down, std::set<std::uint16_t>{65});
  EXPECT_EQ(b.peer().buttons_down, std::set<std::uint8_t>{1});
  EXPECT_EQ(b.state.pointer_driver, b.peer().leg);
  b.send(to_host::Key{65, false});
  b.send(to_host::Key{66, false});  // up without down: nothing held changes
  b.settle();
  EXPECT_TRUE(b.peer().keys_down.empty());
}

TEST(TechnicianControl, PingSasRestartAndKeyFrame) {
  testing::LogCapture log;
  ConnectedBench b;  // not installed, no restart hook
  ASSERT_TRUE(b.open());
  b.send(to_host::Ping{7, 123456});
  auto pong = b.next<to_viewer::Pong>();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->id, 7u);
  EXPECT_EQ(pong->viewer_us, 123456u);
  EXPECT_GT(pong->host_us, 0u);

  b.send(to_host::Sas{});
  b.send(to_host::Restart{});
  // Messages are carried out in order, so once the refusal of Restart is here, the Sas sent before
  // it has been handled too and its count can be checked.
  auto refused = b.next<to_viewer::RestartRefused>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "not_installed");
  EXPECT_EQ(b.record.input->sas, 1);
  EXPECT_TRUE(log.has("Ana: pide Ctrl+Alt+Supr"));
  EXPECT_TRUE(log.has("Ctrl+Alt+Supr: hace falta instalar Tarvix en el equipo"));
  EXPECT_TRUE(log.has("Ana pide reiniciar el equipo, pero sin instalar no se puede"));

  auto* pipeline = pipeline_by_id(b.state.video, *b.peer().pipeline);
  ASSERT_TRUE(pipeline);
  // Cleared by hand because it may still be set from the pipeline's start; only then does a true
  // value prove that the request arrived.
  pipeline->control->key_frame = false;
  b.send(to_host::KeyFrame{});
  b.settle();
  EXPECT_TRUE(pipeline->control->key_frame);
}

TEST(TechnicianControl, RestartOnAnInstalledComputerKeepsEveryTechnicianInsideForTheReturn) {
  testing::LogCapture log;
  HostConfig config;
  config.installed = true;
  auto hook = std::make_shared<testing::FakeRestartHook>();
  // The test keeps its own pointer to the hook, so it can read the recorded calls and later set an
  // error on the very object the host uses.
  config.restart_hook = hook;
  ConnectedBench b(std::move(config));
  ASSERT_TRUE(b.open());
  // Ana (42) comes from the bench, Luis (43) is inside and Eva (44) is on her way out, so the call
  // must list 42 and 43 and the log must say 2.
  b.state.viewers.push_back(testing::loose_peer(6, 43, "Luis", true, Clock::now()));
  b.state.viewers.push_back(testing::loose_peer(7, 44, "Eva", true, Clock::now()));
  b.state.viewers.back().ending_at = Clock::now() + 1s;  // being ended: not in the list
  b.send(to_host::Restart{});
  auto restarting = b.next<to_viewer::Restarting>();
  ASSERT_TRUE(restarting);
  EXPECT_EQ(restarting->by, "Ana");
  ASSERT_EQ(hook->calls.size(), 1u);
  ASSERT_EQ(hook->calls[0].size(), 2u);
  EXPECT_EQ(hook->calls[0][0].uid, 42u);
  EXPECT_EQ(hook->calls[0][1].uid, 43u);
  EXPECT_EQ(hook->calls[0][0].until, 1'800'000'300u);
  EXPECT_TRUE(log.has("Ana reinicia el equipo, con 2 técnico(s) dentro"));

  hook->error = "el sistema no deja";
  b.send(to_host::Restart{});
  auto refused = b.next<to_viewer::RestartRefused>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "el sistema no deja");
  EXPECT_TRUE(log.has("no se puede reiniciar: el sistema no deja"));
}

TEST(TechnicianControl, MonitorAndVideoWishesWithTheirClamps) {
  testing::LogCapture log;
  ConnectedBench b;
  ASSERT_TRUE(b.open());
  // Removes the Monitors that came with the welcome, which would otherwise be taken for the reply
  // to the first switch.
  b.received.clear();
  b.send(to_host::Monitor{1});
  auto moved = b.next<to_viewer::Monitors>();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->current, 1u);
  // Monitor numbers count from 0 and the log from 1: number 1 is logged as "pantalla 2", and with
  // two monitors number 2 is already out of range.
  EXPECT_TRUE(log.has("Ana: pasa a la pantalla 2"));
  b.send(to_host::Monitor{2});  // as many as there are: unchanged, told anyway
  auto same = b.next<to_viewer::Monitors>();
  ASSERT_TRUE(same);
  EXPECT_EQ(same->current, 1u);
  EXPECT_FALSE(log.has("pasa a la pantalla 3"));
  // The capture follows the technician: nobody looks at monitor 0 any longer, so its capture is
  // gone.
  EXPECT_EQ(b.state.video.captures.count(1), 1u);
  EXPECT_EQ(b.state.video.captures.count(0), 0u);

  struct Case {
    to_host::Video wish;
    std::uint32_t fps, max_kbps;
    bool i444;
    const char* line;
  };
  // The order matters, since a field left empty keeps its earlier value: the last case gives no
  // fps and still expects 60, set by the one before. Values are clamped, fps 0 to 1 and 500 to 60,
  // kbit/s 10 to 150 and 250000 to 100000.
  const std::vector<Case> cases = {
      {{}, 30, 4000, false, "Ana: vídeo a 4000 kbit/s y 30 fps"},
      {{0u, std::nullopt, std::nullopt}, 1, 4000, false, "Ana: vídeo a 4000 kbit/s y 1 fps"},
      {{500u, true, 10u}, 60, 150, true, "Ana: vídeo a 150 kbit/s y 60 fps, 4:4:4"},
      {{std::nullopt, false, 250000u}, 60, 100000, false, "Ana: vídeo a 100000 kbit/s y 60 fps"},
  };
  for (const Case& c : cases) {
    log.mark();
    b.send(c.wish);
    b.settle();
    EXPECT_EQ(b.peer().fps, c.fps) << c.line;
    EXPECT_EQ(b.peer().max_kbps, c.max_kbps) << c.line;
    EXPECT_EQ(b.peer().i444, c.i444) << c.line;
    EXPECT_EQ(b.peer().rate.max_kbps, static_cast<float>(c.max_kbps)) << c.line;
    EXPECT_TRUE(log.has(c.line)) << c.line;
  }
  // The wishes reached the encoder of the technician's pipeline.
  auto* pipeline = pipeline_by_id(b.state.video, *b.peer().pipeline);
  ASSERT_TRUE(pipeline);
  EXPECT_EQ(pipeline->control->fps, 60u);
  EXPECT_EQ(pipeline->control->max_kbps, 100000u);
}

TEST(TechnicianControl, ClipboardStripRecordingAndOddPayloads) {
  testing::LogCapture log;
  ConnectedBench b;
  ASSERT_TRUE(b.open());
  b.send(to_host::Clipboard{""});
  b.send(to_host::Clipboard{"añadido"});
  // One byte over 1 MiB (1'048'576). Neither this nor the empty text is written or logged, so
  // "añadido" is the only entry.
  b.send(to_host::Clipboard{std::string(1'048'577, 'x')});
  b.send(to_host::Strip{true});
  b.send(to_host::Recording{true});
  b.send(to_host::Recording{true});
  b.send_raw("5 no es json");          // unreadable payload: dropped
  b.send(to_host::Hello{1, "9.9.9"});  // 6: nothing
  b.send(to_host::Recording{false});   // 7: still carried out
  b.settle(300ms);
  EXPECT_EQ(b.record.clipboard->written, std::vector<std::string>{"añadido"});
  EXPECT_EQ(b.peer().last_clipboard, "añadido");
  // Characters are counted, not bytes: in UTF-8 the ñ takes two, so "añadido" is 8 bytes but 7
  // characters.
  EXPECT_TRUE(log.has("Ana: trae 7 caracteres en el portapapeles"));
  EXPECT_EQ(log.count("caracteres en el portapapeles"), 1u);
  EXPECT_TRUE(b.peer().strip);
  EXPECT_TRUE(b.state.video.captures.at(0)->strip);
  // Two requests to record give one line, since only a change of state is logged.
  EXPECT_EQ(log.count("Ana: empieza a grabar"), 1u);
  EXPECT_EQ(log.count("Ana: deja de grabar"), 1u);
  EXPECT_FALSE(b.peer().recording);
}

TEST(TechnicianControl, SoundStartsOneSenderAndStopsWhenNobodyListens) {
  testing::LogCapture log;
  ConnectedBench b;
  ASSERT_TRUE(b.open());
  b.send(to_host::Sound{true});
  auto on = b.next<to_viewer::Sound>();
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->on);
  EXPECT_EQ(on->problem, "");
  EXPECT_TRUE(b.state.sound);
  b.send(to_host::Sound{true});
  ASSERT_TRUE(b.next<to_viewer::Sound>());
  EXPECT_EQ(log.count("sonido del equipo en marcha"), 1u);
  EXPECT_EQ(log.count("Ana: oye el sonido"), 1u);
  b.send(to_host::Sound{false});
  auto off = b.next<to_viewer::Sound>();
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->on);
  // Ana was the only listener, so once she stops listening the sender ends for the whole computer.
  EXPECT_FALSE(b.state.sound);
  EXPECT_TRUE(log.has("Ana: deja de oír el sonido"));
  EXPECT_TRUE(log.has("sonido del equipo parado: nadie lo oye"));

  b.peer().audio_mid.reset();  // as if the offer had no audio line
  b.send(to_host::Sound{true});
  auto refused = b.next<to_viewer::Sound>();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->on);
  EXPECT_EQ(refused->problem, "el visor no ha pedido canal de sonido");
  EXPECT_TRUE(log.has("Ana: pide el sonido y no puede ser: el visor no ha pedido canal de sonido"));
}

TEST(TechnicianControl, ComputerWithoutSoundRefusesIt) {
  // The second argument takes the sound away from the fake platform. Hello already says so, and a
  // request made all the same is refused with a reason.
  ConnectedBench b({}, false);
  ASSERT_TRUE(b.open());
  auto hello = b.next<to_viewer::Hello>();
  ASSERT_TRUE(hello);
  EXPECT_FALSE(hello->sound);
  b.send(to_host::Sound{true});
  auto refused = b.next<to_viewer::Sound>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->problem, "este equipo no puede mandar su sonido");
}

TEST(TechnicianControl, JoinAnswers) {
  ConnectedBench b;
  ASSERT_TRUE(b.open());
  auto pending = [&](std::uint64_t leg, bool by_technicians) {
    PendingLeg p;
    p.ticket = testing::test_ticket(50 + static_cast<std::int64_t>(leg), "Nuevo");
    p.deadline = Clock::now() + 60s;
    p.leg = leg;
    p.by_technicians = by_technicians;
    b.state.pending.push_back(p);
  };
  b.state.viewers.push_back(testing::loose_peer(6, 43, "Luis", true, Clock::now()));
  pending(100, true);
  pending(101, false);  // waits for the person at the computer: not for technicians
  pending(102, true);
  b.send(to_host::JoinAnswer{101, true});
  b.send(to_host::JoinAnswer{100, false});
  b.send(to_host::JoinAnswer{102, true});
  b.settle();
  // 100 still waits for Luis; 101 untouched; 102 accepted by Ana.
  ASSERT_EQ(b.state.pending.size(), 2u);
  EXPECT_EQ(b.state.pending[0].leg, 100u);
  // One acceptance is enough, but a refusal needs everybody inside: Ana's (leg 5) is only noted
  // while Luis (leg 6) has not answered.
  EXPECT_EQ(b.state.pending[0].refused_by, std::set<std::uint64_t>{5});
  EXPECT_EQ(b.state.pending[1].leg, 101u);
  ASSERT_EQ(b.state.accepted.size(), 1u);
  EXPECT_EQ(b.state.accepted[0].leg, 102u);
  EXPECT_EQ(b.state.accepted[0].accepted_by, proto::AcceptedBy::technician(42));
  // Luis leaves; a refusal from Ana now refuses for everybody inside.
  b.state.viewers[1].ending_at = Clock::now();
  // Ana's refusal was already noted; sending it again makes the host weigh it afresh. With Luis
  // ending, she is the only one left to ask, so leg 100 is dropped.
  b.send(to_host::JoinAnswer{100, false});
  b.settle();
  ASSERT_EQ(b.state.pending.size(), 1u);
  EXPECT_EQ(b.state.pending[0].leg, 101u);
}

TEST(TechnicianControl, BeingEndedStopsInputClipboardRestartAndJoinAnswers) {
  testing::LogCapture log;
  ConnectedBench b;
  ASSERT_TRUE(b.open());
  b.send(to_host::Key{16, true});
  b.settle();
  PendingLeg p;
  p.ticket = testing::test_ticket(60, "Nuevo");
  p.deadline = Clock::now() + 60s;
  p.leg = 100;
  p.by_technicians = true;
  b.state.pending.push_back(p);
  // Without the release that goes with ending, key 16 would stay down on the computer, since input
  // from a technician being ended is no longer carried out.
  end_viewer(b.state, 0, "cut_by_customer", false, Clock::now());
  // The held key was let go when the ending began.
  ASSERT_EQ(b.record.input->injected.size(), 2u);
  EXPECT_EQ(b.record.input->injected[1].first, proto::ToHost(to_host::Key{16, false}));
  b.send(to_host::Key{17, true});
  b.send(to_host::MouseButton{1, true});
  b.send(to_host::Clipboard{"después"});
  b.send(to_host::Sas{});
  b.send(to_host::Restart{});
  // Being last, its Pong shows that the five messages before it have been handled, so the checks
  // for things that must not happen are not made too early.
  b.send(to_host::Ping{9, 1});  // still answered during the grace
  ASSERT_TRUE(b.next<to_viewer::Pong>());
  EXPECT_EQ(b.record.input->injected.size(), 2u);
  EXPECT_TRUE(b.peer().keys_down.empty());
  EXPECT_TRUE(b.peer().buttons_down.empty());
  EXPECT_TRUE(b.record.clipboard->written.empty());
  EXPECT_EQ(b.record.input->sas, 0);
  EXPECT_FALSE(log.has("pide Ctrl+Alt+Supr"));
  EXPECT_FALSE(log.has("pide reiniciar"));
}

TEST(TechnicianControl, ByeEndsWithoutEndMessageOrReturn) {
  testing::LogCapture log;
  ConnectedBench b;
  ASSERT_TRUE(b.open());
  b.received.clear();
  b.send(to_host::Bye{});
  b.settle();
  EXPECT_TRUE(b.peer().ending());
  EXPECT_TRUE(log.has("Ana sale: viewer_left"));
  // A technician who leaves of her own accord needs no End and gets no place in `returning`. As
  // nobody else was watching, the pipeline and the capture go as well.
  EXPECT_FALSE(b.has<to_viewer::End>());
  EXPECT_TRUE(b.state.returning.empty());
  EXPECT_FALSE(b.peer().pipeline);
  EXPECT_TRUE(b.state.video.pipelines.empty());
  EXPECT_TRUE(b.state.video.captures.empty());
}

TEST(TechnicianControl, MessagesOutOfOrderAreCarriedOutInOrderAndDisorderClosesTheSession) {
  testing::LogCapture log;
  ConnectedBench b;
  ASSERT_TRUE(b.open());
  // The number in the frame sets the order, starting at 0. Message 1 is held until 0 arrives, then
  // both are carried out, giving Pongs 1 and 2; the second frame numbered 0 is discarded, so Ping
  // 3 gets no answer.
  b.send_raw(proto::frame_message(1, proto::to_json(to_host::Ping{2, 0})));
  b.send_raw(proto::frame_message(0, proto::to_json(to_host::Ping{1, 0})));
  b.send_raw(proto::frame_message(0, proto::to_json(to_host::Ping{3, 0})));  // already delivered
  auto first = b.next<to_viewer::Pong>();
  auto second = b.next<to_viewer::Pong>();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, 1u);
  EXPECT_EQ(second->id, 2u);
  EXPECT_FALSE(b.next<to_viewer::Pong>(200ms));
  // Far ahead and never filled: past 4096 held messages the session is closed.
  for (std::uint64_t n = 10; n < 10 + 4097; ++n)
    b.send_raw(proto::frame_message(n, proto::to_json(to_host::Ping{0, 0})));
  // Number 2 is next and never comes, so 10 to 4106 are all held back: 4097 messages, one past the
  // limit.
  b.settle(500ms);
  EXPECT_TRUE(b.peer().closed);
  EXPECT_TRUE(log.has("Ana: sus mensajes llegan sin orden ni fin"));
}

TEST(TechnicianControl, FolderListingComesBackFromTheFileWorker) {
  testing::TempDir folder;
  // The temporary stream closes at the end of the statement, so the 4 bytes are in the file before
  // the listing is asked for.
  std::ofstream(folder.path() / "informe.txt") << "hola";
  ConnectedBench b;
  ASSERT_TRUE(b.open());
  b.send(to_host::DirList{3, folder.path().string()});
  std::optional<to_viewer::DirListing> listing;
  // The listing is made by a worker and reaches the host through its inbox, so each turn pumps the
  // inbox as well as the session, for up to 100 turns of 30 ms, about 3 s.
  for (int i = 0; i < 100 && !listing; ++i) {
    b.settle(30ms);
    b.pump_inbox();
    for (auto& m : b.received)
      if (auto* l = std::get_if<to_viewer::DirListing>(&m)) listing = *l;
  }
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->request, 3u);
  ASSERT_EQ(listing->entries.size(), 1u);
  EXPECT_EQ(listing->entries[0].name, "informe.txt");
  EXPECT_EQ(listing->entries[0].size, 4u);
}

TEST(TechnicianControl, FilesDataBeforeControlOpensIsDropped) {
  const auto now = Clock::now();
  testing::PlatformRecord record;
  auto channel = make_channel<HostInbox>();
  HostState state =
      new_host_state({}, testing::recording_platform(record), nullptr, channel.first, now);
  state.viewers.push_back(testing::loose_peer(5, 42, "Ana", false, now));
  state.viewers[0].files_channel = 2;
  // The data is handled with a time 1 s later, so had it been accepted, last_heard would have
  // moved. An unchanged value shows that it was dropped before it counted as a sign of life.
  const auto heard = state.viewers[0].last_heard;
  host_viewer_session(state, 0, rtc::ChannelMessage{2, true, {0, 0, 0, 1, 9}}, now + 1s);
  EXPECT_EQ(state.viewers[0].last_heard, heard);
}

}  // namespace
}  // namespace tarvix::core::host
