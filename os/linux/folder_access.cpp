/*
 * Restricts folders to root: one entry makes a single folder with mode 0700, the other takes over
 * an existing folder and what is below it. Both open the folder first, refusing a symbolic link as
 * its last component, and change owner and mode through that descriptor, so renaming the path
 * afterwards does not redirect the change. A failure comes back as text naming the path concerned;
 * the walk stops at the first one and does not undo earlier changes.
 */
#include "os/folder_access.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "os/process.hpp"

namespace tarvix::os {
namespace {

std::string failure(const std::filesystem::path& path, int error) {
  return fmt::format("{}: {}", path.string(), system_error_text(error));
}

// Closes its descriptor on each way out of a scope. A negative value is held but not closed, so
// the result of openat can be wrapped before it is checked.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The folder open as `fd` and everything in it; the folder is closed first, so nobody else can
// change what is in it while it is walked.
std::expected<void, std::string> close_tree(int fd, const std::filesystem::path& path) {
  if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 0700) != 0) return std::unexpected(failure(path, errno));
  // fdopendir takes over the descriptor it is given and closedir closes it, so the listing gets a
  // duplicate and fd stays the caller's, usable for the calls relative to it.
  int listing = ::dup(fd);
  if (listing < 0) return std::unexpected(failure(path, errno));
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    int err = errno;
    ::close(listing);
    return std::unexpected(failure(path, err));
  }
  std::expected<void, std::string> result;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto item = path / std::string(name);
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = std::unexpected(failure(item, errno));
      break;
    }
    // The link itself changes owner and its target is left alone. Linux does not use a link's own
    // permission bits, so there is no mode to set.
    if (S_ISLNK(st.st_mode)) {
      if (::fchownat(fd, entry->d_name, 0, 0, AT_SYMLINK_NOFOLLOW) != 0) {
        result = std::unexpected(failure(item, errno));
        break;
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // If the entry was replaced by a link or a file since fstatat, these flags make the open
      // fail instead of leading the walk elsewhere.
      Fd sub(::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) {
        result = std::unexpected(failure(item, errno));
        break;
      }
      if (auto r = close_tree(sub.get(), item); !r) {
        result = r;
        break;
      }
      continue;
    }
    // The owner keeps what it had; group and others lose everything, set-id bits included.
    if (::fchownat(fd, entry->d_name, 0, 0, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fchmodat(fd, entry->d_name, st.st_mode & 0700, 0) != 0) {
      result = std::unexpected(failure(item, errno));
      break;
    }
  }
  if (result && errno != 0) result = std::unexpected(failure(path, errno));
  ::closedir(dir);
  return result;
}

std::expected<int, std::string> open_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure(folder, errno));
  return fd;
}

}  // namespace

std::expected<void, std::string> make_administrators_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", folder.parent_path().string(), ec.message()));
  // A new folder is closed to others from its first moment. An existing one is accepted here, and
  // open_folder then rejects it if it is a link or not a directory; its contents keep their owners
  // and modes.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(failure(folder, errno));
  auto fd = open_folder(folder);
  if (!fd) return std::unexpected(fd.error());
  Fd held(*fd);
  if (::fchown(held.get(), 0, 0) != 0 || ::fchmod(held.get(), 0700) != 0)
    return std::unexpected(failure(folder, errno));
  return {};
}

std::expected<void, std::string> close_to_administrators(const std::filesystem::path& folder) {
  auto fd = open_folder(folder);
  if (!fd) return std::unexpected(fd.error());
  Fd held(*fd);
  return close_tree(held.get(), folder);
}

}  // namespace tarvix::os
