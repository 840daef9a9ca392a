// New versions coming up, end to end, in a booted systemd: a computer with the test build
// 0.1.14 installed hears from the test server of the test build 0.1.15 (a manifest signed with
// the tests' release key, the program over HTTPS, signed like the build's own), downloads it,
// puts it once nobody is inside, and the watcher restarts the service with it; its agent
// registers and the trial ends as good. Then the computer has 0.1.14 installed again and the
// server never answers the hellos of 0.1.15: the watcher rolls that version back after its
// trial, the old agent comes back, reports the failure to the server exactly once and refuses
// the version from then on.
//
// The user's window at the console (the tests' stand-in on the real pipe) asks for a check each
// time the agent's host comes online, so that nobody waits for the agent's own first check.
// The test server lives in a network namespace of the test's, at 203.0.113.1, linked to the
// booted system at 203.0.113.2.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "desktop/service/trust.hpp"
#include "proto/release.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/release_manifest.hpp"
#include "tests/systemd/booted.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kAna = 4331;
const std::string kDisplay = ":79";
const std::string kXAuth = "/var/lib/tarvix-prueba-x79.auth";
const std::string kData = kMachineData;
const std::string kFolder = "/opt/Tarvix";
const std::string kWatcherLog = kData + "/actualizacion.log";
const std::string kDownload = "/descargas/tarvix-0.1.15.exe";

class UpdateChain : public BootedTest {
 protected:
  void SetUp() override {
    set_up_from_ = std::chrono::steady_clock::now();
    old_ = test_program("tarvix_v0.1.14");
    new_ = test_program("tarvix_v0.1.15");
    ASSERT_TRUE(fs::exists(old_) && fs::exists(new_)) << old_ << " " << new_;
    boot({.tag = "versiones"});
    if (!ready()) return;
    add_user("ana", kAna);
    add_cookie(kDisplay, kXAuth);
    add_cookie(kDisplay, "/home/ana/.Xauthority", "ana");
  }

  void TearDown() override {
    window_ = Child();
    BootedTest::TearDown();
  }

  bool same_file(const std::string& inside, const std::string& outside) {
    return in({"cmp", "-s", inside, outside}).status == 0;
  }

  // Ana at the console: her logind session, led by her window's side of the pipe (which asks
  // for checks), and the display server.
  void sign_in() {
    Child::Options wo;
    wo.stdout_file = dir_ / "ventana.out";
    wo.stderr_file = dir_ / "ventana.err";
    window_ = sys_->start({"env", "XAUTHORITY=/home/ana/.Xauthority",
                           test_program("tarvix_ventana"), "--sesion", std::to_string(kAna),
                           kDisplay, "--buscar"},
                          wo);
    ASSERT_TRUE(wait_until([&] { return heard().starts_with("sesion "); }, 10s))
        << heard() << read_file(dir_ / "ventana.err");
    start_display(kDisplay, kXAuth);
  }
  std::string heard() const { return read_file(dir_ / "ventana.out"); }

  // The update news that the window heard, in order, as compact JSON.
  std::vector<std::string> news() const {
    std::vector<std::string> out;
    const std::string text = heard();
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
         at = end + 1) {
      std::string_view line(text.data() + at, end - at);
      if (!line.starts_with("evento {\"Updates\"")) continue;
      auto event = nlohmann::ordered_json::parse(line.substr(7), nullptr, false);
      if (event.is_discarded()) continue;
      out.push_back(event["Updates"].dump());
    }
    return out;
  }
  bool heard_news(const std::string& wanted, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
          auto all = news();
          return std::find(all.begin(), all.end(), wanted) != all.end();
        },
        limit);
  }

  RunResult install(const std::string& program) {
    std::vector<std::string> argv = {program, "--instalar"};
    auto sw = server_words();
    argv.insert(argv.end(), sw.begin(), sw.end());
    if (!desktop::service::check_publisher(program)) argv.push_back("--sin-firma");
    return in(argv);
  }
  // The server offers 0.1.15 at its download path.
  void offer_new_version() {
    auto digest = proto::file_sha256_hex(new_);
    ASSERT_TRUE(digest);
    // Key number 77: the one the test builds trust as the tests' release key.
    Release release{
        .version = "0.1.15", .kid = 77, .size = digest->size, .sha256 = digest->sha256};
    server_->set_update("estable", signed_manifest(release), kDownload);
  }
  // The device hellos the server welcomed so far.
  std::size_t welcomes() const { return server_->events("welcome").size(); }

  std::string story() {
    return "\n--- agente\n" + last_run(kAgentLog) + "\n--- servicio\n" + last_run(kServiceLog) +
           "\n--- vigilante\n" + inside_file(kWatcherLog) + "\n--- ventana\n" + heard();
  }

  std::chrono::steady_clock::time_point set_up_from_;
  TempDir dir_;
  std::string old_, new_;
  Child window_;
};

