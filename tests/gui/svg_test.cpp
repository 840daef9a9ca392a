#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>

#include "desktop/ui/brand.hpp"

namespace tarvix::desktop::ui {
namespace {

using Points = std::vector<gui::Vec2>;

void expect_points(const Points& got, const Points& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].x, want[i].x, 1e-4) << what << " point " << i;
    EXPECT_NEAR(got[i].y, want[i].y, 1e-4) << what << " point " << i;
  }
}

TEST(SvgPath, ReadsTheNotation) {
  struct Sub {
    Points points;
    bool closed;
  };
  struct Case {
    const char* text;
    std::vector<Sub> subs;
  };
  const Case cases[] = {
      {"M12 3l2.7 5.6", {{{{12, 3}, {14.7f, 8.6f}}, false}}},
      {"L5 5M1 1", {}},
      {"M0 0L10 0L10 10L0 0Z", {{{{0, 0}, {10, 0}, {10, 10}}, true}}},
      {"M0 0h10z l0 10", {{{{0, 0}, {10, 0}}, true}, {{{0, 0}, {0, 10}}, false}}},
      {"M0 0A0 5 0 0 1 10 0", {{{{0, 0}, {10, 0}}, false}}},
      {"M1,2 3,4", {{{{1, 2}, {3, 4}}, false}}},
      // -.9 is one number, 6.1.9 is 6.1 then .9, 1-6.1 is 1 then -6.1 (left over, ignored).
      {"M0 0l-.9 6.1.9 1-6.1", {{{{0, 0}, {-0.9f, 6.1f}, {0, 7.1f}}, false}}},
      // "1e3" reads 1, then the command "e" with 3, which is ignored.
      {"M0 0L1e3 5", {{{{0, 0}}, false}}},
      {"M2 2V8H4v-2h-1", {{{{2, 2}, {2, 8}, {4, 8}, {4, 6}, {3, 6}}, false}}},
      {"x1 2 M0 0 L3 3 4", {{{{0, 0}, {3, 3}}, false}}},
  };
  for (const Case& c : cases) {
    auto subs = svg_path_to_shapes(c.text);
    std::size_t want = 0;
    for (auto& s : c.subs) want += s.points.size() >= 2;
    ASSERT_EQ(subs.size(), want) << c.text;
    std::size_t k = 0;
    for (auto& s : c.subs) {
      if (s.points.size() < 2) continue;
      expect_points(subs[k].points, s.points, c.text);
      EXPECT_EQ(subs[k].closed, s.closed) << c.text;
      ++k;
    }
  }
}

TEST(SvgPath, ArcsAndCurves) {
  auto half = svg_path_to_shapes("M0 0A5 5 0 0 1 10 0");
  ASSERT_EQ(half.size(), 1u);
  ASSERT_EQ(half[0].points.size(), 12u);  // the start and ceil(π / 0.3) = 11 steps
  EXPECT_EQ(half[0].points.back(), (gui::Vec2{10, 0}));
  for (auto p : half[0].points) EXPECT_NEAR(std::hypot(p.x - 5, p.y), 5, 1e-3);
  // Sweep set: the arc runs through the points of negative y (upwards on the grid).
  EXPECT_LT(half[0].points[6].y, -4.9f);
  auto curve = svg_path_to_shapes("M0 0C0 10 10 10 10 0");
  ASSERT_EQ(curve.size(), 1u);
  ASSERT_EQ(curve[0].points.size(), 11u);
  EXPECT_NEAR(curve[0].points[5].y, 7.5f, 1e-4);
  auto star = svg_path_to_shapes(ICON_STAR[0]);
  ASSERT_EQ(star.size(), 1u);
  EXPECT_EQ(star[0].points.size(), 10u);
  EXPECT_TRUE(star[0].closed);
}

