// A session window end to end, as a technician works in it: the test server, a console host on
// the invented desktop as its own process, and tarvix_sessionwin connected to it under Xvfb,
// driven only by real X input. What arrives is read in the host's log.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>
#include <thread>

#include "proto/invitation.hpp"
#include "tests/script/host_session.hpp"
#include "tests/support/capture_xvfb.hpp"
#include "tests/support/child.hpp"
#include "tests/support/env_scope.hpp"
#include "tests/support/gui_window.hpp"
#include "tests/support/paths_picture.hpp"
#include "tests/support/sound_pulse.hpp"
#include "tests/support/x_drop.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

// The host's own folder (its HOME), named before the host starts.
struct HostHome {
  TempDir dir;
  EnvScope env;
  HostHome() {
    std::filesystem::create_directories(dir / "Documentos");
    env.set("HOME", dir.path().string());
    env.set("USERPROFILE", nullptr);
    env.set("COMPUTERNAME", "Recepción");
  }
};

class SessionWindowEndToEnd : public InventedHostTest {
 protected:
  std::vector<std::string> host_options() const override {
    return {"--tam", "800x600", "--pantallas", "2", "--reinicio-inventado", "--modo", "reposo"};
  }

  // The session window towards the host; `env` adds to its environment.
  void open_window(std::map<std::string, std::string> env = {}) {
    Child::Options o;
    o.env = std::move(env);
    o.env["TARVIX_ACCESIBILIDAD"] = access_.string();
    o.env["XDG_VIDEOS_DIR"] = (dir_ / "Vídeos").string();
    o.env["HOME"] = (dir_ / "tecnico").string();
    o.stdout_file = dir_ / "ventana.out";
    o.stderr_file = dir_ / "ventana.err";
    std::filesystem::create_directories(dir_ / "tecnico");
    window_ = Child({test_program("tarvix_sessionwin"), "--conectar", std::to_string(id_),
                     "--servidor", server_->url(), "--testigo", (dir_ / "testigo").string(),
                     "--datos", (dir_ / "visor").string(), "--carpeta-archivos",
                     (dir_ / "visor" / "recibidos").string()},
                    o);
    title_ = fmt::format("Recepción · {}", proto::format_device_id(id_));
  }
  // Waits for the window inside the session with its picture.
  bool inside() {
    if (!wait_widget(access_, title_, "remoto", [](const Widget& w) { return w.role == "image"; }, 30s))
      return false;
    xwindow_ = find_window(title_);
    return xwindow_ != 0;
  }
  bool host_says(const std::string& pattern, std::chrono::milliseconds limit = 10s) {
    std::regex re(pattern);
    return wait_until([&] { return std::regex_search(host_log(), re); }, limit);
  }
  std::size_t host_count(const std::string& pattern) {
    std::regex re(pattern);
    std::string log = host_log();
    return static_cast<std::size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator()));
  }
  std::string window_said() { return read_file(dir_ / "ventana.out"); }
  std::optional<Widget> widget(const std::string& label, const std::string& title = "",
                               std::chrono::milliseconds limit = 15s) {
    return wait_widget(access_, title.empty() ? title_ : title, label, [](const Widget&) { return true; }, limit);
  }
  bool click(const std::string& label, const std::string& title = "", int button = 1) {
    std::string t = title.empty() ? title_ : title;
    auto w = widget(label, t);
    if (!w) return false;
    pointer_to(find_window(t), w->x + w->width / 2, w->y + w->height / 2);
    wait_widget(access_, t, label, [](const Widget& x) { return x.hovered; }, 3s);
    xdotool({"click", std::to_string(button)});
    return true;
  }
  // A point of the remote screen, in pixels of its 800 × 600.
  void at_remote(int x, int y) { pointer_to(xwindow_, 100 + x, 48 + y); }
  std::string failure() { return window_said() + read_file(dir_ / "ventana.err") + host_log(); }

  HostHome home_;
  XvfbDisplay display_{1280, 1024};
  std::filesystem::path access_ = dir_ / "accesibilidad.json";
  Child window_;
  std::string title_;
  unsigned long xwindow_ = 0;
};

