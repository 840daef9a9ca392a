// Whole script sessions across network namespaces, one per path kind, on the shared path network
// (tests/support/net_paths.hpp): the test server and coturn on the relay's network, a console
// host on the invented desktop and a script-driven console viewer each in their own namespace,
// as separate processes. Each session points, clicks, types, copies, measures the round trip,
// sends a file and saves a picture that is compared with what the invented desktop draws; then
// a console viewer on the same path reports the video's rate and delay. One figures line per
// path kind is printed; only their sanity is checked (speed belongs to the benchmarks).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>

#include "core/media/synthetic_desktop.hpp"
#include "core/media/timecode.hpp"
#include "tests/script/console_host.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/link_server.hpp"
#include "tests/support/net_coturn.hpp"
#include "tests/support/net_ns.hpp"
#include "tests/support/net_paths.hpp"
#include "tests/support/paths_picture.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Wide enough for the 704-pixel time-code strip.
constexpr std::uint32_t kWidth = 768, kHeight = 432;
constexpr std::size_t kFileBytes = 1536 * 1024;
const std::string kTyped = "hola, señor";   // 11 characters, 12 bytes
const std::string kCopied = "del técnico";  // 11 characters

struct PathCase {
  std::string name;
  const NetNamespace PathsNetwork::*host_at;
  const NetNamespace PathsNetwork::*viewer_at;
  std::vector<std::string> options;  // the host's and the viewer's alike
  std::string kind;                  // what the viewer reports to the server once inside
};

// The first number of the first match of `pattern` in `text`.
std::optional<double> number_in(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern)) || m.size() < 2 || !m[1].matched)
    return std::nullopt;
  return std::stod(m[1].str());
}

// One session: the host in its namespace waits for the viewer, which runs the script and ends.
class OneSession {
 public:
  OneSession(const PathsNetwork& net, const Coturn& turn, const std::filesystem::path& dir)
      : dir_(dir) {
    const TestCertificate& cert = trusted_test_certificate();
    TestServer::Options so;
    so.tokens = {"t-tecnico"};
    so.listen = PathsNetwork::relay_ip;
    so.certificates = TestCertificates{cert.cert, cert.key, cert.cert, cert.key};
    so.turn_secret = turn.options().secret;
    so.turn_relay = PathsNetwork::relay_ip;
    // The server process and its control link are born inside the relay's namespace.
    InNamespace in(net.relay);
    server_.emplace(so);
    std::filesystem::create_directories(dir_ / "visor");
    std::ofstream(dir_ / "testigo") << "t-tecnico\n";
  }

  std::string url() const { return server_->url(PathsNetwork::relay_ip); }
  TestServer& server() { return *server_; }

