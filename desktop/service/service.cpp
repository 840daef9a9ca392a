/*
 * Runs the service as a loop that gathers signals and then acts on them in one round. The
 * dispatcher connects to the service manager, prepares the log and hands over to the main
 * function, which fills the ports, makes the named objects and alternates wait and round until a
 * round returns false. The round holds the state: the running agent, the spot it was started for,
 * the earliest next launch and a hold during a restart. The loop reaches the console, the launch,
 * the log and the updater through the ports, while the signals come from the shared objects and
 * the stop flag.
 */
#include "desktop/service/service.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/net/api.hpp"
#include "desktop/service/objects.hpp"
#include "desktop/service/return_list.hpp"
#include "desktop/service/trust.hpp"
#include "desktop/windows_helpers.hpp"
#include "os/console_session.hpp"
#include "os/folder_access.hpp"
#include "os/process.hpp"
#include "os/service_manager.hpp"

extern char** environ;

namespace tarvix::desktop::service {
namespace {

using namespace std::chrono_literals;

// These pauses keep an agent that ends at once, or cannot be started, from being launched again in
// every round.
constexpr auto kAfterAgentEnded = 2s;
constexpr auto kAfterFailedLaunch = 3s;

// Puts the watched process behind the interface the loop uses, so that the loop does not depend on
// how an agent is started.
class WatchedAgent final : public AgentProcess {
 public:
  explicit WatchedAgent(os::WatchedProcess process) : process_(std::move(process)) {}
  std::optional<int> wait(std::chrono::milliseconds limit) override { return process_.wait(limit); }
  void terminate() override { process_.terminate(); }

 private:
  os::WatchedProcess process_;
};

// The "=" must follow the name directly: "DISPLAY" matches "DISPLAY=:0" but not "DISPLAY_X=1". The
// size test comes first so that the index stays inside the entry.
bool is_variable(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// The service's own environment, with the screen of the spot in place of any other.
std::vector<std::string> agent_environment(const ConsoleSpot& spot) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Removed even when the spot brings no replacement, so that the agent cannot inherit a screen
    // or session that belongs to the service's own start.
    if (is_variable(entry, "DISPLAY") || is_variable(entry, "XAUTHORITY") ||
        is_variable(entry, "XDG_SESSION_ID"))
      continue;
    env.emplace_back(entry);
  }
  env.insert(env.end(), spot.variables.begin(), spot.variables.end());
  return env;
}

// Starts this same executable again in agent mode. The publisher is checked at each launch and not
// once per service, unless unsigned programs were allowed. Each failure comes back as a finished
// log text, which the loop also compares to avoid repeating itself.
std::expected<std::unique_ptr<AgentProcess>, std::string> launch_agent(
    const ConsoleSpot& spot, const std::vector<std::string>& passed, bool unsigned_ok) {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected(
        fmt::format("no se sabe dónde está el programa: {}", win32_error_text(ec.value())));
  if (!unsigned_ok)
    if (auto signed_ok = check_publisher(program); !signed_ok)
      return std::unexpected(fmt::format("no se lanza el agente: {}", signed_ok.error()));
  std::vector<std::string> args = {"--agente"};
  args.insert(args.end(), passed.begin(), passed.end());
  auto folder = program.has_parent_path() ? program.parent_path() : program;
  auto started = os::WatchedProcess::start(program, args, folder, agent_environment(spot));
  if (!started)
    return std::unexpected(fmt::format("no se puede lanzar el agente en la sesión {}: {}",
                                       spot.session, started.error()));
  return std::make_unique<WatchedAgent>(std::move(*started));
}

}  // namespace

// A failed question about the session is an error, but a failed one about the display counts as no
// screen. The loop treats the two differently: an error leaves a running agent alone, no screen
// stops it.
std::expected<std::optional<ConsoleSpot>, std::string> console_spot() {
  auto session = os::console_session();
  if (!session) return std::unexpected(session.error());
  auto display = os::console_display();
  if (!display) return std::optional<ConsoleSpot>();
  ConsoleSpot spot;
  // Without a session the display's name takes its place, so ":0" would be both session and
  // display, and two spots can still be compared.
  spot.session = *session ? (*session)->id : display->display;
  spot.display = display->display;
  spot.variables = display->variables();
  if (*session) spot.variables.push_back("XDG_SESSION_ID=" + (*session)->id);
  return spot;
}

