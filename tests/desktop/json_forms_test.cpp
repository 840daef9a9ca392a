/*
 * Pins the exact JSON of the messages on the pipe and of the state files, in both directions.
 * Values are written and compared with a literal text, which is then read back and written again;
 * further tests feed in texts with missing, unknown, repeated or badly typed members. A variant is
 * written as an object with one member named after it, or as a bare string when it has no members.
 * The last test takes a state through the disk, with saves interrupted halfway.
 */
#include "desktop/json_forms.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/log.hpp"
#include "tests/support/child.hpp"

namespace tarvix::desktop {
namespace {

namespace he = core::host::host_event;
namespace hc = core::host::host_command;
using core::host::Guest;
using core::host::HostCommand;
using core::host::HostEvent;

// Every written form reads back to a value that writes the same text again.
template <class T>
void expect_round_trip(const T& value, const std::string& text, bool pretty = false) {
  // The layout matters for writing alone: the same from_json reads both the pretty and the compact
  // text. The ASSERT below leaves this helper before an empty result is used, but the calling test
  // goes on with its next value.
  EXPECT_EQ(pretty ? to_pretty_json(value) : to_compact_json(value), text);
  auto back = from_json<T>(text);
  ASSERT_TRUE(back.has_value()) << text;
  EXPECT_EQ(pretty ? to_pretty_json(*back) : to_compact_json(*back), text);
}

// Chosen to show mistakes: ñ must pass through as it is, the line break and the quotes must be
// escaped, and the two flags differ, so swapping them would change the text.
Guest ana() {
  return Guest{7, 42, "Ana Peña", "Soporte\n\"Sur\"", 123456789, true, false};
}

TEST(JsonForms, PipeLinesAreWrittenAndReadExactly) {
  // In a raw string \n and \" are two characters each, exactly as they stand in the JSON.
  const std::string ana_json =
      R"({"leg":7,"uid":42,"name":"Ana Peña","org":"Soporte\n\"Sur\"","vdev":123456789,)"
      R"("recording":true,"sound":false})";
  const std::vector<std::pair<HostCommand, std::string>> commands = {
      {hc::Kick{7}, R"({"Kick":{"leg":7}})"},
      {hc::KickAll{}, R"("KickAll")"},
      {hc::Stop{}, R"("Stop")"},
      {hc::Answer{7, true}, R"({"Answer":{"leg":7,"accept":true}})"},
      {hc::CheckUpdate{"x64"}, R"({"CheckUpdate":{"arch":"x64"}})"},
      {hc::RolledBack{"0.1.14", "no arrancó"},
       R"({"RolledBack":{"version":"0.1.14","reason":"no arrancó"}})"},
  };
  for (const auto& [c, text] : commands) {
    expect_round_trip(c, text);
    EXPECT_EQ(serialize_host_command(c), text);
    ASSERT_TRUE(deserialize_host_command(text));
    // The index shows that the text came back as the same kind of command, besides writing the
    // same text again.
    EXPECT_EQ(deserialize_host_command(text)->index(), c.index()) << text;
  }
  // Updates holds its news as JSON text, which is set into the message as a value and not as a
  // quoted string. Members without a value are written as null in Enrolment and Update, whereas
  // Settings leaves them out.
  const std::vector<std::pair<HostEvent, std::string>> events = {
      {he::Guests{}, R"({"Guests":[]})"},
      {he::Guests{{ana()}}, R"({"Guests":[)" + ana_json + "]}"},
      {he::Updates{R"("Checking")"}, R"({"Updates":"Checking"})"},
      {he::Updates{to_compact_json(UpdateNews{update_news::Ready{"0.1.14"}})},
       R"({"Updates":{"Ready":{"version":"0.1.14"}}})"},
      {he::Updates{to_compact_json(UpdateNews{update_news::UpToDate{"0.1.13", "estable"}})},
       R"({"Updates":{"UpToDate":{"version":"0.1.13","channel":"estable"}}})"},
      {he::Updates{to_compact_json(UpdateNews{update_news::Downloading{"0.2"}})},
       R"({"Updates":{"Downloading":{"version":"0.2"}}})"},
      {he::Updates{to_compact_json(UpdateNews{update_news::Failed{"sin red"}})},
       R"({"Updates":{"Failed":{"why":"sin red"}}})"},
      {he::Enrolment{}, R"({"Enrolment":{"enrolled":null,"refused":null}})"},
      {he::Enrolment{core::Enrolment{5, "Acme", "", 1700000000}, "no"},
       R"({"Enrolment":{"enrolled":{"org_id":5,"org_name":"Acme","group":"","since":1700000000},)"
       R"("refused":"no"}})"},
      {he::Online{123456789, "0.2", "0.1", "https://x/y"},
       R"({"Online":{"id":123456789,"latest_version":"0.2","min_version":"0.1",)"
       R"("download_url":"https://x/y"}})"},
      {he::Offline{"refused", "Rechazado.", true},
       R"({"Offline":{"code":"refused","why":"Rechazado.","fatal":true}})"},
      {he::Prompt{ana(), 60}, R"({"Prompt":{"guest":)" + ana_json + R"(,"seconds":60}})"},
      {he::PromptClosed{9}, R"({"PromptClosed":{"leg":9}})"},
      {he::Update{"estable", std::nullopt, std::nullopt},
       R"({"Update":{"channel":"estable","manifest":null,"path":null}})"},
      {he::Update{"beta", "m.json", "/p"},
       R"({"Update":{"channel":"beta","manifest":"m.json","path":"/p"}})"},
  };
  for (const auto& [e, text] : events) {
    expect_round_trip(e, text);
    EXPECT_EQ(serialize_host_event(e), text);
    auto back = deserialize_host_event(text);
    ASSERT_TRUE(back) << text;
    // Events are compared as whole values, so a member that is lost on reading shows up here too.
    EXPECT_EQ(*back, e) << text;
  }
}

// One sample of every variant of each pipe message: a variant added without a sample fails
// here, and one whose table is wrong fails its text.
template <class M>
struct Sample {
  M msg;
  std::string json;
};

template <class M>
void expect_every_variant(const std::vector<Sample<M>>& samples) {
  // Sized from the variant type itself, so a new alternative adds a slot that stays false until a
  // sample of it is given.
  std::vector<bool> seen(std::variant_size_v<M>);
  for (const auto& s : samples) {
    seen[s.msg.index()] = true;
    EXPECT_EQ(to_compact_json(s.msg), s.json);
    auto back = from_json<M>(s.json);
    ASSERT_TRUE(back.has_value()) << s.json << ": " << back.error();
    EXPECT_EQ(back->index(), s.msg.index()) << s.json;
    EXPECT_EQ(to_compact_json(*back), s.json);
  }
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_TRUE(seen[i]) << "no sample of variant " << i;
}

TEST(JsonForms, EveryVariantOfEachPipeMessageHasItsForm) {
  // The largest 64-bit number. Reading it through a signed integer or a double would change it, so
  // it shows that leg is kept exactly.
  constexpr std::uint64_t top = 18446744073709551615u;
  // Its flags are the reverse of those in ana(), and its texts are empty, which must be written as
  // "" and not as null.
  const Guest nobody{top, 0, "", "", 0, false, true};
  const std::string nobody_json =
      R"({"leg":18446744073709551615,"uid":0,"name":"","org":"","vdev":0,"recording":false,)"
      R"("sound":true})";
  // 4294967295 is the largest value of 32 bits; the tests of failing texts try one more than that
  // for vdev.
  expect_every_variant<HostEvent>({
      {he::Online{4294967295u, "", "", ""},
       R"({"Online":{"id":4294967295,"latest_version":"","min_version":"","download_url":""}})"},
      {he::Offline{"c", "una\nlínea", false},
       R"({"Offline":{"code":"c","why":"una\nlínea","fatal":false}})"},
      {he::Prompt{nobody, 0}, R"({"Prompt":{"guest":)" + nobody_json + R"(,"seconds":0}})"},
      {he::PromptClosed{top}, R"({"PromptClosed":{"leg":18446744073709551615}})"},
      {he::Guests{{nobody, nobody}}, R"({"Guests":[)" + nobody_json + "," + nobody_json + "]}"},
      {he::Update{"x", std::nullopt, "/a"},
       R"({"Update":{"channel":"x","manifest":null,"path":"/a"}})"},
      // Held text that is not news travels as a failure carrying that text.
      {he::Updates{"no es noticia"}, R"({"Updates":{"Failed":{"why":"no es noticia"}}})"},
      {he::Enrolment{std::nullopt, "sin permiso"},
       R"({"Enrolment":{"enrolled":null,"refused":"sin permiso"}})"},
  });
  expect_every_variant<HostCommand>({
      {hc::Answer{top, false}, R"({"Answer":{"leg":18446744073709551615,"accept":false}})"},
      {hc::Kick{0}, R"({"Kick":{"leg":0}})"},
      {hc::KickAll{}, R"("KickAll")"},
      {hc::Stop{}, R"("Stop")"},
      {hc::CheckUpdate{""}, R"({"CheckUpdate":{"arch":""}})"},
      {hc::RolledBack{"", "\x01"}, R"({"RolledBack":{"version":"","reason":"\u0001"}})"},
  });
  // The news is checked on its own as well, since the events carry it as text made by the same
  // writer.
  expect_every_variant<UpdateNews>({
      {update_news::Checking{}, R"("Checking")"},
      {update_news::UpToDate{"", ""}, R"({"UpToDate":{"version":"","channel":""}})"},
      {update_news::Downloading{"ñ"}, R"({"Downloading":{"version":"ñ"}})"},
      {update_news::Ready{""}, R"({"Ready":{"version":""}})"},
      {update_news::Failed{"\"x\""}, R"({"Failed":{"why":"\"x\""}})"},
  });
  // A variant without members also reads from a one-member object holding null.
  EXPECT_EQ(from_json<HostCommand>(R"({"Stop":null})")->index(), HostCommand{hc::Stop{}}.index());
}

