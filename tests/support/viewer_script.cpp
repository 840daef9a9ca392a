/*
 * Plays both peers that a viewer meets. ScriptedHost runs an rtc session on its own thread: loop()
 * moves datagrams between the socket and the session, and one mutex guards the session, the outbox
 * and the received messages against the test's thread. ViewerLinkScript reads the viewer's texts
 * from the test server's events and replies through its commands. accept_leg joins the two: it
 * passes the viewer's offer to the host, the signed answer back, and then the viewer's candidates
 * until the control channel opens.
 */
#include "tests/support/viewer_script.hpp"

#include <poll.h>
#include <sys/socket.h>

#include "core/log.hpp"
#include "proto/base64.hpp"
#include "rtc/sdp.hpp"

namespace tarvix::testing {

using namespace std::chrono_literals;

namespace {
Instant now() {
  return std::chrono::steady_clock::now();
}

class HostControl final : public proto::ControlChannel {
 public:
  HostControl(rtc::Session& s, std::optional<rtc::ChannelId> id) : s_(s), id_(id) {}
  bool control_open() const override { return id_ && s_.channel_open(*id_); }
  bool send_text(std::string_view frame) override {
    return s_.write(*id_,
                    std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()),
                    false) == rtc::WriteResult::taken;
  }

 private:
  rtc::Session& s_;
  std::optional<rtc::ChannelId> id_;
};

void no_log(std::string_view) {}
}  // namespace

ScriptedHost::ScriptedHost(proto::DeviceKey key)
    : key_(std::move(key)), session_(rtc::Session::Role::answerer, {}, now()) {
  auto ip = core::probe_local_address();
  auto s = core::UdpSocket::bind(
      proto::SocketAddress(ip.value_or(*proto::IpAddress::parse("127.0.0.1")), 0));
  if (s) {
    socket_ = std::move(*s);
    address_ = *socket_.local_address();
  }
  // Started last, since loop() uses the socket, the address and the session at once.
  thread_ = std::thread([this] { loop(); });
}

ScriptedHost::~ScriptedHost() {
  stop_ = true;
  // loop() sees stop_ after at most about one 5 ms poll; joining here keeps the thread from
  // outliving the members it uses.
  thread_.join();
}

std::optional<ScriptedHost::Answer> ScriptedHost::answer(const std::string& offer,
                                                         const std::string& sid,
                                                         const std::string& viewer_fp) {
  auto parsed = rtc::parse_sdp(offer, rtc::SessionDescription::Type::offer);
  if (!parsed) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto a = session_.accept_offer(*parsed, now());
  if (!a) return std::nullopt;
  Answer out;
  out.sdp = a->to_text();
  // The signature covers the fingerprint in the answer's own text, so it can be made only after
  // the session has accepted the offer.
  out.signature = proto::sign_answer(key_, sid, viewer_fp, *rtc::sdp_fingerprint(out.sdp));
  if (auto c = session_.add_local_candidate(rtc::host_candidate(address_), now()))
    out.candidate = c->to_sdp();
  return out;
}

void ScriptedHost::add_remote_candidate(const std::string& sdp) {
  auto c = rtc::Candidate::parse(sdp);
  if (!c) return;
  std::lock_guard lock(mutex_);
  session_.add_remote_candidate(*c, now());
}

void ScriptedHost::send(proto::ToViewer message) {
  std::lock_guard lock(mutex_);
  outbox_.push_back(std::move(message));
}

std::vector<proto::ToHost> ScriptedHost::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool ScriptedHost::received_bye() const {
  for (const auto& m : received())
    if (std::holds_alternative<proto::to_host::Bye>(m)) return true;
  return false;
}

void ScriptedHost::loop() {
  std::uint8_t buf[2048];
  while (!stop_) {
    // Waits without the mutex so that the test's thread can get in; the 5 ms limit also paces the
    // timers and the outbox when nothing arrives.
    pollfd p{socket_.fd(), POLLIN, 0};
    ::poll(&p, 1, 5);
    std::lock_guard lock(mutex_);
    for (;;) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(socket_.fd(), buf, sizeof buf, MSG_DONTWAIT,
                          reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      // Datagrams are still read and dropped when silent; left in the socket, they would make each
      // poll return at once.
      if (silent_) continue;
      auto source = core::from_sockaddr(reinterpret_cast<sockaddr*>(&from));
      if (!source) continue;
      // A first byte from 128 to 191 means RTP or RTCP on a port shared with STUN and DTLS: 0x80
      // is dropped here, while 22, a DTLS handshake, may go on to the session.
      rtc::Received r{proto::ByteView(buf, static_cast<std::size_t>(n)), *source, address_, now()};
      // Media is not sent by this host; everything else goes to the session.
      if (session_.accepts(r) && (buf[0] < 128 || buf[0] > 191)) (void)session_.handle_input(r);
    }
    if (silent_) continue;
    session_.handle_timeout(now());
    if (control_ && control_open_) {
      HostControl channel(session_, control_);
      for (auto& m : std::exchange(outbox_, {}))
        proto::send_control_message(channel, seq_, m, "prueba", &no_log);
    }
    // Only here do the session's packets reach the socket, so its output is drained to the end.
    // The Timeout that ends it need not be kept, as handle_timeout runs again on the next pass.
    for (;;) {
      auto out = session_.poll_output();
      if (std::holds_alternative<rtc::Timeout>(out)) break;
      if (auto* t = std::get_if<rtc::Transmit>(&out)) {
        (void)socket_.send_to(t->destination, t->data);
        continue;
      }
      auto& ev = std::get<rtc::Event>(out);
      if (auto* o = std::get_if<rtc::ChannelOpened>(&ev); o && o->label == "control") {
        control_ = o->id;
        control_open_ = true;
      } else if (auto* m = std::get_if<rtc::ChannelMessage>(&ev);
                 m && control_ && m->id == *control_) {
        auto msgs = proto::receive_to_host(
            reorder_,
            std::string_view(reinterpret_cast<const char*>(m->data.data()), m->data.size()));
        if (!msgs) continue;
        for (auto& msg : *msgs) {
          // The Pong goes straight into outbox_, because send() would lock the mutex this thread
          // already holds. It leaves on the next pass, and the Ping is still kept in received_.
          if (auto* ping = std::get_if<proto::to_host::Ping>(&msg))
            outbox_.push_back(proto::to_viewer::Pong{ping->id, ping->viewer_us, core::clock_us()});
          received_.push_back(std::move(msg));
        }
      }
    }
  }
}

