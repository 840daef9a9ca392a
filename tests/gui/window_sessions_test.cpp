// The window with the test server: it hosts this computer in its own process and a console
// viewer asks to come in, answered by a real click on the request dialog (accept, refuse, the
// time limit, and a second request that arrives while the button is held); and it connects by
// number, typed into its box, to a console host whose screen its session window shows.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>
#include <thread>

#include "core/data/device_key.hpp"
#include "core/media/synthetic_desktop.hpp"
#include "proto/invitation.hpp"
#include "tests/script/console_host.hpp"
#include "tests/support/capture_xvfb.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/env_scope.hpp"
#include "tests/support/gui_window.hpp"
#include "tests/support/link_server.hpp"
#include "tests/support/link_tls.hpp"
#include "tests/support/paths_picture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

const std::string kRequest = "Tarvix · Petición de conexión";
const std::string kInside = "Tarvix · Sesión en curso";

// The grey levels of a widget's rectangle of a window, as X shows it; empty when unreadable.
std::vector<std::uint8_t> window_grey(unsigned long window, const Widget& at) {
  std::vector<std::uint8_t> grey;
  Display* d = XOpenDisplay(nullptr);
  if (!d || window == 0) {
    if (d) XCloseDisplay(d);
    return grey;
  }
  const int w = static_cast<int>(at.width), h = static_cast<int>(at.height);
  if (XImage* image = XGetImage(d, window, static_cast<int>(at.x), static_cast<int>(at.y),
                                static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes,
                                ZPixmap)) {
    std::vector<std::uint8_t> rgba;
    rgba.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        unsigned long px = XGetPixel(image, x, y);
        rgba.insert(rgba.end(), {static_cast<std::uint8_t>(px >> 16), static_cast<std::uint8_t>(px >> 8),
                                 static_cast<std::uint8_t>(px), 255});
      }
    XDestroyImage(image);
    grey = grey_plane(rgba, 0, 1, 2);
  }
  XCloseDisplay(d);
  return grey;
}

class WindowSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)trusted_test_certificates();
    TestServer::Options so;
    so.tokens = {"t-tecnico", "t-otro"};
    server_.emplace(so);
    server_->set_account("t-tecnico", 42, "Ana Peña", "Soporte Sur");
    server_->set_account("t-otro", 43, "Luis Gil", "Soporte Norte");
  }

  std::vector<std::string> server_args() const {
    return {"--servidor", server_->url(), "--clave-servidor",
            fmt::format("{}:{}", server_->server_kid(), server_->server_key_text())};
  }

  // The window hosting an invented desktop in its own process.
  Child start_window() {
    std::vector<std::string> argv = {tarvix_program(), "--datos", (dir_ / "ventana").string(),
                                     "--escritorio-inventado", "--tam", "640x360",
                                     "--idioma", "es"};
    auto s = server_args();
    argv.insert(argv.end(), s.begin(), s.end());
    Child::Options o;
    o.env["TARVIX_ACCESIBILIDAD"] = access_.string();
    // The window points the tarvix: scheme at itself in the user's folders: keep it in the test.
    o.env["LOCALAPPDATA"] = (dir_ / "casa" / "local").string();
    o.env["XDG_DATA_HOME"] = (dir_ / "casa" / "datos").string();
    o.env["XDG_CONFIG_HOME"] = (dir_ / "casa" / "ajustes").string();
    o.stderr_file = dir_ / "ventana.err";
    return Child(argv, o);
  }

  // A console viewer with its own token towards the window's computer.
  Child start_viewer(std::uint32_t id, const std::string& token, const std::string& name,
                     const std::vector<std::string>& extra = {}) {
    std::filesystem::create_directories(dir_ / name);
    { std::ofstream(dir_ / name / "testigo") << token << "\n"; }
    Child::Options o;
    o.stderr_file = dir_ / (name + ".err");
    std::vector<std::string> argv{tarvix_program(),
                                  "--visor",
                                  std::to_string(id),
                                  "--servidor",
                                  server_->url(),
                                  "--testigo",
                                  (dir_ / name / "testigo").string(),
                                  "--datos",
                                  (dir_ / name).string(),
                                  "--segundos",
                                  "2"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Child(argv, o);
  }

  std::optional<Widget> widget(const std::string& title, const std::string& label,
                               std::chrono::milliseconds limit = 20s) {
    return wait_widget(
        access_, title, label, [](const Widget&) { return true; }, limit);
  }

  // Moves the real pointer over a widget of a window.
  bool point_at(const std::string& title, const Widget& w) {
    auto window = find_window(title);
    if (!window) return false;
    pointer_to(window, w.x + w.width / 2, w.y + w.height / 2);
    return true;
  }

  bool click(const std::string& title, const std::string& label) {
    auto w = widget(title, label);
    if (!w || !point_at(title, *w)) return false;
    xdotool({"click", "1"});
    return true;
  }

  std::string err(const std::string& name) const { return read_file(dir_ / (name + ".err")); }

  TempDir dir_;
  std::filesystem::path access_ = dir_ / "acc.json";
  std::optional<TestServer> server_;
};

