// The tray icon: an icon in the desktop's system tray that reopens the window, offers "open"
// and "quit" in a menu of two items, and shows in its tooltip and its picture whether
// technicians are inside. It lives on its own thread "bandeja"; the window talks to it through
// a small shared record and a wake-up, and the thread answers through a channel and a repaint.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/channel.hpp"
#include "desktop/gui/context.hpp"

namespace tarvix::desktop::ui {

enum class TrayEvent : std::uint8_t { Open = 0, Quit = 1 };

struct TrayShared {
  std::mutex mutex;
  std::string tooltip = "Tarvix";
  std::uint8_t inside = 0;  // 1 while technicians are inside
};

// Held by the window; dropping it removes the icon and ends the thread.
class TrayHandle {
 public:
  virtual ~TrayHandle() = default;
  // Replaces the tooltip and the flag, and wakes the tray to redraw.
  virtual void set_state(std::string tooltip, bool inside) = 0;
};

struct TraySpawn {
  gui::RepaintHandle repaint;
  core::Sender<TrayEvent> events;
  std::string open_text;
  std::string quit_text;
  std::string tooltip = "Tarvix";
};

// Starts the thread and waits for its answer; none when the tray could not be made (no
// display, say). An icon appears once a tray host takes it, and again when a new host starts.
std::unique_ptr<TrayHandle> spawn_tray(TraySpawn spawn);
void set_tray_state(TrayHandle& tray, std::string tooltip, bool inside);

// The tooltip as the tray shows it: its first 127 UTF-16 units, a character never cut in two.
std::string tray_tooltip_text(std::string_view tooltip);

}  // namespace tarvix::desktop::ui
