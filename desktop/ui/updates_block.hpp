// The updates block of the settings menu: what the installed agent last said about new
// versions, and the item that asks it to look now.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/host/host.hpp"
#include "desktop/gui/overlay.hpp"
#include "desktop/json_forms.hpp"
#include "desktop/service/service_link.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/texts.hpp"

namespace tarvix::desktop::ui {

struct UpdateCard {
  std::string title;
  std::string detail;  // may be empty
  friend bool operator==(const UpdateCard&, const UpdateCard&) = default;
};
UpdateCard update_card(const UpdateNews& news, TextTable texts);

// What the item's click sends the installed agent: a check now, for this build's
// architecture; whether the write got through is not looked at.
void send_update_check(const service::ServiceLink& link);
// The agent's news replaces what the window holds; a text that does not read changes nothing.
void take_update_news(std::optional<UpdateNews>& news,
                      const core::host::host_event::Updates& event);

// The look of the menu's items in a palette.
gui::MenuItemLook menu_item_look(const Palette& palette);

// The item and the card. A click runs `check_now` (which sends the check to the agent) and
// shows "Buscando…" at once; the menu stays open.
void updates_block(gui::Ui& ui, std::optional<UpdateNews>& news, TextTable texts,
                   const std::function<void()>& check_now);

}  // namespace tarvix::desktop::ui
