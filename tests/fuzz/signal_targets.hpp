// The checks that the signalling fuzz targets run on one input; the GCC test build runs the
// same checks on the seed inputs and on every input that once made a target fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/base64.hpp"
#include "proto/fingerprint.hpp"
#include "proto/invitation.hpp"
#include "proto/outcome.hpp"
#include "proto/release.hpp"
#include "proto/signal.hpp"
#include "proto/signed.hpp"
#include "tests/fuzz/targets.hpp"

namespace tarvix::fuzz {

// Runs the proto readers and writers on one arbitrary input and aborts through `require` as soon
// as a property fails. Each check_* function is an entry of its own that takes the raw bytes and
// views them as text through as_text, without a copy, so the bytes must outlive the call.
// check_rewrite carries the shared work for formats that are both read and written, and
// signed_by_fuzz_key opens the way to the checks behind a signature. The signing key is the only
// state kept between inputs; it is built once and then only read.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// What reads must write to a text that reads again and writes the same text once more.
template <class Read, class Write>
void check_rewrite(std::string_view input, Read read, Write write) {
  auto first = read(input);
  if (!first) return;
  // The input is not compared with `once`, since a reader may accept spellings that the writer
  // does not produce; only our own text has to survive reading and writing unchanged.
  const std::string once = write(*first);
  // Catches a writer whose output its own reader tolerates though it is not JSON, so this helper
  // suits only formats written as JSON.
  require(proto::json::parse(once).has_value());
  auto second = read(once);
  require(second.has_value());
  require(write(*second) == once);
}

inline void check_signal_device(const std::uint8_t* data, std::size_t size) {
  using namespace proto;
  // An input that one direction refuses returns early inside check_rewrite and still reaches the
  // other direction.
  check_rewrite(as_text(data, size), deserialize_server_to_device, serialize_server_to_device);
  check_rewrite(as_text(data, size), deserialize_device_to_server, serialize_device_to_server);
}

inline void check_signal_viewer(const std::uint8_t* data, std::size_t size) {
  using namespace proto;
  check_rewrite(as_text(data, size), deserialize_server_to_viewer, serialize_server_to_viewer);
  check_rewrite(as_text(data, size), deserialize_viewer_to_server, serialize_viewer_to_server);
}

// Reading "data" never fails, and what it reads comes back the same through a "peer".
inline void check_peer_msg(const std::uint8_t* data, std::size_t size) {
  using namespace proto;
  auto value = json::parse(as_text(data, size));
  if (!value) return;
  PeerMsg msg = peer_msg_from_value(*value);
  // The device's text goes straight to the reader of the opposite direction, so this holds only
  // while both directions spell a peer message alike.
  auto relayed = deserialize_server_to_device(
      serialize_device_to_server(device_to_server::Peer{1, peer_msg_to_value(msg)}));
  require(relayed.has_value());
  // std::get throws if the text was read as another kind of message, so that mix-up fails here
  // too.
  require(peer_msg_from_value(std::get<server_to_device::Peer>(*relayed).data) == msg);
}

inline const proto::DeviceKey& fuzz_signing_key() {
  // The seed is fixed and Ed25519 signatures are deterministic, so an input that fails once fails
  // again when it is replayed.
  static const proto::DeviceKey key(proto::Ed25519Seed{1, 2, 3});
  return key;
}

inline std::string signed_by_fuzz_key(std::string_view payload, std::string_view label) {
  // The label is signed but does not travel in the text, which holds only payload and signature.
  // It must be the one the verifier puts in front: empty for tickets, RELEASE_LABEL for manifests.
  std::string message = std::string(label) + std::string(payload);
  auto sig = fuzz_signing_key().sign(proto::bytes_of(message));
  return proto::base64url_encode(payload) + "." +
         proto::base64url_encode(std::vector<std::uint8_t>(sig.begin(), sig.end()));
}

// The input as a whole signed text, and as a payload that the harness signs itself, so that
// the checks behind the signature are reached too.
inline void check_ticket(const std::uint8_t* data, std::size_t size) {
  using namespace proto;
  const std::string_view text = as_text(data, size);
  const std::vector<TrustedKey> keys = {{1, fuzz_signing_key().public_key()}};
  (void)verify_ticket(text, keys, 123456789, 1000);
  (void)parse_public_key(text);
  (void)check_resume_token(bytes_of(text), text, text);
  auto read = read_ticket(text);
  auto checked = verify_ticket(signed_by_fuzz_key(text, ""), keys, 123456789, 1000);
  // Both readers must agree on what is well formed: if read_ticket refuses the payload,
  // verify_ticket has to answer Malformed; if it accepts it, verify_ticket may still refuse, but
  // for another reason.
  require(read.has_value() == (checked.has_value() || checked.error() != TicketError::Malformed));
  // `keys` holds only kid 1, so a ticket naming it must get past key lookup and signature. One
  // with kid 2 may rightly end in UnknownKey.
  if (read && read->kid == 1) {
    require(checked || (checked.error() != TicketError::UnknownKey &&
                        checked.error() != TicketError::BadSignature));
    if (checked) require(*checked == *read);
  }
}

inline void check_manifest(const std::uint8_t* data, std::size_t size) {
  using namespace proto;
  const std::string_view text = as_text(data, size);
  const std::vector<TrustedKey> keys = {{1, fuzz_signing_key().public_key()}};
  (void)proto::check_manifest(text, keys);
  (void)verify_release_manifest(text);
  auto read = read_manifest(text);
  auto checked = proto::check_manifest(signed_by_fuzz_key(text, RELEASE_LABEL), keys);
  // The error is matched by its text, so a change of wording in proto::check_manifest must be made
  // here as well, or every unreadable payload would abort.
  require(read.has_value() == (checked.has_value() || checked.error() != "manifiesto mal formado"));
  if (checked) {
    require(*checked == *read && manifest_file_name_ok(checked->file));
    (void)check_manifest_applies(*checked, "windows", "x64", "0.1.14");
  }
}

inline void check_connect_link(const std::uint8_t* data, std::size_t size) {
  using namespace proto;
  const std::string_view text = as_text(data, size);
  auto link = parse_connect_link(text);
  if (!link) return;
  require(link->device >= 100000000 && link->device <= 999999999 && !link->pass.empty());
  const std::string again =
      "tarvix://connect/" + std::to_string(link->device) + "?pass=" + link->pass;
  // The password is put back exactly as read, without escaping. A rebuilt link over the length
  // limit is not tried, as the reader may refuse it.
  if (again.size() <= CONNECT_LINK_MAX_BYTES) require(parse_connect_link(again) == link);
}

// Device numbers, enrolment and invitation codes, fingerprints, versions and the outcome.
inline void check_codes(const std::uint8_t* data, std::size_t size) {
  using namespace proto;
  const std::string_view text = as_text(data, size);
  if (auto id = parse_device_id(text)) {
    require(*id >= 100000000 && *id <= 999999999);
    require(parse_device_id(format_device_id(*id)) == id);
  }
  if (auto code = parse_enrolment_code(text)) {
    require(code->size() == ENROLMENT_CODE_LEN && parse_enrolment_code(*code) == code);
  }
  if (auto code = parse_invitation_code(text)) {
    require(code->size() == INVITATION_CODE_LEN);
    // The code must be found inside a file name too, not only when it stands alone.
    require(parse_invitation_code("tarvix-" + *code + ".exe") == code);
  }
  if (auto fp = parse_fingerprint(text)) require(parse_fingerprint(*fp) == fp);
  if (auto fp = sdp_fingerprint(text)) require(parse_fingerprint(*fp) == fp);
  // One input gives two versions: the 11 bytes "0.1.90.1.10" split at 5 into "0.1.9" and "0.1.10".
  // An ordering may not put each before the other, nor a version before itself.
  const std::string_view a = text.substr(0, size / 2), b = text.substr(size / 2);
  require(!(version_less(a, b) && version_less(b, a)) && !version_less(a, a));
  check_rewrite(text, deserialize_outcome, serialize_outcome);
}

}  // namespace tarvix::fuzz
