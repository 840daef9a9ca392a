// A booted system's network: a veth pair between a namespace of the test's (where its servers
// live) and the booted system's, addresses on both ends and each side's way out through the
// other, so that each finds its own address for the world.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/child.hpp"
#include "tests/support/net_ns.hpp"
#include "tests/support/systemd_boot.hpp"

namespace tarvix::testing {

// The test's end gets 203.0.113.3/24, the booted system's 203.0.113.2/24. The pair goes into
// the namespace of the system's PID 1, so that nothing of the test's lives inside to hold up a
// reboot; it goes with that namespace. `tag` keeps the devices' names apart, also from those
// of an earlier boot whose namespace may not be gone yet.
void link_booted_network(BootedSystemd& system, const NetNamespace& outside,
                         const std::string& tag);

// Adds that authority (a PEM file the booted system can read) to the booted system's trusted
// ones, as an administrator would; whether it went in.
bool trust_authority(BootedSystemd& system, const std::filesystem::path& ca_pem);

}  // namespace tarvix::testing
