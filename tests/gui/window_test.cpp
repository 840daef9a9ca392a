// `tarvix` with no mode opens its window: with no display it fails with its failure text and
// status; under Xvfb the window opens, and closes when asked; with no OpenGL the failure box
// shows and the text explains why.
#include <gtest/gtest.h>

#include "core/data/device_key.hpp"
#include "desktop/options.hpp"
#include "desktop/window_start.hpp"
#include "tests/support/capture_xvfb.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/gui_window.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

const std::string kNoGraphicsEs =
    "No encuentra una tarjeta gráfica ni un controlador de vídeo con el que dibujar. Pasa en "
    "servidores virtuales sin tarjeta gráfica.";

TEST(WindowStart, WithoutADisplayFailsWithTheHeadline) {
  struct Case {
    std::vector<std::string> args;
    std::string lang;
    std::string headline;
  };
  const Case cases[] = {
      {{}, "es_ES.UTF-8", "Tarvix no ha podido abrir su ventana en este equipo."},
      {{}, "en_GB.UTF-8", "Tarvix could not open its window on this computer."},
      {{"--idioma", "es"}, "en_GB.UTF-8", "Tarvix no ha podido abrir su ventana en este equipo."},
      {{"--idioma", "en"}, "es_ES.UTF-8", "Tarvix could not open its window on this computer."},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> args{"--datos", dir.path().string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ConsoleRunOptions options;
    options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "LANGUAGE", "LC_ALL", "LC_MESSAGES"};
    options.env["LANG"] = c.lang;
    auto ran = run_tarvix(args, options);
    EXPECT_EQ(ran.status, 1) << c.lang;
    EXPECT_TRUE(ran.err.find("tarvix: " + c.headline + " ") != std::string::npos) << ran.err;
    EXPECT_TRUE(ran.err.find("DISPLAY") != std::string::npos) << ran.err;
    // A missing display is not a missing graphics card.
    EXPECT_EQ(ran.err.find(kNoGraphicsEs), std::string::npos) << ran.err;
    EXPECT_TRUE(ran.err.ends_with("\n"));
    auto log = read_file(dir / "ventana.log");
    EXPECT_TRUE(log.find("la ventana no abre: ") != std::string::npos) << log;
    EXPECT_TRUE(log.find("gráficos: la pantalla X11 no abre") != std::string::npos) << log;
  }
}

// A start whose hand-over fails (the window there does not answer, or a console host runs on
// these data) opens no second window hosting the same computer beside the first; a window
// asked for its own sake (a photo) still opens.
TEST(WindowStart, AFailedHandOverBesideARunningHostOpensNoSecondWindow) {
  TempDir dir;
  auto held = core::hold_device_key(dir.path());
  ASSERT_TRUE(held) << held.error();
  struct Case {
    std::vector<std::string> args;
    bool opens;
  };
  const Case cases[] = {
      {{}, false},
      {{"--bandeja"}, false},
      {{"tarvix://connect/123456789"}, false},
      {{"--foto-ventana", (dir / "v.png").string()}, true},
  };
  for (const Case& c : cases) {
    auto options = desktop::parse_options(c.args);
    ASSERT_TRUE(options) << options.error();
    int hand_overs = 0, runs = 0;
    auto started = desktop::start_window(
        *options, dir.path(),
        [&](const std::filesystem::path&, const std::string&) { return ++hand_overs, false; },
        [&](const desktop::WindowOptions&) -> std::expected<void, desktop::gui::RunFailure> {
          ++runs;
          return {};
        });
    const std::string what = c.args.empty() ? "(nada)" : c.args.front();
    EXPECT_EQ(runs, c.opens ? 1 : 0) << what;
    EXPECT_EQ(hand_overs, c.opens ? 0 : 1) << what;
    if (c.opens) {
      EXPECT_TRUE(started) << what;
    } else {
      ASSERT_FALSE(started) << what;
      EXPECT_EQ(started.error(), "ya hay un equipo con estos datos en marcha") << what;
    }
  }
}

