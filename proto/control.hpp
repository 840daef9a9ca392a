// The control protocol between a viewer and a host on the "control" data channel:
// the messages (`ToHost`, viewer to host; `ToViewer`, host to viewer) and their records,
// their JSON form, the numbered frames, the receiver's reorder buffer and the sending rule.
//
// Messages are declared with field tables (proto/wire.hpp); reading, writing and the debug
// text all come from the tables. Every text field read from the wire is valid UTF-8 (the JSON
// reader checks it); text put into a message from elsewhere is repaired by the writer, so
// writing never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "proto/platform.hpp"
#include "proto/wire.hpp"

namespace tarvix::proto {

using wire::defaulted;
using wire::Omit;
using wire::required;

// Who moved the host's pointer last, as told to one technician.
enum class PointerBy : std::uint8_t { You, Local, Other, Unknown };

}  // namespace tarvix::proto

namespace tarvix::proto::wire {
template <>
struct EnumNames<PointerBy> {
  static constexpr std::array<EnumName<PointerBy>, 4> values{{
      {PointerBy::You, "you", "You"},
      {PointerBy::Local, "local", "Local"},
      {PointerBy::Other, "other", "Other"},
      {PointerBy::Unknown, "unknown", "Unknown"},
  }};
  static constexpr std::optional<PointerBy> fallback = PointerBy::Unknown;
};
}  // namespace tarvix::proto::wire

