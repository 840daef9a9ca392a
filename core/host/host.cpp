/*
 * Runs the host as one loop over a single HostState. host_loop_timers does what is due and returns
 * a deadline; host_loop_wait waits on the inbox until then, dispatches at most one message and
 * passes the time on to the sessions, whose output the next pass collects. The link, the sockets
 * and the owner's commands reach the state through that inbox. Handling a session's output may
 * change state.viewers, so loops that drive sessions walk a copy of the legs and look each peer up
 * again. Once stopping is set, host_shutdown says the goodbyes and lets go of what is left.
 */
#include "core/host/host.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "core/host/admission.hpp"
#include "core/host/host_state.hpp"
#include "core/host/negotiation.hpp"
#include "core/host/pacing.hpp"
#include "core/host/pipelines.hpp"
#include "core/log.hpp"
#include "core/version.hpp"
#include "os/heap.hpp"
#include "os/thread_priority.hpp"
#include "proto/exhaustive.hpp"
#include "proto/invitation.hpp"

namespace tarvix::core::host {

namespace to_device = proto::server_to_device;
namespace to_server = proto::device_to_server;

std::string prompt_line(const host_event::Prompt& prompt) {
  const Guest& g = prompt.guest;
  if (g.vdev == 0)
    return fmt::format("aviso: {} ({}) pide entrar; {} s para contestar", g.name, g.org,
                       prompt.seconds);
  return fmt::format("aviso: {} ({}), desde el equipo {}, pide entrar; {} s para contestar", g.name,
                     g.org, proto::format_device_id(g.vdev), prompt.seconds);
}

// The C library reports a failed clock read as -1, which also becomes 0 here.
std::uint64_t unix_now_secs() {
  const std::time_t t = std::time(nullptr);
  return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

// Takes what it needs from config before moving it into the state, and turns the stored wall-clock
// deadlines into instants of this run.
HostState new_host_state(HostConfig config, std::optional<CapturePlatform> platform,
                         HostEventSink sink, HostSender inbox, Instant now,
                         std::function<std::uint64_t()> unix_now) {
  HostState state;
  const std::uint64_t wall = unix_now();
  if (config.return_list) {
    for (const ReturnEntry& entry : config.return_list->take_return_list()) {
      const std::uint64_t left = entry.until > wall ? entry.until - wall : 0;
      if (left == 0) continue;
      // At wall time 1000 an entry until 1060 keeps its 60 s, one until 2000 is cut to 300 s, and
      // one until 1000 was skipped above. The cap also bounds the right when the wall clock has
      // been set back.
      const auto kept = std::min<std::uint64_t>(left, kReturnAfterRestart.count());
      state.returning.push_back(
          {entry.accepted_by, entry.uid, entry.resume_key, now + std::chrono::seconds(kept)});
    }
    if (!state.returning.empty())
      log_line(fmt::format("{} técnico(s) pueden volver sin que se les acepte otra vez",
                           state.returning.size()));
  }
  if (config.enrolment_folder) {
    state.enrolment = read_enrolment(*config.enrolment_folder);
    if (state.enrolment)
      log_line(
          fmt::format("dado de alta para acceso sin aceptar en «{}»", state.enrolment->org_name));
  }
  // Due at once, so the first host_loop_timers opens the link; the first once-a-second work waits
  // a full second, counted from last_status.
  state.reconnect_at = now;
  state.next_pointer = state.next_clipboard = state.last_status = state.last_input = state.cpu_at =
      now;
  state.cpu_seconds = process_cpu_seconds();
  state.config = std::move(config);
  state.platform = std::move(platform);
  state.sink = std::move(sink);
  state.inbox = std::move(inbox);
  state.unix_now = std::move(unix_now);
  return state;
}

void send_to_server(HostState& state, const proto::DeviceToServer& message) {
  if (state.server_tap) return state.server_tap(message);
  if (!state.link) return;
  state.link.send(proto::serialize_device_to_server(message));
}

void emit_event(HostState& state, HostEvent event) {
  if (state.sink) state.sink(std::move(event));
}

// The pointer aims into the state.viewers vector, so adding or removing a technician can
// invalidate it: look it up again after any call that may do so. Null when no technician has that
// leg.
HostPeer* find_viewer(HostState& state, std::uint64_t leg) {
  auto found = std::ranges::find(state.viewers, leg, &HostPeer::leg);
  return found == state.viewers.end() ? nullptr : &*found;
}

// A snapshot, so that a loop over it survives changes to state.viewers; a leg in it may be gone by
// its turn.
std::vector<std::uint64_t> viewer_legs(const HostState& state) {
  std::vector<std::uint64_t> legs;
  legs.reserve(state.viewers.size());
  for (const HostPeer& peer : state.viewers) legs.push_back(peer.leg);
  return legs;
}

namespace {

// The callback holds its own copy of the sender and only posts, so link events are handled later
// by handle_link_event, on the host thread.
void start_link(HostState& state) {
  auto inbox = state.inbox;
  state.link = spawn_device_link(
      device_link_url(state.config.server_url),
      [inbox](LinkEvent event) { return inbox.send(host_inbox::Link{std::move(event)}); });
}

// Built anew each time the link comes up, so a reconnection reports the enrolment as it stands
// then.
void send_hello(HostState& state) {
  to_server::Hello hello;
  hello.app_version = std::string(core::program_version);
  hello.platform = proto::Platform::Windows;
  hello.os_version = state.config.os_version;
  hello.name = state.config.name;
  hello.public_key = proto::encode_public_key(state.config.device_key.public_key());
  hello.can_host = state.platform.has_value();
  hello.installed = state.config.installed;
  hello.unattended = state.enrolment.has_value();
  send_to_server(state, hello);
}

void handle_command(HostState& state, HostCommand command, Instant now) {
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, host_command::Answer>) {
          answer_prompt(state, c.leg, c.accept, now);
        } else if constexpr (std::is_same_v<C, host_command::Kick>) {
          end_viewer(state, c.leg, "cut_by_customer", false, now);
        } else if constexpr (std::is_same_v<C, host_command::KickAll>) {
          for (std::uint64_t leg : viewer_legs(state))
            end_viewer(state, leg, "cut_by_customer", false, now);
        } else if constexpr (std::is_same_v<C, host_command::Stop>) {
          // Only a flag: host_main_loop sees it when the current wait is over, and then runs
          // host_shutdown.
          state.stopping = true;
        } else if constexpr (std::is_same_v<C, host_command::CheckUpdate>) {
          send_to_server(state, to_server::CheckUpdate{std::move(c.arch)});
        } else if constexpr (std::is_same_v<C, host_command::RolledBack>) {
          send_to_server(state, to_server::RolledBack{std::move(c.version), std::move(c.reason)});
        } else {
          // A new command without a branch of its own stops the build here.
          static_assert(proto::always_false<C>);
        }
      },
      command);
}