TEST_F(SessionWindowEndToEnd, PictureInputShortcutsClipboardMonitorsAndClosing) {
  open_window();
  ASSERT_TRUE(inside()) << failure();
  // 800 × 600 at 100 % opens at 1000 × 648, the picture one pixel for one under the toolbar.
  auto geometry = xdotool({"getwindowgeometry", std::to_string(xwindow_)});
  EXPECT_NE(geometry.find("Geometry: 1000x648"), std::string::npos) << geometry;
  auto picture = widget("remoto");
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->x, 100);
  EXPECT_EQ(picture->y, 48);
  EXPECT_EQ(picture->width, 800);
  EXPECT_EQ(picture->height, 600);

  xdotool({"windowfocus", "--sync", std::to_string(xwindow_)});
  at_remote(400, 300);
  xdotool({"click", "1"});
  EXPECT_TRUE(host_says(R"(MouseButton \{ button: 0, down: false \} en 400,300)")) << failure();
  at_remote(200, 150);
  xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
  EXPECT_TRUE(wait_until([&] { return host_count(R"(MouseButton \{ button: 0, down: true \} en 200,150)") == 2; }, 10s))
      << failure();
  at_remote(100, 500);
  xdotool({"mousedown", "1"});
  at_remote(300, 450);
  at_remote(700, 500);
  xdotool({"mouseup", "1"});
  EXPECT_TRUE(host_says(R"(MouseButton \{ button: 0, down: true \} en 100,500)"));
  EXPECT_TRUE(host_says(R"(MouseButton \{ button: 0, down: false \} en 700,500)")) << failure();
  at_remote(600, 100);
  xdotool({"click", "5"});
  EXPECT_TRUE(host_says(R"(Wheel \{ dx: 0, dy: -1 \} en 600,100)")) << failure();
  // Typed on a Spanish keyboard: ñ from its key, é through the dead key, one character each.
  ASSERT_TRUE(display_.set_layout("es"));
  std::size_t typed = host_count(R"(Text \{ caracteres: 1 \})");
  xdotool({"type", "--delay", "40", "Año"});
  xdotool({"key", "dead_acute", "e"});
  EXPECT_TRUE(wait_until([&] { return host_count(R"(Text \{ caracteres: 1 \})") == typed + 4; }, 10s))
      << failure();

  // The Super key goes to the host while the window has the focus, and not after.
  xdotool({"key", "super"});
  EXPECT_TRUE(host_says(R"(Key \{ vk: 91, down: false \})")) << failure();
  xdotool({"key", "alt+Tab"});
  EXPECT_TRUE(host_says(R"(Key \{ vk: 9, down: true \})")) << failure();
  // A key held while the focus goes is let go on the host: then the window has seen it go.
  xdotool({"keydown", "Shift_L"});
  EXPECT_TRUE(host_says(R"(Key \{ vk: 160, down: true \})"));
  TestWindow other(1100, 850, 150, 150);
  other.focus();
  EXPECT_TRUE(host_says(R"(Key \{ vk: 160, down: false \})")) << failure();
  xdotool({"keyup", "Shift_L"});
  std::size_t supers = host_count(R"(Key \{ vk: 91, down: true \})");
  xdotool({"key", "super"});
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(host_count(R"(Key \{ vk: 91, down: true \})"), supers) << failure();

  // What is copied here reaches the host when the window comes to the front (the other way
  // is the real desktop's test).
  { std::ofstream(dir_ / "copia.txt") << "uno\r\ndos"; }
  testing::run({"xclip", "-selection", "clipboard", "-loops", "3", "-i", (dir_ / "copia.txt").string()}, 5s);
  xdotool({"windowfocus", "--sync", std::to_string(xwindow_)});
  at_remote(400, 300);
  EXPECT_TRUE(host_says("trae 7 caracteres en el portapapeles")) << failure();

  // The second monitor, and Ctrl+Alt+Del (which the invented desktop cannot do).
  ASSERT_TRUE(click("Monitor 2"));
  EXPECT_TRUE(host_says("pasa a la pantalla 2")) << failure();
  EXPECT_TRUE(wait_widget(access_, title_, "Monitor 2", [](const Widget& w) { return w.checked == true; }));
  EXPECT_TRUE(wait_widget(access_, title_, "Monitor 1", [](const Widget& w) { return w.checked == false; }));
  ASSERT_TRUE(click("Ctrl+Alt+Supr"));
  EXPECT_TRUE(host_says("pide Ctrl\\+Alt\\+Supr")) << failure();

  // Closing says goodbye, writes the report, and the computer is remembered.
  ask_to_close(xwindow_);
  EXPECT_EQ(window_.wait(15s), 0) << failure();
  EXPECT_TRUE(host_says("sale: viewer_left")) << failure();
  std::string report = read_file(dir_ / "visor" / "conexiones.txt");
  EXPECT_NE(report.find(proto::format_device_id(id_)), std::string::npos) << report;
  EXPECT_NE(report.find("el técnico desconecta"), std::string::npos) << report;
  std::string known = read_file(dir_ / "visor" / "equipos.json");
  EXPECT_NE(known.find(std::to_string(id_)), std::string::npos) << known;
  EXPECT_NE(known.find("Recepción"), std::string::npos) << known;
  EXPECT_NE(read_file(dir_ / "visor" / "equipos-conocidos.json").find(std::to_string(id_)), std::string::npos);
}

