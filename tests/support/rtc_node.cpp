/*
 * Runs one session against a Node script from a single thread. The constructor opens a loopback
 * UDP socket for media and a TCP listener for signalling, starts the script with the listener's
 * port, and waits for it to connect. After that run_until does the work: it sends the session's
 * output, feeds it datagrams and remote candidates, and fires its timer. The deadline left by
 * drain decides how long each turn may sleep. Callers need ready() to be true before they send or
 * run.
 */
#include "tests/support/rtc_node.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tarvix::testing {
namespace {

// Takes an IPv4 address only, as four bytes are copied. They are already in network order, so just
// the port is swapped.
sockaddr_in to_sockaddr(const rtc::SocketAddress& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(a.port);
  std::memcpy(&s.sin_addr, a.ip.bytes.data(), 4);
  return s;
}

rtc::SocketAddress from_sockaddr(const sockaddr_in& s) {
  std::array<std::uint8_t, 4> b;
  std::memcpy(b.data(), &s.sin_addr, 4);
  return rtc::SocketAddress(proto::IpAddress::v4(b), ntohs(s.sin_port));
}

}  // namespace

std::optional<std::filesystem::path> interop_folder() {
  const char* src = std::getenv("TARVIX_SOURCE_DIR");
  std::filesystem::path dir = std::filesystem::path(src ? src : ".") / "tests" / "interop";
  if (!have_program("node") || !std::filesystem::exists(dir / "package-lock.json"))
    return std::nullopt;
  // Tests run in parallel: one installs, the others wait on the lock and find it done.
  int lock = open((dir / "package-lock.json").c_str(), O_RDONLY | O_CLOEXEC);
  // The descriptor is close-on-exec, so npm does not inherit it and cannot keep the lock alive
  // after the close below.
  if (lock >= 0) flock(lock, LOCK_EX);
  bool ok = true;
  // Checked only once the lock is held, so a process that waited sees the finished install and
  // skips its own.
  if (!std::filesystem::exists(dir / "node_modules" / "@roamhq" / "wrtc")) {
    auto r = run({"npm", "ci", "--prefix", dir.string(), "--no-audit", "--no-fund"},
                 std::chrono::minutes(5));
    ok = r.status == 0;
  }
  if (lock >= 0) close(lock);
  if (!ok) return std::nullopt;
  return dir;
}

NodeRun::NodeRun(rtc::Session& session, const std::string& script,
                 const std::vector<std::string>& args)
    : session_(session) {
  auto dir = interop_folder();
  // Leaves signal_fd_ at -1, which makes ready() false.
  if (!dir) return;
  udp_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  // Port 0 lets the kernel choose a free port, so parallel tests do not collide; getsockname reads
  // the choice back.
  sockaddr_in a = to_sockaddr(*rtc::SocketAddress::parse("127.0.0.1:0"));
  bind(udp_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Asks for 8 MiB each way, so that bursts can queue while this thread is busy elsewhere; the
  // kernel may grant less.
  int size = 8 << 20;
  setsockopt(udp_fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(udp_fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  socklen_t len = sizeof a;
  getsockname(udp_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  local_ = from_sockaddr(a);

  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in l = to_sockaddr(*rtc::SocketAddress::parse("127.0.0.1:0"));
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&l), sizeof l);
  // Listening starts before the child does, so the script can connect as soon as it runs.
  listen(listen_fd_, 1);
  len = sizeof l;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&l), &len);
  std::vector<std::string> argv = {"node", (*dir / script).string(),
                                   std::to_string(ntohs(l.sin_port))};
  argv.insert(argv.end(), args.begin(), args.end());
  Child::Options o;
  o.cwd = *dir;
  if (const char* log = std::getenv("TARVIX_NODE_LOG")) o.stderr_file = log;
  child_ = Child(argv, o);
  pollfd p{listen_fd_, POLLIN, 0};
  // Polling first bounds the wait to 20 seconds, where a plain accept could block forever. The
  // accepted socket is non-blocking because read_signalling reads until nothing is left.
  if (poll(&p, 1, 20000) == 1) signal_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK);
}

