#include "rtc/sctp.hpp"

#include <usrsctp.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarvix::rtc {
namespace {

// Payload protocol identifiers (RFC 8831).
constexpr std::uint32_t kPpidDcep = 50, kPpidText = 51, kPpidBinary = 53, kPpidTextEmpty = 56,
                        kPpidBinaryEmpty = 57;
constexpr std::uint8_t kDcepOpen = 0x03, kDcepAck = 0x02;
constexpr std::uint16_t kStreams = 1024;
// SCTP packet size that fits, with the DTLS record overhead, into a 1200-byte datagram.
constexpr std::uint32_t kSctpMtu = 1160;

std::mutex g_registry_mutex;
std::map<std::uintptr_t, SctpTransport*>& registry() {
  static std::map<std::uintptr_t, SctpTransport*> r;
  return r;
}
std::uintptr_t g_next_id = 1;

int conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  std::lock_guard lock(g_registry_mutex);
  auto it = registry().find(reinterpret_cast<std::uintptr_t>(addr));
  if (it != registry().end()) it->second->on_output(buffer, length);
  return 0;
}

int receive_cb(struct socket*, union sctp_sockstore, void* data, size_t len,
               struct sctp_rcvinfo rcv, int flags, void* ulp_info) {
  if (data) {
    std::lock_guard lock(g_registry_mutex);
    auto it = registry().find(reinterpret_cast<std::uintptr_t>(ulp_info));
    if (it != registry().end()) {
      if (flags & MSG_NOTIFICATION)
        it->second->on_notification(data, len);
      else
        it->second->on_receive(rcv.rcv_sid, ntohl(rcv.rcv_ppid), flags, data, len);
    }
    std::free(data);
  }
  return 1;
}

int send_cb(struct socket*, uint32_t, void* ulp_info) {
  std::lock_guard lock(g_registry_mutex);
  auto it = registry().find(reinterpret_cast<std::uintptr_t>(ulp_info));
  if (it != registry().end()) it->second->on_send_space();
  return 0;
}

std::mutex g_timer_mutex;
std::optional<Instant> g_timer_last;

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    usrsctp_init_nothreads(0, conn_output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_auto_asconf(0);
    usrsctp_sysctl_set_sctp_blackhole(2);
    usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(kStreams);
    // Acknowledge quickly: the path is one hop of our own DTLS, and the sender's window
    // grows with every SACK.
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_sendspace(0x600000);
    usrsctp_sysctl_set_sctp_recvspace(0x600000);
  });
}

template <typename T>
void setopt(UsrsctpSocket* s, int level, int name, const T& v) {
  usrsctp_setsockopt(s, level, name, &v, sizeof v);
}

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

}  // namespace

SctpTransport::SctpTransport(Limits limits) : limits_(limits) {
  init_once();
  std::lock_guard lock(g_registry_mutex);
  id_ = g_next_id++;
  registry()[id_] = this;
}

SctpTransport::~SctpTransport() {
  if (sock_) {
    usrsctp_close(sock_);
    sock_ = nullptr;
  }
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  std::lock_guard lock(g_registry_mutex);
  registry().erase(id_);
}

void SctpTransport::start(bool even_ids, std::uint16_t local_port, std::uint16_t remote_port,
                          std::size_t remote_max_message) {
  if (sock_) return;
  even_ids_ = even_ids;
  next_stream_ = even_ids ? 0 : 1;
  remote_max_message_ = remote_max_message;
  usrsctp_register_address(reinterpret_cast<void*>(id_));
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, receive_cb, send_cb, 1,
                         reinterpret_cast<void*>(id_));
  if (!sock_) return;
  usrsctp_set_non_blocking(sock_, 1);
  linger l{1, 0};
  setopt(sock_, SOL_SOCKET, SO_LINGER, l);
  int sndbuf = static_cast<int>(limits_.max_message + 0x100000);
  int rcvbuf = static_cast<int>(std::max<std::size_t>(limits_.max_message * 2, 0x400000));
  setopt(sock_, SOL_SOCKET, SO_SNDBUF, sndbuf);
  setopt(sock_, SOL_SOCKET, SO_RCVBUF, rcvbuf);
  sctp_assoc_value av{};
  av.assoc_id = SCTP_ALL_ASSOC;
  av.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
  setopt(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, av);
  int on = 1;
  setopt(sock_, IPPROTO_SCTP, SCTP_NODELAY, on);
  setopt(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on);
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  setopt(sock_, IPPROTO_SCTP, SCTP_INITMSG, init);
  sctp_paddrparams pp{};
  pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
  pp.spp_flags = SPP_PMTUD_DISABLE;
  pp.spp_pathmtu = kSctpMtu;
  setopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp);
  // Keep retransmission timeouts short: a doubling RTO up to the default minute would stall a
  // channel for many seconds after a few losses in a row.
  sctp_rtoinfo rto{};
  rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
  rto.srto_initial = 1000;
  rto.srto_min = 200;
  rto.srto_max = 3000;
  setopt(sock_, IPPROTO_SCTP, SCTP_RTOINFO, rto);
  // One SACK for every few packets: fewer packets to protect and to process on both ends.
  sctp_sack_info sack{};
  sack.sack_assoc_id = SCTP_FUTURE_ASSOC;
  sack.sack_delay = 20;
  sack.sack_freq = 4;
  setopt(sock_, IPPROTO_SCTP, SCTP_DELAYED_SACK, sack);
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT,
                             SCTP_REMOTE_ERROR, SCTP_SHUTDOWN_EVENT, SCTP_STREAM_CHANGE_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    setopt(sock_, IPPROTO_SCTP, SCTP_EVENT, ev);
  }
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(local_port);
  local.sconn_addr = reinterpret_cast<void*>(id_);
  usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_conn remote = local;
  remote.sconn_port = htons(remote_port);
  // Both ends connect; SCTP sorts out the simultaneous open.
  usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  take_incoming();
}

