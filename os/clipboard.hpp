// The system clipboard for text, with a counter that moves at every change of its content.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tarvix::os {

// Used by one thread at a time.
class ClipboardSystem {
 public:
  virtual ~ClipboardSystem() = default;
  // Moves forward at every change of the clipboard, ours included.
  virtual std::uint32_t sequence_number() = 0;
  // Opens the clipboard for this caller; false when it is busy.
  virtual bool open() = 0;
  virtual void close() = 0;
  // Empties the opened clipboard and makes this caller its owner.
  virtual bool empty() = 0;
  // The Unicode text of the opened clipboard as stored (its UTF-16 units, a terminating 0 unit
  // included when there is one); none when it holds no text.
  virtual std::optional<std::u16string> unicode_text() = 0;
  // Puts the units (the terminating 0 unit included) on the emptied clipboard.
  virtual bool set_unicode_text(std::u16string units) = 0;
};

// The CLIPBOARD selection of the display named by DISPLAY, served and watched by a thread of
// its own ("portapapeles") on its own connection.
std::expected<std::unique_ptr<ClipboardSystem>, std::string> x11_clipboard_system();

}  // namespace tarvix::os
