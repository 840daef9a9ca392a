/*
 * Runs offerer and answerer sessions against each other over a test link, and checks the text of
 * their session descriptions separately. `Pair` does the signalling in its constructor: offer,
 * answer, then one candidate each way, passing everything as text so that tests can edit it en
 * route. After that the link has to be run for anything to happen, and the events it leaves in
 * each `RtcEnd` are what tests count and compare. Most waits give a condition and a limit; tests
 * of silence step the link with a clock of their own. The description tests need no link and work
 * on text and parsed values alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <numeric>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "os/random.hpp"
#include "proto/stun.hpp"
#include "rtc/session.hpp"
#include "tests/support/rtc_link.hpp"

using namespace tarvix;
using namespace tarvix::rtc;
using namespace std::chrono_literals;
using tarvix::testing::RtcEnd;
using tarvix::testing::RtcLink;

namespace {

// Dereferences the parse result unchecked, so it is meant for literals known to be valid; IPv6
// ones need brackets around the address, as in `[2001:db8::1]:5000`.
SocketAddress addr(const char* text) {
  return *SocketAddress::parse(text);
}
Instant now() {
  return std::chrono::steady_clock::now();
}

// Changes to the descriptions' text on their way, as another stack would write them.
struct Edits {
  // Either function may be left empty, which leaves that text as its session wrote it. Each one
  // runs after `to_text()` and before the other side parses, so an edit is seen by the receiver
  // only.
  std::function<void(std::string&)> offer, answer;
};

// Replaces every `from` in `text` by `to`.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so `to` may contain `from`: `more_fingerprints`
  // replaces a line by itself plus others, and resuming at `at` would find the same line for ever.
  // `from` must not be empty, as an empty string is found even at the end of the growing text.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The line that starts with `prefix`, from `from` on.
std::string line_at(const std::string& text, const std::string& prefix, std::size_t from = 0) {
  // The prefix is found wherever it stands, not just after a line break, so callers pass prefixes
  // that are distinctive enough, such as `a=ice-ufrag:`.
  auto at = text.find(prefix, from);
  if (at == std::string::npos) return {};
  // The result has no line break, so callers add one when they want to match the whole line. On a
  // last line without a break, `find` gives npos, the count becomes huge and `substr` stops at the
  // end of the text.
  return text.substr(at, text.find("\r\n", at) - at);
}

// A viewer (offerer) and a host (answerer) joined by a link, with signalling done once the
// constructor returns but channels not yet open. The ends point at the sessions and the handlers
// capture `this`, so a Pair has to stay where it was built. The sessions are declared first and
// therefore outlive the ends and the link on destruction.
struct Pair {
  Session viewer{Session::Role::offerer, {}, now()};
  Session host{Session::Role::answerer, {}, now()};
  RtcEnd v, h;
  std::unique_ptr<RtcLink> link;
  std::map<std::string, ChannelId> v_channels, h_channels;

  // With the defaults the link loses and delays nothing. A `viewer_candidate` replaces the
  // viewer's host candidate, and its address also becomes the address of the viewer's end, so that
  // datagrams leave from where the candidate says.
  explicit Pair(double loss = 0, std::chrono::milliseconds delay = 0ms,
                bool tamper_fingerprint = false,
                std::optional<Candidate> viewer_candidate = std::nullopt, Edits edits = {}) {
    v.session = &viewer;
    h.session = &host;
    v.address = viewer_candidate ? viewer_candidate->address : addr("192.0.2.10:40000");
    h.address = addr("198.51.100.20:50000");
    // Set before the link is made and anything runs, so no opening is missed. Ids are kept by
    // label, which is how tests name the same channel on both sides.
    v.on_event = [this](const Event& e) {
      if (auto* o = std::get_if<ChannelOpened>(&e)) v_channels[o->label] = o->id;
    };
    h.on_event = [this](const Event& e) {
      if (auto* o = std::get_if<ChannelOpened>(&e)) h_channels[o->label] = o->id;
    };
    link = std::make_unique<RtcLink>(v, h, loss, delay);
    // The flag decides about order: `control` is unordered and `files` ordered. The test with loss
    // depends on this, comparing `files` in sending order but sorting `control` first.
    viewer.create_channel("control", reliable_channel(false));
    viewer.create_channel("files", reliable_channel(true));
    auto offer_text = viewer.create_offer().to_text();
    if (edits.offer) edits.offer(offer_text);
    auto offer = parse_sdp(offer_text, SessionDescription::Type::offer);
    // EXPECT instead of ASSERT, because a fatal assertion returns from the function around it,
    // which does not compile in a constructor.
    EXPECT_TRUE(offer.has_value()) << offer.error();
    auto answer = host.accept_offer(*offer, now());
    EXPECT_TRUE(answer.has_value());
    answer_text = answer->to_text();
    if (edits.answer) edits.answer(answer_text);
    if (tamper_fingerprint) {
      // The same wrong fingerprint in every section: well-formed, but not the certificate's.
      auto fp = host.fingerprint().substr(8);
      // The first 8 characters, `sha-256 `, were cut off, so `fp` starts with a hex digit.
      // Changing that digit to A, or to B if it was A, gives a value that differs but still
      // parses.
      auto wrong = fp;
      wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
      // Starting again at the same place still ends, since the replacement differs from `fp` in
      // its first character. All copies have to change: sections that contradict each other are
      // refused by `parse_sdp`, and the handshake under test would not be reached.
      for (auto at = answer_text.find(fp); at != std::string::npos; at = answer_text.find(fp, at))
        answer_text.replace(at, fp.size(), wrong);
    }
    auto parsed = parse_sdp(answer_text, SessionDescription::Type::answer);
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_TRUE(viewer.accept_answer(*parsed, now()).has_value());
    // Here candidates follow both descriptions; the opposite order has a test of its own. The
    // returned candidate is dereferenced below, so it must be one the session accepts.
    auto vc = viewer.add_local_candidate(
        viewer_candidate ? *viewer_candidate : host_candidate(v.address), now());
    auto hc = host.add_local_candidate(host_candidate(h.address), now());
    // Through the signalling text, as the owners pass them on.
    host.add_remote_candidate(*Candidate::parse(vc->to_sdp()), now());
    viewer.add_remote_candidate(*Candidate::parse(hc->to_sdp()), now());
  }

  // For tests that only edit the texts; everything else keeps the values of a plain Pair.
  explicit Pair(Edits edits) : Pair(0, 0ms, false, std::nullopt, std::move(edits)) {}

  std::string answer_text;  // as the host wrote it, after the edits

  // True once both labels are known on both sides, false if the limit passes first. The maps only
  // gain entries, so this speaks of channels having opened, not of their being open still.
  bool open(std::chrono::milliseconds limit = 10s) {
    return link->run_until([&] { return v_channels.size() == 2 && h_channels.size() == 2; }, limit);
  }

  // Copies the events of one type in the order they came. The whole history is read on each call,
  // so counts are cumulative: after a second channel closes, the first closing is still element 0.
  template <typename T>
  static std::vector<T> of(const RtcEnd& e) {
    std::vector<T> out;
    for (auto& ev : e.events)
      if (auto* x = std::get_if<T>(&ev)) out.push_back(*x);
    return out;
  }
};

// Bytes that show misplaced pieces. `i * 31` alone repeats every 256 bytes, so the shift adds one
// more per 512: with seed 3, byte 0 is 3, byte 1 is 34 and byte 512 is 4. The whole repeats only
// after 0x20000 bytes.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 9));
  return b;
}

}  // namespace

TEST(RtcSession, ConnectsOpensChannelsAndCarriesMessagesBothWays) {
  Pair p;
  ASSERT_TRUE(p.open());
  EXPECT_TRUE(p.viewer.connected());
  EXPECT_TRUE(p.host.connected());
  // Exactly one event, not merely at least one: a session must not announce its connection again
  // as further checks succeed.
  EXPECT_EQ(Pair::of<Connected>(p.v).size(), 1u);
  EXPECT_EQ(Pair::of<Connected>(p.h).size(), 1u);
  // The host learns the viewer's media lines.
  auto media = Pair::of<MediaAdded>(p.h);
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media[0].kind, MediaKind::video);
  EXPECT_EQ(media[1].kind, MediaKind::audio);
  // DTLS client (the answerer) takes even stream ids, the offerer odd ones.
  EXPECT_EQ(p.v_channels["control"] % 2, 1);
  EXPECT_EQ(p.v_channels["control"], p.h_channels["control"]);
  EXPECT_EQ(p.v_channels["files"], p.h_channels["files"]);
  // Each side knows which channels it made itself.
  for (const auto& o : Pair::of<ChannelOpened>(p.v)) EXPECT_TRUE(o.made_here) << o.label;
  for (const auto& o : Pair::of<ChannelOpened>(p.h)) EXPECT_FALSE(o.made_here) << o.label;
  ASSERT_TRUE(p.viewer.selected_path());
  EXPECT_EQ(p.viewer.selected_path()->remote, p.h.address);
  EXPECT_EQ(p.host.selected_path()->remote, p.v.address);
  // SRTP keys for media: what one side sends with, the other receives with.
  auto vk = p.viewer.srtp_keys(), hk = p.host.srtp_keys();
  // Both are optional, and the comparisons below dereference them, so this has to be a fatal
  // assertion.
  ASSERT_TRUE(vk && hk);
  EXPECT_EQ(vk->profile, hk->profile);
  EXPECT_EQ(vk->local_key, hk->remote_key);
  EXPECT_EQ(vk->remote_key, hk->local_key);
  // The two directions need different keys. Without this line, a session that used one key for
  // both would pass the crossed comparisons above.
  EXPECT_NE(vk->local_key, vk->remote_key);

  std::string hello = "{\"t\":\"hello\"}";
  ByteView hv(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size());
  // 0x200000 is 2097152 bytes, the `a=max-message-size` of the offer, so this is the largest
  // message that may be written; one byte more is refused below.
  auto big = pattern(0x200000, 3);
  EXPECT_EQ(p.host.write(p.h_channels["control"], hv, false), WriteResult::taken);
  EXPECT_EQ(p.viewer.write(p.v_channels["files"], big, true), WriteResult::taken);
  // An empty message is a message too: it is taken and arrives as an event with no data. The host
  // therefore waits for two messages, while the oversized write adds none.
  EXPECT_EQ(p.viewer.write(p.v_channels["files"], {}, true), WriteResult::taken);
  EXPECT_EQ(p.viewer.write(p.v_channels["files"], pattern(0x200001, 1), true),
            WriteResult::too_large);
  ASSERT_TRUE(p.link->run_until(
      [&] {
        return Pair::of<ChannelMessage>(p.h).size() == 2 &&
               Pair::of<ChannelMessage>(p.v).size() == 1;
      },
      10s));
  auto at_v = Pair::of<ChannelMessage>(p.v);
  EXPECT_EQ(at_v[0].id, p.v_channels["control"]);
  EXPECT_FALSE(at_v[0].binary);
  EXPECT_EQ(std::string(at_v[0].data.begin(), at_v[0].data.end()), hello);
  auto at_h = Pair::of<ChannelMessage>(p.h);
  EXPECT_TRUE(at_h[0].binary);
  EXPECT_EQ(at_h[0].data, big);
  EXPECT_TRUE(at_h[1].data.empty());
  EXPECT_EQ(p.viewer.buffered_amount(p.v_channels["files"]), 0u);
}

TEST(RtcSession, SurvivesLossAndDelayWithEveryMessageIntact) {
  Pair p(0.05, 25ms);
  ASSERT_TRUE(p.open(20s));
  // Many messages on the ordered channel arrive complete and in order; on the unordered
  // one complete, in any order.
  std::vector<Bytes> sent;
  for (int i = 0; i < 40; ++i) {
    // Sizes run from 500 bytes (i = 0) to 15983 (i = 39), so some messages fit one datagram and
    // others have to be split and put together again under loss. Size and seed differ for each,
    // which makes any mix-up visible.
    sent.push_back(pattern(500 + i * 397, static_cast<std::uint8_t>(i)));
    ASSERT_EQ(p.viewer.write(p.v_channels["files"], sent.back(), true), WriteResult::taken);
    ASSERT_EQ(p.viewer.write(p.v_channels["control"], sent.back(), true), WriteResult::taken);
  }
  // 40 messages on each of two channels make 80. The sum is enough to wait for, as the contents
  // are sorted out by channel afterwards.
  bool all = p.link->run_until([&] { return Pair::of<ChannelMessage>(p.h).size() == 80; }, 30s);
  ASSERT_TRUE(all) << Pair::of<ChannelMessage>(p.h).size() << " messages arrived";
  std::vector<Bytes> files, control;
  for (auto& m : Pair::of<ChannelMessage>(p.h))
    (m.id == p.h_channels["files"] ? files : control).push_back(m.data);
  // Compared before `sent` is sorted below, since this is the check that needs the order of
  // sending.
  EXPECT_EQ(files, sent);
  // Sorting both sides leaves a comparison of contents with their number: a lost, doubled or
  // damaged message still shows, a changed order does not.
  std::sort(control.begin(), control.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(control, sent);
}

TEST(RtcSession, WriteReportsAFullSendBufferAndBufferedAmount) {
  Pair p;
  ASSERT_TRUE(p.open());
  auto id = p.v_channels["files"];
  auto msg = pattern(0x200000, 9);
  int taken = 0;
  WriteResult last = WriteResult::taken;
  // The link does not run inside this loop, so nothing is acknowledged and the buffer can only
  // fill. The bound of 8 ends the loop if `full` is never reported, and the check after it then
  // fails.
  for (int i = 0; i < 8 && last == WriteResult::taken; ++i) {
    last = p.viewer.write(id, msg, true);
    if (last == WriteResult::taken) ++taken;
  }
  EXPECT_EQ(last, WriteResult::full);
  EXPECT_GE(taken, 2);
  EXPECT_GT(p.viewer.buffered_amount(id), 0u);
  // 0x400000 is 4 MiB, room for two of these 2 MiB messages, which is why at least two writes must
  // be taken before the refusal.
  EXPECT_LE(p.viewer.buffered_amount(id), 0x400000u);
  // Waits for just the messages that were taken. A refused write must leave no part of itself
  // behind, or a wrong count or content would turn up here.
  ASSERT_TRUE(p.link->run_until(
      [&] { return static_cast<int>(Pair::of<ChannelMessage>(p.h).size()) == taken; }, 20s));
  EXPECT_EQ(p.viewer.buffered_amount(id), 0u);
  for (auto& m : Pair::of<ChannelMessage>(p.h)) EXPECT_EQ(m.data, msg);
}

// Closing goes from one channel to the whole session: first `files` ends on both sides while
// `control` still carries data, then `close()` ends what is left.
TEST(RtcSession, ClosingAChannelClosesItOnBothSides) {
  Pair p;
  ASSERT_TRUE(p.open());
  p.viewer.close_channel(p.v_channels["files"]);
  ASSERT_TRUE(p.link->run_until(
      [&] {
        return !Pair::of<ChannelClosed>(p.h).empty() && !Pair::of<ChannelClosed>(p.v).empty();
      },
      5s));
  EXPECT_EQ(Pair::of<ChannelClosed>(p.h)[0].id, p.h_channels["files"]);
  EXPECT_FALSE(p.host.channel_open(p.h_channels["files"]));
  // The other channel goes on.
  Bytes one{1};
  // The byte is sent by the side that did not ask for the closing, which shows that its remaining
  // channel still works outwards.
  EXPECT_EQ(p.host.write(p.h_channels["control"], one, true), WriteResult::taken);
  EXPECT_EQ(p.host.write(p.h_channels["files"], one, true), WriteResult::not_open);
  ASSERT_TRUE(p.link->run_until([&] { return !Pair::of<ChannelMessage>(p.v).empty(); }, 5s));
  // Closing the whole session ends the rest on the other side too.
  p.viewer.close();
  // Two, because the closing of `files` is still in the event list; the one caused by closing the
  // session is element 1.
  ASSERT_TRUE(p.link->run_until([&] { return Pair::of<ChannelClosed>(p.h).size() == 2; }, 5s));
  EXPECT_EQ(Pair::of<ChannelClosed>(p.h)[1].id, p.h_channels["control"]);
}

TEST(RtcSession, RefusesAPeerWhoseCertificateIsNotTheAnnouncedOne) {
  Pair p(0, 0ms, /*tamper_fingerprint=*/true);
  // The viewer, DTLS server, sees the host's certificate and ends the handshake.
  EXPECT_TRUE(p.link->run_until([&] { return p.link->errors >= 1; }, 5s));
  // A condition that is never true runs the link for the full time. The pause gives a connection
  // that wrongly went on after the error time to show itself.
  p.link->run_until([] { return false; }, 200ms);
  EXPECT_FALSE(p.viewer.connected());
  EXPECT_FALSE(p.host.connected());
  EXPECT_TRUE(Pair::of<ChannelOpened>(p.v).empty());
}

