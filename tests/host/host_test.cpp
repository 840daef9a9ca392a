// The host thread: its state at start, the life of its device link (hello, proof, welcome,
// losses and the pauses between attempts), the fatal refusal of an old version and Stop.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "core/device_key.hpp"
#include "core/host/host.hpp"
#include "core/host/host_state.hpp"
#include "core/log.hpp"
#include "proto/base64.hpp"
#include "proto/crypto.hpp"
#include "proto/signal.hpp"
#include "tests/support/child.hpp"
#include "tests/support/host1_bench.hpp"
#include "tests/support/link_server.hpp"
#include "tests/support/link_tls.hpp"

namespace tarvix::core::host {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::TestServer;
namespace to_device = proto::server_to_device;

using testing::EventLog;
using testing::FakeReturnList;
// Wall clock of the bench, in seconds, standing for the same moment as t0. Stored entries carry
// wall time because they outlive the process, while the state counts in instants of a steady
// clock.
constexpr std::uint64_t kWall = testing::kBenchWall;

// These tests read what reaches the server over a real link, so nothing is tapped.
struct Bench : testing::HostBench {
  explicit Bench(HostConfig config = {}) : HostBench(std::move(config), false) {}
};

TEST(HostState, StoredReturnEntriesAreKeptAtMostFiveMinutes) {
  auto store = std::make_shared<FakeReturnList>();
  auto entry = [](std::uint64_t uid, proto::AcceptedBy by, std::uint64_t until) {
    ReturnEntry e;
    e.uid = uid;
    e.accepted_by = by;
    e.until = until;
    return e;
  };
  const auto customer = proto::AcceptedBy::customer();
  // User 1 ran out a second ago and user 2 runs out at this very second: both are dropped, as an
  // entry needs some time left. User 3 has 900 s and is cut to 300, so a long time in the store
  // can't stretch the window. User 4 keeps its 45 s.
  store->stored = {entry(1, customer, kWall - 1), entry(2, customer, kWall),
                   entry(3, proto::AcceptedBy::permission(), kWall + 900),
                   entry(4, customer, kWall + 45)};
  HostConfig config;
  config.return_list = store;
  Bench b(std::move(config));

  ASSERT_EQ(b.state.returning.size(), 2u);
  EXPECT_EQ(b.state.returning[0].uid, 3u);
  EXPECT_EQ(b.state.returning[0].until, b.t0 + 300s);
  EXPECT_EQ(b.state.returning[0].accepted_by, proto::AcceptedBy::permission());
  EXPECT_EQ(b.state.returning[1].until, b.t0 + 45s);
  EXPECT_TRUE(store->stored.empty()) << "taking clears the store";
  EXPECT_EQ(b.state.reconnect_at, b.t0) << "the first attempt is due at once";
  EXPECT_EQ(b.state.backoff, 2s);

  // Once a second the list is written back with the seconds left; forgotten when due.
  b.state.reconnect_at.reset();  // no server in this test
  host_loop_timers(b.state, b.t0 + 1s);
  ASSERT_EQ(store->stored.size(), 2u);
  // The wall clock of the bench stands still at kWall, so what is written is kWall plus the
  // seconds left: 300 - 1 = 299, and 45 - 1 = 44 for the other entry.
  EXPECT_EQ(store->stored[0].until, kWall + 299);
  EXPECT_EQ(store->stored[1].until, kWall + 44);
  host_loop_timers(b.state, b.t0 + 46s);
  // At 46 s the entry of 45 s is past due. It leaves the store and the state together, so a
  // restart could not bring it back.
  ASSERT_EQ(store->stored.size(), 1u);
  EXPECT_EQ(b.state.returning.size(), 1u);
  host_loop_timers(b.state, b.t0 + 301s);
  EXPECT_TRUE(store->stored.empty());
  // The store was emptied by the pass at 301 s. The number of writes is kept to see that the next
  // pass doesn't touch it.
  const int stores = store->stores;
  host_loop_timers(b.state, b.t0 + 302s);
  EXPECT_EQ(store->stores, stores) << "an empty list is not written again over an empty one";
}

TEST(HostState, PausesBetweenAttemptsDoubleUpToThirtySecondsAndWelcomeResetsThem) {
  Bench b;
  Instant now = b.t0;
  std::vector<std::chrono::seconds> waits;
  // The pauses go 2, 4, 8, 16, and then 30 where doubling would give 32; the sixth stays at 30.
  for (int i = 0; i < 6; ++i) {
    on_link_down(b.state, "", "se ha cortado", false, now);
    ASSERT_TRUE(b.state.reconnect_at);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*b.state.reconnect_at - now));
    // Each loss comes well after the attempt that was planned, and the wait is measured from that
    // loss, so earlier pauses don't add up.
    now += 60s;
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 30s, 30s}));

  to_device::Welcome welcome;
  welcome.tarvix_id = 987654321;
  handle_server_message(b.state, welcome, now);
  EXPECT_EQ(b.state.device_id, 987654321u);
  on_link_down(b.state, "", "otra vez", false, now);
  // Without the reset by the welcome this pause would be another 30 s.
  EXPECT_EQ(*b.state.reconnect_at - now, 2s);
  EXPECT_FALSE(b.state.device_id) << "the number is forgotten with the link";

  // The wait of a pass folds in the planned attempt, and the attempt waits for it.
  EXPECT_EQ(host_loop_timers(b.state, now), now + 1s);
  // The attempt is due at now + 2 s. A pass at now asks for its usual second, now + 1 s, which is
  // sooner. A pass at now + 1.5 s would ask for now + 2.5 s, so the planned attempt wins and the
  // loop wakes on time for it.
  EXPECT_EQ(host_loop_timers(b.state, now + 1500ms), now + 2s);
  EXPECT_TRUE(b.state.reconnect_at);

  auto events = b.events.take();
  // Six losses, one welcome and one more loss make 8 events, so the Online is at index 6.
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(std::get<host_event::Offline>(events[0]),
            (host_event::Offline{"", "se ha cortado", false}));
  EXPECT_EQ(std::get<host_event::Online>(events[6]).id, 987654321u);
}

