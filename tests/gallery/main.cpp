// A window with every widget of the program, in one theme, for the GUI tests: it can save its
// picture and end, or count its frames' times. Its accessibility list goes where
// TARVIX_ACCESIBILIDAD says.
//   tarvix_gallery [--tema claro|oscuro] [--foto ARCHIVO] [--medir N] [--ventanas] [--fuentes]
//                  [--muestra TEXTO]
// --ventanas adds a second window, a repaint asked from another thread and a timer;
// --fuentes says which families lack a letter outside Inter's subset, and ends;
// --muestra shows only that text, large, in each weight (for its picture).
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "desktop/gui/ui.hpp"
#include "desktop/script_png.hpp"
#include "desktop/ui/brand.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/widgets.hpp"

namespace {

using namespace tarvix::desktop;
using namespace tarvix::desktop::ui;
namespace gui = tarvix::desktop::gui;

// Draws a gallery of widgets in one window, with the frames driving everything: main turns the
// options into Args, gui::run_native builds the Gallery, and Gallery::ui then runs for each frame.
// The constructor sets fonts, theme and pictures, so they are ready before anything is drawn. ui
// counts frames and, by the options, takes the picture, reports times or fonts, and asks for the
// window to close. The window's state lives in members because the widgets are described anew each
// frame. The notifier thread shares only the atomic from_thread_ with the drawing code.
struct Args {
  bool dark = false;
  bool windows = false;
  bool fonts = false;
  std::string photo;
  std::string sample;
  int measure = 0;
};

struct Card {
  SessionPerson person;
};

class Gallery : public gui::App {
 public:
  Gallery(gui::Context& context, Args args) : args_(std::move(args)) {
    setup_fonts(context);
    context.set_theme_preference(args_.dark ? gui::ThemePreference::Dark
                                            : gui::ThemePreference::Light);
    brand_ = load_brand_pictures(context);
    if (args_.windows) {
      secondary_open_ = true;
      context.request_repaint_after(std::chrono::milliseconds(700));
      // The thread gets its own repaint handle and does not touch the context. It sets the flag
      // before asking for the repaint; the other way round, the frame it brings could be drawn
      // without the notice.
      notifier_ = std::jthread([this, repaint = context.repaint_handle()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        from_thread_ = true;
        repaint.request_repaint();
      });
    }
  }

  void check_fonts(gui::Context& context) {
    // Closing is only a command, so another frame may still come before the window goes; the flag
    // keeps the report to one line.
    if (reported_) return;
    reported_ = true;
    std::string missing;
    // Each weight is looked up separately, since a letter can be missing from just one.
    // FindGlyphNoFallback returns null for a missing letter, where FindGlyph would give a
    // substitute. The letter passes through glyph_alias before the cast: ImWchar has 16 bits
    // unless ImGui is built with wider ones, and U+1F600 alone would be cut to U+F600. A missing ñ
    // in the weight numbered 0 is reported as "0:U+00F1".
    for (Weight w : {Weight::Regular, Weight::Medium, Weight::Semibold, Weight::Bold})
      for (char32_t c : {U'ñ', U'€', U'→', U'Ж', U'λ', U'ș', U'ǅ', U'ŉ', U'Ӂ', U'ἀ', U'😀'})
        if (!gui::font_for(font_id(13, w))
                 ->FindGlyphNoFallback(static_cast<ImWchar>(gui::glyph_alias(c))))
          missing += fmt::format(" {}:U+{:04X}", static_cast<int>(w), static_cast<unsigned>(c));
    std::printf("fuentes:%s\n", missing.empty() ? " todas" : missing.c_str());
    // Output to a pipe is buffered, so the flush lets a reading test see the line before the
    // process ends.
    std::fflush(stdout);
    context.send_command(context.root_viewport(), gui::ViewportCommand::close());
  }

