// Runs a fuzz target's check on its seed inputs and on every input that once made it fail
// (regressions/), so that the normal test build keeps those cases.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tarvix::fuzz {

inline std::filesystem::path fuzz_folder() {
  if (const char* src = std::getenv("TARVIX_SOURCE_DIR"))
    return std::filesystem::path(src) / "tests" / "fuzz";
  return std::filesystem::path(__FILE__).parent_path();
}

// How many inputs were run.
template <class Check>
int run_inputs(const std::string& target, Check check) {
  int count = 0;
  for (const char* kind : {"seeds", "regressions"}) {
    const std::filesystem::path dir = fuzz_folder() / kind / target;
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      SCOPED_TRACE(entry.path().string());
      check(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++count;
    }
  }
  return count;
}

}  // namespace tarvix::fuzz
