// The updater against the HTTPS test server: what it makes of each manifest and download, its
// timing on a clock of the test's own; then putting a version, its watcher and the rollback in a
// program folder of the test's own, with the service manager played by the test.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "desktop/json_forms.hpp"
#include "desktop/service/updates.hpp"
#include "desktop/store.hpp"
#include "proto/base64.hpp"
#include "proto/release.hpp"
#include "tests/support/api_server.hpp"
#include "tests/support/child.hpp"
#include "tests/support/env_scope.hpp"
#include "tests/support/release_manifest.hpp"
#include "tests/support/signal_keys.hpp"
#include "tests/support/signal_openssl.hpp"

namespace tarvix::desktop::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;

using testing::Release;
using testing::seed_of;
using testing::signed_manifest;
const proto::Ed25519Seed& kRelease = testing::test_release_seed();
// A valid key that places_in does not trust: a manifest signed with it must fail on its signature.
const proto::Ed25519Seed kOther =
    seed_of("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");

// What the test server's "file" mode serves: byte i is (7i + 3) mod 256.
std::string served_bytes(std::size_t n) {
  // Byte 0 is 3, byte 1 is 10, byte 36 is 255, and byte 37 wraps round to 6. A test can thus work
  // out the expected hash without asking the server.
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((7 * i + 3) % 256);
  return out;
}

std::string sha256_of(const std::string& bytes) {
  TempDir dir;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is hashed.
  std::ofstream(dir / "f", std::ios::binary) << bytes;
  return proto::file_sha256_hex(dir / "f")->sha256;
}

// Trusts one release key, under the id 1. The folders are made but neither the program nor the
// staging folder, so a test can tell whether the updater made the latter.
UpdatePlaces places_in(const TempDir& dir) {
  UpdatePlaces places;
  places.data_folder = dir / "datos";
  places.program = dir / "programa" / "tarvix.exe";
  places.release_keys = {{1, proto::ed25519_public_of(kRelease)}};
  fs::create_directories(places.data_folder);
  fs::create_directories(places.program.parent_path());
  return places;
}

// The download thread's result, as the agent's loop would receive it.
struct Inbox {
  // Guards done, which the download thread writes and the test thread reads.
  std::mutex m;
  std::condition_variable cv;
  std::optional<update_work::DownloadFinished> done;
  // The returned function keeps a pointer to this Inbox, which therefore has to outlive the
  // updater; the tests declare it first.
  UpdateSink sink() {
    return [this](UpdateWork w) {
      std::lock_guard lock(m);
      // Other kinds of work are dropped. They still wake the waiter, whose predicate then sends it
      // back to sleep.
      if (auto* d = std::get_if<update_work::DownloadFinished>(&w)) done = *d;
      cv.notify_all();
      return true;
    };
  }
  std::optional<update_work::DownloadFinished> wait() {
    std::unique_lock lock(m);
    // The limit keeps a download that never reports from hanging the test: done is still empty
    // after 30 s and the caller's assertion fails.
    cv.wait_for(lock, 30s, [&] { return done.has_value(); });
    return done;
  }
};

// "-" stands for no news, which no JSON text can be mistaken for.
std::string news_json(const std::optional<UpdateNews>& n) { return n ? to_compact_json(*n) : "-"; }

// The release channel is the build's own platform and architecture, as the system names them.
TEST(Updater, TheChannelIsThisBuildsOwn) {
#if defined(__linux__)
  // The expected name comes from the running kernel: on an x86_64 machine the two constants have
  // to join into "linux-x86_64".
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(std::string(kUpdatePlatform) + "-" + std::string(kUpdateArch),
            std::string("linux-") + names.machine);
#endif
}

