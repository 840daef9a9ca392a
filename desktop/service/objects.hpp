// The named objects through which the service's processes meet, and what a request for
// Ctrl+Alt+Del becomes in the service's log.
#pragma once

#include <cstddef>
#include <string_view>

#include "os/secure_attention.hpp"

namespace tarvix::desktop::service {

inline constexpr std::string_view kSasEvent = "Global\\TarvixSas";            // automatic
inline constexpr std::string_view kStopEvent = "Global\\TarvixParar";         // manual
inline constexpr std::string_view kRestartEvent = "Global\\TarvixReinicio";   // automatic
inline constexpr std::string_view kUpdateEvent = "Global\\TarvixActualizar";  // automatic
inline constexpr std::string_view kKeysMapping = "Global\\TarvixTeclas";
inline constexpr std::size_t kKeysMappingSize = 33;
inline constexpr std::string_view kReturnListMapping = "Global\\TarvixVuelta";  // 4096 bytes

// The service's log line for a request of Ctrl+Alt+Del.
constexpr std::string_view secure_attention_line(os::SecureAttention result) {
  switch (result) {
    case os::SecureAttention::Sent:
      return "Ctrl+Alt+Supr pedido a Windows";
    case os::SecureAttention::NoEntry:
      return "Ctrl+Alt+Supr: sas.dll no tiene SendSAS";
    case os::SecureAttention::NoLibrary:
      break;
  }
  return "Ctrl+Alt+Supr: este Windows no tiene sas.dll";
}

}  // namespace tarvix::desktop::service
