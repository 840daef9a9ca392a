// The steps that send input, switch the screen, look at what the session shows, wait and
// restart the computer; the others are in script_media.cpp.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "desktop/script_keys.hpp"
#include "desktop/script_png.hpp"
#include "desktop/script_runner.hpp"
#include "proto/text.hpp"
#include "proto/utf8.hpp"

namespace tarvix::desktop {
namespace {

using namespace std::chrono_literals;
using proto::trim_white_space;
namespace to_host = proto::to_host;

// The step's error text is what drive_script prints after "no se ha podido" before it stops the
// script.
std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

// With 0 clicks it only moves the pointer. That case needs its own branch because click_at raises
// a count of 0 to 1.
StepResult point_step(ScriptContext& c, std::string_view args, std::uint8_t button,
                      unsigned clicks) {
  auto point = parse_point(args);
  if (!point) return fail(point.error());
  if (clicks == 0) {
    c.session.send(to_host::MouseMove{point->x, point->y});
  } else {
    click_at(c, button, *point, clicks);
  }
  return {};
}

// The arguments are cut at the first blank, so neither point may have a blank inside it. Both
// points are parsed before anything is sent, so a bad second point cannot leave the button held
// down.
StepResult drag(ScriptContext& c, std::string_view args) {
  std::string_view trimmed = trim_white_space(args);
  std::size_t blank = trimmed.find(' ');
  if (blank == std::string_view::npos) return fail(fmt::format("hacen falta dos puntos: {}", args));
  auto from = parse_point(trimmed.substr(0, blank));
  if (!from) return fail(from.error());
  auto to = parse_point(trim_white_space(trimmed.substr(blank + 1)));
  if (!to) return fail(to.error());
  c.session.send(to_host::MouseMove{from->x, from->y});
  c.clock.sleep_for(150ms);
  c.session.send(to_host::MouseButton{0, true});
  // The move is spread over 30 equal parts with 30 ms before each, about 0.9 s in all. Going from
  // 0.2 to 0.8, step 15 is at 0.5 and step 30 lands on the end point, where the button is held 300
  // ms more before its release.
  for (int k = 1; k <= 30; ++k) {
    c.clock.sleep_for(30ms);
    float share = static_cast<float>(k);
    c.session.send(to_host::MouseMove{from->x + (to->x - from->x) * share / 30.0f,
                                      from->y + (to->y - from->y) * share / 30.0f});
  }
  c.clock.sleep_for(300ms);
  c.session.send(to_host::MouseButton{0, false});
  return {};
}

// Each notch goes out as its own event of size 1 with 30 ms after it: "-3" sends three events of
// -1, and 0 sends none.
StepResult wheel(ScriptContext& c, std::string_view args) {
  auto notches = parse_whole<std::int32_t>(trim_white_space(args));
  if (!notches) return fail(fmt::format("muescas no válidas: {}", args));
  // The lowest value's magnitude does not fit in 32 bits: it turns nothing.
  if (*notches == std::numeric_limits<std::int32_t>::min()) return {};
  float dy = *notches > 0 ? 1.0f : -1.0f;
  for (std::int32_t i = 0; i < std::abs(*notches); ++i) {
    c.session.send(to_host::Wheel{0.0f, dy});
    c.clock.sleep_for(30ms);
  }
  return {};
}

// Sends one event for each UTF-8 character, so "ñ" goes out whole although it takes two bytes. The
// arguments are not trimmed here, because blanks are part of the text.
StepResult type_text(ScriptContext& c, std::string_view args) {
  for (std::size_t i = 0; i < args.size();) {
    std::size_t length = proto::utf8_sequence_length(args, i);
    // A length of 0 marks bytes that are not valid UTF-8. The length of the bad stretch is used
    // instead, so that the loop moves on, and to_valid_utf8 makes that stretch fit to send.
    if (length == 0) length = proto::utf8_invalid_length(args, i);
    c.session.send(to_host::Text{proto::to_valid_utf8(args.substr(i, length))});
    c.clock.sleep_for(25ms);
    i += length;
  }
  return {};
}

// The whole combination is parsed before the first key is sent, so an unknown name presses
// nothing.
StepResult key_combination(ScriptContext& c, std::string_view args) {
  auto codes = parse_key_combination(args);
  if (!codes) return fail(codes.error());
  for (std::uint16_t vk : *codes) {
    c.session.send(to_host::Key{vk, true});
    c.clock.sleep_for(30ms);
  }
  // Keys are released in reverse order, as a hand would do it: "ctrl+alt+supr" presses 162, 164,
  // 46 and releases 46, 164, 162. The modifiers thus stay down around the last key.
  for (auto vk = codes->rbegin(); vk != codes->rend(); ++vk) {
    c.session.send(to_host::Key{*vk, false});
    c.clock.sleep_for(30ms);
  }
  return {};
}

// Sends only one half of a key press. After "baja shift" the key stays down for the following
// steps until "sube shift" releases it.
StepResult one_key(ScriptContext& c, std::string_view args, bool down) {
  auto vk = key_name_to_vk(trim_white_space(args));
  if (!vk) return fail(fmt::format("tecla desconocida: {}", args));
  c.session.send(to_host::Key{*vk, down});
  return {};
}

StepResult copy_text(ScriptContext& c, std::string_view args) {
  std::string text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Only a backslash followed by "n" is special and becomes a line break, because a script step
    // is a single line. Any other backslash, also one at the very end, is kept as it is.
    if (args[i] == '\\' && i + 1 < args.size() && args[i + 1] == 'n') {
      text.push_back('\n');
      ++i;
    } else {
      text.push_back(args[i]);
    }
  }
  c.session.send(to_host::Clipboard{std::move(text)});
  return {};
}

StepResult monitor(ScriptContext& c, std::string_view args) {
  auto n = parse_whole<std::uint32_t>(trim_white_space(args));
  if (!n) return fail(fmt::format("pantalla no válida: {}", args));
  // Scripts count screens from 1 and the message counts from 0, so 2 sends 1. Both 0 and 1 send 0,
  // which keeps the unsigned subtraction from wrapping.
  c.session.send(to_host::Monitor{*n == 0 ? 0 : *n - 1});
  return {};
}

// Waits the given time and meanwhile answers requests to join, all of them with the context's
// accept_joins. The requests are looked at before the time, so even a wait of 0 s answers those
// already there.
StepResult wait_answering(ScriptContext& c, std::string_view args) {
  auto seconds = parse_seconds(args);
  if (!seconds) return fail(seconds.error());
  Instant start = c.clock.now();
  while (true) {
    for (const ScriptJoin& join : c.session.take_join_requests()) {
      c.result(fmt::format("{} ({}) pide unirse: {}", join.name, join.org,
                           c.accept_joins ? "entra" : "no entra"));
      c.session.send(to_host::JoinAnswer{join.join, c.accept_joins});
    }
    auto elapsed = c.clock.now() - start;
    if (elapsed >= *seconds) return {};
    // The last pause is cut to the time that is left: a wait of 0.25 s pauses 100, 100 and 50 ms.
    c.clock.sleep_for(std::min<std::chrono::nanoseconds>(*seconds - elapsed, 100ms));
  }
}

StepResult report_screen(ScriptContext& c) {
  ScreenLook look = c.session.screen();
  // The watched index is checked against the list before it is used, since the monitors may not
  // have arrived yet. Having no data is reported without failing the step.
  if (look.watched < look.monitors.size() && look.desktop) {
    const proto::Monitor& m = look.monitors[look.watched];
    c.result(fmt::format("{}: pantalla {} de {} ({} {}x{} en {},{}), escritorio «{}»{}",
                         look.host_name, look.watched + 1, look.monitors.size(), m.name, m.width,
                         m.height, m.x, m.y, *look.desktop, look.installed ? ", instalado" : ""));
  } else {
    c.result("sin datos del equipo todavía");
  }
  return {};
}

StepResult report_pointer(ScriptContext& c, std::string_view args) {
  StepResult outcome;
  std::string_view path = trim_white_space(args);
  // The callback runs under the state's lock and the shape's pixels belong to that state, so the
  // PNG is written inside it. Keeping the span for later would leave it pointing at pixels that
  // may change.
  c.session.with_pointer([&](const PointerLook& look) {
    if (look.position) {
      c.result(fmt::format("puntero en {:.3f},{:.3f}, movido por {}", look.position->x,
                           look.position->y, proto::wire::debug_name(look.position->by)));
    } else {
      c.result("el puntero del equipo no se ve");
    }
    if (!look.shape) {
      c.result("el equipo no ha mandado la forma del puntero");
      return;
    }
    const PointerLook::Shape& shape = *look.shape;
    c.result(fmt::format("forma de {}x{}, punto caliente en {},{} (cambio {})", shape.width,
                         shape.height, shape.hot_x, shape.hot_y, look.serial));
    // The path is optional: without one the step only describes the pointer. A shape that never
    // came is not a failure either, even when a path was given.
    if (path.empty()) return;
    auto written = write_png_file(std::string(path), shape.width, shape.height, shape.rgba);
    // The callback returns nothing, so a failed save reaches the step's result through the
    // captured `outcome`.
    if (!written) outcome = fail(save_error_text(args, written.error()));
  });
  return outcome;
}

StepResult report_clipboard(ScriptContext& c) {
  if (auto text = c.session.host_clipboard()) {
    c.result(fmt::format("portapapeles del equipo: {}", quoted_text(*text)));
  } else {
    c.result("del portapapeles del equipo no ha llegado nada");
  }
  return {};
}

// Unlike the pointer step, having no picture is a failure here, because the file is the purpose of
// the step. The file is written inside the callback, while the lock keeps the pixels in place.
StepResult capture(ScriptContext& c, std::string_view args) {
  StepResult outcome;
  std::string path(trim_white_space(args));
  c.session.with_picture([&](const PictureLook* picture) {
    if (!picture) {
      outcome = fail("no hay imagen que guardar");
      return;
    }
    auto written = write_png_file(path, picture->width, picture->height, picture->rgba);
    if (!written) {
      outcome = fail(save_error_text(args, written.error()));
      return;
    }
    c.result(fmt::format("{}x{} guardada en {}", picture->width, picture->height, path));
  });
  return outcome;
}

// Takes a look after each pause of 1 s until the time is reached, so 2.5 s give looks at about 1,
// 2 and 3 s. With 0 s there is no look at all.
StepResult round_trip(ScriptContext& c, std::string_view args) {
  Instant start = c.clock.now();
  auto seconds = parse_seconds(args);
  if (!seconds) return fail(seconds.error());
  std::vector<double> trips;
  std::vector<double> fps;
  while (c.clock.now() - start < *seconds) {
    c.clock.sleep_for(1s);
    TripLook look = c.session.trips();
    // A look without a known round trip adds nothing to the median, while its frame rate always
    // counts for the mean.
    if (auto trip = look.round_trip()) trips.push_back(*trip);
    fps.push_back(look.video_fps);
  }
  auto [median, worst] = median_and_worst(trips);
  double video = 0;
  for (double f : fps) video += f;
  // Without looks the mean stays 0 instead of becoming 0 divided by 0.
  if (!fps.empty()) video /= static_cast<double>(fps.size());
  c.result(
      fmt::format("ida y vuelta del control: {:.0f} ms de mediana, {:.0f} ms la peor; "
                  "vídeo {:.0f} fps",
                  median, worst, video));
  return {};
}

StepResult wait_desktop(ScriptContext& c, std::string_view args) {
  std::string_view trimmed = trim_white_space(args);
  // The split is at the last blank, so the desktop's name may hold blanks and the seconds are the
  // last word.
  std::size_t blank = trimmed.rfind(' ');
  if (blank == std::string_view::npos) return fail("faltan el nombre y los segundos");
  std::string_view name = trim_white_space(trimmed.substr(0, blank));
  auto seconds = parse_seconds(trimmed.substr(blank + 1));
  if (!seconds) return fail(seconds.error());
  Instant start = c.clock.now();
  while (true) {
    std::optional<std::string> shown = c.session.screen().desktop;
    if (shown && proto::equals_ignoring_ascii_case(*shown, name)) {
      c.result(fmt::format("escritorio «{}» a los {:.1f} s", name, c.seconds_since(start)));
      return {};
    }
    // Checked after the comparison, so the desktop is looked at once even when the wait is 0 s.
    // The failure names the desktop last shown, or nothing between the quotes when none is known.
    if (c.clock.now() - start > *seconds) {
      return fail(fmt::format("el equipo no enseña el escritorio «{}»: enseña «{}»", name,
                              shown.value_or("")));
    }
    if (auto alive = check_alive(c); !alive) return alive;
    c.clock.sleep_for(100ms);
  }
}

}  // namespace

