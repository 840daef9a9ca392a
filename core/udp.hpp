// UDP sockets of the network paths and their reader threads, and the local address probe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "os/clock.hpp"
#include "proto/socket_address.hpp"
#include "proto/stun.hpp"

struct sockaddr;
struct sockaddr_storage;

namespace tarvix::core {

// One received datagram, as a reader thread posts it.
struct Datagram {
  proto::Bytes data;  // exactly the received bytes (0 to 2000)
  proto::SocketAddress from;
  Instant at;
};

// The largest datagram a reader passes on; a longer one is dropped whole.
inline constexpr std::size_t kUdpBufferSize = 2000;

// The stop flag of the readers of one network-paths object: set by the owner, read by the
// readers before every receive.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag make_stop_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

class UdpSocket {
 public:
  UdpSocket() = default;
  explicit UdpSocket(int fd) : fd_(fd) {}
  UdpSocket(UdpSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // A socket bound to the address ("0.0.0.0:0", "[::]:0", ...).
  static std::expected<UdpSocket, std::string> bind(const proto::SocketAddress& address);
  // A second handle of the same socket (for a reader thread).
  std::expected<UdpSocket, std::string> duplicate() const;
  std::optional<proto::SocketAddress> local_address() const;
  // False on any error, including a destination of another family.
  bool send_to(const proto::SocketAddress& to, proto::ByteView data) const;
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The system's socket address records.
std::size_t to_sockaddr(const proto::SocketAddress& address, sockaddr_storage& out);
std::optional<proto::SocketAddress> from_sockaddr(const sockaddr* address);

// What a reader does with one datagram: wrap it and post it; false when the owner is gone.
using DatagramPost = std::function<bool(Datagram&&)>;

// Sets the reader's socket options and starts the detached thread "udp" on `socket`.
void spawn_udp_reader(UdpSocket socket, DatagramPost post, StopFlag stop);

// The owner's sender (anything with `bool send(Message)`) and wrap function (Datagram ->
// Message), as the host and the viewer hold them.
template <typename Sender, typename Wrap>
void spawn_udp_reader(UdpSocket socket, const Sender& sender, Wrap wrap, StopFlag stop) {
  spawn_udp_reader(
      std::move(socket),
      [sender, wrap](Datagram&& d) mutable { return sender.send(wrap(std::move(d))); },
      std::move(stop));
}

// The IP of the interface that carries the default route; none when there is no route.
std::optional<proto::IpAddress> probe_local_address();

}  // namespace tarvix::core
