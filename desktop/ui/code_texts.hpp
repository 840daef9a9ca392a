// Codes that travel between programs (snake_case, compared whole and case-sensitively) turned
// into what a person reads, and the few composed texts that several screens show.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "desktop/ui/texts.hpp"

namespace tarvix::desktop::ui {

// A file transfer's failure code; an unknown code is shown after the generic failure.
std::string file_error_text(TextTable texts, std::string_view code);
// The code of a failed API call.
std::string api_error_text(TextTable texts, std::string_view code);

struct RefusalText {
  std::string message;
  std::string hint;  // shown under the message
  friend bool operator==(const RefusalText&, const RefusalText&) = default;
};
// The server's refusal of an enrolment code.
RefusalText enrolment_refusal_text(TextTable texts, std::string_view code);

// "3 equipos · 1 en línea", "1 equipo · ninguno en línea".
std::string computer_count_text(TextTable texts, std::uint64_t count, std::uint64_t online);
// "A, B y C están dentro"; empty for no names.
std::string inside_names_text(TextTable texts, std::span<const std::string> names);

}  // namespace tarvix::desktop::ui
