/*
 * Gathers what several threads post into one channel and handles it on a single thread, so the
 * loop's state needs no lock. run_agent prepares the folder, the log, the device key and the
 * platform, starts the host thread, the updater, the stop waiter and the pipe server with copies
 * of the channel's sender, then feeds AgentLoop::handle until it yields a result. A host event is
 * acted on, then stored, then forwarded to the connected windows; what is stored is replayed to a
 * window that connects later. Commands go the other way, from a window through on_command to the
 * host or the updater.
 */
#include "desktop/service/agent.hpp"

#include <signal.h>

#include <algorithm>
#include <limits>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "capture/helpers.hpp"
#include "capture/platform.hpp"
#include "core/data/device_key.hpp"
#include "core/log.hpp"
#include "core/media/sound_devices.hpp"
#include "core/media/video_codec.hpp"
#include "core/net/api.hpp"
#include "desktop/console_host.hpp"
#include "desktop/json_forms.hpp"
#include "desktop/service/install.hpp"
#include "desktop/service/objects.hpp"
#include "desktop/service/return_list.hpp"
#include "desktop/service/window_server.hpp"
#include "desktop/windows_helpers.hpp"
#include "os/console_session.hpp"
#include "os/named.hpp"
#include "os/service_manager.hpp"
#include "os/thread_priority.hpp"
#include "proto/exhaustive.hpp"
#include "proto/invitation.hpp"