  void secondary(gui::Context& context, const Palette& p) {
    gui::ViewportSetup setup;
    setup.title = "Tarvix · Ventanita";
    setup.app_id = "tarvix";
    setup.inner_size = {300, 220};
    setup.resizable = false;
    context.show_viewport(gui::id_of_name("ventanita"), setup, [&](gui::Ui& ui) {
      gui::Frame frame;
      frame.inner = gui::Margins::same(12);
      frame.fill = p.bg;
      panel_content(ui, frame, [&](gui::Ui& inner) {
        inner.label(styled_text("Ventanita abierta", 14, Weight::Semibold, p.text));
        // Thirty rows of 13-point text need at least 390 units of height, so an area of 120 has
        // something to scroll.
        scroll_area_content(inner, gui::id_of_name("filas"), 120, [&](gui::Ui& rows) {
          for (int i = 1; i <= 30; ++i)
            rows.label(styled_text_owned(fmt::format("Fila {}", i), 13, Weight::Regular, p.text));
        });
      });
      // Clearing the flag stops ui() from calling this method from the next frame on. The main
      // window's text about this window was drawn earlier in the frame, so it also changes in the
      // next one.
      if (close_requested(context)) secondary_open_ = false;
    });
  }

  void ui(gui::Context& context, gui::Ui& root) override {
    auto now = std::chrono::steady_clock::now();
    // The first frame has no earlier one to measure from, so N intervals take N + 1 frames.
    if (frames_ > 0)
      intervals_.push_back(std::chrono::duration<double, std::milli>(now - last_).count());
    last_ = now;
    ++frames_;
    const Palette& p = palette_for(context.dark());
    // Returns before anything is drawn: this mode needs the loaded fonts, not the widgets.
    if (args_.fonts) return check_fonts(context);
    gui::Frame frame;
    frame.inner = gui::Margins::same(16);
    frame.fill = p.bg;
    panel_content(root, frame, [&](gui::Ui& ui) {
      if (!args_.sample.empty()) {
        for (Weight w : {Weight::Regular, Weight::Medium, Weight::Semibold, Weight::Bold})
          ui.label(styled_text(args_.sample, 40, w, p.text));
        // Leaves only the panel's callback; the picture and timing steps below still run, so
        // --muestra works together with --foto.
        return;
      }
      content(ui, p);
      if (!args_.windows) return;
      std::string events;
      if (from_thread_) events += "Aviso de otro hilo. ";
      // The limit equals the 700 ms delay asked for in the constructor. Change both together, or
      // the frame that the timer brings may come too early to show the text.
      if (context.time_seconds() >= 0.7) events += "Temporizador. ";
      events += secondary_open_ ? "Ventanita abierta" : "Ventanita cerrada";
      ui.label(styled_text_owned(std::move(events), 12, Weight::Regular, p.text_muted));
    });
    if (secondary_open_) secondary(context, p);
    // As the main window does with a tray: its close button hides it and the program goes on.
    if (args_.windows && context.close_requested(context.root_viewport())) {
      // The close has to be cancelled as well as the window hidden; hiding alone would leave the
      // close request standing.
      context.send_command(context.root_viewport(), gui::ViewportCommand::cancel_close());
      context.send_command(context.root_viewport(), gui::ViewportCommand::visible(false));
    }

    // The count was raised above, so this is the third frame, and the equality makes the request
    // go out once. Frames 1 and 2 ask for a repaint themselves, as without input nothing else need
    // bring the next frame.
    if (!args_.photo.empty() && frames_ == 3) {
      context.request_screenshot(
          context.root_viewport(), [this, &context](const gui::Screenshot& shot) {
            std::vector<std::uint8_t> rgba;
            rgba.reserve(shot.pixels.size() * 4);
            // Takes each pixel's bytes from the lowest up, giving the R, G, B, A order of the
            // buffer: 0xFF332211 becomes 11 22 33 FF.
            for (std::uint32_t c : shot.pixels)
              for (int s = 0; s < 32; s += 8) rgba.push_back(static_cast<std::uint8_t>(c >> s));
            auto written = write_png_file(args_.photo, shot.width, shot.height, rgba);
            if (!written) std::fprintf(stderr, "galería: %s\n", written.error().c_str());
            // Closes after a failed write too, so a run that waits for the picture ends either
            // way.
            context.send_command(context.root_viewport(), gui::ViewportCommand::close());
          });
    } else if (!args_.photo.empty() && frames_ < 3) {
      context.request_repaint();
    }
    if (args_.measure > 0) {
      if (static_cast<int>(intervals_.size()) >= args_.measure && !reported_) {
        reported_ = true;
        // Sorts a copy, so intervals_ keeps the order of the frames. With an even count the median
        // is the upper of the two middle values: for 4 intervals, index 2, the third. The list
        // cannot be empty here, as measure is at least 1.
        std::vector<double> sorted = intervals_;
        std::sort(sorted.begin(), sorted.end());
        std::printf("marcos: %zu, mediana %.3f ms\n", sorted.size(), sorted[sorted.size() / 2]);
        std::fflush(stdout);
        context.send_command(context.root_viewport(), gui::ViewportCommand::close());
      } else if (!reported_) {
        // Keeps the frames coming without pause until enough intervals are gathered; otherwise the
        // times would include waits for input.
        context.request_repaint();
      }
    }
  }

