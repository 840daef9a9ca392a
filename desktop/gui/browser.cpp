/*
 * Opens web addresses and folders by starting xdg-open with a single argument. Both functions
 * check or complete that argument first, then look for the opener with on_path, and report each
 * failure as a sentence.
 */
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
  // An unset PATH falls back to the usual folders; one set to the empty string yields no folder
  // and so no opener.
  std::istringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Shells read an empty item as the current folder; here it is skipped.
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

}  // namespace tarvix::desktop::gui

namespace tarvix::desktop::gui {

std::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // Absolute, so that the opener never reads the folder's name as an option.
  std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  // absolute does not ask whether the folder exists: "-x" under /home becomes "/home/-x" and goes
  // on to the opener.
  if (ec || absolute.empty()) return std::unexpected(fmt::format("«{}» no es una carpeta", folder.string()));
  auto opener = on_path("xdg-open");
  if (!opener) return std::unexpected("no hay xdg-open con el que abrir la carpeta");
  return os::start_program(*opener, {absolute.string()}, std::filesystem::temp_directory_path());
}

}  // namespace tarvix::desktop::gui
