#include "core/media/video_pipeline.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "core/media/picture.hpp"
#include "core/media/synthetic_desktop.hpp"
#include "core/media/timecode.hpp"
#include "core/media/video_codec.hpp"
#include "tests/support/child.hpp"
#include "tests/support/media_fake_clock.hpp"
#include "tests/support/media_sink.hpp"

namespace tarvix::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeMediaClock;
using testing::RecordingSink;
using testing::vp9_is_key;

TEST(VideoPipeline, ScaleTableAndSteps) {
  struct Case {
    std::size_t w, h;
    std::uint32_t step;
    std::size_t tw, th;
  } cases[] = {{1920, 1080, 1, 1440, 810},
               {1920, 1080, 2, 1280, 720},
               {1920, 1080, 3, 960, 540},
               {1920, 1080, 4, 640, 360},
               {5, 5, 3, 2, 2},
               {1367, 769, 0, 1367, 769},
               {1920, 1080, 9, 640, 360}};
  for (const Case& c : cases) {
    EXPECT_EQ(scaled_side(c.w, c.step), c.tw) << c.w << " step " << c.step;
    EXPECT_EQ(scaled_side(c.h, c.step), c.th) << c.h << " step " << c.step;
  }
  EXPECT_EQ(choose_scale_step(1920, 1080, 996, 0), 0u);
  EXPECT_EQ(choose_scale_step(1920, 1080, 995, 0), 1u);
  EXPECT_EQ(choose_scale_step(1920, 1080, 1293, 1), 1u);
  EXPECT_EQ(choose_scale_step(1920, 1080, 1294, 1), 0u);
  EXPECT_EQ(choose_scale_step(1920, 1080, 1, 0), 4u);
  EXPECT_EQ(choose_scale_step(1920, 1080, 100000, 4), 0u);  // may skip steps
}

TEST(VideoPipeline, FrameClock) {
  EXPECT_EQ(pacing_for(0).period, 1s);
  EXPECT_EQ(pacing_for(0).slack, 3ms);
  EXPECT_EQ(pacing_for(500).period, pacing_for(60).period);
  EXPECT_EQ(pacing_for(30).period, 33'333'333ns);
  EXPECT_EQ(pacing_for(30).slack, 3ms);
  EXPECT_EQ(pacing_for(60).slack, 1'666'666ns);
  EncoderControl c;
  raise_pause(c, 300);
  raise_pause(c, 100);
  EXPECT_EQ(c.pause_ms.load(), 300u);
}

// A capturer and factory that play scripted outcomes.
struct Script {
  std::deque<std::string> open_errors;
  std::deque<std::string> frame_errors;  // "" for a frame
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(64 * 16 * 4, 90);
};

