// 1 GiB through the whole file-transfer engine: the viewer's table, its disk worker reading,
// the pacer, a simulated "files" channel, the host's table and its worker writing the file,
// with acceptance and progress on a simulated "control" channel. Time on the link is the fake
// clock of the simulation, so the rate measured there is the pacer's; the real time shows
// what the engine costs.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "tests/support/files_sim.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void BM_FileTransferOneGiB(benchmark::State& state) {
  const fs::path dir =
      fs::temp_directory_path() / ("tarvix-files-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "local");
  const std::uint64_t size = 1ull << 30;
  fs::resize_file((std::ofstream(dir / "local" / "big.bin"), dir / "local" / "big.bin"), size);
  for (auto _ : state) {
    tarvix::test::FilesLink link(
        std::nullopt, dir / "host",
        {.control_delay_min = 1ms, .control_delay_max = 3ms, .files_delay = 2ms});
    const auto start_real = std::chrono::steady_clock::now();
    const auto start = link.now();
    const auto id = link.upload(dir / "local" / "big.bin");
    std::optional<tarvix::Instant> half_at;
    const bool ok = link.run_until(
        [&] {
          const auto* e = link.h().entry(id);
          if (!half_at && e && e->done >= size / 2) half_at = link.now();
          const auto* v = link.v().entry(id);
          return v && v->state.final();
        },
        600s, 600s);
    const double sim = std::chrono::duration<double>(link.now() - start).count();
    const double steady =
        std::chrono::duration<double>(link.now() - half_at.value_or(start)).count();
    const double real =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_real).count();
    const double ceiling = tarvix::core::files::FilePacer::direct_ceiling;
    state.counters["ok"] =
        ok && link.v().entry(id)->state.status == tarvix::core::files::TransferStatus::Done;
    state.counters["sim_s"] = sim;
    state.counters["real_s"] = real;
    state.counters["sim_MiBps"] = static_cast<double>(size) / sim / 1048576.0;
    state.counters["second_half_of_ceiling"] = static_cast<double>(size / 2) / steady / ceiling;
    state.counters["real_MiBps"] = static_cast<double>(size) / real / 1048576.0;
    fs::remove_all(dir / "host");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_FileTransferOneGiB)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
