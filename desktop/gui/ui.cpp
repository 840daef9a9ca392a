/*
 * Lays out and draws widgets in immediate mode on top of Dear ImGui. A Ui hands out rectangles
 * along its cursor, turns each into a Response through ImGui's item functions and paints through
 * its Painter; containers run their content in a child Ui and then move the parent past what it
 * used. Ids come from the parent's id and a running counter, so a widget keeps its state only
 * while the calls before it stay the same from frame to frame. Sizes known only after drawing are
 * remembered in the Runner for the next frame. Tab works across frames too: widgets list
 * themselves while drawn, and the next frame's start picks one.
 */
#include "desktop/gui/ui.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <numbers>

#include "desktop/gui/focus.hpp"
#include "desktop/gui/runner.hpp"

namespace tarvix::desktop::gui {
namespace {

// Stands for "no limit" in the height of scrolled and pop-up content. Ui::allocate treats a height
// of half this or more as unbounded, so real sizes must stay well below it.
constexpr float kUnbounded = 1e7f;

// Combines two values so that their order matters, then scrambles the result with the splitmix64
// finaliser. Neighbouring counters thus give unrelated ids.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  std::uint64_t z = a ^ (b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// 64-bit FNV-1a. The bytes are read as unsigned, so a non-ASCII name hashes alike whether or not
// plain char is signed.
std::uint64_t fnv(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// Folds the 64-bit id to ImGui's 32 bits by XOR of its halves. ImGui takes 0 as "no item", so a
// fold to 0 becomes 1: the halves 5 and 5 give 0 and hence 1.
ImGuiID imgui_id(Id id) {
  auto v = static_cast<ImGuiID>(id.value ^ (id.value >> 32));
  return v ? v : 1;
}

ImVec2 im(Vec2 v) {
  return ImVec2(v.x, v.y);
}

// Pushes a font so that the toolkit's own widgets draw at exactly that size.
struct FontScope {
  // The scale is the wanted size over the size the font was baked at: 26 asked of a font baked at
  // 13 gives 2. It belongs to the current ImGui window, so the scope must end in the window where
  // it began.
  explicit FontScope(const FontSelection& font) {
    ImFont* f = font_for(font);
    ImGui::PushFont(f);
    ImGui::SetWindowFontScale(f->FontSize > 0 ? font.size / f->FontSize : 1.0f);
  }
  ~FontScope() {
    // Goes back to 1, not to an earlier scale, so an enclosing scope in the same window would lose
    // its size.
    ImGui::SetWindowFontScale(1.0f);
    ImGui::PopFont();
  }
};

// Keeps a text edit's own text within what its setup allows while it is being typed in.
int filter_edit(ImGuiInputTextCallbackData* data) {
  // UserData is the setup that text_edit passes along; it is only read here.
  const TextEditSetup& setup = *static_cast<const TextEditSetup*>(data->UserData);
  // For this event a result of 1 makes ImGui drop the typed character, and 0 keeps it.
  if (data->EventFlag == ImGuiInputTextFlags_CallbackCharFilter)
    return setup.digits_only && (data->EventChar < '0' || data->EventChar > '9') ? 1 : 0;
  if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit && setup.max_chars > 0) {
    std::size_t chars = 0;
    for (int i = 0; i < data->BufTextLen; ++i) {
      // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
      // skipped. The cut falls on a first byte, so no character is split. With a limit of 2, "añb"
      // has its third start at byte 3, and the text is cut there to "añ".
      bool starts = (static_cast<unsigned char>(data->Buf[i]) & 0xC0) != 0x80;
      if (starts && ++chars > setup.max_chars) {
        data->DeleteChars(i, data->BufTextLen - i);
        break;
      }
    }
  }
  return 0;
}

// Turns a colour with premultiplied alpha into the straight alpha ImGui expects, by dividing each
// channel by alpha with rounding. A channel of 64 at alpha 128 becomes (64 * 255 + 64) / 128 =
// 128. Alpha 0 leaves first, as it would divide by zero; the cap at 255 covers channels larger
// than their alpha.
unsigned im_colour(Colour c) {
  if (c.a == 0) return 0;
  auto un = [&](std::uint8_t v) {
    return static_cast<unsigned>(std::min(255, (v * 255 + c.a / 2) / c.a));
  };
  return IM_COL32(un(c.r), un(c.g), un(c.b), c.a);
}

// The keyboard's stops of this frame: each widget that can take the focus notes itself, and the
// one Tab chose at the start of the frame takes the focus when it comes (scrolled into view).
// Whether it is the stop Tab chose.
bool focus_stop(Runner& runner, unsigned id, Rect rect) {
  // Without a viewport being drawn there is no list to join, and the widget is no stop.
  Viewport* vp = runner.current();
  if (!vp) return false;
  vp->focus.building.push_back({id, rect});
  if (vp->focus.target != id) return false;
  // The choice is used up here, so a later widget of this frame cannot take the focus again.
  vp->focus.target = 0;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGui::ScrollToBringRectIntoView(window, ImRect(im(rect.min), im(rect.max)));
  return true;
}

}  // namespace

// Has to run before the frame's widgets, which append to the list emptied here and compare
// themselves with the target set here.
void begin_focus_frame(Viewport& vp, bool keyboard_held) {
  FocusChain& chain = vp.focus;
  // Done even when Tab was not pressed, so that the list is the one of the frame just drawn. The
  // clear matters because a moved-from vector has unspecified contents.
  chain.last = reading_order(std::move(chain.building));
  chain.building.clear();
  chain.target = 0;
  // The steps are used up before the test for a held keyboard, so Tabs pressed during the hold are
  // dropped and not replayed afterwards.
  int steps = chain.steps;
  chain.steps = 0;
  if (keyboard_held || steps == 0) return;
  ImGuiContext& g = *GImGui;
  // The toolkit keeps a widget of its own choice as focused, unseen, until the keyboard is
  // used: the first Tab then goes to the first widget.
  unsigned current = g.ActiveId != 0 ? g.ActiveId : (g.NavDisableHighlight ? 0 : g.NavId);
  // A current id of 0 means that no widget visibly has the focus.
  chain.target = stop_after(chain.last, current, steps);
  // A field being typed in gives the focus away now, before the frame draws it.
  if (g.ActiveId != 0 && g.ActiveId != chain.target) ImGui::ClearActiveID();
}

Id id_of_name(std::string_view name) {
  return Id{mix(fnv(name), 0)};
}
// The number goes in plus one, so that number 0 gives an id other than the plain name's, which
// mixes in 0.
Id id_of_name_and_number(std::string_view name, std::uint64_t number) {
  return Id{mix(fnv(name), number + 1)};
}

// Joins the rectangles and ORs the flags listed below. The id, the enabled state and whatever else
// is not listed stay those of this response, so it matters which of the two the call is made on.
Response Response::merge(const Response& o) const {
  Response r = *this;
  r.rect = rect.union_with(o.rect);
  r.hovered = hovered || o.hovered;
  r.pressed = pressed || o.pressed;
  r.clicked = clicked || o.clicked;
  r.double_clicked = double_clicked || o.double_clicked;
  r.secondary_clicked = secondary_clicked || o.secondary_clicked;
  r.has_focus = has_focus || o.has_focus;
  r.changed = changed || o.changed;
  r.lost_focus = lost_focus || o.lost_focus;
  r.submitted = submitted || o.submitted;
  return r;
}

Ui::Ui(Context& context, Painter painter, Rect max_rect, Layout layout, Id id)
    : context_(&context), painter_(painter), max_rect_(max_rect), layout_(layout), id_(id) {
  // A right-to-left layout starts at the top right corner and moves its cursor leftwards; the
  // other directions start at the top left.
  spacing_ = context.current_style().item_spacing;
  cursor_ = layout.direction == Direction::RightToLeft ? Vec2{max_rect.max.x, max_rect.min.y}
                                                       : max_rect.min;
}

// The child's id uses up one number of the parent's counter, so a child that comes and goes shifts
// the ids of the parent's later widgets.
Ui::Ui(Ui& parent, Rect max_rect, Layout layout)
    : Ui(*parent.context_, parent.painter_, max_rect, layout, parent.next_id()) {
  // The copied painter already carries the fading of a disabled parent. With the flag copied too,
  // disable() on the child returns early and does not fade it again.
  enabled_ = parent.enabled_;
  spacing_ = parent.spacing_;
}

const Style& Ui::style() const {
  return context_->current_style();
}

void Ui::disable() {
  if (!enabled_) return;
  enabled_ = false;
  painter_ = painter_.faded(kDisabledOpacity);
}

// Spacing is added here, on asking for room, and only once something was placed. So there is no
// gap before the first item or after the last: with a spacing of 3, an item ending at y 20 leaves
// the cursor at 20 and the next one starts at 23.
Rect Ui::available_rect() const {
  switch (layout_.direction) {
    case Direction::TopDown:
      return {{max_rect_.min.x, cursor_.y + (used_ ? spacing_.y : 0)}, max_rect_.max};
    case Direction::LeftToRight:
      return {{cursor_.x + (used_ ? spacing_.x : 0), max_rect_.min.y}, max_rect_.max};
    case Direction::RightToLeft:
      return {max_rect_.min, {cursor_.x - (used_ ? spacing_.x : 0), max_rect_.max.y}};
  }
  return max_rect_;
}

// The first rectangle replaces min_rect_ instead of joining it, since the old value would
// otherwise stretch the used area.
void Ui::note_used(Rect r) {
  min_rect_ = used_ ? min_rect_.union_with(r) : r;
  used_ = true;
}

// Moves the cursor alone. The space is not noted as used, so space left after the last item does
// not make an enclosing container larger.
void Ui::add_space(float amount) {
  if (layout_.direction == Direction::TopDown) cursor_.y += amount;
  if (layout_.direction == Direction::LeftToRight) cursor_.x += amount;
  if (layout_.direction == Direction::RightToLeft) cursor_.x -= amount;
}

// Takes the position along the layout from the available area and the position across it from the
// alignment. The size is not cut to what is available, so content may run past max_rect_.
Rect Ui::allocate(Vec2 size) {
  Rect avail = available_rect();
  Rect r;
  if (layout_.direction == Direction::TopDown) {
    // A justified column is as wide as its widest item: a menu widens for a long item.
    float w = layout_.cross_justify ? std::max(max_rect_.width(), size.x) : size.x;
    float x = max_rect_.min.x;
    // In a column from 0 to 100, an item 40 wide is centred at 50 - 20 = 30.
    if (layout_.cross == Align::Center) x = max_rect_.center().x - w / 2;
    if (layout_.cross == Align::Max) x = max_rect_.max.x - w;
    r = Rect::from_min_size({x, avail.min.y}, {w, size.y});
    cursor_.y = r.max.y;
  } else {
    float h = layout_.cross_justify ? max_rect_.height() : size.y;
    float y = max_rect_.min.y;
    // In a scroll area or a pop-up the height is kUnbounded, whose middle lies millions of pixels
    // down; there a row's items stay at the top.
    bool bounded = max_rect_.height() < kUnbounded / 2;
    if (layout_.cross == Align::Center && bounded) y = max_rect_.center().y - h / 2;
    if (layout_.cross == Align::Max && bounded) y = max_rect_.max.y - h;
    if (layout_.direction == Direction::LeftToRight) {
      r = Rect::from_min_size({avail.min.x, y}, {size.x, h});
      cursor_.x = r.max.x;
    } else {
      r = Rect::from_min_size({avail.max.x - size.x, y}, {size.x, h});
      cursor_.x = r.min.x;
    }
  }
  note_used(r);
  return r;
}

// Used by containers that placed their content themselves. The max and min let the cursor move
// only forwards, so a rectangle behind it cannot pull it back over earlier items.
void Ui::advance_past(Rect r) {
  if (layout_.direction == Direction::TopDown) cursor_.y = std::max(cursor_.y, r.max.y);
  if (layout_.direction == Direction::LeftToRight) cursor_.x = std::max(cursor_.x, r.max.x);
  if (layout_.direction == Direction::RightToLeft) cursor_.x = std::min(cursor_.x, r.min.x);
  note_used(r);
}

// Counted up before use, so the first id mixes in 1. A widget shown only at times shifts the ids
// of those after it, and with them their focus and press state.
Id Ui::next_id() {
  return Id{mix(id_.value, ++counter_)};
}

Response Ui::allocate_response(Vec2 size, Sense sense) {
  Rect r = allocate(size);
  return interact(r, next_id(), sense);
}

// An enabled widget that senses more than hovering becomes an ImGui item with an id, which can be
// pressed and, unless it is Sense::Pointer, reached by keyboard. Anything else is only tested for
// the pointer. The rectangle must already be placed, as the cursor is not moved here.
Response Ui::interact(Rect rect, Id id, Sense sense) {
  Response r;
  r.id = id;
  r.rect = rect;
  r.enabled = enabled_;
  ImGuiContext& g = *GImGui;
  ImRect bb(im(rect.min), im(rect.max));
  Rect clip = painter_.clip_rect();
  ImVec2 mouse = ImGui::GetIO().MousePos;
  bool in_clip = clip.contains({mouse.x, mouse.y});
  if (sense != Sense::Hover && enabled_) {
    ImGuiID iid = imgui_id(id);
    // A pointer-only widget is kept out of keyboard navigation; below it is not listed as a Tab
    // stop either.
    if (sense == Sense::Pointer) ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
    bool added = ImGui::ItemAdd(bb, iid);
    if (sense == Sense::Pointer) ImGui::PopItemFlag();
    // Asked before the return for clipped items, so that widgets scrolled out of view remain Tab
    // stops and can be scrolled back in when chosen.
    if (sense == Sense::Click && focus_stop(context_->runner(), iid, rect)) {
      ImGui::SetFocusID(iid, ImGui::GetCurrentWindow());
      // Shows the focus, and keeps a resting mouse from taking the highlight back until it is used
      // again.
      g.NavDisableHighlight = false;
      g.NavDisableMouseHover = true;
    }
    // ImGui clips the item away: the response keeps its id, rectangle and enabled state, with its
    // flags at their defaults.
    if (!added) return r;
    bool hovered = false, held = false;
    // Enter on the focused widget clicks it as Space does.
    bool entered = g.NavActivateInputId == iid && g.NavId == iid;
    bool pressed = ImGui::ButtonBehavior(bb, iid, &hovered, &held);
    r.by_keyboard = (pressed && g.NavActivateId == iid) || entered;
    r.clicked = pressed || entered;
    // ImGui knows the clip of its window but not the narrower one a painter may have, as in a
    // panel, so the pointer is tested against that as well.
    r.hovered = hovered && in_clip;
    r.pressed = held;
    r.double_clicked = r.hovered && ImGui::IsMouseDoubleClicked(0);
    r.secondary_clicked = r.hovered && ImGui::IsMouseReleased(1);
    r.has_focus =
        g.NavId == iid && g.NavWindow == ImGui::GetCurrentWindow() && !g.NavDisableHighlight;
  } else {
    // Id 0 registers the rectangle without making it something to press or focus. Disabled widgets
    // come here too and so still report hovering, which a tooltip over them needs.
    ImGui::ItemAdd(bb, 0);
    // While another widget is held, for example dragged, nothing else counts as hovered unless
    // that widget allows overlap.
    r.hovered = in_clip && ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
                ImGui::IsMouseHoveringRect(bb.Min, bb.Max, true) &&
                (g.ActiveId == 0 || g.ActiveIdAllowOverlap);
  }
  return r;
}

Ui Ui::child(Rect rect, Layout layout) {
  return Ui(*this, rect, layout);
}

// Lays out content in a child with its own direction, then moves this layout past what the child
// used.
Rect Ui::scope(Layout layout, const std::function<void(Ui&)>& content) {
  Rect avail = available_rect();
  // Marks a horizontal layout inside a column whose items are centred or set to the bottom. Their
  // place depends on the row's height, which has to be known before the content runs.
  bool row = layout.direction != Direction::TopDown && layout_.direction == Direction::TopDown &&
             layout.cross != Align::Min && !layout.cross_justify;
  Runner& runner = context_->runner();
  Ui c = child(avail, layout);
  if (row) {
    // A row of items centred down is as high as its tallest item of the last frame.
    float height = runner.remembered(c.id_).value_or(style().interact_height);
    // With the default height of 18, an item 30 high is first centred at 9 and starts 6 above the
    // row. The 30 is then remembered, and in the next frame the item starts at the row's top.
    c.max_rect_.max.y = std::min(avail.max.y, avail.min.y + height);
  }
  content(c);
  Rect used = c.min_rect();
  // Empty content counts as a point at the start, since min_rect() holds nothing meaningful yet.
  if (!c.used_) used = Rect{avail.min, avail.min};
  if (row) {
    // The interaction height is the lower bound, so a row of small items keeps the height it
    // started with.
    runner.remember(c.id_, std::max(used.height(), style().interact_height));
    // Includes the row's full height at its left edge, so that the column moves past the whole row
    // even when its items are lower.
    used = used.union_with(Rect{avail.min, {avail.min.x, c.max_rect_.max.y}});
  }
  advance_past(used);
  return used;
}

// Takes the room before the content runs; content larger than that does not push later widgets
// further.
Rect Ui::sized_scope(Vec2 size, Layout layout, const std::function<void(Ui&)>& content) {
  Rect r = allocate(size);
  Ui c = child(r, layout);
  content(c);
  return r;
}

// The background depends on the content's size but must lie beneath it. The content is therefore
// drawn first into the upper of two channels, the background afterwards into the lower one, and
// the merge puts them in order.
Response Ui::frame(const Frame& f, bool fill_available, const std::function<void(Ui&)>& content) {
  Rect avail = available_rect();
  Rect outer{{avail.min.x + f.outer.left, avail.min.y + f.outer.top},
             {avail.max.x - f.outer.right, avail.max.y - f.outer.bottom}};
  Rect inner{{outer.min.x + f.inner.left, outer.min.y + f.inner.top},
             {outer.max.x - f.inner.right, outer.max.y - f.inner.bottom}};
  ImDrawList* dl = painter_.draw_list();
  ImDrawListSplitter splitter;
  splitter.Split(dl, 2);
  splitter.SetCurrentChannel(dl, 1);
  Ui c = child(inner, layout_);
  content(c);
  // Empty content leaves a frame made of its inner margins alone.
  Rect used = c.used_ ? c.min_rect() : Rect{inner.min, inner.min};
  Rect content_rect = fill_available ? inner : used;
  // In a justified column a frame is as wide as the column.
  if (!fill_available && layout_.cross_justify && layout_.direction == Direction::TopDown) {
    content_rect.min.x = inner.min.x;
    content_rect.max.x = inner.max.x;
  }
  Rect frame_rect{{content_rect.min.x - f.inner.left, content_rect.min.y - f.inner.top},
                  {content_rect.max.x + f.inner.right, content_rect.max.y + f.inner.bottom}};
  splitter.SetCurrentChannel(dl, 0);
  if (f.shadow > 0) {
    // Draws four faint layers from the outside in: a shadow of 8 spreads by 8, 6, 4 and 2. They
    // overlap near the frame, which makes it darkest there. The intersection cuts them at the
    // frame's top edge, so the shadow falls to the sides and below.
    for (int i = 4; i >= 1; --i) {
      float spread = f.shadow * i / 4;
      painter_.rect(frame_rect.expand(spread).intersect(
                        Rect{{-kUnbounded, frame_rect.min.y}, {kUnbounded, kUnbounded}}),
                    f.radius + spread, Colour{0, 0, 0, 6});
    }
  }
  painter_.rect(frame_rect, f.radius, f.fill, f.stroke, StrokeKind::Inside);
  splitter.Merge(dl);
  // Adds the outer margins back for the parent. Content of 100 by 20 with inner margins of 4 and
  // outer ones of 2 paints 108 by 28 and takes 112 by 32; the returned response covers the painted
  // part.
  Rect taken{{frame_rect.min.x - f.outer.left, frame_rect.min.y - f.outer.top},
             {frame_rect.max.x + f.outer.right, frame_rect.max.y + f.outer.bottom}};
  advance_past(taken);
  return interact(frame_rect, next_id(), Sense::Hover);
}

void Ui::columns(int count, const std::function<void(std::span<Ui>)>& content) {
  // Also guards the division by count below.
  if (count <= 0) return;
  Rect avail = available_rect();
  // The gaps come off before dividing: three columns in 316 with a spacing of 8 are (316 - 16) / 3
  // = 100 wide and start at 0, 108 and 216.
  float w =
      (avail.width() - spacing_.x * static_cast<float>(count - 1)) / static_cast<float>(count);
  std::vector<Ui> cols;
  cols.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    float x = avail.min.x + static_cast<float>(i) * (w + spacing_.x);
    cols.push_back(child(Rect{{x, avail.min.y}, {x + w, avail.max.y}}, Layout::top_down()));
  }
  content(cols);
  // The parent moves past the tallest column and over the full width; unused columns add nothing.
  float h = 0;
  for (auto& c : cols)
    if (c.used_) h = std::max(h, c.min_rect().max.y - avail.min.y);
  advance_past(Rect{avail.min, {avail.max.x, avail.min.y + h}});
}