class ScriptCapturer final : public Capturer {
 public:
  explicit ScriptCapturer(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::string_view name() const override { return "guion"; }
  FrameSize size() const override { return {64, 16}; }
  NextFrame next_frame(std::chrono::nanoseconds) override {
    if (s_->frame_errors.empty()) return std::optional<FrameView>{};
    std::string e = s_->frame_errors.front();
    s_->frame_errors.pop_front();
    if (!e.empty()) return std::unexpected(e);
    return std::optional<FrameView>{FrameView{s_->pixels, 64 * 4}};
  }
  std::optional<FrameView> frame() const override { return std::nullopt; }
  std::vector<Monitor> monitors() const override { return synthetic_monitors(64, 16, 1); }
  std::size_t monitor_index() const override { return 0; }
  std::expected<void, std::string> select_monitor(std::size_t) override { return {}; }
  bool captures_real_screen() const override { return false; }
  std::string desktop_name() const override { return {}; }
  void set_strip(bool on) override { strip = on; }
  bool strip = false;

 private:
  std::shared_ptr<Script> s_;
};

class ScriptFactory final : public CapturerFactory {
 public:
  explicit ScriptFactory(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::vector<Monitor> monitors() const override { return synthetic_monitors(64, 16, 1); }
  std::expected<std::unique_ptr<Capturer>, std::string> open(std::size_t) const override {
    if (!s_->open_errors.empty()) {
      std::string e = s_->open_errors.front();
      s_->open_errors.pop_front();
      return std::unexpected(e);
    }
    return std::make_unique<ScriptCapturer>(s_);
  }

 private:
  std::shared_ptr<Script> s_;
};

struct LogFile {
  testing::TempDir dir;
  std::filesystem::path path = dir / "registro.txt";
  LogFile() { EXPECT_TRUE(open_log_file(path)); }
  int count(const std::string& text) {
    std::string all = testing::read_file(path);
    int n = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
};

TEST(VideoPipeline, CaptureReportsChangesOnceAndPublishesFrames) {
  LogFile log;
  auto script = std::make_shared<Script>();
  for (int i = 0; i < 10; ++i) script->open_errors.push_back("no abre");
  script->open_errors.push_back("otra cosa");
  script->frame_errors = {"", "falla", "falla", "falla", "", "falla"};
  auto clock = std::make_shared<FakeMediaClock>();
  auto sink = std::make_shared<RecordingSink>();
  auto slot = std::make_shared<FrameSlot>();
  CaptureLoop loop(2, std::make_shared<ScriptFactory>(script), slot, sink, clock);
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(loop.pass());
  EXPECT_EQ(log.count("pantalla 3: no abre"), 1);
  EXPECT_EQ(log.count("pantalla 3: otra cosa"), 1);
  auto events = sink->take<CaptureEvent>();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].monitor, 2u);
  EXPECT_EQ(std::get<CaptureError>(events[0].what).text, "no abre");

