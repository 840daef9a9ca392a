/*
 * Moves the calling thread to the input desktop and remembers, separately for each thread, the
 * handle it is attached to, so that the next switch can close it.
 */
#include "capture/input_desktop.hpp"

#include <fmt/format.h>

#include <optional>

namespace tarvix::capture {
namespace {

// The desktop this thread was last attached to, with the system it came from.
struct ThreadDesktop {
  os::DesktopSystem* system = nullptr;
  std::optional<os::DesktopHandle> handle;
};
thread_local ThreadDesktop t_desktop;

}  // namespace

std::expected<std::string, std::string> switch_to_input_desktop(os::DesktopSystem& system) {
  auto desk = system.open_input_desktop();
  if (!desk) {
    return std::unexpected(
        fmt::format("no se puede abrir el escritorio que está en pantalla: {}", desk.error()));
  }
  std::string name = system.desktop_name(*desk).value_or(std::string());
  if (auto set = system.set_thread_desktop(*desk); !set) {
    system.close_desktop(*desk);
    return std::unexpected(
        fmt::format("no se puede pasar al escritorio {}: {}", name, set.error()));
  }
  // By now the thread has left its old desktop. A handle from another system object isn't closed
  // here, because closing goes through the system that opened it.
  if (t_desktop.handle && t_desktop.system == &system) system.close_desktop(*t_desktop.handle);
  t_desktop = ThreadDesktop{&system, *desk};
  return name;
}

}  // namespace tarvix::capture