TEST(RtcSession, DropsJunkReplaysAndMisaddressedDatagramsSilently) {
  Pair p;
  // Set before opening, so that the handshake's datagrams are recorded as well and take part in
  // the replay below.
  p.link->keep_delivered = true;
  ASSERT_TRUE(p.open());
  auto t = now();
  struct Case {
    const char* name;
    Bytes data;
  };
  // A 13-byte record header, then the body. The length in the last two header bytes is right in
  // the first two records (4 and 40) and wrong in the third, which announces 0x1000 = 4096 bytes
  // and brings none.
  Bytes dtls_like = {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, 4, 1, 2, 3, 4};
  Bytes dtls_long = {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, 40};
  dtls_long.resize(13 + 40, 0x55);
  Bytes dtls_bad_length = {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0x10, 0};
  Bytes rtp_like(40, 0);
  rtp_like[0] = 0x80;
  std::vector<Case> junk = {{"empty", {}},
                            {"first byte 200", {200, 1, 2, 3}},
                            {"short STUN", {0, 1, 0}},
                            {"forged short DTLS record", dtls_like},
                            {"forged DTLS record", dtls_long},
                            {"DTLS length past the end", dtls_bad_length}};
  for (auto& c : junk) {
    Received r{c.data, p.h.address, p.v.address, t};
    // `accepts` only sorts datagrams by session and may say yes to a damaged one from the known
    // peer. What it accepts must then be dropped without an error, as an error would let a stray
    // datagram end the session.
    if (p.viewer.accepts(r)) {
      EXPECT_TRUE(p.viewer.handle_input(r).has_value()) << c.name;
    }
  }
  // A STUN check for another session's user name is not ours.
  auto m = proto::stun_header(proto::stun_type::kBindingRequest,
                              os::random_array<proto::StunTransactionId>());
  // The order is fixed: integrity covers the attributes before it and the fingerprint comes last.
  // The message is thus well-formed, and the user name is what has to rule it out.
  proto::push_text_attribute(m, proto::stun_attr::kUsername, "someoneelse:abcd");
  proto::push_integrity(m, proto::short_term_key("x"));
  proto::push_fingerprint(m);
  EXPECT_FALSE(p.viewer.accepts({m, p.h.address, p.v.address, t}));
  // Media-looking and DTLS datagrams from an address that never passed a check are not ours.
  EXPECT_FALSE(p.viewer.accepts({rtp_like, addr("203.0.113.5:9"), p.v.address, t}));
  EXPECT_FALSE(p.viewer.accepts({dtls_like, addr("203.0.113.5:9"), p.v.address, t}));
  // The remote address is the right one here, but the local one is not: a path is the pair of
  // both.
  EXPECT_FALSE(p.viewer.accepts({dtls_like, p.h.address, addr("192.0.2.99:1"), t}));
  // Every datagram seen so far, played again: nothing breaks, nothing is delivered twice.
  auto before = Pair::of<ChannelMessage>(p.h).size();
  Bytes x{42};
  ASSERT_EQ(p.viewer.write(p.v_channels["files"], x, true), WriteResult::taken);
  ASSERT_TRUE(
      p.link->run_until([&] { return Pair::of<ChannelMessage>(p.h).size() == before + 1; }, 5s));
  // Sessions are fed directly and the link stands still, so the list does not grow while it is
  // walked. The destination tells which end a datagram belonged to.
  for (auto& d : p.link->delivered) {
    RtcEnd& to = d.destination == p.v.address ? p.v : p.h;
    Received r{d.data, d.source, d.destination, now()};
    // A replayed datagram may be turned away here or dropped later; the test allows both, but not
    // an error.
    if (to.session->accepts(r)) {
      EXPECT_TRUE(to.session->handle_input(r).has_value());
    }
  }
  // Lets whatever the replay set off play out before the counts are compared; a message delivered
  // twice would appear in this time.
  p.link->run_until([] { return false; }, 300ms);
  EXPECT_EQ(Pair::of<ChannelMessage>(p.h).size(), before + 1);
  EXPECT_EQ(p.link->errors, 0u);
  EXPECT_TRUE(p.viewer.connected());
}

