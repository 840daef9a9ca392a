/*
 * Turns the command line into one Options record. parse_options walks the arguments from left to
 * right and looks each one up in three tables: switches, modes without data, and options that take
 * the next argument as their value. The table entries write straight into the record, and the
 * first one that fails ends the parse with its Spanish message. A repeated value option replaces
 * the earlier value, except for server keys, which add up. server_args_for_agent goes the other
 * way and writes the server settings back as arguments that this parser reads.
 */
#include "desktop/options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "proto/invitation.hpp"

namespace tarvix::desktop {
namespace {

using Error = std::unexpected<std::string>;

// Accepts digits with at most one leading "+", which is removed by hand because from_chars refuses
// it. "+5" gives 5, while "", "+", "-5" and " 5" fail the digit test before any conversion.
template <typename T>
std::expected<T, std::string> whole_number(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  T value{};
  bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
  if (all_digits) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number too large for T sets ec, so 4294967296 read as 32 bits gets the same error as text
    // that is no number.
    if (ec == std::errc() && end == digits.data() + digits.size()) return value;
  }
  return Error(fmt::format("«{}» no es un número válido", text));
}

// The longest wait before the window photo: a day.
constexpr int kMaxPhotoDelaySecs = 86400;

// A number of seconds written in decimal: digits with an optional point and fraction, an
// optional exponent and an optional sign (3, 0.5, .5, 2., 1e1, -1: a negative wait counts as
// none). Not blanks, "inf", "nan", hexadecimal or a value beyond the float's range, which the C
// reader would take.
std::expected<float, std::string> decimal_seconds(std::string_view text) {
  // Quotes the text as received, sign included, because t loses its sign below.
  auto fail = [&] { return Error(fmt::format("«{}» no es un número válido", text)); };
  std::string_view t = text;
  const bool negative = !t.empty() && t.front() == '-';
  // Only one sign is removed, so "+-1" finds no digit where the number should start and fails. The
  // minus is put back at the end.
  if (!t.empty() && (t.front() == '+' || negative)) t.remove_prefix(1);
  // Counts the digits from a position without moving it. A position at or past the end gives 0,
  // which lets the callers look beyond the point or the exponent letter without a check of their
  // own.
  auto digits = [&](std::size_t at) {
    std::size_t n = 0;
    while (at + n < t.size() && t[at + n] >= '0' && t[at + n] <= '9') ++n;
    return n;
  };
  std::size_t at = digits(0);
  // Counts digits on both sides of the point, so "2." and ".5" each have one and pass, while "."
  // has none and fails.
  std::size_t mantissa = at;
  if (at < t.size() && t[at] == '.') {
    const std::size_t fraction = digits(at + 1);
    mantissa += fraction;
    at += 1 + fraction;
  }
  if (mantissa == 0) return fail();
  // Traced with "1.5e1": the mantissa ends at position 3, the exponent digit is at 4, and the scan
  // stops at 5, the full length. "1e" and "1e+" fail because at least one exponent digit is
  // required.
  if (at < t.size() && (t[at] == 'e' || t[at] == 'E')) {
    std::size_t e = at + 1;
    if (e < t.size() && (t[e] == '+' || t[e] == '-')) ++e;
    const std::size_t exponent = digits(e);
    if (exponent == 0) return fail();
    at = e + exponent;
  }
  if (at != t.size()) return fail();
  float value = 0;
  // The scan above has settled the form, so this step fails only on range: "1e39" is well formed
  // but too large for a float.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(value)) return fail();
  return negative ? -value : value;
}

// Sides the video can carry: each from 16 to 16384 points, and a whole picture no larger than
// 8192x4352 (the largest that VP9's highest level allows); a larger one would not fit in
// memory, a side of 0 makes every encoder fail.
constexpr std::uint64_t kMinSide = 16, kMaxSide = 16384, kMaxPoints = 8192ull * 4352ull;

using ValueSetter = std::function<std::expected<void, std::string>(Options&, const std::string&)>;

// Builds a setter for a 32-bit field. Field may be the plain integer or an optional of it, since
// both accept the assignment, so --segundos and --kbps share this code. The field is left
// untouched when the number is refused.
template <typename Field>
ValueSetter u32_into(Field Options::*field) {
  return [field](Options& o, const std::string& v) -> std::expected<void, std::string> {
    auto n = whole_number<std::uint32_t>(v);
    if (!n) return Error(n.error());
    o.*field = *n;
    return {};
  };
}

// Stores the text as a path without looking at the disk, so a missing file or folder does not show
// up during parsing.
template <typename Field>
ValueSetter path_into(Field Options::*field) {
  return [field](Options& o, const std::string& v) -> std::expected<void, std::string> {
    o.*field = std::filesystem::path(v);
    return {};
  };
}

// Builds a setter that picks one value from a fixed list of words, matched exactly, capitals
// included. The caller gives the destination as either opt or plain and passes nullptr for the
// other. The setter copies the array, but its string_views and the unknown pointer still refer to
// the caller's text; that text must outlive the setter, as the literals in the table do.
template <typename Enum, std::size_t N>
ValueSetter word_into(std::optional<Enum> Options::*opt, Enum Options::*plain,
                      std::array<std::pair<std::string_view, Enum>, N> words, const char* unknown) {
  return [=](Options& o, const std::string& v) -> std::expected<void, std::string> {
    for (auto& [w, e] : words) {
      if (v == w) {
        if (opt) o.*opt = e;
        if (plain) o.*plain = e;
        return {};
      }
    }
    // The message arrives as a parameter, so fmt cannot check it at compile time and needs
    // runtime. Each such text must hold a single {} for the refused word.
    return Error(fmt::format(fmt::runtime(unknown), v));
  };
}

// Shared by --conectar and --visor, so both refuse a bad number with the same message.
std::expected<std::uint32_t, std::string> device_number(const std::string& v) {
  if (auto id = proto::parse_device_id(v)) return *id;
  return Error(fmt::format("«{}» no es un ID de nueve cifras", v));
}

// Switches that can only turn a field on. An option that writes false or touches two fields does
// not fit here and is handled in parse_options. The table is returned by reference because the
// search calls this function once for begin and again for end, and both iterators must belong to
// the same vector.
const std::vector<std::pair<std::string_view, bool Options::*>>& flags() {
  static const std::vector<std::pair<std::string_view, bool Options::*>> f = {
      {"--aceptar", &Options::accept_all},
      {"--aceptar-union", &Options::accept_joins},
      {"--escritorio-inventado", &Options::window_invented_desktop},
      {"--reinicio-inventado", &Options::invented_restart},
      {"--filevault-inventado", &Options::invented_filevault},
      {"--tira", &Options::time_strip},
      {"--mover", &Options::move_mouse},
      {"--abrir-archivos", &Options::open_files},
      {"--grabar", &Options::record},
      {"--oir", &Options::sound},
      {"--444", &Options::full_chroma},
      {"--sin-firma", &Options::unsigned_install},
      {"--bandeja", &Options::tray},
  };
  return f;
}

// Modes that need no value. The chosen entry is copied into the record, so when several modes are
// given, the last one stands.
const std::vector<std::pair<std::string_view, Mode>>& plain_modes() {
  static const std::vector<std::pair<std::string_view, Mode>> m = {
      {"--equipo", mode::ConsoleHost{}},
      {"--ayuda-pruebas", mode::TestHelp{}},
      {"--ayuda-guion", mode::ScriptHelp{}},
      {"--desinstalar", mode::Uninstall{}},
      {"--estado-servicio", mode::ServiceStatus{}},
      {"--agente", mode::Agent{}},
      {"--vigilar-actualizacion", mode::UpdateWatcher{}},
      {"--quitar-alta", mode::Unenrol{}},
  };
  return m;
}

const std::vector<std::pair<std::string_view, ValueSetter>>& value_options() {
  using R = std::expected<void, std::string>;
  static const std::vector<std::pair<std::string_view, ValueSetter>> v = {
      {"--servidor", [](Options& o, const std::string& s) -> R { o.server_url = s; return {}; }},
      {"--clave-servidor",
       [](Options& o, const std::string& s) -> R {
         // Splits at the first colon, so the key itself may contain more of them: "3:AB:C" gives
         // number 3 and key "AB:C". The key text is kept as written.
         auto colon = s.find(':');
         if (colon == std::string::npos) return Error("la clave del servidor se escribe N:CLAVE");
         auto n = whole_number<std::uint32_t>(std::string_view(s).substr(0, colon));
         if (!n) return Error(n.error());
         o.server_key_texts.emplace_back(*n, s.substr(colon + 1));
         return {};
       }},
      {"--datos", path_into(&Options::data_dir)},
      {"--carpeta-archivos", path_into(&Options::files_dir)},
      {"--testigo", path_into(&Options::token_file)},
      {"--registro", path_into(&Options::log_copy)},
      {"--guion", path_into(&Options::script)},
      {"--foto-ventana", path_into(&Options::window_photo)},
      {"--codigo", [](Options& o, const std::string& s) -> R { o.totp_code = s; return {}; }},
      {"--alta",
       [](Options& o, const std::string& s) -> R {
         auto code = proto::parse_enrolment_code(s);
         if (!code) return Error(fmt::format("«{}» no es un código de alta: son 12 letras y cifras", s));
         // Only records the code; parse_options decides at the end whether it also chooses the
         // mode.
         o.enrol_code = *code;
         return {};
       }},
      {"--echar-tras", u32_into(&Options::kick_after_secs)},
      {"--kbps", u32_into(&Options::kbps)},
      {"--fps", u32_into(&Options::fps)},
      {"--monitor",
       [](Options& o, const std::string& s) -> R {
         auto n = whole_number<std::uint32_t>(s);
         if (!n) return Error(n.error());
         // Screens are counted from 1 on the command line and from 0 in the record: 3 becomes 2.
         // Zero is kept as 0, because subtracting from it would wrap to 4294967295.
         o.monitor = *n == 0 ? 0 : *n - 1;
         return {};
       }},
      {"--cortar-red", u32_into(&Options::cut_net_after_secs)},
      {"--desistir", u32_into(&Options::give_up_after_secs)},
      {"--segundos", u32_into(&Options::seconds)},
      {"--conectar",
       [](Options& o, const std::string& s) -> R {
         auto id = device_number(s);
         if (!id) return Error(id.error());
         o.connect_to = *id;
         return {};
       }},
      {"--red-lenta",
       [](Options& o, const std::string& s) -> R {
         std::vector<std::uint32_t> list;
         std::size_t start = 0;
         for (;;) {
           auto comma = s.find(',', start);
           // With "100,50" the first piece is "100", start moves to 4, and the second piece runs
           // to the end. An empty piece, as in "100,,50" or after a final comma, is refused by
           // whole_number.
           auto piece = std::string_view(s).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
           auto n = whole_number<std::uint32_t>(piece);
           if (!n) return Error(n.error());
           list.push_back(*n);
           if (comma == std::string::npos) break;
           start = comma + 1;
         }
         // Assigned only once every piece has been read, so a bad list leaves the field as it was,
         // and a second --red-lenta replaces the first instead of extending it.
         o.slow_net_kbps = std::move(list);
         return {};
       }},
      {"--tam",
       [](Options& o, const std::string& s) -> R {
         // Only a small "x" separates the sides. In "1280x720x2" the second part is "720x2", which
         // is not a whole number and fails.
         auto x = s.find('x');
         if (x == std::string::npos) return Error("el tamaño se escribe ANCHOxALTO");
         auto w = whole_number<std::uint64_t>(std::string_view(s).substr(0, x));
         if (!w) return Error(w.error());
         auto h = whole_number<std::uint64_t>(std::string_view(s).substr(x + 1));
         if (!h) return Error(h.error());
         // The sides are checked before the product, which keeps the multiplication far from
         // 64-bit overflow. Both limits matter: 16384x2176 is exactly the largest picture and
         // passes, while 16384x16384 has valid sides but too many points.
         if (*w < kMinSide || *h < kMinSide || *w > kMaxSide || *h > kMaxSide ||
             *w * *h > kMaxPoints)
           return Error(fmt::format(
               "el tamaño {} no cabe en el vídeo: cada lado va de {} a {} puntos y la imagen "
               "no pasa de 8192x4352",
               s, kMinSide, kMaxSide));
         o.screen_width = *w;
         o.screen_height = *h;
         return {};
       }},
      {"--pantallas",
       [](Options& o, const std::string& s) -> R {
         auto n = whole_number<std::uint64_t>(s);
         if (!n) return Error(n.error());
         o.screens = *n;
         return {};
       }},
      {"--foto-tras",
       [](Options& o, const std::string& s) -> R {
         auto f = decimal_seconds(s);
         if (!f) return Error(f.error());
         // A wait longer than any clock's span would come round to a photo at once.
         if (*f > kMaxPhotoDelaySecs)
           return Error(fmt::format("«{}» es demasiado para --foto-tras: como mucho {} segundos",
                                    s, kMaxPhotoDelaySecs));
         // Only the upper end is limited: 86400 itself passes, and a negative value is stored with
         // its sign.
         o.photo_delay_secs = *f;
         return {};
       }},
      {"--relay",
       word_into<RelayChoice, 7>(nullptr, &Options::relay,
                                 {{{"udp3478", RelayChoice::Udp3478},
                                   {"udp", RelayChoice::Udp3478},
                                   {"udp443", RelayChoice::Udp443},
                                   {"tls443", RelayChoice::Tls443},
                                   {"tls", RelayChoice::Tls443},
                                   {"todos", RelayChoice::All},
                                   {"ninguno", RelayChoice::Nothing}}},
                                 "relay desconocido: {}")},
      {"--modo", word_into<DesktopActivity, 4>(nullptr, &Options::activity,
                                               {{{"reposo", DesktopActivity::Rest},
                                                 {"escribir", DesktopActivity::Typing},
                                                 {"desplazar", DesktopActivity::Scroll},
                                                 {"pausas", DesktopActivity::Pauses}}},
                                               "modo desconocido: {}")},
      {"--idioma", word_into<Language, 2>(&Options::language, nullptr,
                                          {{{"es", Language::Spanish}, {"en", Language::English}}},
                                          "idioma desconocido: {}")},
      {"--tema", word_into<Look, 2>(&Options::look, nullptr,
                                    {{{"claro", Look::Light}, {"oscuro", Look::Dark}}},
                                    "tema desconocido: {}")},
      {"--maqueta",
       [](Options& o, const std::string& s) -> R {
         MockScreen m = parse_maqueta(s);
         // The "none" value doubles as the failure signal, so no valid name may ever map to 255.
         if (m == kNoMockScreen) return Error(fmt::format("maqueta desconocida: {}", s));
         o.mock_screen = m;
         return {};
       }},
      {"--visor",
       [](Options& o, const std::string& s) -> R {
         auto id = device_number(s);
         if (!id) return Error(id.error());
         o.mode = mode::ConsoleViewer{*id};
         return {};
       }},
      {"--entrar", [](Options& o, const std::string& s) -> R { o.mode = mode::SignIn{s}; return {}; }},
      {"--firma", [](Options& o, const std::string& s) -> R { o.mode = mode::Signature{s}; return {}; }},
      {"--licencias", [](Options& o, const std::string& s) -> R { o.mode = mode::Licences{s}; return {}; }},
  };
  return v;
}

// Recognises a link by its scheme alone, ignoring the case of ASCII letters as URI schemes do, so
// "TARVIX:x" also counts. The length test comes first so that the loop never reads past the end of
// a short argument.
bool is_link(std::string_view arg) {
  constexpr std::string_view scheme = "tarvix:";
  if (arg.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = arg[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

}  // namespace

// The position in the list is the value returned: "principal" is 0 and "permisos-mac" is 11.
// Reordering the names changes the number of each screen. The array size must match the number of
// names, since a spare slot would be an empty view and would match an empty name.
MockScreen parse_maqueta(std::string_view name) {
  static constexpr std::array<std::string_view, 12> names = {
      "principal", "equipos",   "instalar-alta", "con-alta", "alta-caducada", "quitar-alta",
      "aviso",     "ventanita", "acceso",        "codigo",   "alta",          "permisos-mac"};
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<MockScreen>(i);
  return kNoMockScreen;
}

// Each argument is tried as a link, then as one of the special cases, then against the three
// tables. The order of options matters only where they write the same field or where one of them
// ends the parse.
std::expected<Options, std::string> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A link needs no option before it, and the last one given is kept. One that follows a value
    // option never gets here, because that option has already consumed it.
    if (is_link(arg)) {
      o.link = arg;
      continue;
    }
    if (arg == "--instalar" || arg == "--servicio") {
      // Everything after these two words is handed on unread, even text this parser would refuse.
      // With "--servidor U --instalar --kbps 5" the URL is set here, and the mode receives
      // "--kbps" and "5". As the last argument, the word gives an empty list.
      std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      if (arg == "--instalar") {
        o.mode = mode::Install{std::move(rest)};
      } else {
        o.mode = mode::Service{std::move(rest)};
      }
      break;
    }
    if (arg == "--equipo-inventado") {
      o.mode = mode::ConsoleHost{};
      o.invented_desktop = true;
      continue;
    }
    if (arg == "--sin-directa") {
      o.direct_paths = false;
      continue;
    }
    auto flag =
        std::find_if(flags().begin(), flags().end(), [&](auto& f) { return f.first == arg; });
    if (flag != flags().end()) {
      o.*(flag->second) = true;
      continue;
    }
    auto m = std::find_if(plain_modes().begin(), plain_modes().end(),
                          [&](auto& p) { return p.first == arg; });
    if (m != plain_modes().end()) {
      o.mode = m->second;
      continue;
    }
    auto v = std::find_if(value_options().begin(), value_options().end(),
                          [&](auto& p) { return p.first == arg; });
    if (v == value_options().end()) return Error(fmt::format("opción desconocida: {}", arg));
    // The next argument is taken whatever it looks like: "--servidor --tira" stores "--tira" as
    // the URL and does not turn the switch on. Only the end of the list counts as a missing value.
    if (i + 1 >= args.size()) return Error(fmt::format("falta el valor de {}", arg));
    // The index advances inside the call, so the loop does not read the value again as an option.
    if (auto r = v->second(o, args[++i]); !r) return Error(r.error());
  }
  // Done after the loop so that the position of --alta does not matter. No option selects Window,
  // so finding it here means that no mode was requested; with "--alta" plus "--equipo" the mode
  // stays ConsoleHost and the code remains in enrol_code.
  if (std::holds_alternative<mode::Window>(o.mode) && o.enrol_code)
    o.mode = mode::Enrol{*o.enrol_code};
  return o;
}

// Leaves out the URL when it equals the built-in one, so the receiver falls back on its own
// default. With default settings and no keys the result is empty.
std::vector<std::string> server_args_for_agent(const Options& options) {
  std::vector<std::string> out;
  if (options.server_url != kBuiltInServerUrl) {
    out.push_back("--servidor");
    out.push_back(options.server_url);
  }
  for (auto& [n, key] : options.server_key_texts) {
    out.push_back("--clave-servidor");
    // Rebuilds the N:CLAVE form that --clave-servidor splits at its first colon, so number 3 with
    // key "AB" travels as "3:AB" and is read back as the same pair.
    out.push_back(fmt::format("{}:{}", n, key));
  }
  return out;
}

}  // namespace tarvix::desktop