namespace tarvix::desktop::service {

namespace host_event = core::host::host_event;
namespace host_command = core::host::host_command;
using core::host::Guest;
using core::host::HostEvent;

namespace {

// Shared by prompts and newcomers, so a burst of requests opens one window. opening_rule compares
// with <=, so an attempt exactly 10 s after the last one is still dropped.
constexpr auto kWindowOpeningGap = std::chrono::seconds(10);

}  // namespace

std::string_view stop_requested_text() {
  return "el servicio pide parar";
}

std::string agent_inside_line(const std::vector<Guest>& guests) {
  if (guests.empty()) return "dentro: nadie";
  std::string names;
  for (const auto& g : guests) {
    // The separator goes before each entry but the first. An entry is never empty, as it holds at
    // least the brackets, so names stays empty only until the first one is added. Guests A of X
    // and B of Y give "dentro: A (X), B (Y)".
    if (!names.empty()) names += ", ";
    names += fmt::format("{} ({})", g.name, g.org);
  }
  return fmt::format("dentro: {}", names);
}

AgentLoop::AgentLoop(AgentPorts ports, bool auto_accept, std::unique_ptr<AgentUpdater> updater,
                     core::host::HostSender host)
    : ports_(std::move(ports)),
      auto_accept_(auto_accept),
      updater_(std::move(updater)),
      host_(std::move(host)) {}

// An empty result means that the loop goes on. A value ends the agent: success after a stop
// request, or the text of a fatal host failure.
std::optional<std::expected<void, std::string>> AgentLoop::handle(AgentMessage message) {
  using Outcome = std::optional<std::expected<void, std::string>>;
  return std::visit(
      [&](auto& m) -> Outcome {
        using M = std::decay_t<decltype(m)>;
        // The chain is resolved at compile time and ends in a static_assert, so a new alternative
        // in AgentMessage does not build until it has a branch here.
        if constexpr (std::is_same_v<M, agent_message::HostSessionEvent>) {
          return on_host_event(std::move(m.event));
        } else if constexpr (std::is_same_v<M, agent_message::WindowConnected>) {
          on_window(std::move(m));
        } else if constexpr (std::is_same_v<M, agent_message::WindowGone>) {
          // The number may be gone already, because forward drops a window as soon as a send to it
          // fails and its reader reports the end afterwards. Erasing an absent key does nothing.
          connected_windows_.erase(m.number);
        } else if constexpr (std::is_same_v<M, agent_message::WindowCommand>) {
          on_command(m.command);
        } else if constexpr (std::is_same_v<M, agent_message::StopRequested>) {
          ports_.log(stop_requested_text());
          // The stop goes to the host before the result is returned; run_agent then waits a moment
          // so that the host thread can act on it.
          ports_.to_host(host_command::Stop{});
          return std::expected<void, std::string>();
        } else if constexpr (std::is_same_v<M, agent_message::Update>) {
          on_update(m.work);
        } else {
          static_assert(proto::always_false<M>);
        }
        return std::nullopt;
      },
      message);
}

// False until the host first reports its link, as well as after an Offline event.
bool AgentLoop::online() const {
  return last_link_state_ && std::holds_alternative<host_event::Online>(*last_link_state_);
}

std::optional<std::expected<void, std::string>> AgentLoop::on_host_event(HostEvent event) {
  if (auto* online = std::get_if<host_event::Online>(&event)) {
    ports_.log(fmt::format("ID de este equipo: {}", proto::format_device_id(online->id)));
    ports_.confirm_trial();
  } else if (auto* offline = std::get_if<host_event::Offline>(&event)) {
    // A fatal loss returns before store and forward, so the windows get no event for it. One that
    // is not fatal goes on like the other events.
    if (offline->fatal) return std::unexpected(offline->why);
  } else if (auto* prompt = std::get_if<host_event::Prompt>(&event)) {
    const Guest& g = prompt->guest;
    ports_.log(core::host::prompt_line(*prompt));
    // An automatic answer does not skip the rest: the prompt is still stored and forwarded, and
    // leaves the list when its PromptClosed arrives. A window is opened only when none is
    // connected to show the prompt.
    if (auto_accept_)
      ports_.to_host(host_command::Answer{g.leg, true});
    else if (connected_windows_.empty())
      opening_rule(false);
  } else if (auto* inside = std::get_if<host_event::Guests>(&event)) {
    ports_.log(agent_inside_line(inside->guests));
    // guests_ still holds the previous list here, because store runs further down; storing first
    // would hide every newcomer. Guests are matched by leg: going from legs {1, 2} to {2, 3} has a
    // newcomer, going to {2} has none.
    bool newcomer = std::any_of(inside->guests.begin(), inside->guests.end(), [&](const Guest& g) {
      return std::none_of(guests_.begin(), guests_.end(),
                          [&](const Guest& known) { return known.leg == g.leg; });
    });
    if (newcomer && connected_windows_.empty() && ports_.user_signed_in()) opening_rule(true);
  } else if (auto* update = std::get_if<host_event::Update>(&event)) {
    // The host's raw release news goes to the updater alone, and the windows receive what the
    // updater makes of it, if anything. Hence the return before store and forward.
    broadcast(updater_->on_release_news(*update));
    return std::nullopt;
  }
  store(event);
  forward(event);
  return std::nullopt;
}

void AgentLoop::store(const HostEvent& event) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, host_event::Online> ||
                      std::is_same_v<E, host_event::Offline>) {
          // Online and Offline share one slot, so a window that connects later is told the latest
          // state and not the history.
          last_link_state_ = event;
        } else if constexpr (std::is_same_v<E, host_event::Enrolment>) {
          last_enrolment_ = event;
        } else if constexpr (std::is_same_v<E, host_event::Prompt>) {
          // A new prompt for a leg replaces the old one, which keeps at most one entry per leg and
          // restarts its deadline.
          std::erase_if(pending_prompts_,
                        [&](const PendingPrompt& p) { return p.guest.leg == e.guest.leg; });
          // The seconds become a fixed point in time so that on_window can work out what is left.
          // A 60 s prompt replayed 25 s later is sent with 35.
          pending_prompts_.push_back({e.guest, ports_.now() + std::chrono::seconds(e.seconds)});
        } else if constexpr (std::is_same_v<E, host_event::PromptClosed>) {
          std::erase_if(pending_prompts_,
                        [&](const PendingPrompt& p) { return p.guest.leg == e.leg; });
        } else if constexpr (std::is_same_v<E, host_event::Guests>) {
          guests_ = e.guests;
        } else if constexpr (std::is_same_v<E, host_event::Update> ||
                             std::is_same_v<E, host_event::Updates>) {
          // Release news is the updater's: nothing of it is replayed to a window that connects.
        } else {
          static_assert(proto::always_false<E>);
        }
      },
      event);
}

void AgentLoop::forward(const HostEvent& event) {
  const std::string line = serialize_host_event(event);
  // A window whose send fails is removed during the walk, and erase returns the next iterator, so
  // no window is skipped. Once the map is empty, opening_rule may be used again.
  for (auto it = connected_windows_.begin(); it != connected_windows_.end();) {
    if (it->second->send(line))
      ++it;
    else
      it = connected_windows_.erase(it);
  }
}

void AgentLoop::broadcast(const std::optional<UpdateNews>& news) {
  // The updater's news is wrapped as a host event so that it takes the same path and format as the
  // rest. No news sends nothing.
  if (news) forward(host_event::Updates{to_compact_json(*news)});
}