TEST(RtcSession, ConnectsThroughARelayedCandidateOnly) {
  // The viewer's only candidate is a relayed address; everything it sends leaves from it.
  Pair p(0, 0ms, false, relayed_candidate(addr("203.0.113.7:3000"), addr("192.0.2.10:40000")));
  ASSERT_TRUE(p.open());
  EXPECT_EQ(p.viewer.selected_path()->local, addr("203.0.113.7:3000"));
  EXPECT_EQ(p.host.selected_path()->remote, addr("203.0.113.7:3000"));
}

TEST(RtcSession, LearnsAPeerReflexiveCandidateFromChecks) {
  // The host never hears of the viewer's candidate: it learns the address from the checks.
  Session viewer(Session::Role::offerer, {}, now());
  Session host(Session::Role::answerer, {}, now());
  RtcEnd v(&viewer, addr("192.0.2.10:40000")), h(&host, addr("198.51.100.20:50000"));
  RtcLink link(v, h);
  viewer.create_channel("control", reliable_channel(false));
  auto answer = host.accept_offer(
      *parse_sdp(viewer.create_offer().to_text(), SessionDescription::Type::offer), now());
  ASSERT_TRUE(
      viewer.accept_answer(*parse_sdp(answer->to_text(), SessionDescription::Type::answer), now()));
  viewer.add_local_candidate(host_candidate(v.address), now());
  auto hc = host.add_local_candidate(host_candidate(h.address), now());
  // Only this direction is told. The host gets no `add_remote_candidate` call, so its path can
  // come from nowhere but the source address of the viewer's checks.
  viewer.add_remote_candidate(*hc, now());
  ASSERT_TRUE(link.run_until([&] { return viewer.connected() && host.connected(); }, 10s));
  EXPECT_EQ(host.selected_path()->remote, v.address);
}

