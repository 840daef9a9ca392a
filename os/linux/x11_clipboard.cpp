// The CLIPBOARD selection as a clipboard. A thread of its own owns the connection: it serves
// our text to other clients while we own the selection, converts the selection when asked,
// and counts changes of ownership from XFixes events (our own are counted when made).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "os/clipboard.hpp"
#include "os/clock.hpp"
#include "os/linux/x11_display.hpp"
#include "os/thread_priority.hpp"
#include "os/utf.hpp"

namespace tarvix::os {
namespace {

// How long the owner of the selection may take to answer (and to send each piece); the host
// thread waits for it.
constexpr auto kConvertLimit = std::chrono::milliseconds(400);

// Other threads hand their work to the clipboard thread through call(). Once that thread runs,
// owned_, owned_at_ and owned_text_ are touched by it alone and need no lock; mutex_ covers jobs_,
// finished_ and the `done` flags of the callers.
class X11Clipboard final : public ClipboardSystem {
 public:
  X11Clipboard(x11::DisplayPtr d, int wake) : d_(std::move(d)), wake_(wake) {
    Display* dpy = d_.get();
    win_ = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, 0, 0);
    // Property events are needed both for server_time() and for transfers in pieces.
    XSelectInput(dpy, win_, PropertyChangeMask);
    clipboard_ = XInternAtom(dpy, "CLIPBOARD", False);
    utf8_ = XInternAtom(dpy, "UTF8_STRING", False);
    targets_ = XInternAtom(dpy, "TARGETS", False);
    text_ = XInternAtom(dpy, "TEXT", False);
    incr_ = XInternAtom(dpy, "INCR", False);
    prop_ = XInternAtom(dpy, "TARVIX_PORTAPAPELES", False);
    timestamp_ = XInternAtom(dpy, "TIMESTAMP", False);
    int er = 0;
    XFixesQueryExtension(dpy, &fixes_event_, &er);
    XFixesSelectSelectionInput(dpy, win_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
    XSync(dpy, False);
    // Started last, since run() uses the atoms, the window and the event base set above.
    thread_ = std::thread([this] { run(); });
  }

  ~X11Clipboard() override {
    // The flag is set before the poke, so the thread sees it on waking. The window may go only
    // after the join, because the thread uses it until then.
    stop_ = true;
    poke();
    if (thread_.joinable()) thread_.join();
    if (!x11::display_dead(d_.get())) XDestroyWindow(d_.get(), win_);
    ::close(wake_);
  }

  std::uint32_t sequence_number() override { return seq_.load(); }
  bool open() override { return !x11::display_dead(d_.get()); }
  void close() override {}
  bool empty() override { return true; }

  std::optional<std::u16string> unicode_text() override {
    std::optional<std::string> utf8;
    call([&] { utf8 = read_selection(); });
    if (!utf8) return std::nullopt;
    // Callers keep the system's convention of lines ending in "\r\n"; X text ends them in "\n".
    std::string crlf;
    crlf.reserve(utf8->size());
    for (std::size_t i = 0; i < utf8->size(); ++i) {
      // A \n that already follows a \r is left alone, so "a\nb\r\nc" becomes "a\r\nb\r\nc".
      if ((*utf8)[i] == '\n' && (i == 0 || (*utf8)[i - 1] != '\r')) crlf.push_back('\r');
      crlf.push_back((*utf8)[i]);
    }
    return utf8_to_utf16(crlf);
  }

  bool set_unicode_text(std::u16string units) override {
    std::u16string_view v = units;
    if (auto z = v.find(u'\0'); z != std::u16string_view::npos) v = v.substr(0, z);
    std::string crlf = utf16_to_utf8(v), text;
    text.reserve(crlf.size());
    for (std::size_t i = 0; i < crlf.size(); ++i) {
      // Only the \r of a \r\n pair is dropped; a lone \r stays.
      if (crlf[i] == '\r' && i + 1 < crlf.size() && crlf[i + 1] == '\n') continue;
      text.push_back(crlf[i]);
    }
    bool ok = false;
    call([&] { ok = take_selection(std::move(text)); });
    return ok;
  }

