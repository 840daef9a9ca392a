// A small peer for the path tests: opens its network paths as the host and the viewer do,
// publishes its candidates in a folder, reads the other peer's, checks every pair with a tiny
// ping/pong of its own (standing in for ICE), and writes the selected pair, its kind and the
// path diagnostics. Run inside a network namespace.
//
//   tarvix_netpeer DIR NAME OTHER RELAY USER PASS [--relay P] [--sin-directa]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "core/channel.hpp"
#include "core/paths.hpp"
#include "core/udp.hpp"

using namespace tarvix::core;
using namespace std::chrono_literals;
using tarvix::proto::Bytes;
using tarvix::proto::IpAddress;
using tarvix::proto::SocketAddress;

namespace {

using Message = std::variant<Datagram, RelayInput>;

const char* kind_word(CandidateKind k) {
  switch (k) {
    case CandidateKind::Host:
      return "host";
    case CandidateKind::ServerReflexive:
      return "srflx";
    case CandidateKind::PeerReflexive:
      return "prflx";
    case CandidateKind::Relayed:
      return "relay";
  }
  return "?";
}

CandidateKind kind_of(const std::string& w) {
  if (w == "srflx") return CandidateKind::ServerReflexive;
  if (w == "relay") return CandidateKind::Relayed;
  return CandidateKind::Host;
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  auto tmp = p;
  tmp += ".tmp";
  std::ofstream(tmp) << text;
  std::filesystem::rename(tmp, p);
}

Bytes text_bytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "uso: tarvix_netpeer DIR NAME OTHER RELAY USER PASS [opciones]\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::string name = argv[2], other = argv[3];
  RelayCredentials ice{argv[4], argv[5], argv[6], 0};
  RelayPolicy policy;
  bool offer_direct = true;
  for (int i = 7; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--relay" && i + 1 < argc) {
      auto p = parse_relay_policy(argv[++i]);
      if (!p) {
        std::fprintf(stderr, "%s\n", p.error().c_str());
        return 2;
      }
      policy = *p;
    } else if (a == "--sin-directa") {
      offer_direct = false;
    }
  }

  auto socket = UdpSocket::bind(*SocketAddress::parse("0.0.0.0:0"));
  if (!socket) return 3;
  auto ip = probe_local_address();
  if (!ip) {
    std::fprintf(stderr, "este equipo no tiene red\n");
    return 3;
  }
  SocketAddress local(*ip, socket->local_address()->port);
  auto [tx, rx] = make_channel<Message>();
  auto now = [] { return std::chrono::steady_clock::now(); };
  auto dup = socket->duplicate();
  auto paths = Paths::open_paths(std::move(*socket), local, ice, offer_direct, policy, now());
  spawn_udp_reader(
      std::move(*dup), tx, [](Datagram&& d) { return Message(std::move(d)); }, paths.stop_flag());
  paths.open_relay_links(
      tx, [](RelayInput&& in) { return Message(std::move(in)); }, now());

  std::vector<std::pair<SocketAddress, CandidateKind>> remotes;
  std::set<std::pair<SocketAddress, SocketAddress>> valid;  // (local source, remote)
  std::optional<std::chrono::steady_clock::time_point> first_valid;
  std::size_t published = 0;  // candidates in our last published file

  // One received datagram for the stack: the ping/pong of this test.
  auto on_datagram = [&](const Bytes& data, const SocketAddress& source,
                         const SocketAddress& destination) {
    std::string text(data.begin(), data.end());
    if (text.starts_with("ping|")) {
      paths.send_transmit(destination, source, text_bytes("pong|" + text.substr(5)), now());
      // A source we did not know (behind address translation) is checked too, as ICE does with
      // peer-reflexive candidates.
      bool known = std::any_of(remotes.begin(), remotes.end(),
                               [&](const auto& r) { return r.first == source; });
      if (!known && !remotes.empty()) {
        remotes.emplace_back(source, CandidateKind::PeerReflexive);
        paths.permit_remote_candidate({source, CandidateKind::PeerReflexive}, now());
      }
    } else if (text.starts_with("pong|")) {
      std::istringstream in(text.substr(5));
      std::string from, to;
      std::getline(in, from, '|');
      std::getline(in, to, '|');
      auto f = SocketAddress::parse(from), t = SocketAddress::parse(to);
      if (f && t) {
        valid.insert({*f, *t});
        if (!first_valid) first_valid = now();
      }
    }
  };

  auto start = now();
  auto next_ping = start;
  auto give_up = start + 20s;
  for (;;) {
    auto t = now();
    if (t >= give_up) break;
    if (first_valid && t >= *first_valid + 700ms) break;
    auto deadline = std::min({paths.next_paths_deadline().value_or(t + 50ms), t + 50ms});
    if (auto m = rx.recv_until(deadline)) {
      if (auto* d = std::get_if<Datagram>(&*m)) {
        if (auto back = paths.receive_datagram(std::move(*d), now())) {
          on_datagram(back->data, back->from, paths.local_address);
        }
      } else if (auto got = paths.handle_relay_input(std::move(std::get<RelayInput>(*m)), now())) {
        on_datagram(got->data, got->source, got->destination);
      }
    }
    if (auto d = paths.next_paths_deadline(); d && *d <= now()) paths.paths_on_timer(now());
    // Gather for 1.5 s, then publish the candidates, and again whenever a late one (a relay
    // that answers slowly on a busy machine) joins them.
    if (now() >= start + 1500ms && paths.candidates.size() != published) {
      std::string out;
      for (const auto& c : paths.candidates) {
        out += fmt::format("{} {}\n", kind_word(c.kind), c.address);
      }
      write_file(dir / (name + ".cands"), out);
      published = paths.candidates.size();
    }
    if (published > 0 && std::filesystem::exists(dir / (other + ".cands"))) {
      std::ifstream in(dir / (other + ".cands"));
      std::string kind, address;
      while (in >> kind >> address) {
        auto a = SocketAddress::parse(address);
        if (!a) continue;
        bool known = std::any_of(remotes.begin(), remotes.end(),
                                 [&](const auto& r) { return r.first == *a; });
        if (known) continue;
        remotes.emplace_back(*a, kind_of(kind));
        paths.permit_remote_candidate({*a, kind_of(kind)}, now());
      }
    }
    if (!remotes.empty() && now() >= next_ping) {
      next_ping = now() + 100ms;
      std::vector<SocketAddress> sources;
      for (const auto& c : paths.candidates) {
        SocketAddress s = c.kind == CandidateKind::Relayed ? c.address : paths.local_address;
        if (std::find(sources.begin(), sources.end(), s) == sources.end()) sources.push_back(s);
      }
      for (const auto& s : sources) {
        for (const auto& [r, kind] : remotes) {
          if (s.ip.family != r.ip.family) continue;
          paths.send_transmit(s, r, text_bytes(fmt::format("ping|{}|{}", s, r)), now());
        }
      }
    }
  }

  // The best pair: direct before relayed on our side, then by the remote candidate's kind.
  auto rank = [&](const std::pair<SocketAddress, SocketAddress>& p) {
    int r = paths.is_relayed_path(p.first, p.first) ? 10 : 0;
    for (const auto& [a, k] : remotes) {
      if (a == p.second) r += static_cast<int>(k);
    }
    return r;
  };
  std::string out;
  if (!valid.empty()) {
    auto best = *std::min_element(valid.begin(), valid.end(),
                                  [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    out += fmt::format("par {} {}\n", best.first, best.second);
    out += fmt::format("tipo {}\n", paths.path_kind_name(best.first, best.second));
    out += fmt::format("texto {}\n", paths.describe_selected_path(best.first, best.second));
  }
  for (const auto& line : paths.describe_paths()) out += fmt::format("linea {}\n", line);
  for (const auto& c : paths.candidates) {
    out += fmt::format("candidato {} {}\n", kind_word(c.kind), c.address);
  }
  paths.close_relay_links(now());
  std::this_thread::sleep_for(200ms);  // the releases leave, the TLS one too
  write_file(dir / (name + ".result"), out);
  return valid.empty() ? 1 : 0;
}