  slot->strip = true;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(loop.pass());
  events = sink->take<CaptureEvent>();
  ASSERT_EQ(events.size(), 2u);  // opened, monitors; never a desktop name
  EXPECT_EQ(std::get<CaptureOpened>(events[0].what).name, "guion");
  EXPECT_EQ(std::get<CaptureMonitors>(events[1].what).list, synthetic_monitors(64, 16, 1));
  // "falla" three times in a row logs once; after a published frame it logs again.
  EXPECT_EQ(log.count("captura de la pantalla 3: falla"), 2);
  std::lock_guard lock(slot->mutex);
  EXPECT_EQ(slot->sequence, 2u);
  ASSERT_TRUE(slot->newest);
  EXPECT_EQ(slot->newest->width, 64u);
  EXPECT_EQ(slot->newest->height, 16u);
}

TEST(VideoPipeline, FramePoolGivesBackBuffersLetGoAndKeepsAtMostItsBound) {
  FramePool pool(2);
  auto first = pool.take();
  first->bytes.assign(1 << 20, 7);
  const std::uint8_t* buffer = first->bytes.data();
  auto held = first;  // an encoder still holds it: nothing comes back yet
  first.reset();
  EXPECT_EQ(pool.free_buffers(), 0u);
  held.reset();
  EXPECT_EQ(pool.free_buffers(), 1u);
  auto again = pool.take();
  EXPECT_EQ(again->bytes.data(), buffer);
  EXPECT_TRUE(again->bytes.empty());
  EXPECT_GE(again->bytes.capacity(), 1u << 20);
  EXPECT_EQ(pool.free_buffers(), 0u);

  std::vector<std::shared_ptr<CapturedFrame>> many;
  for (int i = 0; i < 5; ++i) {
    many.push_back(pool.take());
    many.back()->bytes.assign(64, 1);
  }
  many.clear();
  EXPECT_EQ(pool.free_buffers(), 2u);

  std::shared_ptr<CapturedFrame> late;
  {
    FramePool gone;
    late = gone.take();
    late->bytes.assign(64, 1);
  }
  late.reset();  // only frees its buffer
}

TEST(VideoPipeline, GrabTimeKeepsItsValueInASecondWithoutImages) {
  auto script = std::make_shared<Script>();
  script->frame_errors = {"", "", ""};
  auto clock = std::make_shared<FakeMediaClock>();
  auto sink = std::make_shared<RecordingSink>();
  auto slot = std::make_shared<FrameSlot>();
  CaptureLoop loop(0, std::make_shared<ScriptFactory>(script), slot, sink, clock);
  for (int i = 0; i < 40; ++i) loop.pass();  // a little over a second at 30 per second
  std::uint32_t grab = slot->grab_us.load();
  EXPECT_EQ(grab, 0u);  // the fake capturer takes no time
  slot->grab_us = 1234;
  for (int i = 0; i < 70; ++i) loop.pass();  // two seconds without images
  EXPECT_EQ(slot->grab_us.load(), 1234u);
}

// Publishes a frame into the slot as the capture thread does.
void publish(FrameSlot& slot, std::vector<std::uint8_t> bytes, std::size_t width, Instant at) {
  auto f = std::make_shared<CapturedFrame>();
  f->stride = width * 4;
  f->width = width;
  f->height = bytes.size() / f->stride;
  f->bytes = std::move(bytes);
  f->captured_at = at;
  {
    std::lock_guard lock(slot.mutex);
    slot.sequence += 1;
    slot.newest = std::move(f);
  }
  slot.arrived.notify_all();
}

std::vector<std::uint8_t> page(std::size_t w, std::size_t h, std::uint64_t offset) {
  std::vector<std::uint8_t> px(w * h * 4);
  std::uint8_t white[3] = {255, 255, 255};
  draw_page(px, w, h, offset, white);
  return px;
}

struct Encoder {
  std::shared_ptr<FakeMediaClock> clock = std::make_shared<FakeMediaClock>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>();
  std::shared_ptr<EncoderControl> control = std::make_shared<EncoderControl>();
  std::unique_ptr<EncoderLoop> loop;
  Encoder(std::uint32_t kbps, std::uint32_t max, bool i444 = false) {
    control->target_kbps = kbps;
    control->max_kbps = max;
    loop = std::make_unique<EncoderLoop>(1, slot, control, i444, sink, clock);
  }
  std::vector<EncodedFrame> frames() { return sink->take<EncodedFrame>(); }
};

// Frames as the capture thread publishes them: each a period after the one before, whatever
// the encoder does meanwhile (the clock publishes it when the encoder's sleep or wait gets
// there).
struct PacedCapture {
  Encoder& e;
  std::size_t width, height;
  Instant next = e.clock->now();
  std::uint64_t offset = 0;
  void publish_next() {
    const Instant at = next;
    e.clock->at(at, [this, at, bytes = page(width, height, offset += 6)]() mutable {
      publish(*e.slot, std::move(bytes), width, at);
    });
    next += std::chrono::duration_cast<Instant::duration>(pacing_for(30).period);
  }
};

// libvpx gets the processors this process may use, not those of the machine.
TEST(VideoPipeline, EncoderThreadsFollowTheProcessorsThisProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::uint32_t one_cpu = 0, wide = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &all)) {
        CPU_SET(i, &one);
        break;
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    one_cpu = Encoder(800, 800).loop->encoder_threads();
  }).join();
  wide = Encoder(800, 800).loop->encoder_threads();
  EXPECT_EQ(one_cpu, 1u);
  EXPECT_EQ(wide, std::min(processor_count(), 4u));
}

