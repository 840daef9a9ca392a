/*
 * Captures a monitor on one thread and encodes it to VP9 on others, joined by a slot that holds
 * just the newest frame, so a slow encoder skips frames instead of queueing them. A capture pass
 * opens the capturer, reports changes, waits for its deadline, copies a frame out and publishes
 * it. An encoder pass takes that frame, scales and converts it, asks a leaky bucket whether it may
 * be sent, then encodes and posts it. A still picture is encoded again a limited number of times
 * to sharpen it. Each loop object belongs to its thread; slot and control are what threads share
 * with their owner.
 */
#include "core/media/video_pipeline.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/media/frame_trace.hpp"
#include "os/heap.hpp"
#include "os/thread_priority.hpp"
#include "proto/num.hpp"

namespace tarvix::core {
namespace {

using std::chrono::duration;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Gives 0 when the instants are equal or reversed, so no negative duration enters the averages.
double ms_between(Instant from, Instant to) {
  return to <= from ? 0.0 : duration<double, std::milli>(to - from).count();
}

double mean(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

// Saturates instead of wrapping, so an oversized side is reported as the largest 32-bit value.
std::uint32_t to_u32(std::size_t v) {
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

// Advances the deadline by one period, never earlier than a period minus the slack after base.
Instant next_deadline(Instant deadline, Instant base, const Pacing& p) {
  // The second bound prevents a burst after a stall. At 30 fps, with a deadline at 100 ms and a
  // publish at 120 ms, one period on is 133.3 ms, but 120 + 33.3 - 3 gives 150.3 ms, which wins.
  auto period = std::chrono::duration_cast<Instant::duration>(p.period);
  auto slack = std::chrono::duration_cast<Instant::duration>(p.slack);
  return std::max(deadline + period, base + period - slack);
}

}  // namespace

// A failed exchange reloads `current`, so the loop ends once the stored pause is at least `ms`,
// whoever stored it. The encoder pass swaps the value back to 0 when it takes it.
void raise_pause(EncoderControl& control, std::uint32_t ms) {
  std::uint32_t current = control.pause_ms.load();
  while (current < ms && !control.pause_ms.compare_exchange_weak(current, ms)) {
  }
}

// The lower bound also keeps the division in pacing_for away from zero.
std::uint32_t clamp_fps(std::uint32_t fps) {
  return std::clamp<std::uint32_t>(fps, 1, 60);
}

// The slack is a tenth of the period, at most 3 ms: 60 fps gives about 16.67 ms and 1.67 ms, 30
// fps gives about 33.33 ms and 3 ms.
Pacing pacing_for(std::uint32_t fps) {
  const double seconds = 1.0 / static_cast<double>(clamp_fps(fps));
  auto period = std::chrono::duration_cast<nanoseconds>(duration<double>(seconds));
  return {period, std::min<nanoseconds>(period / 10, milliseconds(3))};
}

std::size_t scaled_side(std::size_t side, std::uint32_t step) {
  static const std::size_t num[5] = {1, 3, 2, 1, 1}, den[5] = {1, 4, 3, 2, 3};
  step = std::min<std::uint32_t>(step, 4);
  if (step == 0) return side;
  // Dividing first and scaling the remainder apart keeps the product small without losing
  // precision. Side 1366 at step 1: 341 * 3 = 1023, plus 2 * 3 / 4 = 1, gives 1024.
  std::size_t v = side / den[step] * num[step] + side % den[step] * num[step] / den[step];
  v &= ~static_cast<std::size_t>(1);
  return v < 4 ? 2 : v;
}

// Picks the least shrinking step the bitrate can pay for, with hysteresis. Shrinking further takes
// effect at once, while going back to a larger picture needs 30 % more than that step's need, so a
// bitrate near a limit doesn't flip the size back and forth.
std::uint32_t choose_scale_step(std::size_t width, std::size_t height, std::uint32_t kbps,
                                std::uint32_t current) {
  float need[5];
  for (std::uint32_t s = 0; s < 5; ++s) {
    float pixels =
        static_cast<float>(scaled_side(width, s)) * static_cast<float>(scaled_side(height, s));
    // The need is 480 kbit/s per million pixels. For 1920x1080 that is about 995 at step 0, 560 at
    // step 1 (1440x810) and 442 at step 2 (1280x720).
    need[s] = pixels / 1000000.0f * 480.0f;
  }
  const float k = static_cast<float>(kbps);
  std::uint32_t r = 4;
  for (std::uint32_t s = 0; s < 4; ++s)
    if (k >= need[s]) {
      r = s;
      break;
    }
  if (r >= current) return r;
  // With those needs and current step 2, 600 kbit/s covers step 1 but not 1.3 * 560 = 728, so step
  // 2 stays; 750 kbit/s moves to step 1.
  for (std::uint32_t s = 0; s < current; ++s)
    if (k >= 1.3f * need[s]) return s;
  return current;
}

// --- capture ------------------------------------------------------------------------------

FramePool::FramePool(std::size_t keep) : shelf_(std::make_shared<Shelf>()) {
  shelf_->keep = keep;
}

std::shared_ptr<CapturedFrame> FramePool::take() {
  std::vector<std::uint8_t> bytes;
  {
    std::lock_guard lock(shelf_->mutex);
    if (!shelf_->buffers.empty()) {
      bytes = std::move(shelf_->buffers.back());
      shelf_->buffers.pop_back();
    }
  }
  // Clearing keeps the capacity, which is what lets the next copy into this buffer go without an
  // allocation.
  bytes.clear();
  auto frame = std::make_unique<CapturedFrame>();
  frame->bytes = std::move(bytes);
  // A frame let go after its pool is gone only frees its buffer.
  return std::shared_ptr<CapturedFrame>(
      frame.release(), [shelf = std::weak_ptr<Shelf>(shelf_)](CapturedFrame* given) {
        // Owns the frame on every path out of the deleter. It is declared before the lock, so a
        // buffer the shelf has no room for is freed after the mutex is released.
        std::unique_ptr<CapturedFrame> owned(given);
        // The weak pointer keeps frames from prolonging the pool's life; the strong one taken here
        // holds the mutex alive until the lock is gone.
        auto s = shelf.lock();
        if (!s || owned->bytes.capacity() == 0) return;
        std::lock_guard lock(s->mutex);
        if (s->buffers.size() < s->keep) s->buffers.push_back(std::move(owned->bytes));
      });
}

std::size_t FramePool::free_buffers() const {
  std::lock_guard lock(shelf_->mutex);
  return shelf_->buffers.size();
}

CaptureLoop::CaptureLoop(std::size_t monitor, std::shared_ptr<CapturerFactory> factory,
                         std::shared_ptr<FrameSlot> slot, std::shared_ptr<VideoSink> sink,
                         std::shared_ptr<MediaClock> clock)
    : monitor_(monitor),
      factory_(std::move(factory)),
      slot_(std::move(slot)),
      sink_(std::move(sink)),
      clock_(std::move(clock)) {
  // Starting all three at the same instant puts the first capture one period later.
  deadline_ = last_publish_ = second_start_ = clock_->now();
}

bool CaptureLoop::post(decltype(CaptureEvent::what) what) {
  return sink_->post(CaptureEvent{monitor_, std::move(what)});
}

bool CaptureLoop::pass() {
  // The owner is gone: nobody reads the slot any more, or the host dropped its inbox.
  if (slot_->stop.load() || sink_->closed() || slot_.use_count() == 1) return false;
  if (!capturer_) {
    auto opened = factory_->open(monitor_);
    if (!opened) {
      // A repeated error text is logged and posted once, although opening is retried every 500 ms.
      // Returning true lets the next pass look at the stop conditions first.
      if (opened.error() != last_error_) {
        log_line(fmt::format("pantalla {}: {}", monitor_ + 1, opened.error()));
        if (!post(CaptureError{opened.error()})) return false;
        last_error_ = opened.error();
      }
      clock_->sleep_for(milliseconds(500));
      return true;
    }
    capturer_ = std::move(*opened);
    if (!post(CaptureOpened{capturer_->name()})) return false;
    last_error_.clear();
    // A new capturer has not been told about the strip, so a wanted strip is set again below.
    strip_applied_ = false;
  }
  // The remembered list starts empty, so the first non-empty one is posted; later ones only when
  // they differ.
  if (auto list = capturer_->monitors(); list != last_monitors_) {
    if (!post(CaptureMonitors{list})) return false;
    last_monitors_ = std::move(list);
  }
  if (auto desktop = capturer_->desktop_name(); desktop != last_desktop_) {
    if (!post(CaptureDesktop{desktop})) return false;
    last_desktop_ = std::move(desktop);
  }
  if (bool strip = slot_->strip.load(); strip != strip_applied_) {
    capturer_->set_strip(strip);
    strip_applied_ = strip;
  }
  // Read on each pass, so a new frame rate takes effect without restarting the thread.
  const Pacing pacing = pacing_for(slot_->fps.load());
  deadline_ = next_deadline(deadline_, last_publish_, pacing);
  clock_->sleep_until(deadline_);

  const Instant start = clock_->now();
  NextFrame next = capturer_->next_frame(pacing.period);
  // Three outcomes: an error is logged when its text changes and followed by a 200 ms wait, an
  // empty result means there is nothing to publish, and a view is copied and published.
  if (!next) {
    if (next.error() != last_error_) {
      log_line(fmt::format("captura de la pantalla {}: {}", monitor_ + 1, next.error()));
      last_error_ = next.error();
    }
    clock_->sleep_for(milliseconds(200));
  } else if (next->has_value()) {
    const FrameView& view = **next;
    // The one copy between capture and encoder: the view is only valid until the next call.
    auto frame = pool_.take();
    frame->bytes.assign(view.bytes.begin(), view.bytes.end());
    const Instant now = clock_->now();
    // The measured time covers both the grab and the copy.
    grab_ms_.push_back(ms_between(start, now));
    last_publish_ = now;
    frame->captured_at = now;
    frame->stride = view.stride;
    frame->width = view.stride / 4;
    // The maximum avoids a division by zero when the stride is 0.
    frame->height = frame->bytes.size() / std::max<std::size_t>(view.stride, 1);
    // Dropping the last reference runs the pool's deleter, which takes another mutex and may free
    // a large buffer; encoders waiting for the slot should not pay for that.
    std::shared_ptr<CapturedFrame> old;  // let go outside the lock
    {
      std::lock_guard lock(slot_->mutex);
      slot_->sequence += 1;
      old = std::exchange(slot_->newest, std::move(frame));
    }
    slot_->arrived.notify_all();
    last_error_.clear();
  }
  const Instant now = clock_->now();
  if (now - second_start_ >= std::chrono::seconds(1)) {
    second_start_ = now;
    if (!grab_ms_.empty()) {
      // The mean is in milliseconds and the slot wants microseconds. A second without grabs leaves
      // the previous figure standing.
      slot_->grab_us.store(proto::saturating_cast<std::uint32_t>(mean(grab_ms_) * 1000.0));
      grab_ms_.clear();
    }
  }
  return true;
}

// --- encoder ------------------------------------------------------------------------------

EncoderLoop::EncoderLoop(std::uint32_t stream, std::shared_ptr<FrameSlot> slot,
                         std::shared_ptr<EncoderControl> control, bool i444,
                         std::shared_ptr<VideoSink> sink, std::shared_ptr<MediaClock> clock)
    : stream_(stream),
      slot_(std::move(slot)),
      control_(std::move(control)),
      i444_(i444),
      sink_(std::move(sink)),
      clock_(std::move(clock)) {
  threads_ = std::min(processor_count(), 4u);
  base_ = deadline_ = bucket_at_ = second_start_ = clock_->now();
}

// Waits in two stages: until the deadline for a frame that is not too early, then, if nothing was
// published, a little longer for any frame. A frame that came too early is still taken once the
// deadline passes.
bool EncoderLoop::take_newest(const Pacing& pacing) {
  const auto period = std::chrono::duration_cast<Instant::duration>(pacing.period);
  const auto slack = std::chrono::duration_cast<Instant::duration>(pacing.slack);
  // The cap keeps the wait within one period from now, however far ahead the old deadline lies.
  deadline_ = std::min(next_deadline(deadline_, base_, pacing), clock_->now() + period);
  // The frame clock paces the re-encodes of the picture taken last. A newly published frame
  // does not wait for it: that clock may lie just behind the capture's, and every frame would
  // then sit a whole period in the slot. The frame is taken as soon as it is there, unless it
  // was captured less than a period less the slack after the one taken before (a capture
  // faster than this stream's frame rate): that one waits for a later frame, or for the clock.
  std::unique_lock lock(slot_->mutex);
  const std::uint64_t last = taken_sequence_;
  const auto published = [&] { return slot_->sequence != last && slot_->newest != nullptr; };
  const auto in_time = [&] {
    return published() &&
           (!frame_ || slot_->newest->captured_at >= frame_->captured_at + period - slack);
  };
  if (const Instant now = clock_->now(); now < deadline_)
    clock_->wait(slot_->arrived, lock, deadline_ - now, in_time);
  if (!published()) {
    // While refinements are left the extra wait is 1 ms, so the re-encode follows promptly;
    // otherwise the thread idles for a whole period.
    const nanoseconds wait = budget_ > 0 ? nanoseconds(milliseconds(1)) : pacing.period;
    clock_->wait(slot_->arrived, lock, wait, published);
  }
  if (!published()) return false;
  // Sharing the pointer keeps the buffer out of the pool while this loop reads it without the
  // lock. The sequence may have jumped by more than one, and the frames between are skipped.
  frame_ = slot_->newest;
  taken_sequence_ = slot_->sequence;
  base_ = frame_->captured_at;
  // The frame clock restarts at this frame: the next pass puts its deadline a period and a half
  // later, or at the cap of that pass's now + period, so that a re-encode of this picture comes
  // after the next frame is due, by up to half a period, never before it.
  deadline_ = clock_->now() + period / 2;
  return true;
}

// Once a whole second has passed: that second's figures to the host.
bool EncoderLoop::post_statistics(std::uint32_t kbps, std::uint32_t f) {
  const Instant now = clock_->now();
  // True here means only that nothing was due; false is kept for a sink that is gone. The caller
  // must already hold a frame, because its size is read below.
  if (now - second_start_ < std::chrono::seconds(1)) return true;
  const double s = duration<double>(now - second_start_).count();
  EncoderStats stats;
  stats.stream = stream_;
  stats.width = to_u32(frame_->width);
  stats.height = to_u32(frame_->height);
  stats.sent_width = picture_ ? to_u32(picture_->width) : 0;
  stats.sent_height = picture_ ? to_u32(picture_->height) : 0;
  stats.target_kbps = kbps;
  stats.target_fps = f;
  stats.fps = static_cast<float>(frames_ / s);
  // Bytes become kilobits per second of the time really elapsed: 62500 bytes in one second are 500
  // kbit/s.
  stats.kbps = static_cast<float>(static_cast<double>(bytes_) * 8.0 / 1000.0 / s);
  stats.convert_ms = static_cast<float>(mean(convert_ms_));
  stats.encode_ms = static_cast<float>(mean(encode_ms_));
  stats.key_frames = key_frames_;
  stats.quantizer = quantizer_;
  stats.i444 = i444_;
  if (!sink_->post(stats)) return false;
  second_start_ = now;
  convert_ms_.clear();
  encode_ms_.clear();
  frames_ = key_frames_ = 0;
  bytes_ = 0;
  return true;
}

bool EncoderLoop::pass() {
  EncoderControl& c = *control_;
  if (c.stop.load() || slot_->stop.load() || sink_->closed() || control_.use_count() == 1)
    return false;
  const std::uint32_t target = c.target_kbps.load();
  const std::uint32_t ceiling = std::max<std::uint32_t>(c.max_kbps.load(), 1);
  // A target of 0 becomes 1, so the later division by the previous bitrate has no zero from an
  // earlier pass.
  const std::uint32_t kbps = target == 0 ? 1 : std::min(target, ceiling);
  const std::uint32_t step = std::min<std::uint32_t>(c.scale_step.load(), 4);
  const std::uint32_t f = clamp_fps(c.fps.load());
  const Pacing pacing = pacing_for(f);
  const bool is_new = take_newest(pacing);
  if (!frame_) return true;
  const std::uint32_t ticks = frame_ticks(instant_to_us(frame_->captured_at));
  if (is_new) {
    mark_frame(ticks, FrameMark::captured, frame_->captured_at);
    mark_frame(ticks, FrameMark::taken, clock_->now());
  }

  // Taken only once a frame exists, so a request made before the first capture is not lost.
  const bool key = c.key_frame.exchange(false);
  const std::size_t tw = scaled_side(frame_->width, step), th = scaled_side(frame_->height, step);
  bool due = false, refinement = false, convert = false;
  if (!picture_) {
    picture_ = new_picture(tw, th, i444_);
    convert = true;
  } else {
    const bool resized = tw != picture_->width || th != picture_->height;
    // A changed step forces a new conversion even when rounding leaves the size the same.
    const bool changed = resized || step != last_step_;
    if (!is_new && !changed) {
      due = key;  // a wanted key frame re-encodes the picture as it is
    } else {
      if (resized) picture_ = new_picture(tw, th, i444_);
      convert = true;
    }
  }
  if (convert) {
    const Instant start = clock_->now();
    // At full size the scaler and its intermediate buffer are skipped.
    if (tw == frame_->width && th == frame_->height) {
      convert_pixels(frame_->bytes, frame_->stride, *picture_);
    } else {
      scaler_.scale(frame_->bytes, frame_->stride, frame_->width, frame_->height, tw, th, scaled_);
      convert_pixels(scaled_, tw * 4, *picture_);
    }
    const Instant converted = clock_->now();
    convert_ms_.push_back(ms_between(start, converted));
    if (is_new) mark_frame(ticks, FrameMark::converted, converted);
    due = true;
  }
  // The re-encoded picture is stamped with the present time, since `base_` is what gets posted as
  // its capture time; it also spaces the next deadline.
  if (due && !is_new) base_ = clock_->now();  // a forced re-encode of a changed picture or a key
  // Nothing new to show, so one unit of the budget pays for encoding the same picture again at
  // better quality.
  if (!due && budget_ > 0 && !key) {
    base_ = clock_->now();
    budget_ -= 1;
    refinement = true;
  }
  last_step_ = step;

  // The leaky bucket, in bits.
  const Instant bucket_now = clock_->now();
  // The level is the backlog of bits sent but not yet drained at the current bitrate.
  const float e = bucket_now > bucket_at_ ? duration<float>(bucket_now - bucket_at_).count() : 0.0f;
  // Scaling keeps the backlog's duration: 100000 bits at 1000 kbit/s last 100 ms, and so do 50000
  // bits at 500 kbit/s. On the first pass the old rate is 0, so this is not entered.
  if (kbps < bucket_kbps_) level_ *= static_cast<float>(kbps) / static_cast<float>(bucket_kbps_);
  const float pause = static_cast<float>(c.pause_ms.exchange(0));
  const float k = static_cast<float>(kbps);
  // kbit/s times milliseconds gives bits, so a 200 ms pause at 500 kbit/s adds 100000. It is added
  // after the drain, so the time already elapsed does not eat into it.
  level_ = k * pause + std::max(level_ - e * k * 1000.0f, 0.0f);

  // Holds the picture back while more than a quarter second of data is pending, 125000 bits at 500
  // kbit/s, but only when the target is below the ceiling.
  if (kbps < ceiling && level_ > k * 1000.0f * 0.25f) {
    if (due || refinement) {
      c.skipped.fetch_add(1);
      // The request was already consumed above, so it is put back for a later pass.
      if (key) c.key_frame.store(true);
      // The held-back picture may be the last one for a while; two seconds' worth of re-encodes
      // ensure later passes try it again.
      budget_ = std::max(budget_, 2 * f);
    }
  } else if (picture_ && (due || refinement || key)) {
    bool fresh = false;
    // encode_picture stops the process when size or layout differ from the encoder's, so any
    // difference must replace the encoder first.
    if (!encoder_ || encoder_->width != picture_->width || encoder_->height != picture_->height ||
        encoder_->i444 != i444_) {
      // The old encoder goes first, so that the new one is made in the memory it leaves, and
      // what is left over goes back to the system.
      const bool replaced = encoder_.has_value();
      encoder_.reset();
      if (replaced) os::return_free_memory();
      auto made = create_video_encoder(true, picture_->width, picture_->height, kbps, threads_, 7,
                                       i444_, true);
      if (made) {
        log_line(fmt::format("vídeo {}: codificador VP9 {}x{} {} kbit/s{}", stream_,
                             picture_->width, picture_->height, kbps, i444_ ? ", 4:4:4" : ""));
        encoder_ = std::move(made);
        fresh = true;
      } else {
        log_line(
            fmt::format("vídeo {}: {}", stream_, "libvpx no ha podido crear el codificador VP9"));
        clock_->sleep_for(milliseconds(500));
      }
    } else if (encoder_->kbps != kbps) {
      (void)set_encoder_bitrate(*encoder_, kbps);
    }
    if (encoder_) {
      const std::uint64_t capture_us = instant_to_us(base_);
      const auto whole_ms = std::chrono::duration_cast<milliseconds>(pacing.period).count();
      const auto duration_ms = static_cast<std::uint32_t>(std::max<std::int64_t>(whole_ms, 1));
      // Timestamps add up nominal durations rather than clock readings, so they rise on every
      // encode; at 30 fps each step is 33 ms.
      pts_ += duration_ms;
      const Instant start = clock_->now();
      auto packet = encode_picture(*encoder_, *picture_, pts_, duration_ms, key || fresh);
      if (!packet) {
        log_line(fmt::format("vídeo {}: {}", stream_, packet.error()));
      } else if (!*packet) {
        budget_ = std::max(budget_, 2 * f);
      } else {
        const Instant encoded = clock_->now();
        encode_ms_.push_back(ms_between(start, encoded));
        mark_frame(frame_ticks(capture_us), FrameMark::encoded, encoded);
        const EncodedPacket& p = **packet;
        // The packet is borrowed only until the next call on the encoder, and the quantizer is
        // asked for below, so the bytes are copied.
        auto data = std::make_shared<const std::vector<std::uint8_t>>(p.data.begin(), p.data.end());
        const bool is_key = p.key;
        // Read before `data` is moved into the message.
        const std::size_t size = data->size();
        if (!sink_->post(EncodedFrame{stream_, std::move(data), capture_us, base_})) return false;
        frames_ += 1;
        bytes_ += size;
        key_frames_ += is_key ? 1 : 0;
        level_ += static_cast<float>(size) * 8.0f;
        const int q = std::max(encoder_last_quantizer(*encoder_), 0);
        quantizer_ = static_cast<std::uint32_t>(q);
        // A quantizer more than 2 above the minimum leaves room to sharpen: at 30 fps a normal
        // encode grants 60 refinements. A refinement does not renew the budget, so the series ends
        // even if the quality never gets there; once it does, the rest is dropped.
        if (q > std::max(encoder_min_quantizer(*encoder_), 0) + 2) {
          if (!refinement) budget_ = 2 * f;
        } else {
          budget_ = 0;
        }
      }
    }
  }

  if (!post_statistics(kbps, f)) return false;
  // Uses the instant of the drain, not the present one, so the time spent encoding counts in the
  // next drain.
  bucket_at_ = bucket_now;
  bucket_kbps_ = kbps;
  return true;
}

// --- threads ------------------------------------------------------------------------------

std::shared_ptr<FrameSlot> spawn_capture_thread(std::size_t monitor,
                                                std::shared_ptr<CapturerFactory> factory,
                                                std::shared_ptr<VideoSink> sink,
                                                std::shared_ptr<MediaClock> clock) {
  // This local reference keeps the use count above 1 until the caller holds the slot, so the new
  // thread doesn't take itself for abandoned.
  auto slot = std::make_shared<FrameSlot>();
  try {
    auto loop = std::make_shared<CaptureLoop>(monitor, std::move(factory), slot, std::move(sink),
                                              std::move(clock));
    // Detached: its loop ends once stopped or once its owner is gone; the host never waits.
    std::thread([loop = std::move(loop), monitor]() mutable {
      os::name_current_thread(fmt::format("captura-{}", monitor + 1));
      while (loop->pass()) {
      }
      loop.reset();  // the capturer and the shared records go before the thread ends
    }).detach();
  } catch (const std::system_error&) {
    broken_invariant("spawning the capture thread");
  }
  return slot;
}

std::shared_ptr<EncoderControl> spawn_encoder_thread(std::uint32_t stream,
                                                     std::shared_ptr<FrameSlot> slot, bool i444,
                                                     std::uint32_t kbps,
                                                     std::shared_ptr<VideoSink> sink,
                                                     std::shared_ptr<MediaClock> clock) {
  auto control = std::make_shared<EncoderControl>();
  // With target and ceiling equal the bucket holds nothing back until the target is set below the
  // ceiling.
  control->target_kbps = kbps;
  control->max_kbps = kbps;
  try {
    auto loop = std::make_shared<EncoderLoop>(stream, std::move(slot), control, i444,
                                              std::move(sink), std::move(clock));
    // Detached: its loop ends once stopped or once its owner is gone; the host never waits.
    std::thread([loop = std::move(loop), stream]() mutable {
      os::name_current_thread(fmt::format("video-{}", stream));
      while (loop->pass()) {
      }
      loop.reset();
      // Must follow the reset, which destroys the encoder, the picture and the scaling buffer.
      os::return_free_memory();  // the encoder's memory, now free
    }).detach();
  } catch (const std::system_error&) {
    broken_invariant("spawning the encoder thread");
  }
  return control;
}

}  // namespace tarvix::core
