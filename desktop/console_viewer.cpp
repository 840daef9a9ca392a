/*
 * Runs a viewer session from a terminal without showing pictures: it counts them, prints changes
 * and statistics, and performs the test actions the options ask for. console_viewer_setup builds
 * the ViewerConfig from the options, the token file and the known device keys; run_console_viewer
 * starts the session and polls the state it shares with it. Each pass copies what it needs under
 * the state's mutex, then logs and sends with the lock released. Leaving is a request: the loop
 * goes on until the phase becomes Ended.
 */
#include "desktop/console_viewer.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/log.hpp"
#include "desktop/script_text.hpp"
#include "desktop/windows_helpers.hpp"
#include "os/clock.hpp"
#include "proto/exhaustive.hpp"
#include "proto/invitation.hpp"
#include "proto/text.hpp"

namespace tarvix::desktop {
namespace {

using namespace core::viewer;

std::string pointer_owner(const ViewerPointer& p) {
  switch (p.by) {
    case proto::PointerBy::You:
      return "este visor";
    case proto::PointerBy::Local:
      return "quien está en el equipo";
    case proto::PointerBy::Other:
      return fmt::format("otro técnico ({})", p.name);
    case proto::PointerBy::Unknown:
      return "no se sabe";
  }
  return "no se sabe";
}

// Participants A and B, with B marked as this viewer, give "A, B (yo)"; an empty list gives an
// empty text.
std::string participants_text(const std::vector<proto::Participant>& list) {
  std::string out;
  for (const auto& p : list) {
    if (!out.empty()) out += ", ";
    out += p.name;
    if (p.you) out += " (yo)";
  }
  return out;
}

std::string monitors_text(const std::vector<proto::Monitor>& list) {
  std::string out;
  for (const auto& m : list) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}x{}", m.name, m.width, m.height);
  }
  return out;
}

// A dash marks a measure that does not exist yet, so it cannot be mistaken for 0; 12.6 prints as
// "13".
std::string millis(const std::optional<float>& v) {
  return v ? fmt::format("{:.0f}", *v) : std::string("-");
}

// The line a phase change prints; nothing for the first Server phase and for Ended.
std::optional<std::string> phase_line(const ViewerPhase& phase, const std::string& device_name) {
  // The lambda's explicit return type lets its branches give a literal, a formatted string or
  // nullopt. The last branch stops the build if a phase has no line of its own.
  return std::visit(
      [&](const auto& p) -> std::optional<std::string> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, phase::Server>)
          return "visor: hablando con el servidor";
        else if constexpr (std::is_same_v<P, phase::Waiting>)
          return fmt::format("visor: esperando ({}) al equipo «{}»",
                             proto::wire::debug_name(p.waiting), device_name);
        else if constexpr (std::is_same_v<P, phase::Searching>)
          return "visor: aceptado; buscando camino";
        else if constexpr (std::is_same_v<P, phase::Inside>)
          return "visor: dentro";
        else if constexpr (std::is_same_v<P, phase::Reconnecting>)
          return "visor: conexión perdida; volviendo";
        else if constexpr (std::is_same_v<P, phase::HostRestarting>)
          return "visor: el equipo se reinicia; esperando a que vuelva";
        else if constexpr (std::is_same_v<P, phase::Ended>)
          return std::nullopt;  // the end prints its own reason
        else
          static_assert(proto::always_false<P>);
      },
      phase);
}

// The exact moment counts as reached, and with 0 seconds the answer is true at once.
bool whole_seconds_since(Clock::time_point since, std::uint32_t seconds, Clock::time_point now) {
  return now - since >= std::chrono::seconds(seconds);
}

}  // namespace

