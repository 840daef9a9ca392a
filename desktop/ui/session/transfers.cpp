// The transfer list at the bottom of the files panel, newest first, with sizes, progress,
// speed and a cancel button, and the sizes as the panel writes them.
#include <fmt/format.h>

#include <cmath>
#include <system_error>

#include "desktop/gui/browser.hpp"
#include "desktop/ui/brand.hpp"
#include "desktop/ui/code_texts.hpp"
#include "desktop/ui/session/session_parts.hpp"
#include "desktop/ui/widgets.hpp"

namespace tarvix::desktop::ui {

namespace cv = core::viewer;
namespace files = core::files;
using namespace std::chrono_literals;

// Units step by 1000, not 1024, and stop at GB, so larger sizes just get longer numbers. One
// decimal is kept below 10: 999 gives "999 B", 1500 gives "1.5 kB" and 12345678 gives "12 MB".
std::string format_transfer_size(std::uint64_t bytes, TextTable texts) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  double v = static_cast<double>(bytes) / 1000;
  const char* unit = "kB";
  if (v >= 1000) {
    v /= 1000;
    unit = "MB";
    if (v >= 1000) {
      v /= 1000;
      unit = "GB";
    }
  }
  std::string text = v < 10 ? fmt::format("{:.1f} {}", v, unit) : fmt::format("{:.0f} {}", v, unit);
  std::string_view separator = texts[txt::kDecimalSeparator];
  // The swap works byte by byte, so it is made only for a one-byte separator. The units hold no
  // full stop, so only the number can change: with a comma, "1.5 kB" becomes "1,5 kB".
  if (separator.size() == 1)
    for (char& ch : text)
      if (ch == '.') ch = separator[0];
  return text;
}

// The result is dropped on purpose of the signature: callers learn nothing about whether the
// folder opened. The toolbar's badge for a saved recording uses it too.
void open_folder_in_explorer(const std::filesystem::path& folder) {
  (void)gui::open_folder(folder);
}

// Returns the text together with an index into the session palette, not a colour, so the function
// needs no palette and the row looks the colour up itself.
std::pair<std::string, int> transfer_status_text(const files::TransferEntry& t, TextTable texts,
                                                 Instant now) {
  switch (t.state.status) {
    case files::TransferStatus::Waiting:
      return {std::string(texts[txt::kWaiting]), pal::kWeak};
    case files::TransferStatus::Running: {
      std::string speed;
      // In the first half second the average would jump about, and right at the start the divisor
      // would be close to zero, so no speed is shown until then.
      if (t.started && now - *t.started > 500ms) {
        double secs = std::chrono::duration<double>(now - *t.started).count();
        // The average since the transfer started, not the speed of the moment: 30000000 bytes
        // after 12 s give 2500000 per second, written as "2.5 MB/s".
        auto per_second = static_cast<std::uint64_t>(static_cast<double>(t.done) / secs);
        speed = fmt::format(" · {}/s", format_transfer_size(per_second, texts));
      }
      return {fmt::format("{} {} {}{}", format_transfer_size(t.done, texts), texts[txt::kOf],
                          format_transfer_size(t.size, texts), speed),
              pal::kWeak};
    }
    case files::TransferStatus::Done:
      return {fmt::format("{} · {}", texts[txt::kDone], format_transfer_size(t.size, texts)),
              pal::kAccentText};
    case files::TransferStatus::Failed:
      return {file_error_text(texts, t.state.failure), pal::kDanger};
    case files::TransferStatus::Cancelled:
      return {std::string(texts[txt::kCancelled]), pal::kWeak};
  }
  // Reached only by a status value outside the cases above, since each of them returns.
  return {};
}

