// The local address probe where the route is known: in namespaces with and without one.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/net/udp.hpp"
#include "tests/support/net_ns.hpp"

namespace tarvix::core {
namespace {

// Checks what the probe returns in two namespaces: nothing in one given no link or route, and the
// interface's own address in one with a default route. Counting descriptors around the routeless
// call shows whether that failing path leaves a socket open.
long open_descriptors() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                       std::filesystem::directory_iterator());
}

TEST(LocalAddressProbe, RouteAddressOrNoneWithoutRoute) {
  if (!testing::can_make_namespaces()) GTEST_SKIP() << "needs root and iproute2";
  testing::NetNamespace lonely("solo"), routed("ruta"), gateway("gw");
  testing::link_namespaces(routed, "198.51.100.7/24", gateway, "198.51.100.1/24");
  routed.default_route("198.51.100.1");
  {
    testing::InNamespace in(lonely);
    // Listing the directory opens a descriptor of its own, in both readings alike, so only a
    // difference counts.
    auto before = open_descriptors();
    EXPECT_FALSE(probe_local_address());
    EXPECT_EQ(open_descriptors(), before);
  }
  {
    testing::InNamespace in(routed);
    EXPECT_EQ(probe_local_address(), proto::IpAddress::parse("198.51.100.7"));
  }
}

}  // namespace
}  // namespace tarvix::core
