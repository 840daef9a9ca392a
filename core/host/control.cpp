/*
 * Carries out what each connected technician sends and keeps the technician's state up to date.
 * host_viewer_session finds the peer by its leg and sorts the rtc event; bytes of the "control"
 * channel go through control_data, which orders and parses them, and then carry_out, which picks a
 * handler by message type. A peer's media lines and its "files" channel may appear earlier, but it
 * is let in by welcome, when "control" opens. The handlers share one HostState, so one
 * technician's act can start the common sound sender or settle a join request for everybody.
 * host_viewer_timers pushes out queued file data and control messages and tells when it next has
 * work.
 */
#include "core/host/control.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/files/transfers.hpp"
#include "core/host/admission.hpp"
#include "core/host/ending.hpp"
#include "core/host/pacing.hpp"
#include "core/host/pipelines.hpp"
#include "core/host/sound.hpp"
#include "core/log.hpp"
#include "core/media/input_log.hpp"
#include "core/version.hpp"
#include "proto/base64.hpp"
#include "proto/exhaustive.hpp"
#include "proto/num.hpp"

namespace tarvix::core::host {

namespace to_host = proto::to_host;
namespace to_viewer = proto::to_viewer;
namespace to_server = proto::device_to_server;
using namespace std::chrono_literals;

namespace {

// Measured in bytes, not characters; a longer text is dropped whole, not cut.
constexpr std::size_t kLongestClipboard = 1'048'576;
// File ceilings in bytes per second: a relayed path gets a sixteenth of what a direct one gets.
constexpr std::uint32_t kRelayedFileCeiling = 1'048'576;
constexpr std::uint32_t kDirectFileCeiling = 16'777'216;

// Yields none when the peer's index is past the end of the list, as with no monitors at all, so
// callers must cope with having no monitor.
std::optional<Monitor> chosen_monitor(const HostState& state, const HostPeer& peer) {
  if (peer.monitor < state.monitors.size()) return state.monitors[peer.monitor];
  return std::nullopt;
}

to_viewer::Monitors monitors_message(const HostState& state, const HostPeer& peer) {
  return {state.monitors, static_cast<std::uint32_t>(peer.monitor)};
}

// Whole seconds, rounded down: 29.9 s left gives 29. The early return matters because a negative
// difference cast to unsigned would become a huge number.
std::uint32_t seconds_left(Instant deadline, Instant now) {
  if (deadline <= now) return 0;
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count());
}

// What only a technician inside may do to this computer; once it is being ended its last
// messages are still read but these are no longer obeyed.
bool acts_on_computer(const proto::ToHost& message) {
  return std::holds_alternative<to_host::MouseMove>(message) ||
         std::holds_alternative<to_host::MouseButton>(message) ||
         std::holds_alternative<to_host::Wheel>(message) ||
         std::holds_alternative<to_host::Key>(message) ||
         std::holds_alternative<to_host::Text>(message) ||
         std::holds_alternative<to_host::Sas>(message) ||
         std::holds_alternative<to_host::Restart>(message) ||
         std::holds_alternative<to_host::Clipboard>(message) ||
         std::holds_alternative<to_host::JoinAnswer>(message);
}

// Runs when the "control" channel opens. The hello goes out before the monitors and the waiting
// join requests; the server and the other technicians are told after that.
void welcome(HostState& state, HostPeer& peer, rtc::ChannelId id, Instant now) {
  peer.control = id;
  peer.last_heard = now;
  // The monitors are asked for only while the list is empty, so a later technician reuses the list
  // already in the state.
  if (state.monitors.empty() && state.platform && state.platform->factory)
    state.monitors = state.platform->factory->monitors();
  // An index outside the list falls back to the primary monitor; this also covers an empty list,
  // where even index 0 is out of range.
  if (peer.monitor >= state.monitors.size()) peer.monitor = primary_monitor(state.monitors);
  log_line(fmt::format("{} ({}) está dentro", peer.name(), peer.ticket.oname));
  // The peer's own leg is left out, since its control channel is already set and it would
  // otherwise count itself as company.
  const bool others_inside = std::ranges::any_of(
      state.viewers, [&](const HostPeer& p) { return p.leg != peer.leg && p.inside(); });
  // Only clipboard changes made from now on reach the technicians.
  if (!others_inside && state.platform && state.platform->clipboard)
    (void)state.platform->clipboard->read();

  to_viewer::Hello hello;
  hello.proto = 1;
  hello.app_version = std::string(core::program_version);
  // The same key goes into the ReturnEntry that restart hands over, so it is what ties a returning
  // technician to this session.
  hello.resume = proto::base64url_encode(
      std::vector<std::uint8_t>(peer.resume_key.begin(), peer.resume_key.end()));
  hello.installed = state.config.installed;
  hello.files = true;
  // Sound is offered only if the platform has it and the viewer's audio line was already added
  // when "control" opened. The platform value is tested twice, once for being there and once for
  // what it holds.
  hello.sound = state.platform && state.platform->sound && *state.platform->sound &&
                peer.audio_mid.has_value();
  hello.platform = proto::Platform::Windows;
  hello.unlock_after_restart =
      state.config.restart_hook && state.config.restart_hook->unlock_needed();
  send_to_viewer(peer, hello);
  send_to_viewer(peer, monitors_message(state, peer));
  // Requests that were already waiting are shown to the newcomer too, with the time that remains
  // and not the full term. Those waiting for the person at the computer are skipped.
  for (const PendingLeg& request : state.pending) {
    if (!request.by_technicians) continue;
    send_to_viewer(
        peer, to_viewer::JoinRequest{request.leg, static_cast<std::uint64_t>(request.ticket.uid),
                                     request.ticket.uname, request.ticket.oname,
                                     request.ticket.vdev, seconds_left(request.deadline, now)});
  }
  // Stays empty when no path is known yet; the Connected event is sent to the server all the same.
  std::optional<std::string> kind;
  if (state.paths && peer.path) {
    const auto& [local, remote] = *peer.path;
    log_line(fmt::format("{}: conexión {}", peer.name(),
                         state.paths->describe_selected_path(local, remote)));
    kind = state.paths->path_kind_name(local, remote);
  }
  send_to_server(state,
                 to_server::LegEvent{peer.leg, proto::LegEvent::Connected, kind, std::nullopt});
  announce_participants(state);
  host_update_peers(state, now);
}

// Keeps the peer's set of held buttons and keys in step before injecting. Being sets, they hold a
// key once however often its down message repeats, and a single up clears it.
void input(HostState& state, HostPeer& peer, const proto::ToHost& message, Instant now) {
  if (const auto* button = std::get_if<to_host::MouseButton>(&message)) {
    if (button->down)
      peer.buttons_down.insert(button->button);
    else
      peer.buttons_down.erase(button->button);
  } else if (const auto* key = std::get_if<to_host::Key>(&message)) {
    if (key->down)
      peer.keys_down.insert(key->vk);
    else
      peer.keys_down.erase(key->vk);
  }
  // Only mouse messages get past this test, so typing neither takes over the pointer nor counts as
  // the last input.
  if (!std::holds_alternative<to_host::Key>(message) &&
      !std::holds_alternative<to_host::Text>(message)) {
    state.pointer_driver = peer.leg;
    state.last_input = now;
  }
  if (state.platform && state.platform->injector)
    state.platform->injector->inject(message, chosen_monitor(state, peer));
}

// Everyone inside gets a way back, not just the asker. A refusal or failure is told to the asker
// alone, while a restart under way is told to all inside.
void restart(HostState& state, HostPeer& asker) {
  if (!state.config.restart_hook || !state.config.installed) {
    log_line(
        fmt::format("{} pide reiniciar el equipo, pero sin instalar no se puede", asker.name()));
    send_to_viewer(asker, to_viewer::RestartRefused{"not_installed"});
    return;
  }
  // The entries hold for 300 s: at Unix time 1000 they run until 1300. Saturating addition keeps a
  // clock near the maximum from wrapping to a moment long past.
  const std::uint64_t until = proto::saturating_add<std::uint64_t>(state.unix_now(), 300);
  std::vector<ReturnEntry> entries;
  for (const HostPeer& p : state.viewers)
    if (p.inside())
      entries.push_back(
          {static_cast<std::uint64_t>(p.ticket.uid), p.resume_key, p.accepted_by, until});
  log_line(
      fmt::format("{} reinicia el equipo, con {} técnico(s) dentro", asker.name(), entries.size()));
  // The entries are handed over in the same call that restarts, because they must be known before
  // the computer goes down.
  auto done = state.config.restart_hook->restart_computer(entries);
  if (!done) {
    log_line(fmt::format("no se puede reiniciar: {}", done.error()));
    send_to_viewer(asker, to_viewer::RestartRefused{done.error()});
    return;
  }
  const std::string by = asker.name();
  for (HostPeer& p : state.viewers)
    if (p.inside()) send_to_viewer(p, to_viewer::Restarting{by});
}

// Each field is optional and an absent one keeps its current value. Numbers are clamped, not
// refused: 0 fps becomes 1 and 120 becomes 60.
void video_wishes(HostState& state, HostPeer& peer, const to_host::Video& wish, Instant now) {
  if (wish.fps) peer.fps = std::clamp<std::uint32_t>(*wish.fps, 1, 60);
  if (wish.i444) peer.i444 = *wish.i444;
  if (wish.max_kbps) {
    peer.max_kbps = std::clamp<std::uint32_t>(*wish.max_kbps, 150, 100000);
    // The rate control keeps its own maximum, so it must be told as well as the peer's field.
    rate_set_max(peer.rate, peer.max_kbps);
  }
  log_line(fmt::format("{}: vídeo a {} kbit/s y {} fps{}", peer.name(), peer.max_kbps, peer.fps,
                       peer.i444 ? ", 4:4:4" : ""));
  host_update_peers(state, now);
}

// One report serves both file pacing and the video rate. The file floor is worked out first, so it
// rests on the target as it was before this report changed it.
void feedback(HostState& state, HostPeer& peer, const to_host::Feedback& report, Instant now) {
  // Files share the link with the video: a ceiling by the kind of path, a floor of a quarter
  // of the video rate.
  const bool relayed =
      state.paths && peer.path && state.paths->is_relayed_path(peer.path->first, peer.path->second);
  files::FilePacer& pacer = peer.files.pacing();
  pacer.set_ceiling(static_cast<float>(relayed ? kRelayedFileCeiling : kDirectFileCeiling));
  // Without a video line, or when the peer is not inside, the target is 0 and the floor below
  // falls to its minimum of 4096.
  const std::uint32_t target =
      peer.inside() && peer.video_mid ? rate_target_whole_kbps(peer.rate) : 0;
  // The factor 125 turns kbit/s into bytes per second. A target of 2000 kbit/s gives 250000 and a
  // quarter of that is 62500; 100 kbit/s would give 3125 and is raised to 4096, while 8000 would
  // give 250000 and is cut to 131072.
  pacer.set_floor(
      std::clamp(std::round(static_cast<double>(target) * 125.0 * 0.25), 4096.0, 131072.0));
  pacer.add_rtt_sample(now, report.rtt_ms, peer.files.sending_now(), peer.files.idle());
  // Frames skipped count only for a peer that has a pipeline; otherwise the rate update sees 0.
  std::uint32_t skips = 0;
  if (peer.pipeline)
    if (const Pipeline* p = pipeline_by_id(state.video, *peer.pipeline))
      skips = p->control->skipped;
  // An empty result means no new value, and the peer keeps the hold it had.
  if (auto hold = update_rate_from_feedback(peer, report.wait_ms, report.trip_ms, report.frames,
                                            report.gaps, report.kbps, skips, now))
    peer.hold_ms = *hold;
  host_update_peers(state, now);
}

void clipboard(HostState& state, HostPeer& peer, const std::string& text) {
  if (text.empty() || text.size() > kLongestClipboard) return;
  log_line(
      fmt::format("{}: trae {} caracteres en el portapapeles", peer.name(), utf8_char_count(text)));
  if (state.platform && state.platform->clipboard) state.platform->clipboard->write(text);
  peer.last_clipboard = text;
}

// One acceptance settles the request at once, but a rejection needs every technician inside. With
// three inside, two refusals leave it waiting and the third closes it as Rejected.
void join_answer(HostState& state, HostPeer& peer, const to_host::JoinAnswer& answer, Instant now) {
  auto request = std::ranges::find_if(
      state.pending, [&](const PendingLeg& p) { return p.leg == answer.join && p.by_technicians; });
  // Answers to a request that is already closed, or that waits for the person at the computer, end
  // here without effect.
  if (request == state.pending.end()) return;
  if (answer.accept) {
    resolve_pending(state, answer.join, proto::ConnectResult::Accepted,
                    proto::AcceptedBy::technician(static_cast<std::uint64_t>(peer.ticket.uid)),
                    now);
    return;
  }
  // Kept as a set of legs, so a technician who refuses twice still counts once.
  request->refused_by.insert(peer.leg);
  const bool all_refused = std::ranges::all_of(state.viewers, [&](const HostPeer& p) {
    return !p.inside() || request->refused_by.contains(p.leg);
  });
  if (all_refused)
    resolve_pending(state, answer.join, proto::ConnectResult::Rejected, std::nullopt, now);
}

// The sender is shared: the first technician who asks starts it and later ones find it running.
// Switching off changes only this peer's flag and leaves the sender going. An empty problem text
// means success.
void sound(HostState& state, HostPeer& peer, bool on) {
  std::string problem;
  if (on) {
    if (!state.platform || !state.platform->sound || !*state.platform->sound) {
      problem = "este equipo no puede mandar su sonido";
    } else if (!peer.audio_mid) {
      problem = "el visor no ha pedido canal de sonido";
    } else if (!state.sound) {
      // The callback owns a copy of the inbox and only posts messages, so it never touches the
      // state itself.
      auto inbox = state.inbox;
      auto started = start_sound_sender(*state.platform->sound, [inbox](SoundSenderMessage m) {
        if (auto* packet = std::get_if<SoundPacket>(&m))
          return inbox.send(host_inbox::Sound{std::move(*packet)});
        return inbox.send(host_inbox::SoundError{std::get<core::SoundError>(m).text});
      });
      if (started) {
        log_line("sonido del equipo en marcha");
        state.sound = std::move(*started);
      } else {
        problem = started.error();
      }
    }
  }
  const bool now_on = on && problem.empty();
  if (!problem.empty())
    log_line(fmt::format("{}: pide el sonido y no puede ser: {}", peer.name(), problem));
  else if (now_on != peer.sound_on)
    log_line(fmt::format("{}: {} el sonido", peer.name(), now_on ? "oye" : "deja de oír"));
  peer.sound_on = now_on;
  // The viewer gets an answer to every request, even one that changes nothing, with the reason
  // when sound was asked for and cannot be had.
  send_to_viewer(peer, to_viewer::Sound{peer.sound_on, problem});
  announce_participants(state);
}

// The order counts: messages barred while ending are dropped first, then file messages are taken,
// and the rest are dispatched by type. A new message type without a branch fails to compile at the
// last static_assert.
void carry_out(HostState& state, HostPeer& peer, proto::ToHost message, Instant now) {
  if (peer.ending() && acts_on_computer(message)) return;
  // File messages: the one dispatch of both sides.
  if (files::host_handle_control(peer.files, message, now)) return;
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, to_host::Ping>) {
          send_to_viewer(peer, to_viewer::Pong{m.id, m.viewer_us, clock_us()});
        } else if constexpr (std::is_same_v<M, to_host::MouseMove> ||
                             std::is_same_v<M, to_host::MouseButton> ||
                             std::is_same_v<M, to_host::Wheel> || std::is_same_v<M, to_host::Key> ||
                             std::is_same_v<M, to_host::Text>) {
          input(state, peer, message, now);
        } else if constexpr (std::is_same_v<M, to_host::Sas>) {
          log_line(fmt::format("{}: pide Ctrl+Alt+Supr", peer.name()));
          if (state.platform && state.platform->injector)
            if (auto done = state.platform->injector->send_sas(); !done)
              log_line(fmt::format("Ctrl+Alt+Supr: {}", done.error()));
        } else if constexpr (std::is_same_v<M, to_host::Restart>) {
          restart(state, peer);
        } else if constexpr (std::is_same_v<M, to_host::KeyFrame>) {
          request_key_frame(state.video, peer);
        } else if constexpr (std::is_same_v<M, to_host::Monitor>) {
          if (m.index < state.monitors.size()) {
            log_line(
                fmt::format("{}: pasa a la pantalla {}", peer.name(), std::uint64_t{m.index} + 1));
            peer.monitor = m.index;
          }
          // Sent even when the index was out of range and ignored, so the viewer learns which
          // monitor is really in use.
          send_to_viewer(peer, monitors_message(state, peer));
          host_update_peers(state, now);
        } else if constexpr (std::is_same_v<M, to_host::Video>) {
          video_wishes(state, peer, m, now);
        } else if constexpr (std::is_same_v<M, to_host::Feedback>) {
          feedback(state, peer, m, now);
        } else if constexpr (std::is_same_v<M, to_host::Clipboard>) {
          clipboard(state, peer, m.text);
        } else if constexpr (std::is_same_v<M, to_host::JoinAnswer>) {
          join_answer(state, peer, m, now);
        } else if constexpr (std::is_same_v<M, to_host::Strip>) {
          peer.strip = m.on;
          host_update_peers(state, now);
        } else if constexpr (std::is_same_v<M, to_host::Recording>) {
          // A repeated state is neither logged nor announced again.
          if (m.on == peer.recording) return;
          peer.recording = m.on;
          log_line(
              fmt::format("{}: {}", peer.name(), m.on ? "empieza a grabar" : "deja de grabar"));
          announce_participants(state);
        } else if constexpr (std::is_same_v<M, to_host::Sound>) {
          sound(state, peer, m.on);
        } else if constexpr (std::is_same_v<M, to_host::Bye>) {
          // control_data goes on using the peer after this returns, so its entry has to stay in
          // the viewers list until then.
          end_viewer(state, peer.leg, "viewer_left", false, now);
        } else if constexpr (std::is_same_v<M, to_host::FileOffer> ||
                             std::is_same_v<M, to_host::FileGet> ||
                             std::is_same_v<M, to_host::DirList> ||
                             std::is_same_v<M, to_host::FileCancel> ||
                             std::is_same_v<M, to_host::FileProgress> ||
                             std::is_same_v<M, to_host::FileResult>) {
          // Taken by the file transfers above.
        } else if constexpr (std::is_same_v<M, to_host::Hello> ||
                             std::is_same_v<M, to_host::Unknown>) {
          // Nothing: the hello was the channel's opening, and unknown messages are skipped.
        } else {
          static_assert(proto::always_false<M>);
        }
      },
      message);
}

