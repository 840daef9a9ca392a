// The files panel: this computer and the remote one side by side, a file marked on either
// side sent to the other, and the transfer list under them. Every listing, offer and fetch is
// a command to the viewer session; everything shown is the session's, copied once a frame.
#include <fmt/format.h>

#include <GLFW/glfw3.h>

#include <cstdlib>

#include "desktop/gui/overlay.hpp"
#include "desktop/ui/brand.hpp"
#include "desktop/ui/code_texts.hpp"
#include "desktop/ui/panel_pieces.hpp"
#include "desktop/ui/session/session_parts.hpp"
#include "desktop/ui/widgets.hpp"

namespace tarvix::desktop::ui {

namespace cv = core::viewer;
namespace files = core::files;

namespace {

// The user's own folder, where the local side starts; empty (the roots) when it is unknown.
std::string profile_folder() {
  // USERPROFILE wins over HOME, and a variable that is set but empty is passed over like a missing
  // one.
  for (const char* name : {"USERPROFILE", "HOME"})
    if (const char* v = std::getenv(name); v && *v) return v;
  return {};
}

// Everything the panel draws is taken here under the session's mutex, so the drawing that follows
// runs without holding it.
void copy_panel_state(FilesPanel& panel, const cv::ViewerHandle& viewer) {
  std::lock_guard lock(viewer.state->mutex);
  const cv::ViewerState& st = viewer.state->state;
  auto copy_listing = [](std::optional<files::FolderListing>& mine,
                         const std::optional<files::FolderListing>& theirs) {
    // A listing can be long, so it is copied only when its request number differs from the one
    // held. While the session has none, the panel keeps its last one, and the old rows stay on
    // screen until an answer replaces them.
    if (theirs && (!mine || mine->request != theirs->request)) mine = theirs;
  };
  copy_listing(panel.local_listing, st.local_listing);
  copy_listing(panel.remote_listing, st.remote_listing);
  panel.local_pending = st.local_listing_pending;
  panel.remote_pending = st.remote_listing_pending;
  // Cleared first, so a folder the session no longer reports does not linger in the note under the
  // remote list.
  panel.received_folder.reset();
  if (st.files_folder) panel.received_folder = st.files_folder->string();
  panel.transfers = st.transfers;
}

constexpr auto kDoubleClick = std::chrono::milliseconds(500);

// One column's view into the FilesPanel, built anew for each drawing. It owns nothing: the
// pointers and the reference lead to the panel's fields and must not outlive it. Both columns are
// given the same last_click.
struct Side {
  bool remote = false;
  std::optional<files::FolderListing>* listing;
  bool pending = false;
  std::optional<proto::DirEntry>* selection;
  std::optional<std::pair<std::string, Instant>>& last_click;
};

// The direction follows from the side: a remote entry is fetched with Get, a local one is offered
// by its path. The selection is cleared last, so an entry passed in must not be the selection
// itself if the caller still needs it afterwards.
void act_on(const Side& side, const proto::DirEntry& entry, const cv::ViewerHandle& viewer) {
  if (side.remote)
    cv::send_file_command(viewer, cv::file_command::Get{entry.path, entry.name, entry.size});
  else
    cv::send_file_command(viewer, cv::file_command::Offer{std::filesystem::path(entry.path)});
  side.selection->reset();
}

// Only sends the request. The rows change in a later frame, when copy_panel_state finds a listing
// with a new request number.
void browse(const Side& side, std::string path, const cv::ViewerHandle& viewer) {
  cv::send_file_command(viewer, cv::file_command::List{std::move(path), side.remote});
}

void entry_row(gui::Ui& list, const Side& side, const files::FolderListing& listing,
               const proto::DirEntry& entry, const SessionPalette& c, TextTable texts,
               const cv::ViewerHandle& viewer) {
  // The space is taken before the visibility test, so rows out of view still count towards the
  // height of the scrolled content.
  gui::Rect rect = list.allocate({list.available_size().x, 28});
  if (!list.is_visible(rect)) return;  // only the rows in view are drawn
  gui::Response r = list.interact(rect, list.next_id(), gui::Sense::Click);
  // Matched by path and not by position, so the mark stays on its file when the listing is
  // replaced by one in another order.
  bool selected = *side.selection && (*side.selection)->path == entry.path;
  const gui::Painter& painter = list.painter();
  if (selected)
    painter.rect(rect, 6, c[pal::kAccentFill]);
  else if (r.hovered)
    painter.rect(rect, 6, c[pal::kHover]);
  // Inside the row: the list clips what lies beyond its edges.
  if (r.has_focus)
    painter.rect(rect, 6, gui::Colour::transparent(), {1.5f, c[pal::kAccent]},
                 gui::StrokeKind::Inside);
  gui::Rect icon = gui::Rect::from_center_size({rect.min.x + 16, rect.center().y}, {16, 16});
  if (entry.dir)
    paint_svg_icon(painter, icon, ICON_FOLDER, c[pal::kAccentText], 1.5f);
  else
    paint_svg_icon(painter, icon, ICON_FILE, c[pal::kWeak], 1.5f);
  float label_end = rect.max.x - 10;
  if (!entry.dir) {
    // The size is drawn before the name because its measured left edge limits the name. With the
    // row ending at 400 and a size 50 wide, the size spans 340 to 390 and the name is clipped at
    // 330. A folder has no size, so its name may run to 390.
    gui::Rect size = painter.text(
        {rect.max.x - 10, rect.center().y}, {gui::Align::Max, gui::Align::Center},
        format_transfer_size(entry.size, texts), font_id(12, Weight::Regular), c[pal::kWeak]);
    label_end = size.min.x - 10;
  }
  // In the list of roots, whose own path is empty, an entry is shown by its full path.
  const std::string& label = listing.path.empty() ? entry.path : entry.name;
  painter.with_clip({{rect.min.x, rect.min.y}, {label_end, rect.max.y}})
      .text({rect.min.x + 32, rect.center().y}, {gui::Align::Min, gui::Align::Center}, label,
            font_id(13, Weight::Regular), c[pal::kText]);
  gui::AccessEntry e = button_entry(label, r);
  e.checked = selected;
  list.access(std::move(e));
  // Enter on the focused row does what a click does, as Space does.
  bool entered = r.has_focus && gui::key_pressed(gui::Key::Enter);
  if (!r.clicked && !entered) return;
  // A folder opens at a single click and touches neither the selection nor the double click
  // record.
  if (entry.dir) {
    browse(side, entry.path, viewer);
    return;
  }
  // Clicks are counted at their release, so that the second one of a double click neither
  // selects the file again nor acts twice.
  Instant now = Clock::now();
  // The side is part of the key because both columns share last_click: the same path clicked on
  // one computer and then on the other must not pass for a double click.
  std::string key = fmt::format("{}:{}", side.remote ? "r" : "l", entry.path);
  // A second click 300 ms after the first sends the file; one after exactly 500 ms only selects it
  // again. Enter takes the same path, so two quick presses also send.
  if (side.last_click && side.last_click->first == key &&
      now - side.last_click->second < kDoubleClick) {
    // Forgotten at once, so a third quick click starts a new pair instead of sending the file
    // twice.
    side.last_click.reset();
    act_on(side, entry, viewer);
  } else {
    *side.selection = entry;
    side.last_click = std::pair{key, now};
  }
}

void side_column(gui::Ui& col, const Side& side, std::string_view title, const SessionPalette& c,
                 TextTable texts, const std::optional<std::string>& received,
                 const cv::ViewerHandle& viewer) {
  const Palette& p = palette_for(col.dark());
  col.set_spacing_y(0);
  col.label(styled_text(title, 14, Weight::Semibold, c[pal::kText]));
  col.add_space(6);
  const std::optional<files::FolderListing>& listing = *side.listing;
  list_row(col, {col.available_size().x, 30}, gui::Layout::left_to_right(gui::Align::Center),
           [&](gui::Ui& nav) {
             nav.set_spacing_x(6);
             // Until the first listing arrives, and at the roots, there is no parent; the test
             // also guards the dereference below.
             bool has_parent = listing && listing->parent;
             if (folder_up_button(nav, has_parent, texts[txt::kUpFolderAbove]).clicked &&
                 has_parent)
               browse(side, *listing->parent, viewer);
             std::string path = listing && !listing->path.empty() ? listing->path
                                                                  : std::string(texts[txt::kStart]);
             nav.label(styled_text_owned(std::move(path), 12, Weight::Regular, c[pal::kWeak]));
             if (side.pending) nav.spinner(14, c[pal::kAccent]);
           });
  col.add_space(6);
  // The 80 points kept free hold what follows the list: 8 of space, the button's 36, 6 more, and
  // 30 for the note. With 300 left the list gets 220; with 100 left it still gets 60.
  float height = std::max(col.available_size().y - 80, 60.0f);
  col.sized_scope({col.available_size().x, height}, gui::Layout::top_down(), [&](gui::Ui& box) {
    gui::Frame frame;
    frame.fill = c[pal::kSubtle];
    frame.radius = 10;
    frame.inner = gui::Margins::same(4);
    box.frame(frame, true, [&](gui::Ui& inner) {
      // The order matters: no answer yet shows a spinner, then an error hides any entries, and
      // only then is an empty folder told apart from rows. An empty list marked as having more is
      // not called empty, so that its closing line is still shown.
      if (!listing) {
        gui::Ui centre = inner.child(inner.max_rect(), gui::Layout::top_down(gui::Align::Center));
        centre.add_space(std::max(inner.max_rect().height() / 2 - 10, 0.0f));
        listing_spinner(centre, p);
      } else if (!listing->error.empty()) {
        inner.label(styled_text_owned(file_error_text(texts, listing->error), 13, Weight::Regular,
                                      c[pal::kDanger]),
                    true);
      } else if (listing->entries.empty() && !listing->more) {
        inner.label(styled_text(texts[txt::kEmptyFolder], 13, Weight::Regular, c[pal::kWeak]));
      } else {
        // The two lists are drawn in the same frame and need different ids.
        inner.scroll_area(gui::id_of_name(side.remote ? "carpeta-remota" : "carpeta"), 0,
                          [&](gui::Ui& rows) {
                            for (const proto::DirEntry& entry : listing->entries)
                              entry_row(rows, side, *listing, entry, c, texts, viewer);
                            // The closing line takes a row of the same 28 points and is announced
                            // to accessibility by the rectangle its text really covers.
                            if (listing->more) {
                              gui::Rect extra = rows.allocate({rows.available_size().x, 28});
                              gui::AccessEntry more;
                              more.label = std::string(texts[txt::kThereMoreThan]);
                              more.rect = rows.painter().text(
                                  {extra.min.x + 10, extra.center().y},
                                  {gui::Align::Min, gui::Align::Center}, texts[txt::kThereMoreThan],
                                  font_id(12, Weight::Regular), c[pal::kWeak]);
                              rows.access(std::move(more));
                            }
                          });
      }
    });
  });
  col.add_space(8);
  ButtonSetup setup;
  setup.icon = side.remote ? Icon(ICON_ARROW_LEFT) : Icon(ICON_ARROW_RIGHT);
  setup.text = std::string(texts[side.remote ? txt::kBringThisComputer : txt::kSendComputer]);
  setup.height = 36;
  setup.width = col.available_size().x;
  setup.font_size = 13;
  setup.enabled = side.selection->has_value();
  if (icon_text_button(col, setup).clicked && *side.selection) {
    // Copied, because act_on resets the selection and would otherwise destroy the entry it was
    // given.
    proto::DirEntry chosen = **side.selection;
    act_on(side, chosen, viewer);
  }
  col.add_space(6);
  // The local column shows a fixed text. The remote one names the folder for received files once
  // the session reports it, and until then shows another text.
  std::string note = !side.remote ? std::string(texts[txt::kSavedDownloadsTarvix])
                     : received   ? fill_placeholders(texts[txt::kSaved], "{}", *received)
                                  : std::string(texts[txt::kThisComputerDoes]);
  col.label(styled_text_owned(std::move(note), 11.5f, Weight::Regular, c[pal::kWeak]), true);
}

}  // namespace

gui::ViewportSetup files_viewport(TextTable texts, std::string_view name,
                                 std::shared_ptr<const gui::Picture> icon) {
  gui::ViewportSetup setup;
  setup.title = fmt::format("{} · {}", texts[txt::kFiles], name);
  setup.app_id = "tarvix";
  setup.icon = std::move(icon);
  setup.inner_size = {920, 620};
  setup.min_inner_size = gui::Vec2{700, 460};
  return setup;
}

// Draws one frame of the panel and returns true only in the frame that closes it, when nothing is
// drawn. The state is copied first, so the whole frame shows one moment of the session.
bool files_panel(FilesPanel& panel, gui::Ui& area, gui::Context& context, TextTable texts,
                 const cv::ViewerHandle& viewer, const std::string& remote_title,
                 const std::shared_ptr<PhotoRequest>& photo) {
  const SessionPalette& c = session_palette(context.dark());
  gui::Id vp = context.current_viewport();
  copy_panel_state(panel, viewer);
  if (!panel.first_shown) {
    panel.first_shown = true;
    // Each opening asks for both starting folders: the user's own here, and the empty path,
    // meaning the roots, on the remote computer.
    cv::send_file_command(viewer, cv::file_command::List{profile_folder(), false});
    cv::send_file_command(viewer, cv::file_command::List{"", true});
  }
  bool escape = false;
  // A withheld Escape was swallowed by the keyboard grab and belongs to the remote computer, so it
  // must not close the panel.
  for (const gui::FrameEvent& e : context.frame_events(vp))
    if (e.kind == gui::FrameEvent::Kind::Key && e.pressed && !e.withheld &&
        e.key == GLFW_KEY_ESCAPE)
      escape = true;
  if (context.close_requested(vp) || escape) {
    // Cleared so that the next opening asks for fresh listings. The window is hidden, and the old
    // listings and selections stay in the panel.
    panel.first_shown = false;
    panel.open = false;
    panel.bring_to_front = false;
    context.send_command(vp, gui::ViewportCommand::visible(false));
    return true;
  }

  gui::PanelSetup bottom;
  bottom.side = gui::Side::Bottom;
  bottom.exact_size = 190;
  bottom.frame.inner = {16, 16, 10, 14};
  bottom.frame.fill = c[pal::kSurface];
  gui::Rect r = area.panel(gui::id_of_name("transferencias"), bottom, [&](gui::Ui& ui) {
    transfers_area(ui, panel.transfers, panel.received_folder, c, texts, viewer);
  });
  // Half a point inside the panel, a line one point wide covers exactly its first point.
  area.painter().line({r.min.x, r.min.y + 0.5f}, {r.max.x, r.min.y + 0.5f}, {1, c[pal::kLine]});

  gui::Frame central;
  central.inner = {16, 16, 14, 12};
  central.fill = c[pal::kSurface];
  area.frame(central, true, [&](gui::Ui& inner) {
    inner.set_spacing_x(14);
    inner.columns(2, [&](std::span<gui::Ui> cols) {
      // The fields are given by position: side, listing, pending mark, selection and the shared
      // click record.
      side_column(cols[0],
                  Side{false, &panel.local_listing, panel.local_pending, &panel.local_selection,
                       panel.last_click},
                  texts[txt::kFilesThisComputer], c, texts, panel.received_folder, viewer);
      side_column(cols[1],
                  Side{true, &panel.remote_listing, panel.remote_pending, &panel.remote_selection,
                       panel.last_click},
                  remote_title, c, texts, panel.received_folder, viewer);
    });
  });
  repaint_until_deadline(photo, context, PhotoTarget::Files);
  return false;
}

}  // namespace tarvix::desktop::ui
