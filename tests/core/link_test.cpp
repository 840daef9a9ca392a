#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>

#include <fstream>
#include <thread>

#include "core/device_key.hpp"
#include "core/link.hpp"
#include "core/official.hpp"
#include "core/runtime.hpp"
#include "proto/signal.hpp"
#include "proto/signed.hpp"
#include "tests/support/link_channel.hpp"
#include "tests/support/link_server.hpp"

// Server options are written as designated initializers that leave the rest at its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarvix::core {
namespace {

using namespace std::chrono_literals;
using testing::LinkChannel;
using testing::TestServer;
using Json = nlohmann::json;

bool is_up(const std::optional<LinkChannel::Received>& r) {
  return r && std::holds_alternative<LinkEvent::Up>(r->event.event);
}
std::optional<std::string> text_of(const std::optional<LinkChannel::Received>& r) {
  if (!r) return std::nullopt;
  if (auto* t = std::get_if<LinkEvent::Text>(&r->event.event)) return t->text;
  return std::nullopt;
}
std::optional<LinkEvent::Down> down_of(const std::optional<LinkChannel::Received>& r) {
  if (!r) return std::nullopt;
  if (auto* d = std::get_if<LinkEvent::Down>(&r->event.event)) return *d;
  return std::nullopt;
}
std::string describe(const std::optional<LinkChannel::Received>& r) {
  if (!r) return "nothing";
  if (is_up(r)) return "Up";
  if (auto t = text_of(r)) return "Text " + *t;
  auto d = down_of(r);
  return "Down " + d->message + (d->status ? " " + std::to_string(*d->status) : "");
}

std::string hello_from(const proto::DeviceKey& key) {
  proto::device_to_server::Hello hello;
  hello.app_version = "0.1.14";
  hello.name = "prueba";
  hello.public_key = proto::encode_public_key(key.public_key());
  return proto::serialize_device_to_server(hello);
}

template <class Message>
std::optional<Message> read_as(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto read = proto::deserialize_server_to_device(*text);
  if (!read) return std::nullopt;
  if (auto* m = std::get_if<Message>(&*read)) return *m;
  return std::nullopt;
}

auto has(const std::string& name, int id) {
  return [name, id](const Json& e) { return e.value("e", "") == name && e.value("id", 0) == id; };
}

class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::trusted_test_certificates();
    replace_official_table_for_tests(built_in);
  }
  void TearDown() override { replace_official_table_for_tests(built_in); }
  // The id of the next link the server opens.
  int opened(TestServer& server, int n = 1) {
    auto e = server.wait_event(
        [n](const Json& j) { return j.value("e", "") == "open" && j.value("id", 0) == n; });
    return e ? e->value("id", 0) : 0;
  }
  const std::vector<OfficialHost> built_in = official_table();
};

TEST_F(Link, DeviceLinkProvesItselfAndIsWelcomed) {
  TestServer server;
  LinkChannel channel;
  auto key = core::new_device_key();
  auto handle = spawn_device_link(device_link_url(server.url() + "//"), channel.sink());
  auto up = channel.next();
  ASSERT_TRUE(is_up(up)) << describe(up);
  auto upgrade = server.wait_event("upgrade");
  ASSERT_TRUE(upgrade);
  EXPECT_EQ((*upgrade)["path"], "/api/v1/ws/device");
  EXPECT_TRUE((*upgrade)["authorization"].is_null());
  EXPECT_EQ((*upgrade)["user_agent"], "tarvix/0.1.14 (windows)");

  handle.send(hello_from(key));
  auto challenge = read_as<proto::server_to_device::Challenge>(text_of(channel.next()));
  ASSERT_TRUE(challenge);
  handle.send(proto::serialize_device_to_server(
      proto::device_to_server::Prove{proto::sign_device_proof(key, challenge->nonce)}));
  auto welcome = read_as<proto::server_to_device::Welcome>(text_of(channel.next()));
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->tarvix_id, 123456789u);
  auto seen = server.wait_event("welcome");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["public_key"], proto::encode_public_key(key.public_key()));
}

TEST_F(Link, WrongProofIsRefusedByTheServer) {
  TestServer server;
  LinkChannel channel;
  auto key = core::new_device_key();
  auto other = core::new_device_key();
  auto handle = spawn_device_link(device_link_url(server.url()), channel.sink());
  ASSERT_TRUE(is_up(channel.next()));
  handle.send(hello_from(key));
  auto challenge = read_as<proto::server_to_device::Challenge>(text_of(channel.next()));
  ASSERT_TRUE(challenge);
  handle.send(proto::serialize_device_to_server(
      proto::device_to_server::Prove{proto::sign_device_proof(other, challenge->nonce)}));
  auto error = read_as<proto::server_to_device::Error>(text_of(channel.next()));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "bad_proof");
  auto down = down_of(channel.next());
  ASSERT_TRUE(down);
  EXPECT_EQ(down->message, "el servidor ha cerrado la conexión");
}