std::expected<std::string, std::string> read_token_file(const Options& options) {
  if (!options.token_file)
    return std::unexpected("hace falta --testigo con la sesión del técnico (se crea con --entrar)");
  const std::string path = options.token_file->string();
  auto text = read_text_file(*options.token_file);
  if (!text) return std::unexpected(text.error());
  // A view into text, so a line end after the token does no harm; the return makes a copy because
  // text dies with this function.
  std::string_view token = proto::trim_white_space(*text);
  // Refused here rather than by the server, whose answer would not say what is wrong.
  if (token.empty())
    return std::unexpected(fmt::format(
        "{} está vacío: hace falta la sesión del técnico (se crea con --entrar)", path));
  // Accepts the characters from '!' to '~'. A space or line break inside the token fails, and so
  // do non-ASCII bytes, whether char is signed (they are negative) or unsigned (they are above
  // 0x7f).
  if (!std::ranges::all_of(token, [](char c) { return c > ' ' && c < '\x7f'; }))
    return std::unexpected(
        fmt::format("{} no guarda una sesión de técnico válida (se crea con --entrar)", path));
  return std::string(token);
}

// The viewer's counterpart of relay_word, with one difference: the default choice is an explicit
// policy here, not an absent value.
core::RelayPolicy relay_policy_of(RelayChoice choice) {
  switch (choice) {
    case RelayChoice::Udp3478:
      return core::RelayPolicy::only(core::RelayTransport::Udp3478);
    case RelayChoice::Udp443:
      return core::RelayPolicy::only(core::RelayTransport::Udp443);
    case RelayChoice::Tls443:
      return core::RelayPolicy::only(core::RelayTransport::Tls443);
    case RelayChoice::All:
      return core::RelayPolicy::all();
    case RelayChoice::Nothing:
      return core::RelayPolicy::none();
    case RelayChoice::Default:
      return core::RelayPolicy::automatic();
  }
  return core::RelayPolicy::automatic();
}

std::expected<ConsoleViewerSetup, std::string> console_viewer_setup(
    const Options& options, std::uint32_t target, const std::filesystem::path& data_folder) {
  auto token = read_token_file(options);
  if (!token) return std::unexpected(token.error());
  ConsoleViewerSetup setup;
  // Kept in the setup beyond this function, because run_console_viewer later passes it to
  // remember_device_key.
  setup.known = core::read_known_devices(data_folder);
  ViewerConfig& c = setup.config;
  c.server = options.server_url;
  c.token = *token;
  c.known_key = core::known_key_of(setup.known, target);
  if (options.files_dir)
    c.files_folder = *options.files_dir;
  else if (auto downloads = user_media_folder(false))
    c.files_folder = *downloads / "Tarvix";
  c.fps = options.fps;
  c.max_kbps = options.kbps;
  c.monitor = options.monitor;
  c.target = target;
  // The option is a list, and the viewer takes its first value: {500, 2000} gives 500, and an
  // empty list gives 0. The console host receives the whole list.
  c.send_kbps = options.slow_net_kbps.empty() ? 0 : options.slow_net_kbps.front();
  c.no_direct = !options.direct_paths;
  c.relays = relay_policy_of(options.relay);
  c.play_sound = options.sound;
  // Written only when asked for; otherwise i444 keeps the initial value that ViewerConfig gives
  // it.
  if (options.full_chroma) c.i444 = true;
  return setup;
}

// images is the count since the previous line, not the total. The host's part is left out until a
// status from it exists.
std::string statistics_line(std::uint64_t images, const ViewerStats& s,
                            const std::optional<proto::HostStatus>& host) {
  // Shown only when there is something to tell: 3 errors add ", 3 sin descodificar", and 0 adds
  // nothing.
  std::string undecoded =
      s.decode_errors > 0 ? fmt::format(", {} sin descodificar", s.decode_errors) : std::string();
  std::string host_part;
  if (host)
    host_part = fmt::format(
        "; equipo: {}x{} enviada a {}x{}, objetivo {} kbit/s{}, {:.0f} fps, q {}, CPU {:.0f} %, "
        "{} visores",
        host->width, host->height, host->sent_width, host->sent_height, host->target_kbps,
        host->held_back ? " (frenado por la red)" : "", host->fps, host->quantizer,
        host->cpu_percent, host->viewers);
  return fmt::format(
      "visor: {} imágenes, {:.0f} kbit/s (llegan {:.0f}{}), {}x{}, edad {} ms, tira {} ms, ida y "
      "vuelta {} ms, {} huecos{}",
      images, s.video_kbps, s.total_kbps, undecoded, s.picture_width, s.picture_height,
      millis(s.age_ms), millis(s.strip_ms), millis(s.rtt_ms), s.gaps, host_part);
}

