// The disk side of the file-transfer engine: one thread "archivos" per table that opens,
// reads, creates, writes, names and deletes files and lists folders, in the order asked.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "os/user_context.hpp"
#include "proto/control.hpp"

namespace tarvix::core::files {

using Bytes = std::vector<std::uint8_t>;

namespace request {
struct Open {
  std::filesystem::path path;
  std::uint32_t id = 0;
};
struct Read {
  std::uint64_t len = 0;
  std::uint32_t id = 0;
};
struct Create {
  std::string name;
  std::optional<std::filesystem::path> folder;
  std::uint32_t id = 0;
};
struct Write {
  Bytes data;
  std::uint32_t id = 0;
};
struct Finish {
  std::uint32_t id = 0;
};
struct Abort {
  std::uint32_t id = 0;
};
struct List {
  std::string path;
  std::uint32_t request = 0;
};
}  // namespace request

using FileWorkerRequest =
    std::variant<request::Open, request::Read, request::Create, request::Write, request::Finish,
                 request::Abort, request::List>;

// The answer to a listing, exactly what travels back as "dir_listing".
using FolderListing = proto::to_viewer::DirListing;

namespace event {
struct Opened {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t id = 0;
};
struct Chunk {
  Bytes data;
  std::uint32_t id = 0;
};
struct Created {
  std::uint32_t id = 0;
};
struct Written {
  std::uint64_t bytes = 0;
  std::uint32_t id = 0;
};
struct Finished {
  std::string path;
  std::uint32_t id = 0;
};
struct Failed {
  std::string message;
  std::uint32_t id = 0;
};
struct Listing {
  FolderListing listing;
};
}  // namespace event

using FileWorkerEvent = std::variant<event::Opened, event::Chunk, event::Created, event::Written,
                                     event::Finished, event::Failed, event::Listing>;

// Called on the worker thread; posts the event into its owner's channel.
using FileNotify = std::shared_ptr<const std::function<void(FileWorkerEvent)>>;
using UserContextPtr = std::shared_ptr<os::UserContext>;

// The sending end of a worker's request channel. Dropping it closes the channel and returns
// at once: the worker carries out what was already asked, deletes every unfinished partial
// file and ends by itself.
class FileWorker {
 public:
  FileWorker(FileNotify notify, UserContextPtr user_context);
  ~FileWorker();
  FileWorker(const FileWorker&) = delete;
  FileWorker& operator=(const FileWorker&) = delete;
  // An Abort also drops the writes of its transfer that are still waiting: they would only
  // be written to a file that the Abort deletes.
  void send(FileWorkerRequest request);
  // Requests sent and not yet carried out (simulations wait for it before moving their clock).
  std::size_t outstanding() const;
  // Bytes of the writes sent and not yet carried out.
  std::uint64_t unwritten() const;

 private:
  struct Channel {
    mutable std::mutex mutex;
    std::condition_variable ready;
    std::deque<FileWorkerRequest> queue;
    std::size_t in_hand = 0;
    std::uint64_t unwritten = 0;  // bytes of the writes in the queue and in hand
    bool closed = false;
  };
  std::shared_ptr<Channel> channel_;
};

// Starts the thread "archivos"; a thread that cannot be started stops the program.
std::unique_ptr<FileWorker> spawn_file_worker(FileNotify notify, UserContextPtr user_context);

// Codes for what the system reports: "not_found", "denied", "not_a_file", "no_space", or the
// system's own text.
std::string io_error_code(std::error_code error);

// One folder's listing (the browse roots when path is empty), within the listing limits.
FolderListing list_folder(std::uint32_t request, const std::string& path,
                          const std::optional<std::filesystem::path>& home);
proto::DirEntry dir_entry_for(const std::filesystem::path& item, std::string name);

inline constexpr std::size_t MAX_LISTING_ENTRIES = 2000;
inline constexpr std::uint64_t MAX_LISTING_BYTES = 409600;

}  // namespace tarvix::core::files
