/*
 * Paints an invented desktop in memory and serves it through the capturer interface, driven by a
 * tick of about 60 per second. Opening a desktop builds a capturer and selects a monitor, which
 * fixes the size, the background and a fresh buffer. After that, next_frame waits for the tick,
 * counts the ticks that have passed, lets the scene change the buffer and stamps the timecode
 * strip if it is on. Page pixels depend only on their position, the scroll offset and the
 * background, so a page can be redrawn or shifted with the same result. The has_frame_ flag tells
 * whether the buffer holds a usable page.
 */
#include "core/media/synthetic_desktop.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/media/timecode.hpp"

namespace tarvix::core {
namespace {

constexpr std::uint64_t golden = 0x9e3779b97f4a7c15ULL;
constexpr std::chrono::nanoseconds tick_period{16'667'000};

// The cell's ink bit of glyph value a, in glyph row r (0..11), pixel p (1..7).
inline bool glyph_ink(std::uint64_t a, std::size_t r, std::size_t p) {
  // The value holds six rows of seven bits, and r / 2 draws each of them two pixels high. Row 5,
  // pixel 3 reads bit 7 × 2 + 2 = 16.
  return ((a >> (7 * (r / 2) + p - 1)) & 1) != 0;
}

inline void put(std::uint8_t* px, const std::uint8_t bgr[3]) {
  px[0] = bgr[0];
  px[1] = bgr[1];
  px[2] = bgr[2];
  px[3] = 255;
}

const std::uint8_t backgrounds[4][3] = {
    {255, 255, 255}, {225, 245, 244}, {245, 240, 225}, {235, 235, 245}};  // B, G, R

}  // namespace

std::optional<Scene> scene_from_word(std::string_view word) {
  if (word == "reposo") return Scene::Still;
  if (word == "escribir") return Scene::Typing;
  if (word == "desplazar") return Scene::Scrolling;
  if (word == "pausas") return Scene::Pauses;
  return std::nullopt;
}

Scene scene_from_byte(std::uint8_t value) {
  return value <= 3 ? static_cast<Scene>(value) : Scene::Still;
}

// Monitors stand side by side from x = 0, the first with the requested size. A width of 1920 puts
// the others at 1920, 3200 and 5760. The count is clamped to 1 to 4, so the list is never empty.
std::vector<Monitor> synthetic_monitors(std::size_t width, std::size_t height, std::size_t count) {
  const std::size_t n = std::max<std::size_t>(1, std::min<std::size_t>(count, 4));
  // Leaves room for the largest offset added below, so w + 3840 cannot overflow a signed 32-bit
  // position.
  const auto w = static_cast<std::int32_t>(std::min<std::size_t>(width, 0x7FFFFFFF - 3840));
  struct Row {
    std::int32_t x;
    std::uint32_t width, height;
  } rows[4] = {{0, static_cast<std::uint32_t>(std::min<std::size_t>(width, 0xFFFFFFFF)),
                static_cast<std::uint32_t>(std::min<std::size_t>(height, 0xFFFFFFFF))},
               {w, 1280, 1024},
               {w + 1280, 2560, 1440},
               {w + 3840, 1600, 900}};
  std::vector<Monitor> list;
  for (std::size_t i = 0; i < n; ++i) {
    Monitor m;
    m.name = fmt::format("INVENTADA{}", i + 1);
    m.x = rows[i].x;
    m.y = 0;
    m.width = rows[i].width;
    m.height = rows[i].height;
    m.primary = i == 0;
    m.turns = 0;
    list.push_back(std::move(m));
  }
  return list;
}

// A deterministic mix with wrapping multiplication: the same line and cell give the same glyph
// whenever they are drawn, which scrolling relies on.
std::uint64_t text_hash(std::uint64_t x) {
  x ^= x >> 29;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 32;
  return x;
}

namespace {

// Rows [first, end) of the page scrolled by `offset` rows.
void draw_page_rows(std::vector<std::uint8_t>& bgra, std::size_t width, std::size_t first,
                    std::size_t end, std::uint64_t offset, const std::uint8_t background[3]) {
  if (width == 0 || first >= end) return;
  static const std::uint8_t grey[3] = {25, 25, 25}, red[3] = {30, 30, 200}, blue[3] = {200, 60, 20};
  // Rounded up so that a cut cell covers the right edge: 1366 pixels need 137 cells, the last one
  // 6 pixels wide.
  const std::size_t cells = (width + 9) / 10;
  std::vector<std::uint64_t> glyphs(cells);
  // No line number can reach this value, since m is a quotient by 20, so the first inked row fills
  // the glyph list.
  std::uint64_t line_of_glyphs = ~0ULL;
  std::uint64_t len = 0;
  for (std::size_t l = first; l < end; ++l) {
    const std::uint64_t pos = offset + l;
    const std::uint64_t m = pos / 20;
    const std::uint64_t q = pos % 20;
    std::uint8_t* row = bgra.data() + l * width * 4;
    if (q < 4 || q >= 16) {
      for (std::size_t x = 0; x < width; ++x) put(row + 4 * x, background);
      continue;
    }
    const std::size_t r = static_cast<std::size_t>(q - 4);
    const std::uint8_t* ink = m % 8 == 6 ? red : m % 8 == 3 ? blue : grey;
    const std::uint64_t u = m * golden;
    if (line_of_glyphs != m) {  // the cells' glyphs are the same on all rows of a line
      line_of_glyphs = m;
      // Between 40 and 159; because the test below is i <= len, a line has 41 to 160 cells if the
      // width allows.
      len = text_hash(u ^ 0xa10386a6c552d2a1ULL) % 120 + 40;
      for (std::size_t i = 0; i < cells; ++i)
        glyphs[i] = text_hash(u ^ (i * 0xc2b2ae3d27d4eb4fULL));
    }
    for (std::size_t i = 0; i < cells; ++i) {
      const std::uint64_t a = glyphs[i];
      // Glyph values divisible by 6 stay blank, which breaks the line up like spaces between
      // words.
      const bool drawn = i <= len && a % 6 != 0;
      const std::size_t cell_end = std::min(width, i * 10 + 10);
      for (std::size_t x = i * 10; x < cell_end; ++x) {
        const std::size_t p = x - i * 10;
        const bool on = drawn && p >= 1 && p <= 7 && glyph_ink(a, r, p);
        put(row + 4 * x, on ? ink : background);
      }
    }
  }
}

}  // namespace

void draw_page(std::vector<std::uint8_t>& bgra, std::size_t width, std::size_t height,
               std::uint64_t offset, const std::uint8_t background[3]) {
  if (height == 0) return;
  draw_page_rows(bgra, width, 0, height, offset, background);
}

// Draws the glyph for keystroke c over the page, moving right one cell at a time and wrapping to
// the next line. At 1920 × 1080 there are 192 columns and 52 lines, so c = 200 lands in column 8
// of the second line, at x0 = 80 and top = 64. After the last line it starts again at the top.
void draw_typing_block(std::vector<std::uint8_t>& bgra, std::size_t width, std::size_t height,
                       std::uint64_t c) {
  const std::uint64_t columns = std::max<std::uint64_t>(1, width / 10);
  const std::uint64_t k = c / columns;
  // Short desktops use a single line, which keeps the unsigned subtraction from wrapping and the
  // modulo below from dividing by zero.
  const std::uint64_t lines = height / 20 < 4 ? 1 : height / 20 - 2;
  // The offset 44 is two page lines plus the 4 blank rows, so typed glyphs cover the ink rows of
  // an unscrolled page.
  const std::uint64_t top = (k % lines) * 20 + 44;
  const std::uint64_t x0 = (c % columns) * 10;
  const std::uint64_t t = text_hash((c * golden) ^ 0x8fbe6864fb0ac6c3ULL);
  static const std::uint8_t ink[3] = {20, 20, 20}, paper[3] = {235, 235, 235};
  // Clipped: on a desktop smaller than 8 × 56 the block is cut to what lies inside.
  for (std::size_t r = 0; r < 12; ++r) {
    const std::uint64_t y = top + r;
    if (y >= height) break;
    for (std::size_t p = 1; p <= 7; ++p) {
      const std::uint64_t x = x0 + p;
      if (x >= width) break;
      put(bgra.data() + (y * width + x) * 4, glyph_ink(t, r, p) ? ink : paper);
    }
  }
}

SyntheticCapturer::SyntheticCapturer(std::vector<Monitor> monitors, Scene scene,
                                     std::shared_ptr<MediaClock> clock)
    : monitors_(std::move(monitors)), scene_(scene), clock_(std::move(clock)) {
  // The first tick is due at once, so the first next_frame does not wait a full period.
  next_tick_ = clock_->now();
  if (!monitors_.empty()) {
    width_ = monitors_[0].width;
    height_ = monitors_[0].height;
  }
  buffer_.assign(width_ * height_ * 4, 255);
}

std::expected<void, std::string> SyntheticCapturer::select_monitor(std::size_t index) {
  if (index >= monitors_.size()) return std::unexpected(no_such_monitor_text(index));
  index_ = index;
  width_ = monitors_[index].width;
  height_ = monitors_[index].height;
  std::memcpy(background_, backgrounds[index % 4], 3);
  buffer_.assign(width_ * height_ * 4, 255);
  // Forces a full page on the next frame and keeps scroll_to from shifting the blank buffer. The
  // tick count is left alone, so scrolling carries on from the current time.
  has_frame_ = false;
  typing_ = 0;
  return {};
}

void SyntheticCapturer::set_strip(bool on) {
  // The stamped pixels are still in the buffer, and scenes that draw their page just once would
  // keep showing them. Until the next tick is served, frame() returns nothing.
  if (strip_ && !on) has_frame_ = false;
  strip_ = on;
}

std::optional<FrameView> SyntheticCapturer::frame() const {
  if (!has_frame_) return std::nullopt;
  return view();
}

NextFrame SyntheticCapturer::next_frame(std::chrono::nanoseconds timeout) {
  Instant now = clock_->now();
  const auto d = next_tick_ > now ? next_tick_ - now : Instant::duration::zero();
  // The tick lies beyond the caller's limit: wait that long and report no new frame, leaving the
  // tick count and the buffer untouched.
  if (d > timeout) {
    clock_->sleep_for(timeout);
    return std::optional<FrameView>{};
  }
  clock_->sleep_until(next_tick_);
  now = clock_->now();
  const std::uint64_t before = ticks_;
  // A late caller gets one frame covering all missed ticks: 50 ms after the due time the loop
  // counts 3. Adding whole periods keeps the schedule from drifting.
  while (next_tick_ <= now) {
    next_tick_ += std::chrono::duration_cast<Instant::duration>(tick_period);
    ++ticks_;
  }
  const std::uint64_t n = ticks_;
  const bool first = !has_frame_;
  bool drawn = false;
  switch (scene_) {
    case Scene::Typing:
      if (first) {
        draw_page(buffer_, width_, height_, 0, background_);
        drawn = true;
      }
      // Comparing the quotients catches a multiple of 8 even when ticks were skipped, as from 7 to
      // 9. However many were crossed, one glyph is typed, at most about every 133 ms.
      if (before / 8 != n / 8) {
        draw_typing_block(buffer_, width_, height_, typing_);
        ++typing_;
        drawn = true;
      }
      break;
    case Scene::Scrolling:
      scroll_to(6 * n);
      drawn = true;
      break;
    case Scene::Pauses:
      // Scrolls for 120 ticks and holds for 120, about 2 seconds each. The offset follows the tick
      // count through the hold, so scrolling resumes with a jump: from 714 at tick 119 to 1440 at
      // tick 240.
      if (first || (n / 120) % 2 == 0) {
        scroll_to(6 * n);
        drawn = true;
      }
      break;
    case Scene::Still:
    default:
      if (first) {
        draw_page(buffer_, width_, height_, 0, background_);
        drawn = true;
      }
      break;
  }
  // Set after the drawing because scroll_to reads the old value to decide whether there are rows
  // worth moving.
  has_frame_ = true;
  if (strip_) {
    // The instant the picture is complete, after the drawing.
    const auto ms = static_cast<std::uint32_t>(instant_to_us(clock_->now()) / 1000);
    stamp_timecode(buffer_, width_ * 4, width_, height_, ms);
    // With the strip on, a frame is returned even if the scene drew nothing, since the stamp is
    // renewed on each served tick.
    return std::optional<FrameView>{view()};
  }
  if (drawn || first) return std::optional<FrameView>{view()};
  return std::optional<FrameView>{};
}

void SyntheticCapturer::scroll_to(std::uint64_t offset) {
  // The rows still on screen move up instead of being drawn again (the same pixels for a
  // fraction of the work); only the rows that come in at the bottom are drawn. A strip that
  // moved up with them lies inside the one stamped next, and turning the strip off redraws
  // the whole page.
  const std::size_t moved = has_frame_ && offset >= page_offset_ ? offset - page_offset_ : height_;
  page_offset_ = offset;
  // Taken when there is no earlier page, when the offset went backwards, or when no old row would
  // remain on screen.
  if (moved >= height_) {
    draw_page(buffer_, width_, height_, offset, background_);
    return;
  }
  const std::size_t row = width_ * 4;
  // At height 1080 with 6 rows moved, 1074 rows shift up and rows 1074 to 1079 are drawn. Source
  // and target overlap, hence memmove. With nothing moved, the range drawn below is empty.
  if (moved > 0)
    std::memmove(buffer_.data(), buffer_.data() + moved * row, (height_ - moved) * row);
  draw_page_rows(buffer_, width_, height_ - moved, height_, offset, background_);
}

SyntheticDesktop::SyntheticDesktop(std::size_t width, std::size_t height, std::size_t count,
                                   Scene scene, std::shared_ptr<MediaClock> clock)
    : width_(width), height_(height), count_(count), scene_(scene), clock_(std::move(clock)) {}

std::vector<Monitor> SyntheticDesktop::monitors() const {
  return synthetic_monitors(width_, height_, count_);
}

std::expected<std::unique_ptr<Capturer>, std::string> SyntheticDesktop::open(
    std::size_t index) const {
  auto capturer = std::make_unique<SyntheticCapturer>(monitors(), scene_, clock_);
  // The constructor merely takes the size of the first monitor; this call checks the index and
  // sets the background, so a capturer is not handed out without it.
  if (auto selected = capturer->select_monitor(index); !selected)
    return std::unexpected(selected.error());
  return std::unique_ptr<Capturer>(std::move(capturer));
}

}  // namespace tarvix::core
