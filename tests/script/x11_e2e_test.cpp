// The real X11 capture platform end to end: a console host on an Xvfb display's desktop, a
// small X client painting a window there, and a script in this process that sees the window
// in the picture and clicks into it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <span>
#include <sstream>

#include "core/viewer/viewer.hpp"
#include "desktop/console_viewer.hpp"
#include "desktop/script_runner.hpp"
#include "desktop/script_viewer.hpp"
#include "tests/script/console_host.hpp"
#include "tests/support/capture_xvfb.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/link_server.hpp"
#include "tests/support/paths_picture.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kScreenW = 1024, kScreenH = 768;
// The client's window, and its quadrants' colours as tarvix_xclient paints them.
constexpr int kWinX = 200, kWinY = 150, kWinW = 400, kWinH = 300;
constexpr std::uint32_t kQuadrants[4] = {0xE02020, 0x20C040, 0x2040E0, 0xF0E020};

struct Rgb {
  int r = 0, g = 0, b = 0;
};
Rgb rgb_of(std::uint32_t c) {
  return {static_cast<int>(c >> 16), static_cast<int>((c >> 8) & 0xFF), static_cast<int>(c & 0xFF)};
}
// VP9 is lossy and the picture is 4:2:0: each channel within this of the painted colour.
constexpr int kTolerance = 40;
bool near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) <= kTolerance && std::abs(a.g - b.g) <= kTolerance &&
         std::abs(a.b - b.b) <= kTolerance;
}

// The mean colour of a 9×9 box around (x, y) of an RGBA picture.
Rgb mean_at(std::span<const std::uint8_t> rgba, std::uint32_t width, int x, int y) {
  int r = 0, g = 0, b = 0, n = 0;
  for (int dy = -4; dy <= 4; ++dy) {
    for (int dx = -4; dx <= 4; ++dx) {
      const std::size_t at = (static_cast<std::size_t>(y + dy) * width + (x + dx)) * 4;
      r += rgba[at], g += rgba[at + 1], b += rgba[at + 2], ++n;
    }
  }
  return {r / n, g / n, b / n};
}

// Screen points inside each quadrant, near its window corner and at its middle, with the
// quadrant; and points just outside the window, which show none of the quadrants' colours.
struct Probe {
  int x, y, quadrant;
};
std::vector<Probe> inside_probes() {
  std::vector<Probe> probes;
  for (int q = 0; q < 4; ++q) {
    const int left = kWinX + (q % 2) * kWinW / 2, top = kWinY + (q / 2) * kWinH / 2;
    const int right = left + kWinW / 2 - 1, bottom = top + kWinH / 2 - 1;
    const int corner_x = q % 2 == 0 ? left + 8 : right - 8;
    const int corner_y = q / 2 == 0 ? top + 8 : bottom - 8;
    probes.push_back({corner_x, corner_y, q});
    probes.push_back({(left + right) / 2, (top + bottom) / 2, q});
  }
  return probes;
}
std::vector<Probe> outside_probes() {
  return {{kWinX - 10, kWinY + 20, -1},
          {kWinX + kWinW + 9, kWinY + kWinH - 20, -1},
          {kWinX + 20, kWinY - 10, -1},
          {kWinX + kWinW - 20, kWinY + kWinH + 9, -1}};
}

// What is wrong with a picture of the screen, or nothing when the window shows as painted.
std::optional<std::string> picture_fault(std::uint32_t width, std::uint32_t height,
                                         std::span<const std::uint8_t> rgba) {
  if (width != kScreenW || height != kScreenH || rgba.size() != std::size_t{width} * height * 4)
    return fmt::format("imagen de {}x{}", width, height);
  for (const Probe& p : inside_probes()) {
    const Rgb seen = mean_at(rgba, width, p.x, p.y);
    if (!near(seen, rgb_of(kQuadrants[p.quadrant])))
      return fmt::format("en {},{}: {},{},{} en vez de {:06x}", p.x, p.y, seen.r, seen.g, seen.b,
                         kQuadrants[p.quadrant]);
  }
  for (const Probe& p : outside_probes()) {
    const Rgb seen = mean_at(rgba, width, p.x, p.y);
    for (std::uint32_t c : kQuadrants) {
      if (near(seen, rgb_of(c)))
        return fmt::format("fuera de la ventana, en {},{}: {:06x}", p.x, p.y, c);
    }
  }
  return std::nullopt;
}

// The script point of a screen pixel: the host puts fraction f at f × (side − 1).
std::string point_of(int x, int y) {
  return fmt::format("{:.6f},{:.6f}", static_cast<double>(x) / (kScreenW - 1),
                     static_cast<double>(y) / (kScreenH - 1));
}

struct Press {
  unsigned button = 0;
  int x = 0, y = 0;
};
std::vector<Press> presses(const std::string& client_out) {
  std::vector<Press> out;
  const std::regex line(R"(pulsado ([0-9]+) (-?[0-9]+) (-?[0-9]+)\n)");
  for (auto it = std::sregex_iterator(client_out.begin(), client_out.end(), line);
       it != std::sregex_iterator(); ++it) {
    out.push_back({static_cast<unsigned>(std::stoul((*it)[1].str())), std::stoi((*it)[2].str()),
                   std::stoi((*it)[3].str())});
  }
  return out;
}

