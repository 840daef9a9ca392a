// Session event handling. Everything runs on the session thread; the state's mutex is taken
// once per message for a short copy, never while decoding, converting or writing a file.
#include "core/viewer/events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <limits>

#include "core/log.hpp"
#include "core/media/frame_trace.hpp"
#include "core/media/picture.hpp"
#include "core/media/timecode.hpp"
#include "core/version.hpp"
#include "core/viewer/leg.hpp"
#include "core/viewer/recording.hpp"
#include "os/clock.hpp"
#include "proto/base64.hpp"
#include "proto/exhaustive.hpp"

namespace tarvix::core::viewer {

namespace {

// Signed: the result is negative when b is earlier than a.
double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void repaint(ViewerLeg& leg) {
  if (leg.repaint) leg.repaint();
}

// A frame's media time in µs (ticks × 1 000 000 / clock rate), never below 0.
std::uint64_t media_time_us(const rtc::MediaFrame& f) {
  // Also keeps the division below from dividing by zero.
  if (f.clock_rate == 0 || f.media_time <= 0) return 0;
  // The product is made in 128 bits because a large tick count times 1000000 would overflow 64.
  // With a 90000 clock, 4500 ticks give 50000 µs.
  __int128 us = static_cast<__int128>(f.media_time) * 1000000 / f.clock_rate;
  return us > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())
             ? std::numeric_limits<std::uint64_t>::max()
             : static_cast<std::uint64_t>(us);
}

// An instant on the host's process clock, in µs, by the clock estimate.
__int128 host_time_us(Instant at, std::int64_t offset) {
  // The offset is host clock minus viewer clock and may be negative, hence the signed 128-bit sum.
  return static_cast<__int128>(instant_to_us(at)) + offset;
}

// --- entering the session --------------------------------------------------------------------

std::optional<SessionEnd> enter(ViewerLeg& leg, rtc::ChannelId id) {
  // Set before anything is sent: send_control treats the channel as closed while this is empty.
  leg.control_channel = id;
  leg.advance(LegStage::Entered);
  leg.last_heard = leg.now();
  const ViewerConfig& c = *leg.config;
  send_control(
      leg, proto::to_host::Hello{.proto = 1, .app_version = std::string(core::program_version)});
  if (c.fps || c.i444 || c.max_kbps)
    send_control(leg, proto::to_host::Video{.fps = c.fps, .i444 = c.i444, .max_kbps = c.max_kbps});
  if (c.monitor) send_control(leg, proto::to_host::Monitor{.index = *c.monitor});
  send_control(leg, proto::to_host::KeyFrame{});
  // A recording or speakers already on when the channel opens are told to the host here, because
  // it has not heard of them over this channel.
  if (leg.recorder && leg.recorder->recording()) announce_recording(leg);
  if (leg.speakers && leg.speakers->on) send_control(leg, proto::to_host::Sound{.on = true});
  if (leg.paths) {
    proto::viewer_to_server::LegEvent event;
    event.leg = leg.leg;
    event.event = proto::LegEvent::Connected;
    // The path is left out when no pair has been selected yet.
    if (leg.selected_pair) event.path = selected_path_kind(leg);
    send_viewer_to_server(leg.link, event);
  }
  {
    std::lock_guard lock(leg.state->mutex);
    leg.state->state.phase = phase::Inside{};
  }
  repaint(leg);
  return std::nullopt;
}

// --- recording -------------------------------------------------------------------------------

// A write into the recording failed: it stops, the host and the server hear of it, and the
// state shows why.
void recording_failed(ViewerLeg& leg, const std::string& error) {
  log_line(fmt::format("la grabación se para: {}", error));
  ViewerRecording& slot = *leg.recorder;
  // Copied before update_recording, which may change or clear the active recording, so that the
  // message names the file that failed.
  std::string path = slot.active ? slot.active->path.string() : std::string();
  const bool before = slot.recording();
  update_recording(slot, std::nullopt, leg.state);
  // Recording is tested before and after the update, as either side may hold one. If one is still
  // running afterwards, a key frame is requested for it.
  if (before || slot.recording()) {
    announce_recording(leg);
    if (slot.recording()) send_control(leg, proto::to_host::KeyFrame{});
  }
  {
    // Written after update_recording, which also receives the state, so the failure is the status
    // that remains.
    std::lock_guard lock(leg.state->mutex);
    leg.state->state.recording_status =
        recording_status::Failed{fmt::format("{}: {}", path, error)};
  }
  repaint(leg);
}

// --- control messages ------------------------------------------------------------------------

// What applying one message asks of the caller.
struct Applied {
  // When set, on_control returns it at once and the remaining payloads of that batch are not
  // applied.
  std::optional<SessionEnd> end;
  bool repaint = true;
};
const Applied kQuiet{std::nullopt, false};  // applied, nothing to show

// Visitor with one overload for each kind of host message. Shared state is changed under lock(),
// while fields of the leg itself need no lock because they belong to the session thread. The
// result tells on_control whether to end the session or repaint.
struct Apply {
  ViewerLeg& leg;
  Instant now;

