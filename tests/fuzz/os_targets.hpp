// The check that the registry's fuzz target runs on one input: the input as the user's hive
// file. The GCC test build runs the same check on the seed inputs and on every input that once
// made the target fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "os/registry.hpp"
#include "proto/text.hpp"
#include "tests/fuzz/targets.hpp"
#include "tests/support/env_scope.hpp"

namespace tarvix::fuzz {

namespace registry_check {

constexpr auto kUser = os::RegistryHive::User;
// Keys visited at most, so that a wide or deep hive stays quick to walk.
constexpr std::size_t kWalked = 256;

using Values = std::map<std::pair<std::string, std::string>, os::RegistryValue>;

inline std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names of the top keys of a hive's text that need no unescaping, once each.
inline std::set<std::string> top_names(std::string_view text) {
  std::set<std::string> names;
  std::set<std::string> folded;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.starts_with("K ")) continue;
    const std::string_view path = line.substr(2);
    const std::string_view name = path.substr(0, path.find('\\'));
    std::string lower(name);
    for (char& c : lower) c = proto::ascii_lower(c);
    if (!name.empty() && name.find('%') == std::string_view::npos && folded.insert(lower).second)
      names.emplace(name);
  }
  return names;
}

// Every value under the keys, by key path (as the registry names it) and value name.
inline void walk(const std::string& key, Values& out, std::size_t& budget) {
  if (budget == 0) return;
  --budget;
  auto names = os::registry_value_names(kUser, key);
  require(names.has_value());
  for (const auto& name : *names) {
    auto value = os::registry_read(kUser, key, name);
    require(value.has_value());
    out.emplace(std::pair{key, name}, *value);
  }
  auto subkeys = os::registry_subkeys(kUser, key);
  require(subkeys.has_value());
  for (const auto& sub : *subkeys) walk(key + "\\" + sub, out, budget);
}

inline Values values_of(std::string_view text) {
  Values out;
  std::size_t budget = kWalked;
  for (const auto& name : top_names(text)) walk(name, out, budget);
  return out;
}

}  // namespace registry_check

// A hive that does not read fails alike for reads and changes and is never written over; one
// that reads keeps every value through a change, and what the change writes is written the
// same by the next one.
inline void check_registry(const std::uint8_t* data, std::size_t size) {
  using namespace registry_check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  testing::EnvScope env;
  env.set("LOCALAPPDATA", (scratch_folder() / "usuario").string());
  const auto file = os::registry_hive_file(kUser);
  std::filesystem::create_directories(file.parent_path());
  write_bytes(file, text);

  const auto probe = os::registry_subkeys(kUser, "Software");
  if (!probe && !probe.error().not_found()) {
    require(!os::registry_write(kUser, "Software\\Fuzz", "v", std::string("x")));
    require(!os::registry_read(kUser, "Software", "v") &&
            !os::registry_read(kUser, "Software", "v").error().not_found());
    require(file_text(file) == text);
    return;
  }
  const Values before = values_of(text);
  require(os::registry_write(kUser, "Software\\Fuzz", "v", std::string("x")).has_value());
  const std::string written = file_text(file);
  require(os::registry_read_string(kUser, "software\\FUZZ", "V") == "x");
  for (const auto& [where, value] : before) {
    if (proto::equals_ignoring_ascii_case(where.first, "Software\\Fuzz") &&
        proto::equals_ignoring_ascii_case(where.second, "v"))
      continue;
    auto now = os::registry_read(kUser, where.first, where.second);
    require(now.has_value() && *now == value);
  }
  require(os::registry_write(kUser, "Software\\Fuzz", "v", std::string("x")).has_value());
  require(file_text(file) == written);
}

}  // namespace tarvix::fuzz
