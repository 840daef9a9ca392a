// The one table between Windows virtual-key codes and the keys of an X keyboard, in both
// directions: the input injector finds the key for a code, a window finds the code for a key.
// Keys that stand for a symbol (letters, function and editing keys) go by their keysym on the
// current layout; keys whose symbol depends on the layout (digits and punctuation) by their
// position (an XKB key name), as a scan code would.
#pragma once

#include <X11/X.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvix::os::x11 {

// A key of the table: a keysym, or a position when the symbol is the layout's.
struct KeyOf {
  KeySym sym = NoSymbol;
  const char* position = nullptr;
};

// The key of a code by its symbol, or a position for the modifier keys.
KeyOf symbol_key(std::uint32_t vk);
// The position of a digit or punctuation code: the usual assignment, or the one of Spanish
// layouts (where Ñ is the key right of L); none for other codes.
const char* position_key(std::uint32_t vk, bool spanish);
// Whether the layout's symbols name (as XKB reports it) is a Spanish one.
bool spanish_layout(std::string_view symbols);

// The code of a key from its position and the keysym of its first level: the position first
// (digits, punctuation, modifiers), then the symbol. Where two codes share a key the specific
// one wins (left Shift over Shift, Print Screen over Print).
std::optional<std::uint16_t> virtual_key_of(std::string_view position, KeySym first_level,
                                            bool spanish);

}  // namespace tarvix::os::x11
