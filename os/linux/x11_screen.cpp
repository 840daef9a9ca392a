// Screens of an X display: RandR monitors are the outputs, an XShm grab of the monitor's
// rectangle is the readable copy, and XDamage on the root window says when there is a new image.
// RandR does not announce changes of its monitor list, so a duplication compares the list
// now and then; any change of the screen counts as lost access, as a mode change does elsewhere.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <fmt/format.h>
#include <chrono>
#include <cstring>
#include <mutex>

#include "os/clock.hpp"
#include "os/linux/x11_display.hpp"
#include "os/screen.hpp"

namespace tarvix::os {
namespace {

// How often a duplication looks for changes of the monitor list.
constexpr auto kMonitorCheck = std::chrono::milliseconds(250);

std::string atom_name(Display* d, Atom a) {
  if (a == None) return {};
  char* n = XGetAtomName(d, a);
  if (n == nullptr) return {};
  std::string s = n;
  XFree(n);
  return s;
}

// A monitor may span several outputs; the first one speaks for it. With no output, no CRTC or a
// failed query the rotation counts as identity.
std::uint32_t rotation_of(Display* d, XRRScreenResources* res, const XRRMonitorInfo& m) {
  if (res == nullptr || m.noutput < 1) return kRotationIdentity;
  XRROutputInfo* out = XRRGetOutputInfo(d, res, m.outputs[0]);
  if (out == nullptr) return kRotationIdentity;
  std::uint32_t r = kRotationIdentity;
  if (out->crtc != None) {
    if (XRRCrtcInfo* c = XRRGetCrtcInfo(d, res, out->crtc)) {
      // The low four bits hold the rotation; the bits above them hold reflection, which would
      // otherwise make a mirrored screen match none of the cases.
      switch (c->rotation & 0xf) {
        case RR_Rotate_90:
          r = kRotation90;
          break;
        case RR_Rotate_180:
          r = kRotation180;
          break;
        case RR_Rotate_270:
          r = kRotation270;
          break;
        default:
          break;
      }
      XRRFreeCrtcInfo(c);
    }
  }
  XRRFreeOutputInfo(out);
  return r;
}

// Both start and the periodic check use this list, and the check compares it whole, so any field
// added to OutputDesc and its comparison also decides when access is lost.
std::expected<std::vector<OutputDesc>, std::string> list_monitors(Display* d) {
  x11::ErrorTrap trap(d);
  int n = 0;
  Window root = DefaultRootWindow(d);
  // True asks for active monitors only.
  XRRMonitorInfo* mons = XRRGetMonitors(d, root, True, &n);
  if (auto e = trap.check()) {
    if (mons != nullptr) XRRFreeMonitors(mons);
    return std::unexpected(*e);
  }
  std::vector<OutputDesc> out;
  // The "Current" call returns what the server already knows and does not probe the hardware,
  // which matters because this runs several times a second during a duplication.
  XRRScreenResources* res = n > 0 ? XRRGetScreenResourcesCurrent(d, root) : nullptr;
  for (int i = 0; i < n; ++i) {
    const XRRMonitorInfo& m = mons[i];
    OutputDesc o;
    o.device_name = atom_name(d, m.name);
    o.left = m.x;
    o.top = m.y;
    // Right and bottom are exclusive: a monitor 1920 wide at x 1920 spans 1920 to 3840, and the
    // next one can begin at 3840.
    o.right = m.x + m.width;
    o.bottom = m.y + m.height;
    o.rotation = rotation_of(d, res, m);
    o.attached = true;
    out.push_back(std::move(o));
  }
  if (res != nullptr) XRRFreeScreenResources(res);
  if (mons != nullptr) XRRFreeMonitors(mons);
  // A monitor may vanish between the requests above. An error on any of them discards the whole
  // list, so no half-read entry gets out.
  if (auto e = trap.check()) return std::unexpected(*e);
  return out;
}

// Monitors came with RandR 1.5, hence the version test. Listing outputs needs no more than that; a
// duplication passes true to require the capture extensions as well.
std::expected<void, std::string> need_extensions(Display* d, bool shm_and_damage) {
  int ev = 0, er = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(d, &ev, &er) || !XRRQueryVersion(d, &major, &minor) ||
      (major == 1 && minor < 5)) {
    return std::unexpected("la pantalla X no tiene RandR 1.5");
  }
  if (!shm_and_damage) return {};
  if (!XShmQueryExtension(d)) return std::unexpected("la pantalla X no tiene la extensión MIT-SHM");
  if (!XDamageQueryExtension(d, &ev, &er)) {
    return std::unexpected("la pantalla X no tiene la extensión DAMAGE");
  }
  if (!XFixesQueryExtension(d, &ev, &er)) {
    return std::unexpected("la pantalla X no tiene la extensión XFIXES");
  }
  return {};
}

// One monitor's capture on an X connection of its own, with one shared segment reused for each
// copy. The caller waits in acquire_next_frame, then reads the pixels with copy_and_map. Once
// access is lost the object stays lost, and a new one has to be made.
class X11Duplication final : public OutputDuplication {
 public:
  ~X11Duplication() override { close(); }

