// Named machine-wide objects shared between processes: shared memory and an auto-reset event.
//
// A name such as "Global\TarvixTeclas" is mapped to one POSIX shared-memory object. Names live
// in the namespace of the machine folder (ProgramData, /var/lib when unset), so a test that sets
// ProgramData to a folder of its own gets objects that no other run sees.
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
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A named auto-reset event, initially not signalled: `set` wakes one waiter (or the next one
// to wait) and the wake-up resets it.
class NamedEvent {
 public:
  static std::expected<NamedEvent, std::string> create(std::string_view name);
  static std::expected<NamedEvent, std::string> open(std::string_view name);
  static void remove(std::string_view name);

  // Signals the event.
  std::expected<void, std::string> set();
  // Waits up to `limit` for the event; true when it was signalled (and is now reset).
  bool wait(std::chrono::milliseconds limit);

 private:
  explicit NamedEvent(SharedMemory memory) : memory_(std::move(memory)) {}
  std::atomic<std::uint32_t>* word() const;
  SharedMemory memory_;
};

}  // namespace tarvix::os