std::expected<void, std::string> run_console_viewer(const Options& options, std::uint32_t target,
                                                    const std::filesystem::path& data_folder) {
  auto setup = console_viewer_setup(options, target, data_folder);
  if (!setup) return std::unexpected(setup.error());

  auto [wake_in, wake] = core::make_channel<char>();
  // The char sent carries no meaning; its arrival just ends the loop's wait early.
  ViewerHandle handle = start_viewer_session(setup->config, [wake_in] { wake_in.send(0); });

  // Starting from Server makes a session still in that phase look unchanged, so the Server line
  // appears only if the session comes back to it.
  ViewerPhase last_phase = phase::Server{};
  std::uint64_t images_this_second = 0, images_total = 0;
  // The time strip is asked for on each connection, once its first picture has come: the host
  // of a connection found again after a cut starts without it.
  std::optional<std::uint64_t> strip_after;
  std::uint32_t reconnections = 0, move_step = 0;
  const auto started_at = Clock::now();
  auto last_report_at = started_at;
  std::optional<Clock::time_point> entered_at;
  bool gave_up = false, cut_sent = false;
  std::optional<std::pair<proto::PointerBy, std::string>> last_pointer;
  std::vector<proto::Participant> last_participants;
  std::vector<proto::Monitor> last_monitors;
  phase::Ended ended;

  // Each pass starts on a wake or after about 100 ms, whichever comes first. The timeout matters
  // because the time limits below must be checked even when the session reports nothing.
  for (;;) {
    (void)wake.recv_until(Clock::now() + std::chrono::milliseconds(100));
    std::vector<std::string> lines;
    std::vector<JoinRequestEntry> joins;
    ViewerStats stats;
    std::optional<proto::HostStatus> host_status;
    std::vector<std::string> notes;
    std::optional<std::string> key_to_remember;
    bool is_ended = false;
    {
      // Whatever is needed later is copied or moved into the locals above, since s must not be
      // touched once the lock is released.
      std::lock_guard lock(handle.state->mutex);
      ViewerState& s = handle.state->state;
      if (!(s.phase == last_phase)) {
        last_phase = s.phase;
        if (auto* e = std::get_if<phase::Ended>(&s.phase)) {
          ended = *e;
          is_ended = true;
        } else if (auto line = phase_line(s.phase, s.device_name)) {
          lines.push_back(*line);
          if (std::holds_alternative<phase::Inside>(s.phase)) {
            // The first entry sets the time from which the cut and the session's length are
            // measured. Later ones leave it alone and count as reconnections, so three entries
            // give 2.
            if (!entered_at)
              entered_at = Clock::now();
            else
              ++reconnections;
            // Holds the total at entry, so a picture from the earlier connection does not count:
            // entering with 40, the strip is requested once the total reaches 41.
            strip_after = images_total;
            if (!s.device_key.empty()) key_to_remember = s.device_key;
          }
        }
      }
      if (!is_ended) {
        if (s.picture) {
          // Emptying the slot is what lets the next pass recognise a new picture. One pass counts
          // one at most.
          s.picture.reset();
          ++images_this_second;
          ++images_total;
        }
        if (s.pointer) {
          std::pair<proto::PointerBy, std::string> owner{s.pointer->by, s.pointer->name};
          // Only who moves the pointer is compared, not its position, so plain movement prints
          // nothing. The first owner differs from the empty optional and is reported.
          if (owner != last_pointer) {
            last_pointer = owner;
            lines.push_back(
                fmt::format("visor: el puntero lo mueve {}", pointer_owner(*s.pointer)));
          }
        }
        if (s.participants != last_participants) {
          last_participants = s.participants;
          lines.push_back(
              fmt::format("visor: en la sesión: {}", participants_text(s.participants)));
        }
        if (s.monitors != last_monitors) {
          last_monitors = s.monitors;
          // current_monitor counts from 0 and the text from 1. The line appears when the list
          // changes, not when only the watched monitor does.
          lines.push_back(fmt::format("visor: pantallas: {}; mira la {}", monitors_text(s.monitors),
                                      s.current_monitor + 1));
        }
        // Taken out under the lock so that each request is answered once; the clear leaves the
        // moved-from list definitely empty.
        joins = std::move(s.join_requests);
        s.join_requests.clear();
        stats = s.stats;
        host_status = s.host_status;
        notes = s.path_lines;
      }
    }
    for (const auto& line : lines) core::log_line(line);
    if (key_to_remember) (void)core::remember_device_key(setup->known, target, *key_to_remember);
    if (is_ended) break;

    for (const auto& j : joins) {
      core::log_line(fmt::format("visor: {} ({}) pide unirse", j.name, j.org));
      // With accept_joins off a refusal is sent, rather than no answer.
      send_to_host(handle, proto::to_host::JoinAnswer{j.join, options.accept_joins});
    }
    auto now = Clock::now();
    if (!entered_at) {
      // This limit applies only before the first entry. gave_up keeps the request to leave from
      // being repeated on the passes that wait for Ended.
      if (options.give_up_after_secs && !gave_up &&
          whole_seconds_since(started_at, *options.give_up_after_secs, now)) {
        core::log_line("visor: no ha entrado a tiempo: retira la petición");
        gave_up = true;
        leave_session(handle);
      }
      continue;
    }
    // The actions below need a live connection. A time limit that runs out while reconnecting is
    // therefore acted on only once the session is inside again.
    if (!std::holds_alternative<phase::Inside>(last_phase)) continue;
    if (options.time_strip && strip_after && images_total > *strip_after) {
      send_to_host(handle, proto::to_host::Strip{true});
      // One request for each connection; the next entry sets the value again.
      strip_after.reset();
    }
    if (options.move_mouse) {
      ++move_step;
      // Draws a circle of radius 0.2 around the centre, so both coordinates stay between 0.3 and
      // 0.7. A step is 0.05 radians and a turn takes about 126 steps; there is one step per pass,
      // so frequent wakes make it faster.
      float a = static_cast<float>(move_step) / 20.0f;
      send_to_host(handle,
                   proto::to_host::MouseMove{0.5f + 0.2f * std::cos(a), 0.5f + 0.2f * std::sin(a)});
    }
    if (options.cut_net_after_secs && !cut_sent &&
        whole_seconds_since(*entered_at, *options.cut_net_after_secs, now)) {
      simulate_cut(handle);
      // Never reset, so there is one cut in the whole run, even after the session reconnects.
      cut_sent = true;
    }
    // The clock starts with the session, not with the entry, so entering after 4 s of waiting
    // brings the first line at once.
    if (now - last_report_at >= std::chrono::seconds(1)) {
      last_report_at = now;
      core::log_line(statistics_line(images_this_second, stats, host_status));
      images_this_second = 0;
      // Tested only when a line is printed, so the session can outlast its limit by about a
      // second.
      if (whole_seconds_since(*entered_at, options.seconds, now)) {
        for (const auto& note : notes) core::log_line(fmt::format("visor: {}", note));
        leave_session(handle);
      }
    }
  }

  // The session thread is detached; the process must not end while it lets go of its parts.
  (void)wait_session_thread(handle, std::chrono::seconds(10));
  core::log_line(fmt::format("visor: fin ({}): {}; {} imágenes en total, {} reconexiones",
                             ended.reason, ended.message, images_total, reconnections));
  // Tested before the picture count, so a changed key is an error even if pictures had arrived.
  if (ended.reason == "key_changed")
    return std::unexpected("el equipo presenta otra clave que la conocida: puede ser otro equipo");
  // One received picture is enough for success, whatever reason the session ended with.
  if (images_total > 0) return {};
  return std::unexpected(fmt::format("no ha llegado ninguna imagen ({})", ended.reason));
}

}  // namespace tarvix::desktop
