// One leg of a viewer session: the connect request and the server's answers, the key check,
// the candidates, the event loop that drives the WebRTC session and the paths, and the
// periodic control traffic and statistics.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/net/rtc_handoff.hpp"
#include "core/version.hpp"
#include "core/viewer/leg.hpp"
#include "core/viewer/recording.hpp"
#include "proto/exhaustive.hpp"

namespace tarvix::core::viewer {

namespace sv = proto::server_to_viewer;
namespace vs = proto::viewer_to_server;

// --- Pure pieces -----------------------------------------------------------------------------

std::optional<SessionEnd> silence_end(const LegTimers& t, Instant now) {
  // Needs something to have been heard at least once: a running session that has never heard the
  // host is not ended here. Until the leg is inside, progress_end's path limit covers that
  // stretch.
  if (t.running && t.last_heard && now - *t.last_heard > kSilenceLimit)
    return new_session_end("lost", "el equipo ha dejado de responder");
  return std::nullopt;
}

// The two limits exclude each other. Once a path search exists, only the path limit counts, from
// `search_start`: a search begun 18 s into the leg may run until second 33. While the request is
// accepted but no search exists, as when a person is being asked, neither limit applies and the
// leg waits as long as it takes.
std::optional<SessionEnd> progress_end(const LegTimers& t, Instant now,
                                       const std::vector<std::string>& path_lines) {
  if (t.path_search && !t.inside && now - t.search_start > kPathLimit) {
    std::string joined;
    for (const auto& line : path_lines) {
      if (!joined.empty()) joined += "; ";
      joined += line;
    }
    return new_session_end(
        "no_path", fmt::format("no se ha encontrado ningún camino hasta el equipo ({})", joined));
  }
  if (!t.path_search && !t.accepted && now - t.started > kServerLimit)
    return new_session_end("no_server", "el servidor no responde");
  return std::nullopt;
}

// `waiting` is whatever the last ConnectProgress stored in the leg. With another reason, or a
// rejection before any progress message, the general text at the end is used.
std::string refusal_message(std::string_view reason, std::optional<proto::Waiting> waiting) {
  if (reason == "rejected" && waiting == proto::Waiting::Device)
    return "el equipo no deja entrar sin preguntar a nadie: no da por bueno el pase del servidor "
           "(firmado con una clave que no conoce, para otro número o fuera de hora) o todavía no "
           "puede atender";
  if (reason == "rejected" && waiting == proto::Waiting::Customer)
    return "la persona del equipo no ha aceptado la conexión";
  if (reason == "rejected" && waiting == proto::Waiting::Technicians)
    return "los técnicos que están en el equipo no han aceptado la conexión";
  return "el servidor o el equipo no dejan entrar";
}

// Once a pacer exists the datagram is only queued here; run() sends it later through
// pacer_send_due. Without paths, or with `cut` set, it is dropped and the caller is not told.
void send_outgoing(ViewerLeg& leg, const rtc::Transmit& t, Instant now) {
  if (!leg.paths || leg.cut) return;
  if (leg.pacer)
    (void)pacer_push(*leg.pacer, t.source, t.destination, t.data, now);
  else
    leg.paths->send_transmit(t.source, t.destination, t.data, now);
  // Connectivity checks say nothing of the path the data takes.
  if (proto::classify_datagram(t.data) == proto::DatagramKind::Stun) return;
  // Nearly all datagrams repeat the last pair, so the comparison keeps note_selected_path for real
  // changes of path.
  std::pair pair{t.source, t.destination};
  if (leg.selected_pair != pair) {
    leg.selected_pair = pair;
    note_selected_path(leg);
  }
}

void send_bye(ViewerLeg& leg) {
  // The counter is how a message that was written is told from one that send_control could not
  // send; if it has not moved there is nothing to flush.
  const auto before = leg.send_counter;
  send_control(leg, proto::to_host::Bye{});
  if (leg.send_counter == before) return;
  // The leg's loop does not run again: what the session has ready leaves now, straight to the
  // paths (the pacer is not pumped any more).
  const Instant now = leg.now();
  (void)rtc::poll_until_deadline(*leg.rtc, [&](auto&& out) {
    using O = std::decay_t<decltype(out)>;
    if constexpr (std::is_same_v<O, rtc::Transmit>) {
      if (leg.paths && !leg.cut)
        leg.paths->send_transmit(out.source, out.destination, out.data, now);
    } else if constexpr (std::is_same_v<O, rtc::Event>) {
      // Its events are of no use now.
    } else {
      static_assert(proto::always_false<O>);
    }
    // Nothing stops the polling early, so it goes on until the session has no more output and
    // gives its deadline, which is ignored here.
    return true;
  });
}

namespace {

// Rounds to the nearest millisecond, halves away from zero: 12.5 ms reads "13 ms". A time not
// measured yet gives "-".
std::string ms_text(const std::optional<Duration>& d) {
  if (!d) return "-";
  return fmt::format("{} ms", std::llround(std::chrono::duration<double, std::milli>(*d).count()));
}

// The empty case avoids dividing by zero, so a 0 in the statistics can also mean that nothing was
// measured in the interval.
double mean(const Samples& s) {
  if (s.values.empty()) return 0;
  double sum = 0;
  for (double v : s.values) sum += v;
  return sum / static_cast<double>(s.values.size());
}

}  // namespace

std::vector<std::string> path_report_lines(const ViewerLeg& leg) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Conexión: {}", leg.current_path.value_or("buscando camino")));
  // Appears only after a change of path, since until then the first path and the current one are
  // the same news.
  if (leg.path_changes != 0)
    lines.push_back(fmt::format(
        "Al entrar: {}; ha cambiado de camino {}", leg.first_path.value_or("-"),
        leg.path_changes == 1 ? std::string("1 vez") : fmt::format("{} veces", leg.path_changes)));
  lines.push_back(fmt::format("Desde que el equipo acepta: conexión {}, primera imagen {}",
                              ms_text(leg.connect_time), ms_text(leg.first_picture_time)));
  if (leg.paths)
    for (auto& line : leg.paths->describe_paths()) lines.push_back(std::move(line));
  return lines;
}

