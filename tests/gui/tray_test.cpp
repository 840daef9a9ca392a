// The window where the service is installed (over the real pipe, a stand-in agent reports its
// events and records its commands), with a real tray host (trayer): the icon docks, and docks again
// with a new host; its tooltip and picture follow who is inside; the close button hides the window
// in the tray or minimises it; the menu's "Abrir Tarvix" brings it back and "Salir" quits, saying
// goodbye to every session and Stop to the agent.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/data/device_key.hpp"
#include "proto/invitation.hpp"
#include "tests/script/console_host.hpp"
#include "tests/support/capture_xvfb.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/env_scope.hpp"
#include "tests/support/gui_window.hpp"
#include "tests/support/link_server.hpp"
#include "tests/support/link_tls.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

const std::string kAna =
    R"({"leg":7,"uid":42,"name":"Ana Peña","org":"Soporte Sur","vdev":0,"recording":false,"sound":false})";

unsigned long find_class(const std::string& name, std::chrono::milliseconds limit = 10s) {
  unsigned long found = 0;
  wait_until(
      [&] {
        auto out = xdotool({"search", "--classname", name});
        if (out.empty()) return false;
        found = std::stoul(out);
        return true;
      },
      limit);
  return found;
}

// The main window (the tray's icon window is called "Tarvix" too).
unsigned long find_main() {
  unsigned long found = 0;
  wait_until(
      [&] {
        std::istringstream ids(xdotool({"search", "--classname", "^tarvix$"}));
        for (std::string id; ids >> id;)
          if (xdotool({"getwindowname", id}) == "Tarvix\n") {
            found = std::stoul(id);
            return true;
          }
        return false;
      },
      10s);
  return found;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

Geometry geometry(unsigned long window) {
  Geometry g;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return g;
  XWindowAttributes a;
  if (XGetWindowAttributes(d, window, &a)) {
    Window child;
    XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child);
    g.width = a.width;
    g.height = a.height;
    g.viewable = a.map_state == IsViewable;
  }
  XCloseDisplay(d);
  return g;
}

// The icon's pixels as they are on the screen.
std::vector<unsigned long> pixels(unsigned long window) {
  std::vector<unsigned long> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  XWindowAttributes a;
  if (XGetWindowAttributes(d, window, &a) && a.map_state == IsViewable) {
    if (XImage* image = XGetImage(d, window, 0, 0, static_cast<unsigned>(a.width),
                                  static_cast<unsigned>(a.height), AllPlanes, ZPixmap)) {
      for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) out.push_back(XGetPixel(image, x, y));
      XDestroyImage(image);
    }
  }
  XCloseDisplay(d);
  return out;
}

// The window of the screen's root that holds this one (the tray host's panel for the icon).
unsigned long top_level(unsigned long window) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return window;
  Window at = window, root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  while (XQueryTree(d, at, &root, &parent, &children, &count)) {
    if (children) XFree(children);
    if (parent == 0 || parent == root) break;
    at = parent;
  }
  XCloseDisplay(d);
  return at;
}

// Whether some program holds the whole keyboard: a grab of the test's own is refused then.
bool keyboard_held() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  int got =
      XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (got == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
  XCloseDisplay(d);
  return got == AlreadyGrabbed;
}

// Sees the requests to minimise a window: without a window manager on the display, the request
// itself (WM_CHANGE_STATE to iconic, sent to the root window) is what there is to see.
class MinimiseWatch {
 public:
  MinimiseWatch() : d_(XOpenDisplay(nullptr)) {
    if (d_) XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
    if (d_) change_state_ = XInternAtom(d_, "WM_CHANGE_STATE", False);
    if (d_) XSync(d_, False);
  }
  ~MinimiseWatch() {
    if (d_) XCloseDisplay(d_);
  }
  bool asked(unsigned long window, std::chrono::milliseconds limit = 5s) {
    return d_ && wait_until(
                     [&] {
                       while (XPending(d_)) {
                         XEvent e;
                         XNextEvent(d_, &e);
                         if (e.type == ClientMessage && e.xclient.message_type == change_state_ &&
                             e.xclient.window == window && e.xclient.data.l[0] == IconicState)
                           return true;
                       }
                       return false;
                     },
                     limit);
  }

 private:
  Display* d_;
  Atom change_state_ = 0;
};

