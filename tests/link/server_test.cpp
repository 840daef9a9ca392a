// The test server's side of the device's and the viewer's conversations, driven by a scripted
// device and a scripted viewer over real TLS links.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>

#include "proto/signal.hpp"
#include "proto/signed.hpp"
#include "tests/support/link_script.hpp"
#include "tests/support/link_server.hpp"
#include "tests/support/net_coturn.hpp"
#include "tests/support/signal_keys.hpp"
#include "tests/support/signal_openssl.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace to_device = proto::server_to_device;
namespace to_viewer = proto::server_to_viewer;
namespace from_device = proto::device_to_server;
namespace from_viewer = proto::viewer_to_server;

// Has the length of a real SHA-256 fingerprint, 32 bytes, but belongs to no certificate here. The
// tests only check that it comes back unchanged in the ticket and is covered by the device's
// signature.
constexpr const char* kFingerprint =
    "sha-256 0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:"
    "B5:C6:D7:E8:F9";

// Unix time in whole seconds, the unit of a ticket's iat and exp. verify_ticket takes the time as
// an argument, so a test can check the same ticket at another moment by adding to this.
std::uint64_t now() {
  return static_cast<std::uint64_t>(std::time(nullptr));
}

// Holds no server: each test builds its own, because the tokens and relay settings differ and the
// recorded events must belong to that test alone.
class ServerTalk : public ::testing::Test {
 protected:
  // Runs before the test's body, and so before any TestServer or scripted link exists.
  void SetUp() override { trusted_test_certificates(); }

  // A device signed in and a viewer welcomed, the viewer asking for the device.
  struct Pair {
    ScriptedDevice device;
    ScriptedViewer viewer;
    std::uint32_t number = 0;
    std::uint64_t request = 0;
    // Only builds the two ends. Signing in is left to start() or to the test itself, since some
    // tests need the welcome or their own viewer number.
    Pair(TestServer& server, const std::string& token)
        : device(server, "caja-7"), viewer(server, token) {}
  };
  // Returns nothing because ASSERT_* can only leave a void function; the results go into the pair.
  // A failed step leaves request at 0 and ends this function, not the test that called it.
  static void start(Pair& p) {
    auto number = p.device.sign_in();
    ASSERT_TRUE(number);
    p.number = *number;
    ASSERT_TRUE(p.viewer.sign_in());
    p.request = p.viewer.connect(p.number, kFingerprint);
  }
};

