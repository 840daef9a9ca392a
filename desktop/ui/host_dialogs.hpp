// The two small windows between the person at this computer and the technicians: the
// connection request (who asks, what accepting allows, the seconds left) and the panel of the
// technicians inside (how long, who, since when, recording or listening; throw one out or cut
// everyone).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "core/host/host.hpp"
#include "desktop/gui/ui.hpp"
#include "desktop/ui/brand.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/texts.hpp"
#include "os/clock.hpp"

namespace tarvix::desktop::ui {

struct PendingPrompt {
  core::host::Guest guest;
  Instant deadline;
  bool shown = false;
};

struct TechnicianInside {
  core::host::Guest guest;
  std::uint64_t since = 0;  // Unix seconds at which the window first saw them inside
};

// How long the accept button ignores presses after the dialog shows a guest.
inline constexpr std::chrono::milliseconds kAcceptGuard{800};

// Which guest a press on the request dialog answers. A press answers the guest that was on
// screen when it began, and only while that guest is still the one shown: a request that
// replaces the dialog between press and release is never admitted by that release. A press
// on "accept" that began less than kAcceptGuard after the guest appeared counts for nothing,
// and so does a key on it within that time.
class ConsentPresses {
 public:
  // Called each frame the dialog is drawn, with the guest on screen.
  void shown(std::uint64_t leg, Instant now);
  // A button's press began in this frame.
  void press_began(bool accept, Instant now);
  // A click (release over the button): the answer it gives, if any.
  std::optional<bool> released(bool accept);
  // The focused button activated from the keyboard (Space or Enter): the answer it gives, if
  // any. No press is held first; the guard still holds for "accept".
  std::optional<bool> keyed(bool accept, Instant now);
  // The dialog went away.
  void reset() { *this = {}; }
  // Whether each button was held down in the last frame (to see a press begin).
  bool reject_down = false;
  bool accept_down = false;

 private:
  std::optional<std::uint64_t> leg_;
  Instant shown_at_{};
  struct Press {
    std::uint64_t leg;
    bool accept;
    bool counts;
  };
  std::optional<Press> press_;
};

// 2 no answer, 0 reject, 1 accept.
std::uint8_t request_dialog_content(gui::Ui& ui, TextTable texts, const Palette& palette,
                                    const core::host::Guest& guest, std::uint64_t seconds_left,
                                    ConsentPresses& presses, Instant now);

namespace panel_result {
struct Kick {
  std::uint64_t leg = 0;
};
struct KickAll {};
}  // namespace panel_result
using PanelResult = std::variant<std::monostate, panel_result::Kick, panel_result::KickAll>;

PanelResult technicians_panel_content(gui::Ui& ui, TextTable texts, const Palette& palette,
                                      const BrandPicture& isologo,
                                      std::span<const TechnicianInside> technicians,
                                      std::int64_t utc_offset_secs, std::uint64_t elapsed_secs);

// "59:59", "1:00:00".
std::string elapsed_text(std::uint64_t secs);
// "00:30": hours and minutes of the local time of a Unix time.
std::string local_hours_minutes(std::uint64_t unix_secs, std::int64_t utc_offset_secs);

}  // namespace tarvix::desktop::ui
