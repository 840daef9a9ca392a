// A picture in planes drawn by the shader under the software OpenGL of Xvfb, read back from the
// window: pixel for pixel what the processor's conversion makes of the same planes, for 4:2:0
// of odd sides and for 4:4:4, at full colour (exactly) and dimmed (to within one).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <random>

#include "core/viewer/viewer.hpp"
#include "desktop/gui/context.hpp"
#include "desktop/gui/painter.hpp"
#include "desktop/gui/planes.hpp"
#include "desktop/gui/ui.hpp"
#include "tests/support/capture_xvfb.hpp"

namespace tarvix::testing {
namespace {

namespace gui = desktop::gui;

struct Case {
  std::uint32_t width, height;
  bool i444;
  gui::Colour tint;
};

// Planes of random samples over the whole byte range, the studio range's outside included,
// so that every channel also clamps at both ends.
core::viewer::ViewerPicture random_picture(const Case& c, std::uint32_t seed) {
  core::viewer::ViewerPicture p;
  p.width = c.width;
  p.height = c.height;
  p.i444 = c.i444;
  std::size_t cw = c.i444 ? c.width : c.width - c.width / 2;
  std::size_t ch = c.i444 ? c.height : c.height - c.height / 2;
  p.planes.resize(std::size_t{c.width} * c.height + 2 * cw * ch);
  std::mt19937 random(seed);
  for (auto& b : p.planes) b = static_cast<std::uint8_t>(random());
  return p;
}

class Drawing : public gui::App {
 public:
  Drawing(const core::viewer::ViewerPicture& picture, gui::Colour tint, gui::Vec2 at,
          std::optional<gui::Screenshot>& shot)
      : tint_(tint),
        at_(at),
        size_{static_cast<float>(picture.width), static_cast<float>(picture.height)},
        shot_(shot) {
    planes_.set(picture.width, picture.height, picture.i444, picture.planes);
  }

  void ui(gui::Context& context, gui::Ui& ui) override {
    ui.painter().rect(ui.max_rect(), 0, gui::Colour::rgb(255, 0, 255));
    float ppp = context.pixels_per_point();
    planes_.draw(ui.painter(), gui::Rect::from_min_size(at_ * (1 / ppp), size_ * (1 / ppp)), tint_);
    if (++frames_ == 3)
      context.request_screenshot(context.root_viewport(), [&](const gui::Screenshot& s) {
        shot_ = s;
        context.send_command(context.root_viewport(), gui::ViewportCommand::close());
      });
    else if (frames_ < 3)
      context.request_repaint();
  }

 private:
  gui::PlanesTexture planes_;
  gui::Colour tint_;
  gui::Vec2 at_, size_;
  std::optional<gui::Screenshot>& shot_;
  int frames_ = 0;
};

TEST(PlanesPicture, TheShaderDrawsWhatTheProcessorsConversionMakes) {
  XvfbDisplay display(640, 480);
  const Case cases[] = {
      {161, 97, false, gui::Colour::rgb(255, 255, 255)},
      {64, 48, true, gui::Colour::rgb(255, 255, 255)},
      {90, 61, false, gui::Colour::rgb(120, 120, 120)},
  };
  const gui::Vec2 at{13, 21};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << (c.i444 ? " 4:4:4" : ""));
    const auto picture = random_picture(c, c.width);
    std::optional<gui::Screenshot> shot;
    gui::RootViewport root;
    root.title = "planos";
    root.app_id = "tarvix";
    root.inner_size = {320, 200};
    auto ran = gui::run_native("planos", root, [&](gui::Context&) {
      return std::make_unique<Drawing>(picture, c.tint, at, shot);
    });
    ASSERT_TRUE(ran) << ran.error().message;
    ASSERT_TRUE(shot);
    ASSERT_GE(shot->width, at.x + c.width);
    ASSERT_GE(shot->height, at.y + c.height);
    const std::vector<std::uint8_t> want = core::viewer::picture_rgba(picture);
    // At full colour the shader's sums are the processor's to the unit; a dimmed picture may
    // round its product the other way.
    const bool dimmed = c.tint.r != 255 || c.tint.g != 255 || c.tint.b != 255;
    const int allowed = dimmed ? 1 : 0;
    int worst = 0, wrong = 0;
    for (std::uint32_t y = 0; y < c.height; ++y)
      for (std::uint32_t x = 0; x < c.width; ++x) {
        std::uint32_t got = shot->pixels[(y + static_cast<std::uint32_t>(at.y)) * shot->width + x +
                                         static_cast<std::uint32_t>(at.x)];
        for (int k = 0; k < 3; ++k) {
          int expected = want[(std::size_t{y} * c.width + x) * 4 + k];
          const std::uint8_t tint[3] = {c.tint.r, c.tint.g, c.tint.b};
          expected = (expected * tint[k] + 127) / 255;
          int d = std::abs(static_cast<int>((got >> (8 * k)) & 0xFF) - expected);
          worst = std::max(worst, d);
          wrong += d > allowed;
        }
      }
    EXPECT_LE(worst, allowed) << wrong << " channels off by more than " << allowed;
  }
}

}  // namespace
}  // namespace tarvix::testing
