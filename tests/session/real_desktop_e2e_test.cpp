// A session window on the real X11 capture platform: a console host on a second Xvfb display
// with a test client's window and a window that records what is typed, and the session window
// on the first display showing that screen. Its colours, the clicks into it, the text typed
// into it and the host's clipboard are checked on the host's display.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>
#include <thread>

#include "proto/invitation.hpp"
#include "tests/script/console_host.hpp"
#include "tests/support/capture_xvfb.hpp"
#include "tests/support/child.hpp"
#include "tests/support/env_scope.hpp"
#include "tests/support/gui_window.hpp"
#include "tests/support/link_server.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kScreenW = 1024, kScreenH = 768;
constexpr int kWinX = 200, kWinY = 150, kWinW = 400, kWinH = 300;
// The client's quadrants, as it paints them: top left, top right, bottom left, bottom right.
constexpr std::uint32_t kQuadrants[4] = {0xE02020, 0x20C040, 0x2040E0, 0xF0E020};

TEST(SessionWindowRealDesktop, ShowsTheHostsScreenAndItsClicksTextAndClipboardArrive) {
  if (!have_program("Xvfb")) GTEST_SKIP() << "Xvfb no está instalado";
  (void)trusted_test_certificates();
  TempDir dir;
  XvfbDisplay technician(1280, 1024);
  std::optional<XvfbDisplay> computer;
  computer.emplace(kScreenW, kScreenH);
  // A Spanish keyboard there too, as the customer's: ñ and é have their keys.
  ASSERT_TRUE(computer->set_layout("es"));
  // On the host's display: the client's window and a window that takes the typed text.
  Child::Options co;
  co.stdout_file = dir / "cliente.out";
  co.stderr_file = dir / "cliente.err";
  Child client({test_program("tarvix_xclient"), std::to_string(kWinX), std::to_string(kWinY),
                std::to_string(kWinW), std::to_string(kWinH), "90"},
               co);
  ASSERT_TRUE(wait_until([&] { return read_file(dir / "cliente.out").starts_with("lista\n"); }, 10s));
  TestWindow typing(650, 500, 300, 200);
  typing.focus();
  TestServer::Options so;
  so.tokens = {"t-tecnico"};
  TestServer server(so);
  std::filesystem::create_directories(dir / "equipo");
  Child::Options ho;
  ho.stderr_file = dir / "host.err";
  ho.env = {{"DISPLAY", computer->name()}, {"ProgramData", (dir / "maquina").string()},
            {"COMPUTERNAME", "Recepción"}};
  Child host(desktop_host_argv(dir.path(), server.url(), server), ho);
  auto id = wait_host_number(dir / "host.err");
  ASSERT_TRUE(id) << read_file(dir / "host.err");
  std::ofstream(dir / "testigo") << "t-tecnico\n";

  // The technician's display from here on.
  EnvScope env;
  env.set("DISPLAY", technician.name());
  Child::Options wo;
  wo.env = {{"TARVIX_ACCESIBILIDAD", (dir / "acc.json").string()}, {"HOME", dir.path().string()}};
  wo.stdout_file = dir / "ventana.out";
  wo.stderr_file = dir / "ventana.err";
  Child window({test_program("tarvix_sessionwin"), "--conectar", std::to_string(*id), "--servidor",
                server.url(), "--testigo", (dir / "testigo").string(), "--datos", (dir / "visor").string()},
               wo);
  const std::string title = fmt::format("Recepción · {}", proto::format_device_id(*id));
  auto failure = [&] { return read_file(dir / "ventana.err") + read_file(dir / "host.err"); };
  auto picture = wait_widget(dir / "acc.json", title, "remoto", [](const Widget& w) { return w.role == "image"; }, 30s);
  ASSERT_TRUE(picture) << failure();
  // A 1024 × 768 screen opens the window at 1024 × 816: one pixel for one under the toolbar.
  EXPECT_EQ(picture->width, kScreenW);
  EXPECT_EQ(picture->height, kScreenH);
  unsigned long xwindow = find_window(title);
  ASSERT_NE(xwindow, 0u);
  auto on_window = [&](int x, int y) {
    return std::pair<int, int>{static_cast<int>(picture->x) + x, static_cast<int>(picture->y) + y};
  };
  // The client's colours, once the stream has sharpened.
  std::string seen;
  EXPECT_TRUE(wait_until([&] {
    seen.clear();
    bool all = true;
    for (int q = 0; q < 4; ++q) {
      int x = kWinX + (q % 2) * kWinW / 2 + kWinW / 4, y = kWinY + (q / 2) * kWinH / 2 + kWinH / 4;
      auto [wx, wy] = on_window(x, y);
      std::uint32_t c = window_pixel(xwindow, wx, wy);
      seen += fmt::format(" {:06x}", c);
      all = all && near_colour(c, kQuadrants[q]);
    }
    return all;
  }, 20s)) << seen;

  // A click into the client's window lands where it was made.
  xdotool({"windowfocus", "--sync", std::to_string(xwindow)});
  auto [cx, cy] = on_window(kWinX + 100, kWinY + 60);
  pointer_to(xwindow, cx, cy);
  xdotool({"click", "1"});
  EXPECT_TRUE(wait_until([&] { return read_file(dir / "cliente.out").find("pulsado 1 100 60\n") != std::string::npos; }, 10s))
      << read_file(dir / "cliente.out") << failure();

  // Text typed on a Spanish keyboard arrives whole in the host's focused window.
  ASSERT_TRUE(technician.set_layout("es"));
  pointer_to(xwindow, on_window(800, 100).first, on_window(800, 100).second);
  xdotool({"type", "--delay", "60", "Año "});
  xdotool({"key", "dead_acute", "e"});
  std::string typed;
  {
    EnvScope host_display;
    host_display.set("DISPLAY", computer->name());
    EXPECT_TRUE(wait_until([&] { return (typed = typing.typed()) == "Año é"; }, 10s)) << typed;
  }

  // What the host copies reaches this computer's clipboard with Windows line ends.
  { std::ofstream(dir / "copia.txt") << "desde el equipo\nsegunda"; }
  {
    EnvScope host_display;
    host_display.set("DISPLAY", computer->name());
    testing::run({"xclip", "-selection", "clipboard", "-loops", "3", "-i", (dir / "copia.txt").string()}, 5s);
  }
  std::string pasted;
  EXPECT_TRUE(wait_until([&] {
    pasted = testing::run({"xclip", "-selection", "clipboard", "-o"}, 3s).out;
    return pasted == "desde el equipo\r\nsegunda";
  }, 15s)) << pasted << failure();

  ask_to_close(xwindow);
  EXPECT_EQ(window.wait(15s), 0) << failure();
}

}  // namespace
}  // namespace tarvix::testing