// Notes the path while the datagram is still whole, since both ways out below move it away. With
// neither a tap nor open paths it is dropped.
void transmit(HostState& state, HostPeer& peer, rtc::Transmit datagram, Instant now) {
  // Connectivity checks say nothing of the path the technician's data takes.
  if (proto::classify_datagram(datagram.data) != proto::DatagramKind::Stun)
    peer.path = {datagram.source, datagram.destination};
  if (state.datagram_tap) return state.datagram_tap(peer.leg, std::move(datagram));
  if (state.paths) send_viewer_datagram(peer, *state.paths, std::move(datagram), now);
}

// A datagram for a WebRTC session, offered to each technician in turn until one takes it.
void deliver(HostState& state, std::span<const std::uint8_t> data, const proto::SocketAddress& from,
             const proto::SocketAddress& to, Instant at) {
  const rtc::Received received{data, from, to, at};
  for (HostPeer& peer : state.viewers) {
    // The sessions share the sockets, so each is asked before it is fed; a datagram that none
    // accepts is dropped.
    if (peer.closed || !peer.rtc->accepts(received)) continue;
    if (auto handled = peer.rtc->handle_input(received); !handled) {
      log_line(fmt::format("{}: {}", peer.name(), handled.error()));
      // Only the flag is set, which leaves state.viewers intact under this loop; technician_timers
      // acts on it.
      peer.closed = true;
    }
    return;
  }
}

// The session says goodbye (SCTP's shutdown, then DTLS's close) and the loop goes on driving it,
// so that the technician's side sees the association end; its first datagrams leave now.
Instant close_session(HostState& state, HostPeer& peer, Instant now) {
  peer.rtc->close(now);
  return poll_viewer_rtc(state, peer.leg, now);
}

// Broken, or its goodbye is over (completed, or given up at the session's limit).
bool session_over(const HostPeer& peer) {
  return peer.closed || peer.rtc->closed();
}

