// Signing keys of the development deployment, for tests only: the private halves of the
// built-in server key and release key, so that tests (and the test server) can sign tickets
// and manifests that the program trusts without options.
#pragma once

#include <string_view>

namespace tarvix::testing {

inline constexpr std::string_view DEV_SERVER_SEED_HEX =
    "9396c48b7d49b70b8bdffe29d699d7085a22a9837195465622d778e6ff43578f";
inline constexpr std::string_view DEV_RELEASE_SEED_HEX =
    "673dc4c301970dd22a8b568bcafcfe7ba5661cc57fa8ba1982ef6cbbe6c6f956";

}  // namespace tarvix::testing
