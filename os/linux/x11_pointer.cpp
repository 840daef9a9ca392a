// The X pointer: XFixes tells the cursor's serial (its identity) and gives its picture as
// premultiplied ARGB, which drawn over a plain background is colour + fill × (1 − alpha).
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "os/linux/x11_display.hpp"
#include "os/pointer.hpp"

namespace tarvix::os {
namespace {

class X11Pointer final : public PointerSystem {
 public:
  explicit X11Pointer(x11::DisplayPtr d) : d_(std::move(d)) {
    int er = 0;
    XFixesQueryExtension(d_.get(), &event_base_, &er);
    XFixesSelectCursorInput(d_.get(), DefaultRootWindow(d_.get()), XFixesDisplayCursorNotifyMask);
    refresh_image();
  }
  ~X11Pointer() override { free_image(); }

  std::optional<CursorInfo> get_cursor_info() override {
    Display* d = d_.get();
    if (x11::display_dead(d)) return std::nullopt;
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == event_base_ + XFixesCursorNotify) {
        serial_ = reinterpret_cast<XFixesCursorNotifyEvent*>(&e)->cursor_serial;
      }
    }
    Window root_ret, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) {
      return std::nullopt;
    }
    if (x11::display_dead(d)) return std::nullopt;
    // X does not tell other clients whether the pointer is hidden, so it counts as showing.
    // Serial numbers start at 1, so 0 stays free for "no cursor".
    return CursorInfo{rx, ry, true, serial_};
  }

  std::optional<IconInfo> get_icon_info(CursorHandle cursor) override {
    if (!image_for(cursor)) return std::nullopt;
    IconInfo info;
    info.hot_x = image_->xhot;
    info.hot_y = image_->yhot;
    info.has_color = true;
    info.bitmap = std::pair<std::int32_t, std::int32_t>(image_->width, image_->height);
    return info;
  }

  std::optional<std::vector<std::uint8_t>> render_cursor(CursorHandle cursor, std::uint32_t width,
                                                         std::uint32_t height,
                                                         std::uint8_t fill) override {
    if (!image_for(cursor)) return std::nullopt;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4, fill);
    std::uint32_t w = std::min<std::uint32_t>(width, image_->width);
    std::uint32_t h = std::min<std::uint32_t>(height, image_->height);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        auto argb = static_cast<std::uint32_t>(image_->pixels[y * image_->width + x]);
        std::uint32_t a = argb >> 24;
        std::uint8_t* p = &out[(static_cast<std::size_t>(y) * width + x) * 4];
        for (int c = 0; c < 3; ++c) {
          std::uint32_t colour = (argb >> (8 * c)) & 0xff;  // blue, green, red
          std::uint32_t v = colour + (fill * (255 - a) + 127) / 255;
          p[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255));
        }
      }
    }
    return out;
  }

 private:
  void free_image() {
    if (image_ != nullptr) XFree(image_);
    image_ = nullptr;
  }

  void refresh_image() {
    free_image();
    if (x11::display_dead(d_.get())) return;
    image_ = XFixesGetCursorImage(d_.get());
    if (image_ != nullptr) serial_ = image_->cursor_serial;
  }

  // The picture of that cursor; read again when the one held is of another cursor.
  bool image_for(CursorHandle cursor) {
    if (image_ == nullptr || image_->cursor_serial != cursor) refresh_image();
    return image_ != nullptr && image_->cursor_serial == cursor;
  }

  x11::DisplayPtr d_;
  int event_base_ = 0;
  CursorHandle serial_ = 0;
  XFixesCursorImage* image_ = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<PointerSystem>, std::string> x11_pointer_system() {
  auto d = x11::open_display();
  if (!d) return std::unexpected(d.error());
  int ev = 0, er = 0;
  if (!XFixesQueryExtension(d->get(), &ev, &er)) {
    return std::unexpected("la pantalla X no tiene la extensión XFIXES");
  }
  int major = 4, minor = 0;
  XFixesQueryVersion(d->get(), &major, &minor);
  return std::make_unique<X11Pointer>(std::move(*d));
}

}  // namespace tarvix::os