  static std::expected<std::unique_ptr<OutputDuplication>, std::string> make(
      const std::string& name) {
    auto d = x11::open_display();
    if (!d) return std::unexpected(d.error());
    if (auto ok = need_extensions(d->get(), true); !ok) return std::unexpected(ok.error());
    auto dup = std::unique_ptr<X11Duplication>(new X11Duplication(std::move(*d), name));
    // When start fails halfway, the destructor runs close, which releases just what had been set
    // up by then.
    if (auto ok = dup->start(); !ok) return std::unexpected(ok.error());
    return dup;
  }

  std::size_t width() const override { return static_cast<std::size_t>(desc_.right - desc_.left); }
  std::size_t height() const override { return static_cast<std::size_t>(desc_.bottom - desc_.top); }

  AcquireResult acquire_next_frame(std::uint32_t timeout_ms) override {
    Display* d = d_.get();
    if (x11::display_dead(d)) return failed(x11::kDisplayLost);
    // The first call answers at once, since a still screen might report no damage for a long time
    // and the caller needs a full picture to begin with. The drain clears earlier damage; a screen
    // change seen there stays in lost_ for the next call.
    if (first_) {
      first_ = false;
      drain(false);
      return AcquireResult{AcquireStatus::Frame, true, 0, {}};
    }
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // Events come before the clock, so even a timeout of 0 reports damage already waiting. Poll
      // watches only the socket and would not wake for events Xlib has already queued.
      bool damaged = drain(true);
      if (lost_) return AcquireResult{AcquireStatus::AccessLost, false, 0, {}};
      if (x11::display_dead(d)) return failed(x11::kDisplayLost);
      auto now = Clock::now();
      if (now >= next_check_) {
        next_check_ = now + kMonitorCheck;
        auto list = list_monitors(d);
        // A list that cannot be read counts as changed.
        if (!list || *list != monitors_)
          return AcquireResult{AcquireStatus::AccessLost, false, 0, {}};
      }
      if (damaged) return AcquireResult{AcquireStatus::Frame, true, ++presents_, {}};
      if (now >= end) return AcquireResult{AcquireStatus::Timeout, false, 0, {}};
      // Sleeps until the nearer of the two deadlines: with a timeout of 1000 ms and a check due in
      // 250, it wakes at 250, compares the list and goes on waiting. Rounding up turns 0.4 ms into
      // 1; rounding down would give 0 and spin.
      auto wait = std::min(end, next_check_) - now;
      int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, ms);
    }
  }

  // The server writes the screen as it is now into the shared segment, not as it was when the
  // damage came. The returned pointer leads into that segment, so the next copy overwrites it and
  // destroying the object ends it.
  std::expected<MappedImage, std::string> copy_and_map() override {
    Display* d = d_.get();
    x11::ErrorTrap trap(d);
    if (!XShmGetImage(d, DefaultRootWindow(d), image_, desc_.left, desc_.top, AllPlanes)) {
      if (auto e = trap.check()) return std::unexpected(*e);
      return std::unexpected("no se puede leer la imagen de la pantalla X");
    }
    if (auto e = trap.check()) return std::unexpected(*e);
    // X leaves the fourth byte of a 24-bit pixel undefined; the images are opaque.
    auto* px = reinterpret_cast<std::uint32_t*>(image_->data);
    // Counts whole rows with any padding: 7680 bytes a line over 1080 lines is 2,073,600 words.
    std::size_t words = static_cast<std::size_t>(image_->bytes_per_line) / 4 * image_->height;
    for (std::size_t i = 0; i < words; ++i) px[i] |= 0xff000000u;
    return MappedImage{reinterpret_cast<const std::uint8_t*>(image_->data),
                       static_cast<std::size_t>(image_->bytes_per_line)};
  }

  // Nothing to undo, as the segment stays mapped for the life of the object.
  void unmap() override {}
  std::expected<void, std::string> release_frame() override { return {}; }

 private:
  X11Duplication(x11::DisplayPtr d, std::string name) : d_(std::move(d)), name_(std::move(name)) {}

  static AcquireResult failed(std::string text) {
    return AcquireResult{AcquireStatus::Failed, false, 0, std::move(text)};
  }

  std::expected<void, std::string> start() {
    Display* d = d_.get();
    auto list = list_monitors(d);
    if (!list) return std::unexpected(list.error());
    monitors_ = *list;
    const OutputDesc* mine = nullptr;
    for (auto& o : monitors_) {
      if (o.device_name == name_) {
        mine = &o;
        break;
      }
    }
    if (mine == nullptr) return std::unexpected(fmt::format("la pantalla {} ya no está", name_));
    desc_ = *mine;
    int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
    // X refuses to read a rectangle that reaches outside the root window, so this is settled
    // before any memory is set aside.
    if (desc_.right <= desc_.left || desc_.bottom <= desc_.top || desc_.left < 0 || desc_.top < 0 ||
        desc_.right > sw || desc_.bottom > sh) {
      return std::unexpected(
          fmt::format("la pantalla {} no cabe en la pantalla X de {}x{}", name_, sw, sh));
    }
    x11::ErrorTrap trap(d);
    int screen = DefaultScreen(d);
    // Created without data because the segment's size depends on bytes_per_line, which Xlib works
    // out here.
    image_ =
        XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr,
                        &shm_, static_cast<unsigned>(width()), static_cast<unsigned>(height()));
    if (image_ == nullptr) return std::unexpected("no se puede crear la imagen compartida de X");
    // copy_and_map handles pixels as 32-bit words.
    if (image_->bits_per_pixel != 32) {
      return std::unexpected(fmt::format("la pantalla X tiene {} bits por píxel; hacen falta 32",
                                         image_->bits_per_pixel));
    }
    std::size_t bytes = static_cast<std::size_t>(image_->bytes_per_line) * image_->height;
    shm_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      return std::unexpected(
          fmt::format("no se puede crear la memoria compartida: {}", std::strerror(errno)));
    }
    shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      // shmat reports failure as -1, not null. Null is what close takes to mean that there is
      // nothing to detach.
      shm_.shmaddr = nullptr;
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      shm_.shmid = -1;
      return std::unexpected(
          fmt::format("no se puede unir la memoria compartida: {}", std::strerror(errno)));
    }
    image_->data = shm_.shmaddr;
    shm_.readOnly = False;
    XShmAttach(d, &shm_);
    // Waits until the server has handled the attach. Marking the segment for removal earlier could
    // destroy it before the server joins, and the sync also brings any attach error to the trap.
    XSync(d, False);
    // Once both sides are attached the segment goes away with its last user.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (auto e = trap.check()) return std::unexpected(*e);
    attached_ = true;
    int er = 0;
    XDamageQueryExtension(d, &damage_event_, &er);
    XRRQueryExtension(d, &rr_event_, &er);
    // NonEmpty sends one event when the damage goes from nothing to something, then stays quiet
    // until drain subtracts it. That spares an event for each drawing.
    damage_ = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(d, nullptr, 0);
    XRRSelectInput(d, DefaultRootWindow(d), RRScreenChangeNotifyMask);
    if (auto e = trap.check()) return std::unexpected(*e);
    next_check_ = Clock::now() + kMonitorCheck;
    return {};
  }

  // Reads the pending events; true when damage touched this monitor.
  bool drain(bool want) {
    Display* d = d_.get();
    bool damaged = false;
    bool saw_damage = false;
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == damage_event_ + XDamageNotify) {
        saw_damage = true;
      } else if (e.type == rr_event_ + RRScreenChangeNotify) {
        // Keeps Xlib's own idea of the screen size in step with the server.
        XRRUpdateConfiguration(&e);
        lost_ = true;
      }
    }
    // Several notices need only one subtraction, which moves all the damage gathered so far into
    // region_.
    if (saw_damage) {
      // Take the damaged area and reset it, so that the next drawing reports again.
      XDamageSubtract(d, damage_, None, region_);
      int n = 0;
      XRectangle bounds;
      XRectangle* rects = XFixesFetchRegionAndBounds(d, region_, &n, &bounds);
      for (int i = 0; i < n && rects != nullptr; ++i) {
        const XRectangle& r = rects[i];
        // Damage covers the whole root, so it is tested against this monitor. For a left edge of
        // 1920, a rectangle at 1900 that is 20 wide ends at 1920 and does not count; 21 wide does.
        if (r.x < desc_.right && r.x + r.width > desc_.left && r.y < desc_.bottom &&
            r.y + r.height > desc_.top) {
          damaged = true;
          break;
        }
      }
      if (rects != nullptr) XFree(rects);
    }
    return want && damaged;
  }

  // Runs from the destructor's body, while d_ is still open. Server objects go first and only on a
  // live connection; local memory is released either way.
  void close() {
    Display* d = d_.get();
    if (d == nullptr) return;
    bool live = !x11::display_dead(d);
    if (live && damage_ != None) XDamageDestroy(d, damage_);
    if (live && region_ != None) XFixesDestroyRegion(d, region_);
    if (live && attached_) {
      XShmDetach(d, &shm_);
      // The server has let go of the segment before this side unmaps it.
      XSync(d, False);
    }
    if (image_ != nullptr) {
      // The pixels belong to the shared segment, which shmdt gives back, so the image must not
      // free them.
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
    if (shm_.shmaddr != nullptr) shmdt(shm_.shmaddr);
    shm_.shmaddr = nullptr;
  }

  x11::DisplayPtr d_;
  std::string name_;
  // The list as it was at the start, against which later ones are compared.
  std::vector<OutputDesc> monitors_;
  OutputDesc desc_;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  // Set only after the server accepted the segment, so close does not ask it to detach one it
  // never had.
  bool attached_ = false;
  Damage damage_ = None;
  XserverRegion region_ = None;
  int damage_event_ = 0;
  int rr_event_ = 0;
  bool first_ = true;
  bool lost_ = false;
  // Counts frames reported for damage: the opening frame carries 0, the next ones 1, 2 and so on.
  std::uint64_t presents_ = 0;
  Clock::time_point next_check_;
};

// Lists outputs over one connection that is opened at first use and kept. The mutex guards that
// connection, as callers may come from several threads.
class X11Screens final : public ScreenSystem {
 public:
  std::expected<std::vector<OutputDesc>, std::string> enumerate_outputs() override {
    std::lock_guard lock(mutex_);
    if (!d_ || x11::display_dead(d_.get())) {
      auto d = x11::open_display();
      if (!d) return std::unexpected(d.error());
      if (auto ok = need_extensions(d->get(), false); !ok) return std::unexpected(ok.error());
      // Stored only after the extension check, so a display that fails it is tried afresh on the
      // next call.
      d_ = std::move(*d);
    }
    return list_monitors(d_.get());
  }

  std::expected<std::unique_ptr<OutputDuplication>, std::string> duplicate_output(
      const std::string& device_name) override {
    // Needs no lock: the duplication opens its own connection and touches neither member.
    return X11Duplication::make(device_name);
  }

 private:
  std::mutex mutex_;
  x11::DisplayPtr d_;
};

}  // namespace

std::shared_ptr<ScreenSystem> x11_screen_system() {
  // Opens nothing yet, so a missing X display shows up as an error from the first call that needs
  // one.
  return std::make_shared<X11Screens>();
}

}  // namespace tarvix::os
