// The media half of a WebRTC session: VP9 and Opus tracks over SRTP on the session's own
// ICE path, with RTCP reports and key-frame requests. It sits beside a `Session` (which it
// only reads: negotiated path and DTLS-SRTP keys) and is driven the same sans-I/O way.
//
//   MediaTransport media(session, local_description, remote_description, now);
//   // every received datagram the session accepts:
//   if (is_media_datagram(d.data)) media.handle_input(d.data, d.at); else session.handle_input(d);
//   media.write_frame("0", pt, frame, media_time, 90000, captured, now);   // host
//   media.request_key_frame("0", now);                              // viewer
//   for (;;) { auto o = media.poll_output(now); if (std::get_if<Timeout>(&o)) break; ... }
#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rtc/media_track.hpp"
#include "rtc/session.hpp"
#include "rtc/srtp.hpp"

namespace tarvix::rtc {

// RTP or RTCP by its first byte (RFC 7983: 128 to 191).
bool is_media_datagram(ByteView data);

using MediaOutput = std::variant<Transmit, MediaEvent, Timeout>;
using MediaTransportConfig = MediaConfig;

class MediaTransport {
 public:
  MediaTransport(const Session& session, const SessionDescription& local,
                 const SessionDescription& remote, Instant now, MediaTransportConfig config = {});

  // The payload types of one media section, in the order of the local description.
  std::vector<PayloadChoice> payload_types(const std::string& mid) const;
  // The first payload type of `codec` on `mid` that the remote side accepts.
  std::optional<std::uint8_t> payload_type_for(const std::string& mid, MediaCodec codec) const;

  // One encoded VP9 frame or Opus packet, its media time in ticks of `clock_rate` and the
  // instant it stands for. Fails before the session is connected, for a section we do not
  // send on, for a payload type the remote side did not accept, or for a clock rate that is
  // not that payload type's.
  std::expected<void, std::string> write_frame(const std::string& mid, std::uint8_t payload_type,
                                               ByteView frame, std::int64_t media_time,
                                               std::uint32_t clock_rate, Instant captured,
                                               Instant now);
  // Picture loss indication for what we receive on `mid`.
  std::expected<void, std::string> request_key_frame(const std::string& mid, Instant now);

  // Says goodbye (RTCP BYE for our sources) and sends nothing more; frames written after it
  // fail and received datagrams are ignored.
  void close(Instant now);

  // An RTP or RTCP datagram the session accepted (so from its checked path). An error is
  // about that one datagram (not authentic, replayed, malformed), which is dropped; the
  // connection goes on.
  std::expected<void, std::string> handle_input(ByteView datagram, Instant at);
  void handle_timeout(Instant now);
  // Datagrams and events until a Timeout, which names the next deadline.
  MediaOutput poll_output(Instant now);

  bool started() const { return srtp_.has_value(); }
  // The remote side's latest report block about what we send on `mid`.
  std::optional<ReportBlock> remote_report(const std::string& mid) const;
  // Counters of one receiving track, by SSRC; none when nothing came from it.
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
  bool ensure_started();
  void send_rtcp(Bytes packet);
  void send_reports(Instant now, const std::vector<KeyFrameRequest>& requests, bool bye = false);
  void schedule_report(Instant now);
  Section* section_of_payload(std::uint8_t pt);
  Section* section(const std::string& mid);

  const Session& session_;
  MediaTransportConfig config_;
  std::vector<Section> sections_;
  std::optional<SrtpTransport> srtp_;
  std::string srtp_error_;
  std::map<std::uint32_t, std::pair<std::string, MediaReceiver>> receivers_;
  std::map<std::uint32_t, std::uint8_t> fir_seen_;  // last FIR sequence number per requester
  std::uint32_t local_ssrc_ = 0;                    // for RTCP when we send nothing
  std::string cname_;
  std::uint8_t fir_sequence_ = 0;
  bool closed_ = false;
  Instant next_report_;
  std::deque<Transmit> out_;
  std::deque<MediaEvent> events_;
};

}  // namespace tarvix::rtc