TEST(SvgPath, RefusesWhatGivesNoFinitePoint) {
  const char* bad[] = {
      // A number too large for a float.
      "M0 0L1000000000000000000000000000000000000000 0",
      // Radii and end points whose squares overflow: the arc has no centre.
      "M0 0A30000000000000000000000000000000000000 3 0 0 1 30000000000000000000000000000000000000 "
      "0",
      "M0 0A1 1 0 0 1 300000000000000000000000000000000000000 0",
  };
  for (const char* text : bad) {
    auto parsed = parse_svg_path(text);
    EXPECT_FALSE(parsed) << text;
    EXPECT_TRUE(svg_path_to_shapes(text).empty()) << text;
  }
  // Radii too small for the end points are scaled up; rounding must not leave a square root of
  // a negative number: the arc still ends exactly at its end point.
  auto scaled = parse_svg_path("M0 0A0.1 0.1 0 0 1 7.3 1.9");
  ASSERT_TRUE(scaled);
  ASSERT_EQ(scaled->size(), 1u);
  EXPECT_EQ(scaled->front().points.back(), (gui::Vec2{7.3f, 1.9f}));
  for (auto p : scaled->front().points) EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
}

// A draw list without a window, to count what painting adds.
struct Layer {
  ImDrawListSharedData shared;
  ImDrawList list{&shared};
  Layer() {
    list._ResetForNewFrame();
    list.PushClipRect(ImVec2(0, 0), ImVec2(1000, 1000));
  }
  gui::Painter painter(float opacity = 1) {
    return gui::Painter(&list, {{0, 0}, {1000, 1000}}, opacity);
  }
};

TEST(SvgIcons, EveryIconParsesAndDraws) {
  for (const NamedIcon& icon : all_icons()) {
    for (std::string_view text : icon.icon) {
      auto parsed = parse_svg_path(text);
      ASSERT_TRUE(parsed) << icon.name << ": " << text;
      EXPECT_FALSE(parsed->empty()) << icon.name << ": " << text;
    }
    Layer layer;
    paint_svg_icon(layer.painter(), {{10, 10}, {34, 34}}, icon.icon, gui::Colour::rgb(0, 0, 0),
                   1.6f);
    EXPECT_GT(layer.list.VtxBuffer.Size, 0) << icon.name;
  }
}

TEST(SvgIcons, NothingVisibleForNoStrokeOrAFadedPainter) {
  Layer none;
  paint_svg_icon(none.painter(), {{0, 0}, {24, 24}}, ICON_GEAR, gui::Colour::rgb(0, 0, 0), 0);
  paint_svg_icon(none.painter(), {{0, 0}, {24, 24}}, ICON_GEAR, gui::Colour::transparent(), 2);
  paint_svg_icon(none.painter(0), {{0, 0}, {24, 24}}, ICON_GEAR, gui::Colour::rgb(0, 0, 0), 2);
  EXPECT_EQ(none.list.VtxBuffer.Size, 0);
  const std::string_view refused[] = {"M0 0A1 1 0 0 1 300000000000000000000000000000000000000 0"};
  Layer bad;
  paint_svg_icon(bad.painter(), {{0, 0}, {24, 24}}, refused, gui::Colour::rgb(0, 0, 0), 2);
  EXPECT_EQ(bad.list.VtxBuffer.Size, 0);
}

TEST(SvgIcons, StarFillsItsRectangleStretched) {
  Layer layer;
  paint_star_icon(layer.painter(), {{0, 0}, {48, 24}}, gui::Colour::rgb(200, 100, 0), 1);
  ASSERT_GT(layer.list.VtxBuffer.Size, 11);
  // The mesh comes first: its centre is (12, 11.6) of the grid, stretched twice across.
  EXPECT_FLOAT_EQ(layer.list.VtxBuffer[0].pos.x, 24);
  EXPECT_NEAR(layer.list.VtxBuffer[0].pos.y, 11.6f, 1e-4);
  float min_x = 1e9, max_x = -1e9, min_y = 1e9, max_y = -1e9;
  for (int i = 1; i <= 10; ++i) {
    min_x = std::min(min_x, layer.list.VtxBuffer[i].pos.x);
    max_x = std::max(max_x, layer.list.VtxBuffer[i].pos.x);
    min_y = std::min(min_y, layer.list.VtxBuffer[i].pos.y);
    max_y = std::max(max_y, layer.list.VtxBuffer[i].pos.y);
  }
  EXPECT_NEAR((max_x - min_x) / (max_y - min_y), 2 * (20.8f - 3.2f) / (19.9f - 3), 1e-3);
}

}  // namespace
}  // namespace tarvix::desktop::ui
