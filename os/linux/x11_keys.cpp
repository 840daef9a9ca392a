/*
 * Turns Windows virtual-key codes into X keys and back. Going forward, symbol_key gives a keysym
 * or a modifier's position, and position_key gives the place of a digit or punctuation code. Going
 * back, virtual_key_of searches maps that make_inverse fills by running the codes 1 to 255 through
 * those same two functions, so the two directions share one source. The maps are built once for
 * each kind of layout and only read afterwards.
 */
#include "os/linux/x11_keys.hpp"

#include <X11/keysym.h>

#include <map>
#include <string>

namespace tarvix::os::x11 {

KeyOf symbol_key(std::uint32_t vk) {
  // Letters map to the small keysyms, which are what a letter key usually has at its first level:
  // 0x43 gives XK_a + 2, which is XK_c.
  if (vk >= 0x41 && vk <= 0x5A) return {XK_a + (vk - 0x41), nullptr};
  if (vk >= 0x60 && vk <= 0x69) return {XK_KP_0 + (vk - 0x60), nullptr};
  if (vk >= 0x70 && vk <= 0x87) return {XK_F1 + (vk - 0x70), nullptr};
  static const std::map<std::uint32_t, KeyOf> table = {
      {0x08, {XK_BackSpace}},
      {0x09, {XK_Tab}},
      {0x0C, {XK_Clear}},
      {0x0D, {XK_Return}},
      {0x10, {NoSymbol, "LFSH"}},
      {0x11, {NoSymbol, "LCTL"}},
      {0x12, {NoSymbol, "LALT"}},
      {0x13, {XK_Pause}},
      {0x14, {XK_Caps_Lock}},
      {0x1B, {XK_Escape}},
      {0x20, {XK_space}},
      {0x21, {XK_Prior}},
      {0x22, {XK_Next}},
      {0x23, {XK_End}},
      {0x24, {XK_Home}},
      {0x25, {XK_Left}},
      {0x26, {XK_Up}},
      {0x27, {XK_Right}},
      {0x28, {XK_Down}},
      {0x29, {XK_Select}},
      {0x2A, {XK_Print}},
      {0x2B, {XK_Execute}},
      {0x2C, {XK_Print}},
      {0x2D, {XK_Insert}},
      {0x2E, {XK_Delete}},
      {0x2F, {XK_Help}},
      {0x5B, {NoSymbol, "LWIN"}},
      {0x5C, {NoSymbol, "RWIN"}},
      {0x5D, {XK_Menu}},
      {0x6A, {XK_KP_Multiply}},
      {0x6B, {XK_KP_Add}},
      {0x6C, {XK_KP_Separator}},
      {0x6D, {XK_KP_Subtract}},
      {0x6E, {XK_KP_Decimal}},
      {0x6F, {XK_KP_Divide}},
      {0x90, {XK_Num_Lock}},
      {0x91, {XK_Scroll_Lock}},
      {0xA0, {NoSymbol, "LFSH"}},
      {0xA1, {NoSymbol, "RTSH"}},
      {0xA2, {NoSymbol, "LCTL"}},
      {0xA3, {NoSymbol, "RCTL"}},
      {0xA4, {NoSymbol, "LALT"}},
      {0xA5, {NoSymbol, "RALT"}},
      {0xAD, {0x1008FF12}},
      {0xAE, {0x1008FF11}},
      {0xAF, {0x1008FF13}},  // mute, volume
      {0xB0, {0x1008FF17}},
      {0xB1, {0x1008FF16}},
      {0xB2, {0x1008FF15}},
      {0xB3, {0x1008FF14}},
  };
  auto it = table.find(vk);
  // An unlisted code gives an empty KeyOf, with NoSymbol and a null position, so callers must
  // check both fields.
  return it == table.end() ? KeyOf{} : it->second;
}

const char* position_key(std::uint32_t vk, bool spanish) {
  if (vk >= 0x31 && vk <= 0x39) {
    static const char* digits[] = {"AE01", "AE02", "AE03", "AE04", "AE05",
                                   "AE06", "AE07", "AE08", "AE09"};
    return digits[vk - 0x31];
  }
  // Zero stands apart because its key comes after the 9 on the row, while its code comes before
  // that of the 1.
  if (vk == 0x30) return "AE10";
  static const std::map<std::uint32_t, const char*> usual = {
      {0xBA, "AC10"}, {0xBB, "AE12"}, {0xBC, "AB08"}, {0xBD, "AE11"},
      {0xBE, "AB09"}, {0xBF, "AB10"}, {0xC0, "TLDE"}, {0xDB, "AD11"},
      {0xDC, "BKSL"}, {0xDD, "AD12"}, {0xDE, "AC11"}, {0xE2, "LSGT"}};
  static const std::map<std::uint32_t, const char*> es = {
      {0xBA, "AD11"}, {0xBB, "AD12"}, {0xBC, "AB08"}, {0xBD, "AB10"},
      {0xBE, "AB09"}, {0xBF, "BKSL"}, {0xC0, "AC10"}, {0xDB, "AE11"},
      {0xDC, "TLDE"}, {0xDD, "AE12"}, {0xDE, "AC11"}, {0xE2, "LSGT"}};
  // The same code can sit on different keys: 0xC0 is TLDE in the usual table and AC10 in the
  // Spanish one.
  const auto& t = spanish ? es : usual;
  auto it = t.find(vk);
  return it == t.end() ? nullptr : it->second;
}

bool spanish_layout(std::string_view symbols) {
  // XKB joins the parts of a symbols name with plus signs, so "pc+es+inet(evdev)" matches in the
  // middle and "es" alone matches at the start.
  return symbols.find("+es") != std::string_view::npos || symbols.starts_with("es");
}

namespace {

// Every code of the tables above, from 0 to 255.
template <typename F>
void each_code(F f) {
  for (std::uint32_t vk = 1; vk < 256; ++vk) f(vk);
}

struct Inverse {
  // The keys are std::string so that names compare by their text; const char* keys would compare
  // by address.
  std::map<std::string, std::uint16_t> positions;
  std::map<KeySym, std::uint16_t> symbols;
};

// Later (larger) codes replace earlier ones that share a key: the specific codes come last.
Inverse make_inverse(bool spanish) {
  Inverse inv;
  each_code([&](std::uint32_t vk) {
    auto code = static_cast<std::uint16_t>(vk);
    // Plain assignment lets the last code win. 0x10 first takes LFSH and 0xA0 then replaces it;
    // likewise 0x2C replaces 0x2A on XK_Print. Running the codes downwards would reverse both
    // results.
    if (const char* pos = position_key(vk, spanish)) inv.positions[pos] = code;
    KeyOf k = symbol_key(vk);
    if (k.position != nullptr) inv.positions[k.position] = code;
    if (k.sym != NoSymbol) inv.symbols[k.sym] = code;
  });
  // A layout may give a letter key its capital as first level.
  for (KeySym s = XK_A; s <= XK_Z; ++s) inv.symbols[s] = static_cast<std::uint16_t>(0x41 + (s - XK_A));
  return inv;
}

}  // namespace

// With position "AC10" the answer is 0xBA on a usual layout and 0xC0 on a Spanish one, whatever
// the symbol. "AC01" is in neither position map, so there the keysym decides: XK_a gives 0x41.
std::optional<std::uint16_t> virtual_key_of(std::string_view position, KeySym first_level,
                                            bool spanish) {
  static const Inverse usual = make_inverse(false);
  static const Inverse es = make_inverse(true);
  const Inverse& inv = spanish ? es : usual;
  if (!position.empty())
    if (auto it = inv.positions.find(std::string(position)); it != inv.positions.end())
      return it->second;
  if (first_level != NoSymbol)
    if (auto it = inv.symbols.find(first_level); it != inv.symbols.end()) return it->second;
  return std::nullopt;
}

}  // namespace tarvix::os::x11
