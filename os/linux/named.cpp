#include "os/named.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tarvix::os {
namespace {

std::string machine_namespace() {
  const char* folder = std::getenv("ProgramData");
  std::string base = (folder != nullptr && *folder != '\0') ? folder : "/var/lib";
  // FNV-1a keeps the name short and stable for one folder.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : base) h = (h ^ c) * 0x100000001b3ULL;
  return fmt::format("{:016x}", h);
}

}  // namespace

std::string posix_object_name(std::string_view name) {
  std::string clean;
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_';
    clean.push_back(plain ? c : '_');
  }
  return fmt::format("/tarvix.{}.{}", machine_namespace(), clean);
}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SharedMemory::~SharedMemory() {
  if (data_ != nullptr) munmap(data_, size_);
}

std::expected<SharedMemory, std::string> SharedMemory::create(std::string_view name,
                                                              std::size_t size) {
  std::string path = posix_object_name(name);
  int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(fmt::format("no se puede crear {}: {}", name, std::strerror(errno)));
  struct stat st {};
  if (fstat(fd, &st) != 0 || (static_cast<std::size_t>(st.st_size) < size &&
                              ftruncate(fd, static_cast<off_t>(size)) != 0)) {
    int e = errno;
    close(fd);
    return std::unexpected(fmt::format("no se puede crear {}: {}", name, std::strerror(e)));
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int e = errno;
  close(fd);
  if (p == MAP_FAILED)
    return std::unexpected(fmt::format("no se puede crear {}: {}", name, std::strerror(e)));
  return SharedMemory(static_cast<std::uint8_t*>(p), size);
}

std::expected<SharedMemory, std::string> SharedMemory::open(std::string_view name,
                                                            std::size_t size) {
  std::string path = posix_object_name(name);
  int fd = shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0)
    return std::unexpected(fmt::format("no se puede abrir {}: {}", name, std::strerror(errno)));
  struct stat st {};
  if (fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < size) {
    close(fd);
    return std::unexpected(fmt::format("no se puede abrir {}: tamaño distinto", name));
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int e = errno;
  close(fd);
  if (p == MAP_FAILED)
    return std::unexpected(fmt::format("no se puede abrir {}: {}", name, std::strerror(e)));
  return SharedMemory(static_cast<std::uint8_t*>(p), size);
}

void SharedMemory::remove(std::string_view name) {
  shm_unlink(posix_object_name(name).c_str());
}

namespace {
constexpr std::size_t kEventSize = sizeof(std::uint32_t);

long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* limit) {
  // The word is shared between processes, so the private futex variants do not apply.
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, limit, nullptr, 0);
}
}  // namespace

std::expected<NamedEvent, std::string> NamedEvent::create(std::string_view name) {
  auto m = SharedMemory::create(name, kEventSize);
  if (!m) return std::unexpected(m.error());
  return NamedEvent(std::move(*m));
}

std::expected<NamedEvent, std::string> NamedEvent::open(std::string_view name) {
  auto m = SharedMemory::open(name, kEventSize);
  if (!m) return std::unexpected(m.error());
  return NamedEvent(std::move(*m));
}

void NamedEvent::remove(std::string_view name) {
  SharedMemory::remove(name);
}

std::atomic<std::uint32_t>* NamedEvent::word() const {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return reinterpret_cast<std::atomic<std::uint32_t>*>(memory_.data());
}

std::expected<void, std::string> NamedEvent::set() {
  word()->store(1, std::memory_order_release);
  if (futex(word(), FUTEX_WAKE, 1, nullptr) < 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

bool NamedEvent::wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint32_t one = 1;
    if (word()->compare_exchange_strong(one, 0, std::memory_order_acq_rel)) return true;
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return false;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    futex(word(), FUTEX_WAIT, 0, &ts);
  }
}

}  // namespace tarvix::os
