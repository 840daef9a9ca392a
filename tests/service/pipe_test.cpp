// The pipe between the agent and the windows: its line protocol, the agent's server with its
// reader and writer per window, and the window's link, over the platform's real local pipe in
// a folder of the test's own.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/net/api.hpp"
#include "desktop/json_forms.hpp"
#include "desktop/service/pipe.hpp"
#include "desktop/service/service_link.hpp"
#include "desktop/service/window_server.hpp"
#include "tests/support/child.hpp"
#include "tests/support/env_scope.hpp"

namespace tarvix::desktop::service {
namespace {

using namespace std::chrono_literals;
using core::host::HostEvent;
namespace host_event = core::host::host_event;
namespace host_command = core::host::host_command;
using testing::EnvScope;
using testing::TempDir;

// --- The line buffer --------------------------------------------------------------------------

struct Framing {
  const char* name;
  std::vector<std::string> pieces;
  std::vector<std::string> lines;  // handed out, in order
  bool endless;                    // after the last piece, with no more line to hand out
};

TEST(PipeLines, ReadsLinesUpToTheLimitAndRefusesAnEndlessOne) {
  const std::string limit(kLineLimit, 'a');
  const std::vector<Framing> cases{
      {"a line of exactly 262,144 bytes", {limit, "\n"}, {limit}, false},
      {"262,144 bytes still wait for their end", {limit}, {}, false},
      {"262,145 bytes without an end", {limit, "b"}, {}, true},
      {"a longer line whose end comes in the same piece", {limit + "bc\n"}, {limit + "bc"}, false},
      {"lines cut across pieces",
       {"{\"Kick\":{\"le", "g\":7}}\n\"Kick", "All\"\n"},
       {"{\"Kick\":{\"leg\":7}}", "\"KickAll\""},
       false},
      {"many lines in one piece", {"1\n2\n\n3\n4"}, {"1", "2", "", "3"}, false},
      {"a carriage return stays in its line", {"\"Stop\"\r\n"}, {"\"Stop\"\r"}, false},
      {"invalid UTF-8 becomes U+FFFD", {"a\xff\xc3(b\n"}, {"a\xef\xbf\xbd\xef\xbf\xbd(b"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineBuffer buffer;
    std::vector<std::string> got;
    for (const auto& piece : c.pieces) {
      buffer.append(piece);
      while (auto line = buffer.take_line()) got.push_back(*line);
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(buffer.endless(), c.endless);
  }
}

TEST(PipeLines, TheGreetingNamesTheAgentsVersion) {
  EXPECT_EQ(greeting_text(), "{\"agente\":\"0.1.14\"}");
  EXPECT_EQ(greeting_version(greeting_text()), std::optional<std::string>("0.1.14"));
  EXPECT_EQ(greeting_version(" {\"x\":1,\"agente\":\"0.2.0\"}\r"),
            std::optional<std::string>("0.2.0"));
  for (const char* other : {"{\"agente\":7}", "[\"agente\"]", "\"agente\"", "{\"Guests\":[]}",
                            "{\"agente\":\"0.1.14\"} x"})
    EXPECT_EQ(greeting_version(other), std::nullopt) << other;
}

TEST(PipeLines, AWindowsChannelIsBoundedAndDroppingItCutsThePipe) {
  {
    auto [sender, lines] = make_window_lines(nullptr);
    for (std::size_t i = 0; i < kWindowQueueLines; ++i) ASSERT_TRUE(sender.send("x")) << i;
    // One line too many: the window is dropped, not waited for.
    EXPECT_FALSE(sender.send("x"));
    EXPECT_FALSE(sender.send("x"));
    EXPECT_EQ(lines.next(), std::nullopt);
  }
  {
    auto [sender, lines] = make_window_lines(nullptr);
    EXPECT_TRUE(sender.send(std::string(kWindowQueueBytes - 1, 'a')));
    EXPECT_FALSE(sender.send("bb"));
  }
  {
    auto [sender, lines] = make_window_lines(nullptr);
    EXPECT_TRUE(sender.send("uno"));
    EXPECT_EQ(lines.next(), std::optional<std::string>("uno"));
    // The writer gave up on its window: the agent hears it at the next send.
    lines.close();
    EXPECT_FALSE(sender.send("dos"));
  }
}

// --- Over the local pipe ---------------------------------------------------------------------

// A folder of pipes for the test (root's, as the platform requires) and the agent's end of the
// pipe server running in a thread, with the test playing the agent's loop.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the pipe's folder must be root's";
    env_.set("TARVIX_CANALES", dir_.path().string());
  }
  void TearDown() override {
    stop_.request_stop();
    if (server_.joinable()) server_.join();
  }

  // Starts "ventanas"; `console_user` is the account let in besides root.
  void start_server(std::optional<std::uint32_t> console_user = std::nullopt,
                    bool same_session = true) {
    auto [tx, rx] = core::make_channel<AgentMessage>();
    agent_rx_.emplace(std::move(rx));
    WindowServerChecks checks;
    checks.console_user = [console_user] { return console_user; };
    checks.same_session = [same_session](const os::PipePeer&) { return same_session; };
    server_ = std::thread([tx = std::move(tx), checks, token = stop_.get_token()]() mutable {
      run_window_pipe_server(std::move(tx), std::move(checks), token);
    });
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(dir_ / "Tarvix"); }, 5s));
  }

