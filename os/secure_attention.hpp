// The secure attention sequence (Ctrl+Alt+Del) asked for by a service. This system has no such
// sequence that a program may generate, so by default the request finds nothing to send it
// with; a test puts its own sender in place to see the request arrive.
#pragma once

#include <functional>

namespace tarvix::os {

enum class SecureAttention {
  Sent,       // the system was asked
  NoLibrary,  // the system has no way to send it
  NoEntry,    // the way exists but lacks the call
};

SecureAttention send_secure_attention();
// Replaces the sender (nothing puts back the system's own).
void set_secure_attention_sender(std::function<SecureAttention()> sender);

}  // namespace tarvix::os
