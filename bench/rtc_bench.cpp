// Data-channel throughput and large-message latency on loopback UDP: our sessions against
// each other, and libwebrtc against itself (Node.js, tests/interop/bench.js) in the same run.
// BM_AlternatedPairs runs the two one after the other in pairs and prints the median of the
// pairs' ratios, the figure to compare across loads; --benchmark_filter=AlternatedPairs
// runs it alone.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rtc/session.hpp"

using namespace tarvix::rtc;
using tarvix::Instant;
using namespace std::chrono_literals;

namespace {

// Measures data-channel speed by driving two sessions from a single thread over nonblocking
// loopback sockets. An End joins a session to its socket, and a Link connects two Ends and pumps
// them: output is drained first, then the sockets and timers are served, until a condition holds.
// The benchmarks feed messages in through that pump and count what the host end receives. The
// libwebrtc figures come from a Node child process whose JSON output is parsed. The paired
// benchmark runs both kinds in turn and compares them pair by pair.
Instant now() {
  return std::chrono::steady_clock::now();
}

// Owns the socket as well as the session. The destructor and the unique_ptr leave it neither
// copyable nor movable, so the descriptor is closed once and the callbacks that capture the
// enclosing Link keep a valid pointer.
struct End {
  std::unique_ptr<Session> session;
  int fd = -1;
  SocketAddress address;
  // Set by drain(), which returns only once it has stored a value here, so run_until drains both
  // ends before reading it.
  Instant deadline{};
  std::function<void(Event&)> on_event;

  explicit End(Session::Role role)
      : session(std::make_unique<Session>(role, SessionConfig{}, now())) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one; getsockname below reads it back for
    // the candidate.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Asks for 8 MiB each way, because one thread serves both ends and a burst has to wait in the
    // kernel until the other end reads.
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    address = SocketAddress(tarvix::proto::IpAddress::v4(127, 0, 0, 1), ntohs(a.sin_port));
  }
  ~End() { close(fd); }

  void drain() {
    // A Timeout is the session's sign that it has nothing more to give for now, and the only way
    // out of the loop. Datagrams and events before it are handled in the order they come.
    for (;;) {
      auto out = session->poll_output();
      if (auto* t = std::get_if<Timeout>(&out)) {
        deadline = t->at;
        return;
      }
      if (auto* tx = std::get_if<Transmit>(&out)) {
        sockaddr_in d{};
        d.sin_family = AF_INET;
        d.sin_port = htons(tx->destination.port);
        // The address bytes are already in network order and are copied as they are, while the
        // port is a host-order number and needs htons.
        std::memcpy(&d.sin_addr, tx->destination.ip.bytes.data(), 4);
        // The result is ignored: a datagram the socket refuses is lost, as it could be on any UDP
        // path.
        sendto(fd, tx->data.data(), tx->data.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
        continue;
      }
      if (on_event) on_event(std::get<Event>(out));
    }
  }

  void receive() {
    std::uint8_t buf[65536];
    // At most 512 datagrams a call, so that under a steady stream control still returns to
    // run_until, which sends the replies and serves the timers. An empty socket ends the loop
    // earlier through the negative result.
    for (int i = 0; i < 512; ++i) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      std::array<std::uint8_t, 4> ip;
      std::memcpy(ip.data(), &from.sin_addr, 4);
      // The view lies directly over buf, which the next recvfrom overwrites, so it is good only
      // for this round.
      Received r{ByteView(buf, static_cast<std::size_t>(n)),
                 SocketAddress(tarvix::proto::IpAddress::v4(ip), ntohs(from.sin_port)), address,
                 now()};
      if (session->accepts(r)) (void)session->handle_input(r);
    }
  }
};

struct Link {
  End viewer{Session::Role::offerer}, host{Session::Role::answerer};
  std::optional<ChannelId> v_files, h_files;
  std::size_t h_received = 0, h_messages = 0;

