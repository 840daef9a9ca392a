/*
 * Carries an enrolment code, its outcome and the resulting enrolment as small files in a host's
 * data folder, and keeps the technician's pinned device keys in another. One side stores a code
 * and polls for the outcome; the other takes the code, which deletes its file, and answers through
 * the outcome file. Threads share the process-wide lock to take the code or read the enrolment,
 * and hold it exclusively to change the enrolment or write the outcome. The pins take no lock and
 * are merged with the file just before writing.
 */
#include "core/data/enrolment.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "os/clock.hpp"
#include "proto/base64.hpp"
#include "proto/json.hpp"
#include "proto/text.hpp"

namespace tarvix::core {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCode = "alta-codigo.txt";
constexpr const char* kOutcome = "alta-resultado.json";
constexpr const char* kEnrolment = "alta.json";
constexpr const char* kKnown = "equipos-conocidos.json";

// Sets missing just for ENOENT, so that callers can take an absent file as normal and still report
// one they cannot open. An empty file gives an empty text.
std::expected<std::string, std::string> read_text(const fs::path& path, bool& missing) {
  missing = false;
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    int err = errno;
    missing = err == ENOENT;
    return std::unexpected(std::string(std::strerror(err)));
  }
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) return std::unexpected(std::string("error de lectura"));
  return s.str();
}

std::string trim_blanks(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// All or nothing: one bad entry rejects the whole text, so a partly read set of pins is not taken
// for the full one.
std::expected<std::map<std::uint32_t, std::string>, std::string> parse_known(
    std::string_view text) {
  auto v = proto::json::parse(text);
  if (!v) return std::unexpected(v.error());
  if (v->kind != proto::json::Value::Kind::object)
    return std::unexpected(std::string("no es un objeto"));
  std::map<std::uint32_t, std::string> keys;
  for (auto& m : v->members) {
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(m.key.data(), m.key.data() + m.key.size(), id);
    // The number must fill the whole key and fit 32 bits: "12a" stops before the end, "-1" does
    // not parse and "4294967296" is out of range.
    if (m.key.empty() || ec != std::errc() || end != m.key.data() + m.key.size() ||
        m.value.kind != proto::json::Value::Kind::string)
      return std::unexpected(fmt::format("entrada que no vale: {}", m.key));
    keys[id] = m.value.text;
  }
  return keys;
}

}  // namespace

// One lock serves all folders of the process. It is not recursive: a thread that holds it must not
// call a function below that takes it.
std::shared_mutex& enrolment_files_lock() {
  static std::shared_mutex lock;
  return lock;
}

std::expected<void, std::string> store_enrolment_code(const fs::path& folder,
                                                      std::string_view code) {
  // The old outcome goes before the new code is written; otherwise wait_enrolment_outcome could
  // return the answer to an earlier code.
  remove_enrolment_outcome(folder);
  std::error_code ec = make_private_folder(folder);
  if (ec)
    return std::unexpected(fmt::format("no se puede crear {}: {}", folder.string(), ec.message()));
  return write_via_tmp(folder / kCode, trim_blanks(code));
}

