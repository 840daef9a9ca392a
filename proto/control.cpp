/*
 * Sends, orders and reads the numbered messages of the control channel, with helpers for monitor
 * order and clock offset. Sending puts number, space and JSON in one buffer for the channel;
 * receiving parses the number and releases payloads strictly in sequence, keeping early ones in a
 * ReorderBuffer. That buffer and the send counter belong to the caller and carry all the state
 * between calls. The JSON work itself is left to the wire templates.
 */
#include "proto/control.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace tarvix::proto {

void write_message(std::string& out, const ToHost& msg) {
  wire::write_variant(out, msg);
}
void write_message(std::string& out, const ToViewer& msg) {
  wire::write_variant(out, msg);
}
std::string to_json(const ToHost& msg) {
  return wire::to_json(msg);
}
std::string to_json(const ToViewer& msg) {
  return wire::to_json(msg);
}

std::expected<ToHost, std::string> read_to_host(std::string_view payload) {
  return wire::read_variant<ToHost>(payload);
}
std::expected<ToViewer, std::string> read_to_viewer(std::string_view payload) {
  return wire::read_variant<ToViewer>(payload);
}

std::string debug_text(const ToHost& msg) {
  return wire::debug_text(msg);
}
std::string debug_text(const ToViewer& msg) {
  return wire::debug_text(msg);
}

std::uint32_t monitor_order_number(std::string_view name) {
  constexpr std::uint32_t none = 4294967295u;
  // Scans from the end past anything that is not a digit, so "Screen 2 of 3 (left)" gives 3.
  std::size_t end = name.size();
  while (end > 0 && !(name[end - 1] >= '0' && name[end - 1] <= '9')) --end;
  if (end == 0) return none;
  std::size_t begin = end;
  while (begin > 0 && name[begin - 1] >= '0' && name[begin - 1] <= '9') --begin;
  std::uint32_t value = 0;
  const auto r = std::from_chars(name.data() + begin, name.data() + end, value);
  if (r.ec != std::errc{}) return none;
  return value;
}

void order_monitors(std::vector<Monitor>& monitors) {
  // Comparing numbers puts "DISPLAY2" before "DISPLAY10"; names without a usable number get the
  // largest value and go last.
  std::stable_sort(monitors.begin(), monitors.end(), [](const Monitor& a, const Monitor& b) {
    return monitor_order_number(a.name) < monitor_order_number(b.name);
  });
}

PingSample ping_sample(std::uint64_t viewer_us, std::uint64_t host_us, std::uint64_t answer_us) {
  // Clocks from a peer: work in 128 bits so that no value can overflow.
  using Wide = __int128;
  const Wide sent = viewer_us;
  const Wide answered = answer_us;
  PingSample s;
  s.round_trip_us = answered > sent ? static_cast<std::uint64_t>(answered - sent) : 0;
  // Doubling avoids halving the midpoint before the subtraction. Sent at 1000, answered at 1200,
  // host clock 5600: 11200 - 2200 = 9000, so the offset is 4500, which is 5600 less the midpoint
  // 1100.
  const Wide offset2 = 2 * Wide{host_us} - (sent + answered);  // twice the offset
  Wide offset = offset2 / 2;
  constexpr Wide lo = std::numeric_limits<std::int64_t>::min();
  constexpr Wide hi = std::numeric_limits<std::int64_t>::max();
  // Two 64-bit clocks can lie almost 2^64 apart, more than int64_t holds, so the offset stops at
  // the type's limits.
  offset = std::clamp(offset, lo, hi);
  s.offset_us = static_cast<std::int64_t>(offset);
  return s;
}

namespace {
void append_seq(std::string& out, std::uint64_t seq) {
  // The largest 64-bit number has 20 digits, so to_chars cannot run out of room.
  char digits[20];
  const auto r = std::to_chars(digits, digits + sizeof digits, seq);
  out.append(digits, r.ptr);
  out.push_back(' ');
}
}  // namespace