// --- The server's side -----------------------------------------------------------------------

std::optional<ViewerLinkScript> ViewerLinkScript::wait_open(TestServer& server, int after_id,
                                                            std::chrono::milliseconds limit) {
  auto open = server.wait_event(
      [&](const nlohmann::json& e) {
        return e.value("e", "") == "open" && e.value("kind", "") == "viewer" &&
               e.value("id", 0) > after_id;
      },
      limit);
  if (!open) return std::nullopt;
  return ViewerLinkScript(server, (*open)["id"].get<int>());
}

std::vector<nlohmann::json> ViewerLinkScript::texts(const std::string& tag) const {
  std::vector<nlohmann::json> out;
  for (const auto& e : server_->events("text")) {
    if (e.value("id", 0) != id_) continue;
    // Parsing without exceptions turns bad JSON into a discarded value, which is_object() then
    // filters out.
    auto j = nlohmann::json::parse(e.value("text", ""), nullptr, false);
    if (j.is_object() && j.value("t", "") == tag) out.push_back(j);
  }
  return out;
}

std::optional<nlohmann::json> ViewerLinkScript::wait_text(const std::string& tag, std::size_t skip,
                                                          std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looks before checking the time, so even a zero limit gets one look. skip is an index among
    // texts of the same tag: 1 returns the second and needs two to have come.
    auto all = texts(tag);
    if (all.size() > skip) return all[skip];
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void ViewerLinkScript::send(const proto::ServerToViewer& message) {
  server_->command(
      {{"c", "send"}, {"id", id_}, {"text", proto::serialize_server_to_viewer(message)}});
}

void ViewerLinkScript::send_welcome() {
  proto::server_to_viewer::Welcome w;
  w.user = {"Ana Técnica", "Soporte"};
  w.ice = {"127.0.0.1", "usuario", "clave", 0};
  w.latest_version = "0.1.14";
  w.download_url = "https://example.invalid/tarvix";
  send(w);
}

std::optional<nlohmann::json> ViewerLinkScript::greet(std::chrono::milliseconds limit) {
  // Each wait gets the whole limit, so greet can take twice as long: 20 s by default. Both look
  // from the link's first text, so one already received counts.
  if (!wait_text("hello", 0, limit)) return std::nullopt;
  send_welcome();
  return wait_text("connect", 0, limit);
}

std::optional<AcceptedLeg> accept_leg(ViewerLinkScript& link, ScriptedHost& host,
                                      const std::string& host_key, const LegScript& script) {
  namespace sv = proto::server_to_viewer;
  auto connect = link.greet();
  // Only a failed greeting returns nullopt; a later step that does not come returns the connect
  // with inside still false.
  if (!connect) return std::nullopt;
  AcceptedLeg out;
  out.connect = *connect;
  out.leg = script.leg;
  const auto request = (*connect)["request"].get<std::uint64_t>();
  // presented may differ from host_key, but the answer below is still signed with the host's own
  // key.
  link.send(sv::ConnectProgress{request, script.leg, proto::Waiting::Customer, "PC-PRUEBA",
                                script.presented.value_or(host_key)});
  link.send(sv::ConnectAccepted{request, script.leg, {"127.0.0.1", "u", "p", 0}, script.sid});
  auto offer = link.wait_text("peer");
  if (!offer || (*offer)["data"].value("t", "") != "offer") return out;
  auto answer = host.answer((*offer)["data"]["sdp"].get<std::string>(), script.sid,
                            (*connect)["fingerprint"].get<std::string>());
  if (!answer) return out;
  link.send(sv::Peer{
      script.leg, proto::peer_msg_to_value(proto::peer::Answer{answer->sdp, answer->signature})});
  if (!answer->candidate.empty())
    link.send(
        sv::Peer{script.leg, proto::peer_msg_to_value(proto::peer::Candidate{answer->candidate})});
  if (!script.wait_inside) return out;
  // texts() returns the whole history each time, so this index passes each candidate on once:
  // after an offer and two candidates it is 3, and the next round starts there.
  std::size_t forwarded = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!host.control_open() && std::chrono::steady_clock::now() < end) {
    auto peers = link.texts("peer");
    for (; forwarded < peers.size(); ++forwarded)
      if (peers[forwarded]["data"].value("t", "") == "candidate")
        host.add_remote_candidate(peers[forwarded]["data"]["candidate"].get<std::string>());
    std::this_thread::sleep_for(5ms);
  }
  out.inside = host.control_open();
  return out;
}

}  // namespace tarvix::testing
