// The answer to an enrolment or its removal, as the host records it for the waiting command:
// one compact JSON object tagged by "state". There is no catch-all.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "proto/wire.hpp"

namespace tarvix::proto {

namespace outcome {

struct Enrolled {
  static constexpr std::string_view wire_tag = "enrolled";
  static constexpr std::string_view debug_name = "Enrolled";
  std::string org_name;
  std::string group;  // empty when the computer is in no group
  static constexpr auto wire_fields() {
    return std::tuple{wire::required("org_name", &Enrolled::org_name),
                      wire::defaulted("group", &Enrolled::group)};
  }
  friend bool operator==(const Enrolled&, const Enrolled&) = default;
};
struct Refused {
  static constexpr std::string_view wire_tag = "refused";
  static constexpr std::string_view debug_name = "Refused";
  std::string reason;  // "invalid_code", "expired_code", "rate_limited", "not_installed", ...
  static constexpr auto wire_fields() {
    return std::tuple{wire::required("reason", &Refused::reason)};
  }
  friend bool operator==(const Refused&, const Refused&) = default;
};
struct Unenrolled {
  static constexpr std::string_view wire_tag = "unenrolled";
  static constexpr std::string_view debug_name = "Unenrolled";
  std::string reason;  // "device" when this computer asked for it
  static constexpr auto wire_fields() {
    return std::tuple{wire::required("reason", &Unenrolled::reason)};
  }
  friend bool operator==(const Unenrolled&, const Unenrolled&) = default;
};

}  // namespace outcome

using Outcome = std::variant<outcome::Enrolled, outcome::Refused, outcome::Unenrolled>;

std::string serialize_outcome(const Outcome& outcome);
wire::Result<Outcome> deserialize_outcome(std::string_view text);

}  // namespace tarvix::proto

namespace tarvix::proto::wire {
template <>
struct TagKey<Outcome> {
  static constexpr std::string_view key = "state";
};
}  // namespace tarvix::proto::wire
