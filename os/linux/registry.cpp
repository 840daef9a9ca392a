// The registry as one text file per hive. The file is a header line and then, depth first, a
// line "K path" for every key, each followed by its values, "S name text" or "D name number".
// Names and texts are percent-escaped where they hold "%", control characters or (names only)
// blanks, so every line splits in one way and any text survives the round trip.
#include "os/registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "os/known_folders.hpp"

namespace tarvix::os {
namespace {

// The first line of a hive must equal this text exactly, so changing it makes parse_hive reject
// hives already on disk as damaged.
constexpr std::string_view kHeader = "tarvix-registro 1";
// As deep as the Windows registry lets keys go. A deeper key in a hive file marks it damaged:
// walking and freeing such a tree would go as deep on the stack.
constexpr std::size_t kMaxKeyDepth = 512;

// A node owns its subtree by value, so copying or destroying a key does the same to all below it.
// The type itself doesn't keep sibling or value names unique: make_key and the callers of
// find_value do, by looking before they add. Insertion order is kept and written to the file.
struct Key {
  std::string name;
  std::vector<std::pair<std::string, RegistryValue>> values;
  std::vector<Key> children;
};

// NotFound is for a missing key or value; bad key paths, damaged files, wrong value types and
// system errors go through failed() instead.
RegistryError not_found(std::string text) {
  return {RegistryError::Kind::NotFound, std::move(text)};
}
RegistryError failed(std::string text) {
  return {RegistryError::Kind::Failed, std::move(text)};
}

std::filesystem::path machine_data_root() {
  return program_data();
}

std::filesystem::path user_data_root() {
  return local_app_data();
}

// Folds only A to Z, so "Foo" equals "FOO" while letters outside ASCII must match byte for byte.
// The size test must come first, because this std::equal reads as many characters of b as a has.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The key's names, or nothing when a name is empty (a leading, trailing or doubled "\") or
// there are more than kMaxKeyDepth.
std::optional<std::vector<std::string>> split_key(std::string_view key) {
  std::vector<std::string> names;
  if (key.empty()) return std::nullopt;
  while (true) {
    std::size_t slash = key.find('\\');
    std::string_view name = key.substr(0, slash);
    // After a trailing "\" the remainder is empty, so the next pass ends here; a 513th name ends
    // here too.
    if (name.empty() || names.size() == kMaxKeyDepth) return std::nullopt;
    names.emplace_back(name);
    if (slash == std::string_view::npos) return names;
    key.remove_prefix(slash + 1);
  }
}

// The public functions call this before they touch the disk, so a malformed key is reported as
// Failed without a lock being taken or a file read.
RegistryResult<std::vector<std::string>> key_names(std::string_view key) {
  auto names = split_key(key);
  if (!names) return std::unexpected(failed(fmt::format("la clave «{}» no es válida", key)));
  return *names;
}

// The pointer leads into k.children and goes stale as soon as a child is added to or erased from
// that vector.
Key* child(Key& k, std::string_view name) {
  for (Key& c : k.children)
    if (same_name(c.name, name)) return &c;
  return nullptr;
}

// An empty list of names yields the root itself, which registry_delete_tree relies on to find the
// parent of a top-level key.
Key* find_key(Key& root, const std::vector<std::string>& names) {
  Key* k = &root;
  for (const auto& n : names)
    if ((k = child(*k, n)) == nullptr) return nullptr;
  return k;
}

// Walks down like find_key but adds each missing level, with the spelling given. A key that exists
// under another letter case is reused and keeps its old spelling.
Key& make_key(Key& root, const std::vector<std::string>& names) {
  Key* k = &root;
  for (const auto& n : names) {
    Key* c = child(*k, n);
    if (c == nullptr) {
      k->children.push_back(Key{n, {}, {}});
      // Taken after push_back, since growing the vector may move the siblings. k itself stays
      // valid because it lives in its own parent's vector, which isn't changed here.
      c = &k->children.back();
    }
    k = c;
  }
  return *k;
}

auto find_value(Key& k, std::string_view name) {
  return std::find_if(k.values.begin(), k.values.end(),
                      [&](const auto& v) { return same_name(v.first, name); });
}

// --- The file's text ---------------------------------------------------------------------------

bool needs_escape(unsigned char c, bool blank_too) {
  // "%" has to be escaped as well, or the text "%41" would come back as "A". The parameter is
  // unsigned so that UTF-8 bytes from 0x80 up don't compare as negative and pass for control
  // characters.
  return c == '%' || c < 0x20 || c == 0x7F || (blank_too && c == ' ');
}

std::string escape(std::string_view text, bool blank_too) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (needs_escape(c, blank_too))
      out += fmt::format("%{:02X}", c);
    else
      out.push_back(ch);
  }
  return out;
}

