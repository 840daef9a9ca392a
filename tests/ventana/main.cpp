// A window's side of the pipe for the service tests: the window's link to the agent, printing
// on standard output what it hears, one line each, and answering prompts as told.
//   tarvix_ventana [--sesion UID PANTALLA] [--como UID] [--contestar si|no] [--buscar]
//     --sesion    first opens a logind session on seat0 for the account, on that display, led
//                 by this process (which must be root then), and takes the account on
//     --como      takes the account on, in no session
//     --buscar    asks the agent to look for a new version each time its host comes online
//   Prints "agente VERSION" (or "agente -") whenever the agent's version changes, "evento JSON"
//   for each host event, "contesta LEG si|no" for each answer sent, "busca" for each check
//   asked. Ends on SIGTERM.
//   tarvix_ventana --suplantar [--como UID]
//     tries to serve the pipe itself and prints what happened.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/json_forms.hpp"
#include "desktop/service/pipe_lines.hpp"
#include "desktop/service/service_link.hpp"
#include "os/local_pipe.hpp"

namespace {

using namespace tarvix;

std::mutex out_mutex;

void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The session lasts while the descriptor that logind gave stays open.
std::optional<int> open_session(std::uint32_t uid, const std::string& display) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return std::nullopt;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "CreateSession", &error, &reply,
                             "uusssssussbssa(sv)", uid, static_cast<std::uint32_t>(::getpid()),
                             "tarvix-prueba", "x11", "user", "", "seat0", 0u, "", display.c_str(),
                             0, "", "", 0);
  if (r < 0) {
    say(std::string("error CreateSession ") + (error.message ? error.message : std::strerror(-r)));
    return std::nullopt;
  }
  const char *id = nullptr, *path = nullptr, *runtime = nullptr, *seat = nullptr;
  int fifo = -1, existing = 0;
  std::uint32_t got_uid = 0, vtnr = 0;
  sd_bus_message_read(reply, "soshusub", &id, &path, &runtime, &fifo, &got_uid, &seat, &vtnr,
                      &existing);
  int held = ::dup(fifo);
  say(std::string("sesion ") + id);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return held;
}

bool become(std::uint32_t uid) {
  if (uid == 0) return true;
  passwd* pw = ::getpwuid(uid);
  gid_t gid = pw != nullptr ? pw->pw_gid : uid;
  if (pw != nullptr && ::initgroups(pw->pw_name, gid) != 0) return false;
  if (pw == nullptr && ::setgroups(0, nullptr) != 0) return false;
  return ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

void wait_for_sigterm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sig = 0;
  sigwait(&set, &sig);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  std::optional<std::uint32_t> session_uid, as_uid;
  std::string display;
  std::optional<bool> answer;
  bool squat = false, check = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "--sesion" && i + 2 < a.size()) {
      session_uid = static_cast<std::uint32_t>(std::stoul(a[++i]));
      display = a[++i];
    } else if (a[i] == "--como" && i + 1 < a.size()) {
      as_uid = static_cast<std::uint32_t>(std::stoul(a[++i]));
    } else if (a[i] == "--contestar" && i + 1 < a.size()) {
      answer = a[++i] == "si";
    } else if (a[i] == "--buscar") {
      check = true;
    } else if (a[i] == "--suplantar") {
      squat = true;
    } else {
      std::fprintf(stderr, "tarvix_ventana: no entiendo %s\n", a[i].c_str());
      return 2;
    }
  }
  // Signals wait for sigwait, on every thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::optional<int> held;
  if (session_uid) {
    held = open_session(*session_uid, display);
    if (!held) return 1;
    as_uid = session_uid;
  }
  if (as_uid && !become(*as_uid)) {
    say("error no puedo ser " + std::to_string(*as_uid));
    return 1;
  }
  if (squat) {
    auto server = os::PipeServer::create(desktop::service::kPipeName);
    say(server ? std::string("suplantado") : server.error());
    return server ? 0 : 1;
  }

  std::atomic<desktop::service::ServiceLink*> link{nullptr};
  auto owned = desktop::service::start_service_link([&](core::host::HostEvent e) {
    say("evento " + desktop::serialize_host_event(e));
    if (auto* p = std::get_if<core::host::host_event::Prompt>(&e); p && answer) {
      while (link.load() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      link.load()->send_to_agent(core::host::host_command::Answer{p->guest.leg, *answer});
      say("contesta " + std::to_string(p->guest.leg) + (*answer ? " si" : " no"));
    }
    if (std::holds_alternative<core::host::host_event::Online>(e) && check) {
      while (link.load() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      link.load()->send_to_agent(core::host::host_command::CheckUpdate{"x64"});
      say("busca");
    }
  });
  link = owned.get();
  std::thread versions([&] {
    std::optional<std::string> last;
    bool first = true;
    for (;;) {
      auto now = owned->agent_version();
      if (first || now != last) say("agente " + now.value_or("-"));
      first = false;
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  versions.detach();
  wait_for_sigterm();
  std::fflush(stdout);
  ::_exit(0);
}