class TrayIcon : public ::testing::Test {
 protected:
  Child start_trayer(const char* align) {
    Child::Options o;
    o.stderr_file = dir_ / "trayer.err";
    return Child({"trayer", "--edge", "bottom", "--align", align, "--widthtype", "pixel", "--width",
                  "120", "--height", "32"},
                 o);
  }
  Child start_window(const std::vector<std::string>& extra = {}) {
    { std::ofstream created(events_); }
    std::vector<std::string> argv{test_program("tarvix_agentwindow"),
                                  events_.string(),
                                  commands_.string(),
                                  "--datos",
                                  (dir_ / "ventana").string(),
                                  "--idioma",
                                  "es"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child::Options o;
    o.env["TARVIX_ACCESIBILIDAD"] = (dir_ / "acc.json").string();
    // The window and its stand-in agent meet on a pipe of the test's own.
    std::filesystem::create_directories(dir_ / "canales");
    o.env["TARVIX_CANALES"] = (dir_ / "canales").string();
    // The window points the tarvix: scheme at itself in the user's folders: keep it in the test.
    o.env["LOCALAPPDATA"] = (dir_ / "casa" / "local").string();
    o.env["XDG_DATA_HOME"] = (dir_ / "casa" / "datos").string();
    o.env["XDG_CONFIG_HOME"] = (dir_ / "casa" / "ajustes").string();
    o.stderr_file = dir_ / "ventana.err";
    return Child(argv, o);
  }
  void report(const std::string& event_json) {
    std::ofstream(events_, std::ios::app) << event_json << "\n";
  }
  // The icon docked in a tray host: inside the panel at the bottom of the 1280 × 800 screen.
  bool docked(unsigned long icon, bool left) {
    return wait_until(
        [&] {
          Geometry g = geometry(icon);
          return g.viewable && g.width > 1 && g.y >= 768 && (left ? g.x < 120 : g.x > 1160);
        },
        10s);
  }
  std::string tooltip_after_hover(unsigned long icon) {
    xdotool({"mousemove", "--window", std::to_string(icon), "10", "10"});
    auto tip = find_class("tarvix-globo", 5s);
    std::string name = tip ? xdotool({"getwindowname", std::to_string(tip)}) : "";
    xdotool({"mousemove", "5", "5"});
    wait_until([&] { return find_class("tarvix-globo", 0ms) == 0; }, 3s);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }
  // Without a window manager nothing keeps the tray host's panel above the other windows (a
  // session window may open over the whole screen): it is raised first, as a desktop keeps it.
  unsigned long open_menu(unsigned long icon) {
    xdotool({"windowraise", std::to_string(top_level(icon)), "mousemove", "--window",
             std::to_string(icon), "10", "10", "click", "3"});
    return find_class("tarvix-menu", 5s);
  }
  void choose(unsigned long icon, int item) {
    auto menu = open_menu(icon);
    ASSERT_NE(menu, 0u);
    xdotool({"mousemove", "--window", std::to_string(menu), "40", item == 1 ? "18" : "55", "click",
             "1"});
  }
  std::string commands() const { return read_file(commands_); }

  TempDir dir_;
  std::filesystem::path events_ = dir_ / "eventos.jsonl";
  std::filesystem::path commands_ = dir_ / "ordenes.jsonl";
};

TEST_F(TrayIcon, DocksFollowsWhoIsInsideHidesReopensAndQuits) {
  XvfbDisplay display(1280, 800);
  Child trayer = start_trayer("right");
  ASSERT_TRUE(wait_until([] { return xdotool({"search", "--class", "trayer"}).size() > 0; }, 10s));
  Child window = start_window();
  auto icon = find_class("tarvix-bandeja");
  ASSERT_NE(icon, 0u) << read_file(dir_ / "ventana.err");
  ASSERT_TRUE(docked(icon, false));
  auto main = find_main();
  ASSERT_NE(main, 0u);
  EXPECT_EQ(tooltip_after_hover(icon), "Tarvix");

  report(
      R"({"Online":{"id":123456789,"latest_version":"0.1.14","min_version":"","download_url":""}})");
  ASSERT_TRUE(
      wait_widget(dir_ / "acc.json", "Tarvix", "123 456 789", [](const Widget&) { return true; }));
  EXPECT_EQ(tooltip_after_hover(icon), "Tarvix · 123 456 789");
  auto nobody = pixels(icon);
  ASSERT_FALSE(nobody.empty());

  // Someone inside: the tooltip names them and the icon wears its badge.
  report(R"({"Guests":[)" + kAna + "]}");
  ASSERT_TRUE(wait_until([&] { return pixels(icon) != nobody; }, 5s)) << "the icon never changed";
  EXPECT_EQ(tooltip_after_hover(icon), "Tarvix · Dentro: Ana Peña");
  // The close button only minimises while a technician is inside.
  {
    MinimiseWatch watch;
    ask_to_close(main);
    EXPECT_TRUE(watch.asked(main)) << "minimised";
  }
  EXPECT_TRUE(window.running());
  EXPECT_TRUE(geometry(main).viewable) << "not hidden in the tray while someone is inside";

  report(R"({"Guests":[]})");
  ASSERT_TRUE(wait_until([&] { return pixels(icon) == nobody; }, 5s));
  // Nobody inside: the close button hides the window in the tray.
  {
    MinimiseWatch watch;
    ask_to_close(main);
    ASSERT_TRUE(wait_until([&] { return !geometry(main).viewable; }, 5s));
    EXPECT_FALSE(watch.asked(main, 300ms));
  }
  EXPECT_TRUE(window.running());
  choose(icon, 1);
  ASSERT_TRUE(wait_until([&] { return geometry(main).viewable; }, 5s)) << "Abrir Tarvix";

  // A new tray host takes the icon again by itself.
  trayer.stop();
  Child second = start_trayer("left");
  ASSERT_TRUE(docked(icon, true));

  EXPECT_EQ(commands().find("Stop"), std::string::npos);
  choose(icon, 2);
  auto status = window.wait(10s);
  ASSERT_TRUE(status) << "Salir";
  EXPECT_EQ(*status, 0) << read_file(dir_ / "ventana.err");
  EXPECT_EQ(commands(), "\"Stop\"\n");
  EXPECT_EQ(find_class("tarvix-bandeja", 1s), 0u) << "no icon is left behind";
}

TEST_F(TrayIcon, QuittingFromTheTraySaysGoodbyeToEverySession) {
  XvfbDisplay display(1280, 800);
  (void)trusted_test_certificates();
  TestServer::Options so;
  so.tokens = {"t-tecnico"};
  TestServer server(so);
  server.set_account("t-tecnico", 42, "Ana Peña", "Soporte Sur");
  std::filesystem::create_directories(dir_ / "equipo");
  Child::Options ho;
  ho.stderr_file = dir_ / "equipo.err";
  // The session window is found by the host's name, which is otherwise this machine's.
  EnvScope named;
  named.set("COMPUTERNAME", "equipo");
  Child host(invented_host_argv(dir_.path(), server.url(), server), ho);
  auto id = wait_host_number(dir_ / "equipo.err");
  ASSERT_TRUE(id) << read_file(dir_ / "equipo.err");

  Child trayer = start_trayer("right");
  ASSERT_TRUE(wait_until([] { return xdotool({"search", "--class", "trayer"}).size() > 0; }, 10s));
  std::filesystem::create_directories(dir_ / "ventana");
  {
    // Kept as the window will read it: with the user's key of the window's folders.
    EnvScope env;
    env.set("LOCALAPPDATA", (dir_ / "casa" / "local").string());
    ASSERT_TRUE(core::save_session_token(dir_ / "ventana", "t-tecnico").has_value());
  }
  Child window = start_window({"--servidor", server.url(), "--clave-servidor",
                               fmt::format("{}:{}", server.server_kid(), server.server_key_text()),
                               "--conectar", std::to_string(*id)});
  auto icon = find_class("tarvix-bandeja");
  ASSERT_NE(icon, 0u) << read_file(dir_ / "ventana.err");
  ASSERT_TRUE(docked(icon, false));
  // --conectar waits up to 5 s for this computer's number, which the stand-in never reports.
  ASSERT_TRUE(wait_until(
      [&] { return read_file(dir_ / "equipo.err").find("dentro: Ana Peña") != std::string::npos; },
      30s))
      << read_file(dir_ / "ventana.err") << read_file(dir_ / "equipo.err");
  // The session window in front keeps the whole keyboard; the tray's menu still opens, and its
  // keys reach it rather than the remote computer: Escape closes it.
  std::string session = xdotool({"search", "--onlyvisible", "--name", "^equipo · "});
  ASSERT_FALSE(session.empty()) << read_file(dir_ / "ventana.err");
  xdotool({"windowfocus", "--sync", session.substr(0, session.find('\n'))});
  ASSERT_TRUE(wait_until(keyboard_held, 10s)) << read_file(dir_ / "ventana.err");
  ASSERT_NE(open_menu(icon), 0u);
  EXPECT_TRUE(wait_until(
      [] {
        xdotool({"key", "Escape"});
        return find_class("tarvix-menu", 200ms) == 0;
      },
      5s))
      << "the menu never saw Escape";
  // A session is open: the close button minimises rather than hiding.
  auto main = find_main();
  {
    MinimiseWatch watch;
    ask_to_close(main);
    EXPECT_TRUE(watch.asked(main)) << "minimised";
  }

  choose(icon, 2);
  auto status = window.wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << read_file(dir_ / "ventana.err");
  EXPECT_EQ(commands(), "\"Stop\"\n");
  // The goodbye reaches the host at once: nobody waits for the session to time out.
  EXPECT_TRUE(wait_until(
      [&] { return read_file(dir_ / "equipo.err").find("dentro: nadie") != std::string::npos; },
      3s))
      << read_file(dir_ / "equipo.err");
  EXPECT_NE(read_file(dir_ / "ventana" / "conexiones.txt").find("el técnico desconecta"),
            std::string::npos);
}

}  // namespace
}  // namespace tarvix::testing