// Looks at least once, even with a limit of zero, then every 250 ms. An outcome that cannot be
// read or parsed counts as not there yet. The last sleep is not shortened, so the call can pass
// the limit by about 250 ms.
std::optional<proto::Outcome> wait_enrolment_outcome(const fs::path& folder,
                                                     std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    bool missing = false;
    if (auto text = read_text(folder / kOutcome, missing)) {
      if (auto o = proto::deserialize_outcome(*text)) return *o;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

void remove_enrolment_outcome(const fs::path& folder) {
  std::error_code ec;
  fs::remove(folder / kOutcome, ec);
}

// Does not wait: while a writer holds the lock the result is nothing, the same as with no code, so
// nothing can also mean that a later call will find one.
std::optional<std::string> read_enrolment_code(const fs::path& folder) {
  std::shared_lock lock(enrolment_files_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  bool missing = false;
  auto text = read_text(folder / kCode, missing);
  if (!text) return std::nullopt;
  // A code that cannot be taken away is not presented, so that it is never presented twice.
  std::error_code ec;
  // Readers share the lock, so two can have read the same text; remove returns true just for the
  // one that deleted the file, and that one alone goes on.
  if (!fs::remove(folder / kCode, ec) || ec) return std::nullopt;
  std::string code = trim_blanks(*text);
  if (code.empty()) return std::nullopt;
  return code;
}

std::string enrolment_json(const Enrolment& e) {
  return proto::wire::to_pretty_json(e);
}

// Takes no lock; read_enrolment and try_read_enrolment hold it around the call. An empty optional
// means that the file does not exist, while an unreadable or damaged one is an error that names
// the path.
std::expected<std::optional<Enrolment>, std::string> read_enrolment_file(const fs::path& folder) {
  fs::path path = folder / kEnrolment;
  bool missing = false;
  auto text = read_text(path, missing);
  if (!text) {
    if (missing) return std::optional<Enrolment>{};
    return std::unexpected(fmt::format("{}: {}", path.string(), text.error()));
  }
  auto v = proto::json::parse(*text);
  if (!v) return std::unexpected(fmt::format("{}: {}", path.string(), v.error()));
  auto e = proto::wire::read_record<Enrolment>(*v);
  if (!e) return std::unexpected(fmt::format("{}: {}", path.string(), e.error()));
  return std::optional<Enrolment>(*e);
}

// Waits for writers and turns an error into nothing, so a damaged file looks the same as no
// enrolment; try_read_enrolment keeps the two apart.
std::optional<Enrolment> read_enrolment(const fs::path& folder) {
  std::shared_lock lock(enrolment_files_lock());
  auto r = read_enrolment_file(folder);
  return r ? *r : std::nullopt;
}

std::expected<std::optional<Enrolment>, std::string> try_read_enrolment(const fs::path& folder) {
  std::shared_lock lock(enrolment_files_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return std::unexpected(std::string("ahora no se puede leer como root"));
  return read_enrolment_file(folder);
}

std::expected<void, std::string> write_enrolment(const fs::path& folder, const Enrolment& e) {
  std::unique_lock lock(enrolment_files_lock());
  return write_via_tmp(folder / kEnrolment, enrolment_json(e));
}

std::expected<bool, std::string> remove_enrolment(const fs::path& folder) {
  std::unique_lock lock(enrolment_files_lock());
  std::error_code ec;
  bool removed = fs::remove(folder / kEnrolment, ec);
  if (ec) return std::unexpected(fmt::format("no se puede quitar el alta: {}", ec.message()));
  return removed;
}

// A failed write is only logged, and whoever waits for the outcome then runs into the time limit.
void write_outcome(const fs::path& folder, const proto::Outcome& outcome) {
  std::unique_lock lock(enrolment_files_lock());
  if (auto r = write_via_tmp(folder / kOutcome, proto::serialize_outcome(outcome)); !r)
    log_line(r.error());
}

std::string describe_outcome(const proto::Outcome& outcome) {
  if (auto* e = std::get_if<proto::outcome::Enrolled>(&outcome)) {
    if (e->group.empty())
      return fmt::format("dado de alta para acceso sin aceptar en «{}»", e->org_name);
    return fmt::format("dado de alta para acceso sin aceptar en «{}», grupo «{}»", e->org_name,
                       e->group);
  }
  if (std::holds_alternative<proto::outcome::Unenrolled>(outcome)) return "sin acceso sin aceptar";
  // Refused is fetched without a test, so a new alternative needs its own branch above, or
  // std::get throws. A reason not listed below is shown as it came.
  const std::string& reason = std::get<proto::outcome::Refused>(outcome).reason;
  if (reason == "invalid_code") return "el código de alta no existe: revisa que esté bien escrito";
  if (reason == "expired_code") return "el código de alta ha caducado: valen 24 horas, crea otro";
  if (reason == "rate_limited")
    return "demasiados códigos equivocados desde esta red: espera una hora";
  if (reason == "not_installed") return "solo se puede dar de alta Tarvix instalado";
  if (reason == "used_code")
    return "el código de alta ya se ha usado: cada uno vale para un solo equipo; crea otro";
  return fmt::format("el servidor no acepta el código ({})", reason);
}

std::string known_devices_json(const std::map<std::uint32_t, std::string>& keys) {
  // Keyed by number, so not a record of fixed fields: built as a value for the same writer.
  std::vector<proto::json::Member> members;
  members.reserve(keys.size());
  for (const auto& [id, key] : keys)
    members.push_back({std::to_string(id), proto::json::Value::from_string(key)});
  return proto::json::to_pretty_text(proto::json::Value::object_of(std::move(members)));
}

namespace {

// Moves the file to "NAME.WORD.EXT", or "NAME.WORD-2.EXT" and on when that is taken: a copy
// set aside earlier is never replaced.
std::expected<fs::path, std::string> set_aside(const fs::path& file, std::string_view word) {
  // With the word "estropeado", "equipos-conocidos.json" becomes
  // "equipos-conocidos.estropeado.json", and the next copy "equipos-conocidos.estropeado-2.json".
  const std::string stem = file.stem().string();
  const std::string ext = file.extension().string();
  for (unsigned n = 1; n <= 1000; ++n) {
    fs::path aside = file.parent_path() / (n == 1 ? fmt::format("{}.{}{}", stem, word, ext)
                                                  : fmt::format("{}.{}-{}{}", stem, word, n, ext));
    // The kernel checks the target and renames in one step, so a copy that appears meanwhile is
    // not overwritten; EEXIST moves on to the next number.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return aside;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL) return std::unexpected(std::string(std::strerror(errno)));
    // A file system without the no-replace form: look first, then rename.
    std::error_code ec;
    if (fs::exists(aside, ec)) continue;
    fs::rename(file, aside, ec);
    if (ec) return std::unexpected(ec.message());
    return aside;
  }
  return std::unexpected(std::string("hay demasiadas copias apartadas"));
}

}  // namespace

// The path is filled in on every return, since remember_device_key writes to it. A file that
// exists but cannot be read also gives an empty map and stays where it is.
KnownDevices read_known_devices(const fs::path& folder) {
  KnownDevices known{folder / kKnown, {}};
  bool missing = false;
  auto text = read_text(known.path, missing);
  if (!text) {
    if (!missing)
      log_line(fmt::format("no se pueden leer los equipos conocidos ({}): {}", known.path.string(),
                           text.error()));
    return known;
  }
  auto keys = parse_known(*text);
  if (keys) {
    known.keys = std::move(*keys);
    return known;
  }
  // Starting from nothing would let every changed key pass as new: keep the file for a person
  // to look at, and say so.
  auto aside = set_aside(known.path, "estropeado");
  if (!aside) {
    log_line(
        fmt::format("los equipos conocidos ({}) están estropeados: {}; no se pueden apartar: {}",
                    known.path.string(), keys.error(), aside.error()));
    return known;
  }
  log_line(fmt::format("los equipos conocidos ({}) están estropeados: {}; apartados en {}",
                       known.path.string(), keys.error(), aside->string()));
  return known;
}

std::optional<std::string> known_key_of(const KnownDevices& known, std::uint32_t id) {
  auto it = known.keys.find(id);
  if (it == known.keys.end()) return std::nullopt;
  return it->second;
}

// A key text that does not decode to 32 bytes is not stored, yet the merged map is still written:
// the result speaks of the file, not of the key.
bool remember_device_key(KnownDevices& known, std::uint32_t id, std::string_view key_text) {
  auto decoded = proto::base64url_decode(key_text);
  bool valid = decoded && decoded->size() == 32;
  // Another process (a second viewer) may have pinned keys since we read the file: keep them.
  bool missing = false;
  if (auto text = read_text(known.path, missing)) {
    if (auto on_disk = parse_known(*text)) {
      for (auto& [n, k] : *on_disk) known.keys.try_emplace(n, k);
    }
  }
  // The merge above just adds numbers that memory lacks; setting the key after it lets the new key
  // replace an older pin of the same number.
  if (valid) known.keys[id] = std::string(key_text);
  if (make_private_folder(known.path.parent_path())) return false;
  // Through a temporary file: a crash while writing must not leave a damaged file of pins.
  return write_via_tmp(known.path, known_devices_json(known.keys)).has_value();
}

}  // namespace tarvix::core
