// One WebRTC peer without threads or sockets (sans-I/O): ICE, DTLS, SCTP with its data
// channels, and the SRTP media tracks, behind one object.
//
// The owner hands in every datagram it received with its source, the local address it came
// to and its arrival instant, after asking `accepts` (several sessions may share a socket);
// it hands in the time when the deadline it was given has come; and after each of these it
// calls `poll_output` until it returns a Timeout (`poll_until_deadline`): datagrams to send
// (with the local address to send from), events (channels, received media frames, key-frame
// requests), and finally the next deadline. Inside, the layers are polled in one order: ICE,
// DTLS with SCTP, media.
//
//   Session s(Session::Role::offerer, {}, now);
//   s.create_channel("control", {.ordered = false});
//   auto offer = s.create_offer().to_text();          // ... answer comes back ...
//   s.accept_answer(*parse_sdp(answer_text, SessionDescription::Type::answer), now);
//   s.add_local_candidate(host_candidate(addr), now);
//   auto next = poll_until_deadline(s, [&](auto&& out) { ...; return true; });
//   s.write_frame("0", pt, frame, media_time, 90000, captured);     // the host, once connected
#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "proto/exhaustive.hpp"
#include "proto/rtc_datagram.hpp"
#include "rtc/candidate.hpp"
#include "rtc/dtls.hpp"
#include "rtc/ice.hpp"
#include "rtc/media_tracks.hpp"
#include "rtc/sctp.hpp"
#include "rtc/sdp.hpp"

namespace tarvix::rtc {

struct SessionConfig {
  std::size_t max_message = 0x200000;  // largest data-channel message, both ways
  std::size_t send_buffer = 0x400000;  // bytes one channel may hold unsent
  MediaConfig media;
};

struct Received {
  ByteView data;
  SocketAddress source;
  SocketAddress destination;
  Instant at;
};

// Events.
struct Connected {};  // ICE and DTLS are up
struct IceStateChanged {
  IceState state;
};
struct MediaAdded {
  MediaKind kind;
  std::string mid;
};
using Event = std::variant<Connected, IceStateChanged, MediaAdded, ChannelOpened, ChannelMessage,
                           ChannelClosed, MediaReceived, KeyFrameRequested>;

struct Timeout {
  Instant at;
};
using Output = std::variant<Transmit, Event, Timeout>;

// Where the connection is. DTLS's role is known from the answer on.
namespace phase {
struct Offering {};  // no remote description yet
struct Connecting {  // descriptions in; ICE and DTLS on their way
  bool dtls_client;
};
struct Up {};     // DTLS is up, SCTP started
struct Closing {  // our SCTP SHUTDOWN is out; DTLS closes once it completes, or at `limit`
  Instant limit;
};
struct Failed {  // DTLS or SCTP failed; the error was given once
  std::string error;
};
struct Closed {};
}  // namespace phase
using Phase = std::variant<phase::Offering, phase::Connecting, phase::Up, phase::Failed,
                           phase::Closing, phase::Closed>;

// A first-in first-out queue that keeps its storage once drained: a session's outputs come a
// few at a time, many times a second, and a deque would give back and take memory as they pass.
template <typename T>
class OutputQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  void push_back(T item) { items_.push_back(std::move(item)); }
  T pop_front() {
    T item = std::move(items_[head_++]);
    if (empty()) {
      items_.clear();
      head_ = 0;
    }
    return item;
  }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;
};

class Session : public proto::RtcDatagramSession {
 public:
  enum class Role { offerer, answerer };
  Session(Role role, SessionConfig config, Instant now);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The viewer's offer: recvonly video (VP9) and audio (Opus), and data channels.
  SessionDescription create_offer();
  std::expected<void, std::string> accept_answer(const SessionDescription& answer, Instant now);
  // The host's side: answers an offer with VP9 and Opus sent, data channels accepted.
  std::expected<SessionDescription, std::string> accept_offer(const SessionDescription& offer,
                                                              Instant now);

  // Channels created before the connection wait for it; the ChannelOpened event gives the id.
  void create_channel(const std::string& label, const ChannelOptions& options);

  std::optional<Candidate> add_local_candidate(const Candidate& candidate, Instant now);
  void add_remote_candidate(const Candidate& candidate, Instant now);

  bool accepts(const Received& datagram) const;
  // Takes a datagram that `accepts` said is ours; an error ends the connection. A media
  // datagram that does not check (not authentic, replayed, malformed) is dropped alone and
  // counted; the connection goes on.
  std::expected<void, std::string> handle_input(const Received& datagram);
  // The same through the hand-off interface of the network paths.
  bool accepts_datagram(const proto::ReceivedDatagram& input) const override;
  std::expected<void, std::string> handle_datagram(const proto::ReceivedDatagram& input) override;
  void handle_timeout(Instant now);
  Output poll_output();

