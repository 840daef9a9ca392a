// Signalling messages between a device or a viewer and the server, and the peer messages that
// the server relays between viewer and host inside them.
//
// Each message type is a std::variant of field-table structs (proto/wire.hpp): written compact
// with "t" first and the fields in declaration order, read with the tag anywhere, unknown keys
// ignored, repeated fields refused, the array form accepted, and every tag that the type does
// not know read as wire::Unknown. A "data" value is written with its object keys in ascending
// byte order at every depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "proto/json.hpp"
#include "proto/platform.hpp"
#include "proto/wire.hpp"

namespace tarvix::proto {

// The signalling protocol version that both hellos announce.
inline constexpr std::uint32_t SIGNAL_PROTO_VERSION = 1;

// --- shared values -------------------------------------------------------------------------

// Relay credentials handed out by the server.
struct Ice {
  static constexpr std::string_view debug_name = "Ice";
  // Accepts the record as a JSON array too. An array has no keys, so the order in wire_fields
  // decides which element fills which field.
  static constexpr bool array_form = true;
  std::string relay;
  std::string username;
  std::string password;
  // May be missing from the input, in which case it stays 0.
  std::uint64_t expires = 0;  // kept, not used
  // Adding, removing or moving an entry changes the wire format, because this table drives both
  // reading and writing.
  static constexpr auto wire_fields() {
    return std::tuple{
        wire::required("relay", &Ice::relay), wire::required("username", &Ice::username),
        wire::required("password", &Ice::password), wire::defaulted("expires", &Ice::expires)};
  }
  friend bool operator==(const Ice&, const Ice&) = default;
};

// Who must still accept a connection request.
enum class Waiting : std::uint8_t { Device, Customer, Technicians, Unknown };
// An event of a leg reported to the server.
enum class LegEvent : std::uint8_t { Connected, Ended, Recording, Unknown };
// The host's answer to a connect request.
enum class ConnectResult : std::uint8_t { Accepted, Rejected, Timeout, Busy, Unknown };

// Who let a technician in: "customer", "permission", or a technician's user id as a number.
struct AcceptedBy {
  // Has no Unknown entry, unlike the enums above: a text other than the two known ones makes the
  // read fail.
  enum class Kind : std::uint8_t { Customer, Technician, Permission };
  Kind kind = Kind::Customer;
  std::uint64_t uid = 0;  // Technician only

  // The factories set uid to 0 for the kinds without a user. The defaulted comparison includes
  // uid, so two customer values are equal only because of this.
  static AcceptedBy customer() { return {Kind::Customer, 0}; }
  static AcceptedBy technician(std::uint64_t uid) { return {Kind::Technician, uid}; }
  static AcceptedBy permission() { return {Kind::Permission, 0}; }

