// Short console commands that prepare end-to-end tests without a window: a technician's
// sign-in that leaves the session token in a file, and the enrolment of an invented host.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/options.hpp"

namespace tarvix::desktop {

// Signs the technician in (with the authenticator step and its first set-up) and writes the
// token to --testigo, replacing it, mode 0600 and no line end.
std::expected<void, std::string> console_sign_in(const Options& options, std::string_view email);

// Leaves the code for the host of the folder and waits up to 60 s for the server's answer.
std::expected<void, std::string> enrol_test_computer(const std::filesystem::path& data_folder,
                                                     std::string_view code);
std::expected<void, std::string> unenrol_test_computer(const std::filesystem::path& data_folder);

// "{prompt}: " on standard error, then one line of standard input, trimmed; the characters are
// not echoed when `secret` and the input is a terminal. End of input gives an empty text.
std::expected<std::string, std::string> prompt_line(std::string_view prompt, bool secret = false);

}  // namespace tarvix::desktop
