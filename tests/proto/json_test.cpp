/*
 * Fixes the behaviour of the JSON reader and writer that the message formats rest on. Reading is
 * strict and keeps what a plain map would lose: key order, duplicate keys and the kind of each
 * number. Writing is compared byte for byte, with keys either as held or sorted, and written
 * strings are parsed again to prove that they are valid.
 */
#include "proto/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tarvix::proto::json {
namespace {

TEST(JsonParse, AcceptsOneValueWithWhiteSpaceAround) {
  for (const char* text : {"{}", " \t\r\n{} \t\r\n", "[1,2]", "\"x\"", "null", "1"}) {
    EXPECT_TRUE(parse(text).has_value()) << text;
  }
}

TEST(JsonParse, RefusesWhatStrictJsonRefuses) {
  const char* bad[] = {
      "",
      "   ",
      "{} {}",
      "{}x",
      "{},",
      "[1,]",
      "{\"a\":1,}",
      "/*c*/{}",
      "{}//c",
      "\xEF\xBB\xBF{}",
      "\v{}",
      "\f{}",
      "{\"a\":\"\x01\"}",
      "\"\xC3\x28\"",
      "\"\\ud800\"",
      "01",
      "NaN",
      "1e400",
      "{'a':1}",
      "\"\xED\xA0\x80\"",
  };
  for (const char* text : bad) EXPECT_FALSE(parse(text).has_value()) << text;
}

TEST(JsonParse, DepthLimitIs127) {
  auto nested = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(parse(nested(127, '[', ']')).has_value());
  EXPECT_FALSE(parse(nested(128, '[', ']')).has_value());
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(parse(objects).has_value());
  // The objects alone are at the limit of 127. One array around them makes 128, so arrays and
  // objects count towards the same depth.
  EXPECT_FALSE(parse("[" + objects + "]").has_value());
  // Far beyond the limit the parser stops early instead of recursing.
  EXPECT_FALSE(parse(nested(200000, '[', ']')).has_value());
}

TEST(JsonParse, KeepsKeyOrderDuplicatesAndNumberKinds) {
  // 18446744073709551615 is the largest 64-bit unsigned value, and one more no longer fits, so it
  // becomes floating. The second "b" is kept beside the first, which lets callers detect
  // duplicates.
  auto v = parse(R"({"b":1,"a":-2,"b":1.5,"c":18446744073709551615,"d":18446744073709551616})");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->members.size(), 5u);
  EXPECT_EQ(v->members[0].key, "b");
  EXPECT_EQ(v->members[0].value.kind, Value::Kind::unsigned_integer);
  EXPECT_EQ(v->members[1].value.kind, Value::Kind::signed_integer);
  EXPECT_EQ(v->members[1].value.i, -2);
  EXPECT_EQ(v->members[2].key, "b");
  EXPECT_EQ(v->members[2].value.kind, Value::Kind::floating);
  EXPECT_EQ(v->members[2].value.text, "1.5");
  EXPECT_EQ(v->members[3].value.u, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(v->members[4].value.kind, Value::Kind::floating);
}

TEST(JsonWrite, EscapesExactly) {
  struct Case {
    std::string in;
    std::string out;
  };
  // E2 82 is the valid start of a longer sequence, so it is replaced once. ED may not be followed
  // by A0, so there each of the three bytes is broken by itself. The entry with a zero byte gives
  // its length, or the string would end there.
  const Case cases[] = {
      {"a\"b\\c\td\x01", R"("a\"b\\c\td\u0001")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"/ñ€😀", "\"/ñ€😀\""},
      // Broken UTF-8 becomes U+FFFD, one per broken sequence.
      {"a\xC3(b", "\"a\xEF\xBF\xBD(b\""},
      {"\xFF\xFE", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    write_string(out, c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(parse(out).has_value()) << out;
  }
}

TEST(JsonWrite, FloatsShortestAndNonFiniteAsNull) {
  struct Case {
    float in;
    const char* out;
  };
  // The digits are the shortest that give back the same float; 0.1f widened to a double would need
  // many more. JSON has no infinity or NaN, hence null.
  const Case cases[] = {{1.0f, "1"},
                        {0.1f, "0.1"},
                        {-2.5f, "-2.5"},
                        {1e20f, "1e+20"},
                        {3.4028235e38f, "3.4028235e+38"},
                        {std::numeric_limits<float>::infinity(), "null"},
                        {std::nanf(""), "null"}};
  for (const auto& c : cases) {
    std::string out;
    write_float(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWrite, HeldValuesAsHeldOrSorted) {
  auto v = parse(R"({"t":"x","sdp":"v=0","n":{"z":1,"a":[{"y":null,"b":true}]},"f":1.50})");
  ASSERT_TRUE(v.has_value());
  // The number keeps its source text: 1.50 does not become 1.5.
  EXPECT_EQ(to_text(*v), R"({"t":"x","sdp":"v=0","n":{"z":1,"a":[{"y":null,"b":true}]},"f":1.50})");
  // Sorting reaches nested objects too, while array elements stay in their order.
  EXPECT_EQ(to_text(*v, KeyOrder::sorted),
            R"({"f":1.50,"n":{"a":[{"b":true,"y":null}],"z":1},"sdp":"v=0","t":"x"})");
  // Byte order: upper case before lower case, non-ASCII last.
  auto w = parse(R"({"é":1,"b":2,"B":3})");
  EXPECT_EQ(to_text(*w, KeyOrder::sorted), R"({"B":3,"b":2,"é":1})");
  Value built = Value::object_of({{"k", Value::from_double(0.25)}, {"n", Value::from_signed(-3)}});
  EXPECT_EQ(to_text(built), R"({"k":0.25,"n":-3})");
}

}  // namespace
}  // namespace tarvix::proto::json
