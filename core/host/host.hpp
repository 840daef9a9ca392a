// The host session: the thread "equipo" that keeps the device's link to the server and lets
// technicians into this computer. The owner starts it with a HostConfig, an optional capture
// platform and an event sink, then talks to it only through HostCommands in its inbox; the
// host answers only through HostEvents handed to the sink, on the host thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/capture_platform.hpp"
#include "core/channel.hpp"
#include "core/data/device_key.hpp"
#include "core/data/enrolment.hpp"
#include "core/files/worker.hpp"
#include "core/media/sound_sender.hpp"
#include "core/media/video_pipeline.hpp"
#include "core/net/link.hpp"
#include "core/net/relay_tls.hpp"
#include "core/net/udp.hpp"
#include "os/clock.hpp"
#include "os/user_context.hpp"
#include "proto/signal.hpp"
#include "proto/signed.hpp"

namespace tarvix::core::host {

// --- What the agent of the installed service lends the host -------------------------------

// One technician who may come back without being asked again.
struct ReturnEntry {
  std::uint64_t uid = 0;
  std::array<std::uint8_t, 32> resume_key{};
  proto::AcceptedBy accepted_by;
  std::uint64_t until = 0;  // wall-clock seconds since 1970
  friend bool operator==(const ReturnEntry&, const ReturnEntry&) = default;
};

// Where the list of returning technicians survives a restart of the host.
class ReturnListStore {
 public:
  virtual ~ReturnListStore() = default;
  // The stored list; taking it clears the store.
  virtual std::vector<ReturnEntry> take_return_list() = 0;
  virtual void store_return_list(const std::vector<ReturnEntry>& entries) = 0;
};

// Restarts the computer for a technician.
class RestartHook {
 public:
  virtual ~RestartHook() = default;
  // Nothing once the restart is under way (the entries are kept for the return), else why not.
  virtual std::expected<void, std::string> restart_computer(
      const std::vector<ReturnEntry>& entries) = 0;
  // Whether the disk must be unlocked at the computer after a restart.
  virtual bool unlock_needed() = 0;
};

// The security context of the user at the console, used by the file worker of each technician;
// the host only hands it on.
using UserContext = os::UserContext;

// --- Configuration ---------------------------------------------------------------------------

struct HostConfig {
  std::string server_url;
  std::vector<proto::TrustedKey> server_keys;
  std::string name;
  std::string os_version;
  std::vector<std::uint32_t> limit_kbps;
  std::optional<std::filesystem::path> files_folder;
  std::optional<std::filesystem::path> enrolment_folder;
  std::optional<std::string> invitation;
  proto::DeviceKey device_key = new_device_key();
  std::shared_ptr<UserContext> user_context;
  std::shared_ptr<ReturnListStore> return_list;
  std::shared_ptr<RestartHook> restart_hook;
  bool no_direct = false;
  std::string relays = "todos";
  bool installed = false;
};

// --- Events and commands -----------------------------------------------------------------------

struct Guest {
  std::uint64_t leg = 0;
  std::uint64_t uid = 0;
  std::string name;
  std::string org;
  std::uint32_t vdev = 0;
  bool recording = false;
  bool sound = false;
  friend bool operator==(const Guest&, const Guest&) = default;
};

namespace host_event {
struct Online {
  std::uint32_t id = 0;
  std::string latest_version, min_version, download_url;
  friend bool operator==(const Online&, const Online&) = default;
};
struct Offline {
  std::string code;
  std::string why;
  bool fatal = false;
  friend bool operator==(const Offline&, const Offline&) = default;
};
struct Prompt {
  Guest guest;
  std::uint32_t seconds = 60;
  friend bool operator==(const Prompt&, const Prompt&) = default;
};
struct PromptClosed {
  std::uint64_t leg = 0;
  friend bool operator==(const PromptClosed&, const PromptClosed&) = default;
};
struct Guests {
  std::vector<Guest> guests;
  friend bool operator==(const Guests&, const Guests&) = default;
};
struct Update {
  std::string channel;
  std::optional<std::string> manifest, path;
  friend bool operator==(const Update&, const Update&) = default;
};
// Only the updater emits it; it shares this type on the pipe.
struct Updates {
  std::string news;
  friend bool operator==(const Updates&, const Updates&) = default;
};
struct Enrolment {
  std::optional<core::Enrolment> enrolled;
  std::optional<std::string> refused;
  friend bool operator==(const Enrolment&, const Enrolment&) = default;
};
}  // namespace host_event

using HostEvent = std::variant<host_event::Online, host_event::Offline, host_event::Prompt,
                               host_event::PromptClosed, host_event::Guests, host_event::Update,
                               host_event::Updates, host_event::Enrolment>;

// The owner's log line for a prompt: who asks, the computer they come from when they have one
// (a technician without a computer of their own, such as a console viewer, comes from none),
// and the seconds left to answer.
std::string prompt_line(const host_event::Prompt& prompt);

// Called on the host thread, synchronously, in the order the events arise.
using HostEventSink = std::function<void(HostEvent)>;

namespace host_command {
struct Answer {
  std::uint64_t leg = 0;
  bool accept = false;
};
struct Kick {
  std::uint64_t leg = 0;
};
struct KickAll {};
struct Stop {};
struct CheckUpdate {
  std::string arch;
};
struct RolledBack {
  std::string version, reason;
};
}  // namespace host_command

using HostCommand =
    std::variant<host_command::Answer, host_command::Kick, host_command::KickAll,
                 host_command::Stop, host_command::CheckUpdate, host_command::RolledBack>;

// --- The inbox -------------------------------------------------------------------------------

namespace host_inbox {
// A datagram of the network paths' UDP socket.
struct Datagram {
  core::Datagram datagram;
  proto::SocketAddress local;
};
// A datagram or an event of the sockets that lead to a relay.
struct SocketEvent {
  std::size_t relay = 0;
  RelayInput input;
};
struct Link {
  LinkEvent event;
};
struct Frame {
  EncodedFrame frame;
};
struct Stats {
  EncoderStats stats;
};
struct Capture {
  CaptureEvent event;
};
// An event of a technician's file worker.
struct Files {
  std::uint64_t leg = 0;
  files::FileWorkerEvent event;
};
struct Sound {
  SoundPacket packet;
};
struct SoundError {
  std::string text;
};
struct Command {
  HostCommand command;
};
}  // namespace host_inbox

using HostInbox =
    std::variant<host_inbox::Datagram, host_inbox::SocketEvent, host_inbox::Link, host_inbox::Frame,
                 host_inbox::Stats, host_inbox::Capture, host_inbox::Files, host_inbox::Sound,
                 host_inbox::SoundError, host_inbox::Command>;

using HostSender = Sender<HostInbox>;
using HostReceiver = Receiver<HostInbox>;

// --- Starting the thread -------------------------------------------------------------------

// Starts the thread "equipo" (detached) and returns a sender of its inbox.
HostSender spawn_host_thread(HostConfig config, std::optional<CapturePlatform> platform,
                             HostEventSink sink);

// Posts a command; dropped without a report once the host thread has ended.
void send_host_command(const HostSender& inbox, HostCommand command);

}  // namespace tarvix::core::host