// Works in two stages: up to 90 s for the session to enter the restarting phase, then up to 330 s
// to be inside again. Still being inside after the request proves nothing, so only that phase
// counts as the restart having begun.
StepResult restart_step(ScriptContext& c) {
  c.session.send(to_host::Restart{});
  Instant t0 = c.clock.now();
  while (true) {
    RestartLook look = c.session.restart_look();
    // A refusal is looked at before the phase, so it ends the step at once instead of after the 90
    // s.
    if (look.refusal) return fail(fmt::format("el equipo no se reinicia: {}", *look.refusal));
    if (look.phase.kind == ScriptPhase::Kind::HostRestarting) {
      c.timed(fmt::format("el equipo se reinicia; la conexión se ha ido a los {:.0f} s",
                          c.seconds_since(t0)));
      // The time without connection counts from here, apart from the time the computer took to go
      // away.
      Instant t1 = c.clock.now();
      if (auto back = wait_connected(c, 330); !back) return back;
      c.timed(fmt::format("dentro otra vez, {:.0f} s sin conexión", c.seconds_since(t1)));
      return {};
    }
    if (look.phase.kind == ScriptPhase::Kind::Ended) {
      return fail(fmt::format("{}: {}", look.phase.reason, look.phase.message));
    }
    if (c.clock.now() - t0 > 90s) return fail("el equipo no se ha reiniciado");
    c.clock.sleep_for(50ms);
  }
}

