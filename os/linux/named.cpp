// A named object is one POSIX shared-memory object (/dev/shm) named after the machine folder
// and the name. Its rights are the file's: mode 0600, owned by the creating account, and an
// object that belongs to another account (or that others may use) is never taken as ours. An
// event is two words in such an object: its state, waited on and woken with a shared futex,
// and its reset kind.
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

#include "os/known_folders.hpp"

namespace tarvix::os {
namespace {

std::string machine_namespace() {
  const std::string base = program_data().string();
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

namespace {

// Only this account (root for the service) and root may hold an object: one made by anybody
// else, or open to anybody else, is not ours, whoever made it first under our name.
bool ours(const struct stat& st) {
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & 077) == 0;
}

}  // namespace

std::expected<SharedMemory, std::string> SharedMemory::map(int fd, std::string_view name,
                                                           std::size_t size, const char* verb) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int e = errno;
  close(fd);
  if (p == MAP_FAILED)
    return std::unexpected(fmt::format("no se puede {} {}: {}", verb, name, std::strerror(e)));
  return SharedMemory(static_cast<std::uint8_t*>(p), size);
}

std::expected<SharedMemory, std::string> SharedMemory::create(std::string_view name,
                                                              std::size_t size) {
  std::string path = posix_object_name(name);
  auto failure = [&](int e) {
    return std::unexpected(fmt::format("no se puede crear {}: {}", name, std::strerror(e)));
  };
  int fd = -1;
  // Twice at most: an object squatted under our name by another account is removed once.
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST) return failure(errno);
    fd = shm_open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && ours(st)) break;
    if (fd >= 0) close(fd);
    fd = -1;
    shm_unlink(path.c_str());
  }
  if (fd < 0) return failure(EEXIST);
  struct stat st {};
  if (fstat(fd, &st) != 0 || (static_cast<std::size_t>(st.st_size) < size &&
                              ftruncate(fd, static_cast<off_t>(size)) != 0)) {
    int e = errno;
    close(fd);
    return failure(e);
  }
  return map(fd, name, size, "crear");
}

std::expected<SharedMemory, std::string> SharedMemory::open(std::string_view name,
                                                            std::size_t size) {
  std::string path = posix_object_name(name);
  int fd = shm_open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0)
    return std::unexpected(fmt::format("no se puede abrir {}: {}", name, std::strerror(errno)));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !ours(st)) {
    close(fd);
    return std::unexpected(fmt::format("no se puede abrir {}: no es del servicio", name));
  }
  if (static_cast<std::size_t>(st.st_size) < size) {
    close(fd);
    return std::unexpected(fmt::format("no se puede abrir {}: tamaño distinto", name));
  }
  return map(fd, name, size, "abrir");
}

void SharedMemory::remove(std::string_view name) {
  shm_unlink(posix_object_name(name).c_str());
}

namespace {
// Word 0: signalled (1) or not (0); word 1: the reset kind.
constexpr std::size_t kEventSize = 2 * sizeof(std::uint32_t);

long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* limit) {
  // The word is shared between processes, so the private futex variants do not apply.
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, limit, nullptr, 0);
}
}  // namespace

std::expected<NamedEvent, std::string> NamedEvent::create(std::string_view name, EventReset reset) {
  auto m = SharedMemory::create(name, kEventSize);
  if (!m) return std::unexpected(m.error());
  NamedEvent event(std::move(*m));
  event.word()[1].store(static_cast<std::uint32_t>(reset), std::memory_order_release);
  return event;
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

bool NamedEvent::manual() const {
  return word()[1].load(std::memory_order_acquire) ==
         static_cast<std::uint32_t>(EventReset::Manual);
}

void NamedEvent::reset() {
  word()->store(0, std::memory_order_release);
}

std::expected<void, std::string> NamedEvent::set() {
  word()->store(1, std::memory_order_release);
  if (futex(word(), FUTEX_WAKE, manual() ? INT32_MAX : 1, nullptr) < 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

bool NamedEvent::wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint32_t one = 1;
    if (manual() ? word()->load(std::memory_order_acquire) == 1
                 : word()->compare_exchange_strong(one, 0, std::memory_order_acq_rel))
      return true;
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return false;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    futex(word(), FUTEX_WAIT, 0, &ts);
  }
}

}  // namespace tarvix::os
