// JSON forms of the pipe lines between agent and window and of the small state files, on the
// field tables of proto/wire.hpp.
//
// Not the wire form of the control protocol: enumerations are tagged from outside (a variant
// without members is its bare name, any other a one-member object), members are written in
// declaration order, absent optionals as null (Settings leaves them out). Reading is strict:
// one value, members in any order, unknown keys skipped, a repeated member, a missing required
// member, a wrong type or an out-of-range number fails the whole read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/host/host.hpp"
#include "proto/json.hpp"
#include "proto/wire.hpp"

namespace tarvix::desktop {

namespace wire = proto::wire;

// --- Updater news ----------------------------------------------------------------------------
// The host's "Updates" event holds the news as its compact JSON text (see to_compact_json); the
// pipe carries it as the nested value.
namespace update_news {
struct Checking {
  static constexpr std::string_view wire_tag = "Checking";
  static constexpr auto wire_fields() { return std::tuple<>{}; }
  friend bool operator==(const Checking&, const Checking&) = default;
};
struct UpToDate {
  static constexpr std::string_view wire_tag = "UpToDate";
  std::string version, channel;
  static constexpr auto wire_fields() {
    return std::tuple{wire::required("version", &UpToDate::version),
                      wire::required("channel", &UpToDate::channel)};
  }
  friend bool operator==(const UpToDate&, const UpToDate&) = default;
};
struct Downloading {
  static constexpr std::string_view wire_tag = "Downloading";
  std::string version;
  static constexpr auto wire_fields() {
    return std::tuple{wire::required("version", &Downloading::version)};
  }
  friend bool operator==(const Downloading&, const Downloading&) = default;
};
struct Ready {
  static constexpr std::string_view wire_tag = "Ready";
  std::string version;
  static constexpr auto wire_fields() {
    return std::tuple{wire::required("version", &Ready::version)};
  }
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Failed {
  static constexpr std::string_view wire_tag = "Failed";
  std::string why;
  static constexpr auto wire_fields() { return std::tuple{wire::required("why", &Failed::why)}; }
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace update_news
using UpdateNews = std::variant<update_news::Checking, update_news::UpToDate,
                                update_news::Downloading, update_news::Ready, update_news::Failed>;

// --- State files -----------------------------------------------------------------------------
// "ajustes.json": absent members are left out of the text.
struct Settings {
  std::optional<std::string> language, look, email;
  static constexpr auto wire_fields() {
    using wire::Omit;
    return std::tuple{wire::defaulted("language", &Settings::language, Omit::when_empty),
                      wire::defaulted("look", &Settings::look, Omit::when_empty),
                      wire::defaulted("email", &Settings::email, Omit::when_empty)};
  }
  friend bool operator==(const Settings&, const Settings&) = default;
};

// One element of "equipos.json".
struct Known {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t last = 0;
  bool favourite = false;
  bool renamed = false;
  static constexpr auto wire_fields() {
    return std::tuple{wire::required("id", &Known::id), wire::required("name", &Known::name),
                      wire::required("last", &Known::last),
                      wire::defaulted("favourite", &Known::favourite),
                      wire::defaulted("renamed", &Known::renamed)};
  }
  friend bool operator==(const Known&, const Known&) = default;
};

// "actualizando.json": the version on trial.
struct Trial {
  std::string from, to;
  std::uint64_t at = 0;
  static constexpr auto wire_fields() {
    return std::tuple{wire::required("from", &Trial::from), wire::required("to", &Trial::to),
                      wire::required("at", &Trial::at)};
  }
  friend bool operator==(const Trial&, const Trial&) = default;
};

// "puesta-fallida.json": a version that could not be put in place.
struct NotPut {
  std::string version, why;
  std::uint64_t at = 0;
  static constexpr auto wire_fields() {
    return std::tuple{wire::required("version", &NotPut::version),
                      wire::required("why", &NotPut::why), wire::required("at", &NotPut::at)};
  }
  friend bool operator==(const NotPut&, const NotPut&) = default;
};

struct Failure {
  std::string version, reason;
  std::uint64_t at = 0;
  bool told = false;
  static constexpr auto wire_fields() {
    return std::tuple{wire::required("version", &Failure::version),
                      wire::required("reason", &Failure::reason),
                      wire::required("at", &Failure::at), wire::required("told", &Failure::told)};
  }
  friend bool operator==(const Failure&, const Failure&) = default;
};

// "actualizacion-fallida.json".
struct Failures {
  std::vector<Failure> list;
  static constexpr auto wire_fields() {
    return std::tuple{wire::required("list", &Failures::list)};
  }
  friend bool operator==(const Failures&, const Failures&) = default;
};

// "vuelta-inventada.json".
using ReturnList = std::vector<core::host::ReturnEntry>;

using KnownList = std::vector<Known>;

// The news of an "Updates" event: held as compact text, carried on the pipe as the news itself.
// Held text that does not read as news travels as a failure with that text, so writing never
// fails.
struct NewsText {
  static wire::Result<void> wire_read(std::string_view key, const proto::json::Value& v,
                                      std::string& held);
  static void wire_write(std::string& out, const std::string& held);
};

}  // namespace tarvix::desktop

// --- The pipe's messages ---------------------------------------------------------------------
// Their types belong to the host session; their forms are these tables.
namespace tarvix::proto::wire {

template <>
inline constexpr bool externally_tagged<desktop::UpdateNews> = true;
template <>
inline constexpr bool externally_tagged<core::host::HostEvent> = true;
template <>
inline constexpr bool externally_tagged<core::host::HostCommand> = true;

template <>
struct Form<core::host::Guest> {
  using G = core::host::Guest;
  static constexpr auto wire_fields() {
    return std::tuple{required("leg", &G::leg),     required("uid", &G::uid),
                      required("name", &G::name),   required("org", &G::org),
                      required("vdev", &G::vdev),   defaulted("recording", &G::recording),
                      defaulted("sound", &G::sound)};
  }
};

// HostEvent, variant by variant.
template <>
struct Form<core::host::host_event::Online> {
  using E = core::host::host_event::Online;
  static constexpr std::string_view wire_tag = "Online";
  static constexpr auto wire_fields() {
    return std::tuple{required("id", &E::id), required("latest_version", &E::latest_version),
                      required("min_version", &E::min_version),
                      required("download_url", &E::download_url)};
  }
};
template <>
struct Form<core::host::host_event::Offline> {
  using E = core::host::host_event::Offline;
  static constexpr std::string_view wire_tag = "Offline";
  static constexpr auto wire_fields() {
    return std::tuple{required("code", &E::code), required("why", &E::why),
                      required("fatal", &E::fatal)};
  }
};
template <>
struct Form<core::host::host_event::Prompt> {
  using E = core::host::host_event::Prompt;
  static constexpr std::string_view wire_tag = "Prompt";
  static constexpr auto wire_fields() {
    return std::tuple{required("guest", &E::guest), required("seconds", &E::seconds)};
  }
};
template <>
struct Form<core::host::host_event::PromptClosed> {
  using E = core::host::host_event::PromptClosed;
  static constexpr std::string_view wire_tag = "PromptClosed";
  static constexpr auto wire_fields() { return std::tuple{required("leg", &E::leg)}; }
};
template <>
struct Form<core::host::host_event::Guests> {
  using E = core::host::host_event::Guests;
  static constexpr std::string_view wire_tag = "Guests";
  static constexpr auto wire_fields() { return std::tuple{carried(&E::guests)}; }
};
template <>
struct Form<core::host::host_event::Update> {
  using E = core::host::host_event::Update;
  static constexpr std::string_view wire_tag = "Update";
  static constexpr auto wire_fields() {
    return std::tuple{required("channel", &E::channel), defaulted("manifest", &E::manifest),
                      defaulted("path", &E::path)};
  }
};
template <>
struct Form<core::host::host_event::Updates> {
  using E = core::host::host_event::Updates;
  static constexpr std::string_view wire_tag = "Updates";
  static constexpr auto wire_fields() { return std::tuple{carried<desktop::NewsText>(&E::news)}; }
};
template <>
struct Form<core::host::host_event::Enrolment> {
  using E = core::host::host_event::Enrolment;
  static constexpr std::string_view wire_tag = "Enrolment";
  static constexpr auto wire_fields() {
    return std::tuple{defaulted("enrolled", &E::enrolled), defaulted("refused", &E::refused)};
  }
};

// HostCommand, variant by variant.
template <>
struct Form<core::host::host_command::Answer> {
  using C = core::host::host_command::Answer;
  static constexpr std::string_view wire_tag = "Answer";
  static constexpr auto wire_fields() {
    return std::tuple{required("leg", &C::leg), required("accept", &C::accept)};
  }
};
template <>
struct Form<core::host::host_command::Kick> {
  using C = core::host::host_command::Kick;
  static constexpr std::string_view wire_tag = "Kick";
  static constexpr auto wire_fields() { return std::tuple{required("leg", &C::leg)}; }
};
template <>
struct Form<core::host::host_command::KickAll> {
  static constexpr std::string_view wire_tag = "KickAll";
  static constexpr auto wire_fields() { return std::tuple<>{}; }
};
template <>
struct Form<core::host::host_command::Stop> {
  static constexpr std::string_view wire_tag = "Stop";
  static constexpr auto wire_fields() { return std::tuple<>{}; }
};
template <>
struct Form<core::host::host_command::CheckUpdate> {
  using C = core::host::host_command::CheckUpdate;
  static constexpr std::string_view wire_tag = "CheckUpdate";
  static constexpr auto wire_fields() { return std::tuple{required("arch", &C::arch)}; }
};
template <>
struct Form<core::host::host_command::RolledBack> {
  using C = core::host::host_command::RolledBack;
  static constexpr std::string_view wire_tag = "RolledBack";
  static constexpr auto wire_fields() {
    return std::tuple{required("version", &C::version), required("reason", &C::reason)};
  }
};

}  // namespace tarvix::proto::wire

namespace tarvix::desktop {

// --- Texts -----------------------------------------------------------------------------------
// The return entries keep a form of their own (entries that cannot be written or read are left
// out); every other type is written and read by its table.
template <class T>
void write_form(std::string& out, const T& v) {
  wire::write_json(out, v);
}
template <class T>
wire::Result<T> read_form(const proto::json::Value& v) {
  return wire::read_json<T>(v);
}
template <>
void write_form<ReturnList>(std::string& out, const ReturnList& list);
template <>
wire::Result<ReturnList> read_form<ReturnList>(const proto::json::Value& v);

template <class T>
std::string to_compact_json(const T& v) {
  std::string out;
  write_form(out, v);
  return out;
}

template <class T>
std::string to_pretty_json(const T& v) {
  return wire::pretty_json(to_compact_json(v));
}

// The whole value or a failure, never a partial value.
template <class T>
std::expected<T, std::string> from_json(std::string_view text) {
  auto parsed = proto::json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  return read_form<T>(*parsed);
}

std::string serialize_host_event(const core::host::HostEvent& e);
std::expected<core::host::HostEvent, std::string> deserialize_host_event(std::string_view line);
std::string serialize_host_command(const core::host::HostCommand& c);
std::expected<core::host::HostCommand, std::string> deserialize_host_command(std::string_view line);

// --- State files on disk ---------------------------------------------------------------------
// Replaced whole through a temporary file and a rename, so that a crash mid-write leaves the
// previous content rather than an empty or cut file.
std::expected<void, std::string> save_state_file(const std::filesystem::path& path,
                                                 std::string_view text);

// The file's value, or nothing when it is missing, unreadable or does not read.
template <class T>
std::optional<T> load_state_file(const std::filesystem::path& path);

extern template std::optional<Settings> load_state_file<Settings>(const std::filesystem::path&);
extern template std::optional<KnownList> load_state_file<KnownList>(const std::filesystem::path&);
extern template std::optional<Trial> load_state_file<Trial>(const std::filesystem::path&);
extern template std::optional<NotPut> load_state_file<NotPut>(const std::filesystem::path&);
extern template std::optional<Failures> load_state_file<Failures>(const std::filesystem::path&);
extern template std::optional<ReturnList> load_state_file<ReturnList>(const std::filesystem::path&);

}  // namespace tarvix::desktop
