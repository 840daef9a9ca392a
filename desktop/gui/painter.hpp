// The painter: shapes and text in points into one viewport's layer, clipped to a rectangle and
// faded by an opacity (a fully faded painter adds nothing visible).
#pragma once

#include <span>
#include <string_view>

#include "desktop/gui/context.hpp"
#include "desktop/gui/fonts.hpp"
#include "desktop/gui/geometry.hpp"

struct ImDrawList;
struct ImFont;

namespace tarvix::desktop::gui {

struct MeshVertex {
  Vec2 pos;
  Colour colour;
};

class Painter {
 public:
  Painter(ImDrawList* list, Rect clip, float opacity = 1)
      : list_(list), clip_(clip), opacity_(opacity) {}

  Rect clip_rect() const { return clip_; }
  Painter with_clip(Rect clip) const { return Painter(list_, clip_.intersect(clip), opacity_); }
  Painter faded(float opacity) const { return Painter(list_, clip_, opacity_ * opacity); }
  float opacity() const { return opacity_; }
  bool is_visible(Rect r) const { return clip_.intersect(r).positive(); }

  void rect(Rect r, float radius, Colour fill, Stroke stroke = {},
            StrokeKind kind = StrokeKind::Inside) const;
  void circle(Vec2 centre, float radius, Colour fill, Stroke stroke = {}) const;
  void line(Vec2 a, Vec2 b, Stroke stroke) const;
  // A path through the points, open or closed, stroked centred on the line; a closed path can
  // also be filled (convex shapes).
  void path(std::span<const Vec2> points, bool closed, Colour fill, Stroke stroke) const;
  // Triangles in one colour each vertex.
  void mesh(std::span<const MeshVertex> vertices, std::span<const unsigned> indices) const;
  void image(const Texture& texture, Rect r, Colour tint = Colour::rgb(255, 255, 255)) const;

  // Lays the text out on one line (or wrapped at `wrap_width` when above 0) and places it so
  // that the anchor is at the point; returns what it covers. An empty text paints nothing.
  Rect text(Vec2 at, Anchor anchor, std::string_view text, const FontSelection& font, Colour colour,
            float wrap_width = 0) const;

  ImDrawList* draw_list() const { return list_; }

 private:
  unsigned colour_u32(Colour c) const;
  void push_clip() const;
  void pop_clip() const;
  ImDrawList* list_;
  Rect clip_;
  float opacity_;
};

// The size a text takes at that font, on one line or wrapped.
Vec2 text_size(std::string_view text, const FontSelection& font, float wrap_width = 0);
// The baked font that draws a selection, and the size to draw it at.
ImFont* font_for(const FontSelection& font);

}  // namespace tarvix::desktop::gui