TEST_F(ServerTalk, ConnectRequestIsTicketedAnsweredAcceptedAndRelayed) {
  // The token's fields are separated by colons. This one signs in with "testigo" and shows up
  // below as uid 42, uname "Ana Peña", oname "Soporte Sur" and oid 7.
  TestServer server({.tokens = {"testigo:42:Ana Peña:Soporte Sur:7"},
                     .turn_secret = "secreto-turn",
                     .turn_relay = "relay.test"});
  // The server's identity is fixed by the test seed, so its public key can be worked out here
  // independently. The lambda copies the decoded hex into the fixed-size seed type.
  EXPECT_EQ(server.server_key_text(), proto::encode_public_key(proto::ed25519_public_of([] {
              proto::Ed25519Seed seed;
              auto bytes = from_hex(TEST_SERVER_SEED_HEX);
              std::copy(bytes.begin(), bytes.end(), seed.begin());
              return seed;
            }())));
  Pair p(server, "testigo");
  auto number = p.device.sign_in();
  ASSERT_TRUE(number);
  // The number given here is the viewer's own and has to come back as vdev in the ticket.
  auto welcome = p.viewer.sign_in(555000111);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->user, (proto::UserInfo{"Ana Peña", "Soporte Sur"}));
  EXPECT_EQ(welcome->ice.relay, "relay.test");
  // The credentials depend on the secret, the user's id and the expiry. Taking the expiry from the
  // welcome lets the test calculate the same pair without having to match the server's clock.
  auto [user, password] =
      rest_credentials("secreto-turn", "42", static_cast<std::int64_t>(welcome->ice.expires));
  EXPECT_EQ(welcome->ice.username, user);
  EXPECT_EQ(welcome->ice.password, password);
  // The last argument is the resume text, which the server has to hand to the device unchanged.
  const std::uint64_t request = p.viewer.connect(*number, kFingerprint, "prueba-de-vuelta");

  // The viewer hears that the device is being asked, with the device's key and name.
  auto progress = p.viewer.next<to_viewer::ConnectProgress>();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->request, request);
  EXPECT_EQ(progress->waiting, proto::Waiting::Device);
  EXPECT_EQ(progress->device_name, "caja-7");
  EXPECT_EQ(progress->device_key, proto::encode_public_key(p.device.key.public_key()));

  // The device gets a ticket signed with the server's key, for it and this technician.
  auto ask = p.device.next<to_device::ConnectRequest>();
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->leg, progress->leg);
  EXPECT_EQ(ask->resume, "prueba-de-vuelta");
  // Checked as the device would do it: against the server's keys, its own number and the present
  // time. The fields are compared only after this has succeeded.
  auto ticket = proto::verify_ticket(ask->ticket, server.server_keys(), *number, now());
  ASSERT_TRUE(ticket) << proto::ticket_error_text(ticket.error());
  EXPECT_EQ(ticket->typ, "connect");
  EXPECT_EQ(ticket->kid, 1u);
  EXPECT_EQ(ticket->dev, *number);
  EXPECT_EQ(ticket->vdev, 555000111u);
  EXPECT_EQ(ticket->uid, 42u);
  EXPECT_EQ(ticket->uname, "Ana Peña");
  EXPECT_EQ(ticket->oid, 7u);
  EXPECT_EQ(ticket->oname, "Soporte Sur");
  EXPECT_EQ(ticket->fp, kFingerprint);
  // The server runs on this machine's clock and made the ticket earlier, so iat may equal the
  // present second but not exceed it.
  EXPECT_LE(ticket->iat, now());
  EXPECT_GT(ticket->exp, now());
  auto seen = server.wait_event("connect_request");
  ASSERT_TRUE(seen);
  // The server's record has to show the very ticket the device received, so that tests may rely on
  // the recorded events.
  EXPECT_EQ((*seen)["ticket"], ask->ticket);
  EXPECT_EQ((*seen)["sid"], ticket->sid);

  // Pending and answer go back to the viewer; the acceptance carries the leg, sid and relay.
  p.device.send(from_device::ConnectPending{ask->leg, proto::Waiting::Customer});
  auto waiting = p.viewer.next<to_viewer::ConnectProgress>();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->waiting, proto::Waiting::Customer);
  p.device.send(from_device::ConnectAnswer{ask->leg, proto::ConnectResult::Accepted,
                                           proto::AcceptedBy::customer()});
  auto accepted = p.viewer.next<to_viewer::ConnectAccepted>();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->request, request);
  EXPECT_EQ(accepted->leg, ask->leg);
  EXPECT_EQ(accepted->sid, ticket->sid);
  EXPECT_EQ(accepted->ice.relay, "relay.test");
  // The acceptance carries an expiry of its own, so its password is calculated again and not
  // compared with the welcome's.
  EXPECT_EQ(accepted->ice.password,
            rest_credentials("secreto-turn", "42", static_cast<std::int64_t>(accepted->ice.expires))
                .second);
  EXPECT_TRUE(server.wait_event("connect_accepted"));

  // Offer one way, signed answer and candidates the other, unchanged.
  p.viewer.send(from_viewer::Peer{ask->leg, proto::peer_msg_to_value(proto::peer::Offer{"v=0 o"})});
  auto offer = p.device.next<to_device::Peer>();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->leg, ask->leg);
  // Decodes the value and compares messages, so the test does not depend on how the JSON is laid
  // out.
  EXPECT_EQ(proto::peer_msg_from_value(offer->data), proto::PeerMsg{proto::peer::Offer{"v=0 o"}});
  const std::string answer_fp = "sha-256 AA:BB";
  // The answer is signed for this ticket. The check further down ties the signature to the session
  // id, the viewer's fingerprint and the device's, so changing any of them would make it fail.
  p.device.send(from_device::Peer{
      ask->leg, proto::peer_msg_to_value(p.device.answer_for(*ticket, "v=0 a", answer_fp))});
  p.device.send(from_device::Peer{ask->leg, proto::peer_msg_to_value(proto::peer::Candidate{
                                                "candidate:1 1 udp 1 a 2 typ host"})});
  // The device sent the answer before the candidate, and they are read in that order.
  auto answer = p.viewer.next<to_viewer::Peer>();
  ASSERT_TRUE(answer);
  // Kept in a variable because get_if returns a pointer into it, which is used below.
  const proto::PeerMsg answer_msg = proto::peer_msg_from_value(answer->data);
  auto* signed_answer = std::get_if<proto::peer::Answer>(&answer_msg);
  ASSERT_NE(signed_answer, nullptr);
  // Uses the key the viewer was shown in the progress message, since that is what a viewer has for
  // recognising the device.
  EXPECT_TRUE(proto::verify_answer(*proto::parse_public_key(progress->device_key), accepted->sid,
                                   kFingerprint, answer_fp, signed_answer->signature));
  auto candidate = p.viewer.next<to_viewer::Peer>();
  ASSERT_TRUE(candidate);
  EXPECT_EQ(proto::peer_msg_from_value(candidate->data),
            proto::PeerMsg{proto::peer::Candidate{"candidate:1 1 udp 1 a 2 typ host"}});
  // Three are the offer, the answer and the candidate. The server's events reach the test
  // separately from the messages, so the count may lag behind and is waited for.
  EXPECT_TRUE(wait_until([&] { return server.events("relayed").size() == 3; }, 5s));

  // Leg events are recorded; the viewer's "ended" ends the device's side with its reason.
  p.viewer.send(from_viewer::LegEvent{ask->leg, proto::LegEvent::Connected, "directa_local", {}});
  auto connected = server.wait_event("leg_event");
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["kind"], "viewer");
  EXPECT_EQ((*connected)["event"], "connected");
  EXPECT_EQ((*connected)["path"], "directa_local");
  p.viewer.send(from_viewer::LegEvent{ask->leg, proto::LegEvent::Ended, {}, "viewer_left"});
  // Receiving this shows that the server has already ended the leg, so the message sent next
  // cannot slip through before the end.
  auto end = p.device.next<to_device::End>();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (to_device::End{ask->leg, "viewer_left"}));
  // A peer message for the ended leg goes nowhere.
  p.device.send(from_device::Peer{ask->leg, proto::peer_msg_to_value(proto::peer::Refused{"x"})});
  EXPECT_TRUE(server.wait_event("ignored"));
}