TEST(RtcSession, RemoteCandidatesMayComeBeforeTheDescription) {
  Session viewer(Session::Role::offerer, {}, now());
  Session host(Session::Role::answerer, {}, now());
  RtcEnd v(&viewer, addr("192.0.2.10:40000")), h(&host, addr("198.51.100.20:50000"));
  RtcLink link(v, h);
  // The host has no offer yet and so no credentials to check this candidate with. It has to be
  // kept until `accept_offer`.
  host.add_remote_candidate(host_candidate(v.address), now());
  viewer.create_channel("control", reliable_channel(false));
  auto offer = viewer.create_offer();
  auto vc = viewer.add_local_candidate(host_candidate(v.address), now());
  auto hc = host.add_local_candidate(host_candidate(h.address), now());
  viewer.add_remote_candidate(*hc, now());
  auto answer =
      host.accept_offer(*parse_sdp(offer.to_text(), SessionDescription::Type::offer), now());
  // The host's checks may reach the viewer before its answer does: they are answered
  // already, as the viewer holds its own credentials.
  link.run_until([] { return false; }, 100ms);
  ASSERT_TRUE(
      viewer.accept_answer(*parse_sdp(answer->to_text(), SessionDescription::Type::answer), now()));
  ASSERT_TRUE(link.run_until([&] { return viewer.connected() && host.connected(); }, 10s));
}

TEST(RtcSession, SessionsSharingASocketTakeOnlyTheirOwnDatagrams) {
  // One host address, two technicians: every datagram is taken by exactly the right session.
  Pair a;
  Pair b;
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  // Switched on after opening, so the handshakes are not recorded. The STUN datagrams counted
  // below come from the time the link runs afterwards.
  a.link->keep_delivered = true;
  b.link->keep_delivered = true;
  Bytes x{1, 2, 3};
  a.viewer.write(a.v_channels["files"], x, true);
  b.viewer.write(b.v_channels["files"], x, true);
  // Long enough for checks on an established path to pass; with a shorter run there might be no
  // STUN to test with.
  a.link->run_until([] { return false; }, 2500ms);  // some consent checks too
  b.link->run_until([] { return false; }, 100ms);
  std::size_t checked = 0;
  for (auto& d : a.link->delivered) {
    if (!(d.destination == a.h.address)) continue;
    Received r{d.data, d.source, d.destination, now()};
    // Same addresses for b's host (same host address, same viewer address): only the
    // ICE user name and the checked path set them apart; b's session must not take a's STUN.
    if (proto::classify_datagram(d.data) == proto::DatagramKind::Stun) {
      EXPECT_FALSE(b.host.accepts(r));
      ++checked;
    }
  }
  // The loop would also pass if it had met no STUN at all, so the number of checks made is
  // verified too.
  EXPECT_GT(checked, 0u);
}

TEST(RtcSession, ReportsDisconnectedWhenThePeerFallsSilent) {
  Pair p;
  ASSERT_TRUE(p.open());
  // Cut: nothing leaves the host any more (its datagrams do not come from its own address).
  p.h.address = addr("198.51.100.99:1");
  auto disconnected = [&] {
    for (auto& e : Pair::of<IceStateChanged>(p.v))
      if (e.state == IceState::disconnected) return true;
    return false;
  };
  // Connected, so on a clock of the test's own: seconds of silence in a few milliseconds.
  const Instant cut = now();
  // The clock moves 20 ms per step and the loop gives up after 10 s, which is at most 500 steps.
  Instant t = cut;
  while (!disconnected() && t - cut < 10s) p.link->step(t += 20ms);
  ASSERT_TRUE(disconnected());
  // The 6 s of silence count from the last sign of life, which may be up to 2.5 s older than the
  // cut. The event can therefore come as early as 3.5 s after it, and at the latest at 6 s plus
  // two steps of 20 ms.
  EXPECT_GT(t - cut, 6s - 2500ms);
  EXPECT_LE(t - cut, 6s + 40ms);
}

