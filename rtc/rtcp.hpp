// RTCP (RFC 3550) with the feedback we use: sender and receiver reports, source description
// (CNAME), picture loss indication (RFC 4585) and full intra request (RFC 5104); plus the
// receiver-side statistics that fill a report block.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "os/clock.hpp"

namespace tarvix::rtc {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;      // of 256
  std::int32_t cumulative_lost = 0;    // 24 bits signed on the wire
  std::uint32_t highest_sequence = 0;  // extended
  std::uint32_t jitter = 0;
  std::uint32_t last_sr = 0;              // middle 32 bits of the last SR's NTP time
  std::uint32_t delay_since_last_sr = 0;  // 1/65536 s
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;
  std::uint32_t rtp_time = 0;
  std::uint32_t packets = 0;
  std::uint32_t octets = 0;
  std::vector<ReportBlock> blocks;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReportBlock> blocks;
};

// Picture loss (PLI) or a full intra request (FIR) for one media source.
struct KeyFrameRequest {
  enum class Kind { pli, fir };
  Kind kind = Kind::pli;
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint8_t fir_sequence = 0;  // FIR only
};

struct RtcpPacket {
  std::vector<SenderReport> sender_reports;
  std::vector<ReceiverReport> receiver_reports;
  std::vector<KeyFrameRequest> key_frame_requests;
  std::vector<std::pair<std::uint32_t, std::string>> cnames;
  std::vector<std::uint32_t> byes;
};

// Reads a compound packet; parts we do not use (NACK, REMB, extended reports, ...) are
// skipped. None when the packet is not well-formed RTCP.
std::optional<RtcpPacket> parse_rtcp(ByteView packet);

// Appends one RTCP packet each to `out` (so that they make a compound packet).
void append_sender_report(Bytes& out, const SenderReport& report);
void append_receiver_report(Bytes& out, const ReceiverReport& report);
void append_cname(Bytes& out, std::uint32_t ssrc, const std::string& cname);
void append_key_frame_request(Bytes& out, const KeyFrameRequest& request);
void append_bye(Bytes& out, std::uint32_t ssrc);

// NTP time (RFC 5905 format: seconds since 1900 in the top 32 bits) of a wall-clock instant.
std::uint64_t ntp_time(std::chrono::system_clock::time_point t);
inline std::uint32_t ntp_middle(std::uint64_t ntp) {
  return static_cast<std::uint32_t>(ntp >> 16);
}

// What a receiver counts of one source (RFC 3550 appendix A.3 and A.8).
class ReceptionStatistics {
 public:
  ReceptionStatistics(std::uint32_t ssrc, std::uint32_t clock_rate)
      : ssrc_(ssrc), clock_rate_(clock_rate) {}
  // One packet that passed SRTP, with its extended sequence number.
  void on_packet(std::int64_t extended_sequence, std::uint32_t rtp_time, Instant arrival);
  void on_sender_report(const SenderReport& report, Instant arrival);
  // The report block for now; starts a new interval for the fraction lost.
  ReportBlock report(Instant now);
  bool received_any() const { return received_ > 0; }
  std::uint32_t ssrc() const { return ssrc_; }

 private:
  std::uint32_t ssrc_;
  std::uint32_t clock_rate_;
  std::int64_t base_ = 0, highest_ = 0;
  std::uint64_t received_ = 0;
  std::int64_t expected_prior_ = 0;
  std::uint64_t received_prior_ = 0;
  double jitter_ = 0;
  std::optional<double> last_transit_;
  Instant origin_{};
  std::uint32_t last_sr_ = 0;
  std::optional<Instant> last_sr_at_;
};

}  // namespace tarvix::rtc