TEST_F(ServerTalk, RefusalsDelaysCancelsAndLostDevices) {
  TestServer server({.tokens = {"testigo"}});
  // Scripted refusal, then a device that is not there, then the device's own "busy".
  server.refuse_next_connect("rate_limited");
  Pair p(server, "testigo");
  // Sends the connect request that the refusal set above is waiting for. It is spent on that one,
  // and the requests that follow get their own outcomes.
  start(p);
  auto refused = p.viewer.next<to_viewer::ConnectRefused>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (to_viewer::ConnectRefused{p.request, "rate_limited"}));

  // The next number has not been given out yet. It is the one the second device gets at the end of
  // this test.
  auto nobody = p.viewer.connect(p.number + 1, kFingerprint);
  refused = p.viewer.next<to_viewer::ConnectRefused>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (to_viewer::ConnectRefused{nobody, "offline"}));

  auto busy = p.viewer.connect(p.number, kFingerprint);
  // The two refused requests must not have reached the device. If one had, this could return it,
  // and the refusal below would not carry the number in busy.
  auto ask = p.device.next<to_device::ConnectRequest>();
  ASSERT_TRUE(ask);
  p.device.send(from_device::ConnectAnswer{ask->leg, proto::ConnectResult::Busy, {}});
  refused = p.viewer.next<to_viewer::ConnectRefused>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (to_viewer::ConnectRefused{busy, "busy"}));

  // A delayed request reaches the device no sooner; the viewer's cancel ends it there.
  // (The viewer is shown another key, as after a device's key change.)
  server.connect_rule({{"delay_ms", 400}, {"device_key", "otra-clave"}});
  // Taken before the request is sent, so the measured time includes the whole delay and can only
  // be longer than 400 ms.
  const auto asked = std::chrono::steady_clock::now();
  auto later = p.viewer.connect(p.number, kFingerprint);
  ask = p.device.next<to_device::ConnectRequest>();
  ASSERT_TRUE(ask);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 400ms);
  auto shown = p.viewer.next<to_viewer::ConnectProgress>();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->device_key, "otra-clave");
  // The viewer cancels by its own request number, while the device is told by leg; the server has
  // to translate one into the other.
  p.viewer.send(from_viewer::Cancel{later});
  auto end = p.device.next<to_device::End>();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (to_device::End{ask->leg, "cancelled"}));
  // The answer to a cancelled leg is dropped.
  p.device.send(from_device::ConnectAnswer{ask->leg, proto::ConnectResult::Accepted,
                                           proto::AcceptedBy::customer()});
  // Looks at the type of the dropped message too, so that another ignored message does not count.
  // value() with a default keeps events without these fields from throwing.
  EXPECT_TRUE(server.wait_event([](const Json& e) {
    return e.value("e", "") == "ignored" && e.value("t", "") == "connect_answer";
  }));

  // A request cancelled while the server holds it back never reaches the device.
  server.delay_next_connect(300);
  // Cancelled at once, without waiting for any reply, so that the cancel arrives within the 300 ms
  // for which the request is held.
  auto withdrawn = p.viewer.connect(p.number, kFingerprint);
  p.viewer.send(from_viewer::Cancel{withdrawn});
  // Matches the request number because the earlier cancel may have left an event of the same name.
  // The default is 0ull so that the number is read as 64 bits.
  ASSERT_TRUE(server.wait_event([&](const Json& e) {
    return e.value("e", "") == "cancelled" && e.value("request", 0ull) == withdrawn;
  }));
  // Waits for 600 ms, longer than the 300 ms hold, so a request that was merely late would still
  // be noticed.
  EXPECT_FALSE(p.device.next<to_device::ConnectRequest>(600ms));

  // A device that goes while a request waits: the viewer is told it is offline.
  auto lost = p.viewer.connect(p.number, kFingerprint);
  // The request has to have arrived before the connection is cut; otherwise this would only repeat
  // the case of a device that is not there.
  ASSERT_TRUE(p.device.next<to_device::ConnectRequest>());
  // Only one device has connected so far, so filtering by kind is enough to find its connection.
  // The event's id is what the reset command needs.
  auto open = server.wait_event(
      [](const Json& e) { return e.value("e", "") == "open" && e.value("kind", "") == "device"; });
  ASSERT_TRUE(open);
  server.command({{"c", "reset"}, {"id", (*open)["id"]}});
  refused = p.viewer.next<to_viewer::ConnectRefused>();
  ASSERT_TRUE(refused);
  // The same reason as for a number nobody has: the viewer is not told whether the device left or
  // was never there.
  EXPECT_EQ(*refused, (to_viewer::ConnectRefused{lost, "offline"}));

  // A new key gets the next number. The server's end of a leg reaches both sides.
  Pair q(server, "testigo");
  start(q);
  // Numbers follow the order of first sign-in, so this is the number that was refused as offline
  // above.
  EXPECT_EQ(q.number, p.number + 1);
  ask = q.device.next<to_device::ConnectRequest>();
  ASSERT_TRUE(ask);
  q.device.send(from_device::ConnectAnswer{ask->leg, proto::ConnectResult::Accepted,
                                           proto::AcceptedBy::permission()});
  // The leg has to be accepted before the server ends it, since this part is about a running
  // session and not a waiting request.
  ASSERT_TRUE(q.viewer.next<to_viewer::ConnectAccepted>());
  server.end_leg(ask->leg, "disabled");
  auto device_end = q.device.next<to_device::End>();
  ASSERT_TRUE(device_end);
  EXPECT_EQ(*device_end, (to_device::End{ask->leg, "disabled"}));
  auto viewer_end = q.viewer.next<to_viewer::End>();
  ASSERT_TRUE(viewer_end);
  EXPECT_EQ(*viewer_end, (to_viewer::End{ask->leg, "disabled"}));
}

