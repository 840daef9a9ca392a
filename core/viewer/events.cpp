// Placeholder of the session event handling: enough to enter a session, keep the host's
// resume key and restart notice, and end on the host's "end" or a lost connection.
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/viewer/leg.hpp"
#include "core/viewer/recording.hpp"
#include "proto/base64.hpp"

namespace tarvix::core::viewer {

namespace {
std::optional<SessionEnd> enter(ViewerLeg& leg, rtc::ChannelId id) {
  leg.control_channel = id;
  leg.entered = true;
  leg.last_heard = leg.now();
  const auto& c = *leg.config;
  send_control(leg, proto::to_host::Hello{1, std::string(kViewerAppVersion)});
  if (c.fps || c.i444 || c.max_kbps)
    send_control(leg, proto::to_host::Video{c.fps, c.i444, c.max_kbps});
  if (c.monitor) send_control(leg, proto::to_host::Monitor{*c.monitor});
  send_control(leg, proto::to_host::KeyFrame{});
  if (leg.recorder->recording()) announce_recording(leg);
  if (leg.speakers->on) send_control(leg, proto::to_host::Sound{true});
  if (leg.paths) {
    std::optional<std::string> path;
    if (leg.selected_pair) path = selected_path_kind(leg);
    send_viewer_to_server(leg.link, proto::viewer_to_server::LegEvent{
                                        leg.leg, proto::LegEvent::Connected, path, std::nullopt});
  }
  {
    std::lock_guard lock(leg.state->mutex);
    leg.state->state.phase = phase::Inside{};
  }
  if (leg.repaint) leg.repaint();
  return std::nullopt;
}

std::optional<SessionEnd> on_control(ViewerLeg& leg, const proto::Bytes& data) {
  leg.last_heard = leg.now();
  auto payloads = proto::reorder_push(
      leg.reorder_buffer,
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!payloads) return end_failed(proto::viewer_overflow_message);
  for (const auto& p : *payloads) {
    auto msg = proto::read_to_viewer(p);
    if (!msg) continue;
    if (auto* h = std::get_if<proto::to_viewer::Hello>(&*msg)) {
      leg.resume_key = proto::base64url_decode(h->resume);
    } else if (auto* e = std::get_if<proto::to_viewer::End>(&*msg)) {
      return new_session_end(e->reason, "el equipo termina la sesión");
    } else if (auto* r = std::get_if<proto::to_viewer::Restarting>(&*msg)) {
      log_line(fmt::format("{} reinicia el equipo", r->by));
      leg.host_restarting = true;
    } else if (auto* s = std::get_if<proto::to_viewer::Status>(&*msg)) {
      leg.host_status = *s;
    }
  }
  return std::nullopt;
}
}  // namespace

std::optional<SessionEnd> handle_rtc_event(ViewerLeg& leg, RtcEvent event) {
  if (std::holds_alternative<rtc::Connected>(event)) {
    if (leg.paths) {
      leg.connect_time = leg.now() - leg.search_start;
      note_selected_path(leg);
    }
  } else if (auto* s = std::get_if<rtc::IceStateChanged>(&event)) {
    if (s->state == rtc::IceState::disconnected) return end_lost();
  } else if (auto* o = std::get_if<rtc::ChannelOpened>(&event)) {
    if (o->label == "files") leg.files_channel = o->id;
    if (o->label == "control") return enter(leg, o->id);
  } else if (auto* m = std::get_if<rtc::ChannelMessage>(&event)) {
    if (leg.control_channel && m->id == *leg.control_channel) return on_control(leg, m->data);
    if (leg.files_channel && m->id == *leg.files_channel) {
      leg.last_heard = leg.now();
      leg.transfers->receive_file_data(m->data, leg.now());
      flush_file_messages(leg);
    }
  }
  return std::nullopt;
}

}  // namespace tarvix::core::viewer