  // Gives unguarded access; call lock() first and keep its result alive while using the reference.
  ViewerState& state() { return leg.state->state; }
  // The result must be kept in a named variable: a discarded one would unlock at the end of the
  // statement.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(leg.state->mutex); }

  Applied operator()(const proto::to_viewer::Hello& m) {
    leg.resume_key = proto::base64url_decode(m.resume);
    {
      auto l = lock();
      state().host_installed = m.installed;
      state().host_unlock_after_restart = m.unlock_after_restart;
      state().host_files = m.files;
      state().host_sound_available = m.sound;
      // A host that names no platform is taken for Windows.
      state().host_platform = m.platform.value_or(proto::Platform::Windows);
    }
    if (leg.recorder) slot_set_sound_track(*leg.recorder, m.sound);
    return {};
  }
  Applied operator()(const proto::to_viewer::Sound& m) {
    // The decision is made under the lock and carried out after it. switch_sound is handed the
    // same state, and a std::mutex must not be locked twice by one thread.
    bool stop_speakers = false;
    {
      auto l = lock();
      state().host_sound_on = m.on;
      // An empty problem does not erase an earlier one.
      if (!m.problem.empty()) {
        log_line(fmt::format("sonido: el equipo dice: {}", m.problem));
        state().sound_problem = m.problem;
      }
      // The host turning its sound off turns ours off too; the host turning it on does not start
      // ours.
      if (!m.on && state().sound_on) {
        state().sound_on = false;
        stop_speakers = true;
      }
    }
    if (stop_speakers && leg.speakers)
      switch_sound(*leg.speakers, false, leg.config->play_sound, leg.state);
    return {};
  }
  Applied operator()(const proto::to_viewer::Pong& m) {
    note_pong(leg, m, clock_us(), now);
    return kQuiet;
  }
  Applied operator()(const proto::to_viewer::Status& m) {
    leg.host_status = m;
    return {};
  }
  Applied operator()(const proto::to_viewer::Monitors& m) {
    auto l = lock();
    state().monitors = m.list;
    state().current_monitor = m.current;
    return {};
  }
  Applied operator()(const proto::to_viewer::Pointer& m) {
    // An invisible pointer is stored as an empty optional, which removes the one shown before.
    std::optional<ViewerPointer> p;
    if (m.visible) p = ViewerPointer{.name = m.name, .x = m.x, .y = m.y, .by = m.by};
    auto l = lock();
    state().pointer = std::move(p);
    return {};
  }
  Applied operator()(const proto::to_viewer::PointerShape& m) {
    const std::size_t w = m.width, h = m.height;
    // Four bytes per pixel are required exactly: a 32 x 32 shape must carry 4096. Anything else
    // leaves the previous shape and its serial untouched.
    if (w == 0 || h == 0 || m.rgba.size() != w * h * 4) return {};
    // Made outside the lock; the interface may keep the old record while it draws.
    auto shape = std::make_shared<const ViewerPointerShape>(
        ViewerPointerShape{.rgba = m.rgba,
                           .width = m.width,
                           .height = m.height,
                           .hot_x = static_cast<float>(m.hot_x),
                           .hot_y = static_cast<float>(m.hot_y)});
    auto l = lock();
    state().pointer_shape = std::move(shape);
    // Grows with each stored shape, so a reader can notice a new one without comparing pixels.
    ++state().pointer_shape_serial;
    return {};
  }
  Applied operator()(const proto::to_viewer::Clipboard& m) {
    // Text over the limit is dropped whole, not cut, and the earlier text and serial stay.
    if (m.text.size() > kMaxClipboardBytes) return kQuiet;
    auto l = lock();
    state().remote_clipboard = m.text;
    ++state().clipboard_serial;
    return {};
  }
  Applied operator()(const proto::to_viewer::JoinRequest& m) {
    JoinRequestEntry entry{.join = m.join,
                           .uid = m.uid,
                           .name = m.name,
                           .org = m.org,
                           .vdev = m.vdev,
                           .deadline = now + std::chrono::seconds(m.seconds)};
    auto l = lock();
    // A repeated request replaces the entry with the same id, so it is listed once, moves to the
    // end and gets a fresh deadline.
    std::erase_if(state().join_requests,
                  [&](const JoinRequestEntry& j) { return j.join == m.join; });
    state().join_requests.push_back(std::move(entry));
    return {};
  }
  Applied operator()(const proto::to_viewer::JoinResolved& m) {
    auto l = lock();
    // An id that is not in the list removes nothing, so a late or repeated resolution does no
    // harm.
    std::erase_if(state().join_requests,
                  [&](const JoinRequestEntry& j) { return j.join == m.join; });
    return {};
  }
  Applied operator()(const proto::to_viewer::Participants& m) {
    auto l = lock();
    state().participants = m.list;
    return {};
  }
  // File messages reach the table through the one dispatch of both sides (on_control); here
  // only when the session has no table.
  template <typename M>
  requires(std::is_same_v<M, proto::to_viewer::FileAccept> ||
           std::is_same_v<M, proto::to_viewer::FileStart> ||
           std::is_same_v<M, proto::to_viewer::FileProgress> ||
           std::is_same_v<M, proto::to_viewer::FileResult> ||
           std::is_same_v<M, proto::to_viewer::FileCancel>) Applied
  operator()(const M&) {
    return kQuiet;
  }
  Applied operator()(const proto::to_viewer::DirListing& m) {
    // Only the latest request's listing is taken. An answer to an earlier one must not overwrite
    // the view or clear the pending mark while the current one is still awaited.
    if (m.request != leg.remote_listing_request) return kQuiet;
    auto l = lock();
    state().remote_listing = m;
    state().remote_listing_pending = false;
    return {};
  }
  Applied operator()(const proto::to_viewer::End& m) {
    return {new_session_end(m.reason, "el equipo termina la sesión"), true};
  }
  Applied operator()(const proto::to_viewer::Restarting& m) {
    log_line(fmt::format("{} reinicia el equipo", m.by));
    leg.advance(LegStage::RestartAnnounced);
    auto l = lock();
    state().restarting_by = m.by;
    return {};
  }
  Applied operator()(const proto::to_viewer::RestartRefused& m) {
    log_line(fmt::format("el equipo no se reinicia: {}", m.message));
    auto l = lock();
    state().restart_refused = m.message;
    return {};
  }
  Applied operator()(const proto::to_viewer::Unknown&) { return kQuiet; }
};

std::optional<SessionEnd> on_control(ViewerLeg& leg, const proto::Bytes& data) {
  // One channel message can yield no payload, while it waits for earlier ones, or several when it
  // fills a gap. An overflow of the buffer ends the session.
  auto payloads = proto::reorder_push(
      leg.reorder_buffer,
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!payloads) return end_failed(proto::viewer_overflow_message);
  for (const std::string& payload : *payloads) {
    auto message = proto::read_to_viewer(payload);
    // A payload that cannot be read is skipped, and the ones after it are still applied.
    if (!message) continue;
    // The transfer table sees each message first. What it handles does not reach Apply and causes
    // no repaint here.
    if (leg.transfers && files::viewer_handle_control(*leg.transfers, *message, leg.now())) {
      // Only the answers to an offer or a request queue something to send at once.
      if (std::holds_alternative<proto::to_viewer::FileAccept>(*message) ||
          std::holds_alternative<proto::to_viewer::FileStart>(*message))
        flush_file_messages(leg);
      continue;
    }
    Applied applied = std::visit(Apply{leg, leg.now()}, *message);
    if (applied.end) return applied.end;
    if (applied.repaint) repaint(leg);
  }
  return std::nullopt;
}

// --- video -----------------------------------------------------------------------------------

// A lost frame or a picture that could not be decoded: the host is asked for a key frame and
// the recording waits for one.
void after_loss(ViewerLeg& leg) {
  request_key_frame_rtcp(leg);
  if (leg.recorder) slot_wait_for_key(*leg.recorder);
}

// Rounds up for odd sides when chroma is halved: 1081 gives 1081 - 540 = 541. It must agree with
// the chroma sizes in decode_video.
std::size_t chroma_side(std::size_t side, bool i444) {
  return i444 ? side : side - side / 2;
}

// The decoder's planes, rows packed one after another, into storage kept between pictures.
void pack_planes(const DecodedPicture& p, std::vector<std::uint8_t>& out) {
  const std::size_t cw = chroma_side(p.width, p.i444), ch = chroma_side(p.height, p.i444);
  // One luma plane and two chroma planes: 640 x 480 without 4:4:4 takes 307200 + 2 * 320 * 240 =
  // 460800 bytes.
  out.resize(p.width * p.height + 2 * cw * ch);
  std::uint8_t* o = out.data();
  // The output pointer is captured by reference, so each call continues where the last one ended.
  // The resulting Y, U, V order without padding is the layout picture_rgba expects.
  auto rows = [&o](std::span<const std::uint8_t> plane, std::size_t stride, std::size_t w,
                   std::size_t h) {
    for (std::size_t r = 0; r < h; ++r, o += w) std::copy_n(plane.data() + r * stride, w, o);
  };
  rows(p.y, p.y_stride, p.width, p.height);
  rows(p.u, p.u_stride, cw, ch);
  rows(p.v, p.v_stride, cw, ch);
}

void on_video(ViewerLeg& leg, const rtc::MediaFrame& f) {
  // A gap asks for a key frame, but the frame at hand is still decoded and may be shown.
  if (!f.contiguous) {
    ++leg.gaps;
    ++leg.gaps_since_feedback;
    after_loss(leg);
  }
  // Created on the first frame, and again after a decoding error has dropped it. If creation fails
  // the frame is lost, and the next one tries again.
  if (!leg.video_decoder) {
    auto created = create_video_decoder(true, std::min(processor_count(), kMaxDecoderThreads));
    if (!created) {
      log_line(created.error());
      return;
    }
    leg.video_decoder.emplace(std::move(*created));
  }
  const auto t0 = Clock::now();
  auto decoded = decode_video(*leg.video_decoder, f.payload);
  const auto t1 = Clock::now();
  if (!decoded) {
    ++leg.decode_errors;
    // The next frame starts with a new decoder, which has no reference pictures; that is why
    // after_loss asks for a key frame.
    leg.video_decoder.reset();
    after_loss(leg);
    return;
  }
  // The decoder took the frame but gave no picture. It is neither shown nor recorded, and this is
  // not counted as an error.
  if (!*decoded) return;
  const DecodedPicture& p = **decoded;
  // The timecode strip is read from the decoder's own luma plane. From pack_planes on, the leg
  // holds its own copy of the pixels.
  auto strip = read_timecode(p.y, p.y_stride, p.width, p.height);
  pack_planes(p, leg.spare_picture);
  const auto t2 = Clock::now();
  // Frame marks are keyed by the low 32 bits of the media time, so keys repeat after 2^32 ticks.
  const auto ticks = static_cast<std::uint32_t>(f.media_time);
  mark_frame(ticks, FrameMark::arrived, f.arrival);
  mark_frame(ticks, FrameMark::decoded, t2);
  const auto width = static_cast<std::uint32_t>(p.width);
  const auto height = static_cast<std::uint32_t>(p.height);
  const std::uint64_t frame_us = media_time_us(f);

  // The recording takes the frame as it came, outside the lock.
  std::optional<bool> waits_key;
  if (leg.recorder && leg.recorder->recording()) {
    // Compared with the value after the write, so waits_key is filled only on a change and the
    // shared state is otherwise left alone.
    const bool before = leg.recorder->active->waits_key;
    // recording() is asked again after a successful write because active is dereferenced next, and
    // the write may have changed the slot.
    if (auto r = slot_add_video(*leg.recorder, f.payload, frame_us, f.arrival, width, height); !r)
      recording_failed(leg, r.error());
    else if (leg.recorder->recording() && leg.recorder->active->waits_key != before)
      waits_key = leg.recorder->active->waits_key;
  }

  ++leg.pictures;
  leg.video_bytes += f.payload.size();
  samples_push(leg.decode_times, ms_between(t0, t1));
  samples_push(leg.convert_times, ms_between(t1, t2));
  leg.picture_width = width;
  leg.picture_height = height;
  const Instant now = leg.now();
  // Set once per search: start_path_search clears it, and later pictures leave it as it is.
  if (leg.paths && !leg.first_picture_time) leg.first_picture_time = now - leg.search_start;

  // There is no offset until the first Pong has arrived, so the earliest pictures add no delay
  // samples.
  if (auto offset = host_clock_offset(leg)) {
    const __int128 host_now = host_time_us(now, *offset);
    // The subtraction is signed, so an imprecise clock estimate can give a negative delay. A host
    // time of 5040000 µs and a frame at 5000000 give 40 ms.
    samples_push(leg.display_delays, static_cast<double>(host_now - frame_us) / 1000.0);
    if (strip) {
      // Both sides of the strip are whole ms on a wrapping 32-bit counter.
      auto host_ms = static_cast<std::uint32_t>(static_cast<std::uint64_t>(host_now / 1000));
      // Unsigned subtraction followed by a signed reading survives the wrap: a host time of 5 and
      // a strip of 4294967290 give 11 ms, not a huge number.
      samples_push(leg.strip_delays,
                   static_cast<double>(static_cast<std::int32_t>(host_ms - *strip)));
    }
    // Measured to the frame's arrival, so decoding and conversion are left out, unlike in
    // display_delays.
    leg.arrival_delays.push_back(static_cast<double>(host_time_us(f.arrival, *offset) - frame_us) /
                                 1000.0);
  }

  {
    std::lock_guard lock(leg.state->mutex);
    ViewerState& s = leg.state->state;
    if (!s.picture) {
      // The interface took the last one; its storage comes back when it was handed back.
      s.picture.emplace();
      s.picture->planes = std::move(s.picture_spare);
      // A moved-from vector has an unspecified content; clearing makes it plainly empty.
      s.picture_spare.clear();
    }
    // Swapping keeps the lock short, since no pixels are copied under it. The leg gets the older
    // storage back, and pack_planes overwrites it for the next picture.
    std::swap(s.picture->planes, leg.spare_picture);
    // The planes now hold the picture, so any RGBA left from before would be stale.
    s.picture->rgba.clear();
    s.picture->width = width;
    s.picture->height = height;
    s.picture->i444 = p.i444;
    ++s.picture_serial;
    // The flag is written only while the state still names a recording file, as recording_failed
    // may have run above.
    if (waits_key && s.recording_file) s.recording_waits_key = *waits_key;
  }
  repaint(leg);
}

// --- sound -----------------------------------------------------------------------------------

void on_sound(ViewerLeg& leg, const rtc::MediaFrame& f) {
  // With the speakers off the packet goes no further, so it is not recorded either.
  if (!leg.speakers || !leg.speakers->on) return;
  SoundPacketResult r = play_sound_packet(*leg.speakers, f.payload, f.contiguous);
  {
    std::lock_guard lock(leg.state->mutex);
    ViewerState& s = leg.state->state;
    s.sound_frames += r.frames;
    // Level and problem are overwritten only when this packet brought one; otherwise the last
    // values stay.
    if (r.level) s.sound_level = *r.level;
    if (r.problem) s.sound_problem = r.problem;
  }
  // Most of the work of a packet is not visible, so a repaint is asked for only when the level or
  // the problem changed hands.
  if (r.level || r.problem) repaint(leg);
  // Only packets that decoded go into the recording. This runs after the lock is released because
  // recording_failed takes the same mutex.
  if (r.decoded && leg.recorder && leg.recorder->recording()) {
    if (auto w = slot_add_sound(*leg.recorder, f.payload, media_time_us(f), f.arrival); !w)
      recording_failed(leg, w.error());
  }
}

// An id matches through either record, the channel in use or the one this session made. Empty
// optionals match nothing.
bool is_channel(const std::optional<rtc::ChannelId>& open,
                const std::optional<rtc::ChannelId>& made, rtc::ChannelId id) {
  return (open && *open == id) || (made && *made == id);
}

}  // namespace

