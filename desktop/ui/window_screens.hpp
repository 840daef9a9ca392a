// The state of the screens that open from the main window and are drawn by their own files:
// the sign-in window, the organisation's computers, the enrolment-code dialog and the
// remove-unattended-access confirmation. The window keeps these records, its mock-ups fill
// them, and each screen adds what else it needs to its record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/api_records.hpp"

namespace tarvix::desktop::ui {

// The steps of the sign-in window.
enum class SignInStep : std::uint8_t { Credentials = 0, Code = 1, AuthenticatorSetup = 2 };

struct SignInForm {
  SignInStep step = SignInStep::Credentials;
  std::string email;
  std::string password;
  std::string code;
  std::string error;
  bool busy = false;
  std::string pending_token;
  std::string secret;
  // The QR code's modules, one row of booleans per line (dark = true).
  std::vector<std::vector<bool>> qr_rows;
  bool focus_requested = true;
};

// The organisation's computers as the "Equipos" tab shows them.
struct DeviceListState {
  std::vector<core::Device> devices;
  bool loaded = false;
  bool fetching = false;
  std::optional<std::uint64_t> fetched_at;  // Unix seconds of the last answer
  std::string error;
};

struct EnrolDialog {
  bool install_first = false;
  std::string code;
  std::string error;
  bool busy = false;
};

struct RemoveAccessDialog {
  std::string org_name;
  std::string error;
  bool busy = false;
};

}  // namespace tarvix::desktop::ui