 private:
  // Runs `job` on the clipboard thread and waits for it.
  void call(std::function<void()> job) {
    // What the job captures by reference stays valid because this waits until the job has run or
    // the thread has finished. It must not be called on the clipboard thread, which would then
    // wait for itself.
    std::unique_lock lock(mutex_);
    bool done = false;
    jobs_.push_back([&] {
      job();
      std::lock_guard l(mutex_);
      done = true;
      cv_.notify_all();
    });
    poke();
    cv_.wait(lock, [&] { return done || finished_; });
  }

  void poke() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
  }

  void run() {
    name_current_thread("portapapeles");
    Display* d = d_.get();
    while (!stop_) {
      pump();
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(mutex_);
        // Taken out under the lock but run without it: each job locks mutex_ itself to report that
        // it is done.
        jobs.swap(jobs_);
      }
      for (auto& j : jobs) j();
      if (x11::display_dead(d)) break;
      // Xlib may already have read events into its own queue, and those do not make the socket
      // readable, so polling now could leave them waiting for up to a second.
      if (XPending(d) > 0) continue;
      pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_, POLLIN, 0}};
      // A job queued after the swap has already raised the eventfd, so this returns at once for
      // it.
      poll(p, 2, 1000);
      if (p[1].revents & POLLIN) {
        std::uint64_t n;
        [[maybe_unused]] auto r = read(wake_, &n, sizeof n);
      }
    }
    // Whoever still waits gets nothing back.
    std::lock_guard lock(mutex_);
    finished_ = true;
    jobs_.clear();
    cv_.notify_all();
  }

  // Handles every pending event.
  void pump() {
    Display* d = d_.get();
    while (!x11::display_dead(d) && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      handle(e);
    }
  }

  void handle(XEvent& e) {
    Display* d = d_.get();
    if (e.type == fixes_event_ + XFixesSelectionNotify) {
      auto* n = reinterpret_cast<XFixesSelectionNotifyEvent*>(&e);
      if (n->selection != clipboard_) return;
      // Our own takes were counted when made; a stale notice of someone else's take that we
      // have since replaced is no change either.
      if (n->owner == win_ || XGetSelectionOwner(d, clipboard_) == win_) return;
      owned_ = false;
      // Counted here and not at SelectionClear, so that one loss does not count twice.
      seq_.fetch_add(1);
    } else if (e.type == SelectionRequest) {
      serve(e.xselectionrequest);
    } else if (e.type == SelectionClear) {
      if (e.xselectionclear.selection == clipboard_) owned_ = false;
    }
  }

  void serve(const XSelectionRequestEvent& r) {
    Display* d = d_.get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    // None in the reply means refusal; it stays so unless a branch below stores the data.
    reply.property = None;
    // Older clients leave the property out; the convention is then to use the target's name as the
    // property.
    Atom prop = r.property != None ? r.property : r.target;
    // The limit comes in units of 4 bytes, and 100 bytes are kept back for the request's own
    // fields: 65535 units give 262040 bytes. A text that does not fit is refused, not sent in
    // pieces.
    long max_bytes = XExtendedMaxRequestSize(d) > 0 ? XExtendedMaxRequestSize(d) * 4 - 100
                                                    : XMaxRequestSize(d) * 4 - 100;
    if (owned_ && r.selection == clipboard_) {
      if (r.target == targets_) {
        Atom list[] = {targets_, utf8_, text_, XA_STRING, timestamp_};
        XChangeProperty(d, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 5);
        reply.property = prop;
      } else if (r.target == timestamp_) {
        // Xlib takes items of format 32 as longs, even where a long has 64 bits, so the time goes
        // into one first.
        long t = static_cast<long>(owned_at_);
        XChangeProperty(d, r.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
        reply.property = prop;
      } else if ((r.target == utf8_ || r.target == text_) &&
                 static_cast<long>(owned_text_.size()) < max_bytes) {
        XChangeProperty(d, r.requestor, prop, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(owned_text_.data()),
                        static_cast<int>(owned_text_.size()));
        reply.property = prop;
      } else if (r.target == XA_STRING && static_cast<long>(owned_text_.size()) < max_bytes) {
        std::string latin1;
        // Units beyond Latin-1 become a question mark, so a euro sign (0x20AC) is sent as a single
        // one.
        for (char16_t u : utf8_to_utf16(owned_text_))
          latin1.push_back(u < 0x100 ? static_cast<char>(u) : '?');
        XChangeProperty(d, r.requestor, prop, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(latin1.data()),
                        static_cast<int>(latin1.size()));
        reply.property = prop;
      }
    }
    XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }

  // A server time stamp, from a property change of our own window.
  Time server_time() {
    Display* d = d_.get();
    unsigned char zero = 0;
    // Appending zero bytes changes no data but still makes the server send a PropertyNotify, which
    // carries its time.
    XChangeProperty(d, win_, prop_, XA_STRING, 8, PropModeAppend, &zero, 0);
    XEvent e;
    auto end = Clock::now() + kConvertLimit;
    while (Clock::now() < end && !x11::display_dead(d)) {
      if (XCheckTypedWindowEvent(d, win_, PropertyNotify, &e)) {
        if (e.xproperty.atom == prop_) return e.xproperty.time;
        continue;
      }
      wait_for_events(end);
    }
    return CurrentTime;
  }

  void wait_for_events(Clock::time_point end) {
    Display* d = d_.get();
    if (XPending(d) > 0) return;
    // Rounded up, since 0.3 ms cut to 0 would make the caller spin. A deadline already past must
    // give 0, because a negative timeout makes poll wait without end.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
  }

  bool take_selection(std::string text) {
    Display* d = d_.get();
    if (x11::display_dead(d)) return false;
    Time t = server_time();
    // The server ignores a claim older than the current owner's, so asking for the owner
    // afterwards shows whether this one took effect. The text is replaced only then: a failed take
    // leaves owned_text_ as it was.
    XSetSelectionOwner(d, clipboard_, win_, t);
    if (XGetSelectionOwner(d, clipboard_) != win_) return false;
    owned_text_ = std::move(text);
    owned_at_ = t;
    owned_ = true;
    seq_.fetch_add(1);
    return true;
  }

  // Waits for an event of our window of that type (handling the others meanwhile).
  bool wait_event(int type, XEvent& out, Clock::time_point end) {
    Display* d = d_.get();
    while (!x11::display_dead(d)) {
      // Looked for before the clock is checked, so an event that has arrived counts even at the
      // deadline. Apart from this type, only requests are taken out here; the rest stays queued
      // for pump().
      if (XCheckTypedWindowEvent(d, win_, type, &out)) return true;
      if (Clock::now() >= end) return false;
      // Serve others while waiting, so that a conversion from ourselves cannot dead-lock.
      XEvent e;
      while (XCheckTypedEvent(d, SelectionRequest, &e)) handle(e);
      wait_for_events(std::min(end, Clock::now() + std::chrono::milliseconds(20)));
    }
    return false;
  }

  // The selection converted to the target; none when refused or when the owner did not answer
  // in time (then `silent` is set).
  std::optional<std::string> convert(Atom target, bool& silent) {
    Display* d = d_.get();
    // Clears what an earlier conversion may have left, so that it is not taken for this answer.
    XDeleteProperty(d, win_, prop_);
    XConvertSelection(d, clipboard_, target, prop_, win_, CurrentTime);
    XFlush(d);
    auto end = Clock::now() + kConvertLimit;
    XEvent e;
    if (!wait_event(SelectionNotify, e, end)) {
      silent = true;
      return std::nullopt;
    }
    if (e.xselection.property == None) return std::nullopt;
    // The owner's setting of the property was announced before its answer; that notice is not
    // a piece of a transfer in pieces.
    XEvent stale;
    while (XCheckTypedWindowEvent(d, win_, PropertyNotify, &stale)) {
    }
    Atom type = None;
    std::string data;
    // Deleting the property on reading is what tells the owner of a transfer in pieces to send the
    // first one, so the stale notices have to be drained before this.
    if (!read_property(type, data, true)) return std::nullopt;
    if (type == incr_) {
      // Sent in pieces: each new value of the property is the next piece, an empty one ends.
      data.clear();
      for (;;) {
        XEvent p;
        if (!wait_event(PropertyNotify, p, end)) return std::nullopt;
        // Our own deletions raise notices as well; only a new value is a piece.
        if (p.xproperty.atom != prop_ || p.xproperty.state != PropertyNewValue) continue;
        std::string piece;
        // Overwrites `type`, which turns from INCR into the type of the text, as the tests after
        // the loop need.
        if (!read_property(type, piece, true)) return std::nullopt;
        if (piece.empty()) break;
        data += piece;
        // The limit is per piece: a long transfer may take longer than kConvertLimit as long as it
        // keeps moving.
        end = Clock::now() + kConvertLimit;
      }
    }
    if (type == XA_STRING) return latin1_to_utf8(data);
    if (type == utf8_ || type == text_) return data;
    return std::nullopt;
  }

  bool read_property(Atom& type, std::string& data, bool remove) {
    Display* d = d_.get();
    long offset = 0;
    for (;;) {
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* bytes = nullptr;
      if (XGetWindowProperty(d, win_, prop_, offset, 1 << 20, False, AnyPropertyType, &type,
                             &format, &n, &after, &bytes) != Success) {
        return false;
      }
      if (bytes != nullptr) {
        if (format == 8) data.append(reinterpret_cast<char*>(bytes), n);
        XFree(bytes);
      }
      // The offset counts units of 4 bytes: a full read of text, 1 << 20 units or 4194304 bytes,
      // moves it by 1048576.
      offset += static_cast<long>(n * (format == 8 ? 1 : 4) / 4);
      if (after == 0) break;
    }
    if (remove) XDeleteProperty(d, win_, prop_);
    XFlush(d);
    return true;
  }

  std::optional<std::string> read_selection() {
    Display* d = d_.get();
    if (x11::display_dead(d)) return std::nullopt;
    Window owner = XGetSelectionOwner(d, clipboard_);
    if (owner == None) return std::nullopt;
    // Our own text is returned directly, without a conversion through the server.
    if (owner == win_ && owned_) return owned_text_;
    bool silent = false;
    if (auto t = convert(utf8_, silent)) return t;
    // An owner that did not answer the first time is not asked again, which spares the caller a
    // second full wait.
    if (silent) return std::nullopt;
    return convert(XA_STRING, silent);
  }

  x11::DisplayPtr d_;
  int wake_;
  Window win_ = None;
  Atom clipboard_, utf8_, targets_, text_, incr_, prop_, timestamp_;
  int fixes_event_ = 0;
  std::atomic<std::uint32_t> seq_{1};
  std::atomic<bool> stop_{false};
  bool owned_ = false;
  Time owned_at_ = CurrentTime;
  std::string owned_text_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<ClipboardSystem>, std::string> x11_clipboard_system() {
  auto d = x11::open_display();
  if (!d) return std::unexpected(d.error());
  int ev = 0, er = 0;
  if (!XFixesQueryExtension(d->get(), &ev, &er)) {
    return std::unexpected("la pantalla X no tiene la extensión XFIXES");
  }
  int major = 5, minor = 0;
  // XFixes wants the version agreed before its other requests, so this comes before the
  // constructor selects events.
  XFixesQueryVersion(d->get(), &major, &minor);
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return std::unexpected("no se puede crear el aviso del portapapeles");
  // The clipboard takes over the connection and the eventfd; its destructor closes the latter.
  return std::make_unique<X11Clipboard>(std::move(*d), wake);
}

}  // namespace tarvix::os
