// Session windows under Xvfb over an invented session: their pictures in both looks against
// golden files with their accessibility lists, and what the real pointer, keys, drops and
// clicks on the toolbar make the window hand to its viewer session.
#include <gtest/gtest.h>

// Before X11's headers, whose macros clash with its names.
#include "proto/control.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/capture_xvfb.hpp"
#include "tests/support/child.hpp"
#include "tests/support/gui_window.hpp"
#include "tests/support/paths_picture.hpp"
#include "tests/support/x_drop.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTitle = "Recepción · 123 456 789";

// tarvix_sessionwin over an invented session in a phase; what the window hands to the session
// is in its standard output, one line each.
struct InventedWindow {
  TempDir dir;
  std::filesystem::path access = dir / "accesibilidad.json";
  std::filesystem::path out = dir / "ventana.out";
  Child child;
  unsigned long window = 0;

  // With a look, the window saves its picture to foto.png after 1.5 s and ends.
  explicit InventedWindow(const std::string& phase, const std::string& look = "",
                          std::vector<std::string> extra = {}) {
    Child::Options o;
    o.env["TARVIX_ACCESIBILIDAD"] = access.string();
    o.env["XDG_VIDEOS_DIR"] = (dir / "Vídeos").string();
    o.env["HOME"] = dir.path().string();
    o.stdout_file = out;
    o.stderr_file = dir / "ventana.err";
    std::vector<std::string> argv{test_program("tarvix_sessionwin"), "--maqueta-sesion", phase,
                                  "--datos", (dir / "datos").string()};
    if (!look.empty())
      argv.insert(argv.end(), {"--tema", look, "--foto-tras", "1.5", "--foto-ventana",
                               (dir / "foto.png").string()});
    argv.insert(argv.end(), extra.begin(), extra.end());
    child = Child(argv, o);
  }
  // Waits for the window and its first settled frames.
  bool open(const std::string& label = "Desconectar") {
    window = find_window(kTitle);
    return window != 0 && widget(label).has_value();
  }
  std::string said() const { return read_file(out); }
  bool says(const std::string& line, std::chrono::milliseconds limit = 10s) const {
    return wait_until([&] { return said().find(line + "\n") != std::string::npos; }, limit);
  }
  std::size_t count(const std::string& line) const {
    std::string text = said();
    std::size_t n = 0;
    for (auto at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1)) ++n;
    return n;
  }
  std::optional<Widget> widget(const std::string& label, const std::string& title = kTitle,
                               const std::string& role = "") {
    return wait_widget(access, title, label,
                       [&](const Widget& w) { return role.empty() || w.role == role; });
  }
  // Clicks the middle of a widget.
  bool click(const std::string& label, const std::string& title = kTitle, const std::string& role = "") {
    auto w = widget(label, title, role);
    if (!w) return false;
    unsigned long win = title == kTitle ? window : find_window(title);
    pointer_to(win, w->x + w->width / 2, w->y + w->height / 2);
    wait_widget(access, title, label, [](const Widget& x) { return x.hovered; }, 3s);
    xdotool({"click", "1"});
    return true;
  }
  void focus() { xdotool({"windowfocus", "--sync", std::to_string(window)}); }
  // Focuses the window and waits for its keyboard grab: the Super key then comes to it.
  bool grabbed() {
    focus();
    return wait_until([&] {
      xdotool({"key", "super"});
      return says(fmt::format("envia: Key {{ vk: 91, down: false }}"), 300ms);
    }, 10s);
  }
  std::string err() const { return read_file(dir / "ventana.err"); }
};

std::string key_line(int vk, bool down) {
  return fmt::format("envia: Key {{ vk: {}, down: {} }}", vk, down);
}

// The move to a pixel of the invented 800 × 600 screen, as the window hands it on.
std::string move_line(int x, int y) {
  return "envia: " + proto::debug_text(proto::ToHost{proto::to_host::MouseMove{
                         static_cast<float>(x / 799.0), static_cast<float>(y / 599.0)}});
}

std::optional<Widget> find_widget(const std::vector<WindowWidgets>& lists, const std::string& title,
                                  const std::string& role, const std::string& label) {
  for (const auto& w : lists)
    if (w.title == title)
      for (const auto& x : w.widgets)
        if (x.role == role && x.label == label) return x;
  return std::nullopt;
}

