/*
 * Decides, frame by frame, whether this window should give way to an installed agent of another
 * version, and carries it out. hand_over_step() weighs the facts and does no more than log; on
 * GiveWay, relaunch_installed_window() starts the new program and end_process_soon() ends this
 * one. The environment marker links the two processes: the new one reads it in should_hand_over().
 */
#include "desktop/ui/update_hand_over.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/net/api.hpp"
#include "core/log.hpp"
#include "desktop/windows_helpers.hpp"
#include "os/process.hpp"
#include "os/thread_priority.hpp"

extern char** environ;

namespace tarvix::desktop::ui {

bool should_hand_over(std::string_view agent_version) {
  if (agent_version == core::program_version) return false;
  const char* marker = std::getenv(std::string(kAfterUpdateVariable).c_str());
  // Prevents a loop: a window started for 2.0 that still finds itself to be 1.9 does not start yet
  // another for 2.0.
  return !marker || std::string_view(marker) != agent_version;
}

HandOverStep hand_over_step(const HandOverFacts& f, HandOverState& state,
                            std::chrono::steady_clock::time_point now) {
  if (f.quitting || !f.installed) return HandOverStep::Nothing;
  // After a failed start, nothing is tried for 60 seconds. The time is read here but not set.
  if (state.checked_at && now - *state.checked_at < std::chrono::seconds(60))
    return HandOverStep::Nothing;
  if (!f.agent_road || !f.agent_version) return HandOverStep::Nothing;
  if (!should_hand_over(*f.agent_version)) return HandOverStep::Nothing;
  std::string reason;
  if (f.someone_inside)
    reason = "a que no haya nadie dentro";
  else if (f.window_busy)
    reason = "a que acabe lo que se está haciendo en la ventana";
  else if (!f.hidden)
    reason = "a que se cierre la ventana";
  if (reason != state.reason) {
    if (!reason.empty())
      core::log_line(fmt::format("Tarvix {} está instalado y esta ventana es la {}: espera {}",
                                 *f.agent_version, core::program_version, reason));
    // An empty reason is stored too, so a wait that comes back later is logged again.
    state.reason = reason;
  }
  return reason.empty() ? HandOverStep::GiveWay : HandOverStep::Wait;
}

bool relaunch_installed_window(bool tray, std::string_view version) {
  std::filesystem::path program = program_files_dir() / "tarvix.exe";
  std::vector<std::string> environment;
  std::string marker = fmt::format("{}=", kAfterUpdateVariable);
  // Drops an inherited marker, so the new program sees one value: the version it is started for.
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(marker)) environment.emplace_back(*e);
  environment.push_back(marker + std::string(version));
  std::vector<std::string> args;
  if (tray) args.emplace_back("--bandeja");
  auto started = os::start_program(program, args, program.parent_path(), environment);
  if (!started) {
    core::log_line(fmt::format("no se puede abrir {}: {}", program.string(), started.error()));
    return false;
  }
  return true;
}

void end_process_soon() {
  std::thread([] {
    os::name_current_thread("deja-paso");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // _Exit does not flush stdio buffers, so log output still held there would be lost without
    // this.
    std::fflush(nullptr);
    // Nothing of the window is torn down: the new program has taken over.
    std::_Exit(0);
  }).detach();
}

}  // namespace tarvix::desktop::ui
