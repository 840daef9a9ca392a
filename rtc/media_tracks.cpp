/*
 * Carries the media of one session over SRTP on the path the ICE agent currently offers. The
 * constructor pairs local and remote sections by mid and sets up a sender where both sides agree,
 * while receivers are made when the first packet of an SSRC arrives. Nothing can be sent or read
 * until start has supplied working keys, and close says goodbye and ends that for good. Frames and
 * reports are protected and queued in out_, and incoming datagrams turn into events; the owner
 * drains both queues and calls handle_timeout when next_timeout says so.
 */
#include "rtc/media_tracks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "os/random.hpp"
#include "proto/exhaustive.hpp"

namespace tarvix::rtc {
namespace {

using os::random_u32;

// Codec names are matched without regard to case, so "VP9" and "vp9" are the same. The cast to
// unsigned char is needed because tolower is undefined for negative values.
MediaCodec codec_of(const std::string& name) {
  std::string n;
  for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n == "vp9") return MediaCodec::vp9;
  if (n == "opus") return MediaCodec::opus;
  return MediaCodec::other;
}

bool sends(Direction d) {
  return d == Direction::sendonly || d == Direction::sendrecv;
}
bool receives(Direction d) {
  return d == Direction::recvonly || d == Direction::sendrecv;
}

}  // namespace

// Setting the lowest bit keeps local_ssrc_ from being zero. It names us in reports as long as no
// track of ours has sent anything.
MediaTracks::MediaTracks(const IceAgent& ice, const SessionDescription& local,
                         const SessionDescription& remote, Instant now, MediaConfig config)
    : ice_(ice), config_(config), local_ssrc_(random_u32() | 1) {
  for (const MediaSection& m : local.media) {
    if (m.rejected || m.kind == MediaKind::application) continue;
    const MediaSection* r = nullptr;
    for (const MediaSection& x : remote.media)
      if (x.mid == m.mid && !x.rejected) r = &x;
    // A section the other side lacks or rejected gets no entry, so later calls for its mid find
    // nothing.
    if (!r) continue;
    Section s;
    s.mid = m.mid;
    s.kind = m.kind;
    for (const Codec& c : m.codecs) {
      PayloadChoice p;
      p.payload_type = static_cast<std::uint8_t>(c.payload_type & 0x7F);
      p.codec = codec_of(c.name);
      // A rate of zero or below becomes 1 before the cast, which would otherwise turn a negative
      // one into a huge number.
      p.clock_rate = static_cast<std::uint32_t>(std::max(c.clock_rate, 1));
      // The match is by payload type number, not codec name, and fails for every codec if the
      // remote section does not receive.
      p.remote_accepts = receives(r->direction) &&
                         std::any_of(r->codecs.begin(), r->codecs.end(), [&](const Codec& rc) {
                           return rc.payload_type == c.payload_type;
                         });
      s.payloads.push_back(p);
    }
    // Both sides must agree on each direction: local sendrecv against remote sendonly gives no
    // sending but does receive.
    s.sends = sends(m.direction) && receives(r->direction);
    s.receives = receives(m.direction) && sends(r->direction);
    if (s.sends) {
      // The sender's codec follows from the kind of section, not from the codec list; write_frame
      // turns down payload types of another codec.
      const MediaCodec codec = s.kind == MediaKind::video ? MediaCodec::vp9 : MediaCodec::opus;
      const std::uint32_t rate = s.kind == MediaKind::video ? kVideoClockRate : kOpusClockRate;
      // The SSRC in our description is used if there is one, as the peer has been told of it;
      // otherwise a random nonzero one is drawn.
      s.sender.emplace(codec, m.ssrc ? *m.ssrc : (random_u32() | 1), rate,
                       static_cast<std::uint16_t>(random_u32()), config_.max_packet);
      // One CNAME serves all tracks, taken from the first sending section that has one, so the
      // peer can tell that they belong together.
      if (cname_.empty()) cname_ = m.cname;
    }
    sections_.push_back(std::move(s));
  }
  if (cname_.empty()) cname_ = random_ice_text(16);
  // The first report comes after half an interval, so a new peer hears from us soon.
  next_report_ = now + config_.report_interval / 2;
}

MediaTracks::Section* MediaTracks::section(const std::string& mid) {
  for (auto& s : sections_)
    if (s.mid == mid) return &s;
  return nullptr;
}

// The first section listing the type wins, so incoming media is sorted properly only if sections
// do not share payload type numbers.
MediaTracks::Section* MediaTracks::section_of_payload(std::uint8_t pt) {
  for (auto& s : sections_)
    for (auto& p : s.payloads)
      if (p.payload_type == pt) return &s;
  return nullptr;
}