  // Neither a name table nor a field table can describe a value that is sometimes text and
  // sometimes a number, so the type brings its own reader. The key is passed in for the error
  // result.
  static wire::Result<void> wire_read(std::string_view key, const json::Value& v, AcceptedBy& out);
  // Appends just the value, for example 42 or "customer", without a key or comma.
  void wire_write(std::string& out) const;
  void wire_debug(std::string& out) const;
  friend bool operator==(const AcceptedBy&, const AcceptedBy&) = default;
};

// The technician as the server knows them.
struct UserInfo {
  static constexpr std::string_view debug_name = "UserInfo";
  // In array form the name comes first and the organisation second, as in the table below.
  static constexpr bool array_form = true;
  std::string name;
  std::string org;
  static constexpr auto wire_fields() {
    return std::tuple{wire::required("name", &UserInfo::name),
                      wire::required("org", &UserInfo::org)};
  }
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

}  // namespace tarvix::proto

namespace tarvix::proto::wire {

// Each row gives the value, its wire text and its debug text. The specialization must be visible
// before the first message that uses Waiting is read or written, which is why the tables stand
// ahead of the message structs.
template <>
struct EnumNames<Waiting> {
  static constexpr std::array<EnumName<Waiting>, 4> values{
      {{Waiting::Device, "device", "Device"},
       {Waiting::Customer, "customer", "Customer"},
       {Waiting::Technicians, "technicians", "Technicians"},
       {Waiting::Unknown, "unknown", "Unknown"}}};
  // A text that is not in the table becomes Unknown and the message survives. Platform has no
  // fallback, so there an unfamiliar text refuses the whole message.
  static constexpr std::optional<Waiting> fallback = Waiting::Unknown;
};
// The table is for the enum proto::LegEvent, not for the message structs of the same name further
// down.
template <>
struct EnumNames<LegEvent> {
  static constexpr std::array<EnumName<LegEvent>, 4> values{
      {{LegEvent::Connected, "connected", "Connected"},
       {LegEvent::Ended, "ended", "Ended"},
       {LegEvent::Recording, "recording", "Recording"},
       {LegEvent::Unknown, "unknown", "Unknown"}}};
  // The received text is not kept: "paused" would be read as Unknown and written again as
  // "unknown".
  static constexpr std::optional<LegEvent> fallback = LegEvent::Unknown;
};
// A new result needs both an enumerator and a row here, and the array size 5 has to grow with it.
template <>
struct EnumNames<ConnectResult> {
  static constexpr std::array<EnumName<ConnectResult>, 5> values{
      {{ConnectResult::Accepted, "accepted", "Accepted"},
       {ConnectResult::Rejected, "rejected", "Rejected"},
       {ConnectResult::Timeout, "timeout", "Timeout"},
       {ConnectResult::Busy, "busy", "Busy"},
       {ConnectResult::Unknown, "unknown", "Unknown"}}};
  // Code that handles a result must expect Unknown as well, since a peer may send a result that
  // this table does not list.
  static constexpr std::optional<ConnectResult> fallback = ConnectResult::Unknown;
};

}  // namespace tarvix::proto::wire

namespace tarvix::proto {

// Shorthands for the field tables below.
#define TARVIX_TAG(name, tag)                           \
  static constexpr std::string_view wire_tag = tag;     \
  static constexpr std::string_view debug_name = #name; \
  friend bool operator==(const name&, const name&) = default
// For messages that consist of their tag alone. It ends in a closing brace and is used without a
// semicolon, whereas TARVIX_TAG ends in an unfinished declaration and needs one.
#define TARVIX_NO_FIELDS                \
  static constexpr auto wire_fields() { \
    return std::tuple<>{};              \
  }

using wire::defaulted;
using wire::Omit;
using wire::required;

// --- device link: host to server -----------------------------------------------------------

namespace device_to_server {

// The device's hello. The fields are required, so leaving one out refuses the message, and so does
// a platform text outside the Platform table.
struct Hello {
  TARVIX_TAG(Hello, "hello");
  // Starts at this program's own version; after reading it holds whatever version the sender
  // announced.
  std::uint32_t proto = SIGNAL_PROTO_VERSION;
  std::string app_version;
  Platform platform = Platform::Windows;
  std::string os_version;
  std::string name;
  std::string public_key;
  bool can_host = false;
  bool installed = false;
  bool unattended = false;
  // The order here is the order on the wire after "t", independent of the order of the members
  // above.
  static constexpr auto wire_fields() {
    return std::tuple{required("proto", &Hello::proto),
                      required("app_version", &Hello::app_version),
                      required("platform", &Hello::platform),
                      required("os_version", &Hello::os_version),
                      required("name", &Hello::name),
                      required("public_key", &Hello::public_key),
                      required("can_host", &Hello::can_host),
                      required("installed", &Hello::installed),
                      required("unattended", &Hello::unattended)};
  }
};
// Follows the server's Challenge, which supplies the nonce; the signature travels as text.
struct Prove {
  TARVIX_TAG(Prove, "prove");
  std::string signature;
  static constexpr auto wire_fields() {
    return std::tuple{required("signature", &Prove::signature)};
  }
};
struct Enroll {
  TARVIX_TAG(Enroll, "enroll");
  std::string code;
  static constexpr auto wire_fields() { return std::tuple{required("code", &Enroll::code)}; }
};
// Written as {"t":"unenroll"}, with nothing after the tag.
struct Unenroll {
  TARVIX_TAG(Unenroll, "unenroll");
  TARVIX_NO_FIELDS
};
// Has the same single "code" field as Enroll, so only the tag tells the two apart.
struct Invitation {
  TARVIX_TAG(Invitation, "invitation");
  std::string code;
  static constexpr auto wire_fields() { return std::tuple{required("code", &Invitation::code)}; }
};
struct CheckUpdate {
  TARVIX_TAG(CheckUpdate, "check_update");
  std::string arch;
  static constexpr auto wire_fields() { return std::tuple{required("arch", &CheckUpdate::arch)}; }
};
// Both texts are required; a sender without a reason has to write an empty string.
struct RolledBack {
  TARVIX_TAG(RolledBack, "rolled_back");
  std::string version;
  std::string reason;
  static constexpr auto wire_fields() {
    return std::tuple{required("version", &RolledBack::version),
                      required("reason", &RolledBack::reason)};
  }
};
// Reports that a request is still open and on whom it waits, for example
// {"t":"connect_pending","leg":7,"waiting":"customer"}. The final decision follows in
// ConnectAnswer under the same leg.
struct ConnectPending {
  TARVIX_TAG(ConnectPending, "connect_pending");
  std::uint64_t leg = 0;
  Waiting waiting = Waiting::Customer;
  // Required and fallback cover different cases: an unfamiliar "waiting" text reads as Unknown,
  // but a missing "waiting" key refuses the message.
  static constexpr auto wire_fields() {
    return std::tuple{required("leg", &ConnectPending::leg),
                      required("waiting", &ConnectPending::waiting)};
  }
};
struct ConnectAnswer {
  TARVIX_TAG(ConnectAnswer, "connect_answer");
  std::uint64_t leg = 0;
  // Starts as Rejected, so an answer whose result was never set does not let anyone in.
  ConnectResult result = ConnectResult::Rejected;
  std::optional<AcceptedBy> accepted_by;  // present exactly when accepted
  // Without a value the key "accepted_by" is left out. With leg 7 and technician 42 the message is
  // {"t":"connect_answer","leg":7,"result":"accepted","accepted_by":42}.
  static constexpr auto wire_fields() {
    return std::tuple{required("leg", &ConnectAnswer::leg),
                      required("result", &ConnectAnswer::result),
                      defaulted("accepted_by", &ConnectAnswer::accepted_by, Omit::when_empty)};
  }
};
// Envelope for a peer message. The leg says which connection it belongs to, and the content stays
// an unread JSON tree, so a bad peer message does not make the envelope unreadable.
struct Peer {
  TARVIX_TAG(Peer, "peer");
  std::uint64_t leg = 0;
  // Filled with peer_msg_to_value and taken apart with peer_msg_from_value. Left untouched it is a
  // JSON null, which the latter turns into Unknown.
  json::Value data;
  static constexpr auto wire_fields() {
    return std::tuple{required("leg", &Peer::leg), required("data", &Peer::data)};
  }
};
struct LegEvent {
  TARVIX_TAG(LegEvent, "leg_event");
  std::uint64_t leg = 0;
  // The qualifier is needed: inside this struct the plain name LegEvent means the struct itself.
  proto::LegEvent event = proto::LegEvent::Connected;
  // An absent path and an empty path are different states here, so test for a value before using
  // the text.
  std::optional<std::string> path;
  std::optional<std::string> reason;
  static constexpr auto wire_fields() {
    return std::tuple{required("leg", &LegEvent::leg), required("event", &LegEvent::event),
                      defaulted("path", &LegEvent::path, Omit::when_empty),
                      defaulted("reason", &LegEvent::reason, Omit::when_empty)};
  }
};

}  // namespace device_to_server

using DeviceToServer =
    std::variant<device_to_server::Hello, device_to_server::Prove, device_to_server::Enroll,
                 device_to_server::Unenroll, device_to_server::Invitation,
                 device_to_server::CheckUpdate, device_to_server::RolledBack,
                 device_to_server::ConnectPending, device_to_server::ConnectAnswer,
                 device_to_server::Peer, device_to_server::LegEvent, wire::Unknown>;

// --- device link: server to host -----------------------------------------------------------

namespace server_to_device {

// Opens the proof of identity: the device answers the nonce with Prove.
struct Challenge {
  TARVIX_TAG(Challenge, "challenge");
  std::string nonce;
  std::uint64_t server_time = 0;
  static constexpr auto wire_fields() {
    return std::tuple{required("nonce", &Challenge::nonce),
                      required("server_time", &Challenge::server_time)};
  }
};
struct Welcome {
  TARVIX_TAG(Welcome, "welcome");
  std::uint32_t tarvix_id = 0;
  // Qualified because this namespace has a message called Ice of its own, which wraps the same
  // credentials.
  proto::Ice ice;
  std::string latest_version;
  std::string min_version;
  std::string download_url;
  // The version and download texts may be missing and are then empty, so a reader has to treat
  // empty as "not given".
  static constexpr auto wire_fields() {
    return std::tuple{required("tarvix_id", &Welcome::tarvix_id), required("ice", &Welcome::ice),
                      defaulted("latest_version", &Welcome::latest_version),
                      defaulted("min_version", &Welcome::min_version),
                      defaulted("download_url", &Welcome::download_url)};
  }
};
// Introduces the leg number that ConnectPending, ConnectAnswer, Peer and End refer to afterwards.
struct ConnectRequest {
  TARVIX_TAG(ConnectRequest, "connect_request");
  std::uint64_t leg = 0;
  std::string ticket;
  std::optional<std::string> resume;
  static constexpr auto wire_fields() {
    return std::tuple{required("leg", &ConnectRequest::leg),
                      required("ticket", &ConnectRequest::ticket),
                      defaulted("resume", &ConnectRequest::resume, Omit::when_empty)};
  }
};
// Same layout as device_to_server::Peer but a separate C++ type. Passing a message on in the other
// direction means building the other type from leg and data.
struct Peer {
  TARVIX_TAG(Peer, "peer");
  std::uint64_t leg = 0;
  json::Value data;
  static constexpr auto wire_fields() {
    return std::tuple{required("leg", &Peer::leg), required("data", &Peer::data)};
  }
};
// Names one leg only; other connections on the same link are not addressed by it.
struct End {
  TARVIX_TAG(End, "end");
  std::uint64_t leg = 0;
  std::string reason;
  static constexpr auto wire_fields() {
    return std::tuple{required("leg", &End::leg), required("reason", &End::reason)};
  }
};
// Delivers relay credentials outside Welcome, in the same form. The member must be written
// proto::Ice, since plain Ice would be this struct.
struct Ice {
  TARVIX_TAG(Ice, "ice");
  proto::Ice ice;
  static constexpr auto wire_fields() { return std::tuple{required("ice", &Ice::ice)}; }
};
// The code is required and the message may be missing, so decisions belong on the code.
struct Error {
  TARVIX_TAG(Error, "error");
  std::string code;
  std::string message;
  static constexpr auto wire_fields() {
    return std::tuple{required("code", &Error::code), defaulted("message", &Error::message)};
  }
};
// Holds more than outcome::Enrolled, which has the organisation name and group but no org_id.
struct Enrolled {
  TARVIX_TAG(Enrolled, "enrolled");
  std::uint64_t org_id = 0;
  std::string org_name;
  std::string group;
  static constexpr auto wire_fields() {
    return std::tuple{required("org_id", &Enrolled::org_id),
                      required("org_name", &Enrolled::org_name),
                      defaulted("group", &Enrolled::group)};
  }
};
// Uses the tag "enroll_refused", while the recorded outcome for the waiting command uses
// "refused"; the two are not interchangeable.
struct EnrollRefused {
  TARVIX_TAG(EnrollRefused, "enroll_refused");
  std::string reason;
  static constexpr auto wire_fields() {
    return std::tuple{required("reason", &EnrollRefused::reason)};
  }
};
struct Unenrolled {
  TARVIX_TAG(Unenrolled, "unenrolled");
  std::string reason;
  static constexpr auto wire_fields() {
    return std::tuple{required("reason", &Unenrolled::reason)};
  }
};
// Only the channel is certain. The manifest and the path can each be absent independently, so both
// need their own test.
struct Update {
  TARVIX_TAG(Update, "update");
  std::string channel;
  std::optional<std::string> manifest;
  std::optional<std::string> path;
  static constexpr auto wire_fields() {
    return std::tuple{required("channel", &Update::channel),
                      defaulted("manifest", &Update::manifest, Omit::when_empty),
                      defaulted("path", &Update::path, Omit::when_empty)};
  }
};

}  // namespace server_to_device

using ServerToDevice =
    std::variant<server_to_device::Challenge, server_to_device::Welcome,
                 server_to_device::ConnectRequest, server_to_device::Peer, server_to_device::End,
                 server_to_device::Ice, server_to_device::Error, server_to_device::Enrolled,
                 server_to_device::EnrollRefused, server_to_device::Unenrolled,
                 server_to_device::Update, wire::Unknown>;

// --- viewer link: viewer to server ---------------------------------------------------------

namespace viewer_to_server {

// Shares the tag "hello" with the device's message but has other fields. The tag alone does not
// identify the type, so the reader has to be chosen by the link the text arrived on.
struct Hello {
  TARVIX_TAG(Hello, "hello");
  std::uint32_t proto = SIGNAL_PROTO_VERSION;
  std::string app_version;
  Platform platform = Platform::Windows;
  std::uint32_t device_id = 0;  // this computer's number, 0 when unknown
  static constexpr auto wire_fields() {
    return std::tuple{
        required("proto", &Hello::proto), required("app_version", &Hello::app_version),
        required("platform", &Hello::platform), required("device_id", &Hello::device_id)};
  }
};
// The viewer picks the request number, and the server's replies repeat it. There is no leg yet;
// the viewer learns it from ConnectProgress or ConnectAccepted.
struct Connect {
  TARVIX_TAG(Connect, "connect");
  std::uint64_t request = 0;
  std::uint32_t target = 0;
  std::string fingerprint;
  std::optional<std::string> resume;
  static constexpr auto wire_fields() {
    return std::tuple{required("request", &Connect::request), required("target", &Connect::target),
                      required("fingerprint", &Connect::fingerprint),
                      defaulted("resume", &Connect::resume, Omit::when_empty)};
  }
};
// Identifies the attempt by request number, so it can be sent before a leg number has arrived.
struct Cancel {
  TARVIX_TAG(Cancel, "cancel");
  std::uint64_t request = 0;
  static constexpr auto wire_fields() { return std::tuple{required("request", &Cancel::request)}; }
};
using Peer = device_to_server::Peer;
using LegEvent = device_to_server::LegEvent;

}  // namespace viewer_to_server

using ViewerToServer =
    std::variant<viewer_to_server::Hello, viewer_to_server::Connect, viewer_to_server::Cancel,
                 viewer_to_server::Peer, viewer_to_server::LegEvent, wire::Unknown>;

// --- viewer link: server to viewer ---------------------------------------------------------

namespace server_to_viewer {

// The viewer's counterpart of the device's Welcome: it describes the signed-in user where the
// other gives a tarvix_id.
struct Welcome {
  TARVIX_TAG(Welcome, "welcome");
  UserInfo user;
  proto::Ice ice;
  std::string latest_version;
  std::string min_version;
  std::string download_url;
  static constexpr auto wire_fields() {
    return std::tuple{required("user", &Welcome::user), required("ice", &Welcome::ice),
                      defaulted("latest_version", &Welcome::latest_version),
                      defaulted("min_version", &Welcome::min_version),
                      defaulted("download_url", &Welcome::download_url)};
  }
};
// Carries both numbers and so ties the viewer's request to the leg that Peer, LegEvent and End
// use.
struct ConnectProgress {
  TARVIX_TAG(ConnectProgress, "connect_progress");
  std::uint64_t request = 0;
  std::uint64_t leg = 0;
  // Starts at Device, whereas ConnectPending starts at Customer; set it explicitly when building
  // either message.
  Waiting waiting = Waiting::Device;
  std::string device_name;
  std::string device_key;
  // A missing device name is tolerated and leaves an empty text, but without the device key the
  // message is refused.
  static constexpr auto wire_fields() {
    return std::tuple{required("request", &ConnectProgress::request),
                      required("leg", &ConnectProgress::leg),
                      required("waiting", &ConnectProgress::waiting),
                      defaulted("device_name", &ConnectProgress::device_name),
                      required("device_key", &ConnectProgress::device_key)};
  }
};
// Brings its own relay credentials, so the viewer has a set that arrived together with this leg.
// The sid stays empty when the server sends none.
struct ConnectAccepted {
  TARVIX_TAG(ConnectAccepted, "connect_accepted");
  std::uint64_t request = 0;
  std::uint64_t leg = 0;
  proto::Ice ice;
  std::string sid;
  static constexpr auto wire_fields() {
    return std::tuple{
        required("request", &ConnectAccepted::request), required("leg", &ConnectAccepted::leg),
        required("ice", &ConnectAccepted::ice), defaulted("sid", &ConnectAccepted::sid)};
  }
};
// Has no leg, so the viewer must match the refusal to its attempt by request number.
struct ConnectRefused {
  TARVIX_TAG(ConnectRefused, "connect_refused");
  std::uint64_t request = 0;
  std::string reason;
  static constexpr auto wire_fields() {
    return std::tuple{required("request", &ConnectRefused::request),
                      required("reason", &ConnectRefused::reason)};
  }
};
using Peer = server_to_device::Peer;
using End = server_to_device::End;
using Ice = server_to_device::Ice;
using Error = server_to_device::Error;

}  // namespace server_to_viewer

using ServerToViewer =
    std::variant<server_to_viewer::Welcome, server_to_viewer::ConnectProgress,
                 server_to_viewer::ConnectAccepted, server_to_viewer::ConnectRefused,
                 server_to_viewer::Peer, server_to_viewer::End, server_to_viewer::Ice,
                 server_to_viewer::Error, wire::Unknown>;

#undef TARVIX_TAG
#undef TARVIX_NO_FIELDS

// --- readers and writers -------------------------------------------------------------------

// Compact JSON of a message. Writing cannot fail.
std::string serialize_device_to_server(const DeviceToServer& msg);
std::string serialize_viewer_to_server(const ViewerToServer& msg);
// One received text message; a refusal carries the JSON reader's wording.
wire::Result<ServerToDevice> deserialize_server_to_device(std::string_view text);
// Unfamiliar tags are not errors here: they succeed as wire::Unknown, and the caller has to handle
// that alternative.
wire::Result<ServerToViewer> deserialize_server_to_viewer(std::string_view text);
// The server's side of the same messages (the test server speaks it).
std::string serialize_server_to_device(const ServerToDevice& msg);
std::string serialize_server_to_viewer(const ServerToViewer& msg);
// Use this for text from a device link only; a viewer's "hello" lacks fields that the device form
// requires.
wire::Result<DeviceToServer> deserialize_device_to_server(std::string_view text);
wire::Result<ViewerToServer> deserialize_viewer_to_server(std::string_view text);

// The index of the variant that a tag selects (byte for byte; every other text: Unknown).
std::size_t server_to_device_tag(std::string_view tag);
// Indexes refer to the order of alternatives in ServerToViewer, so reordering that variant changes
// the numbers returned.
std::size_t server_to_viewer_tag(std::string_view tag);

// A viewer's connect request number from 64 random bits: shifted right by 12, so below 2^52.
constexpr std::uint64_t request_number_from(std::uint64_t random) {
  // With all 64 bits set the result is 4503599627370495, which a double still holds exactly.
  // Inputs below 4096 give 0, so 0 is a possible request number.
  return random >> 12;
}

// --- peer messages -------------------------------------------------------------------------

namespace peer {

// Peer messages define their members without TARVIX_TAG, which is already undefined here, and they
// have no debug_name.
struct Offer {
  static constexpr std::string_view wire_tag = "offer";
  std::string sdp;
  static constexpr auto wire_fields() { return std::tuple{required("sdp", &Offer::sdp)}; }
  friend bool operator==(const Offer&, const Offer&) = default;
};
// Both texts are needed: an answer without its signature is read as Unknown, not as an Answer with
// an empty one.
struct Answer {
  static constexpr std::string_view wire_tag = "answer";
  std::string sdp;
  std::string signature;  // the answer signature, 86 characters
  static constexpr auto wire_fields() {
    return std::tuple{required("sdp", &Answer::sdp), required("signature", &Answer::signature)};
  }
  friend bool operator==(const Answer&, const Answer&) = default;
};
// Holds one candidate, so several candidates take several messages.
struct Candidate {
  static constexpr std::string_view wire_tag = "candidate";
  std::string candidate;
  static constexpr auto wire_fields() {
    return std::tuple{required("candidate", &Candidate::candidate)};
  }
  friend bool operator==(const Candidate&, const Candidate&) = default;
};
// Sent under the key "t" inside "data", so it does not collide with outcome::Refused, which has
// the same tag text under "state".
struct Refused {
  static constexpr std::string_view wire_tag = "refused";
  std::string message;
  static constexpr auto wire_fields() { return std::tuple{required("message", &Refused::message)}; }
  friend bool operator==(const Refused&, const Refused&) = default;
};

}  // namespace peer

using PeerMsg =
    std::variant<peer::Offer, peer::Answer, peer::Candidate, peer::Refused, wire::Unknown>;

// The JSON object for "data"; the enclosing message writes its keys in byte order.
json::Value peer_msg_to_value(const PeerMsg& msg);
// Never fails: anything but an object with a known tag and all its fields as strings is Unknown.
PeerMsg peer_msg_from_value(const json::Value& value);

}  // namespace tarvix::proto
