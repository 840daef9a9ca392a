// Release manifests as the server hands them out, signed with the tests' release key (or
// another seed), for the updater's tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/service/updates.hpp"
#include "proto/crypto.hpp"

namespace tarvix::testing {

proto::Ed25519Seed seed_of(std::string_view hex);
// The seed of TEST_RELEASE_SEED_HEX, which the test builds of the program trust as key 77.
const proto::Ed25519Seed& test_release_seed();

struct Release {
  std::string version = "0.1.15";
  std::uint32_t kid = 1;
  std::string os = std::string(desktop::service::kUpdatePlatform);
  std::string arch = std::string(desktop::service::kUpdateArch);
  std::uint64_t size = 4000;
  std::string sha256;
  const proto::Ed25519Seed* seed = &test_release_seed();
};
// The signed text form of the release's manifest (from "0.1.0" on).
std::string signed_manifest(const Release& release);

}  // namespace tarvix::testing
