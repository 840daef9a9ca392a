/*
 * Feeds short command lines to parse_options and checks either the fields of the Options it fills
 * or the exact text with which it refuses them. Accepted lines go through ok and refused ones
 * mostly through error_of, so the tests seldom handle the raw result. Further tests take parsed
 * Options on to server_args_for_agent, look up mock screen names, and check the layout of the two
 * help texts. Messages and help are compared as whole Spanish strings or by column, so a change of
 * wording in the program has to be made here too. The tests share no state and can run in any
 * order.
 */
#include "desktop/options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "desktop/script_runner.hpp"

namespace tarvix::desktop {
namespace {

using Args = std::vector<std::string>;

// An accepted line comes back as "(ok)", which matches no expected message, so the comparison
// fails with readable text instead of reading an error that the result does not hold.
std::string error_of(const Args& args) {
  auto r = parse_options(args);
  return r ? std::string("(ok)") : r.error();
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function that returns void.
// After a refusal the caller goes on with default Options, so later checks may fail as well; the
// first failure carries the parser's own message.
Options ok(const Args& args) {
  auto r = parse_options(args);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : Options{};
}

TEST(Options, DefaultsWithNoArguments) {
  Options o = ok({});
  EXPECT_TRUE(std::holds_alternative<mode::Window>(o.mode));
  EXPECT_EQ(o.server_url, kBuiltInServerUrl);
  EXPECT_EQ(o.screen_width, 1920u);
  EXPECT_EQ(o.screen_height, 1080u);
  EXPECT_EQ(o.screens, 1u);
  EXPECT_EQ(o.seconds, 10u);
  EXPECT_EQ(o.photo_delay_secs, 3.0f);
  EXPECT_TRUE(o.direct_paths);
  EXPECT_EQ(o.relay, RelayChoice::Default);
  EXPECT_EQ(o.activity, DesktopActivity::Scroll);
  EXPECT_EQ(o.mock_screen, kNoMockScreen);
  // These fields have no default value, so with no arguments they must be unset. A failure here
  // does not say which one was set.
  EXPECT_FALSE(o.link || o.data_dir || o.enrol_code || o.monitor || o.language || o.look);
}

// A value is its own argument, so --datos=x is an unknown option, and option names are
// case-sensitive. A message about a number quotes just the part that failed: 1280xa reports «a»,
// and 500, reports the empty item after the comma. 4294967296 is 2^32, one more than 32 unsigned
// bits can hold. An ID needs nine digits and may not start with zero, which is why 023456789 is
// refused.
TEST(Options, RefusedCommandLinesGiveTheirText) {
  struct Case {
    Args args;
    std::string error;
  } cases[] = {
      {{"tarvix"}, "opción desconocida: tarvix"},
      {{"-"}, "opción desconocida: -"},
      {{"--Bandeja"}, "opción desconocida: --Bandeja"},
      {{"--datos=x"}, "opción desconocida: --datos=x"},
      {{"--datos"}, "falta el valor de --datos"},
      {{"--bandeja", "--kbps"}, "falta el valor de --kbps"},
      {{"--monitor", "-1"}, "«-1» no es un número válido"},
      {{"--kbps", ""}, "«» no es un número válido"},
      {{"--kbps", " 5"}, "« 5» no es un número válido"},
      {{"--kbps", "4294967296"}, "«4294967296» no es un número válido"},
      {{"--fps", "1.5"}, "«1.5» no es un número válido"},
      {{"--tam", "1280"}, "el tamaño se escribe ANCHOxALTO"},
      {{"--tam", "1920X1080"}, "el tamaño se escribe ANCHOxALTO"},
      {{"--tam", "x720"}, "«» no es un número válido"},
      {{"--tam", "1280xa"}, "«a» no es un número válido"},
      {{"--red-lenta", "500,"}, "«» no es un número válido"},
      {{"--red-lenta", "500,,1"}, "«» no es un número válido"},
      {{"--clave-servidor", "2"}, "la clave del servidor se escribe N:CLAVE"},
      {{"--clave-servidor", "x:abc"}, "«x» no es un número válido"},
      {{"--visor", "12345678"}, "«12345678» no es un ID de nueve cifras"},
      {{"--conectar", "023456789"}, "«023456789» no es un ID de nueve cifras"},
      {{"--alta", "ABCD"}, "«ABCD» no es un código de alta: son 12 letras y cifras"},
      {{"--relay", "TLS"}, "relay desconocido: TLS"},
      {{"--modo", "dormir"}, "modo desconocido: dormir"},
      {{"--idioma", "fr"}, "idioma desconocido: fr"},
      {{"--tema", "gris"}, "tema desconocido: gris"},
      {{"--maqueta", "Principal"}, "maqueta desconocida: Principal"},
      {{"--foto-tras", "pronto"}, "«pronto» no es un número válido"},
      {{"--foto-tras", "2s"}, "«2s» no es un número válido"},
      // Longer than a day: one beyond any clock's span would come round to a photo at once.
      {{"--foto-tras", "99999999999999999999"},
       "«99999999999999999999» es demasiado para --foto-tras: como mucho 86400 segundos"},
      {{"--foto-tras", "86400.5"},
       "«86400.5» es demasiado para --foto-tras: como mucho 86400 segundos"},
      // The first failing argument decides.
      {{"--kbps", "x", "--nada"}, "«x» no es un número válido"},
  };
  for (auto& c : cases) {
    // Joins the arguments into one label, so that a failing row can be told from the others; many
    // rows expect nearly the same message.
    std::ostringstream name;
    for (auto& a : c.args) name << a << ' ';
    EXPECT_EQ(error_of(c.args), c.error) << name.str();
  }
}

// The last mode option replaces an earlier one, while flags set along the way stay: --bandeja
// still sets tray after two mode changes. --alta is the exception, since it chooses Enrol by
// itself but leaves a mode that is already chosen and just stores its code.
TEST(Options, ModesLastWinsAndKeepOtherFields) {
  Options a = ok({"--bandeja", "--equipo", "--visor", "123456789"});
  // Must come before std::get, which throws std::bad_variant_access when the variant holds another
  // mode.
  ASSERT_TRUE(std::holds_alternative<mode::ConsoleViewer>(a.mode));
  EXPECT_EQ(std::get<mode::ConsoleViewer>(a.mode).id, 123456789u);
  EXPECT_TRUE(a.tray);

  Options b = ok({"--equipo-inventado", "--equipo"});
  EXPECT_TRUE(std::holds_alternative<mode::ConsoleHost>(b.mode));
  EXPECT_TRUE(b.invented_desktop);

  // --instalar ends the parsing and hands everything after it on untouched. That is why --nada is
  // accepted here though it is unknown elsewhere, and why --servidor x does not change server_url.
  Options c = ok({"--instalar", "--nada", "--servidor", "x"});
  ASSERT_TRUE(std::holds_alternative<mode::Install>(c.mode));
  EXPECT_EQ(std::get<mode::Install>(c.mode).args, (Args{"--nada", "--servidor", "x"}));
  EXPECT_EQ(c.server_url, kBuiltInServerUrl);

  Options d = ok({"--servicio"});
  ASSERT_TRUE(std::holds_alternative<mode::Service>(d.mode));
  EXPECT_TRUE(std::get<mode::Service>(d.mode).args.empty());

  // The code is stored in one form, without its dashes and in capitals: abcd-efgh-jkmn becomes
  // ABCDEFGHJKMN.
  Options e = ok({"--alta", "abcd-efgh-jkmn"});
  ASSERT_TRUE(std::holds_alternative<mode::Enrol>(e.mode));
  EXPECT_EQ(std::get<mode::Enrol>(e.mode).code, "ABCDEFGHJKMN");

  Options f = ok({"--quitar-alta", "--alta", "ABCDEFGHJKMN"});
  EXPECT_TRUE(std::holds_alternative<mode::Unenrol>(f.mode));
  EXPECT_EQ(f.enrol_code, "ABCDEFGHJKMN");

  // --equipo-inventado picks ConsoleHost by itself, and the --alta that follows does not turn it
  // into Enrol.
  Options g = ok({"--equipo-inventado", "--alta", "ABCDEFGHJKMN"});
  EXPECT_TRUE(std::holds_alternative<mode::ConsoleHost>(g.mode));

  // These modes are checked by their zero-based position in the variant, so inserting or moving an
  // alternative ahead of them changes the numbers expected here.
  struct Named {
    const char* arg;
    std::size_t index;
  } plain[] = {{"--ayuda-pruebas", 4},   {"--ayuda-guion", 5}, {"--desinstalar", 7},
               {"--estado-servicio", 8}, {"--agente", 12},     {"--vigilar-actualizacion", 13}};
  for (auto& p : plain) EXPECT_EQ(ok({p.arg}).mode.index(), p.index) << p.arg;
  EXPECT_EQ(std::get<mode::SignIn>(ok({"--entrar", "ana@example.org"}).mode).email,
            "ana@example.org");
  EXPECT_EQ(std::get<mode::Signature>(ok({"--firma", "a.exe"}).mode).path, "a.exe");
  EXPECT_EQ(std::get<mode::Licences>(ok({"--licencias", "l.txt"}).mode).path, "l.txt");
}

// One long command line sets many fields at once, which also shows that each option takes exactly
// its own value and leaves the next argument to be read in turn.
TEST(Options, ValuesAreReadAsGiven) {
  Options o = ok({"--monitor",
                  "1",
                  "--kbps",
                  "+800",
                  "--tam",
                  "1280x720",
                  "--pantallas",
                  "3",
                  "--red-lenta",
                  "500,0",
                  "--clave-servidor",
                  "2:no-es-una-clave",
                  "--clave-servidor",
                  "+7:b:c",
                  "--datos",
                  "--bandeja",
                  "--relay",
                  "tls",
                  "--modo",
                  "pausas",
                  "--idioma",
                  "en",
                  "--tema",
                  "oscuro",
                  "--maqueta",
                  "permisos-mac",
                  "--foto-tras",
                  "0.5",
                  "--sin-directa",
                  "--conectar",
                  "123 456-789",
                  "--codigo",
                  "007"});
  // Monitors are counted from one on the command line and from zero in Options, so 1 gives 0 and 3
  // gives 2. A 0 is taken as the first monitor too, instead of wrapping round below zero.
  EXPECT_EQ(o.monitor, 0u);
  EXPECT_EQ(o.kbps, 800u);
  EXPECT_EQ(o.screen_width, 1280u);
  EXPECT_EQ(o.screen_height, 720u);
  EXPECT_EQ(o.screens, 3u);
  // A zero is a valid item in this list, unlike an empty one, which is refused.
  EXPECT_EQ(o.slow_net_kbps, (std::vector<std::uint32_t>{500, 0}));
  ASSERT_EQ(o.server_key_texts.size(), 2u);
  // The text is split at its first colon: "+7:b:c" gives number 7 and key "b:c". The key itself is
  // not examined at this stage, so "no-es-una-clave" gets through.
  EXPECT_EQ(o.server_key_texts[0], (std::pair<std::uint32_t, std::string>{2, "no-es-una-clave"}));
  EXPECT_EQ(o.server_key_texts[1], (std::pair<std::uint32_t, std::string>{7, "b:c"}));
  // The argument after --datos is its value even when it looks like an option. So --bandeja
  // becomes the folder name here and tray stays false.
  EXPECT_EQ(o.data_dir, std::filesystem::path("--bandeja"));
  EXPECT_FALSE(o.tray);
  EXPECT_EQ(o.relay, RelayChoice::Tls443);
  EXPECT_EQ(o.activity, DesktopActivity::Pauses);
  EXPECT_EQ(o.language, Language::English);
  EXPECT_EQ(o.look, Look::Dark);
  // Counting from zero, permisos-mac is the twelfth name in the list that MockScreenNames checks.
  EXPECT_EQ(o.mock_screen, 11);
  EXPECT_EQ(o.photo_delay_secs, 0.5f);
  EXPECT_FALSE(o.direct_paths);
  // Blanks and dashes between the digits of an ID are dropped before it is read as a number.
  EXPECT_EQ(o.connect_to, 123456789u);
  // The code stays text, because as a number "007" would lose its zeros.
  EXPECT_EQ(o.totp_code, "007");
  EXPECT_EQ(ok({"--monitor", "0"}).monitor, 0u);
  EXPECT_EQ(ok({"--monitor", "3"}).monitor, 2u);
  // udp and tls are short forms of udp3478 and tls443, so two words can lead to the same choice.
  struct Relay {
    const char* word;
    RelayChoice choice;
  } relays[] = {{"udp3478", RelayChoice::Udp3478}, {"udp", RelayChoice::Udp3478},
                {"udp443", RelayChoice::Udp443},   {"tls443", RelayChoice::Tls443},
                {"todos", RelayChoice::All},       {"ninguno", RelayChoice::Nothing}};
  for (auto& r : relays) EXPECT_EQ(ok({"--relay", r.word}).relay, r.choice) << r.word;
}

// --foto-tras takes a decimal number of seconds and nothing else the C reader would take.
TEST(Options, PhotoDelayIsADecimalNumber) {
  // An empty seconds means the text must be refused. Negative values are accepted, so the parser
  // sets no lower limit. 1e39 is beyond the largest float, about 3.4e38, and is refused as no
  // number, whereas a value that fits a float but exceeds a day gets the other message, checked in
  // RefusedCommandLinesGiveTheirText.
  struct Case {
    const char* text;
    std::optional<float> seconds;
  } cases[] = {
      {"3", 3.0f},      {"0", 0.0f},      {"0.5", 0.5f},     {".5", 0.5f},  {"2.", 2.0f},
      {"+1.25", 1.25f}, {"1e1", 10.0f},   {"2.5E-1", 0.25f}, {"nan", {}},   {"NAN", {}},
      {"inf", {}},      {"infinity", {}}, {"0x10", {}},      {"0X1p3", {}}, {"-1", -1.0f},
      {" 2", {}},       {"2 ", {}},       {"", {}},          {".", {}},     {"+", {}},
      {"++1", {}},      {"1e", {}},       {"1e+", {}},       {"1,5", {}},   {"1e39", {}},
      {"1.5.2", {}},    {"٣", {}},        {"-0.5", -0.5f},   {"--1", {}},   {"-nan", {}},
  };
  for (const auto& c : cases) {
    auto r = parse_options({"--foto-tras", c.text});
    if (c.seconds) {
      // The streamed message is evaluated only when the assertion fails, so r.error() is not read
      // from a successful result.
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      // Exact comparison works because the accepted values, such as 0.5, 1.25 and 0.25, have exact
      // binary forms. A row with 0.1 would depend on how the text is rounded.
      EXPECT_EQ(r->photo_delay_secs, *c.seconds) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), fmt::format("«{}» no es un número válido", c.text));
    }
  }
}

// --tam refuses, when it is read, a size that no encoder could take or no memory could hold.
TEST(Options, ScreenSizesTheVideoCanCarry) {
  const std::string limits =
      " no cabe en el vídeo: cada lado va de 16 a 16384 puntos y la imagen no pasa de 8192x4352";
  // The last two have both sides within 16 to 16384 and fail on area. 8192x4352 is 35651584
  // points; 8193x4352 is 4352 more, and 16384x4096 is 67108864.
  for (const char* bad :
       {"0x0", "0x720", "1280x0", "15x720", "20000x20000", "16385x16", "16384x4096", "8193x4352"}) {
    EXPECT_EQ(error_of({"--equipo-inventado", "--tam", bad}),
              fmt::format("el tamaño {}", bad) + limits)
        << bad;
  }
  // The second limit is on the number of points, not on the shape: 16384x16 is wider than 8192 but
  // has just 262144 points. Printing both fields again also shows that width and height are not
  // swapped.
  for (const char* good : {"16x16", "8192x4352", "16384x16", "16x16384", "1920x1080"}) {
    Options o = ok({"--tam", good});
    EXPECT_EQ(fmt::format("{}x{}", o.screen_width, o.screen_height), good);
  }
  // A side that is no number keeps its own text.
  EXPECT_EQ(error_of({"--tam", "99999999999999999999x1"}),
            "«99999999999999999999» no es un número válido");
}

// The scheme is matched without regard to case and the text is kept exactly as typed, with no
// check of what follows the colon. The colon is what makes it a link: a bare "tarvix" is refused
// as an unknown option. With two links the last one stays.
TEST(Options, LinksAreTakenWhole) {
  EXPECT_EQ(ok({"TARVIX://connect/123456789?pass=x"}).link, "TARVIX://connect/123456789?pass=x");
  EXPECT_EQ(ok({"tarvix:"}).link, "tarvix:");
  EXPECT_EQ(ok({"tarvix:a", "tarvix:b"}).link, "tarvix:b");
  EXPECT_EQ(error_of({"tarvi:"}), "opción desconocida: tarvi:");
}

// The result holds just what differs from the built-in server, in a form that parse_options reads
// back: a key stored as number 2 and text K is joined again as 2:K.
TEST(Options, ServerArgumentsForTheAgent) {
  EXPECT_TRUE(server_args_for_agent(ok({})).empty());
  EXPECT_EQ(
      server_args_for_agent(ok({"--servidor", "wss://otro.example", "--clave-servidor", "2:K"})),
      (Args{"--servidor", "wss://otro.example", "--clave-servidor", "2:K"}));
  // Giving the built-in address explicitly counts the same as not giving it, so the comparison is
  // by value and not by whether the option was used.
  EXPECT_EQ(server_args_for_agent(ok({"--servidor", std::string(kBuiltInServerUrl)})), Args{});
}

// The position of a name in this array is its screen number, so the order matters as much as the
// spelling. A new name belongs at the end unless the numbers after it are to change too.
TEST(Options, MockScreenNames) {
  const char* names[] = {"principal",     "equipos",     "instalar-alta", "con-alta",
                         "alta-caducada", "quitar-alta", "aviso",         "ventanita",
                         "acceso",        "codigo",      "alta",          "permisos-mac"};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(parse_maqueta(names[i]), i);
  EXPECT_EQ(parse_maqueta(""), kNoMockScreen);
}

TEST(Options, TestHelpIsEightyFourLinesInTwoColumns) {
  std::string help = test_help_text();
  std::vector<std::string> lines;
  std::istringstream in(help);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Stops the test before the fixed positions below are read. A line added to the help changes
  // this count and, if it comes earlier, the indexes 75 and 83.
  ASSERT_EQ(lines.size(), 84u);
  // getline gives the same lines whether or not the last one is ended, so the final newline needs
  // its own check.
  EXPECT_EQ(help.back(), '\n');
  EXPECT_EQ(lines[0], "tarvix: sin opciones abre la ventana. Opciones para probar:");
  EXPECT_EQ(lines[75], std::string("  --servidor URL           por defecto ") +
                           std::string(kBuiltInServerUrl));
  EXPECT_EQ(lines[83], "  --registro ARCHIVO       copia lo que escribe a ese archivo");
  for (auto& l : lines) {
    if (l.empty() || l.rfind("tarvix:", 0) == 0) continue;
    // Either an option line, an inner option line, or a continuation from column 28.
    bool option = l.rfind("  --", 0) == 0 || l.rfind("      --", 0) == 0;
    // Exactly 27 blanks and then text: index 27 is column 28, so one blank more or less fails.
    bool continuation = l.rfind(std::string(27, ' '), 0) == 0 && l[27] != ' ';
    EXPECT_TRUE(option || continuation) << l;
  }
}

// The script help gives every step on one line of its own, the wording from column 28.
TEST(Options, ScriptHelpIsOneStepALineInTwoColumns) {
  const std::string help = script_help_text();
  ASSERT_TRUE(
      help.starts_with("Pasos de un guion, uno por línea. Las líneas vacías y las que "
                       "empiezan por # no cuentan:\n\n"));
  std::vector<std::string> steps;
  // The steps start after the first blank line, so the two characters of "\n\n" are skipped as
  // well.
  std::istringstream in(help.substr(help.find("\n\n") + 2));
  // Stops at the next blank line, so whatever the help says after the list of steps is not held to
  // the two-column layout.
  for (std::string l; std::getline(in, l) && !l.empty();) steps.push_back(l);
  std::multiset<std::string> words;
  for (const auto& l : steps) {
    ASSERT_GT(l.size(), 28u) << l;
    EXPECT_TRUE(l.starts_with("  ") && l[2] != ' ') << l;  // never a continuation line
    // Characters, not bytes: "…" takes one column.
    std::vector<std::string> columns;
    for (std::size_t i = 0; i < l.size(); ++i) {
      // In UTF-8 a byte of the form 10xxxxxx continues the character before it. "…" is E2 80 A6:
      // E2 opens a new column, then 80 and A6 are added to it, so three bytes count as one.
      if ((static_cast<unsigned char>(l[i]) & 0xC0) == 0x80)
        columns.back() += l[i];
      else
        columns.emplace_back(1, l[i]);
    }
    EXPECT_EQ(columns[26], " ") << l;  // the left column ends in a blank
    EXPECT_NE(columns[27], " ") << l;  // and the wording starts in column 28
    EXPECT_LE(columns.size(), 100u) << l;
    // Takes the step's name, from after the two leading blanks up to the next blank.
    words.insert(l.substr(2, l.find(' ', 2) - 2));
  }
  // A multiset ignores the order of the steps but counts repeats, so a step that is missing, new
  // or listed twice makes the comparison fail.
  const std::multiset<std::string> every = {"espera",
                                            "estado",
                                            "monitor",
                                            "mover",
                                            "clic",
                                            "clic-derecho",
                                            "doble-clic",
                                            "arrastra",
                                            "rueda",
                                            "texto",
                                            "tecla",
                                            "baja",
                                            "sube",
                                            "sas",
                                            "reinicia",
                                            "copia",
                                            "portapapeles",
                                            "puntero",
                                            "captura",
                                            "ida-y-vuelta",
                                            "espera-escritorio",
                                            "lista",
                                            "envia",
                                            "trae",
                                            "archivos",
                                            "cancela-archivos",
                                            "sonido",
                                            "oye",
                                            "graba",
                                            "para-grabacion"};
  EXPECT_EQ(words, every);
}

}  // namespace
}  // namespace tarvix::desktop