// Works from a table of known options, so an unknown word is refused by default. For an unknown
// option followed by 5, the option goes to the refused list and the 5 is skipped without being
// listed.
AgentArguments agent_arguments(const std::vector<std::string>& service_args) {
  AgentArguments out;
  for (std::size_t i = 0; i < service_args.size(); ++i) {
    const std::string& word = service_args[i];
    auto known = std::find_if(std::begin(kAgentOptions), std::end(kAgentOptions),
                              [&](const AgentOption& p) { return p.name == word; });
    // A following word that starts with "--" is an option of its own and must be judged in its own
    // turn, not swallowed with the refused one.
    const bool has_value = i + 1 < service_args.size() && !service_args[i + 1].starts_with("--");
    if (known == std::end(kAgentOptions)) {
      out.refused.push_back(word);
      // Its value, when it has one, goes with it.
      if (has_value) ++i;
      continue;
    }
    // Reached only for a word found in the table. It is noted for the service's own checks and
    // still passed on to the agent.
    if (word == "--sin-firma") out.unsigned_ok = true;
    out.passed.push_back(word);
    if (known->value && i + 1 < service_args.size()) out.passed.push_back(service_args[++i]);
  }
  return out;
}

// An agent that ignores the event is terminated after the first 3000 ms, so a graceful stop can
// take about 8000 ms in all. The event is left signalled here; the loop resets it before the next
// launch.
void stop_agent(AgentProcess& agent, bool graceful, os::NamedEvent* stop_event) {
  if (graceful && stop_event != nullptr) {
    (void)stop_event->set();
    if (agent.wait(3000ms)) return;
  }
  agent.terminate();
  (void)agent.wait(5000ms);
}

void remove_service_objects() {
  for (auto name : {kSasEvent, kStopEvent, kRestartEvent, kUpdateEvent})
    os::NamedEvent::remove(name);
  for (auto name : {kKeysMapping, kReturnListMapping}) os::SharedMemory::remove(name);
}

ServiceObjects create_service_objects(const std::function<void(std::string_view)>& log) {
  // Made fresh: what a service before this one left in them (a stop still signalled, the last
  // return list) is not this service's.
  remove_service_objects();
  ServiceObjects o;
  auto event = [](std::string_view name, os::EventReset reset) -> std::optional<os::NamedEvent> {
    auto made = os::NamedEvent::create(name, reset);
    if (!made) return std::nullopt;
    return std::move(*made);
  };
  // The stop event is manual so that it stays signalled until the loop resets it, however late the
  // agent looks. The others are automatic: the wait that sees one uses it up, so one signal leads
  // to one action.
  o.sas = event(kSasEvent, os::EventReset::Automatic);
  o.stop = event(kStopEvent, os::EventReset::Manual);
  o.restart = event(kRestartEvent, os::EventReset::Automatic);
  o.update = event(kUpdateEvent, os::EventReset::Automatic);
  if (auto keys = os::SharedMemory::create(kKeysMapping, kKeysMappingSize))
    o.keys = std::move(*keys);
  if (auto returns = create_return_list_mapping()) o.returns = std::move(*returns);
  if (!o.keys) log("no se puede crear la nota de las teclas pulsadas");
  if (!o.returns) log("no se puede crear la nota de quién puede volver");
  if (!o.sas) log("no se puede crear el aviso de Ctrl+Alt+Supr");
  if (!o.restart) log("no se puede crear el aviso de reinicio");
  if (!o.update) log("no se puede crear el aviso de versión nueva");
  return o;
}

// The objects are held by reference and must outlive the loop. With the next launch set to the
// start time, the first round may already launch an agent.
ServiceLoop::ServiceLoop(ServicePorts ports, ServiceObjects& objects, bool unsigned_ok,
                         Instant start)
    : ports_(std::move(ports)), objects_(objects), unsigned_ok_(unsigned_ok), next_launch_(start) {}

