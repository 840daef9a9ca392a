#include "rtc/sctp.hpp"

#include <usrsctp.h>

#include <arpa/inet.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include <fmt/format.h>

#include "proto/exhaustive.hpp"

// usrsctp's timer wheel tells no one when its next timer is due, and every timer it arms or
// disarms goes through these two exported functions of the library. Ours stand in front of
// them (the library calls them through its symbol table) to keep the due tick of each armed
// timer, so that owners sleep until the wheel's real next deadline instead of ticking it.
extern "C" {
std::uint32_t sctp_get_tick_count(void);
std::uint32_t sctp_msecs_to_ticks(std::uint32_t msecs);
}

namespace {

using TimerStart = int (*)(void*, std::uint32_t, void (*)(void*), void*);
using TimerStop = int (*)(void*);

// The due tick of every armed timer of the wheel, by the timer's address.
class TimerBook {
 public:
  static TimerBook& get() {
    static TimerBook book;
    return book;
  }
  void armed(void* timer, std::uint32_t to_ticks) {
    const std::uint32_t now = sctp_get_tick_count();
    std::lock_guard lock(mutex_);
    seen_ = true;
    due_[timer] = now + std::max<std::uint32_t>(to_ticks, 1);
  }
  void disarmed(void* timer) {
    std::lock_guard lock(mutex_);
    due_.erase(timer);
  }
  // After the wheel turned: the timers it ran and did not arm again are gone.
  void forget_fired() {
    const std::uint32_t now = sctp_get_tick_count();
    std::lock_guard lock(mutex_);
    std::erase_if(due_, [&](const auto& d) { return ticks_between(now, d.second) <= 0; });
  }
  // Ticks until the earliest armed timer (0 when one is already due); none when none is armed.
  std::optional<std::uint32_t> ticks_to_next() {
    const std::uint32_t now = sctp_get_tick_count();
    std::lock_guard lock(mutex_);
    if (due_.empty()) return std::nullopt;
    std::int32_t left = ticks_between(now, due_.begin()->second);
    for (const auto& [timer, due] : due_) left = std::min(left, ticks_between(now, due));
    return static_cast<std::uint32_t>(std::max<std::int32_t>(left, 0));
  }
  // Whether the library's calls reach us at all (else the owners tick the wheel as before).
  bool seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // The tick counter wraps: the signed distance is what counts.
  static std::int32_t ticks_between(std::uint32_t from, std::uint32_t to) {
    return static_cast<std::int32_t>(to - from);
  }
  std::mutex mutex_;
  std::unordered_map<void*, std::uint32_t> due_;
  bool seen_ = false;
};

}  // namespace

extern "C" {
std::uint32_t sctp_get_tick_count(void);

int sctp_os_timer_start(void* timer, std::uint32_t to_ticks, void (*ftn)(void*), void* arg) {
  static const auto next = reinterpret_cast<TimerStart>(dlsym(RTLD_NEXT, "sctp_os_timer_start"));
  const int r = next(timer, to_ticks, ftn, arg);
  TimerBook::get().armed(timer, to_ticks);
  return r;
}

int sctp_os_timer_stop(void* timer) {
  static const auto next = reinterpret_cast<TimerStop>(dlsym(RTLD_NEXT, "sctp_os_timer_stop"));
  TimerBook::get().disarmed(timer);
  return next(timer);
}
}

