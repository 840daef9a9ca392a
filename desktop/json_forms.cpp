#include "desktop/json_forms.hpp"

#include <fstream>
#include <initializer_list>
#include <limits>
#include <sstream>

#include "core/log.hpp"

namespace tarvix::desktop {

namespace he = core::host::host_event;
namespace hc = core::host::host_command;
namespace un = update_news;
using proto::json::Member;

namespace {

std::unexpected<std::string> fail(std::string_view what) {
  return std::unexpected(std::string(what));
}

// --- building --------------------------------------------------------------------------------

Value text(std::string s) {
  return Value::from_string(std::move(s));
}
Value opt_text(const std::optional<std::string>& s) {
  return s ? text(*s) : Value::null_value();
}
Value unit_variant(std::string_view name) {
  return text(std::string(name));
}
Value variant(std::string_view name, Value body) {
  return Value::object_of({Member{std::string(name), std::move(body)}});
}

// --- reading ---------------------------------------------------------------------------------

// The members a record defines, in the order of `keys`; nullptr where missing. Unknown keys
// are skipped however often they come; a defined key given twice fails.
template <std::size_t N>
std::expected<std::array<const Value*, N>, std::string> pick(
    const Value& v, const std::array<std::string_view, N>& keys) {
  if (!v.is_object()) return fail("se esperaba un objeto");
  std::array<const Value*, N> found{};
  for (const auto& m : v.members) {
    for (std::size_t k = 0; k < N; ++k) {
      if (m.key != keys[k]) continue;
      if (found[k]) return fail("miembro repetido: " + m.key);
      found[k] = &m.value;
    }
  }
  return found;
}

Read get(const Value* p, std::uint64_t& out) {
  if (!p) return fail("falta un miembro");
  if (p->kind != Value::Kind::unsigned_integer) return fail("se esperaba un entero sin signo");
  out = p->u;
  return {};
}
Read get(const Value* p, std::uint32_t& out) {
  std::uint64_t wide = 0;
  if (auto r = get(p, wide); !r) return r;
  if (wide > std::numeric_limits<std::uint32_t>::max()) return fail("entero fuera de rango");
  out = static_cast<std::uint32_t>(wide);
  return {};
}
Read get(const Value* p, std::string& out) {
  if (!p) return fail("falta un miembro");
  if (!p->is_string()) return fail("se esperaba un texto");
  out = p->text;
  return {};
}
Read get(const Value* p, bool& out) {
  if (!p) return fail("falta un miembro");
  if (p->kind != Value::Kind::boolean) return fail("se esperaba true o false");
  out = p->boolean;
  return {};
}
Read get(const Value* p, std::optional<std::string>& out) {
  out.reset();
  if (!p || p->is_null()) return {};
  std::string s;
  if (auto r = get(p, s); !r) return r;
  out = std::move(s);
  return {};
}
// A member with a default: missing keeps `out` as it is.
template <class T>
Read get_or_keep(const Value* p, T& out) {
  return p ? get(p, out) : Read{};
}

// Every read in order; the first failure stops.
Read all(std::initializer_list<Read> reads) {
  for (const auto& r : reads)
    if (!r) return r;
  return {};
}

// The variant's name and its body (nullptr for a bare name).
struct Tagged {
  std::string_view name;
  const Value* body = nullptr;
};
std::expected<Tagged, std::string> tagged(const Value& v) {
  if (v.is_string()) return Tagged{v.text, nullptr};
  if (v.is_object() && v.members.size() == 1) return Tagged{v.members[0].key, &v.members[0].value};
  return fail("se esperaba una variante");
}
// A variant without members: its bare name, or (tolerated) a one-member object holding null.
Read unit(const Tagged& t) {
  if (t.body && !t.body->is_null()) return fail("la variante no lleva miembros");
  return {};
}
// A variant with members must come as an object.
Read body(const Tagged& t) {
  if (!t.body) return fail("la variante lleva miembros");
  return {};
}

template <class T>
Read read_list(const Value& v, std::vector<T>& out) {
  if (!v.is_array()) return fail("se esperaba una lista");
  out.clear();
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    T one{};
    if (auto r = read_value(item, one); !r) return r;
    out.push_back(std::move(one));
  }
  return {};
}
template <class T>
Value list_value(const std::vector<T>& list) {
  std::vector<Value> items;
  items.reserve(list.size());
  for (const auto& one : list) items.push_back(to_value(one));
  return Value::array_of(std::move(items));
}

// --- pretty writing --------------------------------------------------------------------------

void indent(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void write_pretty(std::string& out, const Value& v, int level) {
  if (v.is_array() && !v.items.empty()) {
    out.push_back('[');
    for (std::size_t k = 0; k < v.items.size(); ++k) {
      if (k) out.push_back(',');
      indent(out, level + 1);
      write_pretty(out, v.items[k], level + 1);
    }
    indent(out, level);
    out.push_back(']');
  } else if (v.is_object() && !v.members.empty()) {
    out.push_back('{');
    for (std::size_t k = 0; k < v.members.size(); ++k) {
      if (k) out.push_back(',');
      indent(out, level + 1);
      proto::json::write_string(out, v.members[k].key);
      out += ": ";
      write_pretty(out, v.members[k].value, level + 1);
    }
    indent(out, level);
    out.push_back('}');
  } else {
    proto::json::write_value(out, v);
  }
}

}  // namespace

std::string pretty_text(const Value& v) {
  std::string out;
  write_pretty(out, v, 0);
  return out;
}

// --- Guest, Enrolment ----------------------------------------------------------------------

Value to_value(const core::host::Guest& g) {
  return Value::object_of({{"leg", Value::from_unsigned(g.leg)},
                           {"uid", Value::from_unsigned(g.uid)},
                           {"name", text(g.name)},
                           {"org", text(g.org)},
                           {"vdev", Value::from_unsigned(g.vdev)},
                           {"recording", Value::from_bool(g.recording)},
                           {"sound", Value::from_bool(g.sound)}});
}
Read read_value(const Value& v, core::host::Guest& g) {
  auto f = pick<7>(v, {"leg", "uid", "name", "org", "vdev", "recording", "sound"});
  if (!f) return std::unexpected(f.error());
  auto& m = *f;
  g = {};
  return all({get(m[0], g.leg), get(m[1], g.uid), get(m[2], g.name), get(m[3], g.org),
              get(m[4], g.vdev), get_or_keep(m[5], g.recording), get_or_keep(m[6], g.sound)});
}

Value to_value(const core::Enrolment& e) {
  return Value::object_of({{"org_id", Value::from_unsigned(e.org_id)},
                           {"org_name", text(e.org_name)},
                           {"group", text(e.group)},
                           {"since", Value::from_unsigned(e.since)}});
}
Read read_value(const Value& v, core::Enrolment& e) {
  auto f = pick<4>(v, {"org_id", "org_name", "group", "since"});
  if (!f) return std::unexpected(f.error());
  auto& m = *f;
  e = {};
  return all({get(m[0], e.org_id), get(m[1], e.org_name), get_or_keep(m[2], e.group),
              get_or_keep(m[3], e.since)});
}

// --- UpdateNews --------------------------------------------------------------------------------

Value to_value(const UpdateNews& n) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, un::Checking>) {
          return unit_variant("Checking");
        } else if constexpr (std::is_same_v<T, un::UpToDate>) {
          return variant("UpToDate", Value::object_of({{"version", text(x.version)},
                                                       {"channel", text(x.channel)}}));
        } else if constexpr (std::is_same_v<T, un::Downloading>) {
          return variant("Downloading", Value::object_of({{"version", text(x.version)}}));
        } else if constexpr (std::is_same_v<T, un::Ready>) {
          return variant("Ready", Value::object_of({{"version", text(x.version)}}));
        } else {
          return variant("Failed", Value::object_of({{"why", text(x.why)}}));
        }
      },
      n);
}
Read read_value(const Value& v, UpdateNews& out) {
  auto t = tagged(v);
  if (!t) return std::unexpected(t.error());
  if (t->name == "Checking") {
    out = un::Checking{};
    return unit(*t);
  }
  if (auto r = body(*t); !r) return r;
  const Value& b = *t->body;
  if (t->name == "UpToDate") {
    auto f = pick<2>(b, {"version", "channel"});
    if (!f) return std::unexpected(f.error());
    un::UpToDate x;
    if (auto r = all({get((*f)[0], x.version), get((*f)[1], x.channel)}); !r) return r;
    out = std::move(x);
    return {};
  }
  if (t->name == "Downloading" || t->name == "Ready" || t->name == "Failed") {
    const bool failed = t->name == "Failed";
    auto f = pick<1>(b, {failed ? "why" : "version"});
    if (!f) return std::unexpected(f.error());
    std::string s;
    if (auto r = get((*f)[0], s); !r) return r;
    if (failed)
      out = un::Failed{std::move(s)};
    else if (t->name == "Ready")
      out = un::Ready{std::move(s)};
    else
      out = un::Downloading{std::move(s)};
    return {};
  }
  return fail("variante desconocida");
}

