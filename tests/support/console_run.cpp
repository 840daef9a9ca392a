/*
 * Runs the built program in a process of its own with an environment assembled here: the test's
 * variables are copied into a map, edited by the caller's options and handed over whole to
 * os::run_program.
 */
#include "tests/support/console_run.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "os/process.hpp"

extern char** environ;

namespace tarvix::testing {

std::string tarvix_program() {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  for (auto dir = exe.parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path())
    if (std::filesystem::is_regular_file(dir / "tarvix")) return (dir / "tarvix").string();
  throw std::runtime_error("tarvix no encontrado");
}

ConsoleRun run_tarvix(const std::vector<std::string>& args, const ConsoleRunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Split at the first '=', so a value that holds further '=' signs stays whole.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal goes before addition, so a name given in both unset and env ends up set.
  for (auto& name : options.unset) env.erase(name);
  for (auto& [k, v] : options.env) env[k] = v;
  os::RunOptions run_options;
  run_options.input = options.input;
  run_options.limit = options.limit;
  run_options.environment.emplace();
  for (auto& [k, v] : env) run_options.environment->push_back(k + "=" + v);
  auto run = os::run_program(tarvix_program(), args, run_options);
  if (!run) throw std::runtime_error(run.error());
  return {run->exit_code, run->out, run->err};
}

}  // namespace tarvix::testing
