// PulseAudio backend of the sound devices: loopback records the default sink's monitor
// source, playback goes to the default sink. Each device drives its own (non-threaded) main
// loop from the thread that polls it, so no lock is needed.
#include <pulse/pulseaudio.h>

#include <string>
#include <vector>

#include "os/clock.hpp"
#include "os/sound.hpp"

namespace tarvix::os {

namespace {

// Frame counts below rest on this rate: 480 frames last 10 ms and 4800 last 100 ms.
constexpr pa_sample_spec kFormat{PA_SAMPLE_FLOAT32LE, 48000, 2};
// Two channels of 4-byte floats, 2 * 4 = 8; it must change together with kFormat.
constexpr std::uint32_t kFrameBytes = 8;
// Given for a wait that ended without a result, whether the deadline passed or the loop failed:
// wait() returns the same false for both.
const char* kNoAnswer = "el sistema de sonido no contesta";

// One connection to the server with at most one stream on it. The calls must come in the order
// connect, default_sink, new_stream, then a pa_stream_connect call made by the backend, then
// wait_stream; after that the owning device keeps the stream moving through pump(). States and
// sizes change only while this loop runs.
class Pulse {
 public:
  Pulse() {
    loop_ = pa_mainloop_new();
    // Without a loop there is no context either, so connect() need only test context_ to cover
    // both failures.
    if (loop_) context_ = pa_context_new(pa_mainloop_get_api(loop_), "Tarvix");
  }
  ~Pulse() {
    // Taken down in the reverse order of creation: the stream belongs to the context and the
    // context uses the loop's API, so the loop is freed last.
    if (stream_) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  Pulse(const Pulse&) = delete;
  Pulse& operator=(const Pulse&) = delete;

  std::string error_text() const {
    return context_ ? pa_strerror(pa_context_errno(context_)) : "no hay memoria para el sonido";
  }

  // Runs the loop for at most `slice` (less when events come); false once the loop has quit.
  bool run_for(Clock::duration slice) {
    // The timeout is in microseconds, and a negative one would mean waiting without limit, hence
    // the clamp to 0.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(slice).count();
    if (pa_mainloop_prepare(loop_, static_cast<int>(us < 0 ? 0 : us)) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
  }

  // Handles whatever the server has sent, without waiting.
  void pump() {
    // iterate returns the number of sources dispatched, so 0 (nothing pending) or less (failure)
    // ends the loop; the bound of 64 rounds keeps a busy server from holding the polling thread
    // here.
    for (int i = 0; i < 64 && pa_mainloop_iterate(loop_, 0, nullptr) > 0; ++i) {
    }
  }

  // Waits until `done` holds, the loop fails or the deadline passes.
  template <typename F>
  bool wait(F done, Clock::time_point deadline) {
    // The condition is tested before the clock, so a result that is already there counts even
    // after the deadline. With 120 ms left and no events, the turns last about 50, 50 and 20 ms.
    while (!done()) {
      auto now = Clock::now();
      if (now >= deadline) return false;
      if (!run_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50))))
        return false;
    }
    return true;
  }

  std::expected<void, SoundOpenError> connect(Clock::time_point deadline) {
    if (!context_) return std::unexpected(SoundOpenError{SoundOpenStep::Devices, error_text()});
    // With NOAUTOSPAWN a missing daemon is an error; none is started for us.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected(SoundOpenError{SoundOpenStep::Devices, error_text()});
    bool settled = wait(
        [&] {
          auto s = pa_context_get_state(context_);
          // A failed or terminated state also ends the wait, so a refusal is reported at once and
          // not at the deadline.
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        },
        deadline);
    if (!settled) return std::unexpected(SoundOpenError{SoundOpenStep::Devices, kNoAnswer});
    if (pa_context_get_state(context_) != PA_CONTEXT_READY)
      return std::unexpected(SoundOpenError{SoundOpenStep::Devices, error_text()});
    return {};
  }

  struct SinkNames {
    std::string sink, monitor;
  };

