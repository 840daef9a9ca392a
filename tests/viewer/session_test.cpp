// Whole viewer sessions against the test server over TLS and a host made from our WebRTC layer:
// the phases, the key check, the signed answer, leaving, a cut with the return, and the limits
// of the returns on a clock that the test moves forward.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "core/data/device_key.hpp"
#include "core/viewer/leg.hpp"
#include "core/viewer/recording.hpp"
#include "proto/base64.hpp"
#include "tests/support/child.hpp"
#include "tests/support/viewer_script.hpp"

namespace tarvix::core::viewer {
namespace {

using namespace std::chrono_literals;
using testing::AcceptedLeg;
using testing::LegScript;
using testing::ScriptedHost;
using testing::TestServer;
using testing::ViewerLinkScript;

constexpr const char* kToken = "testigo-del-tecnico";

std::string key_text(const proto::DeviceKey& key) {
  return proto::encode_public_key(key.public_key());
}

proto::ToViewer host_hello(std::uint8_t resume_byte, bool installed = false) {
  return proto::to_viewer::Hello{
      1,
      "0.1.14",
      proto::base64url_encode(std::vector<std::uint8_t>(32, resume_byte)),
      installed,
      true,
      true,
      std::nullopt,
      false};
}

std::string phase_name(const ViewerPhase& p) {
  static const char* names[] = {"Server",       "Waiting",        "Searching", "Inside",
                                "Reconnecting", "HostRestarting", "Ended"};
  return names[p.index()];
}

// A session as the user interface sees it: the phases in the order shown.
struct Watched {
  ViewerStatePtr state;
  std::mutex mutex;
  std::vector<std::string> phases;

  void repainted() {
    std::string name;
    {
      std::lock_guard lock(state->mutex);
      name = phase_name(state->state.phase);
    }
    std::lock_guard lock(mutex);
    if (phases.empty() || phases.back() != name) phases.push_back(name);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return phases;
  }
  ViewerState copy() {
    std::lock_guard lock(state->mutex);
    ViewerState s;
    s.phase = state->state.phase;
    s.device_key = state->state.device_key;
    s.presented_key = state->state.presented_key;
    s.device_name = state->state.device_name;
    s.user = state->state.user;
    return s;
  }
  std::optional<phase::Ended> ended() {
    std::lock_guard lock(state->mutex);
    if (auto* e = std::get_if<phase::Ended>(&state->state.phase)) return *e;
    return std::nullopt;
  }
  bool wait_phase(const std::string& name, std::chrono::milliseconds limit = 15s) {
    return testing::wait_until(
        [&] {
          std::lock_guard lock(state->mutex);
          return phase_name(state->state.phase) == name;
        },
        limit);
  }
};

class ViewerSessionTest : public ::testing::Test {
 protected:
  static TestServer::Options server_options() {
    TestServer::Options o;
    o.tokens = {kToken};
    return o;
  }
  TestServer server{server_options()};
  // The tests play the server's side of every connect request themselves: the server's own
  // answer is put off beyond any test.
  bool scripted = [this] {
    server.command({{"c", "connect_rule"}, {"delay_ms", 3600000}, {"count", 0}});
    return true;
  }();
  proto::DeviceKey host_key = core::new_device_key();

  ViewerConfig config(std::optional<std::string> known) {
    ViewerConfig c;
    c.server = server.url() + "//";  // trailing "/" are ignored
    c.token = kToken;
    c.known_key = std::move(known);
    c.target = 123456789;
    c.relays = RelayPolicy::none();
    return c;
  }

  // The next leg taken inside by a host with `host_key`.
  struct Entered {
    std::optional<ViewerLinkScript> link;
    std::unique_ptr<ScriptedHost> host;
    AcceptedLeg leg;
  };
  std::optional<Entered> enter(Watched& watched) {
    Entered e;
    e.link = ViewerLinkScript::wait_open(server);
    if (!e.link) return std::nullopt;
    e.host = std::make_unique<ScriptedHost>(host_key);
    auto leg = testing::accept_leg(*e.link, *e.host, key_text(host_key), {});
    if (!leg || !leg->inside || !watched.wait_phase("Inside")) return std::nullopt;
    e.leg = *leg;
    return e;
  }

