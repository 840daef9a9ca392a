/*
 * Shows the "check for updates" item and, below it, a card with the latest news from the agent. A
 * click sends the request through the caller's check_now and sets the news to Checking; the
 * agent's answer comes back as an event that take_update_news() reads into the same optional, and
 * update_card() words it in the frame's language.
 */
#include "desktop/ui/updates_block.hpp"

#include "desktop/service/updates.hpp"
#include "proto/exhaustive.hpp"

namespace tarvix::desktop::ui {

// Picks the wording by the type of news held. It is built anew from the table each frame, so a
// language switch also changes a card already shown.
UpdateCard update_card(const UpdateNews& news, TextTable t) {
  return std::visit(
      [&](const auto& n) -> UpdateCard {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, update_news::Checking>) {
          return {std::string(t[txt::kChecking]), {}};
        } else if constexpr (std::is_same_v<N, update_news::UpToDate>) {
          // A channel other than "pruebas" is shown as the stable one.
          std::string_view channel = n.channel == "pruebas" ? t[txt::kTest] : t[txt::kStable];
          return {
              std::string(t[txt::kHaveLatestVersion]),
              fill_placeholders(t[txt::kTarvixChannel], {{"{v}", n.version}, {"{c}", channel}})};
        } else if constexpr (std::is_same_v<N, update_news::Downloading>) {
          return {fill_placeholders(t[txt::kThereNewVersion], "{v}", n.version),
                  std::string(t[txt::kBeingDownloadedChecked])};
        } else if constexpr (std::is_same_v<N, update_news::Ready>) {
          return {fill_placeholders(t[txt::kThereNewVersion], "{v}", n.version),
                  std::string(t[txt::kDownloadedCheckedGoes])};
        } else if constexpr (std::is_same_v<N, update_news::Failed>) {
          return {std::string(t[txt::kCouldNotCheck]),
                  fill_placeholders(t[txt::kChecksAgainItself], "{why}", n.why)};
        } else {
          // Depends on N, so it fails the build only when a kind of news has no branch above.
          static_assert(proto::always_false<N>);
        }
      },
      news);
}

void send_update_check(const service::ServiceLink& link) {
  link.send_to_agent(core::host::host_command::CheckUpdate{std::string(service::kUpdateArch)});
}

void take_update_news(std::optional<UpdateNews>& news,
                      const core::host::host_event::Updates& event) {
  // News that cannot be read leaves the previous news in place.
  if (auto read = from_json<UpdateNews>(event.news)) news = std::move(*read);
}

gui::MenuItemLook menu_item_look(const Palette& p) {
  gui::MenuItemLook look;
  look.hover_fill = p.hover;
  look.selected_fill = p.accent_soft;
  look.selected_stroke = {1, p.accent_text};
  return look;
}

void updates_block(gui::Ui& ui, std::optional<UpdateNews>& news, TextTable t,
                   const std::function<void()>& check_now) {
  const Palette& p = palette_for(ui.dark());
  bool checking = news && std::holds_alternative<update_news::Checking>(*news);
  // The item is disabled while a check is under way, so a second click cannot send another request
  // before other news arrives.
  if (gui::menu_item(ui, styled_text(t[txt::kCheckUpdates], 13, Weight::Regular, p.text), false,
                     !checking, menu_item_look(p))
          .clicked) {
    check_now();
    news = update_news::Checking{};
    // The item was drawn enabled in this frame: the next one shows it waiting.
    ui.context().request_repaint();
  }
  // Until there has been news or a click, the block is just the item.
  if (!news) return;
  UpdateCard card = update_card(*news, t);
  gui::Frame f;
  f.inner = {6, 6, 4, 4};
  ui.frame(f, false, [&](gui::Ui& in) {
    // The card's text wraps at 260 or at the space there is, whichever is less: 400 available
    // gives 260, 200 gives 200.
    gui::Rect avail = in.available_rect();
    gui::Ui narrow =
        in.child(gui::Rect{avail.min, {std::min(avail.max.x, avail.min.x + 260), avail.max.y}},
                 gui::Layout::top_down());
    narrow.set_spacing_y(2);
    narrow.label(styled_text(card.title, 13, Weight::Semibold, p.text), true);
    if (!card.detail.empty())
      narrow.label(styled_text(card.detail, 12, Weight::Regular, p.text_muted), true);
    // Moves the frame's own layout past the space the narrow child used.
    in.advance_past(narrow.min_rect());
  });
}

}  // namespace tarvix::desktop::ui
