// Who may enter this computer: the checks of a connect request (readiness, ticket), a return
// after a cut, unattended access for the organisation this computer is enrolled in, join
// requests to the technicians inside and the consent prompt; and the answers to the server.
#pragma once

#include <cstdint>
#include <optional>

#include "core/host/host_state.hpp"

namespace tarvix::core::host {

// The first checks of a connect request: readiness (a capture platform and a number from the
// server) and the ticket, against the server's clock. Refuses the request and yields none when
// one fails; else logs who asks and yields the ticket.
std::optional<proto::Ticket> check_connect_request(
    HostState& state, const proto::server_to_device::ConnectRequest& request);
// The whole admission decision for one request.
void handle_connect_request(HostState& state,
                            const proto::server_to_device::ConnectRequest& request, Instant now);

// Lets a technician in: it becomes an accepted leg waiting 30 s for its offer.
void admit(HostState& state, std::uint64_t leg, proto::Ticket ticket, proto::AcceptedBy accepted_by,
           Instant now);
// Closes the request of that leg with an answer; nothing for an unknown leg.
void resolve_pending(HostState& state, std::uint64_t leg, proto::ConnectResult result,
                     std::optional<proto::AcceptedBy> accepted_by, Instant now);
// The consent prompt's answer from the owner; only a request waiting for the person at the
// computer takes it.
void answer_prompt(HostState& state, std::uint64_t leg, bool accept, Instant now);
// Resolves the requests whose 60 s have passed with Timeout.
void expire_pending(HostState& state, Instant now);
// Drops every request and accepted leg without an answer (the link is gone).
void drop_requests(HostState& state);

// The Guest that a request's ticket describes.
Guest guest_of(std::uint64_t leg, const proto::Ticket& ticket);

}  // namespace tarvix::core::host
