// The "Equipos" tab: the computers of the signed-in technician's organisation that can be
// entered without anyone accepting. When to ask the server for the list, the search, the
// sections by group, each computer's row and status, and what a click asks of the window.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/api.hpp"
#include "desktop/gui/ui.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/texts.hpp"

namespace tarvix::desktop::ui {

inline constexpr std::int64_t kDeviceListRefreshSecs = 10;
inline constexpr std::int64_t kDeviceListRetrySecs = 20;

struct DeviceListState {
  std::vector<core::Device> devices;  // the last good answer, in the server's order
  std::string search;                 // kept across tab changes
  std::optional<std::chrono::steady_clock::time_point> last_request;
  std::uint64_t fetched_at = 0;  // Unix seconds of the last good answer; 0 before
  bool loaded = false;           // a request has ended since the last clear
  bool failed = false;           // the last request ended with an error
  bool fetching = false;         // a request is running
};

struct ComputersListAction {
  enum Kind : std::uint8_t { None, SignIn, Connect } kind = None;
  std::uint32_t number = 0;
  friend bool operator==(const ComputersListAction&, const ComputersListAction&) = default;
};

// A run of computers of one group (or of none), in the server's order.
struct DeviceSection {
  const std::optional<std::string>* group = nullptr;
  std::vector<const core::Device*> devices;
};

// The computers that the search keeps, cut into runs by group.
std::vector<DeviceSection> group_devices(std::string_view search,
                                         std::span<const core::Device> devices);

// Whether the tab should ask the server now: signed in, not a mock-up, with a token, nothing
// running, and the last request at least 10 s old (20 s after a failure).
bool device_list_due(const DeviceListState& state, std::chrono::steady_clock::time_point now,
                     bool signed_in, bool mock_up, bool has_token);
void mark_device_list_requested(DeviceListState& state, std::chrono::steady_clock::time_point now);
// The job's answer, for the session that asked.
void apply_device_list_result(DeviceListState& state, const core::ApiResult<core::Devices>& answer,
                              std::uint64_t now_secs);
void clear_device_list(DeviceListState& state);

// "en línea", "sin conexión", "sin conexión desde hoy, 09:05", "… desde el 5 ene".
std::string device_status_text(TextTable texts, const core::Device& device,
                               std::uint64_t fetched_at, std::uint64_t now_secs,
                               std::int64_t utc_offset_secs);
// The row's name: the computer's, or its number.
std::string device_display_name(const core::Device& device);

// The tab's body under the tab bar, for one frame.
ComputersListAction computers_list_body(gui::Ui& ui, DeviceListState& state, TextTable texts,
                                        const Palette& palette, bool signed_in,
                                        std::int64_t utc_offset_secs);

}  // namespace tarvix::desktop::ui