namespace tarvix::rtc {
namespace {

// Payload protocol identifiers (RFC 8831).
constexpr std::uint32_t kPpidDcep = 50, kPpidText = 51, kPpidBinary = 53, kPpidTextEmpty = 56,
                        kPpidBinaryEmpty = 57;
constexpr std::uint8_t kDcepOpen = 0x03, kDcepAck = 0x02;
// DCEP channel types (RFC 8832 §5.1): reliable, by retransmissions, by lifetime; the high
// bit is "unordered".
constexpr std::uint8_t kChannelReliable = 0x00, kChannelRexmit = 0x01, kChannelTimed = 0x02,
                       kChannelUnordered = 0x80;
constexpr std::size_t kDcepOpenHeader = 12;
constexpr std::uint16_t kStreams = kDataChannelStreams;
// SCTP packet size that fits, with the DTLS record overhead, into a 1200-byte datagram.
constexpr std::uint32_t kSctpMtu = 1160;
constexpr std::uint32_t kSackDelayMs = 20;
constexpr std::uint32_t kRtoInitialMs = 1000, kRtoMinMs = 200, kRtoMaxMs = 3000;
constexpr std::uint32_t kSocketSpace = 0x600000;
constexpr std::size_t kChecksumAt = 8;  // in the common header
// How often the owners turn the wheel when its timers cannot be seen.
constexpr auto kFallbackTick = std::chrono::milliseconds(10);

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc32c_instruction(const std::uint8_t* p,
                                                                   std::size_t n) {
  std::uint64_t crc = 0xFFFFFFFFu;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    crc = _mm_crc32_u64(crc, word);
  }
  auto c = static_cast<std::uint32_t>(crc);
  for (; n > 0; ++p, --n) c = _mm_crc32_u8(c, *p);
  return ~c;
}
#endif

// What usrsctp forces on the process, in one place: the library is set up once, its timer
// wheel is global, and its callbacks name an association only by the number we gave it. The
// table of live transports lets a callback (maybe on another owner's thread) reach only a
// transport that still exists; the wheel's clock turns on the owners' calls.
class Usrsctp {
 public:
  static Usrsctp& get() {
    static Usrsctp library;
    return library;
  }
  // Empty when the library is usable, else why not.
  const std::string& setup_error() const { return setup_error_; }

  std::uintptr_t attach(SctpTransport* transport) {
    std::lock_guard lock(mutex_);
    const std::uintptr_t id = next_id_++;
    transports_[id] = transport;
    return id;
  }
  void detach(std::uintptr_t id) {
    std::lock_guard lock(mutex_);
    transports_.erase(id);
    if (transports_.empty()) {
      // No association is left whose timers could be due: the next owner's clock starts anew.
      std::lock_guard clock(clock_mutex_);
      clock_last_.reset();
    }
  }
  // Runs `f` on the transport of `id` under the table's lock, if it still exists.
  template <typename F>
  void with(std::uintptr_t id, F f) {
    std::lock_guard lock(mutex_);
    if (auto it = transports_.find(id); it != transports_.end()) f(*it->second);
  }

  void advance(Instant now) {
    std::uint32_t elapsed = 0;
    {
      std::lock_guard lock(clock_mutex_);
      if (clock_last_ && now > *clock_last_) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *clock_last_).count();
        elapsed = static_cast<std::uint32_t>(std::min<long long>(ms, 60000));
        *clock_last_ += std::chrono::milliseconds(elapsed);
      } else if (!clock_last_) {
        clock_last_ = now;
      }
    }
    // Outside the clock's lock: the timers call back into the table.
    if (elapsed) {
      usrsctp_handle_timers(elapsed);
      TimerBook::get().forget_fired();
    }
  }

  // When the wheel's earliest armed timer is due, on the owners' clock (`now` when the clock
  // has not started yet); none when nothing is armed.
  std::optional<Instant> next_timeout(Instant now) {
    if (!TimerBook::get().seen()) {
      std::lock_guard lock(clock_mutex_);
      return (clock_last_ ? *clock_last_ : now) + kFallbackTick;
    }
    const auto ticks = TimerBook::get().ticks_to_next();
    if (!ticks) return std::nullopt;
    static const std::uint32_t hz = std::max<std::uint32_t>(sctp_msecs_to_ticks(1000), 1);
    // Rounded up: a wake a little early would find nothing due and sleep again at once.
    const auto ms = std::chrono::milliseconds((std::uint64_t{*ticks} * 1000 + hz - 1) / hz);
    std::lock_guard lock(clock_mutex_);
    return (clock_last_ ? *clock_last_ : now) + ms;
  }

 private:
  Usrsctp() {
    usrsctp_init_nothreads(0, conn_output, nullptr);
    // Every packet travels inside DTLS, which authenticates it: SCTP's own CRC32c is not
    // checked again on the way in. On the way out we fill it in ourselves (a peer may
    // check it), faster than usrsctp's table-driven code.
    usrsctp_enable_crc32c_offload();
    auto set = [this](const char* name, int result) {
      if (result != 0 && setup_error_.empty())
        setup_error_ = fmt::format("usrsctp no acepta el ajuste {}", name);
    };
    set("ecn_enable", usrsctp_sysctl_set_sctp_ecn_enable(0));
    set("auto_asconf", usrsctp_sysctl_set_sctp_auto_asconf(0));
    set("blackhole", usrsctp_sysctl_set_sctp_blackhole(2));
    set("nr_outgoing_streams", usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(kStreams));
    // Acknowledge quickly: the path is one hop of our own DTLS, and the sender's window
    // grows with every SACK.
    set("delayed_sack_time", usrsctp_sysctl_set_sctp_delayed_sack_time_default(kSackDelayMs));
    set("sendspace", usrsctp_sysctl_set_sctp_sendspace(kSocketSpace));
    set("recvspace", usrsctp_sysctl_set_sctp_recvspace(kSocketSpace));
  }

  static int conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
    get().with(reinterpret_cast<std::uintptr_t>(addr),
               [&](SctpTransport& t) { t.on_output(buffer, length); });
    return 0;
  }

  std::string setup_error_;
  std::mutex mutex_;
  std::map<std::uintptr_t, SctpTransport*> transports_;
  std::uintptr_t next_id_ = 1;
  std::mutex clock_mutex_;
  std::optional<Instant> clock_last_;
};

