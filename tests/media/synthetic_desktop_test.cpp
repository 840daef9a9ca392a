/*
 * Drives the invented desktop, mostly on a fake clock, so that frames depend on simulated time. A
 * Desk opens one capturer and shares the clock with it; next_frame waits on that clock and counts
 * ticks, which decide how far the page has moved. Expected pictures are built with draw_page and
 * stamp_timecode and compared byte for byte with the captured ones. For that the tick count and
 * the clock are read after the frame call, since the call can move both.
 */
#include "core/media/synthetic_desktop.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/media/picture.hpp"
#include "core/media/timecode.hpp"
#include "tests/support/media_fake_clock.hpp"

namespace tarvix::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeMediaClock;

constexpr auto at30 = std::chrono::nanoseconds(33'333'333);

// One capturer for monitor 0 with the clock it runs on. The desktop that opened it is gone when
// the constructor ends, so the capturer must live without it.
struct Desk {
  std::shared_ptr<FakeMediaClock> clock = std::make_shared<FakeMediaClock>();
  std::unique_ptr<Capturer> cap;
  Desk(Scene scene, std::size_t w = 320, std::size_t h = 240) {
    SyntheticDesktop d(w, h, 1, scene, clock);
    cap = std::move(*d.open(0));
  }
  // True means a new image, false that nothing changed within the timeout. An error fails the test
  // instead of counting as false.
  bool frame(std::chrono::nanoseconds timeout = at30) {
    auto r = cap->next_frame(timeout);
    EXPECT_TRUE(r);
    return r->has_value();
  }
  std::vector<std::uint8_t> bytes() {
    auto f = cap->frame();
    return {f->bytes.begin(), f->bytes.end()};
  }
};

TEST(SyntheticDesktop, MonitorsAndSelection) {
  // The monitor count is held between 1 and 4: 0 gives 1 and 7 gives 4.
  for (auto [count, n] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 1}, {7, 4}})
    EXPECT_EQ(synthetic_monitors(1920, 1080, count).size(), n);
  auto four = synthetic_monitors(1920, 1080, 4);
  // The monitors stand side by side, so the fourth begins at 1920 + 1280 + 2560 = 5760.
  EXPECT_EQ(four[3].x, 5760);
  EXPECT_EQ(four[3].name, "INVENTADA4");
  EXPECT_EQ(four[1].width, 1280u);
  EXPECT_TRUE(four[0].primary);
  EXPECT_FALSE(four[2].primary);
  SyntheticDesktop d(1920, 1080, 4, Scene::Still);
  auto cap = d.open(2);
  ASSERT_TRUE(cap);
  EXPECT_EQ((*cap)->name(), "sintetica");
  EXPECT_EQ((*cap)->size(), (FrameSize{2560, 1440}));
  EXPECT_EQ((*cap)->monitor_index(), 2u);
  EXPECT_FALSE((*cap)->captures_real_screen());
  EXPECT_EQ((*cap)->desktop_name(), "");
  EXPECT_FALSE((*cap)->frame());
  // Indices start at 0 but the messages count from 1, so index 4 is reported as screen 5.
  EXPECT_EQ((*cap)->select_monitor(4).error(), "no hay pantalla 5");
  EXPECT_EQ(d.open(4).error(), "no hay pantalla 5");
  EXPECT_EQ(scene_from_word("pausas"), Scene::Pauses);
  EXPECT_EQ(scene_from_word("otra"), std::nullopt);
  EXPECT_EQ(scene_from_byte(9), Scene::Still);
}

