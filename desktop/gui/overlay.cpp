/*
 * Draws dialogs and small widgets on top of Dear ImGui, with the toolkit's own painter and layout.
 * A modal is a window over the whole display that paints the dimming, the shadow and the box
 * itself, then runs the caller's content inside. As the content's height is known only after it
 * has run, it is kept in the active Runner and used to size and centre the box in the next frame.
 * The widgets follow one path: allocate a rectangle, interact with it, paint it.
 */
#include "desktop/gui/overlay.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "desktop/gui/runner.hpp"

namespace tarvix::desktop::gui {
namespace {

// Sizes kept from the last frame under ids of their own.
Id height_of(Id id) {
  // Mixes the id with a name, so the height kept for a dialog does not clash with a value kept
  // under the dialog's own id.
  return id_of_name_and_number("alto", id.value);
}

float remembered(Id id, float otherwise) {
  Runner* runner = Runner::active();
  return runner ? runner->remembered(id).value_or(otherwise) : otherwise;
}

void remember(Id id, float value) {
  // Rounded up to whole points, so a fraction never cuts the content short: 120.2 is kept as 121.
  if (Runner* runner = Runner::active()) runner->remember(id, std::ceil(value));
}

}  // namespace

bool key_pressed(Key key) {
  if (!ImGui::GetCurrentContext()) return false;
  switch (key) {
    case Key::Enter:
      // The false turns key repeat off: holding the key down counts once.
      return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
             ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
    case Key::Escape:
      return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
  }
  return false;
}

bool double_clicked(const Response& response) {
  return response.hovered && response.enabled && ImGui::IsMouseDoubleClicked(0);
}

// True in the frame the button goes down, without waiting for the release.
bool clicked_on(const Response& response) {
  return response.hovered && response.enabled && ImGui::IsMouseClicked(0);
}

bool modal(Ui& ui, Id id, const Frame& frame, const ModalShadow& shadow, float width,
           const std::function<void(Ui&)>& content) {
  ImGuiIO& io = ImGui::GetIO();
  // The name is made from the id, so the same dialog finds its ImGui window again each frame; id
  // 255 gives "##modal-ff".
  std::string name = fmt::format("##modal-{:x}", id.value);
  ImGuiWindow* before = ImGui::FindWindowByName(name.c_str());
  // A window that exists but was not active in the last frame is opening again, and takes the
  // focus as a new one does.
  bool appearing = !before || !before->WasActive;
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  // The dialog takes the keyboard when it opens, and stays above the panels it covers.
  if (appearing) ImGui::SetNextWindowFocus();
  // Without padding or border the window's area matches the display exactly. Begin reads both
  // values, so they can be popped right after it.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin(name.c_str(), nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar(2);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  Rect whole{{0, 0}, {io.DisplaySize.x, io.DisplaySize.y}};
  Painter painter(ImGui::GetWindowDrawList(), whole);
  ImVec4 dim = ImGui::GetStyleColorVec4(ImGuiCol_ModalWindowDimBg);
  auto byte = [](float v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255 + 0.5f);
  };
  // ImGui's style colour has its alpha apart, while Colour is premultiplied, so each channel is
  // multiplied by alpha first: 0.8 at alpha 0.35 gives 0.28, stored as 71.
  painter.rect(whole, 0,
               Colour{byte(dim.x * dim.w), byte(dim.y * dim.w), byte(dim.z * dim.w), byte(dim.w)});

