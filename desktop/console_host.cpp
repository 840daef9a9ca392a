/*
 * Runs a host from a terminal: it takes the device key, picks a real or invented capture platform,
 * fills a HostConfig and starts the host thread. That thread reports through a sink into a
 * channel; the loop in run_console_host prints each event and sends commands back through the
 * inbox. An empty message in the channel tells the loop that the thread is over. The invented
 * restart seals its entries into a file in the data folder, and a later take_return_list on the
 * same folder reads them back and deletes the file.
 */
#include "desktop/console_host.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "capture/helpers.hpp"
#include "capture/platform.hpp"
#include "core/data/device_key.hpp"
#include "core/data/enrolment.hpp"
#include "core/log.hpp"
#include "core/media/input_log.hpp"
#include "core/media/sound_devices.hpp"
#include "core/media/synthetic_desktop.hpp"
#include "core/media/tone.hpp"
#include "core/net/link.hpp"
#include "desktop/entry.hpp"
#include "desktop/json_forms.hpp"
#include "desktop/windows_helpers.hpp"
#include "os/clock.hpp"
#include "os/protect.hpp"
#include "os/stop_signals.hpp"
#include "proto/exhaustive.hpp"
#include "proto/invitation.hpp"

namespace tarvix::desktop {
namespace {

using namespace core::host;

// Written by invented_restart and read by load_invented_return_list, each joining it to the folder
// it is given, so both must be given the same folder.
constexpr std::string_view kReturnFile = "vuelta-inventada.json";
// No throw-out time set.
constexpr Clock::time_point kNoKick = Clock::time_point::max();

core::Scene scene_of(DesktopActivity a) {
  switch (a) {
    case DesktopActivity::Rest:
      return core::Scene::Still;
    case DesktopActivity::Typing:
      return core::Scene::Typing;
    case DesktopActivity::Scroll:
      return core::Scene::Scrolling;
    case DesktopActivity::Pauses:
      return core::Scene::Pauses;
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return core::Scene::Scrolling;
}

}  // namespace

core::CapturePlatform invented_desktop_platform(std::uint64_t width, std::uint64_t height,
                                                std::uint64_t screens, DesktopActivity activity) {
  // Sizes from the command line are 64-bit; the invented desktop takes them saturated.
  auto side = [](std::uint64_t v) {
    // A plain cast would keep the low 32 bits: 4294967296 would become 0, while here it becomes
    // 4294967295.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
  };
  return core::invented_capture_platform(side(width), side(height),
                                         static_cast<std::size_t>(screens), scene_of(activity),
                                         core::tone_sound_source(440.0f));
}

namespace {

// The invented branch returns before any system capture is opened. The real one passes on
// open_platform's error text and lists the monitors, so the log shows what can be captured.
std::expected<core::CapturePlatform, std::string> console_platform(const Options& o) {
  if (o.invented_desktop)
    return invented_desktop_platform(o.screen_width, o.screen_height, o.screens, o.activity);
  auto p = capture::open_platform(core::system_sound_source());
  if (!p) return std::unexpected(p.error());
  auto monitors = p->factory->monitors();
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    // Numbered from 1 for the reader: index 0 prints as "pantalla 1".
    core::log_line(fmt::format("pantalla {}: {} {}x{} en {},{}{}", i + 1, m.name, m.width, m.height,
                               m.x, m.y, m.primary ? ", principal" : ""));
  }
  return p;
}

// Ends the whole process once the invented restart's pause is over.
void exit_after_three_seconds() {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // _Exit runs no destructors or exit handlers and need not flush stdio, so log text still
  // buffered for stdout could be lost without this.
  std::fflush(stdout);
  std::_Exit(0);
}

// Handles one event for the loop of run_console_host. Two results go back by reference: kick_at,
// which becomes the loop's next deadline, and fatal, which makes it return an error.
void print_event(const HostEvent& event, const Options& o, const HostSender& inbox,
                 Clock::time_point& kick_at, std::optional<std::string>& fatal) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, host_event::Online>) {
          core::log_line(fmt::format("ID de este equipo: {}", proto::format_device_id(e.id)));
        } else if constexpr (std::is_same_v<E, host_event::Offline>) {
          // A non-fatal Offline prints nothing here and the loop goes on.
          if (e.fatal) fatal = e.why;
        } else if constexpr (std::is_same_v<E, host_event::Prompt>) {
          core::log_line(core::host::prompt_line(e));
          // The answer names the leg of the guest who asked. Without accept_all the prompt is only
          // printed, and nothing here answers it.
          if (o.accept_all) send_host_command(inbox, host_command::Answer{e.guest.leg, true});
        } else if constexpr (std::is_same_v<E, host_event::PromptClosed>) {
          core::log_line(fmt::format("aviso {} cerrado", e.leg));
        } else if constexpr (std::is_same_v<E, host_event::Guests>) {
          core::log_line(inside_line(e.guests));
          // Armed only while no kick is pending, so later changes of the list do not move the
          // deadline. With 5 seconds set and a first guest at second 10, the kick comes at second
          // 15 even if another guest enters at second 12. An emptied list does not cancel it.
          if (o.kick_after_secs && kick_at == kNoKick && !e.guests.empty())
            kick_at = Clock::now() + std::chrono::seconds(*o.kick_after_secs);
        } else if constexpr (std::is_same_v<E, host_event::Enrolment>) {
          // The host has logged the enrolment's change already.
        } else if constexpr (std::is_same_v<E, host_event::Update> ||
                             std::is_same_v<E, host_event::Updates>) {
          // A console host does not update itself.
        } else {
          // An event kind without a branch above stops the build here, so a new one needs at least
          // an empty branch.
          static_assert(proto::always_false<E>);
        }
      },
      event);
}

}  // namespace

