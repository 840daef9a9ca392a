/*
 * Runs one WebRTC session from negotiation to close by joining ICE, DTLS, SCTP and media. It does
 * no network I/O itself: the owner passes in datagrams and the time, and polls for datagrams,
 * events and the next deadline. Either side's negotiation ends in apply_remote, which enters the
 * Connecting phase; pump then moves bytes between the layers and enters Up once DTLS is connected
 * and SCTP has started. Closing waits a limited time for the SCTP shutdown before the session is
 * Closed. Input and commands leave their results in queues or layers, so the owner should poll
 * after each call.
 */
#include "rtc/session.hpp"

#include <algorithm>
#include <array>

#include "os/random.hpp"

namespace tarvix::rtc {
namespace {

using namespace std::chrono_literals;

// Bounds the records held while ICE has no path, a state that may last as long as no check
// succeeds.
constexpr std::size_t kMaxEarlyRecords = 32;
// How long a close waits for the peer to finish the SCTP shutdown before DTLS closes anyway.
constexpr auto kShutdownLimit = 1s;

// SDP codec names ignore case, so "vp9" matches "VP9". The sizes are compared first because
// std::equal reads as many characters from `b` as `a` has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

constexpr std::array<std::string_view, 2> kSupportedFeedback = {"ccm fir", "nack pli"};

// Our offer's payload types, in the dynamic range (RFC 3551 §6).
constexpr int kVp9Profile0Pt = 98, kVp9Profile1Pt = 100, kOpusPt = 111;

Codec vp9(int pt, int profile) {
  return Codec{pt,
               "VP9",
               static_cast<int>(kVideoClockRate),
               0,
               fmt::format("profile-id={}", profile),
               {kSupportedFeedback.begin(), kSupportedFeedback.end()}};
}

// Only the key-frame requests are answered: offering NACK, REMB or transport-wide feedback
// would make a peer wait for retransmissions and estimates that never come.
bool supported_feedback(const std::string& fb) {
  // The whole value must match: "nack pli" passes, a bare "nack" does not.
  return std::find(kSupportedFeedback.begin(), kSupportedFeedback.end(), fb) !=
         kSupportedFeedback.end();
}

}  // namespace

// dtls_ is built from certificate_, so certificate_ must be declared before it in the class,
// whatever the order of this list. The mask clears the top bit of the session id, which keeps it
// within a signed 64-bit number.
Session::Session(Role role, SessionConfig config, Instant now)
    : role_(role),
      config_(config),
      certificate_(Certificate::generate()),
      ice_(role == Role::offerer, random_ice_text(8), random_ice_text(24)),
      dtls_(certificate_),
      sctp_(SctpTransport::Limits{config.max_message, config.send_buffer}),
      now_(now),
      session_id_(os::random_u64() & 0x7FFFFFFFFFFFFFFFull) {}

Session::~Session() = default;

// Fills what offers and answers share, the transport and its identity; the caller adds the
// sections.
SessionDescription Session::own_description(SessionDescription::Type type,
                                            std::string setup) const {
  SessionDescription d;
  d.type = type;
  d.session_id = session_id_;
  d.ice_ufrag = ice_.local_ufrag();
  d.ice_pwd = ice_.local_pwd();
  d.fingerprint = fingerprint();
  d.setup = std::move(setup);
  return d;
}

// Only local_ changes, and accept_answer needs it there: it compares the answer with these three
// sections by position, mid and kind.
SessionDescription Session::create_offer() {
  SessionDescription d = own_description(SessionDescription::Type::offer, "actpass");
  MediaSection video;
  video.kind = MediaKind::video;
  video.mid = "0";
  video.protocol = "UDP/TLS/RTP/SAVPF";
  video.direction = Direction::recvonly;
  video.codecs = {vp9(kVp9Profile0Pt, 0), vp9(kVp9Profile1Pt, 1)};
  MediaSection audio;
  audio.kind = MediaKind::audio;
  audio.mid = "1";
  audio.protocol = "UDP/TLS/RTP/SAVPF";
  audio.direction = Direction::recvonly;
  audio.codecs = {Codec{
      kOpusPt, "opus", static_cast<int>(kOpusClockRate), 2, "minptime=10;useinbandfec=1", {}}};
  MediaSection data;
  data.kind = MediaKind::application;
  data.mid = "2";
  data.protocol = "UDP/DTLS/SCTP";
  // The same limit that sctp_ was built with, so the peer is told what this side will really take.
  data.max_message_size = config_.max_message;
  d.media = {video, audio, data};
  local_ = d;
  return d;
}

// All checks come before the first change of state, so after an error the offer is still pending
// and another answer may be applied.
std::expected<void, std::string> Session::accept_answer(const SessionDescription& answer,
                                                        Instant now) {
  if (role_ != Role::offerer || !local_) return std::unexpected("no hay ninguna oferta pendiente");
  if (remote_) return std::unexpected("la respuesta ya se aplicó");
  if (answer.media.size() != local_->media.size())
    return std::unexpected("la respuesta no lleva las mismas secciones que la oferta");
  for (std::size_t i = 0; i < answer.media.size(); ++i)
    if (answer.media[i].mid != local_->media[i].mid ||
        answer.media[i].kind != local_->media[i].kind)
      return std::unexpected("la respuesta cambia las secciones de la oferta");
  // Our DTLS role is the reverse of the answer's: a peer that is "active" sends the hello, which
  // makes us the server. An answer must have chosen, so "actpass" is refused here.
  bool client;
  if (answer.setup == "active")
    client = false;
  else if (answer.setup == "passive")
    client = true;
  else
    return std::unexpected(fmt::format("a=setup no válido en la respuesta: {}", answer.setup));
  // Only media that will flow: a section the answer makes inactive carries nothing.
  for (std::size_t i = 0; i < answer.media.size(); ++i) {
    // Our media sections are recvonly, so an answer with sendonly or sendrecv gives a MediaAdded
    // event, while recvonly or inactive gives none.
    auto& m = answer.media[i];
    if (!m.rejected && m.kind != MediaKind::application &&
        media_flows(local_->media[i].direction, m.direction))
      events_.push_back(MediaAdded{m.kind, m.mid});
  }
  // Must exist before apply_remote, whose pump may hand over the SRTP keys. That happens once, on
  // entering Up, and media_ missing at that moment would never be started.
  media_ = std::make_unique<MediaTracks>(ice_, *local_, answer, now, config_.media);
  apply_remote(answer, client, now);
  return {};
}

// The answer is built in a local value, and nothing is stored until at least one section is
// accepted, so a refused offer leaves the session able to take another.
std::expected<SessionDescription, std::string> Session::accept_offer(
    const SessionDescription& offer, Instant now) {
  if (role_ != Role::answerer) return std::unexpected("esta sesión hace ofertas, no las responde");
  if (remote_) return std::unexpected("ya se aceptó una oferta");
  if (offer.setup != "actpass" && offer.setup != "active" && offer.setup != "passive")
    return std::unexpected(fmt::format("a=setup no válido en la oferta: {}", offer.setup));
  // "actpass" and "passive" both make us the active side, the DTLS client; only an offer that is
  // "active" makes us wait as the server.
  SessionDescription d = own_description(SessionDescription::Type::answer,
                                         offer.setup == "active" ? "passive" : "active");
  bool any = false;
  // One cname for all the sections we send on, since RTCP uses it to tell a receiver which streams
  // belong together for synchronisation.
  std::string cname = random_ice_text(16);
  // Each offered section gets an answer at the same index, refused ones included; the loop that
  // raises the events pairs them by that index.
  for (auto& om : offer.media) {
    MediaSection m;
    m.kind = om.kind;
    m.mid = om.mid;
    m.protocol = om.protocol;
    m.formats = om.formats;
    m.rejected = om.rejected;
    if (!m.rejected && om.kind == MediaKind::application) {
      // In the offer's own form, with our port; the offer's port is the one we connect to.
      m.max_message_size = config_.max_message;
      m.sctp_port = kDefaultSctpPort;
      m.sctpmap = om.sctpmap;
      m.formats = {"webrtc-datachannel"};
    } else if (!m.rejected) {
      // We send VP9 video and Opus sound; we take none.
      for (auto& c : om.codecs) {
        bool want = om.kind == MediaKind::video ? iequals(c.name, "VP9") : iequals(c.name, "opus");
        if (!want) continue;
        // Payload type and parameters stay the offerer's: VP9 offered as 98 is answered as 98, and
        // only the feedback list is cut down.
        Codec answered = c;
        std::erase_if(answered.feedback,
                      [](const std::string& fb) { return !supported_feedback(fb); });
        m.codecs.push_back(std::move(answered));
      }
      // Sharing no codec refuses this section alone; the rest of the offer is still answered.
      if (m.codecs.empty()) {
        m.rejected = true;
      } else {
        // An offer that is recvonly or sendrecv is answered sendonly. One that only sends becomes
        // inactive, since we take no media.
        bool peer_receives =
            om.direction == Direction::recvonly || om.direction == Direction::sendrecv;
        m.direction = peer_receives ? Direction::sendonly : Direction::inactive;
        // Setting the lowest bit rules out an SSRC of 0.
        m.ssrc = os::random_u32() | 1;
        m.cname = cname;
      }
    }
    if (m.rejected) m.codecs.clear();
    if (!m.rejected) any = true;
    d.media.push_back(std::move(m));
  }
  if (!any) return std::unexpected("la oferta no lleva nada que se pueda aceptar");
  for (std::size_t i = 0; i < d.media.size(); ++i) {
    auto& m = d.media[i];
    if (!m.rejected && m.kind != MediaKind::application &&
        media_flows(m.direction, offer.media[i].direction))
      events_.push_back(MediaAdded{m.kind, m.mid});
  }
  local_ = d;
  media_ = std::make_unique<MediaTracks>(ice_, d, offer, now, config_.media);
  apply_remote(offer, d.setup == "active", now);
  return d;
}

// The last step of both negotiations. The fingerprint is set before DTLS can start, so the
// handshake has a certificate to be compared with. Without a usable data section the port and
// message limit keep the values they had.
void Session::apply_remote(const SessionDescription& remote, bool dtls_client, Instant now) {
  now_ = now;
  remote_ = remote;
  if (auto* data = remote.data_section()) {
    remote_sctp_port_ = data->sctp_port;
    remote_max_message_ = data->max_message_size;
  }
  phase_ = phase::Connecting{dtls_client};
  dtls_.set_remote_fingerprint(remote.fingerprint);
  ice_.set_remote_credentials(remote.ice_ufrag, remote.ice_pwd, now);
  for (auto& c : remote.candidates) ice_.add_remote_candidate(c, now);
  // The server is started now because handle_input ignores DTLS records until it is; the client's
  // start is left to pump.
  if (!dtls_client) dtls_.start(false, now);
  pump(now);
}

// Before SCTP has started, requests wait in order and pump makes them on entering Up. The
// ChannelOpened events tell the owner the ids.
void Session::create_channel(const std::string& label, const ChannelOptions& options) {
  if (!sctp_.started()) {
    channels_wanted_.emplace_back(label, options);
    return;
  }
  sctp_.create_channel(label, options);
  pump(now_);  // the announcement leaves with the owner's next poll, not at a timer
}

std::optional<Candidate> Session::add_local_candidate(const Candidate& candidate, Instant now) {
  auto c = ice_.add_local_candidate(candidate, now);
  pump(now);
  return c;
}

void Session::add_remote_candidate(const Candidate& candidate, Instant now) {
  ice_.add_remote_candidate(candidate, now);
  pump(now);
}

// Failed counts as negotiated, so accepts still recognises datagrams on known paths as this
// session's. Closed does not.
bool Session::negotiated() const {
  return std::holds_alternative<phase::Connecting>(phase_) ||
         std::holds_alternative<phase::Up>(phase_) ||
         std::holds_alternative<phase::Failed>(phase_) ||
         std::holds_alternative<phase::Closing>(phase_);
}

// Changes nothing, so an owner can ask before handing a datagram over. STUN is judged by ICE from
// the message itself, because it arrives before any path has passed a check.
bool Session::accepts(const Received& d) const {
  if (closed()) return false;
  auto kind = proto::classify_datagram(d.data);
  if (!kind) return false;
  if (*kind == proto::DatagramKind::Stun) {
    auto v = proto::parse_stun(d.data);
    return v && ice_.accepts(*v);
  }
  // DTLS and media only on a path that passed a check.
  return negotiated() && ice_.knows_path(d.source, d.destination);
}

std::expected<void, std::string> Session::handle_input(const Received& d) {
  if (!accepts(d)) return {};  // not ours: nothing changes
  // The clock never runs backwards: a datagram stamped earlier than the last known time leaves it
  // as it is.
  now_ = std::max(now_, d.at);
  // Remembered so that a failure is returned only by the call during which it happens; later
  // datagrams on a failed session return no error.
  const bool failed_before = std::holds_alternative<phase::Failed>(phase_);
  // The dereference relies on accepts having classified the same bytes successfully.
  switch (*proto::classify_datagram(d.data)) {
    case proto::DatagramKind::Stun:
      if (auto v = proto::parse_stun(d.data)) ice_.handle_stun(*v, d.source, d.destination, d.at);
      break;
    case proto::DatagramKind::Dtls:
      ice_.note_traffic(d.source, d.destination, d.at);
      if (dtls_.started()) dtls_.handle_record(d.data, d.at);
      break;
    case proto::DatagramKind::RtpRtcp:
      // Media moves nothing in the other layers: no pump.
      if (!media_ || closing()) return {};
      // A media packet that cannot be used is counted and its reason kept, but it does not fail
      // the session.
      if (auto r = media_->handle_input(d.data, d.at); !r) {
        ++media_dropped_;
        media_drop_reason_ = std::move(r.error());
      }
      return {};
  }
  pump(d.at);
  // While closing, input matters only for ending the shutdown: SCTP has ended, or DTLS is no
  // longer there to carry it.
  if (closing()) {
    if (sctp_.ended() || dtls_.state() != DtlsTransport::State::connected) finish_close();
    return {};
  }
  // Takes over a DTLS failure, but not over one that pump has just recorded, such as SCTP refusing
  // to start, whose text would be lost.
  if (dtls_.state() == DtlsTransport::State::failed && !failed_before &&
      !std::holds_alternative<phase::Failed>(phase_))
    phase_ = phase::Failed{dtls_.error()};
  if (auto* failed = std::get_if<phase::Failed>(&phase_); failed && !failed_before)
    return std::unexpected(failed->error);
  return {};
}

bool Session::accepts_datagram(const proto::ReceivedDatagram& in) const {
  return accepts(Received{in.contents, in.source, in.destination, in.at});
}

std::expected<void, std::string> Session::handle_datagram(const proto::ReceivedDatagram& in) {
  return handle_input(Received{in.contents, in.source, in.destination, in.at});
}

void Session::handle_timeout(Instant now) {
  now_ = std::max(now_, now);
  // An owner may call early or often: before the earliest deadline there is nothing to do.
  if (auto due = next_deadline(); !due || now < *due) return;
  ice_.handle_timeout(now);
  dtls_.handle_timeout(now);
  // Turns the timers of all the process's transports, not just ours. Packets this produces for
  // another session wait in its transport, where next_deadline finds them through has_output.
  if (sctp_.started()) SctpTransport::handle_time(now);
  pump(now);
  // In this phase the call either ends the close or returns; the media's timers are no longer
  // served.
  if (auto* c = std::get_if<phase::Closing>(&phase_)) {
    if (sctp_.ended() || now_ >= c->limit || dtls_.state() != DtlsTransport::State::connected)
      finish_close();
    return;
  }
  if (media_) media_->handle_timeout(now);
}

void Session::pump(Instant now) {
  // DTLS starts as soon as a path has been checked; the server side waits for the hello.
  auto* connecting = std::get_if<phase::Connecting>(&phase_);
  if (connecting && connecting->dtls_client && !dtls_.started() && ice_.send_path())
    dtls_.start(true, now);
  // One layer's output is another's input: decrypted data makes SCTP answer, and its packets go
  // back into DTLS. Rounds repeat until one moves nothing, and the limit of 64 keeps a single call
  // from running on without end.
  for (int round = 0; round < 64; ++round) {
    bool moved = false;
    while (auto data = dtls_.poll_data()) {
      sctp_.handle_packet(*data);
      moved = true;
    }
    // Looked up afresh in each round, because assigning phase_ destroys the Connecting value that
    // an earlier pointer referred to.
    connecting = std::get_if<phase::Connecting>(&phase_);
    if (connecting && dtls_.state() == DtlsTransport::State::connected) {
      const bool client = connecting->dtls_client;
      auto started = sctp_.start(client, kDefaultSctpPort, remote_sctp_port_, remote_max_message_);
      // SCTP refusing to start fails the session, but the break only leaves the loop, so the DTLS
      // records and ICE states already produced still go out below.
      if (!started) {
        phase_ = phase::Failed{std::move(started.error())};
        break;
      }
      // Connected is queued here and channel events only after the loop, so the owner hears of the
      // connection before any of its channels.
      phase_ = phase::Up{};
      events_.push_back(Connected{});
      for (auto& [label, options] : channels_wanted_) sctp_.create_channel(label, options);
      channels_wanted_.clear();
      if (media_) media_->start(dtls_.srtp_keys());
      moved = true;
    }
    while (auto packet = sctp_.poll_packet()) {
      dtls_.send(*packet);
      moved = true;
    }
    if (!moved) break;
  }
  flush_records();
  while (auto s = ice_.poll_state()) events_.push_back(IceStateChanged{*s});
  while (auto e = sctp_.poll_event())
    std::visit([&](auto&& ev) { events_.push_back(std::move(ev)); }, std::move(*e));
}

// DTLS records go on the send path; before there is one, the latest few wait for it.
void Session::flush_records() {
  while (auto rec = dtls_.poll_record()) early_records_.push_back(std::move(*rec));
  // The path's appearance releases the waiting records in their order. Without one, 40 waiting
  // records lose the oldest 8; DTLS sends lost handshake messages again, so the newest are the
  // ones worth keeping.
  if (auto path = ice_.send_path()) {
    while (!early_records_.empty()) {
      out_.push_back(Transmit{path->local, path->remote, std::move(early_records_.front())});
      early_records_.pop_front();
    }
  } else {
    while (early_records_.size() > kMaxEarlyRecords) early_records_.pop_front();
  }
}

// The earliest deadline among the layers, or none. With ICE due in 40 ms, DTLS not at all and
// media in 20 ms, the answer is 20 ms. handle_timeout returns early before this moment, so a timer
// missing here would not be served in time.
std::optional<Instant> Session::next_deadline() const {
  std::optional<Instant> t = ice_.next_timeout();
  auto take = [&](std::optional<Instant> x) {
    if (x && (!t || *x < *t)) t = x;
  };
  take(dtls_.next_timeout());
  // The wheel is the process's: another owner's call may have left packets for us to take.
  if (sctp_.started() && !closed())
    take(sctp_.has_output() ? now_ : SctpTransport::next_timeout(now_));
  if (auto* c = std::get_if<phase::Closing>(&phase_)) take(c->limit);
  if (media_) take(media_->next_timeout(now_));
  return t;
}

// ICE's datagrams, then DTLS and SCTP's, their events, then the media's datagrams and events.
Output Session::poll_output() {
  while (auto t = ice_.poll_transmit()) out_.push_back(std::move(*t));
  if (!out_.empty()) return out_.pop_front();
  if (!events_.empty()) {
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  if (media_) {
    if (auto t = media_->poll_transmit()) return std::move(*t);
    if (auto e = media_->poll_event())
      return std::visit([](auto&& v) -> Output { return Event(std::move(v)); }, std::move(*e));
  }
  // A Timeout means that nothing else is waiting: the owner may sleep until then or until new
  // input. With no deadline set it is one second after the last known time.
  auto t = next_deadline();
  return Timeout{t ? *t : now_ + 1s};
}

// No time is passed in, so pump runs on the last known one. Without that pump the message would
// stay in SCTP until the next input or timer; close_channel pumps for the same reason.
WriteResult Session::write(ChannelId id, ByteView data, bool binary) {
  if (closing() || closed()) return WriteResult::not_open;
  auto r = sctp_.write(id, data, binary);
  pump(now_);
  return r;
}

std::size_t Session::buffered_amount(ChannelId id) const {
  return sctp_.buffered_amount(id);
}
bool Session::channel_open(ChannelId id) const {
  return sctp_.is_open(id);
}
std::optional<std::string> Session::channel_label(ChannelId id) const {
  return sctp_.label(id);
}

void Session::close_channel(ChannelId id) {
  sctp_.close_channel(id);
  pump(now_);
}

// Repeated calls do nothing. SCTP is asked to shut down only while DTLS is connected, since its
// packets have no other way out, and pump then turns them into records.
void Session::close(Instant now) {
  if (closed() || closing()) return;
  now_ = std::max(now_, now);
  if (media_) media_->close(now_);
  const bool shutting_down = dtls_.state() == DtlsTransport::State::connected && sctp_.close();
  pump(now_);
  // Closed at 10 s, the session waits until 11 s at most. next_deadline reports that limit, so
  // handle_timeout ends the wait even if the peer stays silent. With no association to shut down,
  // the close finishes at once.
  if (shutting_down && !sctp_.ended()) {
    phase_ = phase::Closing{now_ + kShutdownLimit};
    return;
  }
  finish_close();
}

// The order matters: DTLS closes first and its last records are flushed while ICE still has a
// path, and ICE's own datagrams are taken before it closes. Records still without a path are
// dropped. What was queued can be polled after the phase is Closed.
void Session::finish_close() {
  dtls_.close();
  flush_records();
  early_records_.clear();
  while (auto t = ice_.poll_transmit()) out_.push_back(std::move(*t));
  ice_.close();
  while (auto s = ice_.poll_state()) events_.push_back(IceStateChanged{*s});
  phase_ = phase::Closed{};
}

// This and the calls below go to media_, which exists only once an offer or answer has been
// accepted. Before that, queries give an empty result and commands an error.
std::vector<PayloadChoice> Session::payload_types(const std::string& mid) const {
  return media_ ? media_->payload_types(mid) : std::vector<PayloadChoice>{};
}

std::optional<std::uint8_t> Session::payload_type_for(const std::string& mid,
                                                      MediaCodec codec) const {
  return media_ ? media_->payload_type_for(mid, codec) : std::nullopt;
}

std::expected<void, std::string> Session::write_frame(const std::string& mid,
                                                      std::uint8_t payload_type, ByteView frame,
                                                      std::int64_t media_time,
                                                      std::uint32_t clock_rate, Instant captured) {
  if (!media_) return std::unexpected(fmt::format("no se envía nada por «{}»", mid));
  return media_->write_frame(mid, payload_type, frame, media_time, clock_rate, captured);
}

std::expected<void, std::string> Session::request_key_frame(const std::string& mid, Instant now) {
  if (!media_) return std::unexpected(fmt::format("aún no llega nada por «{}»", mid));
  return media_->request_key_frame(mid, now);
}

std::optional<ReportBlock> Session::remote_report(const std::string& mid) const {
  return media_ ? media_->remote_report(mid) : std::nullopt;
}

const MediaReceiver* Session::receiver(std::uint32_t ssrc) const {
  return media_ ? media_->receiver(ssrc) : nullptr;
}

}  // namespace tarvix::rtc
