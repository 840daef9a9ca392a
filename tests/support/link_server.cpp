/*
 * Runs the signalling server as a child process for tests and steers it over a control connection
 * that carries one JSON value per line. A reader thread sorts incoming lines into answers and
 * events, both guarded by one mutex and announced through one condition variable. Methods that
 * change the server go through checked, which sends a command, waits for its answer and throws on
 * a refusal. The waiting methods search the recorded events and leave them in place, so something
 * that happened before the call is found too.
 */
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
    // Without certificates of its own, a TLS server uses the shared trusted test pair.
    const auto& certs = options.certificates ? *options.certificates : trusted_test_certificates();
    argv.insert(argv.end(),
                {"--cert", certs.server_cert.string(), "--key", certs.server_key.string()});
  }
  for (const auto& t : options.tokens) argv.insert(argv.end(), {"--token", t});
  if (!options.server_seed_hex.empty())
    argv.insert(argv.end(), {"--server-seed", options.server_seed_hex});
  argv.insert(argv.end(), {"--server-kid", std::to_string(options.server_kid)});
  if (!options.turn_secret.empty()) argv.insert(argv.end(), {"--turn-secret", options.turn_secret});
  argv.insert(argv.end(), {"--turn-relay", options.turn_relay});
  for (const auto& h : options.hang_listen) argv.insert(argv.end(), {"--hang-listen", h});
  auto served = start_served(argv, folder_.path());
  child_ = std::move(served.child);
  port_ = served.port;
  control_ = served.control;
  // The reader has to run before the first command, since command waits for an answer that this
  // thread queues.
  reader_ = std::thread([this] { read_control(); });
  try {
    auto key = checked({{"c", "server_key"}});
    server_key_ = key.value("public_key", "");
    kid_ = key.value("kid", 1u);
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a thread that is still
    // joinable would terminate the process, so the clean-up is done here.
    close_down();
    throw;
  }
}

TestServer::~TestServer() {
  close_down();
}

void TestServer::close_down() {
  // The shutdown wakes the reader from its blocking read, so that the join below can finish. The
  // descriptor is closed after the join; otherwise its number could be reused while the reader
  // still reads from it.
  if (control_ >= 0) ::shutdown(control_, SHUT_RDWR);
  child_.stop();
  if (reader_.joinable()) reader_.join();
  if (control_ >= 0) ::close(control_);
  control_ = -1;
}

std::string TestServer::url(const std::string& host) const {
  return fmt::format("{}://{}:{}", scheme_, host, port_);
}