// A host that shrinks the picture for a low bitrate shrinks the time-code strip with it: the
// viewer still reads it, through the scaler, the conversion and VP9 at that bitrate.
TEST(VideoPipeline, TimeCodeStripIsReadAtEveryScaleStep) {
  const std::size_t w = 960, h = 540;
  for (std::uint32_t step = 0; step <= 4; ++step) {
    SCOPED_TRACE(step);
    const std::size_t tw = scaled_side(w, step), th = scaled_side(h, step);
    auto enc = create_video_encoder(true, tw, th, 400, 2, 7, false, true);
    auto dec = create_video_decoder(true, 2);
    ASSERT_TRUE(enc && dec);
    Scaler scaler;
    std::vector<std::uint8_t> scaled;
    Picture pic = new_picture(tw, th, false);
    int read = 0;
    for (int i = 0; i < 6; ++i) {
      auto px = page(w, h, static_cast<std::uint64_t>(i) * 40);
      const std::uint32_t value = 1000u + static_cast<std::uint32_t>(i) * 33u;
      stamp_timecode(px, w * 4, w, h, value);
      if (step == 0) {
        convert_pixels(px, w * 4, pic);
      } else {
        scaler.scale(px, w * 4, w, h, tw, th, scaled);
        convert_pixels(scaled, tw * 4, pic);
      }
      auto r = encode_picture(*enc, pic, i * 33, 33, i == 0);
      ASSERT_TRUE(r && *r);
      std::vector<std::uint8_t> packet((*r)->data.begin(), (*r)->data.end());
      auto d = decode_video(*dec, packet);
      ASSERT_TRUE(d && *d);
      auto got = read_timecode((*d)->y, (*d)->y_stride, (*d)->width, (*d)->height);
      if (got) {
        EXPECT_EQ(*got, value) << i;  // never a wrong value
        ++read;
      }
    }
    EXPECT_GE(read, 5);
  }
}

TEST(VideoPipeline, FirstFrameIsAKeyFrameAndCarriesItsCaptureInstant) {
  LogFile log;
  Encoder e(800, 800);
  EXPECT_TRUE(e.loop->pass());  // nothing published yet: no encode
  EXPECT_TRUE(e.frames().empty());
  Instant at = e.clock->now();
  publish(*e.slot, page(320, 240, 0), 320, at);
  EXPECT_TRUE(e.loop->pass());
  auto frames = e.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].stream, 1u);
  EXPECT_TRUE(vp9_is_key(*frames[0].data));
  EXPECT_EQ(frames[0].captured_at, at);
  EXPECT_EQ(frames[0].capture_us, instant_to_us(at));
  EXPECT_EQ(log.count("vídeo 1: codificador VP9 320x240 800 kbit/s\n"), 1);
  // Later frames are not key frames unless asked for.
  publish(*e.slot, page(320, 240, 6), 320, e.clock->now());
  e.loop->pass();
  frames = e.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(vp9_is_key(*frames[0].data));
  e.control->key_frame = true;
  e.loop->pass();  // still picture, key asked: re-encoded as a key frame now
  frames = e.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(vp9_is_key(*frames[0].data));
  EXPECT_EQ(frames[0].captured_at, e.clock->now());
}

TEST(VideoPipeline, ScaleStepRecreatesTheEncoderWithAKeyFrame) {
  LogFile log;
  Encoder e(600, 600, true);
  publish(*e.slot, page(320, 240, 0), 320, e.clock->now());
  e.loop->pass();
  e.frames();
  e.control->scale_step = 1;
  e.loop->pass();  // the picture changed: converted and re-encoded without a new frame
  auto frames = e.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(vp9_is_key(*frames[0].data));
  EXPECT_EQ(log.count("vídeo 1: codificador VP9 240x180 600 kbit/s, 4:4:4"), 1);
  auto dec = create_video_decoder(true, 1);
  auto d = decode_video(*dec, *frames[0].data);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->width, 240u);
  EXPECT_EQ((*d)->height, 180u);
  EXPECT_TRUE((*d)->i444);
}