// --- HostEvent ---------------------------------------------------------------------------------

namespace {
// The host keeps the updater's news as its compact text; news that does not read as one is
// carried as a failure with that text, so writing never fails.
UpdateNews news_of(const std::string& held) {
  auto news = from_json<UpdateNews>(held);
  return news ? *news : UpdateNews{un::Failed{held}};
}
}  // namespace

Value to_value(const core::host::HostEvent& e) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, he::Online>) {
          return variant("Online", Value::object_of({{"id", Value::from_unsigned(x.id)},
                                                     {"latest_version", text(x.latest_version)},
                                                     {"min_version", text(x.min_version)},
                                                     {"download_url", text(x.download_url)}}));
        } else if constexpr (std::is_same_v<T, he::Offline>) {
          return variant("Offline", Value::object_of({{"code", text(x.code)},
                                                      {"why", text(x.why)},
                                                      {"fatal", Value::from_bool(x.fatal)}}));
        } else if constexpr (std::is_same_v<T, he::Prompt>) {
          return variant("Prompt",
                         Value::object_of({{"guest", to_value(x.guest)},
                                           {"seconds", Value::from_unsigned(x.seconds)}}));
        } else if constexpr (std::is_same_v<T, he::PromptClosed>) {
          return variant("PromptClosed", Value::object_of({{"leg", Value::from_unsigned(x.leg)}}));
        } else if constexpr (std::is_same_v<T, he::Guests>) {
          return variant("Guests", list_value(x.guests));
        } else if constexpr (std::is_same_v<T, he::Update>) {
          return variant("Update", Value::object_of({{"channel", text(x.channel)},
                                                     {"manifest", opt_text(x.manifest)},
                                                     {"path", opt_text(x.path)}}));
        } else if constexpr (std::is_same_v<T, he::Updates>) {
          return variant("Updates", to_value(news_of(x.news)));
        } else {
          return variant("Enrolment",
                         Value::object_of({{"enrolled", x.enrolled ? to_value(*x.enrolled)
                                                                   : Value::null_value()},
                                           {"refused", opt_text(x.refused)}}));
        }
      },
      e);
}

