/*
 * Writes a session description as SDP text and reads SDP text back into one, with small helpers
 * for names and directions. The writer has one transport for the whole session, so it repeats the
 * same credentials, fingerprint and setup in each section that is not rejected. The reader works
 * in two passes: it goes line by line, collecting credentials and candidates per section, and
 * after the last line it settles which data sections are usable and whose credentials the session
 * takes. Nothing is kept between calls, and reading failures come back as text.
 */
#include "rtc/sdp.hpp"

#include <fmt/format.h>

#include <charconv>

namespace tarvix::rtc {
namespace {

// The result is a view into the caller's text. The casts matter because std::isspace is undefined
// for negative char values, which bytes above 127 can be.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The views point into `text`, which must outlive them. Blank lines vanish, so "v=0\r\n\r\ns=-"
// gives "v=0" and "s=-".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // At i == size the line is empty and i moves to size + 1, which ends the loop; a last line
  // without a line break is still taken.
  while (i <= text.size()) {
    auto j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    auto line = text.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.empty()) out.push_back(line);
    i = j + 1;
  }
  return out;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    auto j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    // After trailing spaces i is already at the end and j equals it, so no empty word comes out.
    // Only the space separates; a tab stays inside its word.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole text must be the number and must fit T: "96x", " 96" and an empty text give none, and
// so does "70000" for a std::uint16_t.
template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The pointer goes into m.codecs and holds only until that vector changes. With a payload type
// listed twice, the first entry gets the attributes.
Codec* codec_of(MediaSection& m, int pt) {
  for (auto& c : m.codecs)
    if (c.payload_type == pt) return &c;
  return nullptr;
}

}  // namespace

std::string_view media_kind_name(MediaKind kind) {
  switch (kind) {
    case MediaKind::audio:
      return "audio";
    case MediaKind::video:
      return "video";
    case MediaKind::application:
      return "application";
  }
  return "application";
}

std::string_view direction_name(Direction d) {
  switch (d) {
    case Direction::sendrecv:
      return "sendrecv";
    case Direction::sendonly:
      return "sendonly";
    case Direction::recvonly:
      return "recvonly";
    case Direction::inactive:
      return "inactive";
  }
  return "inactive";
}

// Each direction is seen from its own side: sendonly against recvonly flows, sendonly against
// sendonly does not, and inactive on either side stops both ways.
bool media_flows(Direction local, Direction remote) {
  auto sends = [](Direction d) { return d == Direction::sendrecv || d == Direction::sendonly; };
  auto receives = [](Direction d) { return d == Direction::sendrecv || d == Direction::recvonly; };
  return (sends(local) && receives(remote)) || (receives(local) && sends(remote));
}

// The check on `rejected` also keeps out media of unknown kinds, which parse_sdp stores as
// rejected application sections.
const MediaSection* SessionDescription::data_section() const {
  for (auto& m : media)
    if (m.kind == MediaKind::application && !m.rejected) return &m;
  return nullptr;
}

