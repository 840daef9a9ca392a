// Fake system backends that tests drive, so the capture logic runs without a display.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/capture_platform.hpp"
#include "os/clipboard.hpp"
#include "os/desktop.hpp"
#include "os/input.hpp"
#include "os/pointer.hpp"
#include "os/screen.hpp"

namespace tarvix::capture::fakes {

// What a call of next_frame gave.
enum class Got { Image, Nothing, Error };
// The outer failure has to be tested first, since going through f-> needs a value. An inner empty
// optional is a call that worked but brought no picture.
inline Got got(const core::NextFrame& f) {
  if (!f) return Got::Error;
  return f->has_value() ? Got::Image : Got::Nothing;
}

struct FakeDesktops final : os::DesktopSystem {
  std::string name = "Default";
  // While one of these is set, the matching call fails with its text. A failed open leaves the
  // opened count as it was.
  std::optional<std::string> open_error, set_error;
  int opened = 0, closed = 0;
  std::expected<os::DesktopHandle, std::string> open_input_desktop() override {
    if (open_error) return std::unexpected(*open_error);
    // The handle is the running count, so the first is 1 and no two opens of one fake share a
    // value.
    return static_cast<os::DesktopHandle>(++opened);
  }
  std::optional<std::string> desktop_name(os::DesktopHandle) override { return name; }
  std::expected<void, std::string> set_thread_desktop(os::DesktopHandle) override {
    if (set_error) return std::unexpected(*set_error);
    return {};
  }
  // Only the number of closes is kept, to compare with opened. Which handle was closed is not
  // checked.
  void close_desktop(os::DesktopHandle) override { ++closed; }
};

// A duplication that plays back scripted acquire results over a fixed image.
struct Script {
  // Taken from the front, one per acquire. Once the queue is empty each acquire gives a default
  // AcquireResult, so a test need only queue the results it cares about.
  std::deque<os::AcquireResult> acquires;
  std::vector<std::uint32_t> waits;  // the time limits asked for
  std::vector<std::uint8_t> image;   // pitch x height
  // With 4-byte pixels a row of 4 fills 16 bytes, so a pitch of 20 leaves 4 bytes of padding and
  // shows up code that takes rows as packed. The image must then hold 80 bytes, and it starts
  // empty.
  std::size_t width = 4, height = 4, pitch = 20;
  int copies = 0;
  std::optional<std::string> map_error;
};

struct FakeDuplication final : os::OutputDuplication {
  // Keeps a reference, so the Script must outlive the duplication.
  explicit FakeDuplication(Script& s) : s_(s) {}
  std::size_t width() const override { return s_.width; }
  std::size_t height() const override { return s_.height; }
  os::AcquireResult acquire_next_frame(std::uint32_t ms) override {
    // Noted before the queue is looked at, so calls that find nothing scripted are counted too.
    s_.waits.push_back(ms);
    if (s_.acquires.empty()) return {};
    auto r = s_.acquires.front();
    s_.acquires.pop_front();
    return r;
  }
  std::expected<os::MappedImage, std::string> copy_and_map() override {
    if (s_.map_error) return std::unexpected(*s_.map_error);
    ++s_.copies;
    // Points straight into the script's image; resizing that vector while the mapping is in use
    // would leave the pointer dangling.
    return os::MappedImage{s_.image.data(), s_.pitch};
  }
  void unmap() override {}
  std::expected<void, std::string> release_frame() override { return {}; }
  Script& s_;
};

struct FakeScreens final : os::ScreenSystem {
  std::vector<os::OutputDesc> outputs;
  std::optional<std::string> enumerate_error;
  // Shared by every duplication made here, so one opened after a loss goes on with the acquires
  // the earlier one left.
  Script script;
  int duplications = 0;
  std::expected<std::vector<os::OutputDesc>, std::string> enumerate_outputs() override {
    if (enumerate_error) return std::unexpected(*enumerate_error);
    return outputs;
  }
  std::expected<std::unique_ptr<os::OutputDuplication>, std::string> duplicate_output(
      const std::string&) override {
    ++duplications;
    // The output name is ignored and this never fails; a failure to capture has to be scripted
    // through the acquires or map_error.
    return std::make_unique<FakeDuplication>(script);
  }
};

// Takes a size but stores edges: x 1920 with w 1280 gives a right edge of 3200.
inline os::OutputDesc output(std::string name, int x, int y, int w, int h,
                             std::uint32_t rotation = os::kRotationIdentity, bool attached = true) {
  return os::OutputDesc{std::move(name), x, y, x + w, y + h, rotation, attached};
}

inline os::AcquireResult frame(std::uint64_t present, bool resource = true) {
  return os::AcquireResult{os::AcquireStatus::Frame, resource, present, {}};
}

// A keyboard layout small enough to follow by hand: letters type lower case and, with Shift,
// upper case; digit 2 with AltGr types "@"; E with AltGr "€"; key 0xBA is a dead acute that
// makes "á" and "é" and alone "´"; scan codes are the virtual keys plus 0x100 (0 for 0x2F,
// a key this layout lacks).
struct FakeInput final : os::InputSystem {
  // One inner vector per send_input call, so tests can tell records sent together from records
  // sent alone. Refused calls are kept as well.
  std::vector<std::vector<os::InputRecord>> sent;
  bool accept = true;
  std::map<os::Metric, std::int32_t> metrics;
  os::KeyboardLayout layout = 7;
  int to_unicode_calls = 0;
  // An accent waiting for its letter. It lasts from one to_unicode call to the next, so the order
  // of calls changes what they give.
  bool dead = false;

