// The host thread and a technician through the test server over TLS: the consent prompt, the
// offer answered with a signed SDP answer, candidates both ways up to a running connection, a
// refused fingerprint, unattended access after an enrolment, and the end of everything on Stop.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>

#include "core/channel.hpp"
#include "core/data/enrolment.hpp"
#include "core/host/host.hpp"
#include "core/net/udp.hpp"
#include "proto/fingerprint.hpp"
#include "rtc/session.hpp"
#include "tests/support/child.hpp"
#include "tests/support/host1_bench.hpp"
#include "tests/support/host2_bench.hpp"
#include "tests/support/link_script.hpp"
#include "tests/support/link_server.hpp"
#include "tests/support/link_tls.hpp"

namespace tarvix::core::host {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ScriptedViewer;
using testing::TestServer;
namespace to_viewer = proto::server_to_viewer;
namespace from_viewer = proto::viewer_to_server;

// Registered on the server in SetUp() and used by each Technician to sign in, so two technicians
// in one test are the same account: a second one asking also shows up as "Ana".
constexpr const char* kToken = "buen-testigo";

// A technician's computer: its signalling link through the test server and its WebRTC session
// on a UDP socket of its own, driven by the test.
class Technician {
 public:
  explicit Technician(TestServer& server)
      : link_(server, kToken), channel_(make_channel<Datagram>()) {
    session.create_channel("control", rtc::reliable_channel(false));
    session.create_channel("files", rtc::reliable_channel(true));
    auto socket = UdpSocket::bind(*proto::SocketAddress::parse("0.0.0.0:0"));
    EXPECT_TRUE(socket);
    const auto ip = probe_local_address().value_or(*proto::IpAddress::parse("127.0.0.1"));
    local_ = proto::SocketAddress(ip, socket->local_address()->port);
    // The duplicate goes to the reader, which feeds channel_, while socket_ stays here for
    // sending. It has to be taken before the socket is moved away on the next line.
    auto reader = socket->duplicate();
    socket_ = std::move(*socket);
    spawn_udp_reader(
        std::move(*reader), channel_.first, [](Datagram&& d) { return std::move(d); }, stop_);
    EXPECT_TRUE(link_.sign_in());
  }
  ~Technician() { stop_->store(true); }

  std::uint64_t connect(std::uint32_t target, const std::string& fingerprint) {
    return link_.connect(target, fingerprint);
  }
  void send(const proto::ViewerToServer& m) { link_.send(m); }
  void offer(std::uint64_t leg) {
    send(from_viewer::Peer{
        leg, proto::peer_msg_to_value(proto::peer::Offer{session.create_offer().to_text()})});
  }
  // The next server message, with the peer data of the leg taken in on the way.
  std::optional<proto::ServerToViewer> next(std::chrono::milliseconds limit = 10s) {
    auto text = link_.next_text(limit);
    if (!text) return std::nullopt;
    auto read = proto::deserialize_server_to_viewer(*text);
    if (!read) return std::nullopt;
    return *read;
  }
  template <class M>
  std::optional<M> next_of(std::chrono::milliseconds limit = 10s) {
    // One deadline covers the whole search, so skipped messages eat into it: with 10 s and another
    // kind arriving after 4 s, the next wait is at most 6 s. What is skipped goes to `seen` and is
    // not offered again by a later call.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto m = next(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (auto* found = std::get_if<M>(&*m)) return *found;
      seen.push_back(std::move(*m));
    }
    return std::nullopt;
  }