bool has_widget(const std::vector<WindowWidgets>& lists, const std::string& title,
                const std::string& role, const std::string& label) {
  return find_widget(lists, title, role, label).has_value();
}

TEST(SessionWindowPictures, ConnectedReconnectingAndEndedInBothLooks) {
  XvfbDisplay display(1280, 1024);
  // The pointer away from the windows, which all open at the top left.
  xdotool({"mousemove", "1270", "1010"});
  struct Shot {
    std::string phase, look;
    std::unique_ptr<InventedWindow> window;
  };
  std::vector<Shot> shots;
  for (const char* look : {"claro", "oscuro"})
    for (const char* phase : {"conectado", "reconectando", "terminado"})
      shots.push_back({phase, look, std::make_unique<InventedWindow>(phase, look)});
  for (Shot& s : shots) {
    InventedWindow& w = *s.window;
    ASSERT_EQ(w.child.wait(30s), 0) << w.err();
    auto photo = w.dir / "foto.png";
    auto picture = decode_png(read_file(photo));
    ASSERT_TRUE(picture) << s.phase << " " << s.look;
    // 800 × 600 at 100 % opens at 1000 × 648.
    EXPECT_EQ(picture->width, 1000u);
    EXPECT_EQ(picture->height, 648u);
    EXPECT_EQ(check_golden(photo, fmt::format("tests/session/golden/sesion-{}-{}.png", s.phase, s.look)), "");
    auto lists = read_access(w.access);
    EXPECT_TRUE(has_widget(lists, kTitle, "label", "Recepción")) << s.phase;
    EXPECT_TRUE(has_widget(lists, kTitle, "button", "Pantalla completa")) << s.phase;
    if (s.phase == "conectado") {
      for (const char* label : {"Desconectar", "Monitor 1", "Monitor 2", "Ctrl+Alt+Supr", "Portapapeles",
                                "Archivos", "Calidad", "Grabar", "Oír el sonido del equipo",
                                "Reiniciar el equipo", "2 técnicos"})
        EXPECT_TRUE(has_widget(lists, kTitle, "button", label)) << label;
      EXPECT_TRUE(has_widget(lists, kTitle, "image", "remoto"));
      EXPECT_TRUE(has_widget(lists, kTitle, "label", "Directa, en la red local · 12 ms"));
      // After the name lines: a gap of 6, the 1-point divider and a gap of 4 up to the
      // monitor selector, whose buttons follow its margin of 3 and its 28-point icon 2 apart;
      // after it a gap of 2.
      auto name = find_widget(lists, kTitle, "label", "Directa, en la red local · 12 ms");
      auto first = find_widget(lists, kTitle, "button", "Monitor 1");
      auto second = find_widget(lists, kTitle, "button", "Monitor 2");
      auto keys = find_widget(lists, kTitle, "button", "Ctrl+Alt+Supr");
      ASSERT_TRUE(name && first && second && keys);
      EXPECT_NEAR(first->x - (name->x + name->width), 6 + 1 + 4 + 3 + 28 + 2, 0.6) << s.look;
      EXPECT_NEAR(keys->x - (second->x + second->width), 3 + 2, 0.6) << s.look;
    }
    if (s.phase == "reconectando") {
      EXPECT_TRUE(has_widget(lists, kTitle, "label", "Conexión perdida. Volviendo a conectar…"));
      EXPECT_FALSE(has_widget(lists, kTitle, "button", "Grabar"));
    }
    if (s.phase == "terminado") {
      EXPECT_TRUE(has_widget(lists, kTitle, "label", "Se ha perdido la conexión."));
      EXPECT_TRUE(has_widget(lists, kTitle, "label", "Recepción · 123 456 789"));
      EXPECT_TRUE(has_widget(lists, kTitle, "button", "Cerrar"));
      EXPECT_TRUE(has_widget(lists, kTitle, "button", "Volver a intentar"));
      EXPECT_FALSE(has_widget(lists, kTitle, "image", "remoto"));
    }
  }
}

