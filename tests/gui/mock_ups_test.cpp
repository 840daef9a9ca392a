// The window's twelve mock-ups, each saved by --maqueta M --foto-ventana F under Xvfb with a
// fixed clock and time zone, in Spanish with the light look and in English with the dark one:
// every picture against its golden file (kept in tests/gui/golden/maquetas for a reader to look
// at), and the texts of that screen in the accessibility list of the viewport photographed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tests/support/capture_xvfb.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/gui_window.hpp"
#include "tests/support/paths_picture.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

// One row of the table: a screen and the labels it must show in each language. The lists are a
// required minimum, so a label on the screen that is missing here fails nothing.
struct MockUp {
  // Goes to the program as the --maqueta argument and also begins the picture's file name, so a
  // change here also changes which golden file is looked up.
  const char* name;
  // Picks the viewport whose labels are checked, by exact comparison. A dialog such as "aviso"
  // therefore carries its own title and not plain "Tarvix".
  const char* title_es;
  const char* title_en;
  // Each text must equal a whole label, which is why " · desde 09:43" keeps its leading space.
  std::vector<std::string> es;
  std::vector<std::string> en;
};

// Built on the first call and kept until the program ends. Each Shot holds a pointer into this
// vector, so it must stay constant and be returned by reference.
const std::vector<MockUp>& mock_ups() {
  static const std::vector<MockUp> all = {
      {"principal",
       "Tarvix",
       "Tarvix",
       {"El número de este equipo", "238 532 858", "Díctaselo al técnico que te va a ayudar.",
        "Copiar", "Listo para recibir ayuda", "Conectar a otro equipo", "Conectar", "Recientes",
        "Favoritos", "Equipos", "Servidor del almacén", "Conectado al servidor de Tarvix",
        "Versión 0.1.14", "Lucía Martín"},
       {"This computer's number", "238 532 858", "Copy", "Ready to receive help",
        "Connect to another computer", "Connect", "Recent", "Favourites", "Computers",
        "Connected to the Tarvix server", "Version 0.1.14"}},
      {"equipos",
       "Tarvix",
       "Tarvix",
       {"Equipos", "238 532 858", "Talleres Vega", "Clínica Arce", "Servidor principal",
        "Instalar Tarvix en este equipo", "Instalar", "Instalar para acceso sin aceptar…"},
       {"Computers", "Talleres Vega", "Servidor principal", "Install Tarvix on this computer",
        "Install", "Install for unattended access…"}},
      {"instalar-alta",
       "Tarvix",
       "Tarvix",
       {"238 532 858", "Instalar para acceso sin aceptar", "Código de alta",
        "Te lo da tu técnico. Vale 24 horas y para un solo equipo.",
        "Windows pedirá un administrador", "Cancelar", "Instalar"},
       {"238 532 858", "Install for unattended access", "Enrolment code",
        "Windows will ask for an administrator", "Cancel", "Install"}},
      {"con-alta",
       "Tarvix",
       "Tarvix",
       {"238 532 858", "Instalado, con acceso sin aceptar"},
       {"238 532 858", "Installed, with unattended access"}},
      {"alta-caducada",
       "Tarvix",
       "Tarvix",
       {"238 532 858", "Instalado, pero sin acceso sin aceptar"},
       {"238 532 858", "Installed, but without unattended access"}},
      {"quitar-alta",
       "Tarvix",
       "Tarvix",
       {"238 532 858", "¿Quitar el acceso sin aceptar?", "Windows pedirá un administrador",
        "Cancelar", "Quitar"},
       {"238 532 858", "Remove unattended access?", "Cancel", "Remove"}},
      {"aviso",
       "Tarvix · Petición de conexión",
       "Tarvix · Connection request",
       {"Un técnico quiere conectarse a este equipo", "Lucía Martín", "Soporte Norte · 512 884 109",
        "Identidad comprobada por Tarvix",
        "Si aceptas, podrá ver tu pantalla y usar el ratón y el teclado. Puedes cortar la "
        "conexión cuando quieras.",
        "Rechazar", "Aceptar"},
       {"A technician wants to connect to this computer", "Identity checked by Tarvix", "Reject",
        "Accept"}},
      {"ventanita",
       "Tarvix · Sesión en curso",
       "Tarvix · Session in progress",
       {"Sesión en curso", "Conectados a este equipo", "Cortar la conexión", "Lucía Martín",
        "Pablo Ortega", "Grabando", " · desde 09:43", " · desde 09:56", "Expulsar a Lucía Martín"},
       {"Session in progress", "Connected to this computer", "Cut the connection", "Recording",
        " · since 09:43", "Throw Pablo Ortega out"}},
      {"acceso",
       "Tarvix · Iniciar sesión",
       "Tarvix · Sign in",
       {"Iniciar sesión", "Para conectar a otros equipos. Para recibir ayuda no hace falta cuenta.",
        "Correo", "Contraseña", "Entrar",
        "Después se pide el código de tu aplicación de autenticación.",
        "He olvidado la contraseña"},
       {"Sign in", "Email", "Password", "I forgot my password"}},
      {"codigo",
       "Tarvix · Iniciar sesión",
       "Tarvix · Sign in",
       {"Código de verificación",
        "Escribe el código de 6 cifras de tu aplicación de autenticación.", "Código", "Comprobar",
        "Volver"},
       {"Verification code", "Code", "Check", "Back"}},
      {"alta",
       "Tarvix · Iniciar sesión",
       "Tarvix · Sign in",
       {"Protege tu cuenta", "O escribe esta clave en la aplicación:", "Código", "Activar",
        "Volver"},
       {"Protect your account", "Or type this key into the app:", "Code", "Turn on", "Back"}},
      {"permisos-mac",
       "Tarvix",
       "Tarvix",
       {"Desde este equipo solo se puede conectar a otros", "Para que te puedan controlar",
        "Grabación de pantalla", "Accesibilidad", "Abrir Ajustes"},
       {"This computer can only connect to others", "To be controlled", "Screen Recording",
        "Accessibility", "Open Settings"}},
  };
  return all;
}

