// Session windows without the main window, for the GUI tests: one window connected to a
// computer as the main window opens it, or a window over an invented session in a given phase
// that prints every event it would hand to its viewer session.
//   tarvix_sessionwin --conectar ID --servidor URL --testigo FILE --datos DIR [window options]
//   tarvix_sessionwin --maqueta-sesion conectado|reconectando|terminado [--tema T] [--foto-ventana F]
// The first prints "aviso: conectado «NAME»" when the window is first inside, and remembers the
// computer in DIR as the main window does; both print "aviso: ventana cerrada" and end when
// their window closes.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/enrolment.hpp"
#include "core/input_log.hpp"
#include "desktop/console_viewer.hpp"
#include "desktop/entry.hpp"
#include "desktop/gui/context.hpp"
#include "desktop/options.hpp"
#include "desktop/store.hpp"
#include "desktop/ui/brand.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/session/session_window.hpp"

namespace {

using namespace tarvix;
using namespace tarvix::desktop;
namespace gui = tarvix::desktop::gui;
namespace cv = tarvix::core::viewer;

// The newline is joined to the text before one fputs, so lines from the window's thread and from a
// reader thread don't mix half-way, and the flush lets a test reading through a pipe see each line
// as soon as it is said.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Tries the alternatives of the event one by one and gives the line a test looks for: a Sound
// event with on set becomes "sonido: sí". An alternative without a branch here comes out as "otro"
// instead of being dropped, so the test still sees that something was sent.
std::string event_text(const cv::ViewerEvent& event) {
  using namespace cv::viewer_event;
  if (const auto* send = std::get_if<Send>(&event)) return "envia: " + proto::debug_text(send->message);
  if (const auto* file = std::get_if<File>(&event)) {
    // The file command is a variant inside the variant. The branches are if constexpr because each
    // command has different members, and a plain if would not compile for the others. A command
    // that is none of the four falls through to the last return.
    return std::visit(
        [](const auto& c) -> std::string {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, cv::file_command::List>)
            return fmt::format("archivos: lista «{}» {}", c.path, c.remote ? "remota" : "local");
          if constexpr (std::is_same_v<C, cv::file_command::Offer>)
            return fmt::format("archivos: ofrece «{}»", c.path.string());
          if constexpr (std::is_same_v<C, cv::file_command::Get>)
            return fmt::format("archivos: trae «{}» {}", c.path, c.size);
          if constexpr (std::is_same_v<C, cv::file_command::Cancel>)
            return fmt::format("archivos: cancela {}", c.id);
          return "archivos: quita los terminados";
        },
        file->command);
  }
  if (const auto* rec = std::get_if<Record>(&event))
    return fmt::format("graba: {}", rec->path ? rec->path->string() : "nada");
  if (const auto* sound = std::get_if<Sound>(&event)) return fmt::format("sonido: {}", sound->on ? "sí" : "no");
  if (std::holds_alternative<Leave>(event)) return "sale";
  return "otro";
}

// Every folder of the invented computers holds the same: a folder, three files and more than
// fit; their starting points are "Documentos" and the root.
core::files::FolderListing invented_listing(std::uint32_t request, const std::string& path) {
  core::files::FolderListing l;
  l.request = request;
  l.path = path;
  // An empty path asks for the starting points; they have no folder above them, so parent is left
  // as it was made.
  if (path.empty()) {
    l.entries = {{"Documentos", "/datos/Documentos", true, 0}, {"/", "/", true, 0}};
    return l;
  }
  // The parent comes from the text of the path alone, with no look at the disk:
  // "/datos/Documentos" gives "/datos".
  l.parent = std::filesystem::path(path).parent_path().string();
  l.entries = {{"Fotos", path + "/Fotos", true, 0},
               {"acta.pdf", path + "/acta.pdf", false, 999},
               {"informe.odt", path + "/informe.odt", false, 9999},
               {"video.mp4", path + "/video.mp4", false, 1500000000}};
  l.more = true;
  return l;
}

// An invented session: its state as a host would have filled it, and a thread that prints
// every event the window hands to it.
struct InventedSession {
  // Read by fill() at launch, so it has to be set before the window is opened. A text other than
  // the three known ones leaves the state in its default phase.
  std::string phase;
  // Destroying these asks each thread to stop and joins it, which ends the readers without further
  // code.
  std::vector<std::jthread> readers;

