// Every control message's exact JSON both ways, the reading rules, defaults and refusals,
// and the debug text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "proto/control.hpp"

namespace tarvix::proto {
namespace {

namespace h = to_host;
namespace v = to_viewer;

// Pairs one message with the exact JSON text it must produce and be read from. M is the whole
// variant type (ToHost or ToViewer) rather than one message struct, so a single array can hold
// every kind of message and a test can ask msg.index() which kind an entry is. The text is
// compared as a string, so key order and number formatting are part of the expectation.
template <class M>
struct Sample {
  M msg;
  std::string json;
};

// The test that walks this table fails unless each ToHost alternative appears at least once, so a
// new message type needs a row here. Message fields are filled by position, which ties the rows to
// the field order of the structs. Whole floats lose their fraction (3.0f is written as 3), and
// 64-bit values are written as plain integers up to 18446744073709551615. An unset Video option
// leaves its key out, while an option set to false is written. Empty text and zero stay in the
// output, as file_result's message and feedback's rtt_ms show.
const Sample<ToHost> host_samples[] = {
    {h::Hello{1, "0.1.14"}, R"({"t":"hello","proto":1,"app_version":"0.1.14"})"},
    {h::Ping{7, 18446744073709551615u}, R"({"t":"ping","id":7,"viewer_us":18446744073709551615})"},
    {h::MouseMove{0.5f, 0.25f}, R"({"t":"mouse_move","x":0.5,"y":0.25})"},
    {h::MouseButton{4, true}, R"({"t":"mouse_button","button":4,"down":true})"},
    {h::Wheel{-1.5f, 3.0f}, R"({"t":"wheel","dx":-1.5,"dy":3})"},
    {h::Key{65535, false}, R"({"t":"key","vk":65535,"down":false})"},
    {h::Text{"ñ\"\\\t\x01"}, R"({"t":"text","text":"ñ\"\\\t\u0001"})"},
    {h::Sas{}, R"({"t":"sas"})"},
    {h::Restart{}, R"({"t":"restart"})"},
    {h::KeyFrame{}, R"({"t":"key_frame"})"},
    {h::Monitor{2}, R"({"t":"monitor","index":2})"},
    {h::Video{30, true, 5000}, R"({"t":"video","fps":30,"i444":true,"max_kbps":5000})"},
    {h::Video{}, R"({"t":"video"})"},
    {h::Video{std::nullopt, false, std::nullopt}, R"({"t":"video","i444":false})"},
    {h::Feedback{12.5f, -1.0f, 30, 2, 812.25f, 0.0f},
     R"({"t":"feedback","wait_ms":12.5,"trip_ms":-1,"frames":30,"gaps":2,"kbps":812.25,"rtt_ms":0})"},
    {h::Clipboard{"line\nnext"}, R"({"t":"clipboard","text":"line\nnext"})"},
    {h::JoinAnswer{18446744073709551615u, true},
     R"({"t":"join_answer","join":18446744073709551615,"accept":true})"},
    {h::FileOffer{1, "a.txt", 10}, R"({"t":"file_offer","id":1,"name":"a.txt","size":10})"},
    {h::FileGet{2, "C:\\x"}, R"({"t":"file_get","id":2,"path":"C:\\x"})"},
    {h::DirList{3, ""}, R"({"t":"dir_list","request":3,"path":""})"},
    {h::FileCancel{4}, R"({"t":"file_cancel","id":4})"},
    {h::FileProgress{5, 262144}, R"({"t":"file_progress","id":5,"bytes":262144})"},
    {h::FileResult{6, true, ""}, R"({"t":"file_result","id":6,"ok":true,"message":""})"},
    {h::Strip{true}, R"({"t":"strip","on":true})"},
    {h::Recording{false}, R"({"t":"recording","on":false})"},
    {h::Sound{true}, R"({"t":"sound","on":true})"},
    {h::Bye{}, R"({"t":"bye"})"},
    {h::Unknown{}, R"({"t":"unknown"})"},
};

// Builds a Monitor whose y, size and turns are fixed at 0, 1920x1080 and 1, so the caller picks
// just what differs between screens. x is signed because a screen left of the primary has a
// negative position, as DISPLAY2 at -1920 does below.
Monitor monitor(std::string name, int x, bool primary) {
  return Monitor{std::move(name), x, 0, 1920, 1080, primary, 1};
}

// Fields here differ in what happens to an empty value, and the exact text pins each choice. Left
// out of the JSON are an unset platform, a false unlock_after_restart, an empty sound problem and
// an empty pointer name. Written even when empty are a missing parent, as null, an empty list, as
// [], and the empty message of file_result. A parent of "" is therefore not the same as no parent.
// Pixel bytes travel as padded base64: 128,128,128,255 becomes gICA/w==.
const Sample<ToViewer> viewer_samples[] = {
    {v::Hello{1, "0.1.14", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA-_", true, true, false,
              Platform::Windows, false},
     R"({"t":"hello","proto":1,"app_version":"0.1.14","resume":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA-_","installed":true,"files":true,"sound":false,"platform":"windows"})"},
    {v::Hello{1, "x", "r", false, false, true, std::nullopt, true},
     R"({"t":"hello","proto":1,"app_version":"x","resume":"r","installed":false,"files":false,"sound":true,"unlock_after_restart":true})"},
    {v::Sound{false, "no_output"}, R"({"t":"sound","on":false,"problem":"no_output"})"},
    {v::Sound{true, ""}, R"({"t":"sound","on":true})"},
    {v::Pong{7, 100, 200}, R"({"t":"pong","id":7,"viewer_us":100,"host_us":200})"},
    {v::Status{1920, 1080, 1280, 720, true, 2500, true, 30, 29.5f, 2400.5f, 12.25f, 3.5f, 1.25f,
               6.5f, 1, 33, "Default", "dxgi", 2},
     R"({"t":"status","width":1920,"height":1080,"sent_width":1280,"sent_height":720,"i444":true,"target_kbps":2500,"held_back":true,"target_fps":30,"fps":29.5,"kbps":2400.5,"cpu_percent":12.25,"capture_ms":3.5,"convert_ms":1.25,"encode_ms":6.5,"key_frames":1,"quantizer":33,"desktop":"Default","source":"dxgi","viewers":2})"},
    {v::Monitors{{monitor("DISPLAY1", 0, true), monitor("DISPLAY2", -1920, false)}, 1},
     R"({"t":"monitors","list":[{"name":"DISPLAY1","x":0,"y":0,"width":1920,"height":1080,"primary":true,"turns":1},{"name":"DISPLAY2","x":-1920,"y":0,"width":1920,"height":1080,"primary":false,"turns":1}],"current":1})"},
    {v::Pointer{0.5f, 0.75f, true, PointerBy::Other, "Ana"},
     R"({"t":"pointer","x":0.5,"y":0.75,"visible":true,"by":"other","name":"Ana"})"},
    {v::Pointer{0, 0, false, PointerBy::Local, ""},
     R"({"t":"pointer","x":0,"y":0,"visible":false,"by":"local"})"},
    {v::PointerShape{1, 1, 0, 0, wire::Bytes{128, 128, 128, 255}},
     R"({"t":"pointer_shape","width":1,"height":1,"hot_x":0,"hot_y":0,"rgba":"gICA/w=="})"},
    {v::Clipboard{"€"}, R"({"t":"clipboard","text":"€"})"},
    {v::JoinRequest{9, 42, "Luis", "Org", 0, 60},
     R"({"t":"join_request","join":9,"uid":42,"name":"Luis","org":"Org","vdev":0,"seconds":60})"},
    {v::JoinResolved{9}, R"({"t":"join_resolved","join":9})"},
    {v::Participants{{Participant{42, "Luis", "Org", 7, true, false, true}}},
     R"({"t":"participants","list":[{"uid":42,"name":"Luis","org":"Org","vdev":7,"you":true,"recording":false,"sound":true}]})"},
    {v::Participants{}, R"({"t":"participants","list":[]})"},
    {v::FileAccept{1, false, "busy"}, R"({"t":"file_accept","id":1,"ok":false,"message":"busy"})"},
    {v::FileStart{2, "", 0, false, "not_a_file"},
     R"({"t":"file_start","id":2,"name":"","size":0,"ok":false,"message":"not_a_file"})"},
    {v::FileProgress{3, 4}, R"({"t":"file_progress","id":3,"bytes":4})"},
    {v::FileResult{4, true, "", "C:\\Users\\a.txt"},
     R"({"t":"file_result","id":4,"ok":true,"message":"","path":"C:\\Users\\a.txt"})"},
    {v::FileCancel{5}, R"({"t":"file_cancel","id":5})"},
    {v::DirListing{6, "", std::nullopt, {DirEntry{"C:\\", "C:\\", true, 0}}, false, ""},
     R"({"t":"dir_listing","request":6,"path":"","parent":null,"entries":[{"name":"C:\\","path":"C:\\","dir":true,"size":0}],"more":false,"error":""})"},
    {v::DirListing{7, "C:\\", "", {}, true, "denied"},
     R"({"t":"dir_listing","request":7,"path":"C:\\","parent":"","entries":[],"more":true,"error":"denied"})"},
    {v::End{"cut_by_customer"}, R"({"t":"end","reason":"cut_by_customer"})"},
    {v::Restarting{"Ana"}, R"({"t":"restarting","by":"Ana"})"},
    {v::RestartRefused{"not_installed"}, R"({"t":"restart_refused","message":"not_installed"})"},
    {v::Unknown{}, R"({"t":"unknown"})"},
};