Read read_value(const Value& v, core::host::HostEvent& out) {
  auto t = tagged(v);
  if (!t) return std::unexpected(t.error());
  if (auto r = body(*t); !r) return r;  // no event is without members
  const Value& b = *t->body;
  const auto name = t->name;
  if (name == "Online") {
    auto f = pick<4>(b, {"id", "latest_version", "min_version", "download_url"});
    if (!f) return std::unexpected(f.error());
    he::Online x;
    auto& m = *f;
    if (auto r = all({get(m[0], x.id), get(m[1], x.latest_version), get(m[2], x.min_version),
                      get(m[3], x.download_url)});
        !r)
      return r;
    out = std::move(x);
  } else if (name == "Offline") {
    auto f = pick<3>(b, {"code", "why", "fatal"});
    if (!f) return std::unexpected(f.error());
    he::Offline x;
    auto& m = *f;
    if (auto r = all({get(m[0], x.code), get(m[1], x.why), get(m[2], x.fatal)}); !r) return r;
    out = std::move(x);
  } else if (name == "Prompt") {
    auto f = pick<2>(b, {"guest", "seconds"});
    if (!f) return std::unexpected(f.error());
    he::Prompt x;
    auto& m = *f;
    if (!m[0]) return fail("falta un miembro");
    if (auto r = all({read_value(*m[0], x.guest), get(m[1], x.seconds)}); !r) return r;
    out = std::move(x);
  } else if (name == "PromptClosed") {
    auto f = pick<1>(b, {"leg"});
    if (!f) return std::unexpected(f.error());
    he::PromptClosed x;
    if (auto r = get((*f)[0], x.leg); !r) return r;
    out = x;
  } else if (name == "Guests") {
    he::Guests x;
    if (auto r = read_list(b, x.guests); !r) return r;
    out = std::move(x);
  } else if (name == "Update") {
    auto f = pick<3>(b, {"channel", "manifest", "path"});
    if (!f) return std::unexpected(f.error());
    he::Update x;
    auto& m = *f;
    if (auto r = all({get(m[0], x.channel), get(m[1], x.manifest), get(m[2], x.path)}); !r)
      return r;
    out = std::move(x);
  } else if (name == "Updates") {
    UpdateNews news;
    if (auto r = read_value(b, news); !r) return r;
    out = he::Updates{to_compact_json(news)};
  } else if (name == "Enrolment") {
    auto f = pick<2>(b, {"enrolled", "refused"});
    if (!f) return std::unexpected(f.error());
    he::Enrolment x;
    auto& m = *f;
    if (m[0] && !m[0]->is_null()) {
      core::Enrolment e;
      if (auto r = read_value(*m[0], e); !r) return r;
      x.enrolled = std::move(e);
    }
    if (auto r = get(m[1], x.refused); !r) return r;
    out = std::move(x);
  } else {
    return fail("variante desconocida");
  }
  return {};
}