  // A session on the thread "sesion".
  struct Running {
    std::shared_ptr<Watched> watched = std::make_shared<Watched>();
    ViewerHandle handle;
  };
  Running start(ViewerConfig c) {
    Running r;
    auto w = r.watched;
    r.handle = start_viewer_session(std::move(c), [w] { w->repainted(); });
    w->state = r.handle.state;
    return r;
  }
};

TEST_F(ViewerSessionTest, FirstContactGoesThroughThePhasesPinsTheVerifiedKeyAndLeavesWithBye) {
  auto s = start(config(std::nullopt));
  auto in = enter(*s.watched);
  ASSERT_TRUE(in);
  auto& link = in->link;
  auto& host = *in->host;
  auto* leg = &in->leg;

  // The viewer's side of the conversation.
  auto hello = link->wait_text("hello");
  EXPECT_EQ((*hello)["app_version"], "0.1.14");
  EXPECT_EQ((*hello)["platform"], "windows");
  EXPECT_FALSE(leg->connect.contains("resume"));  // a first leg proves nothing
  EXPECT_EQ(leg->connect["target"], 123456789);
  EXPECT_LT(leg->connect["request"].get<std::uint64_t>(), 1ull << 52);
  auto connected = link->wait_text("leg_event");
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["event"], "connected");
  EXPECT_EQ((*connected)["leg"], 41);

  auto state = s.watched->copy();
  EXPECT_EQ(state.device_name, "PC-PRUEBA");
  EXPECT_EQ(state.device_key, key_text(host_key));
  ASSERT_TRUE(state.user);
  EXPECT_EQ(state.user->name, "Ana Técnica");

  // Greeting first, then pings.
  ASSERT_TRUE(testing::wait_until([&] { return host.received().size() >= 3; }, 5s));
  auto got = host.received();
  EXPECT_TRUE(std::holds_alternative<proto::to_host::Hello>(got[0]));
  EXPECT_TRUE(std::holds_alternative<proto::to_host::KeyFrame>(got[1]));

  leave_session(s.handle);
  ASSERT_TRUE(s.watched->wait_phase("Ended"));
  EXPECT_EQ(*s.watched->ended(), (phase::Ended{"viewer_left", "sesión cerrada"}));
  EXPECT_TRUE(testing::wait_until([&] { return host.received_bye(); }, 3s));
  auto ended = link->wait_text("leg_event", 1);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["event"], "ended");
  EXPECT_EQ((*ended)["reason"], "viewer_left");
  EXPECT_TRUE(link->texts("cancel").empty());
  EXPECT_EQ(s.watched->seen(),
            (std::vector<std::string>{"Server", "Waiting", "Searching", "Inside", "Ended"}));

  // A wrapper after the end returns and the event is lost.
  send_to_host(s.handle, proto::to_host::KeyFrame{});
  set_sound(s.handle, true);

  // Detached, the thread still tells when it has let go of everything but the shared state:
  // the repaint callable (and with it the watcher it holds) is gone by then.
  ASSERT_TRUE(wait_session_thread(s.handle, 5s));
  EXPECT_EQ(s.watched.use_count(), 1);
}