// A max_height of 0 or less means no limit beyond the available height. The content lives in an
// ImGui child window, which does the scrolling and clipping, and its ids derive from the given id
// rather than from this Ui's counter.
void Ui::scroll_area(Id id, float max_height, const std::function<void(Ui&)>& content) {
  Rect avail = available_rect();
  float h = avail.height();
  if (max_height > 0) h = std::min(h, max_height);
  ImGui::SetCursorScreenPos(im(avail.min));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  bool open = ImGui::BeginChild(imgui_id(id), ImVec2(avail.width(), h), false,
                                ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened);
  if (open) {
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    // ImGui's cursor already contains the scroll offset, so content laid out from here moves as
    // the area is scrolled.
    Vec2 origin{w->DC.CursorPos.x, w->DC.CursorPos.y};
    float width = w->WorkRect.GetWidth();
    Rect visible{{w->InnerClipRect.Min.x, w->InnerClipRect.Min.y},
                 {w->InnerClipRect.Max.x, w->InnerClipRect.Max.y}};
    Painter p(ImGui::GetWindowDrawList(), visible, painter_.opacity());
    Ui inner(*context_, p, Rect{origin, {origin.x + width, origin.y + kUnbounded}},
             Layout::top_down(), id);
    // This constructor knows no parent, so the enabled state and spacing are handed on here; the
    // opacity went in with the painter.
    inner.enabled_ = enabled_;
    inner.spacing_ = spacing_;
    content(inner);
    float used_h = inner.used_ ? inner.min_rect().max.y - origin.y : 0;
    // The layout does not move ImGui's own cursor. The dummy item tells ImGui how high the content
    // is, and the scroll range follows from that.
    ImGui::SetCursorScreenPos(im(origin));
    ImGui::Dummy(ImVec2(1, std::max(used_h, 1.0f)));
  }
  // ImGui wants EndChild after BeginChild whatever it returned, unlike EndPopup, which belongs
  // only to a pop-up that opened.
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  // Takes the area's height, not the content's, even when the content is shorter or was skipped.
  advance_past(Rect{avail.min, {avail.max.x, avail.min.y + h}});
}

