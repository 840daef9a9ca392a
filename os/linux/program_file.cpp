// Program files are ELF files: the section table at the end names every section, the one that
// the build added among them.
#include "os/program_file.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "os/process.hpp"

namespace tarvix::os {
namespace {

// Holds the descriptor so that each early return below closes it. A negative value is accepted and
// left alone, which lets the result of open be wrapped first and checked afterwards. Copying is
// deleted because two owners would close the same number twice.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// pread may deliver less than was asked, so the loop goes on until the buffer is full. End of file
// counts as failure: true means all size bytes arrived. A size of 0 succeeds without reading.
bool read_at(int fd, void* to, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<char*>(to);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

std::expected<std::filesystem::path, std::string> running_program() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(system_error_text(ec.value()));
  return path;
}

// Gives the link itself, not its target: the kernel opens the running file through it even after
// that file has been renamed or replaced on disk.
std::filesystem::path running_program_image() {
  return "/proc/self/exe";
}

// Three outcomes: an error when the file cannot be read or is malformed, an empty optional when no
// section has the name, and otherwise the bytes, which may be an empty string. The first match
// wins.
std::expected<std::optional<std::string>, std::string> program_file_section(
    const std::filesystem::path& file, std::string_view name) {
  File f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return std::unexpected(fmt::format("{}: {}", file.string(), system_error_text(errno)));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0)
    return std::unexpected(fmt::format("{}: {}", file.string(), system_error_text(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto not_a_program = [&] {
    return std::unexpected(fmt::format("{} no es un programa de este sistema", file.string()));
  };
  Elf64_Ehdr header{};
  // The entry size must match because the table is read straight into an array of Elf64_Shdr.
  // Requiring e_shstrndx below e_shnum also turns away a file with no sections.
  if (!read_at(f.get(), &header, sizeof header, 0) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum)
    return not_a_program();
  const std::uint64_t table_size = std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr);
  // Compared by subtraction so that a huge offset cannot wrap round: with size 1000, offset 900
  // and a table of 128 bytes, 128 > 100 and the file is refused.
  if (header.e_shoff > size || table_size > size - header.e_shoff) return not_a_program();
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!read_at(f.get(), sections.data(), table_size, header.e_shoff)) return not_a_program();
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  if (names.sh_offset > size || names.sh_size > size - names.sh_offset) return not_a_program();
  std::string table(names.sh_size, '\0');
  if (!read_at(f.get(), table.data(), table.size(), names.sh_offset)) return not_a_program();
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_name >= table.size()) continue;
    // c_str() ends in a zero byte, so the comparison stops inside the string even if the table's
    // last name has no terminator.
    if (std::string_view(table.c_str() + s.sh_name) != name) continue;
    // A SHT_NOBITS section takes up no bytes in the file, so there is nothing to read for it.
    if (s.sh_type == SHT_NOBITS || s.sh_offset > size || s.sh_size > size - s.sh_offset)
      return not_a_program();
    std::string data(s.sh_size, '\0');
    if (!read_at(f.get(), data.data(), data.size(), s.sh_offset)) return not_a_program();
    return std::optional<std::string>(std::move(data));
  }
  return std::optional<std::string>();
}

}  // namespace tarvix::os
