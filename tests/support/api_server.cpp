/*
 * Runs the API server as a child process and talks to it over a separate control socket. The
 * constructor turns the options into arguments, and start_served gives back the child, its port
 * and the connected control socket. Commands then travel as JSON lines, one answer line for each.
 */
#include "tests/support/api_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace tarvix::testing {

ApiTestServer::ApiTestServer(Options options) : scheme_(options.tls ? "https" : "http") {
  // The ports file must be named "ports" inside folder_, because start_served waits for that very
  // path.
  std::vector<std::string> argv{test_program("tarvix_apiserver"),
                                "--listen",
                                options.listen,
                                "--port",
                                std::to_string(options.port),
                                "--ports-file",
                                (folder_ / "ports").string(),
                                "--email",
                                options.email,
                                "--password",
                                options.password,
                                "--totp-secret",
                                options.totp_secret};
  if (options.totp_enabled) argv.push_back("--totp-enabled");
  if (options.tls) {
    const auto& certs = options.certificates ? *options.certificates : trusted_test_certificates();
    argv.insert(argv.end(),
                {"--cert", certs.server_cert.string(), "--key", certs.server_key.string()});
  }
  for (const auto& p : options.passes) argv.insert(argv.end(), {"--pass", p});
  for (const auto& h : options.hang_listen) argv.insert(argv.end(), {"--hang-listen", h});
  auto served = start_served(argv, folder_.path());
  child_ = std::move(served.child);
  port_ = served.port;
  // This object now owns the control socket, and its destructor closes it.
  control_ = served.control;
}

ApiTestServer::~ApiTestServer() {
  if (control_ >= 0) ::close(control_);
  child_.stop();
}

std::string ApiTestServer::url(const std::string& host) const {
  return fmt::format("{}://{}:{}", scheme_, host, port_);
}

// Calls must not overlap: pending_ and the socket have no lock, and answers are matched to
// commands by order alone.
nlohmann::json ApiTestServer::command(const nlohmann::json& command) {
  // dump() without indentation escapes line breaks inside strings, so the added newline is the
  // single end mark.
  std::string line = command.dump() + "\n";
  for (std::size_t sent = 0; sent < line.size();) {
    ssize_t w = ::send(control_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) throw std::runtime_error("canal de control cerrado");
    sent += static_cast<std::size_t>(w);
  }
  for (;;) {
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      auto answer = nlohmann::json::parse(pending_.substr(0, nl));
      // Bytes after the newline stay in pending_ for the next call, as one recv may bring more
      // than one line.
      pending_.erase(0, nl + 1);
      return answer;
    }
    char buf[65536];
    ssize_t n = ::recv(control_, buf, sizeof buf, 0);
    if (n <= 0) throw std::runtime_error("canal de control cerrado");
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

nlohmann::json ApiTestServer::requests() {
  return command({{"c", "requests"}})["requests"];
}

}  // namespace tarvix::testing