class X11Session : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("Xvfb")) GTEST_SKIP() << "Xvfb no está instalado";
    (void)trusted_test_certificates();
    display_.emplace(kScreenW, kScreenH);
    Child::Options co;
    co.stdout_file = dir_ / "cliente.out";
    co.stderr_file = dir_ / "cliente.err";
    client_ = Child({test_program("tarvix_xclient"), std::to_string(kWinX), std::to_string(kWinY),
                     std::to_string(kWinW), std::to_string(kWinH), "60"},
                    co);
    ASSERT_TRUE(
        wait_until([&] { return read_file(dir_ / "cliente.out").starts_with("lista\n"); }, 10s))
        << read_file(dir_ / "cliente.err");

    TestServer::Options so;
    so.tokens = {"t-tecnico"};
    server_.emplace(so);
    std::filesystem::create_directories(dir_ / "equipo");
    std::filesystem::create_directories(dir_ / "visor");
    Child::Options ho;
    ho.stderr_file = dir_ / "host.err";
    ho.stdout_file = dir_ / "host.out";
    // Its own machine-wide names (the note of held keys), apart from other tests' hosts.
    ho.env = {{"DISPLAY", display_->name()}, {"ProgramData", (dir_ / "maquina").string()}};
    host_ = Child(desktop_host_argv(dir_.path(), server_->url(), *server_), ho);
    const auto id = wait_host_number(dir_ / "host.err");
    ASSERT_TRUE(id) << read_file(dir_ / "host.err");
    id_ = *id;
    std::ofstream(dir_ / "testigo") << "t-tecnico\n";
  }

  // The session's thread is detached: the test waits for it to let go of everything, so that
  // nothing it still uses goes away under it when the process ends.
  void TearDown() override {
    if (!session_) return;
    session_->leave();
    EXPECT_TRUE(session_->wait_for_thread()) << "la sesión no ha terminado";
  }

  // Starts a viewer session to the host; the script's transcript goes to out_.
  void start_session() {
    desktop::Options options;
    options.server_url = server_->url();
    options.token_file = dir_ / "testigo";
    options.data_dir = dir_ / "visor";
    auto setup = desktop::console_viewer_setup(options, id_, dir_ / "visor");
    ASSERT_TRUE(setup) << setup.error();
    session_.emplace(core::viewer::start_viewer_session(setup->config, [] {}));
    desktop::ScriptClock& clock = desktop::real_script_clock();
    context_.emplace(*session_, clock, clock.now(), false, out_);
  }

  // Runs the script's lines on the session (waiting to be inside first) and leaves.
  desktop::StepResult drive(const std::string& script) {
    auto outcome =
        desktop::drive_script(*context_, desktop::script_lines(script), [](const std::string&) {});
    std::cout << out_.str();
    return outcome;
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  TempDir dir_;
  std::optional<XvfbDisplay> display_;
  Child client_;
  std::optional<TestServer> server_;
  Child host_;
  std::uint32_t id_ = 0;
  std::ostringstream out_;
  std::optional<desktop::ViewerScriptSession> session_;
  std::optional<desktop::ScriptContext> context_;
};

