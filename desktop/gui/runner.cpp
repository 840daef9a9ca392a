/*
 * Runs the program's windows: GLFW opens them and reports their input, each one has its own Dear
 * ImGui context, and OpenGL draws them with one font atlas and one shader program shared by their
 * contexts. GLFW's callbacks queue input on the window's viewport; run waits for work, and
 * run_frame feeds the queues, lets the app lay out its windows, applies the commands it sent,
 * draws and closes what is no longer wanted. Secondary windows are laid out inside the root's
 * frame by show_viewport and drawn later. The order is start, then run. Context's methods pass
 * their calls on to the runner.
 */
#include "desktop/gui/runner.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "desktop/gui/file_drags.hpp"
#include "desktop/gui/ui.hpp"
#include "os/utf.hpp"

namespace tarvix::desktop::gui {
namespace {

// Set by start and cleared by the destructor. GLFW's callbacks and the destructor of a texture's
// state have no runner of their own to call, so they reach it here and check for null.
Runner* g_runner = nullptr;

// The last error GLFW reported on this thread, and its code.
std::string g_glfw_error;
int g_glfw_code = 0;

// The text is copied, because GLFW promises it only until the callback returns. A null text
// becomes an empty one.
void on_glfw_error(int code, const char* text) {
  g_glfw_code = code;
  g_glfw_error = text ? text : "";
}

// Sizes baked into the atlas for every family; other sizes scale the next larger one.
constexpr float kBakedSizes[] = {8, 11, 11.5f, 12, 12.5f, 13, 14, 15, 17, 19, 21, 40};

// The pointer is set by open_window and taken away by close_window just before the window is
// destroyed, so a callback that arrives in between gets null and drops its event.
Viewport* viewport_of(GLFWwindow* w) {
  return static_cast<Viewport*>(glfwGetWindowUserPointer(w));
}

void push(GLFWwindow* w, InputEvent e) {
  if (Viewport* vp = viewport_of(w)) vp->queue.push_back(e);
}

// The fields serve several kinds: x and y are a position for a move but the wheel's deltas for a
// scroll, and `down` tells a gained focus as well as a pressed key or button.
InputEvent input_event(InputEvent::Kind kind, double x = 0, double y = 0, int code = 0,
                       bool down = false, unsigned codepoint = 0) {
  InputEvent e{};
  e.kind = kind;
  e.x = x;
  e.y = y;
  e.code = code;
  e.down = down;
  e.codepoint = codepoint;
  return e;
}

void on_cursor(GLFWwindow* w, double x, double y) {
  push(w, input_event(InputEvent::Kind::Move, x, y));
}
// Only leaving is queued. That the pointer is inside again is learned from the next move, which
// feed_input takes as proof of it.
void on_enter(GLFWwindow* w, int entered) {
  if (!entered) push(w, input_event(InputEvent::Kind::Leave));
}
// The position stays 0 here: feed_input gives the button the place of the last move taken from the
// same queue, which is right because the queue keeps their order.
void on_button(GLFWwindow* w, int button, int action, int mods) {
  InputEvent e = input_event(InputEvent::Kind::Button, 0, 0, button, action == GLFW_PRESS);
  e.mods = mods;
  push(w, e);
}
void on_scroll(GLFWwindow* w, double dx, double dy) {
  push(w, input_event(InputEvent::Kind::Scroll, dx, dy));
}
// The key filter is asked at once, as the event arrives, and its answer travels with the event.
// Repeats are asked about too, as keys that are down.
void on_key(GLFWwindow* w, int key, int scancode, int action, int mods) {
  Viewport* vp = viewport_of(w);
  if (!vp) return;
  InputEvent e = input_event(InputEvent::Kind::Key, 0, 0, key, action != GLFW_RELEASE);
  e.scan_code = scancode;
  e.mods = mods;
  // A key the filter keeps keeps its place among the viewport's events, unseen by the toolkit.
  e.withheld = g_runner && g_runner->filter_key(*vp, scancode, action != GLFW_RELEASE, mods);
  // The flag is set before either copy is queued, so the release made up for a held key carries
  // `repeat` as well, and can be told from a real release. As feed_input takes one transition a
  // frame, the pair spreads over two frames.
  e.repeat = action == GLFW_REPEAT;
  if (e.repeat && !e.withheld) {
    // A held key repeats as a release and a press, so each shows as its own transition.
    e.down = false;
    vp->queue.push_back(e);
    e.down = true;
  }
  vp->queue.push_back(e);
}
void on_char(GLFWwindow* w, unsigned cp) {
  push(w, input_event(InputEvent::Kind::Char, 0, 0, 0, false, cp));
}
void on_focus(GLFWwindow* w, int focused) {
  push(w, input_event(InputEvent::Kind::Focus, 0, 0, 0, focused != 0));
}
void on_drop(GLFWwindow* w, int count, const char** paths) {
  // GLFW's path strings last only for the callback, so they are copied into the event.
  InputEvent e = input_event(InputEvent::Kind::Drop);
  for (int i = 0; i < count; ++i)
    if (paths[i]) e.paths.emplace_back(paths[i]);
  push(w, std::move(e));
}
// The pending flag becomes close_requested in the viewport's next begin_frame, and has_work counts
// it as a reason for a frame.
void on_close(GLFWwindow* w) {
  if (Viewport* vp = viewport_of(w)) vp->close_pending = true;
  // The app decides in the next frame; until then the window stays.
  glfwSetWindowShouldClose(w, GLFW_FALSE);
}
void on_refresh(GLFWwindow* w) {
  if (viewport_of(w) && g_runner) g_runner->request_repaint_after(std::chrono::milliseconds(0));
}
// The new size is not kept here; begin_frame asks GLFW for it, so a repaint is enough.
void on_size(GLFWwindow* w, int, int) {
  on_refresh(w);
}

ImU32 to_imgui(Colour c) {
  // The painter keeps premultiplied colours; the renderer blends unmultiplied ones.
  if (c.a == 0) return 0;
  // Rounded division by the alpha: a channel of 20 under an alpha of 51 gives (20 * 255 + 25) / 51
  // = 100. The check above keeps the divisor from being zero.
  auto un = [&](std::uint8_t v) {
    return static_cast<unsigned>(std::min(255, (v * 255 + c.a / 2) / c.a));
  };
  return IM_COL32(un(c.r), un(c.g), un(c.b), c.a);
}
ImVec4 to_vec4(Colour c) {
  return ImGui::ColorConvertU32ToFloat4(to_imgui(c));
}

// The user pointer is the GLFW window that open_window put in the context's ClipboardUserData.
const char* clipboard_get(void* user) {
  return glfwGetClipboardString(static_cast<GLFWwindow*>(user));
}
void clipboard_set(void* user, const char* text) {
  glfwSetClipboardString(static_cast<GLFWwindow*>(user), text);
}

// Which buttons and functions the window manager offers, through the Motif hints that X11
// window managers read.
void set_window_functions(GLFWwindow* w, const ViewportSetup& setup) {
  Display* d = glfwGetX11Display();
  Window x = glfwGetX11Window(w);
  if (!d || !x) return;
  // The first number says that the functions and decorations fields are both filled in. For a
  // resizable window with a close button and no others, the functions become 4 | 2 | 32 = 38 and
  // the decorations 26 | 4 = 30.
  struct {
    unsigned long flags, functions, decorations;
    long input_mode;
    unsigned long status;
  } hints{3, 4, 2 | 8 | 16, 0, 0};  // move; border, title, menu
  if (setup.resizable) hints.functions |= 2, hints.decorations |= 4;
  if (setup.minimize_button) hints.functions |= 8, hints.decorations |= 32;
  // Maximizing is a change of size, so it is offered only when the window can also be resized.
  if (setup.maximize_button && setup.resizable) hints.functions |= 16, hints.decorations |= 64;
  if (setup.close_button) hints.functions |= 32;
  Atom atom = XInternAtom(d, "_MOTIF_WM_HINTS", False);
  // Format 32 makes Xlib read an array of longs, even where a long has 64 bits, which is why the
  // struct is made of longs. The count of 5 is its number of fields and has to follow them.
  XChangeProperty(d, x, atom, atom, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&hints),
                  5);
}

// Positions come in points with y going down; the matrix that render builds takes them to clip
// space.
const char* kVertexShader = R"(#version 150
uniform mat4 ProjMtx;
in vec2 Position;
in vec2 UV;
in vec4 Color;
out vec2 Frag_UV;
out vec4 Frag_Color;
void main() {
  Frag_UV = UV;
  Frag_Color = Color;
  gl_Position = ProjMtx * vec4(Position.xy, 0, 1);
}
)";

// One product serves text, plain shapes and pictures: glyphs read as white with their coverage as
// alpha, plain shapes sample a white texel, and a picture is multiplied by its tint.
const char* kFragmentShader = R"(#version 150
uniform sampler2D Texture;
in vec2 Frag_UV;
in vec4 Frag_Color;
out vec4 Out_Color;
void main() {
  Out_Color = Frag_Color * texture(Texture, Frag_UV.st);
}
)";

// Gives nothing on success and the compiler's log on failure, cut to what fits in the buffer.
std::optional<std::string> compile(GLuint shader, const char* source) {
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok) return std::nullopt;
  char log[512] = {};
  glGetShaderInfoLog(shader, sizeof log, nullptr, log);
  return std::string(log);
}

Modifiers modifiers_of(int mods) {
  return {(mods & GLFW_MOD_ALT) != 0, (mods & GLFW_MOD_CONTROL) != 0, (mods & GLFW_MOD_SHIFT) != 0,
          (mods & GLFW_MOD_SUPER) != 0};
}