  // The still page (so that the picture is known), at a size that holds the strip.
  Child start_host(const NetNamespace& ns, const std::vector<std::string>& extra) {
    std::filesystem::create_directories(dir_ / "equipo");
    Child::Options o;
    o.stderr_file = dir_ / "host.err";
    o.stdout_file = dir_ / "host.out";
    std::vector<std::string> argv = invented_host_argv(dir_, url(), *server_);
    const std::vector<std::string> still{"--tam",
                                         fmt::format("{}x{}", kWidth, kHeight),
                                         "--modo",
                                         "reposo",
                                         "--carpeta-archivos",
                                         (dir_ / "equipo" / "recibidos").string()};
    argv.insert(argv.end(), still.begin(), still.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    host_started_ = Clock::now();
    return Child(ns.exec(argv), o);
  }
  Clock::time_point host_started() const { return host_started_; }

  // The number the host was given, from its "ID de este equipo" line.
  std::optional<std::uint32_t> host_id() const { return wait_host_number(dir_ / "host.err"); }

  // A console viewer in `ns` for computer `id`; `extra` makes it a script run or a timed one.
  std::pair<std::optional<int>, std::string> run_viewer(const NetNamespace& ns, std::uint32_t id,
                                                        const std::string& name,
                                                        const std::vector<std::string>& extra) {
    Child::Options o;
    o.stderr_file = dir_ / (name + ".err");
    o.stdout_file = dir_ / (name + ".out");
    std::vector<std::string> argv = console_viewer_argv(dir_, id, url());
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child viewer(ns.exec(argv), o);
    auto status = viewer.wait(30s);
    return {status, read_file(dir_ / (name + ".out"))};
  }

 private:
  std::filesystem::path dir_;
  std::optional<TestServer> server_;
  Clock::time_point host_started_;
};

// The saved picture is the invented desktop's still page, and its strip carries a time code
// of the host's clock (milliseconds since the host process started).
// `note` tells how far the picture lies from the page and from a blank one.
void check_picture(const std::filesystem::path& shot, std::chrono::milliseconds host_age,
                   std::string& note) {
  auto png = decode_png(read_file(shot));
  ASSERT_TRUE(png) << shot;
  ASSERT_EQ(png->width, kWidth);
  ASSERT_EQ(png->height, kHeight);
  const std::vector<std::uint8_t> grey = grey_plane(png->rgba, 0, 1, 2);

  const std::uint8_t white[3] = {255, 255, 255};
  std::vector<std::uint8_t> page(std::size_t{kWidth} * kHeight * 4, 255);
  core::draw_page(page, kWidth, kHeight, 0, white);
  const std::vector<std::uint8_t> drawn = grey_plane(page, 2, 1, 0);
  const std::vector<std::uint8_t> blank(grey.size(), 255);
  // Below the strip; lossy coding blurs the small glyphs, a wrong picture is much further off.
  const double off_page = mean_grey_difference(grey, drawn, kWidth, kHeight, core::timecode_height);
  const double off_blank =
      mean_grey_difference(grey, blank, kWidth, kHeight, core::timecode_height);
  note = fmt::format("{:.1f} de gris de la página ({:.1f} de una en blanco)", off_page, off_blank);
  EXPECT_LT(off_page, 8.0);
  EXPECT_LT(off_page, off_blank / 2) << off_page << " " << off_blank;

  auto code = core::read_timecode(grey, kWidth, kWidth, kHeight);
  ASSERT_TRUE(code) << "no time code in " << shot;
  EXPECT_GT(*code, 0u);
  EXPECT_LE(*code, static_cast<std::uint64_t>(host_age.count()));
}

TEST(PathsEndToEnd, AScriptSessionOnEachPathKind) {
  if (!can_make_namespaces() || !have_program("turnserver") || !have_program("nft")) {
    GTEST_SKIP() << "needs root, iproute2, nftables and coturn";
  }
  const TestCertificate& cert = trusted_test_certificate();
  PathsNetwork net;
  CoturnOptions co;
  co.listening_ip = PathsNetwork::relay_ip;
  co.tls_port = 443;
  co.certificate = &cert;
  co.ns = &net.relay;
  co.min_port = 50000;
  co.max_port = 50999;
  Coturn turn(co);
  ASSERT_TRUE(turn.ready()) << turn.log();

  using N = PathsNetwork;
  const std::vector<std::string> udp{"--sin-directa", "--relay", "udp3478"};
  const std::vector<std::string> tls{"--sin-directa", "--relay", "tls443"};
  const std::vector<std::string> no_relay{"--relay", "ninguno"};
  // One row per path kind: where the host is, where the viewer is, what both are told.
  const std::vector<PathCase> cases{
      {"relayed over UDP", &N::a, &N::b, udp, "relay_udp"},
      {"relayed over TLS, no direct path", &N::a, &N::b, tls, "relay_tls"},
      {"viewer behind the masquerading router", &N::a, &N::b, no_relay, "directa_internet"},
      // Two private networks of one site, routed without translation.
      {"on the local network", &N::c, &N::b, no_relay, "directa_local"},
      // The host behind the router: the viewer nominates late (the host's private address
      // never answers), and the host must send on the pair it has checked meanwhile.
      {"host behind the masquerading router", &N::b, &N::a, no_relay, "directa_internet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    OneSession session(net, turn, dir.path());
    Child host = session.start_host(net.*c.host_at, c.options);
    auto id = session.host_id();
    ASSERT_TRUE(id) << read_file(dir / "host.err");

    const std::filesystem::path shot = dir / "pantalla.png";
    const std::filesystem::path file = dir / "envio.bin";
    {
      std::mt19937 random(7);
      std::string bytes(kFileBytes, '\0');
      for (char& ch : bytes) ch = static_cast<char>(random());
      std::ofstream(file, std::ios::binary) << bytes;
    }
    std::ofstream(dir / "guion.txt") << fmt::format(
        "mover 0.5,0.5\n"
        "clic 0.25,0.75\n"
        "texto {}\n"
        "tecla enter\n"
        "copia {}\n"
        "ida-y-vuelta 2\n"
        "portapapeles\n"
        "envia {}\n"
        "archivos 30\n"
        "captura {}\n",
        kTyped, kCopied, file.string(), shot.string());
    std::vector<std::string> script_options{"--guion", (dir / "guion.txt").string(), "--tira"};
    script_options.insert(script_options.end(), c.options.begin(), c.options.end());
    auto [status, transcript] = session.run_viewer(net.*c.viewer_at, *id, "visor", script_options);
    const std::string host_err = read_file(dir / "host.err");
    ASSERT_EQ(status, 0) << transcript << read_file(dir / "visor.err") << host_err;

    // The viewer tells the server which kind of path it is on once inside.
    auto inside = session.server().wait_received("leg_event", "viewer", 5s);
    ASSERT_TRUE(inside) << transcript << read_file(dir / "visor.err");
    EXPECT_EQ(inside->value("path", ""), c.kind) << inside->dump();

    // The input reached the invented desktop's log: the click, and the typed text by its
    // length only, one character a message.
    EXPECT_TRUE(std::regex_search(
        host_err, std::regex(R"(entrada n\.º \d+: MouseButton \{ button: 0, down: true \})")))
        << host_err;
    const std::regex one_character(R"(entrada n\.º \d+: Text \{ caracteres: 1 \})");
    const auto typed =
        std::distance(std::sregex_iterator(host_err.begin(), host_err.end(), one_character),
                      std::sregex_iterator());
    EXPECT_EQ(typed, 11) << host_err;
    EXPECT_EQ(host_err.find(kTyped), std::string::npos);
    // The copied text reached the computer's clipboard; the invented clipboard hands it back,
    // and the host does not send a technician's own text back to it.
    EXPECT_NE(host_err.find(": trae 11 caracteres en el portapapeles"), std::string::npos)
        << host_err;
    EXPECT_EQ(host_err.find("caracteres del portapapeles"), std::string::npos) << host_err;
    EXPECT_NE(transcript.find("          del portapapeles del equipo no ha llegado nada\n"),
              std::string::npos)
        << transcript;

    // The file arrived whole.
    EXPECT_EQ(std::filesystem::file_size(dir / "equipo" / "recibidos" / "envio.bin"), kFileBytes);
    EXPECT_EQ(read_file(dir / "equipo" / "recibidos" / "envio.bin"), read_file(file));

    EXPECT_NE(transcript.find(
                  fmt::format("          {}x{} guardada en {}", kWidth, kHeight, shot.string())),
              std::string::npos)
        << transcript;
    std::string picture_note;
    check_picture(shot,
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                        session.host_started()),
                  picture_note);

    const auto connected = number_in(transcript, R"(\[ *([0-9.]+)\] conectado\n)");
    const auto trip = number_in(transcript, R"(ida y vuelta del control: ([0-9]+) ms de mediana)");
    const auto fps = number_in(transcript, R"(ida y vuelta del control: .*; vídeo ([0-9]+) fps)");
    const auto file_secs = number_in(transcript, R"(enviar «envio\.bin» .*: hecho en ([0-9.]+) s)");
    std::smatch rate;
    std::regex_search(transcript, rate, std::regex(R"(hecho en [0-9.]+ s, ([^:]+)/s:)"));
    EXPECT_TRUE(connected && trip && fps && file_secs) << transcript;
    EXPECT_GT(fps.value_or(0), 0) << transcript;

    // The video's rate and delay on the same path, from a plain console viewer with the strip.
    std::vector<std::string> timed_options{"--segundos", "3", "--tira"};
    timed_options.insert(timed_options.end(), c.options.begin(), c.options.end());
    auto [timed_status, ignored] =
        session.run_viewer(net.*c.viewer_at, *id, "cifras", timed_options);
    const std::string figures = read_file(dir / "cifras.err");
    EXPECT_EQ(timed_status, 0) << figures;
    const std::regex stats(
        R"(visor: (\d+) imágenes, (\d+) kbit/s \(llegan \d+\), \d+x\d+, edad (\d+|-) ms, tira (\d+|-) ms)");
    // The last whole second's line: by then the strip is in the picture.
    std::string last;
    for (std::sregex_iterator it(figures.begin(), figures.end(), stats), end; it != end; ++it)
      last = it->str();
    std::smatch s;
    ASSERT_TRUE(std::regex_search(last, s, stats)) << figures;
    EXPECT_GT(std::stoul(s[1].str()), 0u) << last;
    EXPECT_GT(std::stoul(s[2].str()), 0u) << last;
    EXPECT_NE(s[4].str(), "-") << last;

    std::cout << fmt::format(
        "{} ({}): dentro a los {} s; ida y vuelta {} ms, vídeo {} fps; archivo de {} bytes en "
        "{} s ({}/s); vídeo {} kbit/s; de la captura a la imagen {} ms (edad {} ms); imagen a {}\n",
        c.kind, c.name, connected.value_or(-1), trip.value_or(-1), fps.value_or(-1), kFileBytes,
        file_secs.value_or(-1), rate.size() > 1 ? rate[1].str() : "?", s[2].str(), s[4].str(),
        s[3].str(), picture_note);
  }
}

}  // namespace
}  // namespace tarvix::testing
