// Pacing of what the host sends one technician: a token bucket that smooths RTP bursts at
// four times the video target, and the Pacer, a fixed-rate link stand-in for tests that the
// viewer uses too. Both take the current instant from the caller and never block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "core/sound_sender.hpp"
#include "core/video_pipeline.hpp"
#include "os/clock.hpp"
#include "proto/socket_address.hpp"

namespace tarvix::core {
class Paths;
}

namespace tarvix::core::host {

using proto::SocketAddress;
using DatagramBytes = std::span<const std::uint8_t>;

// Where paced datagrams go: the network paths, or a Pacer in front of them.
class DatagramOut {
 public:
  virtual ~DatagramOut() = default;
  virtual void send_datagram(const SocketAddress& source, const SocketAddress& destination,
                             DatagramBytes bytes) = 0;
};

// RTP version 2 that is not RTCP (packet types 192 to 223), at least 3 bytes.
bool is_rtp_datagram(DatagramBytes bytes);

// --- Pacer -----------------------------------------------------------------------------------

inline constexpr auto kPacerMostQueued = std::chrono::milliseconds(1500);

struct PacedDatagram {
  Instant send_at;
  SocketAddress source, destination;
  std::vector<std::uint8_t> bytes;
};

struct Pacer {
  std::deque<PacedDatagram> queue;
  Instant next;    // the earliest the next datagram pushed may go
  float kbps = 0;  // never 0
};

// A pacer at `kbps` (must not be 0) whose first datagram may go at `now`.
Pacer new_pacer(float kbps, Instant now);
// Queues a datagram for when the previous one has been "transmitted" at the pacer's rate;
// drops it (and returns false) when it would be due more than 1.5 s from now.
bool pacer_push(Pacer& pacer, const SocketAddress& source, const SocketAddress& destination,
                DatagramBytes bytes, Instant now);
// Sends every datagram due by `now`, in order; the send time of the first one still held.
std::optional<Instant> pacer_send_due(Pacer& pacer, DatagramOut& out, Instant now);

// Pushes into a pacer at a given instant (the bucket's second stage).
class PacerOut final : public DatagramOut {
 public:
  PacerOut(Pacer& pacer, Instant now) : pacer_(pacer), now_(now) {}
  void send_datagram(const SocketAddress& source, const SocketAddress& destination,
                     DatagramBytes bytes) override {
    (void)pacer_push(pacer_, source, destination, bytes, now_);
  }

 private:
  Pacer& pacer_;
  Instant now_;
};

// --- Token bucket ---------------------------------------------------------------------------

inline constexpr float kBucketBurstBytes = 16000.0f;
inline constexpr float kBucketSlowestKbps = 8000.0f;
inline constexpr float kBucketFastestKbps = 16000.0f;
inline constexpr auto kBucketShortestWait = std::chrono::microseconds(200);
// Held RTP is bounded by what the bucket lets out in this time: an encoder running above the
// bucket's rate loses packets (which the viewer's loss feedback turns into a lower target)
// instead of growing the queue without end.
inline constexpr auto kBucketMostHeld = std::chrono::milliseconds(1000);

struct HeldDatagram {
  SocketAddress source, destination;
  std::vector<std::uint8_t> bytes;
};

struct TokenBucket {
  Instant at;                       // last refill
  float bytes = kBucketBurstBytes;  // level, at most 16000
  float kbps = kBucketSlowestKbps;  // refill rate
  std::deque<HeldDatagram> held;    // RTP waiting for room
  std::size_t held_bytes = 0;
  std::uint64_t dropped = 0;  // RTP packets refused because the queue was full
  bool overflowing = false;   // dropping since the queue last emptied
};

// clamp(4 × kbps, 8000, 16000).
float bucket_rate_for(std::uint32_t video_kbps);
TokenBucket new_token_bucket(std::uint32_t video_kbps, Instant now);
// Bytes the held queue may reach at the bucket's rate.
std::size_t bucket_most_held(const TokenBucket& bucket);
// Holds one RTP datagram (copied); false when the queue is full and the packet is dropped.
bool bucket_hold(TokenBucket& bucket, const SocketAddress& source, const SocketAddress& destination,
                 DatagramBytes bytes);
// Refills, lets out what the level allows, and returns when the next held datagram may go
// (none when nothing is held).
std::optional<Instant> bucket_release(TokenBucket& bucket, DatagramOut& out, Instant now);

struct HostPeer;

// --- What the host sends one technician -----------------------------------------------------

// Control frames that the channel refuses for want of room wait here, in order, and leave
// before anything newer; beyond this much waiting JSON a message is dropped (and logged).
inline constexpr std::size_t kControlMostWaiting = 4'194'304;

// Hands waiting control messages to the channel while it takes them; true when none is left.
bool flush_viewer_control(HostPeer& peer);

// One encoded frame on the technician's video track (not copied); counted for the rate.
void write_video_frame(HostPeer& peer, const EncodedFrame& frame);
// One Opus packet on the technician's audio track.
void write_sound_packet(HostPeer& peer, const SoundPacket& packet);

// One step of the technician's rate controller from the viewer's feedback; the hold in
// milliseconds when the controller backed off.
std::optional<std::uint32_t> update_rate_from_feedback(HostPeer& peer, float wait_ms, float trip_ms,
                                                       std::uint32_t frames, std::uint32_t gaps,
                                                       float kbps, std::uint32_t skips,
                                                       Instant now);

// Lets out the held RTP the technician's bucket allows (through its pacer when it has one);
// when the next held datagram may go.
std::optional<Instant> peer_token_bucket(HostPeer& peer, Paths& paths, Instant now);
// Sends what the technician's test pacer has due; when the next one is due.
std::optional<Instant> peer_pacer_send_due(HostPeer& peer, Paths& paths, Instant now);

}  // namespace tarvix::core::host
