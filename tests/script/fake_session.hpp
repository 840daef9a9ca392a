// A recorded viewer session for script tests: a timeline of state changes replayed on a
// virtual clock that only moves when a step pauses, and a log of what the steps sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/script_session.hpp"

namespace tarvix::testing {

using namespace std::chrono_literals;
using desktop::ScriptPhase;

// What the recorded session's state holds.
struct FakeState {
  ScriptPhase phase;
  std::optional<std::string> host_key;
  // Handed out once: take_join_requests empties it.
  std::vector<desktop::ScriptJoin> joins;
  desktop::ScreenLook screen;
  std::optional<std::string> clipboard;
  desktop::TripLook trips;
  // Handed out once, by restart_look, which clears it.
  std::optional<std::string> refusal;
  std::vector<core::files::TransferEntry> transfers;
  desktop::ListingLook listing;
  desktop::SoundLook sound;
  desktop::RecordingLook recording;
  struct Shape {
    std::uint32_t width = 0, height = 0;
    float hot_x = 0, hot_y = 0;
    std::vector<std::uint8_t> rgba;
  };
  std::optional<desktop::PointerLook::Position> pointer;
  std::optional<Shape> shape;
  // Copied into the look as it stands and not advanced here, so a change that replaces the shape
  // has to set a new serial itself if the steps are to see one.
  std::uint32_t pointer_serial = 0;
  struct Picture {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
  };
  std::optional<Picture> picture;
};

// The reason and message stay empty in these phases; only ended() fills them.
inline ScriptPhase inside() {
  return {ScriptPhase::Kind::Inside, {}, {}};
}
inline ScriptPhase away() {
  return {ScriptPhase::Kind::Away, {}, {}};
}
inline ScriptPhase restarting() {
  return {ScriptPhase::Kind::HostRestarting, {}, {}};
}
inline ScriptPhase ended(std::string reason, std::string message) {
  return {ScriptPhase::Kind::Ended, std::move(reason), std::move(message)};
}

// The steps under test use this object both as their session and as their clock. Their pauses
// advance the clock, which applies the scheduled changes to `state`; the looks read that state,
// and whatever the steps send becomes a line in the log and goes to `react`. Nothing waits in real
// time.
class FakeSession final : public desktop::ScriptSession, public desktop::ScriptClock {
 public:
  using Change = std::function<void(FakeState&)>;
  FakeState state;
  // Called after each event is logged, with its text: lets a test make the "host" react.
  std::function<void(FakeSession&, const std::string&)> react;

  // Schedules a change `seconds` after the start of the virtual clock.
  void at(double seconds, Change change) {
    // Seconds become nanoseconds on the virtual clock: at(1.5, …) lands 1,500,000,000 ns after
    // start_.
    timeline_.emplace(start_ + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::duration<double>(seconds)),
                      std::move(change));
    // A change whose time has already come, such as at(0, …), is applied before this returns, so a
    // test can set its initial state this way.
    apply_due();
  }
  // Schedules a change `seconds` after now.
  void after(double seconds, Change change) { at(elapsed() + seconds, std::move(change)); }

  double elapsed() const { return std::chrono::duration<double>(now_ - start_).count(); }
  Instant start() const { return start_; }

  // The events the steps sent, in order, each as "{ms} {what}".
  const std::vector<std::string>& sent() const { return sent_; }
  // The same without the times.
  std::vector<std::string> sent_what() const {
    std::vector<std::string> out;
    // Drops everything up to the first space: "1500 leave" becomes "leave".
    for (const auto& s : sent_) out.push_back(s.substr(s.find(' ') + 1));
    return out;
  }

  // --- ScriptClock
  Instant now() override { return now_; }
  // The clock jumps straight to the end of the pause and then the due changes run in order. With
  // changes at 1 s and 2 s, a pause of 3 s from the start applies both while now() already reads 3
  // s.
  void sleep_for(std::chrono::nanoseconds pause) override {
    now_ += pause;
    apply_due();
  }

  // --- ScriptSession: events
  void send(proto::ToHost message) override { log(describe(message)); }
  // Commands are only logged: no transfer or listing starts by itself, so a test makes one appear
  // through the timeline or `react`. A command of another kind logs nothing.
  void file_command(desktop::ScriptFileCommand command) override {
    namespace fc = desktop::file_command;
    if (auto* l = std::get_if<fc::List>(&command)) {
      log(fmt::format("list «{}» remote={}", l->path, l->remote));
    } else if (auto* o = std::get_if<fc::Offer>(&command)) {
      log(fmt::format("offer «{}»", o->path.string()));
    } else if (auto* g = std::get_if<fc::Get>(&command)) {
      log(fmt::format("get «{}» name «{}» size {}", g->path, g->name, g->size));
    } else if (auto* c = std::get_if<fc::Cancel>(&command)) {
      log(fmt::format("cancel {}", c->id));
    }
  }
  void set_sound(bool on) override { log(fmt::format("set_sound {}", on)); }
  void save_sound_to(std::optional<std::filesystem::path> path) override {
    log(fmt::format("save_sound_to {}", path ? path->string() : "none"));
  }
  void set_recording(std::optional<std::filesystem::path> path) override {
    log(fmt::format("set_recording {}", path ? path->string() : "none"));
  }
  void leave() override { log("leave"); }