void SctpTransport::on_output(const void* data, std::size_t len) {
  std::lock_guard lock(mutex_);
  auto* p = static_cast<const std::uint8_t*>(data);
  out_.emplace_back(p, p + len);
}

void SctpTransport::on_receive(std::uint16_t stream, std::uint32_t ppid, int flags,
                               const void* data, std::size_t len) {
  std::lock_guard lock(mutex_);
  auto* p = static_cast<const std::uint8_t*>(data);
  in_.push_back({0, stream, ppid, flags, Bytes(p, p + len)});
}

void SctpTransport::on_notification(const void* data, std::size_t len) {
  std::lock_guard lock(mutex_);
  auto* p = static_cast<const std::uint8_t*>(data);
  in_.push_back({1, 0, 0, 0, Bytes(p, p + len)});
}

void SctpTransport::on_send_space() {
  std::lock_guard lock(mutex_);
  in_.push_back({2, 0, 0, 0, {}});
}

void SctpTransport::handle_packet(ByteView packet) {
  if (!sock_) return;
  usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
  take_incoming();
}

void SctpTransport::handle_time(Instant now) {
  std::uint32_t elapsed = 0;
  {
    std::lock_guard lock(g_timer_mutex);
    if (g_timer_last && now > *g_timer_last) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *g_timer_last).count();
      elapsed = static_cast<std::uint32_t>(std::min<long long>(ms, 60000));
      *g_timer_last += std::chrono::milliseconds(elapsed);
    } else if (!g_timer_last) {
      g_timer_last = now;
    }
  }
  if (elapsed) usrsctp_handle_timers(elapsed);
}

std::optional<Bytes> SctpTransport::poll_packet() {
  take_incoming();
  std::lock_guard lock(mutex_);
  if (out_.empty()) return std::nullopt;
  Bytes b = std::move(out_.front());
  out_.pop_front();
  return b;
}

