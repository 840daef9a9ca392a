// The viewer in a console: connects to a computer by number, prints each step of the session
// and a statistics line a second, and ends with a summary.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "desktop/options.hpp"

namespace tarvix::desktop {

// The technician's session token from the --testigo file, blanks and line ends around it
// removed.
std::expected<std::string, std::string> read_token_file(const Options& options);

std::expected<void, std::string> run_console_viewer(const Options& options, std::uint32_t id,
                                                    const std::filesystem::path& data_folder);

}  // namespace tarvix::desktop
