// Network namespaces for tests (iproute2): unique names per process, always deleted, veth links
// with documentation-range addresses, routers with or without address translation, and a guard
// that runs the calling thread inside a namespace.
//
//   NetNamespace relay("relay"), peer("peer");
//   link_namespaces(relay, "203.0.113.1/24", peer, "203.0.113.2/24");
//   { InNamespace in(peer); auto s = UdpSocket::bind(...); }   // the socket lives in `peer`
//   Child c(peer.exec({"turnserver", ...}));                    // a process inside it
#pragma once

#include <string>
#include <vector>

namespace tarvix::testing {

// Whether this process may make namespaces (root, iproute2 present). Tests skip otherwise.
bool can_make_namespaces();

class NetNamespace {
 public:
  // "tvx" + tag + process id + a counter (at most 15 characters of tag are kept).
  explicit NetNamespace(const std::string& tag);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }
  // `ip -n NAME args...`; false when it fails.
  bool ip(const std::vector<std::string>& args) const;
  // The argument vector that runs argv inside the namespace.
  std::vector<std::string> exec(const std::vector<std::string>& argv) const;
  // Runs a command inside the namespace to its end; its exit status.
  int run(const std::vector<std::string>& argv) const;
  // net.ipv4.ip_forward = 1 inside.
  void enable_forwarding() const;
  void default_route(const std::string& via) const;
  // Source NAT of everything leaving by `device` (nftables masquerade).
  void masquerade(const std::string& device) const;

 private:
  std::string name_;
};

// A veth pair between two namespaces with an address ("203.0.113.1/24") on each end, both up.
// Returns the device names {in a, in b}.
std::pair<std::string, std::string> link_namespaces(const NetNamespace& a,
                                                    const std::string& cidr_a,
                                                    const NetNamespace& b,
                                                    const std::string& cidr_b);

// For its life, the calling thread is inside the namespace: sockets made meanwhile belong to
// it. Threads started meanwhile start inside it too.
class InNamespace {
 public:
  explicit InNamespace(const NetNamespace& ns);
  ~InNamespace();
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;

 private:
  int previous_ = -1;
};

}  // namespace tarvix::testing