TEST_F(UpdateChain, ANewerVersionComesUpWellAndOneThatNeverRegistersGoesBackAndIsToldOnce) {
  const auto started = std::chrono::steady_clock::now();
  sign_in();
  server_->command({{"c", "file"}, {"path", kDownload}, {"from", new_}});
  offer_new_version();

  // --- A version that comes up well. ---
  auto installed = install(old_);
  ASSERT_EQ(installed.status, 0) << installed.out << inside_file(kAgentLog);
  ASSERT_TRUE(heard_news(R"({"Ready":{"version":"0.1.15"}})", 60s)) << story();
  auto download = server_->wait_event("download", 1s);
  ASSERT_TRUE(download);
  EXPECT_EQ((*download)["status"], 200);
  EXPECT_EQ((*download)["bytes"].get<std::uintmax_t>(), fs::file_size(new_));
  // Nobody will ask for another version after this one.
  server_->set_update("estable");
  ASSERT_TRUE(wait_inside(kWatcherLog, "la 0.1.15 se ha registrado con el servidor: actualizada",
                          90s))
      << story();
  const auto first_done = std::chrono::steady_clock::now();
  // The new agent, on the new program, greeted the window; its own check finds nothing newer.
  EXPECT_TRUE(wait_until([&] { return heard().find("agente 0.1.15\n") != std::string::npos; }, 10s))
      << heard();
  EXPECT_TRUE(heard_news(R"({"UpToDate":{"version":"0.1.15","channel":"estable"}})", 20s))
      << story();
  {
    const std::string agent = inside_file(kAgentLog);
    for (const std::string line :
         {"] hay versión nueva, la 0.1.15 (canal estable): se descarga\n",
          "] versión 0.1.15 descargada y comprobada: se pondrá en cuanto no haya nadie dentro\n",
          "] no hay nadie dentro: se pide al servicio que ponga la versión 0.1.15\n",
          "] actualizado de la 0.1.14 a la 0.1.15, y registrado\n"})
      EXPECT_NE(agent.find(line), std::string::npos) << line << agent;
    const std::string watcher = inside_file(kWatcherLog);
    EXPECT_NE(watcher.find("] vigilante de la 0.1.14: se pone la 0.1.15\n"), std::string::npos)
        << watcher;
    EXPECT_NE(last_run(kServiceLog).find("] servicio de Tarvix 0.1.15 arrancado\n"),
              std::string::npos)
        << last_run(kServiceLog);
  }
  const auto news_a = news();
  EXPECT_NE(std::find(news_a.begin(), news_a.end(), R"("Checking")"), news_a.end())
      << heard();
  EXPECT_NE(std::find(news_a.begin(), news_a.end(), R"({"Downloading":{"version":"0.1.15"}})"),
            news_a.end())
      << heard();
  EXPECT_TRUE(same_file(kFolder + "/tarvix.exe", new_));
  EXPECT_TRUE(same_file(kFolder + "/tarvix.anterior.exe", old_));
  EXPECT_FALSE(present(kData + "/actualizando.json"));
  EXPECT_FALSE(present(kData + "/nueva"));
  EXPECT_FALSE(present(kFolder + "/tarvix.fallida.exe"));
  EXPECT_FALSE(present(kData + "/actualizacion-fallida.json"));
  EXPECT_TRUE(server_->events("rolled_back").empty());

  // --- A version whose agent never registers. ---
  // The computer has 0.1.14 again; the server offers 0.1.15 once more, but never answers it.
  server_->command({{"c", "hellos"}, {"version", "0.1.15"}, {"answer", false}});
  offer_new_version();
  const std::size_t news_before = news().size();
  auto again = install(old_);
  ASSERT_EQ(again.status, 0) << again.out << story();
  ASSERT_TRUE(wait_until(
      [&] {
        auto all = news();
        return all.size() > news_before &&
               std::find(all.begin() + static_cast<std::ptrdiff_t>(news_before), all.end(),
                         R"({"Ready":{"version":"0.1.15"}})") != all.end();
      },
      60s))
      << story();
  ASSERT_TRUE(wait_inside(kWatcherLog, "] vigilante de la 0.1.14: se pone la 0.1.15\n", 30s))
      << story();
  const auto put_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_inside(kWatcherLog, "] de vuelta en la 0.1.14\n", 170s)) << story();
  const auto trial_took = std::chrono::steady_clock::now() - put_at;
  const std::string watcher = inside_file(kWatcherLog);
  EXPECT_NE(watcher.find("] la 0.1.15 no se ha registrado con el servidor en 120 s: se vuelve a "
                         "la 0.1.14\n"),
            std::string::npos)
      << watcher;
  EXPECT_GE(trial_took, 110s);
  EXPECT_FALSE(server_->events("ignored").empty());

  // The old agent registers and tells the server, once; it refuses the version from now on.
  auto told = server_->wait_event("rolled_back", 30s);
  ASSERT_TRUE(told) << story();
  EXPECT_EQ((*told)["version"], "0.1.15");
  EXPECT_EQ((*told)["reason"], "no se ha registrado con el servidor en 120 s");
  const std::string refused =
      R"({"Failed":{"why":"La versión 0.1.15 no arrancó en este equipo (no se ha registrado con )"
      R"(el servidor en 120 s); se espera a una más nueva."}})";
  EXPECT_TRUE(heard_news(refused, 20s)) << story();
  EXPECT_TRUE(same_file(kFolder + "/tarvix.exe", old_));
  EXPECT_TRUE(same_file(kFolder + "/tarvix.fallida.exe", new_));
  EXPECT_FALSE(present(kData + "/actualizando.json"));
  const std::string failures = inside_file(kData + "/actualizacion-fallida.json");
  EXPECT_NE(failures.find("\"version\": \"0.1.15\""), std::string::npos) << failures;
  EXPECT_NE(failures.find("\"told\": true"), std::string::npos) << failures;
  EXPECT_NE(last_run(kServiceLog).find("] servicio de Tarvix 0.1.14 arrancado\n"),
            std::string::npos);

  // A second registration of the old agent tells nothing more.
  const std::size_t welcomed = welcomes();
  ASSERT_EQ(in({"systemctl", "restart", "tarvix.service"}).status, 0);
  ASSERT_TRUE(wait_until([&] { return welcomes() > welcomed; }, 30s)) << story();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(server_->events("rolled_back").size(), 1u) << story();
  const std::size_t downloads = server_->events("download").size();
  EXPECT_EQ(downloads, 2u);

  const auto took = std::chrono::steady_clock::now() - started;
  std::cout << fmt::format(
      "actualizaciones: buena en {:.1f} s, vuelta atrás tras {:.1f} s de prueba, todo en {:.1f} s "
      "(preparación {:.1f} s, arranque {:.1f} s)\n",
      std::chrono::duration<double>(first_done - started).count(),
      std::chrono::duration<double>(trial_took).count(),
      std::chrono::duration<double>(took).count(),
      std::chrono::duration<double>(started - set_up_from_).count(),
      sys_->boot_time().count() / 1000.0);
}

}  // namespace
}  // namespace tarvix::testing