// Checks both directions from the same row: the message must write the exact text, and that text
// must read back equal to the message. Comparing with the fixed text as well as the round trip
// catches a renamed key, which a writer and reader changed together would otherwise hide.
TEST(ControlJson, EveryToHostVariantWritesAndReadsBack) {
  // One flag per variant alternative, all starting false. The size comes from the variant itself,
  // so adding an alternative adds a flag that stays false until a sample sets it.
  bool seen[std::variant_size_v<ToHost>] = {};
  for (const auto& s : host_samples) {
    seen[s.msg.index()] = true;
    EXPECT_EQ(to_json(s.msg), s.json);
    auto back = read_to_host(s.json);
    // Must be an ASSERT, because the next line dereferences the result. back.error() is evaluated
    // only when the assertion fails, which is the only time an error exists to read. A failure
    // here ends the test, so later samples are not tried.
    ASSERT_TRUE(back.has_value()) << s.json << ": " << back.error();
    EXPECT_EQ(*back, s.msg) << s.json;
  }
  // Fails when some alternative had no sample. It reports only that a flag was false, not which
  // index it belonged to.
  for (bool b : seen) EXPECT_TRUE(b);
}

// Does for messages to the viewer what the previous test does for those to the host, with its own
// reader and its own coverage flags.
TEST(ControlJson, EveryToViewerVariantWritesAndReadsBack) {
  bool seen[std::variant_size_v<ToViewer>] = {};
  for (const auto& s : viewer_samples) {
    seen[s.msg.index()] = true;
    EXPECT_EQ(to_json(s.msg), s.json);
    auto back = read_to_viewer(s.json);
    ASSERT_TRUE(back.has_value()) << s.json << ": " << back.error();
    EXPECT_EQ(*back, s.msg) << s.json;
  }
  for (bool b : seen) EXPECT_TRUE(b);
}

