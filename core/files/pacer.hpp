// Decides, chunk by chunk, when outgoing file data may be handed to the "files" channel: a
// delay-based sending rate, a token bucket at that rate and a cap on the channel's buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "os/clock.hpp"

namespace tarvix::core::files {

struct DeliverySample {
  float rate = 0;  // bytes per second delivered during one interval
  bool cap_limited = false;
};

class FilePacer {
 public:
  explicit FilePacer(Instant now);

  void set_ceiling(float ceiling);
  void set_floor(float floor) { floor_ = floor; }
  // One round trip of the control channel; `sending`: the front outgoing file is being sent;
  // `idle`: nothing is queued, arriving, waiting or running.
  void add_rtt_sample(Instant now, float rtt_ms, bool sending, bool idle);
  float idle_jitter() const;
  float send_rate() const;
  std::uint64_t chunk_size() const;
  // Absent: send now; otherwise the instant at which to ask again.
  std::optional<Instant> poll_send(Instant now, std::uint64_t buffered, std::uint64_t next_len);
  void note_sent(std::uint64_t len);

  float rate() const { return rate_; }
  float floor() const { return floor_; }
  float ceiling() const { return ceiling_; }
  float tokens() const { return tokens_; }
  bool slow_start() const { return slow_start_; }
  bool cap_limited() const { return cap_limited_; }
  const std::deque<DeliverySample>& delivery() const { return delivery_; }
  float min_rtt() const;
  float delivery_estimate() const;
  // The buffer cap that poll_send applies, for a chunk of `chunk` bytes.
  double buffer_cap(std::uint64_t chunk) const;

  static constexpr float initial_rate = 32768;
  static constexpr float relayed_ceiling = 1048576;
  static constexpr float direct_ceiling = 16777216;

 private:
  double hold_seconds() const;
  bool decrease_held(Instant now) const;

  // The round trips of the last 120 s that may still be the smallest: each newer than and
  // smaller than the one before it, so the front is the window's minimum and poll_send reads
  // it without a scan.
  std::deque<std::pair<Instant, float>> rtt_window_;
  std::deque<float> idle_rtts_;
  std::deque<DeliverySample> delivery_;
  bool has_rtt_ = false;
  float last_rtt_ms_ = 0;
  Instant last_poll_, last_sample_at_, interval_start_;
  std::optional<Instant> last_decrease_;
  std::uint64_t sent_since_sample_ = 0;
  std::uint64_t buffered_at_start_ = 0;
  std::uint64_t sent_in_interval_ = 0;
  float rate_ = initial_rate;
  float floor_ = 4096;
  float ceiling_ = direct_ceiling;
  float tokens_ = 0;
  bool slow_start_ = true;
  bool cap_limited_ = false;
};

}  // namespace tarvix::core::files
