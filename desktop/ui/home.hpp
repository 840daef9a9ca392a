// The home screen: this computer's number and state, the connect box, the header's account
// controls, the list area's tabs and the known computers of its first two tabs.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "desktop/gui/ui.hpp"
#include "desktop/json_forms.hpp"
#include "desktop/ui/fonts.hpp"

namespace tarvix::desktop::ui {

class MainWindow;

void home_side_panel(MainWindow& w, gui::Ui& ui, const Palette& p);
void header_controls(MainWindow& w, gui::Ui& ui, const Palette& p);
void list_area(MainWindow& w, gui::Ui& ui, const Palette& p);
void known_computer_rows(gui::Ui& ui, std::span<const Known> rows, MainWindow& w,
                         std::uint64_t now_secs);

// Only a secure web address is opened from what the server sent.
bool download_address_allowed(std::string_view address);

}  // namespace tarvix::desktop::ui
