// Files dragged over the program's windows, seen in the drag-and-drop protocol of X (XDND):
// the window system tells the drop itself to the toolkit, but not when a drag comes over a
// window or leaves it. Only the toolkit's own sources include this.
#pragma once

namespace tarvix::desktop::gui {

// Starts watching the protocol's messages on the windows' connection; later calls do nothing.
void watch_file_drags(void* display);
// Whether files are being dragged over that window now.
bool files_dragged_over(unsigned long window);
// Whether a drag came or went since the last call (which then forgets it).
bool take_file_drag_change();

}  // namespace tarvix::desktop::gui
