// The console viewer: its set-up from the command line, its statistics line, and whole runs as
// the program itself against the test server.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "desktop/console_viewer.hpp"
#include "tests/support/child.hpp"

namespace tarvix::testing {
namespace {

desktop::Options parsed(const std::vector<std::string>& args) {
  auto o = desktop::parse_options(args);
  EXPECT_TRUE(o) << (o ? "" : o.error());
  return o ? *o : desktop::Options{};
}

TEST(ConsoleViewer, SetUpTakesTheTokenWithoutItsLineEndAndTheWishesAsGiven) {
  TempDir dir;
  {
    std::ofstream f(dir / "testigo");
    f << "  t-abc\r\n";
  }
  auto o =
      parsed({"--visor", "123456789", "--testigo", (dir / "testigo").string(), "--monitor", "1",
              "--red-lenta", "300,700", "--444", "--sin-directa", "--relay", "tls", "--kbps", "900",
              "--servidor", "wss://127.0.0.1:9", "--carpeta-archivos", (dir / "llegan").string()});
  auto s = desktop::console_viewer_setup(o, 123456789, dir.path());
  ASSERT_TRUE(s) << s.error();
  const auto& c = s->config;
  EXPECT_EQ(c.token, "t-abc");
  EXPECT_EQ(c.server, "wss://127.0.0.1:9");
  EXPECT_EQ(c.target, 123456789u);
  EXPECT_EQ(c.monitor, std::optional<std::uint32_t>(0));
  EXPECT_EQ(c.send_kbps, 300u);
  EXPECT_EQ(c.i444, std::optional<bool>(true));
  EXPECT_TRUE(c.no_direct);
  EXPECT_EQ(c.relays, core::RelayPolicy::only(core::RelayTransport::Tls443));
  EXPECT_EQ(c.max_kbps, std::optional<std::uint32_t>(900));
  EXPECT_EQ(c.fps, std::nullopt);
  EXPECT_EQ(c.files_folder, std::optional<std::filesystem::path>(dir / "llegan"));
  EXPECT_EQ(c.known_key, std::nullopt);

  auto plain = desktop::console_viewer_setup(
      parsed({"--visor", "123456789", "--testigo", (dir / "testigo").string(), "--monitor", "0"}),
      123456789, dir.path());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->config.monitor, std::optional<std::uint32_t>(0));
  EXPECT_EQ(plain->config.i444, std::nullopt);
  EXPECT_EQ(plain->config.send_kbps, 0u);
  EXPECT_FALSE(plain->config.no_direct);
  EXPECT_EQ(plain->config.relays, core::RelayPolicy::automatic());
}

// A token file that cannot hold a session is refused here with what is wrong with it, before
// anything reaches the server (whose answer would not say).
TEST(ConsoleViewer, ATokenFileThatHoldsNoSessionIsRefusedBeforeConnecting) {
  TempDir dir;
  std::filesystem::create_directory(dir / "carpeta");
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: the folder itself
    std::string error;
  };
  const std::string made = " (se crea con --entrar)";
  const Case cases[] = {
      {"carpeta", std::nullopt, "no se puede leer {}: Is a directory"},
      {"vacio", "", "{} está vacío: hace falta la sesión del técnico" + made},
      {"blancos", " \r\n\t\n", "{} está vacío: hace falta la sesión del técnico" + made},
      {"azar", std::string("\xff\xfe\x00\x81\x10", 5),
       "no se puede leer {}: el archivo no es texto UTF-8 válido"},
      {"dos", "t-abc t-def\n", "{} no guarda una sesión de técnico válida" + made},
      {"controles", "t-abc\x01\x1b[2J", "{} no guarda una sesión de técnico válida" + made},
      {"letras", "sesión\n", "{} no guarda una sesión de técnico válida" + made},
  };
  for (const Case& c : cases) {
    const std::filesystem::path file = dir / c.name;
    if (c.bytes) std::ofstream(file, std::ios::binary) << *c.bytes;
    auto s = desktop::console_viewer_setup(
        parsed({"--visor", "123456789", "--testigo", file.string()}), 123456789, dir.path());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error(), fmt::format(fmt::runtime(c.error), file.string())) << c.name;
  }
}

TEST(ConsoleViewer, StatisticsLineWithAndWithoutTheFiguresItMayLack) {
  core::viewer::ViewerStats s;
  s.video_kbps = 1234.4f;
  s.total_kbps = 1300.6f;
  s.picture_width = 1280;
  s.picture_height = 720;
  s.gaps = 2;
  EXPECT_EQ(desktop::statistics_line(30, s, std::nullopt),
            "visor: 30 imágenes, 1234 kbit/s (llegan 1301), 1280x720, edad - ms, tira - ms, ida y "
            "vuelta - ms, 2 huecos");
  s.decode_errors = 3;
  s.age_ms = 41.6f;
  s.strip_ms = 60.2f;
  s.rtt_ms = 3.0f;
  proto::HostStatus h;
  h.width = 1920;
  h.height = 1080;
  h.sent_width = 1280;
  h.sent_height = 720;
  h.target_kbps = 2500;
  h.held_back = true;
  h.fps = 29.7f;
  h.quantizer = 31;
  h.cpu_percent = 12.4f;
  h.viewers = 1;
  EXPECT_EQ(desktop::statistics_line(29, s, h),
            "visor: 29 imágenes, 1234 kbit/s (llegan 1301, 3 sin descodificar), 1280x720, edad 42 "
            "ms, tira 60 ms, ida y vuelta 3 ms, 2 huecos; equipo: 1920x1080 enviada a 1280x720, "
            "objetivo 2500 kbit/s (frenado por la red), 30 fps, q 31, CPU 12 %, 1 visores");
}

}  // namespace
}  // namespace tarvix::testing