  WriteResult write(ChannelId id, ByteView data, bool binary);
  std::size_t buffered_amount(ChannelId id) const;
  bool channel_open(ChannelId id) const;
  std::optional<std::string> channel_label(ChannelId id) const;
  void close_channel(ChannelId id);
  // Says goodbye on every layer: RTCP BYE and the SCTP SHUTDOWN at once; the DTLS close once
  // the peer has acknowledged the shutdown and had its SHUTDOWN COMPLETE (RFC 4960 §9.2), or
  // after a short limit. Until then the owner goes on handing in datagrams and the time;
  // once `closed`, nothing more goes in or out after the datagrams left to poll.
  void close(Instant now);
  void close() { close(now_); }

  // Media, once both descriptions are known. The payload types of one media section in the
  // order of the local description; the first of `codec` on `mid` that the remote accepts.
  std::vector<PayloadChoice> payload_types(const std::string& mid) const;
  std::optional<std::uint8_t> payload_type_for(const std::string& mid, MediaCodec codec) const;
  // One encoded VP9 frame or Opus packet, its media time in ticks of `clock_rate` and the
  // instant it stands for. Fails before the connection, for a section we do not send on, for
  // a payload type the remote side did not accept, or for a clock rate not that type's.
  std::expected<void, std::string> write_frame(const std::string& mid, std::uint8_t payload_type,
                                               ByteView frame, std::int64_t media_time,
                                               std::uint32_t clock_rate, Instant captured);
  // Picture loss indication for what we receive on `mid`.
  std::expected<void, std::string> request_key_frame(const std::string& mid, Instant now);
  bool media_started() const { return media_ && media_->started(); }
  // The remote side's latest report block about what we send on `mid`.
  std::optional<ReportBlock> remote_report(const std::string& mid) const;
  // Counters of one receiving track, by SSRC; none when nothing came from it.
  const MediaReceiver* receiver(std::uint32_t ssrc) const;
  // Media datagrams dropped because they did not check, and why the last one was.
  std::size_t media_dropped() const { return media_dropped_; }
  const std::string& media_drop_reason() const { return media_drop_reason_; }

  const std::string& fingerprint() const { return certificate_->fingerprint(); }
  bool connected() const { return std::holds_alternative<phase::Up>(phase_); }
  // Closed by `close` (nothing more goes in or out).
  bool closed() const { return std::holds_alternative<phase::Closed>(phase_); }
  // `close` was called and the SCTP shutdown is still under way.
  bool closing() const { return std::holds_alternative<phase::Closing>(phase_); }
  // The SCTP association has ended: shut down by either side, or lost.
  bool association_ended() const { return sctp_.ended(); }
  std::optional<IcePath> selected_path() const { return ice_.selected(); }
  // Where everything we send goes: the selected pair, or before the controlling side has
  // nominated one, the best pair whose check succeeded (data may use any valid pair until then).
  std::optional<IcePath> send_path() const { return ice_.send_path(); }
  IceState ice_state() const { return ice_.state(); }
  // For SRTP, once connected.
  std::optional<SrtpKeys> srtp_keys() const { return dtls_.srtp_keys(); }

 private:
  // Our ICE credentials, fingerprint and DTLS role, without media.
  SessionDescription own_description(SessionDescription::Type type, std::string setup) const;
  void apply_remote(const SessionDescription& remote, bool dtls_client, Instant now);
  void pump(Instant now);
  void flush_records();
  // The DTLS close and the end of ICE, after SCTP's goodbye.
  void finish_close();
  std::optional<Instant> next_deadline() const;
  // Whether the descriptions are both in (DTLS and media may come from a checked path).
  bool negotiated() const;

  Role role_;
  SessionConfig config_;
  std::shared_ptr<Certificate> certificate_;
  IceAgent ice_;
  DtlsTransport dtls_;
  SctpTransport sctp_;
  std::unique_ptr<MediaTracks> media_;  // made with the second description
  std::optional<SessionDescription> local_, remote_;
  std::vector<std::pair<std::string, ChannelOptions>> channels_wanted_;
  Phase phase_;
  std::size_t media_dropped_ = 0;
  std::string media_drop_reason_;
  std::deque<Bytes> early_records_;  // DTLS records before any path is known
  OutputQueue<Transmit> out_;
  std::deque<Event> events_;
  Instant now_;
  std::uint16_t remote_sctp_port_ = kDefaultSctpPort;
  std::size_t remote_max_message_ = kDefaultMaxMessage;
  std::uint64_t session_id_ = 0;
};

// The one loop in which an owner takes a session's output after an input: each datagram and
// each event goes to `on`, which returns false to end the round early (what is left waits for
// the next round), until the session gives its next deadline. Returns that deadline, or none
// when `on` ended the round.
template <class On>
std::optional<Instant> poll_until_deadline(Session& session, On&& on) {
  for (;;) {
    std::optional<Instant> deadline;
    const bool go_on = std::visit(
        [&](auto&& out) -> bool {
          using O = std::decay_t<decltype(out)>;
          if constexpr (std::is_same_v<O, Timeout>) {
            deadline = out.at;
            return false;
          } else if constexpr (std::is_same_v<O, Transmit> || std::is_same_v<O, Event>) {
            return on(std::move(out));
          } else {
            static_assert(proto::always_false<O>);
          }
        },
        session.poll_output());
    if (!go_on) return deadline;
  }
}

}  // namespace tarvix::rtc
