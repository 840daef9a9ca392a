/*
 * Turns the list of technicians who may return into a fixed 4096-byte block and back, and carries
 * that block through shared memory or through a sealed file. Both carriers use one layout: a count
 * byte, then entries of 57 bytes. Before a restart the hook seals the list into the file; at the
 * next start the store empties the shared block, then adds what the file holds and the block did
 * not. The file's time against the start of this boot tells a restart that has happened from one
 * still to come, so the file must be written before the restart is asked for.
 */
#include "desktop/service/return_list.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "core/log.hpp"
#include "os/protect.hpp"

namespace tarvix::desktop::service {
namespace {

using proto::AcceptedBy;

// Lowest byte first, whatever the machine's own order: 0x0102 gives the bytes 2, 1 and six zeros.
// get_u64 must read in the same order.
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // The cast comes before the shift because a byte widens to int by itself, which is too narrow
  // for shifts of up to 56 bits.
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

// The layout within the 57 bytes: uid at 0, resume key at 8 to 39, tag at 40, accepting
// technician's uid at 41, end time at 49 to 56. unpack_return_entries reads the same offsets, so a
// change here must be made there and in kReturnEntrySize too.
void pack_entry(const ReturnEntry& e, std::uint8_t* p) {
  put_u64(p, e.uid);
  std::memcpy(p + 8, e.resume_key.data(), 32);
  // Tag 0 stands for the customer's acceptance; with it, and with tag 2, the eight bytes at 41
  // stay zero because no technician accepted.
  std::uint8_t tag = 0;
  std::uint64_t accepting = 0;
  if (e.accepted_by.kind == AcceptedBy::Kind::Technician) {
    tag = 1;
    accepting = e.accepted_by.uid;
  } else if (e.accepted_by.kind == AcceptedBy::Kind::Permission) {
    tag = 2;
  }
  p[40] = tag;
  put_u64(p + 41, accepting);
  put_u64(p + 49, e.until);
}

// How the entry was accepted and until when are left out on purpose of the comparison: the same
// uid and key with another end time is still the same return.
bool same_technician(const ReturnEntry& a, const ReturnEntry& b) {
  return a.uid == b.uid && a.resume_key == b.resume_key;
}

// When this boot began, as wall-clock time: now, less how long ago the first process of this
// boot started (in a container that is the container's start, which is its boot).
std::optional<std::filesystem::file_time_type> boot_instant() {
  std::ifstream stat("/proc/1/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or parentheses, so the
  // fields are counted from the last one; two characters on, past the space, is the state.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Fields after the name start at the state (field 3); the start time is field 22.
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  timespec since_kernel_boot{};
  if (ticks_per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &since_kernel_boot) != 0)
    return std::nullopt;
  // With 100 ticks a second, a start field of 500 is 5 s after the kernel's boot; if the kernel
  // has been up 3605 s, this boot began 3600 s ago. Both values count from the kernel's boot, so
  // their difference holds in a container too.
  double started = std::strtod(field.c_str(), nullptr) / static_cast<double>(ticks_per_second);
  double up = static_cast<double>(since_kernel_boot.tv_sec) + since_kernel_boot.tv_nsec / 1e9;
  auto ago = std::chrono::duration_cast<std::filesystem::file_time_type::duration>(
      std::chrono::duration<double>(up - started));
  return std::filesystem::file_time_type::clock::now() - ago;
}

}  // namespace

void pack_return_list(const std::vector<ReturnEntry>& entries,
                      std::span<std::uint8_t, kReturnListSize> out) {
  std::fill(out.begin(), out.end(), 0);
  // One count byte and 71 entries take 1 + 71 * 57 = 4048 of the 4096 bytes; a 72nd would need
  // 4105. Entries past the 71st are dropped, so the order of the list decides who is kept.
  std::size_t n = std::min(entries.size(), kMaxReturnEntries);
  out[0] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) pack_entry(entries[i], out.data() + 1 + kReturnEntrySize * i);
}

std::vector<ReturnEntry> unpack_return_entries(std::span<const std::uint8_t> packed,
                                               std::size_t count) {
  std::vector<ReturnEntry> out;
  count = std::min(count, kMaxReturnEntries);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t at = 1 + kReturnEntrySize * i;
    // The count is a byte read from the data and may say more than is there. Entry 1, for example,
    // starts at 58 and is read only if the buffer has at least 115 bytes.
    if (at + kReturnEntrySize > packed.size()) break;
    const std::uint8_t* p = packed.data() + at;
    ReturnEntry e;
    e.uid = get_u64(p);
    std::memcpy(e.resume_key.data(), p + 8, 32);
    if (p[40] == 1)
      e.accepted_by = AcceptedBy::technician(get_u64(p + 41));
    else if (p[40] == 2)
      e.accepted_by = AcceptedBy::permission();
    else
      e.accepted_by = AcceptedBy::customer();
    e.until = get_u64(p + 49);
    out.push_back(e);
  }
  return out;
}