std::string frame_message(std::uint64_t seq, std::string_view json) {
  std::string out;
  out.reserve(21 + json.size());
  append_seq(out, seq);
  out.append(json);
  return out;
}

namespace {

// The sequence number of a frame and where its payload starts, or nothing for a frame to
// ignore. Only bytes 0 to 20 are looked at for the space.
struct FrameHead {
  std::uint64_t seq;
  std::size_t payload_at;
};

std::optional<FrameHead> read_frame_head(std::string_view frame) {
  // Room for 20 characters of number and the space; a leading "+" uses up one of the 20.
  const std::size_t look = std::min<std::size_t>(frame.size(), 21);
  const std::size_t space = frame.substr(0, look).find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view number = frame.substr(0, space);
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t seq = 0;
  for (const char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently to a wrong number.
    // 18446744073709551615 still passes; one more is refused at its last digit.
    if (seq > (UINT64_MAX - digit) / 10) return std::nullopt;  // too large
    seq = seq * 10 + digit;
  }
  return FrameHead{seq, space + 1};
}

}  // namespace

std::expected<std::vector<std::string>, ReorderOverflow> reorder_push(ReorderBuffer& buffer,
                                                                      std::string_view frame) {
  std::vector<std::string> due;
  const auto head = read_frame_head(frame);
  if (!head) return due;
  const std::uint64_t seq = head->seq;
  if (seq < buffer.next || buffer.held.contains(seq)) return due;
  const std::string_view payload = frame.substr(head->payload_at);
  // The awaited frame skips the limits below, as it is never stored. With next at 5 and 6, 7 and 9
  // held, frame 5 returns payloads 5, 6 and 7 and leaves next at 8.
  if (seq == buffer.next) {
    due.emplace_back(payload);
    ++buffer.next;
    for (auto it = buffer.held.begin(); it != buffer.held.end() && it->first == buffer.next;
         it = buffer.held.erase(it)) {
      // The size must be taken before the move, which leaves the string's content unspecified.
      buffer.held_bytes -= it->second.size();
      due.push_back(std::move(it->second));
      ++buffer.next;
    }
    return due;
  }
  if (buffer.held.size() >= MAX_HELD_MESSAGES ||
      buffer.held_bytes + payload.size() > MAX_HELD_BYTES) {
    return std::unexpected(ReorderOverflow{});
  }
  buffer.held_bytes += payload.size();
  buffer.held.emplace(seq, std::string(payload));
  return due;
}

namespace {

template <class Message>
void send_framed(ControlChannel& channel, std::uint64_t& send_seq, const Message& msg,
                 std::optional<std::string_view> label, LogSink log) {
  // On a closed channel the message is dropped without a log line and uses no number.
  if (!channel.control_open()) return;
  // The frame is built in one buffer: number, space, then the JSON written in place.
  std::string frame;
  frame.reserve(128);
  append_seq(frame, send_seq);
  write_message(frame, msg);  // cannot fail: text is repaired, floats have a form
  // The size test comes first, so an oversized frame never reaches the channel. After a failure
  // the next message reuses the number; a skipped one would make the receiver hold everything
  // later until it overflows.
  if (frame.size() <= MAX_CONTROL_MESSAGE && channel.send_text(frame)) {
    ++send_seq;
    return;
  }
  if (log == nullptr) return;
  if (!label) {
    log(fmt::format("un mensaje de {} bytes no ha podido salir", frame.size()));
  } else {
    log(fmt::format("{}: un mensaje de {} bytes no ha podido salir", *label, frame.size()));
  }
}

}  // namespace

void send_control_message(ControlChannel& channel, std::uint64_t& send_seq, const ToHost& msg,
                          LogSink log) {
  send_framed(channel, send_seq, msg, std::nullopt, log);
}

void send_control_message(ControlChannel& channel, std::uint64_t& send_seq, const ToViewer& msg,
                          std::string_view label, LogSink log) {
  send_framed(channel, send_seq, msg, label, log);
}

}  // namespace tarvix::proto