TEST_F(WindowSessions, TheRequestIsAcceptedAndRefusedByARealClick) {
  XvfbDisplay display(1280, 800);
  Child window = start_window();
  auto id = wait_host_number(dir_ / "ventana.err");
  ASSERT_TRUE(id) << read_file(dir_ / "ventana.err");
  ASSERT_TRUE(widget("Tarvix", proto::format_device_id(*id))) << "the number is on the home screen";

  // Accept: the technician comes in and the panel of who is inside shows them.
  Child ana = start_viewer(*id, "t-tecnico", "ana");
  ASSERT_TRUE(widget(kRequest, "Ana Peña")) << err("ana") << err("ventana");
  std::this_thread::sleep_for(1s);  // past the accept button's guard
  ASSERT_TRUE(click(kRequest, "Aceptar"));
  EXPECT_TRUE(widget(kInside, "Ana Peña")) << err("ventana");
  auto status = ana.wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << err("ana");
  EXPECT_NE(err("ventana").find("dentro: Ana Peña"), std::string::npos);
  ASSERT_TRUE(
      wait_until([&] { return err("ventana").find("dentro: nadie") != std::string::npos; }, 15s));
  EXPECT_TRUE(wait_until([&] { return find_window(kInside, 0ms) == 0; }, 5s))
      << "the panel goes when nobody is inside";

  // Refuse: the technician stays out.
  Child luis = start_viewer(*id, "t-otro", "luis");
  ASSERT_TRUE(widget(kRequest, "Luis Gil")) << err("luis");
  ASSERT_TRUE(click(kRequest, "Rechazar"));
  status = luis.wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1) << err("luis");
  EXPECT_NE(err("luis").find("visor: fin ("), std::string::npos) << err("luis");
  EXPECT_EQ(err("ventana").find("dentro: Luis Gil"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return find_window(kRequest, 0ms) == 0; }, 5s));
}

TEST_F(WindowSessions, ARequestThatReplacesTheOneHeldDownIsNotAnsweredByTheRelease) {
  XvfbDisplay display(1280, 800);
  Child window = start_window();
  auto id = wait_host_number(dir_ / "ventana.err");
  ASSERT_TRUE(id) << read_file(dir_ / "ventana.err");
  // Ana gives up after 3 s; Luis asks at once, while the button is still held down.
  Child ana = start_viewer(*id, "t-tecnico", "ana", {"--desistir", "3"});
  ASSERT_TRUE(widget(kRequest, "Ana Peña")) << err("ana");
  std::this_thread::sleep_for(1s);
  auto accept = widget(kRequest, "Aceptar");
  ASSERT_TRUE(accept && point_at(kRequest, *accept));
  xdotool({"mousedown", "1"});
  ASSERT_TRUE(
      wait_until([&] { return err("ana").find("retira la petición") != std::string::npos; }, 10s));
  Child luis = start_viewer(*id, "t-otro", "luis");
  ASSERT_TRUE(widget(kRequest, "Luis Gil")) << err("luis") << err("ventana");
  xdotool({"mouseup", "1"});
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(err("ventana").find("dentro: "), std::string::npos)
      << "the release admitted someone: " << err("ventana");
  EXPECT_TRUE(widget(kRequest, "Luis Gil", 1s)) << "Luis's request is still waiting";
  // A click that begins on Luis's request answers his.
  ASSERT_TRUE(click(kRequest, "Rechazar"));
  auto status = luis.wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1) << err("luis");
  EXPECT_EQ(err("ventana").find("dentro: "), std::string::npos) << err("ventana");
}

// The X window that has the keyboard now.
unsigned long keyboard_window() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  XCloseDisplay(d);
  return focus;
}

