// The settings menu that the header's gear opens: language, look, what this computer is
// (unattended access, updates, installing or removing the program) and the licences.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/data/enrolment.hpp"
#include "desktop/gui/style.hpp"
#include "desktop/gui/ui.hpp"
#include "desktop/json_forms.hpp"
#include "desktop/store.hpp"
#include "desktop/ui/texts.hpp"

namespace tarvix::desktop::ui {

// "es" Spanish, "en" English, anything else (or nothing) the system's language.
Language language_from_setting(const std::optional<std::string>& value);
// "claro" light, "oscuro" dark, anything else the system's.
gui::ThemePreference look_from_setting(const std::optional<std::string>& value);

// What the menu shows and reads.
struct SettingsMenuView {
  const Settings* settings = nullptr;
  bool mock_up = false;
  bool installed = false;
  bool install_busy = false;
  bool agent = false;  // the installed agent serves this computer
  bool online = false;
  const core::Enrolment* enrolment = nullptr;
};

// What a frame of the menu chose; every choice but the update check also closes the menu.
struct SettingsChoice {
  enum Kind : std::uint8_t {
    None,
    Language,
    Look,
    RemoveAccess,
    GiveAccess,
    InstallOrRemove,
    Licences
  } kind = None;
  std::optional<std::string> value;  // the language or look chosen; none for the system's
  friend bool operator==(const SettingsChoice&, const SettingsChoice&) = default;
};

SettingsChoice settings_menu(gui::Ui& ui, const SettingsMenuView& view,
                             std::optional<UpdateNews>& news, TextTable texts,
                             const std::function<void()>& check_now);

// A language or look choice: the setting changes and is saved (a failure to save changes
// nothing else); the answer is what the window then uses.
Language choose_language(Store& store, const std::optional<std::string>& value);
gui::ThemePreference choose_look(Store& store, const std::optional<std::string>& value);

// Writes "LICENCIAS.txt" into the folder and opens it; a failure is one log line.
void open_licences(const std::filesystem::path& data_folder);

}  // namespace tarvix::desktop::ui
