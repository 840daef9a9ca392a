/*
 * Connects a booted system to a test's namespace with a veth pair, and can append an authority to
 * that system's certificate bundle. The system must be running, since its PID 1 names the target
 * namespace.
 */
#include "tests/support/systemd_net.hpp"

#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>

namespace tarvix::testing {

using namespace std::chrono_literals;

void link_booted_network(BootedSystemd& system, const NetNamespace& outside,
                         const std::string& tag) {
  static int boots = 0;
  // With tag "t", pid 4321 and the third call, the names are ta4321x2 and tb4321x2. Linux allows
  // 15 characters for a device name, so the tag must be short.
  const std::string a = fmt::format("{}a{}x{}", tag, ::getpid(), boots),
                    b = fmt::format("{}b{}x{}", tag, ::getpid(), boots);
  ++boots;
  auto must = [](bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("no se puede enlazar la red del sistema: " + what);
  };
  must(run({"ip", "link", "add", a, "type", "veth", "peer", "name", b}).status == 0, "veth");
  must(run({"ip", "link", "set", a, "netns", outside.name()}).status == 0, a);
  // Both ends move before they are configured, because a device loses its addresses when it
  // changes namespace.
  must(run({"ip", "link", "set", b, "netns", std::to_string(system.pid())}).status == 0, b);
  outside.ip({"addr", "add", "203.0.113.3/24", "dev", a});
  outside.ip({"link", "set", a, "up"});
  must(system.run({"ip", "addr", "add", "203.0.113.2/24", "dev", b}).status == 0, "dirección");
  must(system.run({"ip", "link", "set", b, "up"}).status == 0, b + " up");
  must(system.run({"ip", "link", "set", "lo", "up"}).status == 0, "lo up");
  // A namespace that outlives a reboot may already have a default route, which "replace" accepts
  // and "add" would refuse.
  outside.ip({"route", "replace", "default", "via", "203.0.113.2", "dev", a});
  must(system.run({"ip", "route", "add", "default", "via", "203.0.113.3"}).status == 0, "ruta");
}

bool trust_authority(BootedSystemd& system, const std::filesystem::path& ca_pem) {
  // The shell runs inside the system so that the redirection opens that system's bundle, not the
  // machine's.
  return system
             .run({"sh", "-c",
                   "cat '" + ca_pem.string() + "' >> /etc/ssl/certs/ca-certificates.crt"})
             .status == 0;
}

}  // namespace tarvix::testing
