// The owner's side of a link in tests: a channel the link posts its events into.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/net/link.hpp"
#include "core/net/runtime.hpp"

namespace tarvix::testing {

class LinkChannel {
 public:
  struct Received {
    core::LinkEvent event;
    core::LinkClock::time_point at;  // on the link clock
  };

  // The sink for spawn_*_link; it refuses events once close() was called.
  core::LinkEventSink sink() {
    return [state = state_](core::LinkEvent e) {
      std::lock_guard lock(state->mutex);
      if (state->closed) return false;
      state->queue.push_back({std::move(e), core::LinkClock::now()});
      state->changed.notify_all();
      return true;
    };
  }
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  std::optional<Received> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, limit, [&] { return !state_->queue.empty(); }))
      return std::nullopt;
    auto r = std::move(state_->queue.front());
    state_->queue.pop_front();
    return r;
  }
  std::size_t pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Received> queue;
    bool closed = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tarvix::testing