std::vector<PayloadChoice> MediaTracks::payload_types(const std::string& mid) const {
  for (auto& s : sections_)
    if (s.mid == mid) return s.payloads;
  return {};
}

// Goes through the payloads in the order of our own description, so that order decides between
// several the peer accepts.
std::optional<std::uint8_t> MediaTracks::payload_type_for(const std::string& mid,
                                                          MediaCodec codec) const {
  for (const PayloadChoice& p : payload_types(mid))
    if (p.codec == codec && p.remote_accepts) return p.payload_type;
  return std::nullopt;
}

std::optional<ReportBlock> MediaTracks::remote_report(const std::string& mid) const {
  for (auto& s : sections_)
    if (s.mid == mid) return s.remote_report;
  return std::nullopt;
}

// Each entry pairs the mid with its receiver, hence the double second.
const MediaReceiver* MediaTracks::receiver(std::uint32_t ssrc) const {
  auto it = receivers_.find(ssrc);
  return it == receivers_.end() ? nullptr : &it->second.second;
}

void MediaTracks::close(Instant now) {
  if (std::holds_alternative<Closed>(phase_)) return;
  // The goodbye must be queued before the phase changes, because srtp() gives null once closed.
  // Packets already in out_ can still be polled afterwards.
  if (srtp()) send_reports(now, {}, true);
  phase_ = Closed{};
}

void MediaTracks::start(const std::optional<SrtpKeys>& keys) {
  // Takes effect once: a call without keys leaves the phase as it was, so a later call can still
  // supply them, while calls after success, failure or close do nothing.
  if (!std::holds_alternative<Unkeyed>(phase_) || !keys) return;
  auto t = SrtpTransport::create(keys->profile, keys->local_key, keys->remote_key);
  if (t)
    phase_ = Keyed{std::move(*t)};
  else
    phase_ = KeyFailed{std::move(t.error())};
}

// Null in every phase but Keyed, so callers use it as their test for working keys.
SrtpTransport* MediaTracks::srtp() {
  auto* keyed = std::get_if<Keyed>(&phase_);
  return keyed ? &keyed->srtp : nullptr;
}

// All the checks come before packetise, which uses up sequence numbers and adds to the totals
// reported to the peer; a refused frame therefore leaves no gap.
std::expected<void, std::string> MediaTracks::write_frame(const std::string& mid,
                                                          std::uint8_t payload_type, ByteView frame,
                                                          std::int64_t media_time,
                                                          std::uint32_t clock_rate,
                                                          Instant captured) {
  Section* s = section(mid);
  if (!s || !s->sender) return std::unexpected(fmt::format("no se envía nada por «{}»", mid));
  auto p = std::find_if(s->payloads.begin(), s->payloads.end(),
                        [&](const PayloadChoice& c) { return c.payload_type == payload_type; });
  if (p == s->payloads.end() || !p->remote_accepts || p->codec != s->sender->codec())
    return std::unexpected(
        fmt::format("el otro lado no acepta el tipo de carga {} en «{}»", payload_type, mid));
  // media_time goes into the RTP timestamp as it is, so it must already be in ticks of the
  // negotiated clock.
  if (clock_rate != p->clock_rate)
    return std::unexpected(fmt::format("el tipo de carga {} va a {} Hz, no a {} Hz", payload_type,
                                       p->clock_rate, clock_rate));
  SrtpTransport* keyed = nullptr;
  // Besides choosing the refusal text, the visitor sets keyed, so keyed is not null whenever
  // refused is empty.
  auto refused = std::visit(
      [&](auto& phase) -> std::optional<std::string> {
        using P = std::decay_t<decltype(phase)>;
        if constexpr (std::is_same_v<P, Unkeyed>) {
          return "la conexión aún no está lista";
        } else if constexpr (std::is_same_v<P, Keyed>) {
          keyed = &phase.srtp;
          return std::nullopt;
        } else if constexpr (std::is_same_v<P, KeyFailed>) {
          return phase.error;
        } else if constexpr (std::is_same_v<P, Closed>) {
          return "los medios ya están cerrados";
        } else {
          // A new phase type without a branch of its own stops the build here.
          static_assert(proto::always_false<P>);
        }
      },
      phase_);
  if (refused) return std::unexpected(std::move(*refused));
  // Asked once per frame, so all its packets take the same path even if the agent later picks
  // another.
  auto path = ice_.send_path();
  if (!path) return std::unexpected("no hay camino elegido");
  for (Bytes& packet : s->sender->packetise(payload_type, frame, media_time, captured)) {
    if (auto r = keyed->protect_rtp(packet); !r) return std::unexpected(r.error());
    out_.push_back(Transmit{path->local, path->remote, std::move(packet)});
  }
  return {};
}

