// The authorisation tool is pkexec: it clears the environment, runs the program as root and
// tells it the asking user in PKEXEC_UID. It ends with 126 when the user dismissed the request
// and with 127 when the rights were not given or it could not ask; the program itself ends with
// 0, 1 or 128 + signal, so the two never mix.
#include "os/elevation.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "os/process.hpp"

namespace tarvix::os {
namespace {

constexpr const char* kTool = "/usr/bin/pkexec";

}  // namespace

bool is_administrator() {
  return ::geteuid() == 0;
}

std::uint32_t elevation_caller() {
  if (::geteuid() == 0) {
    if (const char* asked = std::getenv("PKEXEC_UID")) {
      std::string_view text(asked);
      std::uint32_t uid = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
      if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) return uid;
    }
  }
  return ::getuid();
}

std::expected<int, ElevationRefused> run_elevated(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = run_program(kTool, argv);
  if (!run) return std::unexpected(ElevationRefused{run.error()});
  if (run->exit_code == 126 || run->exit_code == 127)
    return std::unexpected(ElevationRefused{run->err});
  return run->exit_code;
}

}  // namespace tarvix::os
