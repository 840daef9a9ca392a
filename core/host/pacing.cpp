/*
 * Decides when each datagram for one technician leaves, and queues control messages its channel
 * has no room for. send_viewer_datagram puts RTP into the peer's token bucket and hands the rest
 * to the test pacer or, without one, straight to the paths. Held RTP moves only when
 * peer_token_bucket runs, and with a pacer it goes there, so peer_pacer_send_due has to run
 * afterwards. Both return the instant at which to call again. Video bytes add up in bytes_sent,
 * from which update_rate_from_feedback works out the measured rate for the controller.
 */
#include "core/host/pacing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/host/peer.hpp"
#include "core/log.hpp"
#include "core/media/frame_trace.hpp"
#include "core/media/rate_controller.hpp"
#include "core/net/paths.hpp"

namespace tarvix::core::host {

namespace {

// Gives 0 instead of a negative time, so a clock reading that is not later never takes tokens out
// of the bucket.
double seconds_between(Instant from, Instant to) {
  if (to <= from) return 0;
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// A target of 1000 gives 4000, raised to 8000; 3000 gives 12000; 5000 gives 20000, cut to 16000.
float bucket_rate_for(std::uint32_t video_kbps) {
  return std::clamp(4.0f * static_cast<float>(video_kbps), kBucketSlowestKbps, kBucketFastestKbps);
}

TokenBucket new_token_bucket(std::uint32_t video_kbps, Instant now) {
  TokenBucket bucket;
  bucket.at = now;
  bucket.kbps = bucket_rate_for(video_kbps);
  return bucket;
}

std::size_t bucket_most_held(const TokenBucket& bucket) {
  // 1 kbit/s is 125 bytes per second, so at 8000 kbit/s one second of held RTP is 1,000,000 bytes.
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

std::optional<Instant> bucket_release(TokenBucket& bucket, DatagramOut& out, Instant now) {
  const double elapsed = seconds_between(bucket.at, now);
  // 1 ms at 8000 kbit/s adds 1000 bytes. The cap keeps idle time from saving up more than one
  // burst.
  bucket.bytes = std::min(
      static_cast<float>(bucket.bytes + elapsed * static_cast<double>(bucket.kbps) * 125.0),
      kBucketBurstBytes);
  bucket.at = now;
  while (!bucket.held.empty()) {
    HeldDatagram& first = bucket.held.front();
    const auto size = static_cast<float>(first.bytes.size());
    // One byte of slack absorbs float rounding, so a datagram whose wait has just passed is not
    // held again for a fraction of a byte; the level is then kept from going below 0.
    if (size > bucket.bytes + 1.0f) {
      // A 1200-byte datagram with 200 bytes in the bucket at 8000 kbit/s waits 1000 / 1,000,000 s,
      // or 1 ms. Very short waits are raised to kBucketShortestWait so the caller does not spin.
      const double wait = (static_cast<double>(size) - static_cast<double>(bucket.bytes)) /
                          (static_cast<double>(bucket.kbps) * 125.0);
      return now + std::max<Clock::duration>(pacing_wait(wait), kBucketShortestWait);
    }
    bucket.bytes = std::max(bucket.bytes - size, 0.0f);
    bucket.held_bytes -= first.bytes.size();
    out.send_datagram(first.source, first.destination, first.bytes);
    bucket.held.pop_front();
  }
  bucket.overflowing = false;
  return std::nullopt;
}

// --- What the host sends one technician -----------------------------------------------------

namespace {

class PathsOut final : public DatagramOut {
 public:
  PathsOut(Paths& paths, Instant now) : paths_(paths), now_(now) {}
  void send_datagram(const SocketAddress& source, const SocketAddress& destination,
                     DatagramBytes bytes) override {
    paths_.send_transmit(source, destination, bytes, now_);
  }

 private:
  Paths& paths_;
  Instant now_;
};

void log_not_sent(const HostPeer& peer, std::size_t frame_bytes) {
  log_line(fmt::format("{}: un mensaje de {} bytes no ha podido salir", peer.name(), frame_bytes));
}

// no_room leaves the message worth another try; failed means it is logged and given up.
enum class ControlWrite { taken, no_room, failed };

// Frames the JSON with the next number and hands it to the channel; the number moves only
// when the channel takes it.
ControlWrite write_control(HostPeer& peer, std::string_view json) {
  // Framed at each try with the current number, which is why the queue keeps bare JSON: a number
  // fixed while waiting could be out of date.
  const std::string frame = proto::frame_message(peer.sent, json);
  if (frame.size() > proto::MAX_CONTROL_MESSAGE) {
    log_not_sent(peer, frame.size());
    return ControlWrite::failed;
  }
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
  switch (peer.rtc->write(*peer.control, bytes, false)) {
    case rtc::WriteResult::taken:
      ++peer.sent;
      return ControlWrite::taken;
    case rtc::WriteResult::full:
      return ControlWrite::no_room;
    case rtc::WriteResult::too_large:
    case rtc::WriteResult::not_open:
      break;
  }
  log_not_sent(peer, frame.size());
  return ControlWrite::failed;
}

bool control_open(const HostPeer& peer) {
  return peer.control && peer.rtc && peer.rtc->channel_open(*peer.control);
}

}  // namespace

bool flush_viewer_control(HostPeer& peer) {
  if (peer.control_waiting.empty()) return true;
  if (!control_open(peer)) return false;
  while (!peer.control_waiting.empty()) {
    // Only no_room stops the loop. A message that failed is removed like a sent one, so it cannot
    // block those behind it.
    if (write_control(peer, peer.control_waiting.front()) == ControlWrite::no_room) return false;
    peer.control_waiting_bytes -= peer.control_waiting.front().size();
    peer.control_waiting.pop_front();
  }
  return true;
}

void send_to_viewer(HostPeer& peer, const proto::ToViewer& message) {
  if (!control_open(peer)) return;
  std::string json;
  json.reserve(128);
  proto::write_message(json, message);
  // Anything still waiting goes first, so that the technician gets its messages in order.
  if (flush_viewer_control(peer) && write_control(peer, json) != ControlWrite::no_room) return;
  // Reached when something older still waits or the channel had no room. The limit counts the JSON
  // without its frame.
  if (peer.control_waiting_bytes + json.size() > kControlMostWaiting) {
    log_not_sent(peer, json.size());
    return;
  }
  // The size is added before the move empties json, and flush_viewer_control subtracts the same
  // amount.
  peer.control_waiting_bytes += json.size();
  peer.control_waiting.push_back(std::move(json));
}

void write_video_frame(HostPeer& peer, const EncodedFrame& frame) {
  if (!peer.video_mid || !peer.connected || peer.ending() || !frame.data) return;
  const auto pt = peer.rtc->payload_type_for(*peer.video_mid, rtc::MediaCodec::vp9);
  if (!pt) return;
  // Microseconds to the 90 kHz video clock: 1,000,000 becomes 90,000, and 33,333 becomes 2999 with
  // the fraction cut.
  const auto media_time = static_cast<std::int64_t>(frame.capture_us * 9 / 100);
  auto written = peer.rtc->write_frame(*peer.video_mid, *pt, *frame.data, media_time,
                                       rtc::kVideoClockRate, frame.captured_at);
  if (!written) {
    log_line(fmt::format("{}: no se pudo enviar el fotograma: {}", peer.name(), written.error()));
    // A video write error marks the peer closed, whereas a failed sound packet is only logged.
    peer.closed = true;
  } else {
    mark_frame(frame_ticks(frame.capture_us), FrameMark::written, Clock::now());
  }
  peer.bytes_sent += frame.data->size();
}

void write_sound_packet(HostPeer& peer, const SoundPacket& packet) {
  if (!peer.audio_mid || !peer.connected || peer.ending() || !packet.data) return;
  const auto pt = peer.rtc->payload_type_for(*peer.audio_mid, rtc::MediaCodec::opus);
  if (!pt) return;
  const std::vector<std::uint8_t> copy = *packet.data;
  auto written =
      peer.rtc->write_frame(*peer.audio_mid, *pt, copy, static_cast<std::int64_t>(packet.pts),
                            rtc::kOpusClockRate, packet.at);
  if (!written)
    log_line(fmt::format("{}: no se pudo enviar el sonido: {}", peer.name(), written.error()));
}

std::optional<std::uint32_t> update_rate_from_feedback(HostPeer& peer, float wait_ms, float trip_ms,
                                                       std::uint32_t frames, std::uint32_t gaps,
                                                       float kbps, std::uint32_t skips,
                                                       Instant now) {
  const float elapsed =
      now > peer.rate_at ? std::chrono::duration<float>(now - peer.rate_at).count() : 0.0f;
  // 250,000 bytes over 1 s is 2000 kbit/s. The 0.05 s floor avoids dividing by zero and keeps two
  // reports close together from giving a huge rate.
  const float measured =
      static_cast<float>(peer.bytes_sent) * 8.0f / 1000.0f / std::max(elapsed, 0.05f);
  peer.bytes_sent = 0;
  peer.rate_at = now;
  const std::uint32_t before = rate_target_whole_kbps(peer.rate);
  const bool changed = skips != peer.skips_seen;
  peer.skips_seen = skips;
  FeedbackInput report;
  // Any negative value becomes -1, as does NaN, since the comparison is then false.
  report.wait_ms = wait_ms >= 0 ? wait_ms : -1;
  report.trip_ms = trip_ms >= 0 ? trip_ms : -1;
  report.kbps = kbps >= 0 ? kbps : -1;
  report.frames = frames;
  report.gaps = gaps;
  const RateOutcome outcome = rate_controller_step(peer.rate, now, report, measured, changed);
  if (outcome.kind != RateOutcome::Kind::Decreased) return std::nullopt;
  const std::string waited =
      wait_ms >= 0 ? fmt::format("imágenes con {:.0f} ms de espera", wait_ms) : "sin imágenes";
  log_line(fmt::format(
      "{}: su red no da para {} kbit/s ({}, {} de {} tras una pérdida): el vídeo baja a {} y "
      "para {} ms",
      peer.name(), before, waited, gaps, frames, rate_target_whole_kbps(peer.rate),
      outcome.hold_ms));
  return outcome.hold_ms;
}

void send_viewer_datagram(HostPeer& peer, Paths& paths, rtc::Transmit datagram, Instant now) {
  if (is_rtp_datagram(datagram.data)) {
    // dropped is never reset here, so the warning appears at the peer's first lost packet and not
    // again.
    if (!bucket_hold(peer.bucket, datagram.source, datagram.destination, datagram.data) &&
        peer.bucket.dropped == 1)
      log_line(
          fmt::format("{}: la red no saca el vídeo a tiempo; se pierden paquetes", peer.name()));
    return;
  }
  if (peer.pacer) {
    (void)pacer_push(*peer.pacer, datagram.source, datagram.destination, datagram.data, now);
    return;
  }
  paths.send_transmit(datagram.source, datagram.destination, datagram.data, now);
}

std::optional<Instant> peer_token_bucket(HostPeer& peer, Paths& paths, Instant now) {
  if (peer.pacer) {
    PacerOut out(*peer.pacer, now);
    return bucket_release(peer.bucket, out, now);
  }
  PathsOut out(paths, now);
  return bucket_release(peer.bucket, out, now);
}

std::optional<Instant> peer_pacer_send_due(HostPeer& peer, Paths& paths, Instant now) {
  // A peer without a pacer has nothing to send here and asks for no wake-up.
  if (!peer.pacer) return std::nullopt;
  PathsOut out(paths, now);
  return pacer_send_due(*peer.pacer, out, now);
}

}  // namespace tarvix::core::host