// Gives back the texture's GL name, and leaves that texture bound in the current context. The same
// size rewrites the pixels in place, another size gives the texture new storage, and 0 for
// `existing` makes a new one. The picture must hold width * height * 4 bytes, since GL reads that
// many without knowing how many there are.
GLuint upload_texture(const Picture& picture, TextureFilter filter, GLuint existing,
                      Vec2 existing_size = {}) {
  GLuint tex = existing;
  if (tex && existing_size.x == static_cast<float>(picture.width) &&
      existing_size.y == static_cast<float>(picture.height)) {
    // The same size again: the pixels only, into the storage the texture has.
    glBindTexture(GL_TEXTURE_2D, tex);
    GLint f = filter == TextureFilter::Nearest ? GL_NEAREST : GL_LINEAR;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
    // A row length of 0 means that the rows follow each other without gaps. Unpacking state stays
    // with the context, so a value left by another upload would skew the picture.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(picture.width),
                    static_cast<GLsizei>(picture.height), GL_RGBA, GL_UNSIGNED_BYTE,
                    picture.rgba.data());
    return tex;
  }
  // A texture whose size changed keeps its name, so those who hold it see the new picture without
  // being told.
  if (!tex) glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  GLint f = filter == TextureFilter::Nearest ? GL_NEAREST : GL_LINEAR;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(picture.width),
               static_cast<GLsizei>(picture.height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
               picture.rgba.data());
  return tex;
}

}  // namespace

// ---- Repaint requests -------------------------------------------------------------------

void RepaintHandle::request_repaint() const {
  request_repaint_after(std::chrono::milliseconds(0));
}

// May be called from other threads: the shared state is guarded by its mutex, and posting an empty
// event is one of the GLFW calls allowed outside the main thread. A zero or negative delay asks
// for a frame at once.
void RepaintHandle::request_repaint_after(std::chrono::milliseconds delay) const {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  if (!shared_->alive) return;
  if (delay.count() <= 0) {
    shared_->now = true;
  } else {
    auto at = std::chrono::steady_clock::now() + delay;
    // The earliest deadline wins. With one pending in 500 ms, a request for 100 ms moves it
    // forward, and a request for 900 ms changes nothing.
    if (!shared_->at || at < *shared_->at) shared_->at = at;
  }
  // Wakes wait_for_work, which would otherwise sleep on with the old deadline. It is posted with
  // the lock still held: the runner clears `alive` under the same lock before it ends GLFW, so the
  // two cannot cross.
  glfwPostEmptyEvent();
}

// The answer may be out of date as soon as the lock is let go. A request needs no such check
// first, as it makes its own.
bool RepaintHandle::alive() const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mutex);
  return shared_->alive;
}

// Runs when the last handle to the texture goes, since the runner's table of names holds no
// ownership. With the runner gone there is no context left to delete it from.
Texture::State::~State() {
  if (g_runner && native) g_runner->delete_texture(native);
}

// ---- Runner ---------------------------------------------------------------------------

Runner* Runner::active() {
  return g_runner;
}

// Reads settings and the environment only; GLFW and the windows wait for start, which can report a
// failure. A GTK_THEME that ends in ":dark" chooses the dark theme until a preference is set.
Runner::Runner(const RootViewport& root)
    : root_setup_(root), context_(*this), repaint_(std::make_shared<RepaintHandle::Shared>()) {
  light_style_ = Style::defaults(Theme::Light);
  dark_style_ = Style::defaults(Theme::Dark);
  fonts_ = FontDefinitions::defaults();
  if (const char* path = std::getenv("TARVIX_ACCESIBILIDAD")) access_path_ = path;
  if (const char* gtk = std::getenv("GTK_THEME"))
    if (std::string_view(gtk).ends_with(":dark")) theme_ = Theme::Dark;
}

// The order matters. Repaint handles are cut off first, so that other threads stop posting events;
// the windows and cursors go next, while GLFW still works; and GLFW itself goes last. If glfwInit
// never succeeded, there is nothing of it to undo.
Runner::~Runner() {
  {
    std::lock_guard lock(repaint_->mutex);
    repaint_->alive = false;
  }
  if (glfw_ready_) {
    if (!viewports_.empty()) glfwMakeContextCurrent(viewports_.front()->window);
    textures_.clear();
    // From the last to the first, so that the root's context, which the others share, is there to
    // go back to until the end.
    while (!viewports_.empty()) {
      close_window(*viewports_.back());
      viewports_.pop_back();
    }
    for (GLFWcursor* c : cursors_)
      if (c) glfwDestroyCursor(c);
    glfwTerminate();
  }
  // Cleared after the windows have gone, and only if it points here, as a runner that never got
  // through glfwInit did not set it.
  if (g_runner == this) g_runner = nullptr;
}

std::expected<void, RunFailure> Runner::start() {
  // Set before glfwInit, which GLFW allows, so that the reason for a failed start is caught for
  // the message.
  glfwSetErrorCallback(on_glfw_error);
  if (!glfwInit()) {
    // The second field of the failure tells whether OpenGL was the trouble: false here, true when
    // the shaders do not compile, and worked out from GLFW's error in open_window.
    return std::unexpected(RunFailure{
        fmt::format("no hay pantalla en la que abrir ventanas ({})", g_glfw_error), false});
  }
  glfw_ready_ = true;
  // Before the first window opens, because that window's callbacks look for the runner here.
  g_runner = this;
  watch_file_drags(glfwGetX11Display());
  ViewportSetup setup;
  setup.title = root_setup_.title;
  setup.app_id = root_setup_.app_id;
  setup.icon = root_setup_.icon;
  setup.inner_size = root_setup_.inner_size;
  // The root has to be the first window opened: the code takes viewports_.front() as the root, and
  // the contexts of later windows share its objects.
  auto root = open_window(Id{0}, setup, true, root_setup_.visible);
  if (!root) return std::unexpected(root.error());
  if (root_setup_.min_inner_size) {
    glfwSetWindowSizeLimits((*root)->window, static_cast<int>(root_setup_.min_inner_size->x),
                            static_cast<int>(root_setup_.min_inner_size->y), GLFW_DONT_CARE,
                            GLFW_DONT_CARE);
  }
  glfwMakeContextCurrent((*root)->window);
  GLuint vs = glCreateShader(GL_VERTEX_SHADER), fs = glCreateShader(GL_FRAGMENT_SHADER);
  auto failed = compile(vs, kVertexShader);
  if (!failed) failed = compile(fs, kFragmentShader);
  if (failed)
    return std::unexpected(
        RunFailure{fmt::format("OpenGL no compila los sombreadores ({})", *failed), true});
  // Made once, in the root's context. Program objects are shared between the contexts, so render
  // uses this one in all the windows.
  program_ = glCreateProgram();
  glAttachShader(program_, vs);
  glAttachShader(program_, fs);
  glLinkProgram(program_);
  // Attached shaders are only marked for deletion here, and go together with the program.
  glDeleteShader(vs);
  glDeleteShader(fs);
  loc_tex_ = glGetUniformLocation(program_, "Texture");
  loc_proj_ = glGetUniformLocation(program_, "ProjMtx");
  loc_pos_ = glGetAttribLocation(program_, "Position");
  loc_uv_ = glGetAttribLocation(program_, "UV");
  loc_col_ = glGetAttribLocation(program_, "Color");
  GLint major = 0, minor = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  // Texture swizzling belongs to OpenGL from 3.3 on. The windows ask for 3.2 and the driver may
  // give more, so the version is read: 3.2 gives false, 3.3 and 4.1 give true. build_fonts picks
  // the atlas format by it.
  swizzle_ = major > 3 || (major == 3 && minor >= 3);
  // In the order of ImGui's cursor numbers, by which end_frame looks them up; the text cursor is
  // number 1 and the hand number 7. Shapes without a counterpart in this list use the arrow. A
  // change of order here would show wrong cursors.
  const int shapes[] = {GLFW_ARROW_CURSOR,   GLFW_IBEAM_CURSOR,   GLFW_ARROW_CURSOR,
                        GLFW_VRESIZE_CURSOR, GLFW_HRESIZE_CURSOR, GLFW_ARROW_CURSOR,
                        GLFW_ARROW_CURSOR,   GLFW_HAND_CURSOR,    GLFW_ARROW_CURSOR};
  for (int i = 0; i < ImGuiMouseCursor_COUNT && i < 9; ++i)
    cursors_[i] = glfwCreateStandardCursor(shapes[i]);
  return {};
}