// A pop-up's first frame only measures it, hidden and not yet in its place: without another
// frame at once it stays unseen (and its widgets misplaced) until the next input.
static void repaint_while_appearing(const ImGuiWindow* w, Context& context) {
  if (w->Appearing || w->HiddenFramesCannotSkipItems > 0) context.request_repaint();
}

// A pop-up takes the size of its content in the frame before: when the content's size changed
// (a card in an open menu grew), it is drawn again at once, and a picture waits for that frame,
// so that the pop-up is never left cut short or too tall.
static void settle_popup_size(Runner& runner, Id id, float width, float height) {
  // Each name is mixed with the pop-up's id, giving width and height a slot of their own; popup()
  // reads them back with the same pairs. Rounding up keeps most changes below a pixel from
  // counting as a new size.
  runner.remember(id_of_name_and_number("ancho-emergente", id.value), std::ceil(width));
  runner.remember(id_of_name_and_number("alto-emergente", id.value), std::ceil(height));
}

// Only opens and notes the place; the content appears when popup() is called with the same id.
// With right_edge set, the x of the point is where the pop-up's right side goes.
void Ui::open_popup(Id id, Vec2 at, bool right_edge) {
  ImGui::OpenPopup(imgui_id(id));
  popup_at_[id.value] = {at, right_edge};
}