// Covers the time since the previous feedback: the delays, gaps, bytes and smallest round trip are
// cleared as they are read, so calling this for any other purpose would rob the next real message.
// The clock samples are only read and stay in the leg.
proto::ToHost make_feedback(ViewerLeg& leg, Instant now) {
  proto::to_host::Feedback f;
  const auto delays = leg.arrival_delays.size();
  // -1 means "not measured"; a 0 would be taken for an ideal connection.
  if (delays == 0) {
    f.wait_ms = -1;
  } else {
    // Sorts a copy and takes the middle value, the upper one for an even count: delays 1, 2, 3 and
    // 9 give index 2, that is 3. A single late frame hardly moves it.
    auto sorted = leg.arrival_delays;
    std::ranges::sort(sorted);
    f.wait_ms = static_cast<float>(sorted[sorted.size() / 2]);
  }
  leg.arrival_delays.clear();
  if (leg.clock_samples.empty()) {
    f.trip_ms = -1;
  } else {
    // The smallest round trip is the one least swollen by queues. It is in µs, and dividing by
    // 2000 both halves it and turns it into ms: 30000 µs gives a one-way trip of 15 ms.
    auto best =
        std::ranges::min(leg.clock_samples, {}, &std::pair<std::uint64_t, std::int64_t>::first);
    f.trip_ms = static_cast<float>(static_cast<double>(best.first) / 2000.0);
  }
  // Never fewer frames than gaps: 3 measured arrivals with 5 gaps are reported as 5 frames. This
  // must be read before the next statement sets the gaps to zero.
  f.frames = std::max(static_cast<std::uint32_t>(std::min<std::size_t>(delays, UINT32_MAX)),
                      leg.gaps_since_feedback);
  f.gaps = std::exchange(leg.gaps_since_feedback, 0);
  // The floor avoids a division by zero and keeps two feedbacks close together from showing a huge
  // rate: 10 ms apart counts as 50 ms.
  const double seconds =
      std::max(0.05, std::chrono::duration<double>(now - leg.feedback_at).count());
  // Bytes to kilobits per second: 62500 bytes in 0.5 s are 500 kilobits, so 1000 kbps.
  f.kbps = static_cast<float>(static_cast<double>(leg.rtp_bytes) * 8.0 / 1000.0 / seconds);
  leg.rtp_bytes = 0;
  leg.feedback_at = now;
  // Prefers the best round trip since the last feedback, then the last one known, and 0 when no
  // ping has been answered.
  f.rtt_ms = leg.min_rtt ? *leg.min_rtt : leg.last_rtt.value_or(0.0f);
  leg.min_rtt.reset();
  return f;
}

