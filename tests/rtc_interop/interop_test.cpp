// Our WebRTC layer against libwebrtc (npm @roamhq/wrtc under Node.js), both ways round.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "rtc/session.hpp"
#include "tests/support/rtc_node.hpp"

using namespace tarvix;
using namespace tarvix::rtc;
using namespace std::chrono_literals;
using tarvix::testing::NodeRun;

namespace {

// The tests join one Session of ours to a libwebrtc peer run by NodeRun and pass data channel
// messages both ways, once with our offer and twice with theirs. Peer's two callbacks turn session
// events and script messages into maps, sets and lists; the tests pass run_until a condition over
// these and a time limit. SDP and candidates travel through the same script messages. Both
// channels must be open on both sides before a test writes to them.
Instant now() {
  return std::chrono::steady_clock::now();
}

// Borrows the string's bytes. Given a literal, the temporary string dies at the end of the full
// expression, so the view may be used only inside that call.
ByteView text(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Peer {
  // Declared before node, so it is destroyed after it: NodeRun is handed a reference to this
  // session.
  std::unique_ptr<Session> session;
  std::unique_ptr<NodeRun> node;
  // Label to id, filled as ChannelOpened events arrive. at() throws for a label that has not
  // opened.
  std::map<std::string, ChannelId> channels;
  std::vector<ChannelMessage> received;
  std::vector<ChannelId> closed;
  // What the script reports about its own side, kept apart because the two ends open and close at
  // different moments.
  std::set<std::string> node_open, node_closed;

  bool raise_their_limit = false;
  std::string answer_sent;

  // The script gets the opposite role to ours. The callbacks capture this, so a Peer must stay
  // where it was built.
  explicit Peer(Session::Role role, bool raise_limit = false, std::string form = {})
      : raise_their_limit(raise_limit) {
    session = std::make_unique<Session>(role, SessionConfig{}, now());
    std::vector<std::string> args{role == Session::Role::offerer ? "answer" : "offer"};
    if (!form.empty()) args.push_back(form);
    node = std::make_unique<NodeRun>(*session, "peer.js", args);
    node->on_event = [this](const Event& e) {
      if (auto* o = std::get_if<ChannelOpened>(&e)) channels[o->label] = o->id;
      if (auto* m = std::get_if<ChannelMessage>(&e)) received.push_back(*m);
      if (auto* c = std::get_if<ChannelClosed>(&e)) closed.push_back(c->id);
    };
    node->on_message = [this](const nlohmann::json& m) {
      if (m["t"] == "open") node_open.insert(m["label"].get<std::string>());
      if (m["t"] == "closed") node_closed.insert(m["label"].get<std::string>());
      if (m["t"] == "sdp" && m["type"] == "answer") {
        // Hides the text() function here. The replacement stops before the carriage return, so the
        // line ending survives, and 2097152 equals the 0x200000 bytes that exercise() sends.
        auto text = m["sdp"].get<std::string>();
        // libwebrtc announces 256 KiB but takes larger messages; raising what it announces
        // lets a 2 MiB message of ours through to show that it arrives whole.
        if (raise_their_limit)
          if (auto at = text.find("a=max-message-size:"); at != std::string::npos)
            text.replace(at, text.find('\r', at) - at, "a=max-message-size:2097152");
        auto a = parse_sdp(text, SessionDescription::Type::answer);
        // A failed ASSERT leaves only this callback; the test itself runs on until its own wait
        // times out.
        ASSERT_TRUE(a) << a.error();
        auto r = session->accept_answer(*a, now());
        ASSERT_TRUE(r) << r.error();
      }
      if (m["t"] == "sdp" && m["type"] == "offer") {
        auto o = parse_sdp(m["sdp"].get<std::string>(), SessionDescription::Type::offer);
        ASSERT_TRUE(o) << o.error();
        auto a = session->accept_offer(*o, now());
        ASSERT_TRUE(a) << a.error();
        answer_sent = a->to_text();
        // The answer goes ahead of the candidate, since a WebRTC peer connection takes no
        // candidate before it has a remote description.
        node->send({{"t", "sdp"}, {"type", "answer"}, {"sdp", answer_sent}});
        give_candidate();
      }
    };
  }

  void give_candidate() {
    auto c = session->add_local_candidate(host_candidate(node->local()), now());
    ASSERT_TRUE(c);
    node->send({{"t", "cand"}, {"c", c->to_sdp()}});
  }

  // Copies the messages of one channel in arrival order. A label not yet open gives an empty list
  // instead of a throw, so wait conditions can call it early.
  std::vector<ChannelMessage> on(const std::string& label) const {
    std::vector<ChannelMessage> out;
    for (auto& m : received)
      if (channels.count(label) && m.id == channels.at(label)) out.push_back(m);
    return out;
  }

  // The common exchange once "control" (unordered) and "files" (ordered) are open.
  void exercise() {
    auto control = channels.at("control"), files = channels.at("files");
    // Text and binary echo, kinds kept.
    ASSERT_EQ(session->write(files, text("hola, ñandú"), false), WriteResult::taken);
    // Zeros at both ends would expose truncation at a NUL, and 250 and 251 are not valid UTF-8, so
    // handling as text would show.
    Bytes bin = {0, 1, 2, 250, 251, 0};
    ASSERT_EQ(session->write(files, bin, true), WriteResult::taken);
    // Unordered: many messages on "control", every one comes back once.
    std::set<std::string> sent;
    // The number makes each string distinct and the padding varies the length: i = 81 gives 2997
    // x's, i = 82 wraps to 34. A count of 200 together with equal sets rules out both losses and
    // duplicates.
    for (int i = 0; i < 200; ++i) {
      auto s =
          fmt::format("m{:03}-{}", i, std::string(static_cast<std::size_t>(i * 37 % 3000), 'x'));
      sent.insert(s);
      ASSERT_EQ(session->write(control, text(s), false), WriteResult::taken);
    }
    // The third message expected on "files", after the two echoes. That channel is ordered, so
    // f[0], f[1] and f[2] can be checked by position.
    ASSERT_EQ(session->write(files, text("send-big"), false), WriteResult::taken);
    ASSERT_TRUE(node->run_until(
        [&] { return on("files").size() == 3 && on("control").size() == 200; }, 20s))
        << on("files").size() << " " << on("control").size();
    auto f = on("files");
    EXPECT_FALSE(f[0].binary);
    EXPECT_EQ(std::string(f[0].data.begin(), f[0].data.end()), "hola, ñandú");
    EXPECT_TRUE(f[1].binary);
    EXPECT_EQ(f[1].data, bin);
    ASSERT_EQ(f[2].data.size(), 0x40000u);
    // One flag for all 262144 bytes, so a damaged message gives one failure, not thousands. The
    // pattern starts 3, 10, 17 and wraps at i = 37, where 262 becomes 6.
    bool pattern_ok = true;
    for (std::size_t i = 0; i < f[2].data.size(); ++i)
      pattern_ok &= f[2].data[i] == ((i * 7 + 3) & 255);
    EXPECT_TRUE(pattern_ok);
    std::set<std::string> got;
    for (auto& m : on("control")) got.insert(std::string(m.data.begin(), m.data.end()));
    EXPECT_EQ(got, sent);
    Bytes big(0x200000);
    // Order matters in this sum, which wraps at 32 bits: bytes 0, 13, 26 give 0, 13, 429. The
    // shift by 12 changes the pattern every 4096 bytes, so swapped blocks are noticed too: byte
    // 4096 is 1 where byte 0 is 0.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < big.size(); ++i) {
      big[i] = static_cast<std::uint8_t>(i * 13 + (i >> 12));
      sum = sum * 31 + big[i];
    }
    if (raise_their_limit) {
      ASSERT_EQ(session->write(files, big, true), WriteResult::taken);
      // Points into node->messages, so it is read before the next run_until, which may add to that
      // list.
      const nlohmann::json* report = nullptr;
      ASSERT_TRUE(node->run_until(
          [&] {
            for (auto& m : node->messages)
              if (m["t"] == "big") report = &m;
            return report != nullptr;
          },
          20s));
      EXPECT_EQ((*report)["size"], 0x200000);
      EXPECT_EQ((*report)["sum"], sum);
    } else {
      // What the peer announces as its largest message is kept to.
      EXPECT_EQ(session->write(files, big, true), WriteResult::too_large);
    }
    // A channel opened by libwebrtc.
    ASSERT_EQ(session->write(files, text("open-from-node"), false), WriteResult::taken);
    // Needs both the ChannelOpened event and the first message, as on() stays empty until the
    // label is known.
    ASSERT_TRUE(node->run_until([&] { return !on("node").empty(); }, 10s));
    auto greeting = on("node").at(0).data;
    EXPECT_EQ(std::string(greeting.begin(), greeting.end()), "hello from node");
    // Closing ours closes theirs.
    session->close_channel(files);
    // Waits for the script's report and for our own ChannelClosed event; "control" must outlive
    // both.
    ASSERT_TRUE(
        node->run_until([&] { return node_closed.count("files") && !closed.empty(); }, 10s));
    EXPECT_TRUE(session->channel_open(control));
    EXPECT_TRUE(node->errors.empty());
  }
};

// Only answers the question, because GTEST_SKIP returns from the function it stands in and so
// belongs in the test body.
bool have_node() {
  if (tarvix::testing::interop_folder()) return true;
  return false;
}

}  // namespace

