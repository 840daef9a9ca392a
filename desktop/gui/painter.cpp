/*
 * Adds shapes and text, given in points, to a Dear ImGui draw list. The shape methods share one
 * path: give up when nothing would show, push the painter's clip, convert the colours through the
 * opacity, add the primitives and pop the clip again. Text is measured by the same font choice and
 * the same glyph substitution that draw it, so the rectangle given back matches what lands on the
 * screen.
 */
#include "desktop/gui/painter.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>

#include "desktop/gui/runner.hpp"

namespace tarvix::desktop::gui {
namespace {

ImVec2 im(Vec2 v) {
  return ImVec2(v.x, v.y);
}

}  // namespace

// Without a running Runner it falls back to ImGui's current font, which needs a current ImGui
// context.
ImFont* font_for(const FontSelection& font) {
  Runner* r = Runner::active();
  return r ? r->font_for(font.family, font.size) : ImGui::GetFont();
}

Vec2 text_size(std::string_view text, const FontSelection& font, float wrap_width) {
  if (text.empty()) return {0, 0};
  ImFont* f = font_for(font);
  // The buffer has to live as long as the view is used, because the text to draw may refer to it.
  std::string scratch;
  text = drawable_text(text, scratch);
  ImVec2 s = f->CalcTextSizeA(font.size, FLT_MAX, wrap_width > 0 ? wrap_width : 0, text.data(),
                              text.data() + text.size());
  return {s.x, s.y};
}

// Undoes the premultiplied alpha, as ImGui blends plain colours. A channel of 64 under an alpha of
// 128 gives (64 * 255 + 64) / 128 = 128. Alpha 0 leaves early, since it would divide by zero, and
// the cap at 255 holds a channel that is larger than its alpha.
unsigned Painter::colour_u32(Colour c) const {
  Colour f = opacity_ >= 1 ? c : c.faded(opacity_);
  if (f.a == 0) return 0;
  auto un = [&](std::uint8_t v) {
    return static_cast<unsigned>(std::min(255, (v * 255 + f.a / 2) / f.a));
  };
  return IM_COL32(un(f.r), un(f.g), un(f.b), f.a);
}

void Painter::push_clip() const {
  list_->PushClipRect(im(clip_.min), im(clip_.max), true);
}
void Painter::pop_clip() const {
  list_->PopClipRect();
}

void Painter::rect(Rect r, float radius, Colour fill, Stroke stroke, StrokeKind kind) const {
  if (opacity_ <= 0) return;
  push_clip();
  if (!fill.is_transparent()) list_->AddRectFilled(im(r.min), im(r.max), colour_u32(fill), radius);
  if (stroke.visible()) {
    // The stroke runs centred on its path, so the path moves by half the width to keep the line
    // inside or outside the rectangle. Inside, with a width of 2 and a radius of 7, the path is
    // inset by 1 with radius 6, and the outer edge keeps the radius of 7.
    float half = stroke.width / 2;
    Rect path = r;
    float rad = radius;
    if (kind == StrokeKind::Inside) path = r.shrink(half), rad = std::max(0.0f, radius - half);
    if (kind == StrokeKind::Outside) path = r.expand(half), rad = radius + half;
    list_->PathRect(im(path.min), im(path.max), rad);
    list_->PathStroke(colour_u32(stroke.colour), ImDrawFlags_Closed, stroke.width);
  }
  pop_clip();
}

void Painter::circle(Vec2 centre, float radius, Colour fill, Stroke stroke) const {
  if (opacity_ <= 0) return;
  push_clip();
  if (!fill.is_transparent()) list_->AddCircleFilled(im(centre), radius, colour_u32(fill), 0);
  if (stroke.visible())
    list_->AddCircle(im(centre), radius, colour_u32(stroke.colour), 0, stroke.width);
  pop_clip();
}

void Painter::line(Vec2 a, Vec2 b, Stroke stroke) const {
  if (opacity_ <= 0 || !stroke.visible()) return;
  push_clip();
  list_->AddLine(im(a), im(b), colour_u32(stroke.colour), stroke.width);
  pop_clip();
}

void Painter::path(std::span<const Vec2> points, bool closed, Colour fill, Stroke stroke) const {
  if (opacity_ <= 0 || points.size() < 2) return;
  std::vector<ImVec2> pts;
  pts.reserve(points.size());
  for (Vec2 p : points) pts.push_back(im(p));
  push_clip();
  if (closed && !fill.is_transparent() && pts.size() >= 3)
    list_->AddConvexPolyFilled(pts.data(), static_cast<int>(pts.size()), colour_u32(fill));
  if (stroke.visible())
    list_->AddPolyline(pts.data(), static_cast<int>(pts.size()), colour_u32(stroke.colour),
                       closed ? ImDrawFlags_Closed : ImDrawFlags_None, stroke.width);
  pop_clip();
}

void Painter::mesh(std::span<const MeshVertex> vertices, std::span<const unsigned> indices) const {
  if (opacity_ <= 0 || vertices.empty() || indices.empty()) return;
  push_clip();
  // The reservation comes before the write pointers and the base index are read: it can move the
  // buffers and, with 16-bit indices, start a new vertex offset that sets the current index back
  // to 0.
  list_->PrimReserve(static_cast<int>(indices.size()), static_cast<int>(vertices.size()));
  ImVec2 uv = list_->_Data->TexUvWhitePixel;
  ImDrawIdx base = static_cast<ImDrawIdx>(list_->_VtxCurrentIdx);
  for (auto& v : vertices) {
    list_->_VtxWritePtr->pos = im(v.pos);
    list_->_VtxWritePtr->uv = uv;
    list_->_VtxWritePtr->col = colour_u32(v.colour);
    ++list_->_VtxWritePtr;
  }
  for (unsigned i : indices) *list_->_IdxWritePtr++ = static_cast<ImDrawIdx>(base + i);
  list_->_VtxCurrentIdx += static_cast<unsigned>(vertices.size());
  pop_clip();
}

void Painter::image(const Texture& texture, Rect r, Colour tint) const {
  if (opacity_ <= 0 || !texture) return;
  push_clip();
  list_->AddImage(reinterpret_cast<ImTextureID>(texture.native()), im(r.min), im(r.max),
                  ImVec2(0, 0), ImVec2(1, 1), colour_u32(tint));
  pop_clip();
}

Rect Painter::text(Vec2 at, Anchor anchor, std::string_view text, const FontSelection& font,
                   Colour colour, float wrap_width) const {
  Vec2 size = text_size(text, font, wrap_width);
  Vec2 pos = at;
  if (anchor.x == Align::Center) pos.x -= size.x / 2;
  if (anchor.x == Align::Max) pos.x -= size.x;
  if (anchor.y == Align::Center) pos.y -= size.y / 2;
  if (anchor.y == Align::Max) pos.y -= size.y;
  // Worked out before the early return, so that a fully faded text still reports the room it
  // takes.
  Rect covered = Rect::from_min_size(pos, size);
  if (text.empty() || opacity_ <= 0) return covered;
  std::string scratch;
  text = drawable_text(text, scratch);
  push_clip();
  list_->AddText(font_for(font), font.size, im(pos), colour_u32(colour), text.data(),
                 text.data() + text.size(), wrap_width > 0 ? wrap_width : 0.0f);
  pop_clip();
  return covered;
}

}  // namespace tarvix::desktop::gui
