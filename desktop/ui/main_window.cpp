#include "desktop/ui/main_window.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/net/api.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/widgets.hpp"

namespace tarvix::desktop::ui {

gui::Id sign_in_viewport_id() {
  return gui::id_of_name("ventana-entrar");
}
gui::Id request_viewport_id() {
  return gui::id_of_name("peticion");
}
gui::Id technicians_viewport_id() {
  return gui::id_of_name("tecnicos");
}
gui::Id session_viewport_id(std::uint32_t number) {
  return gui::id_of_name_and_number("sesion", number);
}

std::string secondary_title(std::string_view text) {
  return fmt::format("Tarvix · {}", text);
}

namespace {

gui::ViewportSpec fixed_dialog(std::string_view text, std::shared_ptr<const gui::Picture> icon,
                               gui::Vec2 size) {
  gui::ViewportSpec spec;
  spec.title = secondary_title(text);
  spec.app_id = "tarvix";
  spec.icon = std::move(icon);
  spec.inner_size = size;
  spec.resizable = false;
  spec.minimize_button = false;
  spec.maximize_button = false;
  return spec;
}

}  // namespace

gui::ViewportSpec sign_in_viewport(std::string_view text, std::shared_ptr<const gui::Picture> icon,
                                   bool authenticator_step) {
  return fixed_dialog(text, std::move(icon), {440, authenticator_step ? 720.0f : 560.0f});
}

gui::ViewportSpec request_viewport(std::string_view text, std::shared_ptr<const gui::Picture> icon,
                                   std::optional<gui::Vec2> monitor) {
  gui::ViewportSpec spec = fixed_dialog(text, std::move(icon), {480, 400});
  spec.always_on_top = true;
  if (monitor) spec.position = gui::Vec2{(monitor->x - 480) / 2, (monitor->y - 400) / 2};
  return spec;
}

gui::ViewportSpec technicians_viewport(std::string_view text,
                                       std::shared_ptr<const gui::Picture> icon,
                                       std::size_t technicians, std::size_t badges,
                                       std::optional<gui::Vec2> monitor) {
  float shown = static_cast<float>(std::min<std::size_t>(technicians, 5));
  float height = 32 * static_cast<float>(badges) + 56 * shown + 154;
  gui::ViewportSpec spec = fixed_dialog(text, std::move(icon), {340, height});
  spec.minimize_button = true;
  spec.close_button = false;
  spec.always_on_top = true;
  spec.active = false;
  if (monitor) spec.position = gui::Vec2{monitor->x - 340 - 24, monitor->y - height - 110};
  return spec;
}

CloseOutcome main_close_outcome(bool technicians_inside, bool session_open, bool tray) {
  if (technicians_inside || session_open) return CloseOutcome::Minimize;
  if (tray) return CloseOutcome::Hide;
  return CloseOutcome::Close;
}

MainWindow::MainWindow(gui::Context& context, WindowOptions options)
    : options_(std::move(options)), last_ui_frame_(std::chrono::steady_clock::now()) {
  setup_fonts(context);
  if (options_.look)
    context.set_theme_preference(*options_.look == Look::Dark ? gui::ThemePreference::Dark
                                                              : gui::ThemePreference::Light);
  else
    context.set_theme_preference(gui::ThemePreference::System);
  brand_ = load_brand_pictures(context);
  if (auto icon = decode_brand_png(app_icon_png()))
    app_icon_ = std::make_shared<gui::Picture>(std::move(*icon));
}

std::string MainWindow::table_text(int) const {
  return {};
}

void MainWindow::logic(gui::Context&) {}

void MainWindow::header(gui::Ui& root, const Palette& p) {
  gui::PanelSpec spec;
  spec.side = gui::Side::Top;
  spec.min_size = 20;
  spec.frame.inner = {24, 24, 14, 14};
  spec.frame.fill = p.bg;
  gui::Rect r = root.panel(gui::id_of_name("cabecera"), spec, [&](gui::Ui& ui) {
    list_row(ui, {ui.available_size().x, 40}, gui::Layout::left_to_right(gui::Align::Center),
             [&](gui::Ui& row) {
               const BrandPicture& logo = root.dark() ? brand_[1] : brand_[0];
               gui::Rect at = row.allocate({30 * logo.aspect, 30});
               row.painter().image(logo.texture, at);
               gui::AccessEntry e;
               e.role = gui::AccessRole::Image;
               e.label = "Tarvix";
               e.rect = at;
               row.access(std::move(e));
             });
  });
  root.painter().line({r.min.x, r.max.y - 0.5f}, {r.max.x, r.max.y - 0.5f}, {1, p.border});
}

void MainWindow::footer(gui::Ui& root, const Palette& p) {
  gui::PanelSpec spec;
  spec.side = gui::Side::Bottom;
  spec.exact_size = 34;
  spec.frame.inner = {24, 24, 0, 0};
  spec.frame.fill = p.bg;
  gui::Rect r = root.panel(gui::id_of_name("pie"), spec, [&](gui::Ui& ui) {
    list_row(
        ui, {ui.available_size().x, 34}, gui::Layout::left_to_right(gui::Align::Center),
        [&](gui::Ui& row) {
          row.set_spacing_x(8);
          status_dot(row, 7, online_ ? p.focus : p.border_strong);
          row.label(styled_text(table_text(online_ ? 45 : 46), 12, Weight::Regular, p.text_muted));
          row.scope(gui::Layout::right_to_left(gui::Align::Center), [&](gui::Ui& right) {
            std::string version = table_text(47);
            version = version.empty() ? std::string(core::program_version)
                                      : fmt::format("{} {}", version, core::program_version);
            right.label(styled_text_owned(std::move(version), 12, Weight::Regular, p.text_muted));
          });
        });
  });
  root.painter().line({r.min.x, r.min.y + 0.5f}, {r.max.x, r.min.y + 0.5f}, {1, p.border});
}

void MainWindow::ui(gui::Context& context, gui::Ui& root) {
  last_ui_frame_ = std::chrono::steady_clock::now();
  monitor_size_ = context.monitor_size(context.root_viewport());
  const Palette& p = palette_for(context.dark());
  header(root, p);
  footer(root, p);

  gui::PanelSpec side;
  side.side = gui::Side::Left;
  side.exact_size = 400;
  side.frame.inner = {24, 24, 28, 28};
  side.frame.fill = p.bg;
  gui::Rect s = root.panel(gui::id_of_name("este-equipo"), side, [](gui::Ui&) {});
  root.painter().line({s.max.x - 0.5f, s.min.y}, {s.max.x - 0.5f, s.max.y}, {1, p.border});

  gui::Frame central;
  central.inner = {24, 12, 28, 0};
  central.fill = p.bg;
  root.frame(central, true, [](gui::Ui&) {});

  gui::Id main = context.root_viewport();
  if (!quitting_ && context.close_requested(main)) {
    switch (main_close_outcome(technicians_ > 0, sessions_ > 0, tray_)) {
      case CloseOutcome::Minimize:
        context.send_command(main, gui::ViewportCommand::cancel_close());
        context.send_command(main, gui::ViewportCommand::minimized(true));
        break;
      case CloseOutcome::Hide:
        hidden_ = true;
        context.send_command(main, gui::ViewportCommand::cancel_close());
        context.send_command(main, gui::ViewportCommand::visible(false));
        break;
      case CloseOutcome::Close:
        break;
    }
  }
}

std::expected<void, gui::RunFailure> run_window(const WindowOptions& options) {
  gui::RootViewport root;
  root.title = "Tarvix";
  root.app_id = "tarvix";
  if (auto icon = decode_brand_png(app_icon_png()))
    root.icon = std::make_shared<gui::Picture>(std::move(*icon));
  root.inner_size = {900, 620};
  root.min_inner_size = gui::Vec2{780, 460};
  // A tray start hides the window only where the service runs, which this build never has.
  root.visible = true;
  return gui::run_native("Tarvix", root, [&](gui::Context& context) {
    return std::make_unique<MainWindow>(context, options);
  });
}

}  // namespace tarvix::desktop::ui
