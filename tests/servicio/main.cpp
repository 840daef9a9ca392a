// A probe that the service-platform tests run inside a booted systemd, one verb a run; each
// prints what it found on standard output (failures as "error CODE TEXT" or the text itself).
//   sesion                          the console helpers' answers
//   lanzar OUT [PROGRAMA]           starts "quien OUT" (of PROGRAMA) as the console user
//   pantalla OUT                    starts "quien OUT" as this (root) process on the console's
//                                   display
//   carpetas                        makes a received file as the console user
//   quien OUT                       writes who and where it runs, and whether the display opens
//   crear-sesion UID CLASE PANTALLA a logind session on seat0 led by this process, until SIGTERM
//   servicio NOMBRE OUT             the service's own side: runs until asked to stop
//   gestor VERBO NOMBRE [-- ORDEN…] crear, arrancar, parar, quitar, estado
//   vuelta-reiniciar CARPETA S N    the restart hook with N technicians and S seconds of grace
//   vuelta-leer CARPETA             the saved return list read back
//   clave CARPETA                   the public key of the computer key in the data folder
//   instalar-como-ventana DATOS PROGRAMA ELEVADOR si|no [PALABRA…]
//                                   the window's install job, with its data folder, the program
//                                   and the elevation tool it runs, whether the signature is
//                                   checked, and the words passed on to the agent
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/data/device_key.hpp"
#include "core/log.hpp"
#include "desktop/installed_commands.hpp"
#include "desktop/service/return_list.hpp"
#include "desktop/windows_helpers.hpp"
#include "os/console_session.hpp"
#include "os/process.hpp"
#include "os/service_manager.hpp"

extern char** environ;
bool display_opens();

namespace {

using namespace tarvix;

std::filesystem::path self() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

void write_whole(const std::filesystem::path& out, const std::string& text) {
  auto tmp = out;
  tmp += ".tmp";
  {
    std::ofstream f(tmp);
    f << text;
  }
  std::filesystem::rename(tmp, out);
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

int who(const std::filesystem::path& out) {
  bool opens = display_opens();
  std::string text = fmt::format("uid={}\ngid={}\ncwd={}\n", ::getuid(), ::getgid(),
                                 std::filesystem::current_path().string());
  for (const char* name : {"HOME", "USER", "XDG_RUNTIME_DIR", "DISPLAY", "XAUTHORITY", "XDG_SEAT"})
    text += fmt::format("{}={}\n", name, env_or_empty(name));
  text += fmt::format("abre={}\n", opens ? 1 : 0);
  write_whole(out, text);
  return 0;
}

void wait_for_sigterm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
}

int make_session(std::uint32_t uid, const std::string& session_class, const std::string& display) {
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_system(&bus); r < 0) {
    std::printf("error bus %s\n", std::strerror(-r));
    return 1;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "CreateSession", &error, &reply,
                             "uusssssussbssa(sv)", uid, static_cast<std::uint32_t>(::getpid()),
                             "tarvix-prueba", "x11", session_class.c_str(), "", "seat0", 0u, "",
                             display.c_str(), 0, "", "", 0);
  if (r < 0) {
    std::printf("error CreateSession %s\n", error.message ? error.message : std::strerror(-r));
    return 1;
  }
  const char *id = nullptr, *path = nullptr, *runtime = nullptr, *seat = nullptr;
  int fifo = -1, existing = 0;
  std::uint32_t got_uid = 0, vtnr = 0;
  sd_bus_message_read(reply, "soshusub", &id, &path, &runtime, &fifo, &got_uid, &seat, &vtnr,
                      &existing);
  int held = ::dup(fifo);  // the session lasts while this end is open
  std::printf("sesion %s\n", id);
  std::fflush(stdout);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  wait_for_sigterm();
  ::close(held);
  return 0;
}

int service(const std::string& name, const std::filesystem::path& out) {
  std::atomic<bool> stop{false};
  auto control = os::ServiceControl::connect(name, [&](std::uint32_t) { stop = true; });
  if (!control) {
    std::fprintf(stderr, "tarvix: esto lo arranca Windows como servicio, no a mano: %s\n",
                 control.error().text.c_str());
    return 1;
  }
  (*control)->report(os::ServiceState::Running);
  std::ofstream(out, std::ios::app) << "arrancado " << ::getpid() << std::endl;
  while (!stop) ::usleep(20000);
  (*control)->report(os::ServiceState::StopPending);
  std::ofstream(out, std::ios::app) << "parado " << ::getpid() << std::endl;
  (*control)->report(os::ServiceState::Stopped);
  return 0;
}

const char* state_name(os::ServiceState s) {
  switch (s) {
    case os::ServiceState::Running:
      return "Running";
    case os::ServiceState::StartPending:
      return "StartPending";
    case os::ServiceState::StopPending:
      return "StopPending";
    case os::ServiceState::Stopped:
      break;
  }
  return "Stopped";
}

