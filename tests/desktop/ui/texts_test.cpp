/*
 * Checks the Spanish and English text tables entry by entry and as a whole, then the functions
 * that turn error codes, counts and names into sentences. The table tests walk the ids in order
 * and compare what the lookups return with the rows themselves, with a digest and with literal
 * wording. The sentence tests run a list of cases through one function, usually with both tables.
 * The tables es and en are constants shared by the tests, so no test depends on another having
 * run. Rewording an entry means updating its language's digest here, and its literal wherever one
 * is given.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "desktop/ui/code_texts.hpp"
#include "desktop/ui/texts.hpp"
#include "proto/crypto.hpp"
#include "proto/utf8.hpp"

namespace tarvix::desktop::ui {
namespace {

constexpr TextTable es{Language::Spanish};
constexpr TextTable en{Language::English};

// Joins the entries in id order with a newline between them and none at the end, then returns the
// SHA-256 of those bytes as 64 lower-case hex digits. Because the order is part of the input, two
// different entries that change places alter the digest just as a changed letter does.
std::string digest_of(TextTable table) {
  std::string all;
  for (int i = 0; i < kTextCount; ++i) {
    // The separator keeps the borders between entries in the hash: without it "ab", "c" and "a",
    // "bc" would both give "abc".
    if (i > 0) all += '\n';
    all += table[TextId{i}];
  }
  std::string hex;
  // The width of two keeps a leading zero, so byte 10 becomes "0a" and not "a".
  for (auto b : proto::sha256(proto::bytes_of(all))) hex += fmt::format("{:02x}", b);
  return hex;
}

TEST(TextTables, EveryEntryIsWhereItsIndexSaysAndReadsAsUtf8) {
  // An assertion, so that the loop does not index an array of an unexpected length. Adding an
  // entry means raising 289 here and in the test of ids outside the table.
  ASSERT_EQ(kTextEntries.size(), 289u);
  EXPECT_EQ(TextTable::size(), 289u);
  for (int i = 0; i < kTextCount; ++i) {
    const auto& row = kTextEntries[static_cast<std::size_t>(i)];
    // A row has to carry the id of its own position; two rows that changed places would fail at
    // both.
    EXPECT_EQ(static_cast<int>(row.id), i);
    for (TextTable t : {es, en}) {
      std::string_view s = t[TextId{i}];
      EXPECT_FALSE(s.empty()) << i;
      EXPECT_TRUE(proto::is_valid_utf8(s)) << i;
      // An ellipsis is the one character, never three full stops.
      EXPECT_EQ(s.find("..."), std::string_view::npos) << i;
    }
    // The free function has to agree with the row's own fields, which also shows that neither
    // language is answered with the other's column.
    EXPECT_EQ(text(Language::Spanish, TextId{i}), row.spanish);
    EXPECT_EQ(text(Language::English, TextId{i}), row.english);
  }
}

// A fingerprint of both tables as a whole: any change to any byte of any entry shows here.
TEST(TextTables, BothTablesAreByteExact) {
  // Each language has its own digest, so the line that fails tells which table changed. Adding,
  // removing or reordering entries changes both.
  EXPECT_EQ(digest_of(es), "2d5b09e8b10d4a6a533a36f103a595ca62395d1e4f751f703df0db6c59509a33");
  EXPECT_EQ(digest_of(en), "c0044eae18f0e16d18a088d6c88718224a00d51895078249341a44de58608676");
}

TEST(TextTables, EntriesThatOtherScreensName) {
  struct Case {
    TextId id;
    std::string_view spanish, english;
  };
  const std::vector<Case> cases = {
      {txt::kConnectingServer, "Conectando con el servidor…", "Connecting to the server…"},
      {txt::kAnd, "y", "and"},
      {txt::kOpenTarvix, "Abrir Tarvix", "Open Tarvix"},
      {txt::kQuit, "Salir", "Quit"},
      {txt::kNumberNotValid, "Ese número no vale: tiene que tener 9 cifras.",
       "That number is not valid: it must have 9 digits."},
      {txt::kLinkTarvixWas, "El enlace con el que se ha abierto Tarvix no se entiende.",
       "The link Tarvix was opened with cannot be understood."},
      {txt::kToday, "hoy", "today"},
      {txt::kYesterday, "ayer", "yesterday"},
      {txt::kMonday, "lunes", "Monday"},
      {txt::kSunday, "domingo", "Sunday"},
      {txt::kJan, "ene", "Jan"},
      {txt::kDec, "dic", "Dec"},
      {txt::kCouldNotBeDone, "No se ha podido", "It could not be done"},
      {txt::kTarvixCouldNot, "Tarvix no ha podido abrir su ventana en este equipo.",
       "Tarvix could not open its window on this computer."},
      {txt::kFindsNoGraphics,
       "No encuentra una tarjeta gráfica ni un controlador de vídeo con el que dibujar. Pasa en "
       "servidores virtuales sin tarjeta gráfica.",
       "It finds no graphics card or video driver to draw with. This happens on virtual servers "
       "with no graphics card."},
      {txt::kSince, "desde", "since"},
      {txt::kClose, "Cerrar", "Close"},
      {txt::kTryAgain, "Volver a intentar", "Try again"},
      {txt::kUpFolderAbove, "Subir a la carpeta de arriba", "Up to the folder above"},
      {txt::kSavedDownloadsTarvix, "Se guarda en Descargas\\Tarvix del equipo.",
       "It is saved in Downloads\\Tarvix on the computer."},
      {txt::kOf, "de", "of"},
      {txt::kDecimalSeparator, ",", "."},
      {txt::kYou, "tú", "you"},
      {txt::kAtComputer, "en el equipo", "at the computer"},
      {txt::kEndedCouldNotConnect, "No se ha podido conectar", "Could not connect"},
  };
  for (const auto& c : cases) {
    // The id is cast to a number so that a failure names the entry even when its wording is what
    // went wrong.
    EXPECT_EQ(es[c.id], c.spanish) << static_cast<int>(c.id);
    EXPECT_EQ(en[c.id], c.english) << static_cast<int>(c.id);
  }
  // Same words, separate entries.
  for (auto [a, b] : {std::pair{txt::kConnectingServer, txt::kSessionConnectingServer},
                        {txt::kCouldNotBeDone, txt::kSessionCouldNotBeDone},
                        {txt::kThisComputer, txt::kFilesThisComputer}}) {
    // The entries of a pair must stay equal in both languages: rewording one of them means
    // rewording its partner too.
    EXPECT_EQ(es[a], es[b]);
    EXPECT_EQ(en[a], en[b]);
  }
  EXPECT_EQ(es[txt::kSavedDownloadsTarvix].find("\\\\"),
            std::string_view::npos);  // one backslash, not two
}

// The ids tried are the one just below the first, the one just past the last and one far beyond.
// The answer is an empty text, not a failure, so a caller with a bad id shows nothing.
TEST(TextTables, AnIndexOutsideTheTableGivesNothing) {
  EXPECT_EQ(es[TextId{-1}], "");
  EXPECT_EQ(en[TextId{289}], "");
  EXPECT_EQ(text(Language::English, TextId{100000}), "");
}

// Filling must not look again at text it has just put in. In the {org} and {group} case, two
// replacements in a row would turn the inserted "Soporte {group}" into "Soporte Tiendas"; the
// expected result keeps its braces and fills only the {group} that the entry itself holds.
TEST(TextTables, PlaceholdersAreFilledInOnePass) {
  struct Case {
    std::string entry;
    std::vector<std::pair<std::string, std::string>> values;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::string(es[txt::kOneIsInside]), {{"{who}", "Ana"}}, "Ana está dentro"},
      {std::string(en[txt::kNComputers]), {{"{}", "12"}}, "12 computers"},
      // Every occurrence.
      {"{} y {}", {{"{}", "x"}}, "x y x"},
      // A value that holds a placeholder is inserted as it is.
      {std::string(es[txt::kOneIsInside]), {{"{who}", "{who}"}}, "{who} está dentro"},
      {std::string(es[txt::kWantsJoinSession]),
       {{"{}", "{} y {}"}},
       "{} y {} quiere unirse a la sesión"},
      // Braces in a value reach nobody's format engine.
      {std::string(es[txt::kSaved]), {{"{}", "C:\\{0}\\%s"}}, "Se guarda en C:\\{0}\\%s."},
      // Two placeholders: what the first brings in is not filled by the second.
      {std::string(es[txt::kTechniciansWhoMay]),
       {{"{org}", "Soporte {group}"}, {"{group}", "Tiendas"}},
       "Entran sin aviso los técnicos de Soporte {group} que pueden atender el grupo "
       "«Tiendas»."},
      {std::string(en[txt::kTarvixChannel]),
       {{"{v}", "0.1.14"}, {"{c}", "stable"}},
       "Tarvix 0.1.14, stable channel."},
      // A text without the placeholder stays as it was.
      {std::string(es[txt::kThisComputersNumber]),
       {{"{}", "x"}},
       std::string(es[txt::kThisComputersNumber])},
  };
  for (const auto& c : cases) {
    std::string got;
    // One pair goes through the form with two plain arguments, two pairs through the form that
    // takes a list. Each case therefore needs one or two values: with none, the second branch
    // would read past the end, and a third would be ignored.
    if (c.values.size() == 1)
      got = fill_placeholders(c.entry, c.values[0].first, c.values[0].second);
    else
      got = fill_placeholders(c.entry, {{c.values[0].first, c.values[0].second},
                                        {c.values[1].first, c.values[1].second}});
    EXPECT_EQ(got, c.want) << c.entry;
  }
}

// A known code gives its own sentence; another gives the general one, a colon and the code as it
// came. Codes are matched by case, so "busy" is known and "Busy" is not. An empty code leaves the
// colon and its space at the end.
TEST(CodeTexts, FileErrors) {
  struct Case {
    std::string_view code, spanish, english;
  };
  const std::vector<Case> cases = {
      {"not_found", "No existe", "It does not exist"},
      {"denied", "Sin permiso", "No permission"},
      {"not_a_file", "No es un archivo", "It is not a file"},
      {"no_space", "No queda sitio en el disco", "The disk is full"},
      {"busy", "Demasiados archivos en cola", "Too many files waiting"},
      {"incomplete", "No ha llegado entero", "It did not arrive whole"},
      {"no_user", "No hay nadie con la sesión iniciada en el equipo",
       "Nobody is signed in at the computer"},
      {"disk_error", "No se ha podido: disk_error", "It could not be done: disk_error"},
      {"Busy", "No se ha podido: Busy", "It could not be done: Busy"},
      {"", "No se ha podido: ", "It could not be done: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_error_text(es, c.code), c.spanish) << c.code;
    EXPECT_EQ(file_error_text(en, c.code), c.english) << c.code;
  }
}

// Here the unknown code goes in brackets, not after a colon as with file errors, and an empty one
// leaves "()". English is checked on one unknown and one known code only.
TEST(CodeTexts, ApiErrors) {
  struct Case {
    std::string_view code, spanish;
  };
  const std::vector<Case> cases = {
      {"no_server", "No se puede hablar con el servidor. Comprueba la conexión a internet."},
      {"invalid_credentials", "El correo o la contraseña no son correctos."},
      {"invalid_code", "Ese código no es correcto. Espera al siguiente y vuelve a probar."},
      {"rate_limited", "Demasiados intentos seguidos. Espera un minuto y vuelve a probar."},
      {"unauthorized", "La sesión ha caducado. Inicia sesión otra vez."},
      {"bad_answer", "No se ha podido (bad_answer)"},
      {"http_500", "No se ha podido (http_500)"},
      {"", "No se ha podido ()"},
  };
  for (const auto& c : cases) EXPECT_EQ(api_error_text(es, c.code), c.spanish) << c.code;
  EXPECT_EQ(api_error_text(en, "bad_answer"), "It could not be done (bad_answer)");
  EXPECT_EQ(api_error_text(en, "no_server"), en[txt::kServerCannotReached]);
}

// A refusal has two parts, what went wrong and what to do next. An expired or used code cannot
// work again, so its hint is to ask for another; the remaining codes, unknown ones included, get
// the hint to type it again. The message for an unknown code quotes it.
TEST(CodeTexts, EnrolmentRefusals) {
  struct Case {
    std::string_view code;
    TextId message, hint;
  };
  const std::vector<Case> cases = {
      {"expired_code", txt::kCodeHasExpired, txt::kAskAnotherOne},
      {"used_code", txt::kCodeHasBeen, txt::kAskAnotherOne},
      {"invalid_code", txt::kThereNoSuch, txt::kTypeAgainSettings},
      {"rate_limited", txt::kTooManyWrong, txt::kTypeAgainSettings},
  };
  for (const auto& c : cases)
    for (TextTable t : {es, en})
      EXPECT_EQ(enrolment_refusal_text(t, c.code),
                (RefusalText{std::string(t[c.message]), std::string(t[c.hint])}))
          << c.code;
  EXPECT_EQ(enrolment_refusal_text(es, "blocked_org"),
            (RefusalText{"El servidor no ha aceptado el código (blocked_org).",
                         "Escríbelo otra vez en Ajustes."}));
  // A code that holds the placeholder goes in once.
  EXPECT_EQ(enrolment_refusal_text(en, "x{code}y").message,
            "The server did not accept the code (x{code}y).");
  // The capital makes this an unknown code, so the hint is to type it again and not to ask for
  // another.
  EXPECT_EQ(enrolment_refusal_text(en, "Expired_code").hint, en[txt::kTypeAgainSettings]);
}

// The noun follows the total: singular for 1, plural for 0 and the rest. An online count of 0 is
// written as a word, so 1 and 0 give "1 computer · none online".
TEST(CodeTexts, ComputerCounts) {
  struct Case {
    std::uint64_t count, online;
    std::string_view spanish, english;
  };
  const std::vector<Case> cases = {
      {3, 1, "3 equipos · 1 en línea", "3 computers · 1 online"},
      {1, 0, "1 equipo · ninguno en línea", "1 computer · none online"},
      {1, 1, "1 equipo · 1 en línea", "1 computer · 1 online"},
      {0, 0, "0 equipos · ninguno en línea", "0 computers · none online"},
      {12, 2, "12 equipos · 2 en línea", "12 computers · 2 online"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(computer_count_text(es, c.count, c.online), c.spanish);
    EXPECT_EQ(computer_count_text(en, c.count, c.online), c.english);
  }
}

// The last two names are joined by "y" or "and" and the earlier ones by a comma; the verb is
// singular for one name only. No names give an empty text. An empty name keeps its place, so "A",
// "", "B" becomes "A,  and B" with two spaces.
TEST(CodeTexts, InsideNames) {
  struct Case {
    std::vector<std::string> names;
    std::string_view spanish, english;
  };
  const std::vector<Case> cases = {
      {{}, "", ""},
      {{"Ana"}, "Ana está dentro", "Ana is inside"},
      {{"A", "B"}, "A y B están dentro", "A and B are inside"},
      {{"A", "B", "C"}, "A, B y C están dentro", "A, B and C are inside"},
      {{"A", "", "B"}, "A,  y B están dentro", "A,  and B are inside"},
      {{"{who}"}, "{who} está dentro", "{who} is inside"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inside_names_text(es, c.names), c.spanish);
    EXPECT_EQ(inside_names_text(en, c.names), c.english);
  }
}

}  // namespace
}  // namespace tarvix::desktop::ui
