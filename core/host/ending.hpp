// The one way the host lets a technician go: the end message, its unfinished transfers
// failed, what it holds on this computer released, a short return right when the cause
// allows one, the server told, the others' view updated, and join requests that nobody is
// left to answer turned into the consent prompt. The technician stays for a grace of
// 250 ms so that its last messages leave; the main loop then removes it.
#pragma once

#include <chrono>
#include <string_view>

#include "core/host/host_state.hpp"

namespace tarvix::core::host {

inline constexpr auto kEndGrace = std::chrono::milliseconds(250);
inline constexpr auto kReturnWindow = std::chrono::seconds(60);

// end_viewer itself is declared with HostPeer.

// Lets go of the keys and mouse buttons the technician still holds, keys first.
void release_held_input(HostState& state, HostPeer& peer);

// The computer's unattended access is gone: technicians who came in by that permission go
// too, with "unenrolled" and no return.
void end_unattended_technicians(HostState& state, Instant now);

}  // namespace tarvix::core::host