TEST_F(Link, ViewerLinkSendsItsBearerToken) {
  TestServer server({.tokens = {"testigo-bueno"}});
  LinkChannel channel;
  auto handle =
      spawn_viewer_link(viewer_link_url(server.url() + "/"), "testigo-bueno", channel.sink());
  auto up = channel.next();
  ASSERT_TRUE(is_up(up)) << describe(up);
  auto upgrade = server.wait_event("upgrade");
  EXPECT_EQ((*upgrade)["path"], "/api/v1/ws/viewer");
  EXPECT_EQ((*upgrade)["authorization"], "Bearer testigo-bueno");
}

TEST_F(Link, WrongTokenIsRefusedWith401AndNoOtherNameIsTried) {
  TestServer server({.tokens = {"testigo-bueno"}});
  replace_official_table_for_tests({{"127.0.0.1", "localhost"}});
  LinkChannel channel;
  auto handle = spawn_viewer_link(viewer_link_url(server.url()), "otro", channel.sink());
  auto down = down_of(channel.next());
  ASSERT_TRUE(down);
  EXPECT_EQ(down->message, "el servidor rechaza la conexión (401)");
  EXPECT_EQ(down->status, std::optional<std::uint16_t>(401));
  EXPECT_FALSE(channel.next(300ms)) << "one Down, nothing after";
  EXPECT_EQ(server.events("tcp").size(), 1u) << "the second name was tried";
  EXPECT_EQ(official_host_lookup("127.0.0.1").front(), "127.0.0.1");
}

TEST_F(Link, TextsPutBeforeUpLeaveAfterItInOrder) {
  TestServer server;
  server.command({{"c", "delay"}, {"ms", 300}});
  server.command({{"c", "device_flow"}, {"on", false}});
  LinkChannel channel;
  auto handle = spawn_device_link(device_link_url(server.url()), channel.sink());
  for (auto t : {"uno", "dos", "tres"}) handle.send(t);
  ASSERT_TRUE(is_up(channel.next()));
  int id = opened(server);
  ASSERT_TRUE(server.wait_event([&](const Json& e) { return e.value("text", "") == "tres"; }));
  std::vector<std::string> got;
  for (const auto& e : server.events("text"))
    if (e["id"] == id) got.push_back(e["text"]);
  EXPECT_EQ(got, (std::vector<std::string>{"uno", "dos", "tres"}));
}

TEST_F(Link, FirstPingLeavesAsSoonAsTheLinkIsUp) {
  TestServer server;
  LinkChannel channel;
  auto start = std::chrono::steady_clock::now();
  auto handle = spawn_device_link(device_link_url(server.url()), channel.sink());
  ASSERT_TRUE(is_up(channel.next()));
  int id = opened(server);
  ASSERT_TRUE(server.wait_event(has("ping", id), 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  std::this_thread::sleep_for(500ms);
  int pings = 0;
  for (const auto& e : server.events("ping")) pings += e.value("id", 0) == id;
  EXPECT_EQ(pings, 1) << "a second Ping came long before 25 s";
}

// The runtime's clock is moved forward: the keep-alive period and the silence limit pass at once.
TEST_F(Link, SilentServerEndsTheLinkAtTheFirstTickAfter62Seconds) {
  TestServer server;
  LinkChannel channel;
  auto handle = spawn_device_link(device_link_url(server.url()), channel.sink());
  ASSERT_TRUE(is_up(channel.next()));
  int id = opened(server);
  ASSERT_TRUE(server.wait_event(has("ping", id)));  // answered with a Pong: the last frame
  std::this_thread::sleep_for(100ms);
  server.command({{"c", "silent"}, {"id", id}});
  // Ticks at 25 s and 50 s find less than 62 s of silence; the one at 75 s ends the link.
  advance_link_clock_for_tests(26s);
  EXPECT_FALSE(channel.next(150ms));
  advance_link_clock_for_tests(25s);
  EXPECT_FALSE(channel.next(150ms));
  advance_link_clock_for_tests(23s);  // 74 s: no tick since 50 s
  EXPECT_FALSE(channel.next(150ms));
  advance_link_clock_for_tests(1500ms);
  auto down = down_of(channel.next(2s));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->message, "el servidor no contesta");
  EXPECT_FALSE(down->status);
}

TEST_F(Link, BinaryFramesAndPingsKeepTheLinkAliveUnseen) {
  TestServer server;
  LinkChannel channel;
  auto handle = spawn_device_link(device_link_url(server.url()), channel.sink());
  ASSERT_TRUE(is_up(channel.next()));
  int id = opened(server);
  for (int i = 0; i < 5; ++i) {
    server.command({{"c", i % 2 ? "binary" : "ping"}, {"id", id}});
    std::this_thread::sleep_for(50ms);
    advance_link_clock_for_tests(30s);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(channel.next(200ms)) << "still up after 150 s, nothing passed on";
  server.command({{"c", "send"}, {"id", id}, {"text", "sigue"}});
  EXPECT_EQ(text_of(channel.next()), std::optional<std::string>("sigue"));
}

TEST_F(Link, ServerCloseDropOrResetEndsTheLink) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"close", "el servidor ha cerrado la conexión"},
      {"drop", "el servidor ha cerrado la conexión"},
      {"reset", "conexión con el servidor perdida: Connection reset by peer"},
  };
  for (const auto& [how, message] : cases) {
    SCOPED_TRACE(how);
    TestServer server;
    LinkChannel channel;
    auto handle = spawn_device_link(device_link_url(server.url()), channel.sink());
    ASSERT_TRUE(is_up(channel.next()));
    server.command({{"c", how}, {"id", opened(server)}});
    auto down = down_of(channel.next());
    ASSERT_TRUE(down);
    EXPECT_EQ(down->message, message);
    EXPECT_FALSE(down->status);
    handle.send("después");  // dropped without a word
    EXPECT_FALSE(channel.next(200ms));
  }
}

