/*
 * Cuts encoded VP9 frames into RTP payloads and reads such payloads back. `packetise` learns from
 * `parse_vp9_frame_header` whether a frame is a key frame and its size, then puts a descriptor
 * before each slice; `parse_vp9_payload` strips it, and also takes forms not written here, such as
 * flexible mode. The picture id and TL0PICIDX live on between frames, so each stream needs its own
 * packetiser, fed in sending order.
 */
#include "rtc/vp9_rtp.hpp"

#include <algorithm>

namespace tarvix::rtc {
namespace {

// Past the end `read` returns 0 and `failed` stays set, so a caller can read a whole header and
// check once afterwards.
class BitReader {
 public:
  explicit BitReader(ByteView d) : d_(d) {}
  // Reads n bits, most significant first; sets `failed` past the end.
  unsigned read(int n) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
      if (at_ >= d_.size() * 8) {
        failed = true;
        return 0;
      }
      v = v << 1 | ((d_[at_ / 8] >> (7 - at_ % 8)) & 1u);
      ++at_;
    }
    return v;
  }
  bool failed = false;

 private:
  ByteView d_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<Vp9FrameHeader> parse_vp9_frame_header(ByteView frame) {
  BitReader r(frame);
  if (r.read(2) != 2) return std::nullopt;  // frame marker
  Vp9FrameHeader h;
  // The low profile bit comes first: bits 1 then 0 give profile 1, not 2.
  int low = static_cast<int>(r.read(1));
  h.profile = (static_cast<int>(r.read(1)) << 1) | low;
  if (h.profile == 3) r.read(1);
  // Such a frame only shows a stored one again, so `key` keeps its default and there is no size to
  // read.
  if (r.read(1)) {  // show_existing_frame
    h.shown = true;
    return r.failed ? std::nullopt : std::optional(h);
  }
  h.key = r.read(1) == 0;
  h.shown = r.read(1) != 0;
  r.read(1);  // error_resilient_mode
  if (h.key) {
    if (r.read(24) != 0x498342) return std::nullopt;
    if (h.profile >= 2) r.read(1);
    unsigned color_space = r.read(3);
    // Colour space 7 is RGB and has no range bit. The bits skipped here must match the profile, or
    // the size below is read from the wrong place.
    if (color_space != 7) {
      r.read(1);
      if (h.profile == 1 || h.profile == 3) r.read(3);
    } else if (h.profile == 1 || h.profile == 3) {
      r.read(1);
    }
    // Sizes are stored less one: 1919 means 1920.
    h.width = static_cast<int>(r.read(16)) + 1;
    h.height = static_cast<int>(r.read(16)) + 1;
  }
  if (r.failed) return std::nullopt;
  return h;
}

std::vector<Bytes> Vp9Packetiser::packetise(ByteView frame, std::size_t max_payload,
                                            std::size_t headroom, std::size_t tailroom) {
  std::vector<Bytes> out;
  if (frame.empty()) return out;
  auto header = parse_vp9_frame_header(frame);
  const bool key = header && header->key;
  // I | L descriptor, 15-bit picture id, layer byte, TL0PICIDX: 5 bytes; the first packet
  // of a key frame adds the scalability structure (8 bytes).
  constexpr std::size_t common = 5;
  const std::size_t ss = key ? 8 : 0;
  // The floor keeps the first slice of a split key frame from being empty: room is at least 18, so
  // share is at least 10, of which the structure takes 8. A tinier `max_payload` is exceeded.
  const std::size_t room = std::max<std::size_t>(max_payload, common + 2 * ss + 2) - common;
  // Spread the bytes evenly, the first packet carrying the structure as well.
  std::size_t count = (frame.size() + ss + room - 1) / room;
  // A 2500-byte key frame with max_payload 1200 has room 1195, count 3 and share 836, giving
  // slices of 828, 836 and 836 bytes.
  std::size_t share = (frame.size() + ss + count - 1) / count;
  if (!key) tl0_index_ = static_cast<std::uint8_t>(tl0_index_ + 1);
  out.reserve(count);
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const bool first = i == 0, last = i + 1 == count;
    std::size_t take = std::min(frame.size() - at, first ? share - ss : share);
    if (last) take = frame.size() - at;
    Bytes p;
    p.reserve(headroom + common + (first ? ss : 0) + take + tailroom);
    // The zeroed headroom leaves space for a header in front; the reserved tailroom lets the
    // packet grow by that much without reallocating.
    p.resize(headroom);
    // A key frame in three packets gets 0xAA, 0xA0 and 0xA4; a middle packet of any other frame
    // gets 0xE0.
    p.push_back(static_cast<std::uint8_t>(0x80 | (key ? 0 : 0x40) | 0x20 | (first ? 0x08 : 0) |
                                          (last ? 0x04 : 0) | (first && key ? 0x02 : 0)));
    p.push_back(static_cast<std::uint8_t>(0x80 | picture_id_ >> 8));
    p.push_back(static_cast<std::uint8_t>(picture_id_));
    p.push_back(0x00);  // TID 0, not a switching point, SID 0, no inter-layer dependency
    p.push_back(tl0_index_);
    if (first && key) {
      const int w = header->width, h = header->height;
      p.push_back(0x18);  // one spatial layer, size present, group of frames present
      p.push_back(static_cast<std::uint8_t>(w >> 8));
      p.push_back(static_cast<std::uint8_t>(w));
      p.push_back(static_cast<std::uint8_t>(h >> 8));
      p.push_back(static_cast<std::uint8_t>(h));
      p.push_back(1);     // one picture per group
      p.push_back(0x04);  // TID 0, U 0, one reference
      p.push_back(1);     // the previous picture
    }
    p.insert(p.end(), frame.begin() + static_cast<std::ptrdiff_t>(at),
             frame.begin() + static_cast<std::ptrdiff_t>(at + take));
    at += take;
    out.push_back(std::move(p));
  }
  // Advances once per frame, so all its packets share an id; 0x7FFF is followed by 0.
  picture_id_ = static_cast<std::uint16_t>((picture_id_ + 1) & 0x7FFF);
  return out;
}

