// Small pieces of the session window's panels drawn with the main window's widgets: the
// folder-above button and spinner of the files panel, the FileVault warning of the restart
// confirmation, the cards of the join-requests panel and the notice over the picture area
// while no remote screen shows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/viewer/viewer.hpp"
#include "desktop/gui/ui.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/texts.hpp"

namespace tarvix::desktop::ui {

// The answer to a join request written by a card: the request's number and whether it is let in.
using JoinAnswer = std::optional<std::pair<std::uint64_t, bool>>;

// What the notice over the picture area tells about the session.
struct SessionRecord {
  std::string own_name;       // the technician's name for the computer; empty when none
  std::string reported_name;  // as the computer calls itself; empty when none
  std::uint32_t number = 0;
  core::viewer::ViewerPhase phase;
};

// "Name · 123 456 789" from the first of the two names that is not empty, or the number alone
// when there is no name or the name is the number's own text.
std::string session_name_and_number(std::string_view own_name, std::string_view reported_name,
                                    std::uint32_t number);
// The name alone: the own name, else the reported one, else the number's text.
std::string session_name(std::string_view own_name, std::string_view reported_name,
                         std::uint32_t number);

// The text cut to the width with an ellipsis when it does not fit; the cut flag. `measure`
// gives the width of a text.
std::pair<std::string, bool> fit_with_ellipsis(std::string_view text, float width,
                                               const std::function<float(std::string_view)>& measure);
std::pair<std::string, bool> fit_with_ellipsis(std::string_view text, const gui::FontSelection& font,
                                               float width);
// A one-line label cut with "…" to the width (the width available when negative); when cut,
// its whole text is its tooltip and its accessible label, the cut text its accessible value.
gui::Response fitted_label(gui::Ui& ui, const std::string& text, float size, Weight weight,
                           gui::Colour colour, float width = -1);

// Lines of a text wrapped at the width (its own line breaks kept), each centred across.
void centred_wrapped_text(gui::Ui& ui, const gui::TextRun& run);

gui::Response folder_up_button(gui::Ui& ui, bool has_parent, std::string_view tooltip);
void listing_spinner(gui::Ui& ui, const Palette& palette);
void filevault_notice(gui::Ui& ui, const Palette& palette, TextTable texts);
// The whole seconds left until the deadline, 0 once it has passed.
std::uint64_t seconds_left(Instant deadline, Instant now);
void join_request_card(gui::Ui& ui, std::string_view reject, std::string_view accept,
                       std::string_view name_line, JoinAnswer& answer,
                       const core::viewer::JoinRequestEntry& request, const Palette& palette,
                       Instant now = Clock::now());
void join_request_lines(gui::Ui& ui, std::string_view name_line,
                        const core::viewer::JoinRequestEntry& request, const Palette& palette);
// `ended_row` draws the buttons of an ended session in their row.
void session_notice(gui::Ui& ui, std::string message, const SessionRecord& record,
                    const Palette& palette, bool ended, TextTable texts, bool& leave,
                    const std::function<void(gui::Ui&)>& ended_row);

}  // namespace tarvix::desktop::ui