// A photo that cannot be saved is the program's failure, and says which file it was.
TEST(WindowStart, APhotoThatCannotBeSavedFailsNamingTheFile) {
  XvfbDisplay display(1280, 800);
  TempDir dir;
  const std::filesystem::path photo = dir / "falta" / "v.png";
  ConsoleRunOptions options;
  options.limit = 60s;
  auto ran = run_tarvix({"--datos", (dir / "datos").string(), "--maqueta", "principal",
                         "--foto-ventana", photo.string(), "--foto-tras", "0.5"},
                        options);
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_TRUE(ran.err.ends_with("tarvix: no se ha podido guardar la ventana en " + photo.string() +
                                ": No such file or directory\n"))
      << ran.err;
  EXPECT_EQ(ran.out, "");
}

TEST(WindowStart, OpensItsWindowAndClosesWhenAsked) {
  XvfbDisplay display(1280, 800);
  TempDir dir;
  Child::Options options;
  options.env["TARVIX_ACCESIBILIDAD"] = (dir / "acc.json").string();
  options.env["LOCALAPPDATA"] = (dir / "casa" / "local").string();
  options.env["XDG_DATA_HOME"] = (dir / "casa" / "datos").string();
  options.env["XDG_CONFIG_HOME"] = (dir / "casa" / "ajustes").string();
  options.stderr_file = dir / "err.txt";
  // A server on this machine that is not there: the window hosts, and reaches nothing outside.
  Child tarvix(
      {tarvix_program(), "--datos", dir.path().string(), "--servidor", "wss://127.0.0.1:9"},
      options);
  auto window = find_window("Tarvix");
  ASSERT_NE(window, 0u) << read_file(dir / "err.txt");
  auto logo = wait_widget(dir / "acc.json", "Tarvix", "Tarvix", [](const Widget&) { return true; });
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->role, "image");
  EXPECT_EQ(logo->x, 24);
  EXPECT_EQ(logo->y, 19);  // 14 of the header's margin, centred in a row of 40
  EXPECT_EQ(logo->height, 30);
  auto geometry = xdotool({"getwindowgeometry", std::to_string(window)});
  EXPECT_TRUE(geometry.find("900x620") != std::string::npos) << geometry;
  // Nobody inside, no session, no tray: closing the window ends the program.
  ask_to_close(window);
  auto status = tarvix.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << read_file(dir / "err.txt");
  EXPECT_TRUE(read_file(dir / "ventana.log").find("Tarvix 0.1.14") != std::string::npos);
}

TEST(WindowStart, WithoutOpenGlShowsTheFailureBox) {
  XvfbDisplay display(1280, 800);
  TempDir dir;
  Child::Options options;
  // Mesa finds no driver there: no OpenGL context can be made on this display.
  options.env["LIBGL_DRIVERS_PATH"] = (dir / "sin-controladores").string();
  options.env["LANG"] = "es_ES.UTF-8";
  options.stderr_file = dir / "err.txt";
  Child tarvix({tarvix_program(), "--datos", dir.path().string()}, options);
  auto box = find_window("Tarvix");
  ASSERT_NE(box, 0u) << read_file(dir / "err.txt");
  EXPECT_FALSE(tarvix.wait(300ms)) << "the box waits for its button";
  // The box takes the keyboard focus when it shows.
  xdotool({"key", "Return"});
  auto status = tarvix.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  auto err = read_file(dir / "err.txt");
  EXPECT_TRUE(err.find("tarvix: Tarvix no ha podido abrir su ventana en este equipo.\n\n" +
                       kNoGraphicsEs + " ") != std::string::npos)
      << err;
  auto log = read_file(dir / "ventana.log");
  EXPECT_TRUE(log.find("gráficos: adaptador 1, ") != std::string::npos) << log;
}

}  // namespace
}  // namespace tarvix::testing