// --- HostCommand -------------------------------------------------------------------------------

Value to_value(const core::host::HostCommand& c) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, hc::Answer>) {
          return variant("Answer", Value::object_of({{"leg", Value::from_unsigned(x.leg)},
                                                     {"accept", Value::from_bool(x.accept)}}));
        } else if constexpr (std::is_same_v<T, hc::Kick>) {
          return variant("Kick", Value::object_of({{"leg", Value::from_unsigned(x.leg)}}));
        } else if constexpr (std::is_same_v<T, hc::KickAll>) {
          return unit_variant("KickAll");
        } else if constexpr (std::is_same_v<T, hc::Stop>) {
          return unit_variant("Stop");
        } else if constexpr (std::is_same_v<T, hc::CheckUpdate>) {
          return variant("CheckUpdate", Value::object_of({{"arch", text(x.arch)}}));
        } else {
          return variant("RolledBack", Value::object_of({{"version", text(x.version)},
                                                         {"reason", text(x.reason)}}));
        }
      },
      c);
}

Read read_value(const Value& v, core::host::HostCommand& out) {
  auto t = tagged(v);
  if (!t) return std::unexpected(t.error());
  const auto name = t->name;
  if (name == "KickAll" || name == "Stop") {
    if (name == "KickAll")
      out = hc::KickAll{};
    else
      out = hc::Stop{};
    return unit(*t);
  }
  if (auto r = body(*t); !r) return r;
  const Value& b = *t->body;
  if (name == "Answer") {
    auto f = pick<2>(b, {"leg", "accept"});
    if (!f) return std::unexpected(f.error());
    hc::Answer x;
    if (auto r = all({get((*f)[0], x.leg), get((*f)[1], x.accept)}); !r) return r;
    out = x;
  } else if (name == "Kick") {
    auto f = pick<1>(b, {"leg"});
    if (!f) return std::unexpected(f.error());
    hc::Kick x;
    if (auto r = get((*f)[0], x.leg); !r) return r;
    out = x;
  } else if (name == "CheckUpdate") {
    auto f = pick<1>(b, {"arch"});
    if (!f) return std::unexpected(f.error());
    hc::CheckUpdate x;
    if (auto r = get((*f)[0], x.arch); !r) return r;
    out = std::move(x);
  } else if (name == "RolledBack") {
    auto f = pick<2>(b, {"version", "reason"});
    if (!f) return std::unexpected(f.error());
    hc::RolledBack x;
    if (auto r = all({get((*f)[0], x.version), get((*f)[1], x.reason)}); !r) return r;
    out = std::move(x);
  } else {
    return fail("variante desconocida");
  }
  return {};
}

