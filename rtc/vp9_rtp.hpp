// VP9 over RTP (RFC 9628): the payload descriptor we write and read, and the few fields of a
// VP9 frame header that the descriptor needs (key frame, profile, size).
//
// We send one spatial and one temporal layer in non-flexible mode, as libwebrtc does for
// such a stream: picture id (15 bits), layer indices with TL0PICIDX, and on every key frame
// a scalability structure with the frame size and a one-picture group of frames.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvix::rtc {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct Vp9FrameHeader {
  bool key = false;
  bool shown = true;
  int profile = 0;
  int width = 0;  // key frames only
  int height = 0;
};
// Reads the uncompressed header of the first frame in `frame` (a superframe starts with
// its first frame); none when it is not VP9.
std::optional<Vp9FrameHeader> parse_vp9_frame_header(ByteView frame);

class Vp9Packetiser {
 public:
  explicit Vp9Packetiser(std::uint16_t first_picture_id) : picture_id_(first_picture_id & 0x7FFF) {}
  // Cuts one frame into RTP payloads of at most `max_payload` bytes of similar size. Each
  // element starts with `headroom` bytes left for the RTP header and has spare capacity for
  // `tailroom` more (the SRTP tag), so that nothing is copied again.
  std::vector<Bytes> packetise(ByteView frame, std::size_t max_payload, std::size_t headroom,
                               std::size_t tailroom);
  std::uint16_t next_picture_id() const { return picture_id_; }

 private:
  std::uint16_t picture_id_;
  std::uint8_t tl0_index_ = 0;
};

// One RTP payload's descriptor, read.
struct Vp9Payload {
  bool begins = false;    // B: first packet of a layer frame
  bool ends = false;      // E: last packet of a layer frame
  bool predicted = true;  // P
  bool flexible = false;  // F
  std::optional<std::uint16_t> picture_id;
  int spatial_id = 0;
  int temporal_id = 0;
  std::optional<std::uint8_t> tl0_index;
  int width = 0;  // from a scalability structure, lowest layer; 0 when absent
  int height = 0;
  ByteView data;  // the VP9 bytes after the descriptor
};
std::optional<Vp9Payload> parse_vp9_payload(ByteView payload);

}  // namespace tarvix::rtc