TEST(RtcSession, RefusesUnusableLocalCandidates) {
  Session s(Session::Role::answerer, {}, now());
  struct Case {
    const char* address;
    const char* base;
    bool usable;
  };
  // Without a base the address is a host candidate, otherwise a relayed one on that base.
  // Unspecified, broadcast, multicast and IPv4 link-local addresses and port 0 are refused. The
  // last case has two usable addresses, but of different families, and it is the combination that
  // is refused.
  std::vector<Case> cases = {
      {"192.0.2.1:5000", nullptr, true},
      {"0.0.0.0:5000", nullptr, false},
      {"255.255.255.255:5000", nullptr, false},
      {"224.0.0.1:5000", nullptr, false},
      {"169.254.3.4:5000", nullptr, false},
      {"192.0.2.1:0", nullptr, false},
      {"[2001:db8::1]:5000", nullptr, true},
      {"[ff02::1]:5000", nullptr, false},
      {"203.0.113.7:3000", "192.0.2.1:5000", true},
      {"203.0.113.7:3000", "[2001:db8::1]:5000", false},
  };
  for (auto& c : cases) {
    auto cand =
        c.base ? relayed_candidate(addr(c.address), addr(c.base)) : host_candidate(addr(c.address));
    EXPECT_EQ(s.add_local_candidate(cand, now()).has_value(), c.usable) << c.address;
  }
}

TEST(RtcSdp, OfferHasRecvonlyMediaAndOneDataSectionAndReadsBack) {
  Session viewer(Session::Role::offerer, {}, now());
  auto text = viewer.create_offer().to_text();
  for (auto* want :
       {"m=video 9 UDP/TLS/RTP/SAVPF", "m=audio 9 UDP/TLS/RTP/SAVPF",
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "a=recvonly", "a=rtpmap:98 VP9/90000",
        "a=rtpmap:111 opus/48000/2", "a=setup:actpass", "a=group:BUNDLE 0 1 2", "a=rtcp-mux",
        "a=sctp-port:5000", "a=max-message-size:2097152"})
    EXPECT_NE(text.find(want), std::string::npos) << want;
  EXPECT_EQ(sdp_fingerprint(text), viewer.fingerprint());
  auto d = parse_sdp(text, SessionDescription::Type::offer);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->media.size(), 3u);
  EXPECT_EQ(d->media[0].direction, Direction::recvonly);
  EXPECT_EQ(d->media[0].codecs[0].fmtp, "profile-id=0");
  // The same limit as in the text above: 2097152 is 0x200000.
  EXPECT_EQ(d->media[2].max_message_size, 0x200000u);

  Session host(Session::Role::answerer, {}, now());
  auto answer = host.accept_offer(*d, now());
  ASSERT_TRUE(answer);
  auto atext = answer->to_text();
  // The answer mirrors the offer: recvonly becomes sendonly, and actpass becomes active, which
  // makes the answerer the DTLS client. It names an SSRC because it is the side that sends.
  EXPECT_NE(atext.find("a=sendonly"), std::string::npos);
  EXPECT_NE(atext.find("a=setup:active"), std::string::npos);
  EXPECT_NE(atext.find("a=ssrc:"), std::string::npos);
  EXPECT_EQ(sdp_fingerprint(atext), host.fingerprint());

  // Errors come with a reason.
  for (auto* bad : {"", "v=0\r\nm=video\r\n", "v=0\r\ns=-\r\n"})
    EXPECT_FALSE(parse_sdp(bad, SessionDescription::Type::offer));
  std::string two = text;
  // 22 is the length of the searched prefix, so `at` is the first hex digit. `rfind` takes the
  // last section only, which leaves the others with the old value: the text contradicts itself and
  // both readers must refuse it.
  auto at = two.rfind("a=fingerprint:sha-256 ") + 22;
  two[at] = two[at] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(sdp_fingerprint(two));
  EXPECT_FALSE(parse_sdp(two, SessionDescription::Type::offer));
}

