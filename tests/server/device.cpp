// The device link's own conversation: hello, challenge, prove (the device proof), welcome;
// enrolment codes; the update check.
#include "os/random.hpp"
#include "proto/base64.hpp"
#include "proto/crypto.hpp"
#include "proto/invitation.hpp"
#include "proto/signal.hpp"
#include "proto/signed.hpp"
#include "tests/server/server.hpp"

namespace tarvix::testserver {
namespace {

namespace to_device = proto::server_to_device;
namespace from_device = proto::device_to_server;

// Parse failure and a message of another type both give nullopt, so a handler makes one check and
// drops either without an answer.
template <class Message>
std::optional<Message> read_as(std::string_view text) {
  auto read = proto::deserialize_device_to_server(text);
  if (!read) return std::nullopt;
  if (auto* m = std::get_if<Message>(&*read)) return std::move(*m);
  return std::nullopt;
}

// The number a device key gets: the one it had before, else the next free one.
std::uint32_t number_for(Registry& registry, const std::string& public_key) {
  // A device that comes back with the same key keeps its number. With next_number at 500, the
  // first new key gets 500 and the second 501; the first one reconnecting gets 500 again and the
  // counter stays at 502.
  if (auto it = registry.numbers.find(public_key); it != registry.numbers.end()) return it->second;
  std::uint32_t n = registry.next_number++;
  registry.numbers[public_key] = n;
  return n;
}

// A missing key and a JSON null are the same here. A value that is not a string makes get throw,
// which Server::command turns into an "error" answer.
std::optional<std::string> text_field(const nlohmann::json& c, const char* key) {
  if (!c.contains(key) || c[key].is_null()) return std::nullopt;
  return c[key].get<std::string>();
}

}  // namespace

// The Server constructor calls this to fill the tables. The lambdas keep a reference to the
// server, so they must not outlive it. A handler runs from the link's read loop when the message's
// "t" matches its name, after the "text" event has gone out.
void add_device_messages(Server& server) {
  auto& table = server.device_handlers();
  table["hello"] = [&server](Connection& link, std::string_view text) {
    auto hello = read_as<from_device::Hello>(text);
    // With the device flow off, a hello gets no answer from here, which leaves the control channel
    // free to send its own with "send".
    if (!server.script().device_flow || !hello) return;
    // Looked at before hello_error: a version in this set gets silence even while an error is set
    // for hellos.
    if (server.registry().unanswered_versions.contains(hello->app_version)) {
      server.emit({{"e", "ignored"},
                   {"id", link.id},
                   {"t", "hello"},
                   {"why", "version " + hello->app_version}});
      return;
    }
    if (auto& e = server.registry().hello_error) {
      send_message(server, link, proto::ServerToDevice{to_device::Error{e->first, e->second}});
      return;
    }
    link.public_key = hello->public_key;
    link.name = hello->name;
    link.installed = hello->installed;
    // Each answered hello draws a new nonce; a signature over the nonce of an earlier hello on the
    // same link no longer verifies.
    std::vector<std::uint8_t> nonce(32);
    os::random_bytes(nonce);
    link.nonce = proto::base64url_encode(nonce);
    send_message(server, link, to_device::Challenge{link.nonce, unix_now()});
  };
  table["prove"] = [&server](Connection& link, std::string_view text) {
    auto prove = read_as<from_device::Prove>(text);
    if (!server.script().device_flow || !prove) return;
    auto key = proto::parse_public_key(link.public_key);
    // A prove with no hello before it finds the nonce empty and is refused like a wrong signature.
    // The test of key has to come before *key is read.
    if (link.nonce.empty() || !key ||
        !proto::verify_signed_text(*key, proto::device_proof_message(link.nonce, *key),
                                   prove->signature)) {
      server.emit({{"e", "bad_proof"}, {"id", link.id}});
      send_message(server, link,
                   proto::ServerToDevice{to_device::Error{"bad_proof", "prueba no válida"}});
      // Queued behind the error in the link's outbox, so the device gets the reason before the
      // close.
      link.send_close();
      return;
    }
    link.tarvix_id = number_for(server.registry(), link.public_key);
    // Set only after the proof; enroll and unenroll ignore a link without it.
    link.welcomed = true;
    to_device::Welcome welcome;
    welcome.tarvix_id = link.tarvix_id;
    welcome.ice = relay_credentials(server.config(), std::to_string(link.tarvix_id));
    welcome.latest_version = server.registry().latest_version;
    welcome.min_version = server.registry().min_version;
    welcome.download_url = server.registry().download_url;
    send_message(server, link, welcome);
    server.emit({{"e", "welcome"},
                 {"id", link.id},
                 {"public_key", link.public_key},
                 {"tarvix_id", link.tarvix_id}});
  };
  // A code registered by the control channel enrols the first device that presents it.
  table["enroll"] = [&server](Connection& link, std::string_view text) {
    auto enroll = read_as<from_device::Enroll>(text);
    if (!enroll || !link.welcomed) return;
    auto& codes = server.registry().codes;
    // Registered codes go through the same normalising before they are stored, so both spellings
    // meet at one key.
    std::string code = proto::normalise_code(enroll->code);
    auto it = codes.find(code);
    std::string refused;
    // The first reason that applies wins: unknown code, the refusal set by the test, then use by
    // another key. The key that already used the code passes again and gets a second Enrolled.
    if (it == codes.end())
      refused = "invalid_code";
    else if (!it->second.refuse.empty())
      refused = it->second.refuse;
    else if (!it->second.used_by.empty() && it->second.used_by != link.public_key)
      refused = "used_code";
    if (!refused.empty()) {
      send_message(server, link, to_device::EnrollRefused{refused});
      server.emit({{"e", "enroll_refused"}, {"id", link.id}, {"code", code}, {"reason", refused}});
      return;
    }
    auto& c = it->second;
    c.used_by = link.public_key;
    server.registry().enrolled[link.public_key] = c.org_id;
    send_message(server, link, to_device::Enrolled{c.org_id, c.org_name, c.group});
    server.emit({{"e", "enrolled"}, {"id", link.id}, {"code", code}, {"org_id", c.org_id}});
  };
  // The code's used_by is left as it was, so this device can enrol with it again while another
  // still gets "used_code".
  table["unenroll"] = [&server](Connection& link, std::string_view text) {
    if (!read_as<from_device::Unenroll>(text) || !link.welcomed) return;
    server.registry().enrolled.erase(link.public_key);
    send_message(server, link, to_device::Unenrolled{"device"});
    server.emit({{"e", "unenrolled"}, {"id", link.id}, {"reason", "device"}});
  };
  // Works without a welcome. The event goes out in either case; the device gets an answer only
  // while "update" has set one.
  table["check_update"] = [&server](Connection& link, std::string_view text) {
    auto check = read_as<from_device::CheckUpdate>(text);
    if (!check) return;
    server.emit({{"e", "check_update"}, {"id", link.id}, {"arch", check->arch}});
    if (auto& update = server.registry().update) send_message(server, link, *update);
  };
  table["invitation"] = [&server](Connection& link, std::string_view text) {
    if (auto invitation = read_as<from_device::Invitation>(text))
      server.emit({{"e", "invitation"}, {"id", link.id}, {"code", invitation->code}});
  };
  table["rolled_back"] = [&server](Connection& link, std::string_view text) {
    auto rolled = read_as<from_device::RolledBack>(text);
    if (!rolled) return;
    server.emit({{"e", "rolled_back"},
                 {"id", link.id},
                 {"version", rolled->version},
                 {"reason", rolled->reason}});
  };

  // run_command looks here first and copies the entries of the returned object into its "ok"
  // answer, so an empty object adds nothing. A std::exception thrown in a handler reaches the
  // control client as "error".
  auto& commands = server.commands();
  // {"code", "org_id", "org_name", "group", "refuse"}: the code's reason to refuse, when given.
  commands["enrolment_code"] = [&server](const nlohmann::json& c) {
    // Starts from a blank entry: registering a code again forgets who used it.
    Registry::Code code;
    code.org_id = c.value("org_id", std::uint64_t{1});
    code.org_name = c.value("org_name", "Soporte de prueba");
    code.group = c.value("group", "");
    code.refuse = c.value("refuse", "");
    server.registry().codes[proto::normalise_code(c.value("code", ""))] = code;
    return Json::object();
  };
  // The server's side ends an enrolment: "unenrolled" with the reason to the link.
  commands["unenrol"] = [&server](const nlohmann::json& c) {
    auto link = server.connection(c.value("id", 0));
    if (!link) throw CommandError("no hay enlace");
    server.registry().enrolled.erase(link->public_key);
    send_message(server, *link, to_device::Unenrolled{c.value("reason", "removed")});
    return Json::object();
  };
  // The answer to later update checks; {"answer": false}: none.
  commands["update"] = [&server](const nlohmann::json& c) {
    if (!c.value("answer", true)) {
      server.registry().update.reset();
      return Json::object();
    }
    server.registry().update = to_device::Update{c.value("channel", "stable"),
                                                 text_field(c, "manifest"), text_field(c, "path")};
    return Json::object();
  };
  // "error" to one link ({"id", "code", "message"}); without "id", every later hello gets it
  // ({"code": null} ends that).
  commands["error"] = [&server](const nlohmann::json& c) {
    auto code = text_field(c, "code");
    std::string message = c.value("message", "");
    if (!c.contains("id")) {
      if (code)
        server.registry().hello_error.emplace(*code, message);
      else
        server.registry().hello_error.reset();
      return Json::object();
    }
    auto link = server.connection(c.value("id", 0));
    if (!link) throw CommandError("no hay enlace");
    proto::server_to_device::Error error{code.value_or(""), message};
    send_message(server, *link, proto::ServerToDevice{error});
    return Json::object();
  };
  // The same addressing as "error": with "id" to that link, without it to later hellos.
  commands["update_required"] = [&server](const nlohmann::json& c) {
    nlohmann::json e = c;
    e["code"] = "update_required";
    if (!c.contains("message"))
      e["message"] = "esta versión ya no sirve: https://descargas.test/tarvix.exe";
    return server.commands().at("error")(e);
  };
  // {"path", "from"}: a GET of the path on the links' port serves that file.
  commands["file"] = [&server](const nlohmann::json& c) {
    // The key is compared with the whole request target, query included, and the file is read anew
    // at each download.
    server.registry().files[c.value("path", "")] = c.value("from", "");
    return Json::object();
  };
  // {"version", "answer"}: device hellos of that program version go unanswered (answer false)
  // or are answered again (answer true).
  commands["hellos"] = [&server](const nlohmann::json& c) {
    auto& versions = server.registry().unanswered_versions;
    if (c.value("answer", true))
      versions.erase(c.value("version", ""));
    else
      versions.insert(c.value("version", ""));
    return Json::object();
  };
  // {"public_key", "tarvix_id"}: that key's number; without a key, the next new key's.
  commands["number"] = [&server](const nlohmann::json& c) {
    // Takes effect at the key's next prove; a link already welcomed keeps the number it has.
    auto n = c.value("tarvix_id", std::uint32_t{0});
    if (auto key = text_field(c, "public_key"))
      server.registry().numbers[*key] = n;
    else
      server.registry().next_number = n;
    return Json::object();
  };
}

}  // namespace tarvix::testserver