TEST_F(WindowSessions, TheRequestIsAnsweredFromTheKeyboard) {
  XvfbDisplay display(1280, 800);
  Child window = start_window();
  auto id = wait_host_number(dir_ / "ventana.err");
  ASSERT_TRUE(id) << read_file(dir_ / "ventana.err");
  auto focused = [&](const std::string& label) {
    return wait_widget(
               access_, kRequest, label, [](const Widget& w) { return w.focused; }, 5s)
        .has_value();
  };
  struct Case {
    const char* token;
    const char* name;
    const char* key;
  };
  const Case cases[] = {{"t-tecnico", "Ana Peña", "space"}, {"t-otro", "Luis Gil", "Return"}};
  std::vector<Child> viewers;
  for (const Case& c : cases) {
    viewers.push_back(start_viewer(*id, c.token, c.token));
    ASSERT_TRUE(widget(kRequest, c.name)) << err(c.token) << err("ventana");
    // The pointer rests on the dialog's heading, away from its buttons.
    auto dialog = find_window(kRequest);
    pointer_to(dialog, 40, 40);
    xdotool({"windowfocus", "--sync", std::to_string(dialog)});
    std::this_thread::sleep_for(1s);  // past the accept button's guard
    xdotool({"key", "Tab"});
    ASSERT_TRUE(focused("Rechazar")) << describe_access(access_) << err("ventana");
    xdotool({"key", "Tab"});
    ASSERT_TRUE(focused("Aceptar")) << describe_access(access_);
    xdotool({"key", c.key});
    EXPECT_TRUE(wait_until(
        [&] { return err("ventana").find(std::string("dentro: ") + c.name) != std::string::npos; },
        10s))
        << c.key << " did not accept: " << err("ventana");
    // The panel of who is inside comes up without taking the keyboard.
    auto panel = find_window(kInside);
    ASSERT_NE(panel, 0u);
    EXPECT_NE(keyboard_window(), panel);
    EXPECT_FALSE(
        wait_widget(access_, kInside, "Cortar la conexión", [](const Widget& w) { return w.focused; },
                    1s))
        << describe_access(access_);
    // The technician leaves after a moment; the panel goes with them.
    ASSERT_TRUE(wait_until([&] { return find_window(kInside, 0ms) == 0; }, 20s));
  }
}

TEST_F(WindowSessions, LongNamesOnTheRequestAndThePanelEndInAnEllipsis) {
  const std::string name = "Ana María de los Ángeles Peña Fernández-Villaverde Ñúñez";
  const std::string org = "Soporte Técnico Regional del Sur y de las Islas Occidentales";
  server_->set_account("t-tecnico", 42, name, org);
  XvfbDisplay display(1280, 800);
  Child window = start_window();
  auto id = wait_host_number(dir_ / "ventana.err");
  ASSERT_TRUE(id) << read_file(dir_ / "ventana.err");
  Child ana = start_viewer(*id, "t-tecnico", "ana");
  // Cut on the screen, whole in the accessible label; inside the window.
  auto fitted = [&](const std::string& title, const std::string& label, double window_width) {
    auto w = wait_widget(
        access_, title, label, [](const Widget& w) { return !w.value.empty(); }, 20s);
    if (!w) return std::string("not cut: ") + describe_access(access_);
    if (!w->value.ends_with("…")) return "no ellipsis: " + w->value;
    if (w->x + w->width > window_width) return fmt::format("past the edge: {}", w->x + w->width);
    return std::string();
  };
  EXPECT_EQ(fitted(kRequest, name, 480), "");
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(click(kRequest, "Aceptar"));
  EXPECT_EQ(fitted(kInside, name, 340), "");
  EXPECT_EQ(fitted(kInside, org, 340), "");
  // The time of entry keeps its place beside the cut organisation.
  bool shown = false;
  for (const WindowWidgets& w : read_access(access_))
    if (w.title == kInside)
      for (const Widget& x : w.widgets)
        if (x.label.starts_with(" · desde ") && x.x + x.width <= 340) shown = true;
  EXPECT_TRUE(shown) << describe_access(access_);
}

TEST_F(WindowSessions, ARequestNobodyAnswersRunsOutAtTheHostsLimit) {
  XvfbDisplay display(1280, 800);
  Child window = start_window();
  auto id = wait_host_number(dir_ / "ventana.err");
  ASSERT_TRUE(id) << read_file(dir_ / "ventana.err");
  Child ana = start_viewer(*id, "t-tecnico", "ana");
  ASSERT_TRUE(widget(kRequest, "Ana Peña")) << err("ana");
  // The host's limit is a minute; the dialog counts down to it.
  EXPECT_TRUE(widget(kRequest, "Quedan 1 s para contestar", 70s));
  auto status = ana.wait(20s);
  ASSERT_TRUE(status) << "the request never ran out";
  EXPECT_EQ(*status, 1) << err("ana");
  EXPECT_NE(err("ana").find("visor: fin ("), std::string::npos) << err("ana");
  EXPECT_TRUE(wait_until([&] { return find_window(kRequest, 0ms) == 0; }, 5s))
      << "the dialog goes when the host closes the request";
  EXPECT_EQ(err("ventana").find("dentro: Ana"), std::string::npos);
}

