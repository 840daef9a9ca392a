// The relay link over TLS (TCP 443): a task on the link runtime that connects to the relay,
// cuts the received stream into whole TURN messages and writes the outgoing ones. The owner of
// the network paths meets it only through its RelayTlsHandle and the owner's channel.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/net/udp.hpp"
#include "proto/stun.hpp"

namespace tarvix::core {

// What a relay link over TLS reports: Up once, then Data (one whole message each), then at
// most one Down with a Spanish text.
struct RelayTlsEvent {
  struct Up {
    bool operator==(const Up&) const = default;
  };
  struct Data {
    proto::Bytes bytes;
    bool operator==(const Data&) const = default;
  };
  struct Down {
    std::string text;
    bool operator==(const Down&) const = default;
  };
  std::variant<Up, Data, Down> kind;
  bool operator==(const RelayTlsEvent&) const = default;
};

// The owner's relay-traffic message: a datagram of the relay socket or an event of the TLS link.
using RelayInput = std::variant<Datagram, RelayTlsEvent>;
// The owner's relay wrap function and sender in one: false once the owner is gone.
using RelayPost = std::function<bool(RelayInput&&)>;

template <typename Sender, typename Wrap>
RelayPost relay_post(const Sender& sender, Wrap wrap) {
  return [sender, wrap](RelayInput&& in) mutable { return sender.send(wrap(std::move(in))); };
}

// The queue between the owner and one TLS link task.
class RelayTlsQueue {
 public:
  // Called (outside the lock) whenever a buffer arrives or the last handle goes away.
  void set_waker(std::function<void()> waker);
  void put(proto::Bytes bytes);
  // The next buffer, or none.
  std::optional<proto::Bytes> take();
  // Every handle has been dropped.
  bool abandoned();
  // The task has ended: later buffers are dropped.
  void close();
  void handle_dropped();

 private:
  void wake();
  std::mutex mutex_;
  std::deque<proto::Bytes> items_;
  bool closed_ = false;
  bool abandoned_ = false;
  std::function<void()> waker_;
};

// The sending end of one relay link over TLS; copies share the link. Putting never blocks and
// never fails: once the task has ended, the buffer is dropped. When the last copy goes away an
// open link ends without a report.
class RelayTlsHandle {
 public:
  explicit RelayTlsHandle(std::shared_ptr<RelayTlsQueue> queue);
  void put(proto::Bytes bytes) const { token_->queue->put(std::move(bytes)); }
  const std::shared_ptr<RelayTlsQueue>& queue() const { return token_->queue; }

 private:
  struct Token {
    std::shared_ptr<RelayTlsQueue> queue;
    ~Token() {
      if (queue) queue->handle_dropped();
    }
  };
  std::shared_ptr<Token> token_;
};

// The length of the message at the front of a relay stream; none below 4 bytes.
// ChannelData (top bits 01): 4 + length rounded up to 4; anything else: 20 + length (STUN).
std::optional<std::size_t> relay_frame_length(proto::ByteView front);

// The receive buffer of a TLS link: bytes appended as they arrive, whole messages cut off the
// front.
class RelayFrameBuffer {
 public:
  RelayFrameBuffer() { bytes_.reserve(4096); }
  void append(proto::ByteView data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
  std::optional<proto::Bytes> next_frame();
  std::size_t size() const { return bytes_.size(); }

 private:
  proto::Bytes bytes_;
};

// Starts a relay link over TLS to host:port on the link runtime; returns at once.
RelayTlsHandle spawn_relay_tls_link(const std::string& host, std::uint16_t port, RelayPost post);

// Failure texts of the TLS link.
inline constexpr char kRelayTlsNoAnswer[] = "el relay no responde por TLS";
inline constexpr char kRelayTlsClosed[] = "el relay ha cerrado la conexión";

}  // namespace tarvix::core
