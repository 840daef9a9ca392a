// The window's link to the agent on its own: what the window is told as the pipe fails to open,
// as the agent greets and speaks, and as it goes, and when the pipe is tried again. The instants
// are the test's.
#include <gtest/gtest.h>

#include "desktop/json_forms.hpp"
#include "desktop/service/service_link.hpp"

namespace tarvix::desktop::service {
namespace {

using namespace std::chrono_literals;
namespace host_event = core::host::host_event;

const Instant t0 = Instant() + 1000s;

const std::string kSilent =
    "{\"Offline\":{\"code\":\"\",\"why\":\"el servicio de Tarvix no contesta\",\"fatal\":false}}";
const std::string kPrompt7 =
    "{\"Prompt\":{\"guest\":{\"leg\":7,\"uid\":47,\"name\":\"Ana\",\"org\":\"Soporte\","
    "\"vdev\":123456789,\"recording\":false,\"sound\":false},\"seconds\":60}}";

std::vector<std::string> lines_of(const ServiceLinkRules::Next& next) {
  std::vector<std::string> out;
  for (const auto& e : next.events) out.push_back(serialize_host_event(e));
  return out;
}

TEST(ServiceLinkRules, AnAbsentAgentIsToldOnceAndTriedEverySecond) {
  ServiceLinkRules rules;
  auto first = rules.failed(t0);
  EXPECT_EQ(lines_of(first), std::vector<std::string>{kSilent});
  EXPECT_EQ(first.retry_at, t0 + 1s);
  for (auto at : {t0 + 1s, t0 + 2s, t0 + 3s}) {
    auto again = rules.failed(at);
    EXPECT_TRUE(again.events.empty());
    EXPECT_EQ(again.retry_at, at + 1s);
  }
  // A connection refused before its greeting is one more failure of the same run.
  rules.opened();
  auto refused = rules.ended(t0 + 4s);
  EXPECT_TRUE(refused.events.empty());
  EXPECT_EQ(refused.retry_at, t0 + 5s);
}

TEST(ServiceLinkRules, EachLineIsAnEventTheGreetingOrNothing) {
  struct Case {
    const char* what;
    std::string line;
    std::optional<std::string> event, greeting;
  };
  const std::vector<Case> cases{
      {"an event", kPrompt7, kPrompt7, std::nullopt},
      {"an event with blanks after it", kPrompt7 + " \t\r\n", kPrompt7, std::nullopt},
      {"a closing never seen as a prompt", "{\"PromptClosed\":{\"leg\":99}}",
       "{\"PromptClosed\":{\"leg\":99}}", std::nullopt},
      {"the greeting", "{\"agente\":\"0.1.14\"}", std::nullopt, "0.1.14"},
      {"a greeting without a text", "{\"agente\":14}", std::nullopt, std::nullopt},
      {"a newer agent's event", "{\"Nuevo\":{}}", std::nullopt, std::nullopt},
      {"an event with more after it", kPrompt7 + " x", std::nullopt, std::nullopt},
      {"not JSON", "hola", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ServiceLinkRules rules;
    rules.opened();
    auto heard = rules.line(c.line);
    EXPECT_EQ(heard.event ? std::optional(serialize_host_event(*heard.event)) : std::nullopt,
              c.event)
        << c.what;
    EXPECT_EQ(heard.greeting, c.greeting) << c.what;
  }
}

TEST(ServiceLinkRules, AnAgentThatGoesClosesItsOpenPromptsEmptiesTheListAndIsTriedAtOnce) {
  ServiceLinkRules rules;
  EXPECT_EQ(rules.failed(t0).events.size(), 1u);
  rules.opened();
  rules.line("{\"agente\":\"0.1.14\"}");
  rules.line(kPrompt7);
  rules.line(
      "{\"Prompt\":{\"guest\":{\"leg\":8,\"uid\":48,\"name\":\"Luis\",\"org\":\"Soporte\","
      "\"vdev\":123456789},\"seconds\":60}}");
  rules.line("{\"PromptClosed\":{\"leg\":8}}");
  rules.line("{\"PromptClosed\":{\"leg\":99}}");
  auto gone = rules.ended(t0 + 5s);
  EXPECT_EQ(lines_of(gone),
            (std::vector<std::string>{"{\"PromptClosed\":{\"leg\":7}}", "{\"Guests\":[]}"}));
  EXPECT_EQ(gone.retry_at, t0 + 5s);
  // The next failure starts a new run: the window is told again.
  EXPECT_EQ(lines_of(rules.failed(t0 + 5s)), std::vector<std::string>{kSilent});
  // A new connection starts with no prompt open.
  rules.opened();
  rules.line("{\"agente\":\"0.1.15\"}");
  EXPECT_EQ(lines_of(rules.ended(t0 + 9s)), std::vector<std::string>{"{\"Guests\":[]}"});
}

}  // namespace
}  // namespace tarvix::desktop::service
