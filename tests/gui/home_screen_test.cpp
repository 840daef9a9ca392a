// The home screen of a mock-up driven by the real pointer and keys: the copy button and the
// clipboard, and the known computers' star, tabs, rename (Enter saves, Escape does not) and
// removal from the row's menu, read back from the screen and from the store's file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "tests/support/capture_xvfb.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/gui_picture.hpp"
#include "tests/support/gui_window.hpp"
#include "tests/support/paths_picture.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

class HomeScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    Child::Options o;
    o.env["TARVIX_ACCESIBILIDAD"] = access_.string();
    // The mock-up's store lives in the temporary folder: this test's own.
    o.env["TMPDIR"] = dir_.path().string();
    o.stderr_file = dir_ / "err.txt";
    window_ = Child({tarvix_program(), "--datos", (dir_ / "datos").string(), "--maqueta",
                     "principal", "--idioma", "es"},
                    o);
    // The first frame may take a while on a loaded machine.
    ASSERT_TRUE(widget("238 532 858", 40s)) << read_file(dir_ / "err.txt");
    id_ = find_window("Tarvix");
    ASSERT_NE(id_, 0u);
  }
  std::optional<Widget> widget(const std::string& label, std::chrono::milliseconds limit = 15s) {
    return wait_widget(
        access_, "Tarvix", label, [](const Widget&) { return true; }, limit);
  }
  bool gone(const std::string& label) {
    return wait_until([&] { return !widget(label, 0ms); }, 5s);
  }
  void press(const Widget& w, const char* button = "1") {
    pointer_to(id_, w.x + w.width / 2, w.y + w.height / 2);
    xdotool({"click", button});
  }
  // The widget with that label on the same row as a computer's title.
  std::optional<Widget> on_row(const std::string& title, const std::string& label) {
    auto t = widget(title);
    if (!t) return std::nullopt;
    for (const WindowWidgets& w : read_access(access_))
      if (w.title == "Tarvix")
        for (const Widget& x : w.widgets)
          if (x.label == label && x.y <= t->y + t->height && x.y + x.height >= t->y) return x;
    return std::nullopt;
  }
  // Waits until the row's name is in a text field, then lets the field take the focus.
  bool editing(const std::string& name) {
    bool shown = wait_until(
        [&] {
          for (const WindowWidgets& w : read_access(access_))
            if (w.title == "Tarvix")
              for (const Widget& x : w.widgets)
                if (x.role == "text_field" && x.value == name) return true;
          return false;
        },
        5s);
    std::this_thread::sleep_for(300ms);
    return shown;
  }
  std::string store() const { return read_file(dir_ / "tarvix-maqueta" / "equipos.json"); }
  void menu_choice(const std::string& title, const std::string& choice) {
    auto t = widget(title);
    ASSERT_TRUE(t);
    press(*t, "3");
    auto item = widget(choice, 5s);
    ASSERT_TRUE(item) << choice;
    press(*item);
  }

  XvfbDisplay display_{1280, 800};
  TempDir dir_;
  std::filesystem::path access_ = dir_ / "acc.json";
  Child window_;
  unsigned long id_ = 0;
};

TEST_F(HomeScreen, CopyPutsTheGroupedNumberOnTheClipboardForAMoment) {
  auto copy = widget("Copiar");
  ASSERT_TRUE(copy);
  press(*copy);
  ASSERT_TRUE(widget("Copiado", 3s));
  EXPECT_EQ(run({"xclip", "-o", "-selection", "clipboard"}, 5s).out, "238 532 858");
  EXPECT_TRUE(widget("Copiar", 3s)) << "back by itself after a second and a half";
}

