// The window toolkit's runner: one root viewport and immediate secondary viewports, each a
// native window with its own toolkit context, all sharing one font atlas and one GL share
// group; repaint requests from any thread; viewport commands; screenshots; textures.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/gui/fonts.hpp"
#include "desktop/gui/geometry.hpp"
#include "desktop/gui/style.hpp"

namespace tarvix::desktop::gui {

class Ui;
class Runner;
struct AccessList;

// A stable id, from a name or a name and a number (windows, panels, per-computer state).
struct Id {
  std::uint64_t value = 0;
  friend constexpr bool operator==(Id, Id) = default;
};
Id id_of_name(std::string_view name);
Id id_of_name_and_number(std::string_view name, std::uint64_t number);

// An RGBA picture, unmultiplied, rows from the top without gaps.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct RootViewport {
  std::string title;
  std::string app_id;
  std::shared_ptr<const Picture> icon;
  Vec2 inner_size{800, 600};
  std::optional<Vec2> min_inner_size;
  bool visible = true;
};

struct ViewportSetup {
  std::string title;
  std::string app_id;
  std::shared_ptr<const Picture> icon;
  Vec2 inner_size{400, 300};
  std::optional<Vec2> min_inner_size;
  std::optional<Vec2> position;
  bool resizable = true;
  bool minimize_button = true;
  bool maximize_button = true;
  bool close_button = true;
  bool always_on_top = false;
  bool active = true;  // takes the keyboard focus when it opens
};

enum class CommandKind {
  Visible,
  Minimized,
  Focus,
  Close,
  CancelClose,
  RequestUserAttention,
  InnerSize,
  Maximized,
  Fullscreen
};
struct ViewportCommand {
  CommandKind kind;
  // Visible, Minimized, Maximized, Fullscreen: the state; RequestUserAttention: critical
  bool flag = true;
  Vec2 size;  // InnerSize
  static ViewportCommand visible(bool v) { return {CommandKind::Visible, v, {}}; }
  static ViewportCommand inner_size(Vec2 size) { return {CommandKind::InnerSize, true, size}; }
  static ViewportCommand maximized(bool v) { return {CommandKind::Maximized, v, {}}; }
  static ViewportCommand fullscreen(bool v) { return {CommandKind::Fullscreen, v, {}}; }
  static ViewportCommand minimized(bool v) { return {CommandKind::Minimized, v, {}}; }
  static ViewportCommand focus() { return {CommandKind::Focus, true, {}}; }
  static ViewportCommand close() { return {CommandKind::Close, true, {}}; }
  static ViewportCommand cancel_close() { return {CommandKind::CancelClose, true, {}}; }
  static ViewportCommand request_attention(bool critical) {
    return {CommandKind::RequestUserAttention, critical, {}};
  }
};

// A window's picture: one colour a pixel, red in the lowest byte, then green, blue, alpha.
struct Screenshot {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;
};

enum class TextureFilter { Linear, Nearest };

// A texture in the GL share group; it lives while a handle does.
class Texture {
 public:
  Texture() = default;
  std::uintptr_t native() const { return state_ ? state_->native : 0; }
  Vec2 size() const { return state_ ? state_->size : Vec2{}; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Runner;
  struct State {
    std::uintptr_t native = 0;
    Vec2 size;
    std::string name;
    ~State();
  };
  std::shared_ptr<State> state_;
};

// The modifier keys held when an input event happened.
struct Modifiers {
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
  bool super = false;  // the system key (Windows, Command)
  friend constexpr bool operator==(Modifiers, Modifiers) = default;
};

// One input event of a viewport's frame, in the order the frame took them. Key presses that
// mean copy, cut or paste (Ctrl with C, X or V) come as those events instead of a key press.
struct FrameEvent {
  enum class Kind { Key, Text, PointerMoved, PointerButton, PointerGone, Wheel, Copy, Cut, Paste };
  Kind kind = Kind::Key;
  int key = 0;        // Key: the toolkit's key (a GLFW key token)
  int scan_code = 0;  // Key: the system's code of the key (an X keycode)
  bool pressed = false;
  bool repeat = false;    // Key: a press that the held key repeats
  bool withheld = false;  // Key: kept from the toolkit by the key filter, for the viewport alone
  Modifiers modifiers;
  std::string text;  // Text: the characters typed; Paste: the clipboard's text
  Vec2 pos;          // PointerMoved, PointerButton: in points of the viewport
  int button = 0;    // PointerButton: 0 primary, 1 secondary, 2 middle, 3 and 4 extra
  Vec2 delta;        // Wheel: in lines, positive right and down (the wheel turned away)
};

// The window system's own handles of a viewport (an X display and window here).
struct NativeWindow {
  void* display = nullptr;
  std::uintptr_t window = 0;
};

// Sees every key event before the viewports do (also repeats, as presses); true keeps it from
// the toolkit: it then comes only in its viewport's frame events, in its place, `withheld`.
// Called on the GUI thread while the window system's events are read.
using KeyFilter = std::function<bool(Id viewport, int scan_code, bool down, Modifiers modifiers)>;

// Asks for a repaint from any thread, also after the runner has ended (then it does nothing).
class RepaintHandle {
 public:
  RepaintHandle() = default;
  void request_repaint() const;
  void request_repaint_after(std::chrono::milliseconds delay) const;
  // Whether the run it came from is still going.
  bool alive() const;