TEST(Updater, EachManifestAndDownloadEndsAsItShould) {
  testing::ApiTestServer server;
  const std::string body = served_bytes(4000);
  const std::string good_hash = sha256_of(body);
  server.command({{"c", "file"}, {"path", "/descargas/tarvix.exe"}, {"size", 4000}});
  // One byte more than the good file. The case that fetches it expects the same failure as a wrong
  // hash.
  server.command({{"c", "file"}, {"path", "/descargas/larga.exe"}, {"size", 4001}});
  // Set up with a size of 4000 but a body of three bytes, for the download that breaks off.
  server.command({{"c", "script"},
                  {"path", "/descargas/cortada.exe"},
                  {"mode", "broken"},
                  {"size", 4000},
                  {"body", "abc"}});
  // A redirect elsewhere, here to the same server under its other name.
  server.command({{"c", "script"},
                  {"path", "/descargas/otra.exe"},
                  {"mode", "redirect"},
                  {"location", server.url("localhost") + "/descargas/tarvix.exe"}});
  const std::string downloading = R"({"Downloading":{"version":"0.1.15"}})";
  struct Case {
    const char* name;
    Release release;
    std::string path = "/descargas/tarvix.exe";
    std::string url;  // the server's address, when not the test server's
    // What on_release_news returns by itself, before any download has ended.
    std::string first;
    std::string last;  // after the download; empty when none starts
    bool staged = false;
  } cases[] = {
      {"good", {.sha256 = good_hash}, "/descargas/tarvix.exe", "", downloading,
       R"({"Ready":{"version":"0.1.15"}})", true},
      {"bad signature", {.sha256 = good_hash, .seed = &kOther}, "/descargas/tarvix.exe", "",
       R"({"Failed":{"why":"la firma del manifiesto no es buena"}})", ""},
      {"unknown key", {.kid = 9, .sha256 = good_hash}, "/descargas/tarvix.exe", "",
       R"({"Failed":{"why":"manifiesto firmado con una clave de versiones desconocida"}})", ""},
      {"other architecture", {.arch = "mips", .sha256 = good_hash}, "/descargas/tarvix.exe", "",
       fmt::format(R"({{"Failed":{{"why":"la versión 0.1.15 es para {0}-mips, no para {0}-{1}"}}}})",
                   kUpdatePlatform, kUpdateArch),
       ""},
      // A release for another platform is not this build's, whatever its architecture.
      {"other platform", {.os = "windows", .arch = "x64", .sha256 = good_hash},
       "/descargas/tarvix.exe", "",
       fmt::format(R"({{"Failed":{{"why":"la versión 0.1.15 es para windows-x64, no para {}-{}"}}}})",
                   kUpdatePlatform, kUpdateArch),
       ""},
      {"older version", {.version = "0.1.13", .sha256 = good_hash}, "/descargas/tarvix.exe", "",
       R"({"Failed":{"why":"la versión 0.1.13 no es más nueva que la 0.1.14"}})", ""},
      {"same version", {.version = "0.1.14", .sha256 = good_hash}, "/descargas/tarvix.exe", "",
       R"({"Failed":{"why":"la versión 0.1.14 no es más nueva que la 0.1.14"}})", ""},
      {"wrong hash", {.sha256 = std::string(64, 'a')}, "/descargas/tarvix.exe", "", downloading,
       R"({"Failed":{"why":"lo descargado no es la versión 0.1.15 que firma el manifiesto"}})"},
      {"body over the size", {.sha256 = good_hash}, "/descargas/larga.exe", "", downloading,
       R"({"Failed":{"why":"lo descargado no es la versión 0.1.15 que firma el manifiesto"}})"},
      {"interrupted", {.sha256 = good_hash}, "/descargas/cortada.exe", "", downloading,
       "la descarga de"},
      {"server down", {.sha256 = good_hash}, "/descargas/tarvix.exe", "https://127.0.0.1:1",
       downloading, "no se puede descargar https://127.0.0.1:1/descargas/tarvix.exe"},
      {"plain http", {.sha256 = good_hash}, "/descargas/tarvix.exe", "http://127.0.0.1:1",
       downloading, "la versión nueva solo se descarga por https, no de http://127.0.0.1:1"},
      {"redirect", {.sha256 = good_hash}, "/descargas/otra.exe", "", downloading,
       "el servidor contesta 302 a "},
      {"path to another server", {.sha256 = good_hash}, "//otro.example/tarvix.exe", "",
       downloading, "ruta de descarga que no puede ser: //otro.example/tarvix.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case; a program staged by the first one would otherwise be found by
    // those after it.
    TempDir dir;
    Inbox inbox;
    UpdaterConfig config;
    config.places = places_in(dir);
    config.unsigned_ok = true;  // the served bytes are no signed program
    config.client = core::new_api_client(c.url.empty() ? server.url() : c.url);
    config.sink = inbox.sink();
    auto updater = make_updater(std::move(config));
    // A manifest that is refused fails right here. A bad address or path, plain http among them,
    // still answers Downloading, and its refusal comes with the download's result.
    auto first = updater->on_release_news({"estable", signed_manifest(c.release), c.path});
    EXPECT_EQ(news_json(first), c.first);
    const fs::path staging = dir / "datos" / "nueva";
    // No download was started, so waiting on the inbox would only run into its 30 s limit. The
    // missing staging folder shows that nothing was begun.
    if (c.last.empty()) {
      EXPECT_FALSE(fs::exists(staging));
      continue;
    }
    auto done = inbox.wait();
    ASSERT_TRUE(done);
    // The updater does not take in the result on the download thread: the test hands it back, as
    // the agent's loop does, and the final news comes from this call.
    auto last = news_json(updater->on_download_finished(*done));
    // A full JSON text is compared whole. The others are fragments, since those messages also
    // carry the server's address or further error text.
    if (c.last.starts_with("{"))
      EXPECT_EQ(last, c.last);
    else
      EXPECT_NE(last.find(c.last), std::string::npos) << last;
    // Only a verified program takes the final name, with its manifest beside it.
    EXPECT_EQ(fs::exists(staging / "tarvix.exe"), c.staged);
    // A refused or broken download must leave neither of the two files under its final name.
    EXPECT_EQ(fs::exists(staging / "manifiesto.txt"), c.staged);
    if (c.staged) {
      EXPECT_EQ(read_file(staging / "tarvix.exe"), body);
    }
  }
}

TEST(Updater, NothingNewAFailedVersionAndAStagedCopy) {
  TempDir dir;
  Inbox inbox;
  UpdaterConfig config;
  config.places = places_in(dir);
  config.unsigned_ok = true;
  // No server is meant to answer here: each answer in this test has to come from the files on disk
  // and the manifest.
  config.client = core::new_api_client("https://127.0.0.1:1");
  config.sink = inbox.sink();
  auto places = config.places;
  auto updater = make_updater(config);
  EXPECT_EQ(news_json(updater->on_release_news({"beta", std::nullopt, std::nullopt})),
            R"({"UpToDate":{"version":"0.1.14","channel":"beta"}})");

  // A version that failed here is never put again, whatever its age.
  const std::string body = "programa nuevo";
  // Size and hash are those of the body staged further down, so the same manifest serves for the
  // refusals and for the copy that is accepted.
  Release r{.size = body.size(), .sha256 = sha256_of(body)};
  // The reason recorded here comes back in brackets in the message, and the release is refused
  // before any download.
  ASSERT_TRUE(write_update_failures(places.data_folder,
                                    Failures{{{"0.1.15", "no arrancó", 1, true}}}));
  EXPECT_EQ(news_json(updater->on_release_news({"estable", signed_manifest(r), "/x.exe"})),
            R"({"Failed":{"why":"La versión 0.1.15 no arrancó en este equipo (no arrancó); se )"
            R"(espera a una más nueva."}})");
  // The recorded failure would go on refusing 0.1.15 and hide the cases that follow.
  fs::remove(places.data_folder / "actualizacion-fallida.json");

  // One the service could not put lately waits its hours.
  ASSERT_TRUE(save_state_file(places.data_folder / "puesta-fallida.json",
                              to_compact_json(NotPut{"0.1.15", "disco lleno", unix_now_secs()})));
  EXPECT_EQ(news_json(updater->on_release_news({"estable", signed_manifest(r), "/x.exe"})),
            R"({"Failed":{"why":"disco lleno"}})");
  // The same record stamped one second after the Unix epoch: its wait is long over, so it no
  // longer holds the version back.
  ASSERT_TRUE(save_state_file(places.data_folder / "puesta-fallida.json",
                              to_compact_json(NotPut{"0.1.15", "disco lleno", 1})));

  // A copy already staged and sound is taken without a download.
  fs::create_directories(places.staging());
  std::ofstream(places.staging() / "tarvix.exe", std::ios::binary) << body;
  // The manifest beside the program is what the copy is checked against, and it is the same one
  // the server announces.
  std::ofstream(places.staging() / "manifiesto.txt", std::ios::binary) << signed_manifest(r);
  EXPECT_EQ(news_json(updater->on_release_news({"estable", signed_manifest(r), "/x.exe"})),
            R"({"Ready":{"version":"0.1.15"}})");
  // Ready came from the call itself; a download would have reported to this inbox.
  EXPECT_FALSE(inbox.done);
}