bool Ui::popup(Id id, float min_width, const Frame& frame,
               const std::function<void(Ui&)>& content) {
  ImGuiID iid = imgui_id(id);
  if (!ImGui::IsPopupOpen(iid, 0)) return false;
  if (auto at = popup_at_.find(id.value); at != popup_at_.end()) {
    auto [pos, right_edge] = at->second;
    // Kept inside the viewport, by the size it took in its last frame: a menu opened at the
    // pointer near the right or the bottom edge moves in rather than being cut.
    Runner& runner = context_->runner();
    // Before any size is remembered, min_width and a height of 0 stand in. In a viewport 800 wide,
    // a pop-up 100 wide with margins of 4 makes w 108, so one opened at x 780 moves left to 692.
    float w = runner.remembered(id_of_name_and_number("ancho-emergente", id.value))
                  .value_or(min_width) +
              frame.inner.left + frame.inner.right;
    float h = runner.remembered(id_of_name_and_number("alto-emergente", id.value)).value_or(0) +
              frame.inner.top + frame.inner.bottom;
    ImVec2 display = ImGui::GetIO().DisplaySize;
    float left = right_edge ? pos.x - w : pos.x;
    // The limit at 0 is applied last, so a pop-up wider than the viewport keeps its left edge in
    // view.
    left = std::max(0.0f, std::min(left, display.x - w));
    pos.x = right_edge ? left + w : left;
    pos.y = std::max(0.0f, std::min(pos.y, display.y - h));
    // The pivot of 1 makes ImGui place the right side at pos.x, so the edge stays put even if this
    // frame's width differs from the remembered one.
    ImGui::SetNextWindowPos(im(pos), ImGuiCond_Always, ImVec2(right_edge ? 1.0f : 0.0f, 0.0f));
  }
  ImGui::SetNextWindowSizeConstraints(ImVec2(min_width, 0), ImVec2(FLT_MAX, FLT_MAX));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(frame.inner.left, frame.inner.top));
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, frame.radius);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, frame.stroke.width);
  ImGui::PushStyleColor(ImGuiCol_PopupBg, im_colour(frame.fill));
  ImGui::PushStyleColor(ImGuiCol_Border, im_colour(frame.stroke.colour));
  bool open =
      ImGui::BeginPopupEx(iid, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove);
  // The window took these values when it began. They are popped before the test so that both ways
  // out leave the stacks balanced and the content does not inherit them.
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
  if (!open) return false;
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  repaint_while_appearing(w, *context_);
  Vec2 origin{w->DC.CursorPos.x, w->DC.CursorPos.y};
  // Here min_width includes the margins, so they come off. A window that grew wider gives its
  // width to the justified items.
  float width = std::max(min_width - frame.inner.left - frame.inner.right, w->WorkRect.GetWidth());
  Painter p(ImGui::GetWindowDrawList(),
            Rect{{w->Rect().Min.x, w->Rect().Min.y}, {w->Rect().Max.x, w->Rect().Max.y}});
  Ui inner(*context_, p, Rect{origin, {origin.x + width, origin.y + kUnbounded}},
           Layout::top_down().justified(), id);
  inner.spacing_ = spacing_;
  content(inner);
  Rect used = inner.used_ ? inner.min_rect() : Rect{origin, origin};
  // ImGui sizes the window by its own items and knows nothing of what the painter drew, so a dummy
  // item of the content's size stands for it.
  ImGui::SetCursorScreenPos(im(origin));
  ImVec2 size(std::max(used.width(), width), std::max(used.height(), 1.0f));
  ImGui::Dummy(size);
  settle_popup_size(context_->runner(), id, size.x, size.y);
  ImGui::EndPopup();
  return true;
}

