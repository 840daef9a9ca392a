/*
 * Drives InputLog and InventedClipboard on a clock that moves only when a test adds to it, so time
 * limits are checked to the millisecond without sleeping. Events go in through inject, and the
 * results are read back from the captured log, the event count and the pointer. Reading is not
 * neutral: pointer gives its shape away on the first call and a clipboard read uses the text up,
 * so the order of calls within a test matters.
 */
#include "core/input_log.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/host2_log.hpp"

namespace tarvix::core {
namespace {

using namespace std::chrono_literals;
namespace to_host = proto::to_host;

// The clock handed out captures this object's address, so a FakeNow must outlive its users and
// stay where it is. Each test declares it first, so it is destroyed last.
struct FakeNow {
  Instant t = std::chrono::steady_clock::now();
  InputNow clock() {
    return [this] { return t; };
  }
};

TEST(InputLog, LogsFirstFiveAndEveryFiveHundredthButEveryKeyAndTypedText) {
  testing::LogCapture log;
  FakeNow now;
  InputLog input(1920, 1080, now.clock());
  for (int i = 0; i < 7; ++i) input.inject(to_host::MouseMove{0.5f, 0.5f}, std::nullopt);
  input.inject(to_host::Key{65, true}, std::nullopt);       // 8
  input.inject(to_host::Text{"contraseña"}, std::nullopt);  // 9
  // Seven moves, one key, one text and these 991 wheel events make 1000.
  for (int i = 10; i <= 1000; ++i) input.inject(to_host::Wheel{0, 1}, std::nullopt);
  EXPECT_EQ(input.count(), 1000u);
  // The colon in the pattern ends the number, so looking for 5 does not also match 500.
  for (int n : {1, 2, 3, 4, 5, 8, 9, 500, 1000})
    EXPECT_EQ(log.count(fmt::format("entrada n.º {}:", n)), 1u) << n;
  for (int n : {6, 7, 10, 499, 501})
    EXPECT_EQ(log.count(fmt::format("entrada n.º {}:", n)), 0u) << n;
  // What is typed may be a password: its length is logged, never the text.
  EXPECT_FALSE(log.has("contraseña"));
  // The length is in characters, not bytes: the ñ takes two bytes in UTF-8, so the ten characters
  // are eleven bytes.
  EXPECT_TRUE(log.has("entrada n.º 9: Text { caracteres: 10 }"));
  EXPECT_TRUE(log.has("entrada n.º 8: Key"));
}

TEST(InputLog, MouseMoveOnAMonitorOverridesTheCirclingPointerForTwoSeconds) {
  FakeNow now;
  InputLog input(1920, 1080, now.clock());
  auto first = input.pointer();
  ASSERT_TRUE(first);
  // At start the pointer stands at (0.8 × width, 0.5 × height).
  EXPECT_EQ(first->x, 1536);
  EXPECT_EQ(first->y, 540);
  EXPECT_TRUE(first->visible);

  const Monitor screen{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true, 0};
  now.t += 1s;
  input.inject(to_host::MouseMove{0.5f, 0.5f}, screen);
  now.t += 1900ms;
  auto held = input.pointer();
  EXPECT_EQ(held->x, 960);
  EXPECT_EQ(held->y, 540);
  // This makes 2.1 s since the move, past the two-second hold.
  now.t += 200ms;
  auto back = input.pointer();
  EXPECT_FALSE(back->x == 960 && back->y == 540);

  // Without a monitor the move is counted but the pointer does not follow.
  input.inject(to_host::MouseMove{0.0f, 0.0f}, std::nullopt);
  EXPECT_EQ(input.count(), 2u);
  // A pointer that followed the move would stand at x = 0.
  EXPECT_NE(input.pointer()->x, 0);

  // A second monitor to the right, and values beyond the range saturate.
  const Monitor right{"\\\\.\\DISPLAY2", 1920, 0, 1280, 1024, false, 0};
  input.inject(to_host::MouseMove{0.25f, 1.0f}, right);
  // The monitor's origin is added to the scaled position: 1920 + 0.25 × 1280 = 2240.
  EXPECT_EQ(input.pointer()->x, 1920 + 320);
  EXPECT_EQ(input.pointer()->y, 1024);
  input.inject(to_host::MouseMove{1e30f, std::nanf("")}, right);
  // 1e30 saturates at the largest 32-bit integer, and NaN becomes 0.
  EXPECT_EQ(input.pointer()->x, 2147483647);
  EXPECT_EQ(input.pointer()->y, 0);
}

TEST(InputLog, ShapeIsHandedOutOnceAsATwentyPixelArrow) {
  FakeNow now;
  InputLog input(800, 600, now.clock());
  auto first = input.pointer();
  ASSERT_TRUE(first->shape);
  const PointerShape& shape = *first->shape;
  EXPECT_EQ(shape.width, 20);
  EXPECT_EQ(shape.height, 20);
  EXPECT_EQ(shape.hot_x, 0);
  EXPECT_EQ(shape.hot_y, 0);
  ASSERT_EQ(shape.rgba.size(), 1600u);
  // Pixels lie row by row, four RGBA bytes each, so column 3 of row 10 starts at byte (10 × 20 +
  // 3) × 4 = 812.
  auto px = [&](int c, int r) {
    const auto* p = &shape.rgba[static_cast<std::size_t>((r * 20 + c) * 4)];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  const std::array<int, 4> black{0, 0, 0, 255}, white{255, 255, 255, 255}, none{0, 0, 0, 0};
  for (int c = 0; c <= 10; ++c) EXPECT_EQ(px(c, 15), black) << c;  // row 15: 11 black pixels
  EXPECT_EQ(px(11, 15), none);
  for (int r = 16; r < 20; ++r)
    for (int c = 0; c < 20; ++c) EXPECT_EQ(px(c, r), none);
  EXPECT_EQ(px(0, 0), black);
  EXPECT_EQ(px(1, 0), none);
  EXPECT_EQ(px(0, 10), black);
  EXPECT_EQ(px(7, 10), black);
  EXPECT_EQ(px(3, 10), white);
  EXPECT_FALSE(input.pointer()->shape);
  EXPECT_FALSE(input.send_sas());
  EXPECT_EQ(input.send_sas().error(), "hace falta instalar Tarvix en el equipo");
}

TEST(InventedClipboard, HandsTheLastTextBackOneSecondAfterItWasWritten) {
  FakeNow now;
  InventedClipboard clipboard(now.clock());
  EXPECT_FALSE(clipboard.read());
  clipboard.write("uno");
  EXPECT_FALSE(clipboard.read());
  now.t += 500ms;
  clipboard.write("dos");
  now.t += 999ms;
  // "uno" is 1499 ms old by now but still does not appear: the second write replaced it and
  // started the second afresh.
  EXPECT_FALSE(clipboard.read());
  now.t += 1ms;
  EXPECT_EQ(clipboard.read(), "dos");
  EXPECT_FALSE(clipboard.read());
}

}  // namespace
}  // namespace tarvix::core
