// Runs script lines against the recorded session and collects what they printed and sent.
#pragma once

#include <sstream>

#include "desktop/script_runner.hpp"
#include "tests/script/fake_session.hpp"

namespace tarvix::testing {

struct StepRun {
  desktop::StepResult outcome;
  std::vector<std::string> lines;  // the transcript lines, without their line ends
};

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One line of a script, as the runner would hand it to run_step.
inline StepRun run_line(FakeSession& session, const std::string& line, bool accept_joins = false) {
  std::ostringstream out;
  desktop::ScriptContext context{session, session, session.start(), accept_joins, out};
  auto steps = desktop::script_lines(line);
  desktop::StepResult outcome =
      steps.empty() ? desktop::StepResult{}
                    : desktop::run_step(context, steps.front().word, steps.front().args);
  return {outcome, split_lines(out.str())};
}

// "          " + text: a result line as the transcript shows it.
inline std::string r(const std::string& text) {
  return "          " + text;
}

}  // namespace tarvix::testing