// Asks every SSRC heard on this mid. The request has to name the media SSRC, so it fails until a
// first packet has created a receiver. The sender SSRC is left zero for send_reports to fill in.
std::expected<void, std::string> MediaTracks::request_key_frame(const std::string& mid,
                                                                Instant now) {
  std::vector<KeyFrameRequest> requests;
  for (auto& [ssrc, entry] : receivers_)
    if (entry.first == mid) requests.push_back({KeyFrameRequest::Kind::pli, 0, ssrc, 0});
  if (requests.empty()) return std::unexpected(fmt::format("aún no llega nada por «{}»", mid));
  if (!srtp()) return std::unexpected("la conexión aún no está lista");
  send_reports(now, requests);
  return {};
}

// Without a path or keys, or if protection fails, the packet is dropped and the caller is not
// told.
void MediaTracks::send_rtcp(Bytes packet) {
  auto path = ice_.send_path();
  SrtpTransport* keyed = srtp();
  if (!path || !keyed) return;
  if (!keyed->protect_rtcp(packet)) return;
  out_.push_back(Transmit{path->local, path->remote, std::move(packet)});
}

// One compound packet: a sender report for each track we send (the first carrying the
// report blocks) or a receiver report, our CNAME, then any feedback.
void MediaTracks::send_reports(Instant now, const std::vector<KeyFrameRequest>& requests,
                               bool bye) {
  std::vector<ReportBlock> blocks;
  for (auto& [ssrc, entry] : receivers_)
    if (entry.second.statistics().received_any())
      blocks.push_back(entry.second.statistics().report(now));
  Bytes c;
  std::uint32_t own = local_ssrc_;
  bool first = true;
  // Read once for all tracks, so their reports tie RTP time to the same moment and the peer can
  // line up sound and picture.
  const auto wall = std::chrono::system_clock::now();
  for (auto& s : sections_) {
    if (!s.sender) continue;
    auto sr = s.sender->sender_report(now, wall);
    // A track that has not sent yet has no report and is passed over, so `first` stays true for
    // the next one.
    if (!sr) continue;
    if (first) {
      sr->blocks = blocks;
      own = sr->ssrc;
    }
    append_sender_report(c, *sr);
    first = false;
  }
  // A compound packet has to open with a sender or receiver report, so the receiver report stands
  // in when no track has sent, even with no blocks to carry.
  if (first) append_receiver_report(c, {own, blocks});
  append_cname(c, own, cname_);
  for (KeyFrameRequest r : requests) {
    r.sender_ssrc = own;
    // Each new request takes the next number, which lets the peer tell it from a repeat.
    if (r.kind == KeyFrameRequest::Kind::fir) r.fir_sequence = fir_sequence_++;
    append_key_frame_request(c, r);
  }
  if (bye) {
    append_bye(c, own);
    // Every sending track gets its own goodbye, including those that never sent; own is left out
    // because the line above covered it.
    for (auto& s : sections_)
      if (s.sender && s.sender->ssrc() != own) append_bye(c, s.sender->ssrc());
  }
  send_rtcp(std::move(c));
}

void MediaTracks::schedule_report(Instant now) {
  // Spread over [0.5, 1.5] × the interval so that peers do not fall into step.
  const auto base = std::chrono::duration_cast<std::chrono::microseconds>(config_.report_interval);
  // The random part lies in [0, 1): with a 4 s interval, a draw of 2^30 gives a factor of 0.75 and
  // a report after 3 s.
  const double factor = 0.5 + static_cast<double>(random_u32()) / 4294967296.0;
  next_report_ = now + std::chrono::microseconds(
                           static_cast<std::int64_t>(static_cast<double>(base.count()) * factor));
}