// Pings go out five times as often while files move or during the first seconds of the path
// search. `search_start` is looked at only when a search exists, because before that it marks
// nothing.
Instant next_ping_after(const ViewerLeg& leg, Instant now) {
  const bool files_busy = leg.transfers && !leg.transfers->idle();
  const bool searching_early = leg.paths && now - leg.search_start < kFastPingAfterSearch;
  return now + (files_busy || searching_early ? kFastPingPeriod : kPingPeriod);
}

// Publishes one interval and starts the next: counters and samples are copied into the state and
// then cleared, while `last_rtt` stays so the figure does not vanish between pings. `e` is the
// measured length, not a nominal second: 60 pictures in 1.2 s give 50 fps.
void publish_statistics(ViewerLeg& leg, double e, Instant now) {
  // No samples gives none instead of 0, so a missing measurement is not shown as a perfect one.
  auto median = [](const Samples& s) -> std::optional<float> {
    if (s.values.empty()) return std::nullopt;
    return static_cast<float>(samples_percentile(s, 50));
  };
  ViewerStats st;
  st.age_ms = median(leg.display_delays);
  st.strip_ms = median(leg.strip_delays);
  st.rtt_ms = leg.last_rtt;
  st.rtt_max_ms = leg.max_rtt;
  st.picture_width = leg.picture_width;
  st.picture_height = leg.picture_height;
  e = std::max(e, 1e-3);
  st.fps = static_cast<float>(leg.pictures / e);
  st.video_kbps = static_cast<float>(static_cast<double>(leg.video_bytes) * 8 / 1000 / e);
  st.decode_ms = static_cast<float>(mean(leg.decode_times));
  st.convert_ms = static_cast<float>(mean(leg.convert_times));
  st.gaps = leg.gaps;
  st.decode_errors = leg.decode_errors;
  st.total_kbps = static_cast<float>(static_cast<double>(leg.all_bytes) * 8 / 1000 / e);
  // The texts are built before taking the state's mutex, which is then held only for the copy.
  auto lines = leg.paths ? path_report_lines(leg) : std::vector<std::string>{};
  std::string kind;
  // The kind stays empty until the connection time is known and a data datagram has chosen a pair.
  if (leg.paths && leg.connect_time && leg.selected_pair) kind = selected_path_kind(leg);
  {
    std::lock_guard lock(leg.state->mutex);
    auto& s = leg.state->state;
    s.stats = st;
    s.host_status = leg.host_status;
    s.path_lines = std::move(lines);
    s.path_kind = std::move(kind);
    // Expired join requests go away here, so one can outlast its deadline by about a second.
    std::erase_if(s.join_requests, [&](const JoinRequestEntry& j) { return j.deadline < now; });
  }
  // Called with the mutex released, so that a repaint may take it to read the state.
  if (leg.repaint) leg.repaint();
  leg.pictures = 0;
  leg.gaps = 0;
  leg.decode_errors = 0;
  leg.video_bytes = 0;
  leg.all_bytes = 0;
  leg.decode_times.values.clear();
  leg.convert_times.values.clear();
  leg.display_delays.values.clear();
  leg.strip_delays.values.clear();
  leg.max_rtt.reset();
}

// --- The leg ---------------------------------------------------------------------------------

