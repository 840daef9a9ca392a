// Stand-ins for the technician's sending, control handling and ending, so that admission and
// negotiation run end to end before those steps exist. This file goes away when the real ones
// (pacing, control and ending) come in: each operation must have one definition.
#include <fmt/format.h>

#include "core/host/admission.hpp"
#include "core/host/host_state.hpp"
#include "core/log.hpp"

namespace tarvix::core::host {

namespace {

// The technician's "control" channel as the sending rule sees it.
class PeerControl final : public proto::ControlChannel {
 public:
  explicit PeerControl(HostPeer& peer) : peer_(peer) {}
  bool control_open() const override {
    return peer_.control && peer_.rtc->channel_open(*peer_.control);
  }
  // Reads peer_.control without testing it, so control_open must have answered true first. Any
  // result other than taken, such as full or not_open, comes back as false.
  bool send_text(std::string_view frame) override {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data());
    return peer_.rtc->write(*peer_.control, std::span(bytes, frame.size()), false) ==
           rtc::WriteResult::taken;
  }

 private:
  HostPeer& peer_;
};

void log_sink(std::string_view line) {
  log_line(line);
}

}  // namespace

void send_to_viewer(HostPeer& peer, const proto::ToViewer& message) {
  PeerControl channel(peer);
  proto::send_control_message(channel, peer.sent, message, peer.name(), log_sink);
}

void end_viewer(HostState& state, std::size_t index, std::string_view reason, bool may_return,
                HostInstant now) {
  if (index >= state.viewers.size()) std::abort();
  HostPeer& peer = state.viewers[index];
  // Once the peer is ending, a repeated call changes nothing, so the End message, the returning
  // entry and the server event are not produced twice.
  if (peer.ending()) return;
  log_line(fmt::format("{} sale: {}", peer.name(), reason));
  peer.files.fail_unfinished_transfers(now);
  if (reason != "viewer_left" && reason != "lost")
    send_to_viewer(peer, proto::to_viewer::End{std::string(reason)});
  peer.ending_at = now + std::chrono::milliseconds(250);
  // A return is offered only to a peer whose control channel has opened; the entry carries its
  // resume key and a time 60 seconds ahead.
  if (may_return && peer.control)
    state.returning.push_back(
        {peer.accepted_by, peer.ticket.uid, peer.resume_key, now + std::chrono::seconds(60)});
  peer.pipeline.reset();
  send_to_server(state, proto::device_to_server::LegEvent{peer.leg, proto::LegEvent::Ended,
                                                          std::nullopt, std::string(reason)});
  // While any viewer is still inside, the pending joins stay as they are; the rest applies when
  // the last one has gone.
  if (std::ranges::any_of(state.viewers, &HostPeer::inside)) return;
  // The leg numbers are copied first because resolve_pending works on the whole state, and walking
  // state.pending while it changes could break the loop.
  std::vector<std::uint64_t> joins;
  for (const PendingLeg& p : state.pending)
    if (p.by_technicians) joins.push_back(p.leg);
  // Leaves at most one join waiting for the customer. With joins 5 and 6 and nothing else pending,
  // 5 is switched over, and 6 then finds 5 waiting and is answered Busy; if a customer request was
  // already pending, both get Busy.
  for (std::uint64_t leg : joins) {
    if (std::ranges::any_of(state.pending, [](const PendingLeg& p) { return !p.by_technicians; })) {
      resolve_pending(state, leg, proto::ConnectResult::Busy, std::nullopt, now);
      continue;
    }
    auto request = std::ranges::find(state.pending, leg, &PendingLeg::leg);
    request->by_technicians = false;
    send_to_server(state, proto::device_to_server::ConnectPending{leg, proto::Waiting::Customer});
    // Whole seconds, rounded down: 2.9 s left gives 2. A deadline already past gives 0, since a
    // negative count would turn into a huge number in the unsigned cast.
    const auto left =
        request->deadline > now
            ? std::chrono::duration_cast<std::chrono::seconds>(request->deadline - now).count()
            : 0;
    emit_event(state, host_event::Prompt{guest_of(leg, request->ticket),
                                         static_cast<std::uint32_t>(left)});
  }
}

void send_viewer_datagram(HostPeer&, Paths& paths, rtc::Transmit datagram, HostInstant now) {
  paths.send_transmit(datagram.source, datagram.destination, datagram.data, now);
}

void host_viewer_session(HostState& state, std::size_t index, rtc::Event event, HostInstant now) {
  HostPeer& peer = state.viewers[index];
  if (std::holds_alternative<rtc::Connected>(event)) {
    peer.connected = true;
  } else if (auto* ice = std::get_if<rtc::IceStateChanged>(&event)) {
    if (ice->state == rtc::IceState::disconnected) peer.closed = true;
  } else if (auto* media = std::get_if<rtc::MediaAdded>(&event)) {
    (media->kind == rtc::MediaKind::video ? peer.video_mid : peer.audio_mid) = media->mid;
  } else if (auto* opened = std::get_if<rtc::ChannelOpened>(&event)) {
    // Labels other than these two are ignored. Opening the control channel also counts as hearing
    // from the viewer.
    if (opened->label == "control") {
      peer.control = opened->id;
      peer.last_heard = now;
    } else if (opened->label == "files") {
      peer.files_channel = opened->id;
    }
  } else if (std::holds_alternative<rtc::ChannelMessage>(event)) {
    // A message on any channel refreshes last_heard; its content is not read here.
    peer.last_heard = now;
  }
}

void host_viewer_media(HostState&, std::size_t, rtc::MediaEvent, HostInstant) {}

std::optional<HostInstant> host_viewer_timers(HostState&, std::size_t, HostInstant) {
  return std::nullopt;
}

void host_dispatch_media(HostState&, HostInbox&, HostInstant) {}

void host_once_a_second(HostState&, HostInstant) {}

void host_release_media(HostState&) {}

}  // namespace tarvix::core::host