  std::optional<AgentMessage> next_message(std::chrono::milliseconds limit = 5s) {
    return agent_rx_->recv_until(std::chrono::steady_clock::now() + limit);
  }
  // The next message, which must be of kind M.
  template <class M>
  std::optional<M> expect_message(std::chrono::milliseconds limit = 5s) {
    auto m = next_message(limit);
    if (!m || !std::holds_alternative<M>(*m)) return std::nullopt;
    return std::get<M>(std::move(*m));
  }

  EnvScope env_;
  TempDir dir_;
  std::stop_source stop_;
  std::thread server_;
  std::optional<AgentReceiver> agent_rx_;
};

// A client that speaks raw bytes: the server's side must cope with whatever comes.
os::PipeStream raw_client() {
  auto stream = os::connect_pipe(kPipeName);
  if (!stream) throw std::runtime_error(stream.error());
  return std::move(*stream);
}

std::string read_all(os::PipeStream& stream, std::chrono::milliseconds limit = 5s) {
  std::string out;
  std::array<std::uint8_t, 4096> piece{};
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto n = stream.read_some(piece);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(piece.data()), *n);
  }
  return out;
}

// Connects as another account (in a child that takes it on) and gives what it read before
// the end of the stream.
std::string read_as(std::uint32_t uid, const std::filesystem::path& socket) {
  auto results = testing::run_in_processes(1, [&](int) -> std::optional<std::string> {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) return "no setuid";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "no connect";
    std::string got = "leido:";
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
  });
  return results.empty() ? std::string() : results[0].out;
}

TEST_F(PipeTest, AWindowIsGreetedFirstAndOnlyItsCommandsReachTheAgent) {
  start_server();
  auto pipe = open_agent_pipe();
  ASSERT_TRUE(pipe) << pipe.error();
  auto greeting = pipe_read_line(**pipe);
  ASSERT_TRUE(greeting && *greeting);
  EXPECT_EQ(**greeting, "{\"agente\":\"0.1.14\"}");
  auto connected = expect_message<agent_message::WindowConnected>();
  ASSERT_TRUE(connected);

  // Malformed lines are skipped; the commands among them arrive in order.
  for (const char* line :
       {"no es json", "{\"Kick\":{\"leg\":1}", "\"Answer\"", "{\"Kick\":{\"leg\":-1}}",
        "{\"Kick\":{\"leg\":4}}", "[]", "{\"Answer\":{\"leg\":9,\"accept\":true}}  \r",
        "\"KickAll\" x", "{\"Kick\":{\"leg\":1.0}}"})
    ASSERT_TRUE(pipe_write_line(**pipe, line));
  // Exactly 262,144 bytes of line: a command with blanks after it.
  std::string padded = "\"KickAll\"";
  padded.resize(kLineLimit, ' ');
  ASSERT_TRUE(pipe_write_line(**pipe, padded));

  auto kick = expect_message<agent_message::WindowCommand>();
  ASSERT_TRUE(kick);
  ASSERT_TRUE(std::holds_alternative<host_command::Kick>(kick->command));
  EXPECT_EQ(std::get<host_command::Kick>(kick->command).leg, 4u);
  auto answer = expect_message<agent_message::WindowCommand>();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(std::holds_alternative<host_command::Answer>(answer->command));
  EXPECT_EQ(std::get<host_command::Answer>(answer->command).leg, 9u);
  auto all = expect_message<agent_message::WindowCommand>();
  ASSERT_TRUE(all);
  EXPECT_TRUE(std::holds_alternative<host_command::KickAll>(all->command));

  // The agent's lines reach the window in order.
  ASSERT_TRUE(connected->sender->send(serialize_host_event(host_event::Guests{})));
  ASSERT_TRUE(connected->sender->send(serialize_host_event(host_event::PromptClosed{3})));
  EXPECT_EQ(pipe_read_line(**pipe).value(), std::optional<std::string>("{\"Guests\":[]}"));
  EXPECT_EQ(pipe_read_line(**pipe).value(),
            std::optional<std::string>("{\"PromptClosed\":{\"leg\":3}}"));

  // The agent forgets the window: its pipe ends.
  connected->sender.reset();
  EXPECT_EQ(pipe_read_line(**pipe).value(), std::nullopt);
  auto gone = expect_message<agent_message::WindowGone>();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->number, connected->number);
}