namespace {

// Shared by all the legs of the process, so a late listing asked for by an earlier leg does not
// carry the number of a new request.
std::atomic<std::uint32_t> listing_counter{0};

// The paced datagrams leave through the leg's paths.
struct PathsOut final : DatagramOut {
  // Made anew for one pacer_send_due call: it borrows the paths, and every datagram of that call
  // carries the same instant.
  PathsOut(Paths& p, Instant at) : paths(p), now(at) {}
  void send_datagram(const SocketAddress& source, const SocketAddress& destination,
                     DatagramBytes bytes) override {
    paths.send_transmit(source, destination, bytes, now);
  }
  Paths& paths;
  Instant now;
};

bool inside(const ViewerLeg& leg) {
  return leg.reached(LegStage::Entered);
}

// Drives the leg from a single loop. The steps and the event handlers run in turn, so the leg's
// own fields need no lock; only `leg.state`, which others read, is touched under its mutex. It
// borrows the leg, the receiver and the sender, which must outlive run().
struct LegRun {
  ViewerLeg& leg;
  ViewerReceiver& events;
  const ViewerSender& notifier;
  // Good for one Connect: the first Welcome takes it, and a Connect after a later Welcome goes
  // without it.
  std::optional<std::string> resume_proof;
  Instant next_ping, next_feedback, last_stats;

  LegTimers timers() const {
    return {.path_search = leg.paths.has_value(),
            .inside = inside(leg),
            .accepted = leg.reached(LegStage::Accepted),
            .started = leg.started,
            .search_start = leg.search_start,
            .last_heard = leg.last_heard,
            .running = leg.reached(LegStage::Running)};
  }

  void to_server(const proto::ViewerToServer& m) { send_viewer_to_server(leg.link, m); }

  // --- signalling ---

  std::optional<SessionEnd> on_link(LinkEvent event) {
    // Hello opens the exchange on each new link; the Connect waits for the server's Welcome.
    if (std::holds_alternative<LinkEvent::Up>(event.event)) {
      to_server(vs::Hello{proto::SIGNAL_PROTO_VERSION, std::string(core::program_version),
                          proto::Platform::Windows, leg.config->device_id});
      return std::nullopt;
    }
    if (auto* t = std::get_if<LinkEvent::Text>(&event.event)) {
      auto msg = proto::deserialize_server_to_viewer(t->text);
      if (!msg) return std::nullopt;
      return on_server(std::move(*msg));
    }
    auto& down = std::get<LinkEvent::Down>(event.event);
    // An unauthorized technician ends the leg at any stage. Any other loss of the link matters
    // only until the leg is inside; from then on the session lives on its own path to the host and
    // the server may be away.
    if (down.status == 401) return new_session_end("unauthorized", "la sesión del técnico no vale");
    if (!inside(leg)) return new_session_end("no_server", down.message);
    return std::nullopt;
  }

  // A message kind without an on_message overload fails to compile, which is why even ignored
  // kinds have one.
  std::optional<SessionEnd> on_server(proto::ServerToViewer msg) {
    return std::visit([&](auto& m) { return on_message(m); }, msg);
  }

  std::optional<SessionEnd> on_message(sv::Welcome& m) {
    {
      std::lock_guard lock(leg.state->mutex);
      auto& s = leg.state->state;
      s.user = m.user;
      s.latest_version = m.latest_version;
      s.download_url = m.download_url;
    }
    to_server(vs::Connect{leg.request, leg.config->target, leg.fingerprint,
                          std::exchange(resume_proof, std::nullopt)});
    leg.advance(LegStage::Asked);
    if (leg.repaint) leg.repaint();
    return std::nullopt;
  }

  std::optional<SessionEnd> on_message(sv::ConnectProgress& m) {
    // Answers to another request, such as one from an earlier leg, must not touch this leg.
    if (m.request != leg.request) return std::nullopt;
    // The first key announced is pinned for what follows, and a different one ends the leg before
    // anything else of the message is used.
    if (leg.pinned_key && *leg.pinned_key != m.device_key) {
      {
        // Shown, never pinned: only a key whose answer verifies becomes `device_key`.
        std::lock_guard lock(leg.state->mutex);
        leg.state->state.presented_key = m.device_key;
      }
      to_server(vs::Cancel{leg.request});
      return new_session_end("key_changed", "el equipo presenta otra clave que la conocida");
    }
    leg.pinned_key = m.device_key;
    {
      std::lock_guard lock(leg.state->mutex);
      leg.state->state.device_name = m.device_name;
      leg.state->state.presented_key = m.device_key;
    }
    // From here the server limit no longer counts, however long the person or the technicians take
    // to answer.
    leg.advance(LegStage::Accepted);
    leg.leg = m.leg;
    // Kept for refusal_message, which needs to know who was asked if a refusal comes.
    leg.waiting = m.waiting;
    set_phase(leg, phase::Waiting{m.waiting});
    return std::nullopt;
  }

