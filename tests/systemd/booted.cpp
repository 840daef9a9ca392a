/*
 * Prepares a test around a systemd booted for it: the shared folder and the servers come first,
 * then the caller's own files, then the boot, and last the link and the server's authority, which
 * need a running system. Commands, file reads and checks inside go through one call on that
 * system, so they work only after a boot that was neither skipped nor failed. The servers are
 * optional, and what depends on them needs `servers.server` to have been true.
 */
#include "tests/systemd/booted.hpp"

#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "tests/support/systemd_net.hpp"

namespace tarvix::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

SharedFolder::SharedFolder(const std::string& tag)
    : path_(fmt::format("/var/tmp/tarvix-{}-{}", tag, ::getpid())) {
  // A process number can come round again, so leftovers under the same name are cleared first.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

SharedFolder::~SharedFolder() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void BootedTest::boot(const BootedServers& servers, const std::function<void()>& before_boot) {
  if (!can_make_namespaces() || !have_program("Xvfb") || !have_program("xauth"))
    GTEST_SKIP() << "needs root, iproute2, Xvfb and xauth";
  if (servers.coturn && !have_program("turnserver")) GTEST_SKIP() << "needs coturn";
  tag_ = servers.tag;
  shared_.emplace(servers.tag);
  if (servers.server) {
    const TestCertificate& cert = trusted_test_certificate();
    fs::copy_file(cert.cert, *shared_ / "ca.pem");
    srv_.emplace(servers.tag);
    // The servers' address stays while the link to the booted system comes and goes with its
    // boots.
    ASSERT_TRUE(srv_->ip({"addr", "add", std::string(kOutside) + "/32", "dev", "lo"}));
    TestServer::Options so;
    so.listen = kOutside;
    so.certificates = TestCertificates{cert.cert, cert.key, cert.cert, cert.key};
    so.tokens = servers.tokens;
    if (servers.coturn) {
      CoturnOptions co;
      co.listening_ip = kOutside;
      co.ns = &*srv_;
      turn_.emplace(co);
      ASSERT_TRUE(turn_->ready()) << turn_->log();
      // Coturn is made before the test server because the server's options carry its secret.
      so.turn_secret = co.secret;
      so.turn_relay = kOutside;
    }
    InNamespace inside(*srv_);
    server_.emplace(so);
  }
  if (before_boot) before_boot();
  // A failed ASSERT inside the callback returns only from the callback, so the failure is looked
  // for here before booting.
  if (HasFatalFailure()) return;
  auto booted = BootedSystemd::boot();
  if (!booted) GTEST_SKIP() << "no systemd here: " << booted.error();
  sys_ = std::move(*booted);
  if (!servers.server) return;
  link_network();
  // The server's authority, as an administrator would add it; the disk keeps it.
  ASSERT_TRUE(trust_authority(*sys_, *shared_ / "ca.pem"));
}

void BootedTest::TearDown() {
  sys_.reset();
}

void BootedTest::link_network() {
  // Only the start of the tag is passed on: "instalar" gives "ins", and a shorter tag goes whole.
  link_booted_network(*sys_, *srv_, tag_.substr(0, 3));
}

RunResult BootedTest::in(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  return sys_->run(argv, limit);
}

std::string BootedTest::inside_file(const std::string& path) {
  return in({"cat", path}).out;
}

bool BootedTest::present(const std::string& path) {
  return in({"test", "-e", path}).status == 0;
}

bool BootedTest::wait_inside(const std::string& path, const std::string& text,
                             std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        if (inside_file(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(200ms);
        return false;
      },
      limit);
}

std::string BootedTest::last_run(const std::string& log) {
  auto text = inside_file(log);
  // A header on the log's very first line has no newline before it and is not found; the whole
  // text is then that one run.
  auto at = text.rfind("\n=== ");
  return at == std::string::npos ? text : text.substr(at);
}

void BootedTest::add_user(const std::string& name, int uid) {
  ASSERT_EQ(in({"useradd", "-m", "-u", std::to_string(uid), name}).status, 0);
}

void BootedTest::add_cookie(const std::string& display, const std::string& file,
                            const std::string& owner) {
  ASSERT_EQ(in({"xauth", "-q", "-f", file, "add", display, ".", kCookie}).status, 0);
  if (!owner.empty()) {
    ASSERT_EQ(in({"chown", owner + ":" + owner, file}).status, 0);
  }
}

void BootedTest::start_display(const std::string& display, const std::string& authority,
                               const std::string& size) {
  // ":78" gives "78", for the unit prueba-x78 and the socket X78; a display written ":78.0" would
  // match neither.
  const std::string number = display.substr(1);
  ASSERT_EQ(in({"systemd-run", "--quiet", "--collect", "--unit=prueba-x" + number, "Xvfb",
                display, "-auth", authority, "-nolisten", "tcp", "-screen", "0", size})
                .status,
            0);
  // systemd-run returns once the unit is started, which can be before Xvfb listens, so its socket
  // is waited for.
  ASSERT_TRUE(wait_until([&] { return present("/tmp/.X11-unix/X" + number); }, 10s));
}

std::vector<std::string> BootedTest::server_words() const {
  return {"--servidor", url(), "--clave-servidor",
          fmt::format("{}:{}", server_->server_kid(), server_->server_key_text())};
}

}  // namespace tarvix::testing
