// A VideoSink that records what the pipeline posts and can be closed like a dropped inbox.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "core/media/video_pipeline.hpp"

namespace tarvix::testing {

class RecordingSink final : public core::VideoSink {
 public:
  bool post(core::VideoMessage message) override {
    if (gone_.load()) return false;
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
    return true;
  }
  bool closed() const override { return gone_.load(); }
  void close() { gone_.store(true); }

  template <typename T>
  std::vector<T> all() {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    for (const auto& m : messages_)
      if (const T* t = std::get_if<T>(&m)) out.push_back(*t);
    return out;
  }
  template <typename T>
  std::vector<T> take() {
    auto out = all<T>();
    std::lock_guard lock(mutex_);
    std::erase_if(messages_,
                  [](const core::VideoMessage& m) { return std::holds_alternative<T>(m); });
    return out;
  }

 private:
  std::atomic<bool> gone_{false};
  std::mutex mutex_;
  std::vector<core::VideoMessage> messages_;
};

// VP9 frame header: frame marker, profile bits, show-existing flag, then the frame type
// (0 for a key frame).
inline bool vp9_is_key(const std::vector<std::uint8_t>& packet) {
  if (packet.empty()) return false;
  const std::uint8_t b = packet[0];
  return (b & 0xC0) == 0x80 && (b & 0x08) == 0 && (b & 0x04) == 0;
}

}  // namespace tarvix::testing