  std::optional<SessionEnd> on_message(sv::ConnectAccepted& m) {
    if (m.request != leg.request) return std::nullopt;
    leg.advance(LegStage::Accepted);
    leg.leg = m.leg;
    leg.sid = m.sid;
    // A repeated acceptance may find the search already under way; the phase shown must not then
    // go back to "searching".
    const bool had_search = leg.paths.has_value();
    if (auto end = start_path_search(leg, m.leg, m.ice, notifier)) return end;
    if (!had_search && leg.paths) set_phase(leg, phase::Searching{});
    return std::nullopt;
  }

  std::optional<SessionEnd> on_message(sv::ConnectRefused& m) {
    if (m.request != leg.request) return std::nullopt;
    return new_session_end(m.reason, refusal_message(m.reason, leg.waiting));
  }

  std::optional<SessionEnd> on_message(sv::Peer& m) {
    // `leg.leg` holds a usable number only once the request is accepted, so the stage is checked
    // before comparing it.
    if (!leg.reached(LegStage::Accepted) || m.leg != leg.leg) return std::nullopt;
    auto peer = proto::peer_msg_from_value(m.data);
    if (auto* a = std::get_if<proto::peer::Answer>(&peer))
      return check_host_answer(leg, a->sdp, a->signature);
    if (auto* c = std::get_if<proto::peer::Candidate>(&peer)) {
      auto candidate = rtc::Candidate::parse(c->candidate);
      if (!candidate || !leg.paths) return std::nullopt;
      const Instant now = leg.now();
      // The paths learn of the candidate before the session does, since the session may want to
      // send to it as soon as it is added.
      leg.paths->permit_remote_candidate(to_remote_candidate(*candidate), now);
      leg.rtc->add_remote_candidate(*candidate, now);
      return std::nullopt;
    }
    if (auto* r = std::get_if<proto::peer::Refused>(&peer))
      return end_failed(fmt::format("el equipo rechaza la conexión: {}", r->message));
    return std::nullopt;
  }

  std::optional<SessionEnd> on_message(sv::End& m) {
    if (!leg.reached(LegStage::Accepted) || m.leg != leg.leg) return std::nullopt;
    // Inside, the session no longer depends on the server, so only the withdrawal of the right to
    // be there ends it. A reason such as a timeout is ignored inside but ends a leg that has not
    // entered yet.
    if (inside(leg) &&
        !(m.reason == "no_permission" || m.reason == "unenrolled" || m.reason == "disabled"))
      return std::nullopt;
    return new_session_end(m.reason, "el servidor da el tramo por terminado");
  }

  std::optional<SessionEnd> on_message(sv::Error& m) { return new_session_end(m.code, m.message); }
  std::optional<SessionEnd> on_message(sv::Ice&) { return std::nullopt; }
  std::optional<SessionEnd> on_message(proto::wire::Unknown&) { return std::nullopt; }

  // --- the session's channel ---

  // none: the leg goes on; a value: the leg's outcome (an end, or none for leaving).
  using EventResult = std::optional<std::optional<SessionEnd>>;

  // An empty end has to become "go on". Returned as it is, it would convert into a filled result
  // holding no end, which run() takes as the viewer leaving.
  static EventResult ended(std::optional<SessionEnd> e) {
    if (e) return EventResult(std::move(e));
    return std::nullopt;
  }

  // One overload per kind of event: a kind without one does not compile.
  EventResult on_event(ViewerEvent event) {
    const Instant now = leg.now();
    return std::visit([&](auto& e) { return on(e, now); }, event);
  }

