#include "os/computer_name.hpp"

#include <unistd.h>

#include <array>
#include <fstream>
#include <string_view>

namespace tarvix::os {
namespace {

// A value of an environment-like file: unquoted, or in double or single quotes with
// backslashes before the quote and the backslash itself.
std::string unquoted(std::string_view v) {
  if (v.size() < 2 || (v.front() != '"' && v.front() != '\'') || v.back() != v.front())
    return std::string(v);
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> computer_name(const std::filesystem::path& machine_info) {
  std::ifstream in(machine_info);
  for (std::string line; std::getline(in, line);) {
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (!line.starts_with(key)) continue;
    auto name = unquoted(std::string_view(line).substr(key.size()));
    if (!name.empty()) return name;
  }
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0 || host[0] == '\0') return std::nullopt;
  return std::string(host.data());
}

}  // namespace tarvix::os