// Everything is asked before the decision to return, so signals that come together reach the same
// round. The time limit is tested last, so even a limit of 0 looks once at each source.
ServiceSignals ServiceLoop::wait(const std::atomic<bool>& stop, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  ServiceSignals fired;
  for (;;) {
    fired.stop = stop.load();
    // An automatic event is reset by the wait that sees it, so each is asked once a slice.
    fired.sas = objects_.sas && objects_.sas->wait(0ms);
    fired.restart = objects_.restart && objects_.restart->wait(0ms);
    fired.update = objects_.update && objects_.update->wait(0ms);
    // The agent's end only cuts the wait short; it has no place in the result, and the round asks
    // the agent again for its code.
    const bool agent_ended = agent_ && agent_->wait(0ms).has_value();
    if (fired.stop || fired.sas || fired.restart || fired.update || agent_ended ||
        Clock::now() >= end)
      return fired;
    std::this_thread::sleep_for(20ms);
  }
}

// The order matters: a stop goes before all else and drops the signals that came with it, a hold
// is set or lifted before any launch is considered, and the running agent is checked before the
// launch step so that a replacement can start in the same round.
bool ServiceLoop::round(const ServiceSignals& signals, Instant now) {
  if (signals.stop) {
    if (agent_) stop_agent(*agent_, true, objects_.stop ? &*objects_.stop : nullptr);
    agent_.reset();
    return false;
  }
  if (signals.sas) ports_.log(secure_attention_line(ports_.secure_attention()));
  if (signals.restart) {
    ports_.log("el equipo se reinicia: no se lanza otro agente hasta que vuelva");
    // This holds back launches for 180 s and leaves a running agent alone. If the agent ends
    // meanwhile, no other takes its place until the hold runs out.
    hold_until_ = now + kRestartHold;
  }
  if (signals.update) {
    ports_.log("hay una versión nueva lista y nadie dentro: se para el agente para ponerla");
    // The agent has to be down before the new version is put in place. On success the service ends
    // too, so that its next start runs the new program; on failure the agent is due again at once.
    if (agent_) stop_agent(*agent_, true, objects_.stop ? &*objects_.stop : nullptr);
    agent_.reset();
    auto put = ports_.update.put_new_version(unsigned_ok_);
    if (put) {
      ports_.log(fmt::format(
          "versión {} puesta: el servicio para, y el vigilante lo arranca con ella", *put));
      return false;
    }
    ports_.log(fmt::format("no se pone la versión nueva: {}", put.error()));
    next_launch_ = now;
  }
  // A restart announced at second 100 holds until second 280. The round that lifts the hold can
  // also launch, as the launch step comes later.
  if (hold_until_ && now >= *hold_until_) {
    ports_.log("el equipo no se ha reiniciado: se vuelve a lanzar el agente");
    hold_until_.reset();
  }
  // Three layers: whether the console was asked in this round, whether it could answer, and
  // whether it has a screen. The answer is kept so that the check of the agent and the launch
  // after it work from the same one.
  std::optional<std::expected<std::optional<ConsoleSpot>, std::string>> console;
  if (agent_) {
    if (auto code = agent_->wait(0ms)) {
      ports_.log(fmt::format("el agente ha terminado con el código {}", *code));
      agent_.reset();
      next_launch_ = now + kAfterAgentEnded;
    } else {
      console = ports_.console();
      // A console that cannot be asked is no reason to stop a working agent.
      if (*console && **console != std::optional<ConsoleSpot>(agent_spot_)) {
        ports_.log(
            fmt::format("la pantalla ha pasado a la sesión {}: se para el agente de la anterior",
                        **console ? (***console).session : std::string("ninguna")));
        // The agent's screen is no longer the console's, so it is terminated without the 3000 ms
        // of a graceful stop. The same happens when the console is left with no screen, because
        // none differs from any spot.
        stop_agent(*agent_, false, nullptr);
        agent_.reset();
        next_launch_ = now;
      }
    }
  }
  if (!agent_ && !hold_until_ && now >= next_launch_) {
    // A console that gives an error leads to no launch, and the launch time stays as it was, so
    // the next round asks again.
    if (!console) console = ports_.console();
    // Said once until a screen comes: a computer without one never gets an agent.
    if (*console && !**console && !told_no_display_) {
      ports_.log(kNoConsoleDisplay);
      told_no_display_ = true;
    }
    if (*console && **console) {
      // Cleared so that a later loss of the screen is logged again.
      told_no_display_ = false;
      // A stop meant for the agent before must not stop the next one.
      if (objects_.stop) objects_.stop->reset();
      auto launched = ports_.launch(***console);
      if (launched) {
        ports_.log(fmt::format("agente lanzado en la sesión {}", (***console).session));
        agent_ = std::move(*launched);
        agent_spot_ = ***console;
        // Forgets the last failure, so that the same text is logged again if it comes back after
        // an agent has run.
        last_failure_.reset();
      } else {
        // A launch that keeps failing is tried every 3 s or so, but its text is logged only when
        // it differs from the one before.
        if (launched.error() != last_failure_) ports_.log(launched.error());
        last_failure_ = launched.error();
        next_launch_ = now + kAfterFailedLaunch;
      }
    }
  }
  return true;
}