TEST_F(ServerTalk, TwoTechniciansOnOneDeviceEachGetTheirOwnLeg) {
  // Different user ids, 1 and 2, let the tickets and the acceptance below tell the two technicians
  // apart.
  TestServer server({.tokens = {"ana:1:Ana:Sur", "luis:2:Luis:Sur"}});
  ScriptedDevice device(server);
  ASSERT_TRUE(device.sign_in());
  ScriptedViewer ana(server, "ana"), luis(server, "luis");
  ASSERT_TRUE(ana.sign_in());
  ASSERT_TRUE(luis.sign_in());
  ana.connect(device.number, kFingerprint);
  auto first = device.next<to_device::ConnectRequest>();
  ASSERT_TRUE(first);
  device.accept(first->leg);
  ASSERT_TRUE(ana.next<to_viewer::ConnectAccepted>());
  // The second waits for the technician inside, who lets him in.
  luis.connect(device.number, kFingerprint);
  auto second = device.next<to_device::ConnectRequest>();
  ASSERT_TRUE(second);
  EXPECT_NE(second->leg, first->leg);
  // The uid in the ticket is how the device knows that this request is from Luis and not a second
  // one from Ana.
  EXPECT_EQ(device.check(*second)->uid, 2u);
  device.send(from_device::ConnectPending{second->leg, proto::Waiting::Technicians});
  auto waiting = luis.next<to_viewer::ConnectProgress>(2s);
  // The server first reports that the device is being asked, so those messages are passed over. A
  // timeout leaves waiting empty, which ends the loop and fails the assertion after it.
  while (waiting && waiting->waiting == proto::Waiting::Device)
    waiting = luis.next<to_viewer::ConnectProgress>(2s);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->waiting, proto::Waiting::Technicians);
  // The 1 is Ana's user id: she is the one who let him in.
  device.send(from_device::ConnectAnswer{second->leg, proto::ConnectResult::Accepted,
                                         proto::AcceptedBy::technician(1)});
  ASSERT_TRUE(luis.next<to_viewer::ConnectAccepted>());

  // Each leg's messages reach only its own technician; a viewer cannot speak on another's leg.
  const auto candidate = [](const std::string& c) {
    return proto::peer_msg_to_value(proto::peer::Candidate{c});
  };
  // The later leg is written to first, so a server that matched messages to viewers by order
  // instead of by leg would mix them up.
  device.send(from_device::Peer{second->leg, candidate("para-luis")});
  device.send(from_device::Peer{first->leg, candidate("para-ana")});
  auto to_luis = luis.next<to_viewer::Peer>();
  auto to_ana = ana.next<to_viewer::Peer>();
  ASSERT_TRUE(to_luis);
  ASSERT_TRUE(to_ana);
  EXPECT_EQ(to_luis->leg, second->leg);
  EXPECT_EQ(proto::peer_msg_from_value(to_ana->data),
            proto::PeerMsg{proto::peer::Candidate{"para-ana"}});
  luis.send(from_viewer::Peer{first->leg, candidate("intruso")});
  // Waiting for the server to have dropped the message gives the silence checked next its meaning:
  // by then the message has been dealt with and is not just on its way.
  EXPECT_TRUE(server.wait_event(
      [](const Json& e) { return e.value("e", "") == "ignored" && e.value("t", "") == "peer"; }));
  EXPECT_FALSE(device.next<to_device::Peer>(300ms));
}

