// One media track each way, without sockets or keys: a sender turns whole encoded frames
// (VP9) or packets (Opus, RFC 7587: one per RTP payload) into plain RTP packets; a receiver
// takes plain RTP packets in any order, drops duplicates, and gives back whole frames in
// order, each saying whether it follows the previous one without loss.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "os/clock.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/rtp.hpp"
#include "rtc/vp9_rtp.hpp"

namespace tarvix::rtc {

enum class MediaCodec { vp9, opus, other };

// The largest RTP packet we make before SRTP adds its tag; fits common paths with room for
// the tag, UDP, IP and a TURN channel header.
inline constexpr std::size_t default_max_packet = 1200;

class MediaSender {
 public:
  MediaSender(MediaCodec codec, std::uint32_t ssrc, std::uint32_t clock_rate,
              std::uint16_t first_sequence, std::size_t max_packet = default_max_packet);
  // Plain RTP packets of one frame, each with spare capacity for the SRTP tag. The RTP
  // timestamp is the media time in clock ticks (modulo 2^32); `captured` is the instant the
  // media time stands for, used by sender reports.
  std::vector<Bytes> packetise(std::uint8_t payload_type, ByteView frame, std::int64_t media_time,
                               Instant captured);
  // None until something was sent.
  std::optional<SenderReport> sender_report(Instant now,
                                            std::chrono::system_clock::time_point wall) const;

  MediaCodec codec() const { return codec_; }
  std::uint32_t ssrc() const { return ssrc_; }
  std::uint32_t clock_rate() const { return clock_rate_; }

 private:
  MediaCodec codec_;
  std::uint32_t ssrc_;
  std::uint32_t clock_rate_;
  std::uint16_t sequence_;
  std::size_t max_packet_;
  Vp9Packetiser vp9_;
  std::uint32_t packets_ = 0, octets_ = 0;
  std::optional<std::pair<std::int64_t, Instant>> last_;  // media time and its instant
};

// One complete frame (VP9) or packet (Opus) as received.
struct MediaFrame {
  MediaCodec codec = MediaCodec::other;
  std::uint8_t payload_type = 0;
  std::uint32_t ssrc = 0;
  std::int64_t media_time = 0;  // RTP timestamp extended to 64 bits
  std::uint32_t clock_rate = 0;
  Instant arrival{};        // when its last packet arrived
  bool contiguous = false;  // nothing was lost between the previous frame and this one
  bool key = false;         // a VP9 key frame (every Opus packet counts as one)
  Bytes payload;
};

struct ReceiverCounters {
  std::uint64_t packets = 0, duplicates = 0, late = 0, malformed = 0, discarded = 0;
};

class MediaReceiver {
 public:
  // `reorder_wait`: how long a complete frame waits for the missing packets of earlier ones
  // before those are given up for lost.
  MediaReceiver(std::uint32_t ssrc, MediaCodec codec, std::uint32_t clock_rate,
                std::chrono::milliseconds reorder_wait, std::size_t max_packets = 8192);
  void receive(const RtpView& packet, Instant now);
  std::optional<MediaFrame> poll_frame(Instant now);
  // When poll_frame may next give a frame without another packet coming in.
  std::optional<Instant> next_timeout() const;

  ReceptionStatistics& statistics() { return stats_; }
  const ReceiverCounters& counters() const { return counters_; }
  std::uint32_t ssrc() const { return ssrc_; }
  MediaCodec codec() const { return codec_; }

 private:
  struct Held {
    std::uint8_t payload_type = 0;
    std::int64_t timestamp = 0;
    bool begins = false, ends = false, key = false;
    Instant arrival{};
    Bytes data;
  };
  using Map = std::map<std::int64_t, Held>;
  struct Found {
    Map::iterator first, last;
    Instant ready;
    bool contiguous;
  };
  std::optional<Found> find_complete() const;

  std::uint32_t ssrc_;
  MediaCodec codec_;
  std::uint32_t clock_rate_;
  std::chrono::milliseconds reorder_wait_;
  std::size_t max_packets_;
  mutable Map held_;
  Unwrapper<16> sequences_;
  Unwrapper<32> timestamps_;
  std::optional<std::int64_t> delivered_;  // last sequence number of the last frame given
  ReceptionStatistics stats_;
  ReceiverCounters counters_;
};

}  // namespace tarvix::rtc