bool label_starts(const std::filesystem::path& access, const std::string& title,
                  const std::string& start) {
  for (const auto& w : read_access(access))
    if (w.title == title)
      for (const auto& x : w.widgets)
        if (x.label.starts_with(start)) return true;
  return false;
}

TEST_F(SessionWindowEndToEnd, RestartAndTheReturnWithoutAsking) {
  open_window();
  ASSERT_TRUE(inside()) << failure();
  ASSERT_TRUE(click("Reiniciar el equipo"));
  ASSERT_TRUE(widget("¿Reiniciar el equipo?"));
  auto confirm = wait_widget(access_, title_, "Reiniciar", [](const Widget& w) { return w.role == "button"; });
  ASSERT_TRUE(confirm);
  pointer_to(xwindow_, confirm->x + confirm->width / 2, confirm->y + confirm->height / 2);
  xdotool({"click", "1"});
  EXPECT_TRUE(host_says("reinicia el equipo, con 1 técnico\\(s\\) dentro")) << failure();
  EXPECT_EQ(host_.wait(10s), 0);
  // The window waits for the computer with its card, counting the time.
  EXPECT_TRUE(wait_until([&] { return label_starts(access_, title_, "Reiniciando el equipo…  0:0"); }, 10s))
      << failure();
  EXPECT_TRUE(widget("Dejar de esperar"));
  // The computer comes back asking everyone, but this technician enters without being asked.
  host_ = start_host(host_options(), "host2.err", true);
  EXPECT_TRUE(wait_until([&] {
    return wait_widget(access_, title_, "remoto", [](const Widget& w) { return w.role == "image"; }, 1s) &&
           widget("Desconectar", "", 1s);
  }, 60s)) << failure() << read_file(dir_ / "host2.err");
  std::string second = read_file(dir_ / "host2.err");
  EXPECT_NE(second.find("1 técnico(s) pueden volver sin que se les acepte otra vez"), std::string::npos) << second;
  EXPECT_NE(second.find("está dentro"), std::string::npos) << second;
  EXPECT_EQ(second.find("aviso:"), std::string::npos) << second;
  ask_to_close(xwindow_);
  EXPECT_EQ(window_.wait(15s), 0) << failure();
}

TEST_F(SessionWindowEndToEnd, WithoutASoundSystemHereTheToolbarSaysSo) {
  // No sound server on this side: the speakers cannot start.
  open_window({{"PULSE_SERVER", "unix:" + (dir_ / "sin-sonido.sock").string()}});
  ASSERT_TRUE(inside()) << failure();
  ASSERT_TRUE(click("Oír el sonido del equipo"));
  EXPECT_TRUE(host_says("oye el sonido")) << failure();
  EXPECT_TRUE(widget("Sin sonido")) << failure();
}

