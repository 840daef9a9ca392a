// The check that the pipe's fuzz target runs on one input: the bytes a window or the agent
// might send, cut into pieces as reads might deliver them, then each line read as a command
// and as an event. The GCC test build runs it on the seeds and the regressions as well.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/json_forms.hpp"
#include "desktop/service/pipe_lines.hpp"
#include "proto/json.hpp"
#include "tests/fuzz/targets.hpp"

namespace tarvix::fuzz {

// What reads must write to a compact line that reads again and writes the same line.
template <class Read, class Write>
void check_pipe_rewrite(std::string_view line, Read read, Write write) {
  auto first = read(line);
  if (!first) return;
  const std::string once = write(*first);
  require(once.find('\n') == std::string::npos);
  require(proto::json::parse(once).has_value());
  auto second = read(once);
  require(second.has_value());
  require(write(*second) == once);
}

// The first byte chooses the size of the pieces (1 to 8192 bytes); the rest is the stream.
inline void check_pipe_lines(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t piece = std::size_t{1} << (data[0] % 14);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  desktop::service::LineBuffer buffer;
  std::size_t given = 0, taken = 0;
  while (given < stream.size()) {
    const std::size_t n = std::min(piece, stream.size() - given);
    buffer.append(stream.substr(given, n));
    given += n;
    while (auto line = buffer.take_line()) {
      ++taken;
      require(line->find('\n') == std::string::npos);
      // Lines are valid UTF-8 already: passing them through the reader again changes nothing.
      check_pipe_rewrite(*line, desktop::deserialize_host_command, desktop::serialize_host_command);
      check_pipe_rewrite(*line, desktop::deserialize_host_event, desktop::serialize_host_event);
      (void)desktop::service::greeting_version(*line);
    }
    // A reader fails only when it holds too much without a line end.
    if (buffer.endless()) {
      require(buffer.held() > desktop::service::kLineLimit);
      return;
    }
    require(buffer.held() <= given);
  }
  require(taken <= static_cast<std::size_t>(std::count(stream.begin(), stream.end(), '\n')));
}

}  // namespace tarvix::fuzz
