// A local pipe is a Unix-domain stream socket, named by the last part of the pipe's name, in a
// folder that root owns (/run/tarvix). Who is at the other end is the socket's SO_PEERCRED,
// which the kernel fills: the server closes a client that is neither root nor the allowed
// account before it reads or writes a byte; the client drops a server whose account is not
// root's. The first server holds an exclusive lock on "NAME.lock" beside the socket for its
// whole life, so a second server is refused instead of replacing the first one's socket.
// Cancelling an end is shutdown(2) of both directions, which ends another thread's pending read.
#include "os/local_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "os/process.hpp"

namespace tarvix::os {
namespace {

std::string failure(std::string_view what, std::string_view name, int err) {
  return fmt::format("no se puede {} el canal {}: {}", what, name, system_error_text(err));
}

std::optional<PipePeer> peer_of(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::nullopt;
  return PipePeer{static_cast<std::uint32_t>(cred.pid), cred.uid, cred.gid};
}

std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto text = path.string();
  if (text.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// The folder is made when missing; it must be root's and closed to everybody else's writes,
// or somebody else could put their own socket where the clients look.
std::expected<void, std::string> check_folder(const std::filesystem::path& folder,
                                              std::string_view name) {
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
    return std::unexpected(failure("crear", name, errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(failure("crear", name, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
    return std::unexpected(fmt::format(
        "no se puede crear el canal {}: la carpeta {} no es solo de root", name, folder.string()));
  return {};
}

}  // namespace

std::filesystem::path pipe_folder() {
  const char* folder = std::getenv("TARVIX_CANALES");
  if (folder != nullptr && *folder != '\0') return folder;
  return "/run/tarvix";
}

std::filesystem::path pipe_path(std::string_view name) {
  auto slash = name.find_last_of("\\/");
  std::string_view leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return pipe_folder() / std::string(leaf);
}

void remove_pipe(std::string_view name) {
  auto path = pipe_path(name);
  auto lock = path;
  lock += ".lock";
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::filesystem::remove(lock, ec);
  std::filesystem::remove(path.parent_path(), ec);  // fails, as meant, when something is left
}

// --- PipeStream ---------------------------------------------------------------------------

PipeStream::PipeStream(PipeStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), peer_(other.peer_) {}

PipeStream& PipeStream::operator=(PipeStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    peer_ = other.peer_;
  }
  return *this;
}

PipeStream::~PipeStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::string> PipeStream::read_some(std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // The other end going away mid-stream is the end of it, as a closed pipe is.
    if (errno == ECONNRESET) return 0;
    return std::unexpected(system_error_text(errno));
  }
}

std::expected<void, std::string> PipeStream::write_all(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(system_error_text(n < 0 ? errno : EPIPE));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void PipeStream::cancel() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// --- PipeServer ---------------------------------------------------------------------------

std::expected<PipeServer, std::string> PipeServer::create(std::string_view name) {
  auto path = pipe_path(name);
  auto addr = address_of(path);
  if (!addr) return std::unexpected(failure("crear", name, ENAMETOOLONG));
  if (auto folder = check_folder(path.parent_path(), name); !folder)
    return std::unexpected(folder.error());

  auto lock_path = path;
  lock_path += ".lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) return std::unexpected(failure("crear", name, errno));
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock);
    if (err == EWOULDBLOCK)
      return std::unexpected(
          fmt::format("no se puede crear el canal {}: ya lo tiene otro proceso", name));
    return std::unexpected(failure("crear", name, err));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    ::close(lock);
    return std::unexpected(failure("crear", name, err));
  }
  PipeServer server(fd, lock, path);
  // Whatever is left at the name is a dead server's: the lock says no live one has it.
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 16) != 0)
    return std::unexpected(failure("crear", name, errno));
  return server;
}

PipeServer::PipeServer(PipeServer&& other) noexcept
    : listener_(std::exchange(other.listener_, -1)),
      lock_(std::exchange(other.lock_, -1)),
      path_(std::move(other.path_)) {}

PipeServer& PipeServer::operator=(PipeServer&& other) noexcept {
  if (this != &other) {
    close_all();
    listener_ = std::exchange(other.listener_, -1);
    lock_ = std::exchange(other.lock_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

PipeServer::~PipeServer() {
  close_all();
}

void PipeServer::close_all() {
  if (listener_ >= 0) {
    ::unlink(path_.c_str());
    ::close(listener_);
  }
  if (lock_ >= 0) ::close(lock_);
  listener_ = lock_ = -1;
}

std::expected<std::optional<PipeStream>, std::string> PipeServer::accept(
    std::chrono::milliseconds limit, std::optional<std::uint32_t> allowed_uid) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() < 0) return std::optional<PipeStream>();
    pollfd p{listener_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(system_error_text(errno));
    if (r == 0) return std::optional<PipeStream>();
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return std::unexpected(system_error_text(errno));
    }
    auto peer = peer_of(fd);
    if (!peer || (peer->uid != 0 && peer->uid != allowed_uid)) {
      ::close(fd);
      continue;
    }
    return std::optional<PipeStream>(PipeStream(fd, *peer));
  }
}

// --- Client -------------------------------------------------------------------------------

std::expected<PipeStream, std::string> connect_pipe(std::string_view name) {
  auto path = pipe_path(name);
  auto addr = address_of(path);
  if (!addr) return std::unexpected(failure("abrir", name, ENAMETOOLONG));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(failure("abrir", name, errno));
  PipeStream stream(fd, {});
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return std::unexpected(failure("abrir", name, errno));
  auto peer = peer_of(fd);
  if (!peer) return std::unexpected(failure("abrir", name, errno));
  if (peer->uid != 0)
    return std::unexpected(
        fmt::format("el canal {} no es del servicio: lo tiene la cuenta {}", name, peer->uid));
  stream.peer_ = *peer;
  return stream;
}

}  // namespace tarvix::os