namespace {

// The status text is placed first, from the right, because its width decides where the name has to
// stop. Icon, name and bar are painted straight onto the row; only the cancel button is a widget.
void transfer_row(gui::Ui& list, const files::TransferEntry& t, const SessionPalette& c,
                  TextTable texts, const cv::ViewerHandle& viewer, Instant now) {
  gui::Rect row = list.allocate({list.available_size().x, 40});
  // The space is taken before this test, so rows out of sight still count towards the height of
  // the scrolled list while their painting is skipped.
  if (!list.is_visible(row)) return;
  const gui::Painter& painter = list.painter();
  float L = row.min.x, R = row.max.x, T = row.min.y, B = row.max.y;
  bool unfinished = !t.state.final();
  paint_svg_icon(painter, gui::Rect::from_center_size({L + 12, row.center().y}, {16, 16}),
                 t.outgoing ? Icon(ICON_ARROW_RIGHT) : Icon(ICON_ARROW_LEFT), c[pal::kAccentText],
                 1.6f);
  auto [status, colour] = transfer_status_text(t, texts, now);
  // An unfinished row gives up 34 on the right for its cancel button, which spans R - 28 to R - 2
  // and so stays 6 away from the text and the bar.
  float status_right = unfinished ? R - 34 : R - 6;
  gui::Rect status_rect = painter.text({status_right, T + 6}, {gui::Align::Max, gui::Align::Min},
                                       status, font_id(12, Weight::Regular), c[colour]);
  float name_end = std::min(status_rect.min.x, status_right) - 12;
  // A long name is cut at the clip edge, 12 before the status, instead of running under it.
  painter.with_clip({{L, T}, {name_end, B}})
      .text({L + 30, T + 5}, {}, t.name, font_id(13, Weight::Medium), c[pal::kText]);
  gui::Rect track{{L + 30, B - 10}, {status_right, B - 6}};
  painter.rect(track, 2, c[pal::kLine]);
  // A finished transfer counts as full whatever its numbers say, which also covers an empty file.
  // Size 0 is caught before the division, and the cap keeps the bar inside its track if more bytes
  // than the stated size were moved.
  double fraction = t.state.status == files::TransferStatus::Done ? 1.0
                    : t.size == 0
                        ? 0.0
                        : std::min(1.0, static_cast<double>(t.done) / static_cast<double>(t.size));
  if (fraction > 0) {
    // A failed or cancelled transfer keeps its bar at the point it reached, in a muted colour: 25
    // of 100 bytes leaves a quarter filled.
    bool dim = t.state.status == files::TransferStatus::Failed ||
               t.state.status == files::TransferStatus::Cancelled;
    gui::Rect filled = track;
    filled.max.x = track.min.x + track.width() * static_cast<float>(fraction);
    painter.rect(filled, 2, c[dim ? pal::kLineStrong : pal::kAccent]);
  }
  // Painted text is not a widget, so the row describes itself for assistive tools with its name
  // and status.
  gui::AccessEntry e;
  e.role = gui::AccessRole::Label;
  e.label = fmt::format("{}: {}", t.name, status);
  e.rect = row;
  list.access(std::move(e));
  if (unfinished) {
    gui::Rect cell = gui::Rect::from_center_size({R - 15, row.center().y}, {26, 26});
    gui::Ui button = list.child(cell, gui::Layout::left_to_right());
    if (icon_button(button, ICON_CLOSE, texts[txt::kCancel], 26, false).clicked)
      cv::send_file_command(viewer, cv::file_command::Cancel{t.id});
  }
}

}  // namespace

// Lays out the header, then either a hint or the scrolled list. The buttons only send commands to
// the viewer; the list passed in is not changed here and shows the result when the caller hands in
// a newer one.
void transfers_area(gui::Ui& ui, const std::vector<files::TransferEntry>& transfers,
                    const std::optional<std::string>& received_folder, const SessionPalette& c,
                    TextTable texts, const cv::ViewerHandle& viewer, Instant now) {
  ui.set_spacing_y(0);
  bool any_finished = false, any_unfinished = false;
  // The conditional picks one of the two flags as the target of the assignment, so a single pass
  // finds out whether each kind is present.
  for (const auto& t : transfers) (t.state.final() ? any_finished : any_unfinished) = true;
  list_row(ui, {ui.available_size().x, 30}, gui::Layout::left_to_right(gui::Align::Center),
           [&](gui::Ui& header) {
             header.label(styled_text(texts[txt::kTransfers], 13, Weight::Semibold, c[pal::kText]));
             header.scope(gui::Layout::right_to_left(gui::Align::Center), [&](gui::Ui& right) {
               right.set_spacing_x(6);
               // One setup serves both buttons; only the text changes between them. The layout
               // runs from the right, so the folder button is the outer one.
               ButtonSetup setup;
               setup.height = 28;
               setup.font_size = 12;
               setup.kind = ButtonKind::Outline;
               setup.weight = Weight::Medium;
               if (received_folder) {
                 setup.text = std::string(texts[txt::kOpenFolder]);
                 gui::Response r = icon_text_button(right, setup);
                 with_tooltip_text(right, r, *received_folder);
                 if (r.clicked) {
                   std::error_code ec;
                   // The folder may not exist yet, so it is created before it is opened. The
                   // overload with an error code does not throw on a file system error, and
                   // opening is tried in either case.
                   std::filesystem::create_directories(*received_folder, ec);
                   open_folder_in_explorer(*received_folder);
                 }
               }
               if (any_finished) {
                 setup.text = std::string(texts[txt::kClearFinished]);
                 if (icon_text_button(right, setup).clicked)
                   cv::send_file_command(viewer, cv::file_command::ClearFinished{});
               }
             });
           });
  ui.add_space(4);
  if (transfers.empty()) {
    ui.add_space(30);
    ui.scope(gui::Layout::top_down(gui::Align::Center), [&](gui::Ui& centre) {
      centre.label(styled_text(texts[txt::kMarkFileOne], 13, Weight::Regular, c[pal::kWeak]));
    });
    return;
  }
  ui.scroll_area(gui::id_of_name("lista-transferencias"), 0, [&](gui::Ui& list) {
    list.set_spacing_y(2);
    // Walks the vector backwards, so the entry added last comes out on top.
    for (auto it = transfers.rbegin(); it != transfers.rend(); ++it)
      transfer_row(list, *it, c, texts, viewer, now);
  });
  // Speed depends on the clock, so the list keeps redrawing four times a second while a transfer
  // waits or runs, and stops asking once all are final.
  if (any_unfinished) ui.context().request_repaint_after(250ms);
}

}  // namespace tarvix::desktop::ui