std::string serialize_host_event(const core::host::HostEvent& e) {
  return to_compact_json(e);
}
std::expected<core::host::HostEvent, std::string> deserialize_host_event(std::string_view line) {
  return from_json<core::host::HostEvent>(line);
}
std::string serialize_host_command(const core::host::HostCommand& c) {
  return to_compact_json(c);
}
std::expected<core::host::HostCommand, std::string> deserialize_host_command(
    std::string_view line) {
  return from_json<core::host::HostCommand>(line);
}

// --- State files -------------------------------------------------------------------------------

Value to_value(const Settings& s) {
  std::vector<Member> members;
  if (s.language) members.push_back({"language", text(*s.language)});
  if (s.look) members.push_back({"look", text(*s.look)});
  if (s.email) members.push_back({"email", text(*s.email)});
  return Value::object_of(std::move(members));
}
Read read_value(const Value& v, Settings& s) {
  auto f = pick<3>(v, {"language", "look", "email"});
  if (!f) return std::unexpected(f.error());
  auto& m = *f;
  return all({get(m[0], s.language), get(m[1], s.look), get(m[2], s.email)});
}

Value to_value(const Known& k) {
  return Value::object_of({{"id", Value::from_unsigned(k.id)},
                           {"name", text(k.name)},
                           {"last", Value::from_unsigned(k.last)},
                           {"favourite", Value::from_bool(k.favourite)},
                           {"renamed", Value::from_bool(k.renamed)}});
}
Read read_value(const Value& v, Known& k) {
  auto f = pick<5>(v, {"id", "name", "last", "favourite", "renamed"});
  if (!f) return std::unexpected(f.error());
  auto& m = *f;
  k = {};
  return all({get(m[0], k.id), get(m[1], k.name), get(m[2], k.last), get_or_keep(m[3], k.favourite),
              get_or_keep(m[4], k.renamed)});
}
Value to_value(const KnownList& v) {
  return list_value(v);
}
Read read_value(const Value& v, KnownList& out) {
  return read_list(v, out);
}

Value to_value(const Trial& t) {
  return Value::object_of(
      {{"from", text(t.from)}, {"to", text(t.to)}, {"at", Value::from_unsigned(t.at)}});
}
Read read_value(const Value& v, Trial& t) {
  auto f = pick<3>(v, {"from", "to", "at"});
  if (!f) return std::unexpected(f.error());
  auto& m = *f;
  return all({get(m[0], t.from), get(m[1], t.to), get(m[2], t.at)});
}

Value to_value(const NotPut& n) {
  return Value::object_of(
      {{"version", text(n.version)}, {"why", text(n.why)}, {"at", Value::from_unsigned(n.at)}});
}
Read read_value(const Value& v, NotPut& n) {
  auto f = pick<3>(v, {"version", "why", "at"});
  if (!f) return std::unexpected(f.error());
  auto& m = *f;
  return all({get(m[0], n.version), get(m[1], n.why), get(m[2], n.at)});
}

