// The checks that the SDP, RTP and RTCP fuzz targets run on one input; the GCC test build runs
// the same checks on the seed inputs and on every input that once made a target fail.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rtc/media_track.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/rtp.hpp"
#include "rtc/sdp.hpp"
#include "rtc/vp9_rtp.hpp"
#include "tests/fuzz/targets.hpp"

namespace tarvix::fuzz {

namespace sdp_check {

// What our own text of a description says when read again.
inline void same_description(const rtc::SessionDescription& a, const rtc::SessionDescription& b) {
  require(a.ice_ufrag == b.ice_ufrag && a.ice_pwd == b.ice_pwd && a.ice_lite == b.ice_lite);
  require(a.fingerprint == b.fingerprint && a.setup == b.setup);
  require(a.media.size() == b.media.size() && a.candidates.size() == b.candidates.size());
  for (std::size_t i = 0; i < a.media.size(); ++i) {
    const auto &x = a.media[i], &y = b.media[i];
    require(x.kind == y.kind && x.mid == y.mid && x.rejected == y.rejected);
    if (x.rejected) continue;
    require(x.protocol == y.protocol);
    if (x.kind == rtc::MediaKind::application) {
      require(x.sctp_port == y.sctp_port && x.max_message_size == y.max_message_size);
    } else {
      require(x.direction == y.direction && x.codecs.size() == y.codecs.size());
    }
  }
  for (std::size_t i = 0; i < a.candidates.size(); ++i) {
    const auto &x = a.candidates[i], &y = b.candidates[i];
    require(x.address == y.address && x.type == y.type && x.priority == y.priority);
    require(x.foundation == y.foundation && x.component == y.component);
  }
}

// Attributes name codecs by payload type, so a section that repeats one cannot keep each
// codec's own.
inline bool distinct_payload_types(const rtc::SessionDescription& d) {
  for (const auto& m : d.media)
    for (std::size_t i = 0; i < m.codecs.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (m.codecs[i].payload_type == m.codecs[j].payload_type) return false;
  return true;
}

}  // namespace sdp_check

// A description read as an offer and as an answer writes a text that reads to the same
// description; the fingerprint readers agree with the description's.
inline void check_sdp(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto fp = rtc::parse_fingerprint(text)) require(rtc::parse_fingerprint(*fp) == fp);
  const auto single = rtc::sdp_fingerprint(text);
  if (single) require(rtc::parse_fingerprint(*single) == single);
  for (auto type : {rtc::SessionDescription::Type::offer, rtc::SessionDescription::Type::answer}) {
    auto d = rtc::parse_sdp(text, type);
    if (!d) continue;
    require(d->type == type && !d->media.empty() && single && d->fingerprint == *single);
    (void)d->data_section();
    // Our text carries credentials and fingerprint in the sections that are not rejected.
    if (std::ranges::all_of(d->media, [](const auto& m) { return m.rejected; })) continue;
    const std::string written = d->to_text();
    auto again = rtc::parse_sdp(written, type);
    require(again.has_value());
    sdp_check::same_description(*d, *again);
    if (sdp_check::distinct_payload_types(*d)) require(again->to_text() == written);
  }
}

namespace rtp_check {

using rtc::Bytes;
using rtc::ByteView;

inline bool inside(ByteView part, ByteView whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

inline void check_packet(ByteView packet) {
  auto v = rtc::parse_rtp(packet);
  if (!v) return;
  require(inside(v->payload, packet));
  require(rtc::is_rtcp(packet) ==
          (v->header.marker && v->header.payload_type >= 64 && v->header.payload_type <= 95));
  const Bytes again = rtc::write_rtp(v->header, v->payload);
  auto reread = rtc::parse_rtp(again);
  require(reread.has_value() && reread->header.sequence == v->header.sequence);
  require(reread->header.timestamp == v->header.timestamp && reread->header.ssrc == v->header.ssrc);
  require(reread->header.marker == v->header.marker);
  require(reread->header.payload_type == v->header.payload_type);
  require(std::ranges::equal(reread->payload, v->payload));
  if (auto d = rtc::parse_vp9_payload(v->payload)) {
    require(inside(d->data, v->payload) && !d->data.empty());
    require(d->spatial_id >= 0 && d->spatial_id < 8 && d->temporal_id >= 0 && d->temporal_id < 8);
    (void)rtc::parse_vp9_frame_header(d->data);
  }
}

// Our packetiser's packets of a frame read back to the frame, first to last.
inline void check_packetiser(ByteView frame, std::size_t max_payload) {
  rtc::Vp9Packetiser packetiser(0x1234);
  const auto header = rtc::parse_vp9_frame_header(frame);
  const auto packets = packetiser.packetise(frame, max_payload, 12, 20);
  require(packets.empty() == frame.empty());
  Bytes joined;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    require(packets[i].size() >= 12);
    auto d = rtc::parse_vp9_payload(ByteView(packets[i]).subspan(12));
    require(d.has_value() && d->begins == (i == 0) && d->ends == (i + 1 == packets.size()));
    require(d->picture_id == 0x1234 && !d->flexible);
    // The structure's sizes have 16 bits; a frame header's go up to 65536.
    if (i == 0 && header && header->key)
      require(d->width == (header->width & 0xFFFF) && d->height == (header->height & 0xFFFF));
    if (header && header->key) require(!d->predicted);
    joined.insert(joined.end(), d->data.begin(), d->data.end());
  }
  require(std::ranges::equal(joined, frame));
}

}  // namespace rtp_check

// The input as RTP packets, each after two bytes of its length: every packet that reads writes
// back the same, its VP9 descriptor points inside it, and the receivers of both codecs put
// whole frames together from them without holding more than they are allowed to.
inline void check_rtp(const std::uint8_t* data, std::size_t size) {
  using namespace rtp_check;
  using namespace std::chrono_literals;
  const ByteView input(data, size);
  constexpr std::size_t kHeld = 64;
  rtc::MediaReceiver video(1, rtc::MediaCodec::vp9, 90000, 50ms, kHeld);
  rtc::MediaReceiver audio(2, rtc::MediaCodec::opus, 48000, 50ms, kHeld);
  Instant now = Instant{} + 1000s;
  std::size_t at = 0, total = 0;
  while (input.size() - at >= 2) {
    const std::size_t n =
        std::min<std::size_t>(input[at] << 8 | input[at + 1], input.size() - at - 2);
    const ByteView packet = input.subspan(at + 2, n);
    at += 2 + n;
    total += n;
    check_packet(packet);
    if (auto v = rtc::parse_rtp(packet)) {
      now += std::chrono::milliseconds(v->header.marker ? 33 : 1);
      for (auto* r : {&video, &audio}) {
        r->receive(*v, now);
        while (auto frame = r->poll_frame(now)) require(frame->payload.size() <= total);
        const auto& k = r->counters();
        require(k.late + k.duplicates + k.malformed <= k.packets);
        (void)r->next_timeout();
        (void)r->statistics().report(now);
      }
    }
  }
  for (auto* r : {&video, &audio}) {
    while (r->poll_frame(now + 1h)) {
    }
    require(!r->next_timeout().has_value());
  }
  check_packetiser(input, 12 + (size > 0 ? data[0] : 0));
}

namespace rtcp_check {

inline void same_blocks(const std::vector<rtc::ReportBlock>& a,
                        const std::vector<rtc::ReportBlock>& b) {
  require(a.size() == b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    require(a[i].ssrc == b[i].ssrc && a[i].fraction_lost == b[i].fraction_lost);
    require(a[i].cumulative_lost == b[i].cumulative_lost);
    require(a[i].cumulative_lost >= -0x800000 && a[i].cumulative_lost <= 0x7FFFFF);
    require(a[i].highest_sequence == b[i].highest_sequence && a[i].jitter == b[i].jitter);
    require(a[i].last_sr == b[i].last_sr && a[i].delay_since_last_sr == b[i].delay_since_last_sr);
  }
}

}  // namespace rtcp_check

// A compound RTCP packet: what reads writes again to a packet that reads the same.
inline void check_rtcp(const std::uint8_t* data, std::size_t size) {
  const rtc::ByteView packet(data, size);
  auto p = rtc::parse_rtcp(packet);
  if (!p) return;
  rtc::Bytes out;
  for (const auto& r : p->sender_reports) {
    require(r.blocks.size() <= 31);
    rtc::append_sender_report(out, r);
  }
  for (const auto& r : p->receiver_reports) {
    require(r.blocks.size() <= 31);
    rtc::append_receiver_report(out, r);
  }
  for (const auto& [ssrc, cname] : p->cnames) {
    require(cname.size() <= 255);
    rtc::append_cname(out, ssrc, cname);
  }
  for (const auto& k : p->key_frame_requests) rtc::append_key_frame_request(out, k);
  for (auto ssrc : p->byes) rtc::append_bye(out, ssrc);
  if (out.empty()) return;
  auto again = rtc::parse_rtcp(out);
  require(again.has_value());
  require(again->sender_reports.size() == p->sender_reports.size());
  for (std::size_t i = 0; i < p->sender_reports.size(); ++i) {
    const auto &a = p->sender_reports[i], &b = again->sender_reports[i];
    require(a.ssrc == b.ssrc && a.ntp_time == b.ntp_time && a.rtp_time == b.rtp_time);
    require(a.packets == b.packets && a.octets == b.octets);
    rtcp_check::same_blocks(a.blocks, b.blocks);
  }
  require(again->receiver_reports.size() == p->receiver_reports.size());
  for (std::size_t i = 0; i < p->receiver_reports.size(); ++i) {
    require(p->receiver_reports[i].ssrc == again->receiver_reports[i].ssrc);
    rtcp_check::same_blocks(p->receiver_reports[i].blocks, again->receiver_reports[i].blocks);
  }
  require(again->cnames == p->cnames && again->byes == p->byes);
  require(again->key_frame_requests.size() == p->key_frame_requests.size());
  for (std::size_t i = 0; i < p->key_frame_requests.size(); ++i) {
    const auto &a = p->key_frame_requests[i], &b = again->key_frame_requests[i];
    require(a.kind == b.kind && a.sender_ssrc == b.sender_ssrc && a.media_ssrc == b.media_ssrc);
    require(a.fir_sequence == b.fir_sequence);
  }
}

}  // namespace tarvix::fuzz
