// The README's own path, run as a newcomer runs it: scripts/run.sh on the build already made,
// and the lines scripts/servers.sh prints (the README's "By hand" lines, the main window's
// among them) pasted in order into shells of their own: the window signs in through its sign-in
// window and opens a session window on the console host. Real servers, real processes, a real
// window under Xvfb.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "proto/invitation.hpp"
#include "tests/script/console_host.hpp"
#include "tests/support/capture_xvfb.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/gui_window.hpp"
#include "tests/support/paths_picture.hpp"

namespace tarvix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSecret = "JBSWY3DPEHPK3PXP";
const std::string kMain = "Tarvix";
const std::string kSignIn = "Tarvix · Iniciar sesión";
const std::string kRequest = "Tarvix · Petición de conexión";

fs::path source_dir() {
  const char* top = std::getenv("TARVIX_SOURCE_DIR");
  return top ? fs::path(top) : fs::path();
}
fs::path build_dir() {
  return fs::path(tarvix_program()).parent_path();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The repository's state as git sees it (untracked files included), or nothing outside a clone.
std::optional<std::string> tree_state() {
  auto r = run({"bash", "-c", "git -C \"$0\" status --porcelain --untracked-files=all 2>/dev/null",
                source_dir().string()});
  if (r.status != 0) return std::nullopt;
  return r.out;
}

// Whether something accepts TCP connections on that loopback port.
bool listening(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return up;
}

// The environment every program of these tests gets: the scripts take the build already made,
// and the user's folders (where the window registers the tarvix: scheme and keeps its sealing
// key) are the test's own.
std::map<std::string, std::string> user_env(const fs::path& home) {
  return {{"TARVIX_CONSTRUIDO", build_dir().string()},
          {"HOME", home.string()},
          {"LOCALAPPDATA", (home / "local").string()},
          {"XDG_DATA_HOME", (home / "datos").string()},
          {"XDG_CONFIG_HOME", (home / "ajustes").string()},
          {"LANG", "es_ES.UTF-8"},
          {"TZ", "UTC"}};
}

// scripts/servers.sh running in the background, and the lines it printed to paste.
class ServersSh {
 public:
  ServersSh(const fs::path& home, const std::optional<fs::path>& folder, const fs::path& out)
      : out_(out) {
    std::vector<std::string> argv{"bash", (source_dir() / "scripts" / "servers.sh").string()};
    if (folder) argv.push_back(folder->string());
    Child::Options o;
    o.env = user_env(home);
    o.stdout_file = out;
    o.stderr_file = out.string() + ".err";
    child_ = Child(argv, o);
  }

  // Waits for the printed lines; their commands in order (the lines that are no heading).
  std::vector<std::string> commands(std::chrono::milliseconds limit = 120s) {
    if (!wait_until(
            [&] {
              return read_file(out_).find("--datos \"$tvx_sesion/ventana\"\n") != std::string::npos;
            },
            limit))
      return {};
    std::vector<std::string> found;
    bool in_block = false;
    for (const auto& line : lines_of(read_file(out_))) {
      if (line == "En cada terminal, primero:") in_block = true;
      if (!in_block || line.empty() || line.ends_with(":")) continue;
      found.push_back(line);
    }
    return found;
  }
  std::string output() const { return read_file(out_) + read_file(out_.string() + ".err"); }
  // The session's folder, from the printed «source» line.
  fs::path session() const {
    std::smatch m;
    const std::string text = read_file(out_);
    if (!std::regex_search(text, m, std::regex("\nsource (.*)/sesion\\.sh\n"))) return {};
    return unquote(m[1].str());
  }
  // A variable that the session's sesion.sh sets.
  std::string variable(const std::string& name) const {
    for (const auto& line : lines_of(read_file(session() / "sesion.sh")))
      if (line.starts_with(name + "=")) return unquote(line.substr(name.size() + 1));
    return {};
  }
  int port() const {
    std::smatch m;
    const std::string api = variable("tvx_api");
    return std::regex_search(api, m, std::regex(":([0-9]+)$")) ? std::stoi(m[1].str()) : 0;
  }
  // Ctrl+C: the script ends its servers and says where the files stay.
  std::optional<int> interrupt() {
    child_.signal(SIGINT);
    return child_.wait(20s);
  }

 private:
  // The folder names printf %q wrote: only blanks are escaped in the tests' folders.
  static std::string unquote(std::string s) {
    return std::regex_replace(s, std::regex("\\\\(.)"), "$1");
  }
  fs::path out_;
  Child child_;
};

// One pasted line in a shell of its own, after the two lines every terminal starts with; the
// README's build/tarvix is the program of the build the test runs.
Child pasted(const std::vector<std::string>& commands, std::string line, const fs::path& home,
             const fs::path& out, std::map<std::string, std::string> extra = {}) {
  if (line.starts_with("build/tarvix "))
    line.replace(0, std::string("build/tarvix").size(), "\"" + tarvix_program() + "\"");
  Child::Options o;
  o.env = user_env(home);
  for (auto& [k, v] : extra) o.env[k] = v;
  o.stdout_file = out;
  o.stderr_file = out;
  return Child({"bash", "-c", commands.at(0) + "\n" + commands.at(1) + "\n" + line}, o);
}

// The indented lines of a README section (from its heading to the next one), comments left out.
std::vector<std::string> readme_commands(const std::string& heading) {
  std::vector<std::string> out;
  bool in = false;
  for (const auto& line : lines_of(read_file(source_dir() / "README.md"))) {
    if (line.starts_with("#") && !line.starts_with("    ")) in = line == heading;
    if (in && line.starts_with("    ") && !line.starts_with("    #")) out.push_back(line.substr(4));
  }
  return out;
}

std::string totp() {
  auto r = run({"oathtool", "--totp", "-b", kSecret});
  return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "";
}

class ReadmePath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(source_dir().empty()) << "TARVIX_SOURCE_DIR is not set";
    fs::create_directories(home_);
  }
  std::string seen() const { return describe_access(access_); }
  std::optional<Widget> widget(const std::string& title, const std::string& label,
                               std::chrono::milliseconds limit = 30s) const {
    return wait_widget(
        access_, title, label, [](const Widget&) { return true; }, limit);
  }
  ::testing::AssertionResult click(const std::string& title, const std::string& label) const {
    std::string why = click_widget(access_, title, label);
    if (why.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why;
  }
  // The title of the open window that ends so, waiting for it; empty when none comes.
  std::string window_ending(const std::string& end, std::chrono::milliseconds limit = 30s) const {
    std::string title;
    wait_until(
        [&] {
          for (const auto& w : read_access(access_))
            if (w.title.ends_with(end)) title = w.title;
          return !title.empty();
        },
        limit);
    return title;
  }
  // Signs in through the sign-in window as a person does: e-mail, password, the code.
  void sign_in_through_the_window(const fs::path& window_log) {
    ASSERT_NE(find_window(kMain), 0u) << read_file(window_log);
    ASSERT_TRUE(click(kMain, "Iniciar sesión")) << seen();
    auto form = find_window(kSignIn);
    ASSERT_NE(form, 0u) << seen();
    ASSERT_TRUE(widget(kSignIn, "Entrar")) << seen();
    pointer_to(form, 220, 400);
    xdotool({"type", "--delay", "20", "ana@example.com"});
    xdotool({"key", "Tab"});
    xdotool({"type", "--delay", "20", "clave-de-prueba"});
    xdotool({"key", "Return"});
    // The console sign-in has set the authenticator up: the window asks for its code.
    ASSERT_TRUE(wait_widget(
        access_, kSignIn, "000000", [](const Widget& w) { return w.focused; }, 30s))
        << seen() << read_file(window_log);
    xdotool({"type", "--delay", "20", totp()});
    xdotool({"key", "Return"});
    ASSERT_TRUE(widget(kMain, "Ana Pérez")) << seen() << read_file(window_log);
  }

  TempDir dir_;
  fs::path home_ = dir_ / "casa";
  fs::path access_ = dir_ / "acc.json";
};

