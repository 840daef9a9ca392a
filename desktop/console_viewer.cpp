#include "desktop/console_viewer.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "proto/text.hpp"

namespace tarvix::desktop {
std::expected<std::string, std::string> read_token_file(const Options& options) {
  if (!options.token_file)
    return std::unexpected("hace falta --testigo con la sesión del técnico (se crea con --entrar)");
  std::ifstream in(*options.token_file, std::ios::binary);
  if (!in)
    return std::unexpected(
        fmt::format("no se puede leer {}: {}", options.token_file->string(), std::strerror(errno)));
  std::ostringstream whole;
  whole << in.rdbuf();
  if (in.bad())
    return std::unexpected(
        fmt::format("no se puede leer {}: {}", options.token_file->string(), std::strerror(errno)));
  std::string text = whole.str();
  return std::string(proto::trim_white_space(text));
}

std::expected<void, std::string> run_console_viewer(const Options& options, std::uint32_t,
                                                    const std::filesystem::path&) {
  auto token = read_token_file(options);
  if (!token) return std::unexpected(token.error());
  return std::unexpected("esta versión de Tarvix aún no trae la sesión del visor (--visor)");
}

}  // namespace tarvix::desktop
