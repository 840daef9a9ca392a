// A technician who offers the host file after file: 60,000 offers, then a batch of 10,000
// more and a ping. The host's own handling of its technician's "control" messages runs as on
// the host thread, over an in-process WebRTC session to the technician; the host has no folder
// for received files, so every offer is refused at once and only the table's own work counts.
// `batch_s` is the time from the first offer of the batch to the host's answer to its last,
// `ping_ms` the time from a ping after it to its pong.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "tests/support/host2_bench.hpp"

namespace {

using namespace std::chrono_literals;
namespace tv = tarvix::proto::to_viewer;
namespace th = tarvix::proto::to_host;

constexpr std::uint32_t kEarlier = 60'000;
constexpr std::uint32_t kBatch = 10'000;

// Offers ids from..to and waits for the host's answer to the last; false when it never came.
bool offer_and_wait(tarvix::testing::ConnectedBench& bench, std::uint32_t from, std::uint32_t to) {
  for (std::uint32_t id = from; id <= to; ++id) bench.send(th::FileOffer{id, "informe.pdf", 1});
  for (;;) {
    auto answer = bench.next<tv::FileAccept>(60s);
    if (!answer) return false;
    if (answer->id == to) return true;
  }
}

void BM_HostAfterSixtyThousandOffers(benchmark::State& state) {
  tarvix::testing::ConnectedBench bench;
  if (!bench.open()) {
    state.SkipWithError("the technician does not get in");
    return;
  }
  for (std::uint32_t from = 1; from <= kEarlier; from += 1000) {
    if (!offer_and_wait(bench, from, from + 999)) {
      state.SkipWithError("the host does not answer the offers");
      return;
    }
  }
  std::uint32_t next = kEarlier + 1;
  double batch = 0, ping = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!offer_and_wait(bench, next, next + kBatch - 1)) {
      state.SkipWithError("the host does not answer the batch");
      return;
    }
    const auto t1 = std::chrono::steady_clock::now();
    next += kBatch;
    bench.send(th::Ping{next, 1});
    if (!bench.next<tv::Pong>(60s)) {
      state.SkipWithError("the host does not answer the ping");
      return;
    }
    const auto t2 = std::chrono::steady_clock::now();
    batch += std::chrono::duration<double>(t1 - t0).count();
    ping += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["batch_s"] = batch / n;
  state.counters["ping_ms"] = ping / n;
  state.counters["entries_kept"] = static_cast<double>(bench.peer().files.entries().size());
}
BENCHMARK(BM_HostAfterSixtyThousandOffers)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