// Acts on the pop-up being drawn, so it belongs inside that pop-up's content; the overload with an
// id works from outside.
void Ui::close_popup() {
  ImGui::CloseCurrentPopup();
}

Vec2 Ui::pointer() const {
  ImVec2 m = ImGui::GetIO().MousePos;
  return {m.x, m.y};
}

// Cuts a strip off one side of this Ui and leaves the rest for what follows. The order of calls
// decides the corners: a top panel made first spans the full width, and a left one made next
// starts below it.
Rect Ui::panel(Id id, const PanelSetup& setup, const std::function<void(Ui&)>& content) {
  (void)id;
  Rect region = max_rect_;
  const Margins& m = setup.frame.inner;
  bool vertical = setup.side == Side::Top || setup.side == Side::Bottom;
  float size = setup.exact_size.value_or(vertical ? region.height() : region.width());
  Rect outer = region;
  if (setup.side == Side::Top) outer.max.y = region.min.y + size;
  if (setup.side == Side::Bottom) outer.min.y = region.max.y - size;
  if (setup.side == Side::Left) outer.max.x = region.min.x + size;
  if (setup.side == Side::Right) outer.min.x = region.max.x - size;
  Rect inner{{outer.min.x + m.left, outer.min.y + m.top},
             {outer.max.x - m.right, outer.max.y - m.bottom}};
  ImDrawList* dl = painter_.draw_list();
  ImDrawListSplitter splitter;
  // As in frame(), the content goes to the upper channel because the background's size may be
  // known only afterwards.
  splitter.Split(dl, 2);
  splitter.SetCurrentChannel(dl, 1);
  Ui c(*this, inner, Layout::top_down());
  c.painter_ = painter_.with_clip(outer);
  content(c);
  // Only top and left panels shrink to their content; bottom and right ones keep the whole region
  // unless they have an exact size.
  if (!setup.exact_size) {
    // A panel without a fixed size takes what its content took (and at least its minimum).
    float used = c.used_ ? (vertical ? c.min_rect().height() : c.min_rect().width()) : 0;
    // A top panel with content 20 high, margins of 4 and 4 and a minimum of 24 becomes 28 high.
    float total = std::max(setup.min_size, used + (vertical ? m.top + m.bottom : m.left + m.right));
    if (setup.side == Side::Top) outer.max.y = region.min.y + total;
    if (setup.side == Side::Left) outer.max.x = region.min.x + total;
  }
  splitter.SetCurrentChannel(dl, 0);
  painter_.rect(outer, setup.frame.radius, setup.frame.fill, setup.frame.stroke, StrokeKind::Inside);
  splitter.Merge(dl);
  if (setup.side == Side::Top) max_rect_.min.y = outer.max.y;
  if (setup.side == Side::Bottom) max_rect_.max.y = outer.min.y;
  if (setup.side == Side::Left) max_rect_.min.x = outer.max.x;
  if (setup.side == Side::Right) max_rect_.max.x = outer.min.x;
  // The layout starts afresh in what remains, with no spacing before its next item. Since what was
  // used before is forgotten too, panels go before the other widgets.
  cursor_ = layout_.direction == Direction::RightToLeft ? Vec2{max_rect_.max.x, max_rect_.min.y}
                                                        : max_rect_.min;
  used_ = false;
  return outer;
}

