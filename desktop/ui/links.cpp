/*
 * Passes a link from a later start of the program to the window already open, over TCP on the
 * loopback address. start_link_listener takes a free port, writes the port and a random pass to a
 * private file and starts a thread; hand_over_to_open_window reads that file, sends the pass and
 * the link, and waits for "ok". The thread checks the pass and puts the link in one queue shared
 * by the whole process, which take_pending_links empties. A mutex guards that queue, as the thread
 * and the window both use it.
 */
#include "desktop/ui/links.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "core/data/device_key.hpp"
#include "core/log.hpp"
#include "os/loopback_owner.hpp"
#include "os/thread_priority.hpp"
#include "proto/text.hpp"
#include "proto/utf8.hpp"

namespace tarvix::desktop::ui {
namespace {

using Clock = std::chrono::steady_clock;

// The limit covers the whole request: pass, blank, link and line break.
constexpr std::size_t kMaxLine = 2048;
// Connections read at once; more than that is no hand-over of this user's.
constexpr std::size_t kMaxClients = 64;
// Counted from the moment a connection is accepted, and not renewed when bytes arrive.
constexpr auto kReadLimit = std::chrono::seconds(2);
constexpr auto kConnectLimit = std::chrono::seconds(1);
constexpr auto kAnswerLimit = std::chrono::seconds(3);

struct Pending {
  std::mutex mutex;
  std::vector<std::string> links;
  std::function<void()> repaint;  // set once, then only read
  bool repaint_set = false;
};

// Created at the first call, so links can be queued before the window has set its repaint
// function.
Pending& pending() {
  static Pending p;
  return p;
}

std::string errno_text(int err) {
  return std::strerror(err);
}

// Sole owner of a descriptor, closed on destruction; -1 stands for none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // The old descriptor passes to the other object and is closed when that one is destroyed.
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Never below zero, because poll takes a negative time as waiting without end.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Trailing white space only: leading blanks belong to the pass and make it wrong.
std::string_view trim_end(std::string_view text) {
  std::string_view both = proto::trim_white_space(text);
  if (both.empty()) return {};
  // For "  ab \n" the trimmed part is "ab" at offset 2, so the first 2 + 2 = 4 characters are
  // kept: "  ab".
  return text.substr(0, static_cast<std::size_t>(both.data() - text.data()) + both.size());
}

// A connection whose request line is being read, each within its own read limit: one that
// stays silent holds only itself, never the others.
struct Client {
  Fd conn;
  std::string line;
  Clock::time_point deadline;
};

enum class Read { More, Line, Drop };

// Takes what has arrived: the line is whole at its first line break, at kMaxLine bytes or at
// the end of the stream.
Read read_some(Client& c) {
  char buf[8192];
  ssize_t n =
      ::recv(c.conn.get(), buf, std::min(sizeof buf, kMaxLine - c.line.size()), MSG_DONTWAIT);
  if (n < 0) return errno == EINTR || errno == EAGAIN ? Read::More : Read::Drop;
  // The sender has closed its side, so what has come so far counts as the line. An empty one is
  // turned down in serve, as it has no blank.
  if (n == 0) return Read::Line;
  c.line.append(buf, static_cast<std::size_t>(n));
  if (auto nl = c.line.find('\n'); nl != std::string::npos) {
    // Anything after the first line break is dropped: a connection carries one request.
    c.line.resize(nl + 1);
    return Read::Line;
  }
  return c.line.size() >= kMaxLine ? Read::Line : Read::More;
}

// Checks one request, "pass link", and queues the link. A request that is malformed or has the
// wrong pass gets no answer, and the sender sees the connection close.
void serve(int conn, const std::string& line, const std::string& pass) {
  if (!proto::is_valid_utf8(line)) return;
  std::string_view text = trim_end(line);
  std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return;
  std::string_view given = text.substr(0, blank);
  // The lengths must match first, since CRYPTO_memcmp reads pass.size() bytes from both sides. Its
  // running time does not tell where the two differ.
  if (given.size() != pass.size() || CRYPTO_memcmp(given.data(), pass.data(), pass.size()) != 0)
    return;
  // The link is queued before the answer goes out, so "ok" means that the window has it. Only the
  // first blank separates; later ones belong to the link.
  push_pending_link(std::string(text.substr(blank + 1)));
  static constexpr std::string_view ok = "ok\n";
  (void)!::send(conn, ok.data(), ok.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The thread "enlaces": every connection at once, so that idle ones (another user's, say)
// cannot keep a later start's pass from being answered. Another user's connections are closed
// as they come, and past kMaxClients the oldest goes.
void serve_links(int listener, int stop, const std::string& pass) {
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  while (true) {
    // Rebuilt in each round: the listener is at 0, the stop event at 1 and client i at i + 2.
    fds.assign({{listener, POLLIN, 0}, {stop, POLLIN, 0}});
    int wait = -1;
    for (const Client& c : clients) {
      fds.push_back({c.conn.get(), POLLIN, 0});
      const int left = remaining_ms(c.deadline);
      // Sleeps until the nearest deadline: with 1500 and 400 ms left, 400. Without clients it
      // stays at -1, which waits until something happens.
      wait = wait < 0 ? left : std::min(wait, left);
    }
    if (::poll(fds.data(), fds.size(), wait) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping comes before the clients: those still being read are closed without being served.
    if (fds[1].revents & POLLIN) return;
    const auto now = Clock::now();
    std::vector<Client> kept;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      const Read read = fds[i + 2].revents != 0 ? read_some(c) : Read::More;
      if (read == Read::Line) serve(c.conn.get(), c.line, pass);
      // Whatever is not kept is closed when the old vector is replaced. A line completed in this
      // round is served even if its time has just run out.
      if (read == Read::More && now < c.deadline) kept.push_back(std::move(c));
    }
    clients = std::move(kept);
    // New connections are taken after the clients have been walked, so that fds and clients still
    // match by index. One is accepted per round; others wait in the backlog, and the next poll
    // returns at once.
    if (!(fds[0].revents & POLLIN)) continue;
    Fd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      // Out of descriptors, say: pause instead of spinning on the same failure.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (!os::loopback_peer_is_own_user(conn.get())) continue;
    // New clients are added at the back and the order is kept, so the first is the oldest.
    if (clients.size() >= kMaxClients) clients.erase(clients.begin());
    clients.push_back({std::move(conn), {}, Clock::now() + kReadLimit});
  }
}

std::filesystem::path port_file(const std::filesystem::path& data_folder) {
  return data_folder / kLinkPortFile;
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream all;
  all << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return all.str();
}

// A decimal port, with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Five digits at most keep v far from overflow. "+8080" gives 8080, while "70000" passes here
  // and is refused by the range check below.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Connects in non-blocking mode so that the wait can be limited to kConnectLimit, then returns a
// blocking socket. An empty Fd means failure.
Fd connect_loopback(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fd();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) return Fd();
    const auto deadline = Clock::now() + kConnectLimit;
    while (true) {
      pollfd p{fd.get(), POLLOUT, 0};
      // The deadline is fixed before the loop, so a wait interrupted by a signal does not start
      // its second again.
      int ready = ::poll(&p, 1, remaining_ms(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return Fd();
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // The socket also becomes writable when the connection fails, so the real outcome has to be
    // read from SO_ERROR.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return Fd();
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  // send_all and the receive time limit of hand_over_to_open_window both expect a blocking socket.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Fd();
  return fd;
}

// A send may take only part of the bytes, so it repeats with the rest. MSG_NOSIGNAL makes a closed
// peer an error here instead of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Keeps the descriptors together with the thread that uses them as plain numbers: they must stay
// open until the thread has been joined.
struct LinkListener::Thread {
  Fd listener;
  Fd stop{::eventfd(0, EFD_CLOEXEC)};
  std::thread thread;
};

std::unique_ptr<LinkListener> start_link_listener(const std::filesystem::path& data_folder) {
  auto fail = [](std::string_view why) {
    core::log_line(fmt::format("no se pueden recibir enlaces de otro programa: {}", why));
    return nullptr;
  };
  auto t = std::make_unique<LinkListener::Thread>();
  t->listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!t->listener) return fail(errno_text(errno));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so the system picks a free one; getsockname then tells which.
  if (::bind(t->listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(t->listener.get(), 16) != 0)
    return fail(errno_text(errno));
  socklen_t len = sizeof at;
  if (::getsockname(t->listener.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0) return nullptr;
  if (!t->stop) return fail(errno_text(errno));

  std::unique_ptr<LinkListener> l(new LinkListener());
  l->port_ = ntohs(at.sin_port);
  const std::string pass = core::random_token();
  l->line_ = fmt::format("{} {}\n", l->port_, pass);
  l->file_ = port_file(data_folder);
  if (std::error_code ec = core::make_private_folder(data_folder)) return fail(ec.message());
  // Private: with the pass, anyone could queue links in this window.
  if (auto w = core::write_via_tmp(l->file_, l->line_, 0600); !w) return fail(w.error());

  // The socket has been listening since before the file was written, so a start that reads the
  // file early waits in the backlog until the thread accepts it.
  t->thread = std::thread([listener = t->listener.get(), stop = t->stop.get(), pass] {
    os::name_current_thread("enlaces");
    serve_links(listener, stop, pass);
  });
  l->thread_ = std::move(t);
  return l;
}

// Wakes the thread through the stop event and joins it before the descriptors are closed. Without
// a thread, as after a failed start, there is nothing to undo.
LinkListener::~LinkListener() {
  if (!thread_) return;
  std::uint64_t one = 1;
  (void)!::write(thread_->stop.get(), &one, sizeof one);
  if (thread_->thread.joinable()) thread_->thread.join();
  // A newer window may have written its own file since; that one stays.
  if (read_whole(file_) == line_) {
    std::error_code ec;
    std::filesystem::remove(file_, ec);
  }
}

void remove_link_port_file(const std::filesystem::path& data_folder) {
  std::error_code ec;
  std::filesystem::remove(port_file(data_folder), ec);
}

// True only when a window answered "ok". Any false, from a missing file to a wrong pass, means
// that no window confirmed the link.
bool hand_over_to_open_window(const std::filesystem::path& data_folder, std::string_view message) {
  auto whole = read_whole(port_file(data_folder));
  if (!whole) return false;
  std::string_view text = proto::trim_white_space(*whole);
  // The file holds a line such as "40123 abc", which gives port 40123 and pass "abc".
  std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return false;
  auto port = parse_port(text.substr(0, blank));
  if (!port) return false;
  std::string_view pass = text.substr(blank + 1);

  Fd conn = connect_loopback(*port);
  if (!conn) return false;
  // The file may be stale and its port taken since by someone else's program: the pass and
  // the link go only to a listener of this same user.
  if (!os::loopback_peer_is_own_user(conn.get())) {
    core::log_line(
        fmt::format("el puerto {} de {} no es de una ventana de este usuario: no se le pasa nada",
                    *port, kLinkPortFile));
    return false;
  }
  timeval limit{std::chrono::seconds(kAnswerLimit).count(), 0};
  (void)::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (!send_all(conn.get(), fmt::format("{} {}\n", pass, message))) return false;

  std::string answer;
  while (answer.find('\n') == std::string::npos && answer.size() < 64) {
    char buf[64];
    ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Closed without an answer, as after a wrong pass: the text stays empty and does not equal
    // "ok".
    if (n == 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  if (auto nl = answer.find('\n'); nl != std::string::npos) answer.resize(nl);
  return proto::trim_white_space(answer) == "ok";
}

void push_pending_link(std::string text) {
  core::log_line(fmt::format("enlace recibido: {}", mask_link_secret(text)));
  Pending& p = pending();
  std::function<void()> repaint;
  {
    std::lock_guard lock(p.mutex);
    p.links.push_back(std::move(text));
    // Copied under the lock and called after it is released, so a repaint function that comes back
    // to this queue does not block itself.
    if (p.repaint_set) repaint = p.repaint;
  }
  if (repaint) repaint();
}

std::vector<std::string> take_pending_links() {
  Pending& p = pending();
  std::lock_guard lock(p.mutex);
  return std::exchange(p.links, {});
}

bool set_link_repaint(std::function<void()> repaint) {
  Pending& p = pending();
  std::lock_guard lock(p.mutex);
  // The first function stays for the life of the process; a later call changes nothing and returns
  // false.
  if (p.repaint_set) return false;
  p.repaint = std::move(repaint);
  p.repaint_set = true;
  return true;
}

// Cuts a link after the first "pass=", in upper or lower case, so the secret does not reach the
// log: "a?pass=xyz" becomes "a?pass=…". A link without it is returned whole.
std::string mask_link_secret(std::string_view link) {
  static constexpr std::string_view key = "pass=";
  for (std::size_t i = 0; i + key.size() <= link.size(); ++i) {
    if (proto::equals_ignoring_ascii_case(link.substr(i, key.size()), key))
      return fmt::format("{}…", link.substr(0, i + key.size()));
  }
  return std::string(link);
}

}  // namespace tarvix::desktop::ui