 private:
  void content(gui::Ui& ui, const Palette& p) {
    auto heading = [&](const char* text) {
      ui.label(styled_text(text, 15, Weight::Semibold, p.text));
    };
    auto row = [&](const std::function<void(gui::Ui&)>& fill) {
      ui.scope(gui::Layout::left_to_right(gui::Align::Center), fill);
    };
    heading("Botones");
    row([&](gui::Ui& r) {
      const std::pair<const char*, ButtonKind> kinds[] = {{"Conectar", ButtonKind::Primary},
                                                          {"Cancelar", ButtonKind::Outline},
                                                          {"Instalar", ButtonKind::AccentOutline},
                                                          {"Quitar", ButtonKind::Danger},
                                                          {"Más", ButtonKind::Ghost}};
      for (auto [text, kind] : kinds) {
        ButtonSetup setup;
        setup.text = text;
        setup.kind = kind;
        // Only the enabled primary button counts. The counter's label is drawn later in this
        // method, so it already includes a click from the same frame.
        if (icon_text_button(r, setup).clicked && kind == ButtonKind::Primary) ++clicks_;
      }
    });
    row([&](gui::Ui& r) {
      const std::pair<const char*, ButtonKind> kinds[] = {
          {"Entrar", ButtonKind::Primary},
          {"Volver", ButtonKind::Outline},
          {"Dar de alta", ButtonKind::AccentOutline},
          {"Borrar", ButtonKind::Danger},
          {"Ayuda", ButtonKind::Ghost}};
      for (auto [text, kind] : kinds) {
        ButtonSetup setup;
        setup.text = text;
        setup.kind = kind;
        // The same five kinds again, disabled; their result is ignored, so they cannot change the
        // counter.
        setup.enabled = false;
        icon_text_button(r, setup);
      }
    });
    row([&](gui::Ui& r) {
      // These setups are filled by position, so adding or moving a field in ButtonSetup shifts the
      // values here.
      ButtonSetup copy{Icon(ICON_COPY),     "Copiar",       32,   0,    13, 0,
                      ButtonKind::Outline, Weight::Medium, true, false};
      if (icon_text_button(r, copy).clicked) ui.context().set_clipboard_text("123 456 789");
      ButtonSetup out{Icon(ICON_SIGN_OUT), "Cerrar sesión", 32,   0,    13, 0,
                     ButtonKind::Ghost,   Weight::Regular, true, false};
      icon_text_button(r, out);
      ButtonSetup gear{Icon(ICON_GEAR),   "Ajustes",       36,   0,   14, 0,
                      ButtonKind::Ghost, Weight::Regular, true, true};
      icon_text_button(r, gear);
      icon_button(r, ICON_CLOSE, "Echar", 30, true);
      icon_button(r, ICON_ARROW_UP, "Subir", 30, false, p.accent_text);
    });
    heading("Campos");
    ui.scope(gui::Layout::top_down(), [&](gui::Ui& col) {
      col.set_spacing_y(8);
      // The fields edit members, because a local string would lose what was typed at the end of
      // the frame.
      text_field(col, number_, "Número del equipo", 44, 15, false);
      text_field(col, password_, "Contraseña", 40, 14, true);
    });
    heading("Personas");
    row([&](gui::Ui& r) {
      // The names cover two words, a single word, a first letter outside ASCII and an empty name,
      // which the avatar must also be able to draw.
      const std::pair<const char*, float> people[] = {
          {"Ana López", 40}, {"equipo", 40}, {"ñandú", 32}, {"", 28}};
      bool first = true;
      for (auto [name, size] : people) {
        gui::Rect at = r.allocate({size, size});
        initials_avatar(r.painter(), at, name, p, first);
        first = false;
      }
      status_dot(r, 8, p.focus);
      status_dot(r, 8, p.danger);
      status_dot(r, 8, p.border_strong);
      verified_badge(r, "Identidad verificada", p);
      gui::Rect star = r.allocate({20, 20});
      paint_star_icon(r.painter(), star, p.warning, 1.2f);
    });
    icon_row(ui, ICON_MONITOR, p.text_muted, [&](gui::Ui& c) {
      name_and_detail(c, {"Ana López", "Soporte Norte", true}, "tú", p);
    });
    const Card cards[] = {{{"Luis Pérez", "Oficina central", false}},
                          {{"Marta Ruiz", "Sucursal sur", false}}};
    card_list<Card>(ui, cards, p, [&](gui::Ui& c, const Card& card) {
      name_and_detail(c, card.person, "tú", p);
    });
    heading("Iconos");
    row([&](gui::Ui& r) {
      r.set_spacing_x(6);
      // Walks the program's own list, so an icon added there appears here without a change.
      for (const NamedIcon& icon : all_icons()) {
        gui::Rect at = r.allocate({18, 18});
        paint_svg_icon(r.painter(), at, icon.icon, p.text, 1.5f);
      }
    });
    row([&](gui::Ui& r) {
      r.set_spacing_x(16);
      // Picture 1 goes with the dark theme and picture 0 with the light one, while picture 2 is
      // shown in both. The address tells which is being drawn: picture 2 is 20 high, the others
      // 26. The width follows from the aspect, so an aspect of 4 at height 26 takes 104.
      for (const BrandPicture* picture : {ui.dark() ? &brand_[1] : &brand_[0], &brand_[2]}) {
        float h = picture == &brand_[2] ? 20.0f : 26.0f;
        gui::Rect at = r.allocate({h * picture->aspect, h});
        r.painter().image(picture->texture, at);
      }
      r.label(styled_text_owned(fmt::format("Pulsaciones: {}", clicks_), 12, Weight::Regular,
                                p.text_muted));
      // Letters outside Inter's subset come from the fallback font.
      r.label(styled_text("Привет, λ", 13, Weight::Medium, p.text));
    });
  }

