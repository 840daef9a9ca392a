// The host in a console: the real desktop (--equipo) or an invented one (--equipo-inventado),
// printing what the host reports, with the test behaviours of the command line (accept all,
// throw everyone out, slow network, invented restart).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/host/host.hpp"
#include "desktop/options.hpp"
#include "proto/signed.hpp"

namespace tarvix::desktop {

std::expected<void, std::string> run_console_host(const Options& options,
                                                  const std::filesystem::path& data_folder,
                                                  const std::vector<proto::TrustedKey>& keys);

// The invented return list: "vuelta-inventada.json" in the data folder.
class InventedReturnList final : public core::host::ReturnListStore {
 public:
  explicit InventedReturnList(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::vector<core::host::ReturnEntry> take_return_list() override;
  void store_return_list(const std::vector<core::host::ReturnEntry>&) override {}

 private:
  std::filesystem::path folder_;
};

// A restart that writes the return list and ends the process 3 s later.
class InventedRestart final : public core::host::RestartHook {
 public:
  InventedRestart(std::filesystem::path folder, bool filevault)
      : folder_(std::move(folder)), filevault_(filevault) {}
  std::expected<void, std::string> restart_computer(
      const std::vector<core::host::ReturnEntry>& entries) override;
  bool unlock_needed() override { return filevault_; }

 private:
  std::filesystem::path folder_;
  bool filevault_;
};

// Writes the entries (compact JSON sealed for this computer, mode 0600: they let technicians in
// unasked), prints the notice
// and ends the process with status 0 after 3 s.
std::expected<void, std::string> invented_restart(
    const std::filesystem::path& folder, const std::vector<core::host::ReturnEntry>& entries);
// Reads the file and deletes it; a missing, foreign or malformed file gives an empty list, and an
// entry whose key is not 32 bytes is dropped.
std::vector<core::host::ReturnEntry> load_invented_return_list(const std::filesystem::path& folder);

// The invented desktop of the command line's size, screen count and activity, with a tone.
core::CapturePlatform invented_desktop_platform(std::uint64_t width, std::uint64_t height,
                                                std::uint64_t screens, DesktopActivity activity);

// The word of --relay for the host's network paths; none for the default choice.
std::optional<std::string> relay_word(RelayChoice r);

// "dentro: {}" for a list of technicians inside.
std::string inside_line(const std::vector<core::host::Guest>& guests);

}  // namespace tarvix::desktop