// The normal form has a lower-case hash name, one space and upper-case pairs joined by colons, so
// fingerprints can be compared as strings. A half pair, a digit beyond F, a colon at the end, or a
// missing name or digest gives no value.
TEST(RtcSdp, FingerprintsAreNormalised) {
  struct Case {
    const char* text;
    const char* want;
  };
  std::vector<Case> cases = {{"SHA-256 ab:cd:0F", "sha-256 AB:CD:0F"},
                             {"  sha-256   AB:CD  ", "sha-256 AB:CD"},
                             {"sha-256 ABC:DE", nullptr},
                             {"sha-256 A:BC", nullptr},
                             {"sha-256 AB:CG", nullptr},
                             {"sha-256", nullptr},
                             {"sha-256 AB:", nullptr},
                             {" AB:CD", nullptr}};
  for (auto& c : cases) {
    auto got = parse_fingerprint(c.text);
    if (c.want) {
      EXPECT_EQ(got, std::string(c.want)) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(RtcSdp, CandidatesReadAndWriteTheirAttributeText) {
  auto c = Candidate::parse(
      "a=candidate:842163049 1 UDP 1677729535 203.0.113.4 61665 typ srflx raddr 10.0.0.2 rport "
      "61665 generation 0 network-cost 999");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type, CandidateType::srflx);
  EXPECT_EQ(c->transport, "udp");
  EXPECT_EQ(c->address, addr("203.0.113.4:61665"));
  EXPECT_EQ(c->related, addr("10.0.0.2:61665"));
  // What is written is not what was read: the `a=` goes, the transport is in lower case, and the
  // extensions after `rport` are dropped. Text must therefore not be compared before and after a
  // round trip; the parsed fields can be.
  EXPECT_EQ(c->to_sdp(),
            "candidate:842163049 1 udp 1677729535 203.0.113.4 61665 typ srflx raddr 10.0.0.2 rport "
            "61665");
  auto r = Candidate::parse(
      relayed_candidate(addr("[2001:db8::5]:3478"), addr("[2001:db8::1]:1")).to_sdp());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, CandidateType::relay);
  EXPECT_EQ(r->address, addr("[2001:db8::5]:3478"));
  // In turn: a port above 65535, a priority that is no number, a name in place of an IP address,
  // an unknown type, and no candidate at all. Each one gives an empty result.
  for (auto* bad :
       {"candidate:1 1 udp 5 1.2.3.4 70000 typ host", "candidate:1 1 udp x 1.2.3.4 1 typ host",
        "candidate:1 1 udp 5 abc.local 1 typ host", "candidate:1 1 udp 5 1.2.3.4 1 typ weird",
        "junk"})
    EXPECT_FALSE(Candidate::parse(bad)) << bad;
}

#include "core/net/rtc_handoff.hpp"

TEST(RtcSession, PlugsIntoTheDatagramHandOffOfTheNetworkPaths) {
  Pair p;
  // Has to be set before `open()`, as the handshake supplies the datagrams that are fed in below.
  p.link->keep_delivered = true;
  ASSERT_TRUE(p.open());
  std::size_t taken = 0;
  for (auto& d : p.link->delivered) {
    if (!(d.destination == p.h.address)) continue;
    // Played again through the hand-off: STUN and DTLS are the host session's.
    auto r = core::feed_datagram_to_rtc(p.host, d.destination, d.data, d.source, now());
    // A replay may be taken or not, but it must not count as a failure of the session.
    EXPECT_NE(r.kind, core::FeedResult::Kind::Failed) << r.error;
    taken += r.taken();
    // The same datagram is offered to the viewer, whose address is not the destination. It must
    // answer NotTaken, so that a caller can go on to try another owner.
    EXPECT_EQ(core::feed_datagram_to_rtc(p.viewer, d.destination, d.data, d.source, now()).kind,
              core::FeedResult::Kind::NotTaken);
  }
  EXPECT_GT(taken, 0u);
  // Data that belongs to no known protocol is also NotTaken and not Failed: other users of the
  // socket may still want it.
  Bytes empty, odd{200, 1, 2};
  for (auto* b : {&empty, &odd})
    EXPECT_EQ(core::feed_datagram_to_rtc(p.host, p.h.address, *b, p.v.address, now()).kind,
              core::FeedResult::Kind::NotTaken);
}

TEST(RtcSession, SessionsOnSeveralThreadsKeepTheirOwnTraffic) {
  // usrsctp's state is one per process: each thread's sessions must still get only their own
  // packets and messages.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // `t` is captured by value, since the loop changes it while the threads run; `good` may be a
    // reference because the threads are joined before it goes. A thread whose Pair does not open
    // returns without counting, which the final comparison with 3 reports.
    threads.emplace_back([&good, t] {
      Pair p;
      if (!p.open()) return;
      // All threads use the same addresses, labels and message size, and only the seed differs. A
      // message that strays into another thread's session thus has the right length but the wrong
      // bytes. The five writes come to 1.5 MB, below the 4 MiB send buffer.
      auto msg = pattern(300000, static_cast<std::uint8_t>(t));
      for (int i = 0; i < 5; ++i) p.viewer.write(p.v_channels["files"], msg, true);
      bool all = p.link->run_until([&] { return Pair::of<ChannelMessage>(p.h).size() == 5; }, 15s);
      bool same = true;
      for (auto& m : Pair::of<ChannelMessage>(p.h)) same &= m.data == msg;
      if (all && same) ++good;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 3);
}

namespace tarvix::rtc {
namespace {

// Feedback that we never answer (NACK, REMB, transport-wide) is neither offered nor accepted:
// a peer would wait for retransmissions and estimates that never come.
TEST(RtcSession, OffersAndAnswersOnlyTheKeyFrameFeedback) {
  // Gives the feedback types without their payload type: `a=rtcp-fb:98 nack pli` becomes `nack
  // pli`. Comparing whole strings matters, because a plain `nack` asks for retransmissions while
  // `nack pli` asks for a key frame.
  auto feedback_lines = [](const std::string& sdp) {
    std::vector<std::string> out;
    std::istringstream in(sdp);
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (l.rfind("a=rtcp-fb:", 0) == 0) out.push_back(l.substr(l.find(' ') + 1));
    }
    return out;
  };
  Session viewer(Session::Role::offerer, {}, now());
  std::string offer = viewer.create_offer().to_text();
  for (auto& fb : feedback_lines(offer)) EXPECT_TRUE(fb == "ccm fir" || fb == "nack pli") << fb;
  // An offer as another stack writes it, with every kind of feedback.
  std::string rich;
  std::istringstream in(offer);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    rich += l + "\r\n";
    // The extra lines go directly behind the codec's rtpmap line, so they land in the video
    // section and apply to payload type 98, which the host does answer.
    if (l.rfind("a=rtpmap:98 ", 0) == 0) {
      for (const char* fb : {"goog-remb", "transport-cc", "nack"})
        rich += fmt::format("a=rtcp-fb:98 {}\r\n", fb);
    }
  }
  Session host(Session::Role::answerer, {}, now());
  auto answer = host.accept_offer(*parse_sdp(rich, SessionDescription::Type::offer), now());
  ASSERT_TRUE(answer);
  auto answered = feedback_lines(answer->to_text());
  // The loop below would pass on an empty list, so this makes sure that key frame feedback is in
  // fact answered.
  EXPECT_FALSE(answered.empty());
  for (auto& fb : answered) EXPECT_TRUE(fb == "ccm fir" || fb == "nack pli") << fb;
}

}  // namespace
}  // namespace tarvix::rtc

// --- what other stacks write --------------------------------------------------------------

namespace {

// The data section of an offer in the older form, on `port`.
void older_data_form(std::string& sdp, int port) {
  // For port 5001 the media line becomes `m=application 9 DTLS/SCTP 5001` and the port attribute
  // becomes `a=sctpmap:5001 webrtc-datachannel 1024`. Both must name the same port, since the
  // reader looks for the map of the port in the media line.
  replace_all(sdp, "UDP/DTLS/SCTP webrtc-datachannel", fmt::format("DTLS/SCTP {}", port));
  replace_all(sdp, "a=sctp-port:5000", fmt::format("a=sctpmap:{} webrtc-datachannel 1024", port));
}

// Lines of other hash functions next to every SHA-256 fingerprint.
void more_fingerprints(std::string& sdp) {
  // The first such line stands for all, because a session writes the same fingerprint in each
  // section; the replacement below then reaches every copy.
  auto sha256 = line_at(sdp, "a=fingerprint:sha-256 ");
  std::string others;
  // The numbers are digest lengths in bytes: 384 / 8 = 48 and 512 / 8 = 64. The first pair is
  // written without a colon, hence the inner loop from 1.
  for (auto [name, pairs] : {std::pair{"sha-384", 48}, std::pair{"sha-512", 64}}) {
    std::string digest = "5A";
    for (int i = 1; i < pairs; ++i) digest += ":5A";
    others += fmt::format("a=fingerprint:{} {}\r\n", name, digest);
  }
  replace_all(sdp, sha256 + "\r\n", sha256 + "\r\n" + others);
}

}  // namespace

