/*
 * Turns system values into the forms the capture code uses: error numbers and messages, UTF-16
 * text, and a readable system version. It also signals the named event through which the service
 * is asked for Ctrl+Alt+Del. The functions keep no state between calls.
 */
#include "capture/helpers.hpp"

#include <sys/utsname.h>

#include <fmt/format.h>
#include <charconv>
#include <fstream>

#include "os/named.hpp"
#include "os/utf.hpp"

namespace tarvix::capture {

std::string os_error_text(std::string_view message, std::uint32_t code) {
  while (!message.empty() && (message.back() == ' ' || message.back() == '\t' ||
                              message.back() == '\r' || message.back() == '\n')) {
    message.remove_suffix(1);
  }
  return fmt::format("{} (0x{:08X})", message, code);
}

std::uint32_t result_from_error(std::uint32_t error) {
  if (error == 0) return 0;
  // Error 5 becomes 0x80070005; higher bits of the number are lost.
  return 0x80070000u | (error & 0xFFFFu);
}

std::string utf16_to_string(std::u16string_view units) {
  return os::utf16_to_utf8(units);
}

std::expected<void, std::string> request_sas() {
  auto event = os::NamedEvent::open(kSasEventName);
  // An event that cannot be opened is reported as Tarvix not being installed, whatever the cause.
  if (!event) return std::unexpected("hace falta instalar Tarvix en el equipo");
  if (auto ok = event->set(); !ok) return std::unexpected(ok.error());
  return {};
}

std::string version_text(std::string product, std::string_view build) {
  if (build.empty()) return product;
  std::string_view digits = build;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The whole build must be a number, with one leading plus sign allowed. "Windows 10 Pro" with
  // "22631" gives "Windows 11 Pro (22631)", while a kernel release such as "6.8.0" stops at the
  // first dot and leaves the product unchanged.
  bool numeric = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
  constexpr std::string_view ten = "Windows 10";
  if (numeric && number >= 22000 && product.starts_with(ten)) {
    product.replace(0, ten.size(), "Windows 11");
  }
  return fmt::format("{} ({})", product, build);
}

std::string windows_version() {
  std::string product = "Linux";
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    if (line.starts_with("PRETTY_NAME=")) {
      std::string v = line.substr(12);
      // Removes the quotes around the value by dropping its first and last characters.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
      if (!v.empty()) product = v;
    }
  }
  std::string build;
  struct utsname u {};
  if (uname(&u) == 0) build = u.release;
  return version_text(product, build);
}

}  // namespace tarvix::capture
