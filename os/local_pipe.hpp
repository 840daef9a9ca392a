// A local message pipe between the service's agent and the users' windows ("\\.\pipe\Tarvix"):
// a byte stream in both directions. Each end checks who the other is: the server lets in only
// root and the one account it is told (the signed-in user), and a client talks only to a server
// that root runs, so nobody can pose as the agent or reach it in another user's name.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvix::os {

// Who the other end is.
struct PipePeer {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// One connected end.
class PipeStream {
 public:
  PipeStream(PipeStream&& other) noexcept;
  PipeStream& operator=(PipeStream&& other) noexcept;
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;
  ~PipeStream();

  // Up to buffer.size() bytes; 0 at the end of the stream.
  std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> buffer);
  // Every byte, or a failure (the other end has gone).
  std::expected<void, std::string> write_all(std::string_view bytes);
  // Ends this end's reads and writes, also one that another thread is waiting in.
  void cancel();
  const PipePeer& peer() const { return peer_; }

 private:
  friend class PipeServer;
  friend std::expected<PipeStream, std::string> connect_pipe(std::string_view name);
  PipeStream(int fd, PipePeer peer) : fd_(fd), peer_(peer) {}
  int fd_ = -1;
  PipePeer peer_;
};

class PipeServer {
 public:
  // Only the first server of a name: while one has it, another is refused rather than let
  // squat on it. The folder of the pipes must be root's and closed to others' writes.
  static std::expected<PipeServer, std::string> create(std::string_view name);
  PipeServer(PipeServer&& other) noexcept;
  PipeServer& operator=(PipeServer&& other) noexcept;
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;
  ~PipeServer();

  // Waits up to `limit` for a client of root or of `allowed_uid`; any other client is closed
  // at once, unanswered. None when nobody came in time.
  std::expected<std::optional<PipeStream>, std::string> accept(
      std::chrono::milliseconds limit, std::optional<std::uint32_t> allowed_uid);

 private:
  PipeServer(int listener, int lock, std::filesystem::path path)
      : listener_(listener), lock_(lock), path_(std::move(path)) {}
  void close_all();
  int listener_ = -1;
  int lock_ = -1;
  std::filesystem::path path_;
};

// Connects to the pipe; a server that root does not run is refused.
std::expected<PipeStream, std::string> connect_pipe(std::string_view name);

// The folder of the machine's pipes: TARVIX_CANALES when set and not empty, else /run/tarvix.
std::filesystem::path pipe_folder();
// Where the pipe of a name lives: "\\.\pipe\Tarvix" is "Tarvix" in the folder.
std::filesystem::path pipe_path(std::string_view name);
// Removes what a pipe of that name leaves once no server runs (its socket and its lock), and
// the pipes' folder when nothing else is in it.
void remove_pipe(std::string_view name);

}  // namespace tarvix::os