TEST_F(HomeScreen, KnownComputersStarRenameAndRemove) {
  // Starred on "Recientes", it shows on "Favoritos".
  auto star = on_row("PC de administración", "Añadir a favoritos");
  ASSERT_TRUE(star);
  press(*star);
  ASSERT_TRUE(wait_until(
      [&] { return on_row("PC de administración", "Quitar de favoritos").has_value(); }, 5s));
  EXPECT_NE(store().find("\"favourite\": true"), std::string::npos);
  auto favourites = widget("Favoritos");
  ASSERT_TRUE(favourites);
  press(*favourites);
  EXPECT_TRUE(gone("Portátil de comercial"));
  EXPECT_TRUE(widget("PC de administración", 5s));
  auto recent = widget("Recientes");
  ASSERT_TRUE(recent);
  press(*recent);
  ASSERT_TRUE(widget("Portátil de comercial", 5s));

  // Rename: Enter saves the trimmed name; Escape leaves it.
  menu_choice("PC de administración", "Cambiar nombre");
  ASSERT_TRUE(editing("PC de administración"));
  xdotool({"key", "ctrl+a", "BackSpace"});
  xdotool({"type", "--delay", "20", "  Caja 2  "});
  xdotool({"key", "Return"});
  ASSERT_TRUE(widget("Caja 2", 5s)) << "renamed";
  EXPECT_NE(store().find("\"name\": \"Caja 2\""), std::string::npos) << store();
  menu_choice("Caja 2", "Cambiar nombre");
  ASSERT_TRUE(editing("Caja 2")) << read_file(access_);
  xdotool({"type", "--delay", "20", "xyz"});
  xdotool({"key", "Escape"});
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(widget("Caja 2", 2s));
  EXPECT_EQ(store().find("xyz"), std::string::npos);

  // Removal from the menu.
  menu_choice("Equipo de recepción", "Quitar de la lista");
  EXPECT_TRUE(gone("Equipo de recepción"));
  EXPECT_EQ(store().find("419660075"), std::string::npos);
}

TEST_F(HomeScreen, AChoiceInTheSettingsMenuShowsWithThePointerStill) {
  const std::pair<std::string, std::string> steps[] = {{"Ajustes", "English"},
                                                        {"Settings", "Español"}};
  for (const auto& [gear, choice] : steps) {
    ASSERT_EQ(click_widget(access_, "Tarvix", gear), "");
    ASSERT_EQ(click_widget(access_, "Tarvix", choice), "");
    // Nothing moves after the click: the menu is gone and the whole window speaks the choice.
    std::string tab = choice == "English" ? "Recent" : "Recientes";
    EXPECT_TRUE(wait_until(
        [&] {
          return shows_labels(access_, "Tarvix", {tab}) &&
                 !shows_labels(access_, "Tarvix", {"Idioma"}) &&
                 !shows_labels(access_, "Tarvix", {"Language"});
        },
        5s))
        << choice << ": " << describe_access(access_);
  }
}

// Whether the window's picture shows the focus ring (the light theme's focus colour) just
// left of the widget, at its middle height.
bool ring_left_of(unsigned long window, const Widget& w, const std::filesystem::path& png) {
  if (!save_window_png(window, png).empty()) return false;
  auto picture = decode_png(read_file(png));
  if (!picture) return false;
  const int y = static_cast<int>(w.y + w.height / 2);
  for (int dx = 2; dx <= 4; ++dx) {
    const int x = static_cast<int>(w.x) - dx;
    const std::size_t at = (static_cast<std::size_t>(y) * picture->width + x) * 4;
    const auto* px = &picture->rgba[at];
    if (px[0] < 90 && px[1] > 140 && px[2] > 140) return true;
  }
  return false;
}