  Args args_;
  std::array<BrandPicture, 3> brand_;
  bool secondary_open_ = false;
  std::atomic<bool> from_thread_ = false;
  // Must stay declared after from_thread_: members are destroyed in reverse order, and the
  // jthread's destructor joins, so the flag outlives the thread that writes it. The thread does
  // not watch its stop token, so closing in the first 300 ms waits for its sleep to end.
  std::jthread notifier_;
  int clicks_ = 0;
  // Shared by the font and timing reports; they cannot compete for it, as the font mode returns
  // from ui() before the timing step.
  bool reported_ = false;
  std::string number_;
  std::string password_;
  int frames_ = 0;
  std::chrono::steady_clock::time_point last_;
  std::vector<double> intervals_;
};

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that takes a value uses up the next argument. If it comes last, without one, it
    // matches no branch and is skipped, just like an unknown option. For the theme, a value other
    // than "oscuro" means light.
    if (a == "--tema" && i + 1 < argc)
      args.dark = std::string(argv[++i]) == "oscuro";
    else if (a == "--foto" && i + 1 < argc)
      args.photo = argv[++i];
    else if (a == "--medir" && i + 1 < argc)
      args.measure = std::stoi(argv[++i]);
    else if (a == "--ventanas")
      args.windows = true;
    else if (a == "--fuentes")
      args.fonts = true;
    else if (a == "--muestra" && i + 1 < argc)
      args.sample = argv[++i];
  }
  gui::RootViewport root;
  root.title = args.dark ? "Galería oscura" : "Galería clara";
  root.app_id = "tarvix";
  root.inner_size = {720, 600};
  auto ran = gui::run_native("Galería", root, [&](gui::Context& context) {
    return std::make_unique<Gallery>(context, args);
  });
  // An error from run_native gives exit code 1, so a test can tell it from a window that ran and
  // closed.
  if (!ran) {
    std::fprintf(stderr, "galería: %s\n", ran.error().message.c_str());
    return 1;
  }
  return 0;
}
