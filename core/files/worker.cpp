#include "core/files/worker.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "core/files/names.hpp"
#include "core/log.hpp"
#include "os/thread_priority.hpp"
#include "proto/utf8.hpp"

namespace tarvix::core::files {

namespace fs = std::filesystem;

std::string io_error_code(std::error_code error) {
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
    return "not_found";
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
    return "denied";
  if (error == std::errc::is_a_directory) return "not_a_file";
  if (error == std::errc::no_space_on_device || error.value() == EDQUOT) return "no_space";
  return proto::to_valid_utf8(error.message());
}

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Reader {
  Fd fd;
  std::uint64_t size = 0;    // the length when opened
  std::uint64_t offset = 0;  // bytes read so far
};

// A partial file that is dropped without being finished is deleted; only the path this worker
// created exclusively is ever deleted, and never once it has become a final file. Its handle
// holds a lock on it until it is gone or renamed, so that the sweep of leftovers (below) tells
// it from what a program that died left behind.
struct PartialFile {
  fs::path partial;
  fs::path folder;
  std::string name;
  Fd fd;
  std::uint64_t written = 0;
  bool keep = false;
  PartialFile() = default;
  PartialFile(PartialFile&& o) noexcept
      : partial(std::exchange(o.partial, {})),
        folder(std::move(o.folder)),
        name(std::move(o.name)),
        fd(std::move(o.fd)),
        written(o.written),
        keep(o.keep) {}
  PartialFile& operator=(PartialFile&&) = delete;
  ~PartialFile() {
    if (!keep && !partial.empty()) ::unlink(partial.c_str());
    fd.reset();
  }
};

// Partial files in a folder whose lock nobody holds: leftovers of a program that ended before
// its transfers did. No transfer resumes, so they are removed; a file that is not a plain file
// or is replaced while it is looked at is left alone.
void remove_leftover_partials(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!path.filename().native().ends_with(PARTIAL_SUFFIX)) continue;
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
        ::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino)
      continue;
    ::unlink(path.c_str());
  }
}

struct Opened {
  std::string name;
  Reader reader;
};

std::expected<Opened, std::string> open_for_sending(const fs::path& path) {
  fs::path name_part = path;
  while (!name_part.empty() && !name_part.has_filename() && name_part.has_relative_path())
    name_part = name_part.parent_path();
  if (!name_part.has_filename() || name_part.filename() == "." || name_part.filename() == "..")
    return std::unexpected("not_a_file");
  // Non-blocking, so that a pipe or a device named by the peer never holds the worker.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return std::unexpected(io_error_code(last_error()));
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_code(last_error()));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not_a_file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return Opened{path_text(name_part.filename()),
                Reader{std::move(fd), static_cast<std::uint64_t>(st.st_size), 0}};
}

// The partial file under the first free numbered name, created exclusively so that two
// arrivals of one name never share it and no existing file is ever emptied.
std::expected<PartialFile, std::string> create_partial_file(const fs::path& folder,
                                                            const std::string& name) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error_code(ec));
  const std::string partial_name = name + std::string(PARTIAL_SUFFIX);
  for (std::uint64_t n = 1;; ++n) {
    fs::path candidate = folder / numbered_name(partial_name, n);
    const int fd =
        ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    // A sweep in another program may have taken the name's lock first to remove it: the next.
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    if (fd >= 0) {
      PartialFile file;
      file.partial = std::move(candidate);
      file.folder = folder;
      file.name = name;
      file.fd = Fd(fd);
      return file;
    }
    if (errno != EEXIST) return std::unexpected(io_error_code(last_error()));
  }
}

// Gives the partial file its final name without ever replacing a file that has the name.
// The handle, and with it the lock, stays open until the rename is done.
std::expected<fs::path, std::string> finish_partial_file(PartialFile& file) {
  for (std::uint64_t n = 1;; ++n) {
    fs::path final_path = file.folder / numbered_name(file.name, n);
    if (::renameat2(AT_FDCWD, file.partial.c_str(), AT_FDCWD, final_path.c_str(),
                    RENAME_NOREPLACE) == 0) {
      file.keep = true;
      return final_path;
    }
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
      // A file system without the no-replace rename: a new link fails when the name is taken.
      if (::link(file.partial.c_str(), final_path.c_str()) == 0) {
        ::unlink(file.partial.c_str());
        file.keep = true;
        return final_path;
      }
      err = errno;
    }
    if (err == EEXIST) continue;
    // The partial file is deleted when the worker drops it.
    return std::unexpected(io_error_code({err, std::generic_category()}));
  }
}

std::string text_of(const fs::path& p) {
  return path_text(p);
}