// Session lines must all come before the first m-line, since an attribute after an m-line belongs
// to that section.
std::string SessionDescription::to_text() const {
  std::string s;
  auto line = [&](std::string_view l) {
    s += l;
    s += "\r\n";
  };
  line("v=0");
  line(fmt::format("o=- {} 2 IN IP4 127.0.0.1", session_id));
  line("s=-");
  line("t=0 0");
  // Rejected sections stay out of the group: mids 0, 1 and 2 with 1 rejected give "a=group:BUNDLE
  // 0 2".
  std::string bundle = "a=group:BUNDLE";
  for (auto& m : media)
    if (!m.rejected) bundle += " " + m.mid;
  line(bundle);
  line("a=msid-semantic: WMS *");
  if (ice_lite) line("a=ice-lite");
  for (auto& m : media) {
    std::string fmts;
    if (m.kind == MediaKind::application) {
      fmts = m.sctpmap ? fmt::format("{}", m.sctp_port) : "webrtc-datachannel";
    } else if (!m.codecs.empty()) {
      for (auto& c : m.codecs) fmts += fmt::format("{}{}", fmts.empty() ? "" : " ", c.payload_type);
    } else {
      // Without codecs the formats go out as they were read, so a section refused by accept_offer,
      // which clears its codecs, repeats the offer's list.
      for (auto& f : m.formats) fmts += (fmts.empty() ? "" : " ") + f;
    }
    // Port 0 is what marks a rejected section. The others carry 9 as a placeholder, because the
    // real addresses travel in the candidates.
    line(fmt::format("m={} {} {} {}", media_kind_name(m.kind), m.rejected ? 0 : 9, m.protocol,
                     fmts));
    line("c=IN IP4 0.0.0.0");
    // A rejected section keeps its m-line and mid, so that the sections of an answer still match
    // the offer's by position; transport lines would mean nothing on it.
    if (m.rejected) {
      line("a=mid:" + m.mid);
      continue;
    }
    if (m.kind != MediaKind::application) line("a=rtcp:9 IN IP4 0.0.0.0");
    line("a=ice-ufrag:" + ice_ufrag);
    line("a=ice-pwd:" + ice_pwd);
    line("a=ice-options:trickle");
    line("a=fingerprint:" + fingerprint);
    line("a=setup:" + setup);
    line("a=mid:" + m.mid);
    if (m.kind == MediaKind::application) {
      if (m.sctpmap)
        line(fmt::format("a=sctpmap:{} webrtc-datachannel {}", m.sctp_port, kDataChannelStreams));
      else
        line(fmt::format("a=sctp-port:{}", m.sctp_port));
      line(fmt::format("a=max-message-size:{}", m.max_message_size));
      continue;
    }
    if (m.ssrc && (m.direction == Direction::sendonly || m.direction == Direction::sendrecv))
      line(fmt::format("a=msid:tarvix {}", m.kind == MediaKind::video ? "video" : "audio"));
    line(fmt::format("a={}", direction_name(m.direction)));
    line("a=rtcp-mux");
    if (m.kind == MediaKind::video) line("a=rtcp-rsize");
    for (auto& c : m.codecs) {
      // Two channels give "opus/48000/2"; a count of 0 leaves the last part out, as in
      // "VP9/90000".
      if (c.channels)
        line(fmt::format("a=rtpmap:{} {}/{}/{}", c.payload_type, c.name, c.clock_rate, c.channels));
      else
        line(fmt::format("a=rtpmap:{} {}/{}", c.payload_type, c.name, c.clock_rate));
      for (auto& fb : c.feedback) line(fmt::format("a=rtcp-fb:{} {}", c.payload_type, fb));
      if (!c.fmtp.empty()) line(fmt::format("a=fmtp:{} {}", c.payload_type, c.fmtp));
    }
    if (m.ssrc && (m.direction == Direction::sendonly || m.direction == Direction::sendrecv))
      line(fmt::format("a=ssrc:{} cname:{}", *m.ssrc, m.cname));
  }
  // These follow the last section and so read as its own. That is enough for the bundled
  // transport, as the sections that are not rejected carry the same credentials.
  for (auto& c : candidates) line("a=" + c.to_sdp());
  return s;
}

