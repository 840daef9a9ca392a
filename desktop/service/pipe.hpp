// One connected end of the pipe between the agent and a window, shared by the threads that use
// it: one lock per direction, so that a read and a write may be under way at the same time and
// the lines of two writers never interleave. And the line channel from the agent's loop to one
// window's writer, bounded so that a window that stops reading cannot grow the agent.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/service/pipe_lines.hpp"
#include "os/local_pipe.hpp"

namespace tarvix::desktop::service {

class PipeConnection {
 public:
  explicit PipeConnection(os::PipeStream stream) : stream_(std::move(stream)) {}
  const os::PipePeer& peer() const { return stream_.peer(); }
  // Ends this end's pending and later reads and writes, also another thread's.
  void cancel() { stream_.cancel(); }

 private:
  friend std::expected<void, std::string> pipe_write_line(PipeConnection&, std::string_view);
  friend std::expected<std::optional<std::string>, std::string> pipe_read_line(PipeConnection&);
  os::PipeStream stream_;
  std::mutex write_lock_;
  std::mutex read_lock_;
  LineBuffer held_;
};

using SharedPipe = std::shared_ptr<PipeConnection>;

// The bytes of one message and its line end, all of them, under the write lock.
std::expected<void, std::string> pipe_write_line(PipeConnection& pipe, std::string_view bytes);
// The next line without its end; none at the end of the stream (bytes after the last line end
// are dropped); "una línea sin fin" when more than 262,144 bytes come without a line end.
std::expected<std::optional<std::string>, std::string> pipe_read_line(PipeConnection& pipe);

// The agent's end, as a window opens it; refused unless root serves it.
std::expected<SharedPipe, std::string> open_agent_pipe();

// What one window's line channel may hold before the window counts as gone.
inline constexpr std::size_t kWindowQueueLines = 4096;
inline constexpr std::size_t kWindowQueueBytes = 4 * 1024 * 1024;

namespace window_lines_detail {
struct State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> lines;
  std::size_t bytes = 0;
  bool closed = false;
  SharedPipe pipe;
};
}  // namespace window_lines_detail

// The agent's end of a window's channel: the agent holds one per connected window. Dropping it,
// or a line that does not fit, closes the channel and cuts the window's pipe, which ends both
// of its threads even while the writer is stuck on a window that does not read.
class WindowSender {
 public:
  explicit WindowSender(std::shared_ptr<window_lines_detail::State> state)
      : state_(std::move(state)) {}
  WindowSender(WindowSender&&) noexcept = default;
  WindowSender& operator=(WindowSender&&) noexcept = default;
  WindowSender(const WindowSender&) = delete;
  WindowSender& operator=(const WindowSender&) = delete;
  ~WindowSender() { close(); }

  // False when the window is gone, or was dropped now because its channel is full.
  bool send(std::string line);
  void close();

 private:
  std::shared_ptr<window_lines_detail::State> state_;
};

// The writer's end.
class WindowLineReceiver {
 public:
  explicit WindowLineReceiver(std::shared_ptr<window_lines_detail::State> state)
      : state_(std::move(state)) {}
  // The next line; none once the channel is closed.
  std::optional<std::string> next();
  // A line already waiting, without waiting for one.
  std::optional<std::string> try_next();
  // Closes the channel from the writer's side (later sends fail).
  void close();

 private:
  std::shared_ptr<window_lines_detail::State> state_;
};

// A window's channel, whose closing also cuts `pipe`.
std::pair<WindowSender, WindowLineReceiver> make_window_lines(SharedPipe pipe);

}  // namespace tarvix::desktop::service
