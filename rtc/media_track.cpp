/*
 * Builds plain RTP packets from encoded frames, and reassembles received packets into whole
 * frames. The sender's sequence number, totals and last media time carry over between calls, and
 * its sender reports are worked out from them. The receiver files each packet in held_ by its
 * extended sequence number; find_complete looks there for the first whole run, and poll_frame
 * hands that run out and moves delivered_ past it. The owner calls poll_frame until it gives
 * nothing after each receive, and again at next_timeout for a run still waiting on earlier
 * packets.
 */
#include "rtc/media_track.hpp"

#include <algorithm>

namespace tarvix::rtc {
namespace {

constexpr std::size_t kRtpHeader = 12;
constexpr std::size_t kTailroom = 16 + 4;  // the longest SRTP tag, and the SRTCP index

}  // namespace

// The packetiser's starting value is cut to 16 bits: a first_sequence of 10000 gives 70000, which
// becomes 4464.
MediaSender::MediaSender(MediaCodec codec, std::uint32_t ssrc, std::uint32_t clock_rate,
                         std::uint16_t first_sequence, std::size_t max_packet)
    : codec_(codec),
      ssrc_(ssrc),
      clock_rate_(clock_rate),
      sequence_(first_sequence),
      max_packet_(max_packet),
      vp9_(static_cast<std::uint16_t>(first_sequence * 7u)) {}

std::vector<Bytes> MediaSender::packetise(std::uint8_t payload_type, ByteView frame,
                                          std::int64_t media_time, Instant captured) {
  std::vector<Bytes> packets;
  // An empty frame uses no sequence number and leaves last_ and the totals as they were.
  if (frame.empty()) return packets;
  if (codec_ == MediaCodec::vp9) {
    // The 12 header bytes come off the limit first, so 1200 leaves 1188 for payload. max_packet_
    // must exceed 12, since the subtraction is unsigned.
    packets = vp9_.packetise(frame, max_packet_ - kRtpHeader, kRtpHeader, kTailroom);
  } else {
    Bytes p;
    // Reserving the tailroom now lets SRTP append its tag later without moving the packet.
    p.reserve(kRtpHeader + frame.size() + kTailroom);
    p.resize(kRtpHeader);
    p.insert(p.end(), frame.begin(), frame.end());
    packets.push_back(std::move(p));
  }
  RtpHeader h;
  h.payload_type = payload_type;
  // Going through unsigned types makes the cut modulo 2^32 for any input: 2^32 + 5 gives 5, and -1
  // gives 4294967295.
  h.timestamp = static_cast<std::uint32_t>(static_cast<std::uint64_t>(media_time));
  h.ssrc = ssrc_;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // Video marks the last packet of a picture; audio never marks (no silence suppression).
    h.marker = codec_ == MediaCodec::vp9 && i + 1 == packets.size();
    h.sequence = sequence_++;
    write_rtp_header(h, packets[i]);
    ++packets_;
    // Counts what follows the RTP header, as sender reports require; the total wraps at 2^32.
    octets_ += static_cast<std::uint32_t>(packets[i].size() - kRtpHeader);
  }
  last_ = {media_time, captured};
  return packets;
}

std::optional<SenderReport> MediaSender::sender_report(
    Instant now, std::chrono::system_clock::time_point wall) const {
  if (!last_) return std::nullopt;
  SenderReport r;
  r.ssrc = ssrc_;
  r.ntp_time = ntp_time(wall);
  // The media time that stands for `now` on the same clock as the frames' own.
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - last_->second);
  // Multiplying before dividing keeps short spans: 1000 µs at 48000 Hz is 48 ticks, where dividing
  // first would give 0. A frame at 90000 captured half a second ago at 90 kHz yields 90000 + 45000
  // = 135000.
  const std::int64_t ticks = since.count() * static_cast<std::int64_t>(clock_rate_) / 1000000;
  r.rtp_time = static_cast<std::uint32_t>(static_cast<std::uint64_t>(last_->first + ticks));
  r.packets = packets_;
  r.octets = octets_;
  return r;
}

MediaReceiver::MediaReceiver(std::uint32_t ssrc, MediaCodec codec, std::uint32_t clock_rate,
                             std::chrono::milliseconds reorder_wait, std::size_t max_packets)
    : ssrc_(ssrc),
      codec_(codec),
      clock_rate_(clock_rate),
      reorder_wait_(reorder_wait),
      max_packets_(max_packets),
      stats_(ssrc, clock_rate) {}

