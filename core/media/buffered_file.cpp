/*
 * Gathers small writes in memory and passes them to a file descriptor in larger pieces. Every move
 * of the file position, sync and close flushes first, so bytes reach the file in the order they
 * were written. The object is the sole owner of the descriptor, and -1 marks it as closed or moved
 * from. The tracked position covers what the system has accepted, not what still waits in the
 * buffer.
 */
#include "core/media/buffered_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarvix::core {

std::expected<BufferedFile, std::string> BufferedFile::create(const std::filesystem::path& path,
                                                              std::size_t buffer_size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return std::unexpected(
        fmt::format("no se puede crear {}: {}", path.string(), std::strerror(errno)));
  return BufferedFile(fd, path, buffer_size);
}

// A size of 0 becomes 1, so the capacity is never zero.
BufferedFile::BufferedFile(int fd, std::filesystem::path path, std::size_t buffer_size)
    : fd_(fd), path_(std::move(path)), capacity_(buffer_size == 0 ? 1 : buffer_size) {
  buffer_.reserve(capacity_);
}

// The source is left with -1, so its destructor does not close the descriptor now owned here.
BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      capacity_(other.capacity_),
      buffer_(std::move(other.buffer_)),
      file_pos_(other.file_pos_) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    capacity_ = other.capacity_;
    buffer_ = std::move(other.buffer_);
    file_pos_ = other.file_pos_;
  }
  return *this;
}

// Buffered bytes are not written here, as a destructor could not report the failure; call close()
// first to keep them.
BufferedFile::~BufferedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string BufferedFile::failure(const char* what, int err) const {
  return fmt::format("no se puede {} {}: {}", what, path_.string(), std::strerror(err));
}

// A write may take fewer bytes than asked, so the loop goes on from where it stopped. An
// interrupted call is repeated unchanged, and after an error the position still counts the bytes
// already accepted.
std::expected<void, std::string> BufferedFile::write_all(const std::uint8_t* data,
                                                         std::size_t size) {
  if (fd_ < 0) return std::unexpected(failure("escribir", EBADF));
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("escribir", errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    file_pos_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, std::string> BufferedFile::write(std::span<const std::uint8_t> bytes) {
  // With a capacity of 8 and 6 bytes waiting, 3 more force a flush and are then buffered, while 8
  // more go straight to the file after the flush. Flushing first keeps the order.
  if (buffer_.size() + bytes.size() > capacity_) {
    if (auto r = flush(); !r) return r;
    if (bytes.size() >= capacity_) return write_all(bytes.data(), bytes.size());
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

std::expected<void, std::string> BufferedFile::flush() {
  if (buffer_.empty()) return {};
  auto r = write_all(buffer_.data(), buffer_.size());
  // What was not written is dropped, so a failed flush cannot write the same bytes twice later.
  buffer_.clear();
  return r;
}

std::expected<void, std::string> BufferedFile::seek(std::uint64_t offset) {
  // Waiting bytes belong at the old position and must go out before the move.
  if (auto r = flush(); !r) return r;
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
    return std::unexpected(failure("mover en", errno));
  file_pos_ = offset;
  return {};
}

std::expected<void, std::string> BufferedFile::seek_end() {
  if (auto r = flush(); !r) return r;
  off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return std::unexpected(failure("mover en", errno));
  file_pos_ = static_cast<std::uint64_t>(end);
  return {};
}

std::expected<void, std::string> BufferedFile::sync() {
  // fsync covers only what the system already holds, so the buffer is emptied first.
  if (auto r = flush(); !r) return r;
  if (::fsync(fd_) != 0) return std::unexpected(failure("guardar en disco", errno));
  return {};
}

// The descriptor is closed even when the flush fails, and the flush error is the one returned. A
// second call finds an empty buffer and no descriptor, and succeeds.
std::expected<void, std::string> BufferedFile::close() {
  auto r = flush();
  if (fd_ >= 0) {
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && r) return std::unexpected(failure("cerrar", errno));
  }
  return r;
}

}  // namespace tarvix::core
