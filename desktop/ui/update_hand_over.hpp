// An old window giving way to the installed program after an update: once nobody is inside,
// nothing is going on in the window and it sits in the tray, the installed program is started
// in the tray with a marker in its environment and this process ends half a second later.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::desktop::ui {

// The environment variable that marks a window started for a given version.
inline constexpr std::string_view kAfterUpdateVariable = "TARVIX_TRAS_ACTUALIZAR";

// False for this program's own version, and for the version this window was started for.
bool should_hand_over(std::string_view agent_version);

// What the window is doing, as the step reads it.
struct HandOverFacts {
  bool quitting = false;
  bool installed = false;
  bool agent_road = false;  // the installed agent serves this computer
  std::optional<std::string> agent_version;
  bool someone_inside = false;  // technicians inside, or a request on screen
  bool window_busy = false;     // a session window, the sign-in window or an install
  bool hidden = false;          // in the tray
};

struct HandOverState {
  std::optional<std::chrono::steady_clock::time_point> checked_at;  // a start that failed
  std::string reason;  // the waiting reason last logged
};

enum class HandOverStep { Nothing, Wait, GiveWay };

// The frame's decision; a new waiting reason is logged once.
HandOverStep hand_over_step(const HandOverFacts& facts, HandOverState& state,
                            std::chrono::steady_clock::time_point now);

// Starts the installed program in the tray with the marker set to the version; false (and a
// log line) when it cannot be started.
bool relaunch_installed_window(bool tray, std::string_view version);
// The thread "deja-paso": ends the whole process with status 0 half a second from now.
void end_process_soon();

}  // namespace tarvix::desktop::ui
