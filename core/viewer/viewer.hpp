// The viewer session: one technician's connection to one remote computer, run by the thread
// "sesion". The user interface starts it with a ViewerConfig and a repaint callable, keeps the
// ViewerHandle, posts ViewerEvents through the wrappers below and reads ViewerState under its
// mutex whenever it draws. The session runs in legs (the first connection and every return
// after a cut or a restart of the host); one ViewerLeg record holds what a leg owns.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/files/transfers.hpp"
#include "core/media/samples.hpp"
#include "core/media/video_codec.hpp"
#include "core/net/link.hpp"
#include "core/net/pacer.hpp"
#include "core/net/paths.hpp"
#include "core/net/udp.hpp"
#include "os/clock.hpp"
#include "proto/control.hpp"
#include "proto/signal.hpp"
#include "rtc/session.hpp"

namespace tarvix::core::viewer {

using Duration = std::chrono::nanoseconds;

// --- Configuration ---------------------------------------------------------------------------

struct ViewerConfig {
  std::string server;                    // wss:// URL; trailing "/" ignored
  std::string token;                     // the technician's bearer token
  std::optional<std::string> known_key;  // pinned device key (unpadded base64url)
  std::optional<std::filesystem::path> files_folder;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint32_t> max_kbps;
  std::optional<std::uint32_t> monitor;
  std::uint32_t device_id = 0;  // this computer's own number; 0 when none
  std::uint32_t target = 0;
  std::uint32_t send_kbps = 0;  // 0 = no pacing
  bool no_direct = false;
  RelayPolicy relays;
  bool play_sound = false;
  std::optional<bool> i444;
};

// --- Session end -----------------------------------------------------------------------------

struct SessionEnd {
  std::string reason;   // English snake_case code
  std::string message;  // Spanish sentence
  friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};
SessionEnd new_session_end(std::string_view reason, std::string_view message);
SessionEnd end_failed(std::string_view message);

// --- Phases ----------------------------------------------------------------------------------

namespace phase {
struct Server {
  friend bool operator==(const Server&, const Server&) = default;
};
struct Waiting {
  proto::Waiting waiting = proto::Waiting::Unknown;
  friend bool operator==(const Waiting&, const Waiting&) = default;
};
struct Searching {
  friend bool operator==(const Searching&, const Searching&) = default;
};
struct Inside {
  friend bool operator==(const Inside&, const Inside&) = default;
};
struct Reconnecting {
  friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
};
struct HostRestarting {
  Instant since;
  friend bool operator==(const HostRestarting&, const HostRestarting&) = default;
};
struct Ended {
  std::string reason;
  std::string message;
  friend bool operator==(const Ended&, const Ended&) = default;
};
}  // namespace phase

using ViewerPhase = std::variant<phase::Server, phase::Waiting, phase::Searching, phase::Inside,
                                 phase::Reconnecting, phase::HostRestarting, phase::Ended>;

// --- File commands ---------------------------------------------------------------------------

namespace file_command {
struct List {
  std::string path;  // empty asks for the starting points
  bool remote = false;
};
struct Offer {
  std::filesystem::path path;
};
struct Get {
  std::string path;  // on the host
  std::string name;
  std::uint64_t size = 0;  // 0 when not known
};
struct Cancel {
  std::uint32_t id = 0;
};
struct ClearFinished {};
}  // namespace file_command

using FileCommand = std::variant<file_command::List, file_command::Offer, file_command::Get,
                                 file_command::Cancel, file_command::ClearFinished>;

// --- Events of the session thread ------------------------------------------------------------

namespace viewer_event {
// One datagram of the leg's UDP socket; it arrived on the socket's local address.
struct Datagram {
  core::Datagram datagram;
};
struct Link {
  LinkEvent event;
};
// An event of one relay transport of the leg's paths.
struct SocketEvent {
  RelayInput input;
};
struct Send {
  proto::ToHost message;
};
struct File {
  FileCommand command;
};
struct FileWorker {
  files::FileWorkerEvent event;
};
struct Record {
  std::optional<std::filesystem::path> path;  // none stops
};
struct Sound {
  bool on = false;
};
// Write what is heard from now on to this WAV file; none finishes the file.
struct SaveSound {
  std::optional<std::filesystem::path> path;
};
struct SimulateCut {};
struct Leave {};
}  // namespace viewer_event

using ViewerEvent =
    std::variant<viewer_event::Datagram, viewer_event::Link, viewer_event::SocketEvent,
                 viewer_event::Send, viewer_event::File, viewer_event::FileWorker,
                 viewer_event::Record, viewer_event::Sound, viewer_event::SaveSound,
                 viewer_event::SimulateCut, viewer_event::Leave>;

using ViewerSender = Sender<ViewerEvent>;
using ViewerReceiver = Receiver<ViewerEvent>;

// --- Shared state ----------------------------------------------------------------------------

struct ViewerPicture {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // A decoded picture comes as its planes instead (Y, then U, then V, rows packed, the chroma
  // halved both ways unless `i444`), so that the window converts it as it draws; `rgba` is
  // then empty.
  std::vector<std::uint8_t> planes;
  bool i444 = false;
};

// The picture's pixels four bytes each (R, G, B, A), whichever way it came.
std::vector<std::uint8_t> picture_rgba(const ViewerPicture& picture);

struct ViewerPointer {
  std::string name;
  float x = 0;
  float y = 0;
  proto::PointerBy by = proto::PointerBy::Unknown;
  friend bool operator==(const ViewerPointer&, const ViewerPointer&) = default;
};

struct ViewerPointerShape {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float hot_x = 0;
  float hot_y = 0;
};

struct JoinRequestEntry {
  std::uint64_t join = 0;
  std::uint64_t uid = 0;
  std::string name;
  std::string org;
  std::uint32_t vdev = 0;
  Instant deadline;
};

struct ViewerStats {
  std::optional<float> age_ms;
  std::optional<float> strip_ms;
  std::optional<float> rtt_ms;
  std::optional<float> rtt_max_ms;
  std::uint64_t picture_width = 0;
  std::uint64_t picture_height = 0;
  float fps = 0;
  float video_kbps = 0;
  float decode_ms = 0;
  float convert_ms = 0;
  float total_kbps = 0;
  std::uint32_t gaps = 0;
  std::uint32_t decode_errors = 0;
};

namespace recording_status {
struct Saved {
  std::filesystem::path path;
  friend bool operator==(const Saved&, const Saved&) = default;
};
struct Failed {
  std::string text;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace recording_status
using RecordingStatus = std::variant<recording_status::Saved, recording_status::Failed>;

struct ViewerState {
  // Identity and server.
  std::string device_name;  // as "connect_progress" presents it
  // The computer's key as this session may pin it: only a key whose signed answer verified in
  // this session. Whoever remembers known computers takes this one.
  std::string device_key;
  // The key the server presented last, verified or not (shown when it differs from the pin).
  std::string presented_key;
  std::optional<proto::UserInfo> user;
  std::string latest_version;
  std::string download_url;

