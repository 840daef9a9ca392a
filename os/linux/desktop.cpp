/*
 * Presents one fixed desktop, handle 1 named "Default", so opening, naming, switching and closing
 * all succeed without touching the system.
 */
#include "os/desktop.hpp"

namespace tarvix::os {
namespace {

class OneDesktop final : public DesktopSystem {
 public:
  std::expected<DesktopHandle, std::string> open_input_desktop() override { return 1; }
  std::optional<std::string> desktop_name(DesktopHandle) override { return "Default"; }
  std::expected<void, std::string> set_thread_desktop(DesktopHandle) override { return {}; }
  void close_desktop(DesktopHandle) override {}
};

}  // namespace

std::shared_ptr<DesktopSystem> default_desktop_system() {
  // Created once, on the first call, even when threads race; sharing it is harmless because it has
  // no fields.
  static auto one = std::make_shared<OneDesktop>();
  return one;
}

}  // namespace tarvix::os
