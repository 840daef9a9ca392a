// SDP for WebRTC (RFC 8829 shapes): what our offers and answers say and what we read from a
// peer's. One transport for everything (BUNDLE, rtcp-mux).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/fingerprint.hpp"
#include "rtc/candidate.hpp"

namespace tarvix::rtc {

// The SCTP port of the data channels, and the largest message a peer that announces no
// a=max-message-size takes (RFC 8841 §5, §6.1).
inline constexpr std::uint16_t kDefaultSctpPort = 5000;
inline constexpr std::size_t kDefaultMaxMessage = 65536;
// Streams of the association each way; the older data-section form announces it.
inline constexpr std::uint16_t kDataChannelStreams = 1024;

enum class MediaKind { audio, video, application };
enum class Direction { sendrecv, sendonly, recvonly, inactive };

std::string_view media_kind_name(MediaKind kind);
std::string_view direction_name(Direction d);
// Whether anything moves on a section, one way or the other, with these two directions.
bool media_flows(Direction local, Direction remote);

struct Codec {
  int payload_type = 0;
  std::string name;  // as written: "VP9", "opus"
  int clock_rate = 0;
  int channels = 0;  // 0 when not written
  std::string fmtp;
  std::vector<std::string> feedback;  // rtcp-fb values
};

struct MediaSection {
  MediaKind kind = MediaKind::application;
  std::string mid;
  std::string protocol;   // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP"
  bool rejected = false;  // port 0
  Direction direction = Direction::sendrecv;
  std::vector<Codec> codecs;
  std::vector<std::string> formats;  // as on the m-line, for sections we do not understand
  std::uint16_t sctp_port = kDefaultSctpPort;
  // The older data-section form: the SCTP port as the m-line's format, with a=sctpmap
  // instead of a=sctp-port. An answer keeps the offer's form.
  bool sctpmap = false;
  std::size_t max_message_size = kDefaultMaxMessage;
  std::optional<std::uint32_t> ssrc;  // what we send on this section
  std::string cname;
};

struct SessionDescription {
  enum class Type { offer, answer };
  Type type = Type::offer;
  // Those of the section the BUNDLE group tags (its first mid), or without a group of the
  // first section that has any; candidates only of sections with the same credentials.
  std::string ice_ufrag;
  std::string ice_pwd;
  bool ice_lite = false;
  std::string fingerprint;  // "sha-256 AB:CD:..."; lines of other hash functions are not kept
  std::string setup;        // actpass, active, passive
  std::vector<MediaSection> media;
  std::vector<Candidate> candidates;
  std::uint64_t session_id = 0;

  std::string to_text() const;
  const MediaSection* data_section() const;
};

std::expected<SessionDescription, std::string> parse_sdp(std::string_view text,
                                                         SessionDescription::Type type);

// Fingerprints are read by the one rule that tickets use too.
using proto::parse_fingerprint;
using proto::sdp_fingerprint;

}  // namespace tarvix::rtc