std::optional<Vp9Payload> parse_vp9_payload(ByteView d) {
  std::size_t at = 0;
  auto byte = [&]() -> std::optional<std::uint8_t> {
    if (at >= d.size()) return std::nullopt;
    return d[at++];
  };
  auto b0 = byte();
  if (!b0) return std::nullopt;
  Vp9Payload p;
  const bool has_pid = *b0 & 0x80, has_layers = *b0 & 0x20, has_ss = *b0 & 0x02;
  p.predicted = *b0 & 0x40;
  p.flexible = *b0 & 0x10;
  p.begins = *b0 & 0x08;
  p.ends = *b0 & 0x04;
  if (has_pid) {
    auto a = byte();
    if (!a) return std::nullopt;
    std::uint16_t pid = *a & 0x7F;
    // The top bit marks the 15-bit form: 0x92 0x34 gives 0x1234.
    if (*a & 0x80) {
      auto b = byte();
      if (!b) return std::nullopt;
      pid = static_cast<std::uint16_t>(pid << 8 | *b);
    }
    p.picture_id = pid;
  }
  if (has_layers) {
    auto l = byte();
    if (!l) return std::nullopt;
    p.temporal_id = *l >> 5;
    p.spatial_id = (*l >> 1) & 7;
    if (!p.flexible) {
      auto t = byte();
      if (!t) return std::nullopt;
      p.tl0_index = *t;
    }
  }
  if (p.flexible && p.predicted) {
    for (int i = 0;; ++i) {  // up to three reference differences, N marks another
      auto r = byte();
      if (!r) return std::nullopt;
      if (!(*r & 1)) break;
      if (i == 2) return std::nullopt;
    }
  }
  if (has_ss) {
    auto s = byte();
    if (!s) return std::nullopt;
    const int layers = (*s >> 5) + 1;
    const bool sizes = *s & 0x10, groups = *s & 0x08;
    if (sizes)
      for (int i = 0; i < layers; ++i) {
        if (at + 4 > d.size()) return std::nullopt;
        if (i == 0) {
          p.width = d[at] << 8 | d[at + 1];
          p.height = d[at + 2] << 8 | d[at + 3];
        }
        at += 4;
      }
    if (groups) {
      auto n = byte();
      if (!n) return std::nullopt;
      for (int i = 0; i < *n; ++i) {
        auto g = byte();
        if (!g) return std::nullopt;
        // Bits 2 and 3 count the reference bytes to skip, so 0x04 skips one; the check below stops
        // a count that runs past the payload.
        at += (*g >> 2) & 3;
        if (at > d.size()) return std::nullopt;
      }
    }
  }
  if (at >= d.size()) return std::nullopt;  // a packet carries at least one byte of frame
  // A view into `d`, not a copy: it lasts only as long as the caller's buffer.
  p.data = d.subspan(at);
  return p;
}

}  // namespace tarvix::rtc