TEST_F(ServerTalk, TicketRulesMakeEveryTicketFault) {
  TestServer server({.tokens = {"testigo"}});
  Pair p(server, "testigo");
  auto number = p.device.sign_in();
  ASSERT_TRUE(number);
  ASSERT_TRUE(p.viewer.sign_in());
  // A working key that is not the server's, so the ticket is well formed and signed, and only the
  // signature check can refuse it.
  const std::string other_seed(TEST_RELEASE_SEED_HEX);
  // A rule changes how the server makes the next ticket; no error means that it has to verify. The
  // device is the number it is checked for, which stays the same: for OtherDevice it is the ticket
  // that names number + 1.
  struct Case {
    Json rule;
    std::optional<proto::TicketError> error;
    std::uint32_t device;
  } cases[] = {
      {Json::object(), std::nullopt, *number},
      {{{"ticket", {{"exp_from_now", -100}}}}, proto::TicketError::Expired, *number},
      {{{"ticket", {{"iat_from_now", 40}}}}, proto::TicketError::Expired, *number},
      {{{"ticket", {{"kid", 9}}}}, proto::TicketError::UnknownKey, *number},
      {{{"ticket_seed", other_seed}}, proto::TicketError::BadSignature, *number},
      {{{"ticket", {{"typ", "Connect"}}}}, proto::TicketError::Unsupported, *number},
      {{{"ticket", {{"dev", *number + 1}}}}, proto::TicketError::OtherDevice, *number},
      {{{"ticket", {{"uid", nullptr}}}}, proto::TicketError::Malformed, *number},
      {{{"ticket_text", "no-es-un-pase"}}, proto::TicketError::Malformed, *number},
  };
  for (const auto& c : cases) {
    // The rows share the same assertions, so the rule is printed to show which one failed.
    SCOPED_TRACE(c.rule.dump());
    server.connect_rule(c.rule);
    p.viewer.connect(*number, kFingerprint);
    auto ask = p.device.next<to_device::ConnectRequest>();
    ASSERT_TRUE(ask);
    // With exp_from_now at -100 the ticket ended 100 s ago, and with iat_from_now at 40 it starts
    // 40 s from now. Both give Expired, so that error means outside its time and not only too old.
    auto ticket = proto::verify_ticket(ask->ticket, server.server_keys(), c.device, now());
    if (c.error) {
      ASSERT_FALSE(ticket);
      EXPECT_EQ(ticket.error(), *c.error);
    } else {
      EXPECT_TRUE(ticket);
    }
  }

  // The server's clock, 1000 s ahead, dates the tickets; by the local clock they are early.
  server.set_clock_offset(1000);
  // No new rule is set, and a good ticket is expected although the last row replaced its text. The
  // test therefore relies on a rule being used up by a single connect.
  p.viewer.connect(*number, kFingerprint);
  auto ask = p.device.next<to_device::ConnectRequest>();
  ASSERT_TRUE(ask);
  EXPECT_TRUE(proto::verify_ticket(ask->ticket, server.server_keys(), *number, now() + 1000));
  // The ticket is the one that has just verified; only the time differs. By the local clock it was
  // issued about 1000 s in the future.
  auto early = proto::verify_ticket(ask->ticket, server.server_keys(), *number, now());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), proto::TicketError::Expired);
}