TEST(RtcSdp, AnswersTheOlderDataSectionFormInItsOwnFormAndTakesItsPort) {
  Session viewer(Session::Role::offerer, {}, now());
  std::string offer = viewer.create_offer().to_text();
  older_data_form(offer, 5001);
  auto parsed = parse_sdp(offer, SessionDescription::Type::offer);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_TRUE(parsed->data_section());
  EXPECT_EQ(parsed->data_section()->sctp_port, 5001);
  Session host(Session::Role::answerer, {}, now());
  auto answer = host.accept_offer(*parsed, now());
  ASSERT_TRUE(answer);
  auto text = answer->to_text();
  // The answer gives the host's own port, 5000, and not the 5001 it was offered: each side names
  // the port it receives on.
  EXPECT_EQ(line_at(text, "m=application"), "m=application 9 DTLS/SCTP 5000");
  EXPECT_EQ(line_at(text, "a=sctpmap:"), "a=sctpmap:5000 webrtc-datachannel 1024");
  EXPECT_EQ(text.find("a=sctp-port"), std::string::npos);
  // In the older form `webrtc-datachannel` is followed by the stream count, so finding it at the
  // end of a line would mean that the newer media line had slipped in.
  EXPECT_EQ(text.find("webrtc-datachannel\r\n"), std::string::npos);
  // The newer form is answered in the newer form.
  Session other(Session::Role::answerer, {}, now());
  auto plain = other.accept_offer(
      *parse_sdp(viewer.create_offer().to_text(), SessionDescription::Type::offer), now());
  EXPECT_EQ(line_at(plain->to_text(), "m=application"),
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  // Anything but data channels on the port, or no sctpmap for it, is refused (port 0).
  for (const char* map : {"a=sctpmap:5001 other-protocol 1024", "a=sctpmap:5002 webrtc-datachannel",
                          "a=max-message-size:1000"}) {
    std::string odd = offer;
    replace_all(odd, "a=sctpmap:5001 webrtc-datachannel 1024", map);
    // Reading still succeeds. The decision is left to the answer, so one unusable data section
    // does not cost the media sections their connection.
    auto o = parse_sdp(odd, SessionDescription::Type::offer);
    ASSERT_TRUE(o) << map;
    Session h(Session::Role::answerer, {}, now());
    auto a = h.accept_offer(*o, now());
    ASSERT_TRUE(a) << map;
    // 16 characters cover `m=application 0 ` with its closing space, so the port is compared whole
    // and the rest of the line is left open.
    EXPECT_EQ(line_at(a->to_text(), "m=application").substr(0, 16), "m=application 0 ") << map;
  }
}

TEST(RtcSession, ConnectsWithTheOlderDataSectionForm) {
  Pair p(Edits{[](std::string& sdp) { older_data_form(sdp, 5000); }, {}});
  ASSERT_TRUE(p.open());
  EXPECT_NE(p.answer_text.find("a=sctpmap:5000 webrtc-datachannel"), std::string::npos);
}

TEST(RtcSdp, ReadsFingerprintsOfSeveralHashFunctionsAndKeepsTheSha256One) {
  Session viewer(Session::Role::offerer, {}, now());
  const std::string offer = viewer.create_offer().to_text();
  const std::string sha256 = line_at(offer, "a=fingerprint:sha-256 ");
  struct Case {
    const char* name;
    std::function<void(std::string&)> edit;
    bool accepted;
  };
  // Other hash functions are ignored as long as they can be read, whatever their order. The text
  // is refused if no SHA-256 line is left, if any fingerprint line is malformed, or if two SHA-256
  // lines disagree.
  std::vector<Case> cases = {
      {"sha-384 and sha-512 besides", more_fingerprints, true},
      {"sha-512 first, upper-case name",
       [&](std::string& s) { replace_all(s, sha256, "a=fingerprint:SHA-512 0A:0B\r\n" + sha256); },
       true},
      {"no sha-256 line",
       [&](std::string& s) { replace_all(s, sha256, "a=fingerprint:sha-1 0A:0B:0C"); }, false},
      {"an unreadable line besides",
       [&](std::string& s) { replace_all(s, sha256, sha256 + "\r\na=fingerprint:sha-384 0A:B"); },
       false},
      {"a second, different sha-256",
       [&](std::string& s) {
         auto other = sha256;
         other.back() = other.back() == 'A' ? 'B' : 'A';
         // Only the last section gets the extra line, which differs in its last hex digit. One
         // contradiction anywhere is enough for a refusal.
         s.insert(s.rfind(sha256), other + "\r\n");
       },
       false},
  };
  for (auto& c : cases) {
    std::string text = offer;
    c.edit(text);
    auto d = parse_sdp(text, SessionDescription::Type::offer);
    EXPECT_EQ(d.has_value(), c.accepted) << c.name;
    if (d) {
      EXPECT_EQ(d->fingerprint, viewer.fingerprint()) << c.name;
    }
  }
}

TEST(RtcSession, ConnectsWhenThePeerGivesFingerprintsOfSeveralHashFunctions) {
  Pair p(Edits{more_fingerprints, more_fingerprints});
  ASSERT_TRUE(p.open());
  // The certificate is still checked: a wrong SHA-256 line next to right others fails.
  Pair wrong(0, 0ms, /*tamper_fingerprint=*/true, std::nullopt, Edits{{}, more_fingerprints});
  EXPECT_TRUE(wrong.link->run_until([&] { return wrong.link->errors >= 1; }, 5s));
  EXPECT_FALSE(wrong.viewer.connected());
}

TEST(RtcSdp, TakesIceCredentialsAndCandidatesOfTheBundleTaggedSection) {
  // The first placeholder takes the BUNDLE group, the second the data section's credentials. Each
  // section has one candidate with a port of its own (1001 audio, 1002 video, 1003 data), so the
  // ports in the result tell which sections were used.
  const std::string base =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE {}\r\n"
      "a=fingerprint:sha-256 0A:0B\r\na=setup:actpass\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\na=ice-ufrag:ua\r\na=ice-pwd:pwd-of-audio-a\r\n"
      "a=candidate:1 1 udp 2130706431 192.0.2.1 1001 typ host\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 98\r\na=mid:v\r\na=ice-ufrag:uv\r\na=ice-pwd:pwd-of-video-v\r\n"
      "a=candidate:2 1 udp 2130706431 192.0.2.2 1002 typ host\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:d\r\n{}"
      "a=candidate:3 1 udp 2130706431 192.0.2.3 1003 typ host\r\n";
  const char* kOwn = "a=ice-ufrag:ud\r\na=ice-pwd:pwd-of-data-d\r\n";
  struct Case {
    const char* group;
    const char* data_credentials;
    const char* ufrag;
    const char* pwd;
    std::vector<std::uint16_t> ports;
  };
  // The first name in the group decides: `v a d` gives the video credentials and port 1002 alone.
  // With `a v d` and no credentials in the data section, that section shares the audio transport,
  // so 1003 joins 1001.
  std::vector<Case> cases = {
      {"v a d", kOwn, "uv", "pwd-of-video-v", {1002}},
      {"a v d", kOwn, "ua", "pwd-of-audio-a", {1001}},
      {"d a v", kOwn, "ud", "pwd-of-data-d", {1003}},
      // A section without credentials at all has no transport but the tagged one.
      {"a v d", "", "ua", "pwd-of-audio-a", {1001, 1003}},
      // Sections with the tagged section's credentials are the same transport.
      {"v d",
       "a=ice-ufrag:uv\r\na=ice-pwd:pwd-of-video-v\r\n",
       "uv",
       "pwd-of-video-v",
       {1002, 1003}},
      // A tag that names no section: the first credentials, as without a group.
      {"x", kOwn, "ua", "pwd-of-audio-a", {1001}},
  };
  for (auto& c : cases) {
    // The format string is a variable, so fmt cannot check it while compiling and needs `runtime`.
    auto d = parse_sdp(fmt::format(fmt::runtime(base), c.group, c.data_credentials),
                       SessionDescription::Type::offer);
    ASSERT_TRUE(d) << c.group << ": " << d.error();
    EXPECT_EQ(d->ice_ufrag, c.ufrag) << c.group;
    EXPECT_EQ(d->ice_pwd, c.pwd) << c.group;
    std::vector<std::uint16_t> ports;
    for (auto& cand : d->candidates) ports.push_back(cand.address.port);
    EXPECT_EQ(ports, c.ports) << c.group;
  }
}

TEST(RtcSession, PairsWithTheCredentialsOfTheBundleTaggedSection) {
  // The offer's transport is its data section's; the media sections carry credentials and a
  // candidate of transports that bundling leaves unused.
  Pair p(Edits{[](std::string& sdp) {
                 // Puts the data section, mid 2, first in the group, which makes it the tagged
                 // one; the sections themselves keep their places.
                 replace_all(sdp, "a=group:BUNDLE 0 1 2", "a=group:BUNDLE 2 0 1");
                 auto data = sdp.find("m=application");
                 auto ufrag = line_at(sdp, "a=ice-ufrag:"), pwd = line_at(sdp, "a=ice-pwd:");
                 // The text is split because the sections carry equal credentials: replacing over
                 // the whole text would spoil those of the data section too.
                 std::string head = sdp.substr(0, data), tail = sdp.substr(data);
                 replace_all(head, ufrag + "\r\n",
                             "a=ice-ufrag:unused\r\na=candidate:9 1 udp 2130706431 192.0.2.10 "
                             "40009 typ host\r\n");
                 replace_all(head, pwd, "a=ice-pwd:unusedunusedunusedunused");
                 sdp = head + tail;
               },
               {}});
  ASSERT_TRUE(p.open());
  // The made-up candidate has the viewer's IP address but port 40009, so comparing the whole
  // address with port 40000 shows that it was not used.
  EXPECT_EQ(p.host.selected_path()->remote, p.v.address);
}

TEST(RtcSession, ReportsOnlyMediaThatWillFlow) {
  // The viewer will not take sound: the answer makes the audio section inactive.
  Pair p(Edits{[](std::string& sdp) {
                 auto audio = sdp.find("m=audio");
                 // `a=recvonly` has 10 characters. Searching from the audio line on leaves the
                 // video section, which comes earlier, as it was.
                 sdp.replace(sdp.find("a=recvonly", audio), 10, "a=inactive");
               },
               {}});
  ASSERT_TRUE(p.open());
  EXPECT_NE(line_at(p.answer_text, "a=inactive", p.answer_text.find("m=audio")), "");
  // Both sides must agree: the host judges by the offer and the viewer by the answer, and neither
  // may report the inactive audio section.
  for (const RtcEnd* e : {&p.v, &p.h}) {
    auto media = Pair::of<MediaAdded>(*e);
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media[0].kind, MediaKind::video);
  }
}