// Reverses escape: "a%20b" becomes "a b". A "%" without two hexadecimal digits after it gives
// nothing, which parse_hive treats as damage.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    unsigned v = 0;
    if (i + 3 > text.size()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, v, 16);
    // For "%4G" the conversion stops after the "4" without an error, so the end position has to be
    // checked too.
    if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out.push_back(static_cast<char>(v));
    i += 2;
  }
  return out;
}

// `path` arrives already escaped and with its separators in place, so it must not be escaped
// again. A key without values still gets its K line, which is what keeps empty keys across a
// rewrite.
void write_key(std::string& out, const Key& k, const std::string& path) {
  out += fmt::format("K {}\n", path);
  for (const auto& [name, value] : k.values) {
    if (const auto* s = std::get_if<std::string>(&value))
      out += fmt::format("S {} {}\n", escape(name, true), escape(*s, false));
    else
      out += fmt::format("D {} {}\n", escape(name, true), std::get<std::uint32_t>(value));
  }
  // A child "A%B" of "Mi App" gets the path "Mi%20App\A%25B". The recursion stays within
  // kMaxKeyDepth because keys enter the tree only by way of split_key.
  for (const Key& c : k.children) write_key(out, c, path + "\\" + escape(c.name, true));
}

// The root has no name and no line of its own, so a value placed directly on it would be lost;
// key_names prevents that by refusing an empty key.
std::string hive_text(const Key& root) {
  std::string out = std::string(kHeader) + "\n";
  for (const Key& c : root.children) write_key(out, c, escape(c.name, true));
  return out;
}

// Rebuilds the tree line by line, with S and D lines going to the key of the latest K line. Any
// malformed line rejects the whole hive, because a partly read tree would lose the rest at the
// next store. bad_line holds the number of the line last looked at, and 0 for an empty file.
std::optional<Key> parse_hive(std::string_view text, std::size_t& bad_line) {
  Key root;
  Key* current = nullptr;
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    bad_line = line_no;
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;  // cut short
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line_no == 1) {
      if (line != kHeader) return std::nullopt;
      continue;
    }
    // Each line after the header needs its letter and a blank, so an empty line counts as damage.
    if (line.size() < 2 || line[1] != ' ') return std::nullopt;
    std::string_view rest = line.substr(2);
    if (line[0] == 'K') {
      std::vector<std::string> names;
      // The path is split before its names are unescaped. A path that split_key refuses becomes an
      // empty list, which the check after the loop rejects.
      for (auto n : split_key(rest).value_or(std::vector<std::string>{})) {
        auto u = unescape(n);
        // An escaped "\" (%5C) inside a name is refused: it would be written back bare and then
        // read as a separator.
        if (!u || u->empty() || u->find('\\') != std::string::npos) return std::nullopt;
        names.push_back(std::move(*u));
      }
      if (names.empty()) return std::nullopt;
      // make_key may move keys around in memory, but the old `current` is replaced at once, so no
      // stale pointer is used.
      current = &make_key(root, names);
      continue;
    }
    if (current == nullptr || (line[0] != 'S' && line[0] != 'D')) return std::nullopt;
    // Blanks in names are escaped, so the first one ends the name: "D Port 8080" gives "Port" and
    // "8080". An empty name is allowed and puts the blank at position 0.
    std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    auto name = unescape(rest.substr(0, blank));
    std::string_view data = rest.substr(blank + 1);
    // A second value of the same name under one key, letter case aside, marks the file as damaged.
    if (!name || find_value(*current, *name) != current->values.end()) return std::nullopt;
    if (line[0] == 'S') {
      auto s = unescape(data);
      if (!s) return std::nullopt;
      current->values.emplace_back(std::move(*name), std::move(*s));
    } else {
      std::uint32_t n = 0;
      auto [end, ec] = std::from_chars(data.data(), data.data() + data.size(), n);
      // The number must fill the rest of the line and fit 32 bits: "12x" stops early, and
      // "4294967296" is out of range.
      if (ec != std::errc() || end != data.data() + data.size() || data.empty())
        return std::nullopt;
      current->values.emplace_back(std::move(*name), n);
    }
  }
  if (line_no == 0) return std::nullopt;  // not even the header
  return root;
}

// --- The file on disk ------------------------------------------------------------------------

unsigned hive_mode(RegistryHive hive) {
  // Others may read the machine hive but only its owner writes it; the user hive is closed to
  // everyone else.
  return hive == RegistryHive::Machine ? 0644 : 0600;
}

