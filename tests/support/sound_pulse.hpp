// A private PulseAudio server for tests: its own folder and socket, by default with a null
// sink "nulo" as the default output (its monitor "nulo.monitor" is the loopback source).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tests/support/child.hpp"

namespace tarvix::testing {

class PulseServer {
 public:
  struct Options {
    bool null_sink = true;  // false: a server without any output device
  };
  PulseServer() : PulseServer(Options{}) {}
  explicit PulseServer(const Options& options);
  // Stops the server and puts back this process's PULSE_SERVER.
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Whether the server answered within a few seconds of its start.
  bool ready() const { return ready_; }
  // "unix:DIR/pulse.sock"
  std::string server() const;
  // The environment a child process needs to use this server.
  std::map<std::string, std::string> env() const { return {{"PULSE_SERVER", server()}}; }
  // Makes libpulse in this process use the server (PULSE_SERVER) until destruction.
  void use_in_this_process();
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  Child child_;
  bool ready_ = false;
  bool env_set_ = false;
  std::optional<std::string> old_env_;
};

// A Unix socket that accepts connections and never answers: a sound server that hangs.
class StuckSoundServer {
 public:
  StuckSoundServer();
  ~StuckSoundServer();
  StuckSoundServer(const StuckSoundServer&) = delete;
  StuckSoundServer& operator=(const StuckSoundServer&) = delete;
  std::string server() const;

 private:
  TempDir dir_;
  int fd_ = -1;
};

}  // namespace tarvix::testing
