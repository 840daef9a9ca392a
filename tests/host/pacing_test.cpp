/*
 * Checks which datagrams count as RTP and how outgoing ones are spread over time by two queues.
 * The token bucket lets a burst go at once and then releases at its refill rate, while the pacer
 * gives each datagram a send time from its size and the link rate. Both are passive: a caller
 * hands in the current instant and gets back when to call again, or nothing once the queue is
 * empty. The tests therefore pass instants they compute themselves and never wait. The last test
 * joins the two, with the bucket releasing into the pacer.
 */
#include "core/host/pacing.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarvix::core::host {
namespace {

using namespace std::chrono_literals;

struct Sent {
  Instant at;
  std::size_t size;
};

// Records what leaves, and when (the instant the test hands in).
class Recorder final : public DatagramOut {
 public:
  void send_datagram(const SocketAddress&, const SocketAddress&, DatagramBytes bytes) override {
    sent.push_back({now, bytes.size()});
  }
  // send_datagram is not told the time, so a test that checks instants sets this before each
  // release.
  Instant now;
  std::vector<Sent> sent;
};

// The size must be at least 2, as the first two bytes are written without a check. 0x80 is RTP
// version 2 with no padding, extension or sources.
std::vector<std::uint8_t> rtp(std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 0);
  bytes[0] = 0x80;
  bytes[1] = 98;  // dynamic payload type, marker clear
  return bytes;
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

const SocketAddress kFrom = *SocketAddress::parse("10.0.0.1:5000");
const SocketAddress kTo = *SocketAddress::parse("10.0.0.2:6000");

TEST(RtpClassification, RtcpStunAndShortDatagramsAreNotRtp) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool rtp;
  };
  // The top two bits of the first byte must be 10, so 0x80 and 0xBF pass and 0x00, 0x17 and 0xC0
  // do not. The second byte tells RTCP apart: 191 and 224 are RTP, 200 and 223 are not. Two bytes
  // alone are too few, even with the right values.
  const std::vector<Case> cases = {
      {{0x80, 98, 0}, true},    {{0xBF, 0x60, 0}, true}, {{0x80, 200, 0}, false},  // SR
      {{0x81, 223, 0}, false},  {{0x80, 224, 0}, true},  {{0x80, 191, 0}, true},
      {{0x00, 0x01, 0}, false},  // STUN
      {{0x17, 0xfe, 0}, false},  // DTLS
      {{0x80, 98}, false},      {{0xC0, 98, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_rtp_datagram(c.bytes), c.rtp) << int(c.bytes[1]);
}

TEST(TokenBucket, RateFollowsFourTimesTheVideoTargetWithinItsBounds) {
  // Four times the target, kept between 8000 and 16000: 1500 would give 6000 and is raised to
  // 8000, 3000 gives 12000, and 100000 is cut to 16000.
  EXPECT_EQ(bucket_rate_for(0), 8000.0f);
  EXPECT_EQ(bucket_rate_for(1500), 8000.0f);
  EXPECT_EQ(bucket_rate_for(3000), 12000.0f);
  EXPECT_EQ(bucket_rate_for(4000), 16000.0f);
  EXPECT_EQ(bucket_rate_for(100000), 16000.0f);
  const auto now = Clock::now();
  const TokenBucket bucket = new_token_bucket(4000, now);
  // A new bucket starts full. The burst is 16000 bytes whatever the rate; that it equals the
  // kbit/s figure here is chance.
  EXPECT_EQ(bucket.bytes, 16000.0f);
  EXPECT_EQ(bucket.kbps, 16000.0f);
}

TEST(TokenBucket, KeyFrameBurstLeavesThirteenPacketsAtOnceThenAtTheRefillRate) {
  const auto start = Clock::now();
  TokenBucket bucket = new_token_bucket(1500, start);  // 8000 kbit/s: 1 byte per microsecond
  Recorder out;
  const auto packet = rtp(1200);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(bucket_hold(bucket, kFrom, kTo, packet));

  out.now = start;
  auto next = bucket_release(bucket, out, start);
  ASSERT_EQ(out.sent.size(), 13u);  // 15 600 bytes
  ASSERT_TRUE(next);
  // Thirteen packets leave 16000 - 15600 = 400 bytes, so the next one lacks 800, which take 800 µs
  // to refill.
  EXPECT_NEAR(micros(*next - start), 800, 1);

  // Drive the bucket exactly at the instants it asks for.
  while (next) {
    out.now = *next;
    next = bucket_release(bucket, out, *next);
  }
  ASSERT_EQ(out.sent.size(), 50u);
  // Starts at 14 because the gap before packet 13 is the shorter 800 µs; from then on the bucket
  // is empty after each packet and needs 1200 µs for the next.
  for (std::size_t i = 14; i < out.sent.size(); ++i) {
    EXPECT_NEAR(micros(out.sent[i].at - out.sent[i - 1].at), 1200, 2) << i;
  }
  EXPECT_EQ(bucket.held_bytes, 0u);
}

TEST(TokenBucket, OneByteOfSlackAndTheShortestWait) {
  const auto start = Clock::now();
  Recorder out;
  {
    TokenBucket bucket = new_token_bucket(0, start);
    // Half a byte short is within the slack: the packet goes and the level stops at 0 instead of
    // turning negative.
    bucket.bytes = 1199.5f;
    bucket_hold(bucket, kFrom, kTo, rtp(1200));
    EXPECT_FALSE(bucket_release(bucket, out, start));
    EXPECT_EQ(out.sent.size(), 1u);
    EXPECT_EQ(bucket.bytes, 0.0f);
  }
  {
    TokenBucket bucket = new_token_bucket(0, start);
    // Two bytes short is beyond the slack. The refill would take only 2 µs, so the shortest wait
    // applies instead.
    bucket.bytes = 1198.0f;
    bucket_hold(bucket, kFrom, kTo, rtp(1200));
    auto next = bucket_release(bucket, out, start);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next - start, kBucketShortestWait);
    // The recorder is shared with the block above, so the count of 1 means that nothing was added.
    EXPECT_EQ(out.sent.size(), 1u);
  }
}