NodeRun::~NodeRun() {
  for (int fd : {udp_fd_, listen_fd_, signal_fd_})
    if (fd >= 0) close(fd);
  child_.stop();
}

void NodeRun::send(const nlohmann::json& message) {
  std::string line = message.dump() + "\n";
  std::size_t at = 0;
  while (at < line.size()) {
    ssize_t n = ::send(signal_fd_, line.data() + at, line.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
    } else {
      // A full socket buffer ends up here. If no room appears within a second, the rest of the
      // line is dropped.
      pollfd p{signal_fd_, POLLOUT, 0};
      if (poll(&p, 1, 1000) <= 0) return;
    }
  }
}

// Polls the session until it reports a Timeout, which marks the end of its pending output and
// becomes the next deadline.
void NodeRun::drain(Instant now) {
  (void)now;
  for (;;) {
    auto out = session_.poll_output();
    if (auto* t = std::get_if<rtc::Timeout>(&out)) {
      deadline_ = t->at;
      return;
    }
    if (auto* tx = std::get_if<rtc::Transmit>(&out)) {
      // The socket is AF_INET and cannot reach other address families.
      if (!tx->destination.ip.is_v4()) continue;
      sockaddr_in d = to_sockaddr(tx->destination);
      sendto(udp_fd_, tx->data.data(), tx->data.size(), 0, reinterpret_cast<sockaddr*>(&d),
             sizeof d);
      continue;
    }
    auto& ev = std::get<rtc::Event>(out);
    // The callback comes before the move, which would leave it an emptied event.
    if (on_event) on_event(ev);
    events.push_back(std::move(ev));
  }
}

void NodeRun::read_signalling() {
  char buf[65536];
  for (;;) {
    ssize_t n = recv(signal_fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    inbuf_.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t nl;
  // TCP may split a line anywhere; an unfinished tail stays in inbuf_ until a later call completes
  // it.
  while ((nl = inbuf_.find('\n')) != std::string::npos) {
    auto line = inbuf_.substr(0, nl);
    inbuf_.erase(0, nl + 1);
    // With exceptions turned off, a line that is not JSON comes back as discarded and is skipped.
    auto m = nlohmann::json::parse(line, nullptr, false);
    if (m.is_discarded()) continue;
    messages.push_back(m);
    auto now = std::chrono::steady_clock::now();
    // Candidates go to the session before on_message runs, so the callback sees them already
    // added.
    if (m["t"] == "cand") {
      if (auto c = rtc::Candidate::parse(m["c"].get<std::string>()))
        session_.add_remote_candidate(*c, now);
    }
    if (on_message) on_message(m);
  }
}

bool NodeRun::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    // Draining first sends whatever the caller or the previous turn produced and refreshes
    // deadline_ before the wait is computed.
    drain(now);
    if (done()) return true;
    if (now > end) return false;
    // A deadline 250 ms away waits 20 ms, so `done` and `limit` are checked regularly; one already
    // past waits 0.
    int wait_ms = static_cast<int>(std::clamp<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count(), 0, 20));
    pollfd p[2] = {{udp_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    poll(p, 2, wait_ms);
    if (p[1].revents) read_signalling();
    // The cap of 256 datagrams a turn keeps a steady stream from holding up timers and signalling.
    for (int i = 0; i < 256; ++i) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          recvfrom(udp_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      rtc::Received r{rtc::ByteView(buf.data(), static_cast<std::size_t>(n)), from_sockaddr(from),
                      local_, std::chrono::steady_clock::now()};
      if (!session_.accepts(r)) continue;
      // A rejected datagram is recorded and the loop carries on; tests can look at `errors`
      // afterwards.
      if (auto res = session_.handle_input(r); !res) errors.push_back(res.error());
    }
    now = std::chrono::steady_clock::now();
    if (now >= deadline_) session_.handle_timeout(now);
  }
}

}  // namespace tarvix::testing
