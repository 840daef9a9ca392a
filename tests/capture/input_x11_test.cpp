// Input injection and the pointer on a real X display, seen by a test window.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "capture/injector.hpp"
#include "os/desktop.hpp"
#include "os/input.hpp"
#include "os/pointer.hpp"
#include "tests/support/capture_xvfb.hpp"

namespace tarvix::capture {
namespace {

using namespace std::chrono_literals;
using Event = testing::TestWindow::Event;
using Kind = Event::Kind;
using testing::TestWindow;
using testing::XvfbDisplay;

core::Monitor monitor(std::string name, int x, int y, unsigned w, unsigned h) {
  core::Monitor m;
  m.name = std::move(name);
  m.x = x, m.y = y, m.width = w, m.height = h, m.primary = x == 0 && y == 0;
  return m;
}

class InputX11 : public ::testing::Test {
 protected:
  InputX11() : x_(1200, 800) {
    EXPECT_TRUE(x_.set_monitor("DISPLAY1", 0, 0, 640, 480));
    EXPECT_TRUE(x_.set_monitor("DISPLAY2", 640, 0, 560, 480));
    auto input = os::x11_input_system();
    auto pointer = os::x11_pointer_system();
    EXPECT_TRUE(input.has_value() && pointer.has_value());
    injector_ = std::make_unique<SystemInjector>(
        InputBackends{std::move(*input), std::move(*pointer), os::default_desktop_system()},
        std::nullopt);
  }

  void inject(const proto::ToHost& e, std::optional<core::Monitor> m = std::nullopt) {
    injector_->inject(e, m);
  }

  static std::size_t count(const std::vector<Event>& es, Kind kind, unsigned button = 0) {
    std::size_t n = 0;
    for (auto& e : es) n += e.kind == kind && (button == 0 || e.button == button);
    return n;
  }

