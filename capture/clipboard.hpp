// The system's text clipboard, polled by the host thread: changes are seen through the
// clipboard's change counter, and our own writes are not read back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/capture_platform.hpp"
#include "os/clipboard.hpp"

namespace tarvix::capture {

// Every "\r\n" becomes "\n", scanning from the left; a lone "\r" stays.
std::string crlf_to_lf(std::string_view text);

// Opens the clipboard, trying up to 5 times 10 ms apart.
bool open_clipboard_retrying(os::ClipboardSystem& system);

class SystemClipboard final : public core::TextClipboard {
 public:
  explicit SystemClipboard(std::unique_ptr<os::ClipboardSystem> system)
      : system_(std::move(system)) {}
  std::optional<std::string> read() override;
  void write(std::string_view text) override;

 private:
  std::unique_ptr<os::ClipboardSystem> system_;
  std::uint32_t last_seen_ = 0;
};

}  // namespace tarvix::capture
