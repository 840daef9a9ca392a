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

std::string digest_of(TextTable table) {
  std::string all;
  for (int i = 0; i < kTextCount; ++i) {
    if (i > 0) all += '\n';
    all += table[i];
  }
  std::string hex;
  for (auto b : proto::sha256(proto::bytes_of(all))) hex += fmt::format("{:02x}", b);
  return hex;
}

TEST(TextTables, EveryEntryIsWhereItsIndexSaysAndReadsAsUtf8) {
  ASSERT_EQ(kTextEntries.size(), 289u);
  EXPECT_EQ(TextTable::size(), 289u);
  for (int i = 0; i < kTextCount; ++i) {
    const auto& row = kTextEntries[static_cast<std::size_t>(i)];
    EXPECT_EQ(row.index, i);
    for (TextTable t : {es, en}) {
      std::string_view s = t[i];
      EXPECT_FALSE(s.empty()) << i;
      EXPECT_TRUE(proto::is_valid_utf8(s)) << i;
      // An ellipsis is the one character, never three full stops.
      EXPECT_EQ(s.find("..."), std::string_view::npos) << i;
    }
    EXPECT_EQ(text(Language::Spanish, i), row.spanish);
    EXPECT_EQ(text(Language::English, i), row.english);
  }
}

// A fingerprint of both tables as a whole: any change to any byte of any entry shows here.
TEST(TextTables, BothTablesAreByteExact) {
  EXPECT_EQ(digest_of(es), "2d5b09e8b10d4a6a533a36f103a595ca62395d1e4f751f703df0db6c59509a33");
  EXPECT_EQ(digest_of(en), "c0044eae18f0e16d18a088d6c88718224a00d51895078249341a44de58608676");
}

TEST(TextTables, EntriesThatOtherScreensName) {
  struct Case {
    int index;
    std::string_view spanish, english;
  };
  const std::vector<Case> cases = {
      {10, "Conectando con el servidor…", "Connecting to the server…"},
      {40, "y", "and"},
      {54, "Abrir Tarvix", "Open Tarvix"},
      {55, "Salir", "Quit"},
      {110, "Ese número no vale: tiene que tener 9 cifras.",
       "That number is not valid: it must have 9 digits."},
      {112, "El enlace con el que se ha abierto Tarvix no se entiende.",
       "The link Tarvix was opened with cannot be understood."},
      {119, "hoy", "today"},
      {120, "ayer", "yesterday"},
      {121, "lunes", "Monday"},
      {127, "domingo", "Sunday"},
      {128, "ene", "Jan"},
      {139, "dic", "Dec"},
      {161, "No se ha podido", "It could not be done"},
      {162, "Tarvix no ha podido abrir su ventana en este equipo.",
       "Tarvix could not open its window on this computer."},
      {163,
       "No encuentra una tarjeta gráfica ni un controlador de vídeo con el que dibujar. Pasa en "
       "servidores virtuales sin tarjeta gráfica.",
       "It finds no graphics card or video driver to draw with. This happens on virtual servers "
       "with no graphics card."},
      {174, "desde", "since"},
      {210, "Cerrar", "Close"},
      {211, "Volver a intentar", "Try again"},
      {229, "Subir a la carpeta de arriba", "Up to the folder above"},
      {234, "Se guarda en Descargas\\Tarvix del equipo.",
       "It is saved in Downloads\\Tarvix on the computer."},
      {244, "de", "of"},
      {245, ",", "."},
      {256, "tú", "you"},
      {270, "en el equipo", "at the computer"},
      {288, "No se ha podido conectar", "Could not connect"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(es[c.index], c.spanish) << c.index;
    EXPECT_EQ(en[c.index], c.english) << c.index;
  }
  // Same words, separate entries.
  for (auto [a, b] : {std::pair{10, 177}, {161, 253}, {53, 227}}) {
    EXPECT_EQ(es[a], es[b]);
    EXPECT_EQ(en[a], en[b]);
  }
  EXPECT_EQ(es[234].find("\\\\"), std::string_view::npos);  // one backslash, not two
}

TEST(TextTables, AnIndexOutsideTheTableGivesNothing) {
  EXPECT_EQ(es[-1], "");
  EXPECT_EQ(en[289], "");
  EXPECT_EQ(text(Language::English, 100000), "");
}

TEST(TextTables, PlaceholdersAreFilledInOnePass) {
  struct Case {
    std::string entry;
    std::vector<std::pair<std::string, std::string>> values;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::string(es[38]), {{"{who}", "Ana"}}, "Ana está dentro"},
      {std::string(en[30]), {{"{}", "12"}}, "12 computers"},
      // Every occurrence.
      {"{} y {}", {{"{}", "x"}}, "x y x"},
      // A value that holds a placeholder is inserted as it is.
      {std::string(es[38]), {{"{who}", "{who}"}}, "{who} está dentro"},
      {std::string(es[223]), {{"{}", "{} y {}"}}, "{} y {} quiere unirse a la sesión"},
      // Braces in a value reach nobody's format engine.
      {std::string(es[235]), {{"{}", "C:\\{0}\\%s"}}, "Se guarda en C:\\{0}\\%s."},
      // Two placeholders: what the first brings in is not filled by the second.
      {std::string(es[75]),
       {{"{org}", "Soporte {group}"}, {"{group}", "Tiendas"}},
       "Entran sin aviso los técnicos de Soporte {group} que pueden atender el grupo "
       "«Tiendas»."},
      {std::string(en[99]),
       {{"{v}", "0.1.14"}, {"{c}", "stable"}},
       "Tarvix 0.1.14, stable channel."},
      // A text without the placeholder stays as it was.
      {std::string(es[0]), {{"{}", "x"}}, std::string(es[0])},
  };
  for (const auto& c : cases) {
    std::string got;
    if (c.values.size() == 1)
      got = fill_placeholders(c.entry, c.values[0].first, c.values[0].second);
    else
      got = fill_placeholders(c.entry, {{c.values[0].first, c.values[0].second},
                                        {c.values[1].first, c.values[1].second}});
    EXPECT_EQ(got, c.want) << c.entry;
  }
}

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
  EXPECT_EQ(api_error_text(en, "no_server"), en[159]);
}

TEST(CodeTexts, EnrolmentRefusals) {
  struct Case {
    std::string_view code;
    int message, hint;
  };
  const std::vector<Case> cases = {
      {"expired_code", 78, 83},
      {"used_code", 79, 83},
      {"invalid_code", 80, 84},
      {"rate_limited", 81, 84},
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
  EXPECT_EQ(enrolment_refusal_text(en, "Expired_code").hint, en[84]);
}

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
