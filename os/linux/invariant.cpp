// Standard error is written with write(2): no buffer, no lock that a broken state could hold.
#include "os/invariant.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace tarvix::os {
namespace {

std::atomic<InvariantReporter> g_reporter{nullptr};

void to_stderr(std::string_view what) {
  std::string line(what);
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void set_invariant_reporter(InvariantReporter reporter) {
  g_reporter.store(reporter);
}

void broken_invariant(std::string_view what) {
  if (InvariantReporter reporter = g_reporter.load())
    reporter(what);
  else
    to_stderr(what);
  std::abort();
}

}  // namespace tarvix::os
