/*
 * Turns RTCP bytes into structs and back, and keeps the per-source counts behind a report block.
 * Each append function calls `begin`, which leaves the length zero, writes its fields and lets
 * `finish` pad and fill the length in. `parse_rtcp` walks a compound packet part by part and gives
 * up on the whole when it finds a part malformed. In `ReceptionStatistics`, `on_packet` and
 * `on_sender_report` gather the state that `report` reads; `report` also moves the interval marks,
 * so how often it is called shapes the loss fraction.
 */
#include "rtc/rtcp.hpp"

#include <algorithm>
#include <cmath>

namespace tarvix::rtc {
namespace {

// Inside kPsfb the count field tells PLI from FIR.
constexpr std::uint8_t kSr = 200, kRr = 201, kSdes = 202, kBye = 203, kPsfb = 206;

// Big-endian, with no bounds check: the caller must have made sure that four bytes exist from `at`
// on.
std::uint32_t be32(ByteView d, std::size_t at) {
  return std::uint32_t{d[at]} << 24 | std::uint32_t{d[at + 1]} << 16 |
         std::uint32_t{d[at + 2]} << 8 | d[at + 3];
}
void put32(Bytes& o, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<std::uint8_t>(v >> s));
}
// Header with a length fixed up by `finish`.
std::size_t begin(Bytes& o, std::uint8_t count, std::uint8_t type) {
  // An offset rather than a pointer, because later appends may reallocate the vector.
  std::size_t at = o.size();
  // 0x80 is version 2 with the padding bit clear; the count has five bits, so 31 at most.
  o.push_back(static_cast<std::uint8_t>(0x80 | (count & 0x1F)));
  o.push_back(type);
  o.push_back(0);
  o.push_back(0);
  return at;
}
// Must run before the next packet begins, since everything from `at` to the end of the buffer is
// counted. The length is in 32-bit words minus one: 14 bytes are padded to 16 and stored as 3.
void finish(Bytes& o, std::size_t at) {
  while ((o.size() - at) % 4) o.push_back(0);
  std::size_t words = (o.size() - at) / 4 - 1;
  o[at + 2] = static_cast<std::uint8_t>(words >> 8);
  o[at + 3] = static_cast<std::uint8_t>(words);
}
void put_block(Bytes& o, const ReportBlock& b) {
  put32(o, b.ssrc);
  // Masking alone would turn a loss above 0x7FFFFF into a negative number on the wire.
  std::int32_t lost = std::clamp(b.cumulative_lost, -0x800000, 0x7FFFFF);
  put32(o, std::uint32_t{b.fraction_lost} << 24 | (static_cast<std::uint32_t>(lost) & 0xFFFFFF));
  put32(o, b.highest_sequence);
  put32(o, b.jitter);
  put32(o, b.last_sr);
  put32(o, b.delay_since_last_sr);
}
ReportBlock read_block(ByteView d, std::size_t at) {
  ReportBlock b;
  b.ssrc = be32(d, at);
  std::uint32_t w = be32(d, at + 4);
  b.fraction_lost = static_cast<std::uint8_t>(w >> 24);
  std::uint32_t lost = w & 0xFFFFFF;
  // Sign extension from 24 bits: 0xFFFFFF becomes 0xFFFFFFFF, which is -1, while 5 stays 5.
  b.cumulative_lost = static_cast<std::int32_t>(lost & 0x800000 ? lost | 0xFF000000u : lost);
  b.highest_sequence = be32(d, at + 8);
  b.jitter = be32(d, at + 12);
  b.last_sr = be32(d, at + 16);
  b.delay_since_last_sr = be32(d, at + 20);
  return b;
}

}  // namespace

