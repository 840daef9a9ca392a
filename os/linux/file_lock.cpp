// flock on a file of its own: the kernel lets it go when the last descriptor closes, so a
// killed holder never leaves it held.
#include "os/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "os/process.hpp"

namespace tarvix::os {
namespace {

std::string open_failure(const std::filesystem::path& path, int error) {
  return fmt::format("no se puede abrir {}: {}", path.string(), system_error_text(error));
}

}  // namespace

std::expected<std::optional<FileLock>, std::string> FileLock::try_take(
    const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(open_failure(path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<FileLock>();
    return std::unexpected(open_failure(path, err));
  }
  return std::optional<FileLock>(FileLock(fd));
}

std::expected<bool, std::string> FileLock::held(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(open_failure(path, errno));
  }
  bool held = false;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return std::unexpected(open_failure(path, err));
    }
    held = true;
  }
  ::close(fd);  // our own shared lock, if taken, goes with the descriptor
  return held;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tarvix::os