std::expected<Viewport*, RunFailure> Runner::open_window(Id id, const ViewportSetup& setup,
                                                         bool root, bool visible) {
  // Hints stay set from one window to the next, so they are put back to their defaults before this
  // window's own are given.
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  // Shown after its first frame is drawn, so that it never flashes empty.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, setup.resizable ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_FLOATING, setup.always_on_top ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, setup.active ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUSED, setup.active ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, setup.app_id.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, setup.app_id.c_str());
  // Sharing with the first window lets textures, the program and the font atlas be made once and
  // used in each window.
  GLFWwindow* share = viewports_.empty() ? nullptr : viewports_.front()->window;
  // Cleared so that the code of an older error is not taken for the reason of this failure.
  g_glfw_code = 0;
  // GLFW wants sizes above zero, and the cast cuts fractions off: a width of 0.5 becomes 0 and is
  // raised to 1.
  GLFWwindow* w = glfwCreateWindow(std::max(1, static_cast<int>(setup.inner_size.x)),
                                   std::max(1, static_cast<int>(setup.inner_size.y)),
                                   setup.title.c_str(), nullptr, share);
  if (!w) {
    // The search for "GLX" also catches failures that GLFW reports under a more general code but
    // describes as trouble with GLX.
    bool graphics =
        g_glfw_code == GLFW_API_UNAVAILABLE || g_glfw_code == GLFW_VERSION_UNAVAILABLE ||
        g_glfw_code == GLFW_FORMAT_UNAVAILABLE || g_glfw_error.find("GLX") != std::string::npos;
    std::string text = graphics
                           ? fmt::format("no hay OpenGL 3.2 con el que dibujar ({})", g_glfw_error)
                           : fmt::format("no se puede abrir la ventana ({})", g_glfw_error);
    return std::unexpected(RunFailure{text, graphics});
  }
  // Held by pointer, so that its address stays the same while viewports_ grows. GLFW's user
  // pointer and current_ rely on it, and show_viewport can open a window in the middle of another
  // one's frame.
  auto vp = std::make_unique<Viewport>();
  vp->id = id;
  vp->root = root;
  vp->window = w;
  vp->want_visible = visible;
  vp->last_frame = std::chrono::steady_clock::now();
  // Set before the callbacks, so that the first of them already finds its viewport.
  glfwSetWindowUserPointer(w, vp.get());
  glfwSetCursorPosCallback(w, on_cursor);
  glfwSetCursorEnterCallback(w, on_enter);
  glfwSetMouseButtonCallback(w, on_button);
  glfwSetScrollCallback(w, on_scroll);
  glfwSetKeyCallback(w, on_key);
  glfwSetCharCallback(w, on_char);
  glfwSetWindowFocusCallback(w, on_focus);
  glfwSetWindowCloseCallback(w, on_close);
  glfwSetWindowRefreshCallback(w, on_refresh);
  glfwSetWindowSizeCallback(w, on_size);
  glfwSetDropCallback(w, on_drop);
  if (setup.min_inner_size)
    glfwSetWindowSizeLimits(w, static_cast<int>(setup.min_inner_size->x),
                            static_cast<int>(setup.min_inner_size->y), GLFW_DONT_CARE,
                            GLFW_DONT_CARE);
  glfwMakeContextCurrent(w);
  // Swaps do not wait for the screen's refresh. With waiting swaps, a frame that draws several
  // windows could wait once for each of them.
  glfwSwapInterval(0);
  // Vertex array objects are not shared between contexts, unlike textures and programs, so each
  // window needs its own, made while its context is current.
  glGenVertexArrays(1, &vp->vao);
  glGenBuffers(1, &vp->vbo);
  glGenBuffers(1, &vp->ebo);

  // A secondary window opens while another viewport's frame is under way, so the ImGui context of
  // that frame is kept and put back below.
  ImGuiContext* previous = ImGui::GetCurrentContext();
  // The contexts share one atlas, so fonts are baked once and a font pointer is good in each
  // window.
  vp->imgui = ImGui::CreateContext(&atlas_);
  ImGui::SetCurrentContext(vp->imgui);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // The vertex offset flag is a promise that render honours the offset of each command. With it,
  // 16-bit indices can serve a list with more vertices than they can count.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset | ImGuiBackendFlags_HasMouseCursors;
  io.BackendPlatformName = "tarvix-glfw";
  io.BackendRendererName = "tarvix-opengl3";
  io.SetClipboardTextFn = clipboard_set;
  io.GetClipboardTextFn = clipboard_get;
  io.ClipboardUserData = w;
  const std::pair<ImGuiKey, int> keys[] = {{ImGuiKey_Tab, GLFW_KEY_TAB},
                                           {ImGuiKey_LeftArrow, GLFW_KEY_LEFT},
                                           {ImGuiKey_RightArrow, GLFW_KEY_RIGHT},
                                           {ImGuiKey_UpArrow, GLFW_KEY_UP},
                                           {ImGuiKey_DownArrow, GLFW_KEY_DOWN},
                                           {ImGuiKey_PageUp, GLFW_KEY_PAGE_UP},
                                           {ImGuiKey_PageDown, GLFW_KEY_PAGE_DOWN},
                                           {ImGuiKey_Home, GLFW_KEY_HOME},
                                           {ImGuiKey_End, GLFW_KEY_END},
                                           {ImGuiKey_Insert, GLFW_KEY_INSERT},
                                           {ImGuiKey_Delete, GLFW_KEY_DELETE},
                                           {ImGuiKey_Backspace, GLFW_KEY_BACKSPACE},
                                           {ImGuiKey_Space, GLFW_KEY_SPACE},
                                           {ImGuiKey_Enter, GLFW_KEY_ENTER},
                                           {ImGuiKey_Escape, GLFW_KEY_ESCAPE},
                                           {ImGuiKey_KeyPadEnter, GLFW_KEY_KP_ENTER},
                                           {ImGuiKey_A, GLFW_KEY_A},
                                           {ImGuiKey_C, GLFW_KEY_C},
                                           {ImGuiKey_V, GLFW_KEY_V},
                                           {ImGuiKey_X, GLFW_KEY_X},
                                           {ImGuiKey_Y, GLFW_KEY_Y},
                                           {ImGuiKey_Z, GLFW_KEY_Z}};
  // ImGui finds its named keys in KeysDown by these numbers, and feed_input fills KeysDown by
  // GLFW's key codes, so the two have to agree.
  for (auto [k, g] : keys) io.KeyMap[k] = g;
  // The root opens before the fonts are baked and finds no family here; build_fonts then gives the
  // default font to the viewports that exist. Windows opened later take it here, as the first
  // baked size of about 14 or more.
  if (auto fam = families_.find(kProportional); fam != families_.end())
    for (auto& f : fam->second)
      if (f.first >= 13.99f) {
        io.FontDefault = f.second;
        break;
      }
  ImGui::SetCurrentContext(previous);
  if (!viewports_.empty()) glfwMakeContextCurrent(viewports_.front()->window);

  // Told that it is the first time, so the whole setup is applied without being compared with the
  // empty one stored in the viewport.
  apply_setup(*vp, setup, true);
  Viewport* raw = vp.get();
  viewports_.push_back(std::move(vp));
  return raw;
}

// Called in each pass that shows the window, so it compares with the setup applied before and
// sends the window manager only what changed. A setup without an icon leaves the earlier icon in
// place.
void Runner::apply_setup(Viewport& vp, const ViewportSetup& setup, bool first) {
  if (first || setup.title != vp.setup.title) glfwSetWindowTitle(vp.window, setup.title.c_str());
  if (setup.icon && (first || setup.icon != vp.setup.icon)) {
    GLFWimage image{static_cast<int>(setup.icon->width), static_cast<int>(setup.icon->height),
                    const_cast<unsigned char*>(setup.icon->rgba.data())};
    glfwSetWindowIcon(vp.window, 1, &image);
  }
  // A secondary window of fixed size is held by equal lower and upper limits, which are renewed
  // when the setup asks for another size. The root is left out, as its size is given when it is
  // opened and by the InnerSize command.
  if (!vp.root && !setup.resizable) {
    int w = static_cast<int>(setup.inner_size.x), h = static_cast<int>(setup.inner_size.y);
    if (first || setup.inner_size != vp.setup.inner_size) {
      glfwSetWindowSize(vp.window, w, h);
      glfwSetWindowSizeLimits(vp.window, w, h, w, h);
    }
  }
  // Sent only when the asked position changes, so a window that the user has moved is not pulled
  // back in each frame.
  if (setup.position && (first || setup.position != vp.setup.position))
    glfwSetWindowPos(vp.window, static_cast<int>(setup.position->x),
                     static_cast<int>(setup.position->y));
  if (first || setup.resizable != vp.setup.resizable ||
      setup.close_button != vp.setup.close_button ||
      setup.minimize_button != vp.setup.minimize_button ||
      setup.maximize_button != vp.setup.maximize_button)
    set_window_functions(vp.window, setup);
  // Stored last, since the comparisons above need the setup from before.
  vp.setup = setup;
}

// Frees what belongs to the window, but the viewport stays in viewports_ for the caller to remove.
// A second call does nothing, because the window pointer is cleared.
void Runner::close_window(Viewport& vp) {
  if (!vp.window) return;
  // The vertex array belongs to this window's own context, so that context has to be current for
  // the deletion.
  glfwMakeContextCurrent(vp.window);
  glDeleteVertexArrays(1, &vp.vao);
  glDeleteBuffers(1, &vp.vbo);
  glDeleteBuffers(1, &vp.ebo);
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::DestroyContext(vp.imgui);
  // The context from before is put back, unless it was the very one destroyed.
  if (previous != vp.imgui) ImGui::SetCurrentContext(previous);
  glfwSetWindowUserPointer(vp.window, nullptr);
  glfwDestroyWindow(vp.window);
  vp.window = nullptr;
  // While the root itself is being closed its window pointer is already null, and there is no
  // context to go back to.
  if (!viewports_.empty() && viewports_.front()->window)
    glfwMakeContextCurrent(viewports_.front()->window);
}

Viewport* Runner::find(Id id) const {
  for (auto& vp : viewports_)
    if (vp->id == id) return vp.get();
  return nullptr;
}

// The handle shares the repaint state and can outlive the runner; from then on its requests do
// nothing.
RepaintHandle Runner::repaint_handle() const {
  RepaintHandle h;
  h.shared_ = repaint_;
  return h;
}

void Runner::request_repaint_after(std::chrono::milliseconds delay) {
  repaint_handle().request_repaint_after(delay);
}

// The system's preference is read from GTK_THEME again at each call, and is light when the
// variable is missing or does not end in ":dark". A frame is asked for only when the theme really
// changes.
void Runner::set_theme_preference(ThemePreference p) {
  Theme t = Theme::Light;
  if (p == ThemePreference::Dark) t = Theme::Dark;
  if (p == ThemePreference::System) {
    const char* gtk = std::getenv("GTK_THEME");
    if (gtk && std::string_view(gtk).ends_with(":dark")) t = Theme::Dark;
  }
  if (t != theme_) {
    theme_ = t;
    request_repaint_after(std::chrono::milliseconds(0));
  }
}