namespace tarvix::proto {

// Declares a variant's tag and debug name.
#define TARVIX_WIRE_VARIANT(tag, name)              \
  static constexpr std::string_view wire_tag = tag; \
  static constexpr std::string_view debug_name = name;
#define TARVIX_WIRE_NO_FIELDS           \
  static constexpr auto wire_fields() { \
    return std::tuple<>{};              \
  }

// --- records ----------------------------------------------------------------------------

// One monitor of the host computer.
struct Monitor {
  static constexpr std::string_view debug_name = "Monitor";
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  std::uint32_t turns = 0;  // quarter turns of the display
  static constexpr auto wire_fields() {
    return std::tuple{required("name", &Monitor::name),     required("x", &Monitor::x),
                      required("y", &Monitor::y),           required("width", &Monitor::width),
                      required("height", &Monitor::height), required("primary", &Monitor::primary),
                      defaulted("turns", &Monitor::turns)};
  }
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// One technician in the session.
struct Participant {
  static constexpr std::string_view debug_name = "Participant";
  std::uint64_t uid = 0;
  std::string name;
  std::string org;
  std::uint32_t vdev = 0;
  bool you = false;
  bool recording = false;
  bool sound = false;
  static constexpr auto wire_fields() {
    return std::tuple{
        required("uid", &Participant::uid),     required("name", &Participant::name),
        required("org", &Participant::org),     defaulted("vdev", &Participant::vdev),
        defaulted("you", &Participant::you),    defaulted("recording", &Participant::recording),
        defaulted("sound", &Participant::sound)};
  }
  friend bool operator==(const Participant&, const Participant&) = default;
};

// One entry of a folder listing on the host.
struct DirEntry {
  static constexpr std::string_view debug_name = "DirEntry";
  std::string name;
  std::string path;
  bool dir = false;
  std::uint64_t size = 0;
  static constexpr auto wire_fields() {
    return std::tuple{required("name", &DirEntry::name), required("path", &DirEntry::path),
                      required("dir", &DirEntry::dir), defaulted("size", &DirEntry::size)};
  }
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// The host's once-a-second report on one technician's picture stream; its fields stand
// directly in the "status" message, beside the tag.
struct HostStatus {
  TARVIX_WIRE_VARIANT("status", "Status")
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t sent_width = 0;
  std::uint32_t sent_height = 0;
  bool i444 = false;
  std::uint32_t target_kbps = 0;
  bool held_back = false;
  std::uint32_t target_fps = 0;
  float fps = 0;
  float kbps = 0;
  float cpu_percent = 0;
  float capture_ms = 0;
  float convert_ms = 0;
  float encode_ms = 0;
  std::uint32_t key_frames = 0;
  std::uint32_t quantizer = 0;
  std::string desktop;
  std::string source;
  std::uint32_t viewers = 0;
  static constexpr auto wire_fields() {
    using S = HostStatus;
    return std::tuple{required("width", &S::width),
                      required("height", &S::height),
                      defaulted("sent_width", &S::sent_width),
                      defaulted("sent_height", &S::sent_height),
                      defaulted("i444", &S::i444),
                      defaulted("target_kbps", &S::target_kbps),
                      defaulted("held_back", &S::held_back),
                      defaulted("target_fps", &S::target_fps),
                      defaulted("fps", &S::fps),
                      defaulted("kbps", &S::kbps),
                      defaulted("cpu_percent", &S::cpu_percent),
                      defaulted("capture_ms", &S::capture_ms),
                      defaulted("convert_ms", &S::convert_ms),
                      defaulted("encode_ms", &S::encode_ms),
                      defaulted("key_frames", &S::key_frames),
                      defaulted("quantizer", &S::quantizer),
                      defaulted("desktop", &S::desktop),
                      defaulted("source", &S::source),
                      defaulted("viewers", &S::viewers)};
  }
  friend bool operator==(const HostStatus&, const HostStatus&) = default;
};

// --- viewer to host ---------------------------------------------------------------------
namespace to_host {

struct Hello {
  TARVIX_WIRE_VARIANT("hello", "Hello")
  std::uint32_t proto = 0;
  std::string app_version;
  static constexpr auto wire_fields() {
    return std::tuple{required("proto", &Hello::proto),
                      required("app_version", &Hello::app_version)};
  }
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct Ping {
  TARVIX_WIRE_VARIANT("ping", "Ping")
  std::uint32_t id = 0;
  std::uint64_t viewer_us = 0;
  static constexpr auto wire_fields() {
    return std::tuple{required("id", &Ping::id), required("viewer_us", &Ping::viewer_us)};
  }
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct MouseMove {
  TARVIX_WIRE_VARIANT("mouse_move", "MouseMove")
  float x = 0;
  float y = 0;
  static constexpr auto wire_fields() {
    return std::tuple{required("x", &MouseMove::x), required("y", &MouseMove::y)};
  }
  friend bool operator==(const MouseMove&, const MouseMove&) = default;
};

struct MouseButton {
  TARVIX_WIRE_VARIANT("mouse_button", "MouseButton")
  std::uint8_t button = 0;
  bool down = false;
  static constexpr auto wire_fields() {
    return std::tuple{required("button", &MouseButton::button),
                      required("down", &MouseButton::down)};
  }
  friend bool operator==(const MouseButton&, const MouseButton&) = default;
};

struct Wheel {
  TARVIX_WIRE_VARIANT("wheel", "Wheel")
  float dx = 0;
  float dy = 0;
  static constexpr auto wire_fields() {
    return std::tuple{required("dx", &Wheel::dx), required("dy", &Wheel::dy)};
  }
  friend bool operator==(const Wheel&, const Wheel&) = default;
};

struct Key {
  TARVIX_WIRE_VARIANT("key", "Key")
  std::uint16_t vk = 0;
  bool down = false;
  static constexpr auto wire_fields() {
    return std::tuple{required("vk", &Key::vk), required("down", &Key::down)};
  }
  friend bool operator==(const Key&, const Key&) = default;
};

struct Text {
  TARVIX_WIRE_VARIANT("text", "Text")
  std::string text;
  static constexpr auto wire_fields() { return std::tuple{required("text", &Text::text)}; }
  friend bool operator==(const Text&, const Text&) = default;
};

struct Sas {
  TARVIX_WIRE_VARIANT("sas", "Sas")
  TARVIX_WIRE_NO_FIELDS
  friend bool operator==(const Sas&, const Sas&) = default;
};

struct Restart {
  TARVIX_WIRE_VARIANT("restart", "Restart")
  TARVIX_WIRE_NO_FIELDS
  friend bool operator==(const Restart&, const Restart&) = default;
};

struct KeyFrame {
  TARVIX_WIRE_VARIANT("key_frame", "KeyFrame")
  TARVIX_WIRE_NO_FIELDS
  friend bool operator==(const KeyFrame&, const KeyFrame&) = default;
};

struct Monitor {
  TARVIX_WIRE_VARIANT("monitor", "Monitor")
  std::uint32_t index = 0;
  static constexpr auto wire_fields() { return std::tuple{required("index", &Monitor::index)}; }
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

struct Video {
  TARVIX_WIRE_VARIANT("video", "Video")
  std::optional<std::uint32_t> fps;
  std::optional<bool> i444;
  std::optional<std::uint32_t> max_kbps;
  static constexpr auto wire_fields() {
    return std::tuple{defaulted("fps", &Video::fps, Omit::when_empty),
                      defaulted("i444", &Video::i444, Omit::when_empty),
                      defaulted("max_kbps", &Video::max_kbps, Omit::when_empty)};
  }
  friend bool operator==(const Video&, const Video&) = default;
};

struct Feedback {
  TARVIX_WIRE_VARIANT("feedback", "Feedback")
  float wait_ms = 0;
  float trip_ms = 0;
  std::uint32_t frames = 0;
  std::uint32_t gaps = 0;
  float kbps = 0;
  float rtt_ms = 0;
  static constexpr auto wire_fields() {
    return std::tuple{
        required("wait_ms", &Feedback::wait_ms), required("trip_ms", &Feedback::trip_ms),
        required("frames", &Feedback::frames),   required("gaps", &Feedback::gaps),
        required("kbps", &Feedback::kbps),       defaulted("rtt_ms", &Feedback::rtt_ms)};
  }
  friend bool operator==(const Feedback&, const Feedback&) = default;
};

struct Clipboard {
  TARVIX_WIRE_VARIANT("clipboard", "Clipboard")
  std::string text;
  static constexpr auto wire_fields() { return std::tuple{required("text", &Clipboard::text)}; }
  friend bool operator==(const Clipboard&, const Clipboard&) = default;
};

struct JoinAnswer {
  TARVIX_WIRE_VARIANT("join_answer", "JoinAnswer")
  std::uint64_t join = 0;
  bool accept = false;
  static constexpr auto wire_fields() {
    return std::tuple{required("join", &JoinAnswer::join), required("accept", &JoinAnswer::accept)};
  }
  friend bool operator==(const JoinAnswer&, const JoinAnswer&) = default;
};

struct FileOffer {
  TARVIX_WIRE_VARIANT("file_offer", "FileOffer")
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  static constexpr auto wire_fields() {
    return std::tuple{required("id", &FileOffer::id), required("name", &FileOffer::name),
                      required("size", &FileOffer::size)};
  }
  friend bool operator==(const FileOffer&, const FileOffer&) = default;
};

struct FileGet {
  TARVIX_WIRE_VARIANT("file_get", "FileGet")
  std::uint32_t id = 0;
  std::string path;
  static constexpr auto wire_fields() {
    return std::tuple{required("id", &FileGet::id), required("path", &FileGet::path)};
  }
  friend bool operator==(const FileGet&, const FileGet&) = default;
};

struct DirList {
  TARVIX_WIRE_VARIANT("dir_list", "DirList")
  std::uint32_t request = 0;
  std::string path;
  static constexpr auto wire_fields() {
    return std::tuple{required("request", &DirList::request), required("path", &DirList::path)};
  }
  friend bool operator==(const DirList&, const DirList&) = default;
};

struct FileCancel {
  TARVIX_WIRE_VARIANT("file_cancel", "FileCancel")
  std::uint32_t id = 0;
  static constexpr auto wire_fields() { return std::tuple{required("id", &FileCancel::id)}; }
  friend bool operator==(const FileCancel&, const FileCancel&) = default;
};

struct FileProgress {
  TARVIX_WIRE_VARIANT("file_progress", "FileProgress")
  std::uint32_t id = 0;
  std::uint64_t bytes = 0;
  static constexpr auto wire_fields() {
    return std::tuple{required("id", &FileProgress::id), required("bytes", &FileProgress::bytes)};
  }
  friend bool operator==(const FileProgress&, const FileProgress&) = default;
};

struct FileResult {
  TARVIX_WIRE_VARIANT("file_result", "FileResult")
  std::uint32_t id = 0;
  bool ok = false;
  std::string message;
  static constexpr auto wire_fields() {
    return std::tuple{required("id", &FileResult::id), required("ok", &FileResult::ok),
                      defaulted("message", &FileResult::message)};
  }
  friend bool operator==(const FileResult&, const FileResult&) = default;
};

struct Strip {
  TARVIX_WIRE_VARIANT("strip", "Strip")
  bool on = false;
  static constexpr auto wire_fields() { return std::tuple{required("on", &Strip::on)}; }
  friend bool operator==(const Strip&, const Strip&) = default;
};

struct Recording {
  TARVIX_WIRE_VARIANT("recording", "Recording")
  bool on = false;
  static constexpr auto wire_fields() { return std::tuple{required("on", &Recording::on)}; }
  friend bool operator==(const Recording&, const Recording&) = default;
};

struct Sound {
  TARVIX_WIRE_VARIANT("sound", "Sound")
  bool on = false;
  static constexpr auto wire_fields() { return std::tuple{required("on", &Sound::on)}; }
  friend bool operator==(const Sound&, const Sound&) = default;
};

struct Bye {
  TARVIX_WIRE_VARIANT("bye", "Bye")
  TARVIX_WIRE_NO_FIELDS
  friend bool operator==(const Bye&, const Bye&) = default;
};

using Unknown = wire::Unknown;

}  // namespace to_host

// The messages from a viewer to the host, in declaration order.
using ToHost =
    std::variant<to_host::Hello, to_host::Ping, to_host::MouseMove, to_host::MouseButton,
                 to_host::Wheel, to_host::Key, to_host::Text, to_host::Sas, to_host::Restart,
                 to_host::KeyFrame, to_host::Monitor, to_host::Video, to_host::Feedback,
                 to_host::Clipboard, to_host::JoinAnswer, to_host::FileOffer, to_host::FileGet,
                 to_host::DirList, to_host::FileCancel, to_host::FileProgress, to_host::FileResult,
                 to_host::Strip, to_host::Recording, to_host::Sound, to_host::Bye,
                 to_host::Unknown>;

// --- host to viewer ---------------------------------------------------------------------
namespace to_viewer {

struct Hello {
  TARVIX_WIRE_VARIANT("hello", "Hello")
  std::uint32_t proto = 0;
  std::string app_version;
  std::string resume;  // base64url of the resume key, without padding
  bool installed = false;
  bool files = false;
  bool sound = false;
  std::optional<Platform> platform;
  bool unlock_after_restart = false;
  static constexpr auto wire_fields() {
    return std::tuple{
        required("proto", &Hello::proto),
        required("app_version", &Hello::app_version),
        required("resume", &Hello::resume),
        required("installed", &Hello::installed),
        defaulted("files", &Hello::files),
        defaulted("sound", &Hello::sound),
        defaulted("platform", &Hello::platform, Omit::when_empty),
        defaulted("unlock_after_restart", &Hello::unlock_after_restart, Omit::when_empty)};
  }
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct Sound {
  TARVIX_WIRE_VARIANT("sound", "Sound")
  bool on = false;
  std::string problem;
  static constexpr auto wire_fields() {
    return std::tuple{required("on", &Sound::on),
                      defaulted("problem", &Sound::problem, Omit::when_empty)};
  }
  friend bool operator==(const Sound&, const Sound&) = default;
};

struct Pong {
  TARVIX_WIRE_VARIANT("pong", "Pong")
  std::uint32_t id = 0;
  std::uint64_t viewer_us = 0;
  std::uint64_t host_us = 0;
  static constexpr auto wire_fields() {
    return std::tuple{required("id", &Pong::id), required("viewer_us", &Pong::viewer_us),
                      required("host_us", &Pong::host_us)};
  }
  friend bool operator==(const Pong&, const Pong&) = default;
};

using Status = HostStatus;

struct Monitors {
  TARVIX_WIRE_VARIANT("monitors", "Monitors")
  std::vector<proto::Monitor> list;
  std::uint32_t current = 0;
  static constexpr auto wire_fields() {
    return std::tuple{required("list", &Monitors::list), required("current", &Monitors::current)};
  }
  friend bool operator==(const Monitors&, const Monitors&) = default;
};

struct Pointer {
  TARVIX_WIRE_VARIANT("pointer", "Pointer")
  float x = 0;
  float y = 0;
  bool visible = false;
  PointerBy by = PointerBy::You;
  std::string name;
  static constexpr auto wire_fields() {
    return std::tuple{required("x", &Pointer::x), required("y", &Pointer::y),
                      required("visible", &Pointer::visible), defaulted("by", &Pointer::by),
                      defaulted("name", &Pointer::name, Omit::when_empty)};
  }
  friend bool operator==(const Pointer&, const Pointer&) = default;
};

struct PointerShape {
  TARVIX_WIRE_VARIANT("pointer_shape", "PointerShape")
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
  wire::Bytes rgba;  // rows from the top, pixels left to right, red green blue alpha
  static constexpr auto wire_fields() {
    return std::tuple{
        required("width", &PointerShape::width), required("height", &PointerShape::height),
        required("hot_x", &PointerShape::hot_x), required("hot_y", &PointerShape::hot_y),
        required("rgba", &PointerShape::rgba)};
  }
  friend bool operator==(const PointerShape&, const PointerShape&) = default;
};

struct Clipboard {
  TARVIX_WIRE_VARIANT("clipboard", "Clipboard")
  std::string text;
  static constexpr auto wire_fields() { return std::tuple{required("text", &Clipboard::text)}; }
  friend bool operator==(const Clipboard&, const Clipboard&) = default;
};

struct JoinRequest {
  TARVIX_WIRE_VARIANT("join_request", "JoinRequest")
  std::uint64_t join = 0;
  std::uint64_t uid = 0;
  std::string name;
  std::string org;
  std::uint32_t vdev = 0;
  std::uint32_t seconds = 0;
  static constexpr auto wire_fields() {
    return std::tuple{
        required("join", &JoinRequest::join),  required("uid", &JoinRequest::uid),
        required("name", &JoinRequest::name),  required("org", &JoinRequest::org),
        defaulted("vdev", &JoinRequest::vdev), required("seconds", &JoinRequest::seconds)};
  }
  friend bool operator==(const JoinRequest&, const JoinRequest&) = default;
};

struct JoinResolved {
  TARVIX_WIRE_VARIANT("join_resolved", "JoinResolved")
  std::uint64_t join = 0;
  static constexpr auto wire_fields() { return std::tuple{required("join", &JoinResolved::join)}; }
  friend bool operator==(const JoinResolved&, const JoinResolved&) = default;
};

struct Participants {
  TARVIX_WIRE_VARIANT("participants", "Participants")
  std::vector<Participant> list;
  static constexpr auto wire_fields() { return std::tuple{required("list", &Participants::list)}; }
  friend bool operator==(const Participants&, const Participants&) = default;
};

struct FileAccept {
  TARVIX_WIRE_VARIANT("file_accept", "FileAccept")
  std::uint32_t id = 0;
  bool ok = false;
  std::string message;
  static constexpr auto wire_fields() {
    return std::tuple{required("id", &FileAccept::id), required("ok", &FileAccept::ok),
                      defaulted("message", &FileAccept::message)};
  }
  friend bool operator==(const FileAccept&, const FileAccept&) = default;
};

struct FileStart {
  TARVIX_WIRE_VARIANT("file_start", "FileStart")
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  bool ok = false;
  std::string message;
  static constexpr auto wire_fields() {
    return std::tuple{required("id", &FileStart::id), required("name", &FileStart::name),
                      required("size", &FileStart::size), required("ok", &FileStart::ok),
                      defaulted("message", &FileStart::message)};
  }
  friend bool operator==(const FileStart&, const FileStart&) = default;
};

struct FileProgress {
  TARVIX_WIRE_VARIANT("file_progress", "FileProgress")
  std::uint32_t id = 0;
  std::uint64_t bytes = 0;
  static constexpr auto wire_fields() {
    return std::tuple{required("id", &FileProgress::id), required("bytes", &FileProgress::bytes)};
  }
  friend bool operator==(const FileProgress&, const FileProgress&) = default;
};

struct FileResult {
  TARVIX_WIRE_VARIANT("file_result", "FileResult")
  std::uint32_t id = 0;
  bool ok = false;
  std::string message;
  std::string path;
  static constexpr auto wire_fields() {
    return std::tuple{required("id", &FileResult::id), required("ok", &FileResult::ok),
                      defaulted("message", &FileResult::message),
                      defaulted("path", &FileResult::path)};
  }
  friend bool operator==(const FileResult&, const FileResult&) = default;
};

struct FileCancel {
  TARVIX_WIRE_VARIANT("file_cancel", "FileCancel")
  std::uint32_t id = 0;
  static constexpr auto wire_fields() { return std::tuple{required("id", &FileCancel::id)}; }
  friend bool operator==(const FileCancel&, const FileCancel&) = default;
};

struct DirListing {
  TARVIX_WIRE_VARIANT("dir_listing", "DirListing")
  std::uint32_t request = 0;
  std::string path;
  std::optional<std::string> parent;  // written as null when absent
  std::vector<DirEntry> entries;
  bool more = false;
  std::string error;
  static constexpr auto wire_fields() {
    return std::tuple{
        required("request", &DirListing::request), required("path", &DirListing::path),
        defaulted("parent", &DirListing::parent),  required("entries", &DirListing::entries),
        defaulted("more", &DirListing::more),      defaulted("error", &DirListing::error)};
  }
  friend bool operator==(const DirListing&, const DirListing&) = default;
};

struct End {
  TARVIX_WIRE_VARIANT("end", "End")
  std::string reason;
  static constexpr auto wire_fields() { return std::tuple{required("reason", &End::reason)}; }
  friend bool operator==(const End&, const End&) = default;
};

struct Restarting {
  TARVIX_WIRE_VARIANT("restarting", "Restarting")
  std::string by;
  static constexpr auto wire_fields() { return std::tuple{required("by", &Restarting::by)}; }
  friend bool operator==(const Restarting&, const Restarting&) = default;
};

struct RestartRefused {
  TARVIX_WIRE_VARIANT("restart_refused", "RestartRefused")
  std::string message;
  static constexpr auto wire_fields() {
    return std::tuple{required("message", &RestartRefused::message)};
  }
  friend bool operator==(const RestartRefused&, const RestartRefused&) = default;
};

using Unknown = wire::Unknown;

}  // namespace to_viewer

#undef TARVIX_WIRE_VARIANT
#undef TARVIX_WIRE_NO_FIELDS

// The messages from the host to a viewer, in declaration order.
using ToViewer = std::variant<
    to_viewer::Hello, to_viewer::Sound, to_viewer::Pong, to_viewer::Status, to_viewer::Monitors,
    to_viewer::Pointer, to_viewer::PointerShape, to_viewer::Clipboard, to_viewer::JoinRequest,
    to_viewer::JoinResolved, to_viewer::Participants, to_viewer::FileAccept, to_viewer::FileStart,
    to_viewer::FileProgress, to_viewer::FileResult, to_viewer::FileCancel, to_viewer::DirListing,
    to_viewer::End, to_viewer::Restarting, to_viewer::RestartRefused, to_viewer::Unknown>;

// --- JSON form --------------------------------------------------------------------------

// Appends the compact JSON of a message ("t" first, fields in declaration order).
void write_message(std::string& out, const ToHost& msg);
void write_message(std::string& out, const ToViewer& msg);
std::string to_json(const ToHost& msg);
std::string to_json(const ToViewer& msg);

// Reads one payload; the error text reaches nobody but tests and logs of our own.
std::expected<ToHost, std::string> read_to_host(std::string_view payload);
std::expected<ToViewer, std::string> read_to_viewer(std::string_view payload);

// "MouseMove { x: 0.5, y: 0.25 }", "Sas", ... (the invented desktop's input log).
std::string debug_text(const ToHost& msg);
std::string debug_text(const ToViewer& msg);

// --- monitor list order -----------------------------------------------------------------

// The last run of decimal digits in a monitor's name; 4294967295 when there is none or it
// does not fit in 32 bits.
std::uint32_t monitor_order_number(std::string_view name);
// Orders monitors by that number, keeping the system's order among equal numbers.
void order_monitors(std::vector<Monitor>& monitors);

// --- ping clock -------------------------------------------------------------------------

// What one answered ping tells the viewer, in microseconds: the round trip (0 when the clock
// went backwards) and the host clock minus the viewer clock at the middle of the trip.
struct PingSample {
  std::uint64_t round_trip_us = 0;
  std::int64_t offset_us = 0;
};
PingSample ping_sample(std::uint64_t viewer_us, std::uint64_t host_us, std::uint64_t answer_us);

// --- framing ----------------------------------------------------------------------------

// Longest frame a sender writes, number and space included.
inline constexpr std::size_t MAX_CONTROL_MESSAGE = 2'097'152;
// Most early messages a receiver holds, and most payload bytes among them.
inline constexpr std::size_t MAX_HELD_MESSAGES = 4096;
inline constexpr std::uint64_t MAX_HELD_BYTES = 4'194'304;

// The decimal sequence number, one space, the JSON bytes.
std::string frame_message(std::uint64_t seq, std::string_view json);

// The receiver's state for one "control" channel; new for every WebRTC session.
struct ReorderBuffer {
  std::uint64_t next = 0;                     // number of the next message to hand out
  std::map<std::uint64_t, std::string> held;  // early messages; every key above `next`
  std::uint64_t held_bytes = 0;               // payload bytes in `held`
};

// The peer's messages can no longer be put in order within the limits.
struct ReorderOverflow {
  friend bool operator==(const ReorderOverflow&, const ReorderOverflow&) = default;
};

// Takes one data-channel message of "control"; returns the payloads now due, in sending
// order (empty for a frame that is held or ignored), or ReorderOverflow, which changes
// nothing. Malformed, old and duplicate frames are ignored.
std::expected<std::vector<std::string>, ReorderOverflow> reorder_push(ReorderBuffer& buffer,
                                                                      std::string_view frame);

// Takes one frame and reads every payload now due as a message, in order; a payload that
// does not read is dropped without a trace (its number is used up all the same).
std::expected<std::vector<ToHost>, ReorderOverflow> receive_to_host(ReorderBuffer& buffer,
                                                                    std::string_view frame);
std::expected<std::vector<ToViewer>, ReorderOverflow> receive_to_viewer(ReorderBuffer& buffer,
                                                                        std::string_view frame);

// What the sessions do on ReorderOverflow: the host logs this line (the technician's label
// first) and ends that technician's session as "lost"; the viewer ends its connection with
// the reason "failed" and this message.
std::string host_overflow_log_line(std::string_view label);
inline constexpr std::string_view viewer_overflow_message =
    "los mensajes del equipo llegan sin orden ni fin";

// --- sending rule -----------------------------------------------------------------------

// What the sending rule needs of one connection's "control" data channel.
class ControlChannel {
 public:
  virtual ~ControlChannel() = default;
  // True once the channel labelled "control" has reported open on this connection and the
  // WebRTC stack still knows it.
  virtual bool control_open() const = 0;
  // Writes the frame as one text message, whole or not at all: false when the stack
  // refuses it (too little room left in the peer's outgoing buffer) or fails.
  virtual bool send_text(std::string_view frame) = 0;
};

// Where the sending rule writes its one log line; the sessions pass core::log_line.
using LogSink = void (*)(std::string_view line);

// Viewer side: sends a ToHost when "control" is open; the counter moves only when the
// channel takes the frame; a frame that cannot go is logged
// "un mensaje de {} bytes no ha podido salir" and dropped.
void send_control_message(ControlChannel& channel, std::uint64_t& send_seq, const ToHost& msg,
                          LogSink log);
// Host side: the same for a ToViewer; the log line starts with the technician's label:
// "{label}: un mensaje de {} bytes no ha podido salir".
void send_control_message(ControlChannel& channel, std::uint64_t& send_seq, const ToViewer& msg,
                          std::string_view label, LogSink log);

}  // namespace tarvix::proto
