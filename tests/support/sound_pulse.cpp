/*
 * Gives sound tests two endpoints on Unix sockets, each in a temporary folder of its own: a
 * pulseaudio process that really serves, and a listening socket from which nobody accepts. The
 * first one's constructor polls with pactl until the server answers; when no answer comes in time
 * it only leaves ready() false, so a test checks that first. Clients reach either through the
 * string of server().
 */
#include "tests/support/sound_pulse.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tarvix::testing {

PulseServer::PulseServer(const Options& options) {
  std::string sock = (dir_.path() / "pulse.sock").string();
  // With -n the default startup script is not read, so the server has just the modules named by -L
  // here; the idle time of -1 keeps it running while no client is connected.
  std::vector<std::string> argv = {"pulseaudio",        "-n",
                                   "--daemonize=no",    "--exit-idle-time=-1",
                                   "--use-pid-file=no", "--disable-shm=yes"};
  if (options.null_sink) {
    argv.push_back("-L");
    argv.push_back("module-null-sink sink_name=nulo");
  }
  argv.push_back("-L");
  argv.push_back("module-native-protocol-unix socket=" + sock + " auth-anonymous=1");
  Child::Options o;
  // Everything the server keeps goes into the test's own folder.
  o.env = {{"HOME", dir_.path().string()},
           {"XDG_RUNTIME_DIR", dir_.path().string()},
           {"PULSE_RUNTIME_PATH", (dir_.path() / "run").string()},
           {"PULSE_STATE_PATH", (dir_.path() / "state").string()}};
  o.stdout_file = dir_.path() / "pulse.log";
  o.stderr_file = dir_.path() / "pulse.log";
  child_ = Child(argv, o);
  ready_ = wait_until(
      [&] {
        // The socket's file is looked for first, so that no pactl is spawned while a connection
        // cannot succeed yet.
        if (!std::filesystem::exists(sock)) return false;
        return run({"pactl", "-s", server(), "info"}, std::chrono::seconds(5)).status == 0;
      },
      std::chrono::seconds(10));
}

PulseServer::~PulseServer() {
  if (env_set_) {
    if (old_env_)
      setenv("PULSE_SERVER", old_env_->c_str(), 1);
    else
      unsetenv("PULSE_SERVER");
  }
  child_.stop();
}

std::string PulseServer::server() const {
  return "unix:" + (dir_.path() / "pulse.sock").string();
}

void PulseServer::use_in_this_process() {
  // The old value is taken on the first call only: a second call would otherwise save our own
  // address as the one to restore.
  if (!env_set_) {
    if (const char* old = std::getenv("PULSE_SERVER")) old_env_ = old;
    env_set_ = true;
  }
  setenv("PULSE_SERVER", server().c_str(), 1);
}

StuckSoundServer::StuckSoundServer() {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir_.path() / "stuck.sock").string();
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (fd_ >= 0) {
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    (void)::listen(fd_, 16);  // connections wait in the backlog, never served
  }
}

StuckSoundServer::~StuckSoundServer() {
  if (fd_ >= 0) ::close(fd_);
}

std::string StuckSoundServer::server() const {
  return "unix:" + (dir_.path() / "stuck.sock").string();
}

}  // namespace tarvix::testing