// A desktop's own shortcuts, as a window manager takes them: passive grabs of the Super key
// and Alt+Tab on the root window, and what reached them.
class DesktopShortcuts {
 public:
  DesktopShortcuts() : d_(XOpenDisplay(nullptr)) {
    Window root = DefaultRootWindow(d_);
    XGrabKey(d_, XKeysymToKeycode(d_, XK_Super_L), AnyModifier, root, True, GrabModeAsync, GrabModeAsync);
    XGrabKey(d_, XKeysymToKeycode(d_, XK_Tab), Mod1Mask, root, True, GrabModeAsync, GrabModeAsync);
    XSync(d_, False);
  }
  ~DesktopShortcuts() { XCloseDisplay(d_); }
  // The keys pressed into the grabs so far.
  std::vector<KeySym> taken() {
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == KeyPress) taken_.push_back(XLookupKeysym(&e.xkey, 0));
    }
    return taken_;
  }

 private:
  Display* d_;
  std::vector<KeySym> taken_;
};

TEST(SessionWindowGrab, SystemShortcutsGoToTheWindowOnlyWhileItHasTheFocus) {
  XvfbDisplay display(1280, 1024);
  DesktopShortcuts desktop;
  InventedWindow w("conectado");
  ASSERT_TRUE(w.open()) << w.err();
  // The grab is taken by the first frame with the focus.
  ASSERT_TRUE(w.grabbed()) << w.said();
  xdotool({"key", "alt+Tab"});
  EXPECT_TRUE(w.says(key_line(9, true))) << w.said();
  EXPECT_TRUE(w.says(key_line(9, false)));
  EXPECT_TRUE(desktop.taken().empty());
  // A held key goes up on the remote computer when the window loses the focus, and from then
  // on the desktop has its shortcuts again.
  xdotool({"keydown", "Shift_L"});
  EXPECT_TRUE(w.says(key_line(160, true)));
  TestWindow other(1100, 800, 120, 120);
  other.focus();
  EXPECT_TRUE(w.says(key_line(160, false))) << w.said();
  xdotool({"keyup", "Shift_L"});
  // Let go of once: the window system's own release at the focus loss adds nothing.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w.count(key_line(160, false)), 1u) << w.said();
  std::size_t supers = w.count(key_line(91, true));
  xdotool({"key", "super"});
  xdotool({"key", "alt+Tab"});
  EXPECT_TRUE(wait_until([&] { return desktop.taken().size() >= 2; }, 5s));
  EXPECT_EQ(desktop.taken(), (std::vector<KeySym>{XK_Super_L, XK_Tab}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w.count(key_line(91, true)), supers);
}

// The keys the window sent, one "vk+" or "vk-" each, from a point of its output on.
std::vector<std::string> keys_sent(const std::string& said, std::size_t from) {
  std::vector<std::string> out;
  std::regex key(R"(envia: Key \{ vk: (\d+), down: (true|false) \})");
  std::string rest = said.substr(std::min(from, said.size()));
  for (auto it = std::sregex_iterator(rest.begin(), rest.end(), key); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str() + ((*it)[2] == "true" ? "+" : "-"));
  return out;
}

TEST(SessionWindowGrab, ShortcutsReachTheComputerInTheOrderTheyWereTyped) {
  XvfbDisplay display(1280, 1024);
  InventedWindow w("conectado");
  ASSERT_TRUE(w.open()) << w.err();
  ASSERT_TRUE(w.grabbed()) << w.said();
  std::size_t from = w.said().size();
  // Twenty Alt+Tab at xdotool's own speed, which lets go of a chord's keys in the order it
  // pressed them: every Tab goes down while Alt is down.
  std::vector<std::string> args{"key"};
  for (int i = 0; i < 20; ++i) args.push_back("alt+Tab");
  xdotool(args);
  ASSERT_TRUE(wait_until([&] { return w.count(key_line(9, false)) == 20; }, 10s)) << w.said();
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) expected.insert(expected.end(), {"164+", "9+", "164-", "9-"});
  EXPECT_EQ(keys_sent(w.said(), from), expected);
  // Ctrl+Esc as a hand types it: Ctrl held, Esc pressed and let go, Ctrl let go last.
  from = w.said().size();
  xdotool({"keydown", "ctrl", "key", "Escape", "keyup", "ctrl"});
  ASSERT_TRUE(w.says(key_line(162, false))) << w.said();
  EXPECT_EQ(keys_sent(w.said(), from), (std::vector<std::string>{"162+", "27+", "27-", "162-"}));
}

