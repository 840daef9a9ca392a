/*
 * Binds the UDP socket, starts the relay links, answers viewers' offers and trades candidates,
 * with HostState carrying the results from one step to the next. An offer takes its leg out of
 * state.accepted and, if the fingerprints, SDP and answer all hold, puts it into state.viewers as
 * a HostPeer; otherwise the leg ends with a refusal. open_paths has to succeed first, because an
 * offer without paths is refused and local candidates are read from them. The UDP reader, the
 * relay links and the file worker report back through state.inbox.
 */
#include "core/host/negotiation.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.hpp"
#include "core/rtc_handoff.hpp"
#include "os/random.hpp"
#include "proto/fingerprint.hpp"

namespace tarvix::core::host {

namespace to_server = proto::device_to_server;

// The first monitor marked primary wins. Index 0 comes back both when none is marked and when the
// list is empty, so the caller must not index an empty list with it.
std::size_t primary_monitor(const std::vector<proto::Monitor>& monitors) {
  for (std::size_t i = 0; i < monitors.size(); ++i)
    if (monitors[i].primary) return i;
  return 0;
}

HostPeer new_host_peer(std::uint64_t leg, proto::Ticket ticket, proto::AcceptedBy accepted_by,
                       std::unique_ptr<rtc::Session> session, std::size_t monitor,
                       const ResumeKey& resume_key, std::uint32_t limit_kbps,
                       std::uint32_t max_kbps, std::uint32_t fps, files::FileTransfers files,
                       Instant now) {
  HostPeer peer{.rtc = std::move(session),
                .leg = leg,
                .ticket = std::move(ticket),
                .accepted_by = accepted_by,
                .resume_key = resume_key,
                .created_at = now,
                .last_heard = now,
                .monitor = monitor,
                .fps = fps,
                .max_kbps = max_kbps,
                .rate = new_rate_controller(max_kbps),
                .rate_at = now,
                .bucket = new_token_bucket(max_kbps, now),
                .files = std::move(files)};
  // A limit of 0 means no pacer; a pacer must not be made with a rate of 0.
  if (limit_kbps != 0) {
    log_line(fmt::format("{}: red lenta de prueba, {} kbit/s", peer.name(), limit_kbps));
    peer.pacer = new_pacer(static_cast<float>(limit_kbps), now);
  }
  return peer;
}

// --- network paths ---------------------------------------------------------------------------

void open_paths(HostState& state, Instant now) {
  if (state.paths || !state.ice) return;
  // Port 0 lets the system choose a free port, which is why the port is read back from the socket
  // afterwards.
  auto socket = UdpSocket::bind(*proto::SocketAddress::parse("0.0.0.0:0"));
  if (!socket) return;
  const std::uint16_t port = socket->local_address() ? socket->local_address()->port : 0;
  // The wildcard bind gives no usable address to announce, so the local one is probed, with
  // loopback when that yields nothing.
  const proto::IpAddress ip = probe_local_address().value_or(*proto::IpAddress::parse("127.0.0.1"));
  // The reader gets its own handle because the paths take over the original. Failing here leaves
  // state.paths empty, so a later call can try again.
  auto reader_socket = socket->duplicate();
  if (!reader_socket) return;
  const RelayPolicy policy =
      parse_relay_policy(state.config.relays).value_or(RelayPolicy::automatic());
  // expires is capped at INT64_MAX before the cast, since a larger unsigned value would come out
  // negative.
  Paths paths = Paths::open_paths(
      std::move(*socket), proto::SocketAddress(ip, port),
      RelayCredentials{
          state.ice->relay, state.ice->username, state.ice->password,
          static_cast<std::int64_t>(std::min<std::uint64_t>(state.ice->expires, INT64_MAX))},
      !state.config.no_direct, policy, now);
  spawn_udp_reader(
      std::move(*reader_socket), state.inbox,
      [](Datagram&& d) {
        return HostInbox(host_inbox::Datagram{std::move(d), {}});
      },
      paths.stop_flag());
  paths.open_relay_links(
      state.inbox,
      [](RelayInput&& input) {
        return HostInbox(host_inbox::SocketEvent{0, std::move(input)});
      },
      now);
  state.paths.emplace(std::move(paths));
}

void close_paths(HostState& state, Instant now) {
  if (!state.paths) return;
  state.paths->close_relay_links(now);
  state.paths.reset();
}

void close_paths_if_unused(HostState& state, Instant now) {
  if (state.viewers.empty() && state.pending.empty() && state.accepted.empty())
    close_paths(state, now);
}

// --- the offer -------------------------------------------------------------------------------

std::unique_ptr<rtc::Session> new_rtc(Instant now) {
  // The defaults are the limits the host needs: 2 MiB messages (the largest control frame)
  // and 4 MiB held per channel.
  return std::make_unique<rtc::Session>(rtc::Session::Role::answerer, rtc::SessionConfig{}, now);
}

void refuse_offer(HostState& state, std::string_view label, std::uint64_t leg,
                  const std::string& message) {
  log_line(fmt::format("{}: {}", label, message));
  send_to_server(state,
                 to_server::Peer{leg, proto::peer_msg_to_value(proto::peer::Refused{message})});
  send_to_server(
      state, to_server::LegEvent{leg, proto::LegEvent::Ended, std::nullopt, std::string("failed")});
}

void accept_offer(HostState& state, std::uint64_t leg, const std::string& sdp, Instant now) {
  auto found = std::ranges::find(state.accepted, leg, &AcceptedLeg::leg);
  if (found == state.accepted.end()) return;
  // The leg is taken out before any check, so it gets one try: another offer for it finds nothing
  // and is ignored, even after a refusal.
  AcceptedLeg accepted = std::move(*found);
  state.accepted.erase(found);
  // Refers into accepted.ticket, so it must not be read once the ticket has been moved into the
  // peer below.
  const std::string& label = accepted.ticket.uname;

  if (!state.paths) return refuse_offer(state, label, leg, "este equipo no tiene red");
  // The offer must carry the certificate the server signed into the ticket.
  const auto ticket_fp = proto::parse_fingerprint(accepted.ticket.fp);
  const auto offer_fp = proto::sdp_fingerprint(sdp);
  // A fingerprint that cannot be read on either side counts as a mismatch, and the order of the
  // tests keeps an empty optional from being dereferenced.
  if (!ticket_fp || !offer_fp || *ticket_fp != *offer_fp)
    return refuse_offer(state, label, leg, "la huella de la oferta no es la del pase");
  auto offer = rtc::parse_sdp(sdp, rtc::SessionDescription::Type::offer);
  if (!offer)
    return refuse_offer(state, label, leg, fmt::format("oferta mal formada: {}", offer.error()));
  auto session = new_rtc(now);
  auto answer = session->accept_offer(*offer, now);
  if (!answer)
    return refuse_offer(state, label, leg, fmt::format("oferta rechazada: {}", answer.error()));
  const std::string answer_text = answer->to_text();
  // Read back from the very text that is sent, so the signature matches what the viewer receives.
  const auto answer_fp = proto::sdp_fingerprint(answer_text);
  if (!answer_fp) return refuse_offer(state, label, leg, "la respuesta no lleva una sola huella");
  const std::string signature = proto::sign_answer(state.config.device_key, accepted.ticket.sid,
                                                   accepted.ticket.fp, *answer_fp);

  const auto& limits = state.config.limit_kbps;
  // Limits go by order of arrival. With limits {500, 0} the first peer gets 500 kbit/s, the second
  // none, and later ones fall past the end and get 0 too. Refused offers return earlier and use up
  // no entry.
  const std::uint32_t limit = state.peers_made < limits.size() ? limits[state.peers_made] : 0;
  ++state.peers_made;
  ResumeKey resume_key{};
  os::random_bytes(resume_key);
  auto inbox = state.inbox;
  auto notify = std::make_shared<const std::function<void(files::FileWorkerEvent)>>(
      [inbox, leg](files::FileWorkerEvent event) {
        (void)inbox.send(host_inbox::Files{leg, std::move(event)});
      });
  files::FileTransfers files(accepted.ticket.uname, state.config.files_folder, false,
                             std::move(notify), now);
  if (state.config.user_context) files.with_user_context(state.config.user_context);

  HostPeer peer = new_host_peer(leg, std::move(accepted.ticket), accepted.accepted_by,
                                std::move(session), primary_monitor(state.monitors), resume_key,
                                limit, kDefaultMaxKbps, kDefaultFps, std::move(files), now);
  log_line(fmt::format("{} negocia la conexión", peer.name()));
  // Added before the answer is sent, so candidates arriving for this leg afterwards find their
  // peer.
  state.viewers.push_back(std::move(peer));
  send_to_server(
      state,
      to_server::Peer{leg, proto::peer_msg_to_value(proto::peer::Answer{answer_text, signature})});
}

// --- candidates ------------------------------------------------------------------------------

void add_remote_candidate(HostState& state, std::uint64_t leg, const std::string& text,
                          Instant now) {
  auto candidate = rtc::Candidate::parse(text);
  if (!candidate) return;
  // The paths learn of the candidate even when the leg has no peer yet; without a peer it goes no
  // further.
  if (state.paths) state.paths->permit_remote_candidate(to_remote_candidate(*candidate), now);
  auto peer = std::ranges::find(state.viewers, leg, &HostPeer::leg);
  if (peer == state.viewers.end()) return;
  peer->rtc->add_remote_candidate(*candidate, now);
}

void give_local_candidates(HostState& state, Instant now) {
  if (!state.paths) return;
  const auto& found = state.paths->candidates;
  for (HostPeer& peer : state.viewers) {
    // candidates_given is this peer's place in the shared list. With 3 found and 2 given, only
    // index 2 is handled. It advances even when conversion fails or the session takes nothing, so
    // no candidate is tried twice.
    while (peer.candidates_given < found.size()) {
      auto candidate = to_rtc_candidate(found[peer.candidates_given++]);
      if (!candidate) continue;
      if (auto taken = peer.rtc->add_local_candidate(*candidate, now))
        send_to_server(state,
                       to_server::Peer{peer.leg, proto::peer_msg_to_value(
                                                     proto::peer::Candidate{taken->to_sdp()})});
    }
  }
}

void expire_accepted_legs(HostState& state, Instant now) {
  bool dropped = false;
  // Each leg is tested once, so its Ended event goes out once. The list is in the middle of a
  // removal while send_to_server runs, so that call must not touch state.accepted.
  std::erase_if(state.accepted, [&](const AcceptedLeg& a) {
    if (now < a.deadline) return false;
    log_line(fmt::format("{} no ha llegado a conectar", a.ticket.uname));
    send_to_server(state, to_server::LegEvent{a.leg, proto::LegEvent::Ended, std::nullopt,
                                              std::string("failed")});
    dropped = true;
    return true;
  });
  if (dropped) close_paths_if_unused(state, now);
}

}  // namespace tarvix::core::host