  // Drives the session, its socket and the peer messages of the leg until `done`.
  bool run_until(std::uint64_t leg, const std::function<bool()>& done,
                 std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // Done once per technician, on the first run_until(), when the test already holds an accepted
    // leg to address it to. Later calls skip it through candidate_sent, which stays false if the
    // session yields no candidate, so that the next call tries again.
    if (!candidate_sent) {
      if (auto own = session.add_local_candidate(rtc::host_candidate(local_), now())) {
        send(from_viewer::Peer{leg,
                               proto::peer_msg_to_value(proto::peer::Candidate{own->to_sdp()})});
        candidate_sent = true;
      }
    }
    // The condition is looked at before the limit, so one that already holds succeeds without any
    // turn of the loop. A turn that has begun is finished before either is looked at again.
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      // A limit of 0 ms takes only what has already arrived, so signalling does not hold up the
      // session. Peer data other than candidates is dropped here; that is why the answer has to be
      // taken with next_of() and accepted before the session is driven.
      while (auto m = next(0ms)) {
        if (auto* peer = std::get_if<to_viewer::Peer>(&*m)) {
          auto data = proto::peer_msg_from_value(peer->data);
          if (auto* c = std::get_if<proto::peer::Candidate>(&data)) {
            ++candidates_received;
            if (auto parsed = rtc::Candidate::parse(c->candidate))
              session.add_remote_candidate(*parsed, now());
          }
        } else {
          seen.push_back(std::move(*m));
        }
      }
      // The session does no I/O of its own: it queues packets and events, and they have to be
      // drained until it hands back a Timeout, the time at which it next wants to be called.
      // Stopping earlier would leave packets unsent.
      for (;;) {
        auto out = session.poll_output();
        if (auto* t = std::get_if<rtc::Timeout>(&out)) {
          deadline_ = t->at;
          break;
        }
        if (auto* tx = std::get_if<rtc::Transmit>(&out)) {
          (void)socket_.send_to(tx->destination, tx->data);
        } else {
          auto& event = std::get<rtc::Event>(out);
          if (auto* opened = std::get_if<rtc::ChannelOpened>(&event))
            if (opened->label == "control") control = opened->id;
          // Only the channel that opened as "control" is read. A payload passes through the
          // reorder buffer first, so it may yield no message while an earlier number is missing,
          // or several once the gap closes.
          if (auto* message = std::get_if<rtc::ChannelMessage>(&event);
              message && control && message->id == *control) {
            auto read = proto::receive_to_viewer(
                reorder_, std::string_view(reinterpret_cast<const char*>(message->data.data()),
                                           message->data.size()));
            if (read)
              for (auto& m : *read) messages.push_back(std::move(m));
          }
        }
      }
      // The wait is cut to 20 ms even if the session's deadline is far off, say 500 ms, because
      // the signalling link and `done` are looked at only between waits.
      const auto wake = std::min(deadline_, now() + 20ms);
      if (auto d = channel_.second.recv_until(wake)) {
        (void)session.handle_input(rtc::Received{d->data, d->from, local_, d->at});
      }
      if (now() >= deadline_) session.handle_timeout(now());
    }
    return true;
  }

  static Instant now() { return std::chrono::steady_clock::now(); }

  rtc::Session session{rtc::Session::Role::offerer, {}, now()};
  // Empty until the channel has opened, which takes ICE, DTLS and SCTP to have succeeded; the
  // tests use it as the sign that the connection is up.
  std::optional<rtc::ChannelId> control;
  std::vector<proto::ToViewer> messages;  // received on "control", in order
  // The first message of that kind received so far.
  template <class M>
  std::optional<M> first() const {
    // Messages are not removed from the list, so when a kind has come more than once this keeps
    // giving the earliest.
    for (const auto& m : messages)
      if (auto* found = std::get_if<M>(&m)) return *found;
    return std::nullopt;
  }
  std::vector<proto::ServerToViewer> seen;
  int candidates_received = 0;
  bool candidate_sent = false;

 private:
  ScriptedViewer link_;
  UdpSocket socket_;
  proto::SocketAddress local_;
  std::pair<Sender<Datagram>, Receiver<Datagram>> channel_;
  StopFlag stop_ = make_stop_flag();
  proto::ReorderBuffer reorder_;
  Instant deadline_ = now();
};

