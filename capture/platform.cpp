/*
 * Opens the screen, input, pointer and clipboard systems in turn and builds the platform's parts
 * on them. The first system that fails ends the build with its error text. The capture factory and
 * the injector share one desktop system.
 */
#include "capture/platform.hpp"

#include "capture/clipboard.hpp"
#include "capture/dxgi_capturer.hpp"
#include "capture/injector.hpp"
#include "os/clipboard.hpp"
#include "os/desktop.hpp"
#include "os/input.hpp"
#include "os/pointer.hpp"
#include "os/screen.hpp"

namespace tarvix::capture {

std::expected<core::CapturePlatform, std::string> open_platform(
    std::shared_ptr<const core::SoundSource> sound) {
  // The screens must be readable, or there is nothing to host.
  auto screens = os::x11_screen_system();
  if (auto probe = screens->enumerate_outputs(); !probe) return std::unexpected(probe.error());
  auto input = os::x11_input_system();
  if (!input) return std::unexpected(input.error());
  auto desktops = os::default_desktop_system();
  // Done as soon as input is available, so keys left held are released even if the pointer or
  // clipboard then fails, and before the injector below can note new ones.
  release_left_input(**input, *desktops);
  auto pointer = os::x11_pointer_system();
  if (!pointer) return std::unexpected(pointer.error());
  auto clipboard = os::x11_clipboard_system();
  if (!clipboard) return std::unexpected(clipboard.error());
  core::CapturePlatform platform;
  platform.factory = std::make_shared<DxgiFactory>(ScreenBackends{screens, desktops});
  platform.injector = std::make_unique<SystemInjector>(
      InputBackends{std::move(*input), std::move(*pointer), desktops}, open_held_input_note());
  platform.clipboard = std::make_unique<SystemClipboard>(std::move(*clipboard));
  platform.sound = std::move(sound);
  return platform;
}

}  // namespace tarvix::capture
