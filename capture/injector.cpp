/*
 * Turns a peer's input events into system input records and remembers which keys and buttons are
 * down. SystemInjector first follows the input desktop, then sends the event, tries once more
 * after a refusal, and notes accepted presses and releases in shared memory. A later start reads
 * that note through release_left_input and lets go of whatever was left held. Text goes through a
 * key map built by probing the keyboard layout, with Unicode records for what the layout cannot
 * type. The map is cached per thread.
 */
#include "capture/injector.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>
#include <thread>

#include "capture/helpers.hpp"
#include "capture/input_desktop.hpp"
#include "capture/pointer.hpp"
#include "core/log.hpp"
#include "os/thread_priority.hpp"
#include "os/utf.hpp"
#include "proto/num.hpp"

namespace tarvix::capture {

// One bit per input, eight to a byte: index 257, mouse button 1, is bit 1 of byte 32. The index
// must be below kHeldInputNoteSize * 8, as nothing here checks it.
void HeldInputNote::set(std::size_t i, bool on) {
  std::uint8_t& byte = memory_.data()[i / 8];
  auto mask = static_cast<std::uint8_t>(1u << (i % 8));
  byte = on ? static_cast<std::uint8_t>(byte | mask) : static_cast<std::uint8_t>(byte & ~mask);
}

std::vector<std::size_t> HeldInputNote::held() const {
  std::vector<std::size_t> list;
  for (std::size_t i = 0; i < kHeldInputNoteSize * 8; ++i) {
    if (bit(i)) list.push_back(i);
  }
  return list;
}

void HeldInputNote::clear_all() {
  std::fill_n(memory_.data(), kHeldInputNoteSize, 0);
}

// Having no note is not an error: release_left_input then does nothing and the injector works
// without recording.
std::optional<HeldInputNote> open_held_input_note() {
  auto memory = os::SharedMemory::open(kHeldInputNoteName, kHeldInputNoteSize);
  if (!memory) return std::nullopt;
  return HeldInputNote(std::move(*memory));
}

namespace {

// Some keys share a scan code with another key. Since key_record sends the scan code and leaves
// the virtual key at 0, the extended flag is what keeps such keys apart.
bool extended_key(std::uint16_t vk) {
  return (vk >= 0x21 && vk <= 0x28) || vk == 0x2D || vk == 0x2E || vk == 0x5B || vk == 0x5C ||
         vk == 0x5D || vk == 0x6F || vk == 0x90 || vk == 0xA3 || vk == 0xA5;
}

os::InputRecord keyboard(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  os::InputRecord r;
  r.type = os::InputRecord::Type::Keyboard;
  r.ki = os::KeyboardInput{vk, scan, flags};
  return r;
}

os::InputRecord mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
  os::InputRecord r;
  r.type = os::InputRecord::Type::Mouse;
  r.mi = os::MouseInput{dx, dy, data, flags};
  return r;
}

using KeyState = std::array<std::uint8_t, 256>;

// Returns what the system makes of the key: 1 for a single unit in buf, a negative number for a
// dead key. A dead key stays pending inside the system and alters the next call, so callers must
// clear it or use it up.
int type_key(os::InputSystem& input, std::uint16_t vk, const KeyState& state,
             std::array<char16_t, 8>& buf, os::KeyboardLayout layout) {
  std::uint32_t scan = input.vk_to_scan(vk, layout);
  return input.to_unicode(vk, scan, state, buf, layout);
}

void clear_dead_key(os::InputSystem& input, os::KeyboardLayout layout) {
  KeyState zero{};
  std::array<char16_t, 8> buf{};
  // A space without modifiers normally completes a pending dead key. The limit of three calls ends
  // the loop even if the layout keeps answering with a dead key.
  for (int call = 0; call < 3; ++call) {
    if (type_key(input, os::kVkSpace, zero, buf, layout) >= 0) break;
  }
}

// Bit 0 of the mask is Shift and bit 1 is Ctrl with Alt, which together act as AltGr. The value
// 0x80 marks a key as down.
KeyState state_for(std::uint8_t mask) {
  KeyState s{};
  if (mask & 1) s[os::kVkShift] = 0x80;
  if (mask & 2) {
    s[os::kVkControl] = 0x80;
    s[os::kVkMenu] = 0x80;
  }
  return s;
}

// The key map of the calling thread, with the system and layout it was built for.
struct CachedKeyMap {
  // Only compared by address to see whether the cached map belongs to this system.
  const os::InputSystem* system = nullptr;
  KeyMap map;
};
thread_local std::optional<CachedKeyMap> t_key_map;

// Modifiers go down before the key and come up after it in reverse order. With mask 3 that is
// Shift, Ctrl, Alt and the key down, then the key, Alt, Ctrl and Shift up: eight records.
void push_stroke(std::vector<os::InputRecord>& out, os::InputSystem& input, const KeyStroke& stroke,
                 os::KeyboardLayout layout) {
  std::vector<std::uint16_t> modifiers;
  if (stroke.mask & 1) modifiers.push_back(os::kVkLShift);
  if (stroke.mask & 2) {
    modifiers.push_back(os::kVkLControl);
    modifiers.push_back(os::kVkLMenu);
  }
  for (auto m : modifiers) out.push_back(key_record(input, m, false, layout));
  out.push_back(key_record(input, stroke.vk, false, layout));
  out.push_back(key_record(input, stroke.vk, true, layout));
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
    out.push_back(key_record(input, *it, true, layout));
  }
}

}  // namespace