std::expected<os::SharedMemory, std::string> create_return_list_mapping() {
  return os::SharedMemory::create(kReturnListMapping, kReturnListSize);
}

std::optional<os::SharedMemory> open_return_list_mapping() {
  auto view = os::SharedMemory::open(kReturnListMapping, kReturnListSize);
  if (!view) return std::nullopt;
  return std::move(*view);
}

std::filesystem::path saved_return_list_path(const std::filesystem::path& folder) {
  return folder / "vuelta.bin";
}

std::vector<ReturnEntry> load_saved_return_list(const std::filesystem::path& folder) {
  auto path = saved_return_list_path(folder);
  std::error_code ec;
  auto written = std::filesystem::last_write_time(path, ec);
  if (ec) return {};
  // When the start of the boot cannot be worked out, the file is taken as one from before it and
  // is used.
  if (auto boot = boot_instant(); boot && written > *boot) {
    core::log_line(
        "hay un reinicio en marcha: la lista de quién puede volver se deja para después");
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  std::string sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bool read = !in.bad();
  in.close();
  if (!read) return {};
  // Deleted before it is unsealed, so that a file that cannot be unsealed or has the wrong size
  // goes too, instead of being tried again at every start.
  std::filesystem::remove(path, ec);
  auto plain = os::unprotect(sealed, os::ProtectScope::Machine);
  if (!plain) {
    core::log_line(fmt::format("no se puede leer {}: {}", path.string(), plain.error()));
    return {};
  }
  // The exact size also makes it certain that there is a count byte to read in the next line.
  if (plain->size() != kReturnListSize) return {};
  return unpack_return_entries(*plain, (*plain)[0]);
}

// With A and B in the block and B and C in the file, the result is A, B, C, and B keeps the
// block's acceptance and end time. The two together may pass 71 entries; storing the list again
// keeps the first 71.
std::vector<ReturnEntry> SharedReturnListStore::take_return_list() {
  std::span<std::uint8_t> block(block_.data(), kReturnListSize);
  auto list = unpack_return_entries(block, block[0]);
  std::fill(block.begin(), block.end(), 0);
  for (auto& saved : load_saved_return_list(folder_)) {
    bool known = std::any_of(list.begin(), list.end(),
                             [&](const ReturnEntry& e) { return same_technician(e, saved); });
    if (!known) list.push_back(saved);
  }
  return list;
}

// Replaces the whole list in place, in the layout of pack_return_list; an empty list leaves a
// count of 0 and no old keys behind in the block.
void SharedReturnListStore::store_return_list(const std::vector<ReturnEntry>& entries) {
  std::span<std::uint8_t, kReturnListSize> block(block_.data(), kReturnListSize);
  std::fill(block.begin() + 1, block.end(), 0);
  std::size_t n = std::min(entries.size(), kMaxReturnEntries);
  block[0] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i)
    pack_entry(entries[i], block.data() + 1 + kReturnEntrySize * i);
}

std::expected<void, std::string> ServiceRestartHook::restart_computer(
    const std::vector<ReturnEntry>& entries) {
  std::array<std::uint8_t, kReturnListSize> packed{};
  pack_return_list(entries, packed);
  auto sealed =
      os::protect(std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()),
                  os::ProtectScope::Machine);
  if (!sealed) return std::unexpected(sealed.error());
  auto path = saved_return_list_path(folder_);
  // The file has to be in place before the restart is requested, since the computer may go down at
  // any moment after that. A failure up to here returns with no restart asked for.
  auto written = core::write_via_tmp(
      path, std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()), 0600);
  if (!written) return std::unexpected(written.error());
  auto restart = manager_.restart_computer(grace_, kRestartMessage);
  if (!restart) {
    std::error_code ec;
    // Without a restart the list must not stay behind, or a later boot would let these technicians
    // back in.
    std::filesystem::remove(path, ec);
    return std::unexpected(restart.error().text);
  }
  // Only once the restart is under way: the service holds back new agents until it comes.
  auto event = os::NamedEvent::open(kRestartEvent);
  // The restart is already under way, so a service that cannot be told is logged and the call
  // still succeeds.
  if (!event)
    core::log_line(fmt::format("no se puede avisar al servicio del reinicio: {}", event.error()));
  else
    (void)event->set();
  return {};
}

}  // namespace tarvix::desktop::service
