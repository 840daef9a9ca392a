/*
 * Lets a technician go in two stages. end_viewer gives the notices and releases the input at once,
 * but only marks the peer with ending_at; the entry stays in state.viewers until the loop's timed
 * steps remove it. Only when nobody is inside any more does it go on to the waiting join requests.
 * end_unattended_technicians takes the same path for peers accepted by permission.
 */
#include "core/host/ending.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "core/host/admission.hpp"
#include "core/host/pacing.hpp"
#include "core/host/pipelines.hpp"
#include "core/log.hpp"

namespace tarvix::core::host {

namespace to_server = proto::device_to_server;

void release_held_input(HostState& state, HostPeer& peer) {
  if (!state.platform || !state.platform->injector) {
    peer.keys_down.clear();
    peer.buttons_down.clear();
    return;
  }
  // A monitor number past the current list leaves this empty; the releases are injected all the
  // same.
  std::optional<Monitor> monitor;
  if (peer.monitor < state.monitors.size()) monitor = state.monitors[peer.monitor];
  for (std::uint16_t vk : peer.keys_down)
    state.platform->injector->inject(proto::to_host::Key{vk, false}, monitor);
  peer.keys_down.clear();
  for (std::uint8_t button : peer.buttons_down)
    state.platform->injector->inject(proto::to_host::MouseButton{button, false}, monitor);
  peer.buttons_down.clear();
}

void end_viewer(HostState& state, std::size_t index, std::string_view reason, bool may_return,
                Instant now) {
  if (index >= state.viewers.size()) {
    broken_invariant("ending a technician that is not there");
  }
  {
    HostPeer& peer = state.viewers[index];
    // A second end changes nothing: the first reason, grace and return right stand.
    if (peer.ending()) return;
    log_line(fmt::format("{} sale: {}", peer.name(), reason));
    peer.files.fail_unfinished_transfers(now);
    if (reason != "viewer_left" && reason != "lost")
      send_to_viewer(peer, proto::to_viewer::End{std::string(reason)});
    peer.ending_at = now + kEndGrace;
    // A return right needs both the caller's leave and a control channel; one lost while still
    // connecting gets none.
    if (may_return && peer.control)
      state.returning.push_back({peer.accepted_by, static_cast<std::uint64_t>(peer.ticket.uid),
                                 peer.resume_key, now + kReturnWindow});
    release_held_input(state, peer);
    peer.pipeline.reset();
    send_to_server(state, to_server::LegEvent{peer.leg, proto::LegEvent::Ended, std::nullopt,
                                              std::string(reason)});
  }
  announce_participants(state);
  host_update_peers(state, now);
  if (std::ranges::any_of(state.viewers, &HostPeer::inside)) return;

  // Join requests have nobody left to answer them: the first becomes the consent prompt,
  // every later one is busy.
  std::vector<std::uint64_t> joins;
  // The legs are copied first because resolving a request may change state.pending under the loop.
  for (const PendingLeg& p : state.pending)
    if (p.by_technicians) joins.push_back(p.leg);
  for (std::uint64_t leg : joins) {
    // With joins 5 and 6 and no prompt open, 5 becomes the prompt, then 6 finds it and is busy. A
    // prompt already open makes both busy.
    if (std::ranges::any_of(state.pending, [](const PendingLeg& p) { return !p.by_technicians; })) {
      resolve_pending(state, leg, proto::ConnectResult::Busy, std::nullopt, now);
      continue;
    }
    auto request = std::ranges::find(state.pending, leg, &PendingLeg::leg);
    if (request == state.pending.end()) continue;
    request->by_technicians = false;
    send_to_server(state, to_server::ConnectPending{leg, proto::Waiting::Customer});
    // The request keeps its original deadline, in whole seconds rounded down: 41.8 s left shows
    // 41, a passed deadline 0.
    const auto left =
        request->deadline > now
            ? std::chrono::duration_cast<std::chrono::seconds>(request->deadline - now).count()
            : 0;
    emit_event(state, host_event::Prompt{guest_of(leg, request->ticket),
                                         static_cast<std::uint32_t>(left)});
  }
}

void end_unattended_technicians(HostState& state, Instant now) {
  // The indices hold during the loop because end_viewer marks the peer and does not erase it.
  for (std::size_t i = 0; i < state.viewers.size(); ++i) {
    const HostPeer& peer = state.viewers[i];
    if (peer.ending() || peer.accepted_by.kind != proto::AcceptedBy::Kind::Permission) continue;
    end_viewer(state, i, "unenrolled", false, now);
  }
}

}  // namespace tarvix::core::host