  // Session content.
  ViewerPhase phase = phase::Server{};
  std::vector<proto::Monitor> monitors;
  std::uint32_t current_monitor = 0;
  std::vector<proto::Participant> participants;
  std::vector<JoinRequestEntry> join_requests;
  bool host_files = false;
  bool host_sound_available = false;
  bool host_installed = false;
  bool host_unlock_after_restart = false;
  proto::Platform host_platform = proto::Platform::Windows;
  std::optional<ViewerPicture> picture;
  std::uint64_t picture_serial = 0;
  // A taken picture's storage, handed back by the reader for the next picture.
  std::vector<std::uint8_t> picture_spare;
  std::optional<ViewerPointer> pointer;
  std::shared_ptr<const ViewerPointerShape> pointer_shape;
  std::uint32_t pointer_shape_serial = 0;
  std::optional<std::string> remote_clipboard;
  std::uint32_t clipboard_serial = 0;
  std::optional<std::string> restarting_by;
  std::optional<std::string> restart_refused;
  std::optional<proto::HostStatus> host_status;

  // Network and statistics.
  std::vector<std::string> path_lines;
  std::string path_kind;
  ViewerStats stats;

  // Files.
  std::vector<files::TransferEntry> transfers;
  std::optional<files::FolderListing> local_listing;
  std::optional<files::FolderListing> remote_listing;
  bool local_listing_pending = false;
  bool remote_listing_pending = false;
  std::optional<std::filesystem::path> files_folder;

