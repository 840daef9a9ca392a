/*
 * Checks how stored settings become a language and a look, how a new choice is saved, and which
 * texts the updates card shows. The choose functions change the settings held in a Store, save
 * them under its folder and return the value now in force; with no stored choice, that value comes
 * from the system. The card is a plain function of the news and a text table, so each piece of
 * news is tried with both tables.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/ui/settings_menu.hpp"
#include "desktop/ui/updates_block.hpp"
#include "tests/support/child.hpp"
#include "tests/support/env_scope.hpp"

namespace tarvix::desktop::ui {
namespace {

constexpr TextTable es{Language::Spanish};
constexpr TextTable en{Language::English};

void only_lang(testing::EnvScope& env, const char* lang) {
  env.set("LANG", lang);
  // By the usual locale rules these three come before LANG, so a value left from the machine
  // running the tests would override the case's language.
  for (const char* other : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) env.set(other, nullptr);
}

TEST(SettingsMenu, TheSystemsLanguageIsTheFirstPreferredOneAndOnlyExactValuesChoose) {
  struct Case {
    const char* lang;
    std::optional<std::string> setting;
    Language language;
  };
  // Spanish is the fallback for system languages other than English, as French and Catalan show.
  // "EN" is tried under two systems because under English alone it would give English whether it
  // was accepted or ignored.
  const Case cases[] = {
      {"en_GB.UTF-8", std::nullopt, Language::English},
      {"fr_FR.UTF-8", std::nullopt, Language::Spanish},
      {"ca_ES.UTF-8", std::nullopt, Language::Spanish},
      {"en_GB.UTF-8", std::string("EN"), Language::English},  // not "en": the system's
      {"fr_FR.UTF-8", std::string("EN"), Language::Spanish},
      {"fr_FR.UTF-8", std::string("en"), Language::English},
      {"en_GB.UTF-8", std::string("es"), Language::Spanish},
  };
  for (const Case& c : cases) {
    testing::EnvScope env;
    only_lang(env, c.lang);
    EXPECT_EQ(language_from_setting(c.setting), c.language) << c.lang;
  }
  EXPECT_EQ(look_from_setting("oscuro"), gui::ThemePreference::Dark);
  EXPECT_EQ(look_from_setting("claro"), gui::ThemePreference::Light);
  // Look names are compared with their case as well, so the capital letter makes this an unknown
  // value.
  EXPECT_EQ(look_from_setting("Oscuro"), gui::ThemePreference::System);
  EXPECT_EQ(look_from_setting(std::nullopt), gui::ThemePreference::System);
}

TEST(SettingsMenu, ChoicesAreSavedByteExactAndTheSystemsValueLeavesTheFile) {
  testing::TempDir dir;
  Store store;
  store.folder = dir / "datos";
  store.settings.email = "ana@example.com";
  EXPECT_EQ(choose_language(store, "en"), Language::English);
  EXPECT_EQ(choose_look(store, "oscuro"), gui::ThemePreference::Dark);
  // The folder did not exist before, so saving also creates it. The text is compared whole, which
  // fixes the order of the keys, the two-space indent and the lack of a final line break.
  EXPECT_EQ(
      testing::read_file(store.folder / "ajustes.json"),
      "{\n  \"language\": \"en\",\n  \"look\": \"oscuro\",\n  \"email\": \"ana@example.com\"\n}");
  {
    testing::EnvScope env;
    only_lang(env, "fr_FR.UTF-8");
    // Clearing the choice returns the system's language, and French gives Spanish.
    EXPECT_EQ(choose_language(store, std::nullopt), Language::Spanish);
  }
  EXPECT_EQ(choose_look(store, std::nullopt), gui::ThemePreference::System);
  // A cleared choice removes its key instead of storing null, and the unrelated e-mail survives
  // both changes.
  EXPECT_EQ(testing::read_file(store.folder / "ajustes.json"),
            "{\n  \"email\": \"ana@example.com\"\n}");
  // A folder that cannot be written: the choice holds for this run all the same.
  store.folder = "/proc/tarvix-no-existe";
  // /proc takes no new folders even from root, so saving fails here for whichever user runs the
  // tests.
  EXPECT_EQ(choose_language(store, "es"), Language::Spanish);
  EXPECT_EQ(store.settings.language, "es");
}

TEST(UpdatesBlock, EachNewsInBothLanguages) {
  struct Case {
    UpdateNews news;
    UpdateCard spanish, english;
  };
  // Only the exact channel name "pruebas" reads as the test channel; a capital letter or a
  // trailing space makes it stable. The reason of a failure goes in untranslated and is not
  // formatted again, so "{why}" inside it stays as it is. An empty reason still leaves the space
  // that follows it.
  const Case cases[] = {
      {update_news::Checking{}, {"Buscando…", ""}, {"Checking…", ""}},
      {update_news::UpToDate{"0.1.14", "pruebas"},
       {"Tienes la última versión", "Tarvix 0.1.14, canal de pruebas."},
       {"You have the latest version", "Tarvix 0.1.14, test channel."}},
      {update_news::UpToDate{"0.1.14", "Pruebas"},
       {"Tienes la última versión", "Tarvix 0.1.14, canal estable."},
       {"You have the latest version", "Tarvix 0.1.14, stable channel."}},
      {update_news::UpToDate{"0.2.0", "pruebas "},
       {"Tienes la última versión", "Tarvix 0.2.0, canal estable."},
       {"You have the latest version", "Tarvix 0.2.0, stable channel."}},
      {update_news::Downloading{"0.2.0"},
       {"Hay una versión nueva: 0.2.0", "Se está descargando y comprobando."},
       {"There is a new version: 0.2.0", "It is being downloaded and checked."}},
      {update_news::Ready{"0.2.0"},
       {"Hay una versión nueva: 0.2.0",
        "Ya está descargada y comprobada. Se pondrá sola en cuanto no haya ningún técnico "
        "conectado."},
       {"There is a new version: 0.2.0",
        "It is downloaded and checked. It goes in by itself as soon as no technician is "
        "connected."}},
      {update_news::Failed{"Sin conexión con el servidor de Tarvix."},
       {"No se ha podido mirar",
        "Sin conexión con el servidor de Tarvix. Se vuelve a mirar solo cada 6 horas."},
       {"Could not check",
        "Sin conexión con el servidor de Tarvix. It checks again by itself every 6 hours."}},
      {update_news::Failed{"a {why} b"},
       {"No se ha podido mirar", "a {why} b Se vuelve a mirar solo cada 6 horas."},
       {"Could not check", "a {why} b It checks again by itself every 6 hours."}},
      {update_news::Failed{""},
       {"No se ha podido mirar", " Se vuelve a mirar solo cada 6 horas."},
       {"Could not check", " It checks again by itself every 6 hours."}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update_card(c.news, es), c.spanish);
    EXPECT_EQ(update_card(c.news, en), c.english);
  }
}

}  // namespace
}  // namespace tarvix::desktop::ui
