// Where paced datagrams go, and the Pacer: a fixed-rate link stand-in for tests, used by both
// sides of a session. It takes the current instant from the caller and never blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "os/clock.hpp"
#include "proto/socket_address.hpp"

namespace tarvix::core {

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

// The wait of a pace, from a rate that is never 0; anything else is a broken invariant.
Clock::duration pacing_wait(double seconds);

}  // namespace tarvix::core