std::optional<std::string> relay_word(RelayChoice r) {
  switch (r) {
    case RelayChoice::Udp3478:
      return "udp3478";
    case RelayChoice::Udp443:
      return "udp443";
    case RelayChoice::Tls443:
      return "tls443";
    case RelayChoice::All:
      return "todos";
    case RelayChoice::Nothing:
      return "ninguno";
    // With no word, run_console_host leaves config.relays at its initial value; Nothing is
    // different, as it sends the explicit word "ninguno".
    case RelayChoice::Default:
      return std::nullopt;
  }
  return std::nullopt;
}

// Guests A and B, with B recording, give "dentro: A, B (grabando)".
std::string inside_line(const std::vector<Guest>& guests) {
  if (guests.empty()) return "dentro: nadie";
  std::string names;
  for (const auto& g : guests) {
    if (!names.empty()) names += ", ";
    names += g.name;
    if (g.recording) names += " (grabando)";
  }
  return fmt::format("dentro: {}", names);
}

// Success means that the list is written and the countdown has started; the caller still runs for
// about 3 s. If sealing or writing fails, no thread starts and the process lives on.
std::expected<void, std::string> invented_restart(const std::filesystem::path& folder,
                                                  const std::vector<ReturnEntry>& entries) {
  ReturnList list(entries.begin(), entries.end());
  // The resume keys let technicians in unasked: sealed for this computer, and private.
  auto sealed = os::protect(to_compact_json(list), os::ProtectScope::Machine);
  if (!sealed) return std::unexpected(sealed.error());
  // The sealed data is binary, so its length is passed explicitly instead of relying on a
  // terminating zero.
  if (auto w = core::write_via_tmp(
          folder / kReturnFile,
          std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()), 0600);
      !w)
    return std::unexpected(w.error());
  core::log_line("prueba: reinicio inventado; el programa se cierra en 3 s");
  // Detached: it ends the whole process, so nothing is left to join it.
  std::thread(exit_after_three_seconds).detach();
  return {};
}

std::vector<ReturnEntry> load_invented_return_list(const std::filesystem::path& folder) {
  auto path = folder / kReturnFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream whole;
  whole << in.rdbuf();
  if (in.bad()) return {};
  // Closed before the removal, because Windows can refuse to delete a file that is still open.
  in.close();
  std::error_code ec;
  // Done before unsealing and parsing, so a file that fails either step is not met again at the
  // next start. The error_code overload keeps a failed removal from throwing.
  std::filesystem::remove(path, ec);
  // The scope must match the one invented_restart sealed with.
  auto plain = os::unprotect(whole.str(), os::ProtectScope::Machine);
  if (!plain) return {};
  auto list = from_json<ReturnList>(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!list) return {};
  return std::vector<ReturnEntry>(list->begin(), list->end());
}

std::vector<ReturnEntry> InventedReturnList::take_return_list() {
  return load_invented_return_list(folder_);
}