namespace {

// Runs from the report of Running to that of Stopped. The refused options are logged first, so
// that the log shows why an option given to the service has no effect on the agent.
void service_main(os::ServiceControl& control, const std::vector<std::string>& args,
                  const std::atomic<bool>& stop) {
  control.report(os::ServiceState::Running);
  core::log_line(fmt::format("servicio de Tarvix {} arrancado", core::program_version));
  const AgentArguments agent_args = agent_arguments(args);
  for (const auto& word : agent_args.refused)
    core::log_line(fmt::format(
        "el servicio no pasa al agente {}: un equipo instalado no admite esa opción", word));

  ServicePorts ports;
  ports.console = console_spot;
  ports.launch = [passed = agent_args.passed, unsigned_ok = agent_args.unsigned_ok](
                     const ConsoleSpot& spot) { return launch_agent(spot, passed, unsigned_ok); };
  ports.secure_attention = os::send_secure_attention;
  ports.log = [](std::string_view text) { core::log_line(text); };
  ports.update = update_steps();

  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Comes before the loop so that it is dealt with while no agent has been launched yet, and
  // before the ports are moved into the loop, since it uses their update steps.
  resume_pending_trial(program_data_dir(), program.parent_path(), ports.update);
  // Declared before the loop, which keeps a reference to them, so they are also destroyed after
  // it.
  ServiceObjects objects = create_service_objects(ports.log);

  ServiceLoop loop(std::move(ports), objects, agent_args.unsigned_ok, Clock::now());
  for (;;) {
    // The limit makes a round run about once a second even without a signal. Launch times, the end
    // of a hold and a console that moves raise no signal and are noticed only in a round.
    auto fired = loop.wait(stop, 1000ms);
    if (!loop.round(fired, Clock::now())) break;
  }
  // Both ways out of the loop have already stopped the agent, so none is left running when Stopped
  // is reported.
  core::log_line("servicio parado");
  control.report(os::ServiceState::Stopped);
}

}  // namespace

std::expected<void, std::string> run_service_dispatcher(const std::vector<std::string>& args) {
  // Static so that the handler can reach it without a capture and it outlives this call; atomic
  // because the handler may run on another thread than the loop that reads it.
  static std::atomic<bool> stop{false};
  auto control = os::ServiceControl::connect(kServiceName, [](std::uint32_t request) {
    if (request == os::kServiceControlStop || request == os::kServiceControlShutdown) stop = true;
  });
  // Started by hand: said before anything is made or written.
  if (!control && control.error().code == os::kNotStartedByServiceManager)
    return std::unexpected(fmt::format("esto lo arranca Windows como servicio, no a mano: {}",
                                       control.error().text));
  (void)os::make_administrators_folder(program_data_dir());
  (void)core::open_log_file(program_data_dir() / "servicio.log");
  // By now the log is open, so this failure is told there and the caller gets no error; only a
  // start by hand is returned as one.
  if (!control) {
    core::log_line(fmt::format("no se puede registrar el servicio: {}", control.error().text));
    return {};
  }
  service_main(**control, args, stop);
  return {};
}

}  // namespace tarvix::desktop::service