// Runs on the reader thread until the connection ends or a read fails. A read may stop in the
// middle of a line or bring several, so pending keeps the unfinished tail for the next round.
void TestServer::read_control() {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(control_, buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t at;
    while ((at = pending.find('\n')) != std::string::npos) {
      // With exceptions turned off, a malformed line gives a discarded value; a parse error thrown
      // on this thread would end the process.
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

// Answers carry no reference to their command: the oldest queued one is taken. Commands must
// therefore be issued one at a time, each waiting for its answer.
nlohmann::json TestServer::command(const nlohmann::json& c) {
  // dump escapes line breaks inside strings, so the newline added here is the only one and marks
  // the end of the command.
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
  // The predicate is tested before any waiting, so an event already recorded returns at once, and
  // the oldest match wins. match runs with mutex_ held and must not call events or another method
  // that takes the lock.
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

// Returns copies in order of arrival, so the caller can go through them without the lock while the
// reader adds more.
std::vector<nlohmann::json> TestServer::events(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  for (const auto& e : events_)
    if (e.value("e", "") == name) out.push_back(e);
  return out;
}

}  // namespace tarvix::testing

namespace tarvix::testing {

// Returns once the server has said "ok", so a setter built on this has been acknowledged by the
// time it returns.
nlohmann::json TestServer::checked(const nlohmann::json& c) {
  auto answer = command(c);
  if (answer.value("e", "") != "ok")
    throw std::runtime_error("el servidor rechaza " + c.dump() + ": " + answer.dump());
  return answer;
}

std::vector<proto::TrustedKey> TestServer::server_keys() const {
  auto keys = proto::server_keys({{kid_, server_key_}});
  if (!keys) throw std::runtime_error(keys.error());
  return *keys;
}

void TestServer::set_account(const std::string& token, std::uint64_t uid, const std::string& name,
                             const std::string& org, std::uint64_t oid) {
  checked({{"c", "account"},
           {"token", token},
           {"uid", uid},
           {"name", name},
           {"org", org},
           {"oid", oid}});
}

void TestServer::connect_rule(nlohmann::json rule) {
  // Set last, on the method's own copy, so a "c" in the caller's rule cannot turn it into another
  // command.
  rule["c"] = "connect_rule";
  checked(rule);
}

void TestServer::end_leg(std::uint64_t leg, const std::string& reason, const std::string& to) {
  checked({{"c", "end"}, {"leg", leg}, {"reason", reason}, {"to", to}});
}

void TestServer::add_enrolment_code(const std::string& code, std::uint64_t org_id,
                                    const std::string& org_name, const std::string& group) {
  checked({{"c", "enrolment_code"},
           {"code", code},
           {"org_id", org_id},
           {"org_name", org_name},
           {"group", group}});
}

// The same command as add_enrolment_code, with a reason under "refuse" in place of the
// organisation.
void TestServer::refuse_enrolment_code(const std::string& code, const std::string& reason) {
  checked({{"c", "enrolment_code"}, {"code", code}, {"refuse", reason}});
}

void TestServer::set_update(const std::string& channel, std::optional<std::string> manifest,
                            std::optional<std::string> path) {
  // An absent manifest or path is left out of the command instead of being sent as null or empty.
  nlohmann::json c{{"c", "update"}, {"channel", channel}};
  if (manifest) c["manifest"] = *manifest;
  if (path) c["path"] = *path;
  checked(c);
}

void TestServer::send_error(int id, const std::string& code, const std::string& message) {
  checked({{"c", "error"}, {"id", id}, {"code", code}, {"message", message}});
}

void TestServer::send_update_required(int id) {
  checked({{"c", "update_required"}, {"id", id}});
}

void TestServer::send_text(int id, const std::string& text) {
  checked({{"c", "send"}, {"id", id}, {"text", text}});
}

// Both overloads serialize the message and send it as plain text, so a test that needs text no
// message type can produce calls send_text directly.
void TestServer::send_message(int id, const proto::ServerToDevice& message) {
  send_text(id, proto::serialize_server_to_device(message));
}

void TestServer::send_message(int id, const proto::ServerToViewer& message) {
  send_text(id, proto::serialize_server_to_viewer(message));
}

void TestServer::drop(int id) {
  checked({{"c", "drop"}, {"id", id}});
}

void TestServer::set_next_device_number(std::uint32_t number) {
  checked({{"c", "number"}, {"tarvix_id", number}});
}

void TestServer::set_turn(const std::string& secret, const std::string& relay) {
  checked({{"c", "turn"}, {"secret", secret}, {"relay", relay}});
}

void TestServer::set_clock_offset(std::int64_t seconds) {
  checked({{"c", "clock"}, {"offset_s", seconds}});
}

void TestServer::set_versions(const std::string& latest, const std::string& min,
                              const std::string& download_url) {
  checked({{"c", "versions"},
           {"latest_version", latest},
           {"min_version", min},
           {"download_url", download_url}});
}

// Waits until the device has been welcomed at least once, then takes the last matching welcome,
// since a device that reconnects gets a new one. With welcomes on links 3 and 7 for the same
// number, the result is 7.
std::optional<int> TestServer::device_link(std::uint32_t number, std::chrono::milliseconds limit) {
  if (!wait_event(
          [&](const nlohmann::json& e) {
            return e.value("e", "") == "welcome" && e.value("tarvix_id", 0u) == number;
          },
          limit))
    return std::nullopt;
  std::optional<int> id;
  for (const auto& e : events("welcome"))
    if (e.value("tarvix_id", 0u) == number) id = e.value("id", 0);
  return id;
}

std::optional<nlohmann::json> TestServer::wait_nth(const std::string& name, std::size_t n,
                                                   std::chrono::milliseconds limit) {
  std::optional<nlohmann::json> found;
  wait_until(
      [&] {
        // events takes the mutex itself, so this repeats a whole query instead of waiting inside
        // wait_event's predicate. n counts from 1: with n = 2 and three events, all[1] is
        // returned; n = 0 finds nothing.
        auto all = events(name);
        if (all.size() >= n && n > 0) found = all[n - 1];
        return found.has_value();
      },
      limit);
  return found;
}

nlohmann::json TestServer::legs() {
  return checked({{"c", "legs"}})["legs"];
}

// Looks for a text the server reports as received, by its type t. An empty kind accepts any kind,
// and the result is the message body without the event around it.
std::optional<nlohmann::json> TestServer::wait_received(const std::string& t,
                                                        const std::string& kind,
                                                        std::chrono::milliseconds limit) {
  auto e = wait_event(
      [&](const nlohmann::json& j) {
        return j.value("e", "") == "text" && j.value("t", "") == t &&
               (kind.empty() || j.value("kind", "") == kind);
      },
      limit);
  if (!e) return std::nullopt;
  return (*e)["body"];
}

std::optional<nlohmann::json> TestServer::wait_sent(const std::string& t, int id,
                                                    std::chrono::milliseconds limit) {
  auto e = wait_event(
      [&](const nlohmann::json& j) {
        // An id of 0 stands for any link, so a test with a single link need not know its number.
        return j.value("e", "") == "sent" && j.value("t", "") == t &&
               (id == 0 || j.value("id", 0) == id);
      },
      limit);
  if (!e) return std::nullopt;
  // The event holds the sent message as a string, which needs a second parse; without a "text"
  // field the result is an empty object.
  return nlohmann::json::parse(e->value("text", "{}"));
}

}  // namespace tarvix::testing
