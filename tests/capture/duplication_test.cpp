// The desktop duplication capturer's own rules, over a fake screen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "capture/dxgi_capturer.hpp"
#include "capture/helpers.hpp"
#include "core/log.hpp"
#include "os/named.hpp"
#include "tests/capture/fakes.hpp"
#include "tests/support/child.hpp"

namespace tarvix::capture {
namespace {

using namespace std::chrono_literals;
using fakes::frame;
using fakes::Got;
using fakes::got;
using fakes::output;

TEST(Monitors, OrderNamesAndFields) {
  auto list = monitors_from_outputs({
      output("\\\\.\\DISPLAY10", 3840, 0, 1280, 1024),
      output("\\\\.\\DISPLAY2", -1920, 0, 1920, 1080, os::kRotation270),
      output("SIN-NUMERO", 0, 2000, 10, 10),
      output("\\\\.\\DISPLAY1", 0, 0, 1920, 1080),
      output("\\\\.\\DISPLAY3", 0, 0, 100, 100, os::kRotationIdentity, false),
      output("DISPLAY99999999999", 5, 5, 1, 1),
      output("DISPLAY4", 7, 7, 0, -5, os::kRotation180),
  });
  std::vector<std::string> names;
  for (auto& m : list) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"DISPLAY1", "DISPLAY2", "DISPLAY4", "DISPLAY10",
                                             "SIN-NUMERO", "DISPLAY99999999999"}));
  EXPECT_TRUE(list[0].primary);
  EXPECT_EQ(list[0].turns, 0u);
  EXPECT_FALSE(list[1].primary);
  EXPECT_EQ(list[1].x, -1920);
  EXPECT_EQ(list[1].turns, 3u);
  EXPECT_EQ(list[2].width, 0u);
  EXPECT_EQ(list[2].height, 0u);
  EXPECT_EQ(list[2].turns, 2u);
  EXPECT_EQ(display_number("DISPLAY2"), 2u);
  EXPECT_EQ(display_number("A12B7"), 7u);
  EXPECT_EQ(display_number("NADA"), UINT32_MAX);
  EXPECT_EQ(display_number("X4294967296"), UINT32_MAX);
}

class Duplication : public ::testing::Test {
 protected:
  Duplication() {
    screens_->outputs = {output("DISPLAY1", 0, 0, 4, 4), output("DISPLAY2", 4, 0, 4, 4)};
    screens_->script.image.assign(20 * 4, 0x40);
  }
  std::unique_ptr<core::Capturer> open(std::size_t index) {
    DxgiFactory f(ScreenBackends{screens_, desktops_});
    auto c = f.open(index);
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : nullptr;
  }
  std::shared_ptr<fakes::FakeScreens> screens_ = std::make_shared<fakes::FakeScreens>();
  std::shared_ptr<fakes::FakeDesktops> desktops_ = std::make_shared<fakes::FakeDesktops>();
};

TEST_F(Duplication, WhichAcquiredFramesAreCopied) {
  auto c = open(1);
  auto& s = screens_->script;
  s.acquires = {frame(0),        frame(0),
                frame(9),        frame(0),
                frame(3, false), os::AcquireResult{os::AcquireStatus::Timeout, false, 0, {}},
                frame(10)};
  // Until a frame with a present time has been seen, every frame is copied.
  EXPECT_EQ(got(c->next_frame(10ms)), Got::Image);
  EXPECT_EQ(got(c->next_frame(10ms)), Got::Image);
  EXPECT_EQ(got(c->next_frame(10ms)), Got::Image);
  // After it, a frame without one only moved the pointer; one without an image is nothing.
  EXPECT_EQ(got(c->next_frame(10ms)), Got::Nothing);
  EXPECT_EQ(got(c->next_frame(10ms)), Got::Nothing);
  EXPECT_EQ(got(c->next_frame(10ms)), Got::Nothing);
  auto last = c->next_frame(10ms);
  ASSERT_EQ(got(last), Got::Image);
  EXPECT_EQ(last->value().stride, 20u);
  EXPECT_EQ(last->value().bytes.size(), 80u);
  EXPECT_EQ(s.copies, 4);
}

TEST_F(Duplication, TimeLimitInWholeMilliseconds) {
  auto c = open(0);
  c->next_frame(1500ms);
  c->next_frame(std::chrono::microseconds(33900));
  EXPECT_EQ(screens_->script.waits, (std::vector<std::uint32_t>{1500, 33}));
}