TEST(SessionWindowInput, ThePointerWheelTextAndClipboardFromRealInput) {
  XvfbDisplay display(1280, 1024);
  InventedWindow w("conectado");
  ASSERT_TRUE(w.open()) << w.err();
  auto picture = w.widget("remoto", kTitle, "image");
  ASSERT_TRUE(picture);
  // 800 × 600 fills the 1000 × 600 under the toolbar, centred.
  EXPECT_EQ(picture->x, 100);
  EXPECT_EQ(picture->y, 48);
  EXPECT_EQ(picture->width, 800);
  EXPECT_EQ(picture->height, 600);
  auto at = [&](double fx, double fy) {
    pointer_to(w.window, picture->x + picture->width * fx, picture->y + picture->height * fy);
  };
  w.focus();
  at(0.5, 0.5);
  xdotool({"click", "1"});
  EXPECT_TRUE(w.says("envia: MouseButton { button: 0, down: false }")) << w.said();
  EXPECT_NE(w.said().find(move_line(400, 300) + "\nenvia: MouseButton { button: 0, down: true }\n"),
            std::string::npos) << w.said();
  at(0.25, 0.75);
  xdotool({"click", "--repeat", "2", "--delay", "80", "3"});
  EXPECT_TRUE(wait_until([&] { return w.count("envia: MouseButton { button: 1, down: false }") == 2; }, 5s));
  EXPECT_GE(w.count(move_line(200, 450)), 4u);
  // A drag that ends outside the picture is let go at its edge.
  at(0.125, 0.5);
  xdotool({"mousedown", "1"});
  pointer_to(w.window, 980, 300);
  xdotool({"mouseup", "1"});
  EXPECT_TRUE(w.says(move_line(799, 252))) << w.said();
  at(0.5, 0.5);
  xdotool({"click", "4"});
  xdotool({"click", "5"});
  EXPECT_TRUE(w.says("envia: Wheel { dx: 0, dy: -1 }"));
  EXPECT_TRUE(w.says("envia: Wheel { dx: 0, dy: 1 }"));
  // On a Spanish keyboard: ñ has its own key, and é is the acute dead key and then e.
  ASSERT_TRUE(display.set_layout("es"));
  xdotool({"type", "--delay", "40", "Año "});
  xdotool({"key", "dead_acute", "e"});
  for (const char* c : {"A", "ñ", "o", " ", "é"})
    EXPECT_TRUE(w.says(fmt::format("envia: Text {{ text: \"{}\" }}", c))) << c << w.said();
  // What is copied here goes to the computer when the window comes to the front, once.
  // The focus goes elsewhere (a held key let go says the window saw it) and comes back.
  xdotool({"keydown", "Shift_L"});
  EXPECT_TRUE(w.says(key_line(160, true)));
  TestWindow other(1100, 800, 120, 120);
  other.focus();
  EXPECT_TRUE(w.says(key_line(160, false)));
  xdotool({"keyup", "Shift_L"});
  { std::ofstream(w.dir / "copia.txt") << "copiado aquí\r\nsegunda"; }
  run({"xclip", "-selection", "clipboard", "-loops", "4", "-i", (w.dir / "copia.txt").string()}, 5s);
  w.focus();
  at(0.5, 0.5);
  EXPECT_TRUE(w.says("envia: Clipboard { text: \"copiado aquí\\nsegunda\" }")) << w.said();
  xdotool({"key", "ctrl+v"});
  EXPECT_TRUE(w.says(key_line(86, true)));
  EXPECT_EQ(w.count("envia: Clipboard { text: \"copiado aquí\\nsegunda\" }"), 1u);
}

