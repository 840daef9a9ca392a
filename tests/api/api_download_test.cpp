// Downloads to a file: the target holds the whole body or is left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "tests/api/api_fixture.hpp"

namespace tarvix::core {
namespace {

using testing::ApiTestServer;
namespace fs = std::filesystem;

// Downloads from a local test server into a temporary folder, then compares the result, the bytes
// on disk and the names left in the folder. The fixture starts the server and registers the served
// files; a test may then script a different answer for a path before it calls download_to_file.
// The body follows a fixed pattern, so the tests rebuild it here instead of keeping a copy: byte i
// is (7i + 3) mod 256, which gives 3, 10, 17 and, at i = 37, 262 mod 256 = 6.
std::string expected_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((7 * i + 3) % 256);
  return s;
}

// Nothing but the names given is left in the folder (no temporary files).
void expect_only(const fs::path& folder, std::vector<std::string> names) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(folder)) found.push_back(e.path().filename());
  // The directory iterator promises no order, so both lists are sorted before they are compared.
  std::sort(found.begin(), found.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(found, names);
}

class ApiDownload : public ApiFixture {
 protected:
  void SetUp() override {
    // Must come first: it points SSL_CERT_FILE at the test CA and clears the proxy variables
    // before a client is made.
    ApiFixture::SetUp();
    server_.emplace();
    client_ = new_api_client(server_->url());
    server_->command({{"c", "file"}, {"path", "/descargas/tarvix.exe"}, {"size", 100000}});
    server_->command({{"c", "file"}, {"path", "/descargas/vacio"}, {"size", 0}});
    url_ = server_->url() + "/descargas/tarvix.exe";
  }
  // Optional so that the server starts in SetUp, after the base fixture has set the environment,
  // and not when the fixture object is built.
  std::optional<ApiTestServer> server_;
  ApiClient client_;
  std::string url_;
  testing::TempDir dir_;
};

TEST_F(ApiDownload, WholeBodyUpToTheLimit) {
  auto target = dir_ / "tarvix.exe";
  // The limit equals the size, so it is inclusive; Failures asks for the same file with 99999 and
  // expects an error.
  auto n = download_to_file(client_, "/descargas/tarvix.exe", target, 100000);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 100000u);
  EXPECT_EQ(testing::read_file(target), expected_bytes(100000));
  // The mode of a plainly created file.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // umask can be read only by setting it, hence the pair of calls. With a mask of 022 the file
  // must have 0666 & ~022 = 0644; the 0600 that mkstemp gives would fail here.
  EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0666 & ~mask));
  // An empty body does not pass a limit of 0, and its file must still be created.
  auto empty = download_to_file(client_, "/descargas/vacio", dir_ / "vacio", 0);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, 0u);
  EXPECT_TRUE(fs::exists(dir_ / "vacio"));
  expect_only(dir_.path(), {"tarvix.exe", "vacio"});
  auto seen = server_->requests();
  EXPECT_EQ(seen[0]["authorization"], "");
  EXPECT_EQ(seen[0]["user_agent"], "tarvix/0.1.14");
}

// Every failure: its text, and the target as it was before (here: an older file).
TEST_F(ApiDownload, Failures) {
  const auto target = dir_ / "tarvix.exe";
  struct Case {
    std::string name;
    nlohmann::json script;  // for the download's path, when not empty
    std::string path;
    fs::path local;
    std::uint64_t limit;
    std::string error;  // exact, or the beginning when it ends in "…"
  };
  const std::vector<Case> cases = {
      {"un byte de más",
       {},
       "/descargas/tarvix.exe",
       target,
       99999,
       "la descarga de " + url_ + " se ha cortado: el cuerpo pasa de 99999 bytes"},
      {"204",
       {{"status", 204}},
       "/descargas/tarvix.exe",
       target,
       1000000,
       "el servidor contesta 204 a " + url_},
      {"404",
       {{"status", 404}, {"body", "no"}},
       "/descargas/tarvix.exe",
       target,
       1000000,
       "el servidor contesta 404 a " + url_},
      {"301 sin destino",
       {{"status", 301}, {"body", "se fue"}},
       "/descargas/tarvix.exe",
       target,
       1000000,
       "el servidor contesta 301 a " + url_},
      {"transferencia rota",
       {{"mode", "broken"}, {"size", 100000}, {"body", "abc"}},
       "/descargas/tarvix.exe",
       target,
       1000000,
       "la descarga de " + url_ + " se ha cortado: …"},
      {"ruta sin barra",
       {},
       "descargas/tarvix.exe",
       target,
       1000000,
       "ruta de descarga que no puede ser: descargas/tarvix.exe"},
      {"ruta vacía", {}, "", target, 1000000, "ruta de descarga que no puede ser: "},
      {"carpeta que no existe",
       {},
       "/descargas/tarvix.exe",
       dir_ / "no-hay" / "tarvix.exe",
       1000000,
       "no se puede crear " + (dir_ / "no-hay" / "tarvix.exe").string() +
           ": No such file or directory"},
      {"destino que es una carpeta",
       {},
       "/descargas/tarvix.exe",
       dir_.path(),
       1000000,
       "no se puede crear " + dir_.path().string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case, so one case cannot affect the next. The temporary stream closes
    // at the end of the statement, so the old text is in the file before the download starts.
    std::ofstream(target, std::ios::binary | std::ios::trunc) << "versión anterior";
    server_->command({{"c", "clear"}});
    // Empty braces in the table make a null JSON value, which stands for no script.
    if (!c.script.is_null()) {
      nlohmann::json script = c.script;
      script["c"] = "script";
      script["path"] = "/descargas/tarvix.exe";
      server_->command(script);
    }
    // Counted after the commands, so that the difference below comes from the download alone.
    const auto before = server_->requests().size();
    auto r = download_to_file(client_, c.path, c.local, c.limit);
    ASSERT_FALSE(r);
    if (c.error.ends_with("…")) {
      const std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
      EXPECT_GT(r.error().size(), prefix.size());
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    // Checks target even when the case downloads to another place, so the older file must survive
    // there too.
    EXPECT_EQ(testing::read_file(target), "versión anterior");
    expect_only(dir_.path(), {"tarvix.exe"});
    // A path without a leading slash is refused before a request goes out. empty() is tested first
    // because front() on an empty string is undefined.
    if (c.path.empty() || c.path.front() != '/') {
      EXPECT_EQ(server_->requests().size(), before);
    }
  }
}

TEST_F(ApiDownload, NoServer) {
  const auto port = testing::free_tcp_port();
  auto client = new_api_client(fmt::format("wss://127.0.0.1:{}", port));
  auto r = download_to_file(client, "/descargas/x", dir_ / "x", 10);
  ASSERT_FALSE(r);
  // The client is given a wss address, but the error names the https one that was asked for.
  const std::string prefix =
      fmt::format("no se puede descargar https://127.0.0.1:{}/descargas/x: ", port);
  EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
  EXPECT_GT(r.error().size(), prefix.size());
  expect_only(dir_.path(), {});
}

TEST_F(ApiDownload, ServerThatStopsSendingHitsTheTimeLimit) {
  server_->command({{"c", "script"}, {"path", "/descargas/tarvix.exe"}, {"mode", "hang"}});
  // quick_client cuts the download limit to 600 ms, so the hanging server fails the call soon.
  auto r = download_to_file(quick_client(server_->url()), "/descargas/tarvix.exe",
                            dir_ / "tarvix.exe", 1000000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("no se puede descargar " + url_ + ": ")) << r.error();
  expect_only(dir_.path(), {});
}

}  // namespace
}  // namespace tarvix::core
