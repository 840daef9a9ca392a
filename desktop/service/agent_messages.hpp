// The one input channel of the agent's loop: every other thread of the agent only posts here.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "core/channel.hpp"
#include "core/host/host.hpp"
#include "desktop/service/pipe.hpp"
#include "desktop/service/updates.hpp"

namespace tarvix::desktop::service {

namespace agent_message {
// From the host thread.
struct HostSessionEvent {
  core::host::HostEvent event;
};
// From the pipe server, once the window has its greeting. The number names the window for the
// life of the agent (numbers only grow).
struct WindowConnected {
  std::uint64_t number = 0;
  std::shared_ptr<WindowSender> sender;
};
// From the window's reader, when its pipe ends or fails.
struct WindowGone {
  std::uint64_t number = 0;
};
// A command read from some window.
struct WindowCommand {
  core::host::HostCommand command;
};
// From the stop waiter "para".
struct StopRequested {};
struct Update {
  UpdateWork work;
};
}  // namespace agent_message

using AgentMessage = std::variant<agent_message::HostSessionEvent, agent_message::WindowConnected,
                                  agent_message::WindowGone, agent_message::WindowCommand,
                                  agent_message::StopRequested, agent_message::Update>;

using AgentSender = core::Sender<AgentMessage>;
using AgentReceiver = core::Receiver<AgentMessage>;

}  // namespace tarvix::desktop::service