// --- round trips -----------------------------------------------------------------------------

void note_pong(ViewerLeg& leg, const proto::to_viewer::Pong& pong, std::uint64_t now_us,
               Instant now) {
  const proto::PingSample sample = proto::ping_sample(pong.viewer_us, pong.host_us, now_us);
  // The oldest sample goes before the new one is added, so the list stays within kMaxClockSamples
  // and old clock estimates fade out.
  if (leg.clock_samples.size() >= kMaxClockSamples) leg.clock_samples.pop_front();
  leg.clock_samples.emplace_back(sample.round_trip_us, sample.offset_us);
  const auto rtt = static_cast<float>(static_cast<double>(sample.round_trip_us) / 1000.0);
  leg.last_rtt = rtt;
  // The first sample sets both limits. They span every sample noted on the leg, while recent_rtts
  // keeps only the latest.
  leg.min_rtt = leg.min_rtt ? std::min(*leg.min_rtt, rtt) : rtt;
  leg.max_rtt = leg.max_rtt ? std::max(*leg.max_rtt, rtt) : rtt;
  leg.recent_rtts.push_back(rtt);
  if (leg.recent_rtts.size() > kMaxRecentRtts) leg.recent_rtts.pop_front();
  // Pacing uses the smallest recent round trip, so one slow Pong does not count as a slower path:
  // 40, 12 and 35 ms give 12. The list holds at least the value just added, so FLT_MAX does not
  // remain.
  float pacing = FLT_MAX;
  for (float r : leg.recent_rtts) pacing = std::min(pacing, r);
  // Without transfers there is nothing to pace, but the samples above are still kept for the clock
  // estimate and the statistics.
  if (!leg.transfers) return;
  files::FilePacer& pacer = leg.transfers->pacing();
  // Set again on each Pong because the selected path can move between direct and relayed; it comes
  // before the sample so that the pacer works with the right limit.
  pacer.set_ceiling(selected_path_is_relayed(leg) ? files::FilePacer::relayed_ceiling
                                                  : files::FilePacer::direct_ceiling);
  pacer.add_rtt_sample(now, pacing, leg.transfers->sending_now(), leg.transfers->idle());
}