// Without a trailing separator (other than the root itself).
fs::path without_trailing_separator(fs::path p) {
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const auto ca = fs::canonical(a, ea);
  const auto cb = fs::canonical(b, eb);
  if (ea && eb) return true;
  if (ea || eb) return false;
  return ca == cb;
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

FolderListing browse_roots(std::uint32_t request, const std::optional<fs::path>& home) {
  FolderListing out;
  out.request = request;
  std::vector<fs::path> taken;
  if (home) {
    for (const char* known :
         {"Desktop", "Escritorio", "Documents", "Documentos", "Downloads", "Descargas"}) {
      const fs::path folder = *home / known;
      if (!is_folder(folder)) continue;
      if (std::ranges::any_of(taken, [&](const fs::path& t) { return same_folder(t, folder); }))
        continue;
      taken.push_back(folder);
      out.entries.push_back(dir_entry_for(folder, known));
    }
    const fs::path h = without_trailing_separator(*home);
    out.entries.push_back(dir_entry_for(*home, text_of(h.filename())));
  }
  for (const auto& root : os::drive_roots()) {
    if (!is_folder(root)) continue;
    out.entries.push_back({text_of(root), text_of(root), true, 0});
  }
  return out;
}

}  // namespace

proto::DirEntry dir_entry_for(const fs::path& item, std::string name) {
  proto::DirEntry entry{std::move(name), text_of(item), false, 0};
  std::error_code ec;
  const auto st = fs::status(item, ec);
  if (ec) return entry;
  entry.dir = fs::is_directory(st);
  if (!entry.dir) {
    const auto size = fs::file_size(item, ec);
    entry.size = ec ? 0 : size;
  }
  return entry;
}

FolderListing list_folder(std::uint32_t request, const std::string& path,
                          const std::optional<fs::path>& home) {
  if (path.empty()) return browse_roots(request, home);
  FolderListing out;
  out.request = request;
  out.path = path;
  const fs::path folder = without_trailing_separator(fs::path(path));
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) out.parent = text_of(parent);
  if (!os::is_local_path(path)) {
    out.error = "denied";
    return out;
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    out.error = io_error_code(ec);
    return out;
  }
  struct Keyed {
    bool dir;
    std::string key;
    proto::DirEntry entry;
  };
  std::vector<Keyed> items;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path item = it->path();
    auto entry = dir_entry_for(item, text_of(item.filename()));
    items.push_back({entry.dir, unicode_lower(entry.name), std::move(entry)});
  }
  std::ranges::stable_sort(items, [](const Keyed& a, const Keyed& b) {
    if (a.dir != b.dir) return a.dir;
    return a.key < b.key;
  });
  std::uint64_t total = 0;
  for (auto& item : items) {
    const std::uint64_t cost = item.entry.name.size() + item.entry.path.size() + 64;
    if (out.entries.size() >= MAX_LISTING_ENTRIES || total + cost > MAX_LISTING_BYTES) {
      out.more = true;
      break;
    }
    total += cost;
    out.entries.push_back(std::move(item.entry));
  }
  return out;
}

namespace {

// Enters the user context, when there is one, for one operation.
class Entered {
 public:
  explicit Entered(os::UserContext* context) : context_(context) {
    if (context_) folders_ = context_->enter();
  }
  ~Entered() {
    if (context_ && folders_) context_->leave();
  }
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  bool has_context() const { return context_ != nullptr; }
  bool no_user() const { return context_ && !folders_; }
  const std::optional<os::UserFolders>& folders() const { return folders_; }

 private:
  os::UserContext* context_;
  std::optional<os::UserFolders> folders_;
};

std::uint64_t write_bytes(const FileWorkerRequest& r) {
  const auto* w = std::get_if<request::Write>(&r);
  return w ? w->data.size() : 0;
}

struct WorkerState {
  FileNotify notify;
  UserContextPtr user;
  std::map<std::uint32_t, Reader> readers;
  std::map<std::uint32_t, PartialFile> writers;
  std::set<fs::path> swept;  // folders cleared of leftovers by this worker

  void emit(FileWorkerEvent e) { (*notify)(std::move(e)); }

  void operator()(request::Open& r) {
    std::expected<Opened, std::string> opened = std::unexpected(std::string("no_user"));
    {
      Entered as(user.get());
      if (!as.no_user()) opened = open_for_sending(r.path);
    }
    if (!opened) return emit(event::Failed{opened.error(), r.id});
    const std::uint64_t size = opened->reader.size;
    readers.insert_or_assign(r.id, std::move(opened->reader));
    emit(event::Opened{std::move(opened->name), size, r.id});
  }

