// The updates block of the settings menu in the real window of an installed computer, which
// talks over the real pipe to a stand-in agent: the menu opened by a real click, the item's
// click sending the check to the agent and showing that it looks at once, and the card of
// each news the agent reports. Each state is photographed, in Spanish with the light look and
// in English with the dark one, against its golden file (tests/gui/golden/actualizaciones),
// and its texts are read in the accessibility list.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "desktop/service/updates.hpp"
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
  const char* settings;  // the gear's label
  const char* item;      // the menu item that asks for a check
};

// One state of the block: the news the agent reports (none for the first two), and the texts
// of the card in Spanish and in English (empty: no card).
struct State {
  const char* name;
  std::string news;
  std::vector<std::string> es, en;
};

const std::vector<State>& states() {
  static const std::vector<State> all = {
      {"sin-noticias", "", {}, {}},
      // After the item's click, before the agent answers.
      {"buscando", "", {"Buscando…"}, {"Checking…"}},
      {"al-dia",
       R"({"UpToDate":{"version":"0.1.14","channel":"pruebas"}})",
       {"Tienes la última versión", "Tarvix 0.1.14, canal de pruebas."},
       {"You have the latest version", "Tarvix 0.1.14, test channel."}},
      {"descargando",
       R"({"Downloading":{"version":"0.1.15"}})",
       {"Hay una versión nueva: 0.1.15", "Se está descargando y comprobando."},
       {"There is a new version: 0.1.15", "It is being downloaded and checked."}},
      {"lista",
       R"({"Ready":{"version":"0.1.15"}})",
       {"Hay una versión nueva: 0.1.15",
        "Ya está descargada y comprobada. Se pondrá sola en cuanto no haya ningún técnico "
        "conectado."},
       {"There is a new version: 0.1.15",
        "It is downloaded and checked. It goes in by itself as soon as no technician is "
        "connected."}},
      {"fallida",
       R"({"Failed":{"why":"Sin conexión con el servidor de Tarvix."}})",
       {"No se ha podido mirar",
        "Sin conexión con el servidor de Tarvix. Se vuelve a mirar solo cada 6 horas."},
       {"Could not check",
        "Sin conexión con el servidor de Tarvix. It checks again by itself every 6 hours."}},
  };
  return all;
}

class WindowUpdates : public ::testing::Test {
 protected:
  Child start_window(const Look& look) {
    { std::ofstream created(events_); }
    std::filesystem::create_directories(dir_ / "canales");
    Child::Options o;
    o.env["TARVIX_ACCESIBILIDAD"] = access_.string();
    o.env["TARVIX_CANALES"] = (dir_ / "canales").string();
    o.env["TZ"] = "UTC";
    fake_wall_clock(o, "@2026-03-10 10:00:00");
    o.env["LOCALAPPDATA"] = (dir_ / "casa" / "local").string();
    o.env["XDG_DATA_HOME"] = (dir_ / "casa" / "datos").string();
    o.env["XDG_CONFIG_HOME"] = (dir_ / "casa" / "ajustes").string();
    o.stderr_file = dir_ / "ventana.err";
    return Child({test_program("tarvix_agentwindow"), events_.string(), commands_.string(),
                  "--datos", (dir_ / "ventana").string(), "--idioma", look.language, "--tema",
                  look.theme, "--tam", "760x560"},
                 o);
  }
  void report(const std::string& event_json) {
    std::ofstream(events_, std::ios::app) << event_json << "\n";
  }
  std::optional<Widget> widget(const std::string& label, std::chrono::milliseconds limit = 15s) {
    return wait_widget(
        access_, "Tarvix", label, [](const Widget&) { return true; }, limit);
  }
  ::testing::AssertionResult click(const std::string& label) {
    std::string why = click_widget(access_, "Tarvix", label);
    if (why.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why;
  }
  bool shows_all(const std::vector<std::string>& texts) {
    return wait_until([&] { return shows_labels(access_, "Tarvix", texts); }, 10s);
  }
  std::string seen() const { return describe_access(access_); }

  TempDir dir_;
  std::filesystem::path access_ = dir_ / "acc.json";
  std::filesystem::path events_ = dir_ / "eventos.jsonl";
  std::filesystem::path commands_ = dir_ / "ordenes.jsonl";
};

TEST_F(WindowUpdates, TheMenuShowsEachNewsOfTheAgentAndAsksItToLookNow) {
  XvfbDisplay display(1280, 800);
  for (const Look& look : {Look{"es", "claro", "Ajustes", "Buscar actualizaciones"},
                           Look{"en", "oscuro", "Settings", "Check for updates"}}) {
    SCOPED_TRACE(look.language);
    const bool english = std::string(look.language) == "en";
    std::filesystem::remove(events_);
    std::filesystem::remove(commands_);
    std::filesystem::remove(access_);
    Child window = start_window(look);
    report(R"({"Online":{"id":238532858,"latest_version":"0.1.14","min_version":"",)"
           R"("download_url":""}})");
    ASSERT_TRUE(widget("238 532 858", 40s)) << read_file(dir_ / "ventana.err");
    auto id = find_window("Tarvix");
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(click(look.settings));
    ASSERT_TRUE(widget(look.item)) << seen();

    for (const State& s : states()) {
      SCOPED_TRACE(s.name);
      if (std::string(s.name) == "buscando") {
        ASSERT_TRUE(click(look.item));
        // The check went to the agent, once, and the item waits for its answer.
        const std::string check =
            fmt::format("{{\"CheckUpdate\":{{\"arch\":\"{}\"}}}}\n", desktop::service::kUpdateArch);
        ASSERT_TRUE(
            wait_until([&] { return read_file(commands_).find(check) != std::string::npos; }, 10s))
            << read_file(commands_);
        std::this_thread::sleep_for(300ms);
        const std::string sent = read_file(commands_);
        EXPECT_EQ(sent.find(check), sent.rfind(check)) << sent;
        EXPECT_TRUE(wait_widget(
            access_, "Tarvix", look.item, [](const Widget& w) { return !w.enabled; }, 5s))
            << seen();
      } else if (!s.news.empty()) {
        report(fmt::format(R"({{"Updates":{}}})", s.news));
      }
      const auto& texts = english ? s.en : s.es;
      ASSERT_TRUE(shows_all(texts)) << seen();
      if (std::string(s.name) != "buscando") {
        auto item = widget(look.item, 1s);
        ASSERT_TRUE(item) << seen();
        EXPECT_TRUE(item->enabled) << seen();
      }
      // The pointer on a blank corner, so that no item is lit.
      pointer_to(id, 6, 6);
      std::this_thread::sleep_for(700ms);
      const std::string name = fmt::format("{}-{}-{}.png", s.name, look.language, look.theme);
      auto png = dir_ / name;
      ASSERT_EQ(save_window_png(id, png), "");
      EXPECT_EQ(check_golden(png, "tests/gui/golden/actualizaciones/" + name), "") << name;
    }
    window.stop();
  }
}

}  // namespace
}  // namespace tarvix::testing