TEST_F(PipeTest, AWindowThatLeavesMidLineOrNeverEndsItsLineIsGone) {
  start_server();
  struct Case {
    const char* name;
    std::string bytes;
    bool close;
  };
  std::string endless = "\"KickAll\"";
  endless.resize(kLineLimit + 1, ' ');
  const Case cases[] = {{"half a line, then the window closes", "{\"Kick\":{\"leg\":5", true},
                        {"262,145 bytes without a line end", endless, false}};
  std::optional<std::uint64_t> previous;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<os::PipeStream> stream(raw_client());
    auto connected = expect_message<agent_message::WindowConnected>();
    ASSERT_TRUE(connected);
    // Each window has its own number, and numbers only grow.
    if (previous) {
      EXPECT_GT(connected->number, *previous);
    }
    previous = connected->number;
    ASSERT_TRUE(stream->write_all(c.bytes));
    if (c.close) stream.reset();
    auto gone = expect_message<agent_message::WindowGone>();
    ASSERT_TRUE(gone) << "a command came instead";
    EXPECT_EQ(gone->number, connected->number);
  }
}

TEST_F(PipeTest, TheWindowsReaderRefusesAnEndlessLineAndTakesOneAtTheLimit) {
  auto server = os::PipeServer::create(kPipeName);
  ASSERT_TRUE(server) << server.error();
  auto pipe = open_agent_pipe();
  ASSERT_TRUE(pipe);
  auto accepted = server->accept(5s, std::nullopt);
  ASSERT_TRUE(accepted && *accepted);
  std::string at_limit(kLineLimit, 'x');
  std::thread writer([&] { (void)(*accepted)->write_all(at_limit + "\n" + at_limit + "y"); });
  EXPECT_EQ(pipe_read_line(**pipe).value(), std::optional<std::string>(at_limit));
  auto endless = pipe_read_line(**pipe);
  writer.join();
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), "una línea sin fin");
}

TEST_F(PipeTest, OnlyTheConsoleUserAndRootOfTheAgentsSessionAreLetIn) {
  start_server(4321);
  // Another account: closed before a byte, the greeting included.
  EXPECT_EQ(read_as(4322, dir_ / "Tarvix"), "leido:");
  // The console's user is greeted (and then closed here by the test).
  std::thread agent([&] {
    auto connected = expect_message<agent_message::WindowConnected>();
    if (connected) connected->sender.reset();
  });
  EXPECT_EQ(read_as(4321, dir_ / "Tarvix"), "leido:{\"agente\":\"0.1.14\"}\n");
  agent.join();
}

