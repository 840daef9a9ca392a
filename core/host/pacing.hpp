// Pacing of what the host sends one technician: a token bucket that smooths RTP bursts at
// four times the video target, in front of the paths or of the test Pacer (core/net/pacer.hpp).
// It takes the current instant from the caller and never blocks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "core/media/sound_sender.hpp"
#include "core/media/video_pipeline.hpp"
#include "core/net/pacer.hpp"
#include "os/clock.hpp"
#include "proto/socket_address.hpp"

namespace tarvix::core {
class Paths;
}

namespace tarvix::core::host {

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
