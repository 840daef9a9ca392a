// The session window's rules that need no window: sizes, fitting, titles, texts, the
// clipboard both ways, held keys and their Mac mapping, the input table and recording names.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "desktop/ui/panel_pieces.hpp"
#include "desktop/ui/session/session_parts.hpp"
#include "desktop/ui/session/session_window.hpp"
#include "tests/support/child.hpp"
#include "tests/support/env_scope.hpp"

namespace tarvix::desktop::ui {
namespace {

namespace cv = core::viewer;
using namespace std::chrono_literals;
using Kind = gui::FrameEvent::Kind;

const TextTable kEs{Language::Spanish};
const TextTable kEn{Language::English};

// A window whose viewer session is a channel the test reads.
struct Window {
  SessionWindow s;
  core::Receiver<cv::ViewerEvent> events;
  Window() : events(open()) {}
  core::Receiver<cv::ViewerEvent> open() {
    auto [sender, receiver] = core::make_channel<cv::ViewerEvent>();
    s.viewer = {sender, std::make_shared<cv::SharedViewerState>()};
    s.number = 123456789;
    return std::move(receiver);
  }
  // The control messages sent so far, as their debug texts.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto e = events.try_recv()) {
      if (auto* send = std::get_if<cv::viewer_event::Send>(&*e))
        out.push_back(proto::debug_text(send->message));
      else if (auto* rec = std::get_if<cv::viewer_event::Record>(&*e))
        out.push_back(fmt::format("Record {}", rec->path ? rec->path->string() : "-"));
    }
    return out;
  }
};

// The move to a pixel of the 800 × 600 remote screen that the tests' picture shows.
std::string move(int x, int y) {
  return proto::debug_text(proto::ToHost{proto::to_host::MouseMove{
      static_cast<float>(x / 799.0), static_cast<float>(y / 599.0)}});
}

std::string key(int vk, bool down) {
  return proto::debug_text(proto::ToHost{proto::to_host::Key{static_cast<std::uint16_t>(vk), down}});
}

gui::FrameEvent key_event(int scan, bool pressed, gui::Modifiers mods = {}) {
  gui::FrameEvent e;
  e.kind = Kind::Key;
  e.scan_code = scan;
  e.pressed = pressed;
  e.modifiers = mods;
  return e;
}
// A key event that the keyboard grab swallowed.
gui::FrameEvent grabbed(int scan, bool pressed, gui::Modifiers mods = {}) {
  gui::FrameEvent e = key_event(scan, pressed, mods);
  e.withheld = true;
  return e;
}
gui::FrameEvent simple(Kind kind, std::string text = {}) {
  gui::FrameEvent e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}
gui::FrameEvent pointer(Kind kind, gui::Vec2 at, int button = 0, bool pressed = false) {
  gui::FrameEvent e;
  e.kind = kind;
  e.pos = at;
  e.button = button;
  e.pressed = pressed;
  return e;
}

// Scan codes of this test stand for the virtual-key codes they are.
void run(Window& w, std::vector<gui::FrameEvent> events, std::optional<gui::Vec2> hover = {},
         bool focused = true) {
  InputFrame frame;
  frame.events = events;
  frame.picture = gui::Rect{{100, 50}, {900, 650}};
  frame.remote = {800, 600};
  frame.hover = hover;
  frame.virtual_key = [](int scan) -> std::optional<std::uint16_t> {
    if (scan <= 0) return std::nullopt;
    return static_cast<std::uint16_t>(scan);
  };
  frame.focused = focused;
  handle_input_events(w.s, frame);
}

TEST(TransferSize, AsTheFilesPanelWritesIt) {
  struct Case {
    std::uint64_t bytes;
    const char* es;
    const char* en;
  };
  const Case cases[] = {{0, "0 B", "0 B"},
                        {999, "999 B", "999 B"},
                        {1000, "1,0 kB", "1.0 kB"},
                        {9999, "10,0 kB", "10.0 kB"},
                        {10000, "10 kB", "10 kB"},
                        {999999, "1000 kB", "1000 kB"},
                        {1000000, "1,0 MB", "1.0 MB"},
                        {1500000000, "1,5 GB", "1.5 GB"},
                        {2000000000000, "2000 GB", "2000 GB"}};
  for (const Case& c : cases) {
    EXPECT_EQ(format_transfer_size(c.bytes, kEs), c.es) << c.bytes;
    EXPECT_EQ(format_transfer_size(c.bytes, kEn), c.en) << c.bytes;
  }
}