// Step 10 of a pass: silent, broken or never-connected technicians are ended; those whose
// grace is over are closed, and removed once their session's goodbye is over; the instant a
// closing session wants to be driven again.
std::optional<Instant> technician_timers(HostState& state, Instant now) {
  for (std::uint64_t leg : viewer_legs(state)) {
    const HostPeer* peer = find_viewer(state, leg);
    if (!peer || peer->ending()) continue;
    if (peer->control) {
      // The limit is 8 s of silence once control is open, and 30 s from creation before that,
      // whatever was heard. Both are strict: exactly 8 s is still in time.
      if (peer->closed || now - peer->last_heard > std::chrono::seconds(8))
        end_viewer(state, leg, "lost", true, now);
    } else if (peer->closed) {
      end_viewer(state, leg, "lost", true, now);
    } else if (now - peer->created_at > std::chrono::seconds(30)) {
      end_viewer(state, leg, "failed", false, now);
    }
  }
  std::optional<Instant> wake;
  for (std::uint64_t leg : viewer_legs(state)) {
    HostPeer* peer = find_viewer(state, leg);
    // The closing() test keeps a goodbye from being started twice; a session already closing is
    // driven by poll_viewer_rtc in host_loop_timers.
    if (!peer || !peer->ending_at || now < *peer->ending_at || session_over(*peer) ||
        peer->rtc->closing())
      continue;
    const Instant at = close_session(state, *peer, now);
    // For the first session value_or yields its own instant; later ones can only bring it forward.
    wake = std::min(wake.value_or(at), at);
  }
  // Both conditions count: a broken session stays until it has been marked as ending, and one that
  // is ending and broken goes at once, without waiting out its grace.
  const auto removed = std::erase_if(
      state.viewers, [](const HostPeer& peer) { return peer.ending() && session_over(peer); });
  if (removed > 0) {
    // Comes after the removal, because a technician still listed counts as a user of the paths.
    close_paths_if_unused(state, now);
    os::return_free_memory();  // the sessions' buffers, and a file transfer's
  }
  return wake;
}

}  // namespace

void on_link_down(HostState& state, const std::string& code, const std::string& why, bool fatal,
                  Instant now) {
  log_line(fmt::format("sin servidor: {}", why));
  state.link = LinkHandle{};
  state.device_id.reset();
  state.reconnect_at.reset();
  // The wait is taken before it doubles, so failures in a row wait 2, 4, 8, 16, 30 and again 30 s.
  // After a fatal one reconnect_at stays empty, and host_loop_timers starts no link.
  if (!fatal) state.reconnect_at = now + state.backoff;
  state.backoff = std::min<std::chrono::seconds>(state.backoff * 2, kLongestBackoff);
  // Goes before the check on the paths, because waiting requests keep them open.
  drop_requests(state);
  close_paths_if_unused(state, now);
  emit_event(state, host_event::Offline{code, why, fatal});
}

Instant poll_viewer_rtc(HostState& state, std::uint64_t leg, Instant now) {
  HostPeer* peer = find_viewer(state, leg);
  // Returning now cuts the caller's wait to nothing, so the next pass follows at once.
  if (!peer || peer->closed) return now;
  rtc::Session& session = *peer->rtc;
  auto wake = rtc::poll_until_deadline(session, [&](auto&& out) {
    using O = std::decay_t<decltype(out)>;
    if constexpr (std::is_same_v<O, rtc::Transmit>) {
      transmit(state, *peer, std::move(out), now);
    } else if constexpr (std::is_same_v<O, rtc::Event>) {
      host_viewer_session(state, leg, std::move(out), now);
    } else {
      static_assert(proto::always_false<O>);
    }
    // What the session did may have closed the technician's peer or taken it away.
    peer = find_viewer(state, leg);
    // Polling stops if the leg is gone or now has another session. The old session may already be
    // destroyed, so only its address is compared.
    return peer && !peer->closed && peer->rtc.get() == &session;
  });
  return wake.value_or(now);
}

// Deadlines are written as wall-clock time because an Instant means nothing to the next run. Those
// inside get a fresh 60 s at each call; those already gone keep only what they have left.
std::vector<ReturnEntry> build_return_list(const HostState& state, Instant now) {
  std::vector<ReturnEntry> list;
  const std::uint64_t wall = state.unix_now();
  for (const HostPeer& peer : state.viewers)
    if (peer.inside())
      list.push_back({peer.ticket.uid, peer.resume_key, peer.accepted_by, wall + 60});
  for (const ReturningTechnician& back : state.returning) {
    if (back.until <= now) continue;
    // Rounded down to whole seconds: 12.7 s left at wall time 1000 gives 1012. With under a second
    // left the entry equals the wall time, and new_host_state would skip it.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(back.until - now).count();
    list.push_back(
        {back.uid, back.resume_key, back.accepted_by, wall + static_cast<std::uint64_t>(left)});
  }
  return list;
}

