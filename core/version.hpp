// This program's version. It lives in one source of its own (core/version.cpp), so that a test
// build of the program can be linked with another version from the same objects.
#pragma once

#include <string_view>

namespace tarvix::core {

extern const std::string_view program_version;

}  // namespace tarvix::core
