// Numbered frames, the receiver's reorder buffer at its limits, and the sending rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "proto/control.hpp"

namespace tarvix::proto {
namespace {

using Payloads = std::vector<std::string>;

// Pushes a frame that must not be refused; tests of the limits call reorder_push themselves. An
// empty result means the frame was either held or ignored, and only the buffer's state tells
// which.
Payloads push(ReorderBuffer& b, std::string_view frame) {
  auto r = reorder_push(b, frame);
  EXPECT_TRUE(r.has_value()) << frame;
  return r.value_or(Payloads{});
}

// Checks what must hold between pushes: a held number lies above next, since one equal to it would
// have been handed out, held_bytes is the sum of the held payloads, and both limits may be reached
// but not passed.
void expect_consistent(const ReorderBuffer& b) {
  std::uint64_t bytes = 0;
  for (const auto& [seq, payload] : b.held) {
    EXPECT_GT(seq, b.next);
    bytes += payload.size();
  }
  EXPECT_EQ(bytes, b.held_bytes);
  EXPECT_LE(b.held.size(), MAX_HELD_MESSAGES);
  EXPECT_LE(b.held_bytes, MAX_HELD_BYTES);
}

TEST(Framing, FrameIsNumberSpaceJson) {
  EXPECT_EQ(frame_message(0, R"({"t":"sas"})"), R"(0 {"t":"sas"})");
  // The largest 64-bit number, which takes 20 digits.
  EXPECT_EQ(frame_message(18446744073709551615u, "x"), "18446744073709551615 x");
  EXPECT_EQ(frame_message(7, ""), "7 ");
}

TEST(Reorder, InOrderAndOutOfOrder) {
  ReorderBuffer b;
  EXPECT_EQ(push(b, "0 a"), Payloads{"a"});
  EXPECT_EQ(b.next, 1u);
  ReorderBuffer c;
  EXPECT_EQ(push(c, "2 two"), Payloads{});
  EXPECT_EQ(push(c, "1 one"), Payloads{});
  // Only payloads count, "two" and "one" with three bytes each, not the number or the space.
  EXPECT_EQ(c.held_bytes, 6u);
  // Number 0 was the one missing, so it releases the run that waited behind it, in number order.
  EXPECT_EQ(push(c, "0 zero"), (Payloads{"zero", "one", "two"}));
  EXPECT_EQ(c.next, 3u);
  EXPECT_TRUE(c.held.empty());
  EXPECT_EQ(c.held_bytes, 0u);
}

TEST(Reorder, DuplicatesAndOldFramesAreIgnored) {
  ReorderBuffer b;
  push(b, "1 first");
  EXPECT_EQ(push(b, "1 second"), Payloads{});
  // Still the five bytes of "first": the earliest frame with a number wins, even while it is only
  // held.
  EXPECT_EQ(b.held_bytes, 5u);
  EXPECT_EQ(push(b, "0 z"), (Payloads{"z", "first"}));
  EXPECT_EQ(push(b, "0 again"), Payloads{});
  EXPECT_EQ(push(b, "1 again"), Payloads{});
  EXPECT_EQ(b.next, 2u);
}

TEST(Reorder, FrameHeads) {
  struct Case {
    std::string frame;
    bool read;  // handed out as number 7 with payload "p"
  };
  // A good head is an optional single plus and decimal digits, ended by a space within the first
  // 21 bytes. Leading zeros do not change the number.
  const Case cases[] = {
      {"7 p", true},
      {"+7 p", true},
      {"007 p", true},
      {"+007 p", true},
      {"7", false},
      {"7p", false},
      {" 7 p", false},
      {"", false},
      {"-7 p", false},
      {"+ p", false},
      {"- p", false},
      {"7a p", false},
      {"++7 p", false},
      {"7\tp", false},
      {"00000000000000000007 p", true},    // 20 digits, space is byte 20
      {"000000000000000000007 p", false},  // 21 digits: no space within 21 bytes
      {"+0000000000000000007 p", true},
  };
  for (const auto& c : cases) {
    ReorderBuffer b;
    // With 7 due, a good head is handed out at once, and a head misread as a later number would
    // show up in held.
    b.next = 7;
    auto r = reorder_push(b, c.frame);
    // A malformed frame is not an error, so the push succeeds and hands out nothing.
    ASSERT_TRUE(r.has_value());
    if (c.read) {
      EXPECT_EQ(*r, Payloads{"p"}) << c.frame;
      EXPECT_EQ(b.next, 8u);
    } else {
      EXPECT_EQ(*r, Payloads{}) << c.frame;
      EXPECT_EQ(b.next, 7u) << c.frame;
      EXPECT_TRUE(b.held.empty()) << c.frame;
    }
  }
}

TEST(Reorder, LargestNumbers) {
  ReorderBuffer b;
  b.next = 18446744073709551615u;
  EXPECT_EQ(push(b, "18446744073709551615 last"), Payloads{"last"});
  ReorderBuffer c;
  EXPECT_EQ(push(c, "18446744073709551615 x"), Payloads{});
  EXPECT_EQ(c.held.size(), 1u);
  ReorderBuffer d;
  // One past the largest number. If it wrapped around to 0 it would be due in this new buffer and
  // be handed out.
  EXPECT_EQ(push(d, "18446744073709551616 x"), Payloads{});
  EXPECT_EQ(push(d, "99999999999999999999 x"), Payloads{});
  EXPECT_TRUE(d.held.empty());
}

TEST(Reorder, EmptyPayloadIsHandedOut) {
  ReorderBuffer b;
  EXPECT_EQ(push(b, "0 "), Payloads{""});
  EXPECT_EQ(b.next, 1u);
  // The buffer does not judge payloads; an empty one is refused only when it is read as a message.
  EXPECT_FALSE(read_to_host("").has_value());
}

TEST(Reorder, MessageLimit) {
  ReorderBuffer b;
  // Starting at 1 leaves 0 missing, so nothing falls due and every frame stays held.
  for (std::uint64_t i = 1; i <= MAX_HELD_MESSAGES; ++i) {
    ASSERT_EQ(push(b, frame_message(i, "m")), Payloads{});
  }
  EXPECT_EQ(b.held.size(), 4096u);
  const auto before_bytes = b.held_bytes;
  auto over = reorder_push(b, frame_message(MAX_HELD_MESSAGES + 1, "m"));
  ASSERT_FALSE(over.has_value());
  // A refused frame leaves the buffer as it was, so the missing frame can still release the rest.
  EXPECT_EQ(b.held.size(), 4096u);
  EXPECT_EQ(b.held_bytes, before_bytes);
  // Old, duplicate and malformed frames are still just ignored.
  EXPECT_EQ(push(b, "5 dup"), Payloads{});
  // The frame that falls due is taken and releases everything held.
  auto all = push(b, "0 first");
  // The due frame and the 4096 held ones.
  EXPECT_EQ(all.size(), 4097u);
  EXPECT_EQ(all.front(), "first");
  EXPECT_EQ(b.next, 4097u);
  expect_consistent(b);
}

TEST(Reorder, ByteLimitIsInclusive) {
  ReorderBuffer b;
  const std::string half(MAX_HELD_BYTES / 2, 'x');
  EXPECT_EQ(push(b, frame_message(1, half)), Payloads{});
  // One byte of room is left after this, so "ab" is refused and "a" fills the buffer exactly.
  EXPECT_EQ(push(b, frame_message(2, std::string(MAX_HELD_BYTES / 2 - 1, 'y'))), Payloads{});
  EXPECT_FALSE(reorder_push(b, frame_message(3, "ab")).has_value());
  EXPECT_EQ(push(b, frame_message(3, "a")), Payloads{});
  EXPECT_EQ(b.held_bytes, MAX_HELD_BYTES);
  EXPECT_FALSE(reorder_push(b, frame_message(4, "a")).has_value());
  // An empty payload adds no bytes, so it is held even when the byte limit has been reached.
  EXPECT_EQ(push(b, frame_message(4, "")), Payloads{});  // nothing more to hold
  // A due frame goes whatever its size and whatever is held.
  auto due = push(b, frame_message(0, std::string(5'000'000, 'z')));
  // Numbers 0 to 4 come out together, including the empty payload of 4.
  ASSERT_EQ(due.size(), 5u);
  EXPECT_EQ(due[0].size(), 5'000'000u);
  EXPECT_EQ(b.held_bytes, 0u);
}

TEST(Reorder, AnyArrivalOrderDeliversInOrder) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(20261219);
  for (int round = 0; round < 200; ++round) {
    // At most 300 numbers, far below the 4096 messages that may be held, so no push is refused
    // here.
    const std::size_t n = 1 + rng() % 300;
    std::vector<std::uint64_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    // Duplicates and junk mixed in.
    std::vector<std::string> frames;
    for (auto seq : order) {
      frames.push_back(frame_message(seq, std::to_string(seq)));
      // The duplicate comes right after its original, which by then is held or handed out, so
      // "dup" must never reach the output.
      if (rng() % 5 == 0) frames.push_back(frame_message(seq, "dup"));
      if (rng() % 7 == 0) frames.push_back("junk");
    }
    ReorderBuffer b;
    Payloads out;
    for (const auto& f : frames) {
      auto got = push(b, f);
      out.insert(out.end(), got.begin(), got.end());
      expect_consistent(b);
    }
    ASSERT_EQ(out.size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], std::to_string(i));
  }
}