TEST(TokenBucket, RefillsWithElapsedTimeUpToTheBurst) {
  const auto start = Clock::now();
  Recorder out;
  TokenBucket bucket = new_token_bucket(0, start);
  bucket.bytes = 0;
  bucket_release(bucket, out, start + 5ms);  // 5000 bytes at 1 byte per microsecond
  EXPECT_NEAR(bucket.bytes, 5000, 1);
  // Almost a second would bring in some 995 000 bytes, but the level stops at the burst.
  bucket_release(bucket, out, start + 1s);
  EXPECT_EQ(bucket.bytes, 16000.0f);
  bucket_release(bucket, out, start);  // a clock that goes back adds nothing
  EXPECT_EQ(bucket.bytes, 16000.0f);
}

TEST(TokenBucket, HeldQueueIsBoundedWhenVideoOutrunsTheBucket) {
  const auto start = Clock::now();
  TokenBucket bucket = new_token_bucket(0, start);  // 1 000 000 bytes per second
  const auto packet = rtp(1200);
  std::size_t taken = 0;
  for (int i = 0; i < 2000; ++i) taken += bucket_hold(bucket, kFrom, kTo, packet) ? 1 : 0;
  // 833 × 1200 = 999 600 bytes fit within 1 000 000; one more packet would make 1 000 800.
  EXPECT_EQ(taken, 833u);  // 1 s of the bucket's rate
  EXPECT_EQ(bucket.dropped, 2000u - 833u);
  EXPECT_TRUE(bucket.overflowing);
  EXPECT_LE(bucket.held_bytes, bucket_most_held(bucket));
  Recorder out;
  auto next = std::optional<Instant>(start);
  while (next) next = bucket_release(bucket, out, *next);
  // Draining the queue ends the overflow, and packets are taken again.
  EXPECT_FALSE(bucket.overflowing);
  EXPECT_TRUE(bucket_hold(bucket, kFrom, kTo, packet));
}

TEST(Pacer, SpacesByTransmissionTimeAndDropsBeyondOneAndAHalfSeconds) {
  const auto start = Clock::now();
  Pacer pacer = new_pacer(1000, start);
  const std::vector<std::uint8_t> datagram(1250, 0);
  std::size_t queued = 0;
  // 1250 bytes are 10 000 bits, or 10 ms at 1000 kbit/s. Packet 151 is due at exactly 1500 ms and
  // is still taken; the next would be due at 1510 ms and is refused.
  for (int i = 0; i < 152; ++i) queued += pacer_push(pacer, kFrom, kTo, datagram, start) ? 1 : 0;
  EXPECT_EQ(queued, 151u);
  ASSERT_EQ(pacer.queue.size(), 151u);
  for (std::size_t i = 0; i < pacer.queue.size(); ++i)
    EXPECT_EQ(pacer.queue[i].send_at - start, std::chrono::milliseconds(10 * i));
  EXPECT_EQ(pacer.queue.back().send_at - start, 1500ms);

  Recorder out;
  out.now = start + 25ms;
  auto next = pacer_send_due(pacer, out, start + 25ms);
  EXPECT_EQ(out.sent.size(), 3u);  // due at 0, 10 and 20 ms
  ASSERT_TRUE(next);
  EXPECT_EQ(*next - start, 30ms);
  out.now = start + 2s;
  EXPECT_FALSE(pacer_send_due(pacer, out, start + 2s));
  EXPECT_EQ(out.sent.size(), 151u);
}

TEST(Pacer, IdlePacerLetsTheFirstDatagramGoAtOnce) {
  const auto start = Clock::now();
  Pacer pacer = new_pacer(1000, start);
  const std::vector<std::uint8_t> datagram(1250, 0);
  const auto later = start + 5s;  // `next` lies in the past
  ASSERT_TRUE(pacer_push(pacer, kFrom, kTo, datagram, later));
  // The send time is the later of now and `next`, so idle time is not saved up as credit for a
  // burst.
  EXPECT_EQ(pacer.queue.front().send_at, later);
  EXPECT_EQ(pacer.next, later + 10ms);
  Recorder out;
  EXPECT_FALSE(pacer_send_due(pacer, out, later));
  EXPECT_EQ(out.sent.size(), 1u);
}

TEST(Pacer, BucketFeedsThePacerInOrder) {
  const auto start = Clock::now();
  Pacer pacer = new_pacer(800, start);
  TokenBucket bucket = new_token_bucket(0, start);
  // The sizes differ by one byte so that each packet can be recognised afterwards. Their 3003
  // bytes fit in the full bucket, so a single release passes on all three.
  for (int i = 0; i < 3; ++i) bucket_hold(bucket, kFrom, kTo, rtp(1000 + i));
  // To the bucket this is just another output, but what it sends is queued in the pacer as of the
  // given instant.
  PacerOut into(pacer, start);
  EXPECT_FALSE(bucket_release(bucket, into, start));
  ASSERT_EQ(pacer.queue.size(), 3u);
  EXPECT_EQ(pacer.queue[0].bytes.size(), 1000u);
  EXPECT_EQ(pacer.queue[2].bytes.size(), 1002u);
  EXPECT_EQ(pacer.queue[1].send_at - start, 10ms);  // 1000 bytes at 800 kbit/s
}

}  // namespace
}  // namespace tarvix::core::host
