/*
 * Turns pipe messages and state-file values into compact JSON and back. Host events and commands
 * go through to_compact_json and from_json to the header's field tables. Two kinds of value are
 * handled here instead: update news, held as text but sent as a nested value, and return entries,
 * packed into short rows. load_state_file reads a file whole and gives its text to the same
 * from_json, while save_state_file writes text the caller has already made.
 */
#include "desktop/json_forms.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/log.hpp"

namespace tarvix::desktop {

using proto::json::Value;

// Reading into UpdateNews and writing it out again checks the value and leaves held compact and
// without unknown keys, so wire_write can parse it later. On an error held stays as it was.
wire::Result<void> NewsText::wire_read(std::string_view, const Value& v, std::string& held) {
  auto news = wire::read_json<UpdateNews>(v);
  if (!news) return std::unexpected(std::move(news.error()));
  held = to_compact_json(*news);
  return {};
}

void NewsText::wire_write(std::string& out, const std::string& held) {
  auto news = from_json<UpdateNews>(held);
  // Held text abc, which is not JSON, goes out as {"Failed":{"why":"abc"}}.
  wire::write_json(out, news ? *news : UpdateNews{update_news::Failed{held}});
}

std::string serialize_host_event(const core::host::HostEvent& e) {
  return to_compact_json(e);
}
std::expected<core::host::HostEvent, std::string> deserialize_host_event(std::string_view line) {
  return from_json<core::host::HostEvent>(line);
}
std::string serialize_host_command(const core::host::HostCommand& c) {
  return to_compact_json(c);
}
std::expected<core::host::HostCommand, std::string> deserialize_host_command(
    std::string_view line) {
  return from_json<core::host::HostCommand>(line);
}

// --- Return entries ----------------------------------------------------------------------------
// Each entry is [uid, [32 bytes], accepted by folded into one number, until]: Customer is 0,
// Permission 1, Technician n is 2 + n.
namespace {

constexpr std::uint64_t technician_base = 2;

// The order in wire_fields is the order in the file, so swapping two fields would misread stored
// lists. resume_key is a vector so that a key of another length can still be read and read_form
// can drop that entry alone.
struct ReturnRow {
  static constexpr bool tuple_form = true;
  std::uint64_t uid = 0;
  std::vector<std::uint8_t> resume_key;
  std::uint64_t accepted_by = 0;
  std::uint64_t until = 0;
  static constexpr auto wire_fields() {
    return std::tuple{wire::required("uid", &ReturnRow::uid),
                      wire::required("resume_key", &ReturnRow::resume_key),
                      wire::required("accepted_by", &ReturnRow::accepted_by),
                      wire::required("until", &ReturnRow::until)};
  }
};

}  // namespace

template <>
void write_form<ReturnList>(std::string& out, const ReturnList& list) {
  using Kind = proto::AcceptedBy::Kind;
  std::vector<ReturnRow> rows;
  rows.reserve(list.size());
  for (const auto& e : list) {
    std::uint64_t folded = 0;
    switch (e.accepted_by.kind) {
      case Kind::Customer:
        folded = 0;
        break;
      case Kind::Permission:
        folded = 1;
        break;
      case Kind::Technician:
        // A user number that cannot be folded would wrap into another state; leaving the
        // entry out only means that technician asks again.
        if (e.accepted_by.uid > std::numeric_limits<std::uint64_t>::max() - technician_base)
          continue;
        // User 40 is stored as 42. Without the check above, a uid of 2^64 - 2 would wrap to 0 and
        // come back as the customer.
        folded = technician_base + e.accepted_by.uid;
        break;
    }
    rows.push_back({e.uid, {e.resume_key.begin(), e.resume_key.end()}, folded, e.until});
  }
  wire::write_json(out, rows);
}

template <>
wire::Result<ReturnList> read_form<ReturnList>(const Value& v) {
  auto rows = wire::read_json<std::vector<ReturnRow>>(v);
  if (!rows) return std::unexpected(std::move(rows.error()));
  ReturnList list;
  for (const auto& row : *rows) {
    core::host::ReturnEntry e;
    if (row.resume_key.size() != e.resume_key.size()) continue;  // drops only this entry
    e.uid = row.uid;
    std::copy(row.resume_key.begin(), row.resume_key.end(), e.resume_key.begin());
    // In the last branch accepted_by is at least 2, so the subtraction cannot wrap: 42 gives user
    // 40 again.
    e.accepted_by = row.accepted_by == 0 ? proto::AcceptedBy::customer()
                    : row.accepted_by == 1
                        ? proto::AcceptedBy::permission()
                        : proto::AcceptedBy::technician(row.accepted_by - technician_base);
    e.until = row.until;
    list.push_back(e);
  }
  return list;
}

// --- Files ---------------------------------------------------------------------------------------

std::expected<void, std::string> save_state_file(const std::filesystem::path& path,
                                                 std::string_view text) {
  return core::write_via_tmp(path, text);
}

// The body is in this file, so other files can load only the types instantiated below; a new state
// type needs a line there and an extern template in the header. The parse error is dropped: a
// caller cannot tell a damaged file from a missing one.
template <class T>
std::optional<T> load_state_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream whole;
  whole << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto v = from_json<T>(whole.str());
  if (!v) return std::nullopt;
  return std::move(*v);
}

template std::optional<Settings> load_state_file<Settings>(const std::filesystem::path&);
template std::optional<KnownList> load_state_file<KnownList>(const std::filesystem::path&);
template std::optional<Trial> load_state_file<Trial>(const std::filesystem::path&);
template std::optional<NotPut> load_state_file<NotPut>(const std::filesystem::path&);
template std::optional<Failures> load_state_file<Failures>(const std::filesystem::path&);
template std::optional<ReturnList> load_state_file<ReturnList>(const std::filesystem::path&);

}  // namespace tarvix::desktop
