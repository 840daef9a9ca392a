// Files dragged over a window and dropped on it as a file manager does it on X: the
// drag-and-drop protocol (enter, position, leave or drop) from a window of this process,
// which hands over the files' list.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarvix::testing {

// A drag of files, held over one window at a time.
class FileDrag {
 public:
  explicit FileDrag(const std::vector<std::filesystem::path>& files);
  ~FileDrag();
  FileDrag(const FileDrag&) = delete;
  FileDrag& operator=(const FileDrag&) = delete;

  // Brings the drag over `window` at (x, y) of the screen. The error text, or empty when the
  // window said it would take the files.
  std::string over(unsigned long window, int x, int y,
                   std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Takes the drag away from the window without dropping.
  void leave();
  // Drops the files where the drag is. The error text, or empty when the window took them and
  // said it had finished.
  std::string drop(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Drops the files on `window` at (x, y) of the screen. The error text, or empty when the
// window took them and said it had finished.
std::string drop_files(unsigned long window, int x, int y,
                       const std::vector<std::filesystem::path>& files,
                       std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tarvix::testing
