// Inside a systemd unit every child shares the unit's cgroup and is killed when the unit
// stops; such a program is started as a transient unit of its own through systemd-run, with
// the environment passed along (a transient unit starts from a clean one). Outside a unit a
// plain detached start does.
#include "os/detached_process.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "os/process.hpp"

extern char** environ;

namespace tarvix::os {
namespace {

// What systemd gives each unit's process for itself; the new unit gets its own.
constexpr std::string_view kUnitOwn[] = {"INVOCATION_ID", "NOTIFY_SOCKET", "JOURNAL_STREAM",
                                         "LISTEN_PID",    "LISTEN_FDS",    "LISTEN_FDNAMES",
                                         "WATCHDOG_PID",  "WATCHDOG_USEC", "MAINPID"};

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> environment_for(const std::vector<std::string>& unset,
                                         const std::vector<std::string>& set, bool in_unit) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    auto name = name_of(entry);
    if (std::ranges::find(unset, name) != unset.end()) continue;
    if (in_unit && std::ranges::find(kUnitOwn, name) != std::end(kUnitOwn)) continue;
    if (std::ranges::any_of(set, [&](const std::string& s) { return name_of(s) == name; }))
      continue;
    env.emplace_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

}  // namespace

std::expected<void, std::string> start_detached_program(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args,
                                                        const std::filesystem::path& folder,
                                                        const std::vector<std::string>& unset,
                                                        const std::vector<std::string>& set) {
  const bool in_unit = std::getenv("INVOCATION_ID") != nullptr;
  auto env = environment_for(unset, set, in_unit);
  if (!in_unit) return start_program(program, args, folder, env);

  std::vector<std::string> run = {"--no-block", "--collect", "--quiet",
                                  fmt::format("--unit=tarvix-{}-{}", ::getpid(), ::time(nullptr)),
                                  "--service-type=exec",
                                  fmt::format("--working-directory={}", folder.string())};
  for (const auto& e : env) run.push_back(fmt::format("--setenv={}", e));
  run.push_back(program.string());
  run.insert(run.end(), args.begin(), args.end());
  RunOptions options;
  options.limit = std::chrono::seconds(30);
  auto ran = run_program("/usr/bin/systemd-run", run, options);
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_code != 0)
    return std::unexpected(fmt::format("systemd-run termina con {}: {}", ran->exit_code,
                                       ran->err.empty() ? ran->out : ran->err));
  return {};
}

}  // namespace tarvix::os