// Takes no lock: store swaps in a complete file by rename, so a reader that has opened the hive
// keeps reading one whole version.
RegistryResult<Key> load(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A hive that was never written reads as an empty tree, so lookups in it end in NotFound and
    // the first write can create it.
    if (errno == ENOENT) return Key{};
    return std::unexpected(failed(
        fmt::format("no se puede leer el registro {}: {}", file.string(), std::strerror(errno))));
  }
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(failed(
          fmt::format("no se puede leer el registro {}: {}", file.string(), std::strerror(err))));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t bad_line = 0;
  auto root = parse_hive(text, bad_line);
  if (!root)
    return std::unexpected(
        failed(fmt::format("el registro {} está estropeado (línea {})", file.string(), bad_line)));
  return std::move(*root);
}

// Writes the whole tree to a temporary file beside the hive and renames it over the old one, so a
// failure before the rename leaves the old hive in place. The temporary name is fixed, so the
// caller must hold the hive's lock.
RegistryResult<void> store(const std::filesystem::path& file, const Key& root, unsigned mode) {
  auto fail = [&](int err) {
    return std::unexpected(failed(
        fmt::format("no se puede escribir el registro {}: {}", file.string(), std::strerror(err))));
  };
  std::string text = hive_text(root);
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno);
  // The umask can trim the mode given to open, and a leftover temporary file keeps its old one, so
  // the mode is set explicitly.
  bool ok = ::fchmod(fd, mode) == 0;
  for (std::size_t at = 0; ok && at < text.size();) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a power cut could leave the hive's name on
  // an incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // Saved now because close and unlink may overwrite errno.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return fail(err);
  }
  // The rename itself reaches the disk with the folder.
  int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failing to open the folder isn't reported, since the new hive is already in place by then.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Holds the hive's lock file for one change.
class HiveLock {
 public:
  explicit HiveLock(int fd) : fd_(fd) {}
  // A copy would close the same descriptor twice and release the lock early.
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  ~HiveLock() {
    if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
  }

 private:
  int fd_;
};

// Also creates the hive's folder, which store needs. On success the caller owns the descriptor and
// keeps the lock for as long as it is open.
RegistryResult<int> lock_hive(const std::filesystem::path& file, unsigned mode) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec)
    return std::unexpected(failed(
        fmt::format("no se puede escribir el registro {}: {}", file.string(), ec.message())));
  // The lock has a file of its own because store replaces the hive: a lock on the hive would stay
  // with the old file while another process locked the new one.
  std::filesystem::path lock = file;
  lock += ".lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0)
    return std::unexpected(failed(fmt::format("no se puede escribir el registro {}: {}",
                                              file.string(), std::strerror(errno))));
  // Waits without a time limit until the current holder lets go.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return std::unexpected(failed(
        fmt::format("no se puede escribir el registro {}: {}", file.string(), std::strerror(err))));
  }
  return fd;
}

// Reads the hive, lets `change` alter it and writes it back when the change says so, all
// under the hive's lock.
template <class Change>
RegistryResult<void> change_hive(RegistryHive hive, Change change) {
  const auto file = registry_hive_file(hive);
  auto fd = lock_hive(file, hive_mode(hive));
  if (!fd) return std::unexpected(fd.error());
  HiveLock held(*fd);
  // Loaded only once the lock is held; otherwise two writers could start from the same tree and
  // the later store would undo the earlier change.
  auto root = load(file);
  if (!root) return std::unexpected(root.error());
  // An error from the change returns before store, so the file stays as it was even if the tree in
  // memory was altered.
  if (auto r = change(*root); !r) return r;
  return store(file, *root, hive_mode(hive));
}

RegistryError no_key(std::string_view key) {
  return not_found(fmt::format("no existe la clave «{}»", key));
}

}  // namespace

std::filesystem::path registry_hive_file(RegistryHive hive) {
  if (hive == RegistryHive::Machine)
    return machine_data_root() / "Tarvix-registro" / "maquina.reg";
  return user_data_root() / "Tarvix" / "registro" / "usuario.reg";
}

// A missing key and a missing value both give NotFound and differ only in their text. The value is
// returned as a copy, since the loaded tree ends with this call.
RegistryResult<RegistryValue> registry_read(RegistryHive hive, std::string_view key,
                                            std::string_view name) {
  auto names = key_names(key);
  if (!names) return std::unexpected(names.error());
  auto root = load(registry_hive_file(hive));
  if (!root) return std::unexpected(root.error());
  Key* k = find_key(*root, *names);
  if (k == nullptr) return std::unexpected(no_key(key));
  auto v = find_value(*k, name);
  if (v == k->values.end())
    return std::unexpected(
        not_found(fmt::format("no existe el valor «{}» en la clave «{}»", name, key)));
  return v->second;
}

