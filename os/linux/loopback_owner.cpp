// The kernel lists every TCP socket of the network namespace in /proc/net/tcp and tcp6 with
// the user that created it; the listener's half of a connection is the entry whose local end
// is our peer and whose remote end is us, and it carries the listener's user even before the
// connection is accepted. Only entries of live connections count: one in TIME_WAIT belongs
// to nobody (user 0) and could be a leftover of an earlier connection on the same ports. A
// half that has already sent its end (FIN_WAIT1, FIN_WAIT2) counts while a process still holds
// its socket (its inode is not 0): a client that ends its line by shutting its sending side
// down is still there to read the answer.
#include "os/loopback_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace tarvix::os {
namespace {

constexpr std::string_view kEstablished = "01";
constexpr std::string_view kSynReceived = "03";
constexpr std::string_view kFinWait1 = "04";
constexpr std::string_view kFinWait2 = "05";

struct Ends {
  std::string local, remote;  // as the tables spell the listener's half
};

// The spelling of an IPv4 address and port in /proc/net/tcp (the address's bytes as one
// native number), and of the same address mapped into IPv6 in /proc/net/tcp6.
std::string v4_text(const sockaddr_in& a) {
  return fmt::format("{:08X}:{:04X}", a.sin_addr.s_addr, ntohs(a.sin_port));
}
std::string v6_mapped_text(const sockaddr_in& a) {
  return fmt::format("0000000000000000{:08X}{:08X}:{:04X}", htonl(0x0000FFFFu), a.sin_addr.s_addr,
                     ntohs(a.sin_port));
}

// The user of the entry with these ends, if the table has it.
std::optional<long> owner_in(const char* table, const Ends& ends) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    long uid = -1, timeout = 0, inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    const bool held = inode != 0 && (state == kFinWait1 || state == kFinWait2);
    if (local == ends.local && remote == ends.remote &&
        (state == kEstablished || state == kSynReceived || held))
      return uid;
  }
  return std::nullopt;
}

}  // namespace

bool loopback_peer_is_own_user(int connected_fd) {
  sockaddr_in self{}, peer{};
  socklen_t n = sizeof self;
  if (::getsockname(connected_fd, reinterpret_cast<sockaddr*>(&self), &n) != 0 ||
      self.sin_family != AF_INET)
    return false;
  n = sizeof peer;
  if (::getpeername(connected_fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0 ||
      peer.sin_family != AF_INET || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
    return false;
  const Ends v4{v4_text(peer), v4_text(self)};
  const Ends v6{v6_mapped_text(peer), v6_mapped_text(self)};
  // The listener's half may still be on its way through the loopback device.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto uid = owner_in("/proc/net/tcp", v4);
    if (!uid) uid = owner_in("/proc/net/tcp6", v6);
    if (uid) return *uid == static_cast<long>(::geteuid());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace tarvix::os
