/*
 * Builds small test networks out of Linux network namespaces by running ip, sysctl and nft. A
 * NetNamespace owns one named namespace from construction to destruction; link_namespaces joins
 * two of them with a veth pair, and routes, forwarding and NAT go on top. Programs enter a
 * namespace through exec, while InNamespace moves the calling thread itself. Failed set-up
 * commands are printed to stderr, and of these only a failed creation of the namespace throws.
 */
#include "tests/support/net_ns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

#include "tests/support/child.hpp"

namespace tarvix::testing {

namespace {

// Shared by namespaces and links; together with the pid it keeps names apart within a process and
// between processes running at once.
std::atomic<int> counter{0};

bool run_ok(const std::vector<std::string>& argv) {
  auto r = run(argv, std::chrono::seconds(20));
  if (r.status != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    std::fprintf(stderr, "falló: %s(%d) %s\n", line.c_str(), r.status, r.out.c_str());
  }
  return r.status == 0;
}

}  // namespace

bool can_make_namespaces() {
  return geteuid() == 0 && have_program("ip");
}

NetNamespace::NetNamespace(const std::string& tag) {
  // Tag "relay", pid 4242 and counter 0 give "tvxrelay4242n0".
  name_ = fmt::format("tvx{}{}n{}", tag.substr(0, 15), getpid(), counter++);
  if (!run_ok({"ip", "netns", "add", name_})) {
    throw std::runtime_error("no se ha podido crear el espacio de red " + name_);
  }
  ip({"link", "set", "lo", "up"});
}

NetNamespace::~NetNamespace() {
  // Qualified because the member run hides the free function.
  testing::run({"ip", "netns", "del", name_}, std::chrono::seconds(20));
}

bool NetNamespace::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_ok(argv);
}

std::vector<std::string> NetNamespace::exec(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {"ip", "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

int NetNamespace::run(const std::vector<std::string>& argv) const {
  return testing::run(exec(argv), std::chrono::seconds(20)).status;
}

void NetNamespace::enable_forwarding() const {
  run_ok(exec({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}));
}

void NetNamespace::default_route(const std::string& via) const {
  ip({"route", "add", "default", "via", via});
}

void NetNamespace::masquerade(const std::string& device) const {
  // Each command builds on the one before: the table holds the chain, which holds the rule.
  run_ok(exec({"nft", "add", "table", "ip", "nat"}));
  run_ok(exec({"nft", "add", "chain", "ip", "nat", "post",
               "{ type nat hook postrouting priority 100 ; }"}));
  run_ok(exec({"nft", "add", "rule", "ip", "nat", "post", "oifname", device, "masquerade"}));
}

std::pair<std::string, std::string> link_namespaces(const NetNamespace& a,
                                                    const std::string& cidr_a,
                                                    const NetNamespace& b,
                                                    const std::string& cidr_b) {
  int n = counter++;
  // Linux allows 15 characters in an interface name: pid 4194304 and n 12 give "v4194304x12a",
  // which has 12.
  std::string da = fmt::format("v{}x{}a", getpid(), n);
  std::string db = fmt::format("v{}x{}b", getpid(), n);
  run_ok({"ip", "link", "add", da, "type", "veth", "peer", "name", db});
  run_ok({"ip", "link", "set", da, "netns", a.name()});
  run_ok({"ip", "link", "set", db, "netns", b.name()});
  // Addresses come after the move, because changing namespace clears them and takes the interface
  // down.
  a.ip({"addr", "add", cidr_a, "dev", da});
  b.ip({"addr", "add", cidr_b, "dev", db});
  a.ip({"link", "set", da, "up"});
  b.ip({"link", "set", db, "up"});
  return {da, db};
}

// setns changes only the calling thread, so the object must be destroyed on the thread that made
// it. Sockets opened meanwhile stay in the namespace after the thread returns.
InNamespace::InNamespace(const NetNamespace& ns) {
  previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  if (previous_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no se ha podido entrar en " + ns.name());
  }
  ::close(fd);
}

InNamespace::~InNamespace() {
  if (previous_ >= 0) {
    ::setns(previous_, CLONE_NEWNET);
    ::close(previous_);
  }
}

}  // namespace tarvix::testing
