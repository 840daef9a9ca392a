// The script runner: a viewer without a window that carries out a script's steps one after
// another on one session, with a transcript on standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/options.hpp"
#include "desktop/script_session.hpp"
#include "desktop/script_text.hpp"

namespace tarvix::desktop {

using StepResult = std::expected<void, std::string>;

// What every step receives.
struct ScriptContext {
  ScriptSession& session;
  ScriptClock& clock;
  Instant script_clock;  // the transcript's times count from here
  bool accept_joins = false;
  std::ostream& out;
  // --tira: once inside, ask the computer for the time-code strip, as the console viewer does.
  bool time_strip = false;

  // Seconds from `since` to now.
  double seconds_since(Instant since);
  void timed(std::string_view text);   // "[{:7.1}] {}"
  void result(std::string_view text);  // ten blanks, then the text
};

// Succeeds once the session is inside; "{reason}: {message}" when it ended, "sin respuesta"
// when `seconds` passed first. One look even with 0.
StepResult wait_connected(ScriptContext& context, std::uint32_t seconds);
// The session's end as "{reason}: {message}", else success.
StepResult check_alive(ScriptContext& context);
// Moves to the point, then `count` presses and releases of `button` (0 left, 1 right), each
// followed by 60 ms.
void click_at(ScriptContext& context, std::uint8_t button, ScriptPoint point, unsigned count);

// One step by its word, with its arguments as written.
StepResult run_step(ScriptContext& context, std::string_view word, std::string_view args);
// "reinicia": restart the computer and wait until inside again.
StepResult restart_step(ScriptContext& context);
// Waits up to 5 s for the computer to confirm the sound state `on`.
StepResult sound_step(ScriptContext& context, bool on);
// The steps of files, sound and recording; none when the word is not one of them.
std::optional<StepResult> run_media_step(ScriptContext& context, std::string_view word,
                                         std::string_view args);

// From the first connection to the end of a started session: waits to be inside, prints
// "conectado", asks for the strip when told to, hands the host's key to `remember_key`, runs
// every line, then leaves.
StepResult drive_script(ScriptContext& context, const std::vector<ScriptLine>& lines,
                        const std::function<void(const std::string&)>& remember_key);

// The mode --visor with --guion.
StepResult run_script(const Options& options, std::uint32_t target,
                      const std::filesystem::path& data_folder,
                      const std::filesystem::path& script_path);

// The text of --ayuda-guion.
std::string script_help_text();

}  // namespace tarvix::desktop
