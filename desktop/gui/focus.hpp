// The keyboard's way through a viewport's widgets: every widget that can take the focus is a
// stop of the frame, and Tab and Shift+Tab go to the next or the previous stop in reading
// order, fields and buttons alike.
#pragma once

#include <vector>

#include "desktop/gui/geometry.hpp"

namespace tarvix::desktop::gui {

struct FocusStop {
  unsigned id = 0;  // the toolkit's id of the widget
  Rect rect;
};

struct FocusChain {
  std::vector<FocusStop> last;      // the stops of the last frame
  std::vector<FocusStop> building;  // the stops of this frame so far
  int steps = 0;                    // Tab (+1) and Shift+Tab (-1) taken for this frame
  unsigned target = 0;              // the stop that takes the focus in this frame
};

// The stops in reading order: in the order drawn, with each run of stops drawn on one line
// (their middles within one another's height) put from the left.
std::vector<FocusStop> reading_order(std::vector<FocusStop> stops);

// The stop `steps` away from `current` (the first or the last when `current` is no stop),
// going round at the ends; 0 when there are no stops.
unsigned stop_after(const std::vector<FocusStop>& stops, unsigned current, int steps);

}  // namespace tarvix::desktop::gui
