// Building the capture platform on a real X display.
#include <gtest/gtest.h>

#include <cstdlib>

#include "capture/injector.hpp"
#include "capture/platform.hpp"
#include "core/log.hpp"
#include "os/named.hpp"
#include "tests/support/capture_xvfb.hpp"

namespace tarvix::capture {
namespace {

class Platform : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ProgramData", dir_.path().c_str(), 1);
    ASSERT_TRUE(core::open_log_file(dir_ / "registro.log"));
  }
  // The note is found by name, so one left behind would make the next test start with a note it
  // did not create.
  void TearDown() override { os::SharedMemory::remove(kHeldInputNoteName); }
  testing::TempDir dir_;
};

TEST_F(Platform, WithoutTheServiceNothingIsReleased) {
  testing::XvfbDisplay x(640, 480);
  // A source that fails when called. The platform must still open and hand on this same pointer.
  auto sound = std::make_shared<const core::SoundSource>(
      []() -> std::expected<std::unique_ptr<core::SoundCapture>, std::string> {
        return std::unexpected("sin sonido");
      });
  auto p = open_platform(sound);
  ASSERT_TRUE(p.has_value()) << p.error();
  ASSERT_TRUE(p->factory && p->injector && p->clipboard);
  EXPECT_EQ(p->sound, sound);
  // Nobody created the shared memory in this test, so the injector has no note to keep.
  EXPECT_FALSE(dynamic_cast<SystemInjector&>(*p->injector).note().has_value());
  auto monitors = p->factory->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].width, 640u);
  auto c = p->factory->open(0);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ((*c)->name(), "dxgi");
  EXPECT_TRUE(p->injector->pointer().has_value());
  EXPECT_EQ(p->injector->send_sas().error(), "hace falta instalar Tarvix en el equipo");
  // These words begin the log line for each released key or button, so their absence shows that
  // none was released.
  EXPECT_EQ(testing::read_file(dir_ / "registro.log").find("se suelta"), std::string::npos);
  EXPECT_FALSE(open_platform(nullptr)->sound);
}

TEST_F(Platform, KeysLeftHeldAreReleasedFirst) {
  testing::XvfbDisplay x(640, 480);
  // Must exist before open_platform, which does the releasing. Holding it here keeps the bytes
  // readable afterwards.
  auto memory = os::SharedMemory::create(kHeldInputNoteName, kHeldInputNoteSize);
  ASSERT_TRUE(memory.has_value());
  // One bit per virtual key: 0xA0 is 160, so byte 20, bit 0. Keys 0 to 255 fill bytes 0 to 31,
  // which makes byte 32, bit 0 number 256, the left button.
  memory->data()[0xA0 / 8] |= 1 << (0xA0 % 8);
  memory->data()[32] |= 1;
  auto p = open_platform(nullptr);
  ASSERT_TRUE(p.has_value()) << p.error();
  // Cleared once released, so another start would not release the same input again.
  for (std::size_t i = 0; i < kHeldInputNoteSize; ++i) EXPECT_EQ(memory->data()[i], 0);
  std::string log = testing::read_file(dir_ / "registro.log");
  EXPECT_NE(log.find("entrada: se suelta lo que quedó pulsado (160)\n"), std::string::npos);
  EXPECT_NE(log.find("entrada: se suelta lo que quedó pulsado (256)\n"), std::string::npos);
  EXPECT_TRUE(dynamic_cast<SystemInjector&>(*p->injector).note().has_value());
}

TEST_F(Platform, NoDisplayNoPlatform) {
  const char* old = std::getenv("DISPLAY");
  // Copied because setenv may invalidate the pointer from getenv; old then serves only to tell an
  // unset variable from an empty one.
  std::string saved = old != nullptr ? old : "";
  setenv("DISPLAY", ":4093", 1);
  auto p = open_platform(nullptr);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), "no se puede abrir la pantalla X :4093");
  if (old != nullptr)
    setenv("DISPLAY", saved.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

}  // namespace
}  // namespace tarvix::capture

namespace tarvix::capture {
namespace {

// A display that goes away leaves error texts and empty readings, never an ended process.
TEST_F(Platform, ALostDisplayIsAnErrorNotAnExit) {
  testing::XvfbDisplay x(320, 240);
  auto p = open_platform(nullptr);
  ASSERT_TRUE(p.has_value()) << p.error();
  auto c = p->factory->open(0);
  ASSERT_TRUE(c.has_value()) << c.error();
  // A good frame before the display stops shows that the later error comes from the loss.
  ASSERT_TRUE((*c)->next_frame(std::chrono::milliseconds(100)).has_value());
  x.stop();
  std::optional<std::string> error;
  // The loss may not show on the first call, so frames are asked for until one fails, for up to 5
  // seconds. If none does, error stays empty and the comparison below fails.
  testing::wait_until(
      [&] {
        auto f = (*c)->next_frame(std::chrono::milliseconds(50));
        if (!f) error = f.error();
        return error.has_value();
      },
      std::chrono::seconds(5));
  EXPECT_EQ(error, "se ha perdido la conexión con la pantalla X");
  proto::to_host::Key key;
  key.vk = 0x41;
  key.down = true;
  // Nothing is returned to check here or from write below; the test is that the process is still
  // running afterwards.
  p->injector->inject(key, std::nullopt);
  EXPECT_FALSE(p->injector->pointer().has_value());
  EXPECT_FALSE(p->clipboard->read().has_value());
  p->clipboard->write("nada");
  EXPECT_TRUE(p->factory->monitors().empty());
}

}  // namespace
}  // namespace tarvix::capture