void AgentLoop::on_window(agent_message::WindowConnected window) {
  const AgentInstant now = ports_.now();
  std::vector<HostEvent> opening;
  if (last_link_state_) opening.push_back(*last_link_state_);
  if (last_enrolment_) opening.push_back(*last_enrolment_);
  for (const auto& p : pending_prompts_) {
    // The cast drops fractions, so 12.9 s left is sent as 12. A prompt past its deadline stays
    // listed until it is closed or replaced, and its negative rest is clamped to 0 before the
    // conversion to unsigned, which would otherwise wrap to a huge number.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(p.deadline - now).count();
    opening.push_back(
        host_event::Prompt{p.guest, static_cast<std::uint32_t>(std::clamp<long long>(
                                        left, 0, std::numeric_limits<std::uint32_t>::max()))});
  }
  // Sent even when the list is empty, so a new window learns that nobody is inside.
  opening.push_back(host_event::Guests{guests_});
  // The window joins the map only after the whole replay has gone out. As one thread does both, no
  // event can slip in between or arrive ahead of the replay. A failed send drops the window before
  // it was ever counted as connected.
  for (const auto& event : opening)
    if (!window.sender->send(serialize_host_event(event))) return;
  connected_windows_[window.number] = std::move(window.sender);
}

void AgentLoop::on_command(const core::host::HostCommand& command) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, host_command::Answer> ||
                      std::is_same_v<C, host_command::Kick> ||
                      std::is_same_v<C, host_command::KickAll>) {
          // These commands pass to the host as they came. Stored prompts and guests are not
          // touched here; they change when the host reports the effect.
          ports_.to_host(c);
        } else if constexpr (std::is_same_v<C, host_command::CheckUpdate>) {
          // Differs from the periodic check in on_update by the last argument, true here and false
          // there. The answer goes to every connected window, since a WindowCommand does not say
          // which one sent it.
          broadcast(updater_->check_now(host_, online(), true));
        } else if constexpr (std::is_same_v<C, host_command::Stop> ||
                             std::is_same_v<C, host_command::RolledBack>) {
          // Not a window's to give.
        } else {
          static_assert(proto::always_false<C>);
        }
      },
      command);
}

void AgentLoop::on_update(const UpdateWork& work) {
  if (std::holds_alternative<update_work::Tick>(work)) {
    // The updater is told whether there are neither guests nor pending prompts, so a request still
    // waiting for its answer counts as somebody present.
    auto answer = updater_->tick(nobody_inside());
    if (answer.check_due)
      if (auto news = updater_->check_now(host_, online(), false)) answer.news = std::move(news);
    broadcast(answer.news);
  } else {
    broadcast(updater_->on_download_finished(std::get<update_work::DownloadFinished>(work)));
  }
}

void AgentLoop::opening_rule(bool tray) {
  const AgentInstant now = ports_.now();
  if (last_window_opening_ && now - *last_window_opening_ <= kWindowOpeningGap) return;
  // Noted before the attempt and whatever its outcome, since open_window reports no failure back.
  // A failed opening therefore also waits out the gap before the next try.
  last_window_opening_ = now;
  ports_.open_window(tray);
}

void open_user_window(bool tray) {
  std::error_code ec;
  // The link gives the file of the running process, independent of the current folder and of how
  // the program was called.
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    core::log_line(fmt::format("no se puede abrir la ventana: {}", win32_error_text(ec.value())));
    return;
  }
  std::vector<std::string> args;
  if (tray) args.push_back("--bandeja");
  auto folder = program.has_parent_path() ? program.parent_path() : std::filesystem::path(".");
  auto started = spawn_as_console_user(program, args, folder);
  core::log_line(started ? std::string("ventana de Tarvix abierta para quien está en el equipo")
                         : started.error());
}

namespace {

// Waits for the service's stop event for the life of the process, then tells the loop once.
void run_stop_waiter(os::NamedEvent event, AgentSender agent) {
  os::name_current_thread("para");
  // The hour bounds one wait and not the whole: a wait that ends without the event simply starts
  // again.
  while (!event.wait(std::chrono::hours(1))) {
  }
  agent.send(agent_message::StopRequested{});
}

}  // namespace

