// One WebRTC peer connection without threads or sockets (sans-I/O).
//
// The owner hands in every datagram it received with its source, the local address it came
// to and its arrival instant, after asking `accepts` (several sessions may share a socket);
// it hands in the time when the deadline it was given has come; and after each of these it
// calls `poll_output` until it returns a Timeout: datagrams to send (with the local address
// to send from), events, and finally the next deadline.
//
//   Session s(Session::Role::offerer, {}, now);
//   s.create_channel("control", {.ordered = false});
//   auto offer = s.create_offer().to_text();          // ... answer comes back ...
//   s.accept_answer(*parse_sdp(answer_text, SessionDescription::Type::answer), now);
//   s.add_local_candidate(host_candidate(addr), now);
//   for (;;) { auto o = s.poll_output(); if (auto* t = std::get_if<Timeout>(&o)) break; ... }
#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "proto/rtc_datagram.hpp"
#include "rtc/candidate.hpp"
#include "rtc/dtls.hpp"
#include "rtc/ice.hpp"
#include "rtc/sctp.hpp"
#include "rtc/sdp.hpp"

namespace tarvix::rtc {

struct SessionConfig {
  std::size_t max_message = 0x200000;  // largest data-channel message, both ways
  std::size_t send_buffer = 0x400000;  // bytes one channel may hold unsent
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
                           ChannelClosed>;

struct Timeout {
  Instant at;
};
using Output = std::variant<Transmit, Event, Timeout>;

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
  // Takes a datagram that `accepts` said is ours; an error ends the connection.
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
  void close();

  const std::string& fingerprint() const { return certificate_->fingerprint(); }
  bool connected() const { return connected_; }
  // Closed by `close` (nothing more goes in or out).
  bool closed() const { return closed_; }
  std::optional<IcePath> selected_path() const { return ice_.selected(); }
  // Where everything we send goes: the selected pair, or before the controlling side has
  // nominated one, the best pair whose check succeeded (data may use any valid pair until then).
  std::optional<IcePath> send_path() const { return ice_.send_path(); }
  IceState ice_state() const { return ice_.state(); }
  // For SRTP, once connected.
  std::optional<SrtpKeys> srtp_keys() const { return dtls_.srtp_keys(); }

 private:
  void apply_remote(const SessionDescription& remote, bool dtls_client, Instant now);
  void pump(Instant now);
  std::optional<Instant> next_deadline() const;

  Role role_;
  SessionConfig config_;
  std::shared_ptr<Certificate> certificate_;
  IceAgent ice_;
  DtlsTransport dtls_;
  SctpTransport sctp_;
  std::optional<SessionDescription> local_, remote_;
  std::vector<std::pair<std::string, ChannelOptions>> channels_wanted_;
  bool dtls_client_ = false;
  bool negotiated_ = false;
  bool connected_ = false;
  bool failed_ = false;
  bool closed_ = false;
  std::deque<Bytes> early_records_;  // DTLS records before any path is known
  std::deque<Transmit> out_;
  std::deque<Event> events_;
  Instant now_;
  std::uint16_t remote_sctp_port_ = 5000;
  std::size_t remote_max_message_ = 65536;
  std::uint64_t session_id_ = 0;
};

// Random ICE user fragment (8) and password (24) from the ice-char alphabet.
std::string random_ice_text(std::size_t length);

}  // namespace tarvix::rtc