std::optional<RtcpPacket> parse_rtcp(ByteView d) {
  RtcpPacket out;
  std::size_t at = 0;
  // Without this an empty datagram would skip the loop and pass as a valid packet with no parts.
  if (d.size() < 4) return std::nullopt;
  while (at < d.size()) {
    if (d.size() - at < 4 || (d[at] >> 6) != 2) return std::nullopt;
    const std::uint8_t count = d[at] & 0x1F, type = d[at + 1];
    // The field counts the words after the first, so 6 means 28 bytes. The result is at least 4,
    // which keeps the loop advancing.
    const std::size_t len = 4 * (std::size_t(d[at + 2] << 8 | d[at + 3]) + 1);
    if (len > d.size() - at) return std::nullopt;
    std::size_t body_end = at + len;
    if (d[at] & 0x20) {  // padding, only allowed in the last packet
      // The last byte says how many bytes to drop, itself included; they may not reach into the
      // 4-byte header.
      std::size_t pad = d[body_end - 1];
      if (body_end != d.size() || pad == 0 || pad > len - 4) return std::nullopt;
      body_end -= pad;
    }
    // The size checks below measure `p`, so padding cannot stand in for missing fields.
    ByteView p = d.subspan(at, body_end - at);
    switch (type) {
      case kSr: {
        // The blocks follow 4 bytes of header, 4 of SSRC and 20 of sender information; two blocks
        // need 28 + 48 = 76 bytes.
        if (p.size() < 28 + 24 * std::size_t{count}) return std::nullopt;
        SenderReport r;
        r.ssrc = be32(p, 4);
        r.ntp_time = std::uint64_t{be32(p, 8)} << 32 | be32(p, 12);
        r.rtp_time = be32(p, 16);
        r.packets = be32(p, 20);
        r.octets = be32(p, 24);
        for (std::size_t i = 0; i < count; ++i) r.blocks.push_back(read_block(p, 28 + 24 * i));
        out.sender_reports.push_back(std::move(r));
        break;
      }
      case kRr: {
        if (p.size() < 8 + 24 * std::size_t{count}) return std::nullopt;
        ReceiverReport r;
        r.ssrc = be32(p, 4);
        for (std::size_t i = 0; i < count; ++i) r.blocks.push_back(read_block(p, 8 + 24 * i));
        out.receiver_reports.push_back(std::move(r));
        break;
      }
      case kSdes: {
        std::size_t q = 4;
        for (std::size_t c = 0; c < count; ++c) {
          if (q + 4 > p.size()) return std::nullopt;
          std::uint32_t ssrc = be32(p, q);
          q += 4;
          for (;;) {  // items up to the end item, then to the next word boundary
            if (q >= p.size()) return std::nullopt;
            std::uint8_t item = p[q];
            if (item == 0) {
              // Steps past the end item to the next multiple of 4: an end item at 12 or at 15
              // leads to 16 either way.
              q = (q + 4) & ~std::size_t{3};
              break;
            }
            // The first test has to come first, as it keeps the read of the length byte in range.
            if (q + 2 > p.size() || q + 2 + p[q + 1] > p.size()) return std::nullopt;
            if (item == 1)
              out.cnames.emplace_back(
                  ssrc, std::string(p.begin() + static_cast<std::ptrdiff_t>(q + 2),
                                    p.begin() + static_cast<std::ptrdiff_t>(q + 2 + p[q + 1])));
            q += 2 + p[q + 1];
          }
        }
        break;
      }
      case kBye:
        // A count larger than the packet holds is no error here; the SSRCs that fit are kept.
        for (std::size_t i = 0; i < count && 8 + 4 * i <= p.size(); ++i)
          out.byes.push_back(be32(p, 4 + 4 * i));
        break;
      case kPsfb: {
        if (p.size() < 12) return std::nullopt;
        const std::uint32_t sender = be32(p, 4), media = be32(p, 8);
        if (count == 1) {
          out.key_frame_requests.push_back({KeyFrameRequest::Kind::pli, sender, media, 0});
        } else if (count == 4) {
          // One FIR can name several sources in 8-byte entries, so the media SSRC comes from the
          // entry and not from the common header.
          for (std::size_t q = 12; q + 8 <= p.size(); q += 8)
            out.key_frame_requests.push_back(
                {KeyFrameRequest::Kind::fir, sender, be32(p, q), p[q + 4]});
        }
        break;
      }
      default:
        break;  // feedback and reports we do not use
    }
    at += len;
  }
  return out;
}

void append_sender_report(Bytes& o, const SenderReport& r) {
  std::size_t at =
      begin(o, static_cast<std::uint8_t>(std::min<std::size_t>(r.blocks.size(), 31)), kSr);
  put32(o, r.ssrc);
  put32(o, static_cast<std::uint32_t>(r.ntp_time >> 32));
  put32(o, static_cast<std::uint32_t>(r.ntp_time));
  put32(o, r.rtp_time);
  put32(o, r.packets);
  put32(o, r.octets);
  // The same limit as for the count in the header, so the two agree; blocks past 31 are dropped.
  for (std::size_t i = 0; i < r.blocks.size() && i < 31; ++i) put_block(o, r.blocks[i]);
  finish(o, at);
}

void append_receiver_report(Bytes& o, const ReceiverReport& r) {
  std::size_t at =
      begin(o, static_cast<std::uint8_t>(std::min<std::size_t>(r.blocks.size(), 31)), kRr);
  put32(o, r.ssrc);
  for (std::size_t i = 0; i < r.blocks.size() && i < 31; ++i) put_block(o, r.blocks[i]);
  finish(o, at);
}

void append_cname(Bytes& o, std::uint32_t ssrc, const std::string& cname) {
  std::size_t at = begin(o, 1, kSdes);
  put32(o, ssrc);
  // The item's length field is one byte, so a longer name is cut.
  const std::size_t n = std::min<std::size_t>(cname.size(), 255);
  o.push_back(1);
  o.push_back(static_cast<std::uint8_t>(n));
  o.insert(o.end(), cname.begin(), cname.begin() + static_cast<std::ptrdiff_t>(n));
  o.push_back(0);  // end of items; `finish` pads to the word
  finish(o, at);
}

