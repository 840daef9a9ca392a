// Administrator rights: whether this process has them, who asked for them, and running a
// program again with them. The request goes through the system's authorisation tool, which asks
// the user (the desktop's or the terminal's authentication agent) and may refuse.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvix::os {

// This process may change the installation (it runs as root).
bool is_administrator();

// The account on whose behalf this process runs: the user who asked for the elevated run when
// the authorisation tool started it, else this process's own real user.
std::uint32_t elevation_caller();

struct ElevationRefused {
  std::string detail;  // what the tool said, for a log
};

// Runs the program with the arguments as an administrator, without a time limit, and gives its
// exit code (128 + signal when a signal ended it). Refused when the tool is missing, cannot
// start, or the user did not give the rights.
std::expected<int, ElevationRefused> run_elevated(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args);

}  // namespace tarvix::os