os::InputRecord key_record(os::InputSystem& input, std::uint16_t vk, bool up,
                           os::KeyboardLayout layout) {
  auto scan = static_cast<std::uint16_t>(input.vk_to_scan(vk, layout) & 0xFFFF);
  std::uint32_t flags = 0;
  if (scan != 0) flags |= os::kKeyScanCode;
  if (extended_key(vk)) flags |= os::kKeyExtended;
  if (up) flags |= os::kKeyUp;
  // A key with a scan code is sent by that code with virtual key 0; a key the layout gives no scan
  // code is sent by its virtual key.
  return keyboard(scan != 0 ? 0 : vk, scan, flags);
}

// Probes the layout in two passes: each key alone under the four modifier masks, then each dead
// key followed by each key that gave a character. The result maps a UTF-16 unit to the one or two
// strokes that type it.
KeyMap build_key_map(os::InputSystem& input, os::KeyboardLayout layout) {
  std::vector<std::uint16_t> codes;
  codes.push_back(0x20);
  for (std::uint16_t c = 0x30; c <= 0x39; ++c) codes.push_back(c);
  for (std::uint16_t c = 0x41; c <= 0x5A; ++c) codes.push_back(c);
  for (std::uint16_t c = 0xBA; c <= 0xC0; ++c) codes.push_back(c);
  for (std::uint16_t c = 0xDB; c <= 0xDF; ++c) codes.push_back(c);
  codes.push_back(0xE2);
  KeyMap map;
  map.layout = layout;
  std::vector<KeyStroke> plain, dead;
  // A dead key already pending on entry would spoil the first probe.
  clear_dead_key(input, layout);
  std::array<char16_t, 8> buf{};
  for (std::uint8_t mask = 0; mask < 4; ++mask) {
    KeyState state = state_for(mask);
    for (std::uint16_t code : codes) {
      int r = type_key(input, code, state, buf, layout);
      if (r == 1 && buf[0] >= 32) {
        // try_emplace keeps the first way found, and masks rise from 0, so a character reachable
        // both plainly and with Shift uses the plain key. Units below 32 are control characters
        // and are left out.
        map.units.try_emplace(buf[0], std::vector<KeyStroke>{{code, mask}});
        plain.push_back({code, mask});
      } else if (r < 0) {
        dead.push_back({code, mask});
        clear_dead_key(input, layout);
      }
    }
  }
  for (const KeyStroke& d : dead) {
    KeyState dead_state = state_for(d.mask);
    for (const KeyStroke& p : plain) {
      // The result is ignored, as this call only sets the dead key pending for the next one. An
      // acute accent followed by "e" gives "é"; a pair that does not combine gives more than one
      // unit and is skipped.
      type_key(input, d.vk, dead_state, buf, layout);
      int r = type_key(input, p.vk, state_for(p.mask), buf, layout);
      if (r == 1 && buf[0] >= 32) {
        // Characters that a single stroke can type are already in the map, so they are not
        // replaced by a pair.
        map.units.try_emplace(buf[0], std::vector<KeyStroke>{d, p});
      } else if (r < 0) {
        clear_dead_key(input, layout);
      }
    }
  }
  // Leaves no dead key pending that would change the next character typed.
  clear_dead_key(input, layout);
  return map;
}

std::vector<os::InputRecord> text_records(os::InputSystem& input, os::KeyboardLayout layout,
                                          std::string_view text) {
  // Probing takes many system calls, so the map is rebuilt only when the input system or the
  // layout differs from that of the last text on this thread.
  if (!t_key_map || t_key_map->system != &input || t_key_map->map.layout != layout) {
    t_key_map = CachedKeyMap{&input, build_key_map(input, layout)};
  }
  const KeyMap& map = t_key_map->map;
  std::vector<os::InputRecord> out;
  // Works by UTF-16 unit, so a character above U+FFFF is handled as two. Units below 32, such as a
  // line feed, are not in the map and go out as Unicode records.
  for (char16_t unit : os::utf8_to_utf16(text)) {
    if (auto it = map.units.find(unit); it != map.units.end()) {
      for (const KeyStroke& s : it->second) push_stroke(out, input, s, layout);
    } else {
      out.push_back(keyboard(0, unit, os::kKeyUnicode));
      out.push_back(keyboard(0, unit, os::kKeyUnicode | os::kKeyUp));
    }
  }
  return out;
}

