// The injector's own rules over a fake system: records, key maps, the held-input note and the
// release at start.
#include <gtest/gtest.h>

#include <cstdlib>

#include "capture/injector.hpp"
#include "core/log.hpp"
#include "os/named.hpp"
#include "tests/capture/fakes.hpp"
#include "tests/support/child.hpp"

namespace tarvix::capture {
namespace {

using os::InputRecord;

core::Monitor monitor(int x, int y, unsigned w, unsigned h) {
  core::Monitor m;
  m.name = "DISPLAY2";
  m.x = x, m.y = y, m.width = w, m.height = h;
  return m;
}

MouseMove move(float x, float y) {
  MouseMove m;
  m.x = x, m.y = y;
  return m;
}
MouseButton button(std::uint8_t b, bool down) {
  MouseButton m;
  m.button = b, m.down = down;
  return m;
}
Key key(std::uint16_t vk, bool down) {
  Key k;
  k.vk = vk, k.down = down;
  return k;
}
Wheel wheel(float dx, float dy) {
  Wheel w;
  w.dx = dx, w.dy = dy;
  return w;
}
Text text(std::string t) {
  Text m;
  m.text = std::move(t);
  return m;
}

// A key record as text: "+0141" pressed by scan code 0x141, "-v2F" released by virtual key,
// "+u0041" a Unicode unit; "e" marks the extended flag.
std::string show(const InputRecord& r) {
  const auto& k = r.ki;
  std::string s = (k.flags & os::kKeyUp) ? "-" : "+";
  if (k.flags & os::kKeyUnicode) return s + fmt::format("u{:04X}", k.scan);
  if (k.flags & os::kKeyScanCode)
    s += fmt::format("{:04X}", k.scan);
  else
    s += fmt::format("v{:02X}", k.vk);
  if (k.flags & os::kKeyExtended) s += "e";
  return s;
}
std::vector<std::string> show(const std::vector<InputRecord>& rs) {
  std::vector<std::string> out;
  for (auto& r : rs) out.push_back(show(r));
  return out;
}

class Injector : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ProgramData", dir_.path().c_str(), 1);
    ASSERT_TRUE(core::open_log_file(dir_ / "registro.log"));
    input_->metrics = {{os::Metric::ScreenWidth, 1920},  {os::Metric::ScreenHeight, 1080},
                       {os::Metric::VirtualLeft, 0},     {os::Metric::VirtualTop, 0},
                       {os::Metric::VirtualWidth, 3840}, {os::Metric::VirtualHeight, 1080}};
  }
  void TearDown() override { os::SharedMemory::remove(kHeldInputNoteName); }

  std::unique_ptr<SystemInjector> make(bool with_note) {
    std::optional<HeldInputNote> note;
    if (with_note) {
      auto m = os::SharedMemory::create(kHeldInputNoteName, kHeldInputNoteSize);
      EXPECT_TRUE(m.has_value());
      note = open_held_input_note();
    }
    auto owned = std::make_unique<fakes::FakeInput>();
    input_ = owned.get();
    SetUp();
    return std::make_unique<SystemInjector>(
        InputBackends{std::move(owned), std::make_unique<fakes::FakePointer>(), desktops_},
        std::move(note));
  }
  std::string log() { return testing::read_file(dir_ / "registro.log"); }

  testing::TempDir dir_;
  fakes::FakeInput own_;
  fakes::FakeInput* input_ = &own_;
  std::shared_ptr<fakes::FakeDesktops> desktops_ = std::make_shared<fakes::FakeDesktops>();
};

TEST_F(Injector, MouseMovesAcrossTheVirtualScreen) {
  struct Case {
    float x, y;
    std::optional<core::Monitor> m;
    std::int32_t ax, ay;
  };
  const auto second = monitor(1920, 0, 1920, 1080);
  for (Case c : {Case{0, 0, second, 32776, 0}, Case{1, 1, second, 65535, 65535},
                 Case{1.7f, -0.2f, second, 65535, 0}, Case{0, 0, std::nullopt, 0, 0},
                 Case{1, 0.5f, std::nullopt, 32759, 32768},
                 Case{std::numeric_limits<float>::quiet_NaN(), 0, second, 0, 0}}) {
    input_->sent.clear();
    ASSERT_TRUE(send_input_event(*input_, move(c.x, c.y), c.m));
    ASSERT_EQ(input_->sent.size(), 1u);
    const auto& mi = input_->sent[0][0].mi;
    EXPECT_EQ(mi.dx, c.ax) << c.x << "," << c.y;
    EXPECT_EQ(mi.dy, c.ay) << c.x << "," << c.y;
    EXPECT_EQ(mi.flags, 0xC001u);
  }
}