// The server comes up in SetUp() but the host thread only in start(), which lets a test register
// codes or change the config in between. `number` and `public_key` hold real values only after
// start().
class HostConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::trusted_test_certificates();
    TestServer::Options options;
    options.tokens = {kToken};
    server.emplace(std::move(options));
    // The tests find these values again: 42, "Ana" and "Soporte Sur" in the prompt, and 7 as the
    // organisation that the enrolment test's code belongs to, which is what lets this account in
    // unasked there.
    server->set_account(kToken, 42, "Ana", "Soporte Sur", 7);
  }
  // Starts the host thread and waits for its number.
  void start(std::function<void(HostConfig&)> adjust = {}) {
    HostConfig config;
    config.server_url = server->url();
    config.server_keys = server->server_keys();
    config.relays = "ninguno";
    config.name = "caja-1";
    if (adjust) adjust(config);
    // Kept here because the config, key included, is moved into the host thread by the next
    // statement; the signature check needs the public half.
    public_key = config.device_key.public_key();
    inbox = spawn_host_thread(std::move(config), testing::recording_platform(record, false),
                              events.sink());
    auto online = events.next<host_event::Online>();
    ASSERT_TRUE(online);
    number = online->id;
  }
  void TearDown() override {
    if (inbox) {
      send_host_command(*inbox, host_command::Stop{});
      // A send that fails means the receiving end is gone, which is how the end of the host thread
      // is noticed. The message itself is only a probe.
      testing::wait_until([&] { return !inbox->send(host_inbox::SoundError{"fin"}); }, 3s);
    }
  }
  // The body of the first leg event from the device with that reason.
  std::optional<Json> leg_event(const std::string& reason, std::chrono::milliseconds limit = 5s) {
    return server->wait_event(
        [reason](const Json& e) {
          // value() falls back to "" when a key is absent, so events of other shapes simply fail
          // to match instead of throwing.
          return e.value("e", "") == "leg_event" && e.value("kind", "") == "device" &&
                 e.value("reason", "") == reason;
        },
        limit);
  }

  // Prompted, accepted, negotiated and connected up to its "control" channel; the leg.
  std::uint64_t bring_inside(Technician& tech) {
    // EXPECT with a plain return is used because gtest's ASSERT macros need a void function. A
    // failure before the leg is accepted comes back as leg 0, which callers check for.
    tech.connect(number, tech.session.fingerprint());
    auto prompt = events.next<host_event::Prompt>();
    EXPECT_TRUE(prompt);
    if (!prompt) return 0;
    send_host_command(*inbox, host_command::Answer{prompt->guest.leg, true});
    auto accepted = tech.next_of<to_viewer::ConnectAccepted>();
    EXPECT_TRUE(accepted);
    if (!accepted) return 0;
    tech.offer(accepted->leg);
    for (;;) {
      auto peer = tech.next_of<to_viewer::Peer>();
      EXPECT_TRUE(peer);
      if (!peer) return 0;
      auto data = proto::peer_msg_from_value(peer->data);
      if (auto* a = std::get_if<proto::peer::Answer>(&data)) {
        EXPECT_TRUE(tech.session.accept_answer(
            *rtc::parse_sdp(a->sdp, rtc::SessionDescription::Type::answer), Technician::now()));
        break;
      }
    }
    EXPECT_TRUE(tech.run_until(
        accepted->leg, [&] { return tech.control.has_value(); }, 15s));
    return accepted->leg;
  }

  std::optional<TestServer> server;
  testing::PlatformRecord record;
  testing::EventLog events;
  std::optional<HostSender> inbox;
  proto::Ed25519Public public_key{};
  std::uint32_t number = 0;
};