// A refusal from the server always takes the link down. The code decides whether another attempt
// is planned, since repeating a refusal of the version would give the same result.
TEST(HostState, ServerErrorsEndTheLinkAndOnlyAnOldVersionIsFatal) {
  struct Case {
    std::string code;
    bool fatal;
  };
  // The third code has a space at the end: the comparison is exact, and a code that merely looks
  // like the fatal one leads to a new attempt.
  for (const Case& c :
       {Case{"update_required", true}, Case{"bad_proof", false}, Case{"update_required ", false}}) {
    Bench b;
    // A new state already plans its first attempt. It is cleared so that an attempt found
    // afterwards can only come from handling the error.
    b.state.reconnect_at.reset();
    handle_server_message(b.state, to_device::Error{c.code, "versión vieja"}, b.t0);
    auto offline = b.events.next<host_event::Offline>(0ms);
    ASSERT_TRUE(offline) << c.code;
    EXPECT_EQ(*offline,
              (host_event::Offline{
                  c.code, "el servidor rechaza al equipo: " + c.code + " versión vieja", c.fatal}));
    EXPECT_EQ(b.state.reconnect_at.has_value(), !c.fatal) << c.code;
  }
}

TEST(HostState, ChallengeTakesTheServerClockOffset) {
  struct Case {
    std::uint64_t server_time;
    std::int64_t offset;
  };
  // The offset is the server's time minus the wall clock of the bench: 100 s ahead gives 100 and
  // 30 s behind gives -30. A time of 0 gives the whole clock as a negative number. The largest
  // unsigned value doesn't fit a signed offset and is held at INT64_MAX instead of wrapping round
  // to a negative one.
  for (const Case& c : {Case{kWall + 100, 100}, Case{kWall - 30, -30},
                        Case{0, -std::int64_t(kWall)}, Case{UINT64_MAX, INT64_MAX}}) {
    Bench b;
    handle_server_message(b.state, to_device::Challenge{"abc", c.server_time}, b.t0);
    EXPECT_EQ(b.state.clock_offset, c.offset) << c.server_time;
  }
}