  EventResult on(viewer_event::Datagram& d, Instant now) {
    // Before the path search there is nobody to interpret a datagram, so it is dropped.
    if (!leg.paths) return std::nullopt;
    auto back = leg.paths->receive_datagram(std::move(d.datagram), now);
    // The paths keep what is meant for them; only what comes back belongs to the WebRTC session.
    if (!back) return std::nullopt;
    return ended(deliver_datagram(
        leg, MediaDatagram{std::move(back->data), back->from, leg.paths->local_address, back->at}));
  }

  EventResult on(viewer_event::Link& l, Instant) { return ended(on_link(std::move(l.event))); }

  EventResult on(viewer_event::SocketEvent& s, Instant now) {
    if (!leg.paths) return std::nullopt;
    auto relayed = leg.paths->handle_relay_input(std::move(s.input), now);
    if (!relayed) return std::nullopt;
    return ended(deliver_datagram(leg, MediaDatagram{std::move(relayed->data), relayed->source,
                                                     relayed->destination, relayed->at}));
  }

  EventResult on(viewer_event::Send& s, Instant) {
    // The question is taken off the state as soon as it is answered, without waiting for the host
    // or for its deadline.
    if (auto* j = std::get_if<proto::to_host::JoinAnswer>(&s.message)) {
      std::lock_guard lock(leg.state->mutex);
      std::erase_if(leg.state->state.join_requests,
                    [&](const JoinRequestEntry& e) { return e.join == j->join; });
    }
    send_control(leg, s.message);
    return std::nullopt;
  }

  EventResult on(viewer_event::File& f, Instant now) {
    on_file_command(std::move(f.command), now);
    return std::nullopt;
  }

  EventResult on(viewer_event::FileWorker& w, Instant now) {
    if (auto* listing = std::get_if<files::event::Listing>(&w.event)) {
      // Only the newest local request counts: if folder 7 was asked for and then folder 8, the
      // listing of 7 is dropped and the pending mark stays for 8.
      if (listing->listing.request != leg.local_listing_request) return std::nullopt;
      {
        std::lock_guard lock(leg.state->mutex);
        leg.state->state.local_listing_pending = false;
        leg.state->state.local_listing = std::move(listing->listing);
      }
      if (leg.repaint) leg.repaint();
      return std::nullopt;
    }
    leg.transfers->handle_file_worker_event(std::move(w.event), now);
    flush_file_messages(leg);
    return std::nullopt;
  }

  EventResult on(viewer_event::Record& r, Instant) {
    const bool before = leg.recorder->recording();
    update_recording(*leg.recorder, std::move(r.path), leg.state);
    const bool after = leg.recorder->recording();
    // Stopping and starting are both announced, and so is going from one file to another; a stop
    // with nothing recording is not. A new recording begins at a key frame, so one is requested
    // instead of waiting for the next to come by itself.
    if (before || after) {
      announce_recording(leg);
      if (after) send_control(leg, proto::to_host::KeyFrame{});
    }
    if (leg.repaint) leg.repaint();
    return std::nullopt;
  }

  EventResult on(viewer_event::Sound& s, Instant) {
    switch_sound(*leg.speakers, s.on, leg.config->play_sound, leg.state);
    // The local player switches at any time, but the host can be told only once the leg is inside.
    if (inside(leg)) send_control(leg, proto::to_host::Sound{s.on});
    if (leg.repaint) leg.repaint();
    return std::nullopt;
  }

  EventResult on(viewer_event::SaveSound& w, Instant) {
    save_sound(*leg.speakers, std::move(w.path));
    return std::nullopt;
  }

  EventResult on(viewer_event::SimulateCut&, Instant) {
    log_line("prueba: la red se da por cortada");
    leg.cut = true;
    return std::nullopt;
  }

  // A filled result with no end inside: the leg finishes without a failure, unlike std::nullopt,
  // which would keep it going.
  EventResult on(viewer_event::Leave&, Instant) { return EventResult(std::optional<SessionEnd>()); }

