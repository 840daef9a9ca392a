// The main window's runner and frame: the root viewport, its four panels, the fixed ids and
// sizes of the secondary viewports, and what the close button does.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/gui/context.hpp"
#include "desktop/gui/ui.hpp"
#include "desktop/ui/brand.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/window_start.hpp"

namespace tarvix::desktop::ui {

// Fixed ids of the secondary viewports, the same in every frame.
gui::Id sign_in_viewport_id();
gui::Id request_viewport_id();
gui::Id technicians_viewport_id();
gui::Id session_viewport_id(std::uint32_t number);

// "Tarvix · {}" with the viewport's own text.
std::string secondary_title(std::string_view text);
gui::ViewportSpec sign_in_viewport(std::string_view text, std::shared_ptr<const gui::Picture> icon,
                                   bool authenticator_step);
gui::ViewportSpec request_viewport(std::string_view text, std::shared_ptr<const gui::Picture> icon,
                                   std::optional<gui::Vec2> monitor);
// `badges`: how many of the first five technicians record or listen.
gui::ViewportSpec technicians_viewport(std::string_view text,
                                       std::shared_ptr<const gui::Picture> icon,
                                       std::size_t technicians, std::size_t badges,
                                       std::optional<gui::Vec2> monitor);

// What a close request of the main viewport becomes.
enum class CloseOutcome { Close, Minimize, Hide };
CloseOutcome main_close_outcome(bool technicians_inside, bool session_open, bool tray);

class MainWindow : public gui::App {
 public:
  MainWindow(gui::Context& context, WindowOptions options);
  void logic(gui::Context& context) override;
  void ui(gui::Context& context, gui::Ui& root) override;

  bool hidden() const { return hidden_; }

 private:
  // The window's texts come from the text tables; until they are in, nothing is written.
  std::string table_text(int index) const;
  void header(gui::Ui& root, const Palette& p);
  void footer(gui::Ui& root, const Palette& p);

  WindowOptions options_;
  std::shared_ptr<const gui::Picture> app_icon_;
  std::array<BrandPicture, 3> brand_;
  std::chrono::steady_clock::time_point last_ui_frame_;
  std::optional<gui::Vec2> monitor_size_;
  bool hidden_ = false;
  bool quitting_ = false;
  bool tray_ = false;
  bool online_ = false;
  std::size_t technicians_ = 0;
  std::size_t sessions_ = 0;
};

std::expected<void, gui::RunFailure> run_window(const WindowOptions& options);

}  // namespace tarvix::desktop::ui