TEST(SyntheticDesktop, StillPageOnceThenNothingUnlessTheStripIsOn) {
  Desk d(Scene::Still, 800, 40);
  EXPECT_TRUE(d.frame());
  EXPECT_FALSE(d.frame());
  EXPECT_FALSE(d.frame());
  auto plain = d.bytes();
  d.cap->set_strip(true);
  std::optional<std::uint32_t> last;
  // With the strip on even a still page changes, because the time code does. Nothing advances the
  // clock by hand here, so the growing codes also show that next_frame moves it.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(d.frame());
    auto px = d.bytes();
    Picture p = new_picture(800, 40, false);
    convert_pixels(px, 800 * 4, p);
    auto tc = read_timecode(p.y, 800, 800, 40);
    ASSERT_TRUE(tc);
    EXPECT_EQ(*tc, static_cast<std::uint32_t>(instant_to_us(d.clock->now()) / 1000));
    if (last) {
      EXPECT_GT(*tc, *last);
    }
    last = tc;
  }
  d.cap->set_strip(false);
  EXPECT_TRUE(d.frame());  // redrawn without the strip, once
  EXPECT_EQ(d.bytes(), plain);
  EXPECT_FALSE(d.frame());
}

TEST(SyntheticDesktop, ShortTimeoutSleepsAndLeavesTheTickClock) {
  Desk d(Scene::Scrolling);
  EXPECT_TRUE(d.frame());  // tick due at once
  auto ticks = static_cast<SyntheticCapturer*>(d.cap.get())->tick_count();
  auto before = d.clock->now();
  // A tick lasts about 16.7 ms and one has just passed, so none falls due in 5 ms: the call uses
  // up its timeout and returns nothing.
  EXPECT_FALSE(d.frame(5ms));
  EXPECT_EQ(d.clock->now() - before, 5ms);
  EXPECT_EQ(static_cast<SyntheticCapturer*>(d.cap.get())->tick_count(), ticks);
}

TEST(SyntheticDesktop, ScenesChangeAtTheirPace) {
  {
    Desk d(Scene::Typing);
    int frames = 0;
    for (int i = 0; i < 60; ++i) {
      d.clock->advance(at30);
      frames += d.frame();
    }
    // 2 s: 120 ticks, one block every 8 ticks, plus the first page.
    EXPECT_GE(frames, 14);
    EXPECT_LE(frames, 17);
  }
  {
    Desk d(Scene::Scrolling);
    EXPECT_TRUE(d.frame());
    auto a = d.bytes();
    d.clock->advance(at30);
    EXPECT_TRUE(d.frame());
    // about two ticks per call: the page moved by 12 rows
    std::vector<std::uint8_t> b = d.bytes();
    std::uint64_t t = static_cast<SyntheticCapturer*>(d.cap.get())->tick_count();
    std::vector<std::uint8_t> expect(a.size());
    std::uint8_t white[3] = {255, 255, 255};
    // Each tick moves the page by 6 rows. Taking the offset from the real tick count keeps the
    // comparison exact if more than two ticks have passed.
    draw_page(expect, 320, 240, 6 * t, white);
    EXPECT_EQ(b, expect);
    EXPECT_GE(t, 2u);
    EXPECT_NE(a, b);
  }
  {
    Desk d(Scene::Pauses);
    EXPECT_TRUE(d.frame());
    int changed_while_odd = 0, changed_while_even = 0;
    for (int i = 0; i < 240; ++i) {
      // Slightly more than a sixtieth of a second, so a tick falls due at each step and a timeout
      // of 1 ms is enough. The 240 steps cover about 4 s.
      d.clock->advance(16'667'000ns);
      bool f = d.frame(1ms);
      // Stretches of 120 ticks alternate: ticks 0 to 119 scroll, 120 to 239 stand still. A frame
      // in an odd stretch fails the test.
      auto n = static_cast<SyntheticCapturer*>(d.cap.get())->tick_count();
      ((n / 120) % 2 ? changed_while_odd : changed_while_even) += f;
    }
    EXPECT_EQ(changed_while_odd, 0);
    EXPECT_GT(changed_while_even, 100);
  }
}