  // Does the signalling in memory, passing offer and answer through their text form as two real
  // peers would. The channel is created before the offer so that the offer can describe it.
  Link() {
    viewer.session->create_channel("files", reliable_channel(true));
    auto offer =
        parse_sdp(viewer.session->create_offer().to_text(), SessionDescription::Type::offer);
    auto answer = host.session->accept_offer(*offer, now());
    (void)viewer.session->accept_answer(
        *parse_sdp(answer->to_text(), SessionDescription::Type::answer), now());
    // Each end gets its own address as local candidate and the other's as remote, so no discovery
    // is needed.
    viewer.session->add_local_candidate(host_candidate(viewer.address), now());
    host.session->add_local_candidate(host_candidate(host.address), now());
    viewer.session->add_remote_candidate(host_candidate(host.address), now());
    host.session->add_remote_candidate(host_candidate(viewer.address), now());
    // Events come out only through drain(), which first runs in run_until below, so handlers set
    // here miss none.
    viewer.on_event = [this](Event& e) {
      if (auto* o = std::get_if<ChannelOpened>(&e)) v_files = o->id;
    };
    host.on_event = [this](Event& e) {
      if (auto* o = std::get_if<ChannelOpened>(&e)) h_files = o->id;
      if (auto* m = std::get_if<ChannelMessage>(&e)) {
        h_received += m->data.size();
        ++h_messages;
      }
    };
    // The result is dropped; callers look at v_files to learn whether the connection came up.
    run_until([&] { return v_files && h_files; }, 10s);
  }

  // Pumps both ends until done() holds or the limit passes, and tells which. feed runs at the
  // start of each round, so what it writes goes out in the drain that follows. done() is tested
  // after the drains, which deliver the events it depends on, and before the limit, so a success
  // in the last round still counts.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                 const std::function<void()>& feed = {}) {
    auto end = now() + limit;
    for (;;) {
      if (feed) feed();
      viewer.drain();
      host.drain();
      if (done()) return true;
      auto t = now();
      if (t > end) return false;
      auto next = std::min(viewer.deadline, host.deadline);
      // Sleeps until the nearer deadline, in whole milliseconds and 5 at most: 3.7 ms away gives
      // 3, 40 ms gives 5, and one already past gives 0, which only looks at the sockets.
      int wait =
          next > t
              ? static_cast<int>(std::min<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(next - t).count(), 5))
              : 0;
      pollfd p[2] = {{viewer.fd, POLLIN, 0}, {host.fd, POLLIN, 0}};
      poll(p, 2, wait);
      viewer.receive();
      host.receive();
      // The clock is read again because the wait and the input took time. The deadlines that
      // follow from a handled timeout are picked up by the next round's drain.
      t = now();
      if (t >= viewer.deadline) viewer.session->handle_timeout(t);
      if (t >= host.deadline) host.session->handle_timeout(t);
    }
  }
};

// Shared by both sides, so that ours and the Node script are asked to move the same amount.
constexpr std::size_t kMebibytes = 64;

// Our sessions, one way: the Mbit/s of `total` bytes in messages of 16 KiB.
double our_throughput(Link& link, std::size_t total) {
  const std::size_t chunk = 16 << 10;
  Bytes payload(chunk, 7);
  // h_received grows over the Link's whole life, so the start value is subtracted to count this
  // run alone.
  std::size_t sent = 0, start = link.h_received;
  auto t0 = now();
  link.run_until(
      [&] { return link.h_received - start >= total; }, 60s,
      [&] {
        // Keeps about 1 MiB queued, or 64 messages, instead of all 64 MiB at once. sent advances
        // only when a message is taken, so a refused one is tried again next round. 64 MiB is
        // exactly 4096 messages, so a finished run leaves none over for the next.
        while (sent < total && link.viewer.session->buffered_amount(*link.v_files) < (1u << 20) &&
               link.viewer.session->write(*link.v_files, payload, true) == WriteResult::taken)
          sent += chunk;
      });
  const double seconds = std::chrono::duration<double>(now() - t0).count();
  // Uses the bytes that arrived, not those asked for, so a run cut off at 60 s gives the rate it
  // reached. 64 MiB in 0.5 s is 536.9 Mbit / 0.5 = about 1074 Mbit/s.
  return static_cast<double>(link.h_received - start) * 8 / seconds / 1e6;
}