  // Splits the channel: the sender goes to the window inside the handle and the receiver to the
  // new thread. The state is filled before that thread starts and before the window has the
  // handle, so filling it needs no lock.
  cv::ViewerHandle launch(cv::Repaint repaint) {
    auto [sender, receiver] = core::make_channel<cv::ViewerEvent>();
    cv::ViewerHandle handle{sender, std::make_shared<cv::SharedViewerState>()};
    fill(handle.state->state);
    // The thread holds its own share of the state, so a listing can still be written after the
    // window has let go of its handle.
    readers.emplace_back([r = std::move(receiver), state = handle.state,
                          repaint = std::move(repaint)](std::stop_token stop) mutable {
      std::uint32_t request = 0;
      while (!stop.stop_requested()) {
        // The wait is cut at 100 ms so that a stop request is noticed even when no events come;
        // waiting without a limit would hang the join on exit.
        auto e = r.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        if (!e) continue;
        say(event_text(*e));
        if (const auto* file = std::get_if<cv::viewer_event::File>(&*e))
          if (const auto* list = std::get_if<cv::file_command::List>(&file->command)) {
            // Window and reader share the state, so the listing is replaced under its mutex. The
            // request number goes up with each answer, 1 for the first, whether the list is local
            // or remote. The repaint is asked for after the write, with the lock still held.
            std::lock_guard lock(state->mutex);
            (list->remote ? state->state.remote_listing : state->state.local_listing) =
                invented_listing(++request, list->path);
            repaint();
          }
      }
    });
    // Said before the handle is returned, so "lanza" comes ahead of every event the window sends.
    say("lanza");
    return handle;
  }

  void fill(cv::ViewerState& s) const {
    s.device_name = "Recepción";
    s.device_key = "clave-inventada";
    s.host_installed = true;
    s.host_files = true;
    s.host_sound_available = true;
    // The second monitor starts at x = 800, where the first, 800 wide, ends. The first has the
    // same size as the host status and the picture below; change them together.
    s.monitors = {{"DP-1", 0, 0, 800, 600, true, 0}, {"HDMI-1", 800, 0, 1280, 1024, false, 0}};
    s.participants = {{1, "Ana Ruiz", "Soporte Norte", 0, true, false, false},
                      {2, "Luis Prieto", "Soporte Norte", 0, false, false, false}};
    s.path_kind = "directa_local";
    s.stats.rtt_ms = 12;
    s.stats.fps = 30;
    s.stats.video_kbps = 2400;
    proto::HostStatus status;
    status.width = status.sent_width = 800;
    status.height = status.sent_height = 600;
    s.host_status = status;
    cv::ViewerPicture picture;
    picture.width = 800;
    picture.height = 600;
    // Four bytes a pixel, rows with no padding: 1,920,000 bytes. Pixel (1, 1) starts at (800 + 1)
    // * 4 = 3204.
    picture.rgba.resize(800 * 600 * 4);
    for (std::uint32_t y = 0; y < 600; ++y)
      for (std::uint32_t x = 0; x < 800; ++x) {
        std::uint8_t* px = &picture.rgba[(y * 800 + x) * 4];
        // Bands 40 rows high: rows 0 to 39 get green 120, rows 40 to 79 get 90, and so on.
        bool band = (y / 40) % 2 == 0;
        // Red grows from 40 at the left edge to 219 at x = 799, and blue falls from 200 to 51 at y
        // = 599. Both stay within a byte, and the unsigned subtraction never goes below zero.
        px[0] = static_cast<std::uint8_t>(40 + x * 180 / 800);
        px[1] = static_cast<std::uint8_t>(band ? 120 : 90);
        px[2] = static_cast<std::uint8_t>(200 - y * 150 / 600);
        px[3] = 255;
      }
    s.picture = std::move(picture);
    core::PointerShape arrow = core::invented_pointer_shape();
    auto shape = std::make_shared<cv::ViewerPointerShape>();
    shape->rgba = arrow.rgba;
    shape->width = arrow.width;
    shape->height = arrow.height;
    s.pointer_shape = shape;
    s.pointer_shape_serial = 1;
    s.pointer = cv::ViewerPointer{"", 0.7f, 0.3f, proto::PointerBy::Local};
    if (phase == "conectado") s.phase = cv::phase::Inside{};
    if (phase == "reconectando") s.phase = cv::phase::Reconnecting{};
    if (phase == "terminado") s.phase = cv::phase::Ended{"lost", "se ha perdido la conexión"};
  }
};