  // The default sink and its monitor source; NoOutput when there is none.
  std::expected<SinkNames, SoundOpenError> default_sink(Clock::time_point deadline) {
    // Filled by the callbacks through the user pointer; they run inside wait(), on this same
    // thread, so plain bools do.
    struct Lookup {
      bool server_done = false, sink_done = false, found = false;
      std::string default_name;
      SinkNames names;
    } look;
    auto* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* l = static_cast<Lookup*>(user);
          if (info && info->default_sink_name) l->default_name = info->default_sink_name;
          l->server_done = true;
        },
        &look);
    if (!op) return std::unexpected(SoundOpenError{SoundOpenStep::Devices, error_text()});
    bool ok = wait([&] { return look.server_done; }, deadline);
    pa_operation_unref(op);
    if (!ok) return std::unexpected(SoundOpenError{SoundOpenStep::Devices, kNoAnswer});
    if (look.default_name.empty())
      return std::unexpected(SoundOpenError{SoundOpenStep::NoOutput, {}});
    op = pa_context_get_sink_info_by_name(
        context_, look.default_name.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
          auto* l = static_cast<Lookup*>(user);
          // The end of the list comes as a positive eol after the sink itself; an unknown name
          // gives a negative eol straight away, which leaves `found` false and ends as NoOutput.
          if (eol) {
            l->sink_done = true;
            return;
          }
          if (info && info->name) {
            l->found = true;
            l->names.sink = info->name;
            if (info->monitor_source_name) l->names.monitor = info->monitor_source_name;
          }
        },
        &look);
    if (!op) return std::unexpected(SoundOpenError{SoundOpenStep::NoOutput, {}});
    ok = wait([&] { return look.sink_done; }, deadline);
    pa_operation_unref(op);
    if (!ok) return std::unexpected(SoundOpenError{SoundOpenStep::Devices, kNoAnswer});
    if (!look.found) return std::unexpected(SoundOpenError{SoundOpenStep::NoOutput, {}});
    return look.names;
  }

  std::expected<void, SoundOpenError> new_stream() {
    stream_ = pa_stream_new(context_, "Tarvix", &kFormat, nullptr);
    if (!stream_) return std::unexpected(SoundOpenError{SoundOpenStep::Format, error_text()});
    return {};
  }

  std::expected<void, SoundOpenError> wait_stream(Clock::time_point deadline) {
    bool settled = wait(
        [&] {
          auto s = pa_stream_get_state(stream_);
          return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        },
        deadline);
    if (!settled) return std::unexpected(SoundOpenError{SoundOpenStep::Activate, kNoAnswer});
    if (pa_stream_get_state(stream_) != PA_STREAM_READY)
      return std::unexpected(SoundOpenError{SoundOpenStep::Activate, error_text()});
    return {};
  }

  // Despite the name, true pauses the stream and false lets it run. The server's reply is not
  // awaited: pump() only gets the request moving, so success does not mean that the server has
  // carried it out.
  std::expected<void, std::string> uncork(bool cork) {
    if (!healthy()) return std::unexpected(error_text());
    pa_operation* op = pa_stream_cork(stream_, cork ? 1 : 0, nullptr, nullptr);
    if (!op) return std::unexpected(error_text());
    pa_operation_unref(op);
    pump();
    return {};
  }

  bool healthy() const { return stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY; }

  pa_stream* stream() { return stream_; }

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
};

// Expects next_packet_size, get_buffer and release_buffer in turn. Of the three only
// next_packet_size runs the loop, so new data shows up only there.
class PulseCapture final : public SoundCaptureDevice {
 public:
  explicit PulseCapture(std::unique_ptr<Pulse> pulse) : pulse_(std::move(pulse)) {}
  ~PulseCapture() override { stop(); }

  std::expected<void, std::string> start() override { return pulse_->uncork(false); }

  std::expected<std::uint32_t, std::string> next_packet_size() override {
    pulse_->pump();
    if (!pulse_->healthy()) return std::unexpected(pulse_->error_text());
    // Counts what is readable in all, which may span several fragments, while get_buffer hands out
    // one at a time. 7680 bytes give 960 frames.
    size_t n = pa_stream_readable_size(pulse_->stream());
    if (n == static_cast<size_t>(-1)) return std::unexpected(pulse_->error_text());
    return static_cast<std::uint32_t>(n / kFrameBytes);
  }

  std::expected<Packet, std::string> get_buffer() override {
    const void* data = nullptr;
    size_t n = 0;
    if (pa_stream_peek(pulse_->stream(), &data, &n) < 0)
      return std::unexpected(pulse_->error_text());
    // With n at 0 nothing is buffered and there is nothing to drop. With n above 0 and null data
    // there is a hole, which must still be dropped to get past it. Otherwise the data stays valid
    // until the drop.
    peeked_ = n > 0;
    Packet p;
    p.frames = static_cast<std::uint32_t>(n / kFrameBytes);
    p.data = static_cast<const float*>(data);
    p.silent = data == nullptr;  // a hole in the stream
    return p;
  }

  // The frame count is ignored because PulseAudio drops a fragment whole.
  void release_buffer(std::uint32_t) override {
    if (peeked_) pa_stream_drop(pulse_->stream());
    peeked_ = false;
  }

  void stop() override {
    // Corks at most once, so the destructor's call after an explicit stop() sends nothing more.
    if (!stopped_ && pulse_->healthy()) (void)pulse_->uncork(true);
    stopped_ = true;
  }

 private:
  std::unique_ptr<Pulse> pulse_;
  bool peeked_ = false;
  bool stopped_ = false;
};

class PulseRender final : public SoundRenderDevice {
 public:
  PulseRender(std::unique_ptr<Pulse> pulse, std::uint32_t frames)
      : pulse_(std::move(pulse)), frames_(frames) {}
  ~PulseRender() override { stop(); }

  std::uint32_t buffer_size() const override { return frames_; }
  std::expected<void, std::string> start() override { return pulse_->uncork(false); }