TEST(SessionWindowToolbar, CommandsFromTheToolbarAndItsPopups) {
  XvfbDisplay display(1280, 1024);
  InventedWindow w("conectado");
  ASSERT_TRUE(w.open()) << w.err();
  ASSERT_TRUE(w.click("Ctrl+Alt+Supr"));
  EXPECT_TRUE(w.says("envia: Sas")) << w.said();
  // The monitor shown sends nothing; the other one is asked for.
  ASSERT_TRUE(w.click("Monitor 1"));
  ASSERT_TRUE(w.click("Monitor 2"));
  EXPECT_TRUE(w.says("envia: Monitor { index: 1 }"));
  EXPECT_EQ(w.count("envia: Monitor { index: 0 }"), 0u);
  ASSERT_TRUE(w.click("Grabar"));
  EXPECT_TRUE(wait_until([&] {
    return w.said().find("graba: " + (w.dir / "Vídeos" / "Tarvix" / "Recepción 20").string()) != std::string::npos;
  }, 5s)) << w.said();
  ASSERT_TRUE(w.click("Oír el sonido del equipo"));
  EXPECT_TRUE(w.says("sonido: sí"));
  ASSERT_TRUE(w.click("Calidad"));
  ASSERT_TRUE(w.click("Color sin pérdida (4:4:4)", kTitle, "check_box"));
  EXPECT_TRUE(w.says("envia: Video { fps: None, i444: Some(true), max_kbps: None }")) << w.said();
  EXPECT_TRUE(w.widget("800×600 · 30 imágenes por segundo · 2400 kbit/s"));
  // Escape closes the popup, as a click outside it does.
  xdotool({"key", "Escape"});
  ASSERT_TRUE(wait_until([&] { return !has_widget(read_access(w.access), kTitle, "check_box", "Color sin pérdida (4:4:4)"); }, 5s));
  ASSERT_TRUE(w.click("Reiniciar el equipo"));
  ASSERT_TRUE(w.widget("¿Reiniciar el equipo?"));
  ASSERT_TRUE(w.click("Reiniciar", kTitle, "button"));
  EXPECT_TRUE(w.says("envia: Restart")) << w.said();
  ASSERT_TRUE(w.click("2 técnicos"));
  EXPECT_TRUE(w.widget("Ana Ruiz (tú)"));
  EXPECT_TRUE(w.widget("Luis Prieto"));
  xdotool({"key", "Escape"});
  ASSERT_TRUE(wait_until([&] { return !has_widget(read_access(w.access), kTitle, "label", "Luis Prieto"); }, 5s));
  ASSERT_TRUE(w.click("Archivos", kTitle, "button"));
  EXPECT_NE(find_window("Archivos · Recepción"), 0u);
  EXPECT_TRUE(w.says(fmt::format("archivos: lista «{}» local", w.dir.path().string()))) << w.said();
  EXPECT_TRUE(w.says("archivos: lista «» remota"));
  ASSERT_TRUE(w.click("Desconectar"));
  EXPECT_TRUE(w.says("envia: Bye"));
  EXPECT_TRUE(w.says("aviso: ventana cerrada"));
  EXPECT_EQ(w.child.wait(10s), 0);
}

TEST(SessionWindowDrops, ADroppedFileIsOfferedAndAFolderIsNot) {
  XvfbDisplay display(1280, 1024);
  InventedWindow w("conectado");
  ASSERT_TRUE(w.open()) << w.err();
  auto file = w.dir / "informe.txt";
  { std::ofstream(file) << "datos"; }
  std::filesystem::create_directories(w.dir / "carpeta");
  EXPECT_EQ(drop_files(w.window, 500, 300, {file, w.dir / "carpeta"}), "");
  EXPECT_TRUE(w.says(fmt::format("archivos: ofrece «{}»", file.string()))) << w.said();
  EXPECT_EQ(w.count(fmt::format("archivos: ofrece «{}»", (w.dir / "carpeta").string())), 0u);
  EXPECT_TRUE(w.widget("Las carpetas no se envían: suelta los archivos que lleven dentro."));
  EXPECT_NE(find_window("Archivos · Recepción"), 0u);
}