TEST_F(X11Session, SeesTheClientsWindowAndClicksIntoIt) {
  // The host lists the display's one screen.
  EXPECT_NE(read_file(dir_ / "host.err").find(fmt::format("pantalla 1: ")), std::string::npos)
      << read_file(dir_ / "host.err");
  EXPECT_NE(read_file(dir_ / "host.err").find(fmt::format(" {}x{} en 0,0", kScreenW, kScreenH)),
            std::string::npos)
      << read_file(dir_ / "host.err");

  ASSERT_NO_FATAL_FAILURE(start_session());
  desktop::ViewerScriptSession& session = *session_;
  desktop::ScriptContext& context = *context_;
  // Inside, then a picture in which the window shows as painted (the first pictures of a
  // lossy stream may still be coarse).
  std::optional<double> inside_at, window_at;
  std::string last_fault = "ninguna imagen";
  wait_until(
      [&] {
        const auto phase = session.phase();
        if (phase.kind == desktop::ScriptPhase::Kind::Ended) return true;
        if (phase.kind != desktop::ScriptPhase::Kind::Inside) return false;
        if (!inside_at) inside_at = context.seconds_since(context.script_clock);
        session.with_picture([&](const desktop::PictureLook* picture) {
          if (picture == nullptr) return;
          auto fault = picture_fault(picture->width, picture->height, picture->rgba);
          if (fault) {
            last_fault = *fault;
          } else {
            window_at = context.seconds_since(context.script_clock);
          }
        });
        return window_at.has_value();
      },
      20s);
  ASSERT_TRUE(inside_at) << session.phase().reason << ": " << session.phase().message << "\n"
                         << read_file(dir_ / "host.err");
  ASSERT_TRUE(window_at) << last_fault << "\n" << read_file(dir_ / "host.err");

  // A left click at the window's middle, a right one in its bottom-right quadrant.
  const int middle_x = kWinX + kWinW / 2, middle_y = kWinY + kWinH / 2;
  const int corner_x = kWinX + kWinW * 3 / 4, corner_y = kWinY + kWinH * 3 / 4;
  // The pointer is looked at a second after the clicks, when the host has told where it is.
  const std::string script = "captura " + path("pantalla.png") + "\n" + "clic " +
                             point_of(middle_x, middle_y) + "\n" + "clic-derecho " +
                             point_of(corner_x, corner_y) + "\n" +
                             "ida-y-vuelta 1\n"
                             "puntero\n";
  auto outcome = drive(script);
  const std::string transcript = out_.str();
  ASSERT_TRUE(outcome) << outcome.error() << "\n" << read_file(dir_ / "host.err");
  EXPECT_NE(transcript.find(fmt::format("          {}x{} guardada en {}", kScreenW, kScreenH,
                                        path("pantalla.png"))),
            std::string::npos);
  std::smatch pointer;
  ASSERT_TRUE(std::regex_search(
      transcript, pointer,
      std::regex(R"(\n {10}puntero en ([0-9.]+),([0-9.]+), movido por You\n {10}forma de )")))
      << transcript;
  // The host tells the pointer as pixel / side, three decimals in the transcript.
  EXPECT_NEAR(std::stod(pointer[1].str()), static_cast<double>(corner_x) / kScreenW, 0.0015);
  EXPECT_NEAR(std::stod(pointer[2].str()), static_cast<double>(corner_y) / kScreenH, 0.0015);

  std::optional<DecodedPng> png = decode_png(read_file(path("pantalla.png")));
  ASSERT_TRUE(png);
  EXPECT_EQ(picture_fault(png->width, png->height, png->rgba), std::nullopt);

  // The client was pressed where the script clicked, with the right buttons (X numbers
  // left 1, right 3); the screen-to-absolute rounding may move a point by one pixel.
  std::vector<Press> got;
  wait_until(
      [&] {
        got = presses(read_file(dir_ / "cliente.out"));
        return got.size() >= 2;
      },
      5s);
  ASSERT_EQ(got.size(), 2u) << read_file(dir_ / "cliente.out") << read_file(dir_ / "host.err");
  const Press want[2] = {{1, middle_x - kWinX, middle_y - kWinY},
                         {3, corner_x - kWinX, corner_y - kWinY}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].button, want[i].button) << i;
    EXPECT_LE(std::abs(got[i].x - want[i].x), 1) << i << ": " << got[i].x << " " << want[i].x;
    EXPECT_LE(std::abs(got[i].y - want[i].y), 1) << i << ": " << got[i].y << " " << want[i].y;
  }

  std::smatch trip;
  std::regex_search(transcript, trip, std::regex("ida y vuelta del control: ([^\n]*)"));
  std::cout << fmt::format(
      "cifras: dentro a los {:.2f} s, la ventana en la imagen a los {:.2f} s; "
      "ida y vuelta: {}\n",
      *inside_at, *window_at, trip.empty() ? "?" : trip[1].str());
}

// The clipboard both ways: the technician's text is what a program on the computer pastes, and
// a program's copy reaches the technician.
TEST_F(X11Session, TheClipboardGoesBothWays) {
  if (!have_program("xclip")) GTEST_SKIP() << "xclip no está instalado";
  ASSERT_NO_FATAL_FAILURE(start_session());
  ASSERT_TRUE(desktop::wait_connected(*context_, 20)) << read_file(dir_ / "host.err");
  ASSERT_TRUE(desktop::run_step(*context_, "copia", "del técnico, año\\nsegunda línea"));
  std::string pasted;
  wait_until(
      [&] {
        pasted = run({"xclip", "-selection", "clipboard", "-o"}, 5s).out;
        return pasted == "del técnico, año\nsegunda línea";
      },
      10s);
  EXPECT_EQ(pasted, "del técnico, año\nsegunda línea") << read_file(dir_ / "host.err");

  { std::ofstream(dir_ / "copiado.txt") << "copiado en el equipo: ñandú €"; }
  Child::Options o;
  o.stderr_file = dir_ / "xclip.err";
  Child copier({"xclip", "-selection", "clipboard", "-quiet", "-i", path("copiado.txt")}, o);
  EXPECT_TRUE(wait_until(
      [&] { return session_->host_clipboard() == "copiado en el equipo: ñandú €"; }, 10s))
      << read_file(dir_ / "host.err");
  ASSERT_TRUE(desktop::run_step(*context_, "portapapeles", ""));
  std::cout << out_.str();
  EXPECT_NE(
      out_.str().find("          portapapeles del equipo: \"copiado en el equipo: ñandú €\"\n"),
      std::string::npos)
      << out_.str();
}

}  // namespace
}  // namespace tarvix::testing