// Reading rules common to both message types, and those of ToHost's fields.
struct HostCase {
  // Being a plain C string, the text ends at its first zero byte, so a case holding an embedded
  // NUL cannot be expressed here.
  const char* json;
  std::optional<ToHost> expect;  // nothing: refused
};

// Refused and Unknown are different outcomes: an object with an unfamiliar tag reads successfully
// as Unknown, while a missing, repeated or non-string tag is refused. A message may also be an
// array, the tag first and then the fields by position. Feedback has six fields, the last with a
// default, so five values read with rtt_ms 0, while four or seven are refused. Repeating a known
// key is refused, but unknown keys may repeat. Integers out of range are refused, while the float
// 1e39 becomes infinity. Proto 99 is accepted, so the reader does not judge the version.
const HostCase host_cases[] = {
    // tag anywhere, case, catch-all
    {R"({"x":0.5,"y":1,"t":"mouse_move"})", h::MouseMove{0.5f, 1.0f}},
    {R"({"t":"Mouse_move","x":1,"y":1})", h::Unknown{}},
    {R"({"t":"unknown"})", h::Unknown{}},
    {R"({"t":"brand_new","a":{"b":[1]}})", h::Unknown{}},
    {R"(["brand_new",1])", std::nullopt},
    {R"(["brand_new"])", h::Unknown{}},
    {R"(["sas"])", h::Sas{}},
    {R"(["sas",1])", std::nullopt},
    {R"(["mouse_move",0.5,0.25])", h::MouseMove{0.5f, 0.25f}},
    {R"(["feedback",1,2,3,4,5])", h::Feedback{1, 2, 3, 4, 5, 0}},
    {R"(["feedback",1,2,3,4])", std::nullopt},
    {R"(["feedback",1,2,3,4,5,6,7])", std::nullopt},
    {R"([])", std::nullopt},
    {R"([1])", std::nullopt},
    {R"({})", std::nullopt},
    {R"({"x":1})", std::nullopt},
    {R"({"t":"sas","t":"sas"})", std::nullopt},
    {R"({"t":1})", std::nullopt},
    {R"({"t":null})", std::nullopt},
    {R"("sas")", std::nullopt},
    {R"(null)", std::nullopt},
    {R"(true)", std::nullopt},
    {R"(3)", std::nullopt},
    {"", std::nullopt},
    // extra keys, duplicates
    {R"({"t":"sas","a":{"b":1},"c":[1],"d":null})", h::Sas{}},
    {R"({"t":"restart","x":1})", h::Restart{}},
    {R"({"t":"key_frame","x":1})", h::KeyFrame{}},
    {R"({"t":"bye","x":1})", h::Bye{}},
    {R"({"t":"monitor","index":1,"z":1,"z":2})", h::Monitor{1}},
    {R"({"t":"monitor","index":1,"index":1})", std::nullopt},
    // surroundings
    {" \r\n\t{\"t\":\"sas\"}\n ", h::Sas{}},
    {R"({"t":"sas"}{"t":"sas"})", std::nullopt},
    {R"({"t":"sas"} x)", std::nullopt},
    // integer widths and kinds
    {R"({"t":"monitor","index":1.0})", std::nullopt},
    {R"({"t":"monitor","index":1e0})", std::nullopt},
    {R"({"t":"monitor","index":-1})", std::nullopt},
    {R"({"t":"monitor","index":4294967295})", h::Monitor{4294967295u}},
    {R"({"t":"monitor","index":4294967296})", std::nullopt},
    {R"({"t":"monitor","index":null})", std::nullopt},
    {R"({"t":"monitor","index":"1"})", std::nullopt},
    {R"({"t":"mouse_button","button":255,"down":true})", h::MouseButton{255, true}},
    {R"({"t":"mouse_button","button":256,"down":true})", std::nullopt},
    {R"({"t":"mouse_button","button":5,"down":false})", h::MouseButton{5, false}},
    {R"({"t":"mouse_button","button":1,"down":null})", std::nullopt},
    {R"({"t":"mouse_button","button":1,"down":0})", std::nullopt},
    {R"({"t":"mouse_button","button":1})", std::nullopt},
    {R"({"t":"key","vk":65535,"down":true})", h::Key{65535, true}},
    {R"({"t":"key","vk":65536,"down":true})", std::nullopt},
    {R"({"t":"ping","id":1.5,"viewer_us":1})", std::nullopt},
    {R"({"t":"ping","id":1})", std::nullopt},
    {R"({"t":"join_answer","join":18446744073709551615,"accept":false})",
     h::JoinAnswer{18446744073709551615u, false}},
    {R"({"t":"join_answer","join":18446744073709551616,"accept":false})", std::nullopt},
    // floats
    {R"({"t":"mouse_move","x":1,"y":0})", h::MouseMove{1.0f, 0.0f}},
    {R"({"t":"mouse_move","x":-2,"y":1e-1})", h::MouseMove{-2.0f, 0.1f}},
    {R"({"t":"mouse_move","x":null,"y":0})", std::nullopt},
    {R"({"t":"mouse_move","x":"1","y":0})", std::nullopt},
    {R"({"t":"mouse_move","y":0})", std::nullopt},
    {R"({"t":"wheel","dx":1e39,"dy":0})", h::Wheel{std::numeric_limits<float>::infinity(), 0}},
    // optional fields
    {R"({"t":"video"})", h::Video{}},
    {R"({"t":"video","fps":null,"i444":null,"max_kbps":null})", h::Video{}},
    {R"({"t":"video","i444":1})", std::nullopt},
    {R"({"t":"video","fps":-1})", std::nullopt},
    {R"({"t":"video","max_kbps":100000})", h::Video{std::nullopt, std::nullopt, 100000}},
    // defaults
    {R"({"t":"feedback","wait_ms":-1,"trip_ms":-1,"frames":0,"gaps":0,"kbps":0})",
     h::Feedback{-1, -1, 0, 0, 0, 0}},
    {R"({"t":"feedback","wait_ms":1,"trip_ms":1,"frames":0,"kbps":0,"rtt_ms":1})", std::nullopt},
    {R"({"t":"file_result","id":1,"ok":true})", h::FileResult{1, true, ""}},
    {R"({"t":"file_result","id":1,"ok":null})", std::nullopt},
    {R"({"t":"file_result","id":-1,"ok":true})", std::nullopt},
    {R"({"t":"file_result","id":4294967296,"ok":true})", std::nullopt},
    {R"({"t":"file_offer","id":1,"name":"a","size":1.5})", std::nullopt},
    {R"({"t":"file_offer","id":1,"name":"a"})", std::nullopt},
    {R"({"t":"text","text":null})", std::nullopt},
    {R"({"t":"clipboard","text":""})", h::Clipboard{""}},
    {R"({"t":"hello","proto":99,"app_version":"?"})", h::Hello{99, "?"}},
    {R"({"t":"hello","proto":1})", std::nullopt},
    // invalid text in the payload
    {"{\"t\":\"text\",\"text\":\"\xC3(\"}", std::nullopt},
    {"{\"t\":\"text\",\"text\":\"a\x01\"}", std::nullopt},
    {R"({"t":"text","text":"\ud83d\ude00"})", h::Text{"😀"}},
    {R"({"t":"text","text":"\ud83d"})", std::nullopt},
};