int receive_cb(struct socket*, union sctp_sockstore, void* data, size_t len,
               struct sctp_rcvinfo rcv, int flags, void* ulp_info) {
  if (data) {
    Usrsctp::get().with(reinterpret_cast<std::uintptr_t>(ulp_info), [&](SctpTransport& t) {
      if (flags & MSG_NOTIFICATION)
        t.on_notification(data, len);
      else
        t.on_receive(rcv.rcv_sid, ntohl(rcv.rcv_ppid), flags, data, len);
    });
    std::free(data);
  }
  return 1;
}

int send_cb(struct socket*, uint32_t, void* ulp_info) {
  Usrsctp::get().with(reinterpret_cast<std::uintptr_t>(ulp_info),
                      [](SctpTransport& t) { t.on_send_space(); });
  return 0;
}

template <typename T>
std::expected<void, std::string> setopt(UsrsctpSocket* s, int level, int name, const T& v,
                                        const char* what) {
  if (usrsctp_setsockopt(s, level, name, &v, sizeof v) == 0) return {};
  return std::unexpected(
      fmt::format("usrsctp no acepta la opción {}: {}", what, std::strerror(errno)));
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

std::uint32_t sctp_checksum(ByteView packet) {
#if defined(__x86_64__)
  static const bool instruction = __builtin_cpu_supports("sse4.2");
  if (instruction) return crc32c_instruction(packet.data(), packet.size());
#endif
  return usrsctp_crc32c(const_cast<std::uint8_t*>(packet.data()), packet.size());
}

SctpTransport::SctpTransport(Limits limits) : limits_(limits), id_(Usrsctp::get().attach(this)) {}

SctpTransport::~SctpTransport() {
  if (sock_) {
    usrsctp_close(sock_);
    sock_ = nullptr;
  }
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  Usrsctp::get().detach(id_);
}

std::expected<void, std::string> SctpTransport::start(bool even_ids, std::uint16_t local_port,
                                                      std::uint16_t remote_port,
                                                      std::size_t remote_max_message) {
  if (sock_) return {};
  if (const auto& e = Usrsctp::get().setup_error(); !e.empty()) return std::unexpected(e);
  even_ids_ = even_ids;
  next_stream_ = even_ids ? 0 : 1;
  remote_max_message_ = remote_max_message;
  usrsctp_register_address(reinterpret_cast<void*>(id_));
  UsrsctpSocket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, receive_cb, send_cb, 1,
                                    reinterpret_cast<void*>(id_));
  if (!s)
    return std::unexpected(fmt::format("usrsctp no abre el socket: {}", std::strerror(errno)));
  auto configured = configure(s, local_port, remote_port);
  if (!configured) {
    usrsctp_close(s);
    return configured;
  }
  sock_ = s;
  take_incoming();
  return {};
}

