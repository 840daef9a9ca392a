// The records in which the server's HTTP JSON API answers. Read only, strictly: one JSON value
// (white space may follow), unknown keys skipped, repeated keys refused, required fields and
// JSON kinds checked, integers range checked.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "proto/json.hpp"
#include "proto/wire.hpp"

namespace tarvix::core {

// What the sign-in does next.
enum class SignInState : std::uint8_t { TotpPending, SetupPending, Full };

}  // namespace tarvix::core

namespace tarvix::proto::wire {
// No catch-all and exact case: any other text refuses the record.
template <>
struct EnumNames<core::SignInState> {
  static constexpr std::array<EnumName<core::SignInState>, 3> values{{
      {core::SignInState::TotpPending, "totp_pending", "TotpPending"},
      {core::SignInState::SetupPending, "setup_pending", "SetupPending"},
      {core::SignInState::Full, "full", "Full"},
  }};
  static constexpr std::optional<core::SignInState> fallback = std::nullopt;
};
}  // namespace tarvix::proto::wire

namespace tarvix::core {

namespace wire = proto::wire;

// Only role may be missing from an answer; one without name, org or email is refused.
struct User {
  static constexpr std::string_view debug_name = "User";
  std::string name;
  std::string org;
  std::string email;
  std::string role;
  // Pairs each JSON key with the member it fills. The reader learns a record's fields from this
  // tuple, so a member left out of it keeps its initial value whatever the server sends.
  static constexpr auto wire_fields() {
    return std::tuple{wire::required("name", &User::name), wire::required("org", &User::org),
                      wire::required("email", &User::email), wire::defaulted("role", &User::role)};
  }
  friend bool operator==(const User&, const User&) = default;
};

struct Login {
  static constexpr std::string_view debug_name = "Login";
  std::string token;
  // Full is only a starting value. Because state is required below, an answer without it is
  // refused and can't pass for a finished sign-in.
  SignInState state = SignInState::Full;
  User user;
  static constexpr auto wire_fields() {
    return std::tuple{wire::required("token", &Login::token),
                      wire::required("state", &Login::state), wire::required("user", &Login::user)};
  }
  friend bool operator==(const Login&, const Login&) = default;
};

struct Session {
  static constexpr std::string_view debug_name = "Session";
  SignInState state = SignInState::Full;
  User user;
  // May be missing, and then stays 0, so a reader can't tell a missing value from a 0 that was
  // sent.
  std::uint64_t expires_in = 0;
  static constexpr auto wire_fields() {
    return std::tuple{wire::required("state", &Session::state),
                      wire::required("user", &Session::user),
                      wire::defaulted("expires_in", &Session::expires_in)};
  }
  friend bool operator==(const Session&, const Session&) = default;
};

// Unlike Login it carries no state, so the caller gets no next sign-in step from it. The token,
// user and device must all be present.
struct PassLogin {
  static constexpr std::string_view debug_name = "PassLogin";
  std::string token;
  User user;
  std::uint32_t device = 0;
  // Stays nullopt when the key is missing, which keeps "not given" apart from an empty text.
  std::optional<std::string> external_ref;
  static constexpr auto wire_fields() {
    return std::tuple{wire::required("token", &PassLogin::token),
                      wire::required("user", &PassLogin::user),
                      wire::required("device", &PassLogin::device),
                      wire::defaulted("external_ref", &PassLogin::external_ref)};
  }
  friend bool operator==(const PassLogin&, const PassLogin&) = default;
};

struct TotpSetup {
  static constexpr std::string_view debug_name = "TotpSetup";
  std::string secret;
  std::string uri;
  static constexpr auto wire_fields() {
    return std::tuple{wire::required("secret", &TotpSetup::secret),
                      wire::required("uri", &TotpSetup::uri)};
  }
  friend bool operator==(const TotpSetup&, const TotpSetup&) = default;
};

// Only id and online are required, so a device that has reported little else can still be listed.
// For name and platform a missing key reads as an empty string, while group, version and seen_ago
// keep the difference as nullopt.
struct Device {
  static constexpr std::string_view debug_name = "Device";
  std::uint32_t id = 0;
  std::string name;
  std::optional<std::string> group;
  std::optional<std::string> version;
  std::string platform;
  bool online = false;
  // Optional because 0 is a meaningful value here: a missing seen_ago must not read as one of
  // zero.
  std::optional<std::uint64_t> seen_ago;
  // Empty both when the key is missing and when the list sent is empty.
  std::vector<std::string> inside;
  static constexpr auto wire_fields() {
    return std::tuple{wire::required("id", &Device::id),
                      wire::defaulted("name", &Device::name),
                      wire::defaulted("group", &Device::group),
                      wire::defaulted("version", &Device::version),
                      wire::defaulted("platform", &Device::platform),
                      wire::required("online", &Device::online),
                      wire::defaulted("seen_ago", &Device::seen_ago),
                      wire::defaulted("inside", &Device::inside)};
  }
  friend bool operator==(const Device&, const Device&) = default;
};

struct Devices {
  static constexpr std::string_view debug_name = "Devices";
  std::vector<Device> devices;
  static constexpr auto wire_fields() {
    // Required even when there is nothing to list: {"devices":[]} gives an empty vector, while {}
    // is refused instead of passing for an account without devices.
    return std::tuple{wire::required("devices", &Devices::devices)};
  }
  friend bool operator==(const Devices&, const Devices&) = default;
};

// Reads one answer body as the record R; the error is the JSON reader's text.
template <class R>
std::expected<R, std::string> read_api_record(std::string_view text) {
  // Works in two steps, each with its own errors: the text must first be valid JSON, then the
  // value must fit R's wire_fields. The records hold their strings as std::string, so the result
  // does not depend on the text or the parsed value staying alive.
  auto value = proto::json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return wire::read_record<R>(*value);
}

// The functions from here on only fix R, giving callers one plain name for each kind of answer.
inline std::expected<User, std::string> read_user(std::string_view t) {
  return read_api_record<User>(t);
}
inline std::expected<Login, std::string> read_login(std::string_view t) {
  return read_api_record<Login>(t);
}
inline std::expected<Session, std::string> read_session(std::string_view t) {
  return read_api_record<Session>(t);
}
inline std::expected<PassLogin, std::string> read_pass_login(std::string_view t) {
  return read_api_record<PassLogin>(t);
}
inline std::expected<TotpSetup, std::string> read_totp_setup(std::string_view t) {
  return read_api_record<TotpSetup>(t);
}
inline std::expected<Device, std::string> read_device(std::string_view t) {
  return read_api_record<Device>(t);
}
inline std::expected<Devices, std::string> read_devices(std::string_view t) {
  return read_api_record<Devices>(t);
}

}  // namespace tarvix::core
