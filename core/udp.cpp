/*
 * Opens UDP sockets, sends on them and receives on detached threads. Starting a reader sets the
 * socket's options and moves the socket, the post function and the stop flag into the thread,
 * which turns each datagram into a timestamped record and posts it. Nothing joins that thread: it
 * ends when it sees the flag, when the post returns false or on an unexpected receive error.
 * Binding, sending and receiving share one pair of conversions between the program's addresses and
 * the system's.
 */
#include "core/udp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "os/clock.hpp"
#include "os/thread_priority.hpp"

namespace tarvix::core {

using proto::IpAddress;
using proto::SocketAddress;

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first, or it would leak; the source is left with -1, so
    // its destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t to_sockaddr(const SocketAddress& a, sockaddr_storage& out) {
  // Clears the padding and any field not set below, since callers pass uninitialised storage.
  std::memset(&out, 0, sizeof out);
  if (a.ip.is_v4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&out);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, a.ip.bytes.data(), 4);
    // The length belongs to the family written, not to the storage, and callers hand it to the
    // system unchanged.
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&out);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(a.port);
  s->sin6_flowinfo = htonl(a.flowinfo);
  s->sin6_scope_id = a.scope_id;
  std::memcpy(&s->sin6_addr, a.ip.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<SocketAddress> from_sockaddr(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(a);
    std::array<std::uint8_t, 4> ip{};
    std::memcpy(ip.data(), &s->sin_addr, 4);
    return SocketAddress(IpAddress::v4(ip), ntohs(s->sin_port));
  }
  if (a->sa_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(a);
    std::array<std::uint8_t, 16> ip{};
    std::memcpy(ip.data(), &s->sin6_addr, 16);
    SocketAddress r(IpAddress::v6(ip), ntohs(s->sin6_port));
    r.flowinfo = ntohl(s->sin6_flowinfo);
    r.scope_id = s->sin6_scope_id;
    return r;
  }
  return std::nullopt;
}

std::expected<UdpSocket, std::string> UdpSocket::bind(const SocketAddress& address) {
  int fd = ::socket(address.ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // Owned from here on, so the early return below closes the descriptor. The error text is built
  // before that close can change errno.
  UdpSocket s(fd);
  sockaddr_storage ss;
  auto len = to_sockaddr(address, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), static_cast<socklen_t>(len)) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return s;
}

std::expected<UdpSocket, std::string> UdpSocket::duplicate() const {
  // Both descriptors refer to one socket: options set through either apply to both, and the socket
  // lives until the last is closed.
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return UdpSocket(fd);
}

std::optional<SocketAddress> UdpSocket::local_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
}

bool UdpSocket::send_to(const SocketAddress& to, proto::ByteView data) const {
  sockaddr_storage ss;
  auto len = to_sockaddr(to, ss);
  auto n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss),
                    static_cast<socklen_t>(len));
  // An empty datagram counts as sent, as 0 equals 0; an error gives -1, which matches no size.
  return n == static_cast<ssize_t>(data.size());
}

namespace {

void reader_loop(UdpSocket socket, DatagramPost post, StopFlag stop) {
  os::name_current_thread("udp");
  os::raise_current_thread_priority();
  // One byte more than passed on, so that a longer datagram shows as truncated.
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kUdpBufferSize + 1]);
  while (!stop->load()) {
    sockaddr_storage from{};
    iovec iov{buffer.get(), kUdpBufferSize + 1};
    msghdr msg{};
    msg.msg_name = &from;
    // The call overwrites this length and the flags, so the header is rebuilt on every pass.
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(socket.fd(), &msg, 0);
    if (n < 0) {
      int e = errno;
      // A receive timeout comes back here as EAGAIN and leads to the next look at the stop flag.
      // Refused or reset reports can stem from an earlier send to one peer, so they must not end
      // reception from the others.
      if (e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT || e == ECONNREFUSED ||
          e == ECONNRESET || e == EINTR) {
        continue;
      }
      break;
    }
    // A datagram longer than the buffer is dropped whole rather than passed on cut short.
    if ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(n) > kUdpBufferSize) {
      continue;
    }
    auto source = from_sockaddr(reinterpret_cast<sockaddr*>(&from));
    if (!source) continue;
    Datagram d{proto::Bytes(buffer.get(), buffer.get() + n), *source, Clock::now()};
    if (!post(std::move(d))) break;
  }
}

}  // namespace

void spawn_udp_reader(UdpSocket socket, DatagramPost post, StopFlag stop) {
  // Wakes a silent reader every half second; without it the thread would block in the receive and
  // not notice the stop flag.
  timeval tv{0, 500000};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int rcv = 4194304;
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  int snd = 1048576;
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
  try {
    // The thread owns the socket and closes it when the loop ends, so the caller needs a duplicate
    // made beforehand to go on sending.
    std::thread(reader_loop, std::move(socket), std::move(post), std::move(stop)).detach();
  } catch (const std::system_error&) {
    broken_invariant("spawning the UDP reader");
  }
}

std::optional<IpAddress> probe_local_address() {
  auto s = UdpSocket::bind(SocketAddress(IpAddress::v4(0, 0, 0, 0), 0));
  if (!s) return std::nullopt;
  sockaddr_storage ss;
  auto len = to_sockaddr(SocketAddress(IpAddress::v4(192, 0, 2, 1), 9), ss);
  // Connecting a UDP socket sends nothing; it makes the system choose a route and fix the local
  // address, which is then read back. Without a route it fails and there is no result.
  if (::connect(s->fd(), reinterpret_cast<sockaddr*>(&ss), static_cast<socklen_t>(len)) != 0) {
    return std::nullopt;
  }
  auto local = s->local_address();
  if (!local) return std::nullopt;
  return local->ip;
}

}  // namespace tarvix::core
