// The updates block of the settings menu: what the installed agent last said about new
// versions, and the item that asks it to look now.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "desktop/gui/overlay.hpp"
#include "desktop/json_forms.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/texts.hpp"

namespace tarvix::desktop::ui {

struct UpdateCard {
  std::string title;
  std::string detail;  // may be empty
  friend bool operator==(const UpdateCard&, const UpdateCard&) = default;
};
UpdateCard update_card(const UpdateNews& news, TextTable texts);

// The look of the menu's items in a palette.
gui::MenuItemLook menu_item_look(const Palette& palette);

// The item and the card. A click runs `check_now` (which sends the check to the agent) and
// shows "Buscando…" at once; the menu stays open.
void updates_block(gui::Ui& ui, std::optional<UpdateNews>& news, TextTable texts,
                   const std::function<void()>& check_now);

}  // namespace tarvix::desktop::ui
