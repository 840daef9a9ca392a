/*
 * Runs the sound sender to its end against a scripted capture and a clock that moves only when the
 * script says so. run_sender wires the pieces together: a capture step sets the shared clock and
 * hands over samples, the sender encodes them, and its messages are collected in a SenderRun. The
 * stop flag, shared by capture and sender, rises once the script is used up, so packet counts and
 * timestamps don't depend on real time.
 */
#include <gtest/gtest.h>

#include <deque>

#include "core/sound_sender.hpp"
#include "os/clock.hpp"

namespace tarvix::core {
namespace {

using namespace std::chrono_literals;

// A capture that follows a script: each call moves the clock to the step's time and hands out
// its samples (or its error); after the last step it sets the stop flag.
struct Step {
  Step(std::chrono::milliseconds at, std::size_t floats, std::string error = {})
      : at(at), floats(floats), error(std::move(error)) {}
  std::chrono::milliseconds at;
  std::size_t floats;
  std::string error;
};

class ScriptedCapture final : public SoundCapture {
 public:
  // The clock is borrowed, not owned: the variable behind it must outlive the capture.
  ScriptedCapture(std::deque<Step> steps, Clock::time_point* clock, Clock::time_point start,
                  std::shared_ptr<std::atomic<bool>> stop)
      : steps_(std::move(steps)), clock_(clock), start_(start), stop_(std::move(stop)) {}
  std::expected<void, std::string> receive_sound_samples(std::vector<float>& out) override {
    // Covers an empty script and a call made after the last step; the clock stays where it was.
    if (steps_.empty()) {
      stop_->store(true);
      return {};
    }
    Step s = steps_.front();
    steps_.pop_front();
    *clock_ = start_ + s.at;
    // An error step hands out no samples and leaves the stop flag alone, so the sender has to end
    // because of the error itself.
    if (!s.error.empty()) return std::unexpected(s.error);
    out.insert(out.end(), s.floats, 0.1f);
    // The flag rises in the same call that delivers the last samples, so the expected counts also
    // require that this delivery is still encoded.
    if (steps_.empty()) stop_->store(true);
    return {};
  }

 private:
  std::deque<Step> steps_;
  Clock::time_point* clock_;
  Clock::time_point start_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

struct SenderRun {
  std::vector<SoundPacket> packets;
  std::vector<std::string> errors;
};

SenderRun run_sender(std::deque<Step> steps, std::size_t accept = SIZE_MAX) {
  SenderRun run;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const auto start = Clock::now();
  auto clock = start;
  auto capture = std::make_unique<ScriptedCapture>(std::move(steps), &clock, start, stop);
  auto encoder = create_opus_encoder(64);
  EXPECT_TRUE(encoder.has_value());
  sound_sender_thread(
      [&](SoundSenderMessage m) {
        if (auto* p = std::get_if<SoundPacket>(&m)) {
          // Returning false plays a receiver that has gone away; the limit applies to packets, not
          // to errors.
          if (run.packets.size() >= accept) return false;
          run.packets.push_back(*p);
        } else {
          run.errors.push_back(std::get<SoundError>(m).text);
        }
        return true;
      },
      std::move(*encoder), std::move(capture), stop, [&] { return clock; });
  return run;
}

std::vector<std::uint64_t> pts_of(const SenderRun& r) {
  std::vector<std::uint64_t> v;
  for (auto& p : r.packets) v.push_back(p.pts);
  return v;
}

TEST(SoundSender, CutsTwentyMillisecondFrames) {
  struct Case {
    std::size_t floats;
    std::size_t packets;
  } cases[] = {{1000, 0}, {1920, 1}, {4000, 2}};
  for (auto c : cases) {
    SenderRun r = run_sender({{10ms, c.floats}});
    EXPECT_EQ(r.packets.size(), c.packets) << c.floats;
    for (auto& p : r.packets) {
      EXPECT_GT(p.data->size(), 0u);
      EXPECT_LE(p.data->size(), kOpusPacketBuffer);
    }
  }
  // The 160 floats left after two packets join the next delivery.
  SenderRun r = run_sender({{10ms, 4000}, {20ms, 1760}});
  // Timestamps count frames per channel: 1920 floats are 960 stereo frames.
  EXPECT_EQ(pts_of(r), (std::vector<std::uint64_t>{0, 960, 1920}));
}

TEST(SoundSender, TimestampsFollowTheClockOnlyAfterALongSilence) {
  // 2 s without sound: the frames waiting are placed so that they end now.
  SenderRun r = run_sender({{10ms, 1920}, {2020ms, 1920}, {2040ms, 1920}});
  // 2020 ms at 48 frames per ms is 96960, so the 960 frames waiting start at 96000.
  EXPECT_EQ(pts_of(r), (std::vector<std::uint64_t>{0, 96960 - 960, 96960}));
  // A lag of up to 4800 frames is kept: 100 ms late, the timestamps go on by 960.
  SenderRun small = run_sender({{10ms, 1920}, {100ms, 1920}, {120ms, 1920}});
  EXPECT_EQ(pts_of(small), (std::vector<std::uint64_t>{0, 960, 1920}));
}

TEST(SoundSender, CaptureErrorIsPostedOnceAndEndsTheSender) {
  SenderRun r =
      run_sender({{10ms, 1920}, {20ms, 0, "la captura del sonido se ha parado"}, {30ms, 1920}});
  EXPECT_EQ(r.packets.size(), 1u);
  EXPECT_EQ(r.errors, (std::vector<std::string>{"la captura del sonido se ha parado"}));
}

TEST(SoundSender, EndsWhenTheInboxIsGone) {
  // The first delivery holds five packets; the third is refused, which must end the sender without
  // an error message.
  SenderRun r = run_sender({{10ms, 1920 * 5}, {30ms, 1920}}, 2);
  EXPECT_EQ(r.packets.size(), 2u);
  EXPECT_TRUE(r.errors.empty());
}

}  // namespace
}  // namespace tarvix::core
