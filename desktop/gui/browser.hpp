// Opening an address in the user's browser (xdg-open, with the address as its one argument).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tarvix::desktop::gui {

// Only web addresses are opened: an address from outside never becomes an option or a file
// of the opener. The error is a Spanish sentence.
std::expected<void, std::string> open_address(std::string_view address);

}  // namespace tarvix::desktop::gui