void Runner::set_fonts(FontDefinitions definitions) {
  fonts_ = std::move(definitions);
  // Only marked here: the atlas cannot be rebuilt while a frame uses its fonts, so run_frame does
  // it before the next frame begins.
  fonts_dirty_ = true;
  request_repaint_after(std::chrono::milliseconds(0));
}

Id Runner::current_viewport_id() const {
  // Outside the layout of a window, as in the app's logic, the answer is the root.
  return current_ ? current_->id : root_id();
}
Id Runner::root_id() const {
  return Id{0};
}

bool Runner::close_requested(Id id) const {
  Viewport* vp = find(id);
  // The flag lasts until the viewport's next begin_frame, so the app's logic, which runs before
  // that, still sees the request of the frame before.
  return vp && vp->close_requested;
}

void Runner::send_command(Id id, ViewportCommand command) {
  // Kept until run_frame has finished the layout, and dropped there if the viewport does not
  // exist.
  commands_.emplace_back(id, command);
}

std::optional<Vec2> Runner::monitor_size(Id id) const {
  Viewport* vp = find(id);
  if (!vp) return std::nullopt;
  int x = 0, y = 0, w = 0, h = 0;
  glfwGetWindowPos(vp->window, &x, &y);
  glfwGetWindowSize(vp->window, &w, &h);
  // The monitor is the one that holds the window's centre. A window at x = 1800 and 400 wide has
  // its centre at 2000, which falls on a second monitor that starts at 1920. The lower edges
  // belong to a monitor and the upper ones do not, so a centre on a shared border falls on one
  // side. A centre outside them all takes the first monitor.
  int cx = x + w / 2, cy = y + h / 2;
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  GLFWmonitor* best = count > 0 ? monitors[0] : nullptr;
  for (int i = 0; i < count; ++i) {
    int mx = 0, my = 0;
    glfwGetMonitorPos(monitors[i], &mx, &my);
    const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
    if (mode && cx >= mx && cy >= my && cx < mx + mode->width && cy < my + mode->height)
      best = monitors[i];
  }
  if (!best) return std::nullopt;
  const GLFWvidmode* mode = glfwGetVideoMode(best);
  if (!mode) return std::nullopt;
  return Vec2{static_cast<float>(mode->width), static_cast<float>(mode->height)};
}

std::optional<bool> Runner::viewport_shown(Id id) const {
  Viewport* vp = find(id);
  if (!vp) return std::nullopt;
  // A minimized window counts as not shown, although GLFW still calls it visible.
  return glfwGetWindowAttrib(vp->window, GLFW_VISIBLE) &&
         !glfwGetWindowAttrib(vp->window, GLFW_ICONIFIED);
}

// The callback waits in the viewport until render draws a settled frame, and is called from there.
// For an unknown viewport it is let go without being called.
void Runner::request_screenshot(Id id, std::function<void(const Screenshot&)> callback) {
  if (Viewport* vp = find(id)) {
    vp->screenshots.push_back(std::move(callback));
    request_repaint_after(std::chrono::milliseconds(0));
  }
}

Texture Runner::load_texture(std::string name, const Picture& picture, TextureFilter filter) {
  auto it = textures_.find(name);
  if (it != textures_.end()) {
    // The table holds weak references. While some handle to that name lives, its texture is
    // rewritten and the holders see the new picture; once the last has gone, a new texture takes
    // the name.
    if (auto state = it->second.lock()) {
      upload_texture(picture, filter, static_cast<GLuint>(state->native), state->size);
      state->size = {static_cast<float>(picture.width), static_cast<float>(picture.height)};
      Texture t;
      t.state_ = state;
      return t;
    }
  }
  auto state = std::make_shared<Texture::State>();
  state->native = upload_texture(picture, filter, 0);
  state->size = {static_cast<float>(picture.width), static_cast<float>(picture.height)};
  state->name = name;
  textures_[name] = state;
  Texture t;
  t.state_ = state;
  return t;
}

void Runner::update_texture(Texture& texture, const Picture& picture) {
  if (!texture.state_) return;
  // The texture's state does not hold its filter, so it is read back from GL to keep it as it was.
  // The old size goes along to tell whether the storage can be used again.
  GLint filter = GL_LINEAR;
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture.state_->native));
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &filter);
  upload_texture(picture, filter == GL_NEAREST ? TextureFilter::Nearest : TextureFilter::Linear,
                 static_cast<GLuint>(texture.state_->native), texture.state_->size);
  texture.state_->size = {static_cast<float>(picture.width), static_cast<float>(picture.height)};
}

void Runner::delete_texture(std::uintptr_t native) {
  // With no window left there is no context to delete from, and the contexts took their textures
  // with them.
  if (!glfw_ready_ || viewports_.empty()) return;
  GLuint t = static_cast<GLuint>(native);
  glDeleteTextures(1, &t);
}

std::string Runner::clipboard_text() const {
  if (viewports_.empty()) return {};
  const char* t = glfwGetClipboardString(viewports_.front()->window);
  // GLFW gives null when the clipboard holds no text, which becomes an empty string here.
  return t ? t : "";
}

void Runner::set_clipboard_text(const std::string& text) {
  if (!viewports_.empty()) glfwSetClipboardString(viewports_.front()->window, text.c_str());
}

const std::vector<FrameEvent>& Runner::frame_events(Id id) const {
  // An empty list for unknown viewports, so that a reference can be returned in both cases. For a
  // known one it refers to the viewport's own list, which feed_input clears in each pass.
  static const std::vector<FrameEvent> none;
  Viewport* vp = find(id);
  return vp ? vp->frame_events : none;
}

const std::vector<std::string>& Runner::dropped_files(Id id) const {
  static const std::vector<std::string> none;
  Viewport* vp = find(id);
  return vp ? vp->dropped : none;
}

bool Runner::files_dragged_over(Id id) const {
  Viewport* vp = find(id);
  // The qualified name calls the free function; without it the method would be found first.
  return vp && vp->window && gui::files_dragged_over(glfwGetX11Window(vp->window));
}

bool Runner::viewport_focused(Id id) const {
  Viewport* vp = find(id);
  return vp && vp->window && glfwGetWindowAttrib(vp->window, GLFW_FOCUSED) != 0;
}

std::optional<Vec2> Runner::pointer_position(Id id) const {
  Viewport* vp = find(id);
  // Nothing is given once the pointer has left, although the last position is still stored.
  if (!vp || !vp->pointer_inside) return std::nullopt;
  return vp->pointer;
}

NativeWindow Runner::native_window(Id id) const {
  Viewport* vp = find(id);
  if (!vp || !vp->window) return {};
  return {glfwGetX11Display(), static_cast<std::uintptr_t>(glfwGetX11Window(vp->window))};
}

bool Runner::filter_key(Viewport& vp, int scan_code, bool down, int mods) {
  // True means that the key is withheld from ImGui; with no filter set, none is.
  return key_filter_ && key_filter_(vp.id, scan_code, down, modifiers_of(mods));
}

void Runner::resized(Viewport& vp) {
  // What this pass laid out for the old size is not shown: the next frame lays it out anew.
  vp.rendered_this_pass = false;
  request_repaint_after(std::chrono::milliseconds(0));
}

