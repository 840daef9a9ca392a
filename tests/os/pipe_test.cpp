#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "os/local_pipe.hpp"
#include "tests/support/child.hpp"

namespace tarvix::os {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPipe = "\\\\.\\pipe\\Tarvix";
constexpr std::uint32_t kAna = 4321, kIntruder = 4322;

// A child process that acts as another account: its exit status and what it wrote.
struct AccountRun {
  int status = -1;
  std::string out;
};
AccountRun as_account(std::uint32_t uid, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(99);
    auto text = body();
    (void)!::write(fds[1], text.data(), text.size());
    _exit(0);
  }
  ::close(fds[1]);
  AccountRun r;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// What a client of the pipe gets: the server's first bytes, or why not.
std::string client_reads() {
  auto c = connect_pipe(kPipe);
  if (!c) return c.error();
  std::array<std::uint8_t, 64> buf{};
  auto n = c->read_some(buf);
  if (!n) return "falla " + n.error();
  return *n == 0 ? std::string("fin") : std::string(reinterpret_cast<char*>(buf.data()), *n);
}

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    // Other accounts must reach the folder of the pipes, as they reach /run.
    std::filesystem::permissions(
        dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                         std::filesystem::perms::others_exec);
    folder_ = dir_ / "canales";
    setenv("TARVIX_CANALES", folder_.c_str(), 1);
  }
  void TearDown() override { unsetenv("TARVIX_CANALES"); }
  testing::TempDir dir_;
  std::filesystem::path folder_;
};

TEST_F(PipeTest, TheServerLetsInRootAndTheSignedInUserOnly) {
  auto server = PipeServer::create(kPipe);
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(pipe_path(kPipe), folder_ / "Tarvix");
  // The greeting goes to every client that the server takes.
  std::thread serving([&] {
    for (int i = 0; i < 2; ++i) {
      auto client = server->accept(5s, kAna);
      if (client && *client) (void)(*client)->write_all("{\"agente\":\"0.1.14\"}\n");
    }
  });
  // Ana (the signed-in user) gets in and the server sees her; an intruder is closed unanswered.
  EXPECT_EQ(as_account(kIntruder, client_reads).out, "fin");
  EXPECT_EQ(as_account(kAna, client_reads).out, "{\"agente\":\"0.1.14\"}\n");
  EXPECT_EQ(client_reads(), "{\"agente\":\"0.1.14\"}\n");  // root
  serving.join();
  // Nobody came: the wait ends empty.
  auto none = server->accept(50ms, kAna);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(PipeTest, OnlyTheFirstServerHasThePipeAndOnlyInARootFolder) {
  auto first = PipeServer::create(kPipe);
  ASSERT_TRUE(first) << first.error();
  auto second = PipeServer::create(kPipe);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "no se puede crear el canal \\\\.\\pipe\\Tarvix: ya lo tiene otro proceso");
  *first = PipeServer::create("\\\\.\\pipe\\Otro").value();  // the first one gone...
  EXPECT_TRUE(PipeServer::create(kPipe));                    // ...the name is free again

  // A folder that another account may write to is refused.
  auto open_folder = dir_ / "abierta";
  std::filesystem::create_directories(open_folder);
  std::filesystem::permissions(open_folder, std::filesystem::perms::all);
  setenv("TARVIX_CANALES", open_folder.c_str(), 1);
  auto refused = PipeServer::create(kPipe);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no se puede crear el canal \\\\.\\pipe\\Tarvix: la carpeta " +
                                 open_folder.string() + " no es solo de root");
}

TEST_F(PipeTest, AClientRefusesAServerThatRootDoesNotRun) {
  // Someone else's socket where the client looks, in a folder that account may write to.
  std::filesystem::create_directories(folder_);
  ASSERT_EQ(::chown(folder_.c_str(), kIntruder, kIntruder), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t squatter = fork();
  if (squatter == 0) {
    if (setgid(kIntruder) != 0 || setuid(kIntruder) != 0) _exit(99);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (folder_ / "Tarvix").c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
      _exit(1);
    (void)!::write(ready[1], "y", 1);
    int c = ::accept(fd, nullptr, nullptr);
    (void)!::write(c, "{\"agente\":\"falso\"}\n", 19);
    ::sleep(5);
    _exit(0);
  }
  char y = 0;
  ASSERT_EQ(::read(ready[0], &y, 1), 1);
  auto c = connect_pipe(kPipe);
  ::kill(squatter, SIGKILL);
  waitpid(squatter, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "el canal \\\\.\\pipe\\Tarvix no es del servicio: lo tiene la cuenta 4322");
}

TEST_F(PipeTest, CancellingEndsAReadThatAnotherThreadWaitsIn) {
  auto server = PipeServer::create(kPipe);
  ASSERT_TRUE(server) << server.error();
  auto client = connect_pipe(kPipe);
  ASSERT_TRUE(client) << client.error();
  auto accepted = server->accept(2s, std::nullopt);
  ASSERT_TRUE(accepted && *accepted);
  auto& end = **accepted;
  EXPECT_EQ(end.peer().uid, 0u);
  EXPECT_EQ(end.peer().pid, static_cast<std::uint32_t>(::getpid()));
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    std::array<std::uint8_t, 16> buf{};
    auto n = end.read_some(buf);
    returned = n.has_value() && *n == 0;
  });
  std::this_thread::sleep_for(50ms);
  end.cancel();
  reader.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(end.write_all("tarde\n"));
  // The other side sees the end of the stream.
  std::array<std::uint8_t, 16> buf{};
  EXPECT_EQ(client->read_some(buf).value_or(99), 0u);
}

}  // namespace
}  // namespace tarvix::os