TEST(VideoPipeline, StillScreenIsRefinedAtMostTwiceTheFrameRate) {
  struct Case {
    std::uint32_t kbps;
    std::size_t w, h;
    bool floor_reached;
  } cases[] = {{150, 640, 480, false}, {3000, 320, 240, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kbps);
    Encoder e(c.kbps, c.kbps);
    publish(*e.slot, page(c.w, c.h, 0), c.w, e.clock->now());
    e.loop->pass();
    ASSERT_EQ(e.frames().size(), 1u);
    int refinements = 0;
    for (int i = 0; i < 100; ++i) {
      e.loop->pass();
      refinements += static_cast<int>(e.frames().size());
    }
    EXPECT_EQ(e.loop->refinement_budget(), 0u);
    auto stats = e.sink->all<EncoderStats>();
    ASSERT_FALSE(stats.empty());
    if (c.floor_reached) {
      // A quantizer at the floor + 2 ends the budget: no re-encode at all.
      EXPECT_LE(stats.back().quantizer, 8u + 2u);
      EXPECT_EQ(refinements, 0);
    } else {
      // Still above the floor: exactly 2 × 30 re-encodes of the unchanged picture, then rest.
      EXPECT_GT(stats.back().quantizer, 8u + 2u);
      EXPECT_EQ(refinements, 60);
    }
  }
}

// The capture publishes on its own clock, a period apart (or, on a page that changes less
// often, some periods apart), whatever the phase of the encoder's frame clock at start. Each
// new frame is taken within a slice of its publication, also one published just after the
// encoder woke; a still picture is re-encoded at most once a period in between, and those
// re-encodes never hold a frame back. A capture twice as fast as the stream's frame rate has
// every other frame taken, each as it comes.
TEST(VideoPipeline, NewFramesAreTakenAsTheyArePublishedWhateverThePhase) {
  using ms = std::chrono::duration<double, std::milli>;
  const auto period = std::chrono::duration_cast<Instant::duration>(pacing_for(30).period);
  struct Case {
    ms phase;    // of the capture's first frame after the encoder started
    int halves;  // half periods between two frames of the capture
  } cases[] = {{ms(0.5), 2}, {ms(1.5), 2}, {ms(10), 2}, {ms(20), 2},  {ms(32), 2},
               {ms(0.5), 8}, {ms(1.5), 8}, {ms(20), 8}, {ms(0.5), 1}, {ms(10), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.phase.count() << " ms, every " << c.halves << "/2");
    Encoder e(60, 60);  // a quantizer that stays high: still pictures are re-encoded
    const Instant first = e.clock->now() + std::chrono::duration_cast<Instant::duration>(c.phase);
    const int frames = 24;
    std::set<Instant> published;
    for (int k = 0; k < frames; ++k) {
      const Instant at = first + k * c.halves * period / 2;
      published.insert(at);
      e.clock->at(at, [&e, k, at] { publish(*e.slot, page(320, 240, 6 * k), 320, at); });
    }
    const std::size_t expected = c.halves == 1 ? frames / 2 : frames;
    std::vector<std::pair<Instant, Instant>> taken;  // capture instant, instant posted
    int reencodes = 0;
    while (taken.size() < expected && e.clock->now() <= *published.rbegin()) {
      e.loop->pass();
      for (const EncodedFrame& f : e.frames()) {
        if (published.contains(f.captured_at))
          taken.emplace_back(f.captured_at, e.clock->now());
        else
          ++reencodes;
      }
    }
    ASSERT_EQ(taken.size(), expected);
    Instant::duration longest{};
    for (const auto& [at, posted] : taken) longest = std::max(longest, posted - at);
    EXPECT_LE(longest, std::chrono::milliseconds(1));
    const int still_periods = (frames - 1) * (c.halves / 2 - 1);
    if (still_periods > 0) {
      EXPECT_GT(reencodes, 0);
    }
    EXPECT_LE(reencodes, std::max(still_periods, 0));
  }
}