std::expected<void, std::string> SctpTransport::configure(UsrsctpSocket* s,
                                                          std::uint16_t local_port,
                                                          std::uint16_t remote_port) {
  if (usrsctp_set_non_blocking(s, 1) != 0)
    return std::unexpected(
        fmt::format("usrsctp no deja el socket sin bloqueo: {}", std::strerror(errno)));
  std::vector<std::expected<void, std::string>> set;
  linger l{1, 0};
  set.push_back(setopt(s, SOL_SOCKET, SO_LINGER, l, "SO_LINGER"));
  int sndbuf = static_cast<int>(limits_.max_message + 0x100000);
  int rcvbuf = static_cast<int>(std::max<std::size_t>(limits_.max_message * 2, 0x400000));
  set.push_back(setopt(s, SOL_SOCKET, SO_SNDBUF, sndbuf, "SO_SNDBUF"));
  set.push_back(setopt(s, SOL_SOCKET, SO_RCVBUF, rcvbuf, "SO_RCVBUF"));
  sctp_assoc_value av{};
  av.assoc_id = SCTP_ALL_ASSOC;
  av.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
  set.push_back(setopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, av, "SCTP_ENABLE_STREAM_RESET"));
  int on = 1;
  set.push_back(setopt(s, IPPROTO_SCTP, SCTP_NODELAY, on, "SCTP_NODELAY"));
  set.push_back(setopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, on, "SCTP_RECVRCVINFO"));
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  set.push_back(setopt(s, IPPROTO_SCTP, SCTP_INITMSG, init, "SCTP_INITMSG"));
  sctp_paddrparams pp{};
  pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
  pp.spp_flags = SPP_PMTUD_DISABLE;
  pp.spp_pathmtu = kSctpMtu;
  set.push_back(setopt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp, "SCTP_PEER_ADDR_PARAMS"));
  // Keep retransmission timeouts short: a doubling RTO up to the default minute would stall a
  // channel for many seconds after a few losses in a row.
  sctp_rtoinfo rto{};
  rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
  rto.srto_initial = kRtoInitialMs;
  rto.srto_min = kRtoMinMs;
  rto.srto_max = kRtoMaxMs;
  set.push_back(setopt(s, IPPROTO_SCTP, SCTP_RTOINFO, rto, "SCTP_RTOINFO"));
  // One SACK for every few packets: fewer packets to protect and to process on both ends.
  sctp_sack_info sack{};
  sack.sack_assoc_id = SCTP_FUTURE_ASSOC;
  sack.sack_delay = kSackDelayMs;
  sack.sack_freq = 4;
  set.push_back(setopt(s, IPPROTO_SCTP, SCTP_DELAYED_SACK, sack, "SCTP_DELAYED_SACK"));
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT,
                             SCTP_REMOTE_ERROR, SCTP_SHUTDOWN_EVENT, SCTP_STREAM_CHANGE_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    set.push_back(setopt(s, IPPROTO_SCTP, SCTP_EVENT, ev, "SCTP_EVENT"));
  }
  for (auto& r : set)
    if (!r) return r;
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(local_port);
  local.sconn_addr = reinterpret_cast<void*>(id_);
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return std::unexpected(fmt::format("usrsctp no enlaza el socket: {}", std::strerror(errno)));
  sockaddr_conn remote = local;
  remote.sconn_port = htons(remote_port);
  // Both ends connect; SCTP sorts out the simultaneous open. Without blocking, the
  // handshake's start is the usual answer.
  if (usrsctp_connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS)
    return std::unexpected(
        fmt::format("usrsctp no empieza la asociación: {}", std::strerror(errno)));
  return {};
}

void SctpTransport::on_output(const void* data, std::size_t len) {
  auto* p = static_cast<const std::uint8_t*>(data);
  Bytes packet(p, p + len);
  if (len >= kChecksumAt + 4) {
    std::memset(packet.data() + kChecksumAt, 0, 4);
    const std::uint32_t crc = sctp_checksum(packet);
    std::memcpy(packet.data() + kChecksumAt, &crc, 4);
  }
  std::lock_guard lock(mutex_);
  out_.push_back(std::move(packet));
}

void SctpTransport::on_receive(std::uint16_t stream, std::uint32_t ppid, int flags,
                               const void* data, std::size_t len) {
  std::lock_guard lock(mutex_);
  auto* p = static_cast<const std::uint8_t*>(data);
  in_.push_back({IncomingKind::data, stream, ppid, flags, Bytes(p, p + len)});
}

void SctpTransport::on_notification(const void* data, std::size_t len) {
  std::lock_guard lock(mutex_);
  auto* p = static_cast<const std::uint8_t*>(data);
  in_.push_back({IncomingKind::notification, 0, 0, 0, Bytes(p, p + len)});
}

void SctpTransport::on_send_space() {
  std::lock_guard lock(mutex_);
  in_.push_back({IncomingKind::send_space, 0, 0, 0, {}});
}

