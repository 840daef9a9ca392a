#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "os/named.hpp"
#include "os/utf.hpp"
#include "tests/support/child.hpp"

namespace tarvix::os {
namespace {

using namespace std::chrono_literals;

// Every test gets a machine folder of its own, so names never meet another run's.
class NamedTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ProgramData", dir_.path().c_str(), 1); }
  void TearDown() override {
    SharedMemory::remove("Global\\Prueba");
    NamedEvent::remove("Global\\PruebaEvento");
  }
  testing::TempDir dir_;
};

TEST_F(NamedTest, SharedMemoryIsSharedAndZeroAtFirst) {
  EXPECT_FALSE(SharedMemory::open("Global\\Prueba", 33).has_value());
  auto a = SharedMemory::create("Global\\Prueba", 33);
  ASSERT_TRUE(a.has_value()) << a.error();
  for (std::size_t i = 0; i < 33; ++i) EXPECT_EQ(a->data()[i], 0);
  auto b = SharedMemory::open("Global\\Prueba", 33);
  ASSERT_TRUE(b.has_value()) << b.error();
  a->data()[32] = 0x5a;
  EXPECT_EQ(b->data()[32], 0x5a);
  // Asking for more than exists is refused rather than mapped past the end.
  EXPECT_FALSE(SharedMemory::open("Global\\Prueba", 4096 * 4).has_value());
}

TEST_F(NamedTest, NamesDependOnTheMachineFolder) {
  std::string here = posix_object_name("Global\\TarvixSas");
  EXPECT_EQ(here.find('\\'), std::string::npos);
  testing::TempDir other;
  setenv("ProgramData", other.path().c_str(), 1);
  EXPECT_NE(posix_object_name("Global\\TarvixSas"), here);
}

TEST_F(NamedTest, EventIsAutoResetAndWakesAnotherProcess) {
  EXPECT_FALSE(NamedEvent::open("Global\\PruebaEvento").has_value());
  auto ev = NamedEvent::create("Global\\PruebaEvento");
  ASSERT_TRUE(ev.has_value()) << ev.error();
  EXPECT_FALSE(ev->wait(20ms));
  ASSERT_TRUE(ev->set().has_value());
  EXPECT_TRUE(ev->wait(0ms));
  EXPECT_FALSE(ev->wait(20ms));  // the wake-up reset it

  // A waiter in another process sees a set made here.
  pid_t pid = fork();
  if (pid == 0) {
    auto mine = NamedEvent::open("Global\\PruebaEvento");
    _exit(mine && mine->wait(5000ms) ? 0 : 1);
  }
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(NamedEvent::open("Global\\PruebaEvento")->set().has_value());
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(Utf, ConversionsReplaceWhatIsBroken) {
  EXPECT_EQ(utf16_to_utf8(u"añ€\U0001F600"), "añ€\U0001F600");
  std::u16string lone = u"a";
  lone.push_back(0xD800);
  lone.push_back(u'b');
  EXPECT_EQ(utf16_to_utf8(lone),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_to_utf16("añ€\U0001F600"), u"añ€\U0001F600");
  EXPECT_EQ(utf8_to_utf16("a\xC3"), u"a\uFFFD");
  EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80x"), u"\uFFFDx");
  EXPECT_EQ(latin1_to_utf8("\xF1"), "ñ");
}

}  // namespace
}  // namespace tarvix::os
