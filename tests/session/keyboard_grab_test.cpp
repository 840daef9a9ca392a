// The keyboard grab's rules on one record: what it keeps from the technician's system for the
// owning session, and when.
#include <gtest/gtest.h>

#include "desktop/ui/session/keyboard_grab.hpp"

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

}  // namespace
}  // namespace tarvix::desktop::ui
