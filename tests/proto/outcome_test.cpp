/*
 * Checks the JSON text in which the result of an enrolment is stored, in both directions. Writing
 * gives one exact compact text for each state, and reading that text must give back an equal
 * value. Reading is more lenient than writing in field order and extra fields, but not about
 * duplicates or trailing data.
 */
#include <gtest/gtest.h>

#include "proto/outcome.hpp"

namespace tarvix::proto {
namespace {

TEST(Outcome, WritesCompactStateFirst) {
  EXPECT_EQ(serialize_outcome(outcome::Enrolled{"Org \"A\"", ""}),
            R"({"state":"enrolled","org_name":"Org \"A\"","group":""})");
  EXPECT_EQ(serialize_outcome(outcome::Refused{"used_code"}),
            R"({"state":"refused","reason":"used_code"})");
  EXPECT_EQ(serialize_outcome(outcome::Unenrolled{"device"}),
            R"({"state":"unenrolled","reason":"device"})");
  // Each element is wrapped in Outcome because a braced list needs a single element type.
  for (const Outcome& o : {Outcome(outcome::Enrolled{"O", "G"}), Outcome(outcome::Refused{"x"}),
                           Outcome(outcome::Unenrolled{"admin"})})
    EXPECT_EQ(deserialize_outcome(serialize_outcome(o)), o);
}

TEST(Outcome, Reads) {
  struct Case {
    const char* text;
    Outcome want;
  } cases[] = {
      {R"({"state":"enrolled","org_name":"O"})", outcome::Enrolled{"O", ""}},
      {R"({"org_name":"O","group":"G","org_id":5,"state":"enrolled"})",
       outcome::Enrolled{"O", "G"}},
      {R"({"state":"refused","reason":"some_new_code"})", outcome::Refused{"some_new_code"}},
      {"{\"state\":\"unenrolled\",\"reason\":\"device\"}\n", outcome::Unenrolled{"device"}},
      {R"(["refused","rate_limited"])", outcome::Refused{"rate_limited"}},
  };
  for (const auto& c : cases) {
    auto got = deserialize_outcome(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// The state is matched with its case, a repeated state or reason is refused, and so is a second
// value after the first.
TEST(Outcome, Unreadable) {
  for (const char* text :
       {R"({"state":"enrolled","group":"G"})", R"({"state":"Enrolled","org_name":"O"})",
        R"({"state":"unknown"})", R"({"state":1,"reason":"x"})", R"({"reason":"x"})",
        R"({"state":"refused","state":"refused","reason":"x"})",
        R"({"state":"refused","reason":"x","reason":"y"})", R"({"state":"refused","reason":5})",
        R"({"state":"refused","reason":"x"}{"state":"refused","reason":"x"})",
        R"({"t":"refused","reason":"x"})", "", "null"})
    EXPECT_FALSE(deserialize_outcome(text)) << text;
}

}  // namespace
}  // namespace tarvix::proto
