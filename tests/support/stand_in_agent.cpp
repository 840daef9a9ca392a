/*
 * Runs the real window pipe server on one thread and a message loop on another, joined by a
 * channel. The loop turns what the server sends into a list of windows and a log of commands; the
 * test's thread reads and uses both under the same mutex, and is woken after each message handled.
 */
#include "tests/support/stand_in_agent.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "desktop/json_forms.hpp"
#include "desktop/service/window_server.hpp"
#include "tests/support/child.hpp"

namespace tarvix::testing {

using namespace desktop::service;

StandInAgent::StandInAgent(std::function<void(const std::string&)> on_command)
    : on_command_(std::move(on_command)) {
  // Never the machine's own pipe: a test names a folder of its own first.
  const char* pipes = std::getenv("TARVIX_CANALES");
  if (pipes == nullptr || *pipes == '\0')
    throw std::logic_error("StandInAgent: TARVIX_CANALES must name the test's folder");
  auto [tx, rx] = core::make_channel<AgentMessage>();
  WindowServerChecks checks;
  // This process's own user is given as the console user and every peer counts as in the same
  // session, so neither answer depends on a real desktop login.
  checks.console_user = []() -> std::optional<std::uint32_t> { return ::geteuid(); };
  checks.same_session = [](const os::PipePeer&) { return true; };
  server_ = std::jthread([tx = std::move(tx), checks](std::stop_token stop) mutable {
    run_window_pipe_server(std::move(tx), std::move(checks), stop);
  });
  loop_ = std::jthread(
      [this, rx = std::move(rx)](std::stop_token stop) mutable { loop(std::move(rx), stop); });
  // Windows started after this find the pipe at their first try.
  (void)wait_until([] { return std::filesystem::exists(os::pipe_path(kPipeName)); },
                   std::chrono::seconds(5));
}

StandInAgent::~StandInAgent() {
  // Both threads are asked to stop before either is joined, so they wind down together. The joins
  // come before the list is cleared, or the loop could still add a window afterwards.
  server_.request_stop();
  loop_.request_stop();
  if (server_.joinable()) server_.join();
  if (loop_.joinable()) loop_.join();
  // Dropping the senders ends each window's writer, which cuts its pipe and so its reader.
  std::lock_guard lock(mutex_);
  windows_.clear();
}

void StandInAgent::loop(AgentReceiver inbox, std::stop_token stop) {
  while (!stop.stop_requested()) {
    // The short deadline lets the loop notice a stop request while no messages come.
    auto message =
        inbox.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    if (!message) continue;
    std::unique_lock lock(mutex_);
    if (auto* c = std::get_if<agent_message::WindowConnected>(&*message)) {
      // The first window gets the lines held so far, in order, before it enters the list. The lock
      // keeps a new report from overtaking them, and later windows do not get them again.
      for (auto& line : waiting_) c->sender->send(line);
      waiting_.clear();
      windows_.push_back({c->number, std::move(c->sender)});
    } else if (auto* g = std::get_if<agent_message::WindowGone>(&*message)) {
      std::erase_if(windows_, [&](const Window& w) { return w.number == g->number; });
    } else if (auto* command = std::get_if<agent_message::WindowCommand>(&*message)) {
      std::string line = desktop::serialize_host_command(command->command);
      commands_.push_back(line);
      // The callback runs unlocked because it may call report() or commands(), which take this
      // same non-recursive mutex. The command is already in the log by then.
      lock.unlock();
      if (on_command_) on_command_(line);
      lock.lock();
    }
    changed_.notify_all();
  }
}

void StandInAgent::report(const core::host::HostEvent& event) {
  report_line(desktop::serialize_host_event(event));
}

void StandInAgent::report_line(std::string line) {
  std::lock_guard lock(mutex_);
  if (windows_.empty()) {
    waiting_.push_back(std::move(line));
    return;
  }
  for (auto& w : windows_) w.sender->send(line);
}

std::vector<std::string> StandInAgent::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

bool StandInAgent::wait_windows(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Windows come and go, so the count must match exactly: with two connected, waiting for one
  // lasts until one leaves. Commands only accumulate, so there reaching the count is enough.
  return changed_.wait_for(lock, limit, [&] { return windows_.size() == count; });
}

bool StandInAgent::wait_commands(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return commands_.size() >= count; });
}

}  // namespace tarvix::testing