// --- sending rule ---------------------------------------------------------------------

struct FakeChannel : ControlChannel {
  // A closed channel and a refused write are separate switches because the sending rule treats
  // them differently: the first is silent, the second is logged.
  bool open = true;
  bool refuse = false;
  std::vector<std::string> sent;
  bool control_open() const override { return open; }
  bool send_text(std::string_view frame) override {
    if (refuse) return false;
    sent.emplace_back(frame);
    return true;
  }
};

// Shared by the tests through capture, so each of them clears it before sending.
std::vector<std::string> logged;
void capture(std::string_view line) {
  logged.emplace_back(line);
}

// A clipboard message whose frame with number `seq` is exactly `frame_size` bytes.
to_viewer::Clipboard clipboard_of_frame(std::size_t frame_size, std::uint64_t seq) {
  // The overhead is measured with the real number, because its digits count toward the frame. The
  // letter c needs no JSON escape, so each one adds exactly one byte. A frame_size below the
  // overhead would wrap around in the subtraction.
  const std::size_t overhead =
      frame_message(seq, to_json(ToViewer(to_viewer::Clipboard{""}))).size();
  return to_viewer::Clipboard{std::string(frame_size - overhead, 'c')};
}

TEST(SendRule, NothingBeforeTheChannelOpens) {
  logged.clear();
  FakeChannel ch;
  ch.open = false;
  std::uint64_t seq = 0;
  send_control_message(ch, seq, ToHost(to_host::KeyFrame{}), capture);
  // A message dropped before opening uses up no number, so the first one sent afterwards is still
  // 0, the number a new receiver waits for.
  EXPECT_EQ(seq, 0u);
  EXPECT_TRUE(ch.sent.empty());
  EXPECT_TRUE(logged.empty());
  ch.open = true;
  send_control_message(ch, seq, ToHost(to_host::Hello{1, "0.1.14"}), capture);
  send_control_message(ch, seq, ToHost(to_host::KeyFrame{}), capture);
  EXPECT_EQ(ch.sent,
            (std::vector<std::string>{R"(0 {"t":"hello","proto":1,"app_version":"0.1.14"})",
                                      R"(1 {"t":"key_frame"})"}));
  EXPECT_EQ(seq, 2u);
}