namespace {

bool send(os::InputSystem& input, const os::InputRecord& record) {
  return input.send_input(std::span<const os::InputRecord>(&record, 1)) != 0;
}

// Scales a pixel to 0-65535 across the virtual desktop. With origin -1920 and width 3840, pixel 0
// gives 1920 * 65535 / 3839, or 32776. The lower limit of 1 prevents a division by zero.
std::int32_t to_absolute(float p, std::int32_t origin, std::int32_t size) {
  double span = std::max<std::int64_t>(static_cast<std::int64_t>(size) - 1, 1);
  double a = (static_cast<double>(p) - origin) * 65535.0 / span;
  return proto::saturating_cast<std::int32_t>(std::round(a));
}

}  // namespace

// Returns false only when the system refused something. Events with nothing to send return true,
// since inject would take false as a refusal, switch desktops and warn.
bool send_input_event(os::InputSystem& input, const proto::ToHost& event,
                      const std::optional<core::Monitor>& monitor) {
  if (const auto* m = std::get_if<MouseMove>(&event)) {
    std::int64_t width, height, left = 0, top = 0;
    // Without a monitor the position is relative to the primary screen, whose corner is at 0,0.
    if (monitor) {
      width = monitor->width, height = monitor->height, left = monitor->x, top = monitor->y;
    } else {
      width = input.system_metric(os::Metric::ScreenWidth);
      height = input.system_metric(os::Metric::ScreenHeight);
    }
    std::int32_t vx = input.system_metric(os::Metric::VirtualLeft);
    std::int32_t vy = input.system_metric(os::Metric::VirtualTop);
    std::int32_t vw = input.system_metric(os::Metric::VirtualWidth);
    std::int32_t vh = input.system_metric(os::Metric::VirtualHeight);
    float x = std::clamp(m->x, 0.0f, 1.0f), y = std::clamp(m->y, 0.0f, 1.0f);
    // Scaling by width - 1 makes 1.0 land on the last pixel: on a monitor 1920 wide at left 1920,
    // that is 3839 and not the first column of the next one.
    float px =
        x * static_cast<float>(std::max<std::int64_t>(width - 1, 0)) + static_cast<float>(left);
    float py =
        y * static_cast<float>(std::max<std::int64_t>(height - 1, 0)) + static_cast<float>(top);
    return send(input, mouse(to_absolute(px, vx, vw), to_absolute(py, vy, vh), 0,
                             os::kMouseMove | os::kMouseVirtualDesk | os::kMouseAbsolute));
  }
  if (const auto* b = std::get_if<MouseButton>(&event)) {
    struct Row {
      std::uint32_t down, up;
      std::int32_t data;
    };
    // The row is the peer's button number. The last two share their flags and differ only in the
    // data value that says which extra button it is.
    static constexpr Row rows[] = {{os::kMouseLeftDown, os::kMouseLeftUp, 0},
                                   {os::kMouseRightDown, os::kMouseRightUp, 0},
                                   {os::kMouseMiddleDown, os::kMouseMiddleUp, 0},
                                   {os::kMouseXDown, os::kMouseXUp, 1},
                                   {os::kMouseXDown, os::kMouseXUp, 2}};
    if (b->button >= std::size(rows)) return true;
    const Row& row = rows[b->button];
    return send(input, mouse(0, 0, row.data, b->down ? row.down : row.up));
  }
  if (const auto* w = std::get_if<Wheel>(&event)) {
    bool ok = true;
    if (w->dy != 0) {
      // One wheel notch is 120 units, so a dy of 0.5 sends 60.
      ok = send(input, mouse(0, 0, proto::saturating_cast<std::int32_t>(w->dy * 120.0f),
                             os::kMouseWheel)) &&
           ok;
    }
    if (w->dx != 0) {
      ok = send(input, mouse(0, 0, proto::saturating_cast<std::int32_t>(w->dx * 120.0f),
                             os::kMouseHWheel)) &&
           ok;
    }
    return ok;
  }
  if (const auto* k = std::get_if<Key>(&event)) {
    return send(input, key_record(input, k->vk, !k->down, input.foreground_layout()));
  }
  if (const auto* t = std::get_if<Text>(&event)) {
    auto records = text_records(input, input.foreground_layout(), t->text);
    // Sending an empty list would report 0 records accepted and look like a refusal.
    if (records.empty()) return true;
    return input.send_input(records) != 0;
  }
  return true;
}