TEST_F(ServerTalk, EnrolmentCodesEnrolOnceAndMakeTicketsUnattended) {
  // The 77 at the end is the technician's organisation. It has to equal the one given with the
  // enrolment code, or the ticket below would not be unattended.
  TestServer server({.tokens = {"testigo:5:Luis:Taller:77"}});
  server.add_enrolment_code("ABCDEF234567", 77, "Taller", "Caja");
  server.refuse_enrolment_code("ZZZZZZ222222", "expired_code");
  // Two devices are needed because a code that has been used must also be refused to somebody
  // else.
  ScriptedDevice first(server), second(server);
  auto number = first.sign_in();
  ASSERT_TRUE(number);
  ASSERT_TRUE(second.sign_in());

  // Lower case and groups are the same code; the enrolment is the registered one.
  first.send(from_device::Enroll{"abcd ef23-4567"});
  auto enrolled = first.next<to_device::Enrolled>();
  ASSERT_TRUE(enrolled);
  EXPECT_EQ(*enrolled, (to_device::Enrolled{77, "Taller", "Caja"}));
  // The order matters: the first row expects used_code only because the other device has enrolled
  // with that code above. The last code was never registered with the server.
  struct Case {
    std::string code, reason;
  } cases[] = {{"ABCDEF234567", "used_code"},
               {"ZZZZZZ222222", "expired_code"},
               {"234567234567", "invalid_code"}};
  for (const auto& c : cases) {
    second.send(from_device::Enroll{c.code});
    auto refused = second.next<to_device::EnrollRefused>();
    ASSERT_TRUE(refused) << c.code;
    EXPECT_EQ(refused->reason, c.reason);
  }

  // A technician of the same organisation gets an unattended ticket for the enrolled device.
  ScriptedViewer viewer(server, "testigo");
  ASSERT_TRUE(viewer.sign_in());
  // The first device is the one asked. The second was refused each time and is still not enrolled.
  viewer.connect(*number, kFingerprint);
  auto ask = first.next<to_device::ConnectRequest>();
  ASSERT_TRUE(ask);
  auto ticket = first.check(*ask);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->typ, "unattended");
  EXPECT_EQ(ticket->oid, 77u);

  // The device's own removal is confirmed, and later tickets need consent again.
  first.send(from_device::Unenroll{});
  // Waited for before the next connect, so that the server no longer counts the device as enrolled
  // when it makes that ticket.
  auto removed = first.next<to_device::Unenrolled>();
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->reason, "device");
  viewer.connect(*number, kFingerprint);
  ask = first.next<to_device::ConnectRequest>();
  ASSERT_TRUE(ask);
  ticket = first.check(*ask);
  ASSERT_TRUE(ticket);
  // Removing the enrolment changes only the kind of ticket; the device keeps its number and can
  // still be asked.
  EXPECT_EQ(ticket->typ, "connect");
}