TEST_F(HostConnect, APromptedTechnicianGetsASignedAnswerAndConnects) {
  start();
  Technician tech(*server);
  const std::string fp = tech.session.fingerprint();
  const auto request = tech.connect(number, fp);

  auto prompt = events.next<host_event::Prompt>();
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->guest.name, "Ana");
  EXPECT_EQ(prompt->guest.org, "Soporte Sur");
  EXPECT_EQ(prompt->guest.uid, 42u);
  EXPECT_EQ(prompt->seconds, 60u);
  // Two progress messages arrive. The first is only taken out of the way; the second is the one
  // that says the person at the computer is being asked and carries the device's key.
  auto waiting = tech.next_of<to_viewer::ConnectProgress>();
  ASSERT_TRUE(waiting);
  waiting = tech.next_of<to_viewer::ConnectProgress>();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->waiting, proto::Waiting::Customer);
  EXPECT_EQ(waiting->device_key, proto::encode_public_key(public_key));

  send_host_command(*inbox, host_command::Answer{prompt->guest.leg, true});
  auto accepted = tech.next_of<to_viewer::ConnectAccepted>();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->request, request);
  EXPECT_EQ(events.next<host_event::PromptClosed>(), (host_event::PromptClosed{accepted->leg}));

  tech.offer(accepted->leg);
  std::optional<proto::peer::Answer> answer;
  // Candidates can overtake the answer, so they are handed over and counted here as well;
  // run_until() would not see them again.
  while (!answer) {
    auto peer = tech.next_of<to_viewer::Peer>();
    ASSERT_TRUE(peer);
    auto data = proto::peer_msg_from_value(peer->data);
    if (auto* a = std::get_if<proto::peer::Answer>(&data)) answer = *a;
    if (auto* c = std::get_if<proto::peer::Candidate>(&data)) {
      ++tech.candidates_received;
      tech.session.add_remote_candidate(*rtc::Candidate::parse(c->candidate), Technician::now());
    }
  }
  const auto answer_fp = proto::sdp_fingerprint(answer->sdp);
  ASSERT_TRUE(answer_fp);
  // The signature ties together accepted->sid, the fingerprint the technician announced and the
  // one inside the answer's SDP, under the device's key. An answer with its certificate swapped
  // would not verify.
  EXPECT_TRUE(proto::verify_answer(public_key, accepted->sid, fp, *answer_fp, answer->signature));
  ASSERT_TRUE(tech.session.accept_answer(
      *rtc::parse_sdp(answer->sdp, rtc::SessionDescription::Type::answer), Technician::now()));

  // Candidates both ways, then ICE, DTLS and the data channels over them.
  ASSERT_TRUE(tech.run_until(
      accepted->leg, [&] { return tech.control.has_value(); }, 15s));
  EXPECT_GE(tech.candidates_received, 1);
  EXPECT_TRUE(tech.session.connected());
  EXPECT_TRUE(server->wait_event(
      [](const Json& e) {
        return e.value("e", "") == "text" && e.value("kind", "") == "viewer" &&
               e.value("t", "") == "peer" && e.contains("body") &&
               e["body"]["data"].value("t", "") == "candidate";
      },
      1s))
      << "and the technician's went the other way";

  // Another technician asks: the one inside gets the join request, the server hears it waits.
  Technician second(*server);
  second.connect(number, second.session.fingerprint());
  using JoinRequest = proto::to_viewer::JoinRequest;
  ASSERT_TRUE(tech.run_until(
      accepted->leg, [&] { return tech.first<JoinRequest>().has_value(); }, 5s));
  const auto join = *tech.first<JoinRequest>();
  EXPECT_EQ(join.seconds, 60u);
  EXPECT_EQ(join.name, "Ana");
  (void)events.take();

  // The person at the computer puts the technician out: it is told why, and the request that
  // waited for it is put to the person at the computer instead.
  send_host_command(*inbox, host_command::Kick{accepted->leg});
  using End = proto::to_viewer::End;
  ASSERT_TRUE(tech.run_until(
      accepted->leg, [&] { return tech.first<End>().has_value(); }, 5s));
  EXPECT_EQ(tech.first<End>()->reason, "cut_by_customer");
  EXPECT_TRUE(leg_event("cut_by_customer"));
  // The request keeps its leg when the question passes from the technician to the person, so
  // join.join and the new prompt's leg are equal. Its seconds are only bounded by 60 because part
  // of the time may have been used up.
  auto prompt_now = events.next<host_event::Prompt>();
  ASSERT_TRUE(prompt_now);
  EXPECT_EQ(prompt_now->guest.leg, join.join);
  EXPECT_LE(prompt_now->seconds, 60u);
}

// A technician put out is let go cleanly: the host's session goes on after its SHUTDOWN until
// the technician's SHUTDOWN ACK has had its SHUTDOWN COMPLETE, so the technician's association
// ends at once instead of waiting out its retransmissions.
TEST_F(HostConnect, AKickedTechniciansAssociationEndsCleanly) {
  start();
  Technician tech(*server);
  const auto leg = bring_inside(tech);
  ASSERT_NE(leg, 0u);
  // Inside on the host's side too: its welcome has arrived.
  ASSERT_TRUE(tech.run_until(
      leg, [&] { return tech.first<proto::to_viewer::Participants>().has_value(); }, 5s));
  const auto kicked = std::chrono::steady_clock::now();
  send_host_command(*inbox, host_command::Kick{leg});
  ASSERT_TRUE(tech.run_until(
      leg, [&] { return tech.session.association_ended(); }, 3s))
      << "the technician never got its SHUTDOWN COMPLETE";
  EXPECT_LT(std::chrono::steady_clock::now() - kicked, 1500ms);
  using End = proto::to_viewer::End;
  ASSERT_TRUE(tech.first<End>());
  EXPECT_EQ(tech.first<End>()->reason, "cut_by_customer");
}

