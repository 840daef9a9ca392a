// 1 GiB up and 1 GiB down between two real sessions on loopback: the real host thread with
// the invented desktop, welcomed on the test server, and a real viewer session that gets
// inside over loopback UDP; the files go through both engines, their disk workers and real
// files in a temporary folder. The rate is the transfer's own, from the moment the receiver
// took it to the moment the viewer saw it end, in real time, and is given as a share of the
// pacer's ceiling on a direct path.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/files/names.hpp"
#include "core/files/pacer.hpp"
#include "core/host/host.hpp"
#include "core/media/input_log.hpp"
#include "core/viewer/viewer.hpp"
#include "tests/support/child.hpp"
#include "tests/support/link_server.hpp"
#include "tests/support/viewer2_host.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace core = tarvix::core;
namespace files = tarvix::core::files;
namespace host = tarvix::core::host;
namespace viewer = tarvix::core::viewer;

constexpr const char* kToken = "testigo-de-los-archivos";
constexpr std::uint64_t kSize = 1ull << 30;

// A file whose every 8-byte word says where it stands, so that a block out of place shows.
void write_pattern(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t at = 0; at < kSize; at += block.size() * 8) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = (at / 8 + i) * 0x9E3779B97F4A7C15ull;
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * 8));
  }
}

bool same_content(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return fa.eof() && fb.eof();
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
}

struct Session {
  tarvix::testing::TestServer server;
  tarvix::testing::HostEvents host_events;
  std::optional<host::HostSender> inbox;
  std::optional<viewer::ViewerHandle> handle;

  static tarvix::testing::TestServer::Options options() {
    tarvix::testing::TestServer::Options o;
    o.tokens = {kToken};
    return o;
  }
  Session() : server(options()) {}
  ~Session() {
    if (handle) {
      viewer::leave_session(*handle);
      (void)viewer::wait_session_thread(*handle, 10s);
    }
    if (inbox) host::send_host_command(*inbox, host::host_command::Stop{});
    (void)host_events.hosts_gone(10s);
  }

  // Empty when the technician is inside; otherwise what went wrong.
  std::string start(const fs::path& host_files, const fs::path& viewer_files) {
    auto config = tarvix::testing::invented_host_config(server);
    config.files_folder = host_files;
    inbox = host::spawn_host_thread(
        config, core::invented_capture_platform(640, 360, 1, core::Scene::Typing, nullptr),
        host_events.sink());
    auto online = host_events.wait<host::host_event::Online>();
    if (!online) return "the host is not welcomed";
    viewer::ViewerConfig vc;
    vc.server = server.url();
    vc.token = kToken;
    vc.target = online->id;
    vc.relays = core::RelayPolicy::none();
    vc.files_folder = viewer_files;
    handle = viewer::start_viewer_session(vc, [] {});
    auto prompt = host_events.wait<host::host_event::Prompt>();
    if (!prompt) return "the host asks nobody";
    host::send_host_command(*inbox, host::host_command::Answer{prompt->guest.leg, true});
    const bool inside = tarvix::testing::wait_until(
        [&] {
          std::lock_guard lock(handle->state->mutex);
          return std::holds_alternative<viewer::phase::Inside>(handle->state->state.phase);
        },
        15s);
    return inside ? "" : "the technician does not get in";
  }

  // The viewer's entry of the newest transfer once it is final, and when it was seen half
  // done (the state is refreshed ten times a second).
  std::optional<files::TransferEntry> wait_final(std::chrono::seconds limit,
                                                 std::optional<tarvix::Instant>& half_at) {
    std::optional<files::TransferEntry> found;
    tarvix::testing::wait_until(
        [&] {
          std::lock_guard lock(handle->state->mutex);
          const auto& t = handle->state->state.transfers;
          if (t.empty()) return false;
          if (!half_at && t.back().done >= kSize / 2) half_at = std::chrono::steady_clock::now();
          if (!t.back().state.final()) return false;
          found = t.back();
          return true;
        },
        limit);
    return found;
  }
};

// CPU seconds of every thread of this process (both engines, their workers and UDP readers).
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

enum class Direction { Up, Down };

void one_gib(benchmark::State& bench, Direction direction) {
  tarvix::testing::TempDir tmp;
  fs::create_directories(tmp / "origen");
  const fs::path source = tmp / "origen" / "grande.bin";
  write_pattern(source);
  Session session;
  if (auto error = session.start(tmp / "host", tmp / "viewer"); !error.empty()) {
    bench.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : bench) {
    const fs::path into = direction == Direction::Up ? tmp / "host" : tmp / "viewer";
    fs::remove_all(into);
    if (direction == Direction::Up)
      viewer::send_file_command(*session.handle, viewer::file_command::Offer{source});
    else
      viewer::send_file_command(*session.handle,
                                viewer::file_command::Get{files::path_text(source), "", kSize});
    const double cpu_before = process_cpu_seconds();
    std::optional<tarvix::Instant> half_at;
    auto entry = session.wait_final(300s, half_at);
    if (!entry || entry->state.status != files::TransferStatus::Done || !entry->started ||
        !entry->finished) {
      bench.SkipWithError(entry ? entry->state.failure.c_str() : "the transfer does not end");
      return;
    }
    const double seconds =
        std::chrono::duration<double>(*entry->finished - *entry->started).count();
    const double rate = static_cast<double>(kSize) / seconds;
    bench.SetIterationTime(seconds);
    bench.counters["cpu_s_per_GiB"] = process_cpu_seconds() - cpu_before;
    bench.counters["same"] = same_content(source, into / "grande.bin");
    bench.counters["MiBps"] = rate / 1048576.0;
    bench.counters["of_ceiling"] = rate / files::FilePacer::direct_ceiling;
    // The second half, once the pacer has climbed to its ceiling.
    const double second_half =
        std::chrono::duration<double>(*entry->finished - half_at.value_or(*entry->started)).count();
    bench.counters["second_half_of_ceiling"] =
        static_cast<double>(kSize / 2) / second_half / files::FilePacer::direct_ceiling;
  }
}

void BM_UploadOneGiBRealSession(benchmark::State& state) {
  one_gib(state, Direction::Up);
}
void BM_DownloadOneGiBRealSession(benchmark::State& state) {
  one_gib(state, Direction::Down);
}

BENCHMARK(BM_UploadOneGiBRealSession)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DownloadOneGiBRealSession)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
