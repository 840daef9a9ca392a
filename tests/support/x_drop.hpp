// Files dropped on a window as a file manager drops them on X: the drag-and-drop protocol
// (enter, position, drop) from a window of this process, which hands over the files' list.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvix::testing {

// Drops the files on `window` at (x, y) of the screen. The error text, or empty when the
// window took them and said it had finished.
std::string drop_files(unsigned long window, int x, int y,
                       const std::vector<std::filesystem::path>& files,
                       std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tarvix::testing