TEST_F(Injector, ButtonsWheelAndKeyRecords) {
  struct Case {
    proto::ToHost message;
    std::vector<std::pair<std::uint32_t, std::int32_t>> mouse;  // flags, data per send
  };
  for (const Case& c : std::vector<Case>{
           {button(0, true), {{os::kMouseLeftDown, 0}}},
           {button(1, false), {{os::kMouseRightUp, 0}}},
           {button(2, true), {{os::kMouseMiddleDown, 0}}},
           {button(3, true), {{os::kMouseXDown, 1}}},
           {button(4, false), {{os::kMouseXUp, 2}}},
           {button(5, true), {}},
           {wheel(0, 1), {{os::kMouseWheel, 120}}},
           {wheel(0, -0.5f), {{os::kMouseWheel, -60}}},
           {wheel(2.5f, 1), {{os::kMouseWheel, 120}, {os::kMouseHWheel, 300}}},
           {wheel(0, 0), {}},
           {proto::to_host::Sas{}, {}},
       }) {
    input_->sent.clear();
    EXPECT_TRUE(send_input_event(*input_, c.message, std::nullopt));
    std::vector<std::pair<std::uint32_t, std::int32_t>> got;
    for (auto& call : input_->sent) {
      ASSERT_EQ(call.size(), 1u);  // each sent alone
      got.emplace_back(call[0].mi.flags, call[0].mi.mouse_data);
    }
    EXPECT_EQ(got, c.mouse);
  }
  // Keys by scan code, with the extended flag where the key needs it; by virtual key when
  // the layout has no scan code for it.
  auto one = [&](std::uint16_t vk, bool down) {
    input_->sent.clear();
    send_input_event(*input_, key(vk, down), std::nullopt);
    return show(input_->sent.at(0).at(0));
  };
  EXPECT_EQ(one(0x27, true), "+0127e");
  EXPECT_EQ(one(0xA0, false), "-01A0");
  EXPECT_EQ(one(0x2F, true), "+v2F");
  EXPECT_EQ(one(0xA3, true), "+01A3e");
}

TEST_F(Injector, TextGoesByTheKeysOfTheLayout) {
  auto typed = [&](const std::string& t) { return show(text_records(*input_, input_->layout, t)); };
  using V = std::vector<std::string>;
  EXPECT_EQ(typed("A"), (V{"+01A0", "+0141", "-0141", "-01A0"}));
  EXPECT_EQ(typed("a1 "), (V{"+0141", "-0141", "+0131", "-0131", "+0120", "-0120"}));
  // A dead key, then the second key.
  EXPECT_EQ(typed("é"), (V{"+01BA", "-01BA", "+0145", "-0145"}));
  // AltGr is left Control and left Alt around the key, released in reverse.
  EXPECT_EQ(typed("€"), (V{"+01A2", "+01A4", "+0145", "-0145", "-01A4", "-01A2"}));
  // What no key types goes as Unicode units, two for a character beyond the basic plane.
  EXPECT_EQ(typed("\n\U0001F600"), (V{"+u000A", "-u000A", "+uD83D", "-uD83D", "+uDE00", "-uDE00"}));
  EXPECT_TRUE(typed("").empty());
  // The map is built once per layout and thread.
  int calls = input_->to_unicode_calls;
  typed("ab");
  EXPECT_EQ(input_->to_unicode_calls, calls);
  input_->layout = 8;
  typed("ab");
  EXPECT_GT(input_->to_unicode_calls, calls);
  KeyMap map = build_key_map(*input_, 8);
  EXPECT_EQ(map.units.at(u'á'), (std::vector<KeyStroke>{{0xBA, 0}, {0x41, 0}}));
  EXPECT_EQ(map.units.at(u'@'), (std::vector<KeyStroke>{{0x32, 2}}));
  // The accent alone is the dead key followed by a space.
  EXPECT_EQ(map.units.at(u'´'), (std::vector<KeyStroke>{{0xBA, 0}, {0x20, 0}}));
}

