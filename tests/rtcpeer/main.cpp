// A peer of our WebRTC layer on real network paths, for the tests across namespaces and a TURN
// relay: opens its paths as the host and the viewer do, exchanges SDP and candidates with the
// other peer through files in a folder, connects, sends one message on "files" and checks the
// one it receives, then writes the selected path.
//
//   tarvix_rtcpeer DIR NAME OTHER offer|answer RELAY USER PASS [--relay P] [--sin-directa]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <variant>

#include <fmt/format.h>

#include "core/channel.hpp"
#include "core/paths.hpp"
#include "core/rtc_handoff.hpp"
#include "core/udp.hpp"
#include "rtc/session.hpp"

using namespace tarvix;
using namespace tarvix::core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Message = std::variant<Datagram, RelayInput>;

// The text goes to a sibling ".tmp" first, and the temporary stream is closed at the end of its
// statement, before the rename. The other peer polls for these names, so it sees either no file,
// the old one or a complete new one, never half of one.
void write_file(const fs::path& p, const std::string& text) {
  auto tmp = p;
  tmp += ".tmp";
  std::ofstream(tmp) << text;
  fs::rename(tmp, p);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Both ends compute this instead of exchanging it: the sender calls it with its own name and the
// receiver with OTHER. The name counts only through its length, so for "ab" the bytes begin 2, 13,
// 24 and wrap at 256.
proto::Bytes message_of(const std::string& name) {
  proto::Bytes b(200000);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 11 + name.size());
  return b;
}

// Reflexive and relayed candidates must carry a base, which is dereferenced without a check.
// Peer-reflexive ones are found by the connectivity checks themselves and are not signalled, so
// they give nullopt and the caller skips them.
std::optional<rtc::Candidate> to_rtc(const LocalCandidate& c) {
  switch (c.kind) {
    case CandidateKind::Host:
      return rtc::host_candidate(c.address);
    case CandidateKind::ServerReflexive:
      return rtc::server_reflexive_candidate(c.address, *c.base);
    case CandidateKind::Relayed:
      return rtc::relayed_candidate(c.address, *c.base);
    case CandidateKind::PeerReflexive:
      return std::nullopt;
  }
  return std::nullopt;
}

