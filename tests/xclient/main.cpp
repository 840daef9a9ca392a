// A small X client for the end-to-end tests: one window at a given place and size, painted in
// four coloured quadrants, that reports on standard output what it receives.
//   tarvix_xclient X Y WIDTH HEIGHT [SECONDS]
// Prints "lista" once the window is on screen and painted, then one line per button press:
// "pulsado BUTTON X Y" (window coordinates). Ends on SIGTERM or SIGINT, when the display goes
// away, or after SECONDS (60 by default).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Top left, top right, bottom left, bottom right; far apart in every channel, so that a lossy
// picture of them still tells them apart.
constexpr unsigned long kQuadrants[4] = {0xE02020, 0x20C040, 0x2040E0, 0xF0E020};

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) {
  g_stop = 1;
}

void paint(Display* d, Window w, GC gc, int width, int height) {
  const int half_w = width / 2, half_h = height / 2;
  const int xs[2] = {0, half_w}, ys[2] = {0, half_h};
  const int ws[2] = {half_w, width - half_w}, hs[2] = {half_h, height - half_h};
  for (int q = 0; q < 4; ++q) {
    XSetForeground(d, gc, kQuadrants[q]);
    XFillRectangle(d, w, gc, xs[q % 2], ys[q / 2], static_cast<unsigned>(ws[q % 2]),
                   static_cast<unsigned>(hs[q / 2]));
  }
  XFlush(d);
}

bool read_int(const char* text, int& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < -32768 || v > 32767) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int x = 0, y = 0, width = 0, height = 0, seconds = 60;
  if (argc < 5 || argc > 6 || !read_int(argv[1], x) || !read_int(argv[2], y) ||
      !read_int(argv[3], width) || !read_int(argv[4], height) || width < 2 || height < 2 ||
      (argc == 6 && (!read_int(argv[5], seconds) || seconds < 1))) {
    std::fprintf(stderr, "uso: tarvix_xclient X Y ANCHO ALTO [SEGUNDOS]\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "no se puede abrir la pantalla X\n");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  // Unmanaged, so that the window stands exactly where it was asked, with or without a
  // window manager.
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = BlackPixel(d, DefaultScreen(d));
  a.event_mask = ExposureMask | ButtonPressMask | StructureNotifyMask;
  Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                           static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  GC gc = XCreateGC(d, w, 0, nullptr);
  XMapRaised(d, w);
  XFlush(d);

  bool ready = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (g_stop == 0 && std::chrono::steady_clock::now() < end) {
    if (XPending(d) == 0) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      if (poll(&p, 1, 100) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) break;
      if (XPending(d) == 0) continue;  // also notices a lost connection (Xlib then exits)
    }
    XEvent e;
    XNextEvent(d, &e);
    switch (e.type) {
      case Expose:
        if (e.xexpose.count != 0) break;
        paint(d, w, gc, width, height);
        XSync(d, False);
        if (!ready) {
          ready = true;
          std::printf("lista\n");
          std::fflush(stdout);
        }
        break;
      case ButtonPress:
        std::printf("pulsado %u %d %d\n", e.xbutton.button, e.xbutton.x, e.xbutton.y);
        std::fflush(stdout);
        break;
      default:
        break;
    }
  }
  XFreeGC(d, gc);
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return 0;
}
