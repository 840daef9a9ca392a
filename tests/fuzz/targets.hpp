// The checks that the fuzz targets run on one input; the GCC test build runs the same checks
// on the seed inputs and on every input that once made a target fail (regressions/).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <unistd.h>

#include "proto/control.hpp"
#include "proto/json.hpp"

namespace tarvix::fuzz {

// The monotonic instants the parts under test take.
using Instant = std::chrono::steady_clock::time_point;

inline void require(bool ok) {
  if (!ok) std::abort();
}

// A folder of this process's own for the targets that keep files; removed at exit.
inline const std::filesystem::path& scratch_folder() {
  struct Folder {
    std::filesystem::path path;
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Folder folder{[] {
    auto p = std::filesystem::temp_directory_path() / fmt::format("tarvix-fuzz-{}", ::getpid());
    std::filesystem::create_directories(p);
    return p;
  }()};
  return folder.path;
}

inline void write_bytes(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  require(out.good());
}

// A message that reads must write as valid JSON, and what it writes must read back to the
// same message, unless it held a float that is not finite (written as null, refused).
template <class Message, class Read>
void check_round_trip(std::string_view input, Read read) {
  auto msg = read(input);
  if (!msg) return;
  const std::string json = proto::to_json(*msg);
  require(json.size() >= 7 && json.starts_with("{\"t\":\""));
  require(proto::json::parse(json).has_value());
  (void)proto::debug_text(*msg);
  auto again = read(json);
  if (!again) {
    require(json.find("null") != std::string::npos);
    return;
  }
  require(proto::to_json(*again) == json);
}

inline void check_to_host(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_round_trip<proto::ToHost>(input, [](std::string_view t) { return proto::read_to_host(t); });
}

inline void check_to_viewer(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_round_trip<proto::ToViewer>(input,
                                    [](std::string_view t) { return proto::read_to_viewer(t); });
}

// The input is a sequence of frames separated by line feeds; after every push the buffer's
// invariants hold and the payloads come out numbered without gaps.
inline void check_reorder(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  proto::ReorderBuffer buffer;
  std::uint64_t handed = 0;
  while (true) {
    const auto nl = input.find('\n');
    const std::string_view frame = input.substr(0, nl);
    const std::uint64_t next_before = buffer.next;
    const std::size_t held_before = buffer.held.size();
    auto r = proto::reorder_push(buffer, frame);
    if (r) {
      require(buffer.next - next_before == r->size());
      handed += r->size();
    } else {
      require(buffer.next == next_before && buffer.held.size() == held_before);
    }
    std::uint64_t bytes = 0;
    for (const auto& [seq, payload] : buffer.held) {
      require(seq > buffer.next);
      bytes += payload.size();
    }
    require(bytes == buffer.held_bytes);
    require(buffer.held.size() <= proto::MAX_HELD_MESSAGES);
    require(buffer.held_bytes <= proto::MAX_HELD_BYTES);
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  require(handed == buffer.next);
}

}  // namespace tarvix::fuzz
