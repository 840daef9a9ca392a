/*
 * Opens a connection of its own to the X display and turns what each screen can do into one log
 * line. For each screen it tries a real OpenGL 3.2 core context and, where the driver offers it,
 * Mesa's renderer query, which fills in name, numbers and memory. The error handler installed
 * meanwhile only sets a flag, which open_gl reads after a sync; the former handler is put back
 * before the connection closes. Failures are told as text in the lines.
 */
#include "desktop/gui/graphics_probe.hpp"

#include <GL/glx.h>
#include <GL/glxext.h>
#include <X11/Xlib.h>

#include <cstdlib>

#include <fmt/format.h>

namespace tarvix::desktop::gui {
namespace {

// The error handler only notes that a request failed; a probe must not end the program.
bool g_x_error = false;
// Replaces Xlib's default handler, which ends the process on a protocol error. Xlib ignores the
// value returned.
int on_x_error(Display*, XErrorEvent*) {
  g_x_error = true;
  return 0;
}

using QueryInt = Bool (*)(Display*, int, int, int, unsigned int*);
using QueryString = const char* (*)(Display*, int, int, int);
using CreateContext = GLXContext (*)(Display*, GLXFBConfig, GLXContext, Bool, const int*);

struct GlProbe {
  std::string line;
  std::string renderer;  // GL_RENDERER, empty when no context opened
};

GlProbe open_gl(Display* d, int screen) {
  auto create = reinterpret_cast<CreateContext>(
      glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
  if (!create) return {"OpenGL 3.2 no abre (no hay glXCreateContextAttribsARB)", {}};
  // Asks for pbuffer support, so the context can be tried without any window appearing. The colour
  // sizes are minimums.
  const int fb_attrs[] = {GLX_DRAWABLE_TYPE,
                          GLX_PBUFFER_BIT,
                          GLX_RENDER_TYPE,
                          GLX_RGBA_BIT,
                          GLX_RED_SIZE,
                          8,
                          GLX_GREEN_SIZE,
                          8,
                          GLX_BLUE_SIZE,
                          8,
                          None};
  int count = 0;
  GLXFBConfig* configs = glXChooseFBConfig(d, screen, fb_attrs, &count);
  if (!configs || count == 0) {
    if (configs) XFree(configs);
    return {"OpenGL 3.2 no abre (ninguna configuración de píxeles sirve)", {}};
  }
  GLXFBConfig config = configs[0];
  // This frees only the array; the config copied out of it is a handle that stays valid.
  XFree(configs);
  const int ctx_attrs[] = {GLX_CONTEXT_MAJOR_VERSION_ARB,
                           3,
                           GLX_CONTEXT_MINOR_VERSION_ARB,
                           2,
                           GLX_CONTEXT_PROFILE_MASK_ARB,
                           GLX_CONTEXT_CORE_PROFILE_BIT_ARB,
                           None};
  // Cleared here so that an error from an earlier screen does not count against this one.
  g_x_error = false;
  GLXContext ctx = create(d, config, nullptr, True, ctx_attrs);
  // X errors arrive later than the request that caused them. The sync waits until the server has
  // handled the request, so that a refusal has reached on_x_error before the flag is read.
  XSync(d, False);
  if (!ctx || g_x_error) return {"OpenGL 3.2 no abre (el controlador no da ese contexto)", {}};
  // One pixel is enough: the surface only serves to make the context current, and nothing is
  // drawn.
  const int pb_attrs[] = {GLX_PBUFFER_WIDTH, 1, GLX_PBUFFER_HEIGHT, 1, None};
  GLXPbuffer pb = glXCreatePbuffer(d, config, pb_attrs);
  // This line stands when the context was created but cannot be made current; the renderer then
  // stays empty.
  GlProbe probe{"OpenGL 3.2 abre", {}};
  if (glXMakeContextCurrent(d, pb, pb, ctx)) {
    auto str = [](GLenum name) {
      const GLubyte* s = glGetString(name);
      return s ? std::string(reinterpret_cast<const char*>(s)) : std::string("?");
    };
    probe.line = fmt::format("OpenGL abre: versión {}, sombreadores {}", str(GL_VERSION),
                             str(GL_SHADING_LANGUAGE_VERSION));
    probe.renderer = str(GL_RENDERER);
    // The strings were copied while the context was current. It is released before it is
    // destroyed, since GLX puts off destroying a context that is still current.
    glXMakeContextCurrent(d, None, None, nullptr);
  }
  glXDestroyPbuffer(d, pb);
  glXDestroyContext(d, ctx);
  return probe;
}

}  // namespace

std::vector<std::string> graphics_diagnosis() {
  const char* name = std::getenv("DISPLAY");
  Display* d = XOpenDisplay(nullptr);
  if (!d)
    return {fmt::format("gráficos: la pantalla X11 no abre ({})",
                        name && *name ? name : "DISPLAY no está puesta")};
  auto old_handler = XSetErrorHandler(on_x_error);
  std::vector<std::string> lines;
  int error_base = 0, event_base = 0;
  bool glx = glXQueryExtension(d, &error_base, &event_base);
  if (!glx) lines.push_back("gráficos: esta pantalla no tiene GLX");
  auto query_int = reinterpret_cast<QueryInt>(
      glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXQueryRendererIntegerMESA")));
  auto query_string = reinterpret_cast<QueryString>(
      glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXQueryRendererStringMESA")));
  int screens = ScreenCount(d);
  for (int s = 0; s < screens; ++s) {
    std::string renderer = "?";
    // Without an answer from the Mesa query the screen counts as a card with 0 MB, unless the
    // renderer's name below says it is software.
    unsigned vendor = 0, device = 0, memory = 0, accelerated = 1;
    bool known = false;
    GlProbe gl = glx ? open_gl(d, s) : GlProbe{};
    if (glx && query_int && query_string) {
      // For the string query this attribute gives the renderer's name; for the integer query below
      // it gives the device number.
      const char* r = query_string(d, s, 0, GLX_RENDERER_DEVICE_ID_MESA);
      if (r) renderer = r;
      known = query_int(d, s, 0, GLX_RENDERER_VENDOR_ID_MESA, &vendor) &&
              query_int(d, s, 0, GLX_RENDERER_DEVICE_ID_MESA, &device);
      query_int(d, s, 0, GLX_RENDERER_VIDEO_MEMORY_MESA, &memory);
      query_int(d, s, 0, GLX_RENDERER_ACCELERATED_MESA, &accelerated);
    }
    // The name from the opened context stands in when the Mesa query gave none.
    if (renderer == "?" && !gl.renderer.empty()) renderer = gl.renderer;
    // Mesa's software rasterisers name themselves.
    for (const char* soft : {"llvmpipe", "softpipe", "swrast"})
      if (renderer.find(soft) != std::string::npos) accelerated = 0;
    // Vendor 0x12 with device 0x3ab reads "0012:03ab"; both numbers must have been answered, or
    // neither is shown.
    std::string ids = known ? fmt::format("{:04x}:{:04x}", vendor, device) : "?:?";
    lines.push_back(fmt::format("gráficos: adaptador {}, «{}» ({}, {}, {} MB). {}", s + 1, renderer,
                                accelerated ? "tarjeta" : "por software", ids, memory, gl.line));
  }
  if (screens == 0) lines.push_back("gráficos: X11 no da ningún adaptador");
  XSetErrorHandler(old_handler);
  XCloseDisplay(d);
  return lines;
}

}  // namespace tarvix::desktop::gui