// Past the pipe's rights: a client in a session only from the agent's, one in none only from
// the agent's own unit (the user's window that the agent opened), whoever runs it.
TEST(PipeDoor, OnlyTheAgentsSessionOrItsOwnUnitGetsIn) {
  const std::optional<std::string> session = "3", unit = "tarvix.service";
  const std::optional<std::string> none;
  struct Case {
    ProcessPlace client;
    bool admitted;
  } cases[] = {
      {{"3", "session-3.scope"}, true},
      {{"4", "session-4.scope"}, false},
      {{none, "tarvix.service"}, true},
      {{none, "cron.service"}, false},        // a timer's job
      {{none, "user@4321.service"}, false},   // a unit of the user's own manager
      {{none, "ssh.service"}, false},         // a login without a session
      {{none, none}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(client_admitted(c.client, session, unit), c.admitted)
        << c.client.session.value_or("-") << " " << c.client.unit.value_or("-");
  // An agent that knows neither lets nobody in without a session.
  EXPECT_FALSE(client_admitted({none, none}, none, none));
  EXPECT_FALSE(client_admitted({"3", none}, none, none));
}

TEST_F(PipeTest, AClientOfAnotherSessionHearsNothing) {
  start_server(std::nullopt, false);
  auto stream = raw_client();
  EXPECT_EQ(read_all(stream), "");
  EXPECT_FALSE(next_message(300ms).has_value());
}

TEST_F(PipeTest, AWindowThatStopsReadingIsDroppedInsteadOfGrowingTheAgent) {
  start_server();
  auto stream = raw_client();
  auto connected = expect_message<agent_message::WindowConnected>();
  ASSERT_TRUE(connected);
  const std::string line(64 * 1024, 'g');
  std::size_t sent = 0;
  bool dropped = testing::wait_until(
      [&] {
        if (!connected->sender->send(line)) return true;
        ++sent;
        return false;
      },
      10s);
  ASSERT_TRUE(dropped);
  // What the agent held for it stayed within the bound (the pipe's own buffer aside).
  EXPECT_LE(sent * line.size(), kWindowQueueBytes + 4 * 1024 * 1024);
  EXPECT_TRUE(expect_message<agent_message::WindowGone>());
}

// --- The window's link ------------------------------------------------------------------------

// What a link hands its window, kept for the test.
class Seen {
 public:
  ServiceLink::EventSink sink() {
    return [this](HostEvent e) {
      std::lock_guard lock(mutex_);
      events_.push_back(serialize_host_event(e));
    };
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 5s) const {
    return testing::wait_until([&] { return events().size() >= n; }, limit);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

const std::string kSilent =
    "{\"Offline\":{\"code\":\"\",\"why\":\"el servicio de Tarvix no contesta\",\"fatal\":false}}";

TEST_F(PipeTest, TheLinkHearsTheAgentForgetsWhatItSaidWhenItGoesAndComesBack) {
  Seen seen;
  auto link = start_service_link(seen.sink());
  // No agent yet: the window is told; a command sent meanwhile is lost.
  ASSERT_TRUE(seen.wait_for(1));
  link->send_to_agent(host_command::KickAll{});
  EXPECT_EQ(seen.events(), std::vector<std::string>{kSilent});
  EXPECT_EQ(link->agent_version(), std::nullopt);

  start_server();
  auto connected = expect_message<agent_message::WindowConnected>(3s);
  ASSERT_TRUE(connected);
  core::host::Guest ana{7, 42, "Ana", "Soporte", 123456789, false, false};
  for (const HostEvent& e : std::vector<HostEvent>{
           host_event::Online{123456789, "", "", ""}, host_event::Prompt{ana, 60},
           host_event::PromptClosed{99}, host_event::Guests{}})
    ASSERT_TRUE(connected->sender->send(serialize_host_event(e)));
  ASSERT_TRUE(connected->sender->send("{\"Nuevo\":{}}"));  // a newer agent's event: skipped
  ASSERT_TRUE(seen.wait_for(5));
  EXPECT_EQ(link->agent_version(), std::optional<std::string>("0.1.14"));
  link->send_to_agent(host_command::Answer{7, true});
  auto answer = expect_message<agent_message::WindowCommand>();
  ASSERT_TRUE(answer);
  EXPECT_EQ(serialize_host_command(answer->command), "{\"Answer\":{\"leg\":7,\"accept\":true}}");

  // The agent goes while the prompt is open: the window closes it and empties its list.
  stop_.request_stop();
  server_.join();
  connected->sender.reset();
  ASSERT_TRUE(seen.wait_for(8));
  auto events = seen.events();
  EXPECT_EQ(events[3], "{\"PromptClosed\":{\"leg\":99}}");
  EXPECT_EQ(events[5], "{\"PromptClosed\":{\"leg\":7}}");
  EXPECT_EQ(events[6], "{\"Guests\":[]}");
  EXPECT_EQ(events[7], kSilent);
  EXPECT_EQ(link->agent_version(), std::nullopt);

  // It comes back: the link is there within a second of the pipe.
  stop_ = std::stop_source();
  start_server();
  auto again = expect_message<agent_message::WindowConnected>(3s);
  ASSERT_TRUE(again);
  EXPECT_TRUE(testing::wait_until([&] { return link->agent_version().has_value(); }, 2s));
  EXPECT_EQ(seen.events().size(), 8u);
}

TEST_F(PipeTest, TheLinkRefusesAServerThatRootDoesNotRun) {
  // The folder that another account may write to, and a server of that account in it that
  // poses as the agent.
  ::chmod(dir_.path().c_str(), 0777);
  const auto socket = dir_ / "Tarvix";
  std::thread forger([&] {
    testing::run_in_processes(1, [&](int) -> std::optional<std::string> {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) return "no setuid";
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
        return "no bind";
      const std::string lines =
          "{\"agente\":\"9.9.9\"}\n{\"Prompt\":{\"guest\":{\"leg\":1,\"uid\":1,\"name\":\"x\","
          "\"org\":\"y\",\"vdev\":100000000},\"seconds\":60}}\n";
      // The link's first attempt, if it comes before the test is over: it must hang up on
      // this server before reading a line.
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 3000) != 1) return "fin";
      int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) {
        (void)!::write(c, lines.data(), lines.size());
        ::close(c);
      }
      return "fin";
    });
  });
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(socket); }, 5s));
  Seen seen;
  {
    auto link = start_service_link(seen.sink());
    // The window hears that the service does not answer, not the forger's prompt.
    EXPECT_TRUE(seen.wait_for(1));
    EXPECT_EQ(link->agent_version(), std::nullopt);
  }
  forger.join();
  EXPECT_EQ(seen.events(), std::vector<std::string>{kSilent});
}

}  // namespace
}  // namespace tarvix::desktop::service