TEST(JsonForms, PipeLinesReadWithDefaultsAndSkippedKeys) {
  // The members come in the reverse of the written order, and the two absent flags read as false.
  auto g = from_json<Guest>(R"({"vdev":1,"org":"o","name":"n","uid":2,"leg":3})");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (Guest{3, 2, "n", "o", 1, false, false}));

  // An absent group reads as empty, an absent since as 0 and an absent refused as no value.
  auto e = from_json<HostEvent>(R"({"Enrolment":{"enrolled":{"org_id":1,"org_name":"A"}}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, HostEvent{(he::Enrolment{core::Enrolment{1, "A", "", 0}, std::nullopt})});

  auto u = from_json<HostEvent>(R"({"Update":{"channel":"c"}})");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, HostEvent{(he::Update{"c", std::nullopt, std::nullopt})});

  // Unknown members are skipped whatever they hold, even when repeated, and blanks and a line end
  // around the message do no harm. A repeated known member is refused, as the next test shows.
  auto k = deserialize_host_command(
      " {\"Kick\":{\"nuevo\":{\"a\":[1,2]},\"leg\":7,\"nuevo\":null}}  \r\n");
  ASSERT_TRUE(k);
  EXPECT_EQ(std::get<hc::Kick>(*k).leg, 7u);
}