Instant host_loop_timers(HostState& state, Instant now) {
  Instant deadline = now + std::chrono::seconds(1);
  // Can only bring the deadline forward, so the wait never lasts beyond one second from now.
  auto joins = [&](Instant at) { deadline = std::min(deadline, at); };

  if (state.reconnect_at && now >= *state.reconnect_at) {
    // Cleared before connecting, so one plan starts one link; on_link_down makes the next plan.
    state.reconnect_at.reset();
    start_link(state);
  }
  expire_pending(state, now);
  expire_accepted_legs(state, now);
  std::erase_if(state.returning, [&](const ReturningTechnician& r) { return r.until <= now; });
  if (state.paths) {
    state.paths->paths_on_timer(now);
    give_local_candidates(state, now);
    if (auto at = state.paths->next_paths_deadline()) joins(*at);
  }
  for (std::uint64_t leg : viewer_legs(state)) {
    // Driving an earlier technician may have removed this one, hence the lookup; poll_viewer_rtc
    // does its own.
    if (HostPeer* peer = find_viewer(state, leg))
      if (auto at = host_viewer_timers(*peer, now)) joins(*at);
    joins(poll_viewer_rtc(state, leg, now));
  }
  // After the sessions were driven, so that the media they just put into each bucket leaves
  // in this pass, and the bucket's next release is what the wait is cut to.
  if (state.paths)
    for (HostPeer& peer : state.viewers) {
      if (auto at = peer_token_bucket(peer, *state.paths, now)) joins(*at);
      if (auto at = peer_pacer_send_due(peer, *state.paths, now)) joins(*at);
    }
  if (auto at = technician_timers(state, now)) joins(*at);
  if (auto at = poll_desktop(state, now)) joins(*at);

  if (now - state.last_status >= std::chrono::seconds(1)) {
    // Counted from this pass and not from the missed mark, so a late pass is not followed by a
    // burst of rounds to catch up.
    state.last_status = now;
    if (state.config.return_list) {
      auto list = build_return_list(state, now);
      // Skips the store while there is nothing to keep, yet writes one empty list after a filled
      // one, so that old entries do not linger there.
      if (!(list.empty() && state.stored_return_list.empty())) {
        state.config.return_list->store_return_list(list);
        state.stored_return_list = std::move(list);
      }
    }
    refresh_enrolment(state);
    present_enrolment_code(state);
    if (!state.viewers.empty()) host_once_a_second(state, now);
  }
  // With a technician listed the next round must not slip: 0.4 s after the last one, the wait is
  // cut to 0.6 s.
  if (!state.viewers.empty()) joins(state.last_status + std::chrono::seconds(1));
  for (const PendingLeg& p : state.pending) joins(p.deadline);
  for (const AcceptedLeg& a : state.accepted) joins(a.deadline);
  if (state.reconnect_at) joins(*state.reconnect_at);
  return deadline;
}

void handle_link_event(HostState& state, LinkEvent link, Instant now) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, LinkEvent::Up>) {
          send_hello(state);
        } else if constexpr (std::is_same_v<E, LinkEvent::Text>) {
          auto read = proto::deserialize_server_to_device(e.text);
          // Unreadable text is logged and dropped, and the link stays up.
          if (!read) {
            log_line("el servidor ha enviado algo que no se entiende");
            return;
          }
          handle_server_message(state, std::move(*read), now);
        } else if constexpr (std::is_same_v<E, LinkEvent::Down>) {
          // A loss reported by the link itself is not fatal, so another attempt is planned.
          on_link_down(state, "", e.message, false, now);
        } else {
          static_assert(proto::always_false<E>);
        }
      },
      link.event);
}

