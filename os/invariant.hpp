// A broken invariant of the program itself (never a condition of outside input): its short
// English text goes out as one line, then the process stops. Below the log the line goes to
// standard error; once the log is set up it becomes a log line.
#pragma once

#include <string_view>

namespace tarvix::os {

[[noreturn]] void broken_invariant(std::string_view what);

// Who writes the line; nullptr goes back to standard error. Set once, at start-up.
using InvariantReporter = void (*)(std::string_view what);
void set_invariant_reporter(InvariantReporter reporter);

}  // namespace tarvix::os