TEST(SendRule, SizeLimitIsInclusive) {
  logged.clear();
  FakeChannel ch;
  std::uint64_t seq = 12;
  send_control_message(ch, seq, ToViewer(clipboard_of_frame(MAX_CONTROL_MESSAGE, 12)), "Ana (3)",
                       capture);
  ASSERT_EQ(ch.sent.size(), 1u);
  EXPECT_EQ(ch.sent[0].size(), MAX_CONTROL_MESSAGE);
  EXPECT_EQ(seq, 13u);
  send_control_message(ch, seq, ToViewer(clipboard_of_frame(MAX_CONTROL_MESSAGE + 1, 13)),
                       "Ana (3)", capture);
  EXPECT_EQ(ch.sent.size(), 1u);
  // The number stays unused. Skipping it would leave a gap, and the receiver would hold every
  // later message while waiting for it.
  EXPECT_EQ(seq, 13u);
  // The size is that of the whole frame, one byte over the limit of 2097152, and the name passed
  // in goes in front.
  EXPECT_EQ(logged,
            std::vector<std::string>{"Ana (3): un mensaje de 2097153 bytes no ha podido salir"});
  send_control_message(ch, seq, ToViewer(to_viewer::JoinResolved{1}), "Ana (3)", capture);
  ASSERT_EQ(ch.sent.size(), 2u);
  EXPECT_TRUE(ch.sent[1].starts_with("13 "));
}

TEST(SendRule, RefusedWriteIsLoggedAndTheNumberReused) {
  logged.clear();
  FakeChannel ch;
  std::uint64_t seq = 0;
  ch.refuse = true;
  const ToHost msg = to_host::Ping{1, 5};
  send_control_message(ch, seq, msg, capture);
  EXPECT_EQ(seq, 0u);
  // The number is still 0, so this is the length of the very frame that was refused.
  const auto len = frame_message(0, to_json(msg)).size();
  EXPECT_EQ(logged, std::vector<std::string>{"un mensaje de " + std::to_string(len) +
                                             " bytes no ha podido salir"});
  ch.refuse = false;
  send_control_message(ch, seq, msg, capture);
  // The second try sends the same frame under the same number, and only now does seq advance.
  EXPECT_EQ(ch.sent, std::vector<std::string>{frame_message(0, to_json(msg))});
  EXPECT_EQ(seq, 1u);
}

}  // namespace
}  // namespace tarvix::proto

namespace tarvix::proto {
namespace {

TEST(SendRule, BrokenTextStillGoesAndReadsOnTheOtherSide) {
  logged.clear();
  FakeChannel ch;
  std::uint64_t seq = 0;
  // Neither 0xFF nor 0xFE can occur in UTF-8, so the text must be repaired on its way into the
  // JSON. The frame then takes the receiver's path: the reorder buffer first, then the reader.
  send_control_message(ch, seq, ToViewer(to_viewer::Clipboard{"\xFF\xFEz"}), "t", capture);
  ASSERT_EQ(ch.sent.size(), 1u);
  EXPECT_TRUE(logged.empty());
  ReorderBuffer b;
  auto payloads = reorder_push(b, ch.sent[0]);
  ASSERT_TRUE(payloads.has_value());
  ASSERT_EQ(payloads->size(), 1u);
  auto msg = read_to_viewer(payloads->front());
  ASSERT_TRUE(msg.has_value());
  // Each bad byte has become one U+FFFD, three bytes long, and the z after them is untouched.
  EXPECT_EQ(std::get<to_viewer::Clipboard>(*msg).text, "\xEF\xBF\xBD\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace tarvix::proto