TEST_F(Link, DroppingTheHandleSendsACloseFrameAndNoDown) {
  TestServer server;
  LinkChannel channel;
  {
    auto handle = spawn_device_link(device_link_url(server.url()), channel.sink());
    auto copy = handle;
    ASSERT_TRUE(is_up(channel.next()));
    opened(server);
  }
  EXPECT_TRUE(server.wait_event(has("close", 1)));
  EXPECT_FALSE(channel.next(300ms));
}

TEST_F(Link, AClosedOwnerChannelStopsTheLinkAtItsNextPost) {
  TestServer server;
  LinkChannel channel;
  auto handle = spawn_device_link(device_link_url(server.url()), channel.sink());
  ASSERT_TRUE(is_up(channel.next()));
  int id = opened(server);
  channel.close();
  server.command({{"c", "send"}, {"id", id}, {"text", "nadie escucha"}});
  EXPECT_TRUE(server.wait_event(has("gone", id)));
  EXPECT_TRUE(server.events("close").empty()) << "no Close frame";
}

TEST_F(Link, AlternateNameIsUsedWhenTheOfficialOneFailsAndTheChangeIsLogged) {
  TestServer server;
  replace_official_table_for_tests({{"127.0.0.2", "localhost"}});
  LinkChannel channel;
  ::testing::internal::CaptureStderr();
  auto handle = spawn_device_link(device_link_url(server.url("127.0.0.2")), channel.sink());
  auto up = channel.next();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(is_up(up)) << describe(up);
  EXPECT_NE(log.find("127.0.0.2 no pasa por esta red: se usa localhost, el mismo servidor"),
            std::string::npos)
      << log;
  EXPECT_EQ(official_host_lookup("127.0.0.2"),
            (std::vector<std::string>{"localhost", "127.0.0.2"}));
}

TEST_F(Link, AnOfficialNameThatDoesNotAnswerGivesWayAfter10Seconds) {
  TestServer server({.hang_listen = {"127.0.0.2"}});
  replace_official_table_for_tests({{"127.0.0.2", "localhost"}});
  LinkChannel channel;
  auto start = LinkClock::now();
  auto handle = spawn_device_link(device_link_url(server.url("127.0.0.2")), channel.sink());
  ASSERT_TRUE(server.wait_event([](const Json& e) { return e.value("hang", false); }));
  EXPECT_FALSE(channel.next(200ms));
  advance_link_clock_for_tests(10s);
  auto up = channel.next();
  ASSERT_TRUE(is_up(up)) << describe(up);
  EXPECT_GE(up->at - start, 10s);
  EXPECT_LT(up->at - start, 20s);
  EXPECT_EQ(official_host_lookup("localhost").front(), "localhost");
}

TEST_F(Link, TwoNamesThatBothTimeOutGiveNoAnswer) {
  TestServer server({.hang_listen = {"127.0.0.2", "127.0.0.3"}});
  replace_official_table_for_tests({{"127.0.0.2", "127.0.0.3"}});
  LinkChannel channel;
  auto handle = spawn_device_link(device_link_url(server.url("127.0.0.2")), channel.sink());
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(server.wait_event(
        [n](const Json& e) { return e.value("e", "") == "tcp" && e.value("tcp", 0) == n; }));
    advance_link_clock_for_tests(10s);
  }
  auto down = down_of(channel.next());
  ASSERT_TRUE(down);
  EXPECT_EQ(down->message, "el servidor no responde");
  EXPECT_FALSE(down->status);
}

