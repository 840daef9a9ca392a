// The pipe's fuzz check on its seeds and on every input that once made it fail, so that the
// normal build keeps those cases; and on a stream that never ends its line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/fuzz/pipe_targets.hpp"

namespace tarvix::fuzz {
namespace {

namespace fs = std::filesystem;

fs::path fuzz_folder() {
  if (const char* src = std::getenv("TARVIX_SOURCE_DIR")) return fs::path(src) / "tests" / "fuzz";
  return fs::path(__FILE__).parent_path().parent_path() / "fuzz";
}

TEST(FuzzInputs, PipeLines) {
  int count = 0;
  for (const char* kind : {"seeds", "regressions"}) {
    const fs::path dir = fuzz_folder() / kind / "pipe_lines";
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      SCOPED_TRACE(entry.path().string());
      check_pipe_lines(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++count;
    }
  }
  EXPECT_GT(count, 0);
  std::string endless(1 + desktop::service::kLineLimit + 1, ' ');
  endless[0] = 13;
  check_pipe_lines(reinterpret_cast<const std::uint8_t*>(endless.data()), endless.size());
}

}  // namespace
}  // namespace tarvix::fuzz
