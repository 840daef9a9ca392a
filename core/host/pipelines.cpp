/*
 * Decides which encoder feeds each technician, keeps the capture and encoder threads in line with
 * that decision, and passes what those threads produce on to the technicians. `host_update_peers`
 * turns the viewers into wishes, lets `wanted_pipelines` choose, then starts, assigns, stops and
 * tunes pipelines through flags and numbers in the shared control records. The threads answer
 * through an inbox sink, and `dispatch_media_message` hands out their frames, statistics and
 * capture events. A pipeline id ties the two directions together: a frame reaches a technician
 * only while `peer.pipeline` equals its stream. Pointer, clipboard, participant list and status go
 * out from here as well, through `send_to_viewer`.
 */
#include "core/host/pipelines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/host/admission.hpp"
#include "core/host/host_state.hpp"
#include "core/host/pacing.hpp"
#include "core/host/sound.hpp"
#include "core/log.hpp"
#include "core/media/input_log.hpp"
#include "os/clock.hpp"
#include "proto/exhaustive.hpp"

namespace tarvix::core::host {

namespace {

using Group = std::pair<std::size_t, bool>;  // monitor, 4:4:4

// The ceiling is the highest `max_kbps` any watching member asks for, so each member is measured
// against the most demanding one and not against its own wish.
struct GroupWish {
  std::uint32_t ceiling = 0;
  std::size_t members = 0;
};

// Score of a member that keeps up. A slow one stays below it even with the bias: its target is
// under 0.9 of a 32-bit ceiling, and a tenth more makes at most about 0.99 of it.
constexpr std::uint64_t kTopScore = std::numeric_limits<std::uint32_t>::max();

// Falls clearly behind what its group wishes for.
bool is_slow(const PipelineWish& w, const GroupWish& g) {
  // With a ceiling of 4000 a target of 3500 is slow and one of 3700 is not.
  return 0.9 * static_cast<double>(g.ceiling) > static_cast<double>(w.target_kbps);
}

}  // namespace

// Works in three passes: the ceiling of each group, then its leader, then the keys. The result has
// one entry per wish in the same order, which `host_update_peers` relies on when it indexes it by
// viewer.
std::vector<std::optional<PipelineKey>> wanted_pipelines(const std::vector<PipelineWish>& wishes) {
  std::map<Group, GroupWish> groups;
  for (const PipelineWish& w : wishes) {
    if (!w.watching) continue;
    GroupWish& g = groups[{w.monitor, w.i444}];
    g.ceiling = std::max(g.ceiling, w.max_kbps);
    ++g.members;
  }

  // The leader of each group: the highest score, the first in order on a tie. The incumbent
  // on the shared encoder gets a 10 % bias so that two close rates do not swap every time.
  std::map<Group, std::pair<std::uint64_t, std::size_t>> leaders;
  for (std::size_t i = 0; i < wishes.size(); ++i) {
    const PipelineWish& w = wishes[i];
    if (!w.watching) continue;
    const Group group{w.monitor, w.i444};
    const GroupWish& g = groups[group];
    std::uint64_t score = kTopScore;
    // A lone member is never scored as slow, since there is nobody it could hold back.
    if (g.members >= 2 && is_slow(w, g)) {
      score = w.target_kbps;
      // With 4000 as the ceiling, an incumbent at 2000 scores 2201 and stays ahead of a rival at
      // 2150; a rival at 2300 takes the shared encoder over.
      if (w.on_shared) score += w.target_kbps / 10 + 1;
    }
    auto [it, fresh] = leaders.try_emplace(group, score, i);
    if (!fresh && score > it->second.first) it->second = {score, i};
  }

  std::vector<std::optional<PipelineKey>> wanted(wishes.size());
  for (std::size_t i = 0; i < wishes.size(); ++i) {
    const PipelineWish& w = wishes[i];
    if (!w.watching) continue;
    const Group group{w.monitor, w.i444};
    const GroupWish& g = groups[group];
    // The leader stays on the shared encoder even when it is slow itself, so each group with a
    // watcher has a shared pipeline and when all are slow only the others get their own.
    const bool leads = leaders[group].second == i;
    if (g.members < 2 || leads || !is_slow(w, g))
      wanted[i] = shared_pipeline(w.monitor, w.i444);
    else
      wanted[i] = own_pipeline(w.leg, w.monitor, w.i444);
  }
  return wanted;
}

void remember_scale_rate(std::map<std::uint32_t, ScaleMemory>& memory, std::uint32_t id,
                         std::uint32_t target, Instant now) {
  // The first target of a pipeline is remembered as it is, without any delay.
  auto [it, fresh] = memory.try_emplace(id, ScaleMemory{target, now});
  if (fresh) return;
  ScaleMemory& m = it->second;
  // The clock restarts whenever the target is at or below the remembered rate, so growth needs
  // more than 12 s spent entirely above it. With 2000 remembered at second 0, a target of 3000 is
  // ignored at second 5 and taken at second 13; a dip to 1900 at second 8 would put that off until
  // after second 20.
  if (target > m.kbps && now - m.since <= kScaleGrowDelay) return;
  m = {target, now};
}

// Only signals the threads and does not wait for them to finish. The flags are set before the maps
// are cleared, because clearing drops the references through which the host reaches them.
void stop_all_pipelines(VideoState& video) {
  for (auto& [key, pipeline] : video.pipelines) pipeline.control->stop = true;
  video.pipelines.clear();
  for (auto& [monitor, slot] : video.captures) {
    slot->stop = true;
    // Wakes whoever waits on the slot for a frame, so that the stop is noticed without another
    // frame arriving.
    slot->arrived.notify_all();
  }
  video.captures.clear();
  video.scale_memory.clear();
}

// --- Applying the choice to the host ---------------------------------------------------------

namespace {

// The host's inbox as the capture and encoder threads post into it.
class InboxVideoSink final : public VideoSink {
 public:
  // One sink is shared by the capture and encoder threads, which is why the flag behind `closed`
  // is atomic.
  explicit InboxVideoSink(HostSender inbox) : inbox_(std::move(inbox)) {}
  bool post(VideoMessage message) override {
    const bool taken = std::visit(
        [&](auto& m) -> bool {
          using M = std::decay_t<decltype(m)>;
          // Each kind of video message gets its own inbox type; a new alternative in
          // `VideoMessage` fails to compile until it is given one here.
          if constexpr (std::is_same_v<M, CaptureEvent>)
            return inbox_.send(host_inbox::Capture{std::move(m)});
          else if constexpr (std::is_same_v<M, EncodedFrame>)
            return inbox_.send(host_inbox::Frame{std::move(m)});
          else if constexpr (std::is_same_v<M, EncoderStats>)
            return inbox_.send(host_inbox::Stats{std::move(m)});
          else
            static_assert(proto::always_false<M>);
        },
        message);
    // Never cleared again: after one refused message the sink reports itself closed for good.
    if (!taken) gone_ = true;
    return taken;
  }
  bool closed() const override { return gone_; }