TEST_F(Link, ConnectionFailuresGiveTheirTexts) {
  // A machine without a reachable name server must still answer the unknown name quickly.
  setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
  auto folder = std::make_unique<testing::TempDir>();
  auto untrusted = testing::make_test_certificates(folder->path());
  ASSERT_TRUE(untrusted) << untrusted.error();
  TestServer stranger({.certificates = *untrusted});
  TestServer wrong_name({.listen = "127.0.0.2"});
  int closed_port = testing::free_tcp_port();
  struct Case {
    std::string url;
    std::string token;  // viewer link when set
    std::string starts;
  };
  const std::vector<Case> cases = {
      {stranger.url(), "", "no se puede conectar con 127.0.0.1 por TLS: certificate verify failed"},
      {wrong_name.url("127.0.0.2"), "",
       "no se puede conectar con 127.0.0.2 por TLS: certificate verify failed"},
      {"wss://nohay.invalid:443", "", "no se puede conectar con nohay.invalid: "},
      {"wss://127.0.0.1:" + std::to_string(closed_port), "",
       "no se puede conectar con 127.0.0.1: Connection refused"},
      {"ws://192.0.2.1:80", "x",
       "la dirección ws://192.0.2.1:80/api/v1/ws/viewer no va cifrada: sin TLS solo se admite un "
       "servidor en este mismo equipo"},
      {"wss://127.0.0.1:1", "a\nb", "testigo no válido"},
      {"wss://:443", "", "dirección no válida: wss://:443/api/v1/ws/device"},
      {"wss://-bad.example:443", "", "invalid dns name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    LinkChannel channel;
    auto handle = c.token.empty()
                      ? spawn_device_link(device_link_url(c.url), channel.sink())
                      : spawn_viewer_link(viewer_link_url(c.url), c.token, channel.sink());
    auto r = channel.next(9s);
    auto down = down_of(r);
    ASSERT_TRUE(down) << describe(r);
    EXPECT_EQ(down->message.substr(0, c.starts.size()), c.starts) << down->message;
    EXPECT_FALSE(down->status);
  }
}

TEST_F(Link, PlainWebSocketToThisComputer) {
  TestServer server({.tls = false, .tokens = {"t"}});
  LinkChannel channel;
  auto handle = spawn_viewer_link(viewer_link_url(server.url()), "t", channel.sink());
  ASSERT_TRUE(is_up(channel.next()));
  handle.send("hola");
  EXPECT_TRUE(server.wait_event([](const Json& e) { return e.value("text", "") == "hola"; }));
}

int enlace_threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* entry = readdir(d)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      n += name == "enlace";
    }
    closedir(d);
  }
  return n;
}

TEST_F(Link, OneEnlaceThreadWhateverTheNumberOfLinks) {
  TestServer server({.tokens = {"t"}});
  std::vector<LinkChannel> channels(8);
  std::vector<LinkHandle> handles(8);
  {
    std::jthread a([&] {
      for (int i = 0; i < 4; ++i)
        handles[i] = spawn_device_link(device_link_url(server.url()), channels[i].sink());
    });
    std::jthread b([&] {
      for (int i = 4; i < 8; ++i)
        handles[i] = spawn_viewer_link(viewer_link_url(server.url()), "t", channels[i].sink());
    });
  }
  for (auto& c : channels) ASSERT_TRUE(is_up(c.next()));
  EXPECT_EQ(enlace_threads(), 1);
  handles.clear();
  ASSERT_TRUE(testing::wait_until([&] { return server.events("gone").size() == 8; }, 5s));
  EXPECT_EQ(enlace_threads(), 1);
  LinkChannel again;
  auto handle = spawn_device_link(device_link_url(server.url()), again.sink());
  EXPECT_TRUE(is_up(again.next()));
  EXPECT_EQ(enlace_threads(), 1);
}

TEST(LinkRules, SilenceLimitUrlsAndHeaderValues) {
  EXPECT_FALSE(link_silence_exceeded(62s));
  EXPECT_TRUE(link_silence_exceeded(62s + 1ns));
  EXPECT_EQ(device_link_url("wss://a.example///"), "wss://a.example/api/v1/ws/device");
  EXPECT_EQ(viewer_link_url("wss://a.example"), "wss://a.example/api/v1/ws/viewer");
  EXPECT_TRUE(valid_header_value("Bearer a\tb~\x80"));
  EXPECT_FALSE(valid_header_value("Bearer a\rb"));
  EXPECT_FALSE(valid_header_value("Bearer \x7f"));
  EXPECT_EQ(link_user_agent(), "tarvix/0.1.14 (windows)");
}

}  // namespace
}  // namespace tarvix::core