  // The first time there is no height yet, so the box is drawn one point high plus its margins,
  // and takes its real size in the next frame.
  float inner_height = remembered(height_of(id), 1);
  Vec2 size{width + frame.inner.left + frame.inner.right,
            inner_height + frame.inner.top + frame.inner.bottom};
  Vec2 at{std::round((whole.width() - size.x) / 2), std::round((whole.height() - size.y) / 2)};
  Rect box = Rect::from_min_size(at, size);
  if (shadow.blur > 0 && !shadow.colour.is_transparent()) {
    // Layers growing outwards, each faint, so that together they fade like a blur.
    constexpr int kLayers = 8;
    Rect base{box.min + shadow.offset, box.max + shadow.offset};
    Colour layer = shadow.colour.faded(1.0f / kLayers);
    for (int i = kLayers; i >= 1; --i) {
      // With a blur of 16 the layers reach from 8 points out down to 1. Next to the box all eight
      // overlap, while at the rim only one remains, so the shadow thins outwards.
      float grow = shadow.blur / 2 * static_cast<float>(i) / kLayers;
      painter.rect(base.expand(grow), frame.radius + grow, layer);
    }
  }
  painter.rect(box, frame.radius, frame.fill, frame.stroke, StrokeKind::Inside);
  Vec2 origin{box.min.x + frame.inner.left, box.min.y + frame.inner.top};
  // The height is practically unlimited, so the content takes its natural height, which is then
  // measured from the origin.
  Ui inner(ui.context(), painter, Rect{origin, {origin.x + width, origin.y + 1e6f}},
           Layout::top_down(), id);
  content(inner);
  remember(height_of(id), std::max(1.0f, inner.min_rect().max.y - origin.y));

  // Asked before End, while the dialog is still ImGui's current window. A press outside the box or
  // Escape only reports the wish to close: the caller closes the dialog by no longer calling this.
  bool backdrop = ImGui::IsMouseClicked(0) && ImGui::IsWindowHovered() &&
                  !box.contains({io.MouseClickedPos[0].x, io.MouseClickedPos[0].y});
  bool escape = ImGui::IsWindowFocused() && key_pressed(Key::Escape);
  ImGui::End();
  return backdrop || escape;
}

Response menu_item(Ui& ui, const TextRun& run, bool selected, bool enabled,
                   const MenuItemLook& look) {
  Vec2 text = text_size(run.text, run.font);
  float natural = text.x + 2 * look.padding.x;
  // The item fills the width on offer, so a whole row of the menu reacts, but is never narrower
  // than its text and padding.
  Rect rect = ui.allocate({std::max(natural, ui.available_size().x), text.y + 2 * look.padding.y});
  bool on = enabled && ui.enabled();
  Response r = ui.interact(rect, ui.next_id(), on ? Sense::Click : Sense::Hover);
  r.enabled = on;
  // A disabled item keeps its hover state but reports no click, press or focus, so callers need
  // not check it again.
  if (!on) r.clicked = r.pressed = r.has_focus = false;
  Painter painter = on ? ui.painter() : ui.painter().faded(kDisabledOpacity);
  if (selected)
    painter.rect(rect, look.radius, look.selected_fill, look.selected_stroke, StrokeKind::Inside);
  else if (on && (r.hovered || r.pressed))
    painter.rect(rect, look.radius, look.hover_fill);
  painter.text({rect.min.x + look.padding.x, rect.center().y}, {Align::Min, Align::Center},
               run.text, run.font, run.colour);
  // Describes the item to the accessibility side with the states after the reset above, so it
  // agrees with what is drawn.
  AccessEntry e;
  e.role = AccessRole::Button;
  e.label = run.text;
  e.rect = rect;
  e.enabled = on;
  e.hovered = r.hovered;
  e.pressed = r.pressed;
  e.checked = selected;
  e.focused = r.has_focus;
  ui.access(std::move(e));
  if (r.has_focus)
    painter.rect(rect.expand(2), look.radius + 2, Colour::transparent(),
                 {1.5f, ui.style().selection_stroke.colour}, StrokeKind::Outside);
  return r;
}

void separator(Ui& ui, Stroke stroke) {
  // At least one point of height is taken, even for a thinner stroke, and the line runs through
  // its middle.
  Rect r = ui.allocate({ui.available_size().x, std::max(1.0f, stroke.width)});
  float y = r.center().y;
  ui.painter().line({r.min.x, y}, {r.max.x, y}, stroke);
}

Response selectable_text(Ui& ui, const std::string& text, const FontSelection& font,
                         Colour colour) {
  Vec2 size = text_size(text, font);
  // A little larger than the text: 100 by 17 points of text take 108 by 23.
  Rect rect = ui.allocate({size.x + 8, size.y + 6});
  // A copy each frame: the edit may select and copy, never change what is shown.
  std::string shown = text;
  TextEditSetup setup;
  setup.font = font;
  setup.text_colour = colour;
  setup.hint_colour = colour;
  setup.read_only = true;
  return ui.text_edit(rect, shown, setup);
}

}  // namespace tarvix::desktop::gui
