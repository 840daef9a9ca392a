// Only the version here: a test build that brings its own definition leaves this file out.
#include "core/version.hpp"

namespace tarvix::core {

extern constexpr std::string_view program_version = "0.1.14";

}  // namespace tarvix::core
