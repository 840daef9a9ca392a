// tarvix_soak: one real session kept up for a long time, for scripts/soak.sh. The console host
// on a scrolling invented desktop with its tone, the console viewer that moves the mouse, hears
// the sound and reads the time strip, a second technician who joins every few minutes, turns
// the sound on, sends a file and leaves, and the viewers' link cut every ten minutes; each in
// its own process and network namespace, the test server on the router between them.
//
//   host H 198.51.100.2 --- 198.51.100.1 router R 203.0.113.1 --- viewers V 203.0.113.2
//
// Every minute one line of samples.csv: each process's memory and CPU, and the session's frame
// rate, round trip and delay as the viewer last told them. At the end it says whether memory
// grew after the warm-up, whether the session was ever lost and whether every cut came back in
// time, and ends with status 1 if not.
//   --minutos N      how long (60)
//   --salida DIR     where the samples, the cuts and the processes' logs go (required)
//   --muestra S      seconds between samples (60)
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/viewer/leg.hpp"
#include "tests/script/console_host.hpp"
#include "tests/support/child.hpp"
#include "tests/support/link_server.hpp"
#include "tests/support/net_coturn.hpp"
#include "tests/support/net_ns.hpp"
#include "tests/support/sound_pulse.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;
using SoakClock = std::chrono::steady_clock;

std::atomic<bool> stop_asked{false};

extern "C" void ask_stop(int) {
  stop_asked = true;
}

struct Settings {
  int minutes = 60;
  std::filesystem::path out;
  int sample_seconds = 60;
};

// Minutes after the start at which things happen, within each ten.
constexpr int kCutMinute = 8;  // the viewers' link goes down
// The second technician comes in half-way between two samples and stays over the next one.
constexpr std::array<double, 2> kJoinMinutes{2.5, 5.5};
constexpr auto kJoinLimit = 150s;  // and is sent away if still there after this
constexpr std::size_t kFileBytes = 8u << 20;
// Memory may grow this much after the warm-up before it counts as growth.
constexpr double kGrowthShare = 0.10;
constexpr double kGrowthFloorMiB = 8;

std::optional<Settings> parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string v = argv[++i];
    try {
      if (a == "--minutos")
        s.minutes = std::stoi(v);
      else if (a == "--salida")
        s.out = v;
      else if (a == "--muestra")
        s.sample_seconds = std::stoi(v);
      else
        return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (s.out.empty() || s.minutes < 1 || s.sample_seconds < 1) return std::nullopt;
  return s;
}

struct Network {
  NetNamespace router{"R"}, host{"H"}, viewer{"V"};
  std::string viewer_link;
  Network() {
    link_namespaces(router, "198.51.100.1/24", host, "198.51.100.2/24");
    viewer_link = link_namespaces(router, "203.0.113.1/24", viewer, "203.0.113.2/24").second;
    router.enable_forwarding();
    host.default_route("198.51.100.1");
    viewer.default_route("203.0.113.1");
  }
  bool set_viewers_link(bool up) {
    if (!viewer.ip({"link", "set", viewer_link, up ? "up" : "down"})) return false;
    return !up || viewer.ip({"route", "replace", "default", "via", "203.0.113.1"});
  }
};

// Memory (resident, MiB) and CPU time (seconds) of a running process.
struct ProcessUse {
  double rss_mib = 0;
  double cpu_seconds = 0;
};

std::optional<ProcessUse> process_use(int pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  if (!status || !stat) return std::nullopt;
  ProcessUse use;
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) use.rss_mib = std::stod(line.substr(6)) / 1024;
  std::string whole;
  std::getline(stat, whole);
  // The fields after the command's name (which may hold spaces) in parentheses.
  const auto close = whole.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(whole.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  if (f.size() < 13) return std::nullopt;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  use.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
  return use;
}

// One process's figures between two samples.
class UseMeter {
 public:
  // {MiB, % of a core}; nothing when the process is not running.
  std::optional<std::pair<double, double>> sample(int pid, SoakClock::time_point now) {
    auto use = process_use(pid);
    if (!use) {
      last_pid_ = -1;
      return std::nullopt;
    }
    double cpu = 0;
    if (pid == last_pid_) {
      const double wall = std::chrono::duration<double>(now - last_at_).count();
      if (wall > 0) cpu = 100 * (use->cpu_seconds - last_cpu_) / wall;
    }
    last_pid_ = pid;
    last_cpu_ = use->cpu_seconds;
    last_at_ = now;
    return std::pair{use->rss_mib, cpu};
  }

