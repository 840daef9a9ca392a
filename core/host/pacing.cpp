#include "core/host/pacing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/log.hpp"

namespace tarvix::core::host {

namespace {

// Waits come from rates that are never 0; anything else is a broken invariant.
PaceClock::duration seconds_to_duration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e9) {
    log_line("pacing wait out of range");
    std::abort();
  }
  return std::chrono::duration_cast<PaceClock::duration>(
      std::chrono::nanoseconds(std::llround(seconds * 1e9)));
}

double seconds_between(PaceInstant from, PaceInstant to) {
  if (to <= from) return 0;
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

bool is_rtp_datagram(DatagramBytes bytes) {
  if (bytes.size() < 3) return false;
  if (bytes[0] < 0x80 || bytes[0] > 0xBF) return false;
  return (bytes[1] & 0xE0) != 0xC0;
}

Pacer new_pacer(float kbps, PaceInstant now) {
  Pacer pacer;
  pacer.next = now;
  pacer.kbps = kbps;
  return pacer;
}

bool pacer_push(Pacer& pacer, const SocketAddress& source, const SocketAddress& destination,
                DatagramBytes bytes, PaceInstant now) {
  const PaceInstant t = std::max(pacer.next, now);
  if (t - now > kPacerMostQueued) return false;
  const double spacing =
      static_cast<double>(bytes.size()) * 8.0 / (static_cast<double>(pacer.kbps) * 1000.0);
  pacer.next = t + seconds_to_duration(spacing);
  pacer.queue.push_back({t, source, destination, {bytes.begin(), bytes.end()}});
  return true;
}

std::optional<PaceInstant> pacer_send_due(Pacer& pacer, DatagramOut& out, PaceInstant now) {
  while (!pacer.queue.empty()) {
    PacedDatagram& first = pacer.queue.front();
    if (first.send_at > now) return first.send_at;
    out.send_datagram(first.source, first.destination, first.bytes);
    pacer.queue.pop_front();
  }
  return std::nullopt;
}

float bucket_rate_for(std::uint32_t video_kbps) {
  return std::clamp(4.0f * static_cast<float>(video_kbps), kBucketSlowestKbps, kBucketFastestKbps);
}

TokenBucket new_token_bucket(std::uint32_t video_kbps, PaceInstant now) {
  TokenBucket bucket;
  bucket.at = now;
  bucket.kbps = bucket_rate_for(video_kbps);
  return bucket;
}

std::size_t bucket_most_held(const TokenBucket& bucket) {
  const double per_second = static_cast<double>(bucket.kbps) * 125.0;
  return static_cast<std::size_t>(per_second *
                                  std::chrono::duration<double>(kBucketMostHeld).count());
}

bool bucket_hold(TokenBucket& bucket, const SocketAddress& source, const SocketAddress& destination,
                 DatagramBytes bytes) {
  if (bucket.held_bytes + bytes.size() > bucket_most_held(bucket)) {
    ++bucket.dropped;
    bucket.overflowing = true;
    return false;
  }
  bucket.held.push_back({source, destination, {bytes.begin(), bytes.end()}});
  bucket.held_bytes += bytes.size();
  return true;
}

std::optional<PaceInstant> bucket_release(TokenBucket& bucket, DatagramOut& out, PaceInstant now) {
  const double elapsed = seconds_between(bucket.at, now);
  bucket.bytes = std::min(
      static_cast<float>(bucket.bytes + elapsed * static_cast<double>(bucket.kbps) * 125.0),
      kBucketBurstBytes);
  bucket.at = now;
  while (!bucket.held.empty()) {
    HeldDatagram& first = bucket.held.front();
    const auto size = static_cast<float>(first.bytes.size());
    if (size > bucket.bytes + 1.0f) {
      const double wait = (static_cast<double>(size) - static_cast<double>(bucket.bytes)) /
                          (static_cast<double>(bucket.kbps) * 125.0);
      return now + std::max<PaceClock::duration>(seconds_to_duration(wait), kBucketShortestWait);
    }
    bucket.bytes = std::max(bucket.bytes - size, 0.0f);
    bucket.held_bytes -= first.bytes.size();
    out.send_datagram(first.source, first.destination, first.bytes);
    bucket.held.pop_front();
  }
  bucket.overflowing = false;
  return std::nullopt;
}

}  // namespace tarvix::core::host