std::optional<SctpEvent> SctpTransport::poll_event() {
  take_incoming();
  if (events_.empty()) return std::nullopt;
  SctpEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void SctpTransport::take_incoming() {
  for (;;) {
    Incoming in;
    {
      std::lock_guard lock(mutex_);
      if (in_.empty()) return;
      in = std::move(in_.front());
      in_.pop_front();
    }
    if (in.kind == 2) {
      flush();
    } else if (in.kind == 1) {
      if (in.data.size() < 8) continue;
      auto* n = reinterpret_cast<const sctp_notification*>(in.data.data());
      if (n->sn_header.sn_type == SCTP_ASSOC_CHANGE &&
          in.data.size() >= sizeof(sctp_assoc_change)) {
        auto st = n->sn_assoc_change.sac_state;
        if (st == SCTP_COMM_UP && !up_) {
          up_ = true;
          auto waiting = std::move(waiting_);
          waiting_.clear();
          for (auto& [label, options] : waiting) announce(label, options);
        } else if (st == SCTP_COMM_LOST || st == SCTP_SHUTDOWN_COMP || st == SCTP_CANT_STR_ASSOC) {
          up_ = false;
          for (auto& [id, ch] : channels_) events_.push_back(ChannelClosed{id});
          channels_.clear();
        }
      } else if (n->sn_header.sn_type == SCTP_STREAM_RESET_EVENT) {
        auto& ev = n->sn_strreset_event;
        std::size_t count = (in.data.size() - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
        if (ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
          for (std::size_t i = 0; i < count; ++i) {
            ChannelId sid = ev.strreset_stream_list[i];
            auto it = channels_.find(sid);
            if (it == channels_.end()) continue;
            if (!it->second.reset_sent) reset_stream(sid);
            channels_.erase(it);
            events_.push_back(ChannelClosed{sid});
          }
        }
      } else if (n->sn_header.sn_type == SCTP_SHUTDOWN_EVENT) {
        // The peer is closing: its channels end now, not when the handshake completes.
        for (auto& [id, ch] : channels_) events_.push_back(ChannelClosed{id});
        channels_.clear();
      } else if (n->sn_header.sn_type == SCTP_SENDER_DRY_EVENT) {
        flush();
      }
    } else {
      auto it = channels_.find(in.stream);
      if (in.ppid == kPpidDcep) {
        if (in.flags & MSG_EOR) handle_dcep(in.stream, in.data);
        continue;
      }
      if (it == channels_.end()) continue;  // data for a channel never opened: dropped
      Channel& ch = it->second;
      // Data on a channel shows the peer got our OPEN.
      ch.acked = true;
      if (!ch.discarding) {
        if (ch.partial.size() + in.data.size() > limits_.max_message) {
          ch.discarding = true;
          ch.partial.clear();
          ch.partial.shrink_to_fit();
        } else if (ch.partial.empty() && (in.flags & MSG_EOR)) {
          deliver(in.stream, in.ppid, std::move(in.data));
          continue;
        } else {
          ch.partial.insert(ch.partial.end(), in.data.begin(), in.data.end());
        }
      }
      if (in.flags & MSG_EOR) {
        if (!ch.discarding) deliver(in.stream, in.ppid, std::move(ch.partial));
        ch.partial = {};
        ch.discarding = false;
      }
    }
  }
}

void SctpTransport::deliver(ChannelId stream, std::uint32_t ppid, Bytes data) {
  switch (ppid) {
    case kPpidText:
      events_.push_back(ChannelMessage{stream, false, std::move(data)});
      break;
    case kPpidBinary:
      events_.push_back(ChannelMessage{stream, true, std::move(data)});
      break;
    case kPpidTextEmpty:
      events_.push_back(ChannelMessage{stream, false, {}});
      break;
    case kPpidBinaryEmpty:
      events_.push_back(ChannelMessage{stream, true, {}});
      break;
    default:
      break;  // unknown payload kinds are not ours to guess
  }
}

void SctpTransport::handle_dcep(ChannelId stream, ByteView d) {
  if (d.empty()) return;
  if (d[0] == kDcepAck) {
    auto it = channels_.find(stream);
    if (it != channels_.end()) it->second.acked = true;
    return;
  }
  if (d[0] != kDcepOpen || d.size() < 12) return;
  if (channels_.count(stream)) return;         // a repeated OPEN changes nothing
  if ((stream % 2 == 0) == even_ids_) return;  // the peer must use the other parity
  std::uint8_t type = d[1];
  std::uint32_t param = (std::uint32_t{d[4]} << 24) | (d[5] << 16) | (d[6] << 8) | d[7];
  std::size_t label_len = (d[8] << 8) | d[9], proto_len = (d[10] << 8) | d[11];
  if (12 + label_len + proto_len > d.size()) return;
  Channel ch;
  ch.label.assign(reinterpret_cast<const char*>(d.data() + 12), label_len);
  ch.options.protocol.assign(reinterpret_cast<const char*>(d.data() + 12 + label_len), proto_len);
  ch.options.ordered = (type & 0x80) == 0;
  if ((type & 0x7F) == 0x01)
    ch.options.max_retransmits = static_cast<std::uint16_t>(std::min<std::uint32_t>(param, 0xFFFF));
  if ((type & 0x7F) == 0x02)
    ch.options.max_lifetime_ms = static_cast<std::uint16_t>(std::min<std::uint32_t>(param, 0xFFFF));
  ch.acked = true;
  Bytes ack{kDcepAck};
  auto label = ch.label;
  channels_.emplace(stream, std::move(ch));
  Channel reply_as;  // the ACK goes ordered and reliable
  send_raw(stream, kPpidDcep, ack, reply_as);
  events_.push_back(ChannelOpened{stream, label, false});
}

void SctpTransport::create_channel(const std::string& label, const ChannelOptions& options) {
  if (!up_) {
    waiting_.emplace_back(label, options);
    return;
  }
  announce(label, options);
}

void SctpTransport::announce(const std::string& label, const ChannelOptions& options) {
  while (channels_.count(next_stream_)) next_stream_ += 2;
  if (next_stream_ >= kStreams) return;
  ChannelId sid = next_stream_;
  next_stream_ += 2;
  Channel ch;
  ch.label = label;
  ch.options = options;
  Bytes open{kDcepOpen};
  std::uint8_t type = 0x00;
  std::uint32_t param = 0;
  if (options.max_retransmits)
    type = 0x01, param = *options.max_retransmits;
  else if (options.max_lifetime_ms)
    type = 0x02, param = *options.max_lifetime_ms;
  if (!options.ordered) type |= 0x80;
  open.push_back(type);
  put16(open, 0);  // priority
  put32(open, param);
  put16(open, static_cast<std::uint16_t>(label.size()));
  put16(open, static_cast<std::uint16_t>(options.protocol.size()));
  open.insert(open.end(), label.begin(), label.end());
  open.insert(open.end(), options.protocol.begin(), options.protocol.end());
  Channel plain;
  if (!send_raw(sid, kPpidDcep, open, plain)) return;
  channels_.emplace(sid, std::move(ch));
  events_.push_back(ChannelOpened{sid, label, true});
}

bool SctpTransport::send_raw(ChannelId stream, std::uint32_t ppid, ByteView data,
                             const Channel& ch) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR;
  // Unordered only once the peer has the OPEN, so data cannot overtake it (RFC 8832).
  if (!ch.options.ordered && ch.acked && ppid != kPpidDcep)
    spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
  if (ch.options.max_retransmits) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *ch.options.max_retransmits;
  } else if (ch.options.max_lifetime_ms) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = *ch.options.max_lifetime_ms;
  }
  std::uint8_t zero = 0;
  const void* p = data.empty() ? &zero : data.data();
  std::size_t n = data.empty() ? 1 : data.size();
  ssize_t r = usrsctp_sendv(sock_, p, n, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  return r >= 0;
}

