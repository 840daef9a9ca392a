// The technician's known computers, as the "Recientes" and "Favoritos" tabs show them.
#include <optional>

#include <fmt/format.h>

#include "desktop/store.hpp"
#include "desktop/ui/home.hpp"
#include "desktop/ui/main_window.hpp"
#include "desktop/ui/panel_pieces.hpp"
#include "desktop/ui/widgets.hpp"
#include "proto/invitation.hpp"

namespace tarvix::desktop::ui {
namespace {

// Turns the mark over for the first entry with this id and saves the list; an id that is not in
// the list changes nothing and saves nothing.
void flip_favourite(Store& store, std::uint32_t id) {
  for (Known& k : store.known) {
    if (k.id != id) continue;
    k.favourite = !k.favourite;
    (void)save_known_computers(store);
    return;
  }
}

}  // namespace

// Draws one row for each computer and acts on its clicks in the same frame. Favourites and names
// change while the rows are drawn, but connecting and forgetting are only noted in the two
// optionals and carried out after the loop, so that no entry is removed from the store while the
// list is being walked.
void known_computer_rows(gui::Ui& ui, std::span<const Known> rows, MainWindow& w,
                         std::uint64_t now_secs) {
  TextTable t = w.texts();
  const Palette& p = palette_for(ui.dark());
  std::optional<std::uint32_t> connect;
  std::optional<std::uint32_t> forget;
  ui.set_spacing_y(8);
  for (const Known& k : rows) {
    // The row's own clicks are taken after its buttons, which come first where they lie.
    gui::Rect rect = ui.allocate({ui.available_size().x, 56});
    // The space is allocated first, so rows out of view still count towards the height of the
    // list. Their buttons, name field and menu are not run in this frame.
    if (!ui.is_visible(rect)) continue;
    gui::Response row;
    row.rect = rect;
    // Worked out from the pointer's position alone, so the row stays lit while the pointer is over
    // its buttons. The clip test keeps out a pointer lying on a part of the row that is cut off.
    row.hovered = rect.contains(ui.pointer()) && ui.painter().clip_rect().contains(ui.pointer());
    ui.painter().rect(row.rect, 10, row.hovered ? p.surface : gui::Colour::transparent(),
                      {1, p.border});
    // A computer without a name goes by its formatted number.
    std::string title = k.name.empty() ? proto::format_device_id(k.id) : k.name;
    // The row is 56 high, and 10 off above and below leaves 36, the height of the icon tile.
    gui::Rect inner{{row.rect.min.x + 12, row.rect.min.y + 10},
                    {row.rect.max.x - 12, row.rect.max.y - 10}};
    gui::Ui in = ui.child(inner, gui::Layout::left_to_right(gui::Align::Center));
    in.set_spacing_x(12);
    gui::Rect tile = in.allocate({36, 36});
    in.painter().rect(tile, 8, row.hovered ? p.bg : p.surface);
    paint_svg_icon(in.painter(), tile.shrink(9), ICON_MONITOR, p.text_muted, 1.6f);
    in.set_spacing_x(8);
    ButtonSetup b;
    b.text = std::string(t[txt::kConnect]);
    b.height = 34;
    b.font_size = 13;
    b.kind = ButtonKind::AccentOutline;
    b.weight = Weight::Semibold;
    if (icon_text_button(in, b).clicked) connect = k.id;
    gui::Response star = in.allocate_response({34, 34}, gui::Sense::Click);
    if (star.hovered) in.painter().rect(star.rect, 8, p.hover);
    if (star.has_focus) focus_ring(in.painter(), star.rect, p);
    gui::Rect glyph = gui::Rect::from_center_size(star.rect.center(), {18, 18});
    if (k.favourite)
      paint_star_icon(in.painter(), glyph, p.focus, 1.6f);
    else
      paint_svg_icon(in.painter(), glyph, ICON_STAR, p.text_muted, 1.6f);
    std::string_view star_text = t[k.favourite ? txt::kRemoveFavourites : txt::kAddFavourites];
    with_tooltip_text(in, star, star_text);
    // The star is painted by hand, so its name and its checked state have to be given to the
    // accessibility tree here.
    gui::AccessEntry e = button_entry(star_text, star);
    e.checked = k.favourite;
    in.access(std::move(e));
    if (star.clicked) {
      flip_favourite(w.store, k.id);
      ui.context().request_repaint();
    }
    in.scope(gui::Layout::top_down(), [&](gui::Ui& col) {
      col.set_spacing_y(2);
      col.add_space(1);
      if (w.renaming && w.renaming->id == k.id) {
        gui::TextEditSetup setup;
        setup.font = {14, "semibold"};
        setup.text_colour = p.text;
        setup.hint_colour = p.text_muted;
        setup.frame = true;
        // The focus is asked for in one frame only. Asking in each frame would take it back
        // whenever the person clicked elsewhere, and the edit could not end.
        setup.take_focus = w.renaming->focus;
        w.renaming->focus = false;
        gui::Rect at = col.allocate({col.available_size().x, 20});
        gui::Rect edit{{at.min.x + 4, at.min.y + 1}, {at.max.x - 4, at.max.y - 1}};
        gui::Response r = col.text_edit(edit, w.renaming->text, setup);
        // Losing the focus ends the edit: the text is saved unless the edit was cancelled. The
        // repaint brings the title back in place of the field.
        if (r.lost_focus) {
          col.context().request_repaint();
          if (!r.cancelled) (void)rename_known_computer(w.store, k.id, w.renaming->text);
          w.renaming.reset();
        }
      } else {
        fitted_label(col, title, 14, Weight::Semibold, p.text);
      }
      std::string detail =
          fmt::format("{} · {}", proto::format_device_id(k.id),
                      format_last_seen(t, static_cast<std::int64_t>(k.last),
                                       static_cast<std::int64_t>(now_secs), w.utc_offset_secs));
      fitted_label(col, detail, 12, Weight::Regular, p.text_muted);
    });
    // Covers the whole row: a double click connects, and a secondary click opens the menu where
    // the pointer is.
    gui::Response clicks = ui.interact(rect, ui.next_id(), gui::Sense::Pointer);
    if (clicks.double_clicked) connect = k.id;
    // The id comes from the computer's number and not from its place in the list, so an open menu
    // stays with its computer if the order changes.
    gui::Id menu = gui::id_of_name_and_number("menu-equipo", k.id);
    if (clicks.secondary_clicked) {
      ui.open_popup(menu, ui.pointer());
      ui.context().request_repaint();
    }
    gui::Frame frame;
    frame.fill = p.bg;
    frame.stroke = {1, p.border};
    frame.radius = 10;
    frame.inner = gui::Margins::same(6);
    ui.popup(menu, 180, frame, [&](gui::Ui& m) {
      m.set_spacing_y(2);
      auto item = [&](Icon icon, std::string_view text) {
        ButtonSetup b;
        b.icon = icon;
        b.text = std::string(text);
        b.height = 36;
        b.width = m.available_size().x;
        b.font_size = 13;
        b.kind = ButtonKind::Ghost;
        b.weight = Weight::Regular;
        bool clicked = icon_text_button(m, b).clicked;
        if (clicked) m.context().request_repaint();
        return clicked;
      };
      if (item(Icon(ICON_PENCIL), t[txt::kRename])) {
        // The edit starts from the stored name, which is empty for a computer shown by its number.
        // The flag makes the field take the focus when it is first drawn.
        w.renaming = Renaming{k.name, k.id, true};
        m.close_popup();
      }
      if (item(Icon(ICON_STAR), t[k.favourite ? txt::kRemoveFavourites : txt::kAddFavourites])) {
        flip_favourite(w.store, k.id);
        m.close_popup();
      }
      if (item(Icon(ICON_TRASH), t[txt::kRemoveList])) {
        forget = k.id;
        m.close_popup();
      }
    });
  }
  // If both were asked for in one frame, the entry is removed first and the connection starts
  // afterwards.
  if (forget) (void)forget_known_computer(w.store, *forget);
  if (connect) connect_to_number(w, *connect);
}

}  // namespace tarvix::desktop::ui
