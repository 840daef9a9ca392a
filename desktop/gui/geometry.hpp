// Points, rectangles and colours of the window toolkit. Sizes are in points (logical pixels);
// colours are 8-bit RGBA in premultiplied form, so fading one multiplies all four channels.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tarvix::desktop::gui {

struct Vec2 {
  float x = 0;
  float y = 0;
  friend constexpr Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
  friend constexpr Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
  friend constexpr Vec2 operator*(Vec2 a, float k) { return {a.x * k, a.y * k}; }
  friend constexpr bool operator==(Vec2, Vec2) = default;
};

struct Rect {
  Vec2 min;
  Vec2 max;
  static constexpr Rect from_min_size(Vec2 min, Vec2 size) { return {min, min + size}; }
  static constexpr Rect from_center_size(Vec2 c, Vec2 size) {
    return {{c.x - size.x / 2, c.y - size.y / 2}, {c.x + size.x / 2, c.y + size.y / 2}};
  }
  constexpr float width() const { return max.x - min.x; }
  constexpr float height() const { return max.y - min.y; }
  constexpr Vec2 size() const { return {width(), height()}; }
  constexpr Vec2 center() const { return {(min.x + max.x) / 2, (min.y + max.y) / 2}; }
  constexpr Rect expand(float d) const { return {{min.x - d, min.y - d}, {max.x + d, max.y + d}}; }
  constexpr Rect shrink(float d) const { return expand(-d); }
  constexpr bool contains(Vec2 p) const {
    return p.x >= min.x && p.x < max.x && p.y >= min.y && p.y < max.y;
  }
  constexpr Rect intersect(Rect o) const {
    return {{std::max(min.x, o.min.x), std::max(min.y, o.min.y)},
            {std::min(max.x, o.max.x), std::min(max.y, o.max.y)}};
  }
  constexpr Rect union_with(Rect o) const {
    return {{std::min(min.x, o.min.x), std::min(min.y, o.min.y)},
            {std::max(max.x, o.max.x), std::max(max.y, o.max.y)}};
  }
  constexpr bool positive() const { return max.x > min.x && max.y > min.y; }
  friend constexpr bool operator==(Rect, Rect) = default;
};

// Margins of a frame, in points.
struct Margins {
  float left = 0, right = 0, top = 0, bottom = 0;
  static constexpr Margins same(float v) { return {v, v, v, v}; }
};

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;

  static constexpr Colour rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {r, g, b, 255};
  }
  static constexpr Colour transparent() { return {0, 0, 0, 0}; }
  // The colour at an opacity from 0 to 1: every channel multiplied and rounded.
  constexpr Colour faded(float opacity) const {
    auto m = [&](std::uint8_t v) {
      float f = std::clamp(static_cast<float>(v) * opacity, 0.0f, 255.0f);
      return static_cast<std::uint8_t>(f + 0.5f);
    };
    return {m(r), m(g), m(b), m(a)};
  }
  constexpr bool is_transparent() const { return a == 0; }
  friend constexpr bool operator==(Colour, Colour) = default;
};

struct Stroke {
  float width = 0;
  Colour colour;
  constexpr bool visible() const { return width > 0 && !colour.is_transparent(); }
};

// Where a rectangle's outline lies: inside its edge, centred on it, or outside.
enum class StrokeKind { Inside, Middle, Outside };

enum class Align { Min, Center, Max };

struct Anchor {
  Align x = Align::Min;
  Align y = Align::Min;
};

}  // namespace tarvix::desktop::gui