  // Sound and recording.
  bool sound_on = false;
  bool host_sound_on = false;
  std::optional<std::string> sound_problem;
  std::uint64_t sound_frames = 0;
  float sound_level = 0;
  std::optional<std::filesystem::path> recording_file;
  Instant recording_since;
  bool recording_waits_key = false;
  std::optional<RecordingStatus> recording_status;
};

// The state behind its one mutex, shared by the handle and the session thread.
struct SharedViewerState {
  std::mutex mutex;
  ViewerState state;
  // Set by the detached session thread once it holds nothing but this record any more, so
  // that a process can wait for it before it exits.
  bool thread_done = false;
  std::condition_variable thread_done_changed;
};
using ViewerStatePtr = std::shared_ptr<SharedViewerState>;

// Thread-safe, no arguments; called after the state changed in a way worth showing.
using Repaint = std::function<void()>;

// --- Handle and wrappers ---------------------------------------------------------------------

struct ViewerHandle {
  ViewerSender events;
  ViewerStatePtr state;
};

// Starts the thread "sesion" (detached) for the configuration and returns its handle.
ViewerHandle start_viewer_session(ViewerConfig config, Repaint repaint);

// Each only queues one event; after the session ended the event is dropped silently.
void send_to_host(const ViewerHandle& handle, proto::ToHost message);
void send_file_command(const ViewerHandle& handle, FileCommand command);
void leave_session(const ViewerHandle& handle);
void set_recording(const ViewerHandle& handle, std::optional<std::filesystem::path> path);
void set_sound(const ViewerHandle& handle, bool on);
void save_sound_to(const ViewerHandle& handle, std::optional<std::filesystem::path> path);
void simulate_cut(const ViewerHandle& handle);
// Waits up to `limit` for the session thread to have let go of everything but the shared
// state (after `Ended`); whether it has. The owner calls it before the process ends.
bool wait_session_thread(const ViewerHandle& handle, std::chrono::milliseconds limit);

// --- Time ------------------------------------------------------------------------------------

// The session's clock; tests give one that they move forward to cross long limits at once.
// Waits on the channel last as long as the clock says is left until their deadline.
struct ViewerTime {
  std::function<Instant()> now = [] { return Clock::now(); };
  static ViewerTime system() { return {}; }
};

// --- Recording and sound (records that live as long as the session) --------------------------

// Defined with their operations in core/viewer/recording.hpp: the recording slot and the sound
// player, owned by the thread body and by `run_viewer`, lent to every leg.
struct ViewerRecording;
struct SoundPlayer;

// --- One leg's WebRTC session ----------------------------------------------------------------

// The leg's WebRTC session (an offerer with recvonly VP9 video and Opus sound and the data
// channels), made with the leg.
std::unique_ptr<rtc::Session> new_leg_rtc(Instant now);

// The SDP offer waiting for its answer.
struct PendingOffer {
  std::string sdp;
};

// A media datagram as the paths pass it on.
struct MediaDatagram {
  proto::Bytes data;
  SocketAddress source;
  SocketAddress destination;  // unspecified: the paths' local address
  Instant at;
};

// --- The leg record --------------------------------------------------------------------------

// How far one leg has come. It only moves forward, and a later stage holds every earlier one:
// nothing is let in before it is accepted, and only a running session opens "control".
enum class LegStage : std::uint8_t {
  Greeting,          // the server has not welcomed this leg yet
  Asked,             // "connect" went out (the resume proof goes with the first only)
  Accepted,          // the host took the request or is asked for it: `leg` is known
  Running,           // the host's signed answer is in: the WebRTC session runs
  Entered,           // "control" opened: the technician is inside
  RestartAnnounced,  // inside, and the host said that it restarts
};

struct ViewerLeg {
  // Signalling and identity.
  std::uint64_t request = 0;
  std::string fingerprint;
  std::optional<std::string> pinned_key;
  LinkHandle link;
  Instant started;
  LegStage stage = LegStage::Greeting;
  std::uint64_t leg = 0;
  std::string sid;
  // Whom the last accepted "connect_progress" said the request waits for.
  std::optional<proto::Waiting> waiting;

  // WebRTC session and data channels.
  std::unique_ptr<rtc::Session> rtc;
  std::optional<rtc::ChannelId> control_id, files_id;
  std::optional<PendingOffer> pending_offer;
  std::deque<MediaDatagram> held_datagrams;  // at most kMaxHeldDatagrams
  std::optional<rtc::ChannelId> control_channel, files_channel;
  std::uint64_t send_counter = 0;
  proto::ReorderBuffer reorder_buffer;
  std::optional<Instant> last_heard;
  std::optional<std::vector<std::uint8_t>> resume_key;
  std::optional<std::string> video_mid;
  std::optional<VideoDecoder> video_decoder;
  std::vector<std::uint8_t> spare_picture;
  std::optional<Instant> last_key_frame_request;