// The way back from to_rtc, for candidates the other peer sent. The return after the switch is
// reached only by a value outside the enumeration.
CandidateKind kind_of(rtc::CandidateType t) {
  switch (t) {
    case rtc::CandidateType::host:
      return CandidateKind::Host;
    case rtc::CandidateType::srflx:
      return CandidateKind::ServerReflexive;
    case rtc::CandidateType::prflx:
      return CandidateKind::PeerReflexive;
    case rtc::CandidateType::relay:
      return CandidateKind::Relayed;
  }
  return CandidateKind::Host;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr,
                 "uso: tarvix_rtcpeer DIR NAME OTHER offer|answer RELAY USER PASS [opciones]\n");
    return 2;
  }
  fs::path dir = argv[1];
  std::string name = argv[2], other = argv[3];
  bool offerer = std::string(argv[4]) == "offer";
  RelayCredentials ice{argv[5], argv[6], argv[7], 0};
  RelayPolicy policy;
  bool offer_direct = true;
  // Options start after the seven positional arguments. Unknown ones are ignored, and so is a
  // --relay with no value after it; a policy that doesn't parse ends with code 2.
  for (int i = 8; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--relay" && i + 1 < argc) {
      auto p = parse_relay_policy(argv[++i]);
      if (!p) return 2;
      policy = *p;
    } else if (a == "--sin-directa") {
      offer_direct = false;
    }
  }
  auto now = [] { return std::chrono::steady_clock::now(); };
  auto socket = UdpSocket::bind(*proto::SocketAddress::parse("0.0.0.0:0"));
  auto ip = probe_local_address();
  if (!socket || !ip) return 3;
  // The socket is bound to the wildcard address and port 0, so the address to announce is put
  // together from the probed IP and the port the system assigned.
  proto::SocketAddress local(*ip, socket->local_address()->port);
  auto [tx, rx] = make_channel<Message>();
  // Duplicated before the socket is moved into `paths`: the reader receives on the duplicate while
  // `paths` keeps the original. The reader and the relay links both feed `tx`, so the loop below
  // takes all network input from one queue.
  auto dup = socket->duplicate();
  auto paths = Paths::open_paths(std::move(*socket), local, ice, offer_direct, policy, now());
  spawn_udp_reader(
      std::move(*dup), tx, [](Datagram&& d) { return Message(std::move(d)); }, paths.stop_flag());
  paths.open_relay_links(
      tx, [](RelayInput&& in) { return Message(std::move(in)); }, now());

  rtc::Session session(offerer ? rtc::Session::Role::offerer : rtc::Session::Role::answerer, {},
                       now());
  bool described = false;
  // The channels are created before the offer so that its SDP already describes a data section.
  // The answerer creates none and learns the id of "files" from ChannelOpened.
  if (offerer) {
    session.create_channel("control", rtc::reliable_channel(false));
    session.create_channel("files", rtc::reliable_channel(true));
    write_file(dir / (name + ".sdp"), session.create_offer().to_text());
  }
  // How far each direction of the candidate exchange has got: entries of paths.candidates already
  // handed over, and lines of the other peer's file already read.
  std::size_t given = 0, taken_lines = 0;
  std::string cands_out;
  std::optional<rtc::ChannelId> files;
  bool sent = false, got = false, bad = false;
  std::optional<std::chrono::steady_clock::time_point> done_at;
  Instant deadline = now();
  auto give_up = now() + 25s;
  std::string error;

  for (;;) {
    auto t = now();
    if (t >= give_up || (done_at && t >= *done_at)) break;
    // Signalling through the folder.
    if (!described && fs::exists(dir / (other + ".sdp"))) {
      auto text = read_all(dir / (other + ".sdp"));
      // An answer that can't be parsed or accepted leaves `described` false, so the offerer reads
      // the file again on the next pass. The answerer instead exits with 4 on a bad offer, without
      // writing a result file.
      if (offerer) {
        auto a = rtc::parse_sdp(text, rtc::SessionDescription::Type::answer);
        if (a && session.accept_answer(*a, now())) described = true;
      } else {
        auto o = rtc::parse_sdp(text, rtc::SessionDescription::Type::offer);
        if (!o) return 4;
        auto a = session.accept_offer(*o, now());
        if (!a) return 4;
        write_file(dir / (name + ".sdp"), a->to_text());
        described = true;
      }
    }
    // Candidates can still appear while the loop runs, so each pass continues from `given`. Only
    // those the session accepts are published, and the file is rewritten whole with the earlier
    // lines first, because the reader counts lines.
    while (given < paths.candidates.size()) {
      auto c = to_rtc(paths.candidates[given++]);
      if (!c) continue;
      if (auto accepted = session.add_local_candidate(*c, now())) {
        cands_out += accepted->to_sdp() + "\n";
        write_file(dir / (name + ".cands"), cands_out);
      }
    }
    if (fs::exists(dir / (other + ".cands"))) {
      std::istringstream in(read_all(dir / (other + ".cands")));
      std::string line;
      std::size_t n = 0;
      while (std::getline(in, line)) {
        // Skips what earlier passes took. With taken_lines at 2 and three lines in the file, n is
        // 0 and 1 for the skipped ones and 2 for the new one, which raises taken_lines to 3. A
        // line that doesn't parse counts as taken too.
        if (n++ < taken_lines) continue;
        ++taken_lines;
        if (auto c = rtc::Candidate::parse(line)) {
          // The paths hear of the address before the session does, so they know it by the time the
          // session asks to transmit to it.
          paths.permit_remote_candidate({c->address, kind_of(c->type)}, now());
          session.add_remote_candidate(*c, now());
        }
      }
    }
    // The session's outputs.
    for (;;) {
      // Drained until the session answers with a Timeout, which means it has nothing more to hand
      // out for now and says when it must next be called. Anything that is neither Timeout nor
      // Transmit has to be an Event, or std::get throws.
      auto out = session.poll_output();
      if (auto* to = std::get_if<rtc::Timeout>(&out)) {
        deadline = to->at;
        break;
      }
      if (auto* d = std::get_if<rtc::Transmit>(&out)) {
        paths.send_transmit(d->source, d->destination, std::move(d->data), now());
        continue;
      }
      auto& ev = std::get<rtc::Event>(out);
      if (auto* o = std::get_if<rtc::ChannelOpened>(&ev); o && o->label == "files") files = o->id;
      if (auto* m = std::get_if<rtc::ChannelMessage>(&ev)) {
        if (files && m->id == *files) {
          got = true;
          // Compared with the pattern of the other peer's name. `got` stays set, while `bad`
          // reflects the latest message on "files".
          bad = m->data != message_of(other);
        }
      }
    }
    // A write the session doesn't take leaves `sent` false and is tried again on the next pass.
    if (files && !sent)
      sent = session.write(*files, message_of(name), true) == rtc::WriteResult::taken;
    // Finished once our message has left the session's buffer and the other one has arrived. The
    // loop then keeps running for 1.5 s, so the other peer can still get retransmissions and
    // acknowledgements from us.
    if (sent && got && !done_at && session.buffered_amount(*files) == 0) done_at = now() + 1500ms;

    // Sleeps until the earliest of the session's deadline, the paths' deadline and 20 ms after the
    // pass began. The 20 ms cap is what keeps the folder polled, as a new file there wakes
    // nothing.
    auto wake = std::min({deadline, paths.next_paths_deadline().value_or(t + 20ms), t + 20ms});
    if (auto m = rx.recv_until(wake)) {
      FeedResult r;
      // `paths` sees every input first and may consume it, in which case `r` keeps its default. A
      // direct datagram is fed with our local address; one from a relay already carries its own.
      if (auto* d = std::get_if<Datagram>(&*m)) {
        if (auto back = paths.receive_datagram(std::move(*d), now()))
          r = feed_datagram_to_rtc(session, paths.local_address, *back);
      } else if (auto relayed =
                     paths.handle_relay_input(std::move(std::get<RelayInput>(*m)), now())) {
        r = feed_datagram_to_rtc(session, *relayed);
      }
      // A failed feed doesn't stop the loop; the last error ends up in the result file.
      if (r.kind == FeedResult::Kind::Failed) error = r.error;
    }
    // Both timers are checked after every wait, whether or not a message came, so steady traffic
    // can't hold them back.
    if (auto d = paths.next_paths_deadline(); d && *d <= now()) paths.paths_on_timer(now());
    if (now() >= deadline) session.handle_timeout(now());
  }

  std::string out;
  // The selected path and the connected state are read before close() ends the session.
  if (auto p = session.selected_path()) {
    out += fmt::format("par {} {}\n", p->local, p->remote);
    out += fmt::format("tipo {}\n", paths.path_kind_name(p->local, p->remote));
  }
  out += fmt::format("conectado {}\n", session.connected() ? "si" : "no");
  out += fmt::format("recibido {}\n", got ? (bad ? "mal" : "bien") : "nada");
  if (!error.empty()) out += fmt::format("error {}\n", error);
  session.close();
  paths.close_relay_links(now());
  write_file(dir / (name + ".result"), out);
  return got && !bad ? 0 : 1;
}
