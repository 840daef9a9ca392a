/*
 * Tests how a later start of the program passes a link to the window that is already open. The
 * window listens on a loopback port and writes the port and a random pass to the file
 * "ventana-enlaces"; a later start reads that file, sends the pass and its message on one line,
 * and takes "ok" as delivered. What arrives waits in one queue for the whole process until
 * take_pending_links empties it. The first tests talk to a listener in this process, the later
 * ones run separate programs, some as another user.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "desktop/ui/links.hpp"
#include "tests/support/child.hpp"

namespace tarvix::desktop::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::read_file;
using testing::TempDir;

// Atomic because the callback that adds to it can run on the listener's thread while a test reads
// it.
std::atomic<int> repaints{0};

struct PortFile {
  int port = 0;
  std::string pass;
};

// Gives the port and pass when the whole file has the exact form: a number, one blank, 64
// lower-case hex digits and a line end. Anything else gives port 0 and an empty pass, which the
// callers' comparison with listener->port() then catches.
PortFile read_port_file(const fs::path& dir) {
  std::string text = read_file(dir / "ventana-enlaces");
  std::smatch m;
  static const std::regex form("([0-9]+) ([0-9a-f]{64})\n");
  if (!std::regex_match(text, m, form)) return {};
  return {std::stoi(m[1]), m[2]};
}

// Sends the bytes (closing the sending side when asked) and gives whatever comes back until
// the listener closes.
std::string talk(int port, const std::string& bytes, bool close_sending = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return "(sin conexión)";
  }
  // A listener that never closed would otherwise hang the test. After five seconds without data
  // recv fails, which ends the loop below just as a close or a reset does, and talk returns what
  // it has.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // Closes one direction alone: the listener sees the end of the stream but can still answer.
  if (close_sending) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[256];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

class Links : public ::testing::Test {
 protected:
  // The repaint callback and the queue belong to the process, not to a listener, so links left by
  // an earlier test are thrown away before each one.
  void SetUp() override {
    set_link_repaint([] { ++repaints; });
    take_pending_links();
  }
  TempDir dir_;
};

TEST_F(Links, ThePortFileIsPrivateAndGoesWithTheListener) {
  // Neither folder exists yet; starting the listener has to create both.
  auto listener = start_link_listener(dir_ / "datos" / "Tarvix");
  ASSERT_TRUE(listener);
  const fs::path file = dir_ / "datos" / "Tarvix" / "ventana-enlaces";
  PortFile pf = read_port_file(file.parent_path());
  EXPECT_EQ(pf.port, listener->port());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file holds the pass, so no other user may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // On Linux each thread has a folder under /proc/self/task, and its comm file holds the thread's
  // name and a line end.
  auto thread_named = [](const std::string& name) {
    for (const auto& t : fs::directory_iterator("/proc/self/task"))
      if (read_file(t.path() / "comm") == name + "\n") return true;
    return false;
  };
  EXPECT_TRUE(testing::wait_until([&] { return thread_named("enlaces"); }, 2s));
  listener.reset();
  EXPECT_TRUE(testing::wait_until([&] { return !thread_named("enlaces"); }, 2s));
  EXPECT_FALSE(fs::exists(file));

  // A file that a newer window wrote meanwhile is that window's, and stays.
  listener = start_link_listener(dir_.path());
  ASSERT_TRUE(listener);
  // The listener removes the file just when it still has the listener's own content. Without that
  // check, an old window closing late would leave the newer one impossible to find.
  // remove_link_port_file below makes no such check.
  std::ofstream(dir_ / "ventana-enlaces") << "1234 otra\n";
  listener.reset();
  EXPECT_EQ(read_file(dir_ / "ventana-enlaces"), "1234 otra\n");
  remove_link_port_file(dir_.path());
  EXPECT_FALSE(fs::exists(dir_ / "ventana-enlaces"));
  remove_link_port_file(dir_.path());  // already gone: nothing to say
}

TEST_F(Links, RequestLinesAndTheirAnswers) {
  auto listener = start_link_listener(dir_.path());
  ASSERT_TRUE(listener);
  const PortFile pf = read_port_file(dir_.path());
  ASSERT_EQ(pf.port, listener->port());
  std::string wrong = pf.pass;
  // Swaps one digit for a different one and keeps length and form, so that the comparison of the
  // pass itself must refuse it.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  const std::string link = "tarvix://connect/123 456 789?pass=secreto";
  struct Case {
    const char* what;
    std::string bytes;
    bool close_sending;
    std::string answer;
    std::vector<std::string> queued;
  };
  // The first blank ends the pass and the rest is the message, so the blanks in "123 456 789"
  // stay, while white space at the end goes. Whatever is refused gets no answer at all, just a
  // closed connection, and queues nothing.
  const std::vector<Case> cases = {
      {"show", pf.pass + " tarvix:mostrar\n", false, "ok\n", {"tarvix:mostrar"}},
      {"a link with blanks", pf.pass + " " + link + "\n", false, "ok\n", {link}},
      {"trailing white space",
       pf.pass + " tarvix:abierta \t\r\n",
       false,
       "ok\n",
       {"tarvix:abierta"}},
      {"the end of the stream ends the line",
       pf.pass + " tarvix:mostrar",
       true,
       "ok\n",
       {"tarvix:mostrar"}},
      {"only the pass", pf.pass + "\n", false, "", {}},
      {"the pass and blanks", pf.pass + "    \n", false, "", {}},
      {"a wrong pass of the right length", wrong + " tarvix:mostrar\n", false, "", {}},
      {"a shorter pass", pf.pass.substr(1) + " tarvix:mostrar\n", false, "", {}},
      {"a blank before the pass", " " + pf.pass + " tarvix:mostrar\n", false, "", {}},
      {"not UTF-8", pf.pass + " tarvix:\xff\n", false, "", {}},
      {"too long to hold a pass", std::string(3000, 'x') + "\n", false, "", {}},
      {"nothing at all", "", true, "", {}},
  };
  // talk returns once the listener has closed, and the queue is read right after, so a message
  // must be queued before its connection closes.
  for (const auto& c : cases) {
    EXPECT_EQ(talk(pf.port, c.bytes, c.close_sending), c.answer) << c.what;
    EXPECT_EQ(take_pending_links(), c.queued) << c.what;
  }
  EXPECT_GT(repaints.load(), 0);
}

TEST_F(Links, ASilentClientHoldsTheListenerForTwoSecondsAtMost) {
  auto listener = start_link_listener(dir_.path());
  ASSERT_TRUE(listener);
  const PortFile pf = read_port_file(dir_.path());
  std::thread silent([&] { talk(pf.port, ""); });
  // Gives the silent connection time to get in first, so that the real request arrives while it is
  // open.
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  EXPECT_EQ(talk(pf.port, pf.pass + " tarvix:mostrar\n"), "ok\n");
  // Two seconds for the silent client and one to spare.
  EXPECT_LT(Clock::now() - start, 3000ms);
  // The checks above use EXPECT rather than ASSERT so that a failure still gets here; leaving the
  // test with an unjoined thread would end the whole program.
  silent.join();
}

TEST_F(Links, HandOverInOneProcess) {
  auto listener = start_link_listener(dir_.path());
  ASSERT_TRUE(listener);
  EXPECT_TRUE(hand_over_to_open_window(dir_.path(), "tarvix:mostrar"));
  EXPECT_EQ(take_pending_links(), std::vector<std::string>{"tarvix:mostrar"});
  listener.reset();

  struct Case {
    const char* what;
    std::optional<std::string> file;
  };
  // Each of these files must count as no window, so that the later start opens its own. 65536 is
  // one above the highest port.
  const Case cases[] = {
      {"no file", std::nullopt},       {"empty", ""},
      {"no blank", "12345\n"},         {"not a port", "uno abc\n"},
      {"out of range", "65536 abc\n"}, {"negative", "-1 abc\n"},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "ventana-enlaces");
    if (c.file) std::ofstream(dir_ / "ventana-enlaces") << *c.file;
    EXPECT_FALSE(hand_over_to_open_window(dir_.path(), "tarvix:mostrar")) << c.what;
  }
  // A port where nobody listens fails at once.
  int port = testing::free_tcp_port();
  std::ofstream(dir_ / "ventana-enlaces") << "+" << port << " " << std::string(64, 'a') << "\n";
  const auto start = Clock::now();
  EXPECT_FALSE(hand_over_to_open_window(dir_.path(), "tarvix:mostrar"));
  EXPECT_LT(Clock::now() - start, 1500ms);
}

// Cuts at the first "pass=" in upper or lower case and puts "…" for all that follows. It asks for
// no "?" or "&" before it, so "xpass=a&pass=b" is cut at "xpass=" and "&y=2" goes along with the
// pass. Hiding too much is the harmless side to err on.
TEST(LinkSecret, EverythingFromThePassOnIsHidden) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"tarvix://connect/123456789?pass=abc", "tarvix://connect/123456789?pass=…"},
      {"tarvix://connect/123456789?x=1&pass=abc&y=2", "tarvix://connect/123456789?x=1&pass=…"},
      {"TARVIX://CONNECT/123456789?PASS=abc", "TARVIX://CONNECT/123456789?PASS=…"},
      {"tarvix://connect/123456789?Pass=abc&pass=def", "tarvix://connect/123456789?Pass=…"},
      {"tarvix://connect/1?xpass=a&pass=b", "tarvix://connect/1?xpass=…"},
      {"tarvix:mostrar", "tarvix:mostrar"},
      {"pass=", "pass=…"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_link_secret(c.in), c.out) << c.in;
}

// --- Separate processes: a running window and later starts ------------------------------------

struct Window {
  testing::Child child;
  fs::path out, err;
};

// Runs the helper program as a window and returns once it has printed "puerto ", when a later
// start can find it. Without that wait a hand-over could come before the port file exists. With a
// uid the helper runs as that user, which needs root. The caller must keep the result, since it
// holds the child.
Window start_window(const fs::path& data, const fs::path& logs, const char* uid = nullptr) {
  Window w;
  w.out = logs / "ventana.out";
  w.err = logs / "ventana.err";
  std::vector<std::string> argv = {testing::test_program("tarvix_linkpeer"), "listen",
                                   data.string()};
  if (uid) argv.emplace_back(uid);
  testing::Child::Options o;
  o.stdout_file = w.out;
  o.stderr_file = w.err;
  w.child = testing::Child(argv, o);
  EXPECT_TRUE(testing::wait_until(
      [&] { return read_file(w.out).find("puerto ") != std::string::npos; }, 5s))
      << read_file(w.err);
  return w;
}

// Runs a later start to its end and gives its exit status: 0 when a window took the message, 3
// when there was none to take it.
int later_start(const fs::path& data, const std::string& message, const char* uid = nullptr) {
  std::vector<std::string> argv = {testing::test_program("tarvix_linkpeer"), "hand", data.string(),
                                   message};
  if (uid) argv.emplace_back(uid);
  return testing::run(argv, 10s).status;
}

TEST(LinkProcesses, ASecondStartHandsItsLinkToTheFirst) {
  TempDir dir;
  const fs::path data = dir / "datos";
  Window w = start_window(data, dir.path());
  const std::string link = "tarvix://connect/123456789?pass=muysecreto";
  EXPECT_EQ(later_start(data, link), 0);
  EXPECT_TRUE(testing::wait_until(
      [&] { return read_file(w.out).find("enlace: " + link + "\n") != std::string::npos; }, 5s));
  // The log names the link without its pass.
  EXPECT_NE(read_file(w.err).find("enlace recibido: tarvix://connect/123456789?pass=…"),
            std::string::npos);
  // The standard output above does print the link whole, since that is how the test sees it
  // arrive; the log must not.
  EXPECT_EQ(read_file(w.err).find("muysecreto"), std::string::npos);
  EXPECT_EQ(w.child.stop(), 0);
  EXPECT_NE(read_file(w.out).find("fin"), std::string::npos);
  EXPECT_FALSE(fs::exists(data / "ventana-enlaces"));
  // With the window gone, a start finds nobody to hand over to.
  EXPECT_EQ(later_start(data, "tarvix:mostrar"), 3);
}

TEST(LinkProcesses, AKilledWindowsFileDoesNotStopTheNextWindow) {
  TempDir dir;
  const fs::path data = dir / "datos";
  Window first = start_window(data, dir.path());
  const std::string stale = read_file(data / "ventana-enlaces");
  // SIGKILL leaves the window no chance to tidy up, so its port file stays and names a port that
  // is closed.
  first.child.signal(SIGKILL);
  // Until the process is gone its port could still accept a connection.
  first.child.wait(5s);
  ASSERT_EQ(read_file(data / "ventana-enlaces"), stale);

  const auto start = Clock::now();
  EXPECT_EQ(later_start(data, "tarvix:mostrar"), 3);
  EXPECT_LT(Clock::now() - start, 3s);
  // So that start opens its own window, which takes over the file.
  fs::create_directory(dir / "segunda");
  Window second = start_window(data, dir / "segunda");
  EXPECT_NE(read_file(data / "ventana-enlaces"), stale);
  EXPECT_EQ(later_start(data, "tarvix:mostrar"), 0);
  EXPECT_TRUE(testing::wait_until(
      [&] { return read_file(second.out).find("enlace: tarvix:mostrar") != std::string::npos; },
      5s));
}

// Connections that send nothing, opened by `uid` (this user when none) to the window's port;
// waits until all are open.
testing::Child idle_connections(const fs::path& data, const fs::path& out, int count,
                                const char* uid = nullptr) {
  // The port is read here and passed on as an argument, because the helper may run as a user who
  // cannot read the file. The window must be up by now; the helper keeps the connections open
  // while it runs, so the caller holds on to it.
  std::vector<std::string> argv = {testing::test_program("tarvix_linkpeer"), "idle",
                                   std::to_string(read_port_file(data).port),
                                   std::to_string(count)};
  if (uid) argv.emplace_back(uid);
  testing::Child::Options o;
  o.stdout_file = out;
  testing::Child idle(argv, o);
  const std::string opened = "abiertas " + std::to_string(count) + "\n";
  EXPECT_TRUE(testing::wait_until([&] { return read_file(out).starts_with(opened); }, 5s))
      << read_file(out);
  return idle;
}

// Each later start is answered while the idle connections are still open.
void hand_overs_answered(const fs::path& data) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(later_start(data, "tarvix:mostrar"), 0) << i;
}

TEST(LinkProcesses, IdleConnectionsOfThisUserDoNotHoldTheHandOverBack) {
  TempDir dir;
  const fs::path data = dir / "datos";
  Window w = start_window(data, dir.path());
  // One after another, twenty silent connections of two seconds each would take 40 seconds, far
  // beyond the 10 that later_start allows. Exit status 0 therefore shows that they do not queue
  // ahead of the real one.
  testing::Child idle = idle_connections(data, dir / "quietas.out", 20);
  hand_overs_answered(data);
  // Each goes at its own read limit, none is kept.
  EXPECT_TRUE(testing::wait_until(
      [&] { return read_file(dir / "quietas.out").ends_with("cerradas 20\n"); }, 5s));
}

TEST(LinkProcesses, AnotherUsersIdleConnectionsDoNotHoldTheHandOverBackEither) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TempDir dir;
  const fs::path data = dir / "datos";
  Window w = start_window(data, dir.path());
  testing::Child idle = idle_connections(data, dir / "ajenas.out", 20, "65534");
  hand_overs_answered(data);
  EXPECT_TRUE(testing::wait_until(
      [&] { return read_file(dir / "ajenas.out").ends_with("cerradas 20\n"); }, 5s));
}

TEST(LinkProcesses, AListenerOfAnotherUserNeverReceivesTheLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  constexpr const char* kNobody = "65534";
  TempDir dir;
  // The other user has to pass through this folder to reach its own data folder inside.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path data = dir / "datos";
  fs::create_directory(data);
  // The foreign window must be able to write its port file here. This process runs as root and can
  // read that file all the same.
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  fs::create_directory(dir / "registros");
  Window foreign = start_window(data, dir / "registros", kNobody);

  // The pass in the file is right, so only the owner check keeps the link from going out.
  const std::string link = "tarvix://connect/123456789?pass=muysecreto";
  // Tried inside this process and then as a separate start; both must see who owns the listener
  // before they send anything.
  EXPECT_FALSE(hand_over_to_open_window(data, link));
  EXPECT_EQ(later_start(data, link), 3);
  // That user's own start does get through: the listener works, it is just not ours.
  EXPECT_EQ(later_start(data, "tarvix:mostrar", kNobody), 0);
  EXPECT_TRUE(testing::wait_until(
      [&] { return read_file(foreign.out).find("enlace: tarvix:mostrar") != std::string::npos; },
      5s));
  // Stopped first so that both files are complete when they are searched for the pass.
  foreign.child.stop();
  EXPECT_EQ(read_file(foreign.out).find("muysecreto"), std::string::npos);
  EXPECT_EQ(read_file(foreign.err).find("muysecreto"), std::string::npos);
}

}  // namespace
}  // namespace tarvix::desktop::ui
