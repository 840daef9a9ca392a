#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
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

// Runs `body` in a child process as the account `uid` and gives its exit status.
int as_account(std::uint32_t uid, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(99);
    _exit(body());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

constexpr std::uint32_t kNobody = 65534;

TEST_F(NamedTest, AnotherAccountCanNeitherOpenNorPlantTheObjects) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  auto block = SharedMemory::create("Global\\Prueba", 4096);
  auto event = NamedEvent::create("Global\\PruebaEvento");
  ASSERT_TRUE(block && event);
  block->data()[0] = 42;
  // Another account gets nothing: neither the block nor the event.
  EXPECT_EQ(as_account(kNobody,
                       [] {
                         bool none = !SharedMemory::open("Global\\Prueba", 4096) &&
                                     !NamedEvent::open("Global\\PruebaEvento");
                         return none ? 0 : 1;
                       }),
            0);
  // An object that another account made first under the name is not taken over: the creator
  // gets one of its own, which the other account cannot reach.
  SharedMemory::remove("Global\\Prueba");
  std::string path = "/dev/shm" + posix_object_name("Global\\Prueba");
  EXPECT_EQ(as_account(kNobody,
                       [&] {
                         int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
                         if (fd < 0) return 1;
                         ::fchmod(fd, 0666);
                         return ::ftruncate(fd, 4096) == 0 ? 0 : 1;
                       }),
            0);
  EXPECT_FALSE(SharedMemory::open("Global\\Prueba", 4096).has_value());  // not the service's
  auto ours = SharedMemory::create("Global\\Prueba", 4096);
  ASSERT_TRUE(ours) << ours.error();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(as_account(kNobody, [] { return SharedMemory::open("Global\\Prueba", 4096) ? 1 : 0; }),
            0);
}

TEST_F(NamedTest, AManualResetEventStaysSignalledUntilReset) {
  auto ev = NamedEvent::create("Global\\PruebaEvento", EventReset::Manual);
  ASSERT_TRUE(ev);
  ASSERT_TRUE(ev->set());
  auto other = NamedEvent::open("Global\\PruebaEvento");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->wait(0ms));
  EXPECT_TRUE(ev->wait(0ms));  // still signalled for everyone
  other->reset();
  EXPECT_FALSE(ev->wait(20ms));
  // Two waiters in other processes both wake on one set.
  std::vector<pid_t> waiters;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      auto mine = NamedEvent::open("Global\\PruebaEvento");
      _exit(mine && mine->wait(5000ms) ? 0 : 1);
    }
    waiters.push_back(pid);
  }
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(ev->set());
  for (pid_t pid : waiters) {
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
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
