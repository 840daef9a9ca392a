/*
 * Plays the device's and the viewer's side of the signalling protocol for tests. Each constructor
 * starts a link that posts its events into channel_; up takes the first event and next_text takes
 * texts after it, which the typed next turns into messages. sign_in has to come first, as it waits
 * for the link and exchanges the opening messages.
 */
#include "tests/support/link_script.hpp"

#include <ctime>

#include "core/device_key.hpp"
#include "os/random.hpp"
#include "proto/crypto.hpp"

namespace tarvix::testing {

// Takes one event and expects it to be Up. A timeout also sets down_, so later calls to next_text
// return none at once.
bool ScriptedLinkBase::up(std::chrono::milliseconds limit) {
  auto r = channel_.next(limit);
  if (!r || !std::holds_alternative<core::LinkEvent::Up>(r->event.event)) {
    down_ = true;
    return false;
  }
  return true;
}

std::optional<std::string> ScriptedLinkBase::next_text(std::chrono::milliseconds limit) {
  if (down_) return std::nullopt;
  auto r = channel_.next(limit);
  if (!r) return std::nullopt;
  if (auto* t = std::get_if<core::LinkEvent::Text>(&r->event.event)) return t->text;
  down_ = std::holds_alternative<core::LinkEvent::Down>(r->event.event);
  // An event that is neither a text nor Down is passed over, and the wait starts again with the
  // full limit, so the whole call can last longer than limit.
  return down_ ? std::nullopt : next_text(limit);
}

ScriptedDevice::ScriptedDevice(const TestServer& server, std::string name, bool installed)
    : key(core::new_device_key()),
      server_keys(server.server_keys()),
      name(std::move(name)),
      installed(installed) {
  handle_ = core::spawn_device_link(core::device_link_url(server.url()), channel_.sink());
}

std::optional<std::uint32_t> ScriptedDevice::sign_in() {
  if (!up()) return std::nullopt;
  proto::device_to_server::Hello hello;
  hello.app_version = "0.1.14";
  hello.os_version = "Debian 12";
  hello.name = name;
  hello.public_key = proto::encode_public_key(key.public_key());
  hello.can_host = true;
  hello.installed = installed;
  send(hello);
  auto challenge = next<proto::server_to_device::Challenge>();
  if (!challenge) return std::nullopt;
  // The proof signs the nonce of this challenge, so it cannot be prepared before the challenge
  // arrives.
  send(proto::device_to_server::Prove{proto::sign_device_proof(key, challenge->nonce)});
  auto welcome = next<proto::server_to_device::Welcome>();
  if (!welcome) return std::nullopt;
  // check verifies tickets against this number, so it needs a completed sign_in; until then number
  // is 0.
  number = welcome->tarvix_id;
  return number;
}

std::expected<proto::Ticket, proto::TicketError> ScriptedDevice::check(
    const proto::server_to_device::ConnectRequest& request) const {
  return proto::verify_ticket(request.ticket, server_keys, number,
                              static_cast<std::uint64_t>(std::time(nullptr)));
}

proto::PeerMsg ScriptedDevice::answer_for(const proto::Ticket& ticket, const std::string& sdp,
                                          const std::string& answer_fingerprint) const {
  // The signature covers the ticket's session and fingerprint along with the answer's own, which
  // ties the answer to this one ticket.
  return proto::peer::Answer{sdp,
                             proto::sign_answer(key, ticket.sid, ticket.fp, answer_fingerprint)};
}

ScriptedViewer::ScriptedViewer(const TestServer& server, const std::string& token) {
  handle_ = core::spawn_viewer_link(core::viewer_link_url(server.url()), token, channel_.sink());
}

// There is no challenge here: the token was already given to the link when it was spawned.
std::optional<proto::server_to_viewer::Welcome> ScriptedViewer::sign_in(std::uint32_t own_device) {
  if (!up()) return std::nullopt;
  proto::viewer_to_server::Hello hello;
  hello.app_version = "0.1.14";
  hello.device_id = own_device;
  send(hello);
  return next<proto::server_to_viewer::Welcome>();
}

std::uint64_t ScriptedViewer::connect(std::uint32_t target, const std::string& fingerprint,
                                      std::optional<std::string> resume) {
  // The number is returned without waiting for a reply, so that the caller can match the server's
  // later messages to this request.
  std::uint64_t request = proto::request_number_from(os::random_u64());
  send(proto::viewer_to_server::Connect{request, target, fingerprint, std::move(resume)});
  return request;
}

}  // namespace tarvix::testing