TEST_F(HostConnect, AnOfferWithAnotherFingerprintIsRefused) {
  start();
  Technician tech(*server);
  tech.connect(number, "sha-256 AB:CD:EF");  // not the certificate the offer will carry
  // The mismatch does not stop the prompt or the acceptance: the announced fingerprint can only be
  // compared once an offer arrives.
  auto prompt = events.next<host_event::Prompt>();
  ASSERT_TRUE(prompt);
  send_host_command(*inbox, host_command::Answer{prompt->guest.leg, true});
  auto accepted = tech.next_of<to_viewer::ConnectAccepted>();
  ASSERT_TRUE(accepted);
  tech.offer(accepted->leg);
  // The first peer message must already be the refusal, so an answer or a candidate sent ahead of
  // it would fail the comparison.
  auto peer = tech.next_of<to_viewer::Peer>();
  ASSERT_TRUE(peer);
  EXPECT_EQ(proto::peer_msg_from_value(peer->data),
            proto::PeerMsg(proto::peer::Refused{"la huella de la oferta no es la del pase"}));
  EXPECT_TRUE(leg_event("failed"));
  auto end = tech.next_of<to_viewer::End>();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->leg, accepted->leg);
}

TEST_F(HostConnect, AfterEnrolmentTheOrganisationEntersWithoutAsking) {
  testing::TempDir folder;
  server->add_enrolment_code("ALTA-SUR-1", 7, "Soporte Sur");
  ASSERT_TRUE(store_enrolment_code(folder.path(), "ALTA-SUR-1"));
  start([&](HostConfig& c) { c.enrolment_folder = folder.path(); });
  std::optional<host_event::Enrolment> enrolled;
  while (auto e = events.next<host_event::Enrolment>(5s)) {
    if (e->enrolled) {
      enrolled = e;
      break;
    }
  }
  ASSERT_TRUE(enrolled);
  EXPECT_EQ(enrolled->enrolled->org_id, 7u);
  EXPECT_EQ(read_enrolment(folder.path()), enrolled->enrolled) << "reported once stored";

  Technician tech(*server);
  tech.connect(number, tech.session.fingerprint());
  auto accepted = tech.next_of<to_viewer::ConnectAccepted>();
  ASSERT_TRUE(accepted);
  auto answer = server->wait_received("connect_answer", "device");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["accepted_by"], "permission");
  EXPECT_FALSE(events.next<host_event::Prompt>(200ms)) << "nobody was asked";
}

TEST_F(HostConnect, StopAnswersWaitingRequestsAndEndsTechnicians) {
  start();
  Technician inside(*server);
  const auto leg = bring_inside(inside);
  ASSERT_NE(leg, 0u);
  Technician waiting(*server);
  waiting.connect(number, waiting.session.fingerprint());
  auto pending = waiting.next_of<to_viewer::ConnectProgress>();
  ASSERT_TRUE(pending);
  // The second one waits for the technician inside.
  ASSERT_TRUE(server->wait_received("connect_pending", "device"));
  ASSERT_TRUE(server->wait_event(
      [](const Json& e) {
        return e.value("e", "") == "text" && e.value("t", "") == "connect_pending" &&
               e.contains("body") && e["body"].value("waiting", "") == "technicians";
      },
      5s));

  // ... and that technician is asked.
  using JoinRequest = proto::to_viewer::JoinRequest;
  ASSERT_TRUE(inside.run_until(
      leg, [&] { return inside.first<JoinRequest>().has_value(); }, 3s));
  EXPECT_EQ(*inside.first<JoinRequest>(),
            (JoinRequest{pending->leg, 42, "Ana", "Soporte Sur", 0, 60}));
  (void)events.take();

  const auto stopped = std::chrono::steady_clock::now();
  send_host_command(*inbox, host_command::Stop{});
  using End = proto::to_viewer::End;
  ASSERT_TRUE(inside.run_until(
      leg, [&] { return inside.first<End>().has_value(); }, 3s));
  EXPECT_EQ(inside.first<End>()->reason, "device_closed");
  // The one still waiting never had its leg accepted, so it hears ConnectRefused, while the one
  // inside gets End over its control channel.
  auto refused = waiting.next_of<to_viewer::ConnectRefused>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, "rejected");
  EXPECT_TRUE(leg_event("device_closed"));
  EXPECT_TRUE(testing::wait_until([&] { return !inbox->send(host_inbox::SoundError{"fin"}); }, 3s));
  const auto took = std::chrono::steady_clock::now() - stopped;
  // The lower bound matters as much as the upper: a thread that quit at once could leave the End
  // message unsent.
  EXPECT_GE(took, 250ms) << "the end messages are given time to leave";
  EXPECT_LT(took, 1500ms);
  EXPECT_FALSE(events.next<host_event::PromptClosed>(100ms)) << "no PromptClosed at shutdown";
  // Leaves TearDown() nothing to stop, since the thread has already gone.
  inbox.reset();
}

}  // namespace
}  // namespace tarvix::core::host