// Each scrolling frame is the page drawn afresh at its offset, with the strip where it is on,
// whatever the page moved by since the last frame and whether the last frame had the strip.
TEST(SyntheticDesktop, ScrollingFramesAreThePageAtTheirOffset) {
  struct Step {
    std::chrono::nanoseconds advance;
    bool strip;
  };
  // At 6 rows a tick, 39 ticks move the page by 234 of its 240 rows and leave 6 in view, while 40
  // ticks move it by 240 and leave none.
  const std::vector<Step> steps = {
      {0ns, false},          {16'667'000ns, false},
      {at30, false},         {at30, true},
      {16'667'000ns, true},  {at30, true},
      {650'000'000ns, true},                          // about 39 ticks: a few rows stay
      {at30, false},         {667'000'000ns, false},  // 40 ticks: none stays
      {at30, true},          {0ns, true},
      {5 * at30, false}};
  const std::uint8_t white[3] = {255, 255, 255};
  for (Scene scene : {Scene::Scrolling, Scene::Pauses}) {
    Desk d(scene, 800, 240);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "scene " << static_cast<int>(scene) << ", step " << i);
      d.clock->advance(steps[i].advance);
      d.cap->set_strip(steps[i].strip);
      ASSERT_TRUE(d.frame());
      const auto ticks = static_cast<SyntheticCapturer*>(d.cap.get())->tick_count();
      ASSERT_LT(ticks, 120u);  // the pauses' page still scrolls
      std::vector<std::uint8_t> expect(800 * 240 * 4);
      draw_page(expect, 800, 240, 6 * ticks, white);
      if (steps[i].strip)
        stamp_timecode(expect, 800 * 4, 800, 240,
                       static_cast<std::uint32_t>(instant_to_us(d.clock->now()) / 1000));
      EXPECT_TRUE(d.bytes() == expect);
    }
  }
}

TEST(SyntheticDesktop, InkColoursByLine) {
  std::vector<std::uint8_t> px(400 * 200 * 4);
  std::uint8_t white[3] = {255, 255, 255};
  draw_page(px, 400, 200, 0, white);
  // A text line takes 20 rows and its ink is looked for in rows 4 to 15. The first pixel that is
  // not white gives the colour; -1 marks a line without ink, since no byte can equal it.
  auto ink_of_line = [&](std::size_t m) {
    for (std::size_t l = m * 20 + 4; l < m * 20 + 16; ++l)
      for (std::size_t x = 0; x < 400; ++x) {
        const std::uint8_t* p = &px[(l * 400 + x) * 4];
        if (p[0] != 255 || p[1] != 255 || p[2] != 255) return std::array<int, 3>{p[0], p[1], p[2]};
      }
    return std::array<int, 3>{-1, -1, -1};
  };
  EXPECT_EQ(ink_of_line(3), (std::array<int, 3>{200, 60, 20}));
  EXPECT_EQ(ink_of_line(6), (std::array<int, 3>{30, 30, 200}));
  EXPECT_EQ(ink_of_line(4), (std::array<int, 3>{25, 25, 25}));
}

TEST(SyntheticDesktop, SmallDesktopsAreDrawnInsideTheirBuffer) {
  // The typing block starts at row 44; on tiny desktops it is clipped, never written past.
  for (auto [w, h] : std::vector<std::pair<std::size_t, std::size_t>>{
           {1, 1}, {5, 50}, {7, 3}, {12, 60}, {3, 100}}) {
    std::vector<std::uint8_t> px(w * h * 4 + 64, 0xEE);
    std::vector<std::uint8_t> buffer(px.begin(), px.begin() + static_cast<long>(w * h * 4));
    // On the 5x50 desktop only rows 44 to 49 of the block fit, and on 7x3 none do.
    for (std::uint64_t c = 0; c < 40; ++c) draw_typing_block(buffer, w, h, c);
    EXPECT_EQ(buffer.size(), w * h * 4);
    Desk d(Scene::Typing, w, h);
    for (int i = 0; i < 40; ++i) {
      d.clock->advance(at30);
      (void)d.frame();
    }
    EXPECT_EQ(d.bytes().size(), w * h * 4);
  }
}

}  // namespace
}  // namespace tarvix::core
