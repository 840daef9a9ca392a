// A window's single-instance half in a process of its own, for the hand-over tests:
//   listen DIR [UID]   runs the listener for DIR (as user UID when given), prints "puerto N"
//                      once it listens and "enlace: TEXT" for every link it takes; on SIGTERM
//                      it drops the listener and ends with status 0
//   hand DIR MESSAGE [UID]  a later start (as user UID when given): status 0 when the window
//                      answered "ok", 3 otherwise
//   idle PORT N [UID]  opens N connections to the loopback port (as user UID when given) and
//                      sends nothing; prints "abiertas N", then "cerradas K" each time the
//                      other side has closed K of them; ends on SIGTERM
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/ui/links.hpp"

namespace {

volatile sig_atomic_t stopping = 0;

void on_term(int) {
  stopping = 1;
}

bool become(const char* uid) {
  if (uid == nullptr) return true;
  auto id = static_cast<uid_t>(std::strtoul(uid, nullptr, 10));
  if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) {
    std::perror("setuid");
    return false;
  }
  return true;
}

int listen(const std::string& dir, const char* uid) {
  if (!become(uid)) return 2;
  struct sigaction sa {};
  sa.sa_handler = on_term;
  ::sigaction(SIGTERM, &sa, nullptr);
  auto listener = tarvix::desktop::ui::start_link_listener(dir);
  if (!listener) return 1;
  std::printf("puerto %u\n", static_cast<unsigned>(listener->port()));
  std::fflush(stdout);
  while (!stopping) {
    for (const auto& link : tarvix::desktop::ui::take_pending_links())
      std::printf("enlace: %s\n", link.c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  listener.reset();
  std::printf("fin\n");
  return 0;
}

std::optional<int> connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  return fd;
}

int idle(const char* port, const char* count, const char* uid) {
  if (!become(uid)) return 2;
  struct sigaction sa {};
  sa.sa_handler = on_term;
  ::sigaction(SIGTERM, &sa, nullptr);
  std::vector<pollfd> open;
  for (unsigned long i = 0; i < std::strtoul(count, nullptr, 10); ++i) {
    auto fd = connect_to(static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10)));
    if (!fd) return 1;
    open.push_back({*fd, POLLIN, 0});
  }
  std::printf("abiertas %zu\n", open.size());
  std::fflush(stdout);
  std::size_t closed = 0;
  while (!stopping) {
    if (::poll(open.data(), open.size(), 10) <= 0) continue;
    for (pollfd& p : open) {
      char byte;
      if (p.fd < 0 || p.revents == 0 || ::recv(p.fd, &byte, 1, MSG_DONTWAIT) > 0) continue;
      ::close(p.fd);
      p.fd = -1;  // poll passes it over from now on
      std::printf("cerradas %zu\n", ++closed);
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "listen" && argc >= 3) return listen(argv[2], argc > 3 ? argv[3] : nullptr);
  if (verb == "hand" && (argc == 4 || argc == 5)) {
    if (!become(argc == 5 ? argv[4] : nullptr)) return 2;
    return tarvix::desktop::ui::hand_over_to_open_window(argv[2], argv[3]) ? 0 : 3;
  }
  if (verb == "idle" && (argc == 4 || argc == 5))
    return idle(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
  std::fprintf(stderr,
               "uso: linkpeer listen DIR [UID] | hand DIR MENSAJE [UID] | idle PUERTO N [UID]\n");
  return 2;
}
