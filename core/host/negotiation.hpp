// From an admitted technician to a running WebRTC peer: the host's network paths, the check of
// the viewer's offer against its ticket, the signed answer and the candidates both ways.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/host/host_state.hpp"

namespace tarvix::core::host {

// Opens the network paths when they are not open and relay credentials are known.
void open_paths(HostState& state, Instant now);
// Closes and drops the paths (relay links first, then the sockets).
void close_paths(HostState& state, Instant now);
// Closes the paths once no technician, pending request or accepted leg is left.
void close_paths_if_unused(HostState& state, Instant now);

// A session answering an offer, with room for the largest control frame.
std::unique_ptr<rtc::Session> new_rtc(Instant now);

// The viewer's offer for an accepted leg: checked against the ticket before any session exists,
// answered and signed, or refused.
void accept_offer(HostState& state, std::uint64_t leg, const std::string& sdp, Instant now);
// The refusal of an offer: logged, told to the viewer and ended on the server.
void refuse_offer(HostState& state, std::string_view label, std::uint64_t leg,
                  const std::string& message);
void add_remote_candidate(HostState& state, std::uint64_t leg, const std::string& candidate,
                          Instant now);
// Hands every technician the local candidates found since it was last given some.
void give_local_candidates(HostState& state, Instant now);
// Drops the accepted legs whose offer did not come in time, telling the server; closes the
// paths when nobody is left.
void expire_accepted_legs(HostState& state, Instant now);

}  // namespace tarvix::core::host
