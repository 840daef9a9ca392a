// The text clipboard on a real X display, against xclip as the other program.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "capture/clipboard.hpp"
#include "os/clipboard.hpp"
#include "tests/support/capture_xvfb.hpp"

namespace tarvix::capture {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::XvfbDisplay;

class ClipboardX11 : public ::testing::Test {
 protected:
  ClipboardX11() : x_(320, 240) {
    auto system = os::x11_clipboard_system();
    EXPECT_TRUE(system.has_value());
    clipboard_ = std::make_unique<SystemClipboard>(std::move(*system));
  }

  // Another program copies a text (xclip stays to serve it until someone else copies).
  void copy_elsewhere(const std::string& text) {
    auto file = dir_ / ("copia" + std::to_string(++copies_));
    std::ofstream(file, std::ios::binary) << text;
    Child::Options o;
    o.stderr_file = dir_ / "xclip.log";
    xclip_ = Child({"xclip", "-selection", "clipboard", "-quiet", "-i", file.string()}, o);
  }

  std::string paste_elsewhere() {
    return testing::run({"xclip", "-selection", "clipboard", "-o"}, 5s).out;
  }

  // Polls as the host does until a text comes.
  std::optional<std::string> poll_read(std::chrono::milliseconds limit) {
    std::optional<std::string> got;
    testing::wait_until([&] { return (got = clipboard_->read()).has_value(); }, limit);
    return got;
  }

  XvfbDisplay x_;
  testing::TempDir dir_;
  int copies_ = 0;
  Child xclip_;
  std::unique_ptr<SystemClipboard> clipboard_;
};

TEST_F(ClipboardX11, TextCopiedElsewhereIsReadOncePerCopy) {
  EXPECT_FALSE(clipboard_->read().has_value());
  copy_elsewhere("uno\r\ndos\rtres\ncuatro ñ€\U0001F600");
  auto got = poll_read(3s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "uno\ndos\rtres\ncuatro ñ€\U0001F600");
  EXPECT_FALSE(clipboard_->read().has_value());
  // The same text copied again is a new change.
  copy_elsewhere("uno\r\ndos\rtres\ncuatro ñ€\U0001F600");
  got = poll_read(3s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "uno\ndos\rtres\ncuatro ñ€\U0001F600");
}

TEST_F(ClipboardX11, WrittenTextReachesOthersAndIsNotReadBack) {
  clipboard_->write("línea 1\nlínea 2\r\nfin\r");
  // X programs get lines ending in a line feed alone; a lone carriage return stays.
  EXPECT_EQ(paste_elsewhere(), "línea 1\nlínea 2\nfin\r");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(clipboard_->read().has_value());
  EXPECT_FALSE(clipboard_->read().has_value());

  // After someone else copies, that text is read, and our next write is again not echoed.
  copy_elsewhere("de otro");
  auto got = poll_read(3s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "de otro");
  clipboard_->write("nuestro");
  EXPECT_EQ(paste_elsewhere(), "nuestro");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(clipboard_->read().has_value());
}

TEST_F(ClipboardX11, LargeTextBothWays) {
  std::string big;
  for (int i = 0; i < 40000; ++i) big += "línea " + std::to_string(i) + "\n";
  copy_elsewhere(big);
  auto got = poll_read(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), big.size());
  EXPECT_TRUE(*got == big);
  clipboard_->write(big);
  EXPECT_TRUE(paste_elsewhere() == big);
}

}  // namespace
}  // namespace tarvix::capture