  // --- ScriptSession: looks
  ScriptPhase phase() override { return state.phase; }
  std::optional<std::string> host_key() override { return state.host_key; }
  std::vector<desktop::ScriptJoin> take_join_requests() override {
    return std::exchange(state.joins, {});
  }
  desktop::ScreenLook screen() override { return state.screen; }
  std::optional<std::string> host_clipboard() override { return state.clipboard; }
  desktop::TripLook trips() override { return state.trips; }
  desktop::RestartLook restart_look() override {
    return {state.phase, std::exchange(state.refusal, std::nullopt)};
  }
  desktop::FilesLook files() override { return {state.transfers, state.trips}; }
  desktop::ListingLook remote_listing() override { return state.listing; }
  desktop::SoundLook sound(bool take_problem) override {
    // The look is copied before the stored problem is cleared, so the caller that takes it still
    // receives it and the next one doesn't. Without take_problem, or with the track closed, the
    // problem stays in the state and is left out of the look.
    desktop::SoundLook look = state.sound;
    if (take_problem && look.track_open) {
      state.sound.problem.reset();
    } else {
      look.problem.reset();
    }
    return look;
  }
  desktop::RecordingLook recording() override {
    // An outcome is withheld while the recording is under way and stays in the state; once it has
    // stopped, the first look takes it and later ones find none.
    desktop::RecordingLook look{state.recording.under_way, std::nullopt};
    if (!look.under_way) look.outcome = std::exchange(state.recording.outcome, std::nullopt);
    return look;
  }
  void with_pointer(const std::function<void(const desktop::PointerLook&)>& use) override {
    desktop::PointerLook look;
    look.position = state.pointer;
    look.serial = state.pointer_serial;
    if (state.shape) {
      look.shape =
          desktop::PointerLook::Shape{state.shape->width, state.shape->height, state.shape->hot_x,
                                      state.shape->hot_y, state.shape->rgba};
    }
    use(look);
  }
  void with_picture(const std::function<void(const desktop::PictureLook*)>& use) override {
    // With no picture the callback still runs, with a null pointer, so it has to check for it.
    if (!state.picture) return use(nullptr);
    desktop::PictureLook look{state.picture->width, state.picture->height, state.picture->rgba};
    // The look lives on this stack frame, so the pointer is valid only during the call.
    use(&look);
  }

  // The text that tests compare and `react` receives, for instance "key 13 down"; changing a
  // format here changes what those tests must expect.
  static std::string describe(const proto::ToHost& message) {
    namespace th = proto::to_host;
    return std::visit(
        [](const auto& m) -> std::string {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, th::MouseMove>) {
            return fmt::format("move {},{}", m.x, m.y);
          } else if constexpr (std::is_same_v<M, th::MouseButton>) {
            return fmt::format("button {} {}", m.button, m.down ? "down" : "up");
          } else if constexpr (std::is_same_v<M, th::Wheel>) {
            return fmt::format("wheel {},{}", m.dx, m.dy);
          } else if constexpr (std::is_same_v<M, th::Key>) {
            return fmt::format("key {} {}", m.vk, m.down ? "down" : "up");
          } else if constexpr (std::is_same_v<M, th::Text>) {
            return fmt::format("text «{}»", m.text);
          } else if constexpr (std::is_same_v<M, th::Clipboard>) {
            return fmt::format("clipboard «{}»", m.text);
          } else if constexpr (std::is_same_v<M, th::Monitor>) {
            return fmt::format("monitor {}", m.index);
          } else if constexpr (std::is_same_v<M, th::JoinAnswer>) {
            return fmt::format("join_answer {} {}", m.join, m.accept);
          } else if constexpr (std::is_same_v<M, th::Sas>) {
            return "sas";
          } else if constexpr (std::is_same_v<M, th::Restart>) {
            return "restart";
          } else {
            // Any other message is logged by its type's debug_name, so a message type without its
            // own branch must have one.
            return std::string(M::debug_name);
          }
        },
        message);
  }

 private:
  // Milliseconds since start_, truncated: 1.5 s in, leaving is logged as "1500 leave". The entry
  // is stored before `react` runs, so the reaction finds it in sent(). A reaction that sends
  // something re-enters this function.
  void log(const std::string& what) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_).count();
    sent_.push_back(fmt::format("{} {}", ms, what));
    if (react) react(*this, what);
  }
  void apply_due() {
    // The entry is moved out and erased before it is called, because a change may itself schedule
    // others and so alter the map or run this loop again. Reading begin() afresh each time also
    // picks up those already due.
    while (!timeline_.empty() && timeline_.begin()->first <= now_) {
      auto change = std::move(timeline_.begin()->second);
      timeline_.erase(timeline_.begin());
      change(state);
    }
  }

  // Well after the clock's epoch, so a default-constructed Instant lies in the past. It must be
  // declared before now_, which is initialised from it.
  Instant start_ = Instant{} + std::chrono::hours(1000);
  Instant now_ = start_;
  // A multimap, so changes set for the same instant are all kept and run in the order they were
  // scheduled.
  std::multimap<Instant, Change> timeline_;
  std::vector<std::string> sent_;
};

}  // namespace tarvix::testing