void append_key_frame_request(Bytes& o, const KeyFrameRequest& r) {
  const bool fir = r.kind == KeyFrameRequest::Kind::fir;
  std::size_t at = begin(o, fir ? 4 : 1, kPsfb);
  put32(o, r.sender_ssrc);
  put32(o, fir ? 0 : r.media_ssrc);  // FIR names its source in the FCI
  if (fir) {
    put32(o, r.media_ssrc);
    put32(o, std::uint32_t{r.fir_sequence} << 24);
  }
  finish(o, at);
}

void append_bye(Bytes& o, std::uint32_t ssrc) {
  std::size_t at = begin(o, 1, kBye);
  put32(o, ssrc);
  finish(o, at);
}

std::uint64_t ntp_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  constexpr std::uint64_t kNtpToUnixSeconds = 2208988800ULL;  // 1900 to 1970 (RFC 5905)
  const std::uint64_t seconds = static_cast<std::uint64_t>(since / 1000000000) + kNtpToUnixSeconds;
  // Scales nanoseconds to units of 1/2^32 s: half a second gives 0x80000000. The shifted value
  // stays below 2^62, so it fits.
  const std::uint64_t frac = (static_cast<std::uint64_t>(since % 1000000000) << 32) / 1000000000ULL;
  return seconds << 32 | frac;
}

void ReceptionStatistics::on_packet(std::int64_t seq, std::uint32_t rtp_time, Instant arrival) {
  if (received_ == 0) {
    base_ = highest_ = seq;
    expected_prior_ = 0;
    origin_ = arrival;
  }
  // A late packet leaves the maximum alone but still counts as received, which takes back the loss
  // its gap had caused.
  highest_ = std::max(highest_, seq);
  ++received_;
  // Interarrival jitter in timestamp units (A.8), with transit times kept as doubles so
  // that the wrap of the 32-bit timestamp does not matter over a session's length.
  const double now_units =
      std::chrono::duration<double>(arrival - origin_).count() * static_cast<double>(clock_rate_);
  const double transit = now_units - static_cast<double>(rtp_time);
  if (last_transit_) {
    // The nearest difference modulo 2^32, so that a timestamp that wrapped between the two
    // counts as the step it was, late or early.
    double d = std::abs(std::remainder(transit - *last_transit_, 4294967296.0));
    // A running average with gain 1/16: from 0, a difference of 160 gives 10, and a second one
    // gives 19.375.
    jitter_ += (d - jitter_) / 16.0;
  }
  last_transit_ = transit;
}

void ReceptionStatistics::on_sender_report(const SenderReport& r, Instant arrival) {
  // Kept together with the arrival time, because `report` sends this value back along with the
  // delay since that arrival.
  last_sr_ = ntp_middle(r.ntp_time);
  last_sr_at_ = arrival;
}

ReportBlock ReceptionStatistics::report(Instant now) {
  ReportBlock b;
  b.ssrc = ssrc_;
  const std::int64_t expected = highest_ - base_ + 1;
  const std::int64_t lost = expected - static_cast<std::int64_t>(received_);
  b.cumulative_lost =
      static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, -0x800000, 0x7FFFFF));
  // Only what changed since the previous call counts for the fraction. With 10 packets expected
  // and 8 received, 2 * 256 / 10 gives 51, about a fifth. Repeated packets can make the interval's
  // loss negative, which leaves the fraction at 0.
  const std::int64_t expected_interval = expected - expected_prior_;
  const std::int64_t received_interval = static_cast<std::int64_t>(received_ - received_prior_);
  expected_prior_ = expected;
  received_prior_ = received_;
  const std::int64_t lost_interval = expected_interval - received_interval;
  if (expected_interval > 0 && lost_interval > 0)
    b.fraction_lost = static_cast<std::uint8_t>(
        std::min<std::int64_t>(255, (lost_interval << 8) / expected_interval));
  b.highest_sequence = static_cast<std::uint32_t>(highest_);
  b.jitter = static_cast<std::uint32_t>(std::min(jitter_, 4294967295.0));
  // Until a sender report arrives both fields stay 0. Afterwards a delay of half a second becomes
  // 32768.
  if (last_sr_at_) {
    b.last_sr = last_sr_;
    const double delay = std::chrono::duration<double>(now - *last_sr_at_).count();
    b.delay_since_last_sr =
        static_cast<std::uint32_t>(std::clamp(delay * 65536.0, 0.0, 4294967295.0));
  }
  return b;
}

}  // namespace tarvix::rtc
