// The computer's name as a person sees it, from the system itself (not from the environment,
// which a system service does not get).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarvix::os {

// The pretty name given to the computer, when one is set (PRETTY_HOSTNAME in `machine_info`,
// as the host name tool keeps it), else its host name; none when neither is known.
std::optional<std::string> computer_name(
    const std::filesystem::path& machine_info = "/etc/machine-info");

}  // namespace tarvix::os
