/*
 * Runs one background thread that opens the pipe, reads it line by line and passes what it learns
 * to the window's sink. ServiceLinkRules makes the decisions and run() does the waiting and the
 * input and output. The mutex in Shared guards the connection, the version and the stop flag,
 * which the thread shares with the callers and the destructor. The sink is called without that
 * mutex held.
 */
#include "desktop/service/service_link.hpp"

#include <utility>

#include "desktop/json_forms.hpp"
#include "os/thread_priority.hpp"

namespace tarvix::desktop::service {

using core::host::HostEvent;
namespace host_event = core::host::host_event;

namespace {

constexpr auto kRetryPause = std::chrono::seconds(1);

}  // namespace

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

// The flag is set and the connection taken under one lock, the same one run() holds to check the
// flag and publish a connection. So either the pipe is seen here and cancelled, which ends a
// blocked read, or run() sees the flag and returns before it reads.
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
    // The handle is copied so that the write happens outside the mutex: a slow write does not hold
    // up run() or agent_version().
    connection = shared_->connection;
  }
  if (!connection) return;
  (void)pipe_write_line(*connection, serialize_host_command(command));
}

void ServiceLinkRules::opened() {
  open_prompts_.clear();
  greeted_ = false;
}

ServiceLinkRules::Heard ServiceLinkRules::line(std::string_view line) {
  // Prompts are tracked by leg so that ended() can close those still open. A line that is neither
  // an event nor a greeting gives an empty Heard and is ignored.
  if (auto event = deserialize_host_event(line)) {
    if (auto* p = std::get_if<host_event::Prompt>(&*event)) open_prompts_.insert(p->guest.leg);
    if (auto* c = std::get_if<host_event::PromptClosed>(&*event)) open_prompts_.erase(c->leg);
    return {std::move(*event), std::nullopt};
  }
  if (auto version = greeting_version(line)) {
    greeted_ = true;
    return {std::nullopt, std::move(*version)};
  }
  return {};
}

ServiceLinkRules::Next ServiceLinkRules::failed(Instant now) {
  Next next{{}, now + kRetryPause};
  // The first failure of a run sets told_ and reports Offline; later ones return no events until a
  // greeted connection ends.
  if (!std::exchange(told_, true))
    next.events.emplace_back(host_event::Offline{"", std::string(kServiceSilent), false});
  return next;
}

ServiceLinkRules::Next ServiceLinkRules::ended(Instant now) {
  // A link that ends before its greeting was refused (another user's, another session's): as
  // a pipe that does not open, it is told once and tried again after the pause.
  if (!std::exchange(greeted_, false)) return failed(now);
  // The retry is due at once, with no pause. With prompts 3 and 7 open, the window gets
  // PromptClosed for 3, then for 7, then an empty Guests.
  Next next{{}, now};
  for (auto leg : open_prompts_) next.events.emplace_back(host_event::PromptClosed{leg});
  open_prompts_.clear();
  next.events.emplace_back(host_event::Guests{});
  told_ = false;
  return next;
}

void ServiceLink::run() {
  os::name_current_thread("servicio");
  Shared& s = *shared_;
  ServiceLinkRules rules;
  for (;;) {
    ServiceLinkRules::Next next;
    if (auto opened = s.opener()) {
      {
        std::lock_guard lock(s.mutex);
        if (s.stopping) return;
        s.connection = *opened;
      }
      rules.opened();
      for (;;) {
        auto line = pipe_read_line(**opened);
        if (!line || !*line) break;
        auto heard = rules.line(**line);
        if (heard.event) s.sink(std::move(*heard.event));
        if (heard.greeting) {
          std::lock_guard lock(s.mutex);
          s.version = std::move(heard.greeting);
        }
      }
      {
        std::lock_guard lock(s.mutex);
        s.connection.reset();
        s.version.reset();
      }
      next = rules.ended(Clock::now());
    } else {
      next = rules.failed(Clock::now());
    }
    std::unique_lock lock(s.mutex);
    if (s.stopping) return;
    lock.unlock();
    for (auto& event : next.events) s.sink(std::move(event));
    lock.lock();
    // The wait returns the predicate's value: true means stopping, false means that retry_at has
    // come, and the loop opens the pipe again.
    if (s.wake.wait_until(lock, next.retry_at, [&] { return s.stopping; })) return;
  }
}

std::unique_ptr<ServiceLink> start_service_link(ServiceLink::EventSink sink) {
  return std::make_unique<ServiceLink>(std::move(sink), open_agent_pipe);
}

}  // namespace tarvix::desktop::service