TEST_F(ServerTalk, UpdateChecksRollbacksAndUpdateRequired) {
  TestServer server({.tokens = {"testigo"}});
  ScriptedDevice device(server);
  ASSERT_TRUE(device.sign_in());
  device.send(from_device::CheckUpdate{"x64"});
  // With nothing published the server still answers, naming the stable channel and leaving the
  // other two fields empty, so a device need not wait for a timeout.
  auto none = device.next<to_device::Update>();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (to_device::Update{"stable", std::nullopt, std::nullopt}));
  server.set_update("beta", "MANIFIESTO.FIRMA", "/descargas/tarvix-0.2.0.exe");
  device.send(from_device::CheckUpdate{"x64"});
  auto update = device.next<to_device::Update>();
  ASSERT_TRUE(update);
  EXPECT_EQ(*update,
            (to_device::Update{"beta", "MANIFIESTO.FIRMA", "/descargas/tarvix-0.2.0.exe"}));
  // One event for each of the two questions. The second may be recorded after its answer has
  // arrived, hence the wait.
  EXPECT_TRUE(wait_until([&] { return server.events("check_update").size() == 2; }, 5s));

  device.send(from_device::RolledBack{"0.2.0", "no arranca"});
  // The test reads no reply to this report; the server's record is what shows that it arrived.
  auto rolled = server.wait_event("rolled_back");
  ASSERT_TRUE(rolled);
  EXPECT_EQ((*rolled)["version"], "0.2.0");
  EXPECT_EQ((*rolled)["reason"], "no arranca");

  // The device is the only one connected, so no filter by kind is needed. The id directs the error
  // at this connection alone.
  auto open = server.wait_event("open");
  ASSERT_TRUE(open);
  server.send_update_required((*open)["id"]);
  auto error = device.next<to_device::Error>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "update_required");

  // Standing form: every later hello of either kind gets the error instead of a greeting.
  server.command({{"c", "error"}, {"code", "update_required"}, {"message", "actualice"}});
  ScriptedViewer viewer(server, "testigo");
  // Waits only for the link. sign_in() would expect a welcome, and here the error takes its place,
  // so the hello is sent by hand.
  ASSERT_TRUE(viewer.up());
  viewer.send(from_viewer::Hello{1, "0.1.14", proto::Platform::Windows, 0});
  auto refused = viewer.next<to_viewer::Error>();
  ASSERT_TRUE(refused);
  // Both texts come from the command above and have to arrive unchanged.
  EXPECT_EQ(*refused, (to_viewer::Error{"update_required", "actualice"}));
}

}  // namespace
}  // namespace tarvix::testing

namespace tarvix::testing {
namespace {

// Uses no fixture because neither a device nor a viewer connects; everything goes through the
// server's control commands.
TEST(ServerControl, CommandsWithWrongValuesAreRefusedAndTheServerGoesOn) {
  TestServer server;
  // Covers text where a number belongs, a number where an object belongs, a seed that is too
  // short, a leg that does not exist and an unknown command. Json is still visible because both
  // unnamed namespaces in the file are the same one.
  const Json bad[] = {
      {{"c", "delay"}, {"ms", "mucho"}},
      {{"c", "connect_rule"}, {"ticket", 5}},
      {{"c", "connect_rule"}, {"ticket", {{"exp_from_now", "ayer"}}}},
      {{"c", "connect_rule"}, {"ticket_seed", "abcd"}},
      {{"c", "end"}, {"leg", 99}},
      {{"c", "send"}, {"id", "uno"}, {"text", "x"}},
      {{"c", "no_existe"}},
  };
  // Each bad command has to be answered with an error event. A server that stopped at the first
  // would fail the rows after it.
  for (const auto& c : bad) EXPECT_EQ(server.command(c).value("e", ""), "error") << c.dump();
  // A correct command after all the bad ones shows that the server is still running and answers
  // with the same key as before.
  EXPECT_EQ(server.command({{"c", "server_key"}}).value("public_key", ""),
            server.server_key_text());
}

}  // namespace
}  // namespace tarvix::testing
