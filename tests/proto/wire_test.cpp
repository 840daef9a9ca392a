// The generic field-table reader and writer on a small message type of its own.
#include "proto/wire.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarvix::proto::wire {

// The two enums differ in how they treat a name they don't know: Colour has a fallback, Shape has
// none.
enum class Colour : std::uint8_t { Red, Green, Other };
enum class Shape : std::uint8_t { Round, Square };

template <>
struct EnumNames<Colour> {
  // Each entry gives the value, its name in JSON and its name in debug text. Reading goes by the
  // JSON name and minds case, so "Green" is not Colour::Green.
  static constexpr std::array<EnumName<Colour>, 3> values{{{Colour::Red, "red", "Red"},
                                                           {Colour::Green, "green", "Green"},
                                                           {Colour::Other, "other", "Other"}}};
  // An unknown name such as "purple" becomes Other and the message is still read. A value of the
  // wrong kind, such as 3, is refused all the same.
  static constexpr std::optional<Colour> fallback = Colour::Other;
};
template <>
struct EnumNames<Shape> {
  static constexpr std::array<EnumName<Shape>, 2> values{
      {{Shape::Round, "round", "Round"}, {Shape::Square, "square", "Square"}}};
  // With no fallback, an unknown name such as "oval" makes the whole message fail.
  static constexpr std::optional<Shape> fallback = std::nullopt;
};

namespace {

// Has no array_form, so [1,2] is refused for it and the object form is needed. It has no tag
// because it appears inside a message and is never an alternative of a variant.
struct Point {
  static constexpr std::string_view debug_name = "Point";
  std::int32_t x = 0;
  std::int32_t y = 0;
  static constexpr auto wire_fields() {
    return std::tuple{required("x", &Point::x), defaulted("y", &Point::y)};
  }
  friend bool operator==(const Point&, const Point&) = default;
};

struct Pair {
  static constexpr std::string_view debug_name = "Pair";
  // Lets a nested Pair be read by position as well, so ["x"] gives a = "x" and leaves b at 7.
  // Writing still uses the object form.
  static constexpr bool array_form = true;
  std::string a;
  std::uint8_t b = 7;
  static constexpr auto wire_fields() {
    return std::tuple{required("a", &Pair::a), defaulted("b", &Pair::b)};
  }
  friend bool operator==(const Pair&, const Pair&) = default;
};

struct Draw {
  static constexpr std::string_view wire_tag = "draw";
  static constexpr std::string_view debug_name = "Draw";
  std::vector<Point> points;
  Colour colour = Colour::Red;
  std::optional<Shape> shape;
  std::optional<std::uint32_t> size;
  std::string label;
  Bytes data;
  float weight = 0;
  static constexpr auto wire_fields() {
    // The order here is both the order of the written keys and the positions in the array form, so
    // moving a field changes both. Without Omit::when_empty an empty value is still written: size
    // becomes null, while an empty shape or label is left out.
    return std::tuple{required("points", &Draw::points),
                      defaulted("colour", &Draw::colour),
                      defaulted("shape", &Draw::shape, Omit::when_empty),
                      defaulted("size", &Draw::size),
                      defaulted("label", &Draw::label, Omit::when_empty),
                      defaulted("data", &Draw::data),
                      defaulted("weight", &Draw::weight)};
  }
  friend bool operator==(const Draw&, const Draw&) = default;
};

// Pairs a type that has an array form with a json::Value, which takes JSON of whatever shape the
// sender chose.
struct Wrap {
  static constexpr std::string_view wire_tag = "wrap";
  static constexpr std::string_view debug_name = "Wrap";
  Pair pair;
  json::Value data;
  static constexpr auto wire_fields() {
    return std::tuple{required("pair", &Wrap::pair), required("data", &Wrap::data)};
  }
  friend bool operator==(const Wrap&, const Wrap&) = default;
};

struct Stop {
  static constexpr std::string_view wire_tag = "stop";
  static constexpr std::string_view debug_name = "Stop";
  static constexpr auto wire_fields() { return std::tuple<>{}; }
  friend bool operator==(const Stop&, const Stop&) = default;
};

using Msg = std::variant<Draw, Wrap, Stop, Unknown>;

struct Ok {
  static constexpr std::string_view wire_tag = "ok";
  static constexpr std::string_view debug_name = "Ok";
  std::string who;
  static constexpr auto wire_fields() { return std::tuple{required("who", &Ok::who)}; }
  friend bool operator==(const Ok&, const Ok&) = default;
};
using Closed = std::variant<Ok>;

}  // namespace