Value to_value(const Failure& x) {
  return Value::object_of({{"version", text(x.version)},
                           {"reason", text(x.reason)},
                           {"at", Value::from_unsigned(x.at)},
                           {"told", Value::from_bool(x.told)}});
}
Read read_value(const Value& v, Failure& x) {
  auto f = pick<4>(v, {"version", "reason", "at", "told"});
  if (!f) return std::unexpected(f.error());
  auto& m = *f;
  return all({get(m[0], x.version), get(m[1], x.reason), get(m[2], x.at), get(m[3], x.told)});
}
Value to_value(const Failures& x) {
  return Value::object_of({{"list", list_value(x.list)}});
}
Read read_value(const Value& v, Failures& x) {
  auto f = pick<1>(v, {"list"});
  if (!f) return std::unexpected(f.error());
  if (!(*f)[0]) return fail("falta un miembro");
  return read_list(*(*f)[0], x.list);
}

// Return entries: [uid, [32 bytes], accepted by folded into one number, until].
// Customer is 0, Permission 1, Technician n is 2 + n.
namespace {
constexpr std::uint64_t technician_base = 2;
}

Value to_value(const ReturnList& list) {
  using Kind = proto::AcceptedBy::Kind;
  std::vector<Value> entries;
  entries.reserve(list.size());
  for (const auto& e : list) {
    std::uint64_t folded = 0;
    switch (e.accepted_by.kind) {
      case Kind::Customer:
        folded = 0;
        break;
      case Kind::Permission:
        folded = 1;
        break;
      case Kind::Technician:
        // A user number that cannot be folded would wrap into another state; leaving the
        // entry out only means that technician asks again.
        if (e.accepted_by.uid > std::numeric_limits<std::uint64_t>::max() - technician_base)
          continue;
        folded = technician_base + e.accepted_by.uid;
        break;
    }
    std::vector<Value> bytes;
    bytes.reserve(e.resume_key.size());
    for (auto b : e.resume_key) bytes.push_back(Value::from_unsigned(b));
    entries.push_back(
        Value::array_of({Value::from_unsigned(e.uid), Value::array_of(std::move(bytes)),
                         Value::from_unsigned(folded), Value::from_unsigned(e.until)}));
  }
  return Value::array_of(std::move(entries));
}

Read read_value(const Value& v, ReturnList& out) {
  if (!v.is_array()) return fail("se esperaba una lista");
  out.clear();
  for (const auto& item : v.items) {
    if (!item.is_array() || item.items.size() != 4) return fail("entrada de cuatro valores");
    const auto& f = item.items;
    core::host::ReturnEntry e;
    std::uint64_t folded = 0;
    if (auto r = all({get(&f[0], e.uid), get(&f[2], folded), get(&f[3], e.until)}); !r) return r;
    if (!f[1].is_array()) return fail("se esperaba una lista de bytes");
    bool whole = f[1].items.size() == e.resume_key.size();
    for (std::size_t k = 0; k < f[1].items.size(); ++k) {
      std::uint64_t b = 0;
      if (auto r = get(&f[1].items[k], b); !r) return r;
      if (b > 255) return fail("byte fuera de rango");
      if (whole) e.resume_key[k] = static_cast<std::uint8_t>(b);
    }
    if (!whole) continue;  // a short or long key drops only this entry
    e.accepted_by = folded == 0   ? proto::AcceptedBy::customer()
                    : folded == 1 ? proto::AcceptedBy::permission()
                                  : proto::AcceptedBy::technician(folded - technician_base);
    out.push_back(e);
  }
  return {};
}

// --- Files ---------------------------------------------------------------------------------------

std::expected<void, std::string> save_state_file(const std::filesystem::path& path,
                                                 std::string_view text) {
  return core::write_via_tmp(path, text);
}

template <class T>
std::optional<T> load_state_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream whole;
  whole << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto v = from_json<T>(whole.str());
  if (!v) return std::nullopt;
  return std::move(*v);
}

template std::optional<Settings> load_state_file<Settings>(const std::filesystem::path&);
template std::optional<KnownList> load_state_file<KnownList>(const std::filesystem::path&);
template std::optional<Trial> load_state_file<Trial>(const std::filesystem::path&);
template std::optional<NotPut> load_state_file<NotPut>(const std::filesystem::path&);
template std::optional<Failures> load_state_file<Failures>(const std::filesystem::path&);
template std::optional<ReturnList> load_state_file<ReturnList>(const std::filesystem::path&);

}  // namespace tarvix::desktop
