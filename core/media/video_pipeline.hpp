// The host's video pipeline: per captured monitor a capture thread that publishes the newest
// frame into a FrameSlot, and per video stream an encoder thread that scales, converts and
// encodes it to VP9 at the bitrate the host sets through EncoderControl.
//
// Threads end without a report when their owner goes away: when the sink reports its
// receiver gone (checked on every pass, so also on a still screen where nothing is posted),
// when the control's `stop` or the slot's `stop` is set, or when nobody but the thread
// itself still holds its slot (capture) or its control (encoder).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/capture_platform.hpp"
#include "core/media/media_clock.hpp"
#include "core/media/picture.hpp"
#include "core/media/video_codec.hpp"

namespace tarvix::core {

// One published frame; immutable once published. width = stride / 4, height = bytes / stride.
struct CapturedFrame {
  std::vector<std::uint8_t> bytes;
  Instant captured_at;
  std::size_t stride = 0;
  std::size_t width = 0;
  std::size_t height = 0;
};

// Buffers for captured frames, owned by the capture loop. A frame taken here gives its buffer
// back when its last holder (the slot or an encoder) lets go, so a steady capture reuses a few
// buffers instead of allocating and freeing megabytes per frame, which left the per-thread
// allocator arenas fragmented and growing over a long session.
class FramePool {
 public:
  explicit FramePool(std::size_t keep = 4);
  // An empty frame whose bytes reuse a returned buffer when one is free.
  std::shared_ptr<CapturedFrame> take();
  std::size_t free_buffers() const;

 private:
  struct Shelf {
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> buffers;  // under mutex
    std::size_t keep = 0;                            // buffers beyond this are freed
  };
  std::shared_ptr<Shelf> shelf_;
};

// The newest frame of one monitor, shared by the host, its capture thread and its encoders.
struct FrameSlot {
  std::mutex mutex;
  std::uint64_t sequence = 0;             // under mutex: frames published so far
  std::shared_ptr<CapturedFrame> newest;  // under mutex
  std::condition_variable arrived;        // notified (all) after each publish
  std::atomic<std::uint32_t> fps{30};     // read as 1 when 0, as 60 above 60
  std::atomic<std::uint32_t> grab_us{0};  // mean grab time over the last second
  std::atomic<bool> strip{false};         // forwarded to the capturer
  std::atomic<bool> stop{false};          // ends the capture thread and the encoders
};

// The host's steering of one encoder thread.
struct EncoderControl {
  std::atomic<std::uint32_t> target_kbps{0};
  std::atomic<std::uint32_t> max_kbps{0};
  std::atomic<std::uint32_t> fps{30};
  std::atomic<std::uint32_t> pause_ms{0};    // raised with raise_pause; taken each pass
  std::atomic<std::uint32_t> skipped{0};     // frames held back by the bucket
  std::atomic<std::uint32_t> scale_step{0};  // above 4 counts as 4
  std::atomic<bool> stop{false};
  std::atomic<bool> key_frame{true};
};

// The largest pending pause wins.
void raise_pause(EncoderControl& control, std::uint32_t ms);

struct CaptureOpened {
  std::string_view name;  // static text of the capturer
  friend bool operator==(const CaptureOpened&, const CaptureOpened&) = default;
};
struct CaptureMonitors {
  std::vector<Monitor> list;
  friend bool operator==(const CaptureMonitors&, const CaptureMonitors&) = default;
};
struct CaptureDesktop {
  std::string name;
  friend bool operator==(const CaptureDesktop&, const CaptureDesktop&) = default;
};
struct CaptureError {
  std::string text;
  friend bool operator==(const CaptureError&, const CaptureError&) = default;
};
struct CaptureEvent {
  std::size_t monitor = 0;
  std::variant<CaptureOpened, CaptureMonitors, CaptureDesktop, CaptureError> what;
};

// One VP9 packet; the bytes are shared so that the host hands them to every peer uncopied.
struct EncodedFrame {
  std::uint32_t stream = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::uint64_t capture_us = 0;
  Instant captured_at;
};

struct EncoderStats {
  std::uint32_t stream = 0;
  std::uint32_t width = 0, height = 0;            // of the newest captured frame
  std::uint32_t sent_width = 0, sent_height = 0;  // of the encoded picture, 0 before the first
  std::uint32_t target_kbps = 0;
  std::uint32_t target_fps = 0;
  float fps = 0, kbps = 0, convert_ms = 0, encode_ms = 0;
  std::uint32_t key_frames = 0;
  std::uint32_t quantizer = 0;
  bool i444 = false;
};

using VideoMessage = std::variant<CaptureEvent, EncodedFrame, EncoderStats>;

// The host's inbox as the pipeline sees it. Posting never waits.
class VideoSink {
 public:
  virtual ~VideoSink() = default;
  // False when the receiver is gone; the posting thread then ends.
  virtual bool post(VideoMessage message) = 0;
  // True once the receiver is gone.
  virtual bool closed() const = 0;
};

// The scale table: step 0 keeps the size; 1 to 4 shrink each side by 3/4, 2/3, 1/2, 1/3,
// rounded down to even and 2 when below 4. Steps above 4 count as 4.
std::size_t scaled_side(std::size_t side, std::uint32_t step);
std::uint32_t choose_scale_step(std::size_t width, std::size_t height, std::uint32_t kbps,
                                std::uint32_t current);

// The frame clock: the next deadline after `deadline`, never earlier than a period minus the
// slack after `base`.
struct Pacing {
  std::chrono::nanoseconds period;
  std::chrono::nanoseconds slack;
};
Pacing pacing_for(std::uint32_t fps);
std::uint32_t clamp_fps(std::uint32_t fps);

// One capture thread's state; `pass` runs one pass and returns false when the thread ends.
class CaptureLoop {
 public:
  CaptureLoop(std::size_t monitor, std::shared_ptr<CapturerFactory> factory,
              std::shared_ptr<FrameSlot> slot, std::shared_ptr<VideoSink> sink,
              std::shared_ptr<MediaClock> clock);
  bool pass();

