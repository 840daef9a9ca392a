// The fuzz targets' checks on the seed inputs and on every input that once made a target
// fail, so that the normal build keeps those cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/fuzz/signal_targets.hpp"
#include "tests/fuzz/targets.hpp"

namespace tarvix::fuzz {
namespace {

namespace fs = std::filesystem;

fs::path fuzz_folder() {
  if (const char* src = std::getenv("TARVIX_SOURCE_DIR")) return fs::path(src) / "tests" / "fuzz";
  return fs::path(__FILE__).parent_path().parent_path() / "fuzz";
}

template <class Check>
int run_inputs(const std::string& target, Check check) {
  int count = 0;
  for (const char* kind : {"seeds", "regressions"}) {
    const fs::path dir = fuzz_folder() / kind / target;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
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

TEST(FuzzInputs, ToHost) {
  EXPECT_GT(run_inputs("to_host", check_to_host), 0);
}
TEST(FuzzInputs, ToViewer) {
  EXPECT_GT(run_inputs("to_viewer", check_to_viewer), 0);
}
TEST(FuzzInputs, Reorder) {
  EXPECT_GT(run_inputs("reorder", check_reorder), 0);
}
TEST(FuzzInputs, Signalling) {
  const std::pair<const char*, void (*)(const std::uint8_t*, std::size_t)> targets[] = {
      {"signal_device", check_signal_device},
      {"signal_viewer", check_signal_viewer},
      {"peer_msg", check_peer_msg},
      {"ticket", check_ticket},
      {"manifest", check_manifest},
      {"connect_link", check_connect_link},
      {"codes", check_codes}};
  for (const auto& [name, check] : targets) EXPECT_GT(run_inputs(name, check), 0) << name;
}

}  // namespace
}  // namespace tarvix::fuzz
