// Inside the toolkit: the runner that owns the native windows, their toolkit contexts, the
// shared font atlas and the GL objects. Only the toolkit's own sources include this.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "desktop/gui/access.hpp"
#include "desktop/gui/context.hpp"
#include "desktop/gui/focus.hpp"
#include "desktop/gui/style.hpp"

struct GLFWwindow;
struct GLFWcursor;

namespace tarvix::desktop::gui {

struct RepaintHandle::Shared {
  std::mutex mutex;
  bool alive = true;
  bool now = false;
  std::optional<std::chrono::steady_clock::time_point> at;
};

struct InputEvent {
  enum class Kind { Move, Leave, Button, Scroll, Key, Char, Focus, Drop } kind;
  double x = 0, y = 0;
  int code = 0;  // button or key
  bool down = false;
  unsigned codepoint = 0;
  int scan_code = 0;
  int mods = 0;  // GLFW modifier bits
  bool repeat = false;
  bool withheld = false;           // Key: kept from the toolkit by the key filter
  std::vector<std::string> paths;  // Drop
};

struct Viewport {
  Id id;
  bool root = false;
  GLFWwindow* window = nullptr;
  ImGuiContext* imgui = nullptr;
  std::deque<InputEvent> queue;
  ViewportSetup setup;
  bool shown_this_pass = false;
  bool rendered_this_pass = false;
  bool close_pending = false;    // a close request waiting for the next frame
  bool close_requested = false;  // the close request of this frame
  bool cancel_close = false;
  bool shown_once = false;
  bool want_visible = true;
  unsigned vao = 0, vbo = 0, ebo = 0;
  std::vector<std::function<void(const Screenshot&)>> screenshots;
  AccessList building;
  AccessList last;
  std::vector<FrameEvent> frame_events;  // what feed_input took for this frame
  bool took_input = false;               // this frame took a release or a key
  std::vector<std::string> dropped;
  Vec2 pointer{-1, -1};
  bool pointer_inside = false;
  bool fullscreen = false;
  bool hold_keyboard = false;  // asked by the last frame: no keyboard navigation in the next
  FocusChain focus;            // Tab's way through the widgets
  int windowed[4] = {0, 0, 0, 0};  // position and size before full screen
  std::chrono::steady_clock::time_point last_frame;
};

// Moves the keyboard focus for the Tab keys of this frame, over the stops of the last one;
// nothing while the keyboard is held.
void begin_focus_frame(Viewport& vp, bool keyboard_held);

class Runner {
 public:
  Runner(const RootViewport& root);
  ~Runner();
  std::expected<void, RunFailure> start();
  std::expected<void, RunFailure> run(const AppMaker& make_app);

  static Runner* active();

  // Used by Context.
  Context& context() { return context_; }
  RepaintHandle repaint_handle() const;
  void request_repaint_after(std::chrono::milliseconds delay);
  Theme theme() const { return theme_; }
  void set_theme_preference(ThemePreference p);
  Style& style(Theme t) { return t == Theme::Dark ? dark_style_ : light_style_; }
  void set_fonts(FontDefinitions definitions);
  Id current_viewport_id() const;
  Id root_id() const;
  void show_viewport(Id id, const ViewportSetup& setup, const std::function<void(Ui&)>& content);
  void send_command(Id id, ViewportCommand command);
  bool close_requested(Id id) const;
  std::optional<Vec2> monitor_size(Id id) const;
  std::optional<bool> viewport_shown(Id id) const;
  void request_screenshot(Id id, std::function<void(const Screenshot&)> callback);
  Texture load_texture(std::string name, const Picture& picture, TextureFilter filter);
  void update_texture(Texture& texture, const Picture& picture);
  void delete_texture(std::uintptr_t native);
  std::string clipboard_text() const;
  void set_clipboard_text(const std::string& text);
  const AccessList* accessibility(Id id) const;
  double time_seconds() const;
  const std::vector<FrameEvent>& frame_events(Id id) const;
  const std::vector<std::string>& dropped_files(Id id) const;
  bool files_dragged_over(Id id) const;
  bool viewport_focused(Id id) const;
  std::optional<Vec2> pointer_position(Id id) const;
  NativeWindow native_window(Id id) const;
  void set_key_filter(KeyFilter filter) { key_filter_ = std::move(filter); }
  // Whether the filter keeps the key event from the viewport.
  bool filter_key(Viewport& vp, int scan_code, bool down, int mods);
  double last_frame_seconds() const { return last_frame_seconds_; }

  // Used by the areas and the painter.
  ImFont* font_for(const std::string& family, float size) const;
  Viewport* current() const { return current_; }
  // Sizes an area remembers from its last frame (rows whose items are centred across).
  std::optional<float> remembered(Id id) const;
  void remember(Id id, float value);
  void record_access(AccessEntry entry);

 private:
  friend class Context;
  Viewport* find(Id id) const;
  std::expected<Viewport*, RunFailure> open_window(Id id, const ViewportSetup& setup, bool root,
                                                   bool visible);
  void close_window(Viewport& vp);
  void set_fullscreen(Viewport& vp, bool on);
  void resized(Viewport& vp);
  void apply_setup(Viewport& vp, const ViewportSetup& setup, bool first);
  bool feed_input(Viewport& vp);
  void begin_frame(Viewport& vp);
  void end_frame(Viewport& vp);
  void render(Viewport& vp);
  void apply_style(const Style& style);
  bool build_fonts();
  void write_access_dump();
  bool has_work();
  void wait_for_work();
  void run_frame(App& app);

  RootViewport root_setup_;
  Context context_;
  std::shared_ptr<RepaintHandle::Shared> repaint_;
  std::vector<std::unique_ptr<Viewport>> viewports_;
  Viewport* current_ = nullptr;
  ImFontAtlas atlas_;
  FontDefinitions fonts_;
  bool fonts_dirty_ = true;
  std::vector<std::vector<ImWchar>> glyph_ranges_;
  std::map<std::string, std::vector<unsigned char>> font_files_;
  std::map<std::string, std::vector<std::pair<float, ImFont*>>> families_;
  unsigned font_texture_ = 0;
  unsigned program_ = 0;
  int loc_tex_ = -1, loc_proj_ = -1, loc_pos_ = -1, loc_uv_ = -1, loc_col_ = -1;
  bool swizzle_ = false;
  Theme theme_ = Theme::Light;
  Style light_style_;
  Style dark_style_;
  std::map<std::string, std::weak_ptr<Texture::State>> textures_;
  std::vector<std::pair<Id, ViewportCommand>> commands_;
  GLFWcursor* cursors_[ImGuiMouseCursor_COUNT] = {};
  std::string access_path_;
  std::string access_written_;
  std::uint64_t frame_ = 0;
  std::map<std::uint64_t, float> memory_;
  // A remembered size changed in this frame: what it drew is about to move.
  bool unsettled_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  bool first_frame_ = true;
  bool glfw_ready_ = false;
  KeyFilter key_filter_;
  double last_frame_seconds_ = 0;
};

}  // namespace tarvix::desktop::gui
