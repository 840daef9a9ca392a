// The window photograph of --foto-ventana: once its moment has come, a picture of the window
// it is for is saved as PNG and the program closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "desktop/gui/context.hpp"

namespace tarvix::desktop::ui {

// The window a photograph is for.
enum class PhotoTarget : std::uint8_t {
  Main = 0,
  SignIn = 1,
  Request = 2,
  Technicians = 3,
  Session = 4,
  Files = 5
};

struct PhotoRequest {
  std::filesystem::path path;
  std::chrono::steady_clock::time_point deadline;
  PhotoTarget target = PhotoTarget::Main;
  bool taken = false;
};

// Run by the drawing of each window a photograph can be for, after its content: before the
// moment a repaint is asked for it; at it the current viewport's picture is asked for, saved
// (a line on standard output, or the failure on standard error) and the main viewport closed.
void repaint_until_deadline(const std::shared_ptr<PhotoRequest>& photo, gui::Context& context,
                            PhotoTarget kind);

}  // namespace tarvix::desktop::ui
