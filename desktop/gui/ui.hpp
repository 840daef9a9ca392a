// An area of a viewport with its own layout: where the next item goes, how far apart items
// are, and the interaction, text edits, scroll areas, panels, frames and tooltips of the
// toolkit. Screens lay themselves out through it and paint through its painter.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/gui/access.hpp"
#include "desktop/gui/context.hpp"
#include "desktop/gui/fonts.hpp"
#include "desktop/gui/geometry.hpp"
#include "desktop/gui/painter.hpp"

namespace tarvix::desktop::gui {

// How much of its colour a disabled widget or area keeps.
inline constexpr float kDisabledOpacity = 0.45f;

enum class Direction { TopDown, LeftToRight, RightToLeft };

struct Layout {
  Direction direction = Direction::TopDown;
  Align cross = Align::Min;    // where items sit across the direction
  bool cross_justify = false;  // items take the whole width (or height) across
  static Layout top_down(Align cross = Align::Min) { return {Direction::TopDown, cross}; }
  static Layout left_to_right(Align cross = Align::Min) { return {Direction::LeftToRight, cross}; }
  static Layout right_to_left(Align cross = Align::Min) { return {Direction::RightToLeft, cross}; }
  Layout justified() const {
    Layout l = *this;
    l.cross_justify = true;
    return l;
  }
};

// Click: a widget that also takes the keyboard focus; Pointer: clicks of the pointer only (a
// row whose buttons take the keyboard).
enum class Sense { Hover, Click, Pointer };

// What a widget did in this frame.
struct Response {
  Id id;
  Rect rect;
  bool enabled = true;
  bool hovered = false;
  bool pressed = false;  // held down
  bool clicked = false;
  bool by_keyboard = false;  // the click was Space or Enter on the focused widget
  bool double_clicked = false;
  bool secondary_clicked = false;
  bool has_focus = false;
  bool changed = false;     // a text edit's text changed
  bool lost_focus = false;  // a text edit gave the focus away
  bool submitted = false;   // Enter in a text edit
  bool cancelled = false;   // Escape in a text edit (the toolkit puts the old text back)
  Response merge(const Response& other) const;
};

struct Frame {
  Margins inner;
  Margins outer;
  Colour fill;
  Stroke stroke;
  float radius = 0;
  float shadow = 0;  // blur of a soft shadow below the frame, 0 for none
};

struct TextEditSetup {
  std::string hint;
  FontSelection font;
  Colour text_colour;
  Colour hint_colour;
  float desired_width = 0;
  bool password = false;
  bool frame = false;         // the toolkit draws no frame or background when false
  bool read_only = false;     // the text can be selected and copied, not changed
  bool digits_only = false;   // only the ASCII digits 0 to 9 can be typed or pasted
  std::size_t max_chars = 0;  // characters the text may hold; 0 for no limit
  bool take_focus = false;    // the edit takes the keyboard focus in this frame
};

enum class Side { Top, Bottom, Left, Right };

struct PanelSetup {
  Side side = Side::Top;
  std::optional<float> exact_size;  // height (top, bottom) or width (left, right)
  float min_size = 0;
  Frame frame;
};

class Ui {
 public:
  Ui(Context& context, Painter painter, Rect max_rect, Layout layout, Id id);

  Context& context() const { return *context_; }
  const Painter& painter() const { return painter_; }
  const Style& style() const;
  bool dark() const { return context_->dark(); }

  Rect max_rect() const { return max_rect_; }
  Rect available_rect() const;
  Vec2 available_size() const { return available_rect().size(); }
  // What has been laid out so far.
  Rect min_rect() const { return used_ ? min_rect_ : Rect{cursor_, cursor_}; }
  Layout layout() const { return layout_; }
  Vec2 item_spacing() const { return spacing_; }
  void set_item_spacing(Vec2 spacing) { spacing_ = spacing; }
  void set_spacing_x(float x) { spacing_.x = x; }
  void set_spacing_y(float y) { spacing_.y = y; }

  // Enabled unless this area, or one it lies in, was disabled.
  bool enabled() const { return enabled_; }
  // The toolkit's disabled state for the rest of this area: dimmed, and no clicks.
  void disable();

