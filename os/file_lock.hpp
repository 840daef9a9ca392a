// A lock held by a live process on a file: taken without waiting, held while the object lives,
// and let go by the system when the process ends however it ends. Others ask whether it is held.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tarvix::os {

class FileLock {
 public:
  // The lock, or none when another process holds it; a text when the file cannot be opened.
  static std::expected<std::optional<FileLock>, std::string> try_take(
      const std::filesystem::path& path);
  // Whether a live process holds the lock now (a missing file: nobody).
  static std::expected<bool, std::string> held(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tarvix::os
