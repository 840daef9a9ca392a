// The pointer picture rules, the clipboard's change and line-end rules and the small helpers,
// over fake systems.
#include <gtest/gtest.h>

#include <cstdlib>

#include "capture/clipboard.hpp"
#include "capture/helpers.hpp"
#include "capture/pointer.hpp"
#include "os/named.hpp"
#include "tests/capture/fakes.hpp"
#include "tests/support/child.hpp"

namespace tarvix::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(PointerShape, PixelsFromTheTwoRenderings) {
  struct Case {
    Bytes black, white, rgba;
  };
  for (const Case& c : std::vector<Case>{
           // Inverting (black over black turns white, white over white turns black): grey.
           {{255, 255, 255, 0}, {0, 0, 0, 0}, {0x80, 0x80, 0x80, 0xFF}},
           // Black on black and white on white: transparent.
           {{0, 0, 0, 0}, {255, 255, 255, 0}, {0, 0, 0, 0}},
           // The same on both: opaque with that colour (bytes blue, green, red in).
           {{200, 100, 50, 9}, {200, 100, 50, 9}, {50, 100, 200, 255}},
           // Red 128 over black, red 255 with green and blue 127 over white.
           {{0, 0, 128, 0}, {127, 127, 255, 0}, {255, 0, 0, 128}},
       }) {
    EXPECT_EQ(shape_from_renderings(c.black, c.white, 1, 1), c.rgba);
  }
}

TEST(PointerShape, OnlyWhenTheCursorChanges) {
  fakes::FakePointer p;
  std::optional<os::CursorHandle> last;
  auto r = read_pointer(p, last);
  ASSERT_TRUE(r && r->shape);
  EXPECT_EQ(r->x, 10);
  EXPECT_EQ(r->y, 20);
  EXPECT_TRUE(r->visible);
  EXPECT_EQ(r->shape->width, 2);
  EXPECT_EQ(r->shape->height, 1);
  EXPECT_EQ(r->shape->hot_x, 1);
  EXPECT_EQ(r->shape->hot_y, 2);
  EXPECT_EQ(r->shape->rgba, (Bytes{0, 0, 0, 0, 50, 100, 200, 255}));
  EXPECT_FALSE(read_pointer(p, last)->shape.has_value());

  // Hidden: position only; showing again with the same cursor: still no shape.
  p.info.showing = false;
  p.info.cursor = 2;
  r = read_pointer(p, last);
  EXPECT_FALSE(r->visible);
  EXPECT_FALSE(r->shape.has_value());
  p.info.cursor = 1;
  p.info.showing = true;
  EXPECT_FALSE(read_pointer(p, last)->shape.has_value());

  // A picture that cannot be read is tried again at the next reading.
  p.info.cursor = 3;
  p.icon.reset();
  EXPECT_FALSE(read_pointer(p, last)->shape.has_value());
  p.icon = os::IconInfo{0, 0, false, std::pair{32, 64}};  // a mask: half its height
  r = read_pointer(p, last);
  ASSERT_TRUE(r->shape.has_value());
  EXPECT_EQ(r->shape->width, 32);
  EXPECT_EQ(r->shape->height, 32);
  EXPECT_EQ(r->shape->rgba.size(), 32u * 32 * 4);

  // Too large: no shape at any reading.
  p.info.cursor = 4;
  p.icon = os::IconInfo{0, 0, true, std::pair{128, 128}};
  EXPECT_FALSE(read_pointer(p, last)->shape.has_value());
  EXPECT_FALSE(read_pointer(p, last)->shape.has_value());
  p.readable = false;
  EXPECT_FALSE(read_pointer(p, last).has_value());
}

TEST(Clipboard, LineEnds) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{{"a\r\nb", "a\nb"},
                                         {"a\rb", "a\rb"},
                                         {"a\r\r\nb", "a\r\nb"},
                                         {"\r\n\r\n", "\n\n"},
                                         {"a\n\r", "a\n\r"},
                                         {"", ""}}) {
    EXPECT_EQ(crlf_to_lf(c.in), c.out);
  }
}