TEST(TransferRow, StatusTextsSpeedAndColours) {
  core::files::TransferEntry t;
  t.size = 5000000;
  t.done = 1000000;
  t.state.status = core::files::TransferStatus::Running;
  auto now = Clock::now();
  t.started = now - 200ms;
  // In its first half second a running transfer shows no speed.
  EXPECT_EQ(transfer_status_text(t, kEs, now).first, "1,0 MB de 5,0 MB");
  t.started = now - 2s;
  EXPECT_EQ(transfer_status_text(t, kEs, now).first, "1,0 MB de 5,0 MB · 500 kB/s");
  t.state = {core::files::TransferStatus::Done, ""};
  EXPECT_EQ(transfer_status_text(t, kEs, now), (std::pair<std::string, int>{"Hecho · 5,0 MB", pal::kAccentText}));
  t.state = {core::files::TransferStatus::Failed, "no_space"};
  EXPECT_EQ(transfer_status_text(t, kEn, now), (std::pair<std::string, int>{"The disk is full", pal::kDanger}));
  t.state = {core::files::TransferStatus::Waiting, ""};
  EXPECT_EQ(transfer_status_text(t, kEs, now).first, "En cola");
  t.state = {core::files::TransferStatus::Cancelled, ""};
  EXPECT_EQ(transfer_status_text(t, kEs, now).first, "Cancelado");
}