RegistryResult<std::string> registry_read_string(RegistryHive hive, std::string_view key,
                                                 std::string_view name) {
  auto v = registry_read(hive, key, name);
  if (!v) return std::unexpected(v.error());
  // There is no conversion between types: a number read as text is Failed, not NotFound.
  if (auto* s = std::get_if<std::string>(&*v)) return std::move(*s);
  return std::unexpected(
      failed(fmt::format("el valor «{}» de la clave «{}» no es un texto", name, key)));
}

RegistryResult<std::uint32_t> registry_read_dword(RegistryHive hive, std::string_view key,
                                                  std::string_view name) {
  auto v = registry_read(hive, key, name);
  if (!v) return std::unexpected(v.error());
  if (auto* n = std::get_if<std::uint32_t>(&*v)) return *n;
  return std::unexpected(
      failed(fmt::format("el valor «{}» de la clave «{}» no es un número", name, key)));
}

RegistryResult<void> registry_write(RegistryHive hive, std::string_view key, std::string_view name,
                                    const RegistryValue& value) {
  auto names = key_names(key);
  if (!names) return std::unexpected(names.error());
  return change_hive(hive, [&](Key& root) -> RegistryResult<void> {
    // Missing parent keys are created along the way. An existing value is replaced whole, so its
    // type may change, while its name keeps the spelling it was first stored with.
    Key& k = make_key(root, *names);
    auto v = find_value(k, name);
    if (v != k.values.end())
      v->second = value;
    else
      k.values.emplace_back(std::string(name), value);
    return {};
  });
}

RegistryResult<void> registry_create_key(RegistryHive hive, std::string_view key) {
  auto names = key_names(key);
  if (!names) return std::unexpected(names.error());
  return change_hive(hive, [&](Key& root) -> RegistryResult<void> {
    // For a key that already exists this changes nothing in the tree, yet the call succeeds and
    // the hive is rewritten.
    make_key(root, *names);
    return {};
  });
}

RegistryResult<void> registry_delete_value(RegistryHive hive, std::string_view key,
                                           std::string_view name) {
  auto names = key_names(key);
  if (!names) return std::unexpected(names.error());
  return change_hive(hive, [&](Key& root) -> RegistryResult<void> {
    Key* k = find_key(root, *names);
    if (k == nullptr) return std::unexpected(no_key(key));
    auto v = find_value(*k, name);
    if (v == k->values.end())
      return std::unexpected(
          not_found(fmt::format("no existe el valor «{}» en la clave «{}»", name, key)));
    k->values.erase(v);
    return {};
  });
}

RegistryResult<void> registry_delete_tree(RegistryHive hive, std::string_view key) {
  auto names = key_names(key);
  if (!names) return std::unexpected(names.error());
  return change_hive(hive, [&](Key& root) -> RegistryResult<void> {
    // key_names never returns an empty list, so end() - 1 is valid. For "A\B" the parent is "A";
    // for "A" the list is empty and the parent is the root.
    std::vector<std::string> parent_names(names->begin(), names->end() - 1);
    Key* parent = find_key(root, parent_names);
    if (parent == nullptr || child(*parent, names->back()) == nullptr)
      return std::unexpected(no_key(key));
    // Erasing the node from its parent's vector destroys the whole subtree with it.
    std::erase_if(parent->children, [&](const Key& c) { return same_name(c.name, names->back()); });
    return {};
  });
}

// Gives the direct children only, by name and not by path, in the order they have in the file.
RegistryResult<std::vector<std::string>> registry_subkeys(RegistryHive hive, std::string_view key) {
  auto names = key_names(key);
  if (!names) return std::unexpected(names.error());
  auto root = load(registry_hive_file(hive));
  if (!root) return std::unexpected(root.error());
  Key* k = find_key(*root, *names);
  if (k == nullptr) return std::unexpected(no_key(key));
  std::vector<std::string> out;
  for (const Key& c : k->children) out.push_back(c.name);
  return out;
}

RegistryResult<std::vector<std::string>> registry_value_names(RegistryHive hive,
                                                              std::string_view key) {
  auto names = key_names(key);
  if (!names) return std::unexpected(names.error());
  auto root = load(registry_hive_file(hive));
  if (!root) return std::unexpected(root.error());
  Key* k = find_key(*root, *names);
  if (k == nullptr) return std::unexpected(no_key(key));
  std::vector<std::string> out;
  // An unnamed value shows up here as an empty string.
  for (const auto& v : k->values) out.push_back(v.first);
  return out;
}

}  // namespace tarvix::os
