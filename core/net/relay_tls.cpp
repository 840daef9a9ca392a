/*
 * Carries outgoing buffers from the owner to the link task and cuts the received stream into
 * messages. put and handle_dropped change the queue under its mutex and then wake the task, which
 * finds out why through take and abandoned.
 */
#include "core/net/relay_tls.hpp"

namespace tarvix::core {

void RelayTlsQueue::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

void RelayTlsQueue::wake() {
  // The waker is copied under the lock and called without it, so it may use the queue itself
  // without deadlock.
  std::function<void()> w;
  {
    std::lock_guard lock(mutex_);
    w = waker_;
  }
  if (w) w();
}

void RelayTlsQueue::put(proto::Bytes bytes) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    items_.push_back(std::move(bytes));
  }
  wake();
}

std::optional<proto::Bytes> RelayTlsQueue::take() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  auto b = std::move(items_.front());
  items_.pop_front();
  return b;
}

bool RelayTlsQueue::abandoned() {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

void RelayTlsQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  items_.clear();
  waker_ = nullptr;
}

void RelayTlsQueue::handle_dropped() {
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
  }
  wake();
}

RelayTlsHandle::RelayTlsHandle(std::shared_ptr<RelayTlsQueue> queue)
    : token_(std::make_shared<Token>()) {
  // Each Token reports its own end as the drop of all handles, so a queue gets one handle built
  // here and the rest are copies.
  token_->queue = std::move(queue);
}

std::optional<std::size_t> relay_frame_length(proto::ByteView front) {
  if (front.size() < 4) return std::nullopt;
  std::size_t n = (std::size_t{front[2]} << 8) | front[3];
  // ChannelData of length 5 is padded to 8 and takes 12 bytes.
  if ((front[0] & 0xC0) == 0x40) return 4 + ((n + 3) & ~std::size_t{3});
  return 20 + n;
}

std::optional<proto::Bytes> RelayFrameBuffer::next_frame() {
  auto len = relay_frame_length(bytes_);
  if (!len || bytes_.size() < *len) return std::nullopt;
  proto::Bytes frame(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(*len));
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(*len));
  return frame;
}

}  // namespace tarvix::core
