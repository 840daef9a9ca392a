/*
 * Called on each drawing of a window, it asks for repaints until the deadline, then chains
 * screenshot, saving and closing through callbacks.
 */
#include "desktop/ui/photo_request.hpp"

#include <iostream>

#include "desktop/script_png.hpp"

namespace tarvix::desktop::ui {

void repaint_until_deadline(const std::shared_ptr<PhotoRequest>& photo, gui::Context& context,
                            PhotoTarget kind) {
  if (!photo || photo->taken || photo->target != kind) return;
  auto now = std::chrono::steady_clock::now();
  if (now < photo->deadline) {
    // Rounded up, since a remainder under one millisecond cut down to 0 would wake the window
    // before the deadline.
    context.request_repaint_after(
        std::chrono::ceil<std::chrono::milliseconds>(photo->deadline - now));
    return;
  }
  // Set before the picture arrives, so frames drawn meanwhile do not ask again.
  photo->taken = true;
  context.request_screenshot(
      context.current_viewport(), [&context, path = photo->path](const gui::Screenshot& shot) {
        WindowPicture picture{shot.width, shot.height, shot.pixels};
        window_photo(
            path, picture,
            [&context] {
              context.send_command(context.root_viewport(), gui::ViewportCommand::close());
            },
            std::cout);
      });
}

}  // namespace tarvix::desktop::ui
