#include "desktop/gui/focus.hpp"

#include <algorithm>

namespace tarvix::desktop::gui {

std::vector<FocusStop> reading_order(std::vector<FocusStop> stops) {
  // The layout draws an area's parts in the order a person reads them (header, side panel,
  // list), but a row laid out from the right comes out backwards: each run of stops drawn one
  // after another on one line is put left to right.
  std::vector<FocusStop> ordered;
  ordered.reserve(stops.size());
  std::size_t begin = 0;
  while (begin < stops.size()) {
    // A line: the stops whose middles lie within the height of its first one, or whose
    // height holds that one's middle (a tall field beside a small button).
    const Rect first = stops[begin].rect;
    std::size_t end = begin + 1;
    while (end < stops.size()) {
      const Rect r = stops[end].rect;
      bool same_line = (r.center().y >= first.min.y && r.center().y <= first.max.y) ||
                       (first.center().y >= r.min.y && first.center().y <= r.max.y);
      if (!same_line) break;
      ++end;
    }
    std::vector<FocusStop> line(stops.begin() + static_cast<std::ptrdiff_t>(begin),
                                stops.begin() + static_cast<std::ptrdiff_t>(end));
    std::stable_sort(line.begin(), line.end(), [](const FocusStop& a, const FocusStop& b) {
      return a.rect.min.x < b.rect.min.x;
    });
    ordered.insert(ordered.end(), line.begin(), line.end());
    begin = end;
  }
  return ordered;
}

unsigned stop_after(const std::vector<FocusStop>& stops, unsigned current, int steps) {
  if (stops.empty()) return 0;
  const auto n = static_cast<long>(stops.size());
  auto at = std::find_if(stops.begin(), stops.end(),
                         [&](const FocusStop& s) { return s.id == current; });
  long index;
  if (at == stops.end())
    index = steps > 0 ? steps - 1 : n + steps;
  else
    index = (at - stops.begin()) + steps;
  index = ((index % n) + n) % n;
  return stops[static_cast<std::size_t>(index)].id;
}

}  // namespace tarvix::desktop::gui
