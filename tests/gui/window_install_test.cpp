// The install card of the real window on a computer without the service: offered, then, after
// a real click on "Instalar", waiting for the administrator with both buttons off while the
// install runs (the window's own program started again, here a stand-in that waits for the
// test), and gone once the computer is installed. Both states are photographed, in Spanish
// with the light look and in English with the dark one, against their golden files
// (tests/gui/golden/instalar), and their texts are read in the accessibility list.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "tests/support/capture_xvfb.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/gui_picture.hpp"
#include "tests/support/gui_window.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

struct Look {
  const char* language;
  const char* theme;
  std::string title, offer, waiting, install, unattended, offline;
};

class WindowInstall : public ::testing::Test {
 protected:
  Child start_window(const Look& look) {
    { std::ofstream created(dir_ / "eventos.jsonl"); }
    std::filesystem::create_directories(dir_ / "canales");
    Child::Options o;
    o.env["TARVIX_ACCESIBILIDAD"] = access_.string();
    o.env["TARVIX_CANALES"] = (dir_ / "canales").string();
    o.env["TARVIX_PRUEBA_INSTALADO"] = installed_.string();
    o.env["TZ"] = "UTC";
    o.env["LOCALAPPDATA"] = (dir_ / "casa" / "local").string();
    o.env["XDG_DATA_HOME"] = (dir_ / "casa" / "datos").string();
    o.env["XDG_CONFIG_HOME"] = (dir_ / "casa" / "ajustes").string();
    o.stderr_file = dir_ / "ventana.err";
    // The host of a computer without the service runs in the window: its server is a port
    // where nobody listens, so it stays offline.
    return Child({test_program("tarvix_agentwindow"), (dir_ / "eventos.jsonl").string(),
                  (dir_ / "ordenes.jsonl").string(), "--datos", (dir_ / "ventana").string(),
                  "--idioma", look.language, "--tema", look.theme, "--tam", "760x560",
                  "--servidor", fmt::format("wss://127.0.0.1:{}", free_tcp_port())},
                 o);
  }
  std::optional<Widget> widget(const std::string& label,
                               const std::function<bool(const Widget&)>& ok,
                               std::chrono::milliseconds limit = 20s) {
    return wait_widget(access_, "Tarvix", label, ok, limit);
  }
  void photo(unsigned long id, const std::string& name) {
    pointer_to(id, 6, 6);
    std::this_thread::sleep_for(700ms);
    auto png = dir_ / name;
    ASSERT_EQ(save_window_png(id, png), "");
    EXPECT_EQ(check_golden(png, "tests/gui/golden/instalar/" + name), "") << name;
  }
  std::string seen() const { return describe_access(access_); }

  TempDir dir_;
  std::filesystem::path access_ = dir_ / "acc.json";
  std::filesystem::path installed_ = dir_ / "instalado";
};

