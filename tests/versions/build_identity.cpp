// The identity of a test build of the program: its version and the release key it trusts beside
// the built-in one, given by cmake/test_versions.cmake. Linked before the program's libraries,
// it stands in for core/version.cpp and desktop/service/release_key.cpp, which are then left out.
#include <cstdint>
#include <string_view>

namespace tarvix::core {
extern constexpr std::string_view program_version = TARVIX_TEST_VERSION;
}  // namespace tarvix::core

namespace tarvix::desktop::service {
extern constexpr std::string_view kExtraReleaseKey = TARVIX_TEST_RELEASE_KEY;
extern constexpr std::uint32_t kExtraReleaseKid = TARVIX_TEST_RELEASE_KID;
}  // namespace tarvix::desktop::service