// Without wrapping the width passed on is 0, and measuring and painting must get the same value or
// the text would not fit its rectangle.
Response Ui::label(const TextRun& run, bool wrap, Sense sense) {
  float wrap_width = wrap ? available_rect().width() : 0;
  Vec2 size = text_size(run.text, run.font, wrap_width);
  Rect r = allocate(size);
  painter_.text(r.min, {}, run.text, run.font, run.colour, wrap_width);
  Response resp = interact(r, next_id(), sense);
  // Empty text still takes its place and its id, so later ids do not shift when it is filled in,
  // but it adds no accessibility entry.
  if (run.text.empty()) return resp;
  AccessEntry e;
  e.role = AccessRole::Label;
  e.label = run.text;
  e.rect = r;
  e.enabled = enabled_;
  e.hovered = resp.hovered;
  e.focused = resp.has_focus;
  access(std::move(e));
  return resp;
}

// Edits buffer in place inside a rectangle the caller has already laid out; the cursor is not
// moved. ImGui draws the field, so its look is set through pushed styles instead of the painter.
Response Ui::text_edit(Rect rect, std::string& buffer, const TextEditSetup& setup) {
  Id id = next_id();
  Response r;
  r.id = id;
  r.rect = rect;
  r.enabled = enabled_;
  ImGui::SetCursorScreenPos(im(rect.min));
  FontScope font(setup.font);
  // Centres the line of text: a field 30 high with a font of 14 gets 8 above and below.
  float pad_y = std::max(0.0f, (rect.height() - setup.font.size) / 2);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, pad_y));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  int colours = 0;
  if (!setup.frame) {
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
    colours += 3;
  }
  // ImGui's text does not pass through painter_, so the fading of a disabled Ui is applied to the
  // colours here.
  Colour faded_text =
      painter_.opacity() < 1 ? setup.text_colour.faded(painter_.opacity()) : setup.text_colour;
  Colour faded_hint =
      painter_.opacity() < 1 ? setup.hint_colour.faded(painter_.opacity()) : setup.hint_colour;
  ImGui::PushStyleColor(ImGuiCol_Text, im_colour(faded_text));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, im_colour(faded_hint));
  colours += 2;
  ImGui::SetNextItemWidth(rect.width());
  // Makes the label's hash depend on this widget's id, so that several fields can share the same
  // label without sharing their state.
  ImGui::PushOverrideID(imgui_id(id));
  ImGui::BeginDisabled(!enabled_);
  ImGuiInputTextFlags flags = setup.password ? ImGuiInputTextFlags_Password : 0;
  if (setup.read_only) flags |= ImGuiInputTextFlags_ReadOnly;
  if (setup.digits_only) flags |= ImGuiInputTextFlags_CallbackCharFilter;
  if (setup.max_chars > 0) flags |= ImGuiInputTextFlags_CallbackEdit;
  if (setup.take_focus) ImGui::SetKeyboardFocusHere();
  ImGuiContext& g = *GImGui;
  // Worked out ahead of the widget, with the same label and id stack, because the focus has to be
  // decided before ImGui draws the field.
  ImGuiID edit_id = ImGui::GetID("##texto");
  // Reached by Tab or by the arrows, the field takes the keyboard at once, with its text kept
  // whole (not selected, so that the next key does not wipe it).
  bool tabbed = enabled_ && focus_stop(context_->runner(), edit_id, rect);
  bool arrived = enabled_ && g.ActiveId != edit_id &&
                 (tabbed || (g.NavJustMovedToId == edit_id && !g.NavDisableHighlight));
  // Makes the coming call start editing as if the field had been activated from the keyboard.
  if (arrived) g.NavActivateInputId = edit_id;
  // The field's own outline shows the focus; the toolkit's rectangle would sit inside it.
  ImGui::PushStyleColor(ImGuiCol_NavHighlight, IM_COL32(0, 0, 0, 0));
  // The cast only satisfies the untyped user pointer, and the setup is needed no longer than this
  // call lasts.
  r.changed = ImGui::InputTextWithHint("##texto", setup.hint.c_str(), &buffer, flags, filter_edit,
                                       const_cast<TextEditSetup*>(&setup));
  ImGui::PopStyleColor();
  // Must follow the widget, since the editing state of a newly active field is set up inside that
  // call.
  if (arrived)
    if (ImGuiInputTextState* state = ImGui::GetInputTextState(edit_id)) state->ClearSelection();
  ImGui::EndDisabled();
  // These queries refer to the last submitted item, so nothing else may be submitted between the
  // field and them.
  r.has_focus = ImGui::IsItemActive();
  r.lost_focus = ImGui::IsItemDeactivated();
  r.hovered = ImGui::IsItemHovered();
  // Both results hold only in the frame in which editing ends, and tell Escape and Enter from
  // leaving by a click or by Tab.
  r.cancelled = r.lost_focus && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape));
  r.submitted = r.lost_focus && (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
                                 ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter)));
  ImGui::PopID();
  // The count is 2 or 5, depending on whether the frame's own colours were hidden.
  ImGui::PopStyleColor(colours);
  ImGui::PopStyleVar(2);
  std::string shown = buffer;
  // The entry gets one bullet per character in place of the password. Counting skips UTF-8
  // continuation bytes, so "añ", three bytes long, gives two.
  if (setup.password) {
    shown.clear();
    for (std::size_t i = 0; i < buffer.size(); ++i)
      if ((static_cast<unsigned char>(buffer[i]) & 0xC0) != 0x80) shown += "\u2022";
  }
  AccessEntry e;
  e.role = AccessRole::TextField;
  e.label = setup.hint;
  e.rect = rect;
  e.enabled = enabled_;
  e.hovered = r.hovered;
  e.focused = r.has_focus;
  e.value = shown;
  access(std::move(e));
  return r;
}

