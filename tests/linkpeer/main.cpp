// A window's single-instance half in a process of its own, for the hand-over tests:
//   listen DIR [UID]   runs the listener for DIR (as user UID when given), prints "puerto N"
//                      once it listens and "enlace: TEXT" for every link it takes; on SIGTERM
//                      it drops the listener and ends with status 0
//   hand DIR MESSAGE [UID]  a later start (as user UID when given): status 0 when the window
//                      answered "ok", 3 otherwise
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "listen" && argc >= 3) return listen(argv[2], argc > 3 ? argv[3] : nullptr);
  if (verb == "hand" && (argc == 4 || argc == 5)) {
    if (!become(argc == 5 ? argv[4] : nullptr)) return 2;
    return tarvix::desktop::ui::hand_over_to_open_window(argv[2], argv[3]) ? 0 : 3;
  }
  std::fprintf(stderr, "uso: linkpeer listen DIR [UID] | hand DIR MENSAJE [UID]\n");
  return 2;
}