void SctpTransport::handle_packet(ByteView packet) {
  if (!sock_) return;
  usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
  take_incoming();
}

void SctpTransport::handle_time(Instant now) {
  Usrsctp::get().advance(now);
}

std::optional<Instant> SctpTransport::next_timeout(Instant now) {
  return Usrsctp::get().next_timeout(now);
}

bool SctpTransport::has_output() const {
  std::lock_guard lock(mutex_);
  return !out_.empty() || !in_.empty();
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
    switch (in.kind) {
      case IncomingKind::send_space:
        flush();
        break;
      case IncomingKind::notification:
        take_notification(in.data);
        break;
      case IncomingKind::data:
        take_data(in.stream, in.ppid, in.flags, std::move(in.data));
        break;
    }
  }
}

void SctpTransport::take_notification(ByteView data) {
  if (data.size() < 8) return;
  auto* n = reinterpret_cast<const sctp_notification*>(data.data());
  if (n->sn_header.sn_type == SCTP_ASSOC_CHANGE && data.size() >= sizeof(sctp_assoc_change)) {
    auto st = n->sn_assoc_change.sac_state;
    if (st == SCTP_COMM_UP && association_ != Association::up) {
      association_ = Association::up;
      auto waiting = std::move(waiting_);
      waiting_.clear();
      for (auto& [label, options] : waiting) announce(label, options);
    } else if (st == SCTP_COMM_LOST || st == SCTP_SHUTDOWN_COMP || st == SCTP_CANT_STR_ASSOC) {
      association_ = Association::ended;
      for (auto& [id, ch] : channels_) events_.push_back(ChannelClosed{id});
      channels_.clear();
    }
  } else if (n->sn_header.sn_type == SCTP_STREAM_RESET_EVENT) {
    auto& ev = n->sn_strreset_event;
    std::size_t count = (data.size() - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
    if (ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
      for (std::size_t i = 0; i < count; ++i) {
        ChannelId sid = ev.strreset_stream_list[i];
        auto it = channels_.find(sid);
        if (it == channels_.end()) continue;
        if (it->second.state != ChannelState::reset) reset_stream(sid);
        channels_.erase(it);
        events_.push_back(ChannelClosed{sid});
      }
    }
    // A reset usrsctp refused while another was under way goes now.
    flush();
  } else if (n->sn_header.sn_type == SCTP_SHUTDOWN_EVENT) {
    // The peer is closing: its channels end now, not when the handshake completes.
    for (auto& [id, ch] : channels_) events_.push_back(ChannelClosed{id});
    channels_.clear();
  } else if (n->sn_header.sn_type == SCTP_SENDER_DRY_EVENT) {
    flush();
  }
}

void SctpTransport::take_data(ChannelId stream, std::uint32_t ppid, int flags, Bytes data) {
  const bool whole = (flags & MSG_EOR) != 0;
  if (ppid == kPpidDcep) {
    if (whole) handle_dcep(stream, data);
    return;
  }
  auto it = channels_.find(stream);
  if (it == channels_.end()) return;  // data for a channel never opened: dropped
  Channel& ch = it->second;
  // Data on a channel shows the peer got our OPEN.
  if (ch.state == ChannelState::opening) ch.state = ChannelState::open;
  std::visit(
      [&](auto& incoming) {
        using I = std::decay_t<decltype(incoming)>;
        if constexpr (std::is_same_v<I, Assembling>) {
          if (incoming.partial.size() + data.size() > limits_.max_message) {
            if (whole)
              ch.incoming = Assembling{};
            else
              ch.incoming = Discarding{};
          } else if (incoming.partial.empty() && whole) {
            deliver(stream, ppid, std::move(data));
          } else {
            incoming.partial.insert(incoming.partial.end(), data.begin(), data.end());
            if (whole) {
              Bytes message = std::move(incoming.partial);
              ch.incoming = Assembling{};
              deliver(stream, ppid, std::move(message));
            }
          }
        } else if constexpr (std::is_same_v<I, Discarding>) {
          if (whole) ch.incoming = Assembling{};
        } else {
          static_assert(proto::always_false<I>);
        }
      },
      ch.incoming);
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
    if (it != channels_.end() && it->second.state == ChannelState::opening)
      it->second.state = ChannelState::open;
    return;
  }
  if (d[0] != kDcepOpen || d.size() < kDcepOpenHeader) return;
  if (channels_.count(stream)) return;         // a repeated OPEN changes nothing
  if ((stream % 2 == 0) == even_ids_) return;  // the peer must use the other parity
  std::uint8_t type = d[1];
  std::uint32_t param = (std::uint32_t{d[4]} << 24) | (d[5] << 16) | (d[6] << 8) | d[7];
  std::size_t label_len = (d[8] << 8) | d[9], proto_len = (d[10] << 8) | d[11];
  if (kDcepOpenHeader + label_len + proto_len > d.size()) return;
  Channel ch;
  const auto* text = reinterpret_cast<const char*>(d.data() + kDcepOpenHeader);
  ch.label.assign(text, label_len);
  ch.options.protocol.assign(text + label_len, proto_len);
  ch.options.ordered = (type & kChannelUnordered) == 0;
  const std::uint8_t reliability = type & ~kChannelUnordered;
  if (reliability == kChannelRexmit)
    ch.options.max_retransmits = static_cast<std::uint16_t>(std::min<std::uint32_t>(param, 0xFFFF));
  if (reliability == kChannelTimed)
    ch.options.max_lifetime_ms = static_cast<std::uint16_t>(std::min<std::uint32_t>(param, 0xFFFF));
  ch.state = ChannelState::open;
  Bytes ack{kDcepAck};
  auto label = ch.label;
  channels_.emplace(stream, std::move(ch));
  Channel reply_as;  // the ACK goes ordered and reliable
  send_raw(stream, kPpidDcep, ack, reply_as);
  events_.push_back(ChannelOpened{stream, label, false});
}