 private:
  HostSender inbox_;
  std::atomic<bool> gone_{false};
};

bool watches_video(const HostPeer& peer) {
  return peer.inside() && peer.video_mid.has_value();
}

}  // namespace

// The map is ordered by key, so an id needs a scan. Ids are counted upwards, so one kept from a
// stopped pipeline finds nothing instead of a newer pipeline. The pointer holds until that entry
// is erased.
Pipeline* pipeline_by_id(VideoState& video, std::uint32_t id) {
  for (auto& [key, pipeline] : video.pipelines)
    if (pipeline.id == id) return &pipeline;
  return nullptr;
}

// The order of the steps matters: missing pipelines start before technicians are assigned, so
// every wanted key is found, and old ones stop only after nobody refers to them. The settings come
// last because they are worked out from the finished assignment.
void host_update_peers(HostState& state, Instant now) {
  // Nothing to capture with: no pipelines (a platform may come without a screen).
  if (!state.platform || !state.platform->factory) return;
  VideoState& video = state.video;

  // 1-3: what each technician should receive.
  std::vector<PipelineWish> wishes;
  wishes.reserve(state.viewers.size());
  for (const HostPeer& peer : state.viewers) {
    PipelineWish w;
    w.watching = watches_video(peer);
    w.monitor = peer.monitor;
    w.i444 = peer.i444;
    w.max_kbps = peer.max_kbps;
    w.target_kbps = rate_target_whole_kbps(peer.rate);
    w.leg = peer.leg;
    if (peer.pipeline) {
      auto shared = video.pipelines.find(shared_pipeline(peer.monitor, peer.i444));
      // Compared with the shared pipeline of the monitor and chroma wished for now, so a
      // technician who has just changed either has no incumbent's bias in the new group.
      w.on_shared = shared != video.pipelines.end() && shared->second.id == *peer.pipeline;
    }
    wishes.push_back(w);
  }
  const auto wanted = wanted_pipelines(wishes);

  // 4: start what is missing.
  for (const auto& key : wanted) {
    if (!key || video.pipelines.contains(*key)) continue;
    if (!video.sink) video.sink = std::make_shared<InboxVideoSink>(state.inbox);
    // One capture serves all encoders of its monitor, shared and own, so a thread is started only
    // when the slot is still empty.
    auto& slot = video.captures[key->monitor];
    if (!slot) slot = spawn_capture_thread(key->monitor, state.platform->factory, video.sink);
    Pipeline pipeline;
    pipeline.id = video.next_pipeline_id++;
    // The starting rate is provisional; the settings step further down replaces it in this same
    // pass.
    pipeline.control =
        spawn_encoder_thread(pipeline.id, slot, key->i444, kPipelineStartKbps, video.sink);
    video.pipelines.emplace(*key, std::move(pipeline));
  }

  // 5: assign.
  for (std::size_t i = 0; i < state.viewers.size(); ++i) {
    HostPeer& peer = state.viewers[i];
    auto found = wanted[i] ? video.pipelines.find(*wanted[i]) : video.pipelines.end();
    // Reached by technicians who do not watch. Their `hold_ms` is left as it is and takes effect
    // once they have a pipeline.
    if (found == video.pipelines.end()) {
      peer.pipeline.reset();
      continue;
    }
    EncoderControl& control = *found->second.control;
    if (peer.pipeline != found->second.id) {
      peer.pipeline = found->second.id;
      control.key_frame = true;  // the newcomer needs a key frame
    }
    // The pause goes to the encoder, so it affects everyone who receives it; clearing the value
    // keeps a later pass from asking for the same pause again.
    if (peer.hold_ms != 0) {
      raise_pause(control, peer.hold_ms);
      peer.hold_ms = 0;
    }
  }

  // 6: stop what nobody wants.
  for (auto it = video.pipelines.begin(); it != video.pipelines.end();) {
    // An empty wish never equals a key, so technicians who do not watch keep nothing running.
    const bool kept = std::ranges::any_of(wanted, [&](const auto& k) { return k == it->first; });
    if (kept) {
      ++it;
      continue;
    }
    it->second.control->stop = true;
    // Erased while the iterator still gives the id; ids are not used twice, so the entry would
    // otherwise stay behind.
    video.scale_memory.erase(it->second.id);
    it = video.pipelines.erase(it);
  }
  // Runs after the pipelines are pruned, since a capture is kept only if a remaining pipeline uses
  // its monitor.
  for (auto it = video.captures.begin(); it != video.captures.end();) {
    const bool used = std::ranges::any_of(
        video.pipelines, [&](const auto& p) { return p.first.monitor == it->first; });
    if (used) {
      ++it;
      continue;
    }
    it->second->stop = true;
    it->second->arrived.notify_all();
    it = video.captures.erase(it);
  }

  // 7-9: each encoder's settings, its picture scale and its technicians' pacing.
  for (auto& [key, pipeline] : video.pipelines) {
    // The rate follows the weakest receiver, while the ceiling and the frame rate follow the most
    // demanding. Targets of 3800 and 3700 give an encoder target of 3700; wishes of 15 and 30
    // frames give 30.
    std::uint32_t ceiling = 0, target = 0, fps = 0, receivers = 0;
    for (const HostPeer& peer : state.viewers) {
      if (peer.pipeline != pipeline.id) continue;
      const std::uint32_t t = rate_target_whole_kbps(peer.rate);
      ceiling = receivers == 0 ? peer.max_kbps : std::max(ceiling, peer.max_kbps);
      target = receivers == 0 ? t : std::min(target, t);
      fps = std::max(fps, peer.fps);
      ++receivers;
    }
    if (receivers == 0) {
      ceiling = target = kPipelineStartKbps;
      fps = 30;
    }
    target = std::min(target, ceiling);
    EncoderControl& control = *pipeline.control;
    control.max_kbps = ceiling;
    control.target_kbps = target;
    control.fps = fps;

    const bool known = key.monitor < state.monitors.size();
    // A picture is scaled only when a single technician receives it, so that one slow network does
    // not shrink the picture of the others.
    const bool allowed = known && (key.kind == PipelineKind::Own ||
                                   (key.kind == PipelineKind::Shared && receivers == 1));
    const std::size_t width = known ? state.monitors[key.monitor].width : 0;
    const std::size_t height = known ? state.monitors[key.monitor].height : 0;
    const std::uint32_t current = control.scale_step;
    std::uint32_t step = allowed ? choose_scale_step(width, height, target, current) : 0;
    // Updated on every pass, even when scaling is not allowed, so the growth delay is already
    // being counted when it becomes allowed.
    remember_scale_rate(video.scale_memory, pipeline.id, target, now);
    // A lower step means a larger picture. Shrinking takes effect at once, but growing is chosen
    // again with the remembered rate, which is never above the target: with 1500 remembered, a
    // target that has just jumped to 3000 does not enlarge the picture yet. When scaling is not
    // allowed, the step returns to 0 without waiting.
    if (step < current)
      step = allowed
                 ? choose_scale_step(width, height, video.scale_memory[pipeline.id].kbps, current)
                 : 0;
    if (step != current) {
      log_line(fmt::format("vídeo {}: la imagen pasa a {}x{} con {} kbit/s", pipeline.id,
                           known ? scaled_side(width, step) : 0,
                           known ? scaled_side(height, step) : 0, target));
      control.scale_step = step;
    }
    // Paced by the encoder's common target and not by each technician's own, since all of them
    // receive the same frames.
    for (HostPeer& peer : state.viewers)
      if (peer.pipeline == pipeline.id) peer.bucket.kbps = bucket_rate_for(target);
  }

  // 10: each capture's frame rate and strip.
  for (auto& [monitor, slot] : video.captures) {
    // Taken over all encoders of this monitor: the capture must be as fast as its fastest viewer,
    // and one viewer asking for the strip is enough.
    std::uint32_t fps = 0;
    bool strip = false;
    for (const HostPeer& peer : state.viewers) {
      if (!peer.pipeline) continue;
      const Pipeline* p = pipeline_by_id(video, *peer.pipeline);
      if (!p) continue;
      auto key = std::ranges::find_if(video.pipelines,
                                      [&](const auto& kv) { return kv.second.id == p->id; });
      // The lookup cannot fail, because `p` comes from the same map.
      if (key->first.monitor != monitor) continue;
      fps = std::max(fps, peer.fps);
      strip = strip || peer.strip;
    }
    slot->fps = fps == 0 ? 30 : fps;
    slot->strip = strip;
  }
}

// The sound check comes first and the owner's event last, as the event takes the guest list away
// by moving it.
void announce_participants(HostState& state) {
  if (state.sound && std::ranges::none_of(state.viewers, [](const HostPeer& p) {
        return p.inside() && p.sound_on;
      })) {
    log_line("sonido del equipo parado: nadie lo oye");
    stop_sound_sender(*state.sound);
    state.sound.reset();
  }
  std::vector<Guest> guests;
  for (const HostPeer& p : state.viewers) {
    if (!p.inside()) continue;
    Guest g = guest_of(p.leg, p.ticket);
    g.recording = p.recording;
    g.sound = p.sound_on;
    guests.push_back(std::move(g));
  }
  for (HostPeer& p : state.viewers) {
    if (!p.inside()) continue;
    // Built anew for each receiver, because one field marks the receiver's own entry by its leg.
    proto::to_viewer::Participants list;
    for (const Guest& g : guests)
      list.list.push_back({g.uid, g.name, g.org, g.vdev, g.leg == p.leg, g.recording, g.sound});
    send_to_viewer(p, list);
  }
  emit_event(state, host_event::Guests{std::move(guests)});
}

void send_file_messages(HostPeer& peer) {
  // Messages for which `host_control_message` gives no control form are skipped.
  for (const files::FileMessage& m : peer.files.take_file_messages())
    if (auto message = files::host_control_message(m)) send_to_viewer(peer, *message);
}

// The flag is set on the encoder, so all who share it get the key frame.
void request_key_frame(VideoState& video, const HostPeer& peer) {
  if (!peer.pipeline) return;
  if (Pipeline* p = pipeline_by_id(video, *peer.pipeline)) p->control->key_frame = true;
}

namespace {

void capture_event(HostState& state, CaptureEvent& event, Instant now) {
  if (auto* opened = std::get_if<CaptureOpened>(&event.what)) {
    state.source = std::string(opened->name);
  } else if (auto* monitors = std::get_if<CaptureMonitors>(&event.what)) {
    // An unchanged list ends here, which spares the technicians a repeated message and a needless
    // pipeline pass.
    if (monitors->list == state.monitors) return;
    std::string listed;
    for (const Monitor& m : monitors->list)
      listed += fmt::format("{}{} {}x{}", listed.empty() ? "" : ", ", m.name, m.width, m.height);
    log_line(fmt::format("pantallas: {}", listed));
    // Stored before the loop, since the range check, the message and `host_update_peers` all read
    // the new list.
    state.monitors = std::move(monitors->list);
    for (HostPeer& peer : state.viewers) {
      if (!peer.inside()) continue;
      // A technician keeps the monitor index while it still exists; otherwise it moves to the
      // primary one.
      if (peer.monitor >= state.monitors.size()) peer.monitor = primary_monitor(state.monitors);
      // Positions are fractions of a monitor, so an old one means nothing in the new layout; the
      // next poll sends shape and position afresh.
      peer.pointer_sent.reset();
      send_to_viewer(peer, proto::to_viewer::Monitors{state.monitors,
                                                      static_cast<std::uint32_t>(peer.monitor)});
    }
    host_update_peers(state, now);
  } else if (auto* desktop = std::get_if<CaptureDesktop>(&event.what)) {
    if (desktop->name == state.desktop) return;
    log_line(fmt::format("escritorio en pantalla: {}", desktop->name));
    state.desktop = std::move(desktop->name);
    if (state.platform && state.platform->injector) state.platform->injector->desktop_changed();
    // The whole picture changes with the desktop, so each encoder starts again from a key frame.
    for (auto& [key, pipeline] : state.video.pipelines) pipeline.control->key_frame = true;
  } else if (auto* failed = std::get_if<CaptureError>(&event.what)) {
    log_line(
        fmt::format("la pantalla {} no se puede capturar: {}", event.monitor + 1, failed->text));
  }
}

void file_event(HostState& state, host_inbox::Files& files, Instant now) {
  // The technician may have left while the file thread was working; its result is then dropped.
  HostPeer* peer = find_viewer(state, files.leg);
  if (!peer) return;
  if (auto* listing = std::get_if<files::event::Listing>(&files.event))
    send_to_viewer(*peer, std::move(listing->listing));
  else
    peer->files.handle_file_worker_event(std::move(files.event), now);
  send_file_messages(*peer);
}

void sound_failed(HostState& state, const std::string& text) {
  // Stopped and reset before `announce_participants`, which would otherwise find the sender still
  // there and stop it a second time.
  if (state.sound) stop_sound_sender(*state.sound);
  state.sound.reset();
  for (HostPeer& peer : state.viewers) {
    if (!peer.sound_on) continue;
    // Cleared before the announcement, so that the participant lists already show the sound as
    // off.
    peer.sound_on = false;
    send_to_viewer(peer, proto::to_viewer::Sound{false, text});
  }
  announce_participants(state);
}

constexpr std::size_t kLongestClipboard = 1'048'576;
constexpr auto kPointerEvery = std::chrono::milliseconds(33);
constexpr auto kClipboardEvery = std::chrono::milliseconds(300);
constexpr auto kPointerYours = std::chrono::milliseconds(400);
constexpr auto kFloor = std::chrono::milliseconds(1);

void poll_pointer(HostState& state, Instant now) {
  auto polled = state.platform->injector->pointer();
  if (!polled) return;
  if (polled->shape) {
    const PointerShape& s = *polled->shape;
    proto::ToViewer shape = proto::to_viewer::PointerShape{s.width, s.height, s.hot_x, s.hot_y,
                                                           proto::wire::Bytes(s.rgba)};
    // Technicians without a first position are left out: they get the stored shape further down,
    // and so do not receive it twice.
    for (HostPeer& peer : state.viewers)
      if (peer.inside() && peer.pointer_sent) send_to_viewer(peer, shape);
    state.pointer_shape = std::move(shape);
  }
  if (polled->visible != state.last_visible || polled->x != state.last_pointer_x ||
      polled->y != state.last_pointer_y) {
    state.last_visible = polled->visible;
    state.last_pointer_x = polled->x;
    state.last_pointer_y = polled->y;
    // A movement more than 400 ms after the last input is put down to the person at the computer,
    // so the pointer counts as local from then on.
    if (now - state.last_input > kPointerYours) state.pointer_driver.reset();
  }
  std::string driver;
  if (state.pointer_driver) {
    auto d = std::ranges::find(state.viewers, *state.pointer_driver, &HostPeer::leg);
    // The name stays empty if the driving technician is no longer among the viewers.
    if (d != state.viewers.end()) driver = d->name();
  }
  for (HostPeer& peer : state.viewers) {
    if (!peer.inside()) continue;
    if (!peer.pointer_sent) {
      peer.pointer_sent = PointerNote{};
      // A real note has x at 0 or above when visible and exactly 0 when hidden, so -1 matches
      // neither.
      peer.pointer_sent->visible = true;  // never equal to the first real note below
      peer.pointer_sent->x = -1;
      if (state.pointer_shape) send_to_viewer(peer, *state.pointer_shape);
    }
    if (peer.monitor >= state.monitors.size()) continue;
    const Monitor& m = state.monitors[peer.monitor];
    PointerNote note;
    // On a monitor that starts at 1920 and is 1920 wide, a pointer at 2880 gives 0.5. One at 1900
    // gives a negative value and is hidden from this technician, though another may see it on the
    // neighbouring monitor.
    note.x = static_cast<float>(static_cast<double>(polled->x - m.x) / m.width);
    note.y = static_cast<float>(static_cast<double>(polled->y - m.y) / m.height);
    note.visible = polled->visible && note.x >= 0 && note.x < 1 && note.y >= 0 && note.y < 1;
    // Makes hidden notes alike, so movement on another monitor does not send a message at every
    // poll.
    if (!note.visible) note.x = note.y = 0;
    if (!state.pointer_driver) {
      note.by = proto::PointerBy::Local;
    } else if (*state.pointer_driver == peer.leg) {
      note.by = proto::PointerBy::You;
    } else {
      note.by = proto::PointerBy::Other;
      note.name = driver;
    }
    if (peer.pointer_sent == note) continue;
    peer.pointer_sent = note;
    send_to_viewer(peer,
                   proto::to_viewer::Pointer{note.x, note.y, note.visible, note.by, note.name});
  }
}

// The frame's length for that technician: its next number, a blank and the JSON.
std::size_t frame_length(const HostPeer& peer, std::size_t json_bytes) {
  // With 12 as the next number and 100 bytes of JSON the result is 103: two digits, the blank and
  // the text.
  return fmt::formatted_size("{} ", peer.sent) + json_bytes;
}

void poll_clipboard(HostState& state) {
  auto text = state.platform->clipboard->read();
  // This limit counts bytes, while the number in the log counts characters.
  if (!text || text->empty() || text->size() > kLongestClipboard) return;
  const std::size_t characters = utf8_char_count(*text);
  // Line ends, quotes and other characters are written with more than one byte in the
  // message, so a text within the limit may still not fit into one; such a text is not sent
  // (nor taken for sent).
  std::string json;
  // Written once for all technicians, only to measure it; the sequence number is added per
  // technician, so the frame length can differ by a few digits.
  proto::write_message(json, proto::ToViewer(proto::to_viewer::Clipboard{*text}));
  bool logged = false;
  for (HostPeer& peer : state.viewers) {
    // Compared per technician, so one who has just come in gets the current text even if the
    // others already have it.
    if (!peer.inside() || peer.last_clipboard == *text) continue;
    if (frame_length(peer, json.size()) > proto::MAX_CONTROL_MESSAGE) {
      if (!std::exchange(logged, true))
        log_line(fmt::format(
            "el portapapeles no se manda: sus {} caracteres no caben en un mensaje", characters));
      continue;
    }
    log_line(fmt::format("{}: se lleva {} caracteres del portapapeles", peer.name(), characters));
    send_to_viewer(peer, proto::to_viewer::Clipboard{*text});
    peer.last_clipboard = *text;
  }
}

}  // namespace

void dispatch_media_message(HostState& state, HostInbox& message, Instant now) {
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, host_inbox::Frame>) {
          // Every receiver of the stream gets the same frame, so it is not moved. Frames still
          // queued from a stopped pipeline match nobody and are dropped.
          for (HostPeer& peer : state.viewers)
            if (peer.pipeline == m.frame.stream) write_video_frame(peer, m.frame);
        } else if constexpr (std::is_same_v<M, host_inbox::Stats>) {
          // Statistics that arrive after their pipeline was stopped are ignored.
          if (Pipeline* p = pipeline_by_id(state.video, m.stats.stream)) p->stats = m.stats;
        } else if constexpr (std::is_same_v<M, host_inbox::Capture>) {
          capture_event(state, m.event, now);
        } else if constexpr (std::is_same_v<M, host_inbox::Files>) {
          file_event(state, m, now);
        } else if constexpr (std::is_same_v<M, host_inbox::Sound>) {
          for (HostPeer& peer : state.viewers)
            if (peer.sound_on) write_sound_packet(peer, m.packet);
        } else if constexpr (std::is_same_v<M, host_inbox::SoundError>) {
          sound_failed(state, m.text);
        } else if constexpr (std::is_same_v<M, host_inbox::Datagram> ||
                             std::is_same_v<M, host_inbox::SocketEvent> ||
                             std::is_same_v<M, host_inbox::Link> ||
                             std::is_same_v<M, host_inbox::Command>) {
          // The network, link and command messages belong to host_dispatch.
        } else {
          static_assert(proto::always_false<M>);
        }
      },
      message);
}