TEST(VideoPipeline, PauseFillsTheBucketAndHeldBackKeyRequestsWait) {
  Encoder e(1000, 4000);  // below the ceiling: the bucket holds back
  PacedCapture capture{e, 320, 240};
  auto step = [&] {
    capture.publish_next();
    e.loop->pass();
  };
  for (int i = 0; i < 10; ++i) step();
  e.frames();
  raise_pause(*e.control, 1000);
  const Instant paused = e.clock->now();
  const std::uint32_t skipped_before = e.control->skipped.load();
  step();
  EXPECT_GE(e.loop->bucket_level(), 1000000.0f);
  EXPECT_TRUE(e.frames().empty());
  step();
  e.control->key_frame = true;  // arrives while held back
  Instant first_sent{};
  for (int i = 0; i < 60 && first_sent == Instant{}; ++i) {
    step();
    auto frames = e.frames();
    if (!frames.empty()) {
      first_sent = e.clock->now();
      EXPECT_TRUE(vp9_is_key(*frames[0].data));
    }
  }
  ASSERT_NE(first_sent, Instant{});
  const double waited = std::chrono::duration<double>(first_sent - paused).count();
  EXPECT_GT(waited, 0.70);
  EXPECT_LT(waited, 0.85);
  const std::uint32_t held = e.control->skipped.load() - skipped_before;
  EXPECT_GE(held, 20u);
  EXPECT_LE(held, 26u);
}

TEST(VideoPipeline, NoHoldingBackAtTheCeilingAndBitrateBounds) {
  Encoder e(0, 0);  // target 0 encodes at 1 kbit/s; max 0 counts as 1: at the ceiling
  raise_pause(*e.control, 5000);
  publish(*e.slot, page(64, 32, 0), 64, e.clock->now());
  e.loop->pass();
  EXPECT_EQ(e.frames().size(), 1u);
  EXPECT_EQ(e.control->skipped.load(), 0u);
  for (int i = 0; i < 40; ++i) e.loop->pass();
  auto stats = e.sink->all<EncoderStats>();
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(stats[0].target_kbps, 1u);
  Encoder cut(5000, 700);
  publish(*cut.slot, page(64, 32, 0), 64, cut.clock->now());
  cut.control->fps = 500;
  for (int i = 0; i < 70; ++i) cut.loop->pass();
  stats = cut.sink->all<EncoderStats>();
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(stats[0].target_kbps, 700u);
  EXPECT_EQ(stats[0].target_fps, 60u);
}

TEST(VideoPipeline, StatisticsOnceASecond) {
  Encoder e(1500, 1500);
  PacedCapture capture{e, 320, 240};
  for (int i = 0; i < 45; ++i) {
    capture.publish_next();
    e.loop->pass();
  }
  auto stats = e.sink->all<EncoderStats>();
  ASSERT_EQ(stats.size(), 1u);
  const EncoderStats& s = stats[0];
  EXPECT_EQ(s.stream, 1u);
  EXPECT_EQ(s.width, 320u);
  EXPECT_EQ(s.height, 240u);
  EXPECT_EQ(s.sent_width, 320u);
  EXPECT_EQ(s.sent_height, 240u);
  EXPECT_EQ(s.target_kbps, 1500u);
  EXPECT_EQ(s.target_fps, 30u);
  EXPECT_NEAR(s.fps, 30.0f, 2.0f);
  EXPECT_GT(s.kbps, 0.0f);
  EXPECT_EQ(s.key_frames, 1u);
  EXPECT_FALSE(s.i444);
}

// Threads end when their owner goes away, also when nothing is ever posted.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    std::string n;
    std::getline(in, n);
    names.push_back(n);
  }
  return names;
}