TEST_F(WindowInstall, TheCardWaitsForTheAdministratorAndGoesOnceInstalled) {
  XvfbDisplay display(1280, 800);
  const Look looks[] = {
      {"es", "claro", "Instalar Tarvix en este equipo",
       "Para que quien te ayuda pueda atender los avisos de permisos y la pantalla de bloqueo.",
       "Un momento: Windows pide permiso de administrador…", "Instalar",
       "Instalar para acceso sin aceptar…", "Sin conexión con el servidor. Se sigue intentando"},
      {"en", "oscuro", "Install Tarvix on this computer",
       "So that whoever helps you can deal with permission prompts and the lock screen.",
       "One moment: Windows is asking for an administrator…", "Install",
       "Install for unattended access…", "No connection to the server. Still trying"},
  };
  for (const Look& look : looks) {
    SCOPED_TRACE(look.language);
    for (const char* f : {"acc.json", "instalado", "instalado.orden", "instalado.sigue"})
      std::filesystem::remove(dir_ / f);
    Child window = start_window(look);
    auto any = [](const Widget&) { return true; };
    auto enabled = [](const Widget& w) { return w.enabled; };
    auto disabled = [](const Widget& w) { return !w.enabled; };
    ASSERT_TRUE(widget(look.title, any, 40s)) << seen() << read_file(dir_ / "ventana.err");
    ASSERT_TRUE(widget(look.offer, any)) << seen();
    // The host's first try has failed, so that the foot of the window no longer changes.
    ASSERT_TRUE(widget(look.offline, any)) << seen();
    ASSERT_TRUE(widget(look.unattended, enabled)) << seen();
    auto install = widget(look.install, enabled);
    ASSERT_TRUE(install) << seen();
    auto id = find_window("Tarvix");
    ASSERT_NE(id, 0u);
    photo(id, fmt::format("ofrece-{}-{}.png", look.language, look.theme));

    pointer_to(id, install->x + install->width / 2, install->y + install->height / 2);
    std::this_thread::sleep_for(150ms);
    xdotool({"click", "1"});
    // The install runs: the card waits, both buttons off, until the installer ends.
    ASSERT_TRUE(widget(look.waiting, any)) << seen();
    EXPECT_TRUE(widget(look.install, disabled, 5s)) << seen();
    EXPECT_TRUE(widget(look.unattended, disabled, 5s)) << seen();
    EXPECT_FALSE(widget(look.offer, any, 0ms));
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir_ / "instalado.orden"); }, 10s));
    EXPECT_EQ(read_file(dir_ / "instalado.orden").substr(0, 11), "--instalar\n");
    photo(id, fmt::format("espera-{}-{}.png", look.language, look.theme));
    // The settings menu widens for its busy install item, as long as the footer's same text.
    const std::string gear = std::string(look.language) == "es" ? "Ajustes" : "Settings";
    ASSERT_EQ(click_widget(access_, "Tarvix", gear), "");
    auto busy_item = widget(look.waiting, [](const Widget& w) { return w.role == "button"; });
    ASSERT_TRUE(busy_item) << seen();
    auto footer = widget(look.waiting, [](const Widget& w) { return w.y > 620 - 34; });
    ASSERT_TRUE(footer) << seen();
    EXPECT_GT(busy_item->width, footer->width) << seen();
    EXPECT_LE(busy_item->x + busy_item->width, 900);

    // Installed: the card has no more to offer.
    std::ofstream(dir_ / "instalado.sigue") << "0\n";
    EXPECT_TRUE(wait_until([&] { return !widget(look.title, any, 0ms); }, 15s)) << seen();
    window.stop();
  }
}

// At the window's smallest size the side panel is taller than the window: it scrolls, so the
// install card's buttons come into view above the footer instead of staying under it.
TEST_F(WindowInstall, AtTheSmallestSizeTheSidePanelScrollsToTheCard) {
  XvfbDisplay display(1280, 800);
  Look look{"es", "claro", "Instalar Tarvix en este equipo", "", "", "Instalar",
            "Instalar para acceso sin aceptar…", ""};
  Child window = start_window(look);
  auto enabled = [](const Widget& w) { return w.enabled; };
  ASSERT_TRUE(widget(look.install, enabled, 40s)) << seen() << read_file(dir_ / "ventana.err");
  auto id = find_window("Tarvix");
  ASSERT_NE(id, 0u);
  constexpr double kWidth = 780, kHeight = 460, kFooter = 34;
  xdotool({"windowsize", std::to_string(id), "780", "460"});
  // Below the footer's top at first: the card does not fit.
  auto card_low = [&](const Widget& w) { return w.y + w.height > kHeight - kFooter; };
  ASSERT_TRUE(widget(look.install, card_low)) << seen();
  pointer_to(id, 200, kHeight / 2);
  std::this_thread::sleep_for(150ms);
  for (int i = 0; i < 12; ++i) xdotool({"click", "5"});
  std::this_thread::sleep_for(700ms);
  for (const std::string& label : {look.install, look.unattended}) {
    SCOPED_TRACE(label);
    auto button = widget(label, enabled, 0ms);
    ASSERT_TRUE(button) << seen();
    EXPECT_LE(button->y + button->height, kHeight - kFooter) << seen();
    EXPECT_GE(button->y, 0);
    EXPECT_LE(button->x + button->width, kWidth);
  }
  window.stop();
}

}  // namespace
}  // namespace tarvix::testing