std::expected<void, std::string> MediaTracks::handle_input(ByteView datagram, Instant at) {
  SrtpTransport* keyed = srtp();
  if (!keyed) return {};  // before the keys, or after goodbye: nothing we could read
  // A copy is needed because unprotecting changes the bytes in place and the datagram is just a
  // view.
  Bytes packet(datagram.begin(), datagram.end());
  // RTP and RTCP share the path, and this test runs before decryption, which works because SRTP
  // and SRTCP leave the leading header bytes in clear.
  if (is_rtcp(packet)) {
    if (auto r = keyed->unprotect_rtcp(packet); !r) return std::unexpected(r.error());
    auto rtcp = parse_rtcp(packet);
    if (!rtcp) return std::unexpected("paquete RTCP mal formado");
    // A report for an SSRC we hold no receiver for is ignored; it does not create one.
    for (const SenderReport& sr : rtcp->sender_reports)
      if (auto it = receivers_.find(sr.ssrc); it != receivers_.end())
        it->second.second.statistics().on_sender_report(sr, at);
    // Keeps the newest block about each of our SSRCs, which remote_report then returns. Both kinds
    // of report can carry such blocks.
    auto note = [&](const std::vector<ReportBlock>& blocks) {
      for (const ReportBlock& b : blocks)
        for (auto& s : sections_)
          if (s.sender && s.sender->ssrc() == b.ssrc) s.remote_report = b;
    };
    for (const SenderReport& sr : rtcp->sender_reports) note(sr.blocks);
    for (const ReceiverReport& rr : rtcp->receiver_reports) note(rr.blocks);
    for (const KeyFrameRequest& k : rtcp->key_frame_requests) {
      for (auto& s : sections_) {
        if (!s.sender || s.sender->ssrc() != k.media_ssrc) continue;
        if (k.kind == KeyFrameRequest::Kind::fir) {
          // A repeated sequence number is the same request sent again (RFC 5104 §4.3.1).
          auto seen = fir_seen_.find(k.sender_ssrc);
          // Number 7 arriving twice in a row from one sender raises one event, and 8 then raises
          // another. Other kinds skip this test, so each of them raises an event.
          if (seen != fir_seen_.end() && seen->second == k.fir_sequence) continue;
          fir_seen_[k.sender_ssrc] = k.fir_sequence;
        }
        events_.push_back(KeyFrameRequested{s.mid, k.kind});
      }
    }
    return {};
  }
  if (auto r = keyed->unprotect_rtp(packet); !r) return std::unexpected(r.error());
  auto rtp = parse_rtp(packet);
  if (!rtp) return std::unexpected("paquete RTP mal formado");
  Section* s = section_of_payload(rtp->header.payload_type);
  if (!s || !s->receives) return {};  // nothing we asked for
  const PayloadChoice* choice = nullptr;
  // Finds a match for certain, since section_of_payload chose this section by the same number;
  // choice is therefore not null below.
  for (auto& p : s->payloads)
    if (p.payload_type == rtp->header.payload_type) choice = &p;
  auto it = receivers_.find(rtp->header.ssrc);
  // Reached after unprotect_rtp has succeeded, so a packet that fails it cannot create a receiver.
  // Codec, clock rate and reorder wait are fixed by the first packet of the SSRC.
  if (it == receivers_.end()) {
    const bool video = s->kind == MediaKind::video;
    it = receivers_
             .try_emplace(
                 rtp->header.ssrc, s->mid,
                 MediaReceiver(rtp->header.ssrc, choice->codec, choice->clock_rate,
                               video ? config_.video_reorder_wait : config_.audio_reorder_wait))
             .first;
  }
  MediaReceiver& rx = it->second.second;
  // One packet can release several frames: with 41 delivered and Opus packets 43 and 44 waiting,
  // the arrival of 42 lets all three out, hence the loop.
  rx.receive(*rtp, at);
  while (auto f = rx.poll_frame(at)) events_.push_back(MediaReceived{s->mid, std::move(*f)});
  return {};
}

// Hands out frames whose wait for missing packets has run out, which no further packet may come to
// trigger.
void MediaTracks::handle_timeout(Instant now) {
  for (auto& [ssrc, entry] : receivers_)
    while (auto f = entry.second.poll_frame(now))
      events_.push_back(MediaReceived{entry.first, std::move(*f)});
  if (now >= next_report_ && !std::holds_alternative<Closed>(phase_)) {
    if (srtp()) send_reports(now, {});
    // Rescheduled even without keys; otherwise the due time would stay in the past and
    // next_timeout would keep answering `now`.
    schedule_report(now);
  }
}

std::optional<Transmit> MediaTracks::poll_transmit() {
  if (out_.empty()) return std::nullopt;
  Transmit t = std::move(out_.front());
  out_.pop_front();
  return t;
}

std::optional<MediaEvent> MediaTracks::poll_event() {
  if (events_.empty()) return std::nullopt;
  MediaEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// Times already past are raised to `now`, including the Instant::min() a receiver gives for a
// ready frame. With a report due in 800 ms and a frame in 50 ms, the answer is 50 ms from now.
Instant MediaTracks::next_timeout(Instant now) const {
  Instant next = std::max(next_report_, now);
  for (auto& [ssrc, entry] : receivers_)
    if (auto t = entry.second.next_timeout()) next = std::min(next, std::max(*t, now));
  return next;
}

}  // namespace tarvix::rtc