TEST_F(ViewerSessionTest, LeavingBeforeAcceptanceWithdrawsTheRequest) {
  auto s = start(config(key_text(host_key)));
  auto link = ViewerLinkScript::wait_open(server);
  ASSERT_TRUE(link);
  auto connect = link->greet();
  ASSERT_TRUE(connect);
  link->send(proto::server_to_viewer::ConnectProgress{(*connect)["request"].get<std::uint64_t>(), 9,
                                                      proto::Waiting::Device, "PC",
                                                      key_text(host_key)});
  ASSERT_TRUE(s.watched->wait_phase("Waiting"));
  // File commands are carried out in any phase: a local listing comes back into the state.
  testing::TempDir folder;
  std::ofstream(folder / "nota.txt") << "hola";
  send_file_command(s.handle, file_command::List{folder.path().string(), false});
  ASSERT_TRUE(testing::wait_until(
      [&] {
        std::lock_guard lock(s.handle.state->mutex);
        return s.handle.state->state.local_listing.has_value();
      },
      5s));
  {
    std::lock_guard lock(s.handle.state->mutex);
    const auto& st = s.handle.state->state;
    EXPECT_FALSE(st.local_listing_pending);
    EXPECT_GE(st.local_listing->request, 1u);
    ASSERT_EQ(st.local_listing->entries.size(), 1u);
    EXPECT_EQ(st.local_listing->entries[0].name, "nota.txt");
  }
  leave_session(s.handle);
  auto cancel = link->wait_text("cancel");
  ASSERT_TRUE(cancel);
  EXPECT_EQ((*cancel)["request"], (*connect)["request"]);
  ASSERT_TRUE(s.watched->wait_phase("Ended"));
  EXPECT_EQ(s.watched->ended()->reason, "viewer_left");
  EXPECT_TRUE(link->texts("leg_event").empty());
}

TEST_F(ViewerSessionTest, ARefusalSaysWhoRefusedAsFarAsTheRequestsProgressTells) {
  using proto::Waiting;
  struct Case {
    std::vector<Waiting> progress;  // the "connect_progress" before the refusal
    std::string reason;
    std::string message;
  };
  const std::string pass =
      "el equipo no deja entrar sin preguntar a nadie: no da por bueno el pase del servidor "
      "(firmado con una clave que no conoce, para otro número o fuera de hora) o todavía no puede "
      "atender";
  const std::string anyone = "el servidor o el equipo no dejan entrar";
  const Case cases[] = {
      // The host refused by itself (its log holds why: the pass's signature, number or time).
      {{Waiting::Device}, "rejected", pass},
      {{Waiting::Device, Waiting::Customer},
       "rejected",
       "la persona del equipo no ha aceptado la conexión"},
      {{Waiting::Device, Waiting::Technicians},
       "rejected",
       "los técnicos que están en el equipo no han aceptado la conexión"},
      // Nothing tells whether the server or the computer said no.
      {{}, "rejected", anyone},
      {{Waiting::Unknown}, "rejected", anyone},
      {{Waiting::Device}, "busy", anyone},
      {{Waiting::Device, Waiting::Customer}, "timeout", anyone},
  };
  int after = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason + " after " + std::to_string(c.progress.size()) + " progress");
    auto s = start(config(key_text(host_key)));
    auto link = ViewerLinkScript::wait_open(server, after);
    ASSERT_TRUE(link);
    after = link->id();
    auto connect = link->greet();
    ASSERT_TRUE(connect);
    const auto request = (*connect)["request"].get<std::uint64_t>();
    for (Waiting w : c.progress)
      link->send(proto::server_to_viewer::ConnectProgress{request, 9, w, "PC", key_text(host_key)});
    link->send(proto::server_to_viewer::ConnectRefused{request, c.reason});
    ASSERT_TRUE(s.watched->wait_phase("Ended"));
    auto ended = s.watched->ended();
    EXPECT_EQ(ended->reason, c.reason);
    EXPECT_EQ(ended->message, c.message);
    ASSERT_TRUE(wait_session_thread(s.handle, 5s));
  }
}

