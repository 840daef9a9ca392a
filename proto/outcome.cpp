/*
 * Binds the Outcome variant to the generic wire reader and writer, keyed by "state".
 */
#include "proto/outcome.hpp"

namespace tarvix::proto {

std::string serialize_outcome(const Outcome& outcome) {
  return wire::to_json(outcome);
}

wire::Result<Outcome> deserialize_outcome(std::string_view text) {
  return wire::read_variant<Outcome>(text);
}

}  // namespace tarvix::proto