// The labels (and tooltips) of one viewport in the accessibility file.
std::vector<std::string> labels_of(const std::filesystem::path& file, const std::string& title) {
  std::vector<std::string> labels;
  // Every viewport with this title adds its labels, in file order and with repeats kept. When no
  // title matches, the list comes back empty.
  for (const WindowWidgets& w : read_access(file))
    if (w.title == title)
      for (const Widget& widget : w.widgets) labels.push_back(widget.label);
  return labels;
}

// One run of the program: a mock-up in one language and look, with the files it leaves behind and
// its process.
struct Shot {
  const MockUp* mock;
  // Chooses language and look together: false gives "es" with "claro", true gives "en" with
  // "oscuro".
  bool english;
  std::filesystem::path photo, access, err;
  // Holds no run until the launch loop assigns it, and stays in the list so that the second loop
  // can wait for it.
  Child child;
};

// Works in three passes: list the shots, run them in batches, then compare files. Twelve mock-ups
// in two languages make 24 shots, so six batches of four.
TEST(MockUps, EveryMockUpInBothLanguagesAndLooksMatchesItsPictureAndTexts) {
  XvfbDisplay display(1280, 800);
  TempDir dir;
  std::vector<Shot> shots;
  // Spanish comes first for each mock-up, so even indices are Spanish and odd ones English: index
  // 3 is "equipos" in English, and its data folder is datos-3.
  for (const MockUp& m : mock_ups())
    for (bool english : {false, true}) {
      Shot s;
      s.mock = &m;
      s.english = english;
      // For example "equipos-en-oscuro". The golden picture is found by this same file name, so
      // the two must agree.
      std::string stem = fmt::format("{}-{}", m.name, english ? "en-oscuro" : "es-claro");
      s.photo = dir / (stem + ".png");
      s.access = dir / (stem + ".json");
      s.err = dir / (stem + ".err");
      shots.push_back(std::move(s));
    }
  // Four at a time: each one opens its own window on the display.
  for (std::size_t first = 0; first < shots.size(); first += 4) {
    // The std::min keeps the last batch inside the list if the number of shots stops being a
    // multiple of four.
    for (std::size_t i = first; i < std::min(first + 4, shots.size()); ++i) {
      Shot& s = shots[i];
      Child::Options o;
      o.env["TZ"] = "UTC";
      fake_wall_clock(o, "@2026-03-10 10:00:00");
      o.env["TARVIX_ACCESIBILIDAD"] = s.access.string();
      o.stderr_file = s.err;
      // Named by index, and the waiting loop below builds the same name again to read it, so both
      // must change together.
      o.stdout_file = dir / fmt::format("{}.out", i);
      // A data folder for each run keeps the four programs that run at once from sharing stored
      // state.
      s.child = Child(
          {tarvix_program(), "--datos", (dir / fmt::format("datos-{}", i)).string(), "--maqueta",
           s.mock->name, "--idioma", s.english ? "en" : "es", "--tema",
           s.english ? "oscuro" : "claro", "--foto-ventana", s.photo.string(), "--foto-tras", "1"},
          o);
    }
    // Waiting starts only once the whole batch is launched, so the four runs overlap, and the next
    // batch starts after these have ended.
    for (std::size_t i = first; i < std::min(first + 4, shots.size()); ++i) {
      Shot& s = shots[i];
      auto status = s.child.wait(60s);
      // An empty status means the run gave no exit code in time. The test stops here, before the
      // status is dereferenced.
      ASSERT_TRUE(status) << s.mock->name;
      EXPECT_EQ(*status, 0) << s.mock->name << read_file(s.err);
      // The whole output is compared, so one extra line printed by the program fails too.
      EXPECT_EQ(read_file(dir / fmt::format("{}.out", i)),
                fmt::format("ventana guardada en {}\n", s.photo.string()));
    }
  }
  for (const Shot& s : shots) {
    std::string what = fmt::format("{} {}", s.mock->name, s.english ? "en" : "es");
    // An empty string means the picture matches; otherwise the returned text appears in the
    // failure. EXPECT lets the remaining shots be checked as well.
    EXPECT_EQ(check_golden(s.photo, "tests/gui/golden/maquetas/" + s.photo.filename().string()), "")
        << what;
    // With a wrong title this list is empty, and every text below is reported as not on the
    // screen.
    auto labels = labels_of(s.access, s.english ? s.mock->title_en : s.mock->title_es);
    for (const std::string& text : s.english ? s.mock->en : s.mock->es)
      EXPECT_NE(std::find(labels.begin(), labels.end(), text), labels.end())
          << what << ": «" << text << "» is not on the screen";
  }
}

