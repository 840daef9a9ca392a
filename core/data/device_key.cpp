#include "core/data/device_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/log.hpp"
#include "os/protect.hpp"
#include "os/random.hpp"
#include "proto/utf8.hpp"

namespace tarvix::core {
namespace {

namespace fs = std::filesystem;

enum class ReadFailure { Missing, Other };
struct ReadError {
  ReadFailure kind;
  std::string text;
};

std::expected<std::string, ReadError> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(
        ReadError{err == ENOENT ? ReadFailure::Missing : ReadFailure::Other, std::strerror(err)});
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(ReadError{ReadFailure::Other, std::strerror(err)});
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string as_text(const std::vector<std::uint8_t>& v) {
  return {v.begin(), v.end()};
}

std::expected<void, std::string> make_folder(const fs::path& folder) {
  std::error_code ec = make_private_folder(folder);
  if (ec)
    return std::unexpected(fmt::format("no se puede crear {}: {}", folder.string(), ec.message()));
  return {};
}

// Opens a new private temporary file beside the path under a random name that nobody else
// holds: not named by the process, so that two threads, or processes of two containers with
// one process number, never write into one file, and never through a link left in its place.
std::expected<std::pair<int, fs::path>, int> open_private_tmp(const fs::path& path) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::array<std::uint8_t, 8> id{};
    os::random_bytes(id);
    std::string name;
    for (auto b : id) name += fmt::format("{:02x}", b);
    fs::path tmp = path;
    tmp += fmt::format(".{}.tmp", name);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, tmp};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

// Writes the bytes to a private temporary file, flushed, and links it in only if no key file
// exists yet: a crash leaves either no key file or a whole one, and of two processes making
// a key at once exactly one wins.
std::expected<bool, std::string> create_if_absent(const fs::path& path, std::string_view bytes) {
  auto opened = open_private_tmp(path);
  if (!opened) return std::unexpected(std::string(std::strerror(opened.error())));
  auto [fd, tmp] = *opened;
  int err = ::fchmod(fd, 0600) == 0 ? write_all_bytes(fd, bytes) : errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::string(std::strerror(err)));
  }
  int linked = ::link(tmp.c_str(), path.c_str());
  err = linked == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return true;
  if (err == EEXIST) return false;
  return std::unexpected(std::string(std::strerror(err)));
}

std::expected<proto::DeviceKey, std::string> key_from_file(const fs::path& path,
                                                           const std::string& blob) {
  // An installed computer's key is sealed for the machine (the installer keeps the identity
  // that the window had); every other key for the account.
  auto seed = os::sealed_scope(blob) == os::ProtectScope::Machine
                  ? os::unprotect(blob, os::ProtectScope::Machine)
                  : dpapi_wrap(blob, Direction::Unprotect);
  if (!seed)
    return std::unexpected(
        fmt::format("la clave del equipo ({}) no se puede leer: {}", path.string(), seed.error()));
  if (seed->size() != 32)
    return std::unexpected(fmt::format("la clave del equipo ({}) está estropeada", path.string()));
  proto::Ed25519Seed s{};
  std::memcpy(s.data(), seed->data(), s.size());
  std::memset(seed->data(), 0, seed->size());
  proto::DeviceKey key(s);
  std::memset(s.data(), 0, s.size());
  return key;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> dpapi_wrap(std::string_view bytes,
                                                                 Direction direction) {
  return direction == Direction::Protect ? os::protect(bytes, os::ProtectScope::User)
                                         : os::unprotect(bytes, os::ProtectScope::User);
}

std::expected<proto::DeviceKey, std::string> load_device_key(const fs::path& folder) {
  fs::path path = folder / "equipo.key";
  auto blob = read_whole(path);
  if (!blob && blob.error().kind == ReadFailure::Missing) {
    proto::DeviceKey key = new_device_key();
    if (auto made = make_folder(folder); !made) return std::unexpected(made.error());
    auto sealed = dpapi_wrap(
        std::string_view(reinterpret_cast<const char*>(key.seed().data()), key.seed().size()),
        Direction::Protect);
    if (!sealed) return std::unexpected(sealed.error());
    auto created = create_if_absent(path, as_text(*sealed));
    if (!created)
      return std::unexpected(
          fmt::format("no se puede guardar la clave del equipo: {}", created.error()));
    if (*created) return key;
    blob = read_whole(path);  // another process made the key first: that one is the key
  }
  if (!blob)
    return std::unexpected(fmt::format("la clave del equipo ({}) no se puede leer: {}",
                                       path.string(), blob.error().text));
  return key_from_file(path, *blob);
}

std::expected<HeldDeviceKey, std::string> hold_device_key(const fs::path& folder) {
  auto key = load_device_key(folder);
  if (!key) return std::unexpected(key.error());
  auto hold = os::FileLock::try_take(folder / "equipo.key");
  if (!hold) return std::unexpected(hold.error());
  if (!*hold) return std::unexpected(std::string(kHostAlreadyRunning));
  return HeldDeviceKey{std::move(*key), std::move(**hold)};
}

bool device_key_held(const fs::path& folder) {
  auto held = os::FileLock::held(folder / "equipo.key");
  return held && *held;
}

std::expected<void, std::string> save_session_token(const fs::path& folder,
                                                    std::string_view token) {
  if (auto made = make_folder(folder); !made) return std::unexpected(made.error());
  auto sealed = dpapi_wrap(token, Direction::Protect);
  if (!sealed) return std::unexpected(sealed.error());
  // Replaced whole through a private temporary file: a crash or a full disk leaves the old
  // token or the new one, never a cut file; the token is never readable by others, not even
  // for a moment, whatever mode an older file had.
  return write_via_tmp(folder / "sesion.key", as_text(*sealed), 0600);
}

std::optional<std::string> load_session_token(const fs::path& folder) {
  auto blob = read_whole(folder / "sesion.key");
  if (!blob) return std::nullopt;
  auto token = dpapi_wrap(*blob, Direction::Unprotect);
  if (!token || token->empty()) return std::nullopt;
  std::string text = as_text(*token);
  if (!proto::is_valid_utf8(text)) return std::nullopt;
  return text;
}

void delete_session_token(const fs::path& folder) {
  std::error_code ec;
  fs::remove(folder / "sesion.key", ec);
}

proto::DeviceKey new_device_key() {
  proto::Ed25519Seed seed{};
  os::random_bytes(seed);
  proto::DeviceKey key(seed);
  proto::wipe(seed);
  return key;
}

std::string random_token() {
  std::array<std::uint8_t, 32> bytes{};
  os::random_bytes(bytes);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

}  // namespace tarvix::core