  void add_space(float amount);
  // The next place of that size in the layout; the layout moves past it.
  Rect allocate(Vec2 size);
  Response allocate_response(Vec2 size, Sense sense);
  // Hover, press, click and keyboard focus of a rectangle.
  Response interact(Rect rect, Id id, Sense sense);
  Id next_id();
  Id id() const { return id_; }
  bool is_visible(Rect r) const { return painter_.is_visible(r); }

  // An area over a rectangle; the parent does not move.
  Ui child(Rect rect, Layout layout);
  // Moves the layout past a rectangle taken by a child, as one item.
  void advance_past(Rect rect);
  // Runs the content in a child area over what is available, then moves past what it used.
  Rect scope(Layout layout, const std::function<void(Ui&)>& content);
  // The same with a fixed size taken at the next place.
  Rect sized_scope(Vec2 size, Layout layout, const std::function<void(Ui&)>& content);
  // Draws the frame around what the content draws inside it; `fill_available` makes the frame
  // take the whole available rectangle.
  Response frame(const Frame& frame, bool fill_available, const std::function<void(Ui&)>& content);
  // Equal columns (less the spacing between them), each laid out top-down; the parent moves
  // past the tallest.
  void columns(int count, const std::function<void(std::span<Ui>)>& content);
  // A vertical scroll area over the available rectangle (or at most `max_height`).
  void scroll_area(Id id, float max_height, const std::function<void(Ui&)>& content);
  // A panel along one side of this area; the area left for what follows shrinks.
  Rect panel(Id id, const PanelSetup& setup, const std::function<void(Ui&)>& content);

  // A text label taken in the layout (wrapped to the available width when asked).
  Response label(const TextRun& run, bool wrap = false, Sense sense = Sense::Hover);
  // A pop-up over everything else of the viewport: opened at a point, drawn by popup() in every
  // frame (nothing while closed), closed by a click outside it, Escape or close_popup().
  // Both calls must come from the same area (or scroll area).
  // With `right_edge`, the point is the pop-up's top right corner (a menu under a control at
  // the window's right edge).
  void open_popup(Id id, Vec2 at, bool right_edge = false);
  bool popup(Id id, float min_width, const Frame& frame, const std::function<void(Ui&)>& content);
  void close_popup();
  // The pointer's place in the viewport.
  Vec2 pointer() const;

  // A one-line text edit in a rectangle.
  Response text_edit(Rect rect, std::string& buffer, const TextEditSetup& setup);
  // A turning spinner of that diameter, taken in the layout.
  void spinner(float size, Colour colour);
  void show_tooltip(const Response& response, const TextRun& run);
  void set_pointing_hand(const Response& response);
  // No system pointer over the viewport in this frame (the frame draws one of its own).
  void hide_pointer();

  // A check box with its label; a click flips the value (`changed` in the response).
  Response check_box(bool& value, const TextRun& label);
  // A line across the width, in the colour of separators.
  void separator();

  // Keeps the keys of this frame from moving the focus between widgets: Tab, the arrows,
  // Escape, Space and Enter act on nothing of the toolkit's.
  void hold_keyboard();

  // Menu popups: one opens under its anchor and stays until a click outside it, Escape, or
  // close_popup. A click on the anchor that closed it does not open it again at once.
  void toggle_popup(Id id);
  void close_popup(Id id);
  bool popup_open(Id id) const;
  // Whether any popup of this viewport is open.
  bool any_popup_open() const;
  // Draws the popup's content while it is open, at least `min_width` wide.
  void popup_below(Id id, Rect anchor, float min_width, const std::function<void(Ui&)>& content);

  void access(AccessEntry entry);

 private:
  Ui(Ui& parent, Rect max_rect, Layout layout);
  void note_used(Rect r);

  Context* context_;
  Painter painter_;
  Rect max_rect_;
  Layout layout_;
  Vec2 cursor_;
  Rect min_rect_{};
  bool used_ = false;
  Vec2 spacing_;
  Id id_;
  std::uint64_t counter_ = 0;
  bool enabled_ = true;
  // Where each pop-up opened; kept by the toolkit's memory between frames.
  static inline std::map<std::uint64_t, std::pair<Vec2, bool>> popup_at_;
};

}  // namespace tarvix::desktop::gui