TEST(HostState, EnrolmentIsReadAtStartAndReportedOnEveryWelcomeOnlyWithItsFolder) {
  testing::TempDir folder;
  const Enrolment enrolled{9, "Soporte SA", "caja", 1'700'000'000};
  ASSERT_TRUE(write_enrolment(folder.path(), enrolled));
  // The file exists in both rounds; in the second the host isn't told of the folder, so it must
  // neither read it nor report anything.
  for (bool with_folder : {true, false}) {
    HostConfig config;
    if (with_folder) config.enrolment_folder = folder.path();
    Bench b(std::move(config));
    EXPECT_EQ(b.state.enrolment.has_value(), with_folder);
    for (int welcomes = 0; welcomes < 2; ++welcomes)
      handle_server_message(b.state, to_device::Welcome{}, b.t0);
    auto events = b.events.take();
    std::vector<host_event::Enrolment> reported;
    for (auto& e : events)
      if (auto* m = std::get_if<host_event::Enrolment>(&e)) reported.push_back(*m);
    if (with_folder) {
      // One report for each welcome, also when nothing has changed in between.
      ASSERT_EQ(reported.size(), 2u);
      EXPECT_EQ(reported[0], (host_event::Enrolment{enrolled, std::nullopt}));
    } else {
      EXPECT_TRUE(reported.empty());
    }
  }
}

// Follows a code from the file to the server and then the removal of the enrolment. The link is
// real but the test plays the server's part in the conversation, calling handle_server_message
// itself, so it decides when the welcome comes.
TEST(HostEnrolment, CodeIsPresentedOnceWelcomedAndARemovedFileUnenrols) {
  testing::trusted_test_certificates();
  TestServer server;
  // The server keeps quiet and just records texts, or its own welcome could arrive before the test
  // has checked that the code waits.
  server.command({{"c", "device_flow"}, {"on", false}});
  testing::TempDir folder;
  ASSERT_TRUE(write_enrolment(folder.path(), Enrolment{9, "Soporte SA", "", 1'700'000'000}));
  auto store = std::make_shared<FakeReturnList>();
  ReturnEntry by_permission, by_customer;
  by_permission.uid = 1;
  by_permission.accepted_by = proto::AcceptedBy::permission();
  by_permission.until = kWall + 600;
  by_customer.uid = 2;
  by_customer.until = kWall + 600;
  store->stored = {by_permission, by_customer};
  HostConfig config;
  config.enrolment_folder = folder.path();
  config.return_list = store;
  Bench b(std::move(config));
  // With an attempt still planned, host_loop_timers would open a link of its own in place of the
  // one made here.
  b.state.reconnect_at.reset();
  // The handler drops the events of the link, so nothing reaches the state except what the test
  // hands over.
  b.state.link = spawn_device_link(device_link_url(server.url()), [](LinkEvent) { return true; });
  // Waits up to a second for a text with that tag. A check that something was not sent therefore
  // takes the whole second.
  auto sent = [&](const std::string& tag) {
    return server.wait_event(
        [tag](const Json& e) {
          if (e.value("e", "") != "text") return false;
          return Json::parse(e.value("text", "{}"), nullptr, false).value("t", "") == tag;
        },
        1s);
  };

  // A code read before the welcome waits for it; the file is gone once read.
  ASSERT_TRUE(store_enrolment_code(folder.path(), "  ALTA-77 \n"));
  host_loop_timers(b.state, b.t0 + 1s);
  // The spaces and the line end around the code are gone, so a file written with an editor works
  // too.
  EXPECT_EQ(b.state.enrol_code, "ALTA-77");
  EXPECT_FALSE(read_enrolment_code(folder.path()));
  to_device::Welcome welcome;
  welcome.tarvix_id = 123456789;
  handle_server_message(b.state, welcome, b.t0 + 1s);
  auto enroll = sent("enroll");
  ASSERT_TRUE(enroll);
  EXPECT_EQ(Json::parse((*enroll)["text"].get<std::string>())["code"], "ALTA-77");
  // Cleared once presented, so that a later welcome doesn't present the same code again.
  EXPECT_FALSE(b.state.enrol_code);
  EXPECT_FALSE(sent("unenroll"));

  // An administrator removes the file: unenrol, forget who came back by permission, report.
  (void)b.events.take();
  ASSERT_TRUE(remove_enrolment(folder.path()));
  host_loop_timers(b.state, b.t0 + 2s);
  EXPECT_TRUE(sent("unenroll"));
  EXPECT_FALSE(b.state.enrolment);
  ASSERT_EQ(b.state.returning.size(), 1u);
  // Only user 1 had come in by permission. User 2 keeps the right to return, because removing the
  // enrolment doesn't undo what the customer accepted.
  EXPECT_EQ(b.state.returning[0].uid, 2u);
  auto reported = b.events.next<host_event::Enrolment>(0ms);
  ASSERT_TRUE(reported);
  EXPECT_EQ(*reported, (host_event::Enrolment{std::nullopt, std::nullopt}));
  // Nothing changes on the next tick: no second report, no second unenroll.
  host_loop_timers(b.state, b.t0 + 3s);
  EXPECT_EQ(b.events.size(), 0u);
  // The whole conversation is two texts, enroll and unenroll. A repeat on the last tick would make
  // it three.
  EXPECT_EQ(server.events("text").size(), 2u);
}

// The texts go through host_dispatch as the link delivers them, so this covers the reading of a
// message as well as its handling. The log goes to a file in a temporary folder, which the test
// reads back.
TEST(HostState, ServerTextsAreReadOrLoggedAsNotUnderstood) {
  testing::TempDir folder;
  ASSERT_TRUE(open_log_file(folder.path() / "host.log"));
  Bench b;
  // This one is valid JSON with a known tag, but the fields of a welcome are missing. It must be
  // refused whole: a welcome read halfway would leave the host with a wrong number.
  host_dispatch(b.state, host_inbox::Link{LinkEvent{LinkEvent::Text{"{\"t\":\"welcome\"}"}}}, b.t0);
  host_dispatch(b.state, host_inbox::Link{LinkEvent{LinkEvent::Text{"no es json"}}}, b.t0);
  EXPECT_EQ(b.events.size(), 0u);
  EXPECT_FALSE(b.state.device_id);
  const std::string log = testing::read_file(folder.path() / "host.log");
  const std::string line = "el servidor ha enviado algo que no se entiende";
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos);
  // The second search starts one character after the first match, so it finds another line and not
  // the same one again.
  EXPECT_NE(log.find(line, first + 1), std::string::npos) << "both texts are logged";

  host_dispatch(b.state,
                host_inbox::Link{LinkEvent{LinkEvent::Text{proto::serialize_server_to_device(
                    to_device::Update{"estable", std::nullopt, std::string("/v/1")})}}},
                b.t0);
  auto update = b.events.next<host_event::Update>(0ms);
  ASSERT_TRUE(update);
  EXPECT_EQ(*update, (host_event::Update{"estable", std::nullopt, std::string("/v/1")}));

  // A loss without a code from the server becomes an Offline with an empty code, which is not
  // fatal.
  host_dispatch(b.state, host_inbox::Link{LinkEvent{LinkEvent::Down{"corte", std::nullopt}}}, b.t0);
  auto offline = b.events.next<host_event::Offline>(0ms);
  ASSERT_TRUE(offline);
  EXPECT_EQ(*offline, (host_event::Offline{"", "corte", false}));
  EXPECT_NE(testing::read_file(folder.path() / "host.log").find("sin servidor: corte"),
            std::string::npos);
}

// A new state has no link. The commands must pass without a crash, an event or a link being opened
// for their sake, and without ending the host; only Stop does that.
TEST(HostState, CommandsForTheServerAreDroppedWhileTheLinkIsDown) {
  Bench b;
  host_dispatch(b.state, host_inbox::Command{host_command::CheckUpdate{"x64"}}, b.t0);
  host_dispatch(b.state, host_inbox::Command{host_command::KickAll{}}, b.t0);
  host_dispatch(b.state, host_inbox::Command{host_command::Kick{7}}, b.t0);
  host_dispatch(b.state, host_inbox::Command{host_command::Answer{7, true}}, b.t0);
  EXPECT_FALSE(b.state.link);
  EXPECT_FALSE(b.state.stopping);
  EXPECT_EQ(b.events.size(), 0u);
  host_dispatch(b.state, host_inbox::Command{host_command::Stop{}}, b.t0);
  EXPECT_TRUE(b.state.stopping);
}

// --- the first checks of a connect request ---------------------------------------------------

class ConnectRequestChecks : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kDevice = 123456789;
  static constexpr std::uint64_t kServerTime = kWall + 100;  // the server runs 100 s ahead

  // The order counts. The log is open before the first request, so its line is kept. The challenge
  // sets the clock offset of 100 s and the welcome the device number, and tickets are checked
  // against both. The link has to exist by then, since the answers go out through it.
  void SetUp() override {
    testing::trusted_test_certificates();
    // The server only records what the host sends; it answers nothing.
    server.command({{"c", "device_flow"}, {"on", false}});
    ASSERT_TRUE(open_log_file(folder.path() / "host.log"));
    HostConfig config;
    // The host knows a single key, number 7, which is also the default of ticket(). Another number
    // is therefore an unknown key, even when the signature was made with this one.
    config.server_keys = {{7, server_key.public_key()}};
    bench.emplace(std::move(config));
    // An empty platform is enough: a request is refused when there is none at all, and these tests
    // never get as far as using it.
    state().platform.emplace();
    state().link = spawn_device_link(device_link_url(server.url()), [](LinkEvent) { return true; });
    handle_server_message(state(), to_device::Challenge{"n", kServerTime}, bench->t0);
    to_device::Welcome welcome;
    welcome.tarvix_id = kDevice;
    handle_server_message(state(), welcome, bench->t0);
  }
  HostState& state() { return bench->state; }

  // The signature covers the bytes of the JSON itself, not their base64url form. Both parts are
  // then encoded and joined with a dot. Times, key number and device are parameters, so a case can
  // spoil one of them and still be correctly signed.
  std::string ticket(std::uint64_t iat, std::uint64_t exp, std::uint32_t kid = 7,
                     std::uint32_t dev = kDevice) {
    // The doubled braces are how fmt writes a literal brace; the single pairs are filled with the
    // arguments.
    const std::string payload = fmt::format(
        R"({{"v":1,"typ":"connect","kid":{},"sid":"s-1","dev":{},"vdev":987654321,"uid":42,)"
        R"("uname":"Ana","oid":9,"oname":"Soporte SA","fp":"sha-256 AB","iat":{},"exp":{}}})",
        kid, dev, iat, exp);
    auto sig = server_key.sign(proto::bytes_of(payload));
    return proto::base64url_encode(payload) + "." +
           proto::base64url_encode(std::vector<std::uint8_t>(sig.begin(), sig.end()));
  }
  // The answer the server got for that leg (or its news that the request waits).
  std::optional<Json> answer_for(std::uint64_t leg, const std::string& tag = "connect_answer") {
    // The leg is part of the match, because the server has recorded the answers to earlier
    // requests as well. The default 0ull makes the JSON library read the number as 64 bits
    // unsigned.
    auto e = server.wait_event([leg, tag](const Json& j) {
      if (j.value("e", "") != "text") return false;
      auto body = Json::parse(j.value("text", "{}"), nullptr, false);
      return body.value("t", "") == tag && body.value("leg", 0ull) == leg;
    });
    if (!e) return std::nullopt;
    return Json::parse((*e)["text"].get<std::string>());
  }

  // Members are destroyed from last to first: the bench, with its link, goes before the folder of
  // the log and the server it is connected to.
  TestServer server;
  testing::TempDir folder;
  proto::DeviceKey server_key = core::new_device_key();
  // Optional because it can only be built in SetUp, once the configuration holds the public key.
  std::optional<Bench> bench;
};

TEST_F(ConnectRequestChecks, TicketWindowIsExactlyThirtySecondsOnTheServerClock) {
  struct Case {
    std::uint64_t leg;
    std::string ticket;
    std::string log;  // the line this request leaves
  };
  // Good tickets are put to the person at the computer; the second one finds the prompt busy.
  const std::string asks = "Ana (Soporte SA) pide entrar";
  // Seen from the server's clock, a ticket that ran out 30 s ago is still good and one of 31 s is
  // not; one issued 30 s ahead is good and 31 s is not. The host's own clock is 100 s behind, so
  // without the offset ticket 2 would pass as not yet expired and ticket 3 would look issued 130 s
  // ahead.
  const std::vector<Case> cases = {
      {1, ticket(kServerTime - 100, kServerTime - 30), asks},
      {2, ticket(kServerTime - 100, kServerTime - 31), "petición 2 rechazada: pase caducado"},
      {3, ticket(kServerTime + 30, kServerTime + 100), asks},
      {4, ticket(kServerTime + 31, kServerTime + 100), "petición 4 rechazada: pase caducado"},
      {5, ticket(kServerTime, kServerTime + 60, 8),
       "petición 5 rechazada: pase firmado con una clave desconocida"},
      {6, ticket(kServerTime, kServerTime + 60, 7, kDevice + 1),
       "petición 6 rechazada: pase para otro equipo"},
      {7, "no.es-un-pase", "petición 7 rechazada: pase mal formado"},
  };
  for (const Case& c : cases) {
    handle_server_message(state(), to_device::ConnectRequest{c.leg, c.ticket, std::nullopt},
                          bench->t0);
    // The first good ticket gets no answer, just the news that it waits for the customer. Nobody
    // answers the prompt in this test, so it stays open and ticket 3, just as good, is told busy.
    if (c.leg == 1) {
      auto pending = answer_for(c.leg, "connect_pending");
      ASSERT_TRUE(pending);
      EXPECT_EQ((*pending)["waiting"], "customer");
      continue;
    }
    auto answer = answer_for(c.leg);
    ASSERT_TRUE(answer) << c.leg;
    EXPECT_EQ((*answer)["result"], c.leg == 3 ? "busy" : "rejected") << c.leg;
    EXPECT_FALSE(answer->contains("accepted_by"));
  }
  const std::string log = testing::read_file(folder.path() / "host.log");
  // The search goes on after each match, so the lines must appear in the order of the requests. It
  // also keeps the second "pide entrar" from being satisfied by the first one.
  std::size_t from = 0;
  for (const Case& c : cases) {
    const auto at = log.find(c.log, from);
    EXPECT_NE(at, std::string::npos) << c.leg << ": " << c.log;
    if (at != std::string::npos) from = at + c.log.size();
  }
}

TEST_F(ConnectRequestChecks, RefusedWithoutALineBeforeTheWelcomeOrWithoutAPlatform) {
  const std::string good = ticket(kServerTime, kServerTime + 60);
  on_link_down(state(), "", "se ha cortado", false, bench->t0);  // forgets the number
  // Losing the link took it away together with the number. A new one is needed for the answer to
  // leave, while the number stays unknown because no welcome follows.
  state().link = spawn_device_link(device_link_url(server.url()), [](LinkEvent) { return true; });
  handle_server_message(state(), to_device::ConnectRequest{11, good, std::nullopt}, bench->t0);
  ASSERT_TRUE(answer_for(11));
  // The number is put back by hand, so that the missing platform is the one reason left to refuse
  // request 12.
  state().device_id = kDevice;
  state().platform.reset();
  handle_server_message(state(), to_device::ConnectRequest{12, good, std::nullopt}, bench->t0);
  auto answer = answer_for(12);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"], "rejected");
  const std::string log = testing::read_file(folder.path() / "host.log");
  EXPECT_EQ(log.find("pide entrar"), std::string::npos);
  // Neither the line of a prompt nor that of a refused ticket: these requests are turned away
  // before the ticket is looked at.
  EXPECT_EQ(log.find("rechazada"), std::string::npos);
}

// --- the thread against the test server over TLS ---------------------------------------------

class HostThread : public ::testing::Test {
 protected:
  void SetUp() override { testing::trusted_test_certificates(); }
  // Picks an event of the server by name and link. The server numbers its links from 1, so id 2 is
  // the first new attempt.
  static auto nth(const std::string& name, int id) {
    return [name, id](const Json& e) { return e.value("e", "") == name && e.value("id", 0) == id; };
  }
  static auto text_of(const std::string& tag, int id) {
    return [tag, id](const Json& e) {
      if (e.value("e", "") != "text" || e.value("id", 0) != id) return false;
      // With exceptions off, a broken text parses to a discarded value. value() throws on anything
      // that isn't an object, so is_object() has to be asked first.
      auto body = Json::parse(e.value("text", "{}"), nullptr, false);
      return body.is_object() && body.value("t", "") == tag;
    };
  }
  // The host stops: the link closes and the inbox stops taking messages.
  static void stop_and_wait(TestServer& server, const HostSender& inbox, int link) {
    const auto start = std::chrono::steady_clock::now();
    send_host_command(inbox, host_command::Stop{});
    EXPECT_TRUE(server.wait_event(nth("gone", link), 2s));
    // The thread can't be joined from here, so its end is seen from outside: once the receiver is
    // gone, send returns false. Until then each try leaves a message for the host to deal with.
    EXPECT_TRUE(
        testing::wait_until([&] { return !inbox.send(host_inbox::SoundError{"fin"}); }, 2s));
    // The waits above are ceilings for a slow machine; the stop as a whole still has to take less
    // than a second.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
};

TEST_F(HostThread, ProvesItselfIsWelcomedAndComesBackAfterACut) {
  TestServer server;
  EventLog events;
  HostConfig config;
  // The address ends in two slashes on purpose: the host has to build the same link address from
  // it.
  config.server_url = server.url() + "//";
  config.name = "caja-1";
  config.os_version = "Debian 12";
  config.invitation = "ABCD";
  // Taken before the configuration is moved into the thread, which leaves nothing to read
  // afterwards.
  const std::string public_key = proto::encode_public_key(config.device_key.public_key());
  // No platform is passed, and the hello says so to the server with can_host false.
  auto inbox = spawn_host_thread(std::move(config), std::nullopt, events.sink());

  auto hello = server.wait_event(text_of("hello", 1));
  ASSERT_TRUE(hello);
  auto body = Json::parse((*hello)["text"].get<std::string>());
  EXPECT_EQ(body["app_version"], "0.1.14");
  EXPECT_EQ(body["platform"], "windows");
  EXPECT_EQ(body["name"], "caja-1");
  EXPECT_EQ(body["os_version"], "Debian 12");
  EXPECT_EQ(body["can_host"], false);
  EXPECT_EQ(body["unattended"], false);
  auto welcome = server.wait_event(nth("welcome", 1));
  ASSERT_TRUE(welcome);
  // The server reports the key that was proved, so this ties the welcome to the key of this
  // device.
  EXPECT_EQ((*welcome)["public_key"], public_key);
  auto online = events.next<host_event::Online>();
  ASSERT_TRUE(online);
  EXPECT_EQ(online->id, 123456789u);
  EXPECT_EQ(online->latest_version, "0.1.14");
  auto invitation = server.wait_event(text_of("invitation", 1));
  ASSERT_TRUE(invitation);

  send_host_command(inbox, host_command::CheckUpdate{"x64"});
  EXPECT_TRUE(server.wait_event(text_of("check_update", 1)));

  // A cut: Offline, then a new attempt 2 s later, welcomed again.
  server.command({{"c", "drop"}, {"id", 1}});
  auto offline = events.next<host_event::Offline>();
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->code, "");
  EXPECT_FALSE(offline->fatal);
  // Taken when the Offline reaches the test, slightly after the host planned its attempt. The
  // measured pause can thus be a little under 2 s, hence the lower bound of 1900 ms; the upper one
  // leaves time to connect.
  const auto cut = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.wait_event(nth("open", 2), 5s));
  const auto pause = std::chrono::steady_clock::now() - cut;
  EXPECT_GE(pause, 1900ms);
  EXPECT_LT(pause, 3500ms);
  // The second link goes through hello and proof from the start: a welcome isn't carried over from
  // one link to the next.
  ASSERT_TRUE(server.wait_event(nth("welcome", 2)));
  ASSERT_TRUE(events.next<host_event::Online>());

  stop_and_wait(server, inbox, 2);
}

TEST_F(HostThread, AnOldVersionStopsTheAttemptsForGood) {
  TestServer server;
  EventLog events;
  HostConfig config;
  config.server_url = server.url();
  auto inbox = spawn_host_thread(std::move(config), std::nullopt, events.sink());
  // The welcome comes first, so the refusal meets a host that was working and not one still
  // introducing itself.
  ASSERT_TRUE(server.wait_event(nth("welcome", 1)));
  ASSERT_TRUE(events.next<host_event::Online>());

  server.command({{"c", "send"},
                  {"id", 1},
                  {"text", proto::serialize_server_to_device(
                               to_device::Error{"update_required", "actualice"})}});
  auto offline = events.next<host_event::Offline>();
  ASSERT_TRUE(offline);
  EXPECT_TRUE(offline->fatal);
  EXPECT_EQ(offline->code, "update_required");
  EXPECT_TRUE(server.wait_event(nth("gone", 1), 2s)) << "the link is dropped";
  // The first pause would be 2 s, so 3 s without a new link show that no attempt was planned, not
  // that it was still to come.
  EXPECT_FALSE(server.wait_event(nth("open", 2), 3s)) << "and never tried again";

  const auto start = std::chrono::steady_clock::now();
  send_host_command(inbox, host_command::Stop{});
  // There is no link left to see closing, so the end of the inbox is the only sign. The host must
  // still obey Stop in this state, when it has nothing more to try.
  EXPECT_TRUE(testing::wait_until([&] { return !inbox.send(host_inbox::SoundError{"fin"}); }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(HostThread, StopClosesTheLinkAtOnce) {
  TestServer server;
  EventLog events;
  HostConfig config;
  config.server_url = server.url();
  auto inbox = spawn_host_thread(std::move(config), std::nullopt, events.sink());
  ASSERT_TRUE(server.wait_event(nth("welcome", 1)));
  // Welcomed, with nobody inside or asking, the host sends nothing more.
  std::this_thread::sleep_for(2500ms);
  // The sleep of 2.5 s spans at least two of the passes the loop makes each second, so a text or
  // an event repeated by them would be counted here.
  EXPECT_EQ(server.events("text").size(), 2u) << "hello and prove only";
  EXPECT_EQ(events.size(), 1u) << "Online only, and no Enrolment without its folder";
  stop_and_wait(server, inbox, 1);
  // A command after the end is lost without a report.
  send_host_command(inbox, host_command::KickAll{});
}

}  // namespace
}  // namespace tarvix::core::host
