#include "tests/support/api_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace tarvix::testing {
namespace {

std::string program(const std::string& name) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    auto beside =
        std::filesystem::path(std::string(self, static_cast<std::size_t>(n))).parent_path() / name;
    if (std::filesystem::exists(beside)) return beside.string();
  }
  if (const char* build = std::getenv("TARVIX_BUILD_DIR"))
    return (std::filesystem::path(build) / "tests" / name).string();
  throw std::runtime_error(name + " no encontrado");
}

}  // namespace

ApiTestServer::ApiTestServer(Options options) : scheme_(options.tls ? "https" : "http") {
  std::vector<std::string> argv{program("tarvix_apiserver"),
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
  Child::Options child_options;
  child_options.stderr_file = folder_ / "server.err";
  child_options.stdout_file = folder_ / "server.out";
  child_ = Child(argv, child_options);
  std::string ports;
  if (!wait_until(
          [&] { return !(ports = read_file(folder_ / "ports")).empty() || !child_.running(); },
          std::chrono::seconds(10)) ||
      ports.empty())
    throw std::runtime_error("tarvix_apiserver no arranca: " + read_file(folder_ / "server.err"));
  std::istringstream in(ports);
  int port = 0, control = 0;
  in >> port >> control;
  port_ = static_cast<std::uint16_t>(port);
  control_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(control));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(control_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("no se puede abrir el canal de control");
}

ApiTestServer::~ApiTestServer() {
  if (control_ >= 0) ::close(control_);
  child_.stop();
}

std::string ApiTestServer::url(const std::string& host) const {
  return fmt::format("{}://{}:{}", scheme_, host, port_);
}

nlohmann::json ApiTestServer::command(const nlohmann::json& command) {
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
