// The invented desktop: a capture source that draws a page of invented text lines that
// stands still, is typed on, scrolls, or scrolls with pauses, on a 60 Hz tick clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/capture_platform.hpp"
#include "core/media/media_clock.hpp"

namespace tarvix::core {

enum class Scene : std::uint8_t { Still = 0, Typing = 1, Scrolling = 2, Pauses = 3 };

// "reposo", "escribir", "desplazar", "pausas"; nothing for another word.
std::optional<Scene> scene_from_word(std::string_view word);
// Another byte value behaves like the still page.
Scene scene_from_byte(std::uint8_t value);

// Up to four monitors side by side, the first of the given size; count 0 means 1, above 4 means 4.
std::vector<Monitor> synthetic_monitors(std::size_t width, std::size_t height, std::size_t count);

std::uint64_t text_hash(std::uint64_t x);

// Draws the page scrolled by `offset` rows into a packed BGRA buffer, over `background` (B, G, R).
void draw_page(std::vector<std::uint8_t>& bgra, std::size_t width, std::size_t height,
               std::uint64_t offset, const std::uint8_t background[3]);
// Draws the typing block for typing position `position`, clipped to the buffer.
void draw_typing_block(std::vector<std::uint8_t>& bgra, std::size_t width, std::size_t height,
                       std::uint64_t position);

class SyntheticCapturer final : public Capturer {
 public:
  SyntheticCapturer(std::vector<Monitor> monitors, Scene scene, std::shared_ptr<MediaClock> clock);

  std::string_view name() const override { return "sintetica"; }
  FrameSize size() const override { return {width_, height_}; }
  NextFrame next_frame(std::chrono::nanoseconds timeout) override;
  std::optional<FrameView> frame() const override;
  std::vector<Monitor> monitors() const override { return monitors_; }
  std::size_t monitor_index() const override { return index_; }
  std::expected<void, std::string> select_monitor(std::size_t index) override;
  bool captures_real_screen() const override { return false; }
  std::string desktop_name() const override { return {}; }
  void set_strip(bool on) override;

  std::uint64_t tick_count() const { return ticks_; }

 private:
  FrameView view() const { return {buffer_, width_ * 4}; }
  // Draws the page scrolled by `offset` rows into the buffer, reusing the rows of the last one.
  void scroll_to(std::uint64_t offset);

  std::vector<Monitor> monitors_;
  std::vector<std::uint8_t> buffer_;
  std::size_t index_ = 0;
  std::size_t width_ = 0;
  std::size_t height_ = 0;
  Instant next_tick_;
  std::uint64_t ticks_ = 0;
  std::uint64_t typing_ = 0;
  bool strip_ = false;
  bool has_frame_ = false;
  std::uint64_t page_offset_ = 0;  // of the page in the buffer, once a scrolling frame exists
  Scene scene_;
  std::uint8_t background_[3] = {255, 255, 255};
  std::shared_ptr<MediaClock> clock_;
};

// The factory; immutable, shared by the host and the capture threads.
class SyntheticDesktop final : public CapturerFactory {
 public:
  SyntheticDesktop(std::size_t width, std::size_t height, std::size_t count, Scene scene,
                   std::shared_ptr<MediaClock> clock = system_media_clock());
  std::vector<Monitor> monitors() const override;
  std::expected<std::unique_ptr<Capturer>, std::string> open(std::size_t index) const override;

 private:
  std::size_t width_, height_, count_;
  Scene scene_;
  std::shared_ptr<MediaClock> clock_;
};

}  // namespace tarvix::core
