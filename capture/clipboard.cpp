/*
 * Moves text between the system clipboard, which holds CRLF line ends in UTF-16, and callers that
 * use LF in UTF-8. Reading and writing share last_seen_, the change number already dealt with:
 * read skips the clipboard while the number is unchanged, and write stores the number its own
 * change produced.
 */
#include "capture/clipboard.hpp"

#include <thread>

#include "capture/helpers.hpp"
#include "os/utf.hpp"

namespace tarvix::capture {

std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

bool open_clipboard_retrying(os::ClipboardSystem& system) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (system.open()) return true;
  }
  return false;
}

std::optional<std::string> SystemClipboard::read() {
  std::uint32_t seq = system_->sequence_number();
  if (seq == last_seen_) return std::nullopt;
  // last_seen_ is untouched here, so a clipboard held by another program is tried again at the
  // next poll.
  if (!open_clipboard_retrying(*system_)) return std::nullopt;
  auto units = system_->unicode_text();
  system_->close();
  // Stored even when there is no text, so that an image, say, is not opened at every poll. The
  // number was taken before opening, so a later change still counts as new.
  last_seen_ = seq;
  if (!units) return std::nullopt;
  std::u16string_view text = *units;
  if (auto z = text.find(u'\0'); z != std::u16string_view::npos) text = text.substr(0, z);
  return crlf_to_lf(utf16_to_string(text));
}

void SystemClipboard::write(std::string_view text) {
  // Normalizing first keeps an existing "\r\n" from becoming "\r\r\n".
  std::string lf = crlf_to_lf(text);
  std::string crlf;
  crlf.reserve(lf.size() + lf.size() / 16);
  for (char c : lf) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  std::u16string units = os::utf8_to_utf16(crlf);
  units.push_back(u'\0');
  if (!open_clipboard_retrying(*system_)) return;
  if (!system_->empty()) {
    system_->close();
    return;
  }
  if (!system_->set_unicode_text(std::move(units))) {
    system_->close();
    return;
  }
  system_->close();
  last_seen_ = system_->sequence_number();
}

}  // namespace tarvix::capture
