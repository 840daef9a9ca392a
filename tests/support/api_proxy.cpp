/*
 * Listens on a loopback port and gives each accepted connection a worker thread, which reads the
 * request head, then either answers with an error or connects to the named host and copies bytes
 * both ways. The acceptor and the workers share the target list, the open sockets and the stop
 * flag, with the mutex guarding both lists. Workers return without closing their sockets, so
 * descriptor numbers are not reused until the destructor has joined the threads and closes them.
 */
#include "tests/support/api_proxy.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace tarvix::testing {
namespace {

// One send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
// an error return, where SIGPIPE would end the test process.
bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

int connect_to(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  // Keeps the first address that connects; resetting fd after a failure makes an exhausted list
  // return -1.
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  return fd;
}

}  // namespace

ConnectProxy::ConnectProxy(std::set<std::string> refuse_hosts) : refuse_(std::move(refuse_hosts)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero, so the kernel picks a free one and getsockname reads it back.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("el proxy de prueba no puede escuchar");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
  // The order matters: once the acceptor is joined, workers_ can no longer grow, and shutting the
  // sockets down then wakes workers blocked on them, so that the joins return.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  ::close(listener_);
  for (int fd : open_) ::close(fd);
}

std::string ConnectProxy::url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void ConnectProxy::accept_loop() {
  for (;;) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0 || stopping_) {
      if (client >= 0) ::close(client);
      return;
    }
    std::lock_guard lock(mutex_);
    open_.push_back(client);
    workers_.emplace_back([this, client] { serve(client); });
  }
}

void ConnectProxy::serve(int client) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0 || head.size() > 65536) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // "CONNECT host:port HTTP/1.1"
  auto line = head.substr(0, head.find("\r\n"));
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  if (line.substr(0, sp1) != "CONNECT" || sp2 == std::string::npos) {
    const char* no = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
    send_all(client, no, std::strlen(no));
    return;
  }
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The last colon splits host from port: "[::1]:443" gives "[::1]" and "443", and the brackets
  // come off below.
  auto colon = target.rfind(':');
  std::string host = target.substr(0, colon), port = target.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  {
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
  }
  if (refuse_.contains(host)) {
    const char* no = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(client, no, std::strlen(no));
    return;
  }
  int server = connect_to(host, port);
  if (server < 0) {
    const char* no = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(client, no, std::strlen(no));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    open_.push_back(server);
  }
  const char* yes = "HTTP/1.1 200 Connection established\r\n\r\n";
  send_all(client, yes, std::strlen(yes));
  // Bytes received past the blank line already belong to the tunnel and would be lost if not
  // forwarded here.
  std::string rest = head.substr(head.find("\r\n\r\n") + 4);
  if (!rest.empty()) send_all(server, rest.data(), rest.size());
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  while (!stopping_) {
    // The 200 ms limit lets an idle tunnel look at stopping_ again.
    if (::poll(fds, 2, 200) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // Index 1 - i is the opposite socket; the end of either side ends both directions.
      if (n <= 0 || !send_all(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) {
        ::shutdown(fds[1 - i].fd, SHUT_RDWR);
        return;
      }
    }
  }
}

}  // namespace tarvix::testing