void Runner::set_fullscreen(Viewport& vp, bool on) {
  // Without this check a second request for full screen would store the full-screen size as the
  // one to go back to.
  if (on == vp.fullscreen) return;
  if (on) {
    glfwGetWindowPos(vp.window, &vp.windowed[0], &vp.windowed[1]);
    glfwGetWindowSize(vp.window, &vp.windowed[2], &vp.windowed[3]);
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
    // With no monitor or mode the window stays as it is and so does the flag, so a later request
    // can try again.
    if (!mode) return;
    glfwSetWindowMonitor(vp.window, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
  } else {
    glfwSetWindowMonitor(vp.window, nullptr, vp.windowed[0], vp.windowed[1],
                         std::max(1, vp.windowed[2]), std::max(1, vp.windowed[3]), 0);
  }
  vp.fullscreen = on;
}

const AccessList* Runner::accessibility(Id id) const {
  Viewport* vp = find(id);
  // The list of the last finished frame, not the one that is still being built.
  return vp ? &vp->last : nullptr;
}

double Runner::time_seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

std::optional<float> Runner::remembered(Id id) const {
  auto it = memory_.find(id.value);
  if (it == memory_.end()) return std::nullopt;
  return it->second;
}

// Keeps a size measured in one frame for the layout of the next. Values are compared exactly, and
// a change marks the frame unsettled and asks for another, so a caller has to arrive at a steady
// value: one that differs each time would keep the window redrawing, unshown if it is new, with
// its screenshots waiting.
void Runner::remember(Id id, float value) {
  auto [it, fresh] = memory_.try_emplace(id.value, value);
  if (!fresh && it->second == value) return;
  it->second = value;
  unsettled_ = true;
  // What was laid out with the old size is drawn again with the new one.
  request_repaint_after(std::chrono::milliseconds(0));
}

void Runner::record_access(AccessEntry entry) {
  // Entries made outside a viewport's layout have no list to go to and are dropped.
  if (current_) current_->building.entries.push_back(std::move(entry));
}

// ---- Fonts ------------------------------------------------------------------------------

ImFont* Runner::font_for(const std::string& family, float size) const {
  // An unknown family falls back to the proportional one, and before any fonts are baked to
  // ImGui's current font.
  auto it = families_.find(family);
  if (it == families_.end()) it = families_.find(kProportional);
  if (it == families_.end() || it->second.empty()) return ImGui::GetFont();
  // The sizes are stored in rising order, so the first that is large enough is the closest: 16
  // takes the font baked at 17. The tolerance lets 11.5 match itself despite rounding. A size
  // above 40 takes the largest font and is scaled up.
  for (auto& [baked, font] : it->second)
    if (baked >= size - 0.01f) return font;
  return it->second.back().second;
}

// Bakes the font definitions again in each baked size and uploads the atlas. Needs the root's GL
// context current and no ImGui frame under way, because the font pointers from before become
// invalid at the first step.
bool Runner::build_fonts() {
  atlas_.Clear();
  families_.clear();
  glyph_ranges_.clear();
  atlas_.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas_.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  atlas_.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  atlas_.TexGlyphPadding = 1;

  auto bytes_of = [&](const FontData& data) -> std::span<const unsigned char> {
    if (!data.bytes.empty()) return data.bytes;
    if (data.path.empty()) return {};
    // Each file is read once and kept by its path, so the baked sizes share its bytes. A file that
    // cannot be read is kept as empty, and the fonts that name it are skipped.
    auto [it, fresh] = font_files_.try_emplace(data.path);
    if (fresh) {
      std::ifstream in(data.path, std::ios::binary);
      it->second.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return it->second;
  };
  auto ranges_of = [&](const FontData& data) -> const ImWchar* {
    std::vector<ImWchar> r;
    for (auto [a, b] : data.ranges) {
      if (a >= kAliasedFirst && b <= kAliasedLast) a = glyph_alias(a), b = glyph_alias(b);
      if (a > 0xFFFF) continue;
      // ImGui takes 16-bit characters here, so a range that reaches further is cut: one from
      // 0xFF00 to 0x1F000 keeps 0xFF00 to 0xFFFF. Ranges that still start higher after the
      // aliasing were skipped above.
      r.push_back(static_cast<ImWchar>(a));
      r.push_back(static_cast<ImWchar>(std::min<char32_t>(b, 0xFFFF)));
    }
    // A font with no usable range gets the printable Latin characters, 0x20 to 0xFF. The zero
    // added next ends the list, as ImGui expects.
    if (r.empty()) r = {0x20, 0xFF};
    r.push_back(0);
    // ImGui keeps the pointer until the atlas is built, so the ranges are stored in the runner.
    // Moving the vector in keeps its buffer, and so the pointer to it.
    glyph_ranges_.push_back(std::move(r));
    return glyph_ranges_.back().data();
  };
  std::map<std::string, std::vector<std::string>> families = fonts_.families;
  // The proportional family has to exist even if the definitions lack it, as font_for falls back
  // to it.
  families.try_emplace(kProportional);
  // The lent fonts, one of each size, and each family font's lenders in the family's order.
  std::map<std::pair<std::string, float>, ImFont*> lent;
  std::vector<std::pair<ImFont*, ImFont*>> borrowed;
  for (auto& [family, names] : families) {
    for (float size : kBakedSizes) {
      ImFont* font = nullptr;
      // The names stand in order of preference. One that is not defined, or whose bytes are
      // missing, is passed over, so that the family goes on with the others.
      for (auto& name : names) {
        auto it = fonts_.fonts.find(name);
        if (it == fonts_.fonts.end()) continue;
        auto bytes = bytes_of(it->second);
        if (bytes.empty()) continue;
        ImFontConfig cfg;
        cfg.FontData = const_cast<unsigned char*>(bytes.data());
        cfg.FontDataSize = static_cast<int>(bytes.size());
        // The bytes belong to the definitions or to the file cache, so the atlas must not free
        // them.
        cfg.FontDataOwnedByAtlas = false;
        cfg.SizePixels = size;
        cfg.MergeMode = font != nullptr;
        cfg.GlyphRanges = ranges_of(it->second);
        std::snprintf(cfg.Name, sizeof cfg.Name, "%s %.1f", name.c_str(), size);
        // A lent font is baked once for each size, on its own, however many families name it, and
        // its glyphs are handed out after the build. When it is a family's first usable font it is
        // not borrowed but baked as that family's own.
        if (font && it->second.lent) {
          auto [at, fresh] = lent.try_emplace({name, size}, nullptr);
          cfg.MergeMode = false;
          if (fresh) at->second = atlas_.AddFont(&cfg);
          borrowed.emplace_back(font, at->second);
          continue;
        }
        ImFont* added = atlas_.AddFont(&cfg);
        if (!font) font = added;
      }
      // With nothing usable, ImGui's built-in font stands in, so each family has an entry for each
      // size.
      if (!font) {
        ImFontConfig cfg;
        cfg.SizePixels = size;
        font = atlas_.AddFontDefault(&cfg);
      }
      families_[family].emplace_back(size, font);
    }
  }
  // Glyph boxes, ascents and places in the atlas exist only after this, so the lending has to
  // follow it.
  if (!atlas_.Build()) return false;
  for (auto [font, lender] : borrowed) {
    // Baked on its own, the lender's glyphs stand on its own baseline: move them to the font's.
    const float dy = std::floor(font->Ascent + 0.5f) - std::floor(lender->Ascent + 0.5f);
    // With rounded ascents of 12 for the font and 10 for the lender, dy is 2 and the borrowed
    // glyphs move two points down.
    for (const ImFontGlyph& g : lender->Glyphs) {
      const auto c = static_cast<ImWchar>(g.Codepoint);
      // A glyph that the font already has is kept, so a lender only fills gaps.
      if (font->FindGlyphNoFallback(c)) continue;
      // No pixels are copied: the new glyph points at the lender's place in the same atlas, with
      // its advance.
      font->AddGlyph(nullptr, c, g.X0, g.Y0 + dy, g.X1, g.Y1 + dy, g.U0, g.V0, g.U1, g.V1,
                     g.AdvanceX);
    }
    // Rebuilt after each lender and not once at the end, because the check above reads this table:
    // the next lender of the same font must find these glyphs for the earlier one to win.
    font->BuildLookupTable();
  }
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  // The name is kept from one build to the next, and its storage is replaced below.
  if (!font_texture_) glGenTextures(1, &font_texture_);
  glBindTexture(GL_TEXTURE_2D, font_texture_);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (swizzle_) {
    // One byte a texel: the shader reads it as white with that alpha.
    atlas_.GetTexDataAsAlpha8(&pixels, &w, &h);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
    GLint swizzle[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
  } else {
    // Without swizzling the atlas is expanded to white with alpha, at four bytes a texel instead
    // of one, so that the same shader serves both.
    atlas_.GetTexDataAsRGBA32(&pixels, &w, &h);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  }
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  atlas_.SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(font_texture_)));
  // Frees the processor's copy of the atlas, which `pixels` points into, and so has to come after
  // the upload.
  atlas_.ClearTexData();
  // The viewports' default fonts still point at fonts that the clearing destroyed, so each is
  // given the new one.
  for (auto& f : families_[kProportional])
    if (f.first >= 13.99f) {
      for (auto& vp : viewports_) vp->imgui->IO.FontDefault = f.second;
      break;
    }
  fonts_dirty_ = false;
  return true;
}

// ---- Frames -----------------------------------------------------------------------------

void Runner::apply_style(const Style& s) {
  // Writes to the current ImGui context, so begin_frame makes the viewport's context current
  // first. As it runs in each frame, a changed theme or style shows in the next one.
  ImGuiStyle& st = ImGui::GetStyle();
  ImVec4* c = st.Colors;
  // A transparent override means that none is set, and the text takes the colour of inactive
  // widgets.
  Colour text = s.text_override.is_transparent() ? s.inactive.foreground.colour : s.text_override;
  c[ImGuiCol_Text] = to_vec4(text);
  c[ImGuiCol_TextDisabled] = to_vec4(text.faded(0.6f));
  c[ImGuiCol_WindowBg] = to_vec4(s.window_fill);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = to_vec4(s.window_fill);
  c[ImGuiCol_Border] = to_vec4(s.window_stroke.colour);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = to_vec4(s.inactive.fill);
  c[ImGuiCol_FrameBgHovered] = to_vec4(s.hovered.fill);
  c[ImGuiCol_FrameBgActive] = to_vec4(s.active.fill);
  c[ImGuiCol_Button] = to_vec4(s.inactive.fill);
  c[ImGuiCol_ButtonHovered] = to_vec4(s.hovered.fill);
  c[ImGuiCol_ButtonActive] = to_vec4(s.active.fill);
  c[ImGuiCol_Header] = to_vec4(s.inactive.fill);
  c[ImGuiCol_HeaderHovered] = to_vec4(s.hovered.fill);
  c[ImGuiCol_HeaderActive] = to_vec4(s.active.fill);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = to_vec4(s.noninteractive.border.colour);
  c[ImGuiCol_ScrollbarGrabHovered] = to_vec4(s.hovered.fill);
  c[ImGuiCol_ScrollbarGrabActive] = to_vec4(s.active.fill);
  c[ImGuiCol_Separator] = to_vec4(s.noninteractive.border.colour);
  c[ImGuiCol_TextSelectedBg] = to_vec4(s.selection_fill);
  c[ImGuiCol_NavHighlight] = to_vec4(s.selection_stroke.colour);
  c[ImGuiCol_CheckMark] = to_vec4(text);
  st.WindowRounding = s.window_radius;
  st.ChildRounding = 0;
  st.PopupRounding = s.menu_radius;
  st.FrameRounding = s.inactive.corner_radius;
  st.GrabRounding = s.inactive.corner_radius;
  st.ScrollbarRounding = s.inactive.corner_radius;
  st.WindowBorderSize = s.window_stroke.width;
  st.PopupBorderSize = s.window_stroke.width;
  st.FrameBorderSize = s.inactive.border.width;
  st.ItemSpacing = ImVec2(s.item_spacing.x, s.item_spacing.y);
  st.FramePadding = ImVec2(s.button_padding.x, s.button_padding.y);
  st.WindowPadding = ImVec2(s.menu_margin, s.menu_margin);
  st.DisabledAlpha = kDisabledOpacity;
  st.ScrollbarSize = 10;
}

// Moves the queued events into ImGui's state and into the viewport's own list for this frame, and
// tells whether some are left. When a press and its release arrive together, the first call takes
// the press and returns true, and the frame that run_frame then asks for takes the release. Moves
// and scrolls do not count as transitions, but those queued behind a held-back one wait with it.
bool Runner::feed_input(Viewport& vp) {
  ImGuiIO& io = vp.imgui->IO;
  bool transition = false;
  vp.frame_events.clear();
  vp.dropped.clear();
  vp.took_input = false;
  // For events that bring no modifiers of their own, such as moves and scrolls, they are taken
  // from the keys seen so far.
  auto current_mods = [&] { return Modifiers{io.KeyAlt, io.KeyCtrl, io.KeyShift, io.KeySuper}; };
  while (!vp.queue.empty()) {
    InputEvent e = vp.queue.front();
    bool is_transition = e.kind == InputEvent::Kind::Button || e.kind == InputEvent::Kind::Key;
    // One press or release a frame, so that a quick click is seen down and then up.
    if (is_transition && transition) break;
    vp.queue.pop_front();
    FrameEvent f;
    f.modifiers = current_mods();
    switch (e.kind) {
      case InputEvent::Kind::Move:
        io.MousePos = ImVec2(static_cast<float>(e.x), static_cast<float>(e.y));
        vp.pointer = {static_cast<float>(e.x), static_cast<float>(e.y)};
        vp.pointer_inside = true;
        f.kind = FrameEvent::Kind::PointerMoved;
        f.pos = vp.pointer;
        vp.frame_events.push_back(std::move(f));
        break;
      case InputEvent::Kind::Leave:
        // This position is ImGui's sign for a missing pointer, so nothing stays hovered.
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        vp.pointer_inside = false;
        f.kind = FrameEvent::Kind::PointerGone;
        vp.frame_events.push_back(std::move(f));
        break;
      case InputEvent::Kind::Button:
        // ImGui has room for five buttons, and the events of further ones are not passed on.
        if (e.code >= 0 && e.code < 5) {
          io.MouseDown[e.code] = e.down;
          f.kind = FrameEvent::Kind::PointerButton;
          f.pos = vp.pointer;
          f.button = e.code;
          f.pressed = e.down;
          f.modifiers = modifiers_of(e.mods);
          vp.frame_events.push_back(std::move(f));
        }
        break;
      case InputEvent::Kind::Scroll:
        // Added up, since several scroll events can fall in one frame.
        io.MouseWheelH += static_cast<float>(e.x);
        io.MouseWheel += static_cast<float>(e.y);
        f.kind = FrameEvent::Kind::Wheel;
        f.delta = {static_cast<float>(e.x), static_cast<float>(e.y)};
        vp.frame_events.push_back(std::move(f));
        break;
      case InputEvent::Kind::Key: {
        // ImGui's key state is left alone, so its widgets do not react, while the app still finds
        // the key in the frame's events, marked as withheld.
        if (e.withheld) {
          f.kind = FrameEvent::Kind::Key;
          f.key = e.code;
          f.scan_code = e.scan_code;
          f.pressed = e.down;
          f.repeat = e.repeat;
          f.withheld = true;
          f.modifiers = modifiers_of(e.mods);
          vp.frame_events.push_back(std::move(f));
          break;
        }
        // Tab goes through every widget in reading order (focus.hpp), not through the
        // toolkit's fields only: the toolkit never sees it.
        if (e.code == GLFW_KEY_TAB) {
          // Counts one step forward, or one back with Shift; with Ctrl or Alt the focus does not
          // move. The key is still reported below as an ordinary event.
          if (e.down && !(e.mods & (GLFW_MOD_CONTROL | GLFW_MOD_ALT)))
            vp.focus.steps += (e.mods & GLFW_MOD_SHIFT) ? -1 : 1;
        } else if (e.code >= 0 && e.code < 512) {
          io.KeysDown[e.code] = e.down;
        }
        // Worked out from both keys of each pair, so letting go of one Ctrl while the other is
        // held keeps the modifier on.
        io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
        io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
        io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
        io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
        f.modifiers = modifiers_of(e.mods);
        // A press of Ctrl+C, Ctrl+X or Ctrl+V is reported as Copy, Cut or Paste in place of the
        // key event; its release still comes as a key. With Alt held as well they stay ordinary
        // keys.
        bool command = f.modifiers.ctrl && !f.modifiers.alt && e.down;
        if (command && e.code == GLFW_KEY_C) {
          f.kind = FrameEvent::Kind::Copy;
        } else if (command && e.code == GLFW_KEY_X) {
          f.kind = FrameEvent::Kind::Cut;
        } else if (command && e.code == GLFW_KEY_V) {
          f.kind = FrameEvent::Kind::Paste;
          const char* text = glfwGetClipboardString(vp.window);
          f.text = text ? text : "";
        } else {
          f.kind = FrameEvent::Kind::Key;
          f.key = e.code;
          f.scan_code = e.scan_code;
          f.pressed = e.down;
          f.repeat = e.repeat;
        }
        vp.frame_events.push_back(std::move(f));
        break;
      }
      case InputEvent::Kind::Char:
        io.AddInputCharacter(e.codepoint);
        f.kind = FrameEvent::Kind::Text;
        os::append_utf8(static_cast<char32_t>(e.codepoint), f.text);
        vp.frame_events.push_back(std::move(f));
        break;
      case InputEvent::Kind::Focus:
        // For this kind `down` means that the window gained the focus.
        io.AddFocusEvent(e.down);
        break;
      case InputEvent::Kind::Drop:
        vp.dropped.insert(vp.dropped.end(), e.paths.begin(), e.paths.end());
        break;
    }
    transition = transition || is_transition;
    // What a release (the end of a click) or a key did is seen in the next frame.
    if ((e.kind == InputEvent::Kind::Button && !e.down) || e.kind == InputEvent::Kind::Key ||
        e.kind == InputEvent::Kind::Char)
      vp.took_input = true;
  }
  return !vp.queue.empty();
}

// Makes the viewport's ImGui context current and opens a frame with one bare window over the whole
// viewport, which the content is drawn into. Must be paired with end_frame, and the input has to
// be fed before it, as NewFrame reads it.
void Runner::begin_frame(Viewport& vp) {
  ImGui::SetCurrentContext(vp.imgui);
  current_ = &vp;
  ImGuiIO& io = ImGui::GetIO();
  int w = 0, h = 0, fw = 0, fh = 0;
  glfwGetWindowSize(vp.window, &w, &h);
  glfwGetFramebufferSize(vp.window, &fw, &fh);
  io.DisplaySize = ImVec2(static_cast<float>(w), static_cast<float>(h));
  // A minimized window can report a size of zero; the last scale is kept then and not divided by
  // it.
  if (w > 0 && h > 0)
    io.DisplayFramebufferScale = ImVec2(static_cast<float>(fw) / w, static_cast<float>(fh) / h);
  auto now = std::chrono::steady_clock::now();
  // ImGui needs a time step above zero, which two frames in quick succession might not give.
  io.DeltaTime = std::max(1e-4f, std::chrono::duration<float>(now - vp.last_frame).count());
  vp.last_frame = now;
  apply_style(style(theme_));
  // The keyboard moves the focus between widgets unless the last frame held it for itself.
  bool keyboard_held = vp.hold_keyboard;
  if (vp.hold_keyboard)
    io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
  else
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // The hold counts for one frame, so a widget that wants the keyboard has to ask again in each
  // frame.
  vp.hold_keyboard = false;
  // The request moves from pending to requested once, and the old answer is cleared before the
  // layout, so that a cancel sent in this frame is the one that counts.
  vp.close_requested = vp.close_pending;
  vp.close_pending = false;
  vp.cancel_close = false;
  vp.building = AccessList{vp.setup.title, {}};
  ImGui::NewFrame();
  begin_focus_frame(vp, keyboard_held);
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::Begin("##viewport", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollWithMouse);
  // The bare window has already taken these values. They are removed at once so that menus and
  // other windows inside it get the theme's padding, border and corners.
  ImGui::PopStyleVar(3);
}

void Runner::end_frame(Viewport& vp) {
  ImGui::End();
  // Read after the layout, when the widgets have said which cursor they want.
  ImGuiMouseCursor cursor = ImGui::GetMouseCursor();
  glfwSetInputMode(vp.window, GLFW_CURSOR,
                   cursor == ImGuiMouseCursor_None ? GLFW_CURSOR_HIDDEN : GLFW_CURSOR_NORMAL);
  if (cursor >= 0 && cursor < ImGuiMouseCursor_COUNT && cursors_[cursor])
    glfwSetCursor(vp.window, cursors_[cursor]);
  // Only prepares the draw data, which stays in the viewport's ImGui context until its next frame.
  // So a secondary window's frame can end inside the root's, and render can draw them both later.
  ImGui::Render();
  vp.rendered_this_pass = true;
  // Published whole, so a reader of `last` does not see a half-built list.
  vp.last = std::move(vp.building);
  vp.building = {};
}

// Draws the data that end_frame left in the viewport's context, answers waiting screenshots,
// swaps, and shows a new window for the first time. It changes the current GL and ImGui contexts,
// and run_frame goes back to the root's GL context afterwards.
void Runner::render(Viewport& vp) {
  glfwMakeContextCurrent(vp.window);
  ImGui::SetCurrentContext(vp.imgui);
  ImDrawData* dd = ImGui::GetDrawData();
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(vp.window, &fw, &fh);
  glViewport(0, 0, fw, fh);
  // The toolkit's usual clear colour; the panels paint over all of it.
  glClearColor(8 / 255.0f, 8 / 255.0f, 8 / 255.0f, 180 / 255.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  if (dd && fw > 0 && fh > 0) {
    glEnable(GL_BLEND);
    glBlendEquation(GL_FUNC_ADD);
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    glEnable(GL_SCISSOR_TEST);
    // Maps points to clip space with y turned over. For a window of 800 by 600, x from 0 to 800
    // becomes -1 to 1, and y from 0 to 600 becomes 1 to -1. Each inner list is a column of the
    // matrix, as GL expects.
    float l = dd->DisplayPos.x, r = dd->DisplayPos.x + dd->DisplaySize.x;
    float t = dd->DisplayPos.y, b = dd->DisplayPos.y + dd->DisplaySize.y;
    const float proj[4][4] = {{2 / (r - l), 0, 0, 0},
                              {0, 2 / (t - b), 0, 0},
                              {0, 0, -1, 0},
                              {(r + l) / (l - r), (t + b) / (b - t), 0, 1}};
    glUseProgram(program_);
    glUniform1i(loc_tex_, 0);
    glUniformMatrix4fv(loc_proj_, 1, GL_FALSE, &proj[0][0]);
    glBindVertexArray(vp.vao);
    glBindBuffer(GL_ARRAY_BUFFER, vp.vbo);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, vp.ebo);
    glEnableVertexAttribArray(static_cast<GLuint>(loc_pos_));
    glEnableVertexAttribArray(static_cast<GLuint>(loc_uv_));
    glEnableVertexAttribArray(static_cast<GLuint>(loc_col_));
    glVertexAttribPointer(static_cast<GLuint>(loc_pos_), 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert),
                          reinterpret_cast<void*>(offsetof(ImDrawVert, pos)));
    glVertexAttribPointer(static_cast<GLuint>(loc_uv_), 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert),
                          reinterpret_cast<void*>(offsetof(ImDrawVert, uv)));
    glVertexAttribPointer(static_cast<GLuint>(loc_col_), 4, GL_UNSIGNED_BYTE, GL_TRUE,
                          sizeof(ImDrawVert), reinterpret_cast<void*>(offsetof(ImDrawVert, col)));
    glActiveTexture(GL_TEXTURE0);
    ImVec2 scale = dd->FramebufferScale;
    for (int n = 0; n < dd->CmdListsCount; ++n) {
      const ImDrawList* list = dd->CmdLists[n];
      // The lists share the viewport's two buffers, each one replacing the data of the list before
      // it, so a list's commands have to be drawn before the next upload.
      glBufferData(GL_ARRAY_BUFFER,
                   list->VtxBuffer.Size * static_cast<GLsizeiptr>(sizeof(ImDrawVert)),
                   list->VtxBuffer.Data, GL_STREAM_DRAW);
      glBufferData(GL_ELEMENT_ARRAY_BUFFER,
                   list->IdxBuffer.Size * static_cast<GLsizeiptr>(sizeof(ImDrawIdx)),
                   list->IdxBuffer.Data, GL_STREAM_DRAW);
      for (const ImDrawCmd& cmd : list->CmdBuffer) {
        // The reset marker is a special value and not a function, so it is kept from being called.
        if (cmd.UserCallback) {
          // A drawing of its own (a picture in planes): it puts back what it changes.
          if (cmd.UserCallback != ImDrawCallback_ResetRenderState) cmd.UserCallback(list, &cmd);
          continue;
        }
        float x0 = (cmd.ClipRect.x - l) * scale.x, y0 = (cmd.ClipRect.y - t) * scale.y;
        float x1 = (cmd.ClipRect.z - l) * scale.x, y1 = (cmd.ClipRect.w - t) * scale.y;
        // An empty clip shows nothing, and glScissor refuses negative sizes.
        if (x1 <= x0 || y1 <= y0) continue;
        // GL counts the scissor's rows from the bottom. In a framebuffer 600 high, a clip whose
        // lower edge is at 100 starts at row 500.
        glScissor(static_cast<GLint>(x0), static_cast<GLint>(fh - y1),
                  static_cast<GLsizei>(x1 - x0), static_cast<GLsizei>(y1 - y0));
        glBindTexture(GL_TEXTURE_2D,
                      static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(cmd.GetTexID())));
        // The vertex offset is added to each index, which keeps the promise made to ImGui in
        // open_window.
        glDrawElementsBaseVertex(
            GL_TRIANGLES, static_cast<GLsizei>(cmd.ElemCount),
            sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT,
            reinterpret_cast<void*>(static_cast<std::uintptr_t>(cmd.IdxOffset * sizeof(ImDrawIdx))),
            static_cast<GLint>(cmd.VtxOffset));
      }
    }
    // Clearing obeys the scissor as well: if it were left on, the next frame's clear would reach
    // only the last clip rectangle.
    glDisable(GL_SCISSOR_TEST);
  }
  // A frame whose remembered sizes just changed is drawn again at once: the picture waits for it.
  if (!vp.screenshots.empty() && fw > 0 && fh > 0 && !unsettled_) {
    Screenshot shot;
    shot.width = static_cast<std::uint32_t>(fw);
    shot.height = static_cast<std::uint32_t>(fh);
    std::vector<std::uint32_t> raw(static_cast<std::size_t>(fw) * fh);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // Read before the swap, since the content of the back buffer is undefined after it.
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, fw, fh, GL_RGBA, GL_UNSIGNED_BYTE, raw.data());
    shot.pixels.resize(raw.size());
    // GL's rows go bottom-up; a window is seen opaque.
    for (int y = 0; y < fh; ++y)
      for (int x = 0; x < fw; ++x)
        shot.pixels[static_cast<std::size_t>(y) * fw + x] =
            raw[static_cast<std::size_t>(fh - 1 - y) * fw + x] | 0xFF000000u;
    // Taken out of the viewport before the calls, so that a callback can ask for another picture
    // without changing the list being walked.
    auto callbacks = std::move(vp.screenshots);
    vp.screenshots.clear();
    for (auto& cb : callbacks) cb(shot);
  }
  glfwSwapBuffers(vp.window);
  // A window is shown once a frame has laid it out for good, so it never jumps into place.
  if (!vp.shown_once && !unsettled_) {
    // Set even when the window is to stay hidden: from then on the Visible command shows it
    // directly, while before it only the wish is recorded.
    vp.shown_once = true;
    if (vp.want_visible) glfwShowWindow(vp.window);
  }
}