namespace {

void release_held_keys(os::InputSystem& input, os::DesktopSystem& desktops,
                       const std::vector<std::size_t>& held) {
  // A failed switch is only logged, and the releases are still tried on the current desktop.
  if (auto ok = switch_to_input_desktop(desktops); !ok) {
    core::log_line(fmt::format("entrada: {}", ok.error()));
  }
  for (std::size_t index : held) {
    bool accepted;
    // Indexes from 256 up are mouse buttons, so 257 releases button 1; lower ones are virtual
    // keys.
    if (index > 255) {
      MouseButton release;
      release.button = static_cast<std::uint8_t>(index - 256);
      release.down = false;
      accepted = send_input_event(input, release, std::nullopt);
    } else {
      accepted = send(input, key_record(input, static_cast<std::uint16_t>(index), true,
                                        input.foreground_layout()));
    }
    core::log_line(fmt::format("entrada: se suelta lo que quedó pulsado ({}){}", index,
                               accepted ? "" : ": Windows no lo acepta"));
  }
}

}  // namespace

void release_left_input(os::InputSystem& input, os::DesktopSystem& desktops) {
  auto note = open_held_input_note();
  if (!note) return;
  std::vector<std::size_t> held = note->held();
  // The note is copied and cleared before anything is released, so a release that fails is not
  // tried again at every start.
  note->clear_all();
  if (held.empty()) return;
  try {
    // The desktop switch inside release_held_keys happens on this short-lived thread and not on
    // the caller's. The lambda refers to local variables, so the thread must be joined before they
    // go away.
    std::thread soltar([&] {
      os::name_current_thread("soltar");
      release_held_keys(input, desktops, held);
    });
    soltar.join();
  } catch (const std::system_error&) {
    // Without the thread nothing is released; the note stays cleared.
  }
}

SystemInjector::SystemInjector(InputBackends backends, std::optional<HeldInputNote> note)
    : backends_(std::move(backends)), note_(std::move(note)) {}

void SystemInjector::follow_input_desktop() {
  if (!desktop_changed_) return;
  // Cleared before the switch, so a failed switch is not repeated for each event; inject tries
  // again only when an event is refused. The last pointer is forgotten because it was read on the
  // old desktop.
  desktop_changed_ = false;
  last_pointer_.reset();
  if (auto ok = switch_to_input_desktop(*backends_.desktops); !ok) {
    core::log_line(fmt::format("entrada: {}", ok.error()));
  }
}

void SystemInjector::inject(const proto::ToHost& event,
                            const std::optional<core::Monitor>& monitor) {
  follow_input_desktop();
  bool accepted = send_input_event(*backends_.input, event, monitor);
  // A refusal may mean that the input desktop changed without notice, so the event is sent a
  // second time, but only if the switch succeeds.
  if (!accepted && switch_to_input_desktop(*backends_.desktops)) {
    accepted = send_input_event(*backends_.input, event, monitor);
  }
  if (!accepted) {
    // Warns once for a run of refusals; the next accepted event allows a new warning.
    if (!warned_) {
      warned_ = true;
      core::log_line(
          "Windows no acepta la entrada: lo que está en pantalla tiene más permisos que Tarvix");
    }
    return;
  }
  warned_ = false;
  // Only accepted events reach this point, so a refused press is never noted as held. Text needs
  // no note, because its records contain both presses and releases.
  if (!note_) return;
  // Virtual keys own bits 0-255 only: a larger code from a peer must not touch the bits of
  // the mouse buttons, or a release at the next start would let go of a button nobody held.
  if (const auto* k = std::get_if<Key>(&event); k != nullptr && k->vk < 256) {
    note_->set(k->vk, k->down);
  } else if (const auto* b = std::get_if<MouseButton>(&event); b != nullptr && b->button < 8) {
    note_->set(256 + b->button, b->down);
  }
}

std::optional<core::PointerState> SystemInjector::pointer() {
  follow_input_desktop();
  if (!backends_.pointer) return std::nullopt;
  return read_pointer(*backends_.pointer, last_pointer_);
}

std::expected<void, std::string> SystemInjector::send_sas() {
  return request_sas();
}

void SystemInjector::desktop_changed() {
  // Only sets the flag; the switch itself waits for the next inject or pointer call and so happens
  // on the thread that makes it.
  desktop_changed_ = true;
}

}  // namespace tarvix::capture
