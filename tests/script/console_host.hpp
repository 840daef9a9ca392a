// The console host on the invented desktop as the script tests start it, and the number the
// server gave it.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/link_server.hpp"

namespace tarvix::testing {

// The desktop of the display that DISPLAY names, letting everyone in, its data under
// `dir`/equipo.
inline std::vector<std::string> desktop_host_argv(const std::filesystem::path& dir,
                                                  const std::string& url, TestServer& server) {
  return {tarvix_program(),
          "--equipo",
          "--aceptar",
          "--datos",
          (dir / "equipo").string(),
          "--servidor",
          url,
          "--clave-servidor",
          fmt::format("{}:{}", server.server_kid(), server.server_key_text())};
}

// A 640×360 invented desktop that lets everyone in, its data under `dir`/equipo.
inline std::vector<std::string> invented_host_argv(const std::filesystem::path& dir,
                                                   const std::string& url, TestServer& server) {
  std::vector<std::string> argv = desktop_host_argv(dir, url, server);
  argv[1] = "--equipo-inventado";
  argv.insert(argv.begin() + 2, {"--tam", "640x360"});
  return argv;
}

// A console viewer towards computer `id` with the token file and its data folders under `dir`.
inline std::vector<std::string> console_viewer_argv(const std::filesystem::path& dir,
                                                    std::uint32_t id, const std::string& url) {
  return {tarvix_program(),
          "--visor",
          std::to_string(id),
          "--servidor",
          url,
          "--testigo",
          (dir / "testigo").string(),
          "--datos",
          (dir / "visor").string(),
          "--carpeta-archivos",
          (dir / "visor" / "recibidos").string()};
}

// The same driven by `script`: the token file ("t-tecnico"), the script and the viewer's data
// folder are written under `dir`.
inline std::vector<std::string> script_viewer_argv(const std::filesystem::path& dir,
                                                   std::uint32_t id, const std::string& url,
                                                   const std::string& script) {
  std::filesystem::create_directories(dir / "visor");
  { std::ofstream(dir / "testigo") << "t-tecnico\n"; }
  { std::ofstream(dir / "guion.txt") << script; }
  std::vector<std::string> argv = console_viewer_argv(dir, id, url);
  argv.insert(argv.end(), {"--guion", (dir / "guion.txt").string()});
  return argv;
}

// Waits up to 20 s for the host's "ID de este equipo" line in `err_file`.
inline std::optional<std::uint32_t> wait_host_number(const std::filesystem::path& err_file) {
  std::optional<std::uint32_t> id;
  const std::regex number("ID de este equipo: ([0-9 ]+)\n");
  wait_until(
      [&] {
        std::smatch m;
        const std::string err = read_file(err_file);
        if (!std::regex_search(err, m, number)) return false;
        id = static_cast<std::uint32_t>(
            std::stoul(std::regex_replace(m[1].str(), std::regex(" "), "")));
        return true;
      },
      std::chrono::seconds(20));
  return id;
}

}  // namespace tarvix::testing
