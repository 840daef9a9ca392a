// Control sending, the leg's socket and paths, and the datagrams that reach the WebRTC session.
#include <cstdlib>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/rtc_handoff.hpp"
#include "core/viewer/leg.hpp"

namespace tarvix::core::viewer {

// --- The leg's WebRTC session ----------------------------------------------------------------

std::unique_ptr<rtc::Session> new_leg_rtc(Instant now) {
  rtc::SessionConfig c;
  // The send buffer is twice the largest message, so two messages of the maximum size fit in it.
  c.send_buffer = 4'194'304;
  c.max_message = 2'097'152;
  return std::make_unique<rtc::Session>(rtc::Session::Role::offerer, c, now);
}

// --- send_control ----------------------------------------------------------------------------

namespace {
// Lets the protocol code send through the leg without knowing about it. It keeps only a reference,
// so it must not outlive the leg; send_control builds one on the stack for each message.
class LegControlChannel final : public proto::ControlChannel {
 public:
  explicit LegControlChannel(ViewerLeg& leg) : leg_(leg) {}
  // write below dereferences both the channel id and the session, so this has to be true before
  // send_text is called.
  bool control_open() const override {
    return leg_.control_channel && leg_.rtc && leg_.rtc->channel_open(*leg_.control_channel);
  }
  bool send_text(std::string_view frame) override {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
    // Any result other than taken is reported as not sent.
    return leg_.rtc->write(*leg_.control_channel, bytes, false) == rtc::WriteResult::taken;
  }

 private:
  ViewerLeg& leg_;
};

void log_sink(std::string_view line) {
  log_line(line);
}
}  // namespace

void send_control(ViewerLeg& leg, const proto::ToHost& message) {
  LegControlChannel channel(leg);
  proto::send_control_message(channel, leg.send_counter, message, &log_sink);
}

// --- start_path_search -----------------------------------------------------------------------

std::optional<SessionEnd> start_path_search(ViewerLeg& leg, std::uint64_t leg_id,
                                            const proto::Ice& ice, const ViewerSender& notifier) {
  // The answer check takes the pending offer out of the leg, so a search asked for after that does
  // nothing and is not an error.
  if (!leg.pending_offer) return std::nullopt;
  auto socket = UdpSocket::bind(*SocketAddress::parse("0.0.0.0:0"));
  if (!socket) return end_failed(socket.error());
  auto bound = socket->local_address();
  if (!bound) return end_failed("no se puede leer la dirección local del socket");
  auto ip = probe_local_address();
  if (!ip) return end_failed("este equipo no tiene red");
  const SocketAddress local(*ip, bound->port);
  const Instant start = leg.now();
  // Duplicated before the socket is moved into Paths, because the reader needs a handle of its
  // own.
  auto reader = socket->duplicate();
  if (!reader) return end_failed(reader.error());
  const ViewerConfig& config = *leg.config;
  Paths paths = Paths::open_paths(std::move(*socket), local,
                                  RelayCredentials{ice.relay, ice.username, ice.password,
                                                   static_cast<std::int64_t>(ice.expires)},
                                  !config.no_direct, config.relays, start);
  spawn_udp_reader(
      std::move(*reader), notifier,
      [](Datagram&& d) { return ViewerEvent(viewer_event::Datagram{std::move(d)}); },
      paths.stop_flag());
  paths.open_relay_links(
      notifier,
      [](RelayInput&& in) { return ViewerEvent(viewer_event::SocketEvent{std::move(in)}); }, start);
  proto::PeerMsg offer = proto::peer::Offer{leg.pending_offer->sdp};
  // The offer goes out once the reader and the relay links have been started, and after the last
  // step that can fail.
  send_viewer_to_server(leg.link,
                        proto::viewer_to_server::Peer{leg_id, proto::peer_msg_to_value(offer)});
  // The previous search is replaced only here, so the early returns above leave it working. Its
  // relay links are closed before its Paths is destroyed.
  if (leg.paths) leg.paths->close_relay_links(start);
  leg.paths.emplace(std::move(paths));
  // Path, timing and candidate values belong to one search; left over, they would mix the old
  // search's figures with the new start time.
  leg.first_path.reset();
  leg.current_path.reset();
  leg.search_start = start;
  leg.connect_time.reset();
  leg.first_picture_time.reset();
  leg.selected_pair.reset();
  leg.leg = leg_id;
  leg.candidates_sent = 0;
  leg.path_changes = 0;
  return std::nullopt;
}

// --- deliver_datagram ------------------------------------------------------------------------

namespace {
std::optional<SessionEnd> feed(ViewerLeg& leg, const MediaDatagram& d) {
  auto r = feed_datagram_to_rtc(*leg.rtc, d.destination, d.data, d.source, d.at);
  // Only Failed ends the session; any other result of the feed is passed over.
  if (r.kind == FeedResult::Kind::Failed) return new_session_end("lost", r.error);
  return std::nullopt;
}
}  // namespace

std::optional<SessionEnd> deliver_datagram(ViewerLeg& leg, std::optional<MediaDatagram> datagram) {
  if (!datagram) return std::nullopt;
  if (!leg.paths || leg.cut) return std::nullopt;
  // A datagram whose destination is unspecified is given the leg's own local address, so the
  // WebRTC session sees a concrete one.
  if (datagram->destination.ip.is_unspecified()) datagram->destination = leg.paths->local_address;
  // Counted on arrival, before the choice to feed or hold, so feed_held_datagrams must not count
  // the same bytes again.
  leg.all_bytes += datagram->data.size();
  if (host::is_rtp_datagram(datagram->data)) leg.rtp_bytes += datagram->data.size();
  if (leg.running) return feed(leg, *datagram);
  // Datagrams that come before the leg runs wait here for the answer. Once the list is full, newer
  // ones are dropped and the older ones stay.
  if (leg.held_datagrams.size() < kMaxHeldDatagrams)
    leg.held_datagrams.push_back(std::move(*datagram));
  return std::nullopt;
}

// Used by the answer check once the answer is in.
std::optional<SessionEnd> feed_held_datagrams(ViewerLeg& leg) {
  // The list is emptied before feeding, so if one datagram ends the session the rest are discarded
  // with it.
  auto held = std::exchange(leg.held_datagrams, {});
  for (const auto& d : held)
    if (auto end = feed(leg, d)) return end;
  return std::nullopt;
}

}  // namespace tarvix::core::viewer