bool has_thread(const std::string& name) {
  auto names = thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(VideoPipeline, ThreadsEndWhenTheInboxCloses) {
  auto sink = std::make_shared<RecordingSink>();
  auto desk = std::make_shared<SyntheticDesktop>(160, 120, 1, Scene::Still);
  auto slot = spawn_capture_thread(0, desk, sink);
  auto control = spawn_encoder_thread(7, slot, false, 500, sink);
  ASSERT_TRUE(testing::wait_until([&] { return !sink->all<EncodedFrame>().empty(); }, 5000ms));
  EXPECT_TRUE(has_thread("captura-1"));
  EXPECT_TRUE(has_thread("video-7"));
  std::weak_ptr<FrameSlot> weak_slot = slot;
  std::weak_ptr<EncoderControl> weak_control = control;
  // The still page posts nothing more: the threads must notice the closed inbox themselves.
  sink->close();
  EXPECT_TRUE(testing::wait_until(
      [&] { return !has_thread("captura-1") && !has_thread("video-7"); }, 3000ms));
  slot.reset();
  control.reset();
  EXPECT_TRUE(weak_slot.expired());
  EXPECT_TRUE(weak_control.expired());
}

TEST(VideoPipeline, ThreadsEndWhenTheHostDropsItsRecords) {
  auto sink = std::make_shared<RecordingSink>();
  auto desk = std::make_shared<SyntheticDesktop>(160, 120, 3, Scene::Still);
  auto slot = spawn_capture_thread(1, desk, sink);
  auto control = spawn_encoder_thread(8, slot, false, 500, sink);
  ASSERT_TRUE(testing::wait_until([&] { return !sink->all<EncodedFrame>().empty(); }, 5000ms));
  std::weak_ptr<FrameSlot> weak_slot = slot;
  control.reset();  // the encoder's owner is gone; it lets go of the slot
  slot.reset();     // and nobody reads the slot any more
  EXPECT_TRUE(testing::wait_until([&] { return weak_slot.expired(); }, 3000ms));
  EXPECT_TRUE(testing::wait_until(
      [&] { return !has_thread("captura-2") && !has_thread("video-8"); }, 3000ms));
  // Stop still works as the host's explicit way.
  auto slot2 = spawn_capture_thread(2, desk, sink);
  auto control2 = spawn_encoder_thread(9, slot2, false, 500, sink);
  control2->stop = true;
  slot2->stop = true;
  EXPECT_TRUE(testing::wait_until(
      [&] { return !has_thread("captura-3") && !has_thread("video-9"); }, 3000ms));
}

}  // namespace
}  // namespace tarvix::core

namespace tarvix::core {
namespace {

// The whole road on one fake clock: the invented desktop stamps its time code, the capture
// loop publishes, the encoder loop encodes; the decoded picture carries the capture instant.
TEST(VideoPipeline, InventedDesktopThroughBothLoopsKeepsTheTimeCode) {
  auto clock = std::make_shared<FakeMediaClock>();
  auto sink = std::make_shared<RecordingSink>();
  auto desk = std::make_shared<SyntheticDesktop>(800, 96, 2, Scene::Scrolling, clock);
  auto slot = std::make_shared<FrameSlot>();
  auto control = std::make_shared<EncoderControl>();
  control->target_kbps = 2000;
  control->max_kbps = 2000;
  slot->strip = true;
  CaptureLoop capture(0, desk, slot, sink, clock);
  EncoderLoop encoder(3, slot, control, false, sink, clock);
  auto dec = create_video_decoder(true, 1);
  ASSERT_TRUE(dec);
  int decoded = 0;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(capture.pass());
    ASSERT_TRUE(encoder.pass());
    for (const EncodedFrame& f : sink->take<EncodedFrame>()) {
      if (decoded == 0) {
        EXPECT_TRUE(vp9_is_key(*f.data));
      }
      auto d = decode_video(*dec, *f.data);
      ASSERT_TRUE(d && *d);
      EXPECT_EQ(read_timecode((*d)->y, (*d)->y_stride, (*d)->width, (*d)->height),
                static_cast<std::uint32_t>(f.capture_us / 1000));
      ++decoded;
    }
  }
  EXPECT_GE(decoded, 10);
  auto events = sink->take<CaptureEvent>();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<CaptureOpened>(events[0].what).name, "sintetica");
  EXPECT_EQ(std::get<CaptureMonitors>(events[1].what).list, synthetic_monitors(800, 96, 2));
}

}  // namespace
}  // namespace tarvix::core
