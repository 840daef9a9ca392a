#include "desktop/service/window_server.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "desktop/json_forms.hpp"
#include "os/console_session.hpp"
#include "os/thread_priority.hpp"

namespace tarvix::desktop::service {
namespace {

using namespace std::chrono_literals;

// Sleeps, but wakes when the stop is asked.
void pause_for(std::chrono::milliseconds span, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, span, [] { return false; });
}

void window_reader_thread(AgentSender agent, std::uint64_t number, SharedPipe pipe) {
  os::name_current_thread("ventana-entra");
  for (;;) {
    auto line = pipe_read_line(*pipe);
    if (!line || !*line) break;
    // A line that is not a command is skipped without a word.
    if (auto command = deserialize_host_command(**line))
      agent.send(agent_message::WindowCommand{std::move(*command)});
  }
  agent.send(agent_message::WindowGone{number});
  pipe->cancel();
}

void window_writer_thread(WindowLineReceiver lines, SharedPipe pipe) {
  os::name_current_thread("ventana-sale");
  while (auto line = lines.next())
    if (!pipe_write_line(*pipe, *line)) break;
  lines.close();
  pipe->cancel();
}

}  // namespace

std::optional<std::string> agent_session() {
  const char* id = std::getenv("XDG_SESSION_ID");
  if (id != nullptr && *id != '\0') return std::string(id);
  auto console = os::console_session();
  if (console && *console) return (*console)->id;
  return std::nullopt;
}

bool client_admitted(const ProcessPlace& client, const std::optional<std::string>& session,
                     const std::optional<std::string>& unit) {
  if (client.session) return session && *client.session == *session;
  return client.unit && unit && *client.unit == *unit;
}

WindowServerChecks console_window_checks() {
  WindowServerChecks checks;
  checks.console_user = []() -> std::optional<std::uint32_t> {
    auto session = os::console_session();
    if (!session || !*session || !(*session)->signed_in()) return std::nullopt;
    return (*session)->uid;
  };
  checks.same_session = [session = agent_session(),
                         unit = os::process_unit(static_cast<std::uint32_t>(::getpid()))](
                            const os::PipePeer& peer) {
    return client_admitted({os::process_session(peer.pid), os::process_unit(peer.pid)}, session,
                           unit);
  };
  return checks;
}

void run_window_pipe_server(AgentSender agent, WindowServerChecks checks, std::stop_token stop) {
  os::name_current_thread("ventanas");
  std::optional<os::PipeServer> server;
  std::optional<std::string> last_failure;
  for (std::uint64_t pass = 0; !stop.stop_requested(); ++pass) {
    if (!server) {
      // Only the first server of the pipe gets it: one that squats on it keeps us out and is
      // logged, rather than replaced.
      auto made = os::PipeServer::create(kPipeName);
      if (!made) {
        if (made.error() != last_failure) {
          core::log_line(
              fmt::format("no se puede abrir el canal con la ventana: {}", made.error()));
          last_failure = made.error();
        }
        pause_for(2s, stop);
        continue;
      }
      server.emplace(std::move(*made));
      last_failure.reset();
    }
    // Short waits, so that a new console user is let in soon and a stop is heard at once.
    auto client = server->accept(250ms, checks.console_user());
    if (!client) {
      core::log_line(fmt::format("el canal con la ventana falla: {}", client.error()));
      pause_for(1s, stop);
      continue;
    }
    if (!*client) continue;
    auto pipe = std::make_shared<PipeConnection>(std::move(**client));
    // A client of another session is closed before it hears anything, the greeting included.
    if (!checks.same_session(pipe->peer())) {
      pipe->cancel();
      continue;
    }
    if (!pipe_write_line(*pipe, greeting_text())) continue;
    auto [sender, lines] = make_window_lines(pipe);
    auto shared_sender = std::make_shared<WindowSender>(std::move(sender));
    if (!agent.send(agent_message::WindowConnected{pass, shared_sender})) continue;
    shared_sender.reset();
    // Detached: both end when this window's pipe closes; the server never waits for a window.
    std::thread(window_writer_thread, std::move(lines), pipe).detach();
    std::thread(window_reader_thread, agent, pass, pipe).detach();
  }
}

}  // namespace tarvix::desktop::service