  void on_file_command(FileCommand command, Instant now) {
    auto& table = *leg.transfers;
    if (auto* l = std::get_if<file_command::List>(&command)) {
      const std::uint32_t number = listing_counter.fetch_add(1) + 1;
      if (l->remote) {
        leg.remote_listing_request = number;
        {
          std::lock_guard lock(leg.state->mutex);
          leg.state->state.remote_listing_pending = true;
        }
        send_control(leg, proto::to_host::DirList{number, l->path});
      } else {
        leg.local_listing_request = number;
        {
          std::lock_guard lock(leg.state->mutex);
          leg.state->state.local_listing_pending = true;
        }
        table.queue_dir_listing(number, l->path);
      }
    } else if (auto* o = std::get_if<file_command::Offer>(&command)) {
      table.offer_file(table.take_id(), o->path, now);
    } else if (auto* g = std::get_if<file_command::Get>(&command)) {
      const auto id = table.take_id();
      // The transfer is registered before the request leaves, so its number is already known when
      // the host starts sending.
      table.expect_file(id, g->name, g->size);
      send_control(leg, proto::to_host::FileGet{id, g->path});
    } else if (auto* c = std::get_if<file_command::Cancel>(&command)) {
      table.request_cancel(c->id, now);
    } else {
      table.clear_finished();
      table.changed = true;
    }
    flush_file_messages(leg);
    if (leg.repaint) leg.repaint();
  }

  // --- the loop's steps ---

  void gather_candidates(Instant now) {
    leg.paths->paths_on_timer(now);
    // The index moves on before the checks, so a candidate that cannot be converted or that the
    // session rejects is skipped for good and not retried on each pass. The peer is sent the
    // session's accepted form, not the one gathered.
    while (leg.candidates_sent < leg.paths->candidates.size()) {
      const auto& c = leg.paths->candidates[leg.candidates_sent++];
      auto candidate = to_rtc_candidate(c);
      if (!candidate) continue;
      auto accepted = leg.rtc->add_local_candidate(*candidate, now);
      if (!accepted) continue;
      proto::PeerMsg msg = proto::peer::Candidate{accepted->to_sdp()};
      to_server(vs::Peer{leg.leg, proto::peer_msg_to_value(msg)});
    }
  }

  // Hands file data to the open channel, judging by what is already buffered there. A chunk not
  // taken is reported as false, so the transfers know it has not left. The result is when to come
  // back, if there is such a time.
  std::optional<Instant> pump_files(Instant now) {
    if (!leg.files_channel) return std::nullopt;
    auto& session = *leg.rtc;
    const auto id = *leg.files_channel;
    if (!session.channel_open(id)) return std::nullopt;
    auto wake = leg.transfers->pump_outgoing_files(
        now, session.buffered_amount(id), [&](std::span<const std::uint8_t> chunk) {
          return session.write(id, chunk, true) == rtc::WriteResult::taken;
        });
    flush_file_messages(leg);
    return wake;
  }

  void show_transfers(Instant now, std::optional<Instant>& wake) {
    // The table's mark is moved into the leg, where it survives the early return below; otherwise
    // a change arriving too soon after the last one shown would be lost.
    leg.transfers_changed |= std::exchange(leg.transfers->changed, false);
    if (!leg.transfers_changed) return;
    // At most one update per 100 ms: with the last shown at 1000 ms, a change at 1030 ms sets a
    // wake at 1100 ms and is published then.
    if (now - leg.transfers_shown_at < kTransfersShown) {
      const Instant at = leg.transfers_shown_at + kTransfersShown;
      if (!wake || at < *wake) wake = at;
      return;
    }
    leg.transfers_changed = false;
    leg.transfers_shown_at = now;
    {
      std::lock_guard lock(leg.state->mutex);
      leg.state->state.transfers = leg.transfers->entries();
    }
    if (leg.repaint) leg.repaint();
  }

