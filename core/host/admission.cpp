/*
 * Decides who may enter this computer and keeps its enrolment for unattended access in step with
 * the server and the enrolment folder. Server messages enter through handle_server_message, and
 * everything shared lives in HostState. A request's leg either waits in pending for the customer
 * or the technicians, or goes straight to accepted through a resume token or a permission, and
 * there it waits for an offer. Each permission check reads the enrolment again first, so a removal
 * on disk counts at once and can end sessions in the middle of a request. The Challenge sets the
 * clock offset and the Welcome the device id, and tickets are checked with both.
 */
#include "core/host/admission.hpp"

#include "core/host/ending.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/host/negotiation.hpp"
#include "core/log.hpp"
#include "proto/invitation.hpp"
#include "proto/exhaustive.hpp"
#include "proto/outcome.hpp"

namespace tarvix::core::host {

namespace to_device = proto::server_to_device;
namespace to_server = proto::device_to_server;
using proto::AcceptedBy;
using proto::ConnectResult;

namespace {

// The accepter is given only by admit; refusals, timeouts and busy answers leave it empty.
void answer(HostState& state, std::uint64_t leg, ConnectResult result,
            std::optional<AcceptedBy> by = std::nullopt) {
  send_to_server(state, to_server::ConnectAnswer{leg, result, by});
}

// Decides who is asked about a newcomer: with one peer inside the technicians are asked, otherwise
// the customer. Peers that are listed but not yet inside do not count.
bool anybody_inside(const HostState& state) {
  return std::ranges::any_of(state.viewers, &HostPeer::inside);
}

void to_everybody_inside(HostState& state, const proto::ToViewer& message) {
  for (HostPeer& peer : state.viewers)
    if (peer.inside()) send_to_viewer(peer, message);
}

bool is_permission(const AcceptedBy& by) {
  return by.kind == AcceptedBy::Kind::Permission;
}

// Tells whoever was asked that a request is over.
void close_request(HostState& state, const PendingLeg& request) {
  // The flag was fixed when the question was asked, so the notice follows the same route as the
  // question even if people have entered or left since. Technicians who came in later also get the
  // notice.
  if (request.by_technicians)
    to_everybody_inside(state, proto::to_viewer::JoinResolved{request.leg});
  else
    emit_event(state, host_event::PromptClosed{request.leg});
}

// A technician coming back with a resume token: a peer of the same user whose cut was not
// noticed yet, else an entry of the return list.
struct ReturnMatch {
  // Copies, not references: the enrolment check that follows a match can erase entries of the
  // return list and end viewers, and the match must outlive that.
  AcceptedBy accepted_by;
  std::uint64_t uid = 0;
  ResumeKey resume_key{};
};

// Finds whose earlier session a resume token continues. The uid must agree and the token must
// check out against that session's key and the fingerprint in the new ticket, so a token presented
// with another user's ticket finds nothing. Live viewers are tried before the return list, and the
// first match wins.
std::optional<ReturnMatch> find_return(const HostState& state, const proto::Ticket& ticket,
                                       const std::string& resume, Instant now) {
  for (const HostPeer& peer : state.viewers) {
    // A peer already ending is passed over; its technician can still match through an entry of the
    // return list.
    if (peer.ending() || peer.ticket.uid != ticket.uid) continue;
    if (proto::check_resume_token(peer.resume_key, ticket.fp, resume))
      return ReturnMatch{peer.accepted_by, peer.ticket.uid, peer.resume_key};
  }
  for (const ReturningTechnician& back : state.returning) {
    // The limit itself is too late: with until at 60 s, a return at 59 s matches and one at 60 s
    // does not.
    if (!(now < back.until) || back.uid != ticket.uid) continue;
    if (proto::check_resume_token(back.resume_key, ticket.fp, resume))
      return ReturnMatch{back.accepted_by, back.uid, back.resume_key};
  }
  return std::nullopt;
}

// Not a plain query: the refresh can replace state.enrolment, drop returning technicians, end
// unattended sessions and send messages. Do not hold references into those lists across this call.
bool enrolled_in(HostState& state, std::uint64_t oid) {
  refresh_enrolment(state);
  return state.enrolment && state.enrolment->org_id == oid;
}

}  // namespace

Guest guest_of(std::uint64_t leg, const proto::Ticket& ticket) {
  return Guest{leg, ticket.uid, ticket.uname, ticket.oname, ticket.vdev, false, false};
}

// Gives the verified ticket, or answers Rejected itself and gives nothing, so the caller must not
// answer the leg again. Until there is both a platform and a device id, every request is refused.
std::optional<proto::Ticket> check_connect_request(HostState& state,
                                                   const to_device::ConnectRequest& request) {
  if (!state.platform || !state.device_id) {
    answer(state, request.leg, ConnectResult::Rejected);
    return std::nullopt;
  }
  // Ticket times are judged by the server's clock, estimated from the local one and the offset
  // taken at the Challenge, so a wrong clock on this computer does not by itself spoil a ticket.
  const std::uint64_t server_time = proto::server_now(state.unix_now(), state.clock_offset);
  auto ticket =
      proto::verify_ticket(request.ticket, state.config.server_keys, *state.device_id, server_time);
  if (!ticket) {
    log_line(fmt::format("petición {} rechazada: {}", request.leg,
                         proto::ticket_error_text(ticket.error())));
    answer(state, request.leg, ConnectResult::Rejected);
    return std::nullopt;
  }
  log_line(fmt::format("{} ({}) pide entrar", ticket->uname, ticket->oname));
  return std::move(*ticket);
}

// Tries three ways in, in order: a resume token, a permission, then a question to the people
// present. The ticket is verified before any of them, also for a technician coming back.
void handle_connect_request(HostState& state, const to_device::ConnectRequest& request,
                            Instant now) {
  auto checked = check_connect_request(state, request);
  if (!checked) return;
  proto::Ticket ticket = std::move(*checked);
  const std::uint64_t leg = request.leg;
  const Instant asked = now;

  // A token that matches nothing is not a refusal: the request goes on below as if it had brought
  // none.
  if (request.resume) {
    auto match = find_return(state, ticket, *request.resume, now);
    // A return by permission holds only while the permission does.
    if (match && is_permission(match->accepted_by) &&
        !(ticket.typ == "unattended" && enrolled_in(state, ticket.oid)))
      match.reset();
    // The return keeps the way the technician was first accepted, so nobody is asked twice. The
    // old return entry and any peer still holding the same resume key go first, so that the new
    // leg does not stand beside its own earlier session.
    if (match) {
      log_line(fmt::format("{} vuelve tras un corte", ticket.uname));
      std::erase_if(state.returning, [&](const ReturningTechnician& r) {
        return r.resume_key == match->resume_key;
      });
      // Goes by leg number and looks each peer up again, because ending one can change the list of
      // viewers.
      for (std::uint64_t earlier : viewer_legs(state)) {
        const HostPeer* peer = find_viewer(state, earlier);
        if (peer && peer->ticket.uid == match->uid && peer->resume_key == match->resume_key)
          end_viewer(state, earlier, "resumed", false, now);
      }
      admit(state, leg, std::move(ticket), match->accepted_by, now);
      return;
    }
  }

  if (ticket.typ == "unattended") {
    // Unattended access never falls back to asking anybody.
    if (enrolled_in(state, ticket.oid)) {
      log_line(fmt::format("{} entra sin aceptar, con permiso del servidor", ticket.uname));
      admit(state, leg, std::move(ticket), AcceptedBy::permission(), now);
      return;
    }
    // The enrolment was refreshed just above, so its presence tells the two causes apart. Enrolled
    // in organisation 7 with a ticket for 9, the first text is logged; with no enrolment, the
    // second.
    log_line(fmt::format("permiso de {} rechazado: {}", ticket.uname,
                         state.enrolment
                             ? "el permiso es de otra organización"
                             : "este equipo no está dado de alta para acceso sin aceptar"));
    answer(state, leg, ConnectResult::Rejected);
    return;
  }

  // Remembered in the pending entry, since it settles who may answer and who is told when the
  // question closes.
  bool by_technicians = false;
  if (anybody_inside(state)) {
    to_everybody_inside(state,
                        proto::to_viewer::JoinRequest{leg, ticket.uid, ticket.uname, ticket.oname,
                                                      ticket.vdev, kPromptSeconds});
    send_to_server(state, to_server::ConnectPending{leg, proto::Waiting::Technicians});
    by_technicians = true;
  } else {
    // The customer sees one prompt at a time: a second request that would need the customer gets
    // Busy and is not queued. Requests put to technicians have no such limit and do not block the
    // customer's prompt.
    if (std::ranges::any_of(state.pending, [](const PendingLeg& p) { return !p.by_technicians; })) {
      answer(state, leg, ConnectResult::Busy);
      return;
    }
    send_to_server(state, to_server::ConnectPending{leg, proto::Waiting::Customer});
    emit_event(state, host_event::Prompt{guest_of(leg, ticket), kPromptSeconds});
  }
  // Reached only when somebody has been asked. The paths are opened while the question is still
  // waiting, not after the answer.
  open_paths(state, now);
  state.pending.push_back(
      PendingLeg{std::move(ticket), asked + kRequestWait, {}, leg, by_technicians});
}

// The single way into accepted, for returns, permissions and answered questions alike. The leg is
// listed before the server hears of the acceptance, so it is already known when the technician's
// offer arrives. It has kOfferWait from now to make that offer.
void admit(HostState& state, std::uint64_t leg, proto::Ticket ticket, AcceptedBy accepted_by,
           Instant now) {
  log_line(fmt::format("{} puede entrar", ticket.uname));
  open_paths(state, now);
  state.accepted.push_back(AcceptedLeg{accepted_by, std::move(ticket), now + kOfferWait, leg});
  answer(state, leg, ConnectResult::Accepted, accepted_by);
}

// Settles one waiting request. An unknown leg is ignored, so when several technicians answer, or
// an answer crosses a timeout, the first one counts and the rest do nothing.
void resolve_pending(HostState& state, std::uint64_t leg, ConnectResult result,
                     std::optional<AcceptedBy> accepted_by, Instant now) {
  auto found = std::ranges::find(state.pending, leg, &PendingLeg::leg);
  if (found == state.pending.end()) return;
  // Moved out before the erase, which would otherwise destroy the ticket that admit and the log
  // still need.
  PendingLeg request = std::move(*found);
  state.pending.erase(found);
  close_request(state, request);
  if (result == ConnectResult::Accepted && accepted_by) {
    admit(state, leg, std::move(request.ticket), *accepted_by, now);
    return;
  }
  log_line(fmt::format("{} no entra: {}", request.ticket.uname, proto::wire::debug_name(result)));
  answer(state, leg, result);
}

// The customer's answer. A leg that was put to the technicians is not found here, so the
// customer's prompt cannot settle it.
void answer_prompt(HostState& state, std::uint64_t leg, bool accept, Instant now) {
  auto found = std::ranges::find_if(
      state.pending, [&](const PendingLeg& p) { return p.leg == leg && !p.by_technicians; });
  if (found == state.pending.end()) return;
  if (accept)
    resolve_pending(state, leg, ConnectResult::Accepted, AcceptedBy::customer(), now);
  else
    resolve_pending(state, leg, ConnectResult::Rejected, std::nullopt, now);
  // After a refusal the paths opened for the question may have no use left.
  close_paths_if_unused(state, now);
}

void expire_pending(HostState& state, Instant now) {
  // The due legs are gathered first because resolve_pending erases from state.pending, which would
  // invalidate the loop over it. A deadline counts as passed at its exact instant.
  std::vector<std::uint64_t> due;
  for (const PendingLeg& p : state.pending)
    if (now >= p.deadline) due.push_back(p.leg);
  for (std::uint64_t leg : due) {
    resolve_pending(state, leg, ConnectResult::Timeout, std::nullopt, now);
    if (state.viewers.empty() && state.pending.empty() && state.accepted.empty())
      close_paths(state, now);
  }
}

// Empties both lists and closes the open prompts, but sends the server no answer for any leg. The
// list is swapped out first, so state.pending is already empty while the notices go out.
void drop_requests(HostState& state) {
  auto pending = std::exchange(state.pending, {});
  for (const PendingLeg& request : pending) close_request(state, request);
  state.accepted.clear();
}

// --- enrolment -------------------------------------------------------------------------------

void emit_enrolment_event(HostState& state, std::optional<std::string> refused) {
  if (!state.config.enrolment_folder) return;
  emit_event(state, host_event::Enrolment{state.enrolment, std::move(refused)});
}

// Two levels of absence matter here: a failed read changes nothing, while a successful read that
// finds no enrolment means it was removed.
void refresh_enrolment(HostState& state) {
  if (!state.config.enrolment_folder) return;
  auto read = try_read_enrolment(*state.config.enrolment_folder);
  if (!read) return;  // held for writing or unreadable now: keep what we know
  // Both are worked out before the move below overwrites the old value. Going from organisation 7
  // to 9 is changed but not removed; from 7 to none is both.
  const bool changed = *read != state.enrolment;
  const bool removed = state.enrolment && !*read;
  state.enrolment = std::move(*read);
  // A removal on disk withdraws the permission everywhere: the server is told, technicians let in
  // by permission can no longer come back, and those inside are ended. Entries accepted by a
  // person stay in the return list.
  if (removed) {
    log_line("un administrador de este equipo ha quitado el acceso sin aceptar");
    send_to_server(state, to_server::Unenroll{});
    std::erase_if(state.returning,
                  [](const ReturningTechnician& r) { return is_permission(r.accepted_by); });
    end_unattended_technicians(state, Clock::now());
  }
  if (changed) emit_enrolment_event(state, std::nullopt);
}

// Sends the waiting enrolment code, if there is one. A code found before the server has given an
// id stays in state, and on_welcome calls this again once the id is known. A newly read code
// replaces one still waiting.
void present_enrolment_code(HostState& state) {
  if (state.config.enrolment_folder) {
    if (auto code = read_enrolment_code(*state.config.enrolment_folder)) {
      log_line("hay un código de alta para presentar");
      state.enrol_code = std::move(*code);
    }
  }
  if (!state.device_id || !state.enrol_code) return;
  // Taken out of state so that each code is presented once; a later Welcome does not repeat it.
  std::string code = std::move(*state.enrol_code);
  state.enrol_code.reset();
  state.enrolment_asked = true;
  send_to_server(state, to_server::Enroll{std::move(code)});
}

namespace {

void on_enrolled(HostState& state, const to_device::Enrolled& enrolled) {
  // Only an answer to this computer's own request enrols it: otherwise the server alone could
  // open it to unattended access.
  if (!state.enrolment_asked) {
    log_line(
        fmt::format("el servidor da de alta este equipo en «{}» sin que se haya pedido; "
                    "no se acepta",
                    enrolled.org_name));
    return;
  }
  // One request allows one answer: a second Enrolled without a new code is turned away above.
  state.enrolment_asked = false;
  Enrolment record{enrolled.org_id, enrolled.org_name, enrolled.group, state.unix_now()};
  if (const auto& folder = state.config.enrolment_folder) {
    if (auto written = write_enrolment(*folder, record); !written) {
      // Not stored, not enrolled: the file is what every later check reads. The server is told
      // so that it does not keep a permission that this computer does not honour.
      log_line(written.error());
      send_to_server(state, to_server::Unenroll{});
      write_outcome(*folder, proto::outcome::Refused{written.error()});
      emit_enrolment_event(state, written.error());
      return;
    }
    write_outcome(*folder, proto::outcome::Enrolled{enrolled.org_name, enrolled.group});
  }
  log_line(fmt::format("dado de alta para acceso sin aceptar en «{}»", enrolled.org_name));
  state.enrolment = std::move(record);
  emit_enrolment_event(state, std::nullopt);
}

// Clears the request mark too, so an Enrolled arriving after the refusal is not accepted.
void on_enroll_refused(HostState& state, const to_device::EnrollRefused& refused) {
  state.enrolment_asked = false;
  const proto::Outcome outcome = proto::outcome::Refused{refused.reason};
  log_line(fmt::format("alta rechazada: {}", describe_outcome(outcome)));
  if (state.config.enrolment_folder) write_outcome(*state.config.enrolment_folder, outcome);
  emit_enrolment_event(state, refused.reason);
}

// The server's side of a removal. Unlike refresh_enrolment it sends no Unenroll back, since the
// server already knows. Both drop the permission returns and end the unattended technicians.
void on_unenrolled(HostState& state, const to_device::Unenrolled& unenrolled) {
  log_line(fmt::format("sin acceso sin aceptar: {}", unenrolled.reason == "device"
                                                         ? "el servidor ya lo sabe"
                                                         : "dado de baja en el servidor"));
  if (const auto& folder = state.config.enrolment_folder) {
    if (auto removed = remove_enrolment(*folder); !removed) log_line(removed.error());
    write_outcome(*folder, proto::outcome::Unenrolled{unenrolled.reason});
  }
  state.enrolment.reset();
  std::erase_if(state.returning,
                [](const ReturningTechnician& r) { return is_permission(r.accepted_by); });
  end_unattended_technicians(state, Clock::now());
  emit_enrolment_event(state, std::nullopt);
}

// The server says a leg is over. The leg may be waiting, admitted or already a viewer, so all
// three lists are searched; an unknown leg changes none of them.
void on_end(HostState& state, const to_device::End& end, Instant now) {
  if (auto found = std::ranges::find(state.pending, end.leg, &PendingLeg::leg);
      found != state.pending.end()) {
    PendingLeg request = std::move(*found);
    state.pending.erase(found);
    log_line(fmt::format("{} ya no pide entrar: {}", request.ticket.uname, end.reason));
    close_request(state, request);
  }
  // A technician let in who went before its session was made (it closed the window while it
  // was coming back, say) leaves the log its end like any other.
  std::erase_if(state.accepted, [&](const AcceptedLeg& a) {
    if (a.leg != end.leg) return false;
    log_line(fmt::format("{} sale: {}", a.ticket.uname, end.reason));
    return true;
  });
  static constexpr std::array<std::string_view, 5> kFinal = {"disabled", "cancelled", "unenrolled",
                                                             "viewer_left", "no_permission"};
  if (find_viewer(state, end.leg)) {
    // The listed reasons are passed on as they came, with the flag false. Any other is treated as
    // a cut: "timeout", for example, ends the viewer as "lost" with the flag true.
    if (std::ranges::find(kFinal, end.reason) != kFinal.end())
      end_viewer(state, end.leg, end.reason, false, now);
    else
      end_viewer(state, end.leg, "lost", true, now);
  }
  close_paths_if_unused(state, now);
}

void on_welcome(HostState& state, const to_device::Welcome& welcome) {
  log_line(fmt::format("registrado con el ID {}", proto::format_device_id(welcome.tarvix_id)));
  // Set before present_enrolment_code below, which sends nothing without an id; connection
  // requests are refused until then as well.
  state.device_id = welcome.tarvix_id;
  state.ice = welcome.ice;
  // A completed registration starts the waits between attempts from the first step again.
  state.backoff = kFirstBackoff;
  emit_event(state, host_event::Online{welcome.tarvix_id, welcome.latest_version,
                                       welcome.min_version, welcome.download_url});
  emit_enrolment_event(state, std::nullopt);
  present_enrolment_code(state);
  if (state.config.invitation) {
    log_line(fmt::format("descargado con la invitación {}", *state.config.invitation));
    send_to_server(state, to_server::Invitation{*state.config.invitation});
  }
}

}  // namespace

void handle_server_message(HostState& state, proto::ServerToDevice message, Instant now) {
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, to_device::Challenge>) {
          // Stored before anything else is sent, because every later ticket check relies on it.
          state.clock_offset = proto::server_time_offset(m.server_time, state.unix_now());
          send_to_server(
              state, to_server::Prove{proto::sign_device_proof(state.config.device_key, m.nonce)});
        } else if constexpr (std::is_same_v<M, to_device::Welcome>) {
          on_welcome(state, m);
        } else if constexpr (std::is_same_v<M, to_device::ConnectRequest>) {
          handle_connect_request(state, m, now);
        } else if constexpr (std::is_same_v<M, to_device::Peer>) {
          // Only offers and candidates are acted on here; any other peer message is dropped
          // without an answer.
          auto data = proto::peer_msg_from_value(m.data);
          if (auto* offer = std::get_if<proto::peer::Offer>(&data))
            accept_offer(state, m.leg, offer->sdp, now);
          else if (auto* candidate = std::get_if<proto::peer::Candidate>(&data))
            add_remote_candidate(state, m.leg, candidate->candidate, now);
        } else if constexpr (std::is_same_v<M, to_device::End>) {
          on_end(state, m, now);
        } else if constexpr (std::is_same_v<M, to_device::Ice>) {
          state.ice = m.ice;
        } else if constexpr (std::is_same_v<M, to_device::Error>) {
          const std::string why =
              fmt::format("el servidor rechaza al equipo: {} {}", m.code, m.message);
          on_link_down(state, m.code, why, m.code == "update_required", now);
        } else if constexpr (std::is_same_v<M, to_device::Enrolled>) {
          on_enrolled(state, m);
        } else if constexpr (std::is_same_v<M, to_device::EnrollRefused>) {
          on_enroll_refused(state, m);
        } else if constexpr (std::is_same_v<M, to_device::Unenrolled>) {
          on_unenrolled(state, m);
        } else if constexpr (std::is_same_v<M, to_device::Update>) {
          emit_event(state, host_event::Update{std::move(m.channel), std::move(m.manifest),
                                               std::move(m.path)});
        } else if constexpr (std::is_same_v<M, proto::wire::Unknown>) {
          // A message of a newer server: skipped.
        } else {
          // Stops the build when a new message type joins the variant without a branch here, so
          // that it cannot be ignored by accident.
          static_assert(proto::always_false<M>);
        }
      },
      message);
}

}  // namespace tarvix::core::host
