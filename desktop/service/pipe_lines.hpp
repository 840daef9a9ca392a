// The line protocol of the pipe between the agent and the users' windows, the same both ways:
// one compact JSON text per line, ended by one "\n" (no "\r", no length prefix). The agent's
// first line to a window is its greeting, {"agente":VERSION}; then one line per host event.
// A window writes one line per command. A reader holds at most 262,144 bytes without a line
// end; holding more fails the connection with "una línea sin fin".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::desktop::service {

// The pipe's name; the platform keeps it in the machine's folder of pipes.
inline constexpr std::string_view kPipeName = "\\\\.\\pipe\\Tarvix";

inline constexpr std::size_t kLineLimit = 262144;
inline constexpr std::size_t kReadPiece = 8192;
inline constexpr std::string_view kEndlessLine = "una línea sin fin";

// What a reader holds after the last line it handed out.
class LineBuffer {
 public:
  void append(std::string_view bytes);
  // The text before the first held line end, its invalid UTF-8 made U+FFFD, if there is one.
  std::optional<std::string> take_line();
  // No line end is held and more than the limit is: the reader must fail.
  bool endless() const;
  std::size_t held() const { return bytes_.size() - start_; }

 private:
  std::string bytes_;
  std::size_t start_ = 0;    // where the held bytes begin
  std::size_t scanned_ = 0;  // held bytes already searched for a line end
};

// {"agente":"0.1.14"} for this program's version.
std::string greeting_text();
// The version of a line that is the agent's greeting: a JSON object whose "agente" is a text.
std::optional<std::string> greeting_version(std::string_view line);

}  // namespace tarvix::desktop::service