TEST(ReadmeLines, EveryPlaceTheyWriteIsOutsideTheRepository) {
  ASSERT_FALSE(source_dir().empty()) << "TARVIX_SOURCE_DIR is not set";
  // The options whose value is a file or folder the program writes; a relative one would land
  // in the repository, where every line is run.
  const std::regex written(
      "--(datos|testigo|carpeta-archivos|foto-ventana)[ =](\"[^\"]*\"|[^ ]+)");
  int seen = 0;
  for (const auto& line : lines_of(read_file(source_dir() / "README.md"))) {
    if (!line.starts_with("    ")) continue;
    for (std::sregex_iterator m(line.begin(), line.end(), written), end; m != end; ++m) {
      std::string place = (*m)[2].str();
      if (place.starts_with("\"")) place = place.substr(1);
      ++seen;
      EXPECT_TRUE(place.starts_with("/") || place.starts_with("~/") || place.starts_with("$"))
          << line;
    }
  }
  EXPECT_GE(seen, 8);
}

TEST_F(ReadmePath, RunShLeavesItsTranscriptAndPictureInAFolderOfItsOwnAndNothingElse) {
  const fs::path parent = dir_ / "salida";
  fs::create_directories(parent);
  { std::ofstream(parent / "ya.txt") << "de antes\n"; }
  auto runs_in_tmp = [] {
    std::set<std::string> found;
    for (const auto& e : fs::directory_iterator("/tmp"))
      if (e.path().filename().string().starts_with("tarvix-run.")) found.insert(e.path());
    return found;
  };
  const auto tmp_before = runs_in_tmp();
  const auto tree_before = tree_state();

  Child::Options o;
  o.env = user_env(home_);
  o.stdout_file = dir_ / "run.out";
  o.stderr_file = dir_ / "run.out";
  Child script({"bash", (source_dir() / "scripts" / "run.sh").string(), parent.string(), "3"}, o);
  auto status = script.wait(240s);
  const std::string said = read_file(dir_ / "run.out");
  ASSERT_TRUE(status) << said;
  ASSERT_EQ(*status, 0) << said;

  // One new folder beside what was there, named after the moment of the run.
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(parent))
    if (e.path().filename() != "ya.txt") made.push_back(e.path());
  ASSERT_EQ(made.size(), 1u) << said;
  EXPECT_TRUE(std::regex_match(made[0].filename().string(),
                               std::regex("tarvix-[0-9]{8}-[0-9]{6}\\.[A-Za-z0-9]{4}")))
      << made[0];
  EXPECT_EQ(read_file(parent / "ya.txt"), "de antes\n");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(made[0])) left.insert(e.path().filename());
  left.erase("coturn.log");  // only with coturn installed
  EXPECT_EQ(left,
            (std::set<std::string>{"api.log", "entrar.txt", "equipo.txt", "guion.txt",
                                   "pantalla.png", "servidor.log", "transcript.txt", "visor.txt"}));
  auto png = decode_png(read_file(made[0] / "pantalla.png"));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 1280u);
  EXPECT_EQ(png->height, 720u);

  // The transcript holds the three sides; the technician has one name on every side, and a
  // console viewer, which has no computer number of its own, comes from no number.
  const std::string transcript = read_file(made[0] / "transcript.txt");
  for (const char* part : {"== equipo\n", "== visor\n", "== guion\n", "] visor: dentro\n",
                           "] visor: en la sesión: Ana Pérez (yo)\n",
                           "] aviso: Ana Pérez (Soporte Norte) pide entrar; 60 s para contestar\n",
                           "captura ", "1280x720 guardada en "})
    EXPECT_NE(transcript.find(part), std::string::npos) << part << "\n" << transcript;
  EXPECT_EQ(transcript.find("000 000 000"), std::string::npos) << transcript;
  EXPECT_NE(read_file(made[0] / "entrar.txt").find("Sesión de Ana Pérez (Soporte Norte) guardada"),
            std::string::npos);
  EXPECT_TRUE(
      std::regex_search(read_file(made[0] / "visor.txt"),
                        std::regex("visor: fin \\(viewer_left\\): sesión cerrada; [1-9][0-9]* "
                                   "imágenes en total")))
      << read_file(made[0] / "visor.txt");

  // Its own work folder under /tmp is gone and the repository is as it was.
  EXPECT_EQ(runs_in_tmp(), tmp_before);
  EXPECT_EQ(tree_state(), tree_before);
}

