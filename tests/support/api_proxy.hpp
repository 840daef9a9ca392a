// A small HTTP CONNECT proxy for tests: tunnels to any target except the hosts it is told to
// refuse (answered 403), and remembers every target it was asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarvix::testing {

class ConnectProxy {
 public:
  explicit ConnectProxy(std::set<std::string> refuse_hosts = {});
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  // The "host:port" targets of the CONNECT requests so far, refused ones included.
  std::vector<std::string> targets() const;

 private:
  void accept_loop();
  void serve(int client);

  std::set<std::string> refuse_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<int> open_;  // sockets to shut down on destruction
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tarvix::testing
