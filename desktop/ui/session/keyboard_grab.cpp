/*
 * Decides which key events are kept for the remote session and holds the system's keyboard for its
 * window. begin_keyboard_grab installs the key filter once per toolkit run, records the owner and
 * takes the keyboard; the filter then asks grab_key_event about each key it can translate.
 * end_keyboard_grab undoes the record and the hold, but only for the session that owns them. The
 * record is guarded by its mutex; g_bound and the failure flag are not, so begin and end belong on
 * one thread.
 */
#include "desktop/ui/session/keyboard_grab.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "os/keyboard.hpp"

namespace tarvix::desktop::ui {
namespace {

constexpr std::uint16_t kTab = 9, kEscape = 27, kSpace = 32, kPrintScreen = 44, kLeftWin = 91,
                        kRightWin = 92, kF4 = 115, kLeftCtrl = 162, kRightCtrl = 163;

// What the toolkit's run in progress made: the keyboard on its windows' connection, and its
// context once the hook is in front. A later run (tests and benchmarks open windows more than
// once in a process) makes its own, on its own connection.
struct RunBound {
  gui::RepaintHandle run;
  os::WindowKeyboard* keyboard = nullptr;
  gui::Context* hooked = nullptr;
};
RunBound g_bound;
// A failed grab is told once, until one succeeds again.
bool g_grab_failure_told = false;

RunBound& bound_to(gui::Context& context) {
  // A finished run also resets hooked to null, so the filter is installed again on the new
  // context.
  if (!g_bound.run.alive()) {
    // The keyboard before is never destroyed: the connection it was made on is gone already
    // (or, at the process's end, may be).
    g_bound = {context.repaint_handle(),
               new os::WindowKeyboard(context.native_window(context.root_viewport()).display),
               nullptr};
  }
  return g_bound;
}

}  // namespace

os::WindowKeyboard& window_keyboard(gui::Context& context) {
  return *bound_to(context).keyboard;
}

KeyboardGrab& keyboard_grab() {
  static KeyboardGrab grab;
  return grab;
}

void grab_begin(KeyboardGrab& grab, GrabOwner owner) {
  std::lock_guard lock(grab.mutex);
  grab.owner = owner;
}

void grab_end(KeyboardGrab& grab, std::uint32_t session) {
  std::lock_guard lock(grab.mutex);
  // A late end from a session that has lost the grab must not take it from the new owner.
  if (!grab.owner || grab.owner->session != session) return;
  grab.owner.reset();
}

bool grab_key_event(KeyboardGrab& grab, std::uint16_t vk, bool up, bool alt_down,
                    std::uintptr_t foreground) {
  std::lock_guard lock(grab.mutex);
  // Followed before the test for the front window, so Ctrl pressed elsewhere still counts for a
  // later Ctrl+Esc.
  if (vk == kLeftCtrl || vk == kRightCtrl) {
    if (up)
      grab.ctrl_down.erase(vk);
    else
      grab.ctrl_down.insert(vk);
  }
  bool in_front = grab.owner && foreground != 0 && grab.owner->window == foreground;
  bool windows_pending = grab.swallowed.contains(kLeftWin) || grab.swallowed.contains(kRightWin);
  // A key-up whose key-down was swallowed is swallowed too, even after the focus has moved;
  // otherwise a window would see a release without its press.
  if (!in_front && !(up && grab.swallowed.contains(vk))) return false;
  bool swallow = false;
  if (up) {
    swallow = grab.swallowed.erase(vk) > 0;
  } else {
    // While a swallowed Windows key is down every further key goes with it: in Win+R, the R is
    // swallowed as well.
    swallow = windows_pending || vk == kPrintScreen || vk == kLeftWin || vk == kRightWin ||
              (alt_down && (vk == kTab || vk == kEscape || vk == kSpace || vk == kF4)) ||
              (vk == kEscape && !grab.ctrl_down.empty());
    if (swallow) grab.swallowed.insert(vk);
  }
  return swallow;
}

namespace {

void start_keyboard_hook_once(gui::Context& context) {
  RunBound& bound = bound_to(context);
  if (bound.hooked) return;
  bound.hooked = &context;
  context.set_key_filter(
      [&context](gui::Id viewport, int scan_code, bool down, gui::Modifiers modifiers) {
        std::optional<std::uint16_t> vk = window_keyboard(context).virtual_key(scan_code);
        if (!vk) return false;
        std::uintptr_t foreground =
            context.viewport_focused(viewport) ? context.native_window(viewport).window : 0;
        return grab_key_event(keyboard_grab(), *vk, !down, modifiers.alt, foreground);
      });
}

}  // namespace

void begin_keyboard_grab(gui::Context& context, std::uint32_t session, gui::Id viewport) {
  start_keyboard_hook_once(context);
  gui::NativeWindow native = context.native_window(viewport);
  grab_begin(keyboard_grab(), GrabOwner{viewport, native.window, session});
  os::WindowKeyboard& keyboard = window_keyboard(context);
  // Called in every focused frame, so the usual case ends here. After a failure each call tries
  // again.
  if (keyboard.grabbed_window() == native.window) return;
  keyboard.release();
  if (auto grabbed = keyboard.grab(native.window); !grabbed) {
    if (!g_grab_failure_told)
      core::log_line(
          fmt::format("los atajos del sistema no se pueden reenviar: {}", grabbed.error()));
    g_grab_failure_told = true;
    return;
  }
  g_grab_failure_told = false;
}

void end_keyboard_grab(std::uint32_t session) {
  KeyboardGrab& grab = keyboard_grab();
  std::optional<std::uintptr_t> window;
  {
    // Read before grab_end clears it, in a scope of its own because grab_end locks the same
    // non-recursive mutex.
    std::lock_guard lock(grab.mutex);
    if (grab.owner && grab.owner->session == session) window = grab.owner->window;
  }
  grab_end(grab, session);
  if (window && g_bound.hooked && g_bound.run.alive()) {
    os::WindowKeyboard& keyboard = *g_bound.keyboard;
    if (keyboard.grabbed_window() == *window) keyboard.release();
  }
}

}  // namespace tarvix::desktop::ui
