/*
 * Drives a script over one session: waits to be inside, runs the lines in order, stops at the
 * first that fails and then leaves. The waiting and liveness checks it uses also serve the
 * individual steps, and they all read time through the context's clock so that pauses can be
 * virtual. Transcript lines go out through two methods, one stamped with the time since the
 * script's start and one for results, both flushed at once.
 */
#include "desktop/script_runner.hpp"

#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "os/clock.hpp"
#include "proto/utf8.hpp"

namespace tarvix::desktop {
namespace {

using namespace std::chrono_literals;

class RealScriptClock final : public ScriptClock {
 public:
  Instant now() override { return Clock::now(); }
  void sleep_for(std::chrono::nanoseconds pause) override { std::this_thread::sleep_for(pause); }
};

std::string end_text(const ScriptPhase& phase) {
  return fmt::format("{}: {}", phase.reason, phase.message);
}

}  // namespace

ScriptClock& real_script_clock() {
  static RealScriptClock clock;
  return clock;
}

double ScriptContext::seconds_since(Instant since) {
  return std::chrono::duration<double>(clock.now() - since).count();
}

// Every transcript line is shown with its control characters visible: names, folders and
// texts that the other side sends must not reach the terminal as commands.
void ScriptContext::timed(std::string_view text) {
  out << timed_line(seconds_since(script_clock), proto::with_visible_controls(text)) << '\n'
      << std::flush;
}

void ScriptContext::result(std::string_view text) {
  out << result_line(proto::with_visible_controls(text)) << '\n' << std::flush;
}

// The phase is looked at before the time, so a session that is inside succeeds even when the time
// is up. Being away or restarting just goes on waiting, which lets restart_step use this for the
// way back.
StepResult wait_connected(ScriptContext& context, std::uint32_t seconds) {
  Instant start = context.clock.now();
  while (true) {
    ScriptPhase phase = context.session.phase();
    if (phase.kind == ScriptPhase::Kind::Inside) return {};
    if (phase.kind == ScriptPhase::Kind::Ended) return std::unexpected(end_text(phase));
    if (context.clock.now() - start > std::chrono::seconds(seconds)) {
      return std::unexpected(std::string("sin respuesta"));
    }
    context.clock.sleep_for(20ms);
  }
}

// Only an ended session fails; one that is away or restarting still counts as alive.
StepResult check_alive(ScriptContext& context) {
  ScriptPhase phase = context.session.phase();
  if (phase.kind == ScriptPhase::Kind::Ended) return std::unexpected(end_text(phase));
  return {};
}

void click_at(ScriptContext& context, std::uint8_t button, ScriptPoint point, unsigned count) {
  context.session.send(proto::to_host::MouseMove{point.x, point.y});
  // A count of 0 still clicks once, so a caller that wants only a move must not come here.
  for (unsigned i = 0; i < std::max(count, 1u); ++i) {
    context.session.send(proto::to_host::MouseButton{button, true});
    context.session.send(proto::to_host::MouseButton{button, false});
    context.clock.sleep_for(60ms);
  }
}

StepResult drive_script(ScriptContext& context, const std::vector<ScriptLine>& lines,
                        const std::function<void(const std::string&)>& remember_key) {
  // A session that never gets inside returns here, before any line runs and without leave().
  if (auto first = wait_connected(context, 75); !first) return first;
  context.timed("conectado");
  if (context.time_strip) context.session.send(proto::to_host::Strip{true});
  // An empty std::function throws when called, so it is tested along with the key.
  if (auto key = context.session.host_key(); key && remember_key) remember_key(*key);

  StepResult outcome;
  for (const ScriptLine& line : lines) {
    // A connection that drops between steps gets up to 70 s to come back before the script is
    // given up.
    if (auto inside = wait_connected(context, 70); !inside) {
      outcome = std::unexpected(fmt::format("conexión perdida: {}", inside.error()));
      break;
    }
    context.timed(line.text);
    if (auto step = run_step(context, line.word, line.args); !step) {
      context.timed(fmt::format("no se ha podido: {}", step.error()));
      outcome = step;
      break;
    }
  }
  context.session.leave();
  // leave() only queues the event, so this pause gives it time to be handled before the caller
  // goes on. A failed script passes here too.
  context.clock.sleep_for(300ms);
  return outcome;
}

}  // namespace tarvix::desktop
