/*
 * Decides whether the installed service or a host thread in this process serves the computer,
 * starts that road, and routes the window's commands to it. The choice is kept in the window as
 * host_role together with host_link, and the two must agree: a command is dropped when the link
 * doesn't hold what the role calls for. Events come back through a sink that posts them to the
 * window's channel. Restarting goes through stop_hosting, which clears the old state and then runs
 * setup_hosting again.
 */
#include "desktop/ui/hosting.hpp"

#include <fmt/format.h>

#include "capture/helpers.hpp"
#include "capture/platform.hpp"
#include "core/data/device_key.hpp"
#include "core/log.hpp"
#include "core/media/sound_devices.hpp"
#include "desktop/console_host.hpp"
#include "desktop/entry.hpp"
#include "desktop/service/service.hpp"
#include "desktop/ui/main_window.hpp"
#include "desktop/windows_helpers.hpp"

namespace tarvix::desktop::ui {
namespace {

using namespace core::host;

// The event sink of one road: into the window's channel, then a repaint. An event for a
// window that has gone is dropped.
HostEventSink make_sink(MainWindow& w) {
  // Captures copies of the sender and the repaint handle rather than the window, so the sink can
  // outlive it. The event is sent before the repaint is requested, so the frame that follows can
  // find it.
  return [tx = w.host_event_sender, repaint = w.repaint](HostEvent event) {
    tx.send(std::move(event));
    repaint.request_repaint();
  };
}

// The folder's key, held for as long as this window hosts in its own process.
std::expected<proto::DeviceKey, std::string> window_host_key(MainWindow& w) {
  // The hold survives stop_hosting, so a restart in this process finds it already taken and just
  // loads the key instead of taking the hold a second time.
  if (w.host_hold) return core::load_device_key(w.options.data_folder);
  auto held = core::hold_device_key(w.options.data_folder);
  if (!held) return std::unexpected(held.error());
  w.host_hold = std::move(held->hold);
  return std::move(held->key);
}

HostConfig window_host_config(const MainWindow& w, proto::DeviceKey key) {
  const WindowOptions& o = w.options;
  HostConfig c;
  c.server_url = o.server_url;
  c.server_keys = o.server_keys;
  c.device_key = std::move(key);
  c.name = device_name();
  c.os_version = capture::windows_version();
  // A folder given in the options wins over the user's own; if neither is found, files_folder
  // keeps its default.
  if (o.files_dir)
    c.files_folder = *o.files_dir;
  else if (auto downloads = user_media_folder(false))
    c.files_folder = *downloads / "Tarvix";
  c.enrolment_folder = o.data_folder;
  c.invitation = invitation_from_exe_name();
  c.no_direct = !o.direct_paths;
  if (auto word = relay_word(o.relay)) c.relays = *word;
  c.installed = false;
  return c;
}

}  // namespace

// Each entry may also be left empty by another environment: setup_hosting tests them before
// calling.
HostingEnv system_hosting_env() {
  HostingEnv env;
  env.service_installed = [] { return service::service_installed(); };
  env.start_service_link = [](HostEventSink sink) {
    return service::start_service_link(std::move(sink));
  };
  env.spawn_tray = [](TraySpawn spawn) { return spawn_tray(std::move(spawn)); };
  return env;
}

// On the service road it returns before any key or screen is opened in this process. Invented
// activity skips the service check, so it is hosted here even where the service is installed.
void setup_hosting(MainWindow& w) {
  HostEventSink sink = make_sink(w);
  bool installed = false;
  if (!w.options.invented_activity) {
    installed = w.env.service_installed && w.env.service_installed();
    w.service_installed = installed;
  } else {
    w.service_installed = false;
  }
  if (installed) {
    // Gives up this process's hold on the key, since the agent is now the one hosting.
    w.host_hold.reset();
    w.capture_available = true;
    w.host_link = std::monostate{};
    if (w.env.start_service_link) w.host_link = w.env.start_service_link(std::move(sink));
    w.host_role = HostRole::Agent;
    // An icon from an earlier setup is kept, so restarting on the service road doesn't create a
    // second one.
    if (w.tray || w.mock_up()) return;
    TextTable t = w.texts();
    if (w.env.spawn_tray) {
      w.tray = w.env.spawn_tray(TraySpawn{w.repaint, w.tray_event_sender,
                                          std::string(t[txt::kOpenTarvix]),
                                          std::string(t[txt::kQuit]), "Tarvix"});
      if (w.tray) w.tray_tooltip = "Tarvix";
    }
    return;
  }
  // The tray icon exists only while the agent serves this computer.
  w.tray.reset();
  auto key = window_host_key(w);
  // Without the key no thread is started and the role is left untouched; the reason stays in
  // hosting_problem for the window.
  if (!key) {
    w.hosting_problem = key.error();
    return;
  }
  std::optional<core::CapturePlatform> platform;
  if (w.options.invented_activity) {
    platform = invented_desktop_platform(w.options.screen_width, w.options.screen_height,
                                         w.options.screens, *w.options.invented_activity);
    w.capture_available = true;
  } else if (auto opened = capture::open_platform(core::system_sound_source())) {
    platform = std::move(*opened);
    w.capture_available = true;
  } else {
    // Failing to open the screen doesn't stop hosting: the thread still starts, with an empty
    // platform.
    w.capture_available = false;
  }
  w.missing_permissions.clear();
  w.hosting_started_at = MainWindow::Clock::now();
  HostSender inbox = spawn_host_thread(window_host_config(w, std::move(*key)), std::move(platform),
                                       std::move(sink));
  w.host_link = std::move(inbox);
  w.host_role = HostRole::InProcess;
}

void stop_hosting(MainWindow& w) {
  HostRole role = w.host_role;
  // Takes the link out and sets the role to None first, so nothing can be sent on a road that is
  // being closed.
  HostLink link = std::exchange(w.host_link, std::monostate{});
  w.host_role = HostRole::None;
  if (role == HostRole::InProcess)
    if (auto* inbox = std::get_if<HostSender>(&link))
      send_host_command(*inbox, host_command::Stop{});
  // Destroys the old link before setup_hosting creates the next one.
  link = std::monostate{};
  w.own_number.reset();
  w.online = false;
  w.prompt.reset();
  w.consent.reset();
  w.enrolment.reset();
  w.enrolment_refused.reset();
  w.technicians.clear();
  w.inside_since.reset();
  // Has to be cleared before the setup below, which may store a new problem.
  w.hosting_problem.clear();
  setup_hosting(w);
}

void send_to_host_road(MainWindow& w, HostCommand command) {
  switch (w.host_role) {
    case HostRole::InProcess:
      if (auto* inbox = std::get_if<HostSender>(&w.host_link))
        send_host_command(*inbox, std::move(command));
      break;
    case HostRole::Agent:
      // Two checks are needed: the variant may hold another alternative, and the pointer it holds
      // may be null.
      if (auto* link = std::get_if<std::unique_ptr<service::ServiceLink>>(&w.host_link);
          link && *link)
        (*link)->send_to_agent(command);
      break;
    case HostRole::None:
      break;
  }
}

std::optional<std::string> agent_version(const MainWindow& w) {
  if (w.host_role != HostRole::Agent) return std::nullopt;
  auto* link = std::get_if<std::unique_ptr<service::ServiceLink>>(&w.host_link);
  if (!link || !*link) return std::nullopt;
  return (*link)->agent_version();
}

}  // namespace tarvix::desktop::ui