// Holds the one session window under a root that stays hidden. The constructor opens it, logic()
// passes on its notices and closes the root once no session is left, ui() draws it in its own
// viewport, and on_exit() ends its connection.
class Windows : public gui::App {
 public:
  Windows(gui::Context& context, Options options, std::filesystem::path data,
          std::optional<std::string> invented)
      : options_(std::move(options)), data_(std::move(data)) {
    ui::setup_fonts(context);
    // Without a look among the options the context keeps its own theme preference.
    if (options_.look)
      context.set_theme_preference(*options_.look == Look::Dark ? gui::ThemePreference::Dark
                                                                : gui::ThemePreference::Light);
    texts_ = ui::text_table(options_.language == Language::English ? ui::Language::English
                                                                   : ui::Language::Spanish);
    // An icon that can't be decoded leaves icon_ null, and the window is opened with that.
    if (auto icon = ui::decode_brand_png(ui::app_icon_png()))
      icon_ = std::make_shared<gui::Picture>(std::move(*icon));
    store_ = load_store(data_);
    known_ = core::read_known_devices(data_);
    cv::ViewerConfig config;
    ui::SessionLauncher launcher;
    // One number serves the target, the search for a known name and, for a real connection, the
    // viewer's setup. The fixed one stands in when no computer was given.
    std::uint32_t number = options_.connect_to.value_or(123456789);
    if (invented) {
      invented_.phase = *invented;
      // The launcher keeps this, so the object must outlive its use. It ignores the config, since
      // the invented session connects to nothing.
      launcher = [this](cv::ViewerConfig, cv::Repaint repaint) { return invented_.launch(std::move(repaint)); };
      config.target = number;
    } else {
      auto setup = console_viewer_setup(options_, number, data_);
      if (!setup) {
        say("tarvix: " + setup.error());
        // Nothing has been opened yet, so sessions_ stays empty and logic() would ask for the same
        // close.
        context.send_command(context.root_viewport(), gui::ViewportCommand::close());
        return;
      }
      config = setup->config;
    }
    std::string known_name;
    // The first entry with this number wins; for a computer not seen before the name stays empty.
    for (const Known& k : store_.known)
      if (k.id == number) {
        known_name = k.name;
        break;
      }
    ui::SessionHandle session = ui::open_session_window(context, config, known_name, icon_, data_,
                                                        texts_, launcher);
    session->window.open_files_on_entry = options_.open_files;
    session->window.record_on_entry = options_.record;
    session->window.sound_on_entry = options_.sound;
    if (options_.window_photo) {
      auto photo = std::make_shared<ui::PhotoRequest>();
      photo->path = *options_.window_photo;
      // A negative delay counts as none, and fractions of a second are kept to the millisecond:
      // 1.5 gives 1500 ms.
      photo->deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int>(std::max(options_.photo_delay_secs, 0.0f) * 1000));
      photo->target = options_.open_files ? ui::PhotoTarget::Files : ui::PhotoTarget::Session;
      session->window.window_photo = photo;
    }
    sessions_.push_back(std::move(session));
  }

  void logic(gui::Context& context) override {
    // Closed windows are told before the pass below, the one step here that can take a session out
    // of the list; afterwards there would be nothing left to ask. Each lock is released before the
    // pass starts.
    for (const ui::SessionHandle& s : sessions_) {
      std::lock_guard lock(s->mutex);
      if (s->window.closed) say("aviso: ventana cerrada");
    }
    ui::session_list_pass(sessions_, context, [&](std::uint32_t number, const ui::SessionNotice& n) {
      if (const auto* c = std::get_if<ui::session_notice_kind::Connected>(&n)) {
        (void)core::remember_device_key(known_, number, c->key);
        (void)remember_computer(store_, number, c->name, unix_now_secs());
        say(fmt::format("aviso: conectado «{}»", c->name));
      } else if (std::holds_alternative<ui::session_notice_kind::Unauthorized>(n)) {
        say("aviso: sin autorización");
      }
    });
    if (sessions_.empty()) context.send_command(context.root_viewport(), gui::ViewportCommand::close());
  }

  void ui(gui::Context& context, gui::Ui&) override {
    for (const ui::SessionHandle& s : sessions_) ui::show_session_viewport(s, context, texts_);
  }

  void on_exit(gui::Context&) override {
    // Every session is told to disconnect before the first wait, so they wind down together. The
    // waits, up to 5 s each, are made without holding the mutex.
    for (const ui::SessionHandle& s : sessions_) {
      std::lock_guard lock(s->mutex);
      ui::disconnect_session(s->window);
    }
    for (const ui::SessionHandle& s : sessions_)
      (void)cv::wait_session_thread(s->window.viewer, std::chrono::seconds(5));
  }

 private:
  Options options_;
  std::filesystem::path data_;
  ui::TextTable texts_{ui::Language::Spanish};
  std::shared_ptr<const gui::Picture> icon_;
  Store store_;
  core::KnownDevices known_;
  // Declared before sessions_ and so destroyed after it: the windows go first, then the readers
  // are joined.
  InventedSession invented_;
  std::vector<ui::SessionHandle> sessions_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> invented;
  // Takes the option and its value out, because parse_options gets what remains: "--maqueta-sesion
  // terminado --tema T" leaves "--tema T". Given last, without a value, the option is not matched
  // and stays in the list.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--maqueta-sesion") {
      invented = args[i + 1];
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  auto options = parse_options(args);
  if (!options) {
    std::fprintf(stderr, "tarvix: %s\n", options.error().c_str());
    return 1;
  }
  std::filesystem::path data = chosen_data_folder(*options);
  gui::RootViewport root;
  root.title = "Tarvix";
  root.app_id = "tarvix";
  root.inner_size = {200, 100};
  // The root is never shown; it keeps the program running while the session has a viewport of its
  // own.
  root.visible = false;
  auto ran = gui::run_native("Tarvix", root, [&](gui::Context& context) {
    return std::make_unique<Windows>(context, *options, data, invented);
  });
  if (!ran) {
    std::fprintf(stderr, "tarvix: %s\n", ran.error().message.c_str());
    return 1;
  }
  return 0;
}
