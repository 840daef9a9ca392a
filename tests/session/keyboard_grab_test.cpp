// The keyboard grab's rules on one record: what it keeps from the technician's system for the
// owning session, and when.
#include <gtest/gtest.h>

#include <memory>

#include "desktop/gui/context.hpp"
#include "desktop/ui/session/keyboard_grab.hpp"
#include "os/keyboard.hpp"
#include "tests/support/capture_xvfb.hpp"

namespace tarvix::desktop::ui {
namespace {

constexpr std::uintptr_t kOwnerWindow = 7, kOtherWindow = 8;

struct Grab {
  KeyboardGrab record;
  Grab() { grab_begin(record, GrabOwner{gui::Id{1}, kOwnerWindow, 42}); }
  // One key event seen with that window in front; whether it was swallowed.
  bool key(std::uint16_t vk, bool down, bool alt = false, std::uintptr_t front = kOwnerWindow) {
    return grab_key_event(record, vk, !down, alt, front);
  }
};

TEST(KeyboardGrab, TheWindowsKeyAndWhatIsPressedWithIt) {
  Grab g;
  EXPECT_TRUE(g.key(91, true));
  EXPECT_TRUE(g.key(91, false));
  EXPECT_TRUE(g.record.swallowed.empty());
  // Win+E: E is swallowed too, because a Windows key is pending; after the Windows key's
  // release E passes again.
  EXPECT_TRUE(g.key(91, true));
  EXPECT_TRUE(g.key(69, true));
  EXPECT_TRUE(g.key(69, false));
  EXPECT_TRUE(g.key(91, false));
  EXPECT_FALSE(g.key(69, true));
  EXPECT_FALSE(g.key(69, false));
}

TEST(KeyboardGrab, AltShortcutsCtrlEscAndPrintScreen) {
  Grab g;
  // Alt itself passes; Tab with Alt down is swallowed, down and up.
  EXPECT_FALSE(g.key(164, true));
  EXPECT_TRUE(g.key(9, true, true));
  EXPECT_TRUE(g.key(9, false, true));
  EXPECT_FALSE(g.key(164, false));
  for (std::uint16_t vk : {27, 32, 115}) EXPECT_TRUE(g.key(vk, true, true)) << vk;
  for (std::uint16_t vk : {27, 32, 115}) EXPECT_TRUE(g.key(vk, false, true)) << vk;
  // Esc alone passes; Ctrl+Esc does not.
  EXPECT_FALSE(g.key(27, true));
  EXPECT_FALSE(g.key(27, false));
  EXPECT_FALSE(g.key(162, true));
  EXPECT_TRUE(g.key(27, true));
  EXPECT_TRUE(g.key(27, false));
  EXPECT_FALSE(g.key(162, false));
  // Print Screen in front is swallowed; with another window in front it passes.
  EXPECT_TRUE(g.key(44, true));
  EXPECT_TRUE(g.key(44, false));
  EXPECT_FALSE(g.key(44, true, false, kOtherWindow));
  EXPECT_FALSE(g.key(44, false, false, kOtherWindow));
  // Ordinary keys always pass.
  EXPECT_FALSE(g.key(65, true));
  EXPECT_FALSE(g.key(65, false));
}

TEST(KeyboardGrab, AKeyUpIsSwallowedAfterTheFrontMoved) {
  Grab g;
  EXPECT_TRUE(g.key(92, true));
  EXPECT_TRUE(g.key(92, false, false, kOtherWindow));
  // Once the owner is gone its key-ups are still swallowed, so that the system never sees
  // half of a swallowed keystroke.
  EXPECT_TRUE(g.key(91, true));
  grab_end(g.record, 42);
  EXPECT_TRUE(g.key(91, false, false, 0));
  EXPECT_TRUE(g.record.swallowed.empty());
  // Without an owner nothing new is swallowed.
  grab_end(g.record, 42);
  EXPECT_FALSE(g.key(91, true));
}

TEST(KeyboardGrab, TheOwnersWindowInFrontDecides) {
  Grab g;
  EXPECT_TRUE(g.key(91, true));
  // Another session beginning takes the grab: keys pressed in the first one's window pass,
  // the pending release is still swallowed.
  grab_begin(g.record, GrabOwner{gui::Id{2}, kOtherWindow, 43});
  EXPECT_FALSE(g.key(44, true));
  EXPECT_FALSE(g.key(44, false));
  EXPECT_TRUE(g.key(91, false, false, kOtherWindow));
  EXPECT_TRUE(g.key(44, true, false, kOtherWindow));
  // Ending another session's grab does nothing.
  grab_end(g.record, 42);
  ASSERT_TRUE(g.record.owner.has_value());
  EXPECT_EQ(g.record.owner->session, 43u);
}

// A window that takes the keyboard once it is shown, and tells which window the keyboard has.
class Grabbing : public gui::App {
 public:
  explicit Grabbing(std::uintptr_t& grabbed) : grabbed_(grabbed) {}
  void ui(gui::Context& context, gui::Ui&) override {
    if (++frames_ == 3) begin_keyboard_grab(context, 42, context.root_viewport());
    if (frames_ == 4) {
      grabbed_ = window_keyboard(context).grabbed_window();
      end_keyboard_grab(42);
      context.send_command(context.root_viewport(), gui::ViewportCommand::close());
    }
    context.request_repaint();
  }

 private:
  std::uintptr_t& grabbed_;
  int frames_ = 0;
};

// Each run of the windows in one process (tests and benchmarks open them again) grabs on its
// own connection, not on the one the first run closed.
TEST(KeyboardGrab, EachRunOfTheWindowsGrabsOnItsOwnConnection) {
  testing::XvfbDisplay display(640, 480);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    std::uintptr_t grabbed = 0, window = 0;
    gui::RootViewport root;
    root.title = "teclado";
    root.app_id = "tarvix";
    root.inner_size = {200, 100};
    auto ran = gui::run_native("teclado", root, [&](gui::Context& context) {
      window = context.native_window(context.root_viewport()).window;
      return std::make_unique<Grabbing>(grabbed);
    });
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_NE(window, 0u);
    EXPECT_EQ(grabbed, window);
  }
}

}  // namespace
}  // namespace tarvix::desktop::ui
