// One window per data folder. The running window listens on a loopback port and writes the
// port and a pass to "ventana-enlaces"; a later start hands it a tarvix: link or the request
// to come forward, and ends when the window answers "ok". What arrives is queued for the
// window's next frame.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::desktop::ui {

inline constexpr std::string_view kLinkPortFile = "ventana-enlaces";
// Come forward.
inline constexpr std::string_view kShowMessage = "tarvix:mostrar";
// A tray start found this window open (the window ignores it).
inline constexpr std::string_view kTrayOpenMessage = "tarvix:abierta";

// The listener of the running window and its thread "enlaces". Dropping it stops the thread
// and removes the port file when it still names this listener, so that no file outlives the
// window it points to (a window that is killed leaves it; the next start copes with that).
class LinkListener {
 public:
  ~LinkListener();
  LinkListener(const LinkListener&) = delete;
  LinkListener& operator=(const LinkListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  friend std::unique_ptr<LinkListener> start_link_listener(const std::filesystem::path&);
  struct Thread;
  LinkListener() = default;
  std::filesystem::path file_;
  std::string line_;  // what this listener wrote into the file
  std::uint16_t port_ = 0;
  std::unique_ptr<Thread> thread_;
};

// Opens the listener and writes the port file (private to the user). Failures are logged and
// give nothing; the window then works without hand-overs.
std::unique_ptr<LinkListener> start_link_listener(const std::filesystem::path& data_folder);
// Before handing over to an updated program; a failure is ignored.
void remove_link_port_file(const std::filesystem::path& data_folder);

// True when the window named by the port file took the message and answered "ok". Nothing is
// sent unless the listener on that port belongs to this same user.
bool hand_over_to_open_window(const std::filesystem::path& data_folder, std::string_view message);

// The process's pending links: appended by the listener and the window's start, taken by the
// window's frame logic (oldest first).
void push_pending_link(std::string text);
std::vector<std::string> take_pending_links();
// What push_pending_link calls to wake the window. The first one set is kept; false after.
bool set_link_repaint(std::function<void()> repaint);

// For logs: everything from the first "pass=" (any letter case) on becomes "pass=…".
std::string mask_link_secret(std::string_view link);

}  // namespace tarvix::desktop::ui