TEST(JsonForms, PipeLinesThatDoNotReadFail) {
  // Answer needs its members, so its bare name does not do, and an object may name one variant and
  // have nothing after it. Numbers must be written as plain integers: 7.0 and 1e2 are refused
  // although their values are whole. A variant without members accepts null but not an object.
  const char* commands[] = {
      R"("Answer")",
      R"("Nada")",
      R"({"Kick":{"leg":7},"Stop":null})",
      R"({"Kick":{"leg":7}}x)",
      R"({"Kick":{"leg":7,"leg":8}})",
      R"({"Kick":{"leg":-1}})",
      R"({"Kick":{"leg":7.0}})",
      R"({"Kick":{"leg":1e2}})",
      R"({"Kick":{"leg":"7"}})",
      R"({"Kick":{}})",
      R"({"Answer":{"leg":7,"accept":null}})",
      R"({"CheckUpdate":{"arch":1}})",
      R"({"Stop":{"a":1}})",
      R"(["Stop"])",
      "",
  };
  for (const char* text : commands) EXPECT_FALSE(deserialize_host_command(text)) << text;

  // "Checking" is news and not an event by itself, and "Ready" lacks its version. vdev is required
  // and must fit 32 bits, so 4294967296 fails. org_id and org_name are required as well, and 0
  // does not pass for false.
  const char* events[] = {
      R"("Guests")",
      R"("Checking")",
      R"({"Guests":{}})",
      R"({"Updates":"Waiting"})",
      R"({"Updates":"Ready"})",
      R"({"Update":{"manifest":null}})",
      R"({"Prompt":{"guest":{"leg":1,"uid":1,"name":"n","org":"o"},"seconds":60}})",
      R"({"Prompt":{"guest":{"leg":1,"uid":1,"name":"n","org":"o","vdev":4294967296},"seconds":60}})",
      R"({"Prompt":{"guest":{"leg":1,"uid":1,"name":"n","org":"o","vdev":1},"seconds":60.0}})",
      R"({"Enrolment":{"enrolled":{"org_name":"A"},"refused":null}})",
      R"({"Enrolment":{"enrolled":{"org_id":1},"refused":null}})",
      R"({"Offline":{"code":"c","why":"w","fatal":0}})",
  };
  for (const char* text : events) EXPECT_FALSE(deserialize_host_event(text)) << text;

  // Nesting: 127 levels read, 128 do not.
  auto nested = [](int depth) {
    // The two objects count as levels, so a depth of 127 is made of them and 125 lists. The lists
    // sit under an unknown member, which shows that the limit also holds for values that are
    // skipped.
    return R"({"Kick":{"leg":7,"x":)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') +
           "}}";
  };
  EXPECT_TRUE(deserialize_host_command(nested(127)));
  EXPECT_FALSE(deserialize_host_command(nested(128)));
}

