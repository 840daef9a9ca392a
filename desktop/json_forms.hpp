// JSON forms of the pipe lines between agent and window and of the small state files.
//
// Not the wire form of the control protocol: enumerations are tagged from outside (a variant
// without members is its bare name, any other a one-member object), members are written in
// declaration order, absent optionals as null (Settings leaves them out). Reading is strict:
// one value, members in any order, unknown keys skipped, a repeated member, a missing required
// member, a wrong type or an out-of-range number fails the whole read.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/host/host.hpp"
#include "proto/json.hpp"

namespace tarvix::desktop {

// --- Updater news ----------------------------------------------------------------------------
// The host's "Updates" event holds the news as its compact JSON text (see to_compact_json); the
// pipe carries it as the nested value.
namespace update_news {
struct Checking {
  friend bool operator==(const Checking&, const Checking&) = default;
};
struct UpToDate {
  std::string version, channel;
  friend bool operator==(const UpToDate&, const UpToDate&) = default;
};
struct Downloading {
  std::string version;
  friend bool operator==(const Downloading&, const Downloading&) = default;
};
struct Ready {
  std::string version;
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Failed {
  std::string why;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace update_news
using UpdateNews = std::variant<update_news::Checking, update_news::UpToDate,
                                update_news::Downloading, update_news::Ready, update_news::Failed>;

// --- State files -----------------------------------------------------------------------------
// "ajustes.json": absent members are left out of the text.
struct Settings {
  std::optional<std::string> language, look, email;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// One element of "equipos.json".
struct Known {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t last = 0;
  bool favourite = false;
  bool renamed = false;
  friend bool operator==(const Known&, const Known&) = default;
};

// "actualizando.json": the version on trial.
struct Trial {
  std::string from, to;
  std::uint64_t at = 0;
  friend bool operator==(const Trial&, const Trial&) = default;
};

// "puesta-fallida.json": a version that could not be put in place.
struct NotPut {
  std::string version, why;
  std::uint64_t at = 0;
  friend bool operator==(const NotPut&, const NotPut&) = default;
};

struct Failure {
  std::string version, reason;
  std::uint64_t at = 0;
  bool told = false;
  friend bool operator==(const Failure&, const Failure&) = default;
};

// "actualizacion-fallida.json".
struct Failures {
  std::vector<Failure> list;
  friend bool operator==(const Failures&, const Failures&) = default;
};

// "vuelta-inventada.json".
using ReturnList = std::vector<core::host::ReturnEntry>;

using KnownList = std::vector<Known>;

// --- Values ----------------------------------------------------------------------------------
using proto::json::Value;
using Read = std::expected<void, std::string>;

Value to_value(const core::host::Guest& v);
Value to_value(const core::Enrolment& v);
Value to_value(const UpdateNews& v);
Value to_value(const core::host::HostEvent& v);
Value to_value(const core::host::HostCommand& v);
Value to_value(const Settings& v);
Value to_value(const Known& v);
Value to_value(const KnownList& v);
Value to_value(const Trial& v);
Value to_value(const NotPut& v);
Value to_value(const Failure& v);
Value to_value(const Failures& v);
Value to_value(const ReturnList& v);

Read read_value(const Value& v, core::host::Guest& out);
Read read_value(const Value& v, core::Enrolment& out);
Read read_value(const Value& v, UpdateNews& out);
Read read_value(const Value& v, core::host::HostEvent& out);
Read read_value(const Value& v, core::host::HostCommand& out);
Read read_value(const Value& v, Settings& out);
Read read_value(const Value& v, Known& out);
Read read_value(const Value& v, KnownList& out);
Read read_value(const Value& v, Trial& out);
Read read_value(const Value& v, NotPut& out);
Read read_value(const Value& v, Failure& out);
Read read_value(const Value& v, Failures& out);
Read read_value(const Value& v, ReturnList& out);

// Two spaces per level, ": " after a key, "{}" and "[]" when empty, no final line end.
std::string pretty_text(const Value& v);

template <class T>
std::string to_compact_json(const T& v) {
  return proto::json::to_text(to_value(v));
}

template <class T>
std::string to_pretty_json(const T& v) {
  return pretty_text(to_value(v));
}

// The whole value or a failure, never a partial value.
template <class T>
std::expected<T, std::string> from_json(std::string_view text) {
  auto parsed = proto::json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  T out{};
  if (auto r = read_value(*parsed, out); !r) return std::unexpected(r.error());
  return out;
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
