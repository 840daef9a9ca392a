// The one table between virtual-key codes and X keys, read both ways: every key the session
// window sends comes back to the code the injector types it from.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "os/linux/x11_keys.hpp"

namespace tarvix::os::x11 {
namespace {

// Each row gives a key's position name, its first symbol and whether the layout is Spanish, with
// the code expected from them.
TEST(KeyTable, KeysOfThisKeyboardToCodes) {
  struct Case {
    const char* position;
    KeySym first;
    bool spanish;
    // Empty when the key has no code here, as for the keypad's Enter and a key with neither name
    // nor symbol.
    std::optional<std::uint16_t> vk;
  };
  // Letters follow the symbol: AC01 gives 0x41 with `a` but 0x51 with `q`. The digit row follows
  // the position: AE01 gives 0x31 even when its first symbol is an ampersand.
  const Case cases[] = {
      {"AC01", XK_a, false, 0x41},          {"AC01", XK_q, false, 0x51},  // a layout's letters
      {"AE01", XK_1, false, 0x31},          {"AE01", XK_ampersand, false, 0x31},
      {"AC10", XK_semicolon, false, 0xBA},  {"AC10", XK_ntilde, true, 0xC0},
      {"AE12", XK_equal, false, 0xBB},      {"AD12", XK_plus, true, 0xBB},
      {"LFSH", XK_Shift_L, false, 0xA0},    {"RALT", XK_ISO_Level3_Shift, true, 0xA5},
      {"LWIN", XK_Super_L, false, 0x5B},    {"RWIN", XK_Super_R, false, 0x5C},
      {"LCTL", XK_Control_L, false, 0xA2},  {"SPCE", XK_space, false, 0x20},
      {"PRSC", XK_Print, false, 0x2C},      {"FK04", XK_F4, false, 0x73},
      {"TAB", XK_Tab, false, 0x09},         {"COMP", XK_Menu, false, 0x5D},
      {"KPEN", XK_KP_Enter, false, std::nullopt}, {"", NoSymbol, false, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(virtual_key_of(c.position, c.first, c.spanish), c.vk) << c.position;
}

TEST(KeyTable, EveryCodeTheWindowSendsComesBackFromItsKey) {
  std::vector<std::uint32_t> codes{8, 9, 13, 19, 20, 27, 32, 33, 34, 35, 36, 37, 38, 39, 40, 44,
                                   45, 46, 91, 92, 93, 144, 145, 160, 161, 162, 163, 164, 165,
                                   186, 187, 188, 189, 190, 191, 192, 219, 220, 221, 222};
  // The loops add the digits, the letters and F1 to F12.
  for (std::uint32_t vk = 48; vk <= 57; ++vk) codes.push_back(vk);
  for (std::uint32_t vk = 65; vk <= 90; ++vk) codes.push_back(vk);
  for (std::uint32_t vk = 112; vk <= 123; ++vk) codes.push_back(vk);
  for (bool spanish : {false, true})
    for (std::uint32_t vk : codes) {
      const char* position = position_key(vk, spanish);
      KeyOf key = symbol_key(vk);
      // The layout's own position comes first, then the one from symbol_key, which may also be
      // null.
      if (!position) position = key.position;
      // Only one clue is passed, the position without a symbol or the symbol without a position,
      // so each has to lead back to the code alone.
      EXPECT_EQ(virtual_key_of(position ? position : "", position ? NoSymbol : key.sym, spanish),
                std::optional<std::uint16_t>(static_cast<std::uint16_t>(vk)))
          << vk << (spanish ? " es" : "");
    }
}

}  // namespace
}  // namespace tarvix::os::x11
