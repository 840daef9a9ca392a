// The process log written into a temporary file, read back by tests that check log lines.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/log.hpp"
#include "tests/support/child.hpp"

namespace tarvix::testing {

class LogCapture {
 public:
  LogCapture() : path_(folder_.path() / "host.log") { EXPECT_TRUE(core::open_log_file(path_)); }
  // Everything logged since the capture started (or since the last `mark`).
  std::string text() const { return read_file(path_).substr(from_); }
  bool has(std::string_view line) const { return text().find(line) != std::string::npos; }
  std::size_t count(std::string_view line) const {
    const std::string all = text();
    std::size_t n = 0;
    for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
  }
  // Later reads see only what is logged from now on.
  void mark() { from_ = read_file(path_).size(); }

 private:
  TempDir folder_;
  std::filesystem::path path_;
  std::size_t from_ = 0;
};

}  // namespace tarvix::testing