TEST(RtcSession, CloseFinishesTheSctpShutdownBeforeDtlsCloses) {
  Pair p;
  ASSERT_TRUE(p.open());
  // The host says goodbye: the viewer's SHUTDOWN ACK must get its SHUTDOWN COMPLETE, or the
  // viewer's association waits out its retransmissions.
  p.host.close();
  // The session counts as closing at once, before the link has run, and writes are refused from
  // that moment although the shutdown is still under way.
  EXPECT_TRUE(p.host.closing());
  EXPECT_EQ(p.host.write(p.h_channels["control"], Bytes{1}, true), WriteResult::not_open);
  // Waits for the host to have closed and for the viewer's association to have ended. If DTLS
  // closed first, the last SCTP packet could not reach the viewer and the second half would not
  // come true within 3 s.
  ASSERT_TRUE(
      p.link->run_until([&] { return p.host.closed() && p.viewer.association_ended(); }, 3s));
  EXPECT_TRUE(p.host.association_ended());
  EXPECT_EQ(Pair::of<ChannelClosed>(p.v).size(), 2u);
  EXPECT_EQ(p.link->errors, 0u);
}

TEST(RtcSession, CloseGivesUpOnASilentPeerAfterAShortLimit) {
  Pair p;
  ASSERT_TRUE(p.open());
  p.v.address = addr("192.0.2.99:1");  // the viewer is gone: nothing of it arrives
  const Instant start = now();
  // Closing takes the test's own start time, so that its limit is measured on the same clock as
  // the steps below.
  p.host.close(start);
  Instant t = start;
  while (!p.host.closed() && t - start < 5s) p.link->step(t += 20ms);
  EXPECT_TRUE(p.host.closed());
  // Tells giving up from finishing: the session is closed, yet its association did not end in the
  // regular way as it does in the test before.
  EXPECT_FALSE(p.host.association_ended());
  // The limit is 1 s, with two steps of 20 ms allowed for the clock's coarseness.
  EXPECT_LE(t - start, 1s + 40ms);
}

// Once idle, a connected session asks to be woken for the timer that is really due next (the
// SCTP association's among them), not at a fixed tick; and being woken early does nothing.
TEST(RtcSession, AnIdleConnectionSleepsUntilItsNextRealDeadline) {
  Pair p;
  ASSERT_TRUE(p.open());
  (void)p.link->run_until([] { return false; }, 300ms);  // the last acknowledgements leave
  for (Session* s : {&p.viewer, &p.host}) {
    // A Timeout as the first output means that nothing is waiting to be sent; any other kind would
    // show that the session is not idle yet.
    Output first = s->poll_output();
    auto* t = std::get_if<Timeout>(&first);
    ASSERT_NE(t, nullptr);
    // More than 50 ms ahead, which a session woken at a short fixed interval would not manage.
    EXPECT_GT(t->at, now() + 50ms);
    // This comes before the deadline just read. It must not produce a datagram or an event, so the
    // next output has to be a Timeout again.
    s->handle_timeout(now());
    EXPECT_TRUE(std::holds_alternative<Timeout>(s->poll_output()));
  }
}
