// Input into an X display through XTest.
//
// Virtual-key codes name keys as the technician's keyboard does. Keys that stand for a symbol
// (letters, function and editing keys) are found by their keysym on the current layout; keys
// whose symbol depends on the layout (digits and punctuation) by their position, as a scan code
// would. A scan code here is the X keycode. Characters that no key types, and keys the layout
// lacks, are typed through a spare keycode bound to the symbol for the moment. Left Control
// pressed together with left Alt in one batch is AltGr, as on the system the records come from.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XKBstr.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "os/clock.hpp"
#include "os/input.hpp"
#include "os/linux/x11_display.hpp"
#include "os/utf.hpp"

namespace tarvix::os {
namespace {

// A key of the table: a keysym, or a position (an XKB key name) when the symbol is the layout's.
struct KeyOf {
  // A table entry sets one of the two fields; with both left at their defaults the virtual key is
  // unknown here.
  KeySym sym = NoSymbol;
  const char* position = nullptr;
};

KeyOf symbol_key(std::uint32_t vk) {
  // Letters map to the lower-case keysym, which sits at the first level of a letter key: 0x43
  // gives `XK_a` + 2, that is `XK_c`. Capitals come from Shift being held, not from this table.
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
  return it == table.end() ? KeyOf{} : it->second;
}

// The positions of the digit and punctuation keys: the usual assignment, and the one of
// Spanish layouts (where Ñ is the key right of L).
const char* position_key(std::uint32_t vk, bool spanish) {
  // The row counts from the key left of the digit two, so 0x31 is AE01 and 0x39 is AE09. Zero lies
  // right of nine, hence AE10 and its own test below.
  if (vk >= 0x31 && vk <= 0x39) {
    static const char* digits[] = {"AE01", "AE02", "AE03", "AE04", "AE05",
                                   "AE06", "AE07", "AE08", "AE09"};
    return digits[vk - 0x31];
  }
  if (vk == 0x30) return "AE10";
  static const std::map<std::uint32_t, const char*> usual = {
      {0xBA, "AC10"}, {0xBB, "AE12"}, {0xBC, "AB08"}, {0xBD, "AE11"},
      {0xBE, "AB09"}, {0xBF, "AB10"}, {0xC0, "TLDE"}, {0xDB, "AD11"},
      {0xDC, "BKSL"}, {0xDD, "AD12"}, {0xDE, "AC11"}, {0xE2, "LSGT"}};
  static const std::map<std::uint32_t, const char*> es = {
      {0xBA, "AD11"}, {0xBB, "AD12"}, {0xBC, "AB08"}, {0xBD, "AB10"},
      {0xBE, "AB09"}, {0xBF, "BKSL"}, {0xC0, "AC10"}, {0xDB, "AE11"},
      {0xDC, "TLDE"}, {0xDD, "AE12"}, {0xDE, "AC11"}, {0xE2, "LSGT"}};
  const auto& t = spanish ? es : usual;
  auto it = t.find(vk);
  return it == t.end() ? nullptr : it->second;
}

// The keysym range of the dead keys, which type nothing until the next key arrives.
bool is_dead(KeySym s) {
  return s >= 0xfe50 && s <= 0xfe8f;
}

// Works from a cached copy of the server's keymap. `load_layout` refreshes it, and the lookups
// (`find_keysym`, `find_position`, `keycode_of`) read only that copy, so a layout must be loaded
// before they give a result.
class X11Input final : public InputSystem {
 public:
  explicit X11Input(x11::DisplayPtr d) : d_(std::move(d)) {
    ctx_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (ctx_ != nullptr) {
      compose_ = xkb_compose_table_new_from_locale(ctx_, "C.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS);
    }
  }
  ~X11Input() override {
    // Runs in the body because `d_` is destroyed after it: the connection is still open here, and
    // the borrowed keycodes can be given back.
    release_spares();
    if (xkb_ != nullptr) XkbFreeKeyboard(xkb_, XkbAllComponentsMask, True);
    if (compose_ != nullptr) xkb_compose_table_unref(compose_);
    if (ctx_ != nullptr) xkb_context_unref(ctx_);
  }

  std::uint32_t send_input(std::span<const InputRecord> records) override {
    Display* d = d_.get();
    if (x11::display_dead(d)) return 0;
    // The order matters: `foreground_layout` also stores the symbols name in `symbols_now_`, from
    // which `load_layout` decides whether the Spanish positions apply.
    load_layout(foreground_layout());
    x11::ErrorTrap trap(d);
    std::uint32_t sent = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const InputRecord& r = records[i];
      if (r.type == InputRecord::Type::Mouse) {
        mouse(r.mi);
      } else if (std::size_t used = altgr(records, i); used > 0) {
        // Counts the extra record of a pair; the shared `++sent` and the loop's `++i` account for
        // the other. With `used` = 2 both advance by two in total.
        sent += static_cast<std::uint32_t>(used - 1);
        i += used - 1;
      } else {
        keyboard(r.ki);
      }
      ++sent;
    }
    // A level-three key still down at the end of the batch is let go here, so it does not stay
    // pressed in the server between calls.
    if (level3_down_) {
      fake_key(level3_, false);
      level3_down_ = false;
    }
    XFlush(d);
    // One error anywhere makes the whole batch count as 0, even though earlier events of it may
    // already have taken effect.
    if (trap.check()) return 0;
    return sent;
  }