TEST_F(HomeScreen, TabAndShiftTabGoThroughEveryWidgetInReadingOrder) {
  xdotool({"windowfocus", "--sync", std::to_string(id_)});
  // Header from the left, the side panel down, the list area: buttons and the field alike.
  const std::vector<std::string> order{"Lucía Martín",
                                       "Ajustes",
                                       "Copiar",
                                       "Conectar",
                                       "Número de 9 cifras",
                                       "Instalar",
                                       "Instalar para acceso sin aceptar…",
                                       "Recientes",
                                       "Favoritos",
                                       "Equipos",
                                       "Conectar",
                                       "Quitar de favoritos"};
  std::vector<std::string> forth = tab_through(access_, "Tarvix", 3, false);
  // Read with the pointer still: the focused button shows the ring.
  auto copy = focused_widget(access_, "Tarvix");
  ASSERT_TRUE(copy && copy->label == "Copiar") << describe_access(access_);
  EXPECT_TRUE(ring_left_of(id_, *copy, dir_ / "anillo.png"));
  auto more = tab_through(access_, "Tarvix", static_cast<int>(order.size()) - 3, false);
  forth.insert(forth.end(), more.begin(), more.end());
  EXPECT_EQ(forth, order);
  // Shift+Tab goes back the same way.
  std::vector<std::string> back = tab_through(access_, "Tarvix", 3, true);
  EXPECT_EQ(back, (std::vector<std::string>{"Conectar", "Equipos", "Favoritos"}));
}

TEST_F(HomeScreen, ARowMenuOpenedAtTheRightEdgeStaysInsideTheWindow) {
  auto title = widget("Servidor del almacén");
  ASSERT_TRUE(title);
  // Secondary click on the row, a few points from the window's right edge (900 wide).
  pointer_to(id_, 880, title->y + title->height / 2);
  xdotool({"click", "3"});
  const std::string items[] = {"Cambiar nombre", "Quitar de favoritos", "Quitar de la lista"};
  std::string why;
  EXPECT_TRUE(wait_until(
      [&] {
        why.clear();
        for (const std::string& label : items) {
          auto w = widget(label, 0ms);
          if (!w) why += "no " + label + "; ";
          else if (w->x < 0 || w->x + w->width > 900)
            why += fmt::format("{} from {} to {}; ", label, w->x, w->x + w->width);
        }
        return why.empty();
      },
      5s))
      << why;
}

TEST(HomeScreenEdges, ATooltipAtTheRightEdgeStaysInsideTheWindow) {
  XvfbDisplay display(1280, 800);
  TempDir dir;
  auto access = dir / "acc.json";
  Child::Options o;
  o.env["TARVIX_ACCESIBILIDAD"] = access.string();
  o.env["TMPDIR"] = dir.path().string();
  o.stderr_file = dir / "err.txt";
  Child window({tarvix_program(), "--datos", (dir / "datos").string(), "--maqueta", "equipos",
                "--idioma", "es"},
               o);
  auto any = [](const Widget&) { return true; };
  auto row = wait_widget(access, "Tarvix", "Terminal del almacén", any, 40s);
  ASSERT_TRUE(row) << read_file(dir / "err.txt");
  auto id = find_window("Tarvix");
  ASSERT_NE(id, 0u);
  // The offline computer's "Conectar" is off; its tooltip says why, from the pointer a few
  // points from the window's right edge (900 wide).
  std::optional<Widget> off;
  for (const WindowWidgets& w : read_access(access))
    if (w.title == "Tarvix")
      for (const Widget& x : w.widgets)
        if (x.label == "Conectar" && x.y <= row->y + row->height && x.y + x.height >= row->y)
          off = x;
  ASSERT_TRUE(off) << describe_access(access);
  pointer_to(id, off->x + off->width - 4, off->y + off->height / 2);
  auto tip = wait_widget(
      access, "Tarvix", "El equipo no está conectado al servidor",
      [](const Widget& w) { return w.role == "tooltip"; }, 5s);
  ASSERT_TRUE(tip) << describe_access(access);
  EXPECT_GE(tip->x, 0);
  EXPECT_LE(tip->x + tip->width, 900) << tip->x << " " << tip->width;
  EXPECT_GT(tip->width, off->width) << "the tooltip's own place, not the button's";
}

}  // namespace
}  // namespace tarvix::testing
