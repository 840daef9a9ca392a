// The technician's known computers, as the "Recientes" and "Favoritos" tabs show them.
#include <optional>

#include <fmt/format.h>

#include "desktop/store.hpp"
#include "desktop/ui/home.hpp"
#include "desktop/ui/main_window.hpp"
#include "desktop/ui/widgets.hpp"
#include "proto/invitation.hpp"

namespace tarvix::desktop::ui {
namespace {

void flip_favourite(Store& store, std::uint32_t id) {
  for (Known& k : store.known) {
    if (k.id != id) continue;
    k.favourite = !k.favourite;
    (void)save_known_computers(store);
    return;
  }
}

}  // namespace

void known_computer_rows(gui::Ui& ui, std::span<const Known> rows, MainWindow& w,
                         std::uint64_t now_secs) {
  TextTable t = w.texts();
  const Palette& p = palette_for(ui.dark());
  std::optional<std::uint32_t> connect;
  ui.set_spacing_y(8);
  for (const Known& k : rows) {
    gui::Response row = ui.allocate_response({ui.available_size().x, 56}, gui::Sense::Click);
    if (!ui.is_visible(row.rect)) continue;
    ui.painter().rect(row.rect, 10, row.hovered ? p.surface : gui::Colour::transparent(),
                      {1, p.border});
    std::string title = k.name.empty() ? proto::format_device_id(k.id) : k.name;
    gui::Rect inner{{row.rect.min.x + 12, row.rect.min.y + 10},
                    {row.rect.max.x - 12, row.rect.max.y - 10}};
    gui::Ui in = ui.child(inner, gui::Layout::left_to_right(gui::Align::Center));
    in.set_spacing_x(12);
    gui::Rect tile = in.allocate({36, 36});
    in.painter().rect(tile, 8, row.hovered ? p.bg : p.surface);
    paint_svg_icon(in.painter(), tile.shrink(9), ICON_MONITOR, p.text_muted, 1.6f);
    in.set_spacing_x(8);
    ButtonSpec b;
    b.text = std::string(t[15]);
    b.height = 34;
    b.font_size = 13;
    b.kind = ButtonKind::AccentOutline;
    b.weight = Weight::Semibold;
    if (icon_text_button(in, b).clicked) connect = k.id;
    gui::Response star = in.allocate_response({34, 34}, gui::Sense::Click);
    if (star.hovered) in.painter().rect(star.rect, 8, p.hover);
    gui::Rect glyph = gui::Rect::from_center_size(star.rect.center(), {18, 18});
    if (k.favourite)
      paint_star_icon(in.painter(), glyph, p.focus, 1.6f);
    else
      paint_svg_icon(in.painter(), glyph, ICON_STAR, p.text_muted, 1.6f);
    std::string_view star_text = t[k.favourite ? 42 : 41];
    with_tooltip_text(in, star, star_text);
    gui::AccessEntry e;
    e.role = gui::AccessRole::Button;
    e.label = std::string(star_text);
    e.rect = star.rect;
    e.checked = k.favourite;
    in.access(std::move(e));
    if (star.clicked) flip_favourite(w.store, k.id);
    in.scope(gui::Layout::top_down(), [&](gui::Ui& col) {
      col.set_spacing_y(2);
      col.add_space(1);
      col.label(styled_text_owned(title, 14, Weight::Semibold, p.text));
      std::string detail = fmt::format(
          "{} · {}", proto::format_device_id(k.id),
          format_last_seen(t, static_cast<std::int64_t>(k.last), static_cast<std::int64_t>(now_secs),
                           w.utc_offset_secs));
      col.label(styled_text_owned(std::move(detail), 12, Weight::Regular, p.text_muted));
    });
    if (row.double_clicked) connect = k.id;
  }
  if (connect) connect_to_number(w, *connect);
}

}  // namespace tarvix::desktop::ui
