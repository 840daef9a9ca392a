// Only the build's extra release key here: a test build that brings its own leaves this file out.
#include <cstdint>
#include <string_view>

// Set by cmake/releases.cmake when the build trusts one more release key (a staging key).
#ifndef TARVIX_EXTRA_RELEASE_KEY
#define TARVIX_EXTRA_RELEASE_KEY ""
#endif
#ifndef TARVIX_EXTRA_RELEASE_KID
#define TARVIX_EXTRA_RELEASE_KID 0
#endif

namespace tarvix::desktop::service {

extern constexpr std::string_view kExtraReleaseKey = TARVIX_EXTRA_RELEASE_KEY;
extern constexpr std::uint32_t kExtraReleaseKid = TARVIX_EXTRA_RELEASE_KID;

}  // namespace tarvix::desktop::service