 private:
  bool post(decltype(CaptureEvent::what) what);

  std::size_t monitor_;
  std::shared_ptr<CapturerFactory> factory_;
  std::shared_ptr<FrameSlot> slot_;
  std::shared_ptr<VideoSink> sink_;
  std::shared_ptr<MediaClock> clock_;
  std::unique_ptr<Capturer> capturer_;
  std::string last_error_;
  std::vector<Monitor> last_monitors_;
  std::string last_desktop_;
  bool strip_applied_ = false;
  Instant deadline_, last_publish_, second_start_;
  FramePool pool_;
  std::vector<double> grab_ms_;
};

// One encoder thread's state.
class EncoderLoop {
 public:
  EncoderLoop(std::uint32_t stream, std::shared_ptr<FrameSlot> slot,
              std::shared_ptr<EncoderControl> control, bool i444, std::shared_ptr<VideoSink> sink,
              std::shared_ptr<MediaClock> clock);
  bool pass();

  // For tests: the refinement budget and the bucket level.
  std::uint32_t refinement_budget() const { return budget_; }
  float bucket_level() const { return level_; }
  std::uint32_t encoder_threads() const { return threads_; }

 private:
  // Paces the pass and takes the newest frame; true when it is one not taken before.
  bool take_newest(const Pacing& pacing);
  // False when the sink is gone.
  bool post_statistics(std::uint32_t kbps, std::uint32_t f);

  std::uint32_t stream_;
  std::shared_ptr<FrameSlot> slot_;
  std::shared_ptr<EncoderControl> control_;
  bool i444_;
  std::shared_ptr<VideoSink> sink_;
  std::shared_ptr<MediaClock> clock_;
  std::uint32_t threads_;
  Scaler scaler_;
  std::vector<std::uint8_t> scaled_;
  std::optional<Picture> picture_;
  std::optional<VideoEncoder> encoder_;
  std::shared_ptr<const CapturedFrame> frame_;
  std::uint64_t taken_sequence_ = 0;
  std::uint32_t last_step_ = 0;
  Instant base_, deadline_;
  float level_ = 0;
  Instant bucket_at_;
  std::uint32_t bucket_kbps_ = 0;
  std::uint32_t budget_ = 0;
  std::int64_t pts_ = 0;
  Instant second_start_;
  std::vector<double> convert_ms_, encode_ms_;
  std::uint32_t frames_ = 0, key_frames_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint32_t quantizer_ = 0;
};

// Starts the detached thread "captura-{monitor + 1}" and returns its new slot.
std::shared_ptr<FrameSlot> spawn_capture_thread(
    std::size_t monitor, std::shared_ptr<CapturerFactory> factory, std::shared_ptr<VideoSink> sink,
    std::shared_ptr<MediaClock> clock = system_media_clock());
// Starts the detached thread "video-{stream}" and returns its control (both bitrates
// `kbps`, fps 30, a key frame asked). The 4:4:4 choice is fixed for the thread's life.
std::shared_ptr<EncoderControl> spawn_encoder_thread(
    std::uint32_t stream, std::shared_ptr<FrameSlot> slot, bool i444, std::uint32_t kbps,
    std::shared_ptr<VideoSink> sink, std::shared_ptr<MediaClock> clock = system_media_clock());

}  // namespace tarvix::core