void host_dispatch(HostState& state, HostInbox message, Instant now) {
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, host_inbox::Datagram>) {
          // The paths may have closed while this message waited in the inbox; it is then dropped.
          if (!state.paths) return;
          // An empty result means that the paths leave nothing here for a session.
          if (auto back = state.paths->receive_datagram(std::move(m.datagram), now))
            deliver(state, back->data, back->from, state.paths->local_address, back->at);
        } else if constexpr (std::is_same_v<M, host_inbox::SocketEvent>) {
          if (!state.paths) return;
          if (auto back = state.paths->handle_relay_input(std::move(m.input), now))
            deliver(state, back->data, back->source, back->destination, back->at);
        } else if constexpr (std::is_same_v<M, host_inbox::Link>) {
          handle_link_event(state, std::move(m.event), now);
        } else if constexpr (std::is_same_v<M, host_inbox::Command>) {
          handle_command(state, std::move(m.command), now);
        } else {
          // The media alternatives, each handled (and checked) there.
          host_dispatch_media(state, message, now);
        }
      },
      message);
}

void host_shutdown(HostState& state) {
  // Requests still waiting are rejected while there is a link to carry the answer. send_to_server
  // drops messages without one, which is why the link is let go last.
  for (const PendingLeg& p : state.pending)
    send_to_server(state,
                   to_server::ConnectAnswer{p.leg, proto::ConnectResult::Rejected, std::nullopt});
  state.pending.clear();
  state.accepted.clear();
  Instant now = Clock::now();
  for (std::uint64_t leg : viewer_legs(state)) end_viewer(state, leg, "device_closed", false, now);
  // Long enough for the end messages to leave.
  const Instant until = now + std::chrono::milliseconds(300);
  // The main loop no longer runs, so the sessions are driven from here about every 20 ms. The 300
  // ms outlast the 250 ms grace.
  while (!state.viewers.empty() && (now = Clock::now()) < until) {
    for (HostPeer& peer : state.viewers) {
      if (peer.closed) continue;
      // The time goes in first, so that the poll after it sends out whatever it made due.
      peer.rtc->handle_timeout(now);
      (void)poll_viewer_rtc(state, peer.leg, now);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (state.paths) {
    state.paths->stop_flag()->store(true);
    close_paths(state, Clock::now());
  }
  host_release_media(state);
  state.viewers.clear();
  state.link = LinkHandle{};
}

bool host_loop_wait(HostState& state, HostReceiver& inbox, Instant deadline) {
  // A deadline already past is raised to the present, which makes the wait as short as it can be.
  auto message = inbox.recv_until(std::max(deadline, Clock::now()));
  // Read again because the wait may have lasted up to a second; the instant of the timed steps
  // would be stale for the message and the time-outs.
  const Instant after = Clock::now();
  const bool woken = message.has_value();
  if (message) host_dispatch(state, std::move(*message), after);
  // Time-out, or every sender is gone (the state's own sender keeps that from happening).
  for (HostPeer& peer : state.viewers) {
    if (peer.closed) continue;
    // Done even when a message came, so a busy inbox cannot hold back the sessions' timers. Their
    // output leaves in the next pass, through poll_viewer_rtc.
    peer.rtc->handle_timeout(after);
  }
  return woken;
}

// The timed steps are an argument of the wait, so they run first in each pass; stopping is looked
// at only between passes.
void host_main_loop(HostState& state, HostReceiver& inbox) {
  while (!state.stopping) (void)host_loop_wait(state, inbox, host_loop_timers(state, Clock::now()));
  host_shutdown(state);
}

HostSender spawn_host_thread(HostConfig config, std::optional<CapturePlatform> platform,
                             HostEventSink sink) {
  auto [sender, receiver] = make_channel<HostInbox>();
  HostSender own = sender;
  try {
    // Detached: it ends when its loop does; callers hold only senders and never wait for it.
    std::thread([config = std::move(config), platform = std::move(platform), sink = std::move(sink),
                 own = std::move(own), receiver = std::move(receiver)]() mutable {
      os::name_current_thread("equipo");
      (void)os::raise_current_thread_priority();
      // Built on the new thread, so reading the return list and the enrolment does not hold up the
      // caller.
      HostState state = new_host_state(std::move(config), std::move(platform), std::move(sink),
                                       std::move(own), Clock::now());
      host_main_loop(state, receiver);
      // Senders can outlive the thread; closing the inbox is what makes their later posts come to
      // nothing.
      receiver.close();
    }).detach();
  } catch (const std::system_error&) {
    // std::thread throws this when the system cannot start a thread.
    broken_invariant("spawning the host thread");
  }
  return sender;
}

void send_host_command(const HostSender& inbox, HostCommand command) {
  (void)inbox.send(host_inbox::Command{std::move(command)});
}

}  // namespace tarvix::core::host
