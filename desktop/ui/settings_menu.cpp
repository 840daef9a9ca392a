/*
 * Draws the settings menu and reports a click as one choice, while separate functions carry out
 * some of those choices. The menu itself stores nothing: the caller receives the kind and, for
 * language and look, the new value, which choose_language and choose_look then keep, save and
 * translate into what the interface uses. A setting without a value means following the system.
 * Opening the licences writes their file first and sends failures to the log.
 */
#include "desktop/ui/settings_menu.hpp"

#include "core/log.hpp"
#include "desktop/gui/browser.hpp"
#include "desktop/gui/overlay.hpp"
#include "desktop/ui/updates_block.hpp"
#include "desktop/ui/widgets.hpp"
#include "desktop/window_start.hpp"
#include "desktop/windows_helpers.hpp"

namespace tarvix::desktop::ui {
namespace {

void section_label(gui::Ui& ui, std::string_view text, const Palette& p) {
  ui.label(styled_text(text, 12, Weight::Semibold, p.text_muted));
}

// Three items for one setting: the system's, then two values; a click chooses one, also the
// selected one.
bool choice_items(
    gui::Ui& ui, const std::optional<std::string>& current,
    const std::array<std::pair<std::string_view, std::optional<std::string>>, 3>& items,
    const Palette& p, std::optional<std::string>& chosen) {
  // The click is reported apart from the value, because an empty value is itself a valid choice,
  // the system's, and could not be told from no click.
  bool clicked = false;
  for (const auto& [text, value] : items) {
    // An unset setting matches the item without a value, so the system's item is marked. A stored
    // text that fits none of the three leaves all of them unmarked.
    bool selected = current == value;
    if (gui::menu_item(ui, styled_text(text, 13, Weight::Regular, p.text), selected, true,
                       menu_item_look(p))
            .clicked) {
      chosen = value;
      clicked = true;
    }
  }
  return clicked;
}

}  // namespace

// Unset and unknown values both fall through to the system's language, where everything but
// English ends up as Spanish.
Language language_from_setting(const std::optional<std::string>& value) {
  if (value == "es") return Language::Spanish;
  if (value == "en") return Language::English;
  return system_language_is_english() ? Language::English : Language::Spanish;
}

// The stored words are Spanish whatever language the menu is shown in, so changing the language
// does not affect a saved look. Anything else follows the system.
gui::ThemePreference look_from_setting(const std::optional<std::string>& value) {
  if (value == "claro") return gui::ThemePreference::Light;
  if (value == "oscuro") return gui::ThemePreference::Dark;
  return gui::ThemePreference::System;
}

SettingsChoice settings_menu(gui::Ui& ui, const SettingsMenuView& v,
                             std::optional<UpdateNews>& news, TextTable t,
                             const std::function<void()>& check_now) {
  const Palette& p = palette_for(ui.dark());
  gui::MenuItemLook look = menu_item_look(p);
  SettingsChoice choice;
  ui.set_spacing_y(2);
  // Takes no height and only sets the width: at least 190, so the menu does not shrink to its
  // longest label.
  ui.allocate({std::max(190.0f, ui.available_size().x), 0});
  // Shared by both groups of items, and read only right after a group reports a click.
  std::optional<std::string> chosen;
  auto separator = [&] {
    ui.add_space(3);
    gui::separator(ui, {1, p.border});
    ui.add_space(3);
  };

  section_label(ui, t[txt::kLanguage], p);
  if (choice_items(ui, v.settings->language,
                   {{{t[txt::kSameSystem], std::nullopt}, {"Español", "es"}, {"English", "en"}}}, p,
                   chosen))
    choice = {SettingsChoice::Language, chosen};
  separator();
  section_label(ui, t[txt::kAppearance], p);
  if (choice_items(ui, v.settings->look,
                   {{{t[txt::kSameSystem], std::nullopt},
                     {t[txt::kLight], "claro"},
                     {t[txt::kDark], "oscuro"}}},
                   p, chosen))
    choice = {SettingsChoice::Look, chosen};

  // A mock-up leaves out the whole section about this computer, with its updates, access and
  // installation items.
  if (!v.mock_up) {
    separator();
    section_label(ui, t[txt::kThisComputer], p);
    if (v.enrolment) {
      gui::Frame f;
      f.inner = {6, 6, 2, 2};
      ui.frame(f, false, [&](gui::Ui& in) {
        in.set_spacing_y(0);
        in.label(styled_text(t[txt::kUnattendedAccess], 13, Weight::Semibold, p.text));
        // The group is optional, and without one the separating dot is left out too.
        std::string where = v.enrolment->group.empty()
                                ? v.enrolment->org_name
                                : v.enrolment->org_name + " · " + v.enrolment->group;
        in.label(styled_text_owned(std::move(where), 12, Weight::Regular, p.text_muted));
      });
    }
    if (v.installed && v.agent) updates_block(ui, news, t, check_now);
    // The item is drawn inside the condition, so short-circuiting also hides it: it appears only
    // when installed, with the agent and online. The same place offers removal when enrolled and
    // giving access when not.
    if (v.installed && v.agent && v.online &&
        gui::menu_item(
            ui,
            styled_text(
                t[v.enrolment ? txt::kRemoveUnattendedAccessItem : txt::kGiveUnattendedAccessItem],
                13, Weight::Regular, p.text),
            false, true, look)
            .clicked)
      choice = {v.enrolment ? SettingsChoice::RemoveAccess : SettingsChoice::GiveAccess, {}};
    // Work in progress wins over both other texts, and the item below is disabled meanwhile, so a
    // second request cannot start on top of the first.
    TextId install_text = v.install_busy ? txt::kOneMomentWindows
                          : v.installed  ? txt::kRemoveTarvix
                                         : txt::kInstallTarvix;
    gui::Response install =
        gui::menu_item(ui, styled_text(t[install_text], 13, Weight::Regular, p.text), false,
                       !v.install_busy, look);
    with_tooltip_text(ui, install, t[txt::kInstalledWhoeverHelps]);
    if (install.clicked) choice = {SettingsChoice::InstallOrRemove, {}};
  }

  separator();
  gui::Response licences = gui::menu_item(
      ui, styled_text(t[txt::kThirdPartyLicences], 13, Weight::Regular, p.text), false, true, look);
  with_tooltip_text(ui, licences, t[txt::kLibrariesTypefacesInside]);
  if (licences.clicked) choice = {SettingsChoice::Licences, {}};

  // Every choice closes the popup here, in one place, so a new item only has to fill in choice.
  if (choice.kind != SettingsChoice::None) ui.close_popup();
  return choice;
}

// The new value holds in memory even if saving fails, since the result of the save is dropped.
// What comes back is the language to use now, with the system's already resolved.
Language choose_language(Store& store, const std::optional<std::string>& value) {
  store.settings.language = value;
  (void)save_settings(store);
  return language_from_setting(value);
}

gui::ThemePreference choose_look(Store& store, const std::optional<std::string>& value) {
  store.settings.look = value;
  (void)save_settings(store);
  return look_from_setting(value);
}

// Nothing is shown to the user on failure: if the file cannot be written, the error is logged and
// there is no attempt to open it.
void open_licences(const std::filesystem::path& data_folder) {
  auto written = write_licences_file(data_folder);
  if (!written) {
    core::log_line(written.error());
    return;
  }
  std::error_code ec;
  std::filesystem::path whole = std::filesystem::absolute(*written, ec);
  // The absolute path is preferred, so that opening does not depend on the working folder; if it
  // cannot be worked out, the path is used as it was written.
  if (auto opened = gui::open_local_file(ec ? *written : whole); !opened)
    core::log_line(opened.error());
}

}  // namespace tarvix::desktop::ui
