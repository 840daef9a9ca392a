// The steps that list, send and fetch files, switch and record sound, and record the session.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/files/names.hpp"
#include "desktop/script_runner.hpp"
#include "proto/num.hpp"
#include "proto/text.hpp"

namespace tarvix::desktop {
namespace {

using namespace std::chrono_literals;
using core::files::format_size;
using core::files::TransferEntry;
using core::files::TransferStatus;
using proto::trim_white_space;

// The value converts to the result type of whichever step returns it, so a step can end with one
// call.
std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

// These two statuses are the ones wait_transfers keeps waiting for and cancel_transfers cancels;
// the rest count as ended.
bool unfinished(const TransferEntry& entry) {
  return entry.state.status == TransferStatus::Waiting ||
         entry.state.status == TransferStatus::Running;
}

// Queues the request, then looks at the state every 50 ms until the answer to it shows up or 15 s
// have passed. An answer that carries an error ends the wait too, and its text becomes the step's
// failure.
StepResult list_folder(ScriptContext& c, std::string_view args) {
  std::string path(trim_white_space(args));
  // An answer counts only when it is newer than what the state held before the request:
  // listing the same folder twice must not report the first answer again.
  std::optional<std::uint64_t> before;
  if (auto old = c.session.remote_listing().listing) before = old->request;
  c.session.file_command(file_command::List{path, true});
  Instant start = c.clock.now();
  std::optional<RemoteListing> listing;
  while (true) {
    c.clock.sleep_for(50ms);
    ListingLook look = c.session.remote_listing();
    // All four conditions are needed: the path rules out another folder's listing and the request
    // number rules out the earlier one. When there was no earlier listing, `before` is empty and
    // differs from every number, so the first answer counts.
    if (look.listing && !look.pending && look.listing->path == path &&
        look.listing->request != before) {
      listing = std::move(look.listing);
      break;
    }
    if (c.clock.now() - start > 15s) return fail("el equipo no contesta qué hay en la carpeta");
  }
  if (!listing->error.empty()) {
    return fail(fmt::format("{}: {}", path.empty() ? "el inicio" : path, listing->error));
  }
  for (const proto::DirEntry& entry : listing->entries) {
    // An empty path asks for the starting list, where entries are shown by their full path; inside
    // a named folder the name alone is enough.
    c.result(fmt::format("{:<12} {}", entry.dir ? std::string("carpeta") : format_size(entry.size),
                         path.empty() ? entry.path : entry.name));
  }
  c.result(
      fmt::format("{} en total{}", listing->entries.size(), listing->more ? ", y hay más" : ""));
  return {};
}

// The name is what follows the last slash or backslash, so "C:\datos\a.txt" is fetched as "a.txt",
// and a path with neither is used whole. The request is only queued here; the step that waits for
// files is wait_transfers.
StepResult fetch(ScriptContext& c, std::string_view args) {
  std::string path(trim_white_space(args));
  std::size_t cut = path.find_last_of("/\\");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  c.session.file_command(file_command::Get{path, std::move(name), 0});
  return {};
}

// A missing time gives 0, which transfer_outcome takes as having no rate to show and so never
// divides by it.
double seconds_between(const std::optional<Instant>& from, const std::optional<Instant>& to) {
  if (!from || !to) return 0;
  return std::chrono::duration<double>(*to - *from).count();
}

std::string transfer_outcome(const TransferEntry& entry) {
  switch (entry.state.status) {
    case TransferStatus::Done: {
      double seconds = seconds_between(entry.started, entry.finished);
      std::string rate;
      if (seconds > 0) {
        // This is the average over the whole transfer: 6000000 bytes in 4 s give 1500000 a second.
        // The cast saturates because a very short time can push the quotient past 64 bits.
        rate = fmt::format(", {}/s", format_size(proto::saturating_cast<std::uint64_t>(
                                         static_cast<double>(entry.size) / seconds)));
      }
      return fmt::format("hecho en {:.1f} s{}: {}", seconds, rate, entry.text);
    }
    case TransferStatus::Failed:
      return fmt::format("NO: {}", entry.text.empty() ? entry.state.failure : entry.text);
    case TransferStatus::Cancelled:
      return "cancelado";
    default:
      return "sin acabar";
  }
}

// Prints one progress line about every second until no transfer is open, then the control's round
// trip meanwhile and the outcome of every transfer. With nothing to transfer it prints one line
// and ends at once. Running out of time or losing the session fails with the number still open.
StepResult wait_transfers(ScriptContext& c, std::string_view args) {
  auto seconds = parse_seconds(args);
  if (!seconds) return fail(seconds.error());
  Instant start = c.clock.now();
  // File commands are queued and return at once, so a look taken immediately could miss a transfer
  // that the previous step has just asked for.
  c.clock.sleep_for(300ms);
  std::uint64_t previous = 0;
  std::vector<double> trips;
  while (true) {
    FilesLook look = c.session.files();
    std::uint64_t done = 0;
    std::uint64_t size = 0;
    std::size_t open = 0;
    for (const TransferEntry& entry : look.transfers) {
      done = proto::saturating_add(done, entry.done);
      size = proto::saturating_add(size, entry.size);
      if (unfinished(entry)) ++open;
    }
    // If the sum is lower than at the last look, the unsigned difference would wrap to a huge
    // number; 0 is shown instead.
    std::uint64_t rate = done >= previous ? done - previous : 0;
    previous = done;
    double trip = look.trips.round_trip().value_or(0);
    c.result(fmt::format("{:>4.0f} s: {} de {}, {}/s; ida y vuelta {:.0f} ms; vídeo {:.0f} fps",
                         c.seconds_since(start), format_size(done), format_size(size),
                         format_size(rate), trip, look.trips.video_fps));
    // Looks with nothing open are left out, so the median and the worst describe the control only
    // while files were moving.
    if (open > 0) trips.push_back(trip);
    // This comes before the time check, so transfers that have ended by the last look succeed even
    // when the time is up.
    if (open == 0) break;
    if (c.clock.now() - start > *seconds || !check_alive(c)) {
      return fail(fmt::format("quedan {} archivos sin acabar", open));
    }
    c.clock.sleep_for(1s);
  }
  auto [median, worst] = median_and_worst(trips);
  c.result(
      fmt::format("ida y vuelta del control mientras tanto: {:.0f} ms de mediana, {:.0f} ms "
                  "la peor",
                  median, worst));
  bool any_failed = false;
  // Every outcome is printed before the step fails, so one failed file does not hide the others. A
  // cancelled transfer does not make the step fail.
  for (const TransferEntry& entry : c.session.files().transfers) {
    any_failed = any_failed || entry.state.status == TransferStatus::Failed;
    c.result(fmt::format("{} «{}» ({}): {}", entry.outgoing ? "enviar" : "traer", entry.name,
                         format_size(entry.size), transfer_outcome(entry)));
  }
  if (any_failed) return fail("algún archivo no ha llegado");
  return {};
}

// Works on one look at the list and only queues the cancellations; it does not wait for them to
// take effect.
StepResult cancel_transfers(ScriptContext& c) {
  for (const TransferEntry& entry : c.session.files().transfers) {
    if (unfinished(entry)) c.session.file_command(file_command::Cancel{entry.id});
  }
  return {};
}

StepResult switch_sound(ScriptContext& c, std::string_view args) {
  std::string_view wanted = trim_white_space(args);
  bool on = false;
  if (wanted == "si" || wanted == "sí") {
    on = true;
  } else if (wanted != "no") {
    return fail("sonido si o sonido no");
  }
  c.session.set_sound(on);
  return sound_step(c, on);
}

// Saves the received sound to a file for the given time and reports how much arrived. The split is
// at the last blank, so the file name may hold blanks: "mi prueba.wav 5" is "mi prueba.wav" for 5
// s.
StepResult listen(ScriptContext& c, std::string_view args) {
  std::string_view trimmed = trim_white_space(args);
  std::size_t blank = trimmed.rfind(' ');
  if (blank == std::string_view::npos) return fail("faltan el archivo y los segundos");
  std::string file(trim_white_space(trimmed.substr(0, blank)));
  auto seconds = parse_seconds(trimmed.substr(blank + 1));
  if (!seconds) return fail(seconds.error());

  // Sound is switched on only when it is not yet confirmed, and sound_step must succeed before
  // saving starts. Asking with false leaves a pending problem in the state, where sound_step can
  // still take it.
  if (!c.session.sound(false).confirmed_on) {
    c.session.set_sound(true);
    if (auto on = sound_step(c, true); !on) return on;
  }
  // The counter may already have pieces from before this step, so its value is kept and subtracted
  // at the end.
  std::uint64_t pieces_before = c.session.sound(false).pieces;
  c.session.save_sound_to(std::filesystem::path(file));
  Instant start = c.clock.now();
  float loudest = 0;
  while (c.clock.now() - start < *seconds) {
    c.clock.sleep_for(200ms);
    // The state is looked at every 200 ms and the highest peak seen at those looks is kept.
    loudest = std::max(loudest, c.session.sound(false).peak);
    if (!check_alive(c)) return fail("la sesión se ha cortado");
  }
  c.session.save_sound_to(std::nullopt);
  std::uint64_t pieces_now = c.session.sound(false).pieces;
  std::uint64_t pieces = pieces_now >= pieces_before ? pieces_now - pieces_before : 0;
  // Pieces of 20 ms make 50 a second, so 2.5 s should bring 125. The number is only printed for
  // comparison; the step fails only when no piece came at all.
  double expected = std::chrono::duration<double>(*seconds).count() * 50;
  c.result(fmt::format("{} trozos de 20 ms de {} en {}, el más alto a {:.3f}: {}", pieces,
                       proto::saturating_cast<std::uint64_t>(std::floor(expected)),
                       format_duration(*seconds), loudest, file));
  if (pieces == 0) return fail("no ha llegado sonido");
  return {};
}

// Only asks for the recording and returns; whether it worked is known when stop_recording reads
// the outcome.
StepResult record(ScriptContext& c, std::string_view args) {
  std::string path(trim_white_space(args));
  if (path.empty()) return fail("falta el archivo");
  c.session.set_recording(std::filesystem::path(path));
  c.result(fmt::format("se graba en {}", path));
  return {};
}

// Asks for the recording to end and looks every 50 ms, for up to 10 s, until none is under way.
// The outcome is read from that same look, because it is handed out only then.
StepResult stop_recording(ScriptContext& c) {
  c.session.set_recording(std::nullopt);
  Instant start = c.clock.now();
  std::optional<RecordingOutcome> outcome;
  while (true) {
    c.clock.sleep_for(50ms);
    RecordingLook look = c.session.recording();
    if (!look.under_way) {
      outcome = std::move(look.outcome);
      break;
    }
    if (c.clock.now() - start > 10s) return fail("la grabación no se cierra");
  }
  // Having no outcome means that there was nothing to save, which is reported but is not a
  // failure.
  if (!outcome) {
    c.result("no se ha grabado nada: no llegó ninguna imagen");
    return {};
  }
  if (auto* failed = std::get_if<recording::Failed>(&*outcome)) {
    return fail(fmt::format("la grabación ha fallado: {}", failed->text));
  }
  // The variant has only two alternatives and Failed has been ruled out, so this get cannot throw.
  const auto& saved = std::get<recording::Saved>(*outcome);
  std::error_code error;
  // With an error code the call does not throw; a size that cannot be read is shown as 0 bytes.
  std::uintmax_t size = std::filesystem::file_size(saved.path, error);
  c.result(
      fmt::format("grabación guardada en {} ({} bytes)", saved.path.string(), error ? 0 : size));
  return {};
}

}  // namespace

// The caller must already have asked for the sound state with set_sound; this only waits for it.
// The first look comes before any pause, so a state that is already confirmed succeeds at once.
StepResult sound_step(ScriptContext& c, bool on) {
  Instant start = c.clock.now();
  while (true) {
    // Passing true takes the problem out of the state, so a later call does not report the same
    // one again.
    SoundLook look = c.session.sound(true);
    if (!look.track_open) {
      return fail(
          "el equipo no tiene sonido para enviar (Tarvix antiguo, o no se ha abierto la pista de "
          "sonido)");
    }
    if (look.problem) {
      return fail(
          fmt::format("sin sonido: {}", *look.problem == "no_output"
                                            ? std::string("el equipo no tiene salida de sonido")
                                            : *look.problem));
    }
    // Checked after the track and the problem, so either of those fails the step even when the
    // confirmed state already matches.
    if (look.confirmed_on == on) {
      c.result(fmt::format("sonido {} a los {:.1f} s", on ? "encendido" : "apagado",
                           c.seconds_since(start)));
      return {};
    }
    if (c.clock.now() - start > 5s) return fail("el equipo no contesta al sonido");
    c.clock.sleep_for(50ms);
  }
}

// An empty optional means that the word belongs to no step here, which run_step turns into its
// unknown-step error. A step that ran and failed still gives a filled optional.
std::optional<StepResult> run_media_step(ScriptContext& c, std::string_view word,
                                         std::string_view args) {
  if (word == "lista") return list_folder(c, args);
  if (word == "envia") {
    // Success means only that the offer was queued; "archivos" is the step that waits for the file
    // and reports its fate.
    c.session.file_command(file_command::Offer{std::string(trim_white_space(args))});
    return StepResult{};
  }
  if (word == "trae") return fetch(c, args);
  if (word == "archivos") return wait_transfers(c, args);
  if (word == "cancela-archivos") return cancel_transfers(c);
  if (word == "sonido") return switch_sound(c, args);
  if (word == "oye") return listen(c, args);
  if (word == "graba") return record(c, args);
  if (word == "para-grabacion") return stop_recording(c);
  return std::nullopt;
}

}  // namespace tarvix::desktop
