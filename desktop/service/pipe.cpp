/*
 * Carries text lines over a pipe and queues lines for one window. Reads gather pieces in the
 * connection's buffer until a whole line can be taken. The queue's two ends share one state under
 * a mutex: the sender adds lines and wakes the receiver, which takes them in order. Closing from
 * either end discards what is still queued.
 */
#include "desktop/service/pipe.hpp"

#include <array>
#include <cstdint>

namespace tarvix::desktop::service {

// The bytes must hold no line feed of their own, or the reader would see two messages.
std::expected<void, std::string> pipe_write_line(PipeConnection& pipe, std::string_view bytes) {
  std::string line;
  line.reserve(bytes.size() + 1);
  line.append(bytes);
  line.push_back('\n');
  std::lock_guard lock(pipe.write_lock_);
  return pipe.stream_.write_all(line);
}

std::expected<std::optional<std::string>, std::string> pipe_read_line(PipeConnection& pipe) {
  std::lock_guard lock(pipe.read_lock_);
  std::array<std::uint8_t, kReadPiece> piece{};
  for (;;) {
    // One read may bring several lines, so held ones are handed out before the stream is read
    // again.
    if (auto line = pipe.held_.take_line()) return line;
    if (pipe.held_.endless()) return std::unexpected(std::string(kEndlessLine));
    auto n = pipe.stream_.read_some(piece);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::optional<std::string>();
    pipe.held_.append(std::string_view(reinterpret_cast<const char*>(piece.data()), *n));
  }
}

std::expected<SharedPipe, std::string> open_agent_pipe() {
  auto stream = os::connect_pipe(kPipeName);
  if (!stream) return std::unexpected(stream.error());
  return std::make_shared<PipeConnection>(std::move(*stream));
}

bool WindowSender::send(std::string line) {
  if (!state_) return false;
  SharedPipe cut;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    // Both limits must hold: with 4096 lines waiting the next is refused, while one that brings
    // the bytes to exactly 4,194,304 still fits.
    if (state_->lines.size() < kWindowQueueLines &&
        state_->bytes + line.size() <= kWindowQueueBytes) {
      state_->bytes += line.size();
      state_->lines.push_back(std::move(line));
      state_->ready.notify_one();
      return true;
    }
    // A window this far behind has stopped reading: it is dropped, not waited for.
    state_->closed = true;
    state_->lines.clear();
    state_->bytes = 0;
    state_->ready.notify_all();
    cut = state_->pipe;
  }
  // Cancelled after the mutex is released, so the receiver is not held up meanwhile.
  if (cut) cut->cancel();
  return false;
}

void WindowSender::close() {
  if (!state_) return;
  SharedPipe cut;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) cut = state_->pipe;
    state_->closed = true;
    state_->lines.clear();
    state_->bytes = 0;
    state_->ready.notify_all();
  }
  if (cut) cut->cancel();
  // Makes a second close, or the destructor after it, do nothing.
  state_.reset();
}

namespace {

// The caller must hold the mutex.
std::optional<std::string> pop_line(window_lines_detail::State& s) {
  if (s.closed || s.lines.empty()) return std::nullopt;
  std::string line = std::move(s.lines.front());
  s.lines.pop_front();
  s.bytes -= line.size();
  return line;
}

}  // namespace

std::optional<std::string> WindowLineReceiver::next() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return state_->closed || !state_->lines.empty(); });
  return pop_line(*state_);
}

// None means either an empty queue or a closed channel.
std::optional<std::string> WindowLineReceiver::try_next() {
  std::lock_guard lock(state_->mutex);
  return pop_line(*state_);
}

void WindowLineReceiver::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->lines.clear();
  state_->bytes = 0;
}

std::pair<WindowSender, WindowLineReceiver> make_window_lines(SharedPipe pipe) {
  auto state = std::make_shared<window_lines_detail::State>();
  state->pipe = std::move(pipe);
  return {WindowSender(state), WindowLineReceiver(state)};
}

}  // namespace tarvix::desktop::service