// The same host, which sends files at most at 3 Mbit/s.
class SessionWindowFiles : public SessionWindowEndToEnd {
 protected:
  std::vector<std::string> host_options() const override {
    return {"--tam", "800x600", "--modo", "reposo", "--red-lenta", "3000"};
  }
};

TEST_F(SessionWindowFiles, SoundRecordingAndFilesBothWays) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  open_window(pulse.env());
  ASSERT_TRUE(inside()) << failure();

  // Sound on: the host sends it and it plays here; then the recording, with picture and sound.
  ASSERT_TRUE(click("Oír el sonido del equipo"));
  EXPECT_TRUE(host_says("oye el sonido")) << failure();
  ASSERT_TRUE(widget("Dejar de oír el sonido del equipo"));
  ASSERT_TRUE(click("Grabar"));
  ASSERT_TRUE(widget("Dejar de grabar"));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(click("Dejar de grabar"));
  ASSERT_TRUE(widget("Grabación guardada")) << failure();
  std::vector<std::filesystem::path> videos;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "Vídeos" / "Tarvix")) videos.push_back(e.path());
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_TRUE(videos[0].filename().string().starts_with("Recepción 20")) << videos[0];
  EXPECT_EQ(videos[0].extension(), ".webm");
  auto probe = testing::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                             "csv=p=0", videos[0].string()}, 20s);
  EXPECT_EQ(probe.status, 0);
  EXPECT_EQ(probe.out, "vp9\nopus\n") << probe.out;
  ASSERT_TRUE(click("Dejar de oír el sonido del equipo"));
  EXPECT_TRUE(host_says("deja de oír el sonido")) << failure();
  EXPECT_TRUE(widget("Oír el sonido del equipo"));

  // A file dropped on the window goes to the host, and the files window opens with it.
  auto dropped = dir_ / "informe.txt";
  { std::ofstream(dropped) << "hola mundo"; }
  EXPECT_EQ(drop_files(xwindow_, 500, 300, {dropped}), "");
  const std::string files_title = "Archivos · Recepción";
  EXPECT_TRUE(widget("informe.txt: Hecho · 10 B", files_title)) << failure();
  EXPECT_EQ(read_file(dir_ / "recibidos" / "informe.txt"), "hola mundo");

  // Fetched from the host's Documentos: it lands in the folder for received files.
  std::string small(3000, 'x');
  { std::ofstream(home_.dir / "Documentos" / "descarga.bin") << small; }
  std::string big(8 * 1024 * 1024, 'y');
  { std::ofstream(home_.dir / "Documentos" / "grande.bin") << big; }
  ASSERT_TRUE(click((home_.dir / "Documentos").string(), files_title));
  ASSERT_TRUE(click("descarga.bin", files_title));
  ASSERT_TRUE(click("Traer a este equipo", files_title));
  EXPECT_TRUE(widget("descarga.bin: Hecho · 3,0 kB", files_title)) << failure() << read_file(access_);
  EXPECT_EQ(read_file(dir_ / "visor" / "recibidos" / "descarga.bin"), small);

  // A slow one is cancelled while it runs: nothing of it stays.
  ASSERT_TRUE(click("grande.bin", files_title));
  ASSERT_TRUE(click("Traer a este equipo", files_title));
  EXPECT_TRUE(wait_until([&] {
    for (const auto& w : read_access(access_))
      if (w.title == files_title)
        for (const auto& x : w.widgets)
          if (x.label.starts_with("grande.bin: ") && x.label.find(" de 8,4 MB") != std::string::npos)
            return true;
    return false;
  }, 15s)) << failure();
  ASSERT_TRUE(click("Cancelar", files_title));
  EXPECT_TRUE(widget("grande.bin: Cancelado", files_title)) << failure();
  EXPECT_TRUE(wait_until([&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_ / "visor" / "recibidos")) ++n;
    return n == 1;
  }, 10s));
  ask_to_close(xwindow_);
  EXPECT_EQ(window_.wait(15s), 0) << failure();
}

}  // namespace
}  // namespace tarvix::testing