TEST_F(ViewerSessionTest, AnotherKeyThanThePinnedOneEndsKeyChangedAndIsNeverOfferedForPinning) {
  auto s = start(config(key_text(host_key)));
  auto link = ViewerLinkScript::wait_open(server);
  ASSERT_TRUE(link);
  auto connect = link->greet();
  ASSERT_TRUE(connect);
  const auto request = (*connect)["request"].get<std::uint64_t>();
  const auto impostor = key_text(core::new_device_key());
  // A progress for another request changes nothing.
  link->send(proto::server_to_viewer::ConnectProgress{request + 1, 9, proto::Waiting::Device, "X",
                                                      impostor});
  link->send(
      proto::server_to_viewer::ConnectProgress{request, 9, proto::Waiting::Device, "X", impostor});
  ASSERT_TRUE(s.watched->wait_phase("Ended"));
  EXPECT_EQ(*s.watched->ended(),
            (phase::Ended{"key_changed", "el equipo presenta otra clave que la conocida"}));
  auto cancel = link->wait_text("cancel");
  ASSERT_TRUE(cancel);
  EXPECT_EQ((*cancel)["request"], request);
  auto state = s.watched->copy();
  EXPECT_EQ(state.presented_key, impostor);
  EXPECT_EQ(state.device_key, "");  // nothing to pin
  EXPECT_EQ(s.watched->seen(), (std::vector<std::string>{"Server", "Ended"}));
}

TEST_F(ViewerSessionTest, OnFirstContactTheFirstPresentedKeyHoldsForTheLeg) {
  auto s = start(config(std::nullopt));
  auto link = ViewerLinkScript::wait_open(server);
  ASSERT_TRUE(link);
  auto connect = link->greet();
  ASSERT_TRUE(connect);
  const auto request = (*connect)["request"].get<std::uint64_t>();
  namespace sv = proto::server_to_viewer;
  link->send(sv::ConnectProgress{request, 9, proto::Waiting::Device, "PC", key_text(host_key)});
  ASSERT_TRUE(s.watched->wait_phase("Waiting"));
  const auto other = key_text(core::new_device_key());
  link->send(sv::ConnectProgress{request, 9, proto::Waiting::Customer, "PC", other});
  ASSERT_TRUE(s.watched->wait_phase("Ended"));
  EXPECT_EQ(s.watched->ended()->reason, "key_changed");
  ASSERT_TRUE(link->wait_text("cancel"));
  // Neither key verified an answer: none is offered for pinning.
  auto state = s.watched->copy();
  EXPECT_EQ(state.device_key, "");
  EXPECT_EQ(state.presented_key, other);
}

TEST_F(ViewerSessionTest, AnAnswerSignedByAnotherKeyEndsBadSignature) {
  auto s = start(config(std::nullopt));
  auto link = ViewerLinkScript::wait_open(server);
  ASSERT_TRUE(link);
  ScriptedHost impostor(core::new_device_key());  // signs with its own key
  LegScript script;
  script.wait_inside = false;
  ASSERT_TRUE(testing::accept_leg(*link, impostor, key_text(host_key), script));
  ASSERT_TRUE(s.watched->wait_phase("Ended"));
  EXPECT_EQ(*s.watched->ended(),
            (phase::Ended{"bad_signature", "la respuesta no viene firmada por el equipo"}));
  auto ended = link->wait_text("leg_event");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["reason"], "failed");
  EXPECT_EQ(s.watched->copy().device_key, "");
}

TEST_F(ViewerSessionTest, ARefusedTokenEndsUnauthorized) {
  auto c = config(std::nullopt);
  c.token = "otro";
  auto s = start(c);
  ASSERT_TRUE(s.watched->wait_phase("Ended"));
  EXPECT_EQ(*s.watched->ended(), (phase::Ended{"unauthorized", "la sesión del técnico no vale"}));
}

