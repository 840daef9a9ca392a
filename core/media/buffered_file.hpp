// A file written through a buffer of a chosen size, with seeks for patching headers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tarvix::core {

class BufferedFile {
 public:
  // Creates the file (an existing one is emptied). Errors name the path and the system's reason.
  static std::expected<BufferedFile, std::string> create(const std::filesystem::path& path,
                                                         std::size_t buffer_size);
  BufferedFile(BufferedFile&& other) noexcept;
  BufferedFile& operator=(BufferedFile&& other) noexcept;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  // Closes without flushing what is still buffered (finish with flush when it matters).
  ~BufferedFile();

  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> write(std::string_view bytes) {
    return write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               bytes.size()));
  }
  std::expected<void, std::string> flush();
  // Flushes the buffer, then moves to `offset` from the start.
  std::expected<void, std::string> seek(std::uint64_t offset);
  std::expected<void, std::string> seek_end();
  // The position at which the next byte will land (buffered bytes counted).
  std::uint64_t position() const { return file_pos_ + buffer_.size(); }
  // Flushes the buffer and the file's data to the disk.
  std::expected<void, std::string> sync();
  std::expected<void, std::string> close();
  const std::filesystem::path& path() const { return path_; }

 private:
  BufferedFile(int fd, std::filesystem::path path, std::size_t buffer_size);
  std::string failure(const char* what, int err) const;
  std::expected<void, std::string> write_all(const std::uint8_t* data, std::size_t size);

  int fd_ = -1;
  std::filesystem::path path_;
  std::size_t capacity_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t file_pos_ = 0;
};

}  // namespace tarvix::core