 private:
  int last_pid_ = -1;
  double last_cpu_ = 0;
  SoakClock::time_point last_at_;
};

// The viewer's statistics lines since the last call.
struct SessionFigures {
  std::optional<double> images_per_second, host_fps, round_trip_ms, delay_ms;
  int viewers = 0;
};

class ViewerLog {
 public:
  explicit ViewerLog(std::filesystem::path file) : file_(std::move(file)) {}

  // Reads what the viewer wrote since the last call.
  void update() {
    const std::string text = read_file(file_);
    if (text.size() <= read_) return;
    // Only whole lines; the rest waits for the next call.
    const auto end = text.rfind('\n');
    if (end == std::string::npos || end + 1 <= read_) return;
    const std::string fresh = text.substr(read_, end + 1 - read_);
    read_ = end + 1;
    lost_ += count(fresh, "visor: conexión perdida; volviendo");
    inside_ += count(fresh, "visor: dentro\n");
    static const std::regex line(
        R"(visor: ([0-9]+) imágenes, [^\n]*?, tira (\S+) ms, ida y vuelta (\S+) ms, [0-9]+ huecos)"
        R"((; equipo: [^\n]*?, ([0-9.]+) fps, q [^\n]*?([0-9]+) visores)?)");
    for (auto it = std::sregex_iterator(fresh.begin(), fresh.end(), line);
         it != std::sregex_iterator(); ++it) {
      const auto& m = *it;
      images_.push_back(std::stod(m[1].str()));
      if (m[2].str() != "-") delays_.push_back(std::stod(m[2].str()));
      if (m[3].str() != "-") trips_.push_back(std::stod(m[3].str()));
      if (m[4].matched) {
        fps_.push_back(std::stod(m[5].str()));
        viewers_ = std::stoi(m[6].str());
      }
    }
  }
  // The medians of the statistics lines since the last call.
  SessionFigures take() {
    SessionFigures f{median(images_), median(fps_), median(trips_), median(delays_), viewers_};
    images_.clear();
    fps_.clear();
    trips_.clear();
    delays_.clear();
    return f;
  }
  int lost() const { return lost_; }
  int inside() const { return inside_; }

 private:
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  static std::optional<double> median(std::vector<double> v) {
    if (v.empty()) return std::nullopt;
    std::ranges::nth_element(v, v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2));
    return v[v.size() / 2];
  }
  std::filesystem::path file_;
  std::size_t read_ = 0;
  int lost_ = 0, inside_ = 0, viewers_ = 0;
  std::vector<double> images_, fps_, trips_, delays_;
};

std::string cell(const std::optional<double>& v) {
  return v ? fmt::format("{:.1f}", *v) : std::string();
}

struct CutResult {
  double at_minute = 0;
  std::optional<double> noticed_s, back_s;  // after the link went down, after it came up
};