TEST_F(Duplication, LostAccessReopensAndFailuresAreTexts) {
  auto c = open(0);
  auto& s = screens_->script;
  s.acquires = {frame(1), os::AcquireResult{os::AcquireStatus::AccessLost, false, 0, {}}, frame(0)};
  EXPECT_EQ(got(c->next_frame(10ms)), Got::Image);
  EXPECT_EQ(got(c->next_frame(10ms)), Got::Nothing);
  EXPECT_FALSE(c->frame().has_value());
  // The next call reopens, and its first frame is delivered whatever its present time.
  EXPECT_EQ(got(c->next_frame(10ms)), Got::Image);
  EXPECT_EQ(screens_->duplications, 2);

  s.acquires = {os::AcquireResult{os::AcquireStatus::Failed, false, 0, "fallo del sistema"}};
  auto failed = c->next_frame(10ms);
  EXPECT_EQ(got(failed), Got::Error);
  EXPECT_EQ(failed.error(), "fallo del sistema");

  // Gone at the reopen, with the desktop switch failing too: both texts.
  screens_->outputs = {output("DISPLAY2", 4, 0, 4, 4)};
  desktops_->open_error = "acceso denegado";
  auto gone = c->next_frame(10ms);
  EXPECT_EQ(
      gone.error(),
      "la pantalla DISPLAY1 ya no está; no se puede abrir el escritorio que está en pantalla: "
      "acceso denegado");
  // A failed switch alone does not stop the reopen, and the old desktop name stays.
  screens_->outputs = {output("DISPLAY1", 0, 0, 4, 4)};
  s.acquires = {frame(0)};
  EXPECT_EQ(got(c->next_frame(10ms)), Got::Image);
  EXPECT_EQ(c->desktop_name(), "Default");

  s.acquires = {frame(5)};
  s.map_error = "no se puede leer";
  EXPECT_EQ(c->next_frame(10ms).error(), "no se puede leer");
}

TEST_F(Duplication, OpenAndSelectOutsideTheList) {
  DxgiFactory f(ScreenBackends{screens_, desktops_});
  auto bad = f.open(3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "no hay pantalla 4");
  screens_->outputs.clear();
  EXPECT_TRUE(f.monitors().empty());
  EXPECT_EQ(f.open(0).error(), "no hay pantalla 1");
  screens_->enumerate_error = "sin pantallas";
  EXPECT_TRUE(f.monitors().empty());
}

// The sign-in screen that is never drawn: asked to wake once, two seconds after it went dark.
TEST_F(Duplication, UndrawnSignInScreenIsWokenOnce) {
  testing::TempDir dir;
  setenv("ProgramData", dir.path().c_str(), 1);
  ASSERT_TRUE(core::open_log_file(dir / "registro.log"));
  auto event = os::NamedEvent::create(kSasEventName);
  ASSERT_TRUE(event.has_value());
  desktops_->name = "Winlogon";
  screens_->script.image.assign(80, 0x07);  // dark: nothing above 7
  auto c = open(0);
  EXPECT_EQ(c->desktop_name(), "Winlogon");
  for (int i = 0; i < 3; ++i) {
    screens_->script.acquires.push_back(frame(0));
    c->next_frame(10ms);
  }
  EXPECT_FALSE(event->wait(0ms));
  std::this_thread::sleep_for(2100ms);
  for (int i = 0; i < 3; ++i) {
    screens_->script.acquires.push_back(frame(0));
    c->next_frame(10ms);
  }
  EXPECT_TRUE(event->wait(0ms));
  EXPECT_FALSE(event->wait(0ms));
  std::string log = testing::read_file(dir / "registro.log");
  EXPECT_NE(log.find("Windows no dibuja la pantalla de inicio de sesión: se pide Ctrl+Alt+Supr "
                     "para despertarla"),
            std::string::npos);

  // A sign-in screen with one sampled pixel above 7 is never woken; neither is one after a
  // present, nor the user's desktop.
  auto bright = open(0);
  screens_->script.image[1] = 8;  // green of the first sampled pixel
  for (int i = 0; i < 2; ++i) {
    screens_->script.acquires.push_back(frame(0));
    bright->next_frame(10ms);
    if (i == 0) std::this_thread::sleep_for(2100ms);
  }
  EXPECT_FALSE(event->wait(0ms));
  os::NamedEvent::remove(kSasEventName);
}

}  // namespace
}  // namespace tarvix::capture