TEST(Updater, UnansweredChecksAndTheServiceAskedOnceNobodyIsInside) {
  TempDir dir;
  // The updater's clock stands still until the test moves it, so the limits below are checked
  // without waiting.
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  int signals = 0;
  UpdaterConfig config;
  config.places = places_in(dir);
  config.unsigned_ok = true;
  config.client = core::new_api_client("https://127.0.0.1:1");
  // Accepts work and drops it; this test hands in the finished download itself.
  config.sink = [](UpdateWork) { return true; };
  config.now = [&] { return now; };
  config.signal_ready = [&]() -> std::expected<void, std::string> {
    ++signals;
    return {};
  };
  auto updater = make_updater(config);
  // The updater sends its checks into host, and the test counts what arrives at the other end.
  auto [host, host_inbox] = core::make_channel<core::host::HostInbox>();

  // The first check falls due 60 s after the updater is made, not on its first tick.
  EXPECT_FALSE(updater->tick(true).check_due);
  now += 60s;
  EXPECT_TRUE(updater->tick(true).check_due);
  // A periodic check times out silently; one a window asked for says so.
  EXPECT_EQ(news_json(updater->check_now(host, true, false)), "-");
  // The last argument of check_now tells whether a window asked. It is false here, so the check
  // that has gone unanswered for 30.5 s ends without news.
  now += 30500ms;
  EXPECT_EQ(news_json(updater->tick(true).news), "-");
  EXPECT_EQ(news_json(updater->check_now(host, true, true)), R"("Checking")");
  // The limit is still not passed at exactly 30 s; one second later the window is told.
  now += 30s;
  EXPECT_EQ(news_json(updater->tick(true).news), "-");
  now += 1s;
  EXPECT_EQ(news_json(updater->tick(true).news),
            R"({"Failed":{"why":"El servidor de Tarvix no ha contestado."}})");
  // Without a connection the failure is immediate, and nothing is sent to the host.
  EXPECT_EQ(news_json(updater->check_now(host, false, true)),
            R"({"Failed":{"why":"Sin conexión con el servidor de Tarvix."}})");
  int sent = 0;
  while (host_inbox.try_recv()) ++sent;
  // The periodic check and the one a window asked for; the attempt without a connection adds none.
  EXPECT_EQ(sent, 2);

  // Staged while a technician is inside: the service is asked on the first tick after, once.
  EXPECT_EQ(news_json(updater->on_download_finished({"0.1.15", std::nullopt})),
            R"({"Ready":{"version":"0.1.15"}})");
  // The argument tells whether nobody is inside. With false the service is not asked, but the
  // version stays ready for a later tick.
  updater->tick(false);
  EXPECT_EQ(signals, 0);
  updater->tick(true);
  // The second tick under the same conditions must not signal again, so the count stays at 1.
  updater->tick(true);
  EXPECT_EQ(signals, 1);
  // With a version staged, a check asked for by a window answers Ready instead of starting another
  // round with the server.
  EXPECT_EQ(news_json(updater->check_now(host, true, true)), R"({"Ready":{"version":"0.1.15"}})");
}