// Takes the offset of the sample with the shortest round trip, which leaves the least room for
// error. From (30000, 500) and (12000, 480) it returns 480; on a tie the older sample wins.
std::optional<std::int64_t> host_clock_offset(const ViewerLeg& leg) {
  const std::pair<std::uint64_t, std::int64_t>* best = nullptr;
  for (const auto& s : leg.clock_samples)
    if (!best || s.first < best->first) best = &s;
  if (!best) return std::nullopt;
  return best->second;
}

// --- dispatch --------------------------------------------------------------------------------

std::optional<SessionEnd> handle_rtc_event(ViewerLeg& leg, rtc::Event event) {
  // Each event type has its own branch, and a type without one fails to compile at the
  // static_assert. Only the branches that return a SessionEnd end the session.
  return std::visit(
      [&](auto&& e) -> std::optional<SessionEnd> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, rtc::Connected>) {
          if (leg.paths) {
            leg.connect_time = leg.now() - leg.search_start;
            note_selected_path(leg);
          }
        } else if constexpr (std::is_same_v<E, rtc::IceStateChanged>) {
          // Only disconnected ends the session here; the other ICE states are passed over.
          if (e.state == rtc::IceState::disconnected) return end_lost();
        } else if constexpr (std::is_same_v<E, rtc::MediaAdded>) {
          if (e.kind == rtc::MediaKind::video) leg.video_mid = e.mid;
        } else if constexpr (std::is_same_v<E, rtc::MediaReceived>) {
          // Frames of any other codec are ignored.
          if (e.frame.codec == rtc::MediaCodec::vp9)
            on_video(leg, e.frame);
          else if (e.frame.codec == rtc::MediaCodec::opus)
            on_sound(leg, e.frame);
        } else if constexpr (std::is_same_v<E, rtc::ChannelOpened>) {
          // The two channels are the ones this session made; a channel the host opens under
          // one of their labels is not taken for it.
          if (!e.made_here) return std::nullopt;
          if (e.label == "files" && !leg.files_id) {
            leg.files_id = e.id;
            leg.files_channel = e.id;
          }
          // The control_id test keeps a second opening from running enter again and repeating its
          // greeting.
          if (e.label == "control" && !leg.control_id) {
            leg.control_id = e.id;
            return enter(leg, e.id);
          }
        } else if constexpr (std::is_same_v<E, rtc::ChannelMessage>) {
          if (is_channel(leg.control_channel, leg.control_id, e.id)) {
            // Noted before the payload is read, so even a message that cannot be parsed shows the
            // host is alive.
            leg.last_heard = leg.now();
            return on_control(leg, e.data);
          }
          if (is_channel(leg.files_channel, leg.files_id, e.id)) {
            leg.last_heard = leg.now();
            if (leg.transfers) {
              leg.transfers->receive_file_data(e.data, leg.now());
              // Received data can leave replies queued in the table, so they are sent now instead
              // of waiting for another event.
              flush_file_messages(leg);
            }
          }
        } else if constexpr (std::is_same_v<E, rtc::ChannelClosed>) {
          // The leg's end is seen through ICE and the silence limits.
        } else if constexpr (std::is_same_v<E, rtc::KeyFrameRequested>) {
          // Key-frame requests concern what we send; the viewer sends no media.
        } else {
          static_assert(proto::always_false<E>);
        }
        return std::nullopt;
      },
      std::move(event));
}

std::vector<std::uint8_t> picture_rgba(const ViewerPicture& picture) {
  // A picture without planes already holds its RGBA, which is returned as a copy.
  if (picture.planes.empty()) return picture.rgba;
  const std::size_t w = picture.width, h = picture.height;
  const std::size_t cw = chroma_side(w, picture.i444), ch = chroma_side(h, picture.i444);
  std::span<const std::uint8_t> all(picture.planes);
  std::vector<std::uint8_t> out;
  // The planes are packed, so each stride equals its row width. For 4 x 2 without 4:4:4, Y takes
  // bytes 0 to 7, U 8 and 9, V 10 and 11. The storage must hold all three, as subspan does not
  // promise a bounds check.
  yuv_to_rgba(all.subspan(0, w * h), w, all.subspan(w * h, cw * ch), cw,
              all.subspan(w * h + cw * ch, cw * ch), cw, w, h, picture.i444, out);
  return out;
}

}  // namespace tarvix::core::viewer
