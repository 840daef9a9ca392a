// Screen capture on a real X display: monitors from RandR, frames from XShm, changes from
// XDamage, and monitors that go away and come back.
#include <gtest/gtest.h>

#include <chrono>

#include "capture/dxgi_capturer.hpp"
#include "os/desktop.hpp"
#include "os/screen.hpp"
#include "tests/capture/fakes.hpp"
#include "tests/support/capture_xvfb.hpp"

namespace tarvix::capture {
namespace {

using namespace std::chrono_literals;
using fakes::Got;
using fakes::got;
using testing::TestWindow;
using testing::XvfbDisplay;

// A picture whose every pixel differs from its neighbours, so that any offset shows.
std::vector<std::uint8_t> pattern(int w, int h, int seed) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 7 + seed);
      p[1] = static_cast<std::uint8_t>(y * 5 + seed);
      p[2] = static_cast<std::uint8_t>((x ^ y) + seed);
      p[3] = 255;
    }
  }
  return px;
}

// The frame's pixels, rows without padding.
std::vector<std::uint8_t> packed(const core::FrameView& v, std::size_t w, std::size_t h) {
  std::vector<std::uint8_t> out;
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* row = v.bytes.data() + y * v.stride;
    out.insert(out.end(), row, row + w * 4);
  }
  return out;
}

// Asks for frames until one comes (or the limit passes).
std::optional<core::FrameView> next_image(core::Capturer& c, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto f = c.next_frame(100ms);
    if (got(f) == Got::Image) return **f;
  }
  return std::nullopt;
}

class ScreenX11 : public ::testing::Test {
 protected:
  ScreenX11() : x_(1200, 800) {
    // Made in an order other than display-number order.
    EXPECT_TRUE(x_.set_monitor("DISPLAY10", 0, 480, 1200, 320));
    EXPECT_TRUE(x_.set_monitor("DISPLAY2", 640, 0, 560, 480));
    EXPECT_TRUE(x_.set_monitor("DISPLAY1", 0, 0, 640, 480));
    factory_ = std::make_shared<DxgiFactory>(
        ScreenBackends{os::x11_screen_system(), os::default_desktop_system()});
  }
  XvfbDisplay x_;
  std::shared_ptr<DxgiFactory> factory_;
};

TEST_F(ScreenX11, MonitorsComeInDisplayNumberOrder) {
  auto list = factory_->monitors();
  ASSERT_EQ(list.size(), 4u);
  auto is = [](const core::Monitor& m, std::string name, int x, int y, unsigned w, unsigned h,
               bool primary) {
    return m.name == name && m.x == x && m.y == y && m.width == w && m.height == h &&
           m.primary == primary && m.turns == 0;
  };
  EXPECT_TRUE(is(list[0], "DISPLAY1", 0, 0, 640, 480, true));
  EXPECT_TRUE(is(list[1], "DISPLAY2", 640, 0, 560, 480, false));
  EXPECT_TRUE(is(list[2], "DISPLAY10", 0, 480, 1200, 320, false));
  // The display's own whole-screen monitor has no number and comes last.
  EXPECT_EQ(list[3].name, "screen");
  auto bad = factory_->open(4);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "no hay pantalla 5");
}

TEST_F(ScreenX11, FramesShowWhatWasDrawnAndComeOnlyOnChange) {
  TestWindow win(640, 0, 560, 480);
  auto drawn = pattern(560, 480, 3);
  win.draw(drawn);
  auto opened = factory_->open(1);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  core::Capturer& c = **opened;
  EXPECT_EQ(c.name(), "dxgi");
  EXPECT_TRUE(c.captures_real_screen());
  EXPECT_EQ(c.desktop_name(), "Default");
  EXPECT_EQ(c.monitor_index(), 1u);
  EXPECT_EQ(c.size(), (core::FrameSize{560, 480}));
  EXPECT_FALSE(c.frame().has_value());

  // The first frame after opening comes at once, with what is on the screen.
  auto first = c.next_frame(1000ms);
  ASSERT_EQ(got(first), Got::Image) << (first ? "" : first.error());
  EXPECT_GE(first->value().stride, 560u * 4);
  EXPECT_EQ(packed(first->value(), 560, 480), drawn);

  // Nothing changed: no frame.
  EXPECT_EQ(got(c.next_frame(150ms)), Got::Nothing);
  // Drawing on another monitor is no change of this one.
  TestWindow other(0, 0, 640, 480);
  other.fill(0, 0, 640, 480, 0x336699);
  EXPECT_EQ(got(c.next_frame(200ms)), Got::Nothing);

  // A change of this monitor gives one new frame with it.
  win.fill(10, 20, 30, 40, 0xff8000);
  auto changed = next_image(c, 2000ms);
  ASSERT_TRUE(changed.has_value());
  auto pixels = packed(*changed, 560, 480);
  const std::uint8_t* p = &pixels[(static_cast<std::size_t>(25) * 560 + 15) * 4];
  EXPECT_EQ(p[0], 0x00);
  EXPECT_EQ(p[1], 0x80);
  EXPECT_EQ(p[2], 0xff);
  EXPECT_EQ(p[3], 0xff);
  EXPECT_EQ(pixels[0], drawn[0]);
  EXPECT_EQ(got(c.next_frame(150ms)), Got::Nothing);
  ASSERT_TRUE(c.frame().has_value());

  // Moving to another monitor reopens, and the first frame comes again at once.
  auto bad = c.select_monitor(4);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "no hay pantalla 5");
  ASSERT_TRUE(c.select_monitor(0).has_value());
  EXPECT_EQ(c.size(), (core::FrameSize{640, 480}));
  auto again = c.next_frame(1000ms);
  ASSERT_EQ(got(again), Got::Image);
  auto left = packed(again->value(), 640, 480);
  EXPECT_EQ(left[0], 0x99);
  EXPECT_EQ(left[1], 0x66);
  EXPECT_EQ(left[2], 0x33);
}

TEST_F(ScreenX11, AMonitorThatGoesAwayIsReportedUntilItComesBack) {
  auto opened = factory_->open(1);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  core::Capturer& c = **opened;
  ASSERT_EQ(got(c.next_frame(1000ms)), Got::Image);

  ASSERT_TRUE(x_.remove_monitor("DISPLAY2"));
  // The change of the screen is lost access: no frame, then the reopen names the monitor.
  std::string error;
  testing::wait_until(
      [&] {
        auto f = c.next_frame(100ms);
        if (got(f) == Got::Error) error = f.error();
        return !error.empty();
      },
      std::chrono::seconds(5));
  EXPECT_EQ(error, "la pantalla DISPLAY2 ya no está");
  auto still = c.next_frame(50ms);
  EXPECT_EQ(got(still), Got::Error);
  EXPECT_EQ(still.error(), "la pantalla DISPLAY2 ya no está");

  ASSERT_TRUE(x_.set_monitor("DISPLAY2", 600, 0, 600, 480));
  auto back = c.next_frame(100ms);
  ASSERT_EQ(got(back), Got::Image) << (back ? "" : back.error());
  EXPECT_EQ(c.size(), (core::FrameSize{600, 480}));
  EXPECT_EQ(c.monitors().at(1).x, 600);
}

}  // namespace
}  // namespace tarvix::capture