std::optional<Instant> poll_desktop(HostState& state, Instant now) {
  // With nobody inside there is nothing to poll and no wake-up is asked for.
  if (std::ranges::none_of(state.viewers, &HostPeer::inside)) return std::nullopt;
  if (now >= state.next_pointer) {
    // Counted from now and not from the missed instant, so a late pass leads to one poll and not
    // to a burst of them.
    state.next_pointer = now + kPointerEvery;
    if (state.platform && state.platform->injector) poll_pointer(state, now);
  }
  if (now >= state.next_clipboard) {
    state.next_clipboard = now + kClipboardEvery;
    if (state.platform && state.platform->clipboard) poll_clipboard(state);
  }
  // The instants as they are after this pass's polls: the ones just passed would only wake the
  // loop a millisecond later for nothing.
  return std::min(std::max(state.next_pointer, now + kFloor),
                  std::max(state.next_clipboard, now + kFloor));
}

void send_status(HostState& state, Instant now) {
  const double cpu = process_cpu_seconds();
  // The load is averaged since the previous call: 0.5 s of processor time in 1 s gives 50 %.
  // Threads on several cores can take it above 100 %.
  const double seconds = std::chrono::duration<double>(now - state.cpu_at).count();
  const float cpu_percent =
      seconds > 0 ? static_cast<float>(100.0 * (cpu - state.cpu_seconds) / seconds) : 0.0f;
  state.cpu_seconds = cpu;
  state.cpu_at = now;
  const auto inside =
      static_cast<std::uint32_t>(std::ranges::count_if(state.viewers, &HostPeer::inside));
  for (HostPeer& peer : state.viewers) {
    if (!peer.inside() || !peer.pipeline) continue;
    auto found = std::ranges::find_if(
        state.video.pipelines, [&](const auto& kv) { return kv.second.id == *peer.pipeline; });
    if (found == state.video.pipelines.end()) continue;
    // Until the encoder's first statistics arrive, the default values are sent.
    const EncoderStats s = found->second.stats.value_or(EncoderStats{});
    proto::HostStatus status;
    status.width = s.width;
    status.height = s.height;
    status.sent_width = s.sent_width;
    status.sent_height = s.sent_height;
    status.i444 = s.i444;
    status.target_kbps = s.target_kbps;
    // Tells the technician that the network, not the wish, sets the rate; the fast start is left
    // out because the target is still climbing then.
    status.held_back = peer.rate.target_kbps < peer.rate.max_kbps && !peer.rate.fast_start;
    status.target_fps = s.target_fps;
    status.fps = s.fps;
    status.kbps = s.kbps;
    status.cpu_percent = cpu_percent;
    // Capture time belongs to the monitor, so technicians with different encoders on one monitor
    // are told the same value, converted from microseconds.
    auto capture = state.video.captures.find(found->first.monitor);
    status.capture_ms =
        capture == state.video.captures.end() ? 0.0f : capture->second->grab_us / 1000.0f;
    status.convert_ms = s.convert_ms;
    status.encode_ms = s.encode_ms;
    status.key_frames = s.key_frames;
    status.quantizer = s.quantizer;
    status.desktop = state.desktop;
    status.source = state.source;
    status.viewers = inside;
    send_to_viewer(peer, status);
  }
}

}  // namespace tarvix::core::host
