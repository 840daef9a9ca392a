// The tests' child processes end with the test's process, also when it dies without running a
// destructor (a crash), so that no server or peer is left running after a test.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "tests/support/child.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

// Running, and not merely a zombie waiting to be reaped.
bool alive(int pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(TestChildren, DieWithTheProcessThatStartedThem) {
  // The process leaves at once and its Child is never destroyed.
  auto results = run_in_processes(1, [](int) -> std::optional<std::string> {
    auto* child = new Child({"sleep", "30"});
    return std::to_string(child->pid());
  });
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].status, 0);
  const int pid = std::stoi(results[0].out);
  EXPECT_TRUE(wait_until([&] { return !alive(pid); }, 5s)) << "the child of a dead test lives on";
  if (alive(pid)) ::kill(pid, SIGKILL);
}

TEST(TestChildren, AProgramThatCannotStartIsAnErrorOfTheTest) {
  EXPECT_THROW(Child({"/nonexistent/tarvix-no-such-program"}), std::runtime_error);
  RunResult r = run({"sh", "-c", "echo hola; exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "hola\n");
}

}  // namespace
}  // namespace tarvix::testing
