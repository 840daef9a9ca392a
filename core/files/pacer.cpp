/*
 * Decides when the next file message may go to the channel, so that a transfer uses the path
 * without filling its queues. Tokens grow at a rate that round-trip samples raise or lower, and
 * the speed at which the send buffer drains limits how much may wait there. The caller asks
 * poll_send: nothing means send now and then call note_sent, an instant means ask again at that
 * time.
 */
#include "core/files/pacer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "proto/num.hpp"

namespace tarvix::core::files {

namespace {

double seconds_between(Instant from, Instant to) {
  return std::chrono::duration<double>(to - from).count();
}

Instant after_seconds(Instant at, double seconds) {
  return at + std::chrono::nanoseconds(proto::saturating_cast<std::int64_t>(seconds * 1e9));
}

}  // namespace

FilePacer::FilePacer(Instant now) : last_poll_(now), last_sample_at_(now), interval_start_(now) {}

// A lower ceiling takes effect at once; a higher one leaves the rate to climb in add_rtt_sample.
void FilePacer::set_ceiling(float ceiling) {
  ceiling_ = ceiling;
  rate_ = std::min(rate_, ceiling);
}

float FilePacer::min_rtt() const {
  return rtt_window_.empty() ? 0 : rtt_window_.front().second;
}

float FilePacer::delivery_estimate() const {
  if (delivery_.empty()) return 0;
  // When the buffer cap held sending back, the newest rate shows what the path carries; otherwise
  // little may have been offered, so the best of the kept intervals counts.
  if (delivery_.back().cap_limited) return delivery_.back().rate;
  float best = 0;
  for (const auto& s : delivery_) best = std::max(best, s.rate);
  return best;
}

float FilePacer::idle_jitter() const {
  if (idle_rtts_.size() < 5) return 0;
  std::vector<float> sorted(idle_rtts_.begin(), idle_rtts_.end());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  // About the 90th percentile above the smallest: five samples take index 3, 120 take index 107.
  return std::clamp(sorted[(9 * n - 9) / 10] - sorted.front(), 0.0f, 200.0f);
}

float FilePacer::send_rate() const {
  if (delivery_.size() < 3) return rate_;
  return std::max(floor_, std::min(rate_, 1.3f * delivery_estimate()));
}

std::uint64_t FilePacer::chunk_size() const {
  const auto bytes = proto::saturating_cast<std::uint64_t>(static_cast<double>(send_rate()) * 0.04);
  // 40 ms of data: 100000 bytes per second give 4000, and the limits take over below 25600 and
  // above 409600.
  return std::clamp<std::uint64_t>(bytes, 1024, 16384);
}

// How long a decrease keeps the next one away: two smallest round trips, at least 500 ms.
double FilePacer::hold_seconds() const {
  const double min_ms = rtt_window_.empty() ? 100.0 : min_rtt();
  return std::max(2.0 * min_ms, 500.0) / 1000.0;
}

// Shared by add_rtt_sample and poll_send, so that one congestion does not cut the rate twice.
bool FilePacer::decrease_held(Instant now) const {
  return last_decrease_ && seconds_between(*last_decrease_, now) <= hold_seconds();
}

void FilePacer::add_rtt_sample(Instant now, float rtt_ms, bool sending, bool idle) {
  if (!(rtt_ms > 0)) return;
  if (idle) {
    idle_rtts_.push_back(rtt_ms);
    if (idle_rtts_.size() > 120) idle_rtts_.pop_front();
  }
  // A sample at least as large as a newer one can never be the window's smallest again.
  while (!rtt_window_.empty() && rtt_window_.back().second >= rtt_ms) rtt_window_.pop_back();
  rtt_window_.emplace_back(now, rtt_ms);
  while (!rtt_window_.empty() && now - rtt_window_.front().first > std::chrono::seconds(120))
    rtt_window_.pop_front();
  has_rtt_ = true;
  last_rtt_ms_ = rtt_ms;
  const double elapsed = seconds_between(last_sample_at_, now);
  const std::uint64_t sent = sent_since_sample_;
  sent_since_sample_ = 0;
  last_sample_at_ = now;
  if (!sending) return;

  const double secs = std::clamp(elapsed, 0.05, 1.0);
  const double delivered = static_cast<double>(sent) / secs;
  const double rate = rate_;
  // The delay in ms beyond the smallest round trip, the time 1200 bytes take at this rate, and the
  // idle jitter. With 180 ms, a smallest of 60, 100000 bytes per second (12 ms) and jitter 8, q is
  // 100; if 80000 per second were delivered, the rate falls to 0.7 of that, 56000.
  const double q = static_cast<double>(rtt_ms) - min_rtt() - 1200000.0 / rate - idle_jitter();
  if (q > 40) {
    if (decrease_held(now)) return;
    const double base = std::min(rate, std::max(0.5 * rate, delivered));
    const double factor = q > 250 ? 0.5 : 0.7;
    rate_ = std::max(static_cast<float>(base * factor), floor_);
    slow_start_ = false;
    last_decrease_ = now;
  } else if (q < 15 && delivered >= 0.7 * rate) {
    // Growth is per second: 1.2 over half a second gives about 1.095. With q from 15 to 40 the
    // rate stays.
    const double g = slow_start_ ? 3.0 : 1.2;
    rate_ = static_cast<float>(std::min(rate * std::pow(g, secs), static_cast<double>(ceiling_)));
  }
}

double FilePacer::buffer_cap(std::uint64_t chunk) const {
  const double rtt_s = has_rtt_ ? last_rtt_ms_ / 1000.0 : 0.1;
  double cap = 0;
  if (delivery_.size() < 3) {
    cap = (rtt_s + 0.1) * rate_;
  } else {
    const double m = rtt_window_.empty() ? rtt_s : min_rtt() / 1000.0;
    cap = std::max(static_cast<double>(delivery_estimate()) * (m + std::max(0.25 * m, 0.08)),
                   (rtt_s + 0.1) * floor_);
  }
  // The lower limit lets a chunk into an empty buffer however slow the path is.
  return std::clamp(cap, static_cast<double>(4 * chunk + 64), 1048576.0);
}

std::optional<Instant> FilePacer::poll_send(Instant now, std::uint64_t buffered,
                                            std::uint64_t next_len) {
  // After a pause of over a second the old measurements no longer describe the path.
  if (now - last_poll_ > std::chrono::seconds(1)) {
    delivery_.clear();
    cap_limited_ = false;
    interval_start_ = now;
    buffered_at_start_ = buffered;
    sent_in_interval_ = 0;
  }
  const double burst = 5.0 * static_cast<double>(chunk_size()) / send_rate();
  const double base = rtt_window_.empty() ? 0.1 : min_rtt() / 1000.0;
  const double interval = std::clamp(std::max(base, burst), 0.1, 3.0);
  const double since_start = seconds_between(interval_start_, now);
  if (since_start >= interval) {
    // What was waiting plus what was sent, less what waits now: 20000 + 50000 - 10000 gives 60000
    // delivered.
    const std::uint64_t total = proto::saturating_add(sent_in_interval_, buffered_at_start_);
    const std::uint64_t delivered = total > buffered ? total - buffered : 0;
    const double measured = static_cast<double>(delivered) / since_start;
    const double previous = delivery_.empty() ? 0.0 : delivery_.back().rate;
    const bool limited = cap_limited_;
    cap_limited_ = false;
    if (limited && delivery_.size() >= 3 && previous >= 262144 && measured < 0.7 * previous &&
        !decrease_held(now)) {
      rate_ = std::max(0.7f * rate_, floor_);
      slow_start_ = false;
      last_decrease_ = now;
    }
    delivery_.push_back({static_cast<float>(measured), limited});
    while (delivery_.size() > 3) delivery_.pop_front();
    interval_start_ = now;
    buffered_at_start_ = buffered;
    sent_in_interval_ = 0;
  }
  // A message longer than chunk_size raises the token limit too, or the tokens could never cover
  // it.
  const std::uint64_t chunk = std::max(chunk_size(), next_len);
  const double refill = static_cast<double>(tokens_) + seconds_between(last_poll_, now) * rate_;
  tokens_ =
      static_cast<float>(std::min(refill, std::max(0.04 * rate_, static_cast<double>(chunk))));
  last_poll_ = now;
  if (static_cast<double>(buffered) + static_cast<double>(next_len) > buffer_cap(chunk)) {
    cap_limited_ = true;
    return now + std::chrono::milliseconds(5);
  }
  // The extra byte absorbs rounding in the float token count.
  if (static_cast<double>(next_len) <= static_cast<double>(tokens_) + 1) return std::nullopt;
  const double wait = (static_cast<double>(next_len) - tokens_) / rate_;
  return after_seconds(now, std::max(wait, 0.0005));
}

// To be called after each message the channel took, since poll_send charges no tokens itself.
void FilePacer::note_sent(std::uint64_t len) {
  tokens_ = std::max(0.0f, tokens_ - static_cast<float>(len));
  sent_since_sample_ = proto::saturating_add(sent_since_sample_, len);
  sent_in_interval_ = proto::saturating_add(sent_in_interval_, len);
}

}  // namespace tarvix::core::files