void Runner::show_viewport(Id id, const ViewportSetup& setup,
                           const std::function<void(Ui&)>& content) {
  // Lays out a secondary window in the middle of its parent's frame: finds or opens it, runs its
  // whole frame in its own ImGui context, and then puts back the parent's viewport and context.
  // The drawing waits for run_frame. The app has to call this in each pass, as a window left out
  // of one is closed at its end.
  Viewport* vp = find(id);
  if (vp && !vp->window) vp = nullptr;
  if (!vp) {
    auto opened = open_window(id, setup, false, true);
    if (!opened) return;  // a window that cannot open is not shown; the others go on
    vp = *opened;
    if (!setup.resizable)
      glfwSetWindowSizeLimits(
          vp->window, static_cast<int>(setup.inner_size.x), static_cast<int>(setup.inner_size.y),
          static_cast<int>(setup.inner_size.x), static_cast<int>(setup.inner_size.y));
  } else {
    apply_setup(*vp, setup, false);
  }
  vp->shown_this_pass = true;
  Viewport* parent = current_;
  ImGuiContext* parent_imgui = ImGui::GetCurrentContext();
  begin_frame(*vp);
  {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImGuiIO& io = ImGui::GetIO();
    Ui ui(context_, Painter(dl, Rect{{0, 0}, {io.DisplaySize.x, io.DisplaySize.y}}),
          Rect{{0, 0}, {io.DisplaySize.x, io.DisplaySize.y}}, Layout::top_down(), id);
    content(ui);
  }
  end_frame(*vp);
  current_ = parent;
  ImGui::SetCurrentContext(parent_imgui);
}

