// The widget gallery in a real window under Xvfb: its pictures against golden files, and its
// accessibility list while a real pointer (xdotool) hovers, presses and clicks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "tests/support/capture_xvfb.hpp"
#include "tests/support/child.hpp"
#include "tests/support/gui_window.hpp"
#include "tests/support/paths_picture.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

TEST(GalleryPictures, BothThemesMatchTheirGoldenPictures) {
  XvfbDisplay display(1280, 800);
  TempDir dir;
  for (const char* theme : {"claro", "oscuro"}) {
    auto photo = dir / fmt::format("galeria-{}.png", theme);
    auto ran =
        run({test_program("tarvix_gallery"), "--tema", theme, "--foto", photo.string()}, 60s);
    ASSERT_EQ(ran.status, 0) << theme;
    auto picture = decode_png(read_file(photo));
    ASSERT_TRUE(picture) << theme;
    EXPECT_EQ(picture->width, 720u);
    EXPECT_EQ(picture->height, 600u);
    EXPECT_EQ(check_golden(photo, fmt::format("tests/gui/golden/galeria-{}.png", theme)), "");
  }
}

struct RunningGallery {
  TempDir dir;
  std::filesystem::path access = dir / "accesibilidad.json";
  Child child;
  unsigned long window = 0;
  explicit RunningGallery(const char* theme) {
    Child::Options options;
    options.env["TARVIX_ACCESIBILIDAD"] = access.string();
    options.stderr_file = dir / "galeria.err";
    child = Child({test_program("tarvix_gallery"), "--tema", theme}, options);
  }
  std::optional<Widget> wait(const std::string& label,
                             const std::function<bool(const Widget&)>& ok) {
    return wait_widget(access, "Galería clara", label, ok);
  }
  void point_at(const Widget& w) { pointer_to(window, w.x + w.width / 2, w.y + w.height / 2); }
};

TEST(GalleryPointer, HoverPressAndClickComeFromTheRealPointer) {
  XvfbDisplay display(1280, 800);
  RunningGallery g("claro");
  auto button = g.wait("Conectar", [](const Widget&) { return true; });
  ASSERT_TRUE(button) << read_file(g.dir / "galeria.err");
  // Rectangles are in points of the window: the panel's margin is 16.
  EXPECT_EQ(button->role, "button");
  EXPECT_EQ(button->x, 16);
  EXPECT_EQ(button->height, 36);
  EXPECT_TRUE(button->enabled);
  EXPECT_FALSE(button->hovered);
  g.window = find_window("Galería clara");
  ASSERT_NE(g.window, 0u);

  g.point_at(*button);
  EXPECT_TRUE(g.wait("Conectar", [](const Widget& w) { return w.hovered && !w.pressed; }));
  xdotool({"mousedown", "1"});
  EXPECT_TRUE(g.wait("Conectar", [](const Widget& w) { return w.pressed; }));
  xdotool({"mouseup", "1"});
  EXPECT_TRUE(g.wait("Pulsaciones: 1", [](const Widget&) { return true; }));
  EXPECT_TRUE(g.wait("Conectar", [](const Widget& w) { return w.hovered && !w.pressed; }));
  // A press and release sent at once are both seen: the click counts.
  xdotool({"click", "1"});
  EXPECT_TRUE(g.wait("Pulsaciones: 2", [](const Widget&) { return true; }));

  // The keyboard moves the focus (with its ring) to the next button, and back; Space presses.
  xdotool({"key", "Right"});
  EXPECT_TRUE(g.wait("Cancelar", [](const Widget& w) { return w.focused; }));
  xdotool({"key", "Left"});
  EXPECT_TRUE(g.wait("Conectar", [](const Widget& w) { return w.focused; }));
  xdotool({"key", "space"});
  EXPECT_TRUE(g.wait("Pulsaciones: 3", [](const Widget&) { return true; }));

  // A disabled button shows hovering but is never pressed.
  auto disabled = g.wait("Entrar", [](const Widget& w) { return !w.enabled; });
  ASSERT_TRUE(disabled);
  g.point_at(*disabled);
  EXPECT_TRUE(g.wait("Entrar", [](const Widget& w) { return w.hovered; }));
  xdotool({"mousedown", "1"});
  std::this_thread::sleep_for(300ms);
  auto held = g.wait("Entrar", [](const Widget& w) { return w.hovered; });
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->pressed);
  EXPECT_FALSE(held->enabled);
  xdotool({"mouseup", "1"});

  // A button whose text is only its tooltip is still labelled by it, and shows it on hover.
  auto gear = g.wait("Ajustes", [](const Widget& w) { return w.role == "button"; });
  ASSERT_TRUE(gear);
  EXPECT_EQ(gear->width, 36);
  EXPECT_EQ(gear->height, 36);
  g.point_at(*gear);
  EXPECT_TRUE(g.wait("Ajustes", [](const Widget& w) { return w.role == "tooltip"; }));

  // The copy button puts its text on the system clipboard, where another program reads it.
  auto copy = g.wait("Copiar", [](const Widget&) { return true; });
  ASSERT_TRUE(copy);
  g.point_at(*copy);
  ASSERT_TRUE(g.wait("Copiar", [](const Widget& w) { return w.hovered; }));
  xdotool({"click", "1"});
  std::string pasted;
  EXPECT_TRUE(wait_until(
      [&] {
        pasted = run({"xclip", "-selection", "clipboard", "-o"}, 3s).out;
        return pasted == "123 456 789";
      },
      10s))
      << pasted;
}