 private:
  friend class Runner;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

class Context {
 public:
  explicit Context(Runner& runner) : runner_(runner) {}

  RepaintHandle repaint_handle() const;
  void request_repaint() const;
  void request_repaint_after(std::chrono::milliseconds delay) const;

  Theme theme() const;
  bool dark() const { return theme() == Theme::Dark; }
  void set_theme_preference(ThemePreference preference);
  Style& style(Theme theme);
  const Style& current_style() const;
  void set_fonts(FontDefinitions definitions);
  float pixels_per_point() const;
  double time_seconds() const;

  Id root_viewport() const;
  // The viewport whose content is being drawn.
  Id current_viewport() const;
  // Draws a secondary viewport now; it stays open while shown in every pass.
  void show_viewport(Id id, const ViewportSetup& setup, const std::function<void(Ui&)>& content);
  void send_command(Id viewport, ViewportCommand command);
  // Whether the user (or a Close command) asked to close that viewport in this frame.
  bool close_requested(Id viewport) const;
  // The size of the monitor the viewport is on, when known.
  std::optional<Vec2> monitor_size(Id viewport) const;
  // Shown: visible and not minimised.
  std::optional<bool> viewport_shown(Id viewport) const;
  // The viewport's picture once it is next rendered, handed to the callback on this thread.
  void request_screenshot(Id viewport, std::function<void(const Screenshot&)> callback);

  Texture load_texture(std::string name, const Picture& picture, TextureFilter filter);
  void update_texture(Texture& texture, const Picture& picture);

  // The viewport's input events of this frame, and the files dropped on it in this frame.
  const std::vector<FrameEvent>& frame_events(Id viewport) const;
  const std::vector<std::string>& dropped_files(Id viewport) const;
  // Whether files are being dragged over the viewport's window now.
  bool files_dragged_over(Id viewport) const;
  // Whether the viewport has the keyboard focus.
  bool viewport_focused(Id viewport) const;
  // Where the pointer is over the viewport, when it is.
  std::optional<Vec2> pointer_position(Id viewport) const;
  NativeWindow native_window(Id viewport) const;
  void set_key_filter(KeyFilter filter);
  // How long the last frame took to lay out, draw and show every viewport.
  double last_frame_seconds() const;

  std::string clipboard_text() const;
  void set_clipboard_text(const std::string& text);

  // The accessibility list of the viewport's last finished frame.
  const AccessList* accessibility(Id viewport) const;

  Runner& runner() { return runner_; }

 private:
  Runner& runner_;
};

class App {
 public:
  virtual ~App() = default;
  virtual void logic(Context&) {}
  virtual void ui(Context& context, Ui& root) = 0;
  virtual void on_exit(Context&) {}
};

struct RunFailure {
  std::string message;
  // The graphics could not be set up (no usable OpenGL 3), as opposed to any other failure.
  bool graphics = false;
};

using AppMaker = std::function<std::unique_ptr<App>(Context&)>;

// Opens the root viewport and runs frames until it closes. The app is made once the fonts
// and the first viewport exist.
std::expected<void, RunFailure> run_native(std::string_view app_name, const RootViewport& root,
                                           const AppMaker& make_app);

}  // namespace tarvix::desktop::gui