  std::int32_t system_metric(Metric metric) override {
    refresh_monitors();
    switch (metric) {
      case Metric::ScreenWidth:
        return primary_w_;
      case Metric::ScreenHeight:
        return primary_h_;
      case Metric::VirtualLeft:
        return virt_x_;
      case Metric::VirtualTop:
        return virt_y_;
      case Metric::VirtualWidth:
        return virt_w_;
      case Metric::VirtualHeight:
        return virt_h_;
    }
    return 0;
  }

  // Builds an id for the current layout by hashing the name of its symbols, and leaves that name
  // in `symbols_now_`. Callers use the id only to notice a change; the name cannot be recovered
  // from it. A dead connection gives 0.
  KeyboardLayout foreground_layout() override {
    Display* d = d_.get();
    if (x11::display_dead(d)) return 0;
    XkbStateRec state{};
    XkbGetState(d, XkbUseCoreKbd, &state);
    XkbDescPtr names = XkbAllocKeyboard();
    std::string symbols;
    if (names != nullptr) {
      if (XkbGetNames(d, XkbSymbolsNameMask, names) == Success && names->names != nullptr &&
          names->names->symbols != None) {
        if (char* s = XGetAtomName(d, names->names->symbols)) {
          symbols = s;
          XFree(s);
        }
      }
      XkbFreeKeyboard(names, XkbAllComponentsMask, True);
    }
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : symbols) h = (h ^ c) * 0x100000001b3ULL;
    symbols_now_ = symbols;
    // The shift clears the two low bits for the group, so the same symbols with group 0 and group
    // 1 give ids that differ in the lowest bit, and switching groups forces a reload.
    return (h << 2) ^ (state.group & 3) ^ 0x10;  // never 0
  }

  std::uint32_t vk_to_scan(std::uint32_t vk, KeyboardLayout layout) override {
    load_layout(layout);
    return keycode_of(vk);
  }

