// The host's records of technicians: requests waiting for an answer, technicians let in and
// waiting for their offer, technicians who may come back, and `HostPeer`, one admitted
// technician with its WebRTC session, on which every later step of the host session works.
// Everything here belongs to the host thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/files/transfers.hpp"
#include "core/host/host.hpp"
#include "core/host/pacing.hpp"
#include "core/paths.hpp"
#include "core/rate_controller.hpp"
#include "proto/control.hpp"
#include "proto/signal.hpp"
#include "proto/signed.hpp"
#include "rtc/session.hpp"

namespace tarvix::core::host {

using ResumeKey = std::array<std::uint8_t, 32>;

inline constexpr auto kRequestWait = std::chrono::seconds(60);  // consent or join answers
inline constexpr auto kOfferWait = std::chrono::seconds(30);    // accepted leg to its offer
inline constexpr std::uint32_t kPromptSeconds = 60;

// A connect request that waits for the person at the computer or for the technicians inside.
struct PendingLeg {
  proto::Ticket ticket;
  Instant deadline;
  std::set<std::uint64_t> refused_by;  // legs of technicians inside who said no
  std::uint64_t leg = 0;
  bool by_technicians = false;  // false: the consent prompt is shown here
};

// A technician let in whose offer has not arrived yet.
struct AcceptedLeg {
  proto::AcceptedBy accepted_by;
  proto::Ticket ticket;
  Instant deadline;
  std::uint64_t leg = 0;
};

// A technician who may come back without being asked while the instant is before `until`.
struct ReturningTechnician {
  proto::AcceptedBy accepted_by;
  std::uint64_t uid = 0;
  ResumeKey resume_key{};
  Instant until;
};

// What a technician was last told of the pointer.
struct PointerNote {
  float x = 0;
  float y = 0;
  bool visible = false;
  proto::PointerBy by = proto::PointerBy::You;
  std::string name;
  friend bool operator==(const PointerNote&, const PointerNote&) = default;
};

inline constexpr std::uint32_t kDefaultFps = 30;
inline constexpr std::uint32_t kDefaultMaxKbps = 4000;

// One admitted technician. Movable; the session (which owns the VP9 and Opus tracks too)
// lives on the heap, since its layers refer to one another.
struct HostPeer {
  std::unique_ptr<rtc::Session> rtc{};
  bool closed = false;
  std::uint64_t leg = 0;
  proto::Ticket ticket{};  // `uname` starts the technician's log lines
  proto::AcceptedBy accepted_by{};
  ResumeKey resume_key{};
  Instant created_at{};
  Instant last_heard{};
  std::optional<Instant> ending_at{};  // set: being ended
  std::optional<rtc::ChannelId> control{};
  std::optional<rtc::ChannelId> files_channel{};
  bool connected = false;
  std::optional<std::pair<proto::SocketAddress, proto::SocketAddress>> path{};  // local, remote
  std::optional<std::string> video_mid{};
  std::optional<std::string> audio_mid{};
  std::size_t candidates_given = 0;
  std::uint64_t sent = 0;  // sequence number of the next ToViewer
  proto::ReorderBuffer reorder{};
  std::size_t monitor = 0;
  // Wishes.
  std::uint32_t fps = kDefaultFps;
  std::uint32_t max_kbps = kDefaultMaxKbps;
  bool i444 = false;
  bool strip = false;
  bool recording = false;
  bool sound_on = false;
  // Video.
  std::optional<std::uint32_t> pipeline{};
  RateController rate{};
  std::uint32_t hold_ms = 0;
  Instant rate_at{};
  std::uint64_t bytes_sent = 0;
  std::uint32_t skips_seen = 0;
  // Token bucket of the media datagrams, and the optional slow test link after it.
  TokenBucket bucket{};
  std::optional<Pacer> pacer{};
  // Control messages the channel had no room for, in order (JSON, not yet numbered).
  std::deque<std::string> control_waiting{};
  std::size_t control_waiting_bytes = 0;
  // Pointer as last sent to this technician (none: never sent a position).
  std::optional<PointerNote> pointer_sent{};
  // Input held by this technician, released when it ends.
  std::set<std::uint16_t> keys_down{};
  std::set<std::uint8_t> buttons_down{};
  std::optional<std::string> last_clipboard{};
  files::FileTransfers files;

  bool ending() const { return ending_at.has_value(); }
  // "Inside": its "control" channel is open and it is not being ended.
  bool inside() const { return control.has_value() && !ending_at.has_value(); }
  const std::string& name() const { return ticket.uname; }
};

// A technician record with the initial values; logs the test limit when there is one.
HostPeer new_host_peer(std::uint64_t leg, proto::Ticket ticket, proto::AcceptedBy accepted_by,
                       std::unique_ptr<rtc::Session> session, std::size_t monitor,
                       const ResumeKey& resume_key, std::uint32_t limit_kbps,
                       std::uint32_t max_kbps, std::uint32_t fps, files::FileTransfers files,
                       Instant now);

// The index of the first monitor marked primary, else 0.
std::size_t primary_monitor(const std::vector<proto::Monitor>& monitors);

struct HostState;

// What the negotiation and the main loop need of the technician's sending, its control
// handling and its ending. Each has one definition in the program.

// The one way the host writes a ToViewer to a technician; dropped when "control" is not open
// or the frame is too large.
void send_to_viewer(HostPeer& peer, const proto::ToViewer& message);
// The one way the host lets a technician go (grace, end message, return right, leg event).
// An index outside `viewers` stops the program.
void end_viewer(HostState& state, std::size_t index, std::string_view reason, bool may_return,
                Instant now);
// One datagram that the technician's session wants to send, with the paths open.
void send_viewer_datagram(HostPeer& peer, Paths& paths, rtc::Transmit datagram, Instant now);
// One event of the technician's session (channels, media, key-frame requests).
void host_viewer_session(HostState& state, std::size_t index, rtc::Event event, Instant now);
// The per-technician work of every pass before its session is driven (outgoing files, their
// control messages and the control messages still waiting); the instant it wants to run again.
std::optional<Instant> host_viewer_timers(HostState& state, std::size_t index, Instant now);
// The inbox messages of the picture, sound and file threads (Frame, Stats, Capture, Files,
// Sound, SoundError).
void host_dispatch_media(HostState& state, HostInbox& message, Instant now);
// Once a second while there are technicians: the status.
void host_once_a_second(HostState& state, Instant now);
// At shutdown: stops the encoders, the capture threads and the sound sender.
void host_release_media(HostState& state);

}  // namespace tarvix::core::host