TEST(JsonForms, StateFilesAreWrittenAndReadExactly) {
  // A setting without a value is left out, so settings with none at all are written as {}.
  expect_round_trip(Settings{"en", "oscuro", std::nullopt},
                    "{\n  \"language\": \"en\",\n  \"look\": \"oscuro\"\n}", true);
  expect_round_trip(Settings{}, "{}", true);
  expect_round_trip(KnownList{}, "[]", true);
  expect_round_trip(KnownList{{123456789, "Oficina", 1700000000, true, false},
                              {987654321, "Casa", 5, false, true}},
                    "[\n  {\n    \"id\": 123456789,\n    \"name\": \"Oficina\",\n"
                    "    \"last\": 1700000000,\n    \"favourite\": true,\n"
                    "    \"renamed\": false\n  },\n  {\n    \"id\": 987654321,\n"
                    "    \"name\": \"Casa\",\n    \"last\": 5,\n    \"favourite\": false,\n"
                    "    \"renamed\": true\n  }\n]",
                    true);
  // Failures keeps its list inside an object, so even an empty one is written with its "list"
  // member, unlike KnownList, which is a bare list.
  expect_round_trip(Failures{}, "{\n  \"list\": []\n}", true);
  expect_round_trip(Failures{{{"0.1.14", "se cayó", 9, true}}},
                    "{\n  \"list\": [\n    {\n      \"version\": \"0.1.14\",\n"
                    "      \"reason\": \"se cayó\",\n      \"at\": 9,\n      \"told\": true\n"
                    "    }\n  ]\n}",
                    true);
  // Trial and NotPut are written in the compact form, without line breaks.
  expect_round_trip(Trial{"0.1.13", "0.1.14", 1700000000},
                    R"({"from":"0.1.13","to":"0.1.14","at":1700000000})");
  expect_round_trip(NotPut{"0.1.14", "No se pudo copiar.", 3},
                    R"({"version":"0.1.14","why":"No se pudo copiar.","at":3})");

  core::host::ReturnEntry a{1, {}, proto::AcceptedBy::customer(), 10};
  // Marks the first and the last byte, so a key that is reversed, shifted or cut would show. 255
  // is also the largest value a byte can have.
  a.resume_key[0] = 255;
  a.resume_key[31] = 7;
  core::host::ReturnEntry b{2, {}, proto::AcceptedBy::permission(), 11};
  core::host::ReturnEntry c{3, {}, proto::AcceptedBy::technician(0), 12};
  core::host::ReturnEntry d{4, {}, proto::AcceptedBy::technician(40), 13};
  // Builds the text of a 32-byte key: the first number, 30 zeros for k from 1 to 30, and the last
  // number.
  auto key = [](std::string first, std::string last) {
    std::string s = "[" + first;
    for (int k = 1; k < 31; ++k) s += ",0";
    return s + "," + last + "]";
  };
  // An entry is a list of uid, key, who accepted and time, without names. Who accepted is folded
  // into one number: the customer is 0, permission is 1 and a technician is their number plus 2,
  // so technician 0 becomes 2 and technician 40 becomes 42.
  const std::string list = "[[1," + key("255", "7") + ",0,10],[2," + key("0", "0") + ",1,11],[3," +
                           key("0", "0") + ",2,12],[4," + key("0", "0") + ",42,13]]";
  expect_round_trip(ReturnList{a, b, c, d}, list);
  EXPECT_EQ(*from_json<ReturnList>(list), (ReturnList{a, b, c, d}));
}