  void operator()(request::Read& r) {
    auto it = readers.find(r.id);
    if (it == readers.end()) return;
    Reader& reader = it->second;
    Bytes data(r.len);
    std::size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(reader.fd.get(), data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const auto code = io_error_code(last_error());
        readers.erase(it);
        return emit(event::Failed{code, r.id});
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    reader.offset += got;
    if (got < r.len && reader.offset < reader.size) {
      // The file became shorter than when it was opened: it can never be sent whole.
      readers.erase(it);
      return emit(event::Failed{"incomplete", r.id});
    }
    // Everything announced has been read (or the end came): nothing more is asked of it.
    if (got < r.len || reader.offset >= reader.size) readers.erase(it);
    emit(event::Chunk{std::move(data), r.id});
  }

  void operator()(request::Create& r) {
    auto made = [&]() -> std::expected<PartialFile, std::string> {
      Entered as(user.get());
      std::optional<fs::path> folder;
      if (as.has_context()) {
        if (as.folders()) folder = as.folders()->downloads;
      } else {
        folder = r.folder;
      }
      if (!folder) return std::unexpected("no_user");
      if (swept.insert(*folder).second) remove_leftover_partials(*folder);
      return create_partial_file(*folder, r.name);
    }();
    if (!made) return emit(event::Failed{made.error(), r.id});
    if (auto old = writers.find(r.id); old != writers.end()) {
      old->second.keep = true;
      writers.erase(old);
    }
    writers.emplace(r.id, std::move(*made));
    emit(event::Created{r.id});
  }

  void operator()(request::Write& r) {
    auto it = writers.find(r.id);
    if (it == writers.end()) return;
    PartialFile& file = it->second;
    std::size_t done = 0;
    while (done < r.data.size()) {
      const ssize_t n = ::write(file.fd.get(), r.data.data() + done, r.data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const auto code = n < 0 ? io_error_code(last_error()) : std::string("no_space");
        writers.erase(it);
        return emit(event::Failed{code, r.id});
      }
      done += static_cast<std::size_t>(n);
    }
    file.written += done;
    emit(event::Written{file.written, r.id});
  }

  void operator()(request::Finish& r) {
    auto it = writers.find(r.id);
    if (it == writers.end()) return;
    PartialFile file = std::move(it->second);
    writers.erase(it);
    std::expected<fs::path, std::string> final_path = std::unexpected(std::string());
    {
      // Without a user the name is still given, so that no partial file stays behind.
      Entered as(user.get());
      final_path = finish_partial_file(file);
    }
    if (!final_path) return emit(event::Failed{final_path.error(), r.id});
    emit(event::Finished{text_of(*final_path), r.id});
  }

  void operator()(request::Abort& r) {
    readers.erase(r.id);
    Entered as(user.get());
    writers.erase(r.id);
  }

  void operator()(request::List& r) {
    FolderListing listing;
    {
      Entered as(user.get());
      if (as.no_user()) {
        listing.request = r.request;
        listing.path = r.path;
        listing.error = "no_user";
      } else {
        const auto home =
            as.has_context() ? as.folders()->profile : os::profile_folder_from_environment();
        listing = list_folder(r.request, r.path, home);
      }
    }
    emit(event::Listing{std::move(listing)});
  }

  void clean_up() {
    Entered as(user.get());
    writers.clear();
    readers.clear();
  }
};

}  // namespace

FileWorker::FileWorker(FileNotify notify, UserContextPtr user_context)
    : channel_(std::make_shared<Channel>()) {
  try {
    // Detached: the owner's thread streams pictures and input and never waits for the disk.
    // Detached: it ends when its channel closes and the queue is empty; a slow disk never
    // holds up the table that let it go.
    std::thread([channel = channel_, notify = std::move(notify),
                 user = std::move(user_context)]() mutable {
      os::name_current_thread("archivos");
      WorkerState state{std::move(notify), std::move(user), {}, {}, {}};
      std::unique_lock lock(channel->mutex);
      for (;;) {
        channel->ready.wait(lock, [&] { return channel->closed || !channel->queue.empty(); });
        if (channel->queue.empty()) break;
        FileWorkerRequest next = std::move(channel->queue.front());
        channel->queue.pop_front();
        channel->in_hand = 1;
        const std::uint64_t bytes = write_bytes(next);
        lock.unlock();
        std::visit(state, next);
        lock.lock();
        channel->in_hand = 0;
        channel->unwritten -= bytes;
      }
      lock.unlock();
      state.clean_up();
    }).detach();
  } catch (const std::system_error&) {
    broken_invariant("spawning the files thread");
  }
}

FileWorker::~FileWorker() {
  {
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
  }
  channel_->ready.notify_one();
}

void FileWorker::send(FileWorkerRequest request) {
  {
    std::lock_guard lock(channel_->mutex);
    if (const auto* abort = std::get_if<request::Abort>(&request)) {
      std::erase_if(channel_->queue, [&](const FileWorkerRequest& r) {
        const auto* w = std::get_if<request::Write>(&r);
        if (!w || w->id != abort->id) return false;
        channel_->unwritten -= w->data.size();
        return true;
      });
    }
    channel_->unwritten += write_bytes(request);
    channel_->queue.push_back(std::move(request));
  }
  channel_->ready.notify_one();
}

std::size_t FileWorker::outstanding() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->queue.size() + channel_->in_hand;
}

std::uint64_t FileWorker::unwritten() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->unwritten;
}

std::unique_ptr<FileWorker> spawn_file_worker(FileNotify notify, UserContextPtr user_context) {
  return std::make_unique<FileWorker>(std::move(notify), std::move(user_context));
}

}  // namespace tarvix::core::files
