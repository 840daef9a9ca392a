// The viewer session thread "sesion": its handle and wrappers, the phase rule, and the session
// as a series of legs with the returns after a cut or a restart of the host.
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/viewer/leg.hpp"
#include "core/viewer/recording.hpp"
#include "os/random.hpp"
#include "os/thread_priority.hpp"
#include "proto/signed.hpp"

namespace tarvix::core::viewer {

// --- Ends ------------------------------------------------------------------------------------

SessionEnd new_session_end(std::string_view reason, std::string_view message) {
  // The reason is a code that decide_after_leg, close_leg and ended_reason_for_server compare as
  // exact text, so a changed spelling changes what follows a leg. The message is only logged and
  // shown.
  return SessionEnd{std::string(reason), std::string(message)};
}
SessionEnd end_failed(std::string_view message) {
  return new_session_end("failed", message);
}
SessionEnd end_viewer_left() {
  return new_session_end("viewer_left", "sesión cerrada");
}
SessionEnd end_lost() {
  return new_session_end("lost", "conexión perdida");
}

// --- Handle and wrappers ---------------------------------------------------------------------

namespace {
// The result of the send is ignored on purpose: the wrappers have no answer to give, and the
// session may already have closed its receiver.
void post(const ViewerHandle& handle, ViewerEvent event) {
  (void)handle.events.send(std::move(event));
}
}  // namespace

void send_to_host(const ViewerHandle& handle, proto::ToHost message) {
  post(handle, viewer_event::Send{std::move(message)});
}
void send_file_command(const ViewerHandle& handle, FileCommand command) {
  post(handle, viewer_event::File{std::move(command)});
}
void leave_session(const ViewerHandle& handle) {
  post(handle, viewer_event::Leave{});
}
// A path starts a recording and none stops the running one. The outcome does not come back here;
// it appears later in the shared state.
void set_recording(const ViewerHandle& handle, std::optional<std::filesystem::path> path) {
  post(handle, viewer_event::Record{std::move(path)});
}
void set_sound(const ViewerHandle& handle, bool on) {
  post(handle, viewer_event::Sound{on});
}
void save_sound_to(const ViewerHandle& handle, std::optional<std::filesystem::path> path) {
  post(handle, viewer_event::SaveSound{std::move(path)});
}
void simulate_cut(const ViewerHandle& handle) {
  post(handle, viewer_event::SimulateCut{});
}

bool wait_session_thread(const ViewerHandle& handle, std::chrono::milliseconds limit) {
  std::unique_lock lock(handle.state->mutex);
  // The predicate is checked before waiting and again after each wake-up, so a thread that
  // finished earlier returns true at once and a spurious wake-up does not count. False means that
  // the limit passed first.
  return handle.state->thread_done_changed.wait_for(lock, limit,
                                                    [&] { return handle.state->thread_done; });
}

ViewerHandle start_viewer_session(ViewerConfig config, Repaint repaint) {
  auto [sender, receiver] = make_channel<ViewerEvent>();
  auto state = std::make_shared<SharedViewerState>();
  // No lock is needed yet, because no other thread has the state. It must come before the thread
  // is built, which moves the configuration away.
  state->state.files_folder = config.files_folder;
  ViewerHandle handle{sender, state};
  try {
    // Detached: nobody joins the session thread; who needs its end waits for `thread_done`.
    std::thread([config = std::move(config), receiver = std::move(receiver), sender, state,
                 repaint = std::move(repaint)]() mutable {
      {
        // Everything the session holds goes out of scope here, before the thread says it is
        // done; only the shared state outlives the block.
        ViewerConfig own_config = std::move(config);
        ViewerReceiver own_receiver = std::move(receiver);
        ViewerSender own_sender = std::move(sender);
        Repaint own_repaint = std::move(repaint);
        os::name_current_thread("sesion");
        (void)os::raise_current_thread_priority();
        ViewerRecording recording;
        SessionEnd end =
            run_viewer(own_config, own_receiver, own_sender, state, own_repaint, recording);
        // The receiver closes before the recording is finished and the end is published, so a
        // command posted from here on cannot be taken for one that will still be carried out.
        own_receiver.close();  // later posts are dropped
        log_line(fmt::format("sesión terminada: {} {}", end.reason, end.message));
        // Finished before the phase becomes Ended, so whoever sees Ended also finds the outcome of
        // the recording in the state.
        if (recording.recording()) update_recording(recording, std::nullopt, state);
        {
          std::lock_guard lock(state->mutex);
          // Written directly and not through set_phase, which would refuse Ended while a return is
          // shown, and the leg it needs is gone by now.
          state->state.phase = phase::Ended{end.reason, end.message};
        }
        // Called without the mutex: a repaint that reads the state at once would otherwise block
        // on the lock this thread holds.
        if (own_repaint) own_repaint();
      }
      {
        // A second step after Ended: the block above has released the configuration, channel ends,
        // repaint callable and recording by now. Setting the flag inside that block would let a
        // waiting process exit while they are still being destroyed.
        std::lock_guard lock(state->mutex);
        state->thread_done = true;
      }
      // The thread's own shared pointer keeps the condition variable alive here, even if every
      // handle has been dropped meanwhile.
      state->thread_done_changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    broken_invariant("spawning the session thread");
  }
  return handle;
}

// --- Small operations of the leg -------------------------------------------------------------

void set_phase(ViewerLeg& leg, ViewerPhase next) {
  bool replaced = false;
  {
    std::lock_guard lock(leg.state->mutex);
    auto& current = leg.state->state.phase;
    // During a return the new leg passes through its early phases again. They are held back so
    // that the window keeps showing the return until the technician is inside: with Reconnecting
    // shown, Searching is refused and Inside is accepted.
    const bool returning = std::holds_alternative<phase::Reconnecting>(current) ||
                           std::holds_alternative<phase::HostRestarting>(current);
    if (std::holds_alternative<phase::Inside>(next) || !returning) {
      current = std::move(next);
      replaced = true;
    }
  }
  // The lock is released first, since the repaint may read the state under the same mutex.
  if (replaced && leg.repaint) leg.repaint();
}

void send_viewer_to_server(const LinkHandle& link, const proto::ViewerToServer& message) {
  if (link) link.send(proto::serialize_viewer_to_server(message));
}

void flush_file_messages(ViewerLeg& leg) {
  if (!leg.transfers) return;
  // Messages that have no form on "control" yield nothing and are passed over; the others go out
  // in the order they were taken.
  for (const auto& m : leg.transfers->take_file_messages())
    if (auto msg = files::viewer_control_message(m)) send_control(leg, *msg);
}

void request_key_frame_rtcp(ViewerLeg& leg) {
  const Instant now = leg.now();
  // The limit runs on the session's clock. With a gap of 500 ms, calls at 0, 300 and 500 ms let
  // the first and the third through.
  if (leg.last_key_frame_request && now - *leg.last_key_frame_request < kKeyFrameRequestGap) return;
  leg.last_key_frame_request = now;
  // Nothing to ask for before anything came: the next loss asks again.
  if (leg.video_mid && leg.rtc) (void)leg.rtc->request_key_frame(*leg.video_mid, now);
}

void note_selected_path(ViewerLeg& leg) {
  if (!leg.selected_pair || !leg.paths) return;
  auto text =
      leg.paths->describe_selected_path(leg.selected_pair->first, leg.selected_pair->second);
  // Paths are compared by their description, so a new address pair with the same text is no
  // change. The texts A, A, B give one change, with A as the first path and B as the current one.
  if (leg.current_path && *leg.current_path != text) {
    ++leg.path_changes;
    log_line(fmt::format("la conexión cambia de camino: {}", text));
  }
  if (!leg.first_path) leg.first_path = text;
  leg.current_path = std::move(text);
}

// False also while no pair is selected or the path search has not begun, so false alone does not
// prove a direct path.
bool selected_path_is_relayed(const ViewerLeg& leg) {
  return leg.selected_pair && leg.paths &&
         leg.paths->is_relayed_path(leg.selected_pair->first, leg.selected_pair->second);
}

std::string selected_path_kind(const ViewerLeg& leg) {
  if (!leg.selected_pair || !leg.paths) return {};
  return leg.paths->path_kind_name(leg.selected_pair->first, leg.selected_pair->second);
}

// --- The decision after a leg ----------------------------------------------------------------

namespace {
bool one_of(std::string_view reason, std::initializer_list<std::string_view> set) {
  for (auto r : set)
    if (r == reason) return true;
  return false;
}
}  // namespace

// The order of the tests matters. "offline" ends a first connection, but continues a restart wait
// or a return attempt. "lost" after entering, with no restart announced or awaited, is a Cut.
// "device_closed" goes on only through the two restart tests and otherwise ends the session, as
// does a reason not listed, such as "viewer_left".
LegDecision decide_after_leg(std::string_view reason, const LegFacts& f) {
  const bool seven = one_of(reason, {"lost", "failed", "no_path", "no_server", "device_closed",
                                     "offline", "rate_limited"});
  if (seven && f.entered && f.restart_announced) return LegDecision::Restart;
  if (seven && f.restart_wait) return LegDecision::Continue;
  if (one_of(reason, {"lost", "failed", "no_path", "no_server"}) && f.entered)
    return LegDecision::Cut;
  if (one_of(reason, {"lost", "failed", "no_path", "no_server", "offline"}) && f.return_attempt)
    return LegDecision::Continue;
  return LegDecision::End;
}

// None means an ordinary cut. For a restart the pause depends on the time since the wait began and
// switches only once kLateRestartAfter is exceeded, not when it is just reached.
Duration pause_before_next_leg(std::optional<Instant> restart_since, Instant now) {
  if (!restart_since) return kCutPause;
  return now - *restart_since > kLateRestartAfter ? kLateRestartPause : kRestartPause;
}

// Translates an end into the few reasons reported to the server: "no_path" and "bad_signature"
// both become "failed". None, as for "offline", makes close_leg send no Ended event.
std::optional<std::string> ended_reason_for_server(std::string_view reason) {
  if (reason == "lost") return "lost";
  if (one_of(reason, {"failed", "no_path", "bad_signature"})) return "failed";
  if (reason == "viewer_left") return "viewer_left";
  return std::nullopt;
}

// --- run_viewer ------------------------------------------------------------------------------

namespace {

std::optional<ViewerEvent> wait_event(ViewerReceiver& events, const ViewerTime& time,
                                      Instant deadline) {
  // The deadline is on the session's clock but the channel waits on the real one, so only the time
  // left is carried over. A deadline already passed gives a wait of zero. The cap of kLoopWait
  // makes the caller look at the session's clock again regularly, which a test may have moved
  // forward. None therefore does not mean that the deadline was reached.
  const Duration left = std::max(Duration::zero(), deadline - time.now());
  return events.recv_until(Clock::now() + std::min(left, Duration(kLoopWait)));
}

std::unique_ptr<ViewerLeg> build_leg(const ViewerConfig& config, const ViewerSender& notifier,
                                     const ViewerStatePtr& state, const Repaint& repaint,
                                     files::FileTransfers& transfers, ViewerRecording& recording,
                                     SoundPlayer& speakers, const ViewerTime& time,
                                     const std::optional<std::string>& known_key) {
  const Instant now = time.now();
  auto leg = std::make_unique<ViewerLeg>();
  leg->time = time;
  leg->rtc = new_leg_rtc(now);
  leg->fingerprint = leg->rtc->fingerprint();
  // Both channels are created before the offer, so that the offer is made with them in place.
  leg->rtc->create_channel("control", rtc::reliable_channel(false));
  leg->rtc->create_channel("files", rtc::reliable_channel(true));
  auto offer = leg->rtc->create_offer().to_text();
  // Leaving here is cheap, as the link to the server is not started yet. The caller turns the null
  // pointer into a failed end.
  if (offer.empty()) return nullptr;
  leg->pending_offer = PendingOffer{std::move(offer)};
  // The callback holds its own copy of the sender, so it does not depend on the leg or on the
  // caller's reference.
  leg->link = spawn_viewer_link(
      viewer_link_url(config.server), config.token,
      [notifier](LinkEvent e) { return notifier.send(viewer_event::Link{std::move(e)}); });
  leg->request = proto::request_number_from(os::random_u64());
  leg->started = now;
  leg->pinned_key = known_key;
  if (config.send_kbps != 0) leg->pacer = new_pacer(static_cast<float>(config.send_kbps), now);
  leg->feedback_at = now;
  leg->transfers_shown_at = now;
  leg->state = state;
  // These pointers own nothing. Their targets belong to run_viewer or its caller and must outlive
  // the leg, which run_viewer destroys at the end of each round.
  leg->config = &config;
  leg->transfers = &transfers;
  leg->recorder = &recording;
  leg->speakers = &speakers;
  leg->repaint = repaint;
  return leg;
}

// Steps 1 to 6 after a leg: goodbye, signalling, network, files, state.
void close_leg(ViewerLeg& leg, const SessionEnd& end) {
  // The goodbye needs the leg's network, so it goes before the relay links are closed below.
  if (end.reason == "viewer_left" && leg.control_channel) send_bye(leg);
  // Without paths the search never began, so leaving withdraws the request by its number. With
  // paths the server knows the leg by its own number and gets an Ended event instead.
  if (!leg.paths && end.reason == "viewer_left") {
    send_viewer_to_server(leg.link, proto::viewer_to_server::Cancel{leg.request});
  } else if (leg.paths && leg.leg != 0) {
    if (auto reason = ended_reason_for_server(end.reason))
      send_viewer_to_server(leg.link, proto::viewer_to_server::LegEvent{
                                          leg.leg, proto::LegEvent::Ended, std::nullopt, reason});
  }
  if (leg.paths) {
    leg.paths->stop_flag()->store(true);
    leg.paths->close_relay_links(leg.now());
  }
  // Must come before the entries are copied below, so that the state shows the interrupted
  // transfers as failed and not as still running.
  leg.transfers->fail_unfinished_transfers(leg.now());
  {
    std::lock_guard lock(leg.state->mutex);
    auto& s = leg.state->state;
    s.join_requests.clear();
    s.pointer.reset();
    s.transfers = leg.transfers->entries();
    s.remote_listing_pending = false;
  }
}

}  // namespace

SessionEnd run_viewer(const ViewerConfig& config, ViewerReceiver& events,
                      const ViewerSender& notifier, const ViewerStatePtr& state,
                      const Repaint& repaint, ViewerRecording& recording, const ViewerTime& time) {
  std::optional<std::string> known_key = config.known_key;
  auto notify = std::make_shared<const std::function<void(files::FileWorkerEvent)>>(
      [notifier](files::FileWorkerEvent e) {
        (void)notifier.send(viewer_event::FileWorker{std::move(e)});
      });
  files::FileTransfers transfers("archivos", config.files_folder, true, notify, time.now());
  SoundPlayer speakers;
  std::optional<std::vector<std::uint8_t>> resume_key;
  // A restart wait, once begun, and the instant it began.
  bool restart_wait = false;
  Instant restart_since{};
  std::optional<Instant> give_up_at;
  // Every return of run_viewer goes through here, so that a running WAV capture is finished
  // however the session ends. A new return must do the same.
  auto finish = [&](SessionEnd end) {
    save_sound(speakers, std::nullopt);
    return end;
  };

  for (;;) {
    // The leg.
    const auto leg_key = resume_key;
    // Fixed before the leg runs, because decide_after_leg must judge the leg by how it began.
    const bool return_attempt = leg_key.has_value() || restart_wait;
    auto leg = build_leg(config, notifier, state, repaint, transfers, recording, speakers, time,
                         known_key);
    if (!leg) return finish(end_failed("no hay nada que ofrecer"));
    if (recording.recording()) {
      // The new leg's stream does not continue the old one's, so frames are kept out of the file
      // until a key frame that can be decoded by itself.
      slot_wait_for_key(recording);
      std::lock_guard lock(state->mutex);
      state->state.recording_waits_key = true;
    }
    std::optional<std::string> proof;
    // The proof is bound to this leg's fingerprint, which is new with each WebRTC session, so it
    // is made again for every attempt.
    if (leg_key) proof = proto::make_resume_token(*leg_key, leg->fingerprint);
    auto result = connect_leg(*leg, events, notifier, std::move(proof));
    const SessionEnd end = result ? *result : end_viewer_left();

    // After the leg.
    close_leg(*leg, end);
    const LegDecision decision =
        decide_after_leg(end.reason, {.entered = leg->reached(LegStage::Entered),
                                      .restart_announced = leg->reached(LegStage::RestartAnnounced),
                                      .restart_wait = restart_wait,
                                      .return_attempt = return_attempt});
    // Taken out before the leg is destroyed on the next line. The old leg is gone before the
    // pause, so two legs never exist side by side.
    auto leg_resume_key = std::move(leg->resume_key);
    leg.reset();

    const Instant now = time.now();
    switch (decision) {
      case LegDecision::End:
        return finish(end);
      case LegDecision::Cut:
        if (!leg_resume_key) return finish(end_lost());
        resume_key = std::move(leg_resume_key);
        log_line("conexión perdida: se intenta volver");
        restart_wait = false;
        // The window starts anew with each Cut, while Continue leaves it alone. Failed attempts to
        // return therefore do not extend it: all of them share the one limit set at the cut.
        give_up_at = now + kCutWindow;
        break;
      case LegDecision::Restart:
        resume_key = leg_resume_key ? std::move(*leg_resume_key) : std::vector<std::uint8_t>{};
        {
          std::lock_guard lock(state->mutex);
          state->state.restarting_by.reset();
        }
        log_line("el equipo se reinicia: se espera a que vuelva");
        restart_wait = true;
        restart_since = now;
        give_up_at = now + kRestartWindow;
        break;
      case LegDecision::Continue:
        break;
    }
    {
      // Only a key whose answer verified is kept in the state for pinning.
      std::lock_guard lock(state->mutex);
      // Later legs are pinned to this key, even if the session began without a known one.
      if (!state->state.device_key.empty()) known_key = state->state.device_key;
    }
    if (!resume_key) return finish(end_lost());
    // Checked between legs only; an attempt that has begun is not stopped here when the window
    // runs out.
    if (give_up_at && time.now() >= *give_up_at) return finish(end_lost());
    {
      std::lock_guard lock(state->mutex);
      if (restart_wait)
        state->state.phase = phase::HostRestarting{restart_since};
      else
        state->state.phase = phase::Reconnecting{};
    }
    if (repaint) repaint();

    // The pause before the next leg: only the recording, the sound and leaving count.
    const Instant pause_end =
        time.now() +
        pause_before_next_leg(restart_wait ? std::optional<Instant>(restart_since) : std::nullopt,
                              time.now());
    while (time.now() < pause_end) {
      // An event of another kind is taken from the queue and dropped, so late ones from the closed
      // leg that come during the pause do not reach the next leg.
      auto event = wait_event(events, time, pause_end);
      if (!event) continue;
      if (auto* r = std::get_if<viewer_event::Record>(&*event)) {
        update_recording(recording, std::move(r->path), state);
        if (repaint) repaint();
      } else if (auto* s = std::get_if<viewer_event::Sound>(&*event)) {
        switch_sound(speakers, s->on, config.play_sound, state);
        if (repaint) repaint();
      } else if (auto* w = std::get_if<viewer_event::SaveSound>(&*event)) {
        save_sound(speakers, std::move(w->path));
      } else if (std::holds_alternative<viewer_event::Leave>(*event)) {
        return finish(end_viewer_left());
      }
    }
  }
}

}  // namespace tarvix::core::viewer
