// Opening an address in the user's browser (xdg-open, with the address as its one argument).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvix::desktop::gui {

// Only web addresses are opened: an address from outside never becomes an option or a file
// of the opener. The error is a Spanish sentence.
std::expected<void, std::string> open_address(std::string_view address);
// Shows a folder in the desktop's file manager (xdg-open with its absolute path).
std::expected<void, std::string> open_folder(const std::filesystem::path& folder);

}  // namespace tarvix::desktop::gui
