// Giving the allocator's free memory back: what a thread freed among blocks still in use stays
// resident until it is returned.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/heap.hpp"

namespace tarvix::os {
namespace {

double resident_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  return 0;
}

TEST(Heap, MemoryFreedAmongLiveBlocksGoesBackWhenReturned) {
  tune_heap();
  constexpr std::size_t kBlock = 16 * 1024, kBlocks = 3072;  // 48 MiB below the mapping size
  std::vector<std::unique_ptr<char[]>> kept;
  // As an encoder's thread does: many buffers, most freed, a few kept across the heap, so
  // that the heap's top cannot shrink.
  std::thread([&] {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) {
      blocks.emplace_back(new char[kBlock]);
      std::memset(blocks.back().get(), 1, kBlock);
    }
    for (std::size_t i = 0; i < kBlocks; ++i)
      if (i % 32 == 31) kept.push_back(std::move(blocks[i]));
  }).join();
  const double before = resident_mib();
  return_free_memory();
  const double after = resident_mib();
  EXPECT_GT(before - after, 32.0) << before << " MiB before, " << after << " after";
}

}  // namespace
}  // namespace tarvix::os
