// The enrolment files of a host's data folder ("alta-codigo.txt", "alta-resultado.json",
// "alta.json") and the technician's pinned device keys ("equipos-conocidos.json").
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "proto/outcome.hpp"
#include "proto/wire.hpp"

namespace tarvix::core {

// The organisation this computer is enrolled in ("alta.json").
struct Enrolment {
  std::uint64_t org_id = 0;
  std::string org_name;
  std::string group;
  std::uint64_t since = 0;
  friend bool operator==(const Enrolment&, const Enrolment&) = default;

  static constexpr std::string_view debug_name = "Enrolment";
  static constexpr auto wire_fields() {
    return std::tuple{proto::wire::required("org_id", &Enrolment::org_id),
                      proto::wire::required("org_name", &Enrolment::org_name),
                      proto::wire::defaulted("group", &Enrolment::group),
                      proto::wire::defaulted("since", &Enrolment::since)};
  }
};

// Orders the threads of one process; processes rely on whole-file replacement.
std::shared_mutex& enrolment_files_lock();

std::expected<void, std::string> store_enrolment_code(const std::filesystem::path& folder,
                                                      std::string_view code);
std::optional<proto::Outcome> wait_enrolment_outcome(const std::filesystem::path& folder,
                                                     std::chrono::milliseconds limit);
void remove_enrolment_outcome(const std::filesystem::path& folder);
std::optional<std::string> read_enrolment_code(const std::filesystem::path& folder);

std::string enrolment_json(const Enrolment& e);
std::expected<std::optional<Enrolment>, std::string> read_enrolment_file(
    const std::filesystem::path& folder);
std::optional<Enrolment> read_enrolment(const std::filesystem::path& folder);
std::expected<std::optional<Enrolment>, std::string> try_read_enrolment(
    const std::filesystem::path& folder);
std::expected<void, std::string> write_enrolment(const std::filesystem::path& folder,
                                                 const Enrolment& e);
// true when a file was removed, false when there was none.
std::expected<bool, std::string> remove_enrolment(const std::filesystem::path& folder);
void write_outcome(const std::filesystem::path& folder, const proto::Outcome& outcome);
std::string describe_outcome(const proto::Outcome& outcome);

// Pinned public-key texts by computer number.
struct KnownDevices {
  std::filesystem::path path;
  std::map<std::uint32_t, std::string> keys;
};

std::string known_devices_json(const std::map<std::uint32_t, std::string>& keys);
// A missing file gives an empty map. A damaged one is set aside (never silently replaced, so
// the pins it holds are not lost) and logged.
KnownDevices read_known_devices(const std::filesystem::path& folder);
std::optional<std::string> known_key_of(const KnownDevices& known, std::uint32_t id);
// Stores a 32-byte key text for the number and writes the map, merged with what the file holds
// now; true when the file was written.
bool remember_device_key(KnownDevices& known, std::uint32_t id, std::string_view key_text);

}  // namespace tarvix::core