  // Takes all the session's output: datagrams are sent, events handled. `now` is renewed by
  // goes_on, so each datagram carries a fresh time. The session's next deadline can only bring the
  // caller's forward.
  std::optional<SessionEnd> work_rtc(Instant& deadline) {
    std::optional<SessionEnd> end;
    Instant now{};
    // Before the first output and after each: a closed session or a silent host ends the leg.
    auto goes_on = [&] {
      if (leg.rtc->closed()) {
        end = end_lost();
      } else {
        now = leg.now();
        end = silence_end(timers(), now);
      }
      return !end;
    };
    if (!goes_on()) return end;
    auto next = rtc::poll_until_deadline(*leg.rtc, [&](auto&& out) {
      using O = std::decay_t<decltype(out)>;
      if constexpr (std::is_same_v<O, rtc::Transmit>) {
        send_outgoing(leg, out, now);
      } else if constexpr (std::is_same_v<O, rtc::Event>) {
        if ((end = handle_rtc_event(leg, std::move(out)))) return false;
      } else {
        static_assert(proto::always_false<O>);
      }
      return goes_on();
    });
    if (next) deadline = std::min(deadline, *next);
    return end;
  }

  // Both clocks start at the beginning of the leg, so the first ping and feedback leave on the
  // first pass inside. The next one is counted from now, so a delayed pass does not cause a burst
  // to catch up.
  void periodic(Instant now, Instant& deadline) {
    if (!inside(leg)) return;
    if (now >= next_ping) {
      send_control(leg, proto::to_host::Ping{leg.ping_counter++, clock_us()});
      next_ping = next_ping_after(leg, now);
    }
    if (now >= next_feedback) {
      send_control(leg, make_feedback(leg, now));
      next_feedback = now + kFeedbackPeriod;
    }
    deadline = std::min({deadline, next_ping, next_feedback});
  }

  // Each pass gathers, writes and sends, then sleeps until the earliest deadline any step has
  // asked for, 500 ms at most, or until an event arrives. One event is handled per pass, so its
  // effects go through all the steps before the next.
  std::optional<SessionEnd> run() {
    for (;;) {
      Instant now = leg.now();
      if (leg.paths) gather_candidates(now);
      Instant deadline = now + kLoopWait;
      std::optional<Instant> wake;
      if (inside(leg)) wake = pump_files(now);
      show_transfers(now, wake);
      if (wake) deadline = std::min(deadline, *wake);
      if (leg.reached(LegStage::Running))
        if (auto end = work_rtc(deadline)) return end;
      now = leg.now();
      periodic(now, deadline);
      if (now - last_stats >= 1s) {
        // The real time elapsed is passed on, because a pass can come well after the full second.
        publish_statistics(leg, std::chrono::duration<double>(now - last_stats).count(), now);
        last_stats = now;
      }
      if (auto end = progress_end(
              timers(), now, leg.paths ? leg.paths->describe_paths() : std::vector<std::string>{}))
        return end;
      if (leg.paths) {
        if (auto at = leg.paths->next_paths_deadline()) deadline = std::min(deadline, *at);
        if (leg.pacer) {
          PathsOut out{*leg.paths, now};
          if (auto at = pacer_send_due(*leg.pacer, out, now)) deadline = std::min(deadline, *at);
        }
      }
      deadline = std::min(deadline, last_stats + 1s);
      // What the steps above wrote (pings, feedback, file data) leaves before the wait.
      if (leg.reached(LegStage::Running))
        if (auto end = work_rtc(deadline)) return end;

      const Duration left = std::max(Duration::zero(), deadline - leg.now());
      // What is left is measured with the leg's clock and added to the real one, because the
      // receiver waits on the latter. A deadline already past gives zero: take an event if there
      // is one and do not sleep.
      if (auto event = events.recv_until(Clock::now() + left)) {
        if (auto outcome = on_event(std::move(*event))) return *outcome;
      }
      // Runs after an event too, so a steady flow of them cannot hold back the session's own
      // timers.
      if (leg.reached(LegStage::Running)) leg.rtc->handle_timeout(leg.now());
    }
  }
};

}  // namespace

// Blocks until the leg is over. None means the viewer left by its own choice; a value says why the
// leg ended.
std::optional<SessionEnd> connect_leg(ViewerLeg& leg, ViewerReceiver& events,
                                      const ViewerSender& notifier,
                                      std::optional<std::string> resume_proof) {
  const Instant now = leg.now();
  LegRun run{leg, events, notifier, std::move(resume_proof), now, now, now};
  return run.run();
}

}  // namespace tarvix::core::viewer