TEST_F(Injector, HeldInputNoteFollowsAcceptedKeysAndButtons) {
  auto inj = make(true);
  const auto& note = *inj->note();
  inj->inject(key(0x41, true), std::nullopt);
  EXPECT_TRUE(note.bit(0x41));
  inj->inject(button(0, true), std::nullopt);
  EXPECT_TRUE(note.bit(256));
  // A button that does not exist sends nothing but is noted while it is held.
  inj->inject(button(5, true), std::nullopt);
  EXPECT_TRUE(note.bit(261));
  inj->inject(key(0x41, false), std::nullopt);
  inj->inject(button(0, false), std::nullopt);
  inj->inject(button(5, false), std::nullopt);
  EXPECT_TRUE(note.held().empty());
  // Typing presses and releases within one call and leaves the note alone.
  inj->inject(text("Aé"), std::nullopt);
  EXPECT_TRUE(note.held().empty());

  // Virtual keys 256 and above (a peer may send any 16-bit code) leave the button bits alone.
  for (std::uint16_t vk : {256, 257, 263, 300, 65535}) inj->inject(key(vk, true), std::nullopt);
  EXPECT_TRUE(note.held().empty());
  inj->inject(button(1, true), std::nullopt);
  inj->inject(key(257, false), std::nullopt);
  EXPECT_TRUE(note.bit(257));

  // Refused input: one retry after a desktop switch, one warning per run of refusals, the
  // note unchanged.
  input_->accept = false;
  input_->sent.clear();
  inj->inject(key(0x42, true), std::nullopt);
  inj->inject(key(0x43, true), std::nullopt);
  EXPECT_EQ(input_->sent.size(), 4u);
  EXPECT_FALSE(note.bit(0x42));
  input_->accept = true;
  inj->inject(key(0x42, false), std::nullopt);
  input_->accept = false;
  inj->inject(key(0x42, true), std::nullopt);
  std::string text = log();
  const std::string warning =
      "Windows no acepta la entrada: lo que está en pantalla tiene más permisos que Tarvix";
  auto first = text.find(warning);
  ASSERT_NE(first, std::string::npos);
  auto second = text.find(warning, first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(text.find(warning, second + 1), std::string::npos);
}

TEST_F(Injector, ReleasesWhatAnEarlierRunLeftHeld) {
  // No note: nothing to release.
  release_left_input(*input_, *desktops_);
  EXPECT_TRUE(input_->sent.empty());

  auto memory = os::SharedMemory::create(kHeldInputNoteName, kHeldInputNoteSize);
  ASSERT_TRUE(memory.has_value());
  memory->data()[0xA0 / 8] |= 1 << (0xA0 % 8);  // left Shift
  memory->data()[32] |= 1;                      // left button
  release_left_input(*input_, *desktops_);
  ASSERT_EQ(input_->sent.size(), 2u);
  EXPECT_EQ(show(input_->sent[0][0]), "-01A0");
  EXPECT_EQ(input_->sent[1][0].mi.flags, os::kMouseLeftUp);
  for (std::size_t i = 0; i < kHeldInputNoteSize; ++i) EXPECT_EQ(memory->data()[i], 0);
  std::string text = log();
  EXPECT_NE(text.find("entrada: se suelta lo que quedó pulsado (160)\n"), std::string::npos);
  EXPECT_NE(text.find("entrada: se suelta lo que quedó pulsado (256)\n"), std::string::npos);

  input_->accept = false;
  memory->data()[1] = 1;  // key 8
  release_left_input(*input_, *desktops_);
  EXPECT_NE(log().find("entrada: se suelta lo que quedó pulsado (8): Windows no lo acepta"),
            std::string::npos);
}

TEST_F(Injector, DesktopChangeIsFollowedOnce) {
  auto inj = make(false);
  int before = desktops_->opened;
  inj->inject(key(0x41, true), std::nullopt);
  EXPECT_EQ(desktops_->opened, before);
  inj->desktop_changed();
  desktops_->open_error = "sin acceso";
  inj->inject(key(0x41, false), std::nullopt);
  EXPECT_NE(log().find("entrada: no se puede abrir el escritorio que está en pantalla: sin acceso"),
            std::string::npos);
  inj->inject(key(0x41, false), std::nullopt);
  EXPECT_EQ(log().find("sin acceso", log().find("sin acceso") + 1), std::string::npos);
}

}  // namespace
}  // namespace tarvix::capture
