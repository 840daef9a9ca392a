// Relayed throughput through coturn on loopback: datagrams of the TURN client, as ChannelData
// once the channel is bound, through one relay allocation to a plain peer socket.
// coturn refuses loopback peers unless told otherwise; that is fine here and only here.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/net/turn_client.hpp"
#include "core/net/udp.hpp"

using namespace tarvix::core;
using namespace std::chrono_literals;
using tarvix::proto::Bytes;
using tarvix::proto::SocketAddress;

namespace {

// Binding to port 0 lets the kernel choose an unused port, which is then read back from the
// socket.
std::uint16_t free_udp_port() {
  auto s = UdpSocket::bind(*SocketAddress::parse("127.0.0.1:0"));
  return s->local_address()->port;
}

// Owns a coturn process for as long as the object lives. The port and the secret are set by their
// member initializers, so both are ready when the constructor body builds the arguments.
struct Turnserver {
  pid_t pid = -1;
  std::uint16_t port = free_udp_port();
  std::string secret = "secreto-de-banco";
  Turnserver() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/tvxbenchXXXXXX";
    std::string d = mkdtemp(dir);
    std::vector<std::string> args = {"turnserver",
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     fmt::format("--listening-port={}", port),
                                     "--no-tcp",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--use-auth-secret",
                                     "--static-auth-secret=" + secret,
                                     "--realm=banco",
                                     "--no-cli",
                                     "--allow-loopback-peers",
                                     "--relay-threads=1",
                                     "--pidfile=" + d + "/pid",
                                     "--userdb=" + d + "/db",
                                     "--log-file=" + d + "/log",
                                     "--no-stdout-log"};
    pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      // execvp returns only on failure. The child then leaves through _exit, which skips the exit
      // handlers and stream buffers it inherited from the benchmark.
      execvp(argv[0], argv.data());
      _exit(127);
    }
    // Nothing reports that the server is ready, so a fixed pause gives it time to open its port
    // before the first request.
    std::this_thread::sleep_for(700ms);
  }
  ~Turnserver() {
    // The check matters: with pid -1, as after a failed fork, kill would signal every process this
    // user may signal. Waiting after the signal reaps the child.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  // The credentials that coturn accepts with a shared secret: the user name starts with its expiry
  // time, one hour ahead, and the password is the base64 of the HMAC-SHA1 of that name. The 20
  // byte digest becomes 28 characters and a terminating zero.
  std::pair<std::string, std::string> credentials() const {
    std::string user = fmt::format("{}:banco", std::time(nullptr) + 3600);
    unsigned char mac[20];
    unsigned int len = 20;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac, &len);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, mac, 20);
    return {user, reinterpret_cast<char*>(b64)};
  }
};

// Waits up to ms milliseconds for one datagram. A timeout and an error both give nullopt, while an
// empty datagram gives empty bytes; anything past 2048 bytes is cut off.
std::optional<Bytes> receive(const UdpSocket& s, int ms) {
  pollfd p{s.fd(), POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return std::nullopt;
  Bytes b(2048);
  auto n = ::recv(s.fd(), b.data(), b.size(), 0);
  if (n < 0) return std::nullopt;
  b.resize(static_cast<std::size_t>(n));
  return b;
}

// The client is given no socket, so what it wants to send waits in its queue until this runs. Call
// it after each step that may queue something.
void flush(TurnClient& c, const UdpSocket& s, const SocketAddress& server) {
  for (auto& m : c.take_outgoing()) s.send_to(server, m);
}

void BM_RelayedThroughput(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  Turnserver turn;
  SocketAddress server = *SocketAddress::parse(fmt::format("127.0.0.1:{}", turn.port));
  auto [user, pass] = turn.credentials();
  TurnClient client(user, pass, false);
  auto sock = *UdpSocket::bind(*SocketAddress::parse("127.0.0.1:0"));
  auto peer = *UdpSocket::bind(*SocketAddress::parse("127.0.0.1:0"));
  // Asks for an 8 MiB receive buffer, so that a burst from the relay is less likely to be dropped
  // at the peer while the loop is busy sending.
  int big = 8 << 20;
  ::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  auto peer_address = *peer.local_address();
  auto now = [] { return std::chrono::steady_clock::now(); };
  client.turn_start(now());
  // Drives the client until the condition holds or 5 seconds pass. The first flush sends what was
  // queued before the call, and the 10 ms limit on each wait keeps the client's timers running
  // when nothing arrives.
  auto until = [&](auto done) {
    auto end = now() + 5s;
    flush(client, sock, server);
    while (!done() && now() < end) {
      if (auto m = receive(sock, 10)) client.turn_receive(*m, now());
      client.turn_on_timer(now());
      flush(client, sock, server);
    }
    return done();
  };
  if (!until([&] { return client.state == TurnState::Allocated; })) {
    state.SkipWithError("coturn did not allocate");
    return;
  }
  client.turn_permit(peer_address.ip, now());
  until([&] { return client.permissions.at(peer_address.ip).has_value(); });
  Bytes payload(size, 0x5A);
  // These datagrams go out before the channel is known to be bound; the measurement starts after
  // the wait for the binding.
  for (int i = 0; i < 4; ++i) client.turn_send(peer_address, payload, now());
  until([&] {
    return client.channels.contains(peer_address) && client.channels.at(peer_address).bound;
  });
  // Throws away the set-up datagrams until 50 ms pass in silence, since they would otherwise count
  // as delivered.
  while (receive(peer, 50)) {
  }
  std::int64_t delivered = 0, sent = 0, given_up = 0;
  Bytes buf(4096);
  for (auto _ : state) {
    // Keep a bounded number in flight so that the relay is measured, not the drops.
    if (sent - delivered - given_up < 128) {
      client.turn_send(peer_address, payload, now());
      flush(client, sock, server);
      ++sent;
    }
    // Takes everything that has already arrived without blocking, so the number in flight is up to
    // date before the check below.
    for (;;) {
      auto n = ::recv(peer.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      ++delivered;
    }
    if (sent - delivered - given_up >= 128) {
      pollfd p{peer.fd(), POLLIN, 0};
      // With the window full and 5 ms of silence, all that is outstanding is written off and
      // sending resumes. With 1000 sent, 870 delivered and 2 given up, 128 are in flight; given_up
      // becomes 130 and the window is empty again.
      if (::poll(&p, 1, 5) == 0) given_up = sent - delivered;  // lost on the way
    }
  }
  // The rate counts arrivals and not iterations, because an iteration with a full window sends
  // nothing.
  state.counters["datagrams_per_s"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["bytes_per_s"] =
      benchmark::Counter(static_cast<double>(delivered * size), benchmark::Counter::kIsRate);
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["lost"] = static_cast<double>(given_up);
}

}  // namespace

// The arguments are payload sizes in bytes. Real time is used because the relay works in another
// process and the loop sleeps in poll, neither of which shows in this process's CPU time.
BENCHMARK(BM_RelayedThroughput)->Arg(200)->Arg(1200)->UseRealTime()->MinTime(2.0);