  // Returns the number of UTF-16 units, 0 when the key gives no character, or -1 for a dead key.
  // The dead key is remembered in `dead_` until the next call that yields a symbol, so calls must
  // follow the order of the keystrokes.
  int to_unicode(std::uint32_t, std::uint32_t scan, const std::array<std::uint8_t, 256>& key_state,
                 std::span<char16_t> out, KeyboardLayout layout) override {
    load_layout(layout);
    if (xkb_ == nullptr || scan < xkb_->min_key_code || scan > xkb_->max_key_code) return 0;
    auto held = [&](std::uint16_t vk) { return (key_state[vk] & 0x80) != 0; };
    unsigned mods = 0;
    if (held(kVkShift) || held(kVkLShift) || held(0xA1)) mods |= ShiftMask;
    bool ctrl = held(kVkControl) || held(kVkLControl) || held(0xA3);
    bool alt = held(kVkMenu) || held(kVkLMenu) || held(0xA5);
    // Only Control and Alt together select the third level, as AltGr does; either one alone leaves
    // `mods` as it is.
    if (ctrl && alt) mods |= level3_mask_;
    // XKB carries the group in bits 13 and 14 of the state, so group 1 adds 0x2000. Without it the
    // translation would use the first group.
    mods |= static_cast<unsigned>(group_ & 3) << 13;
    unsigned consumed = 0;
    KeySym sym = NoSymbol;
    if (!XkbTranslateKeyCode(xkb_, static_cast<KeyCode>(scan), mods, &consumed, &sym) ||
        sym == NoSymbol) {
      return 0;
    }
    std::u16string units;
    int result = 0;
    if (dead_ == NoSymbol) {
      if (is_dead(sym)) {
        dead_ = sym;
        // The caller gets the visible form of the dead key along with -1, although the key is
        // still waiting for its partner.
        units += utf8_to_utf16(spacing(sym));
        result = -1;
      } else if (char32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym)); c != 0) {
        append_utf16(c, units);
        result = static_cast<int>(units.size());
      }
    } else {
      // Cleared before composing, so this key ends the sequence whether or not the two combine. A
      // dead acute followed by `e` gives one unit, é; followed by a letter it does not combine
      // with, it gives the accent's own form and then that letter.
      KeySym first = std::exchange(dead_, NoSymbol);
      std::string composed = compose(first, sym);
      if (!composed.empty()) {
        units += utf8_to_utf16(composed);
      } else {
        // No composition: both characters, as the dead key is given up.
        units += utf8_to_utf16(spacing(first));
        if (is_dead(sym)) {
          units += utf8_to_utf16(spacing(sym));
        } else if (char32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym)); c != 0) {
          append_utf16(c, units);
        }
      }
      result = static_cast<int>(units.size());
    }
    // Copies only what fits, while the result still counts all units; a caller with a short `out`
    // has to compare the two.
    for (std::size_t i = 0; i < units.size() && i < out.size(); ++i) out[i] = units[i];
    return result;
  }

 private:
  // Feeds both keysyms to a fresh compose state, so nothing is left over from earlier pairs. An
  // empty string means that they do not combine or that no compose table could be loaded.
  std::string compose(KeySym a, KeySym b) {
    if (compose_ == nullptr) return {};
    xkb_compose_state* st = xkb_compose_state_new(compose_, XKB_COMPOSE_STATE_NO_FLAGS);
    if (st == nullptr) return {};
    xkb_compose_state_feed(st, static_cast<xkb_keysym_t>(a));
    xkb_compose_state_feed(st, static_cast<xkb_keysym_t>(b));
    std::string out;
    if (xkb_compose_state_get_status(st) == XKB_COMPOSE_COMPOSED) {
      char buf[64] = {};
      xkb_compose_state_get_utf8(st, buf, sizeof buf);
      out = buf;
      // A sequence may be defined by a keysym without text; its character is then derived from
      // that keysym.
      if (out.empty()) {
        char32_t c = xkb_keysym_to_utf32(xkb_compose_state_get_one_sym(st));
        if (c != 0) {
          char u[8] = {};
          xkb_keysym_to_utf8(xkb_compose_state_get_one_sym(st), u, sizeof u);
          out = u;
        }
      }
    }
    xkb_compose_state_unref(st);
    return out;
  }

  // The character a dead key leaves alone (followed by a space).
  std::string spacing(KeySym dead) {
    std::string s = compose(dead, XK_space);
    // The question mark keeps the result from being empty, which `to_unicode` relies on to show
    // something for a dead key that is given up.
    return s.empty() ? std::string("?") : s;
  }

  // The argument serves only as the cache key: what gets loaded is the keymap the server has now.
  // After a failed load `xkb_` is null, so the next call tries again even with the same id.
  void load_layout(KeyboardLayout layout) {
    if (layout == layout_ && xkb_ != nullptr) return;
    Display* d = d_.get();
    if (x11::display_dead(d)) return;
    // A new keymap may use the keys bound here, so they are only forgotten, not cleared.
    bound_.clear();
    if (xkb_ != nullptr) XkbFreeKeyboard(xkb_, XkbAllComponentsMask, True);
    xkb_ = XkbGetMap(d, XkbAllClientInfoMask | XkbAllServerInfoMask, XkbUseCoreKbd);
    if (xkb_ == nullptr) return;
    // `XkbGetMap` does not bring the key names, and `find_position` cannot match anything without
    // them.
    XkbGetNames(d, XkbKeyNamesMask, xkb_);
    XkbStateRec state{};
    XkbGetState(d, XkbUseCoreKbd, &state);
    group_ = state.group;
    layout_ = layout;
    // A dead key typed on the old layout must not combine with a key of the new one.
    dead_ = NoSymbol;
    // Matches a Spanish part in the middle of the name, as in `pc+es+inet(evdev)`, or a name that
    // starts with it.
    spanish_ = symbols_now_.find("+es") != std::string::npos || symbols_now_.rfind("es", 0) == 0;
    // Keys the layout leaves empty serve to type what no key types.
    spares_.clear();
    // The counter is an `int` because the highest keycode can be 255; an 8-bit `KeyCode` would
    // wrap to 0 and the loop would not end.
    for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
      if (XkbKeyNumSyms(xkb_, kc) == 0 && kc != 0) spares_.push_back(static_cast<KeyCode>(kc));
    }
    // Keep the low ones (often real keys of other layouts) for last.
    std::reverse(spares_.begin(), spares_.end());
    bound_.clear();
    next_spare_ = 0;
    level3_ = find_keysym(XK_ISO_Level3_Shift);
    // The modifier bits that the level-three key sets on this keymap. Mod5, the usual choice,
    // stands in when the key is absent or is bound to no modifier.
    level3_mask_ = level3_ != 0 ? xkb_->map->modmap[level3_] : Mod5Mask;
    if (level3_mask_ == 0) level3_mask_ = Mod5Mask;
  }

  // Returns the lowest keycode that matches, or 0 when the keymap has none. The first pass looks
  // at level one alone, since a key found there types the symbol with no modifier held.
  KeyCode find_keysym(KeySym sym) const {
    if (xkb_ == nullptr) return 0;
    int group = group_;
    // First a key that has it at its first level, then at any level.
    for (int pass = 0; pass < 2; ++pass) {
      for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
        int groups = XkbKeyNumGroups(xkb_, kc);
        if (groups == 0) continue;
        // A key with fewer groups than the active one falls back to its first: with group 1
        // active, a key that has a single group is read at group 0.
        int g = group < groups ? group : 0;
        int levels = XkbKeyGroupWidth(xkb_, kc, g);
        for (int l = 0; l < (pass == 0 ? 1 : levels); ++l) {
          if (XkbKeySymEntry(xkb_, kc, l, g) == sym) return static_cast<KeyCode>(kc);
        }
      }
    }
    return 0;
  }

  KeyCode find_position(const char* name) const {
    if (xkb_ == nullptr || xkb_->names == nullptr || xkb_->names->keys == nullptr) return 0;
    for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
      // Key names are four characters and need not end in a null, so the comparison is bounded. A
      // position without symbols counts as missing, because pressing it would type nothing.
      if (std::strncmp(xkb_->names->keys[kc].name, name, XkbKeyNameLength) == 0 &&
          XkbKeyNumGroups(xkb_, kc) > 0) {
        return static_cast<KeyCode>(kc);
      }
    }
    return 0;
  }

  // Positions are tried before symbols, so digits and punctuation follow the physical key whatever
  // the layout prints on it. 0 means that the layout has no such key, and `keyboard` then turns to
  // a spare one.
  KeyCode keycode_of(std::uint32_t vk) const {
    if (const char* pos = position_key(vk, spanish_)) return find_position(pos);
    KeyOf k = symbol_key(vk);
    if (k.position != nullptr) return find_position(k.position);
    if (k.sym != NoSymbol) return find_keysym(k.sym);
    return 0;
  }

  void fake_key(KeyCode kc, bool down) {
    // Zero is no valid keycode; ignoring it here lets callers pass on a failed lookup unchecked.
    if (kc != 0) XTestFakeKeyEvent(d_.get(), kc, down ? True : False, CurrentTime);
  }

  void fake_click(unsigned button) {
    XTestFakeButtonEvent(d_.get(), button, True, CurrentTime);
    XTestFakeButtonEvent(d_.get(), button, False, CurrentTime);
  }

  // Left Control then left Alt pressed in one batch is AltGr: the level-three key instead of
  // both; their releases in reverse order release it. The records used, 0 when not this case.
  std::size_t altgr(std::span<const InputRecord> rs, std::size_t i) {
    // The type of `rs[i]` needs no test, as `send_input` has already taken out mouse records; the
    // next record could still be one.
    if (i + 1 >= rs.size() || rs[i + 1].type != InputRecord::Type::Keyboard || level3_ == 0) {
      return 0;
    }
    const KeyboardInput& a = rs[i].ki;
    const KeyboardInput& b = rs[i + 1].ki;
    bool a_up = (a.flags & kKeyUp) != 0, b_up = (b.flags & kKeyUp) != 0;
    if (a_up != b_up) return 0;
    KeyCode ctl = find_position("LCTL"), alt = find_position("LALT");
    KeyCode ka = key_of(a), kb = key_of(b);
    // For the batch Control down, Alt down, Q down, Q up, Alt up, Control up, this pair becomes
    // one level-three press, Q goes through `keyboard`, and the last pair becomes the release.
    // Sending Control and Alt themselves would make applications see a shortcut.
    if (!a_up && ka == ctl && kb == alt && !level3_down_) {
      fake_key(level3_, true);
      level3_down_ = true;
      return 2;
    }
    if (a_up && ka == alt && kb == ctl && level3_down_) {
      fake_key(level3_, false);
      level3_down_ = false;
      return 2;
    }
    return 0;
  }

  KeyCode key_of(const KeyboardInput& k) const {
    // A Unicode record names a character and not a key, so there is no keycode to compare.
    if ((k.flags & kKeyUnicode) != 0) return 0;
    if ((k.flags & kKeyScanCode) != 0) return static_cast<KeyCode>(k.scan);
    return keycode_of(k.vk);
  }

  void keyboard(const KeyboardInput& k) {
    bool down = (k.flags & kKeyUp) == 0;
    if ((k.flags & kKeyUnicode) != 0) {
      char16_t u = static_cast<char16_t>(k.scan);
      if (u >= 0xD800 && u < 0xDC00) {
        // The first half of a surrogate pair types nothing by itself. It is kept on the press, and
        // its release is ignored so that the half survives until the second one comes.
        if (down) high_ = u;
        return;
      }
      char32_t c = u;
      if (u >= 0xDC00 && u < 0xE000) {
        // Joins the halves: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A
        // second half with no first becomes the replacement character.
        c = high_ != 0 ? 0x10000 + ((static_cast<char32_t>(high_) - 0xD800) << 10) + (u - 0xDC00)
                       : 0xFFFD;
        // The first half is kept until the release of the second, which must work out the same
        // character to let go of the same keycode.
        if (!down) high_ = 0;
      } else {
        high_ = 0;
      }
      // Printable Latin-1 characters are their own keysyms, so `A` stays 0x41; other characters
      // use the Unicode range, where U+20AC becomes 0x10020AC. Control codes are left out of the
      // first case and the common ones are replaced by real keys below.
      KeySym sym = c < 0x100 && c >= 0x20 && !(c >= 0x7F && c < 0xA0) ? c : 0x1000000 + c;
      if (c == '\n' || c == '\r') sym = XK_Return;
      if (c == '\t') sym = XK_Tab;
      if (c == 0x08) sym = XK_BackSpace;
      fake_key(spare_for(sym), down);
      return;
    }
    // A scan code of 0 falls through to the virtual key.
    if ((k.flags & kKeyScanCode) != 0 && k.scan != 0) {
      fake_key(static_cast<KeyCode>(k.scan), down);
      return;
    }
    if (KeyCode kc = keycode_of(k.vk); kc != 0) {
      fake_key(kc, down);
      return;
    }
    KeyOf of = symbol_key(k.vk);
    // Reached when the layout lacks the key. Only keys known by a symbol can be typed this way;
    // one known by its position has nothing to bind, and the record is dropped.
    if (of.sym != NoSymbol) fake_key(spare_for(of.sym), down);
  }

  // A keycode that types the symbol: the layout's own key, or a spare one bound to it.
  KeyCode spare_for(KeySym sym) {
    // A release finds the keycode its press was bound to, and a repeated character costs no
    // further mapping change.
    if (auto it = bound_.find(sym); it != bound_.end()) return it->second;
    if (sym == XK_Return || sym == XK_Tab || sym == XK_BackSpace) {
      if (KeyCode kc = find_keysym(sym); kc != 0) return kc;
    }
    if (spares_.empty()) return 0;
    // Spares are taken in turn, so a binding lasts as long as possible: with three spares, the
    // fourth new symbol reuses the keycode of the first.
    KeyCode kc = spares_[next_spare_ % spares_.size()];
    ++next_spare_;
    // A keycode types one symbol at a time. If the old entry stayed, a later lookup of that symbol
    // would return a key that now types another.
    for (auto it = bound_.begin(); it != bound_.end(); ++it) {
      if (it->second == kc) {
        bound_.erase(it);
        break;
      }
    }
    // The symbol fills both levels, so a held Shift does not change what the key types.
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(d_.get(), kc, 2, syms, 1);
    // Clients read the new symbol when they see the mapping change; the key comes after it.
    XSync(d_.get(), False);
    bound_[sym] = kc;
    return kc;
  }

  // Empties the borrowed keycodes in the server's keymap, which would otherwise keep them after
  // this client is gone. On a dead connection only the local record is dropped.
  void release_spares() {
    Display* d = d_.get();
    if (bound_.empty() || d == nullptr || x11::display_dead(d)) {
      bound_.clear();
      return;
    }
    for (auto& [sym, kc] : bound_) {
      // Only a key that still types what we bound is cleared.
      int per = 0;
      KeySym* now = XGetKeyboardMapping(d, kc, 1, &per);
      // Another client may have remapped the keycode since; clearing it then would destroy that
      // client's mapping.
      bool ours = now != nullptr && per >= 1 && now[0] == sym;
      if (now != nullptr) XFree(now);
      if (!ours) continue;
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, kc, 2, none, 1);
    }
    bound_.clear();
    XSync(d, False);
  }

  void mouse(const MouseInput& m) {
    Display* d = d_.get();
    // Movement comes before the buttons, so a record that carries both clicks at the new place.
    if ((m.flags & kMouseMove) != 0) {
      if ((m.flags & kMouseAbsolute) != 0) {
        refresh_monitors();
        bool virt = (m.flags & kMouseVirtualDesk) != 0;
        double left = virt ? virt_x_ : 0, top = virt ? virt_y_ : 0;
        double w = virt ? virt_w_ : primary_w_, h = virt ? virt_h_ : primary_h_;
        // Stretches 0..65535 over the first to the last pixel, hence the minus one: on a width of
        // 1920, 65535 lands on 1919 and 32768 on 959.51, rounded to 960. The `max` keeps a zero
        // width from turning the offset negative.
        double px = left + static_cast<double>(m.dx) * std::max(w - 1, 0.0) / 65535.0;
        double py = top + static_cast<double>(m.dy) * std::max(h - 1, 0.0) / 65535.0;
        XTestFakeMotionEvent(d, -1, static_cast<int>(std::lround(px)),
                             static_cast<int>(std::lround(py)), CurrentTime);
      } else {
        XTestFakeRelativeMotionEvent(d, m.dx, m.dy, CurrentTime);
      }
    }
    struct Button {
      std::uint32_t down, up;
      unsigned button;
    };
    // X numbers the buttons from left to right, so the middle one is 2 and the right one is 3.
    static const Button buttons[] = {{kMouseLeftDown, kMouseLeftUp, 1},
                                     {kMouseRightDown, kMouseRightUp, 3},
                                     {kMouseMiddleDown, kMouseMiddleUp, 2}};
    for (const Button& b : buttons) {
      if ((m.flags & b.down) != 0) XTestFakeButtonEvent(d, b.button, True, CurrentTime);
      if ((m.flags & b.up) != 0) XTestFakeButtonEvent(d, b.button, False, CurrentTime);
    }
    if ((m.flags & (kMouseXDown | kMouseXUp)) != 0 && (m.mouse_data == 1 || m.mouse_data == 2)) {
      // Buttons 4 to 7 are the wheel directions in X, so the two extra buttons come after them as
      // 8 and 9.
      unsigned b = m.mouse_data == 1 ? 8 : 9;
      if ((m.flags & kMouseXDown) != 0) XTestFakeButtonEvent(d, b, True, CurrentTime);
      if ((m.flags & kMouseXUp) != 0) XTestFakeButtonEvent(d, b, False, CurrentTime);
    }
    // Wheel amounts come in hundred-twentieths of a notch; X scrolls by whole notches, so what
    // is left over waits for the next turn in the same direction.
    if ((m.flags & kMouseWheel) != 0) scroll(wheel_rest_, m.mouse_data, 4, 5);
    // The order is the reverse of the vertical case because 7 scrolls right, the positive
    // direction, and 6 scrolls left.
    if ((m.flags & kMouseHWheel) != 0) scroll(hwheel_rest_, m.mouse_data, 7, 6);
  }

  void scroll(std::int64_t& rest, std::int32_t amount, unsigned positive, unsigned negative) {
    // A turn the other way drops the remainder. With 120 to a notch, two amounts of 80 make 160,
    // which is one click with 40 left; a following -30 discards the 40 and leaves -30.
    if ((rest > 0 && amount < 0) || (rest < 0 && amount > 0)) rest = 0;
    rest += amount;
    while (rest >= kWheelDelta) {
      fake_click(positive);
      rest -= kWheelDelta;
    }
    while (rest <= -kWheelDelta) {
      fake_click(negative);
      rest += kWheelDelta;
    }
  }

  void refresh_monitors() {
    auto now = Clock::now();
    if (now < monitors_until_) return;
    // Absolute moves can come in quick succession, and each query is a round trip to the server,
    // so the result holds for half a second. The limit is set before the work, so an early return
    // waits as well.
    monitors_until_ = now + std::chrono::milliseconds(500);
    Display* d = d_.get();
    if (x11::display_dead(d)) return;
    int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
    // The whole screen is filled in first and stays as the answer when the server reports no
    // monitors.
    primary_w_ = sw;
    primary_h_ = sh;
    virt_x_ = 0;
    virt_y_ = 0;
    virt_w_ = sw;
    virt_h_ = sh;
    int n = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
    if (mons == nullptr || n == 0) {
      if (mons != nullptr) XRRFreeMonitors(mons);
      return;
    }
    int x0 = mons[0].x, y0 = mons[0].y, x1 = x0 + mons[0].width, y1 = y0 + mons[0].height;
    bool have_primary = false;
    for (int i = 0; i < n; ++i) {
      const XRRMonitorInfo& m = mons[i];
      x0 = std::min(x0, m.x);
      y0 = std::min(y0, m.y);
      x1 = std::max(x1, m.x + m.width);
      y1 = std::max(y1, m.y + m.height);
      // The primary monitor is taken to be the first one at the origin, which is why `mouse` uses
      // 0 as its left and top edge. Without such a monitor the size of the whole screen remains.
      if (!have_primary && m.x == 0 && m.y == 0) {
        have_primary = true;
        primary_w_ = m.width;
        primary_h_ = m.height;
      }
    }
    XRRFreeMonitors(mons);
    virt_x_ = x0;
    virt_y_ = y0;
    // The box around all monitors: 1920x1080 at 0,0 beside 1280x1024 at 1920,0 gives 3200x1080.
    virt_w_ = x1 - x0;
    virt_h_ = y1 - y0;
  }

  x11::DisplayPtr d_;
  xkb_context* ctx_ = nullptr;
  xkb_compose_table* compose_ = nullptr;
  XkbDescPtr xkb_ = nullptr;
  KeyboardLayout layout_ = 0;
  std::string symbols_now_;
  bool spanish_ = false;
  int group_ = 0;
  KeySym dead_ = NoSymbol;
  KeyCode level3_ = 0;
  unsigned level3_mask_ = Mod5Mask;
  bool level3_down_ = false;
  std::vector<KeyCode> spares_;
  std::size_t next_spare_ = 0;
  // Holds just the bindings made on the loaded keymap; `load_layout` forgets them and
  // `release_spares` undoes them.
  std::map<KeySym, KeyCode> bound_;
  char16_t high_ = 0;
  std::int64_t wheel_rest_ = 0, hwheel_rest_ = 0;
  Clock::time_point monitors_until_{};
  std::int32_t primary_w_ = 0, primary_h_ = 0, virt_x_ = 0, virt_y_ = 0, virt_w_ = 0, virt_h_ = 0;
};

}  // namespace

// Checks both extensions before building the object, whose methods use them without asking again.
// On each failure after opening, `d` still owns the connection and closes it on return.
std::expected<std::unique_ptr<InputSystem>, std::string> x11_input_system() {
  auto d = x11::open_display();
  if (!d) return std::unexpected(d.error());
  int ev = 0, er = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d->get(), &ev, &er, &major, &minor)) {
    return std::unexpected("la pantalla X no tiene la extensión XTEST");
  }
  // The version numbers go in as those this program was built with, and the call overwrites them
  // with the server's.
  int opcode = 0, xkb_ev = 0, xkb_er = 0, xmaj = XkbMajorVersion, xmin = XkbMinorVersion;
  if (!XkbQueryExtension(d->get(), &opcode, &xkb_ev, &xkb_er, &xmaj, &xmin)) {
    return std::unexpected("la pantalla X no tiene la extensión XKEYBOARD");
  }
  return std::make_unique<X11Input>(std::move(*d));
}

}  // namespace tarvix::os