TEST(JsonForms, StateFilesReadWithDefaultsOrFailWhole) {
  // In Settings null and an absent member mean the same, no value, and unknown members are
  // skipped.
  EXPECT_EQ(*from_json<Settings>(R"({"language":"es"})"), (Settings{"es", {}, {}}));
  EXPECT_EQ(*from_json<Settings>(R"({"language":null,"look":"claro","x":[1]})"),
            (Settings{{}, "claro", {}}));
  // favourite and renamed may be missing and then read as false; id, name and last may not.
  EXPECT_EQ(*from_json<KnownList>(R"([{"id":1,"name":"n","last":2}])"),
            (KnownList{{1, "n", 2, false, false}}));

  // In turn: no last, an object where a list is expected, id given twice, and an id one above the
  // 32-bit range. One bad entry fails the whole list.
  const char* known[] = {
      R"([{"id":1,"name":"n"}])",
      R"({"id":1,"name":"n","last":2})",
      R"([{"id":1,"id":1,"name":"n","last":2}])",
      R"([{"id":4294967296,"name":"n","last":2}])",
  };
  for (const char* text : known) EXPECT_FALSE(from_json<KnownList>(text)) << text;
  EXPECT_FALSE(from_json<Settings>(R"({"look":1})"));
  EXPECT_FALSE(from_json<Settings>(R"({"look":"a","look":"b"})"));
  // told has no default, unlike the flags of a known computer, and the list itself is required
  // even when there would be nothing in it.
  EXPECT_FALSE(from_json<Failures>(R"({"list":[{"version":"v","reason":"r","at":1}]})"));
  EXPECT_FALSE(from_json<Failures>(R"({})"));
  EXPECT_FALSE(from_json<Trial>(R"({"from":"a","to":"b"})"));
  // A time cannot be negative.
  EXPECT_FALSE(from_json<NotPut>(R"({"version":"a","why":"b","at":-3})"));

  // A 31-byte key drops only its entry; five values or a byte out of range empty the list.
  std::string k31 = "[0";
  for (int k = 1; k < 31; ++k) k31 += ",0";
  k31 += "]";
  // Takes off the closing bracket and adds one more number, which makes 32.
  const std::string k32 = k31.substr(0, k31.size() - 1) + ",0]";
  // The middle entry has the short key. The other two are kept in their order, and the 5 in the
  // last one unfolds to technician 5 - 2 = 3.
  auto kept =
      from_json<ReturnList>("[[1," + k32 + ",0,1],[2," + k31 + ",0,1],[3," + k32 + ",5,1]]");
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0].uid, 1u);
  EXPECT_EQ((*kept)[1].uid, 3u);
  EXPECT_EQ((*kept)[1].accepted_by, proto::AcceptedBy::technician(3));
  EXPECT_FALSE(from_json<ReturnList>("[[1," + k32 + ",0,1,9]]"));
  // Cuts the final "0]" and puts 256 in its place: still 32 numbers, but the last one does not fit
  // a byte.
  EXPECT_FALSE(from_json<ReturnList>("[[1," + k32.substr(0, k32.size() - 2) + "256],0,1]]"));
}

TEST(JsonForms, ATechnicianNumberThatCannotBeFoldedIsLeftOut) {
  // Folding adds 2, so the largest 64-bit number would wrap round to 1 and come back as
  // permission. The entry below it is the limit that still fits: two less than the largest, which
  // folds to exactly the largest.
  core::host::ReturnEntry big{1, {}, proto::AcceptedBy::technician(~0ull), 1};
  core::host::ReturnEntry fine{2, {}, proto::AcceptedBy::technician(~0ull - 2), 1};
  // Looks at what comes back after writing and reading, so it does not settle which of the two
  // drops the entry.
  auto back = from_json<ReturnList>(to_compact_json(ReturnList{big, fine}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ReturnList{fine});
}

TEST(JsonForms, StateFilesAreReplacedWholeThroughATemporaryFile) {
  ::tarvix::testing::TempDir dir;
  const auto path = dir.path() / "actualizando.json";
  // A file that does not exist gives no value, the same answer as the broken file at the end of
  // this test.
  EXPECT_FALSE(load_state_file<Trial>(path));
  const Trial first{"0.1", "0.2", 1};
  ASSERT_TRUE(save_state_file(path, to_compact_json(first)));
  // A writer that died before its rename leaves only the temporary file behind.
  std::ofstream(core::tmp_path_for(path)) << "{\"from\":";
  // The half-written temporary file is not taken for the state: the last complete save still
  // counts.
  EXPECT_EQ(load_state_file<Trial>(path), first);
  const Trial second{"0.2", "0.3", 2};
  // The leftover temporary file must not stop the next save either.
  ASSERT_TRUE(save_state_file(path, to_compact_json(second)));
  EXPECT_EQ(load_state_file<Trial>(path), second);
  // Now the state file itself is cut short. It must read as no value and not as a Trial with some
  // of its members filled in.
  std::ofstream(path, std::ios::trunc) << "{\"from\":";
  EXPECT_FALSE(load_state_file<Trial>(path));
}

}  // namespace
}  // namespace tarvix::desktop
