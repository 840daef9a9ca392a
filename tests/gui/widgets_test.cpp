/*
 * Calls the window's layout and look helpers directly with fixed values and compares what they
 * return, from button sizes and cut texts to tab order and the close decision. Most tests walk a
 * table of cases with EXPECT, so a wrong row is reported and the remaining rows still run. The
 * tests are independent of each other. The one on the system language changes the environment of
 * the whole process, so it saves the variables first and puts them back at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/gui/focus.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/main_window.hpp"
#include "desktop/ui/panel_pieces.hpp"
#include "desktop/ui/widgets.hpp"
#include "desktop/window_start.hpp"

namespace tarvix::desktop::ui {
namespace {

using gui::Colour;

// The width is the text plus the padding on both sides, plus the icon and its gap if there is one.
// A padding of 0 means the kind's own, and a width of 0 means the content decides.
TEST(Buttons, SizeFollowsContentPaddingAndHeight) {
  struct Case {
    ButtonSetup setup;
    float text_width;
    gui::Vec2 size;
  };
  ButtonSetup icon_only{Icon(ICON_GEAR),   "Ajustes",       36,   0,   14, 0,
                       ButtonKind::Ghost, Weight::Regular, true, true};
  ButtonSetup ghost{std::nullopt,      "Más",           36,   0,    13, 0,
                   ButtonKind::Ghost, Weight::Regular, true, false};
  // From here each setup copies an earlier one and changes a single field, so a failing row points
  // at the rule for that field.
  ButtonSetup primary = ghost;
  primary.kind = ButtonKind::Primary;
  ButtonSetup padded = primary;
  // Replaces the 14 of the primary kind: 30 + 2 * 18 = 66.
  padded.padding = 18;
  ButtonSetup fixed = primary;
  fixed.width = 150;
  ButtonSetup with_icon{Icon(ICON_COPY),     "Copiar",       32,   0,    13, 0,
                       ButtonKind::Outline, Weight::Medium, true, false};
  ButtonSetup short_text = primary;
  // With a text 2 wide the content asks for only 2 + 2 * 14 = 30, so the height of 34 becomes the
  // width.
  short_text.height = 34;
  const Case cases[] = {
      {icon_only, 50, {36, 36}},  // the text is only a tooltip: a square of the height
      {ghost, 30, {52, 36}},      // 11 on each side
      {primary, 30, {58, 36}},    // 14 on each side
      {padded, 30, {66, 36}},
      {fixed, 30, {150, 36}},
      {with_icon, 40, {2 * 14 + 17 + 7 + 40, 32}},  // icon of font size + 4, 7 to the text
      {short_text, 2, {34, 34}},                    // never narrower than high
  };
  for (const Case& c : cases) EXPECT_EQ(button_size(c.setup, c.text_width), c.size) << c.setup.text;
}

TEST(Buttons, CornersAndLooks) {
  // The larger corner starts exactly at a height of 44; just below it the smaller one still
  // applies.
  EXPECT_EQ(button_radius(44), 9);
  EXPECT_EQ(button_radius(43.9f), 8);
  const Palette& light = kLightPalette;
  // A disabled button has no colours of its own: its normal fill is faded, here to an alpha of 115
  // out of 255, about 45 %.
  EXPECT_EQ(button_look(ButtonKind::Primary, light).fill.faded(kDisabledOpacity),
            (Colour{0, 58, 57, 115}));
  EXPECT_EQ(button_look(ButtonKind::Outline, light).outline.colour, light.border_strong);
  EXPECT_TRUE(button_look(ButtonKind::Outline, light).fill.is_transparent());
  EXPECT_EQ(button_look(ButtonKind::Outline, light).icon, light.text_muted);
  EXPECT_EQ(button_look(ButtonKind::Danger, kDarkPalette).text, Colour::rgb(255, 255, 255));
  EXPECT_EQ(button_look(ButtonKind::AccentOutline, kDarkPalette).fill_hovered,
            kDarkPalette.accent_soft);
  // The same 11 that makes the ghost button above 30 + 22 = 52 wide.
  EXPECT_EQ(button_look(ButtonKind::Ghost, light).padding, 11);
}

TEST(LongTexts, EndInAnEllipsisCutAtWholeCharacters) {
  // Every character one point wide, the ellipsis too.
  auto measure = [](std::string_view s) {
    float w = 0;
    // UTF-8 continuation bytes (10xxxxxx) add nothing, so "ñ" or an emoji counts as one character
    // however many bytes it takes.
    for (unsigned char c : s) w += (c & 0xC0) != 0x80 ? 1.0f : 0.0f;
    return w;
  };
  struct Case {
    const char* text;
    float width;
    const char* shown;
    bool cut;
  };
  // The ellipsis takes its share of the width: "José PeñWW" is 10 wide, so at 9 it keeps 8
  // characters and the ellipsis, while at 10 it fits whole. When there is no room for a character,
  // even at width 0, the ellipsis is still shown.
  const Case cases[] = {
      {"José PeñWW", 9, "José Peñ…", true},
      {"José PeñWW", 8, "José Pe…", true},
      {"José PeñWW", 10, "José PeñWW", false},
      {"ñññ", 2, "ñ…", true},
      {"жук", 1, "…", true},
      {"😀😀😀", 2, "😀…", true},
      {"abc", 0, "…", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fit_with_ellipsis(c.text, c.width, measure), std::pair(std::string(c.shown), c.cut))
        << c.text << " in " << c.width;
}

TEST(Keyboard, TabGoesThroughTheStopsInReadingOrder) {
  using gui::FocusStop;
  using gui::Rect;
  // A row laid out from the right (its right button drawn first), then a tall field beside a
  // small button, then a column of its own lower down, then one higher up in another column.
  std::vector<FocusStop> drawn{
      {1, Rect{{300, 10}, {340, 40}}},    // row 1, right
      {2, Rect{{10, 10}, {200, 40}}},     // row 1, left
      {4, Rect{{10, 100}, {200, 148}}},   // row 2, a tall field
      {5, Rect{{210, 110}, {260, 130}}},  // row 2, a small button
      {3, Rect{{10, 500}, {90, 530}}},    // below
      {6, Rect{{400, 60}, {480, 90}}},    // the next column's first
  };
  std::vector<unsigned> order;
  for (const FocusStop& s : gui::reading_order(drawn)) order.push_back(s.id);
  // Stops 4 and 5 overlap in height, so they share a row and go left to right although their tops
  // differ. Stop 6 starts at 60, above stop 4, yet comes last: sorting by the top edge alone would
  // put it right after the first row.
  EXPECT_EQ(order, (std::vector<unsigned>{2, 1, 4, 5, 3, 6}));
  auto stops = gui::reading_order(drawn);
  struct Case {
    unsigned from;
    int steps;
    unsigned to;
  };
  // Steps wrap at both ends: 6 goes on to 2, and 2 goes back to 6. From 0 (no focus), forward
  // gives the first stop and backward the last; an id that is not in the list, such as 77, also
  // starts at the first.
  const Case cases[] = {{2, 1, 1}, {1, 1, 4}, {6, 1, 2}, {2, -1, 6},
                        {0, 1, 2}, {0, -1, 6}, {77, 1, 2}, {4, -1, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(gui::stop_after(stops, c.from, c.steps), c.to) << c.from << " " << c.steps;
  // With no stops the answer is 0, the id that stands for no focus.
  EXPECT_EQ(gui::stop_after({}, 1, 1), 0u);
}

TEST(Avatars, Initials) {
  // A single word gives its first two letters, several give those of the first and last word
  // ("sala de espera" is SE), and a blank name gives "?". Extra spaces don't count, and capitals
  // must work beyond ASCII.
  const std::pair<const char*, const char*> cases[] = {
      {"", "?"},       {"   ", "?"},        {"equipo", "EQ"}, {"sala de espera", "SE"},
      {"ñandú", "ÑA"}, {"Ana López", "AL"}, {"x", "X"},       {" óscar  pérez ", "ÓP"},
      {"élan", "ÉL"},  {"łódź", "ŁÓ"},      {"жук", "ЖУ"},    {"straße", "ST"}};
  for (auto [name, want] : cases) EXPECT_EQ(initials(name), want) << name;
}

TEST(Palette, ThemesAndTextSizes) {
  EXPECT_EQ(kLightPalette.bg, Colour::rgb(255, 255, 255));
  EXPECT_EQ(kDarkPalette.bg, Colour::rgb(22, 25, 28));
  EXPECT_EQ(kLightPalette.text, Colour::rgb(29, 35, 39));
  EXPECT_EQ(kDarkPalette.text, Colour::rgb(232, 236, 237));
  // The brand colour is shared by both themes; the accent is not.
  EXPECT_EQ(kLightPalette.brand, kDarkPalette.brand);
  EXPECT_NE(kLightPalette.accent, kDarkPalette.accent);
  gui::Style style = gui::Style::defaults(gui::Theme::Dark);
  apply_palette(style, kDarkPalette);
  EXPECT_EQ(style.window_fill, kDarkPalette.bg);
  EXPECT_EQ(style.text.small, 13);
  EXPECT_EQ(style.text.body, 14);
  EXPECT_EQ(style.text.heading, 19);
  EXPECT_EQ(style.item_spacing, (gui::Vec2{8, 8}));
  EXPECT_EQ(style.inactive.corner_radius, 7);
  EXPECT_EQ(style.selection_stroke.colour, kDarkPalette.accent_text);
}

TEST(Fonts, WeightsNameTheirFamilies) {
  // Regular text uses the default family, whose name is empty.
  EXPECT_EQ(font_id(13, Weight::Regular).family, "");
  EXPECT_EQ(font_id(13, Weight::Medium).family, "medium");
  EXPECT_EQ(font_id(13, Weight::Semibold).family, "semibold");
  EXPECT_EQ(font_id(21, Weight::Bold).family, "bold");
  EXPECT_EQ(font_id(12.5f, Weight::Bold).size, 12.5f);
  auto run = styled_text("Hola", 15, Weight::Medium, kLightPalette.text);
  EXPECT_EQ(run.text, "Hola");
  EXPECT_EQ(run.font.family, "medium");
  const auto& inter = inter_font();
  ASSERT_EQ(inter.instances.size(), 4u);
  // The size floor catches an instance that came out empty or cut short.
  for (auto& [weight, bytes] : inter.instances) EXPECT_GT(bytes.size(), 40000u) << weight;
}

TEST(Frame, SecondaryViewports) {
  auto tech = technicians_viewport("Sesión en curso", nullptr, 6, 2, gui::Vec2{1920, 1080});
  EXPECT_EQ(tech.inner_size, (gui::Vec2{340, 498}));
  // Placed from the bottom right corner of the screen, 24 in from the side and 110 up: (1556,
  // 472).
  EXPECT_EQ(tech.position, (gui::Vec2{1920 - 340 - 24, 1080 - 498 - 110}));
  EXPECT_FALSE(tech.close_button);
  EXPECT_TRUE(tech.minimize_button);
  EXPECT_FALSE(tech.active);
  EXPECT_EQ(tech.title, "Tarvix · Sesión en curso");
  EXPECT_EQ(sign_in_viewport("Iniciar sesión", nullptr, false).inner_size.y, 560);
  EXPECT_EQ(sign_in_viewport("Iniciar sesión", nullptr, true).inner_size.y, 720);
  auto request = request_viewport("Petición de conexión", nullptr, gui::Vec2{1280, 800});
  EXPECT_EQ(request.position, (gui::Vec2{400, 200}));
  EXPECT_TRUE(request.always_on_top);
  // Without a screen size no position can be worked out, so it is left unset.
  EXPECT_FALSE(request_viewport("x", nullptr, std::nullopt).position);
  EXPECT_NE(sign_in_viewport_id(), request_viewport_id());
  EXPECT_NE(request_viewport_id(), technicians_viewport_id());
  // A session's id must be the same on every call for one number and differ for another.
  EXPECT_EQ(session_viewport_of(7), session_viewport_of(7));
  EXPECT_NE(session_viewport_of(7), session_viewport_of(8));
}

// The third flag alone hides the window. Either of the first two minimises it instead, the second
// even when the third is set, and with none set the window really closes.
TEST(Frame, CloseRequest) {
  EXPECT_EQ(main_close_outcome(false, false, true), CloseOutcome::Hide);
  EXPECT_EQ(main_close_outcome(false, true, true), CloseOutcome::Minimize);
  EXPECT_EQ(main_close_outcome(true, false, false), CloseOutcome::Minimize);
  EXPECT_EQ(main_close_outcome(false, false, false), CloseOutcome::Close);
}

TEST(WindowStart, SystemLanguage) {
  const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  // Copies, because setenv and unsetenv may invalidate what getenv returned. An unset variable is
  // kept apart from an empty one, so each can be restored as it was.
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    bool english;
  };
  // LANGUAGE goes before LANG and its first entry decides, so "es:en" is not English even with an
  // English LANG; an empty LANGUAGE is passed over. LC_ALL also beats LANG, case is ignored, and
  // with nothing set the answer is not English.
  const Case cases[] = {{{}, false},
                        {{{"LANG", "en_GB.UTF-8"}}, true},
                        {{{"LANG", "es_ES.UTF-8"}}, false},
                        {{{"LANG", "EN_US"}}, true},
                        {{{"LANGUAGE", "es:en"}, {"LANG", "en_US.UTF-8"}}, false},
                        {{{"LC_ALL", "en_US.UTF-8"}, {"LANG", "es_ES.UTF-8"}}, true},
                        {{{"LANGUAGE", ""}, {"LANG", "en_US.UTF-8"}}, true}};
  for (const Case& c : cases) {
    // Clears what the machine or the previous row left, so only this row's variables count.
    for (const char* n : names) unsetenv(n);
    for (auto [n, v] : c.env) setenv(n, v, 1);
    EXPECT_EQ(system_language_is_english(), c.english)
        << (c.env.empty() ? "" : c.env.front().second);
  }
  // Reached even after a failed row, since the loop above uses EXPECT and not ASSERT.
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (saved[i])
      setenv(names[i], saved[i]->c_str(), 1);
    else
      unsetenv(names[i]);
  }
}

}  // namespace
}  // namespace tarvix::desktop::ui