  // Path search.
  std::optional<Paths> paths;
  std::size_t candidates_sent = 0;
  Instant search_start;
  std::optional<Duration> connect_time, first_picture_time;
  std::optional<std::pair<SocketAddress, SocketAddress>> selected_pair;
  std::optional<std::string> first_path, current_path;
  std::uint32_t path_changes = 0;
  std::optional<Pacer> pacer;  // with a send limit
  // The network is cut on purpose (a test): nothing goes out or comes in. A cut can come at
  // any stage and the leg goes on by its stage's rules, so it is kept beside the stage.
  bool cut = false;

  // Periodic traffic and statistics.
  std::uint32_t ping_counter = 0;
  Instant feedback_at;
  bool transfers_changed = false;
  Instant transfers_shown_at;
  std::uint32_t local_listing_request = 0;
  std::uint32_t remote_listing_request = 0;
  std::deque<std::pair<std::uint64_t, std::int64_t>> clock_samples;  // (round trip, offset) µs
  std::deque<float> recent_rtts;
  std::optional<float> min_rtt, max_rtt, last_rtt;
  std::vector<double> arrival_delays;
  Samples decode_times, convert_times, display_delays, strip_delays;
  std::uint32_t pictures = 0;
  std::uint32_t gaps = 0;
  std::uint32_t decode_errors = 0;
  std::uint64_t video_bytes = 0;
  std::uint64_t all_bytes = 0;
  std::uint32_t gaps_since_feedback = 0;
  std::uint64_t rtp_bytes = 0;
  std::uint64_t picture_width = 0, picture_height = 0;
  std::optional<proto::HostStatus> host_status;

  // Shared handles (set by the session).
  ViewerStatePtr state;
  const ViewerConfig* config = nullptr;
  files::FileTransfers* transfers = nullptr;
  ViewerRecording* recorder = nullptr;
  SoundPlayer* speakers = nullptr;
  Repaint repaint;
  ViewerTime time;

  Instant now() const { return time.now(); }
  bool reached(LegStage s) const { return stage >= s; }
  void advance(LegStage s) {
    if (stage < s) stage = s;
  }
};

inline constexpr std::size_t kMaxHeldDatagrams = 64;
inline constexpr std::size_t kMaxClockSamples = 300;

// --- Operations of the session thread --------------------------------------------------------

// The body of the session: the legs and the returns between them.
SessionEnd run_viewer(const ViewerConfig& config, ViewerReceiver& events,
                      const ViewerSender& notifier, const ViewerStatePtr& state,
                      const Repaint& repaint, ViewerRecording& recording,
                      const ViewerTime& time = ViewerTime::system());

// One leg from the connect request to its end; none when the technician left.
std::optional<SessionEnd> connect_leg(ViewerLeg& leg, ViewerReceiver& events,
                                      const ViewerSender& notifier,
                                      std::optional<std::string> resume_proof);

// Replaces the phase unless a return is shown and the new phase is not Inside; repaints when
// it replaced it.
void set_phase(ViewerLeg& leg, ViewerPhase phase);

// One ToHost on "control" (dropped while it is not open).
void send_control(ViewerLeg& leg, const proto::ToHost& message);
// Queues one ViewerToServer on the link (dropped when the link has closed).
void send_viewer_to_server(const LinkHandle& link, const proto::ViewerToServer& message);
// Sends the file table's queued messages to the host.
void flush_file_messages(ViewerLeg& leg);
// A key-frame request (PLI) on the video media, at most once per 500 ms.
void request_key_frame_rtcp(ViewerLeg& leg);
// Notes the selected path after it changed or the session connected.
void note_selected_path(ViewerLeg& leg);
bool selected_path_is_relayed(const ViewerLeg& leg);
std::string selected_path_kind(const ViewerLeg& leg);

// Opens the leg's socket and paths, starts the reader and relay links, sends the offer.
std::optional<SessionEnd> start_path_search(ViewerLeg& leg, std::uint64_t leg_id,
                                            const proto::Ice& ice, const ViewerSender& notifier);
// Counts one media datagram and gives it to the WebRTC session, or holds it until the answer.
std::optional<SessionEnd> deliver_datagram(ViewerLeg& leg, std::optional<MediaDatagram> datagram);
// Checks the host's signed answer, applies it and feeds the held datagrams.
std::optional<SessionEnd> check_host_answer(ViewerLeg& leg, std::string_view answer_sdp,
                                            std::string_view signature);

// One event of the leg's WebRTC session inside the session (greeting, control messages,
// pictures, sound, files, measurements).
std::optional<SessionEnd> handle_rtc_event(ViewerLeg& leg, rtc::Event event);

}  // namespace tarvix::core::viewer
