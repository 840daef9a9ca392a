/*
 * Checks sound playback and loopback capture in three layers: the sample queue alone, the device
 * threads over a scripted sound system, and the same calls against a PulseAudio server. In the
 * fake layer a test fills a shared state object, starts a capture or output through a backend that
 * hands out devices tied to that state, and then reads back what the device thread did. Packets
 * queued there travel through the capture thread to the caller, while samples given to the output
 * end up in the state's record of played sound. Faults and blocking must be set before the start
 * call, since the device thread reads them while opening. Sound is interleaved stereo at 48 kHz,
 * so 5760 floats are 60 ms.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numeric>
#include <thread>

#include "core/sound_devices.hpp"
#include "core/tone.hpp"
#include "os/clock.hpp"
#include "tests/support/sound_pulse.hpp"

namespace tarvix::core {
namespace {

using namespace std::chrono_literals;

// Consecutive integers make each sample carry its own position, so a lost, repeated or reordered
// sample shows up as a wrong value. ramp(3, 5) gives 5, 6, 7.
std::vector<float> ramp(std::size_t n, float from = 1.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// ---- the ring ----

TEST(SoundRing, PlaysOnlyWithSixtyMillisecondsInHand) {
  // The threshold is 48000 * 2 * 0.06 = 5760 floats. Below it fill() writes silence and leaves the
  // queue untouched, which is why the first sample heard later is still 1.
  SoundRing ring;
  std::vector<float> device(960);
  ring.push(ramp(100));
  ring.fill(device);
  EXPECT_TRUE(std::all_of(device.begin(), device.end(), [](float f) { return f == 0.0f; }));
  EXPECT_EQ(ring.queued(), 100u);
  EXPECT_FALSE(ring.playing());
  ring.push(ramp(5659, 101));  // 5759 in all: still filling
  ring.fill(device);
  EXPECT_EQ(device[0], 0.0f);
  // One more float makes 100 + 5659 + 1 = 5760, and the very next fill plays: the threshold is
  // inclusive.
  ring.push(ramp(1, 5760));
  ring.fill(device);
  EXPECT_TRUE(ring.playing());
  EXPECT_EQ(device, ramp(960));
  EXPECT_EQ(ring.queued(), 5760u - 960);
}

TEST(SoundRing, LateBurstKeepsTheNewestSixtyMilliseconds) {
  // Up to 19200 floats (200 ms) are kept whole; beyond that the queue is cut back to 60 ms. Only
  // an even number of floats is dropped, so left and right do not swap: 20001 loses 14240 and
  // keeps 5761.
  struct Case {
    std::size_t pushed, left;
  } cases[] = {{19200, 19200}, {20000, 5760}, {20001, 5761}};
  for (auto c : cases) {
    SoundRing ring;
    ring.push(ramp(c.pushed));
    EXPECT_EQ(ring.queued(), c.left) << c.pushed;
    // Reading exactly what is left exposes both ends of the queue. For 20000 pushed, the first
    // value must be 20000 - 5760 + 1 = 14241 and the last 20000.
    std::vector<float> all(c.left);
    ring.fill(all);
    EXPECT_EQ(all.back(), static_cast<float>(c.pushed)) << "the newest samples stay";
    EXPECT_EQ(all.front(), static_cast<float>(c.pushed - c.left + 1));
  }
}

TEST(SoundRing, RunsDryIntoSilenceThenFillsAgain) {
  SoundRing ring;
  ring.push(ramp(5760));
  std::vector<float> exact(5760);
  ring.fill(exact);  // exactly what is queued: all played, back to filling
  EXPECT_EQ(exact, ramp(5760));
  EXPECT_FALSE(ring.playing());
  ring.push(ramp(3000));
  std::vector<float> more(1000);
  ring.fill(more);
  EXPECT_EQ(more[0], 0.0f);  // waits for 60 ms again
  // The 3000 floats held back earlier were not consumed, so 3000 + 3000 = 6000 passes the
  // threshold and playback resumes from value 1.
  ring.push(ramp(3000, 3001));
  std::vector<float> big(8000);
  ring.fill(big);  // more room than queued: the rest is silence
  EXPECT_EQ(std::vector<float>(big.begin(), big.begin() + 6000), ramp(6000));
  EXPECT_TRUE(std::all_of(big.begin() + 6000, big.end(), [](float f) { return f == 0.0f; }));
  EXPECT_FALSE(ring.playing());
}

// The circular queue against the rules written plainly, over many wraps and a burst larger
// than its first allocation.
TEST(SoundRing, MatchesThePlainRulesOverManyWraps) {
  // The model is a plain deque with a playing flag, and it applies the same steps in the same
  // order as the ring: append, trim, decide whether to start, copy, decide whether to stop. The
  // fixed seed makes a failing round repeatable.
  SoundRing ring;
  std::deque<float> model;
  bool playing = false;
  unsigned seed = 7;
  // Unsigned arithmetic wraps by definition, so the sequence is the same everywhere. The comma
  // operator updates the seed first and then returns a value from 0 to 8999.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 9000; };
  // A float counts by ones only up to 2^24 = 16777216. About 4500 samples a round over 3000 rounds
  // reach roughly 13.5 million; many more or larger rounds would make ++value stand still and hide
  // errors.
  float value = 0;
  for (int round = 0; round < 3000; ++round) {
    std::size_t n = round == 1500 ? 50000 : next();
    std::vector<float> in(n);
    for (auto& f : in) f = ++value;
    ring.push(in);
    model.insert(model.end(), in.begin(), in.end());
    // Rounding the size down to even before subtracting keeps the removed count even. With 20001
    // queued, 20000 - 5760 = 14240 go and 5761 stay.
    if (model.size() > 19200)
      model.erase(model.begin(), model.begin() + ((model.size() & ~std::size_t{1}) - 5760));
    // Pushes may be odd, but reads are rounded down to whole stereo frames. A read of zero floats
    // can occur too, and must still be able to switch playback on.
    std::vector<float> out(next() / 2 * 2), want(out.size(), 0.0f);
    ring.fill(out);
    // The threshold matters only for starting. Once playing, the queue may sink below 5760 without
    // a pause, until a read takes everything.
    if (!playing && model.size() >= 5760) playing = true;
    if (playing) {
      std::size_t had = model.size(), m = std::min(out.size(), had);
      std::copy_n(model.begin(), m, want.begin());
      model.erase(model.begin(), model.begin() + m);
      // Equality counts as running dry: a read of exactly what is queued loses no sample, yet the
      // next one has to wait for 60 ms again.
      if (out.size() >= had) playing = false;
    }
    ASSERT_EQ(out, want) << round;
    ASSERT_EQ(ring.queued(), model.size()) << round;
  }
}

// ---- device threads over a fake sound system ----

std::string thread_name() {
  // Linux thread names hold at most 15 characters and a terminating zero, which this buffer fits
  // exactly.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Shared by the test and the device threads through shared_ptr, so a thread abandoned after a
// timeout still has valid state to touch. The mutex guards what changes while a thread runs;
// start_error is read without it and therefore has to be set before the start call.
struct FakeState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<os::SoundOpenError> open_error;
  std::string start_error;
  bool block_open = false;  // open waits until released
  bool released = false;
  std::deque<os::SoundCaptureDevice::Packet> packets;
  std::vector<float> played;
  std::string opened_on;
  bool stopped = false;
  int polls = 0;
};

// Serves the packets a test has queued, following the order size, get, release. get_buffer() takes
// the front of the deque without checking, so it may be called only after next_packet_size()
// returned a nonzero count.
class FakeCapture final : public os::SoundCaptureDevice {
 public:
  explicit FakeCapture(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  std::expected<void, std::string> start() override {
    if (!s_->start_error.empty()) return std::unexpected(s_->start_error);
    return {};
  }
  std::expected<std::uint32_t, std::string> next_packet_size() override {
    std::lock_guard lock(s_->mutex);
    return s_->packets.empty() ? 0 : s_->packets.front().frames;
  }
  std::expected<Packet, std::string> get_buffer() override {
    std::lock_guard lock(s_->mutex);
    return s_->packets.front();
  }
  // The frame count is ignored: a release always drops the whole front packet.
  void release_buffer(std::uint32_t) override {
    std::lock_guard lock(s_->mutex);
    s_->packets.pop_front();
  }
  void stop() override {
    std::lock_guard lock(s_->mutex);
    s_->stopped = true;
  }

 private:
  std::shared_ptr<FakeState> s_;
};

// Records each released buffer, so a test can examine the exact stream the device would have
// played.
class FakeRender final : public os::SoundRenderDevice {
 public:
  explicit FakeRender(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  // 480 frames are 10 ms, or 960 floats. With the padding always zero, all of it is free on every
  // request.
  std::uint32_t buffer_size() const override { return 480; }
  std::expected<void, std::string> start() override {
    if (!s_->start_error.empty()) return std::unexpected(s_->start_error);
    return {};
  }
  // The device plays everything at once: its buffer is always free.
  std::expected<std::uint32_t, std::string> current_padding() override { return 0; }
  std::expected<float*, std::string> get_buffer(std::uint32_t frames) override {
    // The -1 filling is a marker that no test sends as sound. If the output thread releases a
    // frame it did not write, the marker lands in the played record and can be counted.
    buffer_.assign(frames * 2, -1.0f);
    return buffer_.data();
  }
  void release_buffer(std::uint32_t frames) override {
    std::lock_guard lock(s_->mutex);
    s_->played.insert(s_->played.end(), buffer_.begin(), buffer_.begin() + frames * 2);
    ++s_->polls;
  }
  void stop() override {
    std::lock_guard lock(s_->mutex);
    s_->stopped = true;
  }

 private:
  std::shared_ptr<FakeState> s_;
  std::vector<float> buffer_;
};

class FakeBackend final : public os::SoundBackend {
 public:
  std::shared_ptr<FakeState> s = std::make_shared<FakeState>();
  std::expected<std::unique_ptr<os::SoundCaptureDevice>, os::SoundOpenError> open_capture(
      std::chrono::milliseconds) override {
    if (auto e = opened()) return std::unexpected(*e);
    return std::make_unique<FakeCapture>(s);
  }
  std::expected<std::unique_ptr<os::SoundRenderDevice>, os::SoundOpenError> open_render(
      std::chrono::milliseconds) override {
    if (auto e = opened()) return std::unexpected(*e);
    return std::make_unique<FakeRender>(s);
  }

 private:
  // Runs on the device thread. The name is stored before the wait, so it is known even for an open
  // that hangs; the wait passes at once unless block_open is set.
  std::optional<os::SoundOpenError> opened() {
    std::unique_lock lock(s->mutex);
    s->opened_on = thread_name();
    s->cv.wait(lock, [&] { return !s->block_open || s->released; });
    return s->open_error;
  }
};

SoundDeviceOptions with(std::shared_ptr<FakeBackend> backend,
                        std::chrono::milliseconds limit = 5000ms) {
  return {.backend = std::move(backend), .start_limit = limit};
}

// Each opening step has its own text, with the system's detail appended, and a missing output
// gives the bare code no_output. In the last case opening works and start() fails, and its message
// arrives unchanged.
TEST(SoundDevices, OpeningErrorsReachTheCaller) {
  struct Case {
    std::optional<os::SoundOpenError> open;
    std::string start;
    std::string text;
  } cases[] = {
      {os::SoundOpenError{os::SoundOpenStep::Devices, "sin servidor"}, "",
       "Windows no da sus dispositivos de sonido: sin servidor"},
      {os::SoundOpenError{os::SoundOpenStep::NoOutput, ""}, "", "no_output"},
      {os::SoundOpenError{os::SoundOpenStep::Activate, "ocupado"}, "",
       "Windows no abre la salida de sonido: ocupado"},
      {os::SoundOpenError{os::SoundOpenStep::Format, "raro"}, "",
       "Windows no acepta el formato del sonido: raro"},
      {std::nullopt, "no arranca el flujo", "no arranca el flujo"},
  };
  for (auto& c : cases) {
    auto backend = std::make_shared<FakeBackend>();
    backend->s->open_error = c.open;
    backend->s->start_error = c.start;
    auto capture = start_sound_capture(with(backend));
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error(), c.text);
    EXPECT_EQ(backend->s->opened_on, "captura-sonido");
    auto output = start_sound_output(with(backend));
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error(), c.text);
    EXPECT_EQ(backend->s->opened_on, "sonido");
  }
}

// A sound system that never answers must not hold the caller.
TEST(SoundDevices, StuckSoundSystemDoesNotHoldTheCaller) {
  auto backend = std::make_shared<FakeBackend>();
  backend->s->block_open = true;
  // The limit is 300 ms and the bound 2 s, which leaves room for a slow machine while still
  // catching a caller that waits for the blocked open.
  auto t0 = Clock::now();
  auto capture = start_sound_capture(with(backend, 300ms));
  auto waited = Clock::now() - t0;
  ASSERT_FALSE(capture.has_value());
  EXPECT_EQ(capture.error(), "la captura del sonido no arranca");
  EXPECT_LT(waited, 2s);
  auto output = start_sound_output(with(backend, 300ms));
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error(), "la salida de sonido no arranca");
  // Once the system lets go, the abandoned threads stop by themselves.
  {
    std::lock_guard lock(backend->s->mutex);
    backend->s->released = true;
  }
  // Both the capture and the output thread may be waiting on this condition, so waking only one
  // could leave the other blocked.
  backend->s->cv.notify_all();
  // The two threads share one state, so the first of them to stop satisfies this wait.
  EXPECT_TRUE(tarvix::testing::wait_until(
      [&] {
        std::lock_guard lock(backend->s->mutex);
        return backend->s->stopped;
      },
      2000ms));
}

TEST(SoundDevices, CaptureHandsOverBlocksWithSilenceAsZeros) {
  auto backend = std::make_shared<FakeBackend>();
  // Packets point into this array instead of owning samples, so it has to stay alive while the
  // capture thread may read them.
  static const float loud[8] = {0.5f, -0.5f, 0.25f, -0.25f, 0.1f, 0.2f, 0.3f, 0.4f};
  auto capture = start_sound_capture(with(backend));
  ASSERT_TRUE(capture.has_value()) << capture.error();
  std::vector<float> got;
  // Nothing played: a quiet 30 ms is success with nothing.
  auto t0 = Clock::now();
  ASSERT_TRUE((*capture)->receive_sound_samples(got).has_value());
  EXPECT_GE(Clock::now() - t0, 29ms);
  EXPECT_TRUE(got.empty());
  {
    std::lock_guard lock(backend->s->mutex);
    backend->s->packets.push_back({loud, 2, false});
    backend->s->packets.push_back({loud, 3, true});      // marked silent
    backend->s->packets.push_back({nullptr, 1, false});  // no data
    backend->s->packets.push_back({loud + 4, 2, false});
  }
  ASSERT_TRUE(tarvix::testing::wait_until(
      [&] {
        // Samples are added to the end of got, so blocks arriving in separate calls build up in
        // order. EXPECT is used because ASSERT returns without a value, which a lambda returning
        // bool cannot do.
        EXPECT_TRUE((*capture)->receive_sound_samples(got).has_value());
        return got.size() >= 16;
      },
      2000ms));
  EXPECT_EQ(got, (std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f, 0, 0, 0, 0, 0, 0, 0, 0, 0.1f, 0.2f,
                                     0.3f, 0.4f}));
  capture->reset();  // stops the capture thread
  EXPECT_TRUE(tarvix::testing::wait_until(
      [&] {
        std::lock_guard lock(backend->s->mutex);
        return backend->s->stopped;
      },
      2000ms));
}

TEST(SoundDevices, EndedCaptureSaysSo) {
  auto channel = std::make_shared<SoundBlockChannel>();
  // Built straight on a channel with no device thread, which puts the end of the stream under the
  // test's control.
  LoopbackCapture capture(channel, std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(channel->send({1.0f, 2.0f}));
  channel->close_sender();
  std::vector<float> got;
  ASSERT_TRUE(capture.receive_sound_samples(got).has_value());  // what was sent still arrives
  EXPECT_EQ(got, (std::vector<float>{1.0f, 2.0f}));
  auto r = capture.receive_sound_samples(got);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "la captura del sonido se ha parado");
}

TEST(SoundDevices, OutputPlaysSilenceUntilSamplesArrive) {
  auto backend = std::make_shared<FakeBackend>();
  auto output = start_sound_output(with(backend));
  ASSERT_TRUE(output.has_value()) << output.error();
  // Waiting for three released buffers ensures that silence was played before any sample is handed
  // over.
  ASSERT_TRUE(tarvix::testing::wait_until(
      [&] {
        std::lock_guard lock(backend->s->mutex);
        return backend->s->polls >= 3;
      },
      2000ms));
  (*output)->play_sound(std::vector<float>(5760, 0.5f));
  // 5760 floats are just enough to start playback and fill six 10 ms buffers. An exact count shows
  // that none was lost or played twice.
  ASSERT_TRUE(tarvix::testing::wait_until(
      [&] {
        std::lock_guard lock(backend->s->mutex);
        return std::count(backend->s->played.begin(), backend->s->played.end(), 0.5f) == 5760;
      },
      2000ms));
  // The arrow reaches the unique_ptr inside the expected, so this destroys the output; (*output)->
  // is what reaches the output itself.
  output->reset();
  EXPECT_TRUE(tarvix::testing::wait_until(
      [&] {
        std::lock_guard lock(backend->s->mutex);
        return backend->s->stopped;
      },
      2000ms));
  std::lock_guard lock(backend->s->mutex);
  auto first = std::find(backend->s->played.begin(), backend->s->played.end(), 0.5f);
  EXPECT_GT(first - backend->s->played.begin(), 0) << "silence came first";
  EXPECT_TRUE(std::all_of(backend->s->played.begin(), first, [](float f) { return f == 0.0f; }));
  EXPECT_EQ(std::count(backend->s->played.begin(), backend->s->played.end(), -1.0f), 0)
      << "every frame written";
}

TEST(SoundDevices, OpenOutputThreadHandsTheOutputOver) {
  auto backend = std::make_shared<FakeBackend>();
  std::optional<SoundOutputResult> got;
  std::string name;
  std::thread t([&] {
    open_output_thread(
        [&](SoundOutputResult r) {
          name = thread_name();
          got = std::move(r);
          return true;
        },
        with(backend));
  });
  // Joining first makes it valid to read name and got, which the callback writes on another thread
  // without a lock.
  t.join();
  EXPECT_EQ(name, "altavoces");
  ASSERT_TRUE(got && got->has_value());
}

// ---- the real sound system ----

// The strongest frequency between 200 and 800 Hz, by a scan of single DFT bins.
double dominant_frequency(const std::vector<float>& stereo) {
  // Starting below zero lets even pure silence or empty input choose a result, 200 Hz, because no
  // power is negative and ties keep the earlier frequency.
  double best_f = 0, best = -1;
  std::size_t frames = stereo.size() / 2;
  // Half a second of sound resolves 1 / 0.5 s = 2 Hz, which is the step here. 440 lies on this
  // grid, so a clean tone peaks in its own bin.
  for (double f = 200; f <= 800; f += 2) {
    double re = 0, im = 0, w = 2 * M_PI * f / 48000;
    // Only the left channel is measured. Summing against both cosine and sine makes the power
    // independent of the tone's phase.
    for (std::size_t i = 0; i < frames; ++i) {
      re += stereo[2 * i] * std::cos(w * i);
      im += stereo[2 * i] * std::sin(w * i);
    }
    double p = re * re + im * im;
    if (p > best) best = p, best_f = f;
  }
  return best_f;
}

TEST(SoundDevicesPulse, ToneThroughTheOutputIsCapturedFromTheMonitor) {
  tarvix::testing::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  pulse.use_in_this_process();
  auto capture = start_sound_capture();
  ASSERT_TRUE(capture.has_value()) << capture.error();
  auto output = start_sound_output();
  ASSERT_TRUE(output.has_value()) << output.error();
  ToneSource tone(440.0f);
  std::vector<float> captured, chunk;
  // The server's null sink may take a couple of seconds before its first block comes round;
  // then half a second of what comes back is enough.
  auto give_up = Clock::now() + 8s;
  // Kept as an index because captured grows and may reallocate, which would invalidate an
  // iterator.
  std::optional<std::size_t> sound_from;
  // The target is 48000 floats (half a second) plus 9600 (100 ms) after the first loud sample. The
  // extra part keeps the onset out of the final half second that is measured.
  while (Clock::now() < give_up &&
         !(sound_from && captured.size() >= *sound_from + 2 * 48000 / 2 + 9600)) {
    // The tone source appends, so without clearing, earlier sound would be played again on every
    // pass.
    chunk.clear();
    ASSERT_TRUE(tone.receive_sound_samples(chunk).has_value());  // about 10 ms, paced by the clock
    (*output)->play_sound(chunk);
    ASSERT_TRUE((*capture)->receive_sound_samples(captured).has_value());
    if (!sound_from) {
      auto loud = std::find_if(captured.begin(), captured.end(),
                               [](float f) { return std::fabs(f) > 0.05f; });
      if (loud != captured.end()) sound_from = static_cast<std::size_t>(loud - captured.begin());
    }
  }
  ASSERT_TRUE(sound_from.has_value()) << "the tone came back";
  ASSERT_GE(captured.size(), *sound_from + 48000 + 9600);
  // The last half second: a steady 440 Hz tone at about a quarter of full scale.
  std::vector<float> tail(captured.end() - 48000, captured.end());
  float peak = 0;
  for (float f : tail) peak = std::max(peak, std::fabs(f));
  // The bounds sit 0.1 either side of 0.25: wide enough for small level changes, narrow enough to
  // catch silence, doubling or clipping.
  EXPECT_GT(peak, 0.15f);
  EXPECT_LT(peak, 0.35f);
  EXPECT_NEAR(dominant_frequency(tail), 440.0, 4.0);
}

TEST(SoundDevicesPulse, WithoutAnOutputDeviceBothDirectionsSayNoOutput) {
  // The server answers but has no sink. Capture fails as well as output, since it listens to what
  // an output device plays.
  tarvix::testing::PulseServer pulse({.null_sink = false});
  ASSERT_TRUE(pulse.ready());
  pulse.use_in_this_process();
  auto capture = start_sound_capture();
  ASSERT_FALSE(capture.has_value());
  EXPECT_EQ(capture.error(), "no_output");
  auto output = start_sound_output();
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error(), "no_output");
}

TEST(SoundDevicesPulse, UnreachableOrStuckSoundServer) {
  tarvix::testing::TempDir dir;
  // The temporary directory is new and nothing listens at this path, so connecting fails. The
  // final 1 overwrites any server address already set in the process.
  setenv("PULSE_SERVER", ("unix:" + (dir / "none.sock").string()).c_str(), 1);
  auto none = start_sound_capture();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().starts_with("Windows no da sus dispositivos de sonido: "))
      << none.error();

  tarvix::testing::StuckSoundServer stuck;
  setenv("PULSE_SERVER", stuck.server().c_str(), 1);
  // The expected text is the device-listing error, not the general one for a capture that does not
  // start, so the stall has to be reported by the opening step itself.
  auto t0 = Clock::now();
  auto hung = start_sound_capture({.backend = nullptr, .start_limit = 1000ms});
  EXPECT_LT(Clock::now() - t0, 3s);
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error(),
            "Windows no da sus dispositivos de sonido: el sistema de sonido no contesta");
  // The environment belongs to the whole process, so a leftover address would send later tests to
  // the stuck server.
  unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace tarvix::core
