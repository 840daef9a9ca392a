// Running the program itself (build/tarvix) as a separate process with a given standard input,
// extra environment, and both outputs kept.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::testing {

// build/tarvix, found from the running test executable (build/tests/...).
std::string tarvix_program();

struct ConsoleRun {
  int status = -1;  // exit status, 128 + signal, or -1 when it outlived the limit (then killed)
  std::string out;
  std::string err;
};

struct ConsoleRunOptions {
  std::string input;                       // standard input, then its end
  std::map<std::string, std::string> env;  // added or replaced
  std::vector<std::string> unset;          // removed from the environment
  std::chrono::milliseconds limit = std::chrono::seconds(30);
};

ConsoleRun run_tarvix(const std::vector<std::string>& args, const ConsoleRunOptions& options = {});

}  // namespace tarvix::testing