// Stands between the two unnamed namespaces because a specialization has to be declared in a
// namespace that encloses the template, while Closed itself lives in the unnamed one. It replaces
// the usual tag key "t" with "state".
template <>
struct TagKey<Closed> {
  static constexpr std::string_view key = "state";
};

namespace {

TEST(Wire, WritesTagFirstFieldsInOrderAndLeavesOutOnlyMarkedFields) {
  Draw d;
  d.points.push_back({1, -2});
  // Colour, data and weight hold their defaults and are written even so; shape and label alone are
  // missing.
  EXPECT_EQ(
      to_json(Msg(d)),
      R"({"t":"draw","points":[{"x":1,"y":-2}],"colour":"red","size":null,"data":"","weight":0})");
  d.shape = Shape::Square;
  d.size = 3;
  d.label = "hi";
  // Bytes travel as Base64, so 1, 2, 3 becomes "AQID". The weight of 0.5 is exact in binary and so
  // has a short text.
  d.data = Bytes{1, 2, 3};
  d.weight = 0.5f;
  EXPECT_EQ(
      to_json(Msg(d)),
      R"({"t":"draw","points":[{"x":1,"y":-2}],"colour":"red","shape":"square","size":3,"label":"hi","data":"AQID","weight":0.5})");
  EXPECT_EQ(read_variant<Msg>(to_json(Msg(d))).value(), Msg(d));
  EXPECT_EQ(to_json(Msg(Stop{})), R"({"t":"stop"})");
  EXPECT_EQ(to_json(Msg(Unknown{})), R"({"t":"unknown"})");
}

TEST(Wire, ReadsTagAnywhereIgnoresUnknownKeysAndTakesDefaults) {
  // The tag comes last, so the reader has to find it before it can know which fields to expect.
  // The ignored key appears twice without harm, whereas a repeated tag or known field is refused
  // below.
  auto m = read_variant<Msg>(R"({"points":[{"x":5}],"zz":{"deep":[1]},"zz":null,"t":"draw"})");
  ASSERT_TRUE(m.has_value()) << m.error();
  const auto& d = std::get<Draw>(*m);
  EXPECT_EQ(d.points, (std::vector<Point>{{5, 0}}));
  EXPECT_EQ(d.colour, Colour::Red);
  EXPECT_FALSE(d.size.has_value());
}

TEST(Wire, Refusals) {
  // The numbers lie one step outside their types, such as 2147483648 for a 32-bit x and 256 for an
  // 8-bit b; 1.0 is refused as an integer too. "AQI" lacks its Base64 padding. An array may not
  // have more items than the type has fields, and that holds for the catch-all tag as well.
  const char* bad[] = {
      R"({})",
      R"({"t":1})",
      R"({"t":"draw","t":"draw","points":[]})",
      R"({"t":"draw","points":[],"points":[]})",
      R"({"t":"draw"})",
      R"({"t":"draw","points":[{"y":1}]})",
      R"({"t":"draw","points":[{"x":2147483648}]})",
      R"({"t":"draw","points":[{"x":-2147483649}]})",
      R"({"t":"draw","points":[{"x":1.0}]})",
      R"({"t":"draw","points":{}})",
      R"({"t":"draw","points":[[1,2]]})",  // Point has no array form
      R"({"t":"draw","points":[],"shape":"oval"})",
      R"({"t":"draw","points":[],"shape":{"round":1}})",
      R"({"t":"draw","points":[],"shape":{"round":null,"square":null}})",
      R"({"t":"draw","points":[],"colour":3})",
      R"({"t":"draw","points":[],"data":"AQI"})",
      R"({"t":"draw","points":[],"weight":null})",
      R"({"t":"draw","points":[],"label":null})",
      R"({"t":"draw","points":[],"size":-1})",
      R"({"t":"wrap","pair":["x",1,2],"data":1})",
      R"({"t":"wrap","pair":{"a":"x","b":256},"data":1})",
      R"({"t":"wrap","pair":{"a":"x"}})",
      R"([])",
      R"([1])",
      R"(["stop",1])",
      R"(["unknown",1])",
      R"(["draw",[],"red",null,null,"",""," ",0,9])",
      R"("draw")",
      R"(null)",
  };
  for (const char* text : bad) EXPECT_FALSE(read_variant<Msg>(text).has_value()) << text;
}

TEST(Wire, EnumsFromTextOrSingleKeyObject) {
  // The colour is raw JSON pasted into the message, quotes included, so that objects can be tried
  // as well as strings.
  struct Case {
    const char* colour;
    Colour expect;
  };
  const Case cases[] = {{R"("green")", Colour::Green},
                        {R"({"green":null})", Colour::Green},
                        {R"({"green":{}})", Colour::Green},
                        {R"("Green")", Colour::Other},
                        {R"("purple")", Colour::Other}};
  for (const auto& c : cases) {
    auto m =
        read_variant<Msg>(std::string(R"({"t":"draw","points":[],"colour":)") + c.colour + "}");
    ASSERT_TRUE(m.has_value()) << c.colour;
    EXPECT_EQ(std::get<Draw>(*m).colour, c.expect) << c.colour;
  }
}

TEST(Wire, ArrayFormAndCatchAll) {
  // After the tag the items fill the fields in order, and the four that are not given keep their
  // defaults. Draw needs no array_form for this: a whole message may always come as an array.
  auto m = read_variant<Msg>(R"(["draw",[{"x":1}],{"green":{}},"round"])");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(std::get<Draw>(*m).shape, Shape::Round);
  EXPECT_TRUE(std::holds_alternative<Stop>(read_variant<Msg>(R"(["stop"])").value()));
  // An unmatched tag gives Unknown, whatever other keys the object has. "Stop" counts as unmatched
  // since tags mind case too.
  for (const char* text : {R"({"t":"Stop"})", R"({"t":"unknown","a":1})", R"(["whatever"])",
                           R"({"t":"new_thing","x":[1,2]})"}) {
    auto u = read_variant<Msg>(text);
    ASSERT_TRUE(u.has_value()) << text;
    EXPECT_TRUE(std::holds_alternative<Unknown>(*u)) << text;
  }
  auto w = read_variant<Msg>(R"({"t":"wrap","pair":["x"],"data":{"b":1,"a":[true]}})");
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(std::get<Wrap>(*w).pair, (Pair{"x", 7}));
  // What came in as an array goes out as an object with its default filled in, and the keys inside
  // the free JSON value are sorted.
  EXPECT_EQ(to_json(*w), R"({"t":"wrap","pair":{"a":"x","b":7},"data":{"a":[true],"b":1}})");
}

// Closed has no Unknown alternative, so a tag it doesn't know is an error. For it "t" is just an
// ignored key, which leaves the last text without a tag.
TEST(Wire, OtherTagKeyAndNoCatchAll) {
  EXPECT_EQ(to_json(Closed(Ok{"yo"})), R"({"state":"ok","who":"yo"})");
  EXPECT_TRUE(read_variant<Closed>(R"({"who":"a","state":"ok"})").has_value());
  EXPECT_FALSE(read_variant<Closed>(R"({"state":"other"})").has_value());
  EXPECT_FALSE(read_variant<Closed>(R"({"t":"ok","who":"a"})").has_value());
}

TEST(Wire, DebugTextAndHeldValue) {
  Draw d;
  d.points.push_back({1, 2});
  d.size = 4;
  d.label = "a\"b";
  EXPECT_EQ(
      debug_text(Msg(d)),
      R"(Draw { points: [Point { x: 1, y: 2 }], colour: Red, shape: None, size: Some(4), label: "a\"b", data: [], weight: 0 })");
  EXPECT_EQ(debug_text(Msg(Stop{})), "Stop");
  // A json::Value written with sorted keys no longer has the tag first: in the Wrap below, "t"
  // comes after "data" and "pair".
  EXPECT_EQ(json::to_text(to_value(Msg(Stop{})), json::KeyOrder::sorted), R"({"t":"stop"})");
  EXPECT_EQ(json::to_text(to_value(Msg(Wrap{{"q", 1}, json::Value::from_bool(true)})),
                          json::KeyOrder::sorted),
            R"({"data":true,"pair":{"a":"q","b":1},"t":"wrap"})");
}

}  // namespace
}  // namespace tarvix::proto::wire