void SctpTransport::create_channel(const std::string& label, const ChannelOptions& options) {
  if (!up()) {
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
  std::uint8_t type = kChannelReliable;
  std::uint32_t param = 0;
  if (options.max_retransmits)
    type = kChannelRexmit, param = *options.max_retransmits;
  else if (options.max_lifetime_ms)
    type = kChannelTimed, param = *options.max_lifetime_ms;
  if (!options.ordered) type |= kChannelUnordered;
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
  if (!ch.options.ordered && ch.state == ChannelState::open && ppid != kPpidDcep)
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
  if (it == channels_.end() || !up() || it->second.state == ChannelState::closing ||
      it->second.state == ChannelState::reset)
    return WriteResult::not_open;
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
  if (!sock_ || !up()) return;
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
    if (ch.state == ChannelState::closing) reset_stream(sid);
  }
}

void SctpTransport::reset_stream(ChannelId stream) {
  std::size_t len = sizeof(sctp_reset_streams) + sizeof(uint16_t);
  std::vector<std::uint8_t> buf(len);
  auto* rs = reinterpret_cast<sctp_reset_streams*>(buf.data());
  rs->srs_assoc_id = SCTP_ALL_ASSOC;
  rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  rs->srs_number_streams = 1;
  rs->srs_stream_list[0] = stream;
  // Refused while another reset is under way: the channel stays closing and the next flush,
  // which that reset's end brings, asks again.
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, rs,
                         static_cast<socklen_t>(len)) != 0)
    return;
  auto it = channels_.find(stream);
  if (it != channels_.end()) it->second.state = ChannelState::reset;
}

std::size_t SctpTransport::buffered_amount(ChannelId id) const {
  auto it = channels_.find(id);
  return it == channels_.end() ? 0 : it->second.pending_bytes;
}

bool SctpTransport::is_open(ChannelId id) const {
  auto it = channels_.find(id);
  return up() && it != channels_.end() &&
         (it->second.state == ChannelState::opening || it->second.state == ChannelState::open);
}

std::optional<std::string> SctpTransport::label(ChannelId id) const {
  auto it = channels_.find(id);
  if (it == channels_.end()) return std::nullopt;
  return it->second.label;
}

void SctpTransport::close_channel(ChannelId id) {
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.state == ChannelState::closing ||
      it->second.state == ChannelState::reset)
    return;
  it->second.state = ChannelState::closing;
  if (it->second.pending.empty()) reset_stream(id);
  take_incoming();
}

bool SctpTransport::close() {
  if (!sock_ || !up()) return false;
  // Refused only when there is no association to say goodbye to (never up, or gone). Only
  // the sending side: the notification that the shutdown completed is still to be read.
  if (usrsctp_shutdown(sock_, SHUT_WR) != 0) return false;
  take_incoming();
  return !ended();
}

}  // namespace tarvix::rtc
