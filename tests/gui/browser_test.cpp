/*
 * Checks that open_address() hands a web address unchanged to the desktop's opener and refuses
 * everything else before starting it. A fake xdg-open placed first on PATH records its arguments
 * in a file that the tests read back. PATH belongs to the whole process, so FakeOpener must exist
 * before the call and puts the old value back when it goes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "desktop/gui/browser.hpp"
#include "tests/support/child.hpp"

namespace tarvix::desktop::gui {
namespace {

using namespace std::chrono_literals;

// A stand-in opener on PATH that writes what it was given, one argument a line.
struct FakeOpener {
  testing::TempDir dir;
  // Read before the constructor's body changes PATH; the check avoids building a string from null.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  FakeOpener() {
    auto script = dir / "xdg-open";
    // The script writes to a temporary name and then renames it, so once "args" exists it is
    // complete.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                          << (dir / "args").string() << ".tmp\"\nmv \"" << (dir / "args").string()
                          << ".tmp\" \"" << (dir / "args").string() << "\"\n";
    ::chmod(script.c_str(), 0755);
    setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  }
  ~FakeOpener() { setenv("PATH", old_path.c_str(), 1); }
  std::string args() {
    testing::wait_until([&] { return std::filesystem::exists(dir / "args"); }, 5s);
    return testing::read_file(dir / "args");
  }
};

TEST(OpenAddress, GivesTheAddressAsOneArgument) {
  FakeOpener opener;
  // Spaces, &, $( ) and ; would be split or run by a shell. A single output line shows the address
  // arrived whole.
  ASSERT_TRUE(open_address("https://example.invalid/descargas?a=1&b=2 $(x) ; y"));
  EXPECT_EQ(opener.args(), "https://example.invalid/descargas?a=1&b=2 $(x) ; y\n");
}

TEST(OpenAddress, RefusesWhatIsNotAWebAddress) {
  FakeOpener opener;
  for (const char* bad : {"--help", "-h", "file:///etc/passwd", "/etc/passwd", "javascript:x",
                          "tarvix:mostrar", "https://a\nb", ""}) {
    auto opened = open_address(bad);
    EXPECT_FALSE(opened) << bad;
    if (!opened) {
      EXPECT_TRUE(opened.error().ends_with("no es una dirección web")) << bad;
    }
  }
  // An absence cannot be waited for, so this gives a wrongly started opener time to leave its
  // file.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(opener.dir / "args"));
}

}  // namespace
}  // namespace tarvix::desktop::gui
