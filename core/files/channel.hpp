// What the file-transfer engine needs of the "files" data channel (reliable and ordered).
// Received messages are handed by the owner to FileTransfers::receive_file_data.
#pragma once

#include <cstdint>
#include <span>

namespace tarvix::core::files {

class FilesChannel {
 public:
  virtual ~FilesChannel() = default;
  // Hands one binary message to the stack whole, or refuses it (false) when the channel is
  // not open or the message would pass the channel's send-buffer limit.
  virtual bool send_binary(std::span<const std::uint8_t> message) = 0;
  // Bytes the stack still holds for this channel, not yet sent.
  virtual std::uint64_t buffered_amount() const = 0;
};

}  // namespace tarvix::core::files
