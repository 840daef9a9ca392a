// What the graphics of this display can do, for the log of a window that does not open.
#pragma once

#include <string>
#include <vector>

namespace tarvix::desktop::gui {

// Spanish lines: the display, each screen's renderer (name, software or card, vendor and
// device numbers, memory) and whether an OpenGL 3.2 core context opens on it.
std::vector<std::string> graphics_diagnosis();

}  // namespace tarvix::desktop::gui
