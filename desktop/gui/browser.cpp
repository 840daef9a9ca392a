#include "desktop/gui/browser.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "os/process.hpp"

namespace tarvix::desktop::gui {
namespace {

std::optional<std::filesystem::path> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> open_address(std::string_view address) {
  bool web = address.starts_with("https://") || address.starts_with("http://");
  if (!web || address.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
    return std::unexpected(fmt::format("«{}» no es una dirección web", address));
  auto opener = on_path("xdg-open");
  if (!opener) return std::unexpected("no hay xdg-open con el que abrir el navegador");
  return os::start_program(*opener, {std::string(address)}, std::filesystem::temp_directory_path());
}

std::expected<void, std::string> open_local_file(const std::filesystem::path& path) {
  if (!path.is_absolute())
    return std::unexpected(fmt::format("«{}» no es una ruta completa", path.string()));
  auto opener = on_path("xdg-open");
  if (!opener) return std::unexpected("no hay xdg-open con el que abrir el archivo");
  return os::start_program(*opener, {path.string()}, std::filesystem::temp_directory_path());
}

}  // namespace tarvix::desktop::gui