// Lines other than m= and a= only need the "x=" shape and are otherwise passed over; session_id
// stays 0 because o= is not read. An error returns no partial description.
std::expected<SessionDescription, std::string> parse_sdp(std::string_view text,
                                                         SessionDescription::Type type) {
  SessionDescription d;
  d.type = type;
  auto ls = lines_of(text);
  if (ls.empty() || ls.front() != "v=0") return std::unexpected("falta la línea v=0");
  // Null while the session level is being read, which tells session attributes from section ones.
  MediaSection* m = nullptr;
  // ICE credentials and candidates of the session level (index 0) and of each section.
  struct Transport {
    std::string ufrag, pwd;
    std::vector<Candidate> candidates;
    bool sctpmap = false;  // a=sctpmap for data channels on the m-line's port
  };
  // Grows by one with each m-line, so that transports[i + 1] belongs to media[i]; the loops after
  // the reading rely on this.
  std::vector<Transport> transports(1);
  std::string bundle_tag;
  std::optional<std::string> fp;
  for (auto l : ls) {
    if (l.size() < 2 || l[1] != '=')
      return std::unexpected(fmt::format("línea no válida: {}", l.substr(0, 40)));
    char k = l[0];
    auto v = l.substr(2);
    if (k == 'm') {
      auto w = words(v);
      if (w.size() < 3) return std::unexpected("línea m= incompleta");
      MediaSection sec;
      if (w[0] == "audio")
        sec.kind = MediaKind::audio;
      else if (w[0] == "video")
        sec.kind = MediaKind::video;
      else if (w[0] == "application")
        sec.kind = MediaKind::application;
      else
        sec.rejected = true, sec.kind = MediaKind::application;
      // A port count after a slash is cut off: "9/2" reads as 9.
      auto port = number<std::uint32_t>(w[1].substr(0, w[1].find('/')));
      if (!port) return std::unexpected("puerto de m= no válido");
      if (*port == 0) sec.rejected = true;
      sec.protocol = std::string(w[2]);
      // Each numeric format starts a codec with nothing but its payload type, and later attributes
      // fill it. One that never gets an rtpmap keeps an empty name, which accept_offer matches
      // with nothing.
      for (std::size_t i = 3; i < w.size(); ++i) {
        sec.formats.emplace_back(w[i]);
        if (sec.kind != MediaKind::application) {
          auto pt = number<int>(w[i]);
          if (pt) sec.codecs.push_back(Codec{*pt, {}, 0, 0, {}, {}});
        }
      }
      if (sec.kind == MediaKind::application && sec.protocol.find("SCTP") == std::string::npos)
        sec.rejected = true;
      if (sec.kind == MediaKind::application && !sec.formats.empty()) {
        // The older form names the SCTP port as its format; it must then say what runs on
        // it with a=sctpmap, or the section is not one we can take.
        if (auto sctp = number<std::uint16_t>(sec.formats.front())) {
          sec.sctpmap = true;
          sec.sctp_port = *sctp;
        }
      }
      d.media.push_back(std::move(sec));
      // Taken again after each push, because growing the vector moves the sections and leaves
      // older pointers dangling.
      m = &d.media.back();
      transports.emplace_back();
      continue;
    }
    if (k != 'a') continue;
    auto colon = v.find(':');
    auto name = v.substr(0, colon);
    auto val = colon == std::string_view::npos ? std::string_view{} : v.substr(colon + 1);
    Transport& transport = transports.back();
    // The first value at each level wins; a repeated line does not replace it.
    if (name == "ice-ufrag") {
      if (transport.ufrag.empty()) transport.ufrag = std::string(val);
    } else if (name == "ice-pwd") {
      if (transport.pwd.empty()) transport.pwd = std::string(val);
    } else if (name == "ice-lite") {
      d.ice_lite = true;
    } else if (name == "group" && !m) {
      // The group counts only before the first section, and its first mid names the section whose
      // transport is used.
      auto w = words(val);
      if (w.size() >= 2 && w[0] == "BUNDLE" && bundle_tag.empty()) bundle_tag = std::string(w[1]);
    } else if (name == "fingerprint") {
      // Lines with other hash functions may come too (RFC 8122 §5); the certificate is
      // checked against the SHA-256 one, which must be there and agree wherever it is given.
      auto f = parse_fingerprint(val);
      if (!f) return std::unexpected("huella DTLS mal formada");
      if (f->starts_with("sha-256 ")) {
        if (fp && *fp != *f) return std::unexpected("huellas DTLS distintas");
        fp = f;
      }
    } else if (name == "setup") {
      // The first value wins, from whichever level it comes. A missing one is no error here;
      // accept_offer and accept_answer refuse the empty text.
      if (d.setup.empty()) d.setup = std::string(val);
    } else if (name == "candidate") {
      auto c = Candidate::parse(v);
      if (c) transport.candidates.push_back(*c);  // an unreadable one is skipped, as in trickle
    } else if (m) {
      if (name == "mid")
        m->mid = std::string(val);
      else if (name == "sendrecv")
        m->direction = Direction::sendrecv;
      else if (name == "sendonly")
        m->direction = Direction::sendonly;
      else if (name == "recvonly")
        m->direction = Direction::recvonly;
      else if (name == "inactive")
        m->direction = Direction::inactive;
      else if (name == "sctp-port") {
        if (auto p = number<std::uint16_t>(val)) m->sctp_port = *p;
      } else if (name == "sctpmap") {
        // "a=sctpmap:5000 webrtc-datachannel 1024": only data channels on the m-line's port.
        auto w = words(val);
        if (w.size() >= 2 && number<std::uint16_t>(w[0]) == m->sctp_port &&
            w[1] == "webrtc-datachannel")
          transport.sctpmap = true;
      } else if (name == "max-message-size") {
        // Zero announces no limit, so it becomes the largest size and later comparisons need no
        // special case.
        if (auto p = number<std::uint64_t>(val))
          m->max_message_size = *p == 0 ? SIZE_MAX : static_cast<std::size_t>(*p);
      } else if (name == "rtpmap" || name == "fmtp" || name == "rtcp-fb") {
        auto sp = val.find(' ');
        auto pt = number<int>(val.substr(0, sp));
        auto rest = sp == std::string_view::npos ? std::string_view{} : trim(val.substr(sp + 1));
        Codec* c = pt ? codec_of(*m, *pt) : nullptr;
        if (!c) continue;
        // "opus/48000/2" splits into the name, 48000 and 2. Without a second slash channels stays
        // 0, and an unreadable number becomes 0 instead of failing the parse.
        if (name == "rtpmap") {
          auto parts = rest;
          auto s1 = parts.find('/');
          c->name = std::string(parts.substr(0, s1));
          if (s1 != std::string_view::npos) {
            auto tail = parts.substr(s1 + 1);
            auto s2 = tail.find('/');
            c->clock_rate = number<int>(tail.substr(0, s2)).value_or(0);
            if (s2 != std::string_view::npos)
              c->channels = number<int>(tail.substr(s2 + 1)).value_or(0);
          }
        } else if (name == "fmtp") {
          c->fmtp = std::string(rest);
        } else {
          c->feedback.emplace_back(rest);
        }
      }
    }
  }
  if (d.media.empty()) return std::unexpected("no hay ninguna sección de medios");
  for (auto& sec : d.media)
    if (sec.mid.empty()) return std::unexpected("sección de medios sin a=mid");
  // This has to wait for the last line: only then is it known that a section in the older form had
  // no a=sctpmap.
  for (std::size_t i = 0; i < d.media.size(); ++i) {
    auto& sec = d.media[i];
    if (sec.kind == MediaKind::application && sec.sctpmap && !transports[i + 1].sctpmap)
      sec.rejected = true;
    // A section without credentials of its own has the session level's (RFC 8839 §5.4).
    auto& t = transports[i + 1];
    if (t.ufrag.empty()) t.ufrag = transports[0].ufrag;
    if (t.pwd.empty()) t.pwd = transports[0].pwd;
  }
  // Under BUNDLE the transport is the tagged section's (RFC 8843 §7): its credentials, and
  // candidates only where the credentials are the same (a section with credentials of its
  // own gathered for a transport that bundling leaves unused).
  const Transport* chosen = nullptr;
  // A tagged section that was rejected is not chosen, which leaves the choice to the next loop.
  for (std::size_t i = 0; i < d.media.size() && !bundle_tag.empty(); ++i)
    if (d.media[i].mid == bundle_tag && !d.media[i].rejected) chosen = &transports[i + 1];
  for (std::size_t i = 1; i < transports.size() && !chosen; ++i)
    if (!transports[i].ufrag.empty() || !transports[i].pwd.empty()) chosen = &transports[i];
  // Session credentials were copied into the sections above, so this is reached only when there
  // are none anywhere, and the check for missing ones below then fails.
  if (!chosen) chosen = &transports[0];
  d.ice_ufrag = chosen->ufrag;
  d.ice_pwd = chosen->pwd;
  // With "abc" chosen, sections under "abc" add their candidates and one under "xyz" does not.
  // Session-level candidates listed without credentials are taken too.
  for (auto& t : transports)
    if ((t.ufrag.empty() && t.pwd.empty()) || (t.ufrag == d.ice_ufrag && t.pwd == d.ice_pwd))
      d.candidates.insert(d.candidates.end(), t.candidates.begin(), t.candidates.end());
  if (d.ice_ufrag.empty() || d.ice_pwd.empty())
    return std::unexpected("faltan las credenciales ICE");
  if (!fp) return std::unexpected("falta la huella DTLS SHA-256");
  d.fingerprint = *fp;
  return d;
}

}  // namespace tarvix::rtc