int soak(const Settings& s) {
  if (!can_make_namespaces()) {
    std::cerr << "tarvix_soak: hace falta ser root y tener iproute2\n";
    return 2;
  }
  std::filesystem::create_directories(s.out);
  const std::filesystem::path work = s.out / "trabajo";
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work / "equipo");
  const std::filesystem::path file = work / "archivo.bin";
  {
    std::mt19937_64 random(7);
    std::ofstream f(file, std::ios::binary);
    for (std::size_t i = 0; i < kFileBytes; i += 8) {
      const std::uint64_t word = random();
      f.write(reinterpret_cast<const char*>(&word), 8);
    }
  }

  PulseServer pulse;
  if (!pulse.ready()) {
    std::cerr << "tarvix_soak: no arranca PulseAudio\n";
    return 2;
  }
  const TestCertificate& cert = trusted_test_certificate();
  Network net;
  TestServer::Options so;
  so.tokens = {"t-tecnico", "t-segunda:2:Segunda técnica:Soporte de prueba"};
  so.listen = "198.51.100.1";
  so.certificates = TestCertificates{cert.cert, cert.key, cert.cert, cert.key};
  std::optional<TestServer> server;
  {
    InNamespace in(net.router);
    server.emplace(so);
  }
  const std::string url = server->url("198.51.100.1");

  Child::Options ho;
  ho.stderr_file = s.out / "equipo.err";
  ho.stdout_file = s.out / "equipo.out";
  std::vector<std::string> host_argv = invented_host_argv(work, url, *server);
  *(std::ranges::find(host_argv, "--tam") + 1) = "1280x720";
  // The files the second technician sends stay in the run's folder, not the user's downloads.
  host_argv.insert(host_argv.end(), {"--modo", "desplazar", "--carpeta-archivos",
                                     (work / "recibidos").string(), "--relay", "ninguno"});
  Child host(net.host.exec(host_argv), ho);
  const auto id = wait_host_number(s.out / "equipo.err");
  if (!id) {
    std::cerr << "tarvix_soak: el equipo no tiene número\n" << read_file(s.out / "equipo.err");
    return 1;
  }

  const int total_seconds = s.minutes * 60;
  std::filesystem::create_directories(work / "visor");
  { std::ofstream(work / "testigo") << "t-tecnico\n"; }
  Child::Options vo;
  vo.stderr_file = s.out / "visor.err";
  vo.stdout_file = s.out / "visor.out";
  vo.env = pulse.env();
  std::vector<std::string> viewer_argv = console_viewer_argv(work, *id, url);
  viewer_argv.insert(viewer_argv.end(),
                     {"--segundos", std::to_string(total_seconds + 30), "--tira", "--mover",
                      "--aceptar-union", "--oir", "--relay", "ninguno"});
  Child viewer(net.viewer.exec(viewer_argv), vo);
  ViewerLog viewer_log(s.out / "visor.err");
  if (!wait_until(
          [&] {
            return read_file(s.out / "visor.err").find("visor: dentro\n") != std::string::npos;
          },
          40s)) {
    std::cerr << "tarvix_soak: el visor no entra\n" << read_file(s.out / "visor.err");
    return 1;
  }

  std::ofstream csv(s.out / "samples.csv");
  csv << "minuto,equipo_mib,equipo_cpu,visor_mib,visor_cpu,segunda_mib,segunda_cpu,"
         "imagenes_s,equipo_fps,ida_vuelta_ms,retraso_ms,visores,"
         "cortes\n";
  UseMeter host_meter, viewer_meter, second_meter;

  // The viewer's log is read by this loop and watched by the cut's thread.
  std::mutex log_mutex, cuts_mutex;
  std::vector<CutResult> cuts;
  std::jthread cutter;
  std::atomic<bool> cutting{false};
  std::optional<Child> second;
  SoakClock::time_point second_since;
  int joins = 0, second_failures = 0;
  std::vector<std::string> second_notes;

  const auto started = SoakClock::now();
  auto minutes_since_start = [&] {
    return std::chrono::duration<double, std::ratio<60>>(SoakClock::now() - started).count();
  };
  int next_sample = 0;
  std::vector<bool> cut_done(static_cast<std::size_t>(s.minutes / 10 + 1));
  std::vector<bool> join_done(static_cast<std::size_t>(s.minutes / 10 + 1) * kJoinMinutes.size());
  host_meter.sample(host.pid(), started);
  viewer_meter.sample(viewer.pid(), started);

  auto finish_second = [&](bool sent_away) {
    if (!second) return;
    const int status = sent_away ? second->stop() : second->wait(1s).value_or(-1);
    const std::string transcript = read_file(work / fmt::format("segunda-{}", joins) / "out");
    if (status != 0) {
      ++second_failures;
      second_notes.push_back(fmt::format("unión {}: estado {}{}", joins, status,
                                         sent_away ? " (no acabó a tiempo)" : ""));
    }
    std::ofstream(s.out / "segunda.out", std::ios::app) << transcript;
    second.reset();
    std::error_code ec;
    std::filesystem::remove_all(work / "recibidos", ec);
  };

  while (!stop_asked) {
    const double minute = minutes_since_start();
    if (minute >= s.minutes) break;
    if (!viewer.running()) break;

    // The second technician: in at minutes 2 and 5 of each ten, out when its script ends.
    const int ten = static_cast<int>(minute) / 10;
    for (std::size_t j = 0; j < kJoinMinutes.size(); ++j) {
      const std::size_t slot = static_cast<std::size_t>(ten) * kJoinMinutes.size() + j;
      if (slot < join_done.size() && !join_done[slot] && !second &&
          minute >= ten * 10 + kJoinMinutes[j] && minute + 3 < s.minutes) {
        join_done[slot] = true;
        ++joins;
        const auto dir = work / fmt::format("segunda-{}", joins);
        std::filesystem::create_directories(dir / "visor");
        { std::ofstream(dir / "testigo") << "t-segunda\n"; }
        {
          std::ofstream(dir / "guion.txt")
              << "sonido si\nenvia " << file.string() << "\narchivos 120\nida-y-vuelta 60\n";
        }
        std::vector<std::string> argv = console_viewer_argv(dir, *id, url);
        argv.insert(argv.end(), {"--guion", (dir / "guion.txt").string(), "--relay", "ninguno"});
        Child::Options o;
        o.stdout_file = dir / "out";
        o.stderr_file = dir / "err";
        o.env = pulse.env();
        second.emplace(net.viewer.exec(argv), o);
        second_since = SoakClock::now();
      }
    }
    if (second && !second->running()) finish_second(false);
    if (second && SoakClock::now() - second_since > kJoinLimit) finish_second(true);

    // The viewers' link down at minute 8 of each ten until the viewer notices, and 2 s more.
    if (const auto c = static_cast<std::size_t>(ten); c < cut_done.size() && !cut_done[c] &&
                                                      minute >= ten * 10 + kCutMinute && !second &&
                                                      !cutting) {
      cut_done[c] = true;
      if (cutter.joinable()) cutter.join();
      cutting = true;
      cutter = std::jthread([&, minute] {
        auto seen = [&](int (ViewerLog::*what)() const) {
          std::lock_guard lock(log_mutex);
          viewer_log.update();
          return (viewer_log.*what)();
        };
        const int lost_before = seen(&ViewerLog::lost), inside_before = seen(&ViewerLog::inside);
        CutResult r{minute, {}, {}};
        auto since = SoakClock::now();
        auto seconds = [&] {
          return std::chrono::duration<double>(SoakClock::now() - since).count();
        };
        if (net.set_viewers_link(false)) {
          if (wait_until([&] { return seen(&ViewerLog::lost) > lost_before; }, 30s))
            r.noticed_s = seconds();
          std::this_thread::sleep_for(2s);
          net.set_viewers_link(true);
          since = SoakClock::now();
          if (wait_until(
                  [&] { return seen(&ViewerLog::inside) > inside_before; },
                  std::chrono::duration_cast<std::chrono::milliseconds>(core::viewer::kCutWindow)))
            r.back_s = seconds();
        }
        {
          std::lock_guard lock(cuts_mutex);
          cuts.push_back(r);
        }
        cutting = false;
      });
    }
    {
      std::lock_guard lock(log_mutex);
      viewer_log.update();
    }
    if (minute * 60 >= (next_sample + 1) * s.sample_seconds) {
      ++next_sample;
      const auto now = SoakClock::now();
      SessionFigures f;
      {
        std::lock_guard lock(log_mutex);
        f = viewer_log.take();
      }
      auto use_cells = [&](UseMeter& meter, int pid) {
        auto use = meter.sample(pid, now);
        return use ? fmt::format("{:.1f},{:.1f}", use->first, use->second) : std::string(",");
      };
      std::size_t cuts_so_far;
      {
        std::lock_guard lock(cuts_mutex);
        cuts_so_far = cuts.size();
      }
      csv << fmt::format("{:.2f},{},{},{},{},{},{},{},{},{}\n", minute,
                         use_cells(host_meter, host.pid()), use_cells(viewer_meter, viewer.pid()),
                         use_cells(second_meter, second ? second->pid() : -1),
                         cell(f.images_per_second), cell(f.host_fps), cell(f.round_trip_ms),
                         cell(f.delay_ms), f.viewers, cuts_so_far);
      csv.flush();
    }
    std::this_thread::sleep_for(1s);
  }
  if (cutter.joinable()) cutter.join();
  finish_second(true);
  const bool viewer_lasted = viewer.running();
  viewer.stop(5s);
  host.stop(5s);
  csv.close();

  // The verdict.
  std::vector<std::string> faults;
  if (stop_asked) faults.push_back("parado antes de tiempo");
  if (!viewer_lasted) faults.push_back("el visor acabó antes de tiempo: sesión perdida");
  {
    std::ofstream cut_file(s.out / "cuts.csv");
    cut_file << "minuto,notado_s,vuelta_s\n";
    for (const auto& c : cuts) {
      cut_file << fmt::format("{:.2f},{},{}\n", c.at_minute, cell(c.noticed_s), cell(c.back_s));
      if (!c.back_s)
        faults.push_back(fmt::format("el corte del minuto {:.0f} no volvió en {} s", c.at_minute,
                                     core::viewer::kCutWindow.count()));
    }
  }
  // Memory after the warm-up (a quarter of the run, at least three minutes), in the minutes
  // when the second technician was not there: the median of the first half of those samples
  // against the median of the second half.
  std::ifstream samples(s.out / "samples.csv");
  std::string header;
  std::getline(samples, header);
  const double warm = std::max(3.0, s.minutes / 4.0);
  std::map<int, std::vector<double>> rss;  // column → MiB, in order
  for (std::string line; std::getline(samples, line);) {
    std::vector<std::string> cells;
    std::istringstream in(line);
    for (std::string c; std::getline(in, c, ',');) cells.push_back(c);
    if (cells.size() < 6 || std::stod(cells[0]) < warm || !cells[5].empty()) continue;
    for (std::size_t col : {1u, 3u})
      if (!cells[col].empty()) rss[static_cast<int>(col)].push_back(std::stod(cells[col]));
  }
  auto median = [](std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
  };
  std::vector<std::string> memory;
  for (const auto& [col, points] : rss) {
    const char* who = col == 1 ? "equipo" : "visor";
    if (points.size() < 2) continue;
    const auto half = points.begin() + static_cast<std::ptrdiff_t>(points.size() / 2);
    const double early = median({points.begin(), half}), late = median({half, points.end()});
    memory.push_back(
        fmt::format("{}: mediana {:.1f} MiB tras calentar, {:.1f} al final, pico {:.1f}", who,
                    early, late, std::ranges::max(points)));
    if (late - early > std::max(kGrowthFloorMiB, kGrowthShare * early))
      faults.push_back(
          fmt::format("la memoria del {} crece de {:.1f} a {:.1f} MiB", who, early, late));
  }
  for (const auto& note : second_notes) faults.push_back("segunda técnica: " + note);

  std::ofstream summary(s.out / "summary.txt");
  auto say = [&](const std::string& text) {
    std::cout << text << "\n";
    summary << text << "\n";
  };
  say(fmt::format("soak: {:.1f} minutos, {} muestras, {} cortes, {} uniones de la segunda técnica",
                  minutes_since_start(), next_sample, cuts.size(), joins));
  for (const auto& c : cuts)
    say(fmt::format("corte del minuto {:.1f}: notado a los {} s, de vuelta {} s tras subir la red",
                    c.at_minute, cell(c.noticed_s), cell(c.back_s)));
  for (const auto& m : memory) say("memoria: " + m);
  for (const auto& f : faults) say("fallo: " + f);
  say(faults.empty() ? "soak: bien" : "soak: mal");
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return faults.empty() ? 0 : 1;
}

}  // namespace
}  // namespace tarvix::testing

int main(int argc, char** argv) {
  auto settings = tarvix::testing::parse(argc, argv);
  if (!settings) {
    std::cerr << "uso: tarvix_soak --salida DIR [--minutos N] [--muestra S]\n";
    return 2;
  }
  std::signal(SIGINT, tarvix::testing::ask_stop);
  std::signal(SIGTERM, tarvix::testing::ask_stop);
  try {
    return tarvix::testing::soak(*settings);
  } catch (const std::exception& e) {
    std::cerr << "tarvix_soak: " << e.what() << "\n";
    return 1;
  }
}