TEST(Clipboard, ChangesAreReadOnceAndOwnWritesNotAtAll) {
  auto owned = std::make_unique<fakes::FakeClipboard>();
  auto& f = *owned;
  SystemClipboard clip(std::move(owned));
  f.units = u"uno\r\ndos\rtres";
  auto got = clip.read();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "uno\ndos\rtres");
  EXPECT_FALSE(clip.read().has_value());

  // No text: nothing, and the change is used up.
  ++f.seq;
  f.units.reset();
  EXPECT_FALSE(clip.read().has_value());
  f.units = u"x";
  EXPECT_FALSE(clip.read().has_value());

  // Memory without a terminating unit is read whole; one in the middle ends the text; an
  // unpaired surrogate becomes U+FFFD.
  ++f.seq;
  f.units = std::u16string(u"sin fin");
  EXPECT_EQ(clip.read(), "sin fin");
  ++f.seq;
  f.units = std::u16string(u"corto\0resto", 11);
  EXPECT_EQ(clip.read(), "corto");
  ++f.seq;
  std::u16string broken = u"a";
  broken.push_back(0xDC00);
  f.units = broken;
  EXPECT_EQ(clip.read(), "a\xEF\xBF\xBD");

  // Busy for four tries: still opened on the fifth. Busy for five: nothing, and the change
  // stays for the next poll.
  ++f.seq;
  f.units = u"ocupado";
  f.busy_opens = 4;
  f.opens = 0;
  EXPECT_EQ(clip.read(), "ocupado");
  EXPECT_EQ(f.opens, 5);
  ++f.seq;
  f.busy_opens = 5;
  f.opens = 0;
  EXPECT_FALSE(clip.read().has_value());
  EXPECT_EQ(f.opens, 5);
  EXPECT_EQ(clip.read(), "ocupado");

  // Writing normalises line ends and is not read back.
  clip.write("a\nb\r\nc\rd");
  ASSERT_EQ(f.written.size(), 1u);
  EXPECT_EQ(f.written[0], std::u16string(u"a\r\nb\r\nc\rd\0", 10));
  EXPECT_FALSE(clip.read().has_value());
  ++f.seq;
  EXPECT_EQ(clip.read(), "a\nb\nc\rd");
  // A busy clipboard drops the write.
  f.busy_opens = 5;
  clip.write("perdido");
  EXPECT_EQ(f.written.size(), 1u);
}

TEST(Helpers, TextsAndVersion) {
  EXPECT_EQ(os_error_text("Acceso denegado. \r\n", 0x80070005u), "Acceso denegado. (0x80070005)");
  EXPECT_EQ(result_from_error(5), 0x80070005u);
  EXPECT_EQ(result_from_error(0x12345), 0x80072345u);
  EXPECT_EQ(result_from_error(0), 0u);
  EXPECT_EQ(version_text("Windows 10 Pro", "22631"), "Windows 11 Pro (22631)");
  EXPECT_EQ(version_text("Windows 10 Pro", "19045"), "Windows 10 Pro (19045)");
  EXPECT_EQ(version_text("Windows 10 Pro", "+22000"), "Windows 11 Pro (+22000)");
  EXPECT_EQ(version_text("Windows 10 Pro", "22000a"), "Windows 10 Pro (22000a)");
  EXPECT_EQ(version_text("Windows 10 Pro", ""), "Windows 10 Pro");
  EXPECT_EQ(version_text("Windows Server 2022", "99999999999"),
            "Windows Server 2022 (99999999999)");
  std::string here = windows_version();
  EXPECT_FALSE(here.empty());
  EXPECT_NE(here.find(" ("), std::string::npos);
}

TEST(Helpers, CtrlAltDelNeedsTheService) {
  testing::TempDir dir;
  setenv("ProgramData", dir.path().c_str(), 1);
  auto missing = request_sas();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "hace falta instalar Tarvix en el equipo");
  auto event = os::NamedEvent::create(kSasEventName);
  ASSERT_TRUE(event.has_value());
  EXPECT_TRUE(request_sas().has_value());
  EXPECT_TRUE(event->wait(std::chrono::milliseconds(0)));
  os::NamedEvent::remove(kSasEventName);
}

}  // namespace
}  // namespace tarvix::capture