WriteResult SctpTransport::write(ChannelId id, ByteView data, bool binary) {
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.closing || !up_) return WriteResult::not_open;
  if (data.size() > limits_.max_message || data.size() > remote_max_message_)
    return WriteResult::too_large;
  Channel& ch = it->second;
  if (ch.pending_bytes + data.size() > limits_.send_buffer) return WriteResult::full;
  std::uint32_t ppid = data.empty() ? (binary ? kPpidBinaryEmpty : kPpidTextEmpty)
                                    : (binary ? kPpidBinary : kPpidText);
  ch.pending.emplace_back(ppid, Bytes(data.begin(), data.end()));
  ch.pending_bytes += data.size();
  flush();
  return WriteResult::taken;
}

void SctpTransport::flush() {
  if (!sock_ || !up_) return;
  for (auto& [sid, ch] : channels_) {
    while (!ch.pending.empty()) {
      auto& [ppid, msg] = ch.pending.front();
      if (!send_raw(sid, ppid, msg, ch)) {
        if (errno == EWOULDBLOCK || errno == EAGAIN || errno == ENOBUFS) return;
        // Refused for good (association gone): nothing will take it later either.
      }
      ch.pending_bytes -= msg.size();
      ch.pending.pop_front();
    }
    if (ch.closing && !ch.reset_sent) reset_stream(sid);
  }
}

void SctpTransport::reset_stream(ChannelId stream) {
  auto it = channels_.find(stream);
  if (it != channels_.end()) it->second.reset_sent = true;
  std::size_t len = sizeof(sctp_reset_streams) + sizeof(uint16_t);
  std::vector<std::uint8_t> buf(len);
  auto* rs = reinterpret_cast<sctp_reset_streams*>(buf.data());
  rs->srs_assoc_id = SCTP_ALL_ASSOC;
  rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  rs->srs_number_streams = 1;
  rs->srs_stream_list[0] = stream;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, rs, static_cast<socklen_t>(len));
}

std::size_t SctpTransport::buffered_amount(ChannelId id) const {
  auto it = channels_.find(id);
  return it == channels_.end() ? 0 : it->second.pending_bytes;
}

bool SctpTransport::is_open(ChannelId id) const {
  auto it = channels_.find(id);
  return up_ && it != channels_.end() && !it->second.closing;
}

std::optional<std::string> SctpTransport::label(ChannelId id) const {
  auto it = channels_.find(id);
  if (it == channels_.end()) return std::nullopt;
  return it->second.label;
}

void SctpTransport::close_channel(ChannelId id) {
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.closing) return;
  it->second.closing = true;
  if (it->second.pending.empty()) reset_stream(id);
  take_incoming();
}

void SctpTransport::close() {
  if (!sock_) return;
  usrsctp_shutdown(sock_, SHUT_RDWR);
  take_incoming();
}

}  // namespace tarvix::rtc