// --- Putting and watching ----------------------------------------------------------------------

// A program folder with the running version, and a verified new one staged.
struct PutFixture {
  // Declared first because the members below are initialised from it in this order, and destroyed
  // last, which keeps the folder while they live.
  TempDir dir;
  UpdatePlaces places = places_in(dir);
  fs::path folder = places.program.parent_path();
  const std::string old_program = "programa 0.1.14";
  const std::string new_program = "programa 0.1.15";
  PutFixture() {
    std::ofstream(places.program, std::ios::binary) << old_program;
    // Size and hash are taken from the very bytes staged below, so that manifest and program
    // agree.
    Release r{.size = new_program.size(), .sha256 = sha256_of(new_program)};
    fs::create_directories(places.staging());
    std::ofstream(places.staging() / "tarvix.exe", std::ios::binary) << new_program;
    std::ofstream(places.staging() / "manifiesto.txt", std::ios::binary) << signed_manifest(r);
  }
  fs::path data(const char* name) const { return places.data_folder / name; }
};

TEST(PutNewVersion, TheNewVersionTakesThePlaceAndItsWatcherStartsFromTheOldOne) {
  PutFixture f;
  std::vector<std::pair<fs::path, bool>> launched;
  // Stands in for starting the watcher: it notes the program and the flag it was given and starts
  // nothing.
  auto put = put_new_version(f.places, true, [&](const fs::path& p, bool resumed) {
    launched.emplace_back(p, resumed);
    return std::expected<void, std::string>();
  });
  ASSERT_TRUE(put) << put.error();
  EXPECT_EQ(*put, "0.1.15");
  EXPECT_EQ(read_file(f.folder / "tarvix.exe"), f.new_program);
  // The replaced program stays beside the new one: the watcher runs from it, and a rollback needs
  // it.
  EXPECT_EQ(read_file(f.folder / "tarvix.anterior.exe"), f.old_program);
  // The trial record is how the put tells the watcher which versions are involved; as long as the
  // file exists, the trial is open.
  auto trial = load_state_file<Trial>(f.data("actualizando.json"));
  ASSERT_TRUE(trial);
  EXPECT_EQ(trial->from, "0.1.14");
  EXPECT_EQ(trial->to, "0.1.15");
  EXPECT_FALSE(fs::exists(f.places.staging()));
  // One launch, from the old program rather than the new one, and not marked as resumed.
  EXPECT_EQ(launched, (std::vector<std::pair<fs::path, bool>>{{f.folder / "tarvix.anterior.exe", false}}));
}