TEST_F(WindowSessions, TheWindowConnectsByTheNumberTypedInItsBox) {
  XvfbDisplay display(1280, 800);
  Child::Options ho;
  ho.stderr_file = dir_ / "equipo.err";
  ho.env["COMPUTERNAME"] = "Recepción";
  std::filesystem::create_directories(dir_ / "equipo");
  // A page that stands still, so that what the window shows can be compared with it.
  std::vector<std::string> host_argv = invented_host_argv(dir_.path(), server_->url(), *server_);
  host_argv.insert(host_argv.end(), {"--modo", "reposo"});
  Child host(host_argv, ho);
  auto host_id = wait_host_number(dir_ / "equipo.err");
  ASSERT_TRUE(host_id) << err("equipo");
  std::filesystem::create_directories(dir_ / "ventana");
  {
    // Kept as the window will read it: with the user's key of the window's folders.
    EnvScope env;
    env.set("LOCALAPPDATA", (dir_ / "casa" / "local").string());
    ASSERT_TRUE(core::save_session_token(dir_ / "ventana", "t-tecnico").has_value());
  }
  Child window = start_window();
  auto own = wait_host_number(dir_ / "ventana.err");
  ASSERT_TRUE(own) << err("ventana");

  // An invalid number is refused with its sentence; the typed text stays.
  auto field = widget("Tarvix", "Número de 9 cifras");
  ASSERT_TRUE(field && point_at("Tarvix", *field));
  xdotool({"click", "1"});
  xdotool({"type", "--delay", "30", "12345678"});
  xdotool({"key", "Return"});
  EXPECT_TRUE(widget("Tarvix", "Ese número no vale: tiene que tener 9 cifras.", 5s));
  // Typing after the error removes it; the number, with its blanks, connects.
  ASSERT_TRUE(point_at("Tarvix", *field));
  xdotool({"click", "1"});
  xdotool({"key", "ctrl+a", "BackSpace"});
  std::string typed = proto::format_device_id(*host_id);
  xdotool({"type", "--delay", "30", typed});
  xdotool({"key", "Return"});
  // The session window, under the name the computer reported, shows its screen.
  const std::string title = "Recepción · " + typed;
  ASSERT_TRUE(wait_widget(access_, title, "remoto",
                          [](const Widget& w) { return w.role == "image"; }, 30s))
      << err("ventana") << err("equipo") << describe_access(access_);
  EXPECT_TRUE(
      wait_until([&] { return err("equipo").find("dentro: Ana Peña") != std::string::npos; }, 10s));
  // Once the window takes its first size, 640 × 360 shows one pixel for one: what X shows
  // there is the host's page.
  auto picture = wait_widget(access_, title, "remoto", [](const Widget& w) {
    return w.role == "image" && w.width == 640 && w.height == 360;
  }, 10s);
  ASSERT_TRUE(picture) << describe_access(access_);
  std::vector<std::uint8_t> page(640 * 360 * 4);
  const std::uint8_t white[3] = {255, 255, 255};
  core::draw_page(page, 640, 360, 0, white);
  std::vector<std::uint8_t> expected = grey_plane(page, 2, 1, 0);
  EXPECT_TRUE(wait_until(
      [&] {
        std::vector<std::uint8_t> shown = window_grey(find_window(title), *picture);
        return shown.size() == expected.size() &&
               mean_grey_difference(shown, expected, 640, 360) < 6.0;
      },
      15s))
      << "the window does not show the host's page";
  // Closing the session window leaves the session and writes its report.
  auto window_id = find_window(title);
  ASSERT_NE(window_id, 0u);
  ask_to_close(window_id);
  EXPECT_TRUE(
      wait_until([&] { return err("equipo").find("dentro: nadie") != std::string::npos; }, 15s))
      << err("equipo");
  EXPECT_TRUE(wait_until(
      [&] {
        return read_file(dir_ / "ventana" / "conexiones.txt").find("el técnico desconecta") !=
               std::string::npos;
      },
      5s));
  // The computer is now known, under the name it reported.
  EXPECT_TRUE(wait_until(
      [&] {
        return read_file(dir_ / "ventana" / "equipos.json").find(std::to_string(*host_id)) !=
               std::string::npos;
      },
      5s));
  // Nobody inside, no session, no tray: closing the window ends the program.
  ask_to_close(find_window("Tarvix"));
  auto status = window.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << err("ventana");
}

}  // namespace
}  // namespace tarvix::testing
