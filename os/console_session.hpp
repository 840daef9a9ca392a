// The console session: the session that has the machine's own screen and keyboard now, who is
// signed in to it, its display and whether it is locked; and starting a program there, as the
// session's user or as this (privileged) process with the display's rights.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/process.hpp"
#include "os/user_context.hpp"

namespace tarvix::os {

struct ConsoleSession {
  std::string id;
  std::uint32_t uid = 0;
  std::string user;
  std::string session_class;  // "user" for a signed-in user, "greeter" for the sign-in screen
  std::string type;           // "x11", "wayland", "tty", …
  std::string display;        // the X display (":0"), empty when it has none
  std::string state;          // "active", "online" or "closing"
  bool locked = false;
  std::uint32_t leader = 0;  // the process that opened the session

  // A user is signed in (the sign-in screen's own session is not a user's).
  bool signed_in() const { return session_class == "user" && state != "closing"; }
};

// The console's active session; none when nobody has it; a text when it cannot be asked.
std::expected<std::optional<ConsoleSession>, std::string> console_session();

// The logind session a process belongs to; none when it is in none (a system service and what
// it starts, a program outside every sign-in).
std::optional<std::string> process_session(std::uint32_t pid);
// The system unit a process runs in ("tarvix.service"); none outside the service manager.
std::optional<std::string> process_unit(std::uint32_t pid);

// The session user's account and the environment that a new sign-in gives them (their home,
// shell, runtime folder, session bus, display and its authority), not this process's own.
struct SessionUser {
  ProcessIdentity identity;
  std::string name;
  std::filesystem::path home;
  std::string shell;
};
std::expected<SessionUser, std::string> session_user(const ConsoleSession& session);
std::vector<std::string> session_user_environment(const ConsoleSession& session,
                                                  const SessionUser& user);

// The console's signed-in user for the file worker: none while nobody is signed in, the session
// is locked, or this process cannot act as them; otherwise the calling thread (only it) opens
// and makes files with the user's rights until leave(). Folders from the user's home.
std::shared_ptr<UserContext> console_user_context();

// The console's display as this process (root) reaches it: the active session's display, else
// the sign-in screen's display server that nobody has signed in to, one that the system runs
// (as root or as the display manager's), never one of an ordinary user's; its authority is the
// display server's own, which is the display manager's at the sign-in screen.
struct ConsoleDisplay {
  std::string display;
  std::optional<std::filesystem::path> authority;
  // "DISPLAY=…" and "XAUTHORITY=…" for a program that must draw there.
  std::vector<std::string> variables() const;
};
std::optional<ConsoleDisplay> console_display();

}  // namespace tarvix::os