  std::expected<std::uint32_t, std::string> current_padding() override {
    pulse_->pump();
    if (!pulse_->healthy()) return std::unexpected(pulse_->error_text());
    size_t w = pa_stream_writable_size(pulse_->stream());
    if (w == static_cast<size_t>(-1)) return std::unexpected(pulse_->error_text());
    // The writable size can exceed the buffer's, and the clamp keeps the subtraction from wrapping
    // below 0. With frames_ at 4800 and 7680 writable bytes, 960 frames are free and 3840 is
    // returned.
    std::uint32_t free = static_cast<std::uint32_t>(std::min<size_t>(w / kFrameBytes, frames_));
    return frames_ - free;
  }

  std::expected<float*, std::string> get_buffer(std::uint32_t frames) override {
    if (!pulse_->healthy()) return std::unexpected(pulse_->error_text());
    // Zeroed each time, so samples the caller leaves untouched play as silence. The pointer holds
    // only until the next get_buffer.
    staging_.assign(static_cast<std::size_t>(frames) * 2, 0.0f);
    return staging_.data();
  }

  void release_buffer(std::uint32_t frames) override {
    // Capped by what staging_ holds: for 480 frames both sides are 3840 bytes (480 * 8, and 960
    // floats * 4).
    std::size_t bytes =
        std::min<std::size_t>(static_cast<std::size_t>(frames) * kFrameBytes, staging_.size() * 4);
    // With no free callback PulseAudio copies the samples, so staging_ can be reused as soon as
    // the write returns.
    if (bytes > 0 && pulse_->healthy())
      pa_stream_write(pulse_->stream(), staging_.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE);
    pulse_->pump();
  }

  void stop() override {
    if (!stopped_ && pulse_->healthy()) (void)pulse_->uncork(true);
    stopped_ = true;
  }

 private:
  std::unique_ptr<Pulse> pulse_;
  std::uint32_t frames_;
  std::vector<float> staging_;
  bool stopped_ = false;
};

class PulseBackend final : public SoundBackend {
 public:
  std::expected<std::unique_ptr<SoundCaptureDevice>, SoundOpenError> open_capture(
      std::chrono::milliseconds limit) override {
    // One deadline covers all the steps, so a slow connect leaves less time for the rest. A
    // failure on the way destroys `pulse`, which closes the connection.
    auto deadline = Clock::now() + limit;
    auto pulse = std::make_unique<Pulse>();
    if (auto c = pulse->connect(deadline); !c) return std::unexpected(c.error());
    auto names = pulse->default_sink(deadline);
    if (!names) return std::unexpected(names.error());
    if (names->monitor.empty()) return std::unexpected(SoundOpenError{SoundOpenStep::NoOutput, {}});
    if (auto s = pulse->new_stream(); !s) return std::unexpected(s.error());
    // Fragments of 10 ms, so that each poll finds what was played since the last one.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = 480 * kFrameBytes;
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // Corked from the beginning, so nothing is recorded until start() uncorks it.
    if (pa_stream_connect_record(
            pulse->stream(), names->monitor.c_str(), &attr,
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED)) < 0)
      return std::unexpected(SoundOpenError{SoundOpenStep::Activate, pulse->error_text()});
    if (auto w = pulse->wait_stream(deadline); !w) return std::unexpected(w.error());
    return std::make_unique<PulseCapture>(std::move(pulse));
  }

  std::expected<std::unique_ptr<SoundRenderDevice>, SoundOpenError> open_render(
      std::chrono::milliseconds limit) override {
    auto deadline = Clock::now() + limit;
    auto pulse = std::make_unique<Pulse>();
    if (auto c = pulse->connect(deadline); !c) return std::unexpected(c.error());
    auto names = pulse->default_sink(deadline);
    if (!names) return std::unexpected(names.error());
    if (auto s = pulse->new_stream(); !s) return std::unexpected(s.error());
    // A device buffer of 100 ms in all (the server's share included), as the render loop expects.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = 4800 * kFrameBytes;
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_playback(
            pulse->stream(), names->sink.c_str(), &attr,
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED),
            nullptr, nullptr) < 0)
      return std::unexpected(SoundOpenError{SoundOpenStep::Activate, pulse->error_text()});
    if (auto w = pulse->wait_stream(deadline); !w) return std::unexpected(w.error());
    const pa_buffer_attr* got = pa_stream_get_buffer_attr(pulse->stream());
    // The server may grant another length than the one asked for, and current_padding must count
    // with the real one. 38400 bytes give 4800 frames; the same 4800 stands in when no usable
    // length comes back.
    std::uint32_t frames = got && got->tlength >= kFrameBytes ? got->tlength / kFrameBytes : 4800;
    return std::make_unique<PulseRender>(std::move(pulse), frames);
  }
};

}  // namespace

std::shared_ptr<SoundBackend> system_sound_backend() {
  // Made on the first call and shared by later ones; the language runs this initialisation once
  // even with concurrent callers.
  static const std::shared_ptr<SoundBackend> backend = std::make_shared<PulseBackend>();
  return backend;
}

}  // namespace tarvix::os