TEST(FirstSize, FromTheRemoteScreenAndTheMonitor) {
  struct Case {
    gui::Vec2 remote;
    float ppp;
    gui::Vec2 monitor;
    std::optional<gui::Vec2> size;
  };
  const Case cases[] = {
      {{1920, 1080}, 1, {2560, 1440}, gui::Vec2{1920, 1128}},
      {{1920, 1080}, 1, {1920, 1080}, std::nullopt},
      {{1920, 1080}, 1.5f, {2560, 1440}, gui::Vec2{1280, 768}},
      {{1920, 1080}, 2, {1920, 1080}, std::nullopt},
      {{1920, 1080}, 2, {2560, 1600}, gui::Vec2{1920, 1128}},
      {{800, 600}, 1, {1280, 1024}, gui::Vec2{1000, 648}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(first_window_size(c.remote, c.ppp, c.monitor), c.size) << c.remote.x << " " << c.ppp;
}

TEST(FitPicture, SnapsWithinTwoPercentAndRoundsTheCorner) {
  // A region exactly 2 % larger than the picture still shows it at scale 1 (and one 3 %
  // larger scales it); the corner lands on whole pixels.
  gui::Rect two{{0, 0}, {816, 612}};
  EXPECT_EQ(fit_picture(two, 1, 800, 600), gui::Rect::from_min_size({8, 6}, {800, 600}));
  gui::Rect three{{0, 0}, {824, 618}};
  EXPECT_EQ(fit_picture(three, 1, 800, 600).size(), (gui::Vec2{824, 618}));
  gui::Rect odd{{0, 48}, {1001, 648}};
  gui::Rect r = fit_picture(odd, 1, 800, 600);
  EXPECT_EQ(r.min, (gui::Vec2{101, 48}));  // 100.5 rounds away from zero
  // A picture of no size counts as 1 × 1.
  EXPECT_EQ(fit_picture({{0, 0}, {100, 50}}, 1, 0, 0), gui::Rect::from_min_size({25, 0}, {50, 50}));
  EXPECT_EQ(picture_position({{100, 50}, {900, 650}}, {1000, 0}, {800, 600}, 1), (gui::Vec2{1, 0}));
}

TEST(ClickPlace, TheRemotePixelUnderThePointerIsTheOneClicked) {
  // Each remote pixel is pointed at through the window pixel that shows its middle; the
  // remote computer puts the pointer at x × (width − 1), rounded. Where a window pixel
  // shows several remote pixels, any of them is right.
  struct Case {
    gui::Vec2 region;
    float ppp;
    int width, height;
  };
  const Case cases[] = {
      {{1000, 600}, 1, 800, 600},     {{1001, 600}, 1, 800, 600},   {{1000, 600}, 1, 1920, 1080},
      {{1280, 976}, 1, 1920, 1080},   {{1920, 1032}, 1, 1920, 1080}, {{2560, 1392}, 1, 1920, 1080},
      {{1280, 700}, 1.5f, 1920, 1080}, {{1000, 600}, 2, 1920, 1080}, {{1366, 720}, 1, 1024, 768},
      {{1920, 1080}, 1, 1920, 1080},  {{1900, 1060}, 1, 1920, 1080}, {{3840, 2112}, 2, 1920, 1080},
  };
  for (const Case& c : cases) {
    gui::Rect region = gui::Rect::from_min_size({0, 48}, c.region);
    gui::Rect picture = fit_picture(region, c.ppp, c.width, c.height);
    float scale = picture.width() / static_cast<float>(c.width) * c.ppp;  // window pixels a remote one
    auto host = [](float f, int pixels) { return std::lround(f * static_cast<float>(pixels - 1)); };
    for (int x : {0, 1, 499, 500, 799, 1000, 1023, 1919}) {
      if (x >= c.width) continue;
      int y = x * c.height / c.width;
      float remote_x = picture.min.x * c.ppp + (static_cast<float>(x) + 0.5f) * scale;
      float remote_y = picture.min.y * c.ppp + (static_cast<float>(y) + 0.5f) * picture.height() / static_cast<float>(c.height) * c.ppp;
      gui::Vec2 at{std::floor(remote_x) / c.ppp, std::floor(remote_y) / c.ppp};
      gui::Vec2 f = picture_position(picture, at, {static_cast<float>(c.width), static_cast<float>(c.height)}, c.ppp);
      std::string where = fmt::format("{}×{} in {}×{} at {}: pixel {},{}", c.width, c.height, c.region.x,
                                      c.region.y, c.ppp, x, y);
      float slack = scale >= 1 ? 0 : 1 / scale;
      EXPECT_LE(std::abs(host(f.x, c.width) - x), slack) << where << " gives x " << host(f.x, c.width);
      EXPECT_LE(std::abs(host(f.y, c.height) - y), slack) << where << " gives y " << host(f.y, c.height);
    }
  }
  // A full screen of 1920 × 1080 shows the same size one for one: remote x = 1000 is the
  // window's pixel 1000.
  gui::Rect full = fit_picture(gui::Rect::from_min_size({0, 0}, {1920, 1080}), 1, 1920, 1080);
  gui::Vec2 f = picture_position(full, {1000, 500}, {1920, 1080}, 1);
  EXPECT_EQ(std::lround(f.x * 1919), 1000);
  EXPECT_EQ(std::lround(f.y * 1079), 500);
}

TEST(Titles, NameAndNumber) {
  EXPECT_EQ(session_name_and_number("", "", 123456789), "123 456 789");
  EXPECT_EQ(session_name_and_number("Ana", "PC-7", 123456789), "Ana · 123 456 789");
  EXPECT_EQ(session_name_and_number("", "PC-7", 123456789), "PC-7 · 123 456 789");
  EXPECT_EQ(session_name_and_number("123 456 789", "", 123456789), "123 456 789");
  EXPECT_EQ(session_name_and_number("Recepción", "", 100200300), "Recepción · 100 200 300");
}

TEST(Clipboard, SentOnceInItsUnixFormAndOnlyWhileShared) {
  Window w;
  send_clipboard_text(w.s, "uno\r\ndos");
  EXPECT_EQ(w.sent(), std::vector<std::string>{"Clipboard { text: \"uno\\ndos\" }"});
  send_clipboard_text(w.s, "uno\r\ndos");
  send_clipboard_text(w.s, "");
  send_clipboard_text(w.s, std::string(1048577, 'x'));
  EXPECT_TRUE(w.sent().empty());
  send_clipboard_text(w.s, std::string(1048576, 'x'));
  EXPECT_EQ(w.sent().size(), 1u);
  w.s.share_clipboard = false;
  send_clipboard_text(w.s, "tres");
  EXPECT_TRUE(w.sent().empty());
  EXPECT_EQ(w.s.last_clipboard, std::string(1048576, 'x'));
}

TEST(HeldKeys, ReleasedWithTheMacMappingOfTheirPress) {
  struct Case {
    proto::Platform host;
    bool ctrl_as_cmd;
    int released;
  };
  for (Case c : {Case{proto::Platform::MacOs, true, 91}, Case{proto::Platform::MacOs, false, 162},
                 Case{proto::Platform::Windows, true, 162}}) {
    Window w;
    w.s.view.host_is_mac = c.host == proto::Platform::MacOs;
    w.s.ctrl_as_cmd = c.ctrl_as_cmd;
    w.s.held_keys = {162};
    release_held_keys_of_session(w.s);
    EXPECT_EQ(w.sent(), std::vector<std::string>{key(c.released, false)});
    EXPECT_TRUE(w.s.held_keys.empty());
  }
}

TEST(Keys, CopyOnAMacWithAndWithoutCtrlAsCmd) {
  for (bool on : {true, false}) {
    Window w;
    w.s.view.host_is_mac = true;
    w.s.ctrl_as_cmd = on;
    run(w, {key_event(162, true)});
    run(w, {simple(Kind::Copy)});
    run(w, {key_event(67, false, {.ctrl = true})});
    run(w, {key_event(162, false)});
    int ctrl = on ? 91 : 162;
    EXPECT_EQ(w.sent(), (std::vector<std::string>{key(ctrl, true), key(67, true), key(67, false),
                                                  key(ctrl, false)}));
  }
}

TEST(Keys, TextKeysAltGrAndTheWindowsKey) {
  Window w;
  // A plain letter sends only its text.
  run(w, {key_event(65, true), simple(Kind::Text, "a")});
  run(w, {key_event(65, false)});
  EXPECT_EQ(w.sent(), std::vector<std::string>{"Text { text: \"a\" }"});
  // AltGr (Ctrl+Alt) typing "@": the held Ctrl and AltGr go up first; the key is not sent.
  run(w, {key_event(162, true)});
  run(w, {key_event(165, true, {.ctrl = true})});
  run(w, {key_event(50, true, {.alt = true, .ctrl = true}), simple(Kind::Text, "@")});
  EXPECT_EQ(w.sent(), (std::vector<std::string>{key(162, true), key(165, true), key(162, false),
                                                key(165, false), "Text { text: \"@\" }"}));
  // Ctrl with a letter and no text is a key.
  run(w, {key_event(162, true)});
  run(w, {key_event(83, true, {.ctrl = true})});
  run(w, {key_event(83, false, {.ctrl = true})});
  EXPECT_EQ(w.sent(), (std::vector<std::string>{key(162, true), key(83, true), key(83, false)}));
  // With a Windows key held, text is not sent and letters go as keys.
  w.s.held_keys = {91};
  run(w, {key_event(69, true), simple(Kind::Text, "e")});
  EXPECT_EQ(w.sent(), std::vector<std::string>{key(69, true)});
  // A command key's release goes out even when its press never did; unmapped keys never.
  w.s.held_keys.clear();
  run(w, {key_event(13, false), key_event(124, true), key_event(0, true)});
  EXPECT_EQ(w.sent(), std::vector<std::string>{key(13, false)});
}

TEST(Keys, PasteSendsTheClipboardThenV) {
  Window w;
  run(w, {simple(Kind::Paste, "hola\r\n")});
  EXPECT_EQ(w.sent(), (std::vector<std::string>{"Clipboard { text: \"hola\\n\" }", key(86, true)}));
  EXPECT_TRUE(w.s.held_keys.contains(86));
}

TEST(Keys, GrabbedKeysGoOutInTheirPlace) {
  // Alt+Tab and Ctrl+Esc within one frame, as a quick hand types them: the keys the grab
  // swallowed go between the others, as they were pressed.
  Window w;
  run(w, {key_event(164, true), grabbed(9, true, {.alt = true}), grabbed(9, false, {.alt = true}),
          key_event(164, false), key_event(162, true), grabbed(27, true, {.ctrl = true}),
          grabbed(27, false, {.ctrl = true}), key_event(162, false)});
  EXPECT_EQ(w.sent(), (std::vector<std::string>{key(164, true), key(9, true), key(9, false),
                                                key(164, false), key(162, true), key(27, true),
                                                key(27, false), key(162, false)}));
  EXPECT_TRUE(w.s.held_keys.empty());
  // A swallowed letter (pressed with the Windows key) goes as a key, and its text does not.
  run(w, {grabbed(91, true), grabbed(69, true), simple(Kind::Text, "e"), grabbed(69, false),
          grabbed(91, false)});
  EXPECT_EQ(w.sent(), (std::vector<std::string>{key(91, true), key(69, true), key(69, false),
                                                key(91, false)}));
}

TEST(Keys, AFocusLossLetsEachHeldKeyGoOnce) {
  // Shift and a swallowed Windows key held when the focus goes: the window lets go of them,
  // and the releases the window system adds for the keys it saw down send nothing more.
  Window w;
  run(w, {key_event(160, true)});
  run(w, {grabbed(91, true)});
  (void)w.sent();
  release_held_keys_of_session(w.s);
  run(w, {key_event(160, false), grabbed(91, false), key_event(13, false)}, std::nullopt, false);
  EXPECT_EQ(w.sent(), (std::vector<std::string>{key(91, false), key(160, false)}));
}

TEST(Mouse, ClicksMovesAndTheWheel) {
  Window w;
  // A press inside and a release outside: the release's position is clamped to the edge.
  run(w, {pointer(Kind::PointerButton, {500, 350}, 0, true)});
  run(w, {pointer(Kind::PointerButton, {1200, 10}, 0, false)});
  EXPECT_EQ(w.sent(), (std::vector<std::string>{move(400, 300),
                                                "MouseButton { button: 0, down: true }",
                                                "MouseMove { x: 1, y: 0 }",
                                                "MouseButton { button: 0, down: false }"}));
  // A press outside sends nothing, and neither does its release.
  run(w, {pointer(Kind::PointerButton, {50, 350}, 1, true)});
  run(w, {pointer(Kind::PointerButton, {500, 350}, 1, false)});
  EXPECT_TRUE(w.sent().empty());
  // Plain motion: one move a frame, the latest inside; motion outside sends nothing.
  run(w, {pointer(Kind::PointerMoved, {300, 200}), pointer(Kind::PointerMoved, {900, 650}),
          pointer(Kind::PointerMoved, {950, 200})});
  EXPECT_EQ(w.sent(), std::vector<std::string>{"MouseMove { x: 1, y: 1 }"});
  gui::FrameEvent wheel = simple(Kind::Wheel);
  wheel.delta = {0, 1};
  run(w, {wheel}, gui::Vec2{300, 300});
  run(w, {wheel}, gui::Vec2{300, 20});
  EXPECT_EQ(w.sent(), std::vector<std::string>{"Wheel { dx: 0, dy: 1 }"});
  // Motion in the same frame reaches the computer before the wheel turns, and only once.
  run(w, {pointer(Kind::PointerMoved, {500, 350}), wheel}, gui::Vec2{500, 350});
  EXPECT_EQ(w.sent(), (std::vector<std::string>{move(400, 300), "Wheel { dx: 0, dy: 1 }"}));
}

TEST(KeyTable, KindsOfTheCodes) {
  for (int vk : {65, 90, 48, 57, 32, 186, 187, 222}) EXPECT_EQ(key_kind(static_cast<std::uint16_t>(vk)), KeyKind::Text) << vk;
  for (int vk : {8, 9, 13, 27, 37, 44, 91, 93, 112, 123, 160, 165, 20, 144, 145, 19})
    EXPECT_EQ(key_kind(static_cast<std::uint16_t>(vk)), KeyKind::Command) << vk;
  for (int vk : {0, 17, 96, 105, 124, 173, 226}) EXPECT_EQ(key_kind(static_cast<std::uint16_t>(vk)), KeyKind::Unmapped) << vk;
}

TEST(PhaseCard, TextsOfPhasesAndEnds) {
  auto start = std::chrono::steady_clock::now();
  std::string restarting = phase_text(cv::phase::HostRestarting{start}, true, false, kEs, start + 65s);
  EXPECT_EQ(restarting,
            "Reiniciando el equipo…  1:05\nTarvix volverá a conectar solo en cuanto Windows arranque. "
            "Se sigue intentando hasta 5 minutos.");
  std::string mac = phase_text(cv::phase::HostRestarting{start}, false, true, kEn, start + 5s);
  EXPECT_TRUE(mac.starts_with("Restarting the computer…  0:05\nTarvix will connect again as soon as the computer starts."));
  EXPECT_TRUE(mac.ends_with("\nThis Mac has FileVault: when it starts, somebody has to type the password at the Mac. Until then you cannot get back in."));
  EXPECT_EQ(phase_text(cv::phase::Ended{"foo", "x"}, true, false, kEn), "Could not connect (foo)");
  EXPECT_EQ(phase_text(cv::phase::Ended{"lost", "x"}, true, false, kEs), "Se ha perdido la conexión.");
  EXPECT_EQ(phase_text(cv::phase::Waiting{proto::Waiting::Technicians}, true, false, kEs),
            "Esperando a que un técnico de la sesión te deje entrar…");
  EXPECT_TRUE(closes_without_card("viewer_left"));
  EXPECT_FALSE(closes_without_card("lost"));
}

TEST(Toolbar, TimesPathsAndFigures) {
  EXPECT_EQ(recording_time_text(5s), "00:05");
  EXPECT_EQ(recording_time_text(3599s), "59:59");
  EXPECT_EQ(recording_time_text(3600s), "1:00:00");
  EXPECT_EQ(path_line_text("directa_local", 12.4f, kEs), "Directa, en la red local · 12 ms");
  EXPECT_EQ(path_line_text("relay_tls", std::nullopt, kEn), "Through the server, over TLS");
  EXPECT_EQ(path_line_text("otra", 5.0f, kEs), "");
  EXPECT_EQ(statistics_text(std::nullopt, 29.6f, 1200, kEs), " · 30 imágenes por segundo · 1200 kbit/s");
  proto::HostStatus status;
  status.width = 2560;
  status.height = 1440;
  status.sent_width = 0;
  status.sent_height = 720;
  EXPECT_EQ(statistics_text(status, 30, 800, kEn), "1×720 · 30 pictures per second · 800 kbit/s");
}

TEST(JoinRequests, SecondsLeftAreWhole) {
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(seconds_left(now + 59900ms, now), 59u);
  EXPECT_EQ(seconds_left(now - 1s, now), 0u);
}

TEST(Recording, NamesInTheVideosFolderAndTheFailureWithoutOne) {
  testing::TempDir dir;
  testing::EnvScope env;
  env.set("XDG_VIDEOS_DIR", dir.path().string());
  Window w;
  w.s.known_name = "Ana";
  // Two recordings within one second: the plain name, then the name with the number 2.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto before = std::chrono::system_clock::now();
    begin_session_recording(w.s, "sin carpeta");
    auto first = w.sent();
    ASSERT_EQ(first.size(), 1u);
    std::string path = first[0].substr(7);
    std::filesystem::create_directories(dir / "Tarvix");
    std::ofstream(path) << "x";
    begin_session_recording(w.s, "sin carpeta");
    auto second = w.sent();
    if (std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) !=
        std::chrono::floor<std::chrono::seconds>(before))
      continue;  // the clock turned a second between the two: try again
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(path.starts_with((dir / "Tarvix" / "Ana 20").string())) << path;
    EXPECT_TRUE(path.ends_with(".webm"));
    EXPECT_EQ(second[0].substr(7), path.substr(0, path.size() - 5) + " (2).webm");
    break;
  }
  env.set("XDG_VIDEOS_DIR", nullptr);
  env.set("USERPROFILE", nullptr);
  env.set("HOME", nullptr);
  begin_session_recording(w.s, "sin carpeta");
  EXPECT_TRUE(w.sent().empty());
  ASSERT_TRUE(w.s.recording_notice);
  EXPECT_EQ(w.s.recording_notice->first,
            cv::RecordingStatus{cv::recording_status::Failed{"sin carpeta"}});
}

}  // namespace
}  // namespace tarvix::desktop::ui