// Matches the word exactly, so capitals or an unknown accent do not match. The words handled here
// are tried first, then those of run_media_step.
StepResult run_step(ScriptContext& c, std::string_view word, std::string_view args) {
  if (word == "espera") return wait_answering(c, args);
  if (word == "estado") return report_screen(c);
  if (word == "monitor") return monitor(c, args);
  if (word == "mover") return point_step(c, args, 0, 0);
  if (word == "clic") return point_step(c, args, 0, 1);
  if (word == "clic-derecho") return point_step(c, args, 1, 1);
  if (word == "doble-clic") return point_step(c, args, 0, 2);
  if (word == "arrastra") return drag(c, args);
  if (word == "rueda") return wheel(c, args);
  if (word == "texto") return type_text(c, args);
  if (word == "tecla") return key_combination(c, args);
  if (word == "baja") return one_key(c, args, true);
  if (word == "sube") return one_key(c, args, false);
  if (word == "sas") {
    c.session.send(to_host::Sas{});
    return {};
  }
  if (word == "reinicia") return restart_step(c);
  if (word == "copia") return copy_text(c, args);
  if (word == "portapapeles") return report_clipboard(c);
  if (word == "puntero") return report_pointer(c, args);
  if (word == "captura") return capture(c, args);
  if (word == "ida-y-vuelta") return round_trip(c, args);
  if (word == "espera-escritorio") return wait_desktop(c, args);
  // This tests whether the word was known, not whether the step succeeded: a failed media step is
  // also returned here, with its own error.
  if (auto media = run_media_step(c, word, args)) return *media;
  return fail(fmt::format("paso desconocido: {}", word));
}

}  // namespace tarvix::desktop