// Here the mock-up runs live, without --foto-ventana or a fixed clock, because the count has to
// move and a real click has to reach the button.
TEST(MockUps, TheRequestCountsDownAndAnsweringOnlyClearsTheDialog) {
  XvfbDisplay display(1280, 800);
  TempDir dir;
  Child::Options o;
  o.env["TARVIX_ACCESIBILIDAD"] = (dir / "acc.json").string();
  o.stderr_file = dir / "err.txt";
  Child tarvix({tarvix_program(), "--datos", (dir / "datos").string(), "--maqueta", "aviso",
                "--idioma", "es"},
               o);
  const std::string title = "Tarvix · Petición de conexión";
  // Reads the file afresh on each call. "Quedan " takes 7 bytes, so a label beginning "Quedan 58"
  // gives 58; -1 means no such label and cannot be mistaken for a count of 0.
  auto seconds_left = [&] {
    for (const std::string& label : labels_of(dir / "acc.json", title))
      if (label.starts_with("Quedan ")) return std::stoi(label.substr(7));
    return -1;
  };
  // A loaded machine may take seconds to show the first frame: the count has begun by then.
  ASSERT_TRUE(wait_until([&] { return seconds_left() >= 0; }, 30s)) << read_file(dir / "err.txt");
  int first = seconds_left();
  EXPECT_LE(first, 60);
  // The range is wide to leave room for a slow start: a first reading of 45 passes, while 61 or 29
  // fails.
  EXPECT_GE(first, 30);
  EXPECT_TRUE(wait_until(
      [&] {
        // With a first reading of 58 this waits for 56 or less. The check for now >= 0 matters: a
        // label that vanished gives -1, which would otherwise pass as a lower count.
        int now = seconds_left();
        return now >= 0 && now <= first - 2;
      },
      10s))
      << "the seconds move without input";
  // The predicate accepts any widget, so this waits only for the label "Aceptar" to appear.
  auto accept = wait_widget(dir / "acc.json", title, "Aceptar", [](const Widget&) { return true; });
  ASSERT_TRUE(accept);
  auto window = find_window(title);
  ASSERT_NE(window, 0u);
  // Aims at the middle of the button: x 200 and width 100 give 250.
  pointer_to(window, accept->x + accept->width / 2, accept->y + accept->height / 2);
  xdotool({"click", "1"});
  ASSERT_TRUE(wait_until([&] { return find_window(title, 0ms) == 0; }, 5s))
      << "the dialog goes once answered";
  // Checked only after the dialog has gone, so it shows that answering did not end the process.
  EXPECT_TRUE(tarvix.running()) << "nothing was sent anywhere: the window goes on";
}

}  // namespace
}  // namespace tarvix::testing