void MediaReceiver::receive(const RtpView& packet, Instant now) {
  const std::int64_t seq = sequences_.unwrap(packet.header.sequence);
  ++counters_.packets;
  // Everything up to delivered_ has been handed out or given up, so such a packet can no longer be
  // placed. A second copy of a delivered packet also lands here and counts as late.
  if (delivered_ && seq <= *delivered_) {
    stats_.on_packet(seq, packet.header.timestamp, now);  // received, if too late to use
    ++counters_.late;
    return;
  }
  if (held_.contains(seq)) {
    ++counters_.duplicates;
    return;
  }
  Held h;
  h.payload_type = packet.header.payload_type;
  h.arrival = now;
  if (codec_ == MediaCodec::vp9) {
    auto d = parse_vp9_payload(packet.payload);
    if (!d) {
      ++counters_.malformed;
      return;
    }
    h.begins = d->begins;
    h.ends = d->ends;
    // Decided per packet, but poll_frame reads it from the first packet of a frame, hence the test
    // on begins.
    h.key = d->begins && !d->predicted && d->spatial_id == 0;
    h.data.assign(d->data.begin(), d->data.end());
  } else {
    if (packet.payload.empty()) {
      ++counters_.malformed;
      return;
    }
    // Each packet is a frame of its own, so find_complete ends its run at once.
    h.begins = h.ends = h.key = true;
    h.data.assign(packet.payload.begin(), packet.payload.end());
  }
  stats_.on_packet(seq, packet.header.timestamp, now);
  h.timestamp = timestamps_.unwrap(packet.header.timestamp);
  held_.emplace(seq, std::move(h));
  // A stream that never completes a frame must not grow without bound.
  while (held_.size() > max_packets_) {
    // The lowest sequence number goes first, which may be the packet just added. delivered_ stays
    // put, so the gap still shows when the next frame is judged for order.
    held_.erase(held_.begin());
    ++counters_.discarded;
  }
}

// Tries each packet that begins a frame, in sequence order, and follows it through consecutive
// numbers with the same timestamp until one ends the frame. A gap, a new timestamp or another
// beginning breaks the run, and the search moves on.
std::optional<MediaReceiver::Found> MediaReceiver::find_complete() const {
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (!it->second.begins) continue;
    auto j = it;
    Instant ready = it->second.arrival;
    for (;;) {
      ready = std::max(ready, j->second.arrival);
      if (j->second.ends) break;
      auto next = std::next(j);
      if (next == held_.end() || next->first != j->first + 1 ||
          next->second.timestamp != it->second.timestamp || next->second.begins)
        break;
      j = next;
    }
    if (!j->second.ends) continue;
    // In order when nothing is missing between the previous frame and this one. The very
    // first frame is in order only when it can be decoded on its own.
    const bool in_order = delivered_ ? it->first == *delivered_ + 1 : it->second.key;
    // With 41 delivered, a run from 42 is ready at once, while one from 44 waits reorder_wait_
    // past its newest packet. The begin() test matters just for the first frame, when earlier
    // packets may still be held; later, nothing at or below delivered_ is in held_.
    const bool waits = !(in_order && it == held_.begin());
    return Found{it, j, waits ? ready + reorder_wait_ : Instant::min(), in_order};
  }
  return std::nullopt;
}

std::optional<MediaFrame> MediaReceiver::poll_frame(Instant now) {
  auto f = find_complete();
  if (!f || f->ready > now) return std::nullopt;
  MediaFrame out;
  out.codec = codec_;
  out.payload_type = f->first->second.payload_type;
  out.ssrc = ssrc_;
  out.media_time = f->first->second.timestamp;
  out.clock_rate = clock_rate_;
  out.contiguous = f->contiguous;
  out.key = f->first->second.key;
  std::size_t size = 0;
  auto end = std::next(f->last);
  for (auto it = f->first; it != end; ++it) {
    size += it->second.data.size();
    out.arrival = std::max(out.arrival, it->second.arrival);
  }
  out.payload.reserve(size);
  for (auto it = f->first; it != end; ++it)
    out.payload.insert(out.payload.end(), it->second.data.begin(), it->second.data.end());
  // Both lines read the iterators, so they must come before the erase. With 42, 44 and 45 held and
  // 44 to 45 handed out, 42 counts as discarded, and 43 will be late if it still comes.
  delivered_ = f->last->first;
  counters_.discarded += static_cast<std::uint64_t>(std::distance(held_.begin(), f->first));
  held_.erase(held_.begin(), end);
  return out;
}

// Empty when no whole frame is held, since time alone cannot complete one. A frame ready now gives
// Instant::min(), which the caller has to clamp.
std::optional<Instant> MediaReceiver::next_timeout() const {
  auto f = find_complete();
  if (!f) return std::nullopt;
  return f->ready;
}

}  // namespace tarvix::rtc