TEST_F(ViewerSessionTest, ACutConnectionComesBackWithTheResumeProofOverTheNewFingerprint) {
  auto s = start(config(key_text(host_key)));
  auto link = ViewerLinkScript::wait_open(server);
  ASSERT_TRUE(link);
  auto host = std::make_unique<ScriptedHost>(host_key);
  auto first = testing::accept_leg(*link, *host, key_text(host_key), {});
  ASSERT_TRUE(first && first->inside);
  const std::vector<std::uint8_t> resume(32, 7);
  host->send(host_hello(7));
  ASSERT_TRUE(s.watched->wait_phase("Inside"));
  std::this_thread::sleep_for(300ms);
  const auto cut_at = std::chrono::steady_clock::now();
  simulate_cut(s.handle);  // the viewer stops hearing the host
  // A little over 5 s after the host was last heard (a pong at most a second before the cut):
  // lost, and the session comes back.
  ASSERT_TRUE(s.watched->wait_phase("Reconnecting", 10s));
  const auto silent_for = std::chrono::steady_clock::now() - cut_at;
  EXPECT_GT(silent_for, 3900ms);
  EXPECT_LT(silent_for, 6500ms);
  auto ended = link->wait_text("leg_event", 1);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["reason"], "lost");

  auto second_link = ViewerLinkScript::wait_open(server, link->id(), 10s);
  ASSERT_TRUE(second_link);
  auto host2 = std::make_unique<ScriptedHost>(host_key);
  LegScript script;
  script.leg = 42;
  auto second = testing::accept_leg(*second_link, *host2, key_text(host_key), script);
  ASSERT_TRUE(second && second->inside);
  ASSERT_TRUE(second->connect.contains("resume"));
  const auto fp = second->connect["fingerprint"].get<std::string>();
  EXPECT_NE(fp, first->connect["fingerprint"].get<std::string>());
  EXPECT_NE(second->connect["request"], first->connect["request"]);
  EXPECT_TRUE(proto::check_resume_token(resume, fp, second->connect["resume"].get<std::string>()));
  // A second welcome in the same leg asks again, with the same number and no proof.
  second_link->send_welcome();
  auto again = second_link->wait_text("connect", 1);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["request"], second->connect["request"]);
  EXPECT_FALSE(again->contains("resume"));
  ASSERT_TRUE(s.watched->wait_phase("Inside"));
  EXPECT_EQ(s.watched->seen(), (std::vector<std::string>{"Server", "Waiting", "Searching", "Inside",
                                                         "Reconnecting", "Inside"}));
  leave_session(s.handle);
  ASSERT_TRUE(s.watched->wait_phase("Ended"));
}

TEST_F(ViewerSessionTest, InsideTheLinkMayGoAndTheServerEndsOnlyForItsThreeReasons) {
  auto c = config(key_text(host_key));
  c.send_kbps = 4000;  // everything the viewer sends goes through its pacer
  auto s = start(c);
  auto in = enter(*s.watched);
  ASSERT_TRUE(in);
  auto& link = in->link;
  auto& host = *in->host;
  auto* leg = &in->leg;
  namespace sv = proto::server_to_viewer;
  link->send(sv::End{leg->leg, "device_closed"});      // ignored once inside
  link->send(sv::End{leg->leg + 1, "no_permission"});  // another leg
  // Pings and feedback keep going to the host; a message of the user interface follows them.
  auto has = [&](auto pred) {
    for (const auto& m : host.received())
      if (pred(m)) return true;
    return false;
  };
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return has([](const proto::ToHost& m) {
          return std::holds_alternative<proto::to_host::Feedback>(m);
        });
      },
      3s));
  send_to_host(s.handle, proto::to_host::Text{"hola"});
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return has([](const proto::ToHost& m) {
          auto* t = std::get_if<proto::to_host::Text>(&m);
          return t && t->text == "hola";
        });
      },
      3s));
  EXPECT_TRUE(
      has([](const proto::ToHost& m) { return std::holds_alternative<proto::to_host::Ping>(m); }));
  // Answering a join request through the session takes it off the list at once.
  host.send(proto::to_viewer::JoinRequest{77, 5, "Otro Técnico", "Soporte", 0, 60});
  auto joins = [&] {
    std::lock_guard lock(s.handle.state->mutex);
    return s.handle.state->state.join_requests.size();
  };
  ASSERT_TRUE(testing::wait_until([&] { return joins() == 1; }, 3s));
  send_to_host(s.handle, proto::to_host::JoinAnswer{77, true});
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return has([](const proto::ToHost& m) {
          auto* j = std::get_if<proto::to_host::JoinAnswer>(&m);
          return j && j->join == 77 && j->accept;
        });
      },
      3s));
  EXPECT_EQ(joins(), 0u);
  EXPECT_FALSE(s.watched->ended());
  link->send(sv::End{leg->leg, "no_permission"});
  ASSERT_TRUE(s.watched->wait_phase("Ended"));
  EXPECT_EQ(*s.watched->ended(),
            (phase::Ended{"no_permission", "el servidor da el tramo por terminado"}));
}