TEST(SessionWindowDrops, FilesDraggedOverTheWindowShowWhereToDropThem) {
  XvfbDisplay display(1280, 1024);
  InventedWindow w("conectado");
  ASSERT_TRUE(w.open()) << w.err();
  const std::string text = "Suelta para enviarlo al equipo";
  auto file = w.dir / "informe.txt";
  { std::ofstream(file) << "datos"; }
  // A point of the margin beside the picture, under the outline 10 points in; and a point of
  // the picture.
  std::uint32_t margin = 0, picture = 0;
  ASSERT_TRUE(wait_until([&] {
    return (margin = window_pixel(w.window, 11, 300)) != 0 && (picture = window_pixel(w.window, 300, 300)) != 0;
  }, 5s));
  FileDrag drag({file});
  ASSERT_EQ(drag.over(w.window, 500, 300), "");
  ASSERT_TRUE(w.widget(text)) << w.said();
  // The outline runs over the toolbar too: the whole window takes the files.
  EXPECT_TRUE(wait_until([&] { return near_colour(window_pixel(w.window, 11, 300), 0x00A3A1); }, 3s))
      << std::hex << window_pixel(w.window, 11, 300);
  EXPECT_TRUE(near_colour(window_pixel(w.window, 300, 11), 0x00A3A1)) << std::hex << window_pixel(w.window, 300, 11);
  // The rest is dimmed: black at 110 of 255 over it.
  auto dimmed = [](std::uint32_t c) {
    std::uint32_t out = 0;
    for (int shift : {16, 8, 0}) out |= static_cast<std::uint32_t>(((c >> shift) & 0xFF) * 145 / 255) << shift;
    return out;
  };
  EXPECT_TRUE(near_colour(window_pixel(w.window, 300, 300), dimmed(picture)))
      << std::hex << window_pixel(w.window, 300, 300) << " " << picture;
  // Taken away again, the window is as it was, and nothing was offered.
  drag.leave();
  EXPECT_TRUE(wait_until([&] { return !has_widget(read_access(w.access), kTitle, "label", text); }, 5s));
  EXPECT_TRUE(wait_until([&] { return window_pixel(w.window, 11, 300) == margin; }, 5s))
      << std::hex << window_pixel(w.window, 11, 300) << " " << margin;
  EXPECT_EQ(w.said().find("archivos: ofrece"), std::string::npos) << w.said();
}

// The widgets of the files window's right-hand column (the remote computer's).
std::optional<Widget> remote_widget(const InventedWindow& w, const std::string& label,
                                    const std::function<bool(const Widget&)>& ok = {}) {
  std::optional<Widget> found;
  wait_until([&] {
    for (const auto& list : read_access(w.access))
      if (list.title == "Archivos · Recepción")
        for (const auto& x : list.widgets)
          if (x.label == label && x.x > 460 && (!ok || ok(x))) {
            found = x;
            return true;
          }
    return false;
  }, 10s);
  return found;
}

// A session window with its files window open.
class SessionWindowFilesPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w.open()) << w.err();
    files = find_window(title);
    ASSERT_NE(files, 0u);
  }
  XvfbDisplay display{1280, 1024};
  InventedWindow w{"conectado", "", {"--abrir-archivos"}};
  const std::string title = "Archivos · Recepción";
  unsigned long files = 0;
};

