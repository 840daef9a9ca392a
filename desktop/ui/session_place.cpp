/*
 * Carries a remote session from its opening to the moment the user leaves it. Opening turns the
 * caller's options into a viewer configuration and starts the viewer; from then on the tick moves
 * news from the viewer's state into the report and the notices, while the drawing shows the
 * current phase in a small window. Both read that shared state under its own mutex. Once the
 * session is closed, open is false and both return at once.
 */
#include "desktop/ui/session_place.hpp"

#include <fmt/format.h>

#include "desktop/console_viewer.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/main_window.hpp"
#include "desktop/ui/widgets.hpp"
#include "proto/invitation.hpp"

namespace tarvix::desktop::ui {
namespace {

namespace phase = core::viewer::phase;

// The line a phase shows while the session is not yet (or no longer) inside.
std::string phase_text(const core::viewer::ViewerPhase& p, TextTable t) {
  // Each test is resolved at compile time, so only the waiting phase needs a waiting member and
  // only the ended one a message. The ended phase brings its own text; a phase not listed gives an
  // empty line.
  return std::visit(
      [&](const auto& ph) -> std::string {
        using P = std::decay_t<decltype(ph)>;
        if constexpr (std::is_same_v<P, phase::Server>) return std::string(t[177]);
        if constexpr (std::is_same_v<P, phase::Waiting>) {
          if (ph.waiting == proto::Waiting::Unknown) return std::string(t[178]);
          return std::string(t[179]);
        }
        if constexpr (std::is_same_v<P, phase::Searching>) return std::string(t[181]);
        if constexpr (std::is_same_v<P, phase::Inside>) return std::string(t[172]);
        if constexpr (std::is_same_v<P, phase::Reconnecting>) return std::string(t[182]);
        if constexpr (std::is_same_v<P, phase::HostRestarting>) return std::string(t[188]);
        if constexpr (std::is_same_v<P, phase::Ended>) return ph.message;
        return {};
      },
      p);
}

// The order matters: the key-ups travel through the viewer's handle, so they must be sent before
// the session is left. The caller holds w.mutex.
void close_session(SessionPlace& w, std::string_view end_text) {
  append_session_report(w.report, end_text);
  release_held_keys_of_place(w);
  end_keyboard_grab(w.number);
  core::viewer::leave_session(w.handle);
  w.open = false;
}

}  // namespace

SharedSessionPlace open_session_place(SessionOpen open, const gui::RepaintHandle& repaint) {
  auto w = std::make_shared<SessionPlace>();
  w->number = open.number;
  w->report = new_session_report(open.data_folder, open.number);
  core::viewer::ViewerConfig c;
  c.server = open.server_url;
  c.token = open.token;
  c.known_key = open.known_key;
  c.files_folder = open.files_folder;
  c.device_id = open.own_number;
  c.target = open.number;
  // The option says whether direct paths are allowed and the configuration whether they are
  // forbidden, hence the negation.
  c.no_direct = !open.direct_paths;
  c.relays = relay_policy_of(open.relay);
  c.play_sound = open.sound;
  // Moved only here, after the last read of open; any new field for the configuration has to be
  // copied above this line.
  w->opened = std::move(open);
  // The callback takes its own copy of the repaint handle, because the reference passed in may not
  // outlive this call.
  w->handle =
      core::viewer::start_viewer_session(std::move(c), [repaint] { repaint.request_repaint(); });
  return w;
}

void session_place_tick(SessionPlace& w) {
  if (!w.open) return;
  std::lock_guard lock(w.handle.state->mutex);
  const core::viewer::ViewerState& s = w.handle.state->state;
  session_stats_tick(w.report, s);
  // Being inside is not enough: the notice carries the host's key, so it waits until the key is
  // there. The flag makes it go out once, although the condition holds on every later tick.
  if (!w.connected_noticed && std::holds_alternative<phase::Inside>(s.phase) &&
      !s.device_key.empty()) {
    w.connected_noticed = true;
    w.notices.push_back({PlaceNotice::Kind::Connected, s.device_key, s.device_name});
  }
  if (const auto* ended = std::get_if<phase::Ended>(&s.phase)) {
    // Only the reason "unauthorized" counts as a refusal; other endings give no notice. The flag
    // keeps it to one per session.
    if (!w.refusal_noticed && ended->reason == "unauthorized") {
      w.refusal_noticed = true;
      w.notices.push_back({PlaceNotice::Kind::SessionRefused, {}, {}});
    }
    append_session_report(w.report, fmt::format("{} ({})", ended->message, ended->reason));
  }
}

void show_session_place(SessionPlace& w, gui::Context& context, TextTable texts,
                           std::shared_ptr<const gui::Picture> icon) {
  if (!w.open) return;
  // The phase is copied under the lock and drawn without it, so the viewer is not held up during
  // layout and the whole frame shows one phase.
  core::viewer::ViewerPhase phase;
  {
    std::lock_guard lock(w.handle.state->mutex);
    phase = w.handle.state->state.phase;
  }
  // The title stays the same for the whole session, so that the window can be found by it.
  std::string title = w.opened.stored_name && !w.opened.stored_name->empty()
                          ? *w.opened.stored_name
                          : proto::format_device_id(w.number);
  gui::ViewportSetup setup;
  setup.title = secondary_title(title);
  setup.app_id = "tarvix";
  setup.icon = std::move(icon);
  setup.inner_size = {560, 340};
  gui::Id id = session_viewport_id(w.number);
  // Both ways out, the button and the window's own close request, only set this flag. The session
  // is closed after the viewport has been drawn, not from inside its drawing.
  bool leave = false;
  context.show_viewport(id, setup, [&](gui::Ui& ui) {
    const Palette& p = palette_for(ui.dark());
    gui::Frame frame;
    frame.inner = gui::Margins::same(32);
    frame.fill = p.bg;
    panel_content(ui, frame, [&](gui::Ui& inner) {
      inner.set_spacing_y(10);
      inner.label(styled_text(proto::format_device_id(w.number), 20, Weight::Bold, p.text));
      bool ended = std::holds_alternative<phase::Ended>(phase);
      inner.label(styled_text_owned(phase_text(phase, texts), 14, Weight::Regular,
                                    ended ? p.danger : p.text_muted),
                  true);
      // Every phase but the ended one shows a spinner and no button, so until then the way to
      // leave is to close the window.
      if (!ended) {
        inner.spinner(20, p.focus);
        return;
      }
      ButtonSetup close;
      close.text = std::string(texts[210]);
      close.height = 36;
      close.width = 150;
      close.kind = ButtonKind::Outline;
      if (icon_text_button(inner, close).clicked) leave = true;
    });
  });
  if (context.close_requested(id)) leave = true;
  if (leave) {
    std::lock_guard lock(w.mutex);
    close_session(w, "el técnico desconecta");
  }
}

void release_held_keys_of_place(SessionPlace& w) {
  for (std::uint16_t vk : w.held_keys)
    core::viewer::send_to_host(w.handle, proto::ToHost{proto::to_host::Key{vk, false}});
  // Emptied after sending, so a second call, such as the one on closing, sends nothing again.
  w.held_keys.clear();
}

}  // namespace tarvix::desktop::ui