std::expected<void, std::string> run_agent(const Options& options,
                                           const std::vector<proto::TrustedKey>& server_keys) {
  // The manager's stop of the whole service reaches this process too; the agent answers only
  // the service's stop event, so that it ends as the service orders it.
  ::signal(SIGTERM, SIG_IGN);

  // The machine's agent is the service's alone; one started by hand makes and writes nothing
  // (a data folder of its own, as a test gives, is another matter).
  if (!options.data_dir && !os::runs_in_service(kServiceName))
    return std::unexpected(std::string("esto lo arranca el servicio de Tarvix, no a mano"));
  // A folder given in the options replaces the machine's one for the log, the device key, the
  // enrolment and the return list alike.
  const std::filesystem::path folder = options.data_dir ? *options.data_dir : program_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return std::unexpected(fmt::format("no se puede crear {}: {}", folder.string(), ec.message()));
  if (!options.log_copy) (void)core::open_log_file(folder / "agente.log");
  core::log_line(fmt::format("Tarvix {} como agente del servicio, en {}; libvpx {}",
                             core::program_version, capture::windows_version(),
                             core::libvpx_version()));

  // Held while the agent runs: no second host answers to this computer's number.
  auto key = core::hold_device_key(folder);
  // Up to here no thread of the agent has been started, so these failures can return without
  // stopping or undoing anything.
  if (!key) return std::unexpected(key.error());
  auto platform = capture::open_platform(core::system_sound_source());
  if (!platform) return std::unexpected(platform.error());
  // Nobody at the sign-in or lock screen shares the clipboard with a technician.
  platform->clipboard = std::make_unique<ConsoleUserClipboard>(std::move(platform->clipboard));

  core::host::HostConfig config;
  config.server_url = options.server_url;
  config.server_keys = server_keys;
  config.name = device_name();
  config.os_version = capture::windows_version();
  config.device_key = key->key;
  config.limit_kbps = options.slow_net_kbps;
  config.no_direct = !options.direct_paths;
  // A word that gives no relay choice leaves the default of HostConfig in place. The return list
  // below is optional in the same way.
  if (auto word = relay_word(options.relay)) config.relays = *word;
  config.installed = true;
  config.enrolment_folder = folder;
  config.user_context = os::console_user_context();
  if (auto block = open_return_list_mapping())
    config.return_list = std::make_shared<SharedReturnListStore>(std::move(*block), folder);
  config.restart_hook = std::make_shared<ServiceRestartHook>(folder);

  auto channel = core::make_channel<AgentMessage>();
  AgentSender agent = std::move(channel.first);
  AgentReceiver messages = std::move(channel.second);
  // Runs on the host's side and does nothing but post, which keeps AgentLoop's state to the loop's
  // thread. The updater's sink follows the same rule.
  core::host::HostEventSink sink = [agent](HostEvent e) {
    agent.send(agent_message::HostSessionEvent{std::move(e)});
  };
  // config, platform and sink are moved away here and must not be used below. The sender that
  // comes back is copied into the ports and the loop.
  core::host::HostSender host =
      core::host::spawn_host_thread(std::move(config), std::move(*platform), std::move(sink));

  UpdateSink update_sink = [agent](UpdateWork work) {
    return agent.send(agent_message::Update{std::move(work)});
  };
  auto updater = new_updater(options.server_url, options.unsigned_install, std::move(update_sink));

  // Detached: the agent ends while these still wait on the stop event and the pipe.
  if (auto stop = os::NamedEvent::open(kStopEvent))
    std::thread(run_stop_waiter, std::move(*stop), agent).detach();
  std::thread(run_window_pipe_server, agent, console_window_checks(), std::stop_token()).detach();

  AgentPorts ports;
  ports.to_host = [host](core::host::HostCommand c) { core::host::send_host_command(host, c); };
  ports.open_window = open_user_window;
  ports.user_signed_in = [] { return console_user_sid().has_value(); };
  // Called at each Online event, so a reconnection calls it again. The folder is captured by value
  // because the closure moves into the loop.
  ports.confirm_trial = [folder, host] {
    confirm_update_trial(folder, [&](core::host::HostCommand c) {
      core::host::send_host_command(host, std::move(c));
    });
  };
  ports.now = [] { return Clock::now(); };
  ports.log = [](std::string_view text) { core::log_line(text); };
  AgentLoop loop(std::move(ports), options.accept_all, std::move(updater), host);
  // The loop's own sender goes: the loop ends once every other sender has gone.
  agent = AgentSender();
  for (;;) {
    // Blocks until a message comes. An empty result means that no sender is left, and it counts as
    // a normal end.
    auto message = messages.recv();
    if (!message) return {};
    if (auto end = loop.handle(std::move(*message))) {
      // Asked to stop: the host's goodbyes to the technicians get half a second.
      if (*end) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return *end;
    }
  }
}

}  // namespace tarvix::desktop::service