  std::uint32_t send_input(std::span<const os::InputRecord> records) override {
    sent.emplace_back(records.begin(), records.end());
    return accept ? static_cast<std::uint32_t>(records.size()) : 0;
  }
  // A metric the test did not set is added to the map and reads 0.
  std::int32_t system_metric(os::Metric m) override { return metrics[m]; }
  os::KeyboardLayout foreground_layout() override { return layout; }
  std::uint32_t vk_to_scan(std::uint32_t vk, os::KeyboardLayout) override {
    return vk == 0x2F ? 0 : vk + 0x100;
  }
  // Returns the number of units written to out, 0 for a key that types nothing, or -1 for a dead
  // key now waiting. Two units come out when a waiting accent cannot join what follows.
  int to_unicode(std::uint32_t vk, std::uint32_t, const std::array<std::uint8_t, 256>& st,
                 std::span<char16_t> out, os::KeyboardLayout) override {
    ++to_unicode_calls;
    // The high bit of a state byte means pressed. AltGr needs Control and Alt together; either one
    // alone changes nothing here.
    bool shift = st[os::kVkShift] & 0x80;
    bool altgr = (st[os::kVkControl] & 0x80) && (st[os::kVkMenu] & 0x80);
    char16_t c = 0;
    if (vk == 0xBA && !shift && !altgr) {
      // The dead key pressed twice gives both accents and clears the wait.
      if (dead) {
        dead = false;
        out[0] = u'´';
        out[1] = u'´';
        return 2;
      }
      dead = true;
      out[0] = u'´';
      return -1;
    }
    if (vk >= 0x41 && vk <= 0x5A && !altgr)
      c = static_cast<char16_t>((shift ? 'A' : 'a') + vk - 0x41);
    if (vk == 0x45 && altgr && !shift) c = u'€';
    if (vk == 0x32 && altgr && !shift) c = u'@';
    if (vk == 0x20 && !altgr) c = u' ';
    if (vk >= 0x30 && vk <= 0x39 && !altgr && !shift) c = static_cast<char16_t>('0' + vk - 0x30);
    // The next key ends the wait, even one that types nothing, which drops the accent. Only lower
    // case a and e combine: accent then "A" gives two units, "´A".
    if (dead) {
      dead = false;
      if (c == u'a')
        c = u'á';
      else if (c == u'e')
        c = u'é';
      else if (c == u' ')
        c = u'´';
      else if (c != 0) {
        out[0] = u'´';
        out[1] = c;
        return 2;
      }
    }
    if (c == 0) return 0;
    out[0] = c;
    return 1;
  }
};

struct FakePointer final : os::PointerSystem {
  os::CursorInfo info{10, 20, true, 1};
  bool readable = true;
  // The pair 2, 1 fits the 8 bytes of each buffer below: two pixels in one row.
  std::optional<os::IconInfo> icon = os::IconInfo{1, 2, true, std::pair{2, 1}};
  // Over black and over white, 4 bytes a pixel.
  std::vector<std::uint8_t> black = {0, 0, 0, 0, 200, 100, 50, 0};
  // The first pixel is 0 over black and 255 over white, so the ground shows through and it is
  // clear. The second is 200, 100, 50 over both, so it is opaque.
  std::vector<std::uint8_t> white = {255, 255, 255, 0, 200, 100, 50, 0};
  int renders = 0;
  std::optional<os::CursorInfo> get_cursor_info() override {
    if (!readable) return std::nullopt;
    return info;
  }
  std::optional<os::IconInfo> get_icon_info(os::CursorHandle) override { return icon; }
  std::optional<std::vector<std::uint8_t>> render_cursor(os::CursorHandle, std::uint32_t w,
                                                         std::uint32_t h,
                                                         std::uint8_t fill) override {
    ++renders;
    auto& src = fill == 0 ? black : white;
    // Starts as plain ground, so pixels beyond the two stored ones come out clear. A 2 x 2 request
    // has 16 bytes: 8 copied, 8 left at fill.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4, fill);
    std::copy_n(src.begin(), std::min(out.size(), src.size()), out.begin());
    return out;
  }
};

struct FakeClipboard final : os::ClipboardSystem {
  std::uint32_t seq = 1;
  int busy_opens = 0;  // how many opens fail before one succeeds
  int opens = 0;
  std::optional<std::u16string> units;
  std::vector<std::u16string> written;
  std::uint32_t sequence_number() override { return seq; }
  bool open() override {
    ++opens;
    // Failed opens count in opens too: with busy_opens at 2 the third call succeeds and opens is
    // 3.
    if (busy_opens > 0) {
      --busy_opens;
      return false;
    }
    return true;
  }
  void close() override {}
  bool empty() override { return true; }
  std::optional<std::u16string> unicode_text() override { return units; }
  bool set_unicode_text(std::u16string u) override {
    // Copied here before the move below empties u. The raised sequence number makes the program's
    // own write look like any other clipboard change.
    written.push_back(u);
    units = std::move(u);
    ++seq;
    return true;
  }
};

}  // namespace tarvix::capture::fakes