TEST(PutNewVersion, AFailedPutLeavesTheOldProgramAndRecordsWhy) {
  struct Case {
    const char* name;
    // The value given to TARVIX_PRUEBA_FALLO to make a step fail; nullptr in the case where the
    // launcher fails instead.
    const char* fault;
    bool launch_ok;
    std::string why;
  } cases[] = {
      {"copy", "poner", true, "no se puede poner la versión nueva: "},
      {"watcher", nullptr, false, "no se puede dejar vigilando la versión nueva: no arranca"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutFixture f;
    // Inside the loop, so the setting of one case ends with it and does not reach the next.
    testing::EnvScope env;
    env.set("TARVIX_PRUEBA_FALLO", c.fault);
    auto put = put_new_version(f.places, true, [&](const fs::path&, bool) {
      if (c.launch_ok) return std::expected<void, std::string>();
      return std::expected<void, std::string>(std::unexpected(std::string("no arranca")));
    });
    ASSERT_FALSE(put);
    EXPECT_TRUE(put.error().starts_with(c.why)) << put.error();
    // Wherever the put fails, the folder must look as before: the old program in its place, no
    // spare copy and no trial on file.
    EXPECT_EQ(read_file(f.folder / "tarvix.exe"), f.old_program);
    EXPECT_FALSE(fs::exists(f.folder / "tarvix.anterior.exe"));
    EXPECT_FALSE(fs::exists(f.data("actualizando.json")));
    // The same text is both returned and kept on disk. The updater reads this record to hold the
    // version back for some hours.
    auto not_put = read_not_put(f.places.data_folder);
    ASSERT_TRUE(not_put) << not_put.error();
    EXPECT_EQ(not_put->version, "0.1.15");
    EXPECT_EQ(not_put->why, put.error());
    // The staged copy survives, so a later attempt needs no new download.
    EXPECT_TRUE(fs::exists(f.places.staging() / "tarvix.exe"));
  }
}

// The service as the test plays it: what the watcher asked of it, in order.
struct FakeService {
  // Only open, stop and start are recorded. Asking whether the service has stopped leaves no
  // trace, so the lists compared do not depend on how often the watcher polls.
  std::vector<std::string> calls;
  bool running = true;
  // The functions handed out keep a pointer to this object, so it has to outlive the watch.
  ServiceOpener opener() {
    return [this]() -> std::expected<WatchedService, std::string> {
      calls.push_back("open");
      WatchedService s;
      // Answers at once whatever the limit, so a service that does not stop costs the test no
      // waiting.
      s.wait_stopped = [this](std::chrono::seconds) { return !running; };
      s.stopped = [this] { return !running; };
      // The stop takes effect immediately: the next question already finds the service stopped.
      s.stop = [this] {
        calls.push_back("stop");
        running = false;
      };
      s.start = [this]() -> std::expected<void, std::string> {
        calls.push_back("start");
        running = true;
        return {};
      };
      return s;
    };
  }
};

// The state after a put: the new program in use, the old one beside it, a trial on file.
struct TrialFixture {
  // The folder comes first for the same reason as in PutFixture: places and folder are built from
  // it.
  TempDir dir;
  UpdatePlaces places = places_in(dir);
  fs::path folder = places.program.parent_path();
  TrialFixture() {
    std::ofstream(folder / "tarvix.exe", std::ios::binary) << "programa 0.1.15";
    std::ofstream(folder / "tarvix.anterior.exe", std::ios::binary) << "programa 0.1.14";
    // The watcher runs from the old program, so that is the path it gets as its own. The folder
    // was worked out before this change and stays the same.
    places.program = folder / "tarvix.anterior.exe";
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions return from the function and
    // cannot be used in a constructor.
    EXPECT_TRUE(save_state_file(places.data_folder / "actualizando.json",
                                to_compact_json(Trial{"0.1.14", "0.1.15", 1})));
  }
  // The trial lasts one second here; the two short times after it keep the watcher's steps quick.
  WatchConfig config(bool resumed = false) const {
    return {places, resumed, std::chrono::seconds(1), 20ms, 10ms};
  }
};

TEST(Watcher, AVersionThatRegistersStays) {
  TrialFixture t;
  FakeService service;
  service.running = false;  // the put's service has ended
  // Plays the new version: removing the trial file is how a registration shows, and it comes at
  // 300 ms, within the one-second trial.
  std::thread agent([&] {
    std::this_thread::sleep_for(300ms);
    fs::remove(t.places.data_folder / "actualizando.json");
  });
  auto watched = watch_trial(t.config(), service.opener());
  agent.join();
  ASSERT_TRUE(watched) << watched.error();
  // The service had already ended, so it is started without a stop before it, and a good trial
  // leaves it running.
  EXPECT_EQ(service.calls, (std::vector<std::string>{"open", "start"}));
  EXPECT_EQ(read_file(t.folder / "tarvix.exe"), "programa 0.1.15");
  EXPECT_FALSE(fs::exists(t.folder / "tarvix.fallida.exe"));
  EXPECT_FALSE(fs::exists(t.places.data_folder / "actualizacion-fallida.json"));
}

TEST(Watcher, AVersionThatNeverRegistersIsRolledBackAndRecordedOnce) {
  TrialFixture t;
  FakeService service;
  // Nobody removes the trial file this time, so the watch runs its full second and then rolls
  // back.
  auto watched = watch_trial(t.config(), service.opener());
  ASSERT_TRUE(watched) << watched.error();
  // The service is still running when it is opened, so the first stop and start bring it up on the
  // new program. The second pair surrounds the return to the old one.
  EXPECT_EQ(service.calls, (std::vector<std::string>{"open", "stop", "start", "stop", "start"}));
  EXPECT_EQ(read_file(t.folder / "tarvix.exe"), "programa 0.1.14");
  // The program that failed is kept under another name and not deleted.
  EXPECT_EQ(read_file(t.folder / "tarvix.fallida.exe"), "programa 0.1.15");
  EXPECT_FALSE(fs::exists(t.places.data_folder / "actualizando.json"));
  auto failures = read_update_failures(t.places.data_folder);
  ASSERT_EQ(failures.list.size(), 1u);
  EXPECT_EQ(failures.list[0].version, "0.1.15");
  // The "1 s" is the length of the trial from config().
  EXPECT_EQ(failures.list[0].reason, "no se ha registrado con el servidor en 1 s");
  // The failure is recorded as not yet told, so it is still there to be reported.
  EXPECT_FALSE(failures.list[0].told);
  // Nothing of the rollback is left behind for the next put to trip on.
  for (const auto& e : fs::directory_iterator(t.folder))
    EXPECT_FALSE(e.path().filename().string().starts_with("tarvix.borrar-")) << e.path();
}

TEST(Watcher, ARollbackThatCannotCopyTheOldProgramKeepsAProgramAndItsService) {
  TrialFixture t;
  FakeService service;
  testing::EnvScope env;
  // Makes the step that puts the old program back fail.
  env.set("TARVIX_PRUEBA_FALLO", "volver");
  auto watched = watch_trial(t.config(), service.opener());
  ASSERT_FALSE(watched);
  EXPECT_TRUE(watched.error().starts_with("no se puede volver a poner la 0.1.14: "))
      << watched.error();
  // The folder must never be left without a program, so the new version stays in its place when
  // the old one cannot return.
  EXPECT_EQ(read_file(t.folder / "tarvix.exe"), "programa 0.1.15");
  // The service was stopped for the rollback and has to be started again even though the rollback
  // failed.
  EXPECT_EQ(service.calls.back(), "start");
  EXPECT_TRUE(service.running);
  // The trial stays for a later watch.
  EXPECT_TRUE(fs::exists(t.places.data_folder / "actualizando.json"));
}

TEST(Watcher, ResumedWithoutStartingTheServiceAndNothingToWatch) {
  {
    TrialFixture t;
    FakeService service;
    std::thread agent([&] {
      std::this_thread::sleep_for(200ms);
      fs::remove(t.places.data_folder / "actualizando.json");
    });
    auto watched = watch_trial(t.config(true), service.opener());
    agent.join();
    ASSERT_TRUE(watched) << watched.error();
    // A resumed watch takes the service as it finds it: the same running service gets a stop and a
    // start in a watch that is not resumed.
    EXPECT_EQ(service.calls, (std::vector<std::string>{"open"}));
  }
  TrialFixture t;
  // Without a trial on file there is nothing to watch: the call succeeds and does not even open
  // the service.
  fs::remove(t.places.data_folder / "actualizando.json");
  FakeService service;
  EXPECT_TRUE(watch_trial(t.config(), service.opener()));
  EXPECT_TRUE(service.calls.empty());
}

TEST(Watcher, KnownByItsLockNotByItsName) {
  TrialFixture t;
  auto running = watcher_running(t.places.data_folder);
  ASSERT_TRUE(running) << running.error();
  // With no watcher started yet the answer is a plain false, not an error.
  EXPECT_FALSE(*running);
  // Another program that carries the watcher's name is no watcher.
  fs::copy_file("/bin/sleep", t.folder / "TARVIX.ANTERIOR.EXE");
  // Runs for 30 s, long enough to be alive during the check below. Its name differs from the real
  // one in case alone, which on Linux makes it a separate file.
  testing::Child impostor({(t.folder / "TARVIX.ANTERIOR.EXE").string(), "30"});
  EXPECT_FALSE(*watcher_running(t.places.data_folder));

  FakeService service;
  std::atomic<bool> asked{false};
  std::thread watcher([&] {
    auto config = t.config();
    // Longer than the usual second, so the first watcher is still at work when the checks come 300
    // ms later.
    config.trial = 5s;
    (void)watch_trial(config, service.opener());
    asked = true;
  });
  // Gives the watcher's thread time to take its lock.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(*watcher_running(t.places.data_folder));
  // A second watcher of the same trial leaves it to the first.
  FakeService second;
  EXPECT_TRUE(watch_trial(t.config(), second.opener()));
  // The second watcher returns success without opening the service; two of them would both stop
  // and start it.
  EXPECT_TRUE(second.calls.empty());
  // Ends the first watch early, as a version that registers would, instead of letting the five
  // seconds run out.
  fs::remove(t.places.data_folder / "actualizando.json");
  watcher.join();
  // The lock goes with the watch, so after the join no watcher is reported, although the data
  // folder is still there.
  EXPECT_FALSE(*watcher_running(t.places.data_folder));
}

}  // namespace
}  // namespace tarvix::desktop::service
