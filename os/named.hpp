// Named machine-wide objects shared between processes: shared memory and an auto-reset event.
//
// A name such as "Global\TarvixTeclas" is mapped to one POSIX shared-memory object. Names live
// in the namespace of the machine folder (ProgramData, /var/lib when unset), so a test that sets
// ProgramData to a folder of its own gets objects that no other run sees.
//
// Rights: an object belongs to the account that created it (root for the service) and is open
// to that account and root only (mode 0600); another account can neither open it nor plant
// one under its name beforehand: create removes such an object and makes its own, and open
// refuses an object that another account owns or that others may use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tarvix::os {

// The POSIX object name that stands for a named object ("/tarvix.<namespace>.<name>").
std::string posix_object_name(std::string_view name);

// A mapping of named shared memory. The view stays valid as long as the object lives.
class SharedMemory {
 public:
  // Creates the object (or opens it when it exists) with `size` bytes, zero when new.
  static std::expected<SharedMemory, std::string> create(std::string_view name, std::size_t size);
  // Opens an existing object; fails when nobody created it.
  static std::expected<SharedMemory, std::string> open(std::string_view name, std::size_t size);
  // Removes the name (the creator does this when it goes away for good).
  static void remove(std::string_view name);

  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  SharedMemory(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Maps the open object and closes `fd`.
  static std::expected<SharedMemory, std::string> map(int fd, std::string_view name,
                                                      std::size_t size, const char* verb);
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A named event, initially not signalled. Auto-reset: `set` wakes one waiter (or the next one
// to wait) and the wake-up resets it. Manual reset: it stays signalled, waking every waiter,
// until `reset`. The kind is the creator's; an open takes it from the object.
enum class EventReset : std::uint32_t { Automatic = 0, Manual = 1 };

class NamedEvent {
 public:
  static std::expected<NamedEvent, std::string> create(std::string_view name,
                                                       EventReset reset = EventReset::Automatic);
  static std::expected<NamedEvent, std::string> open(std::string_view name);
  static void remove(std::string_view name);

  // Signals the event.
  std::expected<void, std::string> set();
  // Makes a manual-reset event not signalled again.
  void reset();
  // Waits up to `limit` for the event; true when it was signalled (an auto-reset one is then
  // reset).
  bool wait(std::chrono::milliseconds limit);

 private:
  explicit NamedEvent(SharedMemory memory) : memory_(std::move(memory)) {}
  std::atomic<std::uint32_t>* word() const;
  bool manual() const;
  SharedMemory memory_;
};

}  // namespace tarvix::os