TEST(GalleryFonts, LettersOutsideTheSubsetFallBackInEveryWeight) {
  XvfbDisplay display(1280, 800);
  auto ran = run({test_program("tarvix_gallery"), "--fuentes"}, 30s);
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "fuentes: todas\n");
}

TEST(GalleryFonts, EmojiAndLettersBeyondTheSubsetAreDrawnNotAsQuestionMarks) {
  XvfbDisplay display(1280, 800);
  TempDir dir;
  auto picture_of = [&](const std::string& name, const std::string& text) {
    auto photo = dir / (name + ".png");
    auto ran =
        run({test_program("tarvix_gallery"), "--muestra", text, "--foto", photo.string()}, 60s);
    EXPECT_EQ(ran.status, 0) << name;
    return photo;
  };
  // A letter no font has is drawn as the question mark; a blank draws nothing. Four lines of one
  // letter ink some 600 of the window's 432 000 pixels.
  const auto question = picture_of("pregunta", "?");
  const auto blank = picture_of("blanco", " ");
  const struct {
    const char* name;
    const char* text;
  } letters[] = {{"emoji", "😀"}, {"s-coma", "ș"}, {"t-coma", "ț"}, {"dz", "ǅ"}, {"que", "?"}};
  for (const auto& letter : letters) {
    const auto photo = picture_of(letter.name, letter.text);
    for (const auto& other : {question, blank}) {
      if (other == question && std::string_view(letter.text) == "?") continue;
      auto d = compare_png(photo, other);
      ASSERT_TRUE(d) << letter.name;
      EXPECT_GT(d->share_far, 0.0005) << letter.name << " against " << other.filename();
    }
  }
}

TEST(GalleryWindows, SecondWindowRepaintsFromAThreadAndATimerScrollingAndClosing) {
  XvfbDisplay display(1280, 800);
  TempDir dir;
  Child::Options options;
  options.env["TARVIX_ACCESIBILIDAD"] = (dir / "acc.json").string();
  options.stderr_file = dir / "galeria.err";
  Child gallery({test_program("tarvix_gallery"), "--ventanas"}, options);
  auto access = dir / "acc.json";
  auto small = find_window("Tarvix · Ventanita");
  ASSERT_NE(small, 0u) << read_file(dir / "galeria.err");
  // Nothing touches the window: the thread's request and the timer alone bring these frames.
  EXPECT_TRUE(wait_widget(access, "Galería clara",
                          "Aviso de otro hilo. Temporizador. Ventanita abierta",
                          [](const Widget&) { return true; }));
  auto first =
      wait_widget(access, "Tarvix · Ventanita", "Fila 1", [](const Widget&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->x, 12);
  // The wheel over the scroll area moves its rows up.
  pointer_to(small, 150, 120);
  for (int i = 0; i < 3; ++i) xdotool({"click", "5"});
  auto scrolled = wait_widget(access, "Tarvix · Ventanita", "Fila 1",
                              [&](const Widget& w) { return w.y < first->y - 10; });
  EXPECT_TRUE(scrolled);
  // Its close button is seen by the gallery, which stops showing it: the window goes.
  ask_to_close(small);
  EXPECT_TRUE(wait_widget(access, "Galería clara",
                          "Aviso de otro hilo. Temporizador. Ventanita cerrada",
                          [](const Widget&) { return true; }));
  EXPECT_TRUE(wait_until(
      [] {
        return xdotool({"search", "--onlyvisible", "--name", "Ventanita"}).empty();
      },
      10s));
  EXPECT_TRUE(gallery.running());
  // The main window's close request, cancelled and turned into hiding: the window goes, the
  // program stays.
  auto main = find_window("Galería clara");
  ASSERT_NE(main, 0u);
  ask_to_close(main);
  EXPECT_TRUE(wait_until(
      [] {
        return xdotool({"search", "--onlyvisible", "--name", "^Galería clara$"}).empty();
      },
      10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(gallery.running());
}

TEST(GalleryPointer, TextFieldsTakeTypedTextAndHidePasswords) {
  XvfbDisplay display(1280, 800);
  RunningGallery g("claro");
  auto number = g.wait("Número del equipo", [](const Widget&) { return true; });
  ASSERT_TRUE(number) << read_file(g.dir / "galeria.err");
  EXPECT_EQ(number->role, "text_field");
  g.window = find_window("Galería clara");
  ASSERT_NE(g.window, 0u);
  g.point_at(*number);
  xdotool({"click", "1"});
  EXPECT_TRUE(g.wait("Número del equipo", [](const Widget& w) { return w.focused; }))
      << read_file(g.dir / "galeria.err");
  xdotool({"type", "--delay", "30", "123 456"});
  EXPECT_TRUE(g.wait("Número del equipo", [](const Widget& w) { return w.value == "123 456"; }));

  auto password = g.wait("Contraseña", [](const Widget&) { return true; });
  ASSERT_TRUE(password);
  g.point_at(*password);
  xdotool({"click", "1"});
  EXPECT_TRUE(g.wait("Contraseña", [](const Widget& w) { return w.focused; }));
  xdotool({"type", "--delay", "30", "ñu1"});
  auto typed = g.wait("Contraseña", [](const Widget& w) { return w.value == "•••"; });
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->value, "•••");
  EXPECT_TRUE(g.wait("Número del equipo", [](const Widget& w) { return !w.focused; }));
}

}  // namespace
}  // namespace tarvix::testing