TEST(RtcInterop, OurOfferTheirAnswer) {
  if (!have_node()) GTEST_SKIP() << "Node.js or @roamhq/wrtc not available";
  Peer p(Session::Role::offerer, /*raise_limit=*/true);
  ASSERT_TRUE(p.node->ready());
  p.session->create_channel("control", reliable_channel(false));
  p.session->create_channel("files", reliable_channel(true));
  auto offer = p.session->create_offer();
  // In this role the test starts the signalling itself; the answer comes back through on_message
  // during run_until.
  p.node->send({{"t", "sdp"}, {"type", "offer"}, {"sdp", offer.to_text()}});
  p.give_candidate();
  ASSERT_TRUE(
      p.node->run_until([&] { return p.channels.size() == 2 && p.node_open.size() == 2; }, 20s));
  EXPECT_TRUE(p.session->connected());
  // libwebrtc has nothing to send: its answer makes both media sections inactive.
  for (auto& e : p.node->events) EXPECT_FALSE(std::holds_alternative<MediaAdded>(e));
  p.exercise();
}

TEST(RtcInterop, TheirOfferInTheOlderDataSectionFormOnAnotherPort) {
  if (!have_node()) GTEST_SKIP() << "Node.js or @roamhq/wrtc not available";
  // libwebrtc's SCTP listens on 5001 and says so the older way; our answer keeps that form.
  Peer p(Session::Role::answerer, false, "sctpmap");
  ASSERT_TRUE(p.node->ready());
  ASSERT_TRUE(
      p.node->run_until([&] { return p.channels.size() == 2 && p.node_open.size() == 2; }, 20s));
  // Each side states its own SCTP port, so ours is 5000 although theirs is 5001. Port 9 is the
  // usual placeholder when ICE finds the real one.
  EXPECT_NE(p.answer_sent.find("m=application 9 DTLS/SCTP 5000\r\n"), std::string::npos);
  EXPECT_NE(p.answer_sent.find("a=sctpmap:5000 webrtc-datachannel 1024\r\n"), std::string::npos);
  EXPECT_EQ(p.answer_sent.find("a=sctp-port"), std::string::npos);
  // One echo is enough to show that data crosses between the two differing ports.
  ASSERT_EQ(p.session->write(p.channels.at("files"), text("hola"), false), WriteResult::taken);
  ASSERT_TRUE(p.node->run_until([&] { return !p.on("files").empty(); }, 10s));
  auto echo = p.on("files").at(0).data;
  EXPECT_EQ(std::string(echo.begin(), echo.end()), "hola");
}

TEST(RtcInterop, TheirOfferOurAnswer) {
  if (!have_node()) GTEST_SKIP() << "Node.js or @roamhq/wrtc not available";
  // raise_limit stays false, so exercise() takes the branch where the 2 MiB write is refused as
  // too_large.
  Peer p(Session::Role::answerer);
  ASSERT_TRUE(p.node->ready());
  ASSERT_TRUE(
      p.node->run_until([&] { return p.channels.size() == 2 && p.node_open.size() == 2; }, 20s));
  EXPECT_TRUE(p.session->connected());
  // Compared as a vector, so the order counts as well: video first, then audio.
  std::vector<MediaKind> media;
  for (auto& e : p.node->events)
    if (auto* m = std::get_if<MediaAdded>(&e)) media.push_back(m->kind);
  EXPECT_EQ(media, (std::vector<MediaKind>{MediaKind::video, MediaKind::audio}));
  p.exercise();
}