std::expected<void, std::string> InventedRestart::restart_computer(
    const std::vector<ReturnEntry>& entries) {
  return invented_restart(folder_, entries);
}

std::expected<void, std::string> run_console_host(const Options& options,
                                                  const std::filesystem::path& data_folder,
                                                  const std::vector<proto::TrustedKey>& keys) {
  // Held until the process ends: a second host on these data would answer to the same number.
  auto key = core::hold_device_key(data_folder);
  if (!key) return std::unexpected(key.error());
  auto platform = console_platform(options);
  if (!platform) return std::unexpected(platform.error());

  HostConfig config;
  config.server_url = options.server_url;
  config.server_keys = keys;
  config.name = device_name();
  config.os_version = capture::windows_version();
  config.limit_kbps = options.slow_net_kbps;
  if (options.files_dir)
    config.files_folder = *options.files_dir;
  else if (auto downloads = user_media_folder(false))
    config.files_folder = *downloads / "Tarvix";
  config.enrolment_folder = data_folder;
  config.invitation = invitation_from_exe_name();
  config.device_key = key->key;
  if (options.invented_restart) {
    // Acts as an installed computer, the only kind a technician may restart.
    config.installed = true;
    // The list store and the restart hook get the same folder, so what one run's restart writes is
    // what the next run's store finds.
    config.return_list = std::make_shared<InventedReturnList>(data_folder);
    config.restart_hook =
        std::make_shared<InventedRestart>(data_folder, options.invented_filevault);
  }
  config.no_direct = !options.direct_paths;
  if (auto word = relay_word(options.relay)) config.relays = *word;

  if (options.enrol_code) {
    // Stored before the host thread starts, so the code is already in the enrolment folder when
    // the host looks there. A failure ends the run with no host started.
    if (auto stored = core::store_enrolment_code(data_folder, *options.enrol_code); !stored)
      return std::unexpected(stored.error());
  }

  // An empty message marks the end: the host drops its sink when its thread ends.
  auto [events_in, events] = core::make_channel<std::optional<HostEvent>>();
  // The destructor sends the end mark, so it goes out when the last holder of the sink disappears,
  // whichever way the host thread finishes.
  struct SinkEnd {
    core::Sender<std::optional<HostEvent>> tx;
    ~SinkEnd() { tx.send(std::nullopt); }
  };
  // Shared, so that copies of the sink lambda refer to one SinkEnd; held by value, each dying copy
  // would send an end mark of its own.
  auto end = std::make_shared<SinkEnd>();
  end->tx = std::move(events_in);
  HostEventSink sink = [end](HostEvent e) { end->tx.send(std::move(e)); };
  // This frame must give up its own reference. Otherwise the count would stay above zero while the
  // loop below waits, and the end mark would never come.
  end.reset();
  HostSender inbox = spawn_host_thread(std::move(config), std::move(*platform), std::move(sink));
  // Stopped as a quitting window stops its host: every technician is told, the link closes.
  (void)os::on_stop_signals([inbox](std::string_view signal) {
    core::log_line(
        fmt::format("{}: el equipo se despide de quien está dentro y se cierra", signal));
    // Only asks the host to stop. The loop keeps printing events until the end mark arrives and
    // then returns normally.
    send_host_command(inbox, host_command::Stop{});
  });

  Clock::time_point kick_at = kNoKick;
  std::optional<std::string> fatal;
  for (;;) {
    // kNoKick itself is not used as a deadline: with no kick pending the wait lasts up to an hour,
    // times out and starts again.
    auto until = kick_at != kNoKick ? kick_at : Clock::now() + std::chrono::seconds(3600);
    // There are two levels of optional: an empty event is a wait that brought nothing, while an
    // event holding an empty optional is the end mark.
    auto event = events.recv_until(until);
    if (!event) {
      if (kick_at != kNoKick && Clock::now() >= kick_at) {
        core::log_line("prueba: se echa a todos");
        send_host_command(inbox, host_command::KickAll{});
        // Disarmed, so the next Guests event with someone inside can set a new deadline.
        kick_at = kNoKick;
      }
      continue;
    }
    if (!*event) {
      // The host thread has ended: its link's Close frame is on its way out.
      (void)core::wait_links_ended(std::chrono::seconds(3));
      return {};
    }
    print_event(**event, options, inbox, kick_at, fatal);
    if (fatal) return std::unexpected(*fatal);
  }
}

}  // namespace tarvix::desktop
