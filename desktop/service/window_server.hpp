// The agent's side of the pipe: the server thread "ventanas" lets in the windows of the user
// signed in to the console (and root), each in the agent's own session, greets each one, and
// gives each a reader "ventana-entra" (commands to the agent's loop) and a writer
// "ventana-sale" (the loop's lines to the window).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "desktop/service/agent_messages.hpp"
#include "os/local_pipe.hpp"

namespace tarvix::desktop::service {

struct WindowServerChecks {
  // The account signed in to the console now: besides root, the only one let in.
  std::function<std::optional<std::uint32_t>()> console_user;
  // Whether a client belongs to the agent's session.
  std::function<bool(const os::PipePeer&)> same_session;
};

// The session the agent serves: XDG_SESSION_ID as the service sets it, else the console's.
std::optional<std::string> agent_session();
// A client in a session must be in `session`; one in none (what the agent itself starts for
// the user) must not be root's, since root's own programs all run in some session or in the
// system's, which is not the console's.
bool client_in_session(const os::PipePeer& peer, const std::optional<std::string>& session);
// The checks of this computer: logind's console user and session.
WindowServerChecks console_window_checks();

// The body of "ventanas"; ends only when `stop` is asked (the agent never asks).
void run_window_pipe_server(AgentSender agent, WindowServerChecks checks, std::stop_token stop);

}  // namespace tarvix::desktop::service