int manager(const std::vector<std::string>& a) {
  os::ServiceManager m;
  std::string verb = a[0], name = a[1];
  std::expected<void, os::ServiceError> done;
  if (verb == "crear" || verb == "cambiar") {
    os::ServiceConfig config;
    config.display_name = name;
    config.description = "Servicio de prueba de " + name;
    config.on_failure = os::FailureRestart{};
    for (std::size_t i = 3; i < a.size(); ++i) config.command.push_back(a[i]);
    done = verb == "crear" ? m.create(name, config) : m.change(name, config);
  } else if (verb == "arrancar") {
    done = m.start(name);
  } else if (verb == "parar") {
    done = m.stop(name);
  } else if (verb == "quitar") {
    done = m.remove(name);
  } else if (verb == "estado") {
    auto s = m.query(name);
    if (!s) {
      std::printf("error %u %s\n", s.error().code, s.error().text.c_str());
      return 1;
    }
    std::printf("estado=%s pid=%u reinicios=%u marcado=%d\n", state_name(s->state), s->pid,
                s->restarts, s->marked_for_delete ? 1 : 0);
    return 0;
  }
  if (!done) {
    std::printf("error %u %s\n", done.error().code, done.error().text.c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

std::vector<core::host::ReturnEntry> sample_entries(int n) {
  std::vector<core::host::ReturnEntry> out;
  for (int i = 0; i < n; ++i) {
    core::host::ReturnEntry e;
    e.uid = 1000 + static_cast<std::uint64_t>(i);
    e.resume_key.fill(static_cast<std::uint8_t>(i + 1));
    e.accepted_by = i % 2 ? proto::AcceptedBy::technician(7) : proto::AcceptedBy::customer();
    e.until = 2000000000;
    out.push_back(e);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return 2;
  std::string verb = a[0];
  if (verb == "sesion") {
    std::printf("sid=%s\nbloqueada=%d\nlista=%d\n",
                desktop::console_user_sid().value_or("ninguno").c_str(),
                desktop::console_session_locked() ? 1 : 0, desktop::console_user_ready() ? 1 : 0);
    return 0;
  }
  if (verb == "lanzar" && (a.size() == 2 || a.size() == 3)) {
    std::filesystem::path program = a.size() == 3 ? std::filesystem::path(a[2]) : self();
    auto started = desktop::spawn_as_console_user(program, {"quien", a[1]}, "/tmp");
    std::printf("%s\n", started ? "ok" : started.error().c_str());
    return started ? 0 : 1;
  }
  if (verb == "pantalla" && a.size() == 2) {
    auto display = os::console_display();
    if (!display) {
      std::printf("sin pantalla\n");
      return 1;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (!std::string_view(*e).starts_with("DISPLAY=") &&
          !std::string_view(*e).starts_with("XAUTHORITY="))
        env.emplace_back(*e);
    for (auto& v : display->variables()) env.push_back(v);
    auto started = os::start_program(self(), {"quien", a[1]}, "/", env);
    std::printf("display=%s autoridad=%s %s\n", display->display.c_str(),
                display->authority ? display->authority->c_str() : "",
                started ? "ok" : started.error().c_str());
    return started ? 0 : 1;
  }
  if (verb == "quien" && a.size() == 2) return who(a[1]);
  if (verb == "carpetas") {
    // As the file worker does: files made between enter and leave are the user's.
    desktop::ConsoleUserFolders folders;
    auto entered = folders.enter();
    if (!entered) {
      std::printf("ninguna\n");
      return 0;
    }
    std::error_code ec;
    std::filesystem::create_directories(*entered->received, ec);
    std::ofstream(*entered->received / "recibido.txt") << "hola";
    folders.leave();
    std::ofstream("/tmp/despues.txt") << "hola";
    struct stat in {
    }, after{};
    ::stat((*entered->received / "recibido.txt").c_str(), &in);
    ::stat("/tmp/despues.txt", &after);
    std::printf("recibidas=%s perfil=%s dueño=%u después=%u\n", entered->received->c_str(),
                entered->profile->c_str(), in.st_uid, after.st_uid);
    return 0;
  }
  if (verb == "crear-sesion" && a.size() == 4)
    return make_session(static_cast<std::uint32_t>(std::stoul(a[1])), a[2], a[3]);
  if (verb == "servicio" && a.size() == 3) return service(a[1], a[2]);
  if (verb == "gestor" && a.size() >= 2) return manager({a.begin() + 1, a.end()});
  if (verb == "vuelta-reiniciar" && a.size() == 4) {
    // The service's event, as the service holds it while the agent restarts the computer.
    auto told = os::NamedEvent::create(desktop::service::kRestartEvent);
    desktop::service::ServiceRestartHook hook(a[1], std::chrono::seconds(std::stoi(a[2])));
    auto done = hook.restart_computer(sample_entries(std::stoi(a[3])));
    std::printf("%s\naviso=%d\n", done ? "ok" : done.error().c_str(),
                told && told->wait(std::chrono::milliseconds(0)) ? 1 : 0);
    return done ? 0 : 1;
  }
  if (verb == "vuelta-leer" && a.size() == 2) {
    auto list = desktop::service::load_saved_return_list(a[1]);
    std::printf("entradas=%zu", list.size());
    for (auto& e : list) std::printf(" %llu", static_cast<unsigned long long>(e.uid));
    std::printf("\n");
    return 0;
  }
  if (verb == "clave" && a.size() == 2) {
    auto key = core::load_device_key(a[1]);
    std::printf("%s\n", key ? proto::encode_public_key(key->public_key()).c_str()
                            : key.error().c_str());
    return key ? 0 : 1;
  }
  if (verb == "instalar-como-ventana" && a.size() >= 5) {
    desktop::InstallRequest request{a[1], a[4] == "no", std::nullopt, {a.begin() + 5, a.end()}};
    auto done = desktop::install_from_window(request, {a[2], std::filesystem::path(a[3])});
    std::printf("%s\n", done ? "ok" : done.error().c_str());
    return done ? 0 : 1;
  }
  std::fprintf(stderr, "tarvix_servicio: no entiendo\n");
  return 2;
}
