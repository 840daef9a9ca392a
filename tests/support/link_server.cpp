#include "tests/support/link_server.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace tarvix::testing {

TestServer::TestServer(Options options) : scheme_(options.tls ? "wss" : "ws") {
  std::vector<std::string> argv{test_program("tarvix_server"), "--listen", options.listen,
                                "--ports-file", (folder_ / "ports").string()};
  if (options.tls) {
    const auto& certs = options.certificates ? *options.certificates : trusted_test_certificates();
    argv.insert(argv.end(),
                {"--cert", certs.server_cert.string(), "--key", certs.server_key.string()});
  }
  for (const auto& t : options.tokens) argv.insert(argv.end(), {"--token", t});
  for (const auto& h : options.hang_listen) argv.insert(argv.end(), {"--hang-listen", h});
  auto served = start_served(argv, folder_.path());
  child_ = std::move(served.child);
  port_ = served.port;
  control_ = served.control;
  reader_ = std::thread([this] { read_control(); });
}

TestServer::~TestServer() {
  if (control_ >= 0) ::shutdown(control_, SHUT_RDWR);
  child_.stop();
  if (reader_.joinable()) reader_.join();
  if (control_ >= 0) ::close(control_);
}

std::string TestServer::url(const std::string& host) const {
  return fmt::format("{}://{}:{}", scheme_, host, port_);
}

void TestServer::read_control() {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(control_, buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t at;
    while ((at = pending.find('\n')) != std::string::npos) {
      auto j = nlohmann::json::parse(pending.substr(0, at), nullptr, false);
      pending.erase(0, at + 1);
      std::lock_guard lock(mutex_);
      std::string e = j.is_object() ? j.value("e", "") : "";
      if (e == "ok" || e == "error")
        answers_.push_back(j);
      else
        events_.push_back(j);
      changed_.notify_all();
    }
  }
}

nlohmann::json TestServer::command(const nlohmann::json& c) {
  std::string line = c.dump() + "\n";
  if (::write(control_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("canal de control cerrado");
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !answers_.empty(); }))
    throw std::runtime_error("el servidor no contesta a la orden " + c.dump());
  auto a = answers_.front();
  answers_.pop_front();
  return a;
}

std::optional<nlohmann::json> TestServer::wait_event(
    const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<nlohmann::json> found;
  changed_.wait_for(lock, limit, [&] {
    for (const auto& e : events_)
      if (match(e)) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

std::optional<nlohmann::json> TestServer::wait_event(const std::string& name,
                                                     std::chrono::milliseconds limit) {
  return wait_event([&](const nlohmann::json& e) { return e.value("e", "") == name; }, limit);
}

std::vector<nlohmann::json> TestServer::events(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  for (const auto& e : events_)
    if (e.value("e", "") == name) out.push_back(e);
  return out;
}

}  // namespace tarvix::testing
