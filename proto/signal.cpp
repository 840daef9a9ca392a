/*
 * Connects the signalling variants to the generic wire code and adds the two cases that need their
 * own handling. AcceptedBy has a mixed form, text or number, so it reads and writes itself. Peer
 * messages travel as a JSON tree inside "data" and are converted separately from the message
 * around them.
 */
#include "proto/signal.hpp"

#include "proto/crypto.hpp"

namespace tarvix::proto {

// The JSON kind decides: 7 gives technician 7, while "7", -7 and 7.5 are refused. On refusal out
// keeps its former value.
wire::Result<void> AcceptedBy::wire_read(std::string_view key, const json::Value& v,
                                         AcceptedBy& out) {
  if (v.kind == json::Value::Kind::unsigned_integer) {
    out = technician(v.u);
    return {};
  }
  if (v.is_string() && v.text == "customer") {
    out = customer();
    return {};
  }
  if (v.is_string() && v.text == "permission") {
    out = permission();
    return {};
  }
  return wire::detail::fail_kind(key);
}

// Mirrors wire_read, so what is written here reads back as an equal value.
void AcceptedBy::wire_write(std::string& out) const {
  switch (kind) {
    case Kind::Customer:
      json::write_string(out, "customer");
      break;
    case Kind::Technician:
      json::write_unsigned(out, uid);
      break;
    case Kind::Permission:
      json::write_string(out, "permission");
      break;
  }
}

// Debug text only, such as Technician(42); wire_read does not accept this form.
void AcceptedBy::wire_debug(std::string& out) const {
  switch (kind) {
    case Kind::Customer:
      out.append("Customer");
      break;
    case Kind::Technician:
      out.append("Technician(");
      json::write_unsigned(out, uid);
      out.push_back(')');
      break;
    case Kind::Permission:
      out.append("Permission");
      break;
  }
}

std::string serialize_device_to_server(const DeviceToServer& msg) {
  return wire::to_json(msg);
}
std::string serialize_viewer_to_server(const ViewerToServer& msg) {
  return wire::to_json(msg);
}
std::string serialize_server_to_device(const ServerToDevice& msg) {
  return wire::to_json(msg);
}
std::string serialize_server_to_viewer(const ServerToViewer& msg) {
  return wire::to_json(msg);
}

wire::Result<ServerToDevice> deserialize_server_to_device(std::string_view text) {
  return wire::read_variant<ServerToDevice>(text);
}
wire::Result<ServerToViewer> deserialize_server_to_viewer(std::string_view text) {
  return wire::read_variant<ServerToViewer>(text);
}
wire::Result<DeviceToServer> deserialize_device_to_server(std::string_view text) {
  return wire::read_variant<DeviceToServer>(text);
}
wire::Result<ViewerToServer> deserialize_viewer_to_server(std::string_view text) {
  return wire::read_variant<ViewerToServer>(text);
}

std::size_t server_to_device_tag(std::string_view tag) {
  return *wire::detail::alternative_for<ServerToDevice>(tag);
}
std::size_t server_to_viewer_tag(std::string_view tag) {
  return *wire::detail::alternative_for<ServerToViewer>(tag);
}

json::Value peer_msg_to_value(const PeerMsg& msg) {
  return wire::to_value(msg);
}

// An unreadable peer message becomes Unknown here, whereas the deserialize functions above return
// an error to their caller.
PeerMsg peer_msg_from_value(const json::Value& value) {
  // Only the object form counts; anything unreadable costs that one message and nothing more.
  if (!value.is_object()) return wire::Unknown{};
  auto msg = wire::read_variant<PeerMsg>(value);
  return msg ? std::move(*msg) : PeerMsg(wire::Unknown{});
}

}  // namespace tarvix::proto