TEST_F(ViewerSessionTest, ALinkThatGoesDownInsideLeavesThePeerConnection) {
  auto s = start(config(key_text(host_key)));
  auto in = enter(*s.watched);
  ASSERT_TRUE(in);
  auto& link = in->link;
  auto& host = *in->host;
  server.command({{"c", "close"}, {"id", link->id()}});
  ASSERT_TRUE(server.wait_event("gone"));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(s.watched->ended());
  leave_session(s.handle);
  ASSERT_TRUE(s.watched->wait_phase("Ended"));
  EXPECT_TRUE(testing::wait_until([&] { return host.received_bye(); }, 3s));
}

TEST_F(ViewerSessionTest, LeavingDuringThePathSearchEndsAtOnce) {
  auto s = start(config(key_text(host_key)));
  auto link = ViewerLinkScript::wait_open(server);
  ASSERT_TRUE(link);
  auto connect = link->greet();
  ASSERT_TRUE(connect);
  const auto request = (*connect)["request"].get<std::uint64_t>();
  // A candidate before the acceptance is dropped without harm.
  link->send(proto::server_to_viewer::Peer{5, proto::peer_msg_to_value(proto::peer::Candidate{
                                                  "candidate:1 1 udp 1 127.0.0.1 9 typ host"})});
  link->send(proto::server_to_viewer::ConnectAccepted{request, 5, {"127.0.0.1", "u", "p", 0}, "s"});
  ASSERT_TRUE(link->wait_text("peer"));  // the offer
  ASSERT_TRUE(s.watched->wait_phase("Searching"));
  const auto left = std::chrono::steady_clock::now();
  leave_session(s.handle);
  ASSERT_TRUE(s.watched->wait_phase("Ended"));
  EXPECT_LT(std::chrono::steady_clock::now() - left, 1s);
  auto ended = link->wait_text("leg_event");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["event"], "ended");
  EXPECT_EQ((*ended)["reason"], "viewer_left");
  EXPECT_EQ((*ended)["leg"], 5);
  EXPECT_TRUE(link->texts("cancel").empty());
}

// --- Returns on a clock the test moves ------------------------------------------------------

// The session's clock: real time plus an offset the test raises, or (frozen) a fixed instant
// plus that offset, so that limits can be met exactly.
struct MovedClock {
  bool frozen = false;
  Instant base = Clock::now();
  std::shared_ptr<std::atomic<std::int64_t>> offset_ns =
      std::make_shared<std::atomic<std::int64_t>>(0);
  ViewerTime time() const {
    auto o = offset_ns;
    if (frozen)
      return ViewerTime{[o, b = base] { return b + std::chrono::nanoseconds(o->load()); }};
    return ViewerTime{[o] { return Clock::now() + std::chrono::nanoseconds(o->load()); }};
  }
  void advance(Duration d) { *offset_ns += d.count(); }
};

// run_viewer on a thread of the test, with its end kept.
struct ClockedSession {
  std::shared_ptr<Watched> watched = std::make_shared<Watched>();
  ViewerSender sender;
  std::thread thread;
  std::mutex mutex;
  std::optional<SessionEnd> end;
  ClockedSession(ViewerConfig config, ViewerTime time) {
    auto [tx, rx] = make_channel<ViewerEvent>();
    sender = tx;
    watched->state = std::make_shared<SharedViewerState>();
    thread =
        std::thread([this, config = std::move(config), rx = std::move(rx), tx, time]() mutable {
          ViewerRecording recording;
          auto w = watched;
          auto e = run_viewer(
              config, rx, tx, w->state, [w] { w->repainted(); }, recording, time);
          std::lock_guard lock(mutex);
          end = e;
        });
  }
  ~ClockedSession() {
    (void)sender.send(viewer_event::Leave{});
    thread.join();
  }
  std::optional<SessionEnd> wait_end(std::chrono::milliseconds limit) {
    testing::wait_until(
        [&] {
          std::lock_guard lock(mutex);
          return end.has_value();
        },
        limit);
    std::lock_guard lock(mutex);
    return end;
  }
};