bool Runner::has_work() {
  // A drag coming over a window or leaving it is drawn at once.
  if (take_file_drag_change()) return true;
  for (auto& vp : viewports_)
    if (!vp->queue.empty() || vp->close_pending || !vp->screenshots.empty()) return true;
  // Repaint handles write these fields from other threads.
  std::lock_guard lock(repaint_->mutex);
  if (repaint_->now) return true;
  return repaint_->at && *repaint_->at <= std::chrono::steady_clock::now();
}

// Sleeps until the nearest deadline or until an event, or for as long as it takes when there is no
// deadline. A deadline already past does not wait at all.
void Runner::wait_for_work() {
  std::optional<std::chrono::steady_clock::time_point> at;
  {
    std::lock_guard lock(repaint_->mutex);
    // Copied so that the lock is free during the sleep; a thread asking for a repaint needs it,
    // and its empty event is what ends the wait.
    at = repaint_->at;
  }
  if (at) {
    double secs = std::chrono::duration<double>(*at - std::chrono::steady_clock::now()).count();
    if (secs > 0) glfwWaitEventsTimeout(secs);
  } else {
    glfwWaitEvents();
  }
}

void Runner::run_frame(App& app) {
  auto frame_start = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(repaint_->mutex);
    // Cleared before the app runs, so that a repaint asked for during this frame is still there
    // for the next. A deadline in the future is kept.
    repaint_->now = false;
    if (repaint_->at && *repaint_->at <= std::chrono::steady_clock::now()) repaint_->at.reset();
  }
  ++frame_;
  unsettled_ = false;
  Viewport& root = *viewports_.front();
  glfwMakeContextCurrent(root.window);
  // Done here, with the root's context current and before a frame begins. A failed build clears
  // the mark so that it is not tried again in each frame.
  if (fonts_dirty_ && !build_fonts()) fonts_dirty_ = false;
  bool more = false;
  for (auto& vp : viewports_) {
    // The root counts as shown without being asked for; the others have to earn it through
    // show_viewport.
    vp->shown_this_pass = vp->root;
    vp->rendered_this_pass = false;
    // The call stands first, so that it is made for each viewport: the other way round, the first
    // one with input left over would stop the rest from being fed.
    more = feed_input(*vp) || more;
    // What a frame's input changed shows only in the frame after it (a click acts on a widget
    // after what lies above it was drawn): a frame that took input is followed by one more.
    more = more || vp->took_input;
  }
  // Runs with this pass's input already fed but before a window's layout begins.
  app.logic(context_);
  begin_frame(root);
  {
    ImGuiIO& io = ImGui::GetIO();
    Rect whole{{0, 0}, {io.DisplaySize.x, io.DisplaySize.y}};
    Ui ui(context_, Painter(ImGui::GetWindowDrawList(), whole), whole, Layout::top_down(), Id{0});
    app.ui(context_, ui);
  }
  end_frame(root);
  current_ = nullptr;
  // Commands first, so that a cancelled close keeps its window.
  for (auto& [id, command] : commands_) {
    Viewport* vp = find(id);
    if (!vp || !vp->window) continue;
    switch (command.kind) {
      case CommandKind::Visible:
        vp->want_visible = command.flag;
        // Before its first settled frame the window is left hidden, and render shows it then if it
        // is still wanted.
        if (vp->shown_once) command.flag ? glfwShowWindow(vp->window) : glfwHideWindow(vp->window);
        break;
      case CommandKind::Minimized:
        command.flag ? glfwIconifyWindow(vp->window) : glfwRestoreWindow(vp->window);
        break;
      case CommandKind::Focus:
        glfwFocusWindow(vp->window);
        break;
      case CommandKind::Close:
        // Treated like a click on the window's close button: the next frame reports the request,
        // and the app can still cancel it.
        vp->close_pending = true;
        break;
      case CommandKind::CancelClose:
        vp->cancel_close = true;
        break;
      case CommandKind::RequestUserAttention:
        glfwRequestWindowAttention(vp->window);
        break;
      case CommandKind::InnerSize:
        glfwSetWindowSize(vp->window, std::max(1, static_cast<int>(command.size.x)),
                          std::max(1, static_cast<int>(command.size.y)));
        resized(*vp);
        break;
      case CommandKind::Maximized:
        command.flag ? glfwMaximizeWindow(vp->window) : glfwRestoreWindow(vp->window);
        resized(*vp);
        break;
      case CommandKind::Fullscreen:
        set_fullscreen(*vp, command.flag);
        resized(*vp);
        break;
    }
  }
  commands_.clear();
  // Windows whose size a command has just changed are skipped here and drawn in the frame that
  // resized asked for.
  for (auto& vp : viewports_)
    if (vp->rendered_this_pass) render(*vp);
  glfwMakeContextCurrent(root.window);
  // Secondary viewports not shown in this pass, or closed and not kept, go away.
  for (std::size_t i = 1; i < viewports_.size();) {
    Viewport& vp = *viewports_[i];
    // Starts from the second viewport, because closing the root ends the program and is decided in
    // run. After an erase the next viewport takes the same index, so the index moves only when one
    // is kept.
    if (!vp.shown_this_pass || (vp.close_requested && !vp.cancel_close)) {
      close_window(vp);
      viewports_.erase(viewports_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  // Written only from a settled layout, so that places which are about to change do not reach the
  // file.
  if (!unsettled_) write_access_dump();
  // Asked for at the end, since the requests from before were cleared at the start of this pass.
  if (more) request_repaint_after(std::chrono::milliseconds(0));
  last_frame_seconds_ =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - frame_start).count();
}

void Runner::write_access_dump() {
  if (access_path_.empty()) return;
  std::vector<AccessList> lists;
  for (auto& vp : viewports_) lists.push_back(vp->last);
  std::string text = access_json(lists);
  // An unchanged text is not written again, so the file changes only when what is on the screen
  // does.
  if (text == access_written_) return;
  access_written_ = text;
  // Written whole under another name and renamed, so that a reader never sees half of it.
  std::string tmp = access_path_ + ".tmp";
  {
    // The block closes the stream, which writes out what it still buffers, before the file is
    // renamed.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, access_path_, ec);
}

// Needs a start that succeeded. Makes the app, bakes the fonts and repeats frames until the root's
// closing is requested and not cancelled.
std::expected<void, RunFailure> Runner::run(const AppMaker& make_app) {
  Viewport& root = *viewports_.front();
  glfwMakeContextCurrent(root.window);
  ImGui::SetCurrentContext(root.imgui);
  // While the app is being made the root is the current viewport, with its contexts ready, so the
  // app can already load textures.
  current_ = &root;
  std::unique_ptr<App> app = make_app(context_);
  current_ = nullptr;
  // Baked after the app is made, so that fonts it sets while being built are in the first atlas.
  if (!build_fonts())
    return std::unexpected(RunFailure{"no se pueden preparar las fuentes de la ventana", false});
  request_repaint_after(std::chrono::milliseconds(0));
  while (true) {
    if (!has_work()) wait_for_work();
    glfwPollEvents();
    // Waking up does not mean that there is work: an event may have changed nothing that needs
    // drawing, and then the loop waits again.
    if (!has_work()) continue;
    run_frame(*app);
    Viewport& r = *viewports_.front();
    // Looked at after the frame, when the app has had its chance to send CancelClose.
    if (r.close_requested && !r.cancel_close) break;
  }
  app->on_exit(context_);
  // The app goes before the runner does, so the textures it holds are deleted while the root's
  // context still exists.
  app.reset();
  return {};
}

// ---- Context ------------------------------------------------------------------------------

RepaintHandle Context::repaint_handle() const {
  return runner_.repaint_handle();
}
void Context::request_repaint() const {
  runner_.request_repaint_after(std::chrono::milliseconds(0));
}
void Context::request_repaint_after(std::chrono::milliseconds d) const {
  runner_.request_repaint_after(d);
}
Theme Context::theme() const {
  return runner_.theme();
}
void Context::set_theme_preference(ThemePreference p) {
  runner_.set_theme_preference(p);
}
Style& Context::style(Theme t) {
  // Given by reference, and read again in each begin_frame, so a change to the style in use shows
  // from the next frame.
  return runner_.style(t);
}
const Style& Context::current_style() const {
  return runner_.style(runner_.theme());
}
void Context::set_fonts(FontDefinitions d) {
  runner_.set_fonts(std::move(d));
}
float Context::pixels_per_point() const {
  // Points are the window's own units. Where the framebuffer has more pixels than that, render
  // applies the scale by itself.
  return 1.0f;
}
double Context::time_seconds() const {
  return runner_.time_seconds();
}
Id Context::root_viewport() const {
  return runner_.root_id();
}
Id Context::current_viewport() const {
  // Inside the content of show_viewport this is the viewport being laid out.
  return runner_.current_viewport_id();
}
void Context::show_viewport(Id id, const ViewportSetup& setup,
                            const std::function<void(Ui&)>& content) {
  runner_.show_viewport(id, setup, content);
}
void Context::send_command(Id id, ViewportCommand c) {
  runner_.send_command(id, c);
}
bool Context::close_requested(Id id) const {
  return runner_.close_requested(id);
}
std::optional<Vec2> Context::monitor_size(Id id) const {
  return runner_.monitor_size(id);
}
std::optional<bool> Context::viewport_shown(Id id) const {
  return runner_.viewport_shown(id);
}
void Context::request_screenshot(Id id, std::function<void(const Screenshot&)> cb) {
  runner_.request_screenshot(id, std::move(cb));
}
Texture Context::load_texture(std::string name, const Picture& p, TextureFilter f) {
  return runner_.load_texture(std::move(name), p, f);
}
void Context::update_texture(Texture& t, const Picture& p) {
  runner_.update_texture(t, p);
}
std::string Context::clipboard_text() const {
  return runner_.clipboard_text();
}
void Context::set_clipboard_text(const std::string& t) {
  runner_.set_clipboard_text(t);
}
const std::vector<FrameEvent>& Context::frame_events(Id id) const {
  return runner_.frame_events(id);
}
const std::vector<std::string>& Context::dropped_files(Id id) const {
  return runner_.dropped_files(id);
}

bool Context::files_dragged_over(Id id) const {
  return runner_.files_dragged_over(id);
}
bool Context::viewport_focused(Id id) const {
  return runner_.viewport_focused(id);
}
std::optional<Vec2> Context::pointer_position(Id id) const {
  return runner_.pointer_position(id);
}
NativeWindow Context::native_window(Id id) const {
  return runner_.native_window(id);
}
void Context::set_key_filter(KeyFilter filter) {
  runner_.set_key_filter(std::move(filter));
}
double Context::last_frame_seconds() const {
  return runner_.last_frame_seconds();
}
const AccessList* Context::accessibility(Id id) const {
  return runner_.accessibility(id);
}

std::expected<void, RunFailure> run_native(std::string_view, const RootViewport& root,
                                           const AppMaker& make_app) {
  Runner runner(root);
  // A start that fails needs no clean-up here: the runner's destructor undoes as much of it as was
  // done.
  if (auto started = runner.start(); !started) return started;
  return runner.run(make_app);
}

}  // namespace tarvix::desktop::gui
