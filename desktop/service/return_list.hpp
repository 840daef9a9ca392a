// Who may come back without being asked, across a new agent process and across a restart of
// the computer: the service's shared block "Global\TarvixVuelta" (the host keeps it up to date
// and takes it back when it starts) and "vuelta.bin", sealed for this computer and written just
// before a technician's restart. Also the agent's restart hook.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/host/host.hpp"
#include "desktop/service/objects.hpp"
#include "os/named.hpp"
#include "os/service_manager.hpp"

namespace tarvix::desktop::service {

using core::host::ReturnEntry;

// The packed return list.
inline constexpr std::size_t kReturnListSize = 4096;
inline constexpr std::size_t kReturnEntrySize = 57;
inline constexpr std::size_t kMaxReturnEntries = 71;

// Fills the buffer (zeroed first) with the count and the first 71 entries at most.
void pack_return_list(const std::vector<ReturnEntry>& entries,
                      std::span<std::uint8_t, kReturnListSize> out);
// `count` entries read from the packed form (at most 71, at most what the buffer holds); a tag
// other than 1 or 2 reads as the customer's acceptance.
std::vector<ReturnEntry> unpack_return_entries(std::span<const std::uint8_t> packed,
                                               std::size_t count);

// The service's block, made at its start; it keeps it for its whole life.
std::expected<os::SharedMemory, std::string> create_return_list_mapping();
// The agent's view of it; none without a service.
std::optional<os::SharedMemory> open_return_list_mapping();

// "vuelta.bin" in the folder (the service data folder by default).
std::filesystem::path saved_return_list_path(const std::filesystem::path& folder);
// Reads "vuelta.bin" back after a boot and deletes it; one written since this boot (the
// restart is still to come) is left alone. Anything damaged gives an empty list.
std::vector<ReturnEntry> load_saved_return_list(const std::filesystem::path& folder);

// The host's store over the shared block; the file in `folder` is taken along the first time.
class SharedReturnListStore final : public core::host::ReturnListStore {
 public:
  SharedReturnListStore(os::SharedMemory block, std::filesystem::path folder)
      : block_(std::move(block)), folder_(std::move(folder)) {}
  // The block's entries, then those of the file that the block does not hold; the block is
  // emptied so that the same list is never taken twice.
  std::vector<ReturnEntry> take_return_list() override;
  void store_return_list(const std::vector<ReturnEntry>& entries) override;

 private:
  os::SharedMemory block_;
  std::filesystem::path folder_;
};

// The agent's restart: seals the list into "vuelta.bin" (mode 0600), has the service manager
// restart the computer after the grace period, then tells the service through
// "Global\TarvixReinicio" so that it starts no new agent meanwhile.
class ServiceRestartHook final : public core::host::RestartHook {
 public:
  explicit ServiceRestartHook(std::filesystem::path folder,
                              std::chrono::seconds grace = std::chrono::seconds(10),
                              os::ServiceManager manager = {})
      : folder_(std::move(folder)), grace_(grace), manager_(std::move(manager)) {}
  std::expected<void, std::string> restart_computer(
      const std::vector<ReturnEntry>& entries) override;
  bool unlock_needed() override { return false; }

 private:
  std::filesystem::path folder_;
  std::chrono::seconds grace_;
  os::ServiceManager manager_;
};

// What the computer is told when a technician restarts it.
inline constexpr std::string_view kRestartMessage =
    "Un técnico de Tarvix va a reiniciar este equipo.";

}  // namespace tarvix::desktop::service