// One frame may complete no message, one or several, since pieces that arrive early wait in the
// peer's reorder state.
void control_data(HostState& state, HostPeer& peer, std::string_view frame, Instant now) {
  peer.last_heard = now;
  auto payloads = proto::reorder_push(peer.reorder, frame);
  if (!payloads) {
    log_line(proto::host_overflow_log_line(peer.name()));
    // Order cannot be restored after an overflow, so the peer is only marked closed here and none
    // of the frame's content is carried out.
    peer.closed = true;
    return;
  }
  for (const std::string& payload : *payloads) {
    auto message = proto::read_to_host(payload);
    // A payload that cannot be read is skipped and the ones after it still count.
    if (!message) continue;
    carry_out(state, peer, std::move(*message), now);
    // Done after each message, so that file replies leave before the next message is handled.
    send_file_messages(peer);
  }
}

}  // namespace

// Events for a leg that is no longer among the viewers are ignored.
void host_viewer_session(HostState& state, std::uint64_t leg, rtc::Event event, Instant now) {
  HostPeer* found = find_viewer(state, leg);
  if (!found) return;
  HostPeer& peer = *found;
  std::visit(
      [&](auto&& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, rtc::Connected>) {
          peer.connected = true;
        } else if constexpr (std::is_same_v<E, rtc::IceStateChanged>) {
          if (e.state == rtc::IceState::disconnected) peer.closed = true;
        } else if constexpr (std::is_same_v<E, rtc::MediaAdded>) {
          if (e.kind == rtc::MediaKind::video) {
            peer.video_mid = e.mid;
            // A video line changes what the peer can be sent, so its pipeline is looked at again;
            // an audio line is only noted until sound is asked for.
            host_update_peers(state, now);
          } else if (e.kind == rtc::MediaKind::audio) {
            peer.audio_mid = e.mid;
          }
        } else if constexpr (std::is_same_v<E, rtc::ChannelOpened>) {
          if (e.label == "files")
            peer.files_channel = e.id;
          else if (e.label == "control")
            welcome(state, peer, e.id, now);
        } else if constexpr (std::is_same_v<E, rtc::ChannelMessage>) {
          if (peer.files_channel && e.id == *peer.files_channel) {
            if (!peer.inside()) return;  // before "control" opened, or while being ended
            peer.last_heard = now;
            peer.files.receive_file_data(e.data, now);
            send_file_messages(peer);
          } else if (peer.control && e.id == *peer.control) {
            control_data(
                state, peer,
                std::string_view(reinterpret_cast<const char*>(e.data.data()), e.data.size()), now);
          }
        } else if constexpr (std::is_same_v<E, rtc::ChannelClosed>) {
          // The session's end is seen through ICE and the silence limit.
        } else if constexpr (std::is_same_v<E, rtc::MediaReceived>) {
          // The viewer sends no media.
        } else if constexpr (std::is_same_v<E, rtc::KeyFrameRequested>) {
          request_key_frame(state.video, peer);
        } else {
          static_assert(proto::always_false<E>);
        }
      },
      std::move(event));
}

