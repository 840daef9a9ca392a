// What the booted tests share: a folder that the booted system sees, the test server (and
// coturn, when asked) in a network namespace of the test's at 203.0.113.1, linked to the booted
// system at 203.0.113.2 whose trusted authorities hold the server's, and the ways in: commands
// and files inside, accounts, and display servers as a display manager starts them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child.hpp"
#include "tests/support/link_server.hpp"
#include "tests/support/net_coturn.hpp"
#include "tests/support/net_ns.hpp"
#include "tests/support/systemd_boot.hpp"

namespace tarvix::testing {

inline constexpr const char* kOutside = "203.0.113.1";
inline const std::string kMachineData = "/var/lib/Tarvix";
inline const std::string kAgentLog = kMachineData + "/agente.log";
inline const std::string kServiceLog = kMachineData + "/servicio.log";

// Files that the booted system must see are made before it boots, in a folder of the root
// that its overlay shows (its own /tmp is another).
class SharedFolder {
 public:
  explicit SharedFolder(const std::string& tag);
  ~SharedFolder();
  SharedFolder(const SharedFolder&) = delete;
  SharedFolder& operator=(const SharedFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// What a booted test needs besides the booted system.
struct BootedServers {
  std::string tag;  // names the shared folder, the servers' namespace and the veth pair
  bool server = true;
  bool coturn = false;
  std::vector<std::string> tokens = {};  // the technicians' bearer tokens the server knows
};

class BootedTest : public ::testing::Test {
 protected:
  // Starts the servers and boots, after `before_boot` has filled the shared folder; skips where
  // that cannot be done here. A SetUp that calls it returns when the test is skipped or failed.
  void boot(const BootedServers& servers, const std::function<void()>& before_boot = {});
  void TearDown() override;
  bool ready() const { return !IsSkipped() && !HasFatalFailure(); }

  // The veth pair to this boot's network namespace (each boot makes a new one).
  void link_network();

  RunResult in(const std::vector<std::string>& argv,
               std::chrono::milliseconds limit = std::chrono::seconds(120));
  std::string inside_file(const std::string& path);
  bool present(const std::string& path);
  // Polled a few times a second: each look is a process inside.
  bool wait_inside(const std::string& path, const std::string& text,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The lines of the last run in a log (after its last run header).
  std::string last_run(const std::string& log);

  void add_user(const std::string& name, int uid);
  // The display's cookie in an authority file (made when missing), then the file given to the
  // account when one is named.
  void add_cookie(const std::string& display, const std::string& file,
                  const std::string& owner = "");
  // The display server as a display manager starts it: a unit of the system's, as root.
  void start_display(const std::string& display, const std::string& authority,
                     const std::string& size = "800x600x24");

  std::string url() const { return server_->url(kOutside); }
  // --servidor and --clave-servidor for the test server.
  std::vector<std::string> server_words() const;

  static constexpr const char* kCookie = "0123456789abcdef0123456789abcdef";
  std::optional<SharedFolder> shared_;
  std::optional<NetNamespace> srv_;
  std::optional<Coturn> turn_;
  std::optional<TestServer> server_;
  std::unique_ptr<BootedSystemd> sys_;

 private:
  std::string tag_;
};

}  // namespace tarvix::testing
