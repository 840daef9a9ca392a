// SCTP over DTLS (usrsctp in AF_CONN mode) with data channels (RFC 8831, 8832).
// usrsctp's global state is made once per process and has no thread of its own: timers run
// when an owner hands in the time. Packets and notifications are routed to the transport
// that owns the association, so that each transport is touched by its owner's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rtc/dtls.hpp"

struct socket;  // usrsctp's socket
using UsrsctpSocket = struct socket;

namespace tarvix::rtc {

using ChannelId = std::uint16_t;

struct ChannelOptions {
  bool ordered = true;
  // Reliable unless one of these is set (partial reliability, RFC 3758).
  std::optional<std::uint16_t> max_retransmits;
  std::optional<std::uint16_t> max_lifetime_ms;
  std::string protocol;
};

// Reliable channels, ordered or not.
inline ChannelOptions reliable_channel(bool ordered) {
  ChannelOptions o;
  o.ordered = ordered;
  return o;
}

struct ChannelOpened {
  ChannelId id;
  std::string label;
  bool made_here = false;  // this side created it (else the peer opened it)
};
struct ChannelMessage {
  ChannelId id;
  bool binary;
  Bytes data;
};
struct ChannelClosed {
  ChannelId id;
};
using SctpEvent = std::variant<ChannelOpened, ChannelMessage, ChannelClosed>;

enum class WriteResult { taken, full, too_large, not_open };

class SctpTransport {
 public:
  struct Limits {
    std::size_t max_message = 0x200000;  // largest message in or out
    std::size_t send_buffer = 0x400000;  // bytes a channel may hold unsent
  };
  explicit SctpTransport(Limits limits);
  ~SctpTransport();
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;

  // Starts the association (both sides connect: simultaneous open). `even_ids` for the DTLS
  // client, odd for the server (RFC 8832).
  void start(bool even_ids, std::uint16_t local_port, std::uint16_t remote_port,
             std::size_t remote_max_message);
  bool started() const { return sock_ != nullptr; }
  bool up() const { return up_; }
  // A decrypted SCTP packet from DTLS.
  void handle_packet(ByteView packet);
  // Packets for DTLS to encrypt and send.
  std::optional<Bytes> poll_packet();
  std::optional<SctpEvent> poll_event();
  // Drives usrsctp's timers; call at least every few tens of milliseconds while up.
  static void handle_time(Instant now);

  // A channel announced with DCEP once the association is up; its id comes with the
  // ChannelOpened event.
  void create_channel(const std::string& label, const ChannelOptions& options);
  WriteResult write(ChannelId id, ByteView data, bool binary);
  std::size_t buffered_amount(ChannelId id) const;
  bool is_open(ChannelId id) const;
  std::optional<std::string> label(ChannelId id) const;
  void close_channel(ChannelId id);
  void close();

  // Called from usrsctp's callbacks (under its locks, maybe on another owner's thread).
  void on_output(const void* data, std::size_t len);
  void on_receive(std::uint16_t stream, std::uint32_t ppid, int flags, const void* data,
                  std::size_t len);
  void on_notification(const void* data, std::size_t len);
  void on_send_space();

 private:
  struct Channel {
    std::string label;
    ChannelOptions options;
    bool acked = false;    // ACK received, or we answered their OPEN
    bool closing = false;  // close asked for; the stream is reset once the queue is empty
    bool reset_sent = false;
    bool discarding = false;  // an incoming message over the limit is being dropped
    std::deque<std::pair<std::uint32_t, Bytes>> pending;  // (ppid, message)
    std::size_t pending_bytes = 0;
    Bytes partial;  // a message still arriving in pieces
  };
  void announce(const std::string& label, const ChannelOptions& options);
  bool send_raw(ChannelId stream, std::uint32_t ppid, ByteView data, const Channel& ch);
  void flush();
  void handle_dcep(ChannelId stream, ByteView data);
  void deliver(ChannelId stream, std::uint32_t ppid, Bytes data);
  void reset_stream(ChannelId stream);
  void take_incoming();

  Limits limits_;
  std::uintptr_t id_ = 0;
  UsrsctpSocket* sock_ = nullptr;
  bool even_ids_ = false;
  bool up_ = false;
  std::size_t remote_max_message_ = 65536;
  std::map<ChannelId, Channel> channels_;
  std::vector<std::pair<std::string, ChannelOptions>>
      waiting_;  // created before the association was up
  ChannelId next_stream_ = 0;
  std::deque<SctpEvent> events_;

  // Filled by callbacks; drained by the owner.
  std::mutex mutex_;
  std::deque<Bytes> out_;
  struct Incoming {
    int kind;  // 0 data, 1 notification, 2 send space
    std::uint16_t stream;
    std::uint32_t ppid;
    int flags;
    Bytes data;
  };
  std::deque<Incoming> in_;
};

}  // namespace tarvix::rtc