// Yields the earliest moment at which the peer needs another call, or none when nothing is
// waiting.
std::optional<Instant> host_viewer_timers(HostPeer& peer, Instant now) {
  std::optional<Instant> next;
  auto joins = [&](std::optional<Instant> at) {
    if (at && (!next || *at < *next)) next = at;
  };
  if (peer.inside() && peer.files_channel && !peer.closed &&
      peer.rtc->channel_open(*peer.files_channel)) {
    rtc::Session& session = *peer.rtc;
    const rtc::ChannelId id = *peer.files_channel;
    // The pump is given the amount already buffered and learns from each write whether the channel
    // took the bytes, so it can tell sent data from data still to be sent.
    joins(peer.files.pump_outgoing_files(
        now, session.buffered_amount(id), [&session, id](std::span<const std::uint8_t> bytes) {
          return session.write(id, bytes, true) == rtc::WriteResult::taken;
        }));
  }
  // Comes after the pump so that messages it has queued leave in the same round, and runs even
  // with no "files" channel open.
  send_file_messages(peer);
  (void)flush_viewer_control(peer);
  return next;
}

void host_dispatch_media(HostState& state, HostInbox& message, Instant now) {
  dispatch_media_message(state, message, now);
}

void host_once_a_second(HostState& state, Instant now) {
  send_status(state, now);
}

void host_release_media(HostState& state) {
  stop_all_pipelines(state.video);
  if (state.sound) stop_sound_sender(*state.sound);
  // Clearing the sender lets the next request for sound start a fresh one; left set, sound() would
  // take it as still running.
  state.sound.reset();
}

}  // namespace tarvix::core::host
