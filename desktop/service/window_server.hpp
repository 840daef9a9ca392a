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

// Where a process runs, for the pipe's door: its logind session and its system unit, each none
// when it is in none.
struct ProcessPlace {
  std::optional<std::string> session;
  std::optional<std::string> unit;
};
// A client in a session must be in the agent's; one in none only when it runs in the agent's
// own unit (the user's window that the agent itself opened). A timer's job, a user manager's
// unit or a login without a session is in another unit, or in none.
bool client_admitted(const ProcessPlace& client, const std::optional<std::string>& session,
                     const std::optional<std::string>& unit);
// The checks of this computer: logind's console user and session.
WindowServerChecks console_window_checks();

// The body of "ventanas"; ends only when `stop` is asked (the agent never asks).
void run_window_pipe_server(AgentSender agent, WindowServerChecks checks, std::stop_token stop);

}  // namespace tarvix::desktop::service