// Refuses every return "offline", moving the clock on by `step` at each attempt and by 1 s
// every 100 ms while the session pauses before its next leg, until the session ends; the
// number of attempts refused.
int refuse_returns(TestServer& server, int after_id, MovedClock& clock, Duration step,
                   ClockedSession& session) {
  int attempts = 0;
  for (;;) {
    std::optional<ViewerLinkScript> link;
    for (int i = 0; i < 100 && !link; ++i) {
      link = ViewerLinkScript::wait_open(server, after_id, 100ms);
      if (!link) clock.advance(1s);
      if (session.wait_end(0ms)) return attempts;
    }
    if (!link) return attempts;
    after_id = link->id();
    auto connect = link->greet(3s);
    if (!connect) return attempts;
    clock.advance(step);
    link->send(proto::server_to_viewer::ConnectRefused{(*connect)["request"].get<std::uint64_t>(),
                                                       "offline"});
    ++attempts;
  }
}

TEST_F(ViewerSessionTest, AfterACutReturnsGoOnUntilSixtySecondsHavePassed) {
  MovedClock clock;
  ClockedSession s(config(key_text(host_key)), clock.time());
  auto in = enter(*s.watched);
  ASSERT_TRUE(in);
  auto& link = in->link;
  auto& host = *in->host;
  host.send(host_hello(1));
  ASSERT_TRUE(s.watched->wait_phase("Inside"));
  std::this_thread::sleep_for(200ms);
  host.go_silent();
  ASSERT_TRUE(s.watched->wait_phase("Reconnecting", 10s));
  // Each refused return moves the clock 20 s on (and each pause 2 s): the third fails after
  // 60 s have passed.
  const int attempts = refuse_returns(server, link->id(), clock, 20s, s);
  auto end = s.wait_end(5s);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, new_session_end("lost", "conexión perdida"));
  EXPECT_EQ(attempts, 3);
}

TEST_F(ViewerSessionTest, ARestartOfTheHostIsAwaitedForThreeHundredSeconds) {
  MovedClock clock;
  ClockedSession s(config(key_text(host_key)), clock.time());
  auto in = enter(*s.watched);
  ASSERT_TRUE(in);
  auto& link = in->link;
  auto& host = *in->host;
  host.send(host_hello(2, true));
  host.send(proto::to_viewer::Restarting{"Ana"});
  ASSERT_TRUE(s.watched->wait_phase("Inside"));
  std::this_thread::sleep_for(300ms);
  host.go_silent();
  ASSERT_TRUE(s.watched->wait_phase("HostRestarting", 10s));
  {
    std::lock_guard lock(s.watched->state->mutex);
    EXPECT_FALSE(s.watched->state->state.restarting_by);
  }
  // 95 s per refused return and 15 s per pause: the third fails after 300 s.
  const int attempts = refuse_returns(server, link->id(), clock, 95s, s);
  auto end = s.wait_end(5s);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, new_session_end("lost", "conexión perdida"));
  EXPECT_EQ(attempts, 3);
  auto seen = s.watched->seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "Inside"), 1);
}

TEST_F(ViewerSessionTest, AServerThatNeverAnswersEndsTheFirstLegNoServer) {
  MovedClock clock{.frozen = true};
  ClockedSession s(config(std::nullopt), clock.time());
  auto link = ViewerLinkScript::wait_open(server);
  ASSERT_TRUE(link && link->greet());
  clock.advance(20s);
  EXPECT_FALSE(s.wait_end(700ms));  // 20 s is still in time
  clock.advance(1ms);
  auto end = s.wait_end(3s);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, new_session_end("no_server", "el servidor no responde"));
}

}  // namespace
}  // namespace tarvix::core::viewer
