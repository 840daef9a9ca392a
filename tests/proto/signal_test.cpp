/*
 * Fixes the JSON messages between device, server and viewer, and the peer messages that travel
 * inside them. For each direction a typed message is written, compared with an exact text where
 * the wording matters, and read back. The reading tests then mark what is tolerated: missing
 * fields with defaults, array forms, and unknown tags, which become wire::Unknown. Anything else
 * that does not fit is an error, except in peer messages, where it also becomes wire::Unknown. The
 * server messages reuse kIce, and with_ice puts the same value into hand-written JSON.
 */
#include <gtest/gtest.h>

#include "os/random.hpp"
#include "proto/signal.hpp"

namespace tarvix::proto {
namespace {

using json::Member;
using json::Value;

Value str(std::string s) {
  return Value::from_string(std::move(s));
}

const Ice kIce{"relay.example", "user", "pw", 77};
// 2^64 - 1, the largest value a 64-bit field can hold. A double cannot represent it exactly, so a
// number that passed through floating point on the way would come back changed.
constexpr std::uint64_t kMaxLeg = 18446744073709551615ull;

// --- writing: exact texts, and the same message read back ------------------------------------

TEST(DeviceToServer, WritesExactJsonAndReadsBack) {
  namespace d = device_to_server;
  // The keys are deliberately out of order: the expected text has sdp, signature, t, because the
  // data of a peer message is written with sorted keys.
  Value answer_data =
      Value::object_of({{"t", str("answer")}, {"sdp", str("v=0")}, {"signature", str("SIG")}});
  // Sorting has to reach objects inside arrays and inside other objects. "B" comes before "a"
  // since the order is by byte value, and the array keeps its own order.
  Value nested = Value::object_of(
      {{"z", Value::array_of(
                 {Value::object_of({{"b", Value::from_unsigned(1)}, {"a", Value::null_value()}})})},
       {"B", Value::from_bool(true)},
       {"a", Value::object_of({{"y", str("\u00e9")}, {"x", Value::from_signed(-3)}})}});
  // Unset optional fields are left out of the text, as with path and reason in leg_event, while
  // empty strings and false are written, as the second hello shows. accepted_by takes two shapes:
  // a word for the customer or a permission, and a bare number for a technician.
  struct Case {
    DeviceToServer msg;
    std::string json;
  } cases[] = {
      {d::Hello{1, "0.1.14", Platform::Windows, "Windows 11 Pro 22631", "PC-1",
                "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo", false, false, false},
       R"({"t":"hello","proto":1,"app_version":"0.1.14","platform":"windows",)"
       R"("os_version":"Windows 11 Pro 22631","name":"PC-1",)"
       R"("public_key":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo","can_host":false,)"
       R"("installed":false,"unattended":false})"},
      {d::Hello{1, "", Platform::Windows, "", "", "", true, true, true},
       R"({"t":"hello","proto":1,"app_version":"","platform":"windows","os_version":"",)"
       R"("name":"","public_key":"","can_host":true,"installed":true,"unattended":true})"},
      {d::Prove{"SIG"}, R"({"t":"prove","signature":"SIG"})"},
      {d::Enroll{"ABCDEFGHJKMN"}, R"({"t":"enroll","code":"ABCDEFGHJKMN"})"},
      {d::Unenroll{}, R"({"t":"unenroll"})"},
      {d::Invitation{"ABCD2345"}, R"({"t":"invitation","code":"ABCD2345"})"},
      {d::CheckUpdate{"x64"}, R"({"t":"check_update","arch":"x64"})"},
      {d::RolledBack{"0.1.15", "no arranca"},
       R"({"t":"rolled_back","version":"0.1.15","reason":"no arranca"})"},
      {d::ConnectPending{3, Waiting::Customer},
       R"({"t":"connect_pending","leg":3,"waiting":"customer"})"},
      {d::ConnectPending{3, Waiting::Technicians},
       R"({"t":"connect_pending","leg":3,"waiting":"technicians"})"},
      {d::ConnectAnswer{5, ConnectResult::Rejected, {}},
       R"({"t":"connect_answer","leg":5,"result":"rejected"})"},
      {d::ConnectAnswer{5, ConnectResult::Timeout, {}},
       R"({"t":"connect_answer","leg":5,"result":"timeout"})"},
      {d::ConnectAnswer{5, ConnectResult::Busy, {}},
       R"({"t":"connect_answer","leg":5,"result":"busy"})"},
      {d::ConnectAnswer{5, ConnectResult::Accepted, AcceptedBy::customer()},
       R"({"t":"connect_answer","leg":5,"result":"accepted","accepted_by":"customer"})"},
      {d::ConnectAnswer{5, ConnectResult::Accepted, AcceptedBy::permission()},
       R"({"t":"connect_answer","leg":5,"result":"accepted","accepted_by":"permission"})"},
      {d::ConnectAnswer{5, ConnectResult::Accepted, AcceptedBy::technician(kMaxLeg)},
       R"({"t":"connect_answer","leg":5,"result":"accepted","accepted_by":18446744073709551615})"},
      {d::Peer{kMaxLeg, answer_data},
       R"({"t":"peer","leg":18446744073709551615,"data":{"sdp":"v=0","signature":"SIG","t":"answer"}})"},
      {d::Peer{0, nested},
       R"({"t":"peer","leg":0,"data":{"B":true,"a":{"x":-3,"y":"é"},"z":[{"a":null,"b":1}]}})"},
      {d::Peer{1, Value::null_value()}, R"({"t":"peer","leg":1,"data":null})"},
      {d::LegEvent{1, LegEvent::Connected, {}, {}},
       R"({"t":"leg_event","leg":1,"event":"connected"})"},
      {d::LegEvent{1, LegEvent::Connected, "relay_tls", {}},
       R"({"t":"leg_event","leg":1,"event":"connected","path":"relay_tls"})"},
      {d::LegEvent{1, LegEvent::Ended, {}, "failed"},
       R"({"t":"leg_event","leg":1,"event":"ended","reason":"failed"})"},
      {wire::Unknown{}, R"({"t":"unknown"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_device_to_server(c.msg), c.json);
    auto back = deserialize_device_to_server(c.json);
    // Stops the test here on failure, because the lines below use the value, which exists only
    // after a successful read.
    ASSERT_TRUE(back) << c.json << ": " << back.error();
    // A data object reads back in the written (sorted) order, so compare the texts again.
    EXPECT_EQ(serialize_device_to_server(*back), c.json);
    if (!std::holds_alternative<d::Peer>(c.msg)) {
      EXPECT_EQ(*back, c.msg) << c.json;
    }
  }
}

TEST(ViewerToServer, WritesExactJsonAndReadsBack) {
  namespace v = viewer_to_server;
  // 4503599627370495 is 2^52 - 1, the largest request number that request_number_from may give. A
  // device_id of 0 is still written, and resume appears only when it is set.
  struct Case {
    ViewerToServer msg;
    std::string json;
  } cases[] = {
      {v::Hello{1, "0.1.14", Platform::Windows, 0},
       R"({"t":"hello","proto":1,"app_version":"0.1.14","platform":"windows","device_id":0})"},
      {v::Connect{4503599627370495ull, 123456789, "sha-256 AB:CD", {}},
       R"({"t":"connect","request":4503599627370495,"target":123456789,"fingerprint":"sha-256 AB:CD"})"},
      {v::Connect{1, 123456789, "sha-256 AB", "TOKEN"},
       R"({"t":"connect","request":1,"target":123456789,"fingerprint":"sha-256 AB","resume":"TOKEN"})"},
      {v::Cancel{9}, R"({"t":"cancel","request":9})"},
      {v::Peer{2, Value::object_of({{"t", str("offer")}, {"sdp", str("v=0\r\n")}})},
       R"({"t":"peer","leg":2,"data":{"sdp":"v=0\r\n","t":"offer"}})"},
      {v::LegEvent{2, LegEvent::Recording, {}, {}},
       R"({"t":"leg_event","leg":2,"event":"recording"})"},
      {v::LegEvent{2, LegEvent::Ended, {}, "viewer_left"},
       R"({"t":"leg_event","leg":2,"event":"ended","reason":"viewer_left"})"},
      {v::LegEvent{2, LegEvent::Unknown, {}, {}}, R"({"t":"leg_event","leg":2,"event":"unknown"})"},
      {wire::Unknown{}, R"({"t":"unknown"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_viewer_to_server(c.msg), c.json);
    auto back = deserialize_viewer_to_server(c.json);
    ASSERT_TRUE(back) << c.json << ": " << back.error();
    // The texts are compared rather than the messages, because the offer above is held with t
    // first but reads back with sdp first.
    EXPECT_EQ(serialize_viewer_to_server(*back), c.json);
  }
}

TEST(ServerMessages, WriteAndReadBack) {
  namespace sd = server_to_device;
  namespace sv = server_to_viewer;
  // These can be compared as messages even for Peer: the data is null here, and a plain number in
  // the viewer list, so there are no keys whose order could change.
  const ServerToDevice to_device[] = {
      sd::Challenge{"n0nce", kMaxLeg},
      sd::Welcome{123456789, kIce, "0.1.15", "0.1.0", "https://x/d"},
      sd::ConnectRequest{7, "T.S", {}},
      sd::ConnectRequest{7, "T.S", "RES"},
      sd::Peer{7, Value::null_value()},
      sd::End{7, "timeout"},
      sd::Ice{kIce},
      sd::Error{"update_required", "actualiza"},
      sd::Enrolled{kMaxLeg, "Org", ""},
      sd::EnrollRefused{"used_code"},
      sd::Unenrolled{"device"},
      sd::Update{"stable", {}, {}},
      sd::Update{"stable", "M.S", "/d/tarvix.exe"},
      wire::Unknown{},
  };
  for (const auto& m : to_device) {
    std::string text = serialize_server_to_device(m);
    auto back = deserialize_server_to_device(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, m) << text;
  }
  // Unset manifest and path leave no trace in the text, not even null.
  EXPECT_EQ(serialize_server_to_device(sd::Update{"stable", {}, {}}),
            R"({"t":"update","channel":"stable"})");
  // By contrast the version and address fields are plain strings, so they are written even when
  // empty.
  EXPECT_EQ(
      serialize_server_to_device(sd::Welcome{1, kIce, "", "", ""}),
      R"({"t":"welcome","tarvix_id":1,"ice":{"relay":"relay.example","username":"user",)"
      R"("password":"pw","expires":77},"latest_version":"","min_version":"","download_url":""})");
  const ServerToViewer to_viewer[] = {
      sv::Welcome{{"Ana", "Org"}, kIce, "1", "2", "3"},
      sv::ConnectProgress{1, 2, Waiting::Technicians, "PC", "KEY"},
      sv::ConnectAccepted{1, 2, kIce, "sid"},
      sv::ConnectRefused{1, "offline"},
      sv::Peer{2, Value::from_unsigned(5)},
      sv::End{2, "disabled"},
      sv::Ice{kIce},
      sv::Error{"x", ""},
      wire::Unknown{},
  };
  // The same round trip as for the device, but through the viewer's own pair of functions, since
  // tags such as welcome carry different fields there.
  for (const auto& m : to_viewer) {
    std::string text = serialize_server_to_viewer(m);
    auto back = deserialize_server_to_viewer(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, m) << text;
  }
}

// --- reading what the server sends to a device ---------------------------------------------

constexpr const char* kIceJson =
    R"({"relay":"relay.example","username":"user","password":"pw","expires":77})";

// Joins plain text: the first part must end where the ice value belongs, and after closes the
// message. The default fits an object, "]" an array, and more fields may come before the bracket.
std::string with_ice(const char* fmt_before, const char* after = "}") {
  return std::string(fmt_before) + kIceJson + after;
}

TEST(ServerToDevice, DefaultsAndOptionals) {
  namespace sd = server_to_device;
  // An absent optional field and an explicit null read the same, and unknown fields are skipped.
  // Nested objects follow these rules too: ice may be an array, and without expires it gets 0.
  // With an unknown tag the other fields are not looked at, so "Welcome" passes with a text as
  // tarvix_id, and a repeated x does no harm. 4294967295 is the largest tarvix_id, as it has to
  // fit 32 bits.
  struct Case {
    std::string text;
    ServerToDevice want;
  } cases[] = {
      {with_ice(R"({"t":"welcome","tarvix_id":4294967295,"ice":)"),
       sd::Welcome{4294967295u, kIce, "", "", ""}},
      {R"({"t":"welcome","tarvix_id":1,"ice":{"relay":"r","username":"u","password":"p","x":[1]}})",
       sd::Welcome{1, Ice{"r", "u", "p", 0}, "", "", ""}},
      {R"({"t":"welcome","tarvix_id":1,"ice":["r","u","p"]})",
       sd::Welcome{1, Ice{"r", "u", "p", 0}, "", "", ""}},
      {R"({"t":"error","code":"c"})", sd::Error{"c", ""}},
      {R"({"t":"enrolled","org_id":3,"org_name":"O"})", sd::Enrolled{3, "O", ""}},
      {R"({"t":"update","channel":"c"})", sd::Update{"c", {}, {}}},
      {R"({"t":"update","channel":"c","manifest":null,"path":null})", sd::Update{"c", {}, {}}},
      {R"({"t":"connect_request","leg":1,"ticket":"x"})", sd::ConnectRequest{1, "x", {}}},
      {R"({"t":"connect_request","leg":1,"ticket":"x","resume":null})",
       sd::ConnectRequest{1, "x", {}}},
      {R"({"t":"peer","leg":1,"data":null})", sd::Peer{1, Value::null_value()}},
      {R"( {"leg":1,"reason":"r","t":"end"} )"
       "\r\n\t",
       sd::End{1, "r"}},
      {R"({"t":"challenge","nonce":"n","server_time":18446744073709551615})",
       sd::Challenge{"n", kMaxLeg}},
      // Array form: trailing fields with defaults may be left off.
      {R"(["error","x"])", sd::Error{"x", ""}},
      {R"(["enrolled",1,"O"])", sd::Enrolled{1, "O", ""}},
      {R"(["update","c"])", sd::Update{"c", {}, {}}},
      {R"(["connect_request",1,"x"])", sd::ConnectRequest{1, "x", {}}},
      {with_ice(R"(["welcome",1,)", "]"), sd::Welcome{1, kIce, "", "", ""}},
      {with_ice(R"(["welcome",1,)", R"(,"a","b","c"])"), sd::Welcome{1, kIce, "a", "b", "c"}},
      {R"(["nothing"])", wire::Unknown{}},
      // Unknown tags, known tags in other case, "unknown" and the device's own tags.
      {R"({"t":"Welcome","tarvix_id":"x"})", wire::Unknown{}},
      {R"({"t":"unknown","a":{"b":[]}})", wire::Unknown{}},
      {R"({"t":"hello","proto":1})", wire::Unknown{}},
      {R"({"x":1,"x":2,"t":"other"})", wire::Unknown{}},
  };
  for (const auto& c : cases) {
    auto got = deserialize_server_to_device(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// These lie just across the border from the accepted texts. null is refused for a plain string
// such as latest_version, although that field may be absent. peer needs its data key, although the
// value may be null. An array with an unknown tag is accepted alone but not with further elements.
// Numbers must be whole, not negative and in range: 4294967296 is one too many for tarvix_id.
// Repeated known fields and trailing text are errors as well.
TEST(ServerToDevice, Refusals) {
  const std::string cases[] = {
      R"({"t":"welcome","ice":{"relay":"r","username":"u","password":"p"}})",
      R"({"t":"welcome","tarvix_id":1})",
      with_ice(R"({"t":"welcome","tarvix_id":4294967296,"ice":)"),
      with_ice(R"({"t":"welcome","tarvix_id":-1,"ice":)"),
      with_ice(R"({"t":"welcome","tarvix_id":1.0,"ice":)"),
      with_ice(R"({"t":"welcome","tarvix_id":null,"ice":)"),
      R"({"t":"welcome","tarvix_id":1,"ice":{"relay":"r","username":"u"}})",
      R"({"t":"welcome","tarvix_id":1,"ice":{"relay":"r","username":"u","password":null}})",
      R"({"t":"welcome","tarvix_id":1,"ice":{"relay":"r","username":"u","password":"p","password":"q"}})",
      R"({"t":"welcome","tarvix_id":1,"ice":["r","u","p",1,2]})",
      with_ice(R"({"t":"welcome","tarvix_id":1,"latest_version":null,"ice":)"),
      R"({"t":"update","channel":"c","manifest":5})",
      R"({"t":"error","message":"m"})",
      R"({"t":"error","code":"c","message":null})",
      R"({"t":"challenge","nonce":"n","server_time":1e3})",
      R"({"t":"challenge","nonce":"n","server_time":18446744073709551616})",
      R"({"t":"end","leg":1,"leg":2,"reason":"r"})",
      R"({"t":"peer","leg":1})",
      R"({"t":5})",
      R"({"leg":1})",
      R"({"t":"end","t":"end","leg":1,"reason":"r"})",
      R"({})",
      R"([])",
      R"(["challenge","n"])",
      R"(["nothing",1])",
      R"(["error","x","y","z"])",
      R"([5,"x"])",
      R"("welcome")",
      R"(null)",
      R"({"t":"end","leg":1,"reason":"r"}{"t":"end","leg":1,"reason":"r"})",
      R"({"t":"end","leg":1,"reason":"r"} x)",
      "",
  };
  for (const auto& text : cases) EXPECT_FALSE(deserialize_server_to_device(text)) << text;
}

TEST(ServerToDevice, TagTable) {
  const char* tags[] = {"challenge", "welcome",  "connect_request", "peer",       "end",   "ice",
                        "error",     "enrolled", "enroll_refused",  "unenrolled", "update"};
  // The position in the table is the expected number, so the tags have to stand in the order that
  // the function counts them.
  for (std::size_t i = 0; i < std::size(tags); ++i) EXPECT_EQ(server_to_device_tag(tags[i]), i);
  // Index of the variant's last alternative, which stands for a tag that was not recognised. Case
  // and trailing spaces count, so "welcome " gets it too.
  const std::size_t unknown = std::variant_size_v<ServerToDevice> - 1;
  for (const char* t : {"unknown", "Welcome", "hello", "", "welcome "})
    EXPECT_EQ(server_to_device_tag(t), unknown) << t;
}

// --- reading what the server sends to a viewer ---------------------------------------------

std::string progress_with_waiting(const std::string& waiting) {
  // waiting is inserted as raw JSON, so a caller can pass an object or a wrong type and has to
  // supply the quotes of a string.
  return R"({"t":"connect_progress","request":1,"leg":2,"waiting":)" + waiting +
         R"(,"device_name":"PC","device_key":"K"})";
}

TEST(ServerToViewer, WaitingForms) {
  // A value may be a bare name or an object with that name as its single key, holding null or an
  // empty object. A name that is not known gives Waiting::Unknown in both forms, so a new one does
  // not make the whole message unreadable.
  struct Case {
    std::string waiting;
    Waiting want;
  } reads[] = {
      {R"("customer")", Waiting::Customer},       {R"({"customer":null})", Waiting::Customer},
      {R"({"customer":{}})", Waiting::Customer},  {R"("device")", Waiting::Device},
      {R"("technicians")", Waiting::Technicians}, {R"("Customer")", Waiting::Unknown},
      {R"("nobody")", Waiting::Unknown},          {R"("unknown")", Waiting::Unknown},
      {R"({"nobody":null})", Waiting::Unknown},
  };
  for (const auto& c : reads) {
    auto got = deserialize_server_to_viewer(progress_with_waiting(c.waiting));
    ASSERT_TRUE(got) << c.waiting;
    EXPECT_EQ(std::get<server_to_viewer::ConnectProgress>(*got).waiting, c.want) << c.waiting;
  }
  // The leniency ends at names: the value has to be a string or an object with exactly one key,
  // and that key may not carry content. {"customer":{"a":1}} fails for its content,
  // {"customer":null,"device":null} for its second key.
  for (const char* bad : {"1", R"({"customer":1})", "null", "[]", "{}", R"({"customer":[]})",
                          R"({"customer":{"a":1}})", R"({"customer":null,"device":null})"})
    EXPECT_FALSE(deserialize_server_to_viewer(progress_with_waiting(bad))) << bad;
}

TEST(ServerToViewer, DefaultsRefusalsAndForms) {
  namespace sv = server_to_viewer;
  // device_name may be missing and reads as empty, and user can be an array like ice. "connect" is
  // a tag that the viewer itself sends, so from the server it is unknown, not an error.
  struct Case {
    std::string text;
    ServerToViewer want;
  } reads[] = {
      {with_ice(R"({"t":"welcome","user":{"name":"Ana","org":"O"},"ice":)"),
       sv::Welcome{{"Ana", "O"}, kIce, "", "", ""}},
      {with_ice(R"({"t":"welcome","user":["Ana","O"],"ice":)"),
       sv::Welcome{{"Ana", "O"}, kIce, "", "", ""}},
      {R"({"t":"connect_progress","request":1,"leg":2,"waiting":"customer","device_key":"K"})",
       sv::ConnectProgress{1, 2, Waiting::Customer, "", "K"}},
      {R"(["connect_progress",1,2,"device","PC","K"])",
       sv::ConnectProgress{1, 2, Waiting::Device, "PC", "K"}},
      {with_ice(R"({"t":"connect_accepted","request":1,"leg":2,"ice":)"),
       sv::ConnectAccepted{1, 2, kIce, ""}},
      {R"({"t":"connect_refused","request":1,"reason":"offline"})",
       sv::ConnectRefused{1, "offline"}},
      {R"({"t":"peer","leg":3,"data":null})", sv::Peer{3, Value::null_value()}},
      {R"({"t":"end","leg":3,"reason":"disabled"})", sv::End{3, "disabled"}},
      {R"({"t":"error","code":"c"})", sv::Error{"c", ""}},
      {R"({"t":"Welcome"})", wire::Unknown{}},
      {R"({"t":"connect","request":1})", wire::Unknown{}},
  };
  for (const auto& c : reads) {
    auto got = deserialize_server_to_viewer(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // device_key is required, unlike device_name. In the array form it comes last, so five elements
  // are one too few; a default only helps there when nothing required follows. The others lack a
  // required field or have a negative request number.
  const std::string refused[] = {
      R"({"t":"connect_progress","request":1,"leg":2,"waiting":"customer","device_name":"PC"})",
      R"(["connect_progress",1,2,"device","PC"])",
      with_ice(R"({"t":"welcome","user":{"name":"Ana"},"ice":)"),
      R"({"t":"welcome","user":{"name":"Ana","org":"O"}})",
      R"({"t":"error","message":"m"})",
      R"({"t":"connect_accepted","request":1,"leg":2})",
      R"({"t":"connect_refused","request":-1,"reason":"r"})",
      R"({"t":"end","leg":3})",
      R"({"t":"peer","leg":3})",
  };
  for (const auto& text : refused) EXPECT_FALSE(deserialize_server_to_viewer(text)) << text;
}

TEST(ServerToViewer, TagTable) {
  const char* tags[] = {
      "welcome", "connect_progress", "connect_accepted", "connect_refused", "peer", "end", "ice",
      "error"};
  for (std::size_t i = 0; i < std::size(tags); ++i) EXPECT_EQ(server_to_viewer_tag(tags[i]), i);
  // "challenge" is known in the device's table but not here: the two directions have separate tag
  // sets.
  for (const char* t : {"unknown", "Welcome", "challenge", "hello"})
    EXPECT_EQ(server_to_viewer_tag(t), std::variant_size_v<ServerToViewer> - 1) << t;
}

TEST(RequestNumber, BelowTwoToThe52) {
  // Collects each bit that was set in any of the results.
  std::uint64_t seen_high = 0;
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t r = request_number_from(os::random_u64());
    // The limit is 2^52, so each number also fits exactly into a double, which holds whole numbers
    // up to 2^53.
    EXPECT_LT(r, 4503599627370496ull);
    seen_high |= r;
  }
  // If all results were below 2^50, their combined bits would be too. With 2000 random draws,
  // missing both upper bits each time is practically impossible.
  EXPECT_GT(seen_high, 1ull << 50);  // the top bits are used, not just the low ones
}

// --- peer messages -------------------------------------------------------------------------

Value parse(std::string_view text) {
  // value() throws on text that is not JSON, so the callers may pass only valid JSON. What they
  // test is how the parsed value is understood.
  return json::parse(text).value();
}

// The order of the fields does not matter, and extra ones are skipped, as in the answer below.
TEST(PeerMsg, ReadsKnownVariants) {
  struct Case {
    const char* json;
    PeerMsg want;
  } cases[] = {
      {R"({"t":"offer","sdp":"v=0"})", peer::Offer{"v=0"}},
      {R"({"sdp":"v=0","extra":[1,{}],"t":"answer","signature":"S"})", peer::Answer{"v=0", "S"}},
      {R"({"t":"candidate","candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host"})",
       peer::Candidate{"candidate:1 1 udp 1 1.2.3.4 5 typ host"}},
      {R"({"t":"refused","message":"este equipo no tiene red"})",
       peer::Refused{"este equipo no tiene red"}},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_msg_from_value(parse(c.json)), c.want) << c.json;
}

// Reading a peer message has no error result: what does not fit exactly becomes wire::Unknown, so
// callers need to handle that one case only. The rules are tighter than for the outer messages in
// one respect, as the array form ["offer","v=0"] is not accepted. Missing, mistyped or repeated
// fields end the same way.
TEST(PeerMsg, EverythingElseIsUnknown) {
  for (const char* text :
       {R"({"t":"offer"})", R"({"t":"offer","sdp":5})", R"({"t":"offer","sdp":null})",
        R"({"t":"answer","sdp":"v=0"})", R"({"t":"Offer","sdp":"v=0"})",
        R"({"t":"unknown","sdp":"v=0"})", R"({"sdp":"v=0"})", R"("offer")", "5", "null", "true",
        R"(["offer","v=0"])", R"({"t":5,"sdp":"v=0"})", R"({"t":"offer","t":"offer","sdp":"v"})",
        R"({"t":"offer","sdp":"a","sdp":"b"})", R"({"t":"refused","message":["x"]})"})
    EXPECT_EQ(peer_msg_from_value(parse(text)), PeerMsg(wire::Unknown{})) << text;
}

TEST(PeerMsg, WrittenWithKeysInByteOrder) {
  // peer_msg_to_value gives a value, not text. Wrapping it in a real Peer message shows the bytes
  // that would be sent, with the keys of data sorted.
  auto text_in_peer = [](const PeerMsg& m) {
    return serialize_device_to_server(device_to_server::Peer{1, peer_msg_to_value(m)});
  };
  EXPECT_EQ(text_in_peer(peer::Answer{"v=0", "S"}),
            R"({"t":"peer","leg":1,"data":{"sdp":"v=0","signature":"S","t":"answer"}})");
  EXPECT_EQ(text_in_peer(peer::Refused{"este equipo no tiene red"}),
            R"({"t":"peer","leg":1,"data":{"message":"este equipo no tiene red","t":"refused"}})");
  // Even an unknown message is written as an object with a tag, and the other side reads that back
  // as unknown.
  EXPECT_EQ(text_in_peer(wire::Unknown{}), R"({"t":"peer","leg":1,"data":{"t":"unknown"}})");
  // The viewer's Peer sorts its data in the same way, so both senders produce the same text for
  // the same peer message.
  EXPECT_EQ(serialize_viewer_to_server(
                viewer_to_server::Peer{2, peer_msg_to_value(peer::Candidate{"c"})}),
            R"({"t":"peer","leg":2,"data":{"candidate":"c","t":"candidate"}})");
  // What one side writes, the other reads back through its own "peer".
  for (const PeerMsg& m : {PeerMsg(peer::Offer{"o"}), PeerMsg(peer::Answer{"a", "s"}),
                           PeerMsg(peer::Candidate{"c"}), PeerMsg(peer::Refused{"r"})}) {
    // Takes a copy of the data member: the parsed value is a temporary that ends with this
    // statement, so a reference into it would be left dangling.
    Value data = *parse(text_in_peer(m)).find("data");
    // Follows the path of a relayed message: the device's text is parsed, its data is put into the
    // server's own peer message for the viewer, and that text is read again.
    auto relayed =
        deserialize_server_to_viewer(serialize_server_to_viewer(server_to_viewer::Peer{1, data}));
    // std::get below needs a message that was read. It would throw if the result were not a Peer.
    ASSERT_TRUE(relayed);
    EXPECT_EQ(peer_msg_from_value(std::get<server_to_viewer::Peer>(*relayed).data), m);
  }
}

}  // namespace
}  // namespace tarvix::proto