void Ui::spinner(float size, Colour colour) {
  Rect r = allocate({size, size});
  // An unseen spinner stops here and asks for no repaint, so it does not keep the program drawing.
  if (!painter_.is_visible(r)) return;
  double t = context_->time_seconds();
  // Five radians a second is one turn in about 1.26 s. The remainder is taken in double, before
  // narrowing to float, so the motion stays smooth after a long run.
  float start = static_cast<float>(std::fmod(t * 5.0, 2 * std::numbers::pi));
  float radius = size / 2;
  float width = std::max(1.0f, size / 8);
  std::vector<Vec2> pts;
  // 25 points make an arc of 24 pieces over three quarters of a circle. Its radius is reduced by
  // half the stroke so that the line stays inside the square: size 16 has a stroke of 2 and a path
  // radius of 7.
  for (int i = 0; i <= 24; ++i) {
    float a = start + static_cast<float>(i) / 24.0f * 1.5f * std::numbers::pi_v<float>;
    pts.push_back({r.center().x + (radius - width / 2) * std::cos(a),
                   r.center().y + (radius - width / 2) * std::sin(a)});
  }
  painter_.path(pts, false, Colour::transparent(), {width, colour});
  context_->request_repaint_after(std::chrono::milliseconds(16));
}

void Ui::show_tooltip(const Response& response, const TextRun& run) {
  if (!response.hovered || run.text.empty()) return;
  // Placed by its own size, worked out now: the toolkit would place it by the size of the last
  // tooltip shown and let a wider one run past the window's right or bottom edge.
  ImVec2 pad = ImGui::GetStyle().WindowPadding;
  // ImGui counts the wrap position from the window's left edge, padding included, so the text
  // itself gets that much less. Measuring with the full width could break the lines elsewhere than
  // the drawing does.
  float wrap_at = run.font.size * 24;
  Vec2 text = text_size(run.text, run.font, wrap_at - pad.x);
  Vec2 size{text.x + 2 * pad.x, text.y + 2 * pad.y};
  ImVec2 mouse = ImGui::GetIO().MousePos, display = ImGui::GetIO().DisplaySize;
  Vec2 at{mouse.x, mouse.y + 24};
  // With a viewport 600 high, a pointer at 580 and a tooltip 30 high, 604 + 30 is too low, so it
  // goes above the pointer, at 580 - 8 - 30 = 542.
  if (at.y + size.y > display.y) at.y = mouse.y - 8 - size.y;
  at.x = std::max(0.0f, std::min(at.x, display.x - size.x));
  at.y = std::max(0.0f, at.y);
  ImGui::SetNextWindowPos(im(at));
  ImGui::BeginTooltip();
  {
    AccessEntry e;
    e.role = AccessRole::Tooltip;
    e.label = run.text;
    e.rect = Rect::from_min_size(at, size);
    access(std::move(e));
    // The inner block ends this scope before EndTooltip, while the tooltip's window is still the
    // one whose font scale is reset.
    FontScope font(run.font);
    Colour c = run.colour.is_transparent() ? style().inactive.foreground.colour : run.colour;
    ImGui::PushStyleColor(ImGuiCol_Text, im_colour(c));
    ImGui::PushTextWrapPos(wrap_at);
    std::string scratch;
    std::string_view text = drawable_text(run.text, scratch);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
  }
  ImGui::EndTooltip();
}