TEST_F(SessionWindowFilesPanel, ListingsSelectionAndTheActionsOfBothSides) {
  auto press = [&](const Widget& x, int times = 1) {
    pointer_to(files, x.x + x.width / 2, x.y + x.height / 2);
    wait_widget(w.access, title, x.label, [](const Widget& y) { return y.hovered; }, 3s);
    if (times == 1)
      xdotool({"click", "1"});
    else
      xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
  };
  // Opening lists this computer's profile folder and the remote starting points, once each.
  const std::string local = fmt::format("archivos: lista «{}» local", w.dir.path().string());
  EXPECT_TRUE(w.says(local)) << w.said();
  EXPECT_TRUE(w.says("archivos: lista «» remota"));
  // At the starting points: full paths, the way up disabled, the fetch disabled, and the note
  // of a computer that names no folder for what arrives.
  auto start = remote_widget(w, "/datos/Documentos");
  ASSERT_TRUE(start);
  EXPECT_TRUE(remote_widget(w, "Subir a la carpeta de arriba", [](const Widget& x) { return !x.enabled; }));
  EXPECT_TRUE(remote_widget(w, "Traer a este equipo", [](const Widget& x) { return !x.enabled; }));
  EXPECT_TRUE(w.widget("Este equipo no dice dónde guardar lo que llega.", title));
  press(*start);
  EXPECT_TRUE(w.says("archivos: lista «/datos/Documentos» remota"));
  // A folder of four entries and more: five rows, the last one saying so.
  EXPECT_TRUE(remote_widget(w, "Hay más de los que caben aquí."));
  EXPECT_TRUE(remote_widget(w, "Subir a la carpeta de arriba", [](const Widget& x) { return x.enabled; }));
  auto acta = remote_widget(w, "acta.pdf");
  ASSERT_TRUE(acta);
  press(*acta);
  auto fetch = remote_widget(w, "Traer a este equipo", [](const Widget& x) { return x.enabled; });
  ASSERT_TRUE(fetch);
  press(*fetch);
  EXPECT_TRUE(w.says("archivos: trae «/datos/Documentos/acta.pdf» 999")) << w.said();
  // A double click fetches at once; a folder is never selected.
  auto informe = remote_widget(w, "informe.odt");
  ASSERT_TRUE(informe);
  press(*informe, 2);
  EXPECT_TRUE(w.says("archivos: trae «/datos/Documentos/informe.odt» 9999")) << w.said();
  EXPECT_EQ(w.count("archivos: trae «/datos/Documentos/informe.odt» 9999"), 1u);
  // This computer's side sends what is marked on it.
  auto mine = wait_widget(w.access, title, "acta.pdf", [](const Widget& x) { return x.x < 460; });
  ASSERT_TRUE(mine);
  press(*mine);
  ASSERT_TRUE(w.click("Enviar al equipo", title));
  EXPECT_TRUE(w.says(fmt::format("archivos: ofrece «{}/acta.pdf»", w.dir.path().string()))) << w.said();
  // Closed with Escape and opened again, it lists both sides anew.
  xdotool({"key", "Escape"});
  EXPECT_TRUE(wait_until([&] { return xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"}).empty(); }, 10s));
  ASSERT_TRUE(w.click("Archivos", kTitle, "button"));
  EXPECT_TRUE(wait_until([&] { return w.count(local) == 2 && w.count("archivos: lista «» remota") == 2; }, 10s))
      << w.said();
}

// The label of the widget of a window that has the keyboard focus; empty when none has it.
std::string focused_label(const InventedWindow& w, const std::string& title) {
  for (const auto& list : read_access(w.access))
    if (list.title == title)
      for (const auto& x : list.widgets)
        if (x.focused) return x.label;
  return {};
}

TEST_F(SessionWindowFilesPanel, RowsTakeTheKeyboardFocusAndEnterOpensThem) {
  ASSERT_TRUE(remote_widget(w, "/datos/Documentos"));
  xdotool({"windowfocus", "--sync", std::to_string(files)});
  // The arrow keys go from widget to widget and into the list of this computer's side.
  // Down until that widget has the focus, each key once the last one has moved it.
  auto focus_on = [&](const std::string& label) -> std::optional<Widget> {
    std::string now = focused_label(w, title);
    for (int i = 0; i < 12 && now != label; ++i) {
      xdotool({"key", "Down"});
      std::string before = now;
      wait_until([&] { return (now = focused_label(w, title)) != before; }, 3s);
    }
    if (now != label) return std::nullopt;
    return wait_widget(w.access, title, label, [](const Widget& x) { return x.focused; }, 1s);
  };
  auto folder = focus_on("Fotos");
  ASSERT_TRUE(folder) << read_file(w.access);
  // The focused row shows the ring along its edge.
  EXPECT_TRUE(near_colour(window_pixel(files, static_cast<int>(folder->x + folder->width / 2),
                                       static_cast<int>(folder->y)),
                          0x00A3A1));
  xdotool({"key", "Return"});
  EXPECT_TRUE(w.says(fmt::format("archivos: lista «{}/Fotos» local", w.dir.path().string()))) << w.said();
  // Enter on a file marks it, as a click does.
  ASSERT_TRUE(focus_on("acta.pdf")) << read_file(w.access);
  xdotool({"key", "Return"});
  EXPECT_TRUE(wait_widget(w.access, title, "acta.pdf", [](const Widget& x) { return x.x < 460 && x.checked == true; }, 5s))
      << describe_access(w.access) << w.said();
}

TEST(SessionWindowEnded, TryAgainStartsANewSessionAndCloseEndsTheWindow) {
  XvfbDisplay display(1280, 1024);
  InventedWindow w("terminado");
  ASSERT_TRUE(w.open("Volver a intentar")) << w.err();
  ASSERT_TRUE(w.click("Volver a intentar"));
  EXPECT_TRUE(wait_until([&] { return w.count("lanza") == 2; }, 5s)) << w.said();
  EXPECT_TRUE(w.says("sale"));
  ASSERT_TRUE(w.click("Cerrar"));
  EXPECT_TRUE(w.says("aviso: ventana cerrada")) << w.said();
  EXPECT_EQ(w.child.wait(10s), 0);
}

}  // namespace
}  // namespace tarvix::testing
