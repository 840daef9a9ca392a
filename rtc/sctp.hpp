// SCTP over DTLS (usrsctp in AF_CONN mode) with data channels (RFC 8831, 8832).
// usrsctp forces three things on the process: one library state, one timer wheel that runs
// when an owner hands in the time, and callbacks that name an association by a number. One
// small owner in sctp.cpp keeps them; it routes packets and notifications to the transport
// that owns the association, so that each transport is touched by its owner's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rtc/dtls.hpp"
#include "rtc/sdp.hpp"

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

// The CRC32c of an SCTP packet whose checksum field is zero, as the field takes it
// (RFC 4960 appendix B); with the processor's CRC32c instruction where there is one.
std::uint32_t sctp_checksum(ByteView packet);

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
  // client, odd for the server (RFC 8832). An error when usrsctp refuses the socket or one
  // of its settings; the transport then stays unstarted.
  std::expected<void, std::string> start(bool even_ids, std::uint16_t local_port,
                                         std::uint16_t remote_port, std::size_t remote_max_message);
  bool started() const { return sock_ != nullptr; }
  bool up() const { return association_ == Association::up; }
  // The association came up and has ended since (shut down or lost).
  bool ended() const { return association_ == Association::ended; }
  // A decrypted SCTP packet from DTLS.
  void handle_packet(ByteView packet);
  // Packets for DTLS to encrypt and send.
  std::optional<Bytes> poll_packet();
  std::optional<SctpEvent> poll_event();
  // Drives usrsctp's timers, which are the process's; call at least every few tens of
  // milliseconds while up. The wheel's clock starts again with the first transport after
  // none was left, so a test may run transports on a clock of its own.
  static void handle_time(Instant now);
  // When the earliest of those timers is due (`now` stands for the wheel's clock before it
  // has started); none when no timer is armed.
  static std::optional<Instant> next_timeout(Instant now);
  // Packets or callbacks are waiting to be taken (the wheel may turn on another owner's call).
  bool has_output() const;

  // A channel announced with DCEP once the association is up; its id comes with the
  // ChannelOpened event.
  void create_channel(const std::string& label, const ChannelOptions& options);
  WriteResult write(ChannelId id, ByteView data, bool binary);
  std::size_t buffered_amount(ChannelId id) const;
  bool is_open(ChannelId id) const;
  std::optional<std::string> label(ChannelId id) const;
  void close_channel(ChannelId id);
  // Starts the graceful shutdown (SHUTDOWN once all data is acknowledged); false when there
  // is no association to shut down.
  bool close();

  // Called from usrsctp's callbacks (under its locks, maybe on another owner's thread).
  void on_output(const void* data, std::size_t len);
  void on_receive(std::uint16_t stream, std::uint32_t ppid, int flags, const void* data,
                  std::size_t len);
  void on_notification(const void* data, std::size_t len);
  void on_send_space();

 private:
  enum class ChannelState : std::uint8_t {
    opening,  // our OPEN is out and nothing came back yet: we send ordered only
    open,     // ACK received, data came, or we answered their OPEN
    closing,  // close asked for; the stream is reset once the queue is empty
    reset,    // our outgoing stream is reset
  };
  // An incoming message arrives in pieces; one over the limit is dropped to its end.
  struct Assembling {
    Bytes partial;
  };
  struct Discarding {};
  struct Channel {
    std::string label;
    ChannelOptions options;
    ChannelState state = ChannelState::opening;
    std::variant<Assembling, Discarding> incoming;
    std::deque<std::pair<std::uint32_t, Bytes>> pending;  // (ppid, message)
    std::size_t pending_bytes = 0;
  };
  std::expected<void, std::string> configure(UsrsctpSocket* s, std::uint16_t local_port,
                                             std::uint16_t remote_port);
  void announce(const std::string& label, const ChannelOptions& options);
  bool send_raw(ChannelId stream, std::uint32_t ppid, ByteView data, const Channel& ch);
  void flush();
  void handle_dcep(ChannelId stream, ByteView data);
  void deliver(ChannelId stream, std::uint32_t ppid, Bytes data);
  void reset_stream(ChannelId stream);
  void take_incoming();
  void take_notification(ByteView data);
  void take_data(ChannelId stream, std::uint32_t ppid, int flags, Bytes data);

  Limits limits_;
  std::uintptr_t id_ = 0;
  UsrsctpSocket* sock_ = nullptr;
  bool even_ids_ = false;
  enum class Association : std::uint8_t {
    down,   // not started, or started and not up yet
    up,     // COMM_UP came
    ended,  // lost, shut down or refused after that
  };
  Association association_ = Association::down;
  std::size_t remote_max_message_ = kDefaultMaxMessage;
  std::map<ChannelId, Channel> channels_;
  std::vector<std::pair<std::string, ChannelOptions>>
      waiting_;  // created before the association was up
  ChannelId next_stream_ = 0;
  std::deque<SctpEvent> events_;

  // Filled by callbacks; drained by the owner.
  mutable std::mutex mutex_;
  std::deque<Bytes> out_;
  enum class IncomingKind : std::uint8_t { data, notification, send_space };
  struct Incoming {
    IncomingKind kind;
    std::uint16_t stream;
    std::uint32_t ppid;
    int flags;
    Bytes data;
  };
  std::deque<Incoming> in_;
};

}  // namespace tarvix::rtc