// ImGui returns to the arrow at each new frame, so this and hide_pointer() have to be called in
// every frame in which they should hold.
void Ui::set_pointing_hand(const Response& response) {
  if (response.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

void Ui::hide_pointer() {
  ImGui::SetMouseCursor(ImGuiMouseCursor_None);
}

Response Ui::check_box(bool& value, const TextRun& label) {
  constexpr float kBox = 16, kGap = 8;
  Vec2 text = text_size(label.text, label.font);
  // The label belongs to the clickable area: a text of 40 by 14 gives 64 by 16.
  Rect r = allocate({kBox + kGap + text.x, std::max(kBox, text.y)});
  Response resp = interact(r, next_id(), Sense::Click);
  // Switched before painting, so the tick and the accessibility entry show the new value in the
  // same frame.
  if (resp.clicked) {
    value = !value;
    resp.changed = true;
  }
  const Style& s = style();
  Rect box = Rect::from_min_size({r.min.x, r.center().y - kBox / 2}, {kBox, kBox});
  Colour fill = resp.hovered && enabled_ ? s.hovered.fill : s.inactive.fill;
  Colour ink = s.text_override.is_transparent() ? s.inactive.foreground.colour : s.text_override;
  painter_.rect(box, 4, fill, {1, s.noninteractive.border.colour});
  if (value) {
    const Vec2 tick[] = {{box.min.x + 3.5f, box.center().y},
                         {box.min.x + 6.5f, box.max.y - 4},
                         {box.max.x - 3.5f, box.min.y + 4}};
    painter_.path(tick, false, Colour::transparent(), {2, ink});
  }
  painter_.text({box.max.x + kGap, r.center().y}, {Align::Min, Align::Center}, label.text,
                label.font, label.colour.is_transparent() ? ink : label.colour);
  if (resp.has_focus)
    painter_.rect(box.expand(2), 6, Colour::transparent(), {1.5f, s.selection_stroke.colour},
                  StrokeKind::Outside);
  AccessEntry e;
  e.role = AccessRole::CheckBox;
  e.label = label.text;
  e.rect = r;
  e.enabled = enabled_;
  e.hovered = resp.hovered;
  e.pressed = resp.pressed;
  e.focused = resp.has_focus;
  e.checked = value;
  access(std::move(e));
  return resp;
}

// Meant for a column, where it spans the width; in a row it would take all the room that is left.
void Ui::separator() {
  Rect r = allocate({available_rect().width(), 1});
  painter_.line({r.min.x, r.center().y}, {r.max.x, r.center().y}, {1, style().noninteractive.border.colour});
}

void Ui::hold_keyboard() {
  if (Viewport* vp = context_->runner().current()) vp->hold_keyboard = true;
}

namespace {

// Popups remember, in the viewport's own window, whether they were open in the last frame
// (1) or were just closed by a press on their anchor (the time of it).
ImGuiStorage* popup_memory() {
  // The window's storage outlasts the frame, unlike a Ui. It is null until that window exists, so
  // callers test it.
  ImGuiWindow* w = ImGui::FindWindowByName("##viewport");
  return w ? &w->StateStorage : nullptr;
}

}  // namespace

// Meant for the click on a pop-up's anchor, with popup_below() called each frame to draw it and to
// note how it was closed.
void Ui::toggle_popup(Id id) {
  ImGuiID pid = imgui_id(id);
  if (ImGui::IsPopupOpen(pid, ImGuiPopupFlags_None)) {
    close_popup(id);
    return;
  }
  ImGuiStorage* memory = popup_memory();
  if (memory) {
    // The XOR gives the time a key apart from the open flag stored under pid itself; -1 means
    // none. It is cleared at once, so it holds back one click: a press at 10.0 closes the pop-up,
    // and the click ending at 10.1 does not open it again.
    float closed_at = memory->GetFloat(pid ^ 0x5bd1e995u, -1.0f);
    memory->SetFloat(pid ^ 0x5bd1e995u, -1.0f);
    // The press on the anchor that closed it is the start of this click: it stays closed.
    if (closed_at >= 0 && ImGui::GetTime() - closed_at < 1.0) return;
  }
  ImGuiWindow* current = ImGui::GetCurrentWindow();
  // ImGui records the top of the id stack as the pop-up's parent. Putting the window's own id
  // there keeps that independent of ids the caller has pushed.
  ImGui::PushOverrideID(current ? current->ID : 0);
  ImGui::OpenPopupEx(pid, ImGuiPopupFlags_None);
  ImGui::PopID();
}

void Ui::close_popup(Id id) {
  ImGuiContext& g = *GImGui;
  ImGuiID pid = imgui_id(id);
  for (int i = 0; i < g.OpenPopupStack.Size; ++i)
    if (g.OpenPopupStack[i].PopupId == pid) {
      // Pop-ups opened on top of this one close with it, and the focus goes back to the window
      // beneath. An id that is not open changes nothing.
      ImGui::ClosePopupToLevel(i, true);
      break;
    }
}

bool Ui::popup_open(Id id) const {
  return ImGui::IsPopupOpen(imgui_id(id), ImGuiPopupFlags_None);
}

bool Ui::any_popup_open() const {
  // The flag makes ImGui ignore the id. Inside a pop-up's content, that pop-up itself does not
  // count, only one opened above it.
  return ImGui::IsPopupOpen(static_cast<ImGuiID>(0), ImGuiPopupFlags_AnyPopupId);
}

// Must be called while the pop-up is closed as well, since that call is what notices the closing.
void Ui::popup_below(Id id, Rect anchor, float min_width,
                     const std::function<void(Ui&)>& content) {
  ImGuiID pid = imgui_id(id);
  ImGuiStorage* memory = popup_memory();
  if (!ImGui::IsPopupOpen(pid, ImGuiPopupFlags_None)) {
    // The flag still says open although ImGui has closed it, so it closed since the last call. If
    // the button is down and was pressed on the anchor, the time is kept for toggle_popup().
    if (memory && memory->GetInt(pid, 0) == 1) {
      memory->SetInt(pid, 0);
      ImGuiIO& io = ImGui::GetIO();
      if (io.MouseDown[0] && anchor.contains({io.MouseClickedPos[0].x, io.MouseClickedPos[0].y}))
        memory->SetFloat(pid ^ 0x5bd1e995u, static_cast<float>(ImGui::GetTime()));
    }
    return;
  }
  if (memory) memory->SetInt(pid, 1);
  const float margin = style().menu_margin;
  ImGui::SetNextWindowPos(ImVec2(anchor.min.x, anchor.max.y + 4));
  // Unlike in popup(), min_width is the content's own width and the margins come on top: 200 with
  // margins of 6 makes a window at least 212 wide.
  ImGui::SetNextWindowSizeConstraints(ImVec2(min_width + 2 * margin, 0), ImVec2(FLT_MAX, FLT_MAX));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
  bool open = ImGui::BeginPopupEx(pid, ImGuiWindowFlags_AlwaysAutoResize |
                                           ImGuiWindowFlags_NoTitleBar |
                                           ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleVar();
  if (!open) return;
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  repaint_while_appearing(w, *context_);
  Vec2 origin{w->DC.CursorPos.x, w->DC.CursorPos.y};
  Rect clip{{w->InnerClipRect.Min.x, w->InnerClipRect.Min.y},
            {w->InnerClipRect.Max.x, w->InnerClipRect.Max.y}};
  Painter p(ImGui::GetWindowDrawList(), clip, painter_.opacity());
  Ui inner(*context_, p, Rect{origin, {origin.x + min_width, origin.y + kUnbounded}},
           Layout::top_down(), id);
  inner.spacing_ = spacing_;
  content(inner);
  Rect used = inner.min_rect();
  ImGui::SetCursorScreenPos(im(origin));
  // Measured from the origin and not by the used rectangle's own size, so space left before the
  // first item counts too.
  ImVec2 size(std::max(min_width, used.max.x - origin.x),
              std::max(1.0f, inner.used_ ? used.max.y - origin.y : 1.0f));
  ImGui::Dummy(size);
  settle_popup_size(context_->runner(), id, size.x, size.y);
  ImGui::EndPopup();
}

void Ui::access(AccessEntry entry) {
  context_->runner().record_access(std::move(entry));
}

}  // namespace tarvix::desktop::gui