TEST_F(ReadmePath, TheByHandLinesInOrderSignTheWindowInAndOpenASessionWindow) {
  XvfbDisplay display(1280, 800);
  const auto tree_before = tree_state();
  // A folder with a blank in its name, as a user's may have.
  const fs::path folder = dir_ / "a mano";
  ServersSh servers(home_, folder, dir_ / "servidores.out");
  // A second run on the same folder at once keeps its lines apart.
  ServersSh other(home_, folder, dir_ / "otros.out");
  const auto commands = servers.commands();
  ASSERT_EQ(commands.size(), 7u) << servers.output();
  ASSERT_EQ(other.commands().size(), 7u) << other.output();
  EXPECT_EQ(commands[0], "cd " + source_dir().string());
  ASSERT_EQ(servers.session().parent_path(), folder) << servers.output();
  ASSERT_EQ(other.session().parent_path(), folder) << other.output();
  EXPECT_NE(servers.session(), other.session());
  EXPECT_NE(servers.variable("tvx_api"), other.variable("tvx_api"));
  EXPECT_FALSE(fs::exists(folder / "sesion.sh"));
  // One address serves the API and the signalling links, as the window reaches them.
  EXPECT_EQ(servers.variable("tvx_servidor"), "wss://127.0.0.1:" + std::to_string(servers.port()));
  EXPECT_EQ(servers.variable("tvx_api"), "https://127.0.0.1:" + std::to_string(servers.port()));
  ASSERT_TRUE(other.interrupt());

  // The printed lines are the README's, with the build folder the test gave.
  auto readme = readme_commands("### By hand");
  ASSERT_EQ(readme.size(), 7u);
  EXPECT_EQ(readme[0], "bash scripts/servers.sh /tmp/tarvix-a-mano");
  EXPECT_EQ(readme[1], "source /tmp/tarvix-a-mano/tarvix-servidores.XXXXXX/sesion.sh");
  for (std::size_t i = 2; i < 7; ++i) {
    std::string printed = commands[i];
    const std::string program = build_dir().string() + "/tarvix";
    if (auto at = printed.find(program); at != std::string::npos)
      printed.replace(at, program.size(), "build/tarvix");
    EXPECT_EQ(printed, readme[i]);
  }

  // The technician signs in, the host comes online, the viewer goes in for 10 s, the script
  // takes a picture.
  {
    Child entrar = pasted(commands, commands[2], home_, dir_ / "entrar.out");
    auto status = entrar.wait(60s);
    ASSERT_TRUE(status);
    ASSERT_EQ(*status, 0) << read_file(dir_ / "entrar.out") << servers.output();
    EXPECT_NE(read_file(dir_ / "entrar.out").find("Sesión de Ana Pérez (Soporte Norte) guardada"),
              std::string::npos)
        << read_file(dir_ / "entrar.out");
  }
  Child host = pasted(commands, commands[3], home_, dir_ / "equipo.out");
  auto host_id = wait_host_number(dir_ / "equipo.out");
  ASSERT_EQ(host_id, 123456789u) << read_file(dir_ / "equipo.out") << servers.output();
  for (std::size_t i : {4u, 5u}) {
    const fs::path out = dir_ / fmt::format("visor-{}.out", i);
    Child viewer = pasted(commands, commands[i], home_, out);
    auto status = viewer.wait(90s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << read_file(out) << read_file(dir_ / "equipo.out");
  }
  EXPECT_NE(read_file(dir_ / "visor-4.out").find("] visor: en la sesión: Ana Pérez (yo)\n"),
            std::string::npos)
      << read_file(dir_ / "visor-4.out");
  EXPECT_NE(read_file(dir_ / "equipo.out")
                .find("] aviso: Ana Pérez (Soporte Norte) pide entrar; 60 s para contestar\n"),
            std::string::npos)
      << read_file(dir_ / "equipo.out");
  auto picture = decode_png(read_file(servers.session() / "pantalla.png"));
  ASSERT_TRUE(picture) << read_file(dir_ / "visor-5.out");

  // The main window signs in through its sign-in window and connects by the host's number.
  const fs::path window_log = dir_ / "ventana.out";
  Child window = pasted(commands, commands[6], home_, window_log,
                        {{"TARVIX_ACCESIBILIDAD", access_.string()}});
  auto own = wait_host_number(window_log);
  ASSERT_TRUE(own) << read_file(window_log);
  sign_in_through_the_window(window_log);
  if (HasFatalFailure()) return;
  auto box = widget(kMain, "Número de 9 cifras");
  ASSERT_TRUE(box) << seen();
  pointer_to(find_window(kMain), box->x + box->width / 2, box->y + box->height / 2);
  xdotool({"click", "1"});
  xdotool({"type", "--delay", "30", "123 456 789"});
  xdotool({"key", "Return"});
  const std::string session = window_ending(" · 123 456 789");
  ASSERT_FALSE(session.empty()) << seen() << read_file(window_log);
  ASSERT_TRUE(wait_widget(
      access_, session, "remoto", [](const Widget& w) { return w.role == "image"; }, 30s))
      << seen() << read_file(window_log) << read_file(dir_ / "equipo.out");
  // The host names the computer the technician comes from: the window's own number.
  EXPECT_NE(read_file(dir_ / "equipo.out")
                .find(fmt::format("] aviso: Ana Pérez (Soporte Norte), desde el equipo {}, pide "
                                  "entrar; 60 s para contestar\n",
                                  proto::format_device_id(*own))),
            std::string::npos)
      << read_file(dir_ / "equipo.out");
  EXPECT_TRUE(wait_until(
      [&] {
        return read_file(dir_ / "equipo.out").find("dentro: Ana Pérez\n") != std::string::npos;
      },
      10s));

  ask_to_close(find_window(session));
  EXPECT_TRUE(wait_until(
      [&] { return read_file(dir_ / "equipo.out").find("dentro: nadie\n") != std::string::npos; },
      15s));
  EXPECT_TRUE(wait_until(
      [&] {
        return read_file(servers.session() / "ventana" / "conexiones.txt")
                   .find("el técnico desconecta") != std::string::npos;
      },
      10s));
  // While the ended session is still the window's own, a close only minimises the window: ask
  // again until the session has gone.
  std::optional<int> status;
  for (int i = 0; i < 6 && !status; ++i) {
    ask_to_close(find_window(kMain));
    status = window.wait(3s);
  }
  ASSERT_TRUE(status) << seen() << read_file(window_log);
  EXPECT_EQ(*status, 0) << read_file(window_log);
  host.stop();

  // Ctrl+C ends the servers; the session's files stay in the folder given, the repository is
  // as it was.
  const int port = servers.port();
  auto ended = servers.interrupt();
  ASSERT_TRUE(ended);
  EXPECT_NE(
      servers.output().find("los archivos de la sesión quedan en " + servers.session().string()),
      std::string::npos)
      << servers.output();
  EXPECT_FALSE(listening(port));
  EXPECT_TRUE(fs::exists(servers.session() / "ventana"));
  EXPECT_EQ(tree_state(), tree_before);
}

TEST_F(ReadmePath, TheWindowLineThatHostsAnInventedDesktopLetsTheServersTechniciansIn) {
  XvfbDisplay display(1280, 800);
  ServersSh servers(home_, std::nullopt, dir_ / "servidores.out");
  const auto commands = servers.commands();
  ASSERT_EQ(commands.size(), 7u) << servers.output();
  const fs::path session = servers.session();
  ASSERT_EQ(session.parent_path(), "/tmp") << servers.output();
  {
    Child entrar = pasted(commands, commands[2], home_, dir_ / "entrar.out");
    auto status = entrar.wait(60s);
    ASSERT_TRUE(status);
    ASSERT_EQ(*status, 0) << read_file(dir_ / "entrar.out");
  }
  auto viewer_towards = [&](std::uint32_t id, const std::string& name) {
    return pasted(commands,
                  fmt::format("build/tarvix --visor {} --testigo \"$tvx_sesion/testigo\" --datos "
                              "\"$tvx_sesion/{}\" --servidor \"$tvx_servidor\" --segundos 2",
                              id, name),
                  home_, dir_ / (name + ".out"));
  };

  // A host without the server's key refuses the pass by itself, and the viewer says so.
  {
    Child keyless = pasted(commands,
                           "build/tarvix --equipo-inventado --aceptar --datos "
                           "\"$tvx_sesion/sin-clave\" --servidor \"$tvx_servidor\"",
                           home_, dir_ / "sin-clave.out");
    auto id = wait_host_number(dir_ / "sin-clave.out");
    ASSERT_TRUE(id) << read_file(dir_ / "sin-clave.out");
    Child viewer = viewer_towards(*id, "rechazado");
    auto status = viewer.wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(read_file(dir_ / "rechazado.out")
                  .find("] visor: fin (rejected): el equipo no deja entrar sin preguntar a nadie: "
                        "no da por bueno el pase del servidor"),
              std::string::npos)
        << read_file(dir_ / "rechazado.out");
    EXPECT_NE(read_file(dir_ / "sin-clave.out").find("rechazada: "), std::string::npos)
        << read_file(dir_ / "sin-clave.out");
  }

  // The README's line, after the «source» line: the person at the window lets the technician in.
  std::string line;
  for (const auto& l : readme_commands("## The window"))
    if (l.find("--escritorio-inventado") != std::string::npos) line = l;
  ASSERT_FALSE(line.empty());
  Child window = pasted(commands, line, home_, dir_ / "ventana.out",
                        {{"TARVIX_ACCESIBILIDAD", access_.string()}});
  auto own = wait_host_number(dir_ / "ventana.out");
  ASSERT_TRUE(own) << read_file(dir_ / "ventana.out");
  Child viewer = viewer_towards(*own, "visor");
  ASSERT_TRUE(widget(kRequest, "Ana Pérez"))
      << seen() << read_file(dir_ / "visor.out") << read_file(dir_ / "ventana.out");
  std::this_thread::sleep_for(1s);  // past the accept button's guard
  ASSERT_TRUE(click(kRequest, "Aceptar"));
  auto status = viewer.wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << read_file(dir_ / "visor.out") << read_file(dir_ / "ventana.out");
  EXPECT_NE(read_file(dir_ / "ventana.out").find("dentro: Ana Pérez"), std::string::npos);
  EXPECT_TRUE(fs::exists(session / "inventada"));
  window.stop();

  // Without a folder the session's files go with the servers.
  ASSERT_TRUE(servers.interrupt());
  EXPECT_FALSE(fs::exists(session)) << servers.output();
}

}  // namespace
}  // namespace tarvix::testing
