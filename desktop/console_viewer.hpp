// The viewer in a console: connects to a computer by number, prints each step of the session
// and a statistics line a second, and ends with a summary.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/data/enrolment.hpp"
#include "core/net/paths.hpp"
#include "core/viewer/viewer.hpp"
#include "desktop/options.hpp"

namespace tarvix::desktop {

// What the console viewer and the script runner start a session with.
struct ConsoleViewerSetup {
  core::viewer::ViewerConfig config;
  core::KnownDevices known;
};

// The technician's session token from the --testigo file, white space around it removed.
std::expected<std::string, std::string> read_token_file(const Options& options);

// The session's configuration from the command line, the token file and the pinned key.
std::expected<ConsoleViewerSetup, std::string> console_viewer_setup(
    const Options& options, std::uint32_t target, const std::filesystem::path& data_folder);

// The relay transports that --relay allows.
core::RelayPolicy relay_policy_of(RelayChoice choice);

std::expected<void, std::string> run_console_viewer(const Options& options, std::uint32_t target,
                                                    const std::filesystem::path& data_folder);

// "visor: {} imágenes, … huecos{}" from the session's figures as they stood.
std::string statistics_line(std::uint64_t images, const core::viewer::ViewerStats& stats,
                            const std::optional<proto::HostStatus>& host);

}  // namespace tarvix::desktop
