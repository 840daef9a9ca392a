// The media layer of a peer: VP9 and Opus tracks over SRTP on the peer's ICE path, with RTCP
// reports and key-frame requests. `Session` owns one once both descriptions are known, keys
// it when DTLS is up and polls it after its own layers; nobody else drives it.
#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rtc/dtls.hpp"
#include "rtc/ice.hpp"
#include "rtc/media_track.hpp"
#include "rtc/sdp.hpp"
#include "rtc/srtp.hpp"

namespace tarvix::rtc {

// A payload type of a media section, and whether the remote side accepts it.
struct PayloadChoice {
  std::uint8_t payload_type = 0;
  MediaCodec codec = MediaCodec::other;
  std::uint32_t clock_rate = 0;
  bool remote_accepts = false;
};

// The remote side asked for a key frame of what we send on `mid`.
struct KeyFrameRequested {
  std::string mid;
  KeyFrameRequest::Kind kind = KeyFrameRequest::Kind::pli;
};
// One whole frame (or Opus packet) received on `mid`.
struct MediaReceived {
  std::string mid;
  MediaFrame frame;
};
using MediaEvent = std::variant<KeyFrameRequested, MediaReceived>;

struct MediaConfig {
  std::size_t max_packet = default_max_packet;
  std::chrono::milliseconds video_reorder_wait{10};
  std::chrono::milliseconds audio_reorder_wait{0};
  // Regular reports go out at this interval, spread by ±50 % (RFC 3550 §6.3.1).
  std::chrono::milliseconds report_interval{1000};
};

class MediaTracks {
 public:
  // Sends on the ICE agent's send path, which it only reads.
  MediaTracks(const IceAgent& ice, const SessionDescription& local,
              const SessionDescription& remote, Instant now, MediaConfig config);

  // DTLS is up: the SRTP keys it exported, or none when it exported none.
  void start(const std::optional<SrtpKeys>& keys);

  std::vector<PayloadChoice> payload_types(const std::string& mid) const;
  std::optional<std::uint8_t> payload_type_for(const std::string& mid, MediaCodec codec) const;

  std::expected<void, std::string> write_frame(const std::string& mid, std::uint8_t payload_type,
                                               ByteView frame, std::int64_t media_time,
                                               std::uint32_t clock_rate, Instant captured);
  std::expected<void, std::string> request_key_frame(const std::string& mid, Instant now);
  void close(Instant now);

  // An RTP or RTCP datagram from a checked path; an error concerns that datagram alone.
  std::expected<void, std::string> handle_input(ByteView datagram, Instant at);
  void handle_timeout(Instant now);
  std::optional<Transmit> poll_transmit();
  std::optional<MediaEvent> poll_event();
  Instant next_timeout(Instant now) const;

  bool started() const { return std::holds_alternative<Keyed>(phase_); }
  std::optional<ReportBlock> remote_report(const std::string& mid) const;
  const MediaReceiver* receiver(std::uint32_t ssrc) const;

 private:
  struct Section {
    std::string mid;
    MediaKind kind = MediaKind::video;
    std::vector<PayloadChoice> payloads;
    bool sends = false, receives = false;
    std::optional<MediaSender> sender;
    std::optional<ReportBlock> remote_report;
  };
  // Before DTLS is up; keyed; DTLS gave no usable keys (the text says why); said goodbye.
  struct Unkeyed {};
  struct Keyed {
    SrtpTransport srtp;
  };
  struct KeyFailed {
    std::string error;
  };
  struct Closed {};
  using Phase = std::variant<Unkeyed, Keyed, KeyFailed, Closed>;

  SrtpTransport* srtp();
  void send_rtcp(Bytes packet);
  void send_reports(Instant now, const std::vector<KeyFrameRequest>& requests, bool bye = false);
  void schedule_report(Instant now);
  Section* section_of_payload(std::uint8_t pt);
  Section* section(const std::string& mid);

  const IceAgent& ice_;
  MediaConfig config_;
  std::vector<Section> sections_;
  Phase phase_;
  std::map<std::uint32_t, std::pair<std::string, MediaReceiver>> receivers_;
  std::map<std::uint32_t, std::uint8_t> fir_seen_;  // last FIR sequence number per requester
  std::uint32_t local_ssrc_ = 0;                    // for RTCP when we send nothing
  std::string cname_;
  std::uint8_t fir_sequence_ = 0;
  Instant next_report_;
  std::deque<Transmit> out_;
  std::deque<MediaEvent> events_;
};

}  // namespace tarvix::rtc
