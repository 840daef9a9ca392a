// A program that must outlive the process that starts it, even when that process is a service
// that its manager stops with everything it started (the update watcher stops and starts the
// very service that launched it).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvix::os {

// Starts the program in the folder with this process's environment, less the names in
// `unset` and plus the "NAME=value" texts in `set`, and does not wait for it.
std::expected<void, std::string> start_detached_program(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args,
                                                        const std::filesystem::path& folder,
                                                        const std::vector<std::string>& unset,
                                                        const std::vector<std::string>& set);

}  // namespace tarvix::os
