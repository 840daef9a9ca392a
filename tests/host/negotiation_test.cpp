// The offer of an admitted technician on the host's state: the fingerprint checked against the
// ticket before any session exists, the answer signed over the transcript, the refusals, the
// test limits and the candidates both ways.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "core/host/admission.hpp"
#include "core/host/negotiation.hpp"
#include "proto/fingerprint.hpp"
#include "proto/json.hpp"
#include "rtc/session.hpp"
#include "tests/support/host1_bench.hpp"
#include "tests/support/host2_log.hpp"

namespace tarvix::core::host {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Host = testing::WelcomedHost;

// A technician's side: its session offers as the viewer's does.
struct Viewer {
  // Both channels have to exist before create_offer runs, because the offer describes the session
  // as it stands at that moment.
  rtc::Session session{rtc::Session::Role::offerer, {}, Clock::now()};
  std::string offer;
  Viewer() {
    session.create_channel("control", rtc::reliable_channel(false));
    session.create_channel("files", rtc::reliable_channel(true));
    offer = session.create_offer().to_text();
  }
  const std::string& fp() const { return session.fingerprint(); }
};

// The session id and name are fixed because the tests look for them again: "sesion-7" goes into
// the signature check and "Ana" into the log lines. The fingerprint is stored exactly as given,
// malformed or not.
proto::Ticket ticket_for(const std::string& fp) {
  proto::Ticket t;
  t.typ = "connect";
  t.sid = "sesion-7";
  t.uid = 42;
  t.uname = "Ana";
  t.fp = fp;
  return t;
}

// Sends the SDP in by the same entry point as a message from the server, at the host's fixed start
// time. The leg must have been admitted before, or the offer is dropped.
void offer(Host& h, std::uint64_t leg, const std::string& sdp) {
  handle_server_message(
      h.state(),
      proto::server_to_device::Peer{leg, proto::peer_msg_to_value(proto::peer::Offer{sdp})},
      h.t0());
}

std::string lower_hex(std::string fp) {
  // The parameter is an unsigned char because std::tolower is undefined for negative values, which
  // a plain char can hold.
  std::ranges::transform(fp, fp.begin(), [](unsigned char c) { return std::tolower(c); });
  return fp;
}

// The SDP with one more fingerprint line after every media line.
std::string with_fingerprint_in_every_media(const std::string& sdp, const std::string& fp) {
  std::string out;
  std::size_t from = 0;
  while (from < sdp.size()) {
    auto end = sdp.find('\n', from);
    // A last line without a newline runs to the end of the text; from then becomes the size and
    // the loop stops.
    if (end == std::string::npos) end = sdp.size() - 1;
    const std::string line = sdp.substr(from, end - from + 1);
    out += line;
    if (line.starts_with("m=")) out += "a=fingerprint:" + fp + "\r\n";
    from = end + 1;
  }
  return out;
}

TEST(Negotiation, TheOfferMustCarryTheTicketsFingerprint) {
  // One group here and 31 more below give 32, the number of bytes in a SHA-256 digest, so this
  // fingerprint is well formed and can fail only by being different.
  std::string other = "sha-256 AA";
  for (int i = 0; i < 31; ++i) other += ":AA";
  // The ticket's fingerprint and the SDP are functions because each case makes a new Viewer, and
  // both values have to be derived from that viewer's own session.
  struct Case {
    std::string name;
    std::function<std::string(const Viewer&)> ticket_fp;
    std::function<std::string(const Viewer&)> sdp;
    bool accepted;
  };
  const auto same = [](const Viewer& v) { return v.fp(); };
  const auto plain = [](const Viewer& v) { return v.offer; };
  // In the second row substr(7) cuts off "sha-256" so that the name can be put back in upper case
  // while the digits stay lower. In the row with two fingerprints one of them does match the
  // ticket, and the offer is still refused: every fingerprint in it has to agree, not just one.
  const std::vector<Case> cases = {
      {"the same fingerprint", same, plain, true},
      {"upper-case name and lower-case digits in the ticket",
       [](const Viewer& v) { return "SHA-256" + lower_hex(v.fp()).substr(7); }, plain, true},
      {"the same fingerprint repeated in every media section", same,
       [](const Viewer& v) { return with_fingerprint_in_every_media(v.offer, v.fp()); }, true},
      {"another fingerprint in the ticket", [&](const Viewer&) { return other; }, plain, false},
      {"two different fingerprints in the offer", same,
       [&](const Viewer& v) { return with_fingerprint_in_every_media(v.offer, other); }, false},
      {"a group of three digits in the ticket", [](const Viewer& v) { return v.fp() + "A"; }, plain,
       false},
      {"a digit outside hexadecimal in the ticket",
       [](const Viewer& v) { return v.fp().substr(0, v.fp().size() - 1) + "G"; }, plain, false},
      {"no fingerprint in the offer", same,
       [](const Viewer&) {
         return std::string("v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    Host h;
    Viewer viewer;
    const proto::Ticket ticket = ticket_for(c.ticket_fp(viewer));
    admit(h.state(), 3, ticket, proto::AcceptedBy::customer(), h.t0());
    (void)h.bench->sent();
    // The messages that admitting caused were taken out just above, so what is read next comes
    // from the offer alone.
    offer(h, 3, c.sdp(viewer));
    auto sent = h.bench->sent();
    EXPECT_TRUE(h.state().accepted.empty()) << "the accepted leg is used up either way";
    if (c.accepted) {
      ASSERT_EQ(sent.size(), 1u);
      ASSERT_EQ(h.state().viewers.size(), 1u);
      EXPECT_EQ(sent[0]["t"], "peer");
      EXPECT_EQ(sent[0]["leg"], 3);
      const Json& data = sent[0]["data"];
      ASSERT_EQ(data["t"], "answer");
      const std::string answer = data["sdp"];
      const auto answer_fp = proto::sdp_fingerprint(answer);
      ASSERT_TRUE(answer_fp);
      // The fingerprint in the answer has to be that of the session the host really made, since it
      // is what the technician will check the connection against.
      EXPECT_EQ(*answer_fp, h.state().viewers[0].rtc->fingerprint());
      // The signature covers the session id, the ticket's fingerprint and the answer's. The row
      // with mixed case matters here: signing a normalised form of the ticket's fingerprint would
      // fail this check although the comparison had passed.
      EXPECT_TRUE(proto::verify_answer(h.state().config.device_key.public_key(), "sesion-7",
                                       ticket.fp, *answer_fp, data["signature"].get<std::string>()))
          << "signed over the ticket's fingerprint exactly as it stands";
      // The technician's session takes the answer, which shows that it fits the offer and is not
      // merely well signed.
      EXPECT_TRUE(viewer.session.accept_answer(
          *rtc::parse_sdp(answer, rtc::SessionDescription::Type::answer), Clock::now()));
      EXPECT_TRUE(log.has("Ana negocia la conexión"));
      const HostPeer& peer = h.state().viewers[0];
      EXPECT_EQ(peer.accepted_by, proto::AcceptedBy::customer());
      EXPECT_FALSE(peer.pacer);
      EXPECT_FALSE(peer.rtc->payload_types("0").empty());  // its tracks are made
    } else {
      EXPECT_TRUE(h.state().viewers.empty());
      // Comparing whole vectors fixes the order too: the refusal goes out before the leg is ended.
      // Within one message the order of the keys does not count.
      EXPECT_EQ(sent,
                (std::vector<Json>{
                    {{"t", "peer"},
                     {"leg", 3},
                     {"data",
                      {{"t", "refused"}, {"message", "la huella de la oferta no es la del pase"}}}},
                    {{"t", "leg_event"}, {"leg", 3}, {"event", "ended"}, {"reason", "failed"}}}));
      EXPECT_TRUE(log.has("Ana: la huella de la oferta no es la del pase"));
      // A second offer for the same leg finds nothing to answer.
      offer(h, 3, viewer.offer);
      EXPECT_TRUE(h.bench->sent().empty());
    }
  }
}

TEST(Negotiation, OffersRefusedForWantOfNetworkOrOfASensibleDescription) {
  testing::LogCapture log;
  Viewer viewer;
  {
    Host h;
    // This has to come before admit, which is where the paths are set up; the check after admit
    // confirms that none were.
    h.state().ice.reset();  // no relay credentials: no paths
    admit(h.state(), 3, ticket_for(viewer.fp()), proto::AcceptedBy::customer(), h.t0());
    EXPECT_FALSE(h.state().paths);
    (void)h.bench->sent();
    offer(h, 3, viewer.offer);
    auto refused = h.bench->sent("peer");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["data"]["message"], "este equipo no tiene red");
  }
  {
    Host h;
    admit(h.state(), 4, ticket_for(viewer.fp()), proto::AcceptedBy::customer(), h.t0());
    (void)h.bench->sent();
    // The only line is a fingerprint that matches the ticket, so the offer gets past that check
    // and fails when the description is parsed. What follows the prefix is the parser's own text,
    // so only the prefix is compared.
    offer(h, 4, "a=fingerprint:" + viewer.fp() + "\r\n");
    auto refused = h.bench->sent("peer");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(
        refused[0]["data"]["message"].get<std::string>().starts_with("oferta mal formada: "))
        << refused[0].dump();
  }
  // An offer for a leg that was never let in is dropped without a word.
  Host h;
  offer(h, 9, viewer.offer);
  EXPECT_TRUE(h.bench->sent().empty());
}

TEST(Negotiation, TestLimitsGoToTechniciansInTheOrderTheyNegotiate) {
  testing::LogCapture log;
  // The limits are used up by position: the first technician gets 800 kbit/s, the second gets 0,
  // which means no pacer, and the third finds the list at its end and gets none either.
  Host h([](HostConfig& c) { c.limit_kbps = {800, 0}; });
  // The primary monitor is put second, so that choosing index 1 cannot be confused with simply
  // taking the first.
  h.state().monitors = {{"uno", 0, 0, 800, 600, false, 0}, {"dos", 800, 0, 800, 600, true, 0}};
  for (std::uint64_t leg : {3, 4, 5}) {
    Viewer viewer;
    admit(h.state(), leg, ticket_for(viewer.fp()), proto::AcceptedBy::customer(), h.t0());
    offer(h, leg, viewer.offer);
  }
  ASSERT_EQ(h.state().viewers.size(), 3u);
  ASSERT_TRUE(h.state().viewers[0].pacer);
  EXPECT_EQ(h.state().viewers[0].pacer->kbps, 800.0f);
  EXPECT_FALSE(h.state().viewers[1].pacer);
  EXPECT_FALSE(h.state().viewers[2].pacer);
  // A limit of 0 is not announced, so the line appears once for three technicians.
  EXPECT_EQ(log.count("red lenta de prueba"), 1u);
  EXPECT_TRUE(log.has("Ana: red lenta de prueba, 800 kbit/s"));
  EXPECT_EQ(h.state().viewers[0].monitor, 1u) << "the primary monitor";
  // Every ticket here names the same person and session, yet each viewer gets a resume key of its
  // own.
  EXPECT_NE(h.state().viewers[0].resume_key, h.state().viewers[1].resume_key);
  EXPECT_EQ(h.state().peers_made, 3u);
}

TEST(Negotiation, CandidatesBothWays) {
  Host h;
  Viewer viewer;
  admit(h.state(), 3, ticket_for(viewer.fp()), proto::AcceptedBy::customer(), h.t0());
  ASSERT_TRUE(h.state().paths);
  // Before the offer: the relays are told of the address, no session takes it.
  const std::string remote = "candidate:1 1 udp 2122260223 203.0.113.5 5000 typ host";
  handle_server_message(
      h.state(),
      proto::server_to_device::Peer{3, proto::peer_msg_to_value(proto::peer::Candidate{remote})},
      h.t0());
  // Exactly one entry: the address is permitted once even though no session exists yet to use it.
  const auto& permitted = h.state().paths->permitted;
  EXPECT_EQ(std::ranges::count(permitted, *proto::IpAddress::parse("203.0.113.5")), 1);
  // Text that does not parse as a candidate must not disturb the leg: the offer that follows still
  // has to lead to a session.
  handle_server_message(
      h.state(),
      proto::server_to_device::Peer{
          3, proto::peer_msg_to_value(proto::peer::Candidate{"no es un candidato"})},
      h.t0());
  offer(h, 3, viewer.offer);
  (void)h.bench->sent();

  // The host's own candidates go to the technician through the server, each once.
  ASSERT_FALSE(h.state().paths->candidates.empty());
  // The answer is also a "peer" message, so it had to be taken out first or it would be counted
  // among the candidates.
  give_local_candidates(h.state(), h.t0());
  auto sent = h.bench->sent("peer");
  ASSERT_EQ(sent.size(), h.state().paths->candidates.size());
  // The candidates go out in the order in which the paths list them, so index i can be compared on
  // both sides.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(sent[i]["data"]["t"], "candidate");
    auto parsed = rtc::Candidate::parse(sent[i]["data"]["candidate"].get<std::string>());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->address, h.state().paths->candidates[i].address);
  }
  // Nothing new has been gathered since, so a second call has nothing left to send.
  give_local_candidates(h.state(), h.t0());
  EXPECT_TRUE(h.bench->sent().empty());
}

}  // namespace
}  // namespace tarvix::core::host