// Runs each row through read_to_host and compares either the refusal or the full message. Refusals
// are checked only for having no value, so the wording of the error may change without touching
// these cases.
TEST(ControlJson, ToHostReadingRules) {
  for (const auto& c : host_cases) {
    auto got = read_to_host(c.json);
    // A row without an expected message ends here. The continue is needed because the lines below
    // dereference both the expectation and the result.
    if (!c.expect) {
      EXPECT_FALSE(got.has_value()) << c.json;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error();
    EXPECT_EQ(*got, *c.expect) << c.json;
  }
}

// Builds the expected status for input that carries only some of the fields. Everything not set
// here keeps HostStatus's own defaults, so comparing the whole struct also proves that absent keys
// leave those defaults untouched.
HostStatus status_of(std::uint32_t width, std::uint32_t height, float fps = 0) {
  HostStatus s;
  s.width = width;
  s.height = height;
  s.fps = fps;
  return s;
}

// The counterpart of HostCase for messages to the viewer. An empty expect means the text must be
// refused.
struct ViewerCase {
  const char* json;
  std::optional<ToViewer> expect;
};

// The two enums treat strange names differently: an unknown platform refuses the whole message,
// whereas an unknown "by" reads as PointerBy::Unknown and a missing one as You. Either may also be
// written as an object with one key, such as {"ios":{}} or {"other":null}, but {"ios":1} is
// refused. Null is fine for platform and parent, yet refused for fields that merely have a
// default, such as "more". One bad list element refuses the whole message. Base64 must be strict:
// AAA lacks padding, and AB== leaves non-zero spare bits (B is 000001, of which the last four are
// unused).
const ViewerCase viewer_cases[] = {
    {R"({"t":"hello","proto":1,"app_version":"v","resume":"r","installed":true})",
     v::Hello{1, "v", "r", true, false, false, std::nullopt, false}},
    {R"({"t":"hello","proto":1,"app_version":"v","resume":"r"})", std::nullopt},
    {R"({"t":"hello","proto":1,"app_version":"v","resume":"r=+","installed":false,"platform":null})",
     v::Hello{1, "v", "r=+", false, false, false, std::nullopt, false}},
    {R"({"t":"hello","proto":1,"app_version":"v","resume":"r","installed":true,"platform":"linux"})",
     v::Hello{1, "v", "r", true, false, false, Platform::Linux, false}},
    {R"({"t":"hello","proto":1,"app_version":"v","resume":"r","installed":true,"platform":{"ios":{}}})",
     v::Hello{1, "v", "r", true, false, false, Platform::Ios, false}},
    {R"({"t":"hello","proto":1,"app_version":"v","resume":"r","installed":true,"platform":"Windows"})",
     std::nullopt},
    {R"({"t":"hello","proto":1,"app_version":"v","resume":"r","installed":true,"platform":"beos"})",
     std::nullopt},
    {R"({"t":"hello","proto":1,"app_version":"v","resume":"r","installed":true,"platform":{"ios":1}})",
     std::nullopt},
    {R"({"t":"sound","on":true})", v::Sound{true, ""}},
    {R"({"t":"sound","problem":"x"})", std::nullopt},
    {R"({"t":"pointer","x":0.5,"y":0.5,"visible":true})",
     v::Pointer{0.5f, 0.5f, true, PointerBy::You, ""}},
    {R"({"t":"pointer","x":0.5,"y":0.5,"visible":true,"by":"nobody"})",
     v::Pointer{0.5f, 0.5f, true, PointerBy::Unknown, ""}},
    {R"({"t":"pointer","x":0.5,"y":0.5,"visible":true,"by":{"other":null},"name":"A"})",
     v::Pointer{0.5f, 0.5f, true, PointerBy::Other, "A"}},
    {R"({"t":"pointer","x":0.5,"y":0.5,"visible":true,"by":1})", std::nullopt},
    {R"({"t":"pointer","x":0.5,"y":0.5,"visible":true,"by":null})", std::nullopt},
    {R"({"t":"pointer","x":null,"y":0.5,"visible":true})", std::nullopt},
    {R"({"t":"pointer_shape","width":0,"height":2,"hot_x":0,"hot_y":0,"rgba":""})",
     v::PointerShape{0, 2, 0, 0, wire::Bytes{}}},
    {R"({"t":"pointer_shape","width":1,"height":1,"hot_x":0,"hot_y":0,"rgba":"AAAA"})",
     v::PointerShape{1, 1, 0, 0, wire::Bytes{0, 0, 0}}},
    {R"({"t":"pointer_shape","width":1,"height":1,"hot_x":0,"hot_y":0,"rgba":"AAA"})",
     std::nullopt},
    {R"({"t":"pointer_shape","width":1,"height":1,"hot_x":0,"hot_y":0,"rgba":"AA\nAA"})",
     std::nullopt},
    {R"({"t":"pointer_shape","width":1,"height":1,"hot_x":0,"hot_y":0,"rgba":"AB=="})",
     std::nullopt},
    {R"({"t":"pointer_shape","width":65536,"height":1,"hot_x":0,"hot_y":0,"rgba":""})",
     std::nullopt},
    {R"({"t":"join_request","join":1,"uid":2,"name":"n","org":"o","seconds":5})",
     v::JoinRequest{1, 2, "n", "o", 0, 5}},
    {R"({"t":"join_request","join":1,"uid":2,"name":"n","org":"o","vdev":3})", std::nullopt},
    {R"({"t":"participants","list":[{"uid":1,"name":"a","org":"o"}]})",
     v::Participants{{Participant{1, "a", "o", 0, false, false, false}}}},
    {R"({"t":"participants","list":[{"uid":1,"name":"a"}]})", std::nullopt},
    {R"({"t":"participants","list":[{"uid":1,"name":"a","org":"o"},3]})", std::nullopt},
    {R"({"t":"participants","list":[]})", v::Participants{}},
    {R"({"t":"participants","list":{}})", std::nullopt},
    {R"({"t":"monitors","list":[{"name":"D","x":-1920,"y":0,"width":1,"height":1,"primary":false}],"current":0})",
     v::Monitors{{Monitor{"D", -1920, 0, 1, 1, false, 0}}, 0}},
    {R"({"t":"monitors","list":[{"name":"D","x":0,"y":0,"width":-1,"height":1,"primary":false}],"current":0})",
     std::nullopt},
    {R"({"t":"monitors","list":[{"name":"D","x":0,"y":0,"width":1,"height":1}],"current":0})",
     std::nullopt},
    {R"({"t":"monitors","list":[{"name":"D","x":2147483648,"y":0,"width":1,"height":1,"primary":true}],"current":0})",
     std::nullopt},
    {R"({"t":"file_start","id":1,"name":"a","size":2,"ok":true})",
     v::FileStart{1, "a", 2, true, ""}},
    {R"({"t":"file_start","id":1,"size":2,"ok":true})", std::nullopt},
    {R"({"t":"file_start","id":1,"name":"a","ok":true})", std::nullopt},
    {R"({"t":"file_start","id":1,"name":"a","size":2})", std::nullopt},
    {R"({"t":"file_result","id":1,"ok":false,"message":"incomplete"})",
     v::FileResult{1, false, "incomplete", ""}},
    {R"({"t":"file_accept","id":1,"ok":true})", v::FileAccept{1, true, ""}},
    {R"({"t":"dir_listing","request":1,"path":"p","entries":[]})",
     v::DirListing{1, "p", std::nullopt, {}, false, ""}},
    {R"({"t":"dir_listing","request":1,"path":"p","parent":null,"entries":[]})",
     v::DirListing{1, "p", std::nullopt, {}, false, ""}},
    {R"({"t":"dir_listing","request":1,"path":"p","parent":"","entries":[{"name":"a","path":"p\\a","dir":false}]})",
     v::DirListing{1, "p", "", {DirEntry{"a", "p\\a", false, 0}}, false, ""}},
    {R"({"t":"dir_listing","request":1,"path":"p","parent":""})", std::nullopt},
    {R"({"t":"dir_listing","request":1,"path":"p","entries":[{"name":"a","path":"a"}]})",
     std::nullopt},
    {R"({"t":"dir_listing","request":1,"path":"p","entries":[{"name":"a","path":"a","dir":true,"size":0.5}]})",
     std::nullopt},
    {R"({"t":"dir_listing","request":1,"path":"p","entries":[],"more":null})", std::nullopt},
    {R"({"t":"dir_listing","request":1,"path":"p","entries":[],"error":null})", std::nullopt},
    // status: only width and height are required; every present field is checked
    {R"({"t":"status","width":1,"height":2})", status_of(1, 2)},
    {R"({"height":2,"fps":30,"extra":{},"t":"status","width":1})", status_of(1, 2, 30.0f)},
    {R"({"t":"status","width":1})", std::nullopt},
    {R"({"t":"status","width":1,"height":2,"fps":null})", std::nullopt},
    {R"({"t":"status","width":1,"height":2,"quantizer":-1})", std::nullopt},
    {R"({"t":"status","width":1,"height":2,"desktop":5})", std::nullopt},
    {R"({"t":"status","width":1,"height":2,"held_back":"true"})", std::nullopt},
    {R"({"t":"end"})", std::nullopt},
    {R"({"t":"End","reason":"x"})", v::Unknown{}},
};

// Uses the same two branches as the host test: no expected message means only the refusal is
// checked, otherwise the complete message has to match, defaults included.
TEST(ControlJson, ToViewerReadingRules) {
  for (const auto& c : viewer_cases) {
    auto got = read_to_viewer(c.json);
    if (!c.expect) {
      EXPECT_FALSE(got.has_value()) << c.json;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error();
    EXPECT_EQ(*got, *c.expect) << c.json;
  }
}

// Fixes the exact error text for undecodable base64, which the rule tables leave unchecked. A
// single character carries only 6 bits, too few for one byte, so "A" can never be decoded.
// Changing the decoder's message breaks this test.
TEST(ControlJson, BadBytesCarryTheirOwnText) {
  auto got = read_to_viewer(
      R"({"t":"pointer_shape","width":1,"height":1,"hot_x":0,"hot_y":0,"rgba":"A"})");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "bytes mal escritos");
}

// JSON has no NaN or infinity, so the writer puts null in their place. Since the reader refuses
// null for a float field, such a message can be written but the receiving side rejects it as a
// whole. This also covers an infinity obtained by reading a number too large for a float, such as
// 1e39.
TEST(ControlJson, NonFiniteFloatsAreWrittenAsNullAndRefusedWhenRead) {
  const ToHost msg = h::MouseMove{std::nanf(""), std::numeric_limits<float>::infinity()};
  EXPECT_EQ(to_json(msg), R"({"t":"mouse_move","x":null,"y":null})");
  EXPECT_FALSE(read_to_host(to_json(msg)).has_value());
}

// The written digits must be enough to recover the very same float, including at the edges: 1e-45f
// is the smallest subnormal, 1.17549435e-38f the smallest normal value and 3.4028235e38f the
// largest finite one. The literal 16777217.0f is already rounded to 16777216 when stored, because
// a float has 24 significant bits.
TEST(ControlJson, FloatsReadBackToTheSameValue) {
  const float values[] = {0.1f,       1.0f / 3, -0.0f,       1e-45f,         3.4028235e38f,
                          1234.5678f, 0.999f,   16777217.0f, 1.17549435e-38f};
  for (float f : values) {
    const ToHost msg = h::Wheel{f, -f};
    auto back = read_to_host(to_json(msg));
    ASSERT_TRUE(back.has_value()) << to_json(msg);
    EXPECT_EQ(std::get<h::Wheel>(*back).dx, f) << to_json(msg);
    // Compares sign bits because == treats 0.0 and -0.0 as equal. For the -0.0f entry, dy goes out
    // as positive zero and has to come back without a sign bit; for the other values this checks
    // that the minus sign survives.
    EXPECT_EQ(std::signbit(std::get<h::Wheel>(*back).dy), std::signbit(-f)) << to_json(msg);
  }
}

// Writing and reading treat bad UTF-8 in opposite ways: the writer replaces it, while the reader
// refuses it. Replacement is what keeps one odd file name from making a whole directory listing
// unreadable for the receiver.
TEST(ControlJson, InvalidUtf8NeverBreaksWriting) {
  // Text from the system that is not valid UTF-8 is written with U+FFFD and reads back.
  const std::string broken =
      "a\xFF"
      "b\xC3";
  // The bad text holds a byte that UTF-8 never uses (FF) and a two-byte lead cut off at the end of
  // the string (C3). Its literal is split in two because b is a hex digit and would otherwise be
  // taken as part of the \xFF escape. DirListing puts the text in every string it has, nested
  // entry included, so the read below succeeds only if all of them were repaired.
  const ToViewer msgs[] = {
      v::Clipboard{broken}, v::End{broken},
      v::DirListing{1, broken, broken, {DirEntry{broken, broken, false, 1}}, false, broken}};
  for (const auto& msg : msgs) {
    const std::string json = to_json(msg);
    auto back = read_to_viewer(json);
    ASSERT_TRUE(back.has_value()) << json;
    // Each bad byte becomes one U+FFFD, encoded as EF BF BD, and the neighbouring letters stay.
    // The search is satisfied by a single occurrence. The result cannot be compared with the
    // original message, since the replaced bytes are gone.
    EXPECT_NE(json.find("a\xEF\xBF\xBD"
                        "b\xEF\xBF\xBD"),
              std::string::npos)
        << json;
  }
  // The same rule in the other direction, this time checking the text after reading, so the
  // replacement characters are shown to arrive as ordinary content.
  auto host = read_to_host(to_json(ToHost(h::Text{broken})));
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(std::get<h::Text>(*host).text,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

// Debug text follows different rules from the JSON. Messages without fields print just their name,
// optional values print as Some(...) or None instead of being dropped, and strings are quoted with
// quotes and newlines escaped. Floats use the short form here too, so 0.1f prints as 0.1 and -1
// has no fraction.
TEST(ControlJson, ToHostDebugText) {
  const std::pair<ToHost, std::string> cases[] = {
      {h::Hello{1, "0.1.14"}, R"(Hello { proto: 1, app_version: "0.1.14" })"},
      {h::Ping{3, 99}, "Ping { id: 3, viewer_us: 99 }"},
      {h::MouseMove{0.5f, 0.1f}, "MouseMove { x: 0.5, y: 0.1 }"},
      {h::MouseButton{2, true}, "MouseButton { button: 2, down: true }"},
      {h::Wheel{-1, 2.5f}, "Wheel { dx: -1, dy: 2.5 }"},
      {h::Key{13, false}, "Key { vk: 13, down: false }"},
      {h::Text{"a\"b\n"}, R"(Text { text: "a\"b\n" })"},
      {h::Sas{}, "Sas"},
      {h::Restart{}, "Restart"},
      {h::KeyFrame{}, "KeyFrame"},
      {h::Monitor{1}, "Monitor { index: 1 }"},
      {h::Video{30, std::nullopt, 800}, "Video { fps: Some(30), i444: None, max_kbps: Some(800) }"},
      {h::Video{std::nullopt, true, std::nullopt},
       "Video { fps: None, i444: Some(true), max_kbps: None }"},
      {h::Feedback{1, 2, 3, 4, 5, 6},
       "Feedback { wait_ms: 1, trip_ms: 2, frames: 3, gaps: 4, kbps: 5, rtt_ms: 6 }"},
      {h::Clipboard{"x"}, R"(Clipboard { text: "x" })"},
      {h::JoinAnswer{5, true}, "JoinAnswer { join: 5, accept: true }"},
      {h::FileOffer{1, "a", 2}, R"(FileOffer { id: 1, name: "a", size: 2 })"},
      {h::FileGet{1, "p"}, R"(FileGet { id: 1, path: "p" })"},
      {h::DirList{1, ""}, R"(DirList { request: 1, path: "" })"},
      {h::FileCancel{1}, "FileCancel { id: 1 }"},
      {h::FileProgress{1, 2}, "FileProgress { id: 1, bytes: 2 }"},
      {h::FileResult{1, false, "busy"}, R"(FileResult { id: 1, ok: false, message: "busy" })"},
      {h::Strip{true}, "Strip { on: true }"},
      {h::Recording{false}, "Recording { on: false }"},
      {h::Sound{true}, "Sound { on: true }"},
      {h::Bye{}, "Bye"},
      {h::Unknown{}, "Unknown"},
  };
  for (const auto& [msg, text] : cases) EXPECT_EQ(debug_text(msg), text);
}

// Covers what the host messages do not have: enums and nested records. An enum prints its bare
// name (Local, where the JSON has "local"), list elements carry their type name, and an empty
// pointer name is shown although the JSON leaves it out.
TEST(ControlJson, ToViewerDebugTextNamesRecords) {
  EXPECT_EQ(debug_text(ToViewer(v::Pointer{0.5f, 0, true, PointerBy::Local, ""})),
            R"(Pointer { x: 0.5, y: 0, visible: true, by: Local, name: "" })");
  EXPECT_EQ(
      debug_text(ToViewer(v::Monitors{{Monitor{"D1", 0, 0, 2, 3, true, 0}}, 0})),
      R"(Monitors { list: [Monitor { name: "D1", x: 0, y: 0, width: 2, height: 3, primary: true, turns: 0 }], current: 0 })");
}

// The order number is the last run of digits, wherever it stands: A1B007 gives 7, not 1, and
// DISPLAY2x gives 2. A name without digits gets 4294967295, the largest 32-bit value, so that it
// sorts last, and a number too big for 32 bits gets the same instead of wrapping round to a small
// one. Leading zeros do not count towards that limit.
TEST(MonitorOrder, ByLastNumberInTheName) {
  EXPECT_EQ(monitor_order_number("\\\\.\\DISPLAY10"), 10u);
  EXPECT_EQ(monitor_order_number("DISPLAY2x"), 2u);
  EXPECT_EQ(monitor_order_number("A1B007"), 7u);
  EXPECT_EQ(monitor_order_number("none"), 4294967295u);
  EXPECT_EQ(monitor_order_number("D4294967295"), 4294967295u);
  EXPECT_EQ(monitor_order_number("D4294967296"), 4294967295u);
  EXPECT_EQ(monitor_order_number("D0004294967294"), 4294967294u);
  std::vector<Monitor> list = {Monitor{"DISPLAY10"}, Monitor{"X"}, Monitor{"DISPLAY2"},
                               Monitor{"B2"}};
  // Sorting is by value, so 2 comes before 10, which plain text order would reverse. DISPLAY2 and
  // B2 share the number 2 and keep the order they had in the input; sorting ties by name would put
  // B2 first.
  order_monitors(list);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "DISPLAY2");
  EXPECT_EQ(list[1].name, "B2");
  EXPECT_EQ(list[2].name, "DISPLAY10");
  EXPECT_EQ(list[3].name, "X");
}

// The arguments are the viewer's send time, the host's time and the viewer's receive time, in
// microseconds. The offset is the host time minus the midpoint of the two viewer times, which
// assumes both legs take equally long: sent at 1000 and received at 1400 gives the midpoint 1200,
// so the offset is 50000 - 1200 = 48800.
TEST(PingClock, RoundTripAndOffset) {
  auto s = ping_sample(1000, 50000, 1400);
  EXPECT_EQ(s.round_trip_us, 400u);
  EXPECT_EQ(s.offset_us, 50000 - 1200);
  // With the receive time before the send time, the unsigned difference would wrap to a huge
  // number, so the round trip is held at 0. The midpoint is still taken between both times: (2000
  // + 1000) / 2 = 1500, hence an offset of -1500.
  s = ping_sample(2000, 0, 1000);  // clock went backwards
  EXPECT_EQ(s.round_trip_us, 0u);
  EXPECT_EQ(s.offset_us, -1500);
  // Adding the two times directly would overflow 64 bits, yet the midpoint must still come out as
  // UINT64_MAX. The true offset, -18446744073709551615, does not fit a signed 64-bit integer and
  // is clamped to the lowest value.
  s = ping_sample(UINT64_MAX, 0, UINT64_MAX);
  EXPECT_EQ(s.offset_us, std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace tarvix::proto
