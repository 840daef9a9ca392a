// What script steps need of a viewer session: sending to it, and looks at its state, each
// taken under the state's lock. The real session and the tests' recorded one both serve it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/files/transfers.hpp"
#include "os/clock.hpp"
#include "proto/control.hpp"

namespace tarvix::desktop {

// The runner's time: the real clock, or a virtual one that tests advance on every pause.
class ScriptClock {
 public:
  virtual ~ScriptClock() = default;
  virtual Instant now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds pause) = 0;
};
ScriptClock& real_script_clock();

// The phase as far as scripts tell phases apart.
struct ScriptPhase {
  enum class Kind { Away, Inside, HostRestarting, Ended };
  Kind kind = Kind::Away;
  std::string reason;   // Ended
  std::string message;  // Ended
};

struct ScriptJoin {
  std::uint64_t join = 0;
  std::string name;
  std::string org;
};

struct ScreenLook {
  std::string host_name;
  std::vector<proto::Monitor> monitors;
  std::uint32_t watched = 0;
  std::optional<std::string> desktop;
  bool installed = false;
};

struct PointerLook {
  struct Position {
    float x = 0;
    float y = 0;
    proto::PointerBy by = proto::PointerBy::Unknown;
  };
  struct Shape {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float hot_x = 0;
    float hot_y = 0;
    std::span<const std::uint8_t> rgba;
  };
  std::optional<Position> position;
  std::optional<Shape> shape;
  std::uint32_t serial = 0;
};

struct PictureLook {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

struct TripLook {
  std::optional<double> rtt_last_second_ms;
  std::optional<double> rtt_known_ms;
  double video_fps = 0;
  // The round trip of the last second, else the last one known.
  std::optional<double> round_trip() const {
    return rtt_last_second_ms ? rtt_last_second_ms : rtt_known_ms;
  }
};

struct FilesLook {
  std::vector<core::files::TransferEntry> transfers;
  TripLook trips;
};

struct RemoteListing {
  std::uint64_t request = 0;  // changes with every new listing
  std::string path;
  std::vector<proto::DirEntry> entries;
  bool more = false;
  std::string error;  // empty when the listing succeeded
};
struct ListingLook {
  std::optional<RemoteListing> listing;
  bool pending = false;
};

struct SoundLook {
  bool track_open = false;
  bool confirmed_on = false;
  std::uint64_t pieces = 0;
  float peak = 0;
  std::optional<std::string> problem;  // taken out when asked for
};

namespace recording {
struct Failed {
  std::string text;
};
struct Saved {
  std::filesystem::path path;
};
}  // namespace recording
using RecordingOutcome = std::variant<recording::Failed, recording::Saved>;
struct RecordingLook {
  bool under_way = false;
  std::optional<RecordingOutcome> outcome;  // taken out only once nothing is under way
};

struct RestartLook {
  ScriptPhase phase;
  std::optional<std::string> refusal;  // taken out
};

namespace file_command {
struct List {
  std::string path;
  bool remote = true;
};
struct Offer {
  std::filesystem::path path;
};
struct Get {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
};
struct Cancel {
  std::uint32_t id = 0;
};
}  // namespace file_command
using ScriptFileCommand =
    std::variant<file_command::List, file_command::Offer, file_command::Get, file_command::Cancel>;

class ScriptSession {
 public:
  virtual ~ScriptSession() = default;

  // Events to the session: each is queued and returns at once.
  virtual void send(proto::ToHost message) = 0;
  virtual void file_command(ScriptFileCommand command) = 0;
  virtual void set_sound(bool on) = 0;
  virtual void save_sound_to(std::optional<std::filesystem::path> path) = 0;
  virtual void set_recording(std::optional<std::filesystem::path> path) = 0;
  virtual void leave() = 0;

  // Looks at the state, one lock each.
  virtual ScriptPhase phase() = 0;
  virtual std::optional<std::string> host_key() = 0;
  virtual std::vector<ScriptJoin> take_join_requests() = 0;
  virtual ScreenLook screen() = 0;
  virtual std::optional<std::string> host_clipboard() = 0;
  virtual TripLook trips() = 0;
  virtual RestartLook restart_look() = 0;
  virtual FilesLook files() = 0;
  virtual ListingLook remote_listing() = 0;
  virtual SoundLook sound(bool take_problem) = 0;
  virtual RecordingLook recording() = 0;
  // Runs `use` while the lock is held, over the state's own pixels.
  virtual void with_pointer(const std::function<void(const PointerLook&)>& use) = 0;
  virtual void with_picture(const std::function<void(const PictureLook*)>& use) = 0;
};

}  // namespace tarvix::desktop
