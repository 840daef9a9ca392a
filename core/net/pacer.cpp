/*
 * Imitates a link of fixed rate using only the instants the caller passes in. pacer_push gives
 * each datagram a send time behind the previous one and queues it, and pacer_send_due hands over
 * those whose time has come.
 */
#include "core/net/pacer.hpp"

#include <algorithm>
#include <cmath>

#include "core/log.hpp"

namespace tarvix::core {

Clock::duration pacing_wait(double seconds) {
  // A rate of 0 would arrive here as infinity or NaN. The upper bound gives 1e18 ns, which still
  // fits in 64 bits.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e9) {
    broken_invariant("pacing wait out of range");
  }
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(std::llround(seconds * 1e9)));
}

bool is_rtp_datagram(DatagramBytes bytes) {
  if (bytes.size() < 3) return false;
  if (bytes[0] < 0x80 || bytes[0] > 0xBF) return false;
  return (bytes[1] & 0xE0) != 0xC0;
}

Pacer new_pacer(float kbps, Instant now) {
  Pacer pacer;
  pacer.next = now;
  pacer.kbps = kbps;
  return pacer;
}

bool pacer_push(Pacer& pacer, const SocketAddress& source, const SocketAddress& destination,
                DatagramBytes bytes, Instant now) {
  const Instant t = std::max(pacer.next, now);
  if (t - now > kPacerMostQueued) return false;
  // 1250 bytes at 1000 kbps take 10 ms. A refused datagram leaves next unchanged and so uses no
  // link time.
  const double spacing =
      static_cast<double>(bytes.size()) * 8.0 / (static_cast<double>(pacer.kbps) * 1000.0);
  pacer.next = t + pacing_wait(spacing);
  pacer.queue.push_back({t, source, destination, {bytes.begin(), bytes.end()}});
  return true;
}

std::optional<Instant> pacer_send_due(Pacer& pacer, DatagramOut& out, Instant now) {
  while (!pacer.queue.empty()) {
    PacedDatagram& first = pacer.queue.front();
    if (first.send_at > now) return first.send_at;
    out.send_datagram(first.source, first.destination, first.bytes);
    pacer.queue.pop_front();
  }
  return std::nullopt;
}

}  // namespace tarvix::core