void BM_OurThroughput(benchmark::State& state) {
  Link link;
  if (!link.v_files) {
    state.SkipWithError("no connection");
    return;
  }
  const std::size_t total = kMebibytes << 20;
  // Gathers the transfer time by turning each rate back into seconds: 536.9 Mbit at 1074 Mbit/s is
  // 0.5 s. The final rate is thus total bits over total time, not a mean of rates.
  double seconds = 0;
  for (auto _ : state)
    seconds += static_cast<double>(total) * 8 / 1e6 / our_throughput(link, total);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.counters["Mbit/s"] = static_cast<double>(state.iterations() * total) * 8 / seconds / 1e6;
}
BENCHMARK(BM_OurThroughput)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Times one message at a time, from the write to the host's event for the whole message. The
// connection is made before the timed loop.
void BM_OurMessageLatency(benchmark::State& state) {
  Link link;
  if (!link.v_files) {
    state.SkipWithError("no connection");
    return;
  }
  Bytes payload(static_cast<std::size_t>(state.range(0)), 9);
  for (auto _ : state) {
    // Read before the write, so that only a message arriving afterwards ends the wait.
    auto before = link.h_messages;
    (void)link.viewer.session->write(*link.v_files, payload, true);
    link.run_until([&] { return link.h_messages > before; }, 10s);
  }
}
BENCHMARK(BM_OurMessageLatency)
    ->Arg(256 << 10)
    ->Arg(2 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

// Runs a program from an argument vector and returns its standard output; a program still
// running after `limit` is killed (what it printed until then is kept).
std::string run_output(const std::vector<std::string>& args, std::chrono::seconds limit) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the pipe's write end; its standard error stays ours, so
  // its complaints remain visible.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The list must end in a null pointer. The others point into args, which outlives the call.
  argv.push_back(nullptr);
  pid_t pid = -1;
  int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end has to go, or read would never report the end of output
  // after the child exits.
  close(fds[1]);
  std::string out;
  const Instant end = now() + limit;
  for (char buf[4096]; r == 0;) {
    // Worked out anew each round, so the limit covers the whole run and not each wait for output.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now()).count();
    pollfd p{fds[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
      std::fprintf(stderr, "%s: still running after %lld s, killed\n", args[0].c_str(),
                   static_cast<long long>(limit.count()));
      kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  // Reaps the child, killed or not, so that no zombie stays. Its exit status is dropped, and
  // callers judge by the output.
  if (r == 0) waitpid(pid, nullptr, 0);
  return out;
}

// The interop folder with its npm packages installed, or nothing.
std::optional<std::filesystem::path> interop_folder() {
  // The source tree: TARVIX_SOURCE_DIR when set, else the one this program was built from
  // (an absolute path, so that it runs from any folder).
  const char* source = std::getenv("TARVIX_SOURCE_DIR");
  // An empty variable counts as unset.
  auto dir =
      std::filesystem::path(source && *source ? source : TARVIX_BUILT_FROM) / "tests" / "interop";
  if (!std::filesystem::exists(dir / "node_modules" / "@roamhq" / "wrtc"))
    run_output({"npm", "ci", "--prefix", dir.string(), "--no-audit", "--no-fund"}, 600s);
  // Looks again because run_output doesn't tell whether npm succeeded; the package's folder is the
  // proof.
  if (!std::filesystem::exists(dir / "node_modules" / "@roamhq" / "wrtc")) return std::nullopt;
  return dir;
}

constexpr const char* kNoPackages =
    "the npm packages of tests/interop could not be installed (is TARVIX_SOURCE_DIR the source "
    "tree?)";

// libwebrtc to libwebrtc through the Node script: its JSON line, or what went wrong when it
// failed or ran out of time. The script limits itself; the kill is for a process stuck in
// native code.
std::expected<nlohmann::json, std::string> libwebrtc_run(const std::filesystem::path& dir) {
  std::string out =
      run_output({"node", (dir / "bench.js").string(), std::to_string(kMebibytes), "90"}, 120s);
  // With exceptions off, bad text gives a discarded value instead of a throw. Empty output, or a
  // line cut short by the kill, therefore ends in the last return.
  auto result = nlohmann::json::parse(out, nullptr, false);
  if (!result.is_discarded() && result.contains("mbps")) return result;
  if (!result.is_discarded() && result.contains("error"))
    return std::unexpected(result["error"].get<std::string>());
  return std::unexpected("no result line from the Node script");
}

std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  char line[64] = "";
  if (f) {
    if (!std::fgets(line, sizeof line, f)) line[0] = 0;
    std::fclose(f);
  }
  std::string s(line);
  // Cuts at the third space: "0.52 0.58 0.59 1/467 1234" becomes "0.52 0.58 0.59". With an empty
  // line each search gives npos, npos + 1 wraps to 0, and substr returns the empty string.
  const auto third = s.find(' ', s.find(' ', s.find(' ') + 1) + 1);
  return s.substr(0, third);
}

// libwebrtc to libwebrtc, measured by the Node script; reported as counters.
void BM_LibwebrtcThroughputAndLatency(benchmark::State& state) {
  // Looked up before the timed loop, so an npm install is not counted in the time.
  auto dir = interop_folder();
  if (!dir) {
    state.SkipWithError(kNoPackages);
    return;
  }
  std::expected<nlohmann::json, std::string> result = std::unexpected("not run");
  for (auto _ : state) result = libwebrtc_run(*dir);
  if (!result) {
    state.SkipWithError(result.error().c_str());
    return;
  }
  state.counters["Mbit/s"] = (*result)["mbps"].get<double>();
  state.counters["256KiB_ms"] = (*result)["big_latency_ms"].get<double>();
}
BENCHMARK(BM_LibwebrtcThroughputAndLatency)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Pairs of one run of ours (a fresh session each time) and one of libwebrtc, back to back,
// the side that goes first alternating from pair to pair, so that a load that changes during
// the benchmark weighs on both alike. The figure is the median of the pairs' ratios (ours
// over libwebrtc's Mbit/s); each pair is printed with the load average at its end.
void BM_AlternatedPairs(benchmark::State& state) {
  auto dir = interop_folder();
  if (!dir) {
    state.SkipWithError(kNoPackages);
    return;
  }
  const auto pairs = static_cast<int>(state.range(0));
  std::vector<double> ratios, ours, theirs;
  int failed = 0;
  for (auto _ : state) {
    for (int i = 0; i < pairs; ++i) {
      double our = 0;
      std::expected<nlohmann::json, std::string> their = std::unexpected("not run");
      auto run_ours = [&] {
        // Local to the lambda, so both sockets are closed before libwebrtc's turn. Connecting
        // isn't in the figure, as our_throughput starts its own clock.
        Link link;
        if (link.v_files) our = our_throughput(link, kMebibytes << 20);
      };
      if (i % 2 == 0) {
        run_ours();
        their = libwebrtc_run(*dir);
      } else {
        their = libwebrtc_run(*dir);
        run_ours();
      }
      // If either side fails the whole pair is left out, which keeps the three vectors the same
      // length and every ratio made of two runs done together.
      if (our <= 0 || !their) {
        ++failed;
        // their.error() is evaluated only when ours succeeded, and then it is libwebrtc that
        // failed, so the error exists.
        std::printf("pair %d: %s | load %s\n", i + 1,
                    our <= 0 ? "no connection of ours" : ("libwebrtc: " + their.error()).c_str(),
                    load_average().c_str());
        std::fflush(stdout);
        continue;
      }
      const double t = (*their)["mbps"].get<double>();
      ours.push_back(our);
      theirs.push_back(t);
      ratios.push_back(our / t);
      std::printf(
          "pair %d (%s first): ours %.0f Mbit/s, libwebrtc %.0f Mbit/s, ratio %.2f | load %s\n",
          i + 1, i % 2 == 0 ? "ours" : "libwebrtc", our, t, our / t, load_average().c_str());
      std::fflush(stdout);
    }
  }
  if (ratios.empty()) {
    state.SkipWithError("no pair gave a result");
    return;
  }
  // Takes a copy, so sorting leaves the caller's order alone. {1, 2, 4} gives 2 and {1, 2, 4, 9}
  // gives (2 + 4) / 2 = 3. It needs at least one value, which the check above ensures.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  // Not the ratio of the medians: ours 900, 400, 800 against 600, 400, 1000 gives ratios 1.5, 1.0,
  // 0.8 and a median of 1.0, while the medians alone would give 800 / 600 = 1.33.
  const double m = median(ratios);
  std::printf("median ratio over %zu pairs: %.2f (ours %.0f, libwebrtc %.0f Mbit/s; %d failed)\n",
              ratios.size(), m, median(ours), median(theirs), failed);
  std::fflush(stdout);
  state.counters["median_ratio"] = m;
  state.counters["ours_Mbit/s"] = median(ours);
  state.counters["libwebrtc_Mbit/s"] = median(theirs);
  state.counters["failed"] = failed;
}
BENCHMARK(BM_AlternatedPairs)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