  XvfbDisplay x_;
  std::unique_ptr<SystemInjector> injector_;
  core::Monitor second_ = monitor("DISPLAY2", 640, 0, 560, 480);
};

TEST_F(InputX11, MovesLandOnTheWatchedMonitor) {
  TestWindow win(640, 0, 560, 480);
  struct Case {
    float x, y;
    double root_x, root_y;
  };
  // Coordinates across the monitor's picture, clamped to it.
  for (Case c : {Case{0, 0, 640, 0}, Case{1, 1, 1199, 479}, Case{0.5f, 0.5f, 919.5, 239.5},
                 Case{1.7f, -0.2f, 1199, 0}}) {
    inject(MouseMove{c.x, c.y}, second_);
    ASSERT_TRUE(win.wait_events(
        [&](const std::vector<Event>& es) {
          return !es.empty() && es.back().kind == Kind::Motion &&
                 std::abs(es.back().x_root - c.root_x) <= 0.5 &&
                 std::abs(es.back().y_root - c.root_y) <= 0.5;
        },
        2s))
        << c.x << "," << c.y;
  }
  // Without a monitor the coordinates are those of the primary screen.
  inject(MouseMove{1, 1});
  auto at = injector_->pointer();
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->x, 639);
  EXPECT_EQ(at->y, 479);
}

TEST_F(InputX11, ButtonsAndWheelNotches) {
  TestWindow win(640, 0, 560, 480);
  inject(MouseMove{0.5f, 0.5f}, second_);
  // Left, right, middle and the two extra buttons, each pressed and released.
  unsigned x_buttons[] = {1, 3, 2, 8, 9};
  for (std::uint8_t b = 0; b < 5; ++b) {
    inject(MouseButton{b, true});
    inject(MouseButton{b, false});
  }
  inject(MouseButton{5, true});  // no such button: nothing
  ASSERT_TRUE(win.wait_events(
      [&](const std::vector<Event>& es) { return count(es, Kind::ButtonUp) >= 5; }, 2s));
  auto es = win.events();
  std::vector<unsigned> downs;
  for (auto& e : es) {
    if (e.kind == Kind::ButtonDown) downs.push_back(e.button);
  }
  EXPECT_EQ(downs, std::vector<unsigned>(std::begin(x_buttons), std::end(x_buttons)));

  // One notch up; two half notches down make one; two notches right.
  inject(Wheel{0, 1});
  inject(Wheel{0, -0.5f});
  inject(Wheel{0, -0.5f});
  inject(Wheel{2, 0});
  ASSERT_TRUE(win.wait_events(
      [&](const std::vector<Event>& e) { return count(e, Kind::ButtonUp, 7) >= 2; }, 2s));
  es = win.events();
  EXPECT_EQ(count(es, Kind::ButtonDown, 4), 1u);
  EXPECT_EQ(count(es, Kind::ButtonDown, 5), 1u);
  EXPECT_EQ(count(es, Kind::ButtonDown, 7), 2u);
  EXPECT_EQ(count(es, Kind::ButtonDown, 6), 0u);
}

TEST_F(InputX11, KeysByVirtualKeyCode) {
  TestWindow win(0, 0, 640, 480);
  win.focus();
  // a, Shift+B, Return, right arrow.
  for (Key k :
       {Key{0x41, true}, Key{0x41, false}, Key{0xA0, true}, Key{0x42, true}, Key{0x42, false},
        Key{0xA0, false}, Key{0x0D, true}, Key{0x0D, false}, Key{0x27, true}, Key{0x27, false}}) {
    inject(k);
  }
  ASSERT_TRUE(win.wait_events(
      [&](const std::vector<Event>& es) { return count(es, Kind::KeyUp) >= 5; }, 2s));
  std::vector<unsigned long> syms;
  for (auto& e : win.events()) {
    if (e.kind == Kind::KeyDown) syms.push_back(e.keysym);
  }
  EXPECT_EQ(syms, (std::vector<unsigned long>{XK_a, XK_Shift_L, XK_B, XK_Return, XK_Right}));
}

TEST_F(InputX11, TypedTextUnderTwoLayouts) {
  TestWindow win(0, 0, 640, 480);
  win.focus();
  const std::string us = "Hola, mundo! 1+1=2 \U0001F600";
  inject(Text{us});
  ASSERT_TRUE(win.wait_events([&](const std::vector<Event>&) { return win.typed() == us; }, 3s))
      << win.typed();

  // On a Spanish keyboard: ñ has its own key, ú needs the dead acute, € and @ need AltGr,
  // ŵ and the emoji no key at all.
  ASSERT_TRUE(x_.set_layout("es"));
  const std::string es = "ñandú €@ ŵ \U0001F600 ¿qué?";
  inject(Text{es});
  std::string want = us + es;
  ASSERT_TRUE(win.wait_events([&](const std::vector<Event>&) { return win.typed() == want; }, 3s))
      << win.typed();
  // The acute went through its dead key, not as a character of its own.
  bool dead = false;
  for (auto& e : win.events()) dead = dead || e.keysym == XK_dead_acute;
  EXPECT_TRUE(dead);
  // Nothing stays held after typing.
  inject(Key{0x41, true});
  inject(Key{0x41, false});
  ASSERT_TRUE(win.wait_events(
      [&](const std::vector<Event>& es) {
        return !es.empty() && es.back().kind == Kind::KeyUp && es.back().keysym == XK_a;
      },
      2s));
  EXPECT_EQ(win.events().back().state & (ShiftMask | ControlMask | Mod1Mask | Mod5Mask), 0u);
}

TEST_F(InputX11, PointerPositionAndShapeOnlyWhenItChanges) {
  TestWindow win(640, 0, 560, 480);
  // A 16 x 16 picture: opaque red, half-transparent blue (premultiplied) and clear pixels.
  std::vector<std::uint32_t> argb(16 * 16, 0);
  for (int i = 0; i < 16; ++i) argb[i] = 0xFFFF0000;
  for (int i = 16; i < 32; ++i) argb[i] = 0x80000080;
  win.set_cursor(argb, 16, 16, 3, 5);

  inject(MouseMove{0, 0}, monitor("DISPLAY1", 0, 0, 640, 480));
  auto before = injector_->pointer();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->x, 0);
  EXPECT_TRUE(before->visible);

  inject(MouseMove{0.5f, 0.5f}, second_);
  std::optional<core::PointerShape> shape;
  std::optional<core::PointerState> state;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        state = injector_->pointer();
        if (state && state->shape && state->shape->width == 16) shape = state->shape;
        return shape.has_value();
      },
      2s));
  EXPECT_NEAR(state->x, 919.5, 0.6);
  EXPECT_NEAR(state->y, 239.5, 0.6);
  EXPECT_EQ(shape->height, 16);
  EXPECT_EQ(shape->hot_x, 3);
  EXPECT_EQ(shape->hot_y, 5);
  ASSERT_EQ(shape->rgba.size(), 16u * 16 * 4);
  EXPECT_EQ(std::vector<std::uint8_t>(shape->rgba.begin(), shape->rgba.begin() + 4),
            (std::vector<std::uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(std::vector<std::uint8_t>(shape->rgba.begin() + 64, shape->rgba.begin() + 68),
            (std::vector<std::uint8_t>{0, 0, 255, 128}));
  EXPECT_EQ(std::vector<std::uint8_t>(shape->rgba.begin() + 128, shape->rgba.begin() + 132),
            (std::vector<std::uint8_t>{0, 0, 0, 0}));

  // The same picture again: position only, also after moving.
  inject(MouseMove{0.25f, 0.25f}, second_);
  auto same = injector_->pointer();
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->shape.has_value());
  // After a change of desktop the shape comes again.
  injector_->desktop_changed();
  auto again = injector_->pointer();
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->shape.has_value());
  EXPECT_EQ(again->shape->width, 16);
}

}  // namespace
}  // namespace tarvix::capture
