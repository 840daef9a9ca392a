// The handler only writes the signal's number into a pipe (all that a handler may safely do);
// a thread waiting on the pipe does the rest.
#include "os/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "os/thread_priority.hpp"

namespace tarvix::os {
namespace {

int g_pipe[2] = {-1, -1};
// Milliseconds on the monotonic clock of the first signal; 0 before it.
std::atomic<long long> g_first_ms{0};

long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);  // safe in a handler
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000 + 1;
}

extern "C" void caught_stop_signal(int sig) {
  long long none = 0;
  const long long now = monotonic_ms();
  if (!g_first_ms.compare_exchange_strong(none, now)) {
    // Within a second it is the same request again (one sent to the process and to its group,
    // say); later, the stop under way takes too long for someone: as without a handler.
    if (now - none < 1000) return;
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  (void)!::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool on_stop_signals(std::function<void(std::string_view signal)> on_stop) {
  if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC) != 0) return false;
  try {
    // Detached: it waits for the one signal for as long as the process lives.
    std::thread([on_stop = std::move(on_stop)] {
      name_current_thread("parar");
      unsigned char sig = 0;
      while (::read(g_pipe[0], &sig, 1) < 0 && errno == EINTR) {
      }
      on_stop(sig == SIGINT ? "SIGINT" : "SIGTERM");
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  struct sigaction action {};
  action.sa_handler = caught_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

}  // namespace tarvix::os
