#include "core/host/host.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "core/host/host_state.hpp"
#include "core/log.hpp"
#include "os/thread_priority.hpp"
#include "proto/invitation.hpp"

namespace tarvix::core::host {

namespace to_device = proto::server_to_device;
namespace to_server = proto::device_to_server;

std::uint64_t unix_now_secs() {
  const std::time_t t = std::time(nullptr);
  return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

HostState new_host_state(HostConfig config, std::optional<CapturePlatform> platform,
                         HostEventSink sink, HostSender inbox, HostInstant now,
                         std::function<std::uint64_t()> unix_now) {
  HostState state;
  const std::uint64_t wall = unix_now();
  if (config.return_list) {
    for (const ReturnEntry& entry : config.return_list->take_return_list()) {
      const std::uint64_t left = entry.until > wall ? entry.until - wall : 0;
      if (left == 0) continue;
      const auto kept = std::min<std::uint64_t>(left, kReturnAfterRestart.count());
      state.returning.push_back(
          {entry.accepted_by, entry.uid, entry.resume_key, now + std::chrono::seconds(kept)});
    }
    if (!state.returning.empty())
      log_line(fmt::format("{} técnico(s) pueden volver sin que se les acepte otra vez",
                           state.returning.size()));
  }
  if (config.enrolment_folder) {
    state.enrolment = read_enrolment(*config.enrolment_folder);
    if (state.enrolment)
      log_line(
          fmt::format("dado de alta para acceso sin aceptar en «{}»", state.enrolment->org_name));
  }
  state.reconnect_at = now;
  state.next_pointer = state.next_clipboard = state.last_status = state.last_input = state.cpu_at =
      now;
  state.cpu_seconds = process_cpu_seconds();
  state.config = std::move(config);
  state.platform = std::move(platform);
  state.sink = std::move(sink);
  state.inbox = std::move(inbox);
  state.unix_now = std::move(unix_now);
  return state;
}

void send_to_server(HostState& state, const proto::DeviceToServer& message) {
  if (!state.link) return;
  state.link.send(proto::serialize_device_to_server(message));
}

namespace {

void emit(HostState& state, HostEvent event) {
  if (state.sink) state.sink(std::move(event));
}

void emit_enrolment_event(HostState& state, std::optional<std::string> refused) {
  if (!state.config.enrolment_folder) return;
  emit(state, host_event::Enrolment{state.enrolment, std::move(refused)});
}

void start_link(HostState& state) {
  auto inbox = state.inbox;
  state.link = spawn_device_link(
      device_link_url(state.config.server_url),
      [inbox](LinkEvent event) { return inbox.send(host_inbox::Link{std::move(event)}); });
}

void send_hello(HostState& state) {
  to_server::Hello hello;
  hello.app_version = std::string(kAppVersion);
  hello.platform = proto::Platform::Windows;
  hello.os_version = state.config.os_version;
  hello.name = state.config.name;
  hello.public_key = proto::encode_public_key(state.config.device_key.public_key());
  hello.can_host = state.platform.has_value();
  hello.installed = state.config.installed;
  hello.unattended = state.enrolment.has_value();
  send_to_server(state, hello);
}

void handle_command(HostState& state, HostCommand command) {
  if (std::holds_alternative<host_command::Stop>(command)) {
    state.stopping = true;
  } else if (auto* check = std::get_if<host_command::CheckUpdate>(&command)) {
    send_to_server(state, to_server::CheckUpdate{std::move(check->arch)});
  } else if (auto* rolled = std::get_if<host_command::RolledBack>(&command)) {
    send_to_server(state,
                   to_server::RolledBack{std::move(rolled->version), std::move(rolled->reason)});
  }
  // Answer, Kick and KickAll act on requests and technicians, which arrive with admission;
  // until then no leg is known and an unknown leg does nothing.
}

}  // namespace

void refresh_enrolment(HostState& state) {
  if (!state.config.enrolment_folder) return;
  auto read = try_read_enrolment(*state.config.enrolment_folder);
  if (!read) return;  // held for writing or unreadable now: keep what we know
  const bool changed = *read != state.enrolment;
  const bool removed = state.enrolment && !*read;
  state.enrolment = std::move(*read);
  if (removed) {
    log_line("un administrador de este equipo ha quitado el acceso sin aceptar");
    send_to_server(state, to_server::Unenroll{});
    std::erase_if(state.returning, [](const ReturningTechnician& r) {
      return r.accepted_by.kind == proto::AcceptedBy::Kind::Permission;
    });
  }
  if (changed) emit_enrolment_event(state, std::nullopt);
}

void present_enrolment_code(HostState& state) {
  if (state.config.enrolment_folder) {
    if (auto code = read_enrolment_code(*state.config.enrolment_folder)) {
      log_line("hay un código de alta para presentar");
      state.enrol_code = std::move(*code);
    }
  }
  if (!state.device_id || !state.enrol_code) return;
  std::string code = std::move(*state.enrol_code);
  state.enrol_code.reset();
  send_to_server(state, to_server::Enroll{std::move(code)});
}

std::optional<proto::Ticket> check_connect_request(HostState& state,
                                                   const to_device::ConnectRequest& request) {
  auto refuse = [&] {
    send_to_server(
        state, to_server::ConnectAnswer{request.leg, proto::ConnectResult::Rejected, std::nullopt});
    return std::nullopt;
  };
  if (!state.platform || !state.device_id) return refuse();
  const std::uint64_t server_time = proto::server_now(state.unix_now(), state.clock_offset);
  auto ticket =
      proto::verify_ticket(request.ticket, state.config.server_keys, *state.device_id, server_time);
  if (!ticket) {
    log_line(fmt::format("petición {} rechazada: {}", request.leg,
                         proto::ticket_error_text(ticket.error())));
    return refuse();
  }
  log_line(fmt::format("{} ({}) pide entrar", ticket->uname, ticket->oname));
  return std::move(*ticket);
}

void handle_connect_request(HostState& state, const to_device::ConnectRequest& request,
                            HostInstant) {
  if (!check_connect_request(state, request)) return;
  // Letting technicians in needs the WebRTC side of the host, which is not in place yet: a
  // request with a good ticket is refused all the same, so nobody enters unchecked.
  send_to_server(
      state, to_server::ConnectAnswer{request.leg, proto::ConnectResult::Rejected, std::nullopt});
}

void on_link_down(HostState& state, const std::string& code, const std::string& why, bool fatal,
                  HostInstant now) {
  log_line(fmt::format("sin servidor: {}", why));
  state.link = LinkHandle{};
  state.device_id.reset();
  state.reconnect_at.reset();
  if (!fatal) state.reconnect_at = now + state.backoff;
  state.backoff = std::min<std::chrono::seconds>(state.backoff * 2, kLongestBackoff);
  emit(state, host_event::Offline{code, why, fatal});
}

void handle_server_message(HostState& state, proto::ServerToDevice message, HostInstant now) {
  if (auto* challenge = std::get_if<to_device::Challenge>(&message)) {
    state.clock_offset = proto::server_time_offset(challenge->server_time, state.unix_now());
    send_to_server(state, to_server::Prove{
                              proto::sign_device_proof(state.config.device_key, challenge->nonce)});
  } else if (auto* welcome = std::get_if<to_device::Welcome>(&message)) {
    log_line(fmt::format("registrado con el ID {}", proto::format_device_id(welcome->tarvix_id)));
    state.device_id = welcome->tarvix_id;
    state.ice = welcome->ice;
    state.backoff = kFirstBackoff;
    emit(state, host_event::Online{welcome->tarvix_id, welcome->latest_version,
                                   welcome->min_version, welcome->download_url});
    emit_enrolment_event(state, std::nullopt);
    present_enrolment_code(state);
    if (state.config.invitation) {
      log_line(fmt::format("descargado con la invitación {}", *state.config.invitation));
      send_to_server(state, to_server::Invitation{*state.config.invitation});
    }
  } else if (auto* error = std::get_if<to_device::Error>(&message)) {
    const std::string why =
        fmt::format("el servidor rechaza al equipo: {} {}", error->code, error->message);
    on_link_down(state, error->code, why, error->code == "update_required", now);
  } else if (auto* request = std::get_if<to_device::ConnectRequest>(&message)) {
    handle_connect_request(state, *request, now);
  } else if (auto* update = std::get_if<to_device::Update>(&message)) {
    emit(state, host_event::Update{std::move(update->channel), std::move(update->manifest),
                                   std::move(update->path)});
  }
}

std::vector<ReturnEntry> build_return_list(const HostState& state, HostInstant now) {
  std::vector<ReturnEntry> list;
  const std::uint64_t wall = state.unix_now();
  for (const ReturningTechnician& back : state.returning) {
    if (back.until <= now) continue;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(back.until - now).count();
    list.push_back(
        {back.uid, back.resume_key, back.accepted_by, wall + static_cast<std::uint64_t>(left)});
  }
  return list;
}

HostInstant host_loop_timers(HostState& state, HostInstant now) {
  HostInstant deadline = now + std::chrono::seconds(1);
  auto joins = [&](HostInstant at) { deadline = std::min(deadline, at); };

  if (state.reconnect_at && now >= *state.reconnect_at) {
    state.reconnect_at.reset();
    start_link(state);
  }
  std::erase_if(state.returning, [&](const ReturningTechnician& r) { return r.until <= now; });

  if (now - state.last_status >= std::chrono::seconds(1)) {
    state.last_status = now;
    if (state.config.return_list) {
      auto list = build_return_list(state, now);
      if (!(list.empty() && state.stored_return_list.empty())) {
        state.config.return_list->store_return_list(list);
        state.stored_return_list = std::move(list);
      }
    }
    refresh_enrolment(state);
    present_enrolment_code(state);
  }
  if (state.reconnect_at) joins(*state.reconnect_at);
  return deadline;
}

void host_dispatch(HostState& state, HostInbox message, HostInstant now) {
  if (auto* link = std::get_if<host_inbox::Link>(&message)) {
    auto& event = link->event.event;
    if (std::holds_alternative<LinkEvent::Up>(event)) {
      send_hello(state);
    } else if (auto* text = std::get_if<LinkEvent::Text>(&event)) {
      auto read = proto::deserialize_server_to_device(text->text);
      if (!read) {
        log_line("el servidor ha enviado algo que no se entiende");
        return;
      }
      handle_server_message(state, std::move(*read), now);
    } else if (auto* down = std::get_if<LinkEvent::Down>(&event)) {
      on_link_down(state, "", down->message, false, now);
    }
  } else if (auto* command = std::get_if<host_inbox::Command>(&message)) {
    handle_command(state, std::move(command->command));
  }
  // Datagrams, relay events, frames, statistics, capture, file and sound messages need the
  // network paths, pipelines and technicians; without them they are dropped.
}

void host_main_loop(HostState& state, HostReceiver& inbox) {
  while (!state.stopping) {
    const HostInstant now = HostClock::now();
    const HostInstant deadline = host_loop_timers(state, now);
    auto message = inbox.recv_until(std::max(deadline, now));
    if (!message) {
      // Time-out, or every sender is gone (the state's own sender keeps that from happening).
      continue;
    }
    host_dispatch(state, std::move(*message), HostClock::now());
  }
  // Shutdown: no pending request or technician can exist yet, so only the link remains; dropping
  // it closes the WebSocket.
  state.link = LinkHandle{};
}

HostSender spawn_host_thread(HostConfig config, std::optional<CapturePlatform> platform,
                             HostEventSink sink) {
  auto [sender, receiver] = make_channel<HostInbox>();
  HostSender own = sender;
  try {
    std::thread([config = std::move(config), platform = std::move(platform), sink = std::move(sink),
                 own = std::move(own), receiver = std::move(receiver)]() mutable {
      os::name_current_thread("equipo");
      (void)os::raise_current_thread_priority();
      HostState state = new_host_state(std::move(config), std::move(platform), std::move(sink),
                                       std::move(own), HostClock::now());
      host_main_loop(state, receiver);
      receiver.close();
    }).detach();
  } catch (const std::system_error&) {
    log_line("spawning the host thread");
    std::abort();
  }
  return sender;
}

void send_host_command(const HostSender& inbox, HostCommand command) {
  (void)inbox.send(host_inbox::Command{std::move(command)});
}

}  // namespace tarvix::core::host
