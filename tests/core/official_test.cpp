/*
 * Tests how server addresses are parsed, how an official host and its alternate are ordered as
 * connection candidates, and when an unencrypted address is accepted. The fallback noted for a
 * host is shared state that outlives a single call and decides which candidate comes first. The
 * fixture therefore puts the table back before and after its tests, so that they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "core/net/official.hpp"

namespace tarvix::core {
namespace {

// The members are initialised in the order they are declared, so built_in must stay above api and
// alt, which read its first row. Putting the table back has to clear noted fallbacks too: one test
// ends with the alternate in front, and others expect the official host first.
class OfficialNames : public ::testing::Test {
 protected:
  void SetUp() override { replace_official_table_for_tests(built_in); }
  void TearDown() override { replace_official_table_for_tests(built_in); }
  const std::vector<OfficialHost> built_in = official_table();
  const std::string api = built_in[0].official;
  const std::string alt = built_in[0].alternate;
};

TEST_F(OfficialNames, BuiltInApiHostIsTheDefaultServerUrlHost) {
  ASSERT_EQ(built_in.size(), 2u);
  EXPECT_EQ(parse_server_url(default_server_url)->host, api);
}

TEST_F(OfficialNames, ParseServerUrl) {
  struct Case {
    std::string url;
    std::optional<ServerAddress> address;
    std::string error;
  };
  // The scheme sets the encryption flag and the default port, 443 or 80, and is matched with its
  // case. A slash ends the host part, while a question mark alone does not. Ports may have a plus
  // sign and leading zeros, so +0443 is 443, and 65535 is the highest accepted. A bad port and a
  // bad address have different messages, both quoting the whole input.
  const std::vector<Case> cases = {
      {"wss://a.example/x", ServerAddress{"a.example", true, 443}, ""},
      {"https://a.example", ServerAddress{"a.example", true, 443}, ""},
      {"ws://a.example/p?q", ServerAddress{"a.example", false, 80}, ""},
      {"http://a.example:8080/", ServerAddress{"a.example", false, 8080}, ""},
      {"wss://a.example:+0443", ServerAddress{"a.example", true, 443}, ""},
      {"wss://a.example:65535", ServerAddress{"a.example", true, 65535}, ""},
      {"wss://a.example?x=1:99", ServerAddress{"a.example?x=1", true, 99}, ""},
      {"wss://a.example:65536", {}, "puerto no válido en wss://a.example:65536"},
      {"wss://a.example:", {}, "puerto no válido en wss://a.example:"},
      {"wss://a.example:-1", {}, "puerto no válido en wss://a.example:-1"},
      {"wss://a.example:+", {}, "puerto no válido en wss://a.example:+"},
      {"wss://a.example:4a", {}, "puerto no válido en wss://a.example:4a"},
      {"wss://:443", {}, "dirección no válida: wss://:443"},
      {"wss:///x", {}, "dirección no válida: wss:///x"},
      {"WSS://a.example", {}, "dirección no válida: WSS://a.example"},
      {"ftp://a.example", {}, "dirección no válida: ftp://a.example"},
      {"a.example", {}, "dirección no válida: a.example"},
  };
  for (const auto& c : cases) {
    auto got = parse_server_url(c.url);
    if (c.address) {
      ASSERT_TRUE(got) << c.url << ": " << got.error();
      EXPECT_EQ(*got, *c.address) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST_F(OfficialNames, CandidateOrderFollowsTheFallback) {
  const std::string url = "wss://" + api + ":8443/api/v1/ws/device?a=b";
  const std::string alt_url = "wss://" + alt + ":8443/api/v1/ws/device?a=b";
  // Just the host is exchanged; scheme, port, path and query stay. Starting from the alternate
  // gives the same list, because the order depends on the noted fallback and not on the host in
  // the input.
  EXPECT_EQ(candidate_urls(url), (std::vector<std::string>{url, alt_url}));
  EXPECT_EQ(candidate_urls(alt_url), (std::vector<std::string>{url, alt_url}));

  ::testing::internal::CaptureStderr();
  note_host_fallback(alt);
  note_host_fallback(alt);  // already blocked: no second line
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(candidate_urls(url), (std::vector<std::string>{alt_url, url}));
  const std::string line = api + " no pasa por esta red: se usa " + alt + ", el mismo servidor";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // The first and the last occurrence are at the same position, so the message was logged exactly
  // once.
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;

  // Noting the official host again undoes the fallback. This call lies between the two captures,
  // so whatever it logs is not checked.
  note_host_fallback(api);
  EXPECT_EQ(candidate_urls(url), (std::vector<std::string>{url, alt_url}));
  ::testing::internal::CaptureStderr();
  note_host_fallback(alt);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(line), std::string::npos) << "a change back logs again";
}

TEST_F(OfficialNames, RowsAreIndependentAndMatchingIsExact) {
  // The fallback is noted on the second row; the first row must keep its official host in front.
  note_host_fallback(built_in[1].alternate);
  EXPECT_EQ(official_host_lookup(built_in[1].official),
            (std::vector<std::string>{built_in[1].alternate, built_in[1].official}));
  EXPECT_EQ(official_host_lookup(api), (std::vector<std::string>{api, alt}));
  std::string upper = api;
  // The cast avoids passing a negative char to toupper, which is undefined.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A host that matches no row comes back alone, and here a change of case or a final dot is
  // enough to miss it.
  EXPECT_EQ(official_host_lookup(upper), (std::vector<std::string>{upper}));
  EXPECT_EQ(official_host_lookup(api + "."), (std::vector<std::string>{api + "."}));
  EXPECT_EQ(candidate_urls("wss://other.example:1/x"),
            (std::vector<std::string>{"wss://other.example:1/x"}));
  // Text that is not an address is handed back unchanged as the single candidate, not dropped.
  EXPECT_EQ(candidate_urls("nonsense"), (std::vector<std::string>{"nonsense"}));
}

TEST_F(OfficialNames, PlainSchemesOnlyForThisComputer) {
  // The whole 127 block counts as this computer, as do localhost and ::1. With TLS the host does
  // not matter.
  for (std::string ok : {"ws://127.0.0.1:1", "ws://127.3.4.5", "http://localhost:80",
                         "ws://[::1]:9", "wss://example.com"}) {
    auto a = parse_server_url(ok);
    ASSERT_TRUE(a) << ok;
    EXPECT_TRUE(check_plain_allowed(*a, ok)) << ok;
  }
  for (std::string bad : {"ws://example.com", "http://192.0.2.1:80", "ws://128.0.0.1",
                          "ws://localhost.example.com", "ws://[::2]:9"}) {
    auto a = parse_server_url(bad);
    // These addresses must parse, so that the refusal comes from the check and not from the
    // parser.
    ASSERT_TRUE(a) << bad;
    auto r = check_plain_allowed(*a, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(),
              "la dirección " + bad +
                  " no va cifrada: sin TLS solo se admite un servidor en este mismo equipo");
  }
}

}  // namespace
}  // namespace tarvix::core
