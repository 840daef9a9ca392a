/*
 * Checks the UDP reader thread and the socket helpers with real sockets on loopback. Reader binds
 * a socket, gives a duplicate of it to a thread and receives the datagrams through a channel; the
 * thread ends on the stop flag or on a closed channel. Tests that count threads or descriptors
 * read /proc, so they need Linux, and first wait until earlier readers are gone.
 */
#include "core/net/udp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/channel.hpp"
#include "tests/support/child.hpp"

namespace tarvix::core {
namespace {

using namespace std::chrono_literals;
using proto::IpAddress;
using proto::SocketAddress;

const SocketAddress kAny(IpAddress::v4(0, 0, 0, 0), 0);
const SocketAddress kLoop(IpAddress::v4(127, 0, 0, 1), 0);

// Threads of this process called "udp".
int udp_threads() {
  // A thread that ends during the walk leaves a file that cannot be read; its name stays empty and
  // it is not counted.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    n += name == "udp";
  }
  return n;
}

struct Reader {
  UdpSocket socket = *UdpSocket::bind(kLoop);
  // Asked after binding to port 0, so it holds the port the system chose.
  SocketAddress address = *socket.local_address();
  StopFlag stop = make_stop_flag();
  std::optional<Receiver<Datagram>> rx;
  // Kept just to look at later: the reader thread owns the descriptor and closes it.
  int reader_fd = -1;

  Reader() {
    auto [tx, r] = make_channel<Datagram>();
    rx.emplace(std::move(r));
    auto dup = socket.duplicate();
    // Must come before the move below, which hands the duplicate to the thread.
    reader_fd = dup->fd();
    spawn_udp_reader(
        std::move(*dup), tx, [](Datagram&& d) { return std::move(d); }, stop);
  }
  // Raises the flag without waiting, so the thread may outlive this object for a moment.
  ~Reader() { stop->store(true); }
  std::optional<Datagram> next() { return rx->recv_until(std::chrono::steady_clock::now() + 2s); }
};

TEST(UdpReader, DeliversExactBytesAndDropsOversizeDatagrams) {
  Reader r;
  auto sender = *UdpSocket::bind(kLoop);
  auto from = *sender.local_address();
  proto::Bytes full(kUdpBufferSize, 0xAB);
  proto::Bytes over(kUdpBufferSize + 1, 0xCD);
  auto before = std::chrono::steady_clock::now();
  // An empty datagram is valid in UDP and must arrive as such, not be taken for the end.
  ASSERT_TRUE(sender.send_to(r.address, {}));
  ASSERT_TRUE(sender.send_to(r.address, over));
  ASSERT_TRUE(sender.send_to(r.address, full));
  auto empty = r.next();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data.empty());
  EXPECT_EQ(empty->from, from);
  EXPECT_GE(empty->at, before);
  // The 2001-byte datagram is not passed on cut to 2000 bytes; the reader goes on.
  auto d = r.next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data, full);
}

TEST(UdpReader, SurvivesSendsToClosedPorts) {
  Reader r;
  int closed_port = testing::free_udp_port();
  SocketAddress closed(IpAddress::v4(127, 0, 0, 1), static_cast<std::uint16_t>(closed_port));
  // Sent from the reader's own socket, so an error coming back from the closed port concerns the
  // socket being read.
  for (int i = 0; i < 3; ++i) r.socket.send_to(closed, proto::Bytes{1});
  std::this_thread::sleep_for(50ms);
  auto sender = *UdpSocket::bind(kLoop);
  sender.send_to(r.address, proto::Bytes{7});
  auto d = r.next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data, proto::Bytes{7});
}

TEST(UdpReader, StopFlagEndsAQuietReaderAndClosesItsHandle) {
  // Readers of earlier tests end within one receive time-out.
  ASSERT_TRUE(testing::wait_until([&] { return udp_threads() == 0; }, 2000ms));
  int before = 0;
  auto r = std::make_unique<Reader>();
  EXPECT_TRUE(testing::wait_until([&] { return udp_threads() == before + 1; }, 2000ms));
  int fd = r->reader_fd;
  auto start = std::chrono::steady_clock::now();
  r->stop->store(true);
  EXPECT_TRUE(testing::wait_until([&] { return udp_threads() == before; }, 1500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1)
      << std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd));
}

TEST(UdpReader, ClosedChannelEndsTheReaderAtTheNextDatagram) {
  ASSERT_TRUE(testing::wait_until([&] { return udp_threads() == 0; }, 2000ms));
  int before = 0;
  Reader r;
  EXPECT_TRUE(testing::wait_until([&] { return udp_threads() == before + 1; }, 2000ms));
  r.rx->close();
  auto sender = *UdpSocket::bind(kLoop);
  sender.send_to(r.address, proto::Bytes{1});
  // The stop flag is still down: the reader ends because it cannot pass the datagram on.
  EXPECT_TRUE(testing::wait_until([&] { return udp_threads() == before; }, 400ms));
}

TEST(UdpSocketTest, ProbeGivesTheRouteAddressAndSendsAcrossFamiliesFail) {
  // On this machine there is a route (or none; either way no socket is left open).
  auto fds = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
  auto ip = probe_local_address();
  if (ip) {
    EXPECT_TRUE(ip->is_v4());
  }
  // Both counts include the handle of their own directory walk, so a difference would be a socket
  // left open.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}), fds);
  auto s = *UdpSocket::bind(kAny);
  // A socket bound to an IPv4 address cannot reach an IPv6 one, and the send must report it.
  EXPECT_FALSE(s.send_to(*SocketAddress::parse("[2001:db8::1]:9"), proto::Bytes{1}));
}

}  // namespace
}  // namespace tarvix::core
