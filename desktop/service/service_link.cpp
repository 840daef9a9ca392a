#include "desktop/service/service_link.hpp"

#include <set>

#include "desktop/json_forms.hpp"
#include "os/thread_priority.hpp"

namespace tarvix::desktop::service {

using core::host::HostEvent;
namespace host_event = core::host::host_event;

struct ServiceLink::Shared {
  EventSink sink;
  Opener opener;
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  SharedPipe connection;
  std::optional<std::string> version;
};

ServiceLink::ServiceLink(EventSink sink, Opener opener) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
  shared_->opener = std::move(opener);
  thread_ = std::thread([this] { run(); });
}

ServiceLink::~ServiceLink() {
  SharedPipe connection;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    connection = shared_->connection;
  }
  shared_->wake.notify_all();
  if (connection) connection->cancel();
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> ServiceLink::agent_version() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->version;
}

void ServiceLink::send_to_agent(const core::host::HostCommand& command) const {
  SharedPipe connection;
  {
    std::lock_guard lock(shared_->mutex);
    connection = shared_->connection;
  }
  if (!connection) return;
  (void)pipe_write_line(*connection, serialize_host_command(command));
}

void ServiceLink::run() {
  os::name_current_thread("servicio");
  Shared& s = *shared_;
  auto stopping = [&] {
    std::lock_guard lock(s.mutex);
    return s.stopping;
  };
  bool told = false;
  while (!stopping()) {
    auto opened = s.opener();
    bool greeted = false;
    if (opened) {
      SharedPipe pipe = *opened;
      {
        std::lock_guard lock(s.mutex);
        if (s.stopping) break;
        s.connection = pipe;
      }
      std::set<std::uint64_t> open_prompts;
      for (;;) {
        auto line = pipe_read_line(*pipe);
        if (!line || !*line) break;
        if (auto event = deserialize_host_event(**line)) {
          if (auto* p = std::get_if<host_event::Prompt>(&*event)) open_prompts.insert(p->guest.leg);
          if (auto* c = std::get_if<host_event::PromptClosed>(&*event)) open_prompts.erase(c->leg);
          s.sink(std::move(*event));
        } else if (auto version = greeting_version(**line)) {
          std::lock_guard lock(s.mutex);
          s.version = std::move(*version);
          greeted = true;
        }
      }
      {
        std::lock_guard lock(s.mutex);
        s.connection.reset();
        s.version.reset();
      }
      // A link that ends before its greeting was refused (another user's, another session's):
      // as a pipe that does not open, it is told once and tried again after the pause.
      if (stopping()) break;
      if (greeted) {
        for (auto leg : open_prompts) s.sink(host_event::PromptClosed{leg});
        s.sink(host_event::Guests{});
        told = false;
        continue;
      }
    }
    if (stopping()) break;
    if (!told) {
      s.sink(host_event::Offline{"", std::string(kServiceSilent), false});
      told = true;
    }
    std::unique_lock lock(s.mutex);
    s.wake.wait_for(lock, std::chrono::seconds(1), [&] { return s.stopping; });
  }
}

std::unique_ptr<ServiceLink> start_service_link(ServiceLink::EventSink sink) {
  return std::make_unique<ServiceLink>(std::move(sink), open_agent_pipe);
}

}  // namespace tarvix::desktop::service
