/*
 * Runs the desktop program's main window: it opens the native window, holds the application state
 * and draws the screen with its secondary windows. News from the host, the tray, background jobs
 * and incoming links waits in queues; logic() drains them and changes the state, while ui() draws
 * from that state and sends the user's decisions back as host commands. Construction has two
 * steps: state that needs no window first, then, inside the runner, fonts, hosting, the link
 * listener and the stored session. A mock-up leaves that second step early and shows sample data
 * instead. Each open session carries a mutex, which this code holds to read its number, set its
 * entry options or disconnect it.
 */
#include "desktop/ui/main_window.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "core/net/api.hpp"
#include "core/data/device_key.hpp"
#include "core/log.hpp"
#include "desktop/console_host.hpp"
#include "desktop/console_viewer.hpp"
#include "desktop/script_png.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/home.hpp"
#include "desktop/ui/technician.hpp"
#include "desktop/ui/updates_block.hpp"
#include "desktop/ui/widgets.hpp"
#include "desktop/url_scheme.hpp"
#include "desktop/windows_helpers.hpp"
#include "proto/exhaustive.hpp"
#include "proto/invitation.hpp"
#include "proto/release.hpp"
#include "proto/text.hpp"

namespace tarvix::desktop::ui {

// The id comes from a fixed name, so a command sent from elsewhere, such as the focus command in
// open_sign_in(), reaches the same window that is being shown. The name is therefore part of the
// contract between those places.
gui::Id sign_in_viewport_id() {
  return gui::id_of_name("ventana-entrar");
}
gui::Id request_viewport_id() {
  return gui::id_of_name("peticion");
}
gui::Id technicians_viewport_id() {
  return gui::id_of_name("tecnicos");
}

std::string secondary_title(std::string_view text) {
  return fmt::format("Tarvix · {}", text);
}

namespace {

// Common base of the three secondary dialogs. Callers change single fields afterwards, so a new
// default here reaches all of them unless they override it.
gui::ViewportSetup fixed_dialog(std::string_view text, std::shared_ptr<const gui::Picture> icon,
                               gui::Vec2 size) {
  gui::ViewportSetup setup;
  setup.title = secondary_title(text);
  setup.app_id = "tarvix";
  setup.icon = std::move(icon);
  setup.inner_size = size;
  setup.resizable = false;
  setup.minimize_button = false;
  setup.maximize_button = false;
  return setup;
}

}  // namespace

// The height depends on the step: 720 for the authenticator step, 560 for the others. The width
// stays at 440, so moving between steps only changes the height.
gui::ViewportSetup sign_in_viewport(std::string_view text, std::shared_ptr<const gui::Picture> icon,
                                   bool authenticator_step) {
  return fixed_dialog(text, std::move(icon), {440, authenticator_step ? 720.0f : 560.0f});
}

// Centred when the monitor size is known: on 1920 x 1080 the corner is at (1920 - 480) / 2 = 720
// and (1080 - 400) / 2 = 340. Without a size no position is set. The size given to fixed_dialog
// and the numbers in the position must change together.
gui::ViewportSetup request_viewport(std::string_view text, std::shared_ptr<const gui::Picture> icon,
                                   std::optional<gui::Vec2> monitor) {
  gui::ViewportSetup setup = fixed_dialog(text, std::move(icon), {480, 400});
  setup.always_on_top = true;
  if (monitor) setup.position = gui::Vec2{(monitor->x - 480) / 2, (monitor->y - 400) / 2};
  return setup;
}

// Height grows with the content: 154 fixed, 56 per technician up to five, 32 per badge. Two
// technicians and one badge give 32 + 112 + 154 = 298, and on 1920 x 1080 the corner lands at 1920
// - 340 - 24 = 1556 and 1080 - 298 - 110 = 672. Only the technicians are capped here; the caller
// must count badges for the same first five. It opens inactive, so it does not take the focus from
// what the user is doing.
gui::ViewportSetup technicians_viewport(std::string_view text,
                                       std::shared_ptr<const gui::Picture> icon,
                                       std::size_t technicians, std::size_t badges,
                                       std::optional<gui::Vec2> monitor) {
  float shown = static_cast<float>(std::min<std::size_t>(technicians, 5));
  float height = 32 * static_cast<float>(badges) + 56 * shown + 154;
  gui::ViewportSetup setup = fixed_dialog(text, std::move(icon), {340, height});
  setup.minimize_button = true;
  setup.close_button = false;
  setup.always_on_top = true;
  setup.active = false;
  if (monitor) setup.position = gui::Vec2{monitor->x - 340 - 24, monitor->y - height - 110};
  return setup;
}

// Order matters: a technician inside or an open session wins over the tray, so the window stays
// reachable on the task bar while somebody is connected. Hiding needs a tray icon, whose Open
// event brings the window back. Only with none of the three does the close go through.
CloseOutcome main_close_outcome(bool technicians_inside, bool session_open, bool tray) {
  if (technicians_inside || session_open) return CloseOutcome::Minimize;
  if (tray) return CloseOutcome::Hide;
  return CloseOutcome::Close;
}

namespace {

using Clock = MainWindow::Clock;
namespace ev = core::host::host_event;

// The sample people and firms of the mock-ups.
constexpr std::string_view kSampleTechnician = "Lucía Martín";
constexpr std::string_view kSecondTechnician = "Pablo Ortega";
constexpr std::string_view kSampleOrg = "Soporte Norte";
constexpr std::string_view kFirmA = "Talleres Vega";
constexpr std::string_view kFirmB = "Clínica Arce";
constexpr std::string_view kSampleEmail = "lucia.martin@soportenorte.es";
constexpr std::string_view kSampleEnrolCode = "K7QM-4TXR-9WPD";
constexpr std::string_view kSampleSecret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";

std::string names_joined(const std::vector<TechnicianInside>& list) {
  std::string names;
  for (const TechnicianInside& t : list) {
    if (!names.empty()) names += ", ";
    names += t.guest.name;
  }
  return names;
}

// Returns 1 for English and 0 for Spanish. The start option wins, then the stored setting; a
// stored value other than "es" or "en" counts as unset and falls through to the system language.
std::uint8_t initial_language(const WindowOptions& o, const Settings& s) {
  if (o.language) return *o.language == desktop::Language::English ? 1 : 0;
  if (s.language == "es") return 0;
  if (s.language == "en") return 1;
  return system_language_is_english() ? 1 : 0;
}

core::host::Guest sample_guest(std::uint64_t leg, std::string_view name, std::uint32_t vdev,
                               bool recording) {
  core::host::Guest g;
  g.leg = leg;
  g.uid = leg;
  g.name = std::string(name);
  g.org = std::string(kSampleOrg);
  g.vdev = vdev;
  g.recording = recording;
  return g;
}

// Hands the picture to window_photo() with a callback that closes the main window, which is how a
// run started for a photograph ends. ui() lets that close through because a photo request is set.
void save_photo(const gui::Screenshot& shot, const std::filesystem::path& path,
                gui::Context& context) {
  window_photo(
      path, WindowPicture{shot.width, shot.height, shot.pixels},
      [&] { context.send_command(context.root_viewport(), gui::ViewportCommand::close()); },
      std::cout);
}

}  // namespace

// Holds both ends of the three queues just long enough for the delegating constructor to move each
// end into its own member. make_channel returns a pair, and one member initialiser cannot fill two
// members from a single call.
struct MainWindow::Channels {
  std::pair<core::Sender<core::host::HostEvent>, core::Receiver<core::host::HostEvent>> host =
      core::make_channel<core::host::HostEvent>();
  std::pair<core::Sender<TrayEvent>, core::Receiver<TrayEvent>> tray =
      core::make_channel<TrayEvent>();
  std::pair<JobSender, JobReceiver> jobs = core::make_channel<UiJobResult>();
};

// Chooses the window to photograph. A mock-up screen decides first, and its screens without a
// window of their own fall to the main one; otherwise a number to connect to selects that session,
// or its files when they are to be opened as well.
PhotoTarget photo_target(const WindowOptions& o) {
  if (o.mock_screen != kNoMockScreen) {
    switch (static_cast<Mock>(o.mock_screen)) {
      case Mock::Request:
        return PhotoTarget::Request;
      case Mock::Technicians:
        return PhotoTarget::Technicians;
      case Mock::SignIn:
      case Mock::Code:
      case Mock::Authenticator:
        return PhotoTarget::SignIn;
      default:
        return PhotoTarget::Main;
    }
  }
  if (o.connect_to) return o.open_files ? PhotoTarget::Files : PhotoTarget::Session;
  return PhotoTarget::Main;
}

MainWindow::MainWindow(WindowOptions o, HostingEnv e)
    : MainWindow(std::move(o), std::move(e), Channels{}) {}

// The api client reads the server address from the member options, because o has already been
// moved from. Members are initialised in the order of their declaration, so options must stay
// declared before api in the class.
MainWindow::MainWindow(WindowOptions o, HostingEnv e, Channels&& c)
    : options(std::move(o)),
      env(std::move(e)),
      host_event_sender(std::move(c.host.first)),
      host_events(std::move(c.host.second)),
      tray_event_sender(std::move(c.tray.first)),
      tray_events(std::move(c.tray.second)),
      api(core::new_api_client(options.server_url)),
      job_sender(std::move(c.jobs.first)),
      job_results(std::move(c.jobs.second)) {
  init_state();
}

MainWindow::MainWindow(gui::Context& context, WindowOptions o, HostingEnv e)
    : MainWindow(std::move(o), std::move(e)) {
  construct_in_runner(context);
}

MainWindow::~MainWindow() = default;

// Fills the state that needs no gui context, so it also works for a window built outside the
// runner. A negative photo delay is raised to zero, which makes the photograph due at once.
void MainWindow::init_state() {
  store = mock_up() ? demo_store() : load_store(options.data_folder);
  language = initial_language(options, store.settings);
  if (options.window_photo) {
    float delay = std::max(options.photo_delay_secs, 0.0f);
    photo = PhotoRequest{*options.window_photo,
                         Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<float>(delay)),
                         photo_target(options), false};
  }
  known_devices = core::read_known_devices(options.data_folder);
  utc_offset_secs = local_utc_offset_secs();
  last_ui_frame = hosting_started_at = Clock::now();
}

void MainWindow::construct_in_runner(gui::Context& context) {
  gui_context = &context;
  repaint = context.repaint_handle();
  // Set before the listener starts below, so that a link arriving right away can already wake the
  // window. Links queued earlier need no wake-up: the first logic() takes them.
  set_link_repaint([r = repaint] { r.request_repaint(); });
  setup_fonts(context);
  // The start option wins over the stored look; with neither, or with a stored value other than
  // the two known ones, the theme follows the system.
  std::optional<Look> look = options.look;
  if (!look && store.settings.look == "oscuro") look = Look::Dark;
  if (!look && store.settings.look == "claro") look = Look::Light;
  context.set_theme_preference(!look                 ? gui::ThemePreference::System
                               : *look == Look::Dark ? gui::ThemePreference::Dark
                                                     : gui::ThemePreference::Light);
  brand_pictures = load_brand_pictures(context);
  if (auto icon = decode_brand_png(app_icon_png()))
    app_icon = std::make_shared<gui::Picture>(std::move(*icon));
  // A mock-up ends here, so it starts no hosting and no link listener, registers no link scheme
  // and loads no stored session token.
  if (mock_up()) {
    fill_mock_up(*this, static_cast<Mock>(options.mock_screen));
    return;
  }
  setup_hosting(*this);
  link_listener = start_link_listener(options.data_folder);
  register_url_scheme_for_user(service_installed);
  // For a start in the tray, one hide command may not be enough, so logic() repeats it for up to
  // 20 frames while the window still reports itself shown.
  if (options.tray && tray) {
    hidden = true;
    hide_countdown = 20;
  }
  session_token = core::load_session_token(options.data_folder);
  check_session_job(*this);
  // The connection waits for this computer's own number, but five seconds at most; logic() makes
  // the attempt.
  if (options.connect_to)
    pending_connect = PendingConnect{*options.connect_to, Clock::now() + std::chrono::seconds(5)};
}

// Builds the address behind the sample QR code. Only '@' is escaped, which is enough for the fixed
// sample address, as it holds no other character that needs it; it is no general encoder.
std::string mock_otpauth_uri() {
  std::string email(kSampleEmail);
  std::string escaped;
  for (char c : email) escaped += c == '@' ? std::string("%40") : std::string(1, c);
  return fmt::format("otpauth://totp/Tarvix:{}?secret={}&issuer=Tarvix", escaped, kSampleSecret);
}

// Sets the state the screens have in common first, then what the chosen screen adds or overrides:
// Permissions, for example, turns capture_available off again. The values go straight into the
// members that the drawing code reads, so mock-ups and real runs share the same drawing.
void fill_mock_up(MainWindow& w, Mock mock) {
  w.own_number = 238532858;
  w.online = true;
  w.capture_available = true;
  w.session_token = std::string();
  w.user = core::User{std::string(kSampleTechnician), std::string(kSampleOrg),
                      std::string(kSampleEmail), ""};
  std::uint64_t now = unix_now_secs();
  auto enrolled = [&] {
    w.service_installed = true;
    w.enrolment = core::Enrolment{1, std::string(kSampleOrg), std::string(kFirmA), 0};
  };
  switch (mock) {
    case Mock::Home:
      break;
    case Mock::Fleet:
      w.list_tab = 2;
      w.device_list.devices = demo_fleet(now, w.utc_offset_secs);
      w.device_list.loaded = true;
      w.device_list.fetched_at = now;
      break;
    case Mock::InstallEnrol:
      w.enrol_dialog = EnrolDialog{true, std::string(kSampleEnrolCode), {}, false};
      break;
    case Mock::Enrolled:
      enrolled();
      break;
    case Mock::EnrolExpired:
      w.service_installed = true;
      w.enrolment_refused = "expired_code";
      break;
    case Mock::RemoveAccess:
      enrolled();
      w.unenrol_dialog = RemoveAccessDialog{std::string(kSampleOrg), {}, false};
      break;
    case Mock::Request:
      w.prompt = PendingPrompt{sample_guest(1, kSampleTechnician, 512884109, false),
                               Clock::now() + std::chrono::seconds(60), false};
      break;
    case Mock::Technicians:
      // The times lie 17 and 4 minutes back (1020 s and 240 s). The comparison guards the unsigned
      // subtraction, which would wrap to a huge value if the clock stood near zero.
      w.technicians = {{sample_guest(1, kSampleTechnician, 0, true), now >= 1020 ? now - 1020 : 0},
                       {sample_guest(2, kSecondTechnician, 0, false), now >= 240 ? now - 240 : 0}};
      // The elapsed time shown by the panel is counted from here: 768 s is 12 min 48 s.
      w.inside_since = Clock::now() - std::chrono::seconds(768);
      break;
    case Mock::SignIn:
      w.sign_in = new_sign_in_form("");
      break;
    case Mock::Code:
      w.sign_in = SignInForm{};
      w.sign_in->step = SignInStep::Code;
      w.sign_in->email = std::string(kSampleEmail);
      break;
    case Mock::Authenticator:
      w.sign_in = SignInForm{};
      w.sign_in->step = SignInStep::AuthenticatorSetup;
      w.sign_in->email = std::string(kSampleEmail);
      w.sign_in->secret = std::string(kSampleSecret);
      w.sign_in->qr_rows = qr_rows(mock_otpauth_uri());
      break;
    case Mock::Permissions:
      w.capture_available = false;
      w.missing_permissions = {0, 1};
      break;
  }
}

std::vector<core::Device> demo_fleet(std::uint64_t now_secs, std::int64_t utc_offset_secs) {
  // The offline sample was last seen at 18:40 local time the day before. d is the number of
  // seconds since local midnight, and 19200 s before midnight is 18:40. At 10:00, d is 36000 and
  // the result is 55200 s, or 15 h 20 min ago. The second modulo keeps d from going negative when
  // the offset pushes t below zero, and a clock too near zero for such a moment gives 0.
  std::int64_t t = static_cast<std::int64_t>(now_secs) + utc_offset_secs;
  std::int64_t d = ((t % 86400) + 86400) % 86400;
  std::uint64_t seen = t < d + 19200 ? 0 : static_cast<std::uint64_t>(d + 19200);
  struct Row {
    std::uint32_t id;
    std::string_view name;
    std::string_view group;
    bool online;
    std::string_view inside;
  };
  const Row rows[] = {{512884109, "Servidor principal", kFirmA, true, kSampleTechnician},
                      {604952318, "Servidor de bases de datos", kFirmA, true, {}},
                      {238117640, "PC de administración", kFirmA, true, {}},
                      {330471856, "Terminal del almacén", kFirmA, false, {}},
                      {771305222, "Servidor ERP", kFirmB, true, kSecondTechnician},
                      {419660075, "Copias de seguridad", kFirmB, true, {}}};
  std::vector<core::Device> fleet;
  for (const Row& r : rows) {
    core::Device d;
    d.id = r.id;
    d.name = std::string(r.name);
    d.group = std::string(r.group);
    d.version = "0.2.1";
    d.platform = "windows";
    d.online = r.online;
    if (!r.online) d.seen_ago = seen;
    if (!r.inside.empty()) d.inside.emplace_back(r.inside);
    fleet.push_back(std::move(d));
  }
  return fleet;
}

// --- Per-frame logic ---------------------------------------------------------------------------

void MainWindow::apply_host_event(core::host::HostEvent event) {
  // Each kind of event has its own branch, picked at compile time. A kind added to the variant
  // without a branch here reaches the static_assert and stops the build, so none can be dropped
  // silently.
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::Online>) {
          // Logged only when the number changes, so that reconnecting with the same one does not
          // repeat the line.
          if (own_number != e.id)
            core::log_line(fmt::format("ID de este equipo: {}", proto::format_device_id(e.id)));
          own_number = e.id;
          online = true;
          hosting_problem.clear();
          // The update offer needs both a newer version and an address to fetch it from. If either
          // is missing, an offer left from an earlier connection is withdrawn.
          if (proto::version_less(core::program_version, e.latest_version) &&
              !e.download_url.empty())
            newer_version_url = e.download_url;
          else
            newer_version_url.reset();
          download_url = e.download_url;
          // There is a token but its user is not known yet; now that the server answers, the check
          // is worth another try.
          if (session_token && !user) check_session_job(*this);
        } else if constexpr (std::is_same_v<E, ev::Offline>) {
          online = false;
          // The download address is taken from the text of the reason, as its first word starting
          // with "http". Without such a word the address from the last connection stays.
          if (e.code == "update_required") {
            update_required = true;
            if (auto address = proto::first_word_starting(e.why, "http")) download_url = *address;
          } else if (e.fatal) {
            // Only a fatal reason is kept for the footer. After a passing loss of connection the
            // footer shows its plain no-connection text, and the next Online clears the reason.
            hosting_problem = e.why;
          }
        } else if constexpr (std::is_same_v<E, ev::Prompt>) {
          core::log_line(fmt::format("aviso: {} ({}) pide entrar", e.guest.name, e.guest.org));
          prompt = PendingPrompt{e.guest, Clock::now() + std::chrono::seconds(e.seconds), false};
        } else if constexpr (std::is_same_v<E, ev::PromptClosed>) {
          // The leg is compared so that a late closing notice for an earlier request does not take
          // away the one now on screen.
          if (prompt && prompt->guest.leg == e.leg) prompt.reset();
        } else if constexpr (std::is_same_v<E, ev::Guests>) {
          core::log_line(inside_line(e.guests));
          std::vector<TechnicianInside> next;
          for (const core::host::Guest& g : e.guests) {
            // The event brings the whole list without entry times, so each guest already known by
            // leg keeps the old time and only a new leg gets the present one. Without this, one
            // technician arriving would reset the time shown for the others.
            std::uint64_t since = unix_now_secs();
            for (const TechnicianInside& old : technicians)
              if (old.guest.leg == g.leg) since = old.since;
            next.push_back({g, since});
          }
          technicians = std::move(next);
          // Counts from the moment the computer stopped being empty, not from each entry. If one
          // technician enters at 10:00, a second at 10:05 and the first leaves at 10:10, the time
          // still runs from 10:00; it is cleared once the list is empty.
          if (technicians.empty())
            inside_since.reset();
          else if (!inside_since)
            inside_since = Clock::now();
        } else if constexpr (std::is_same_v<E, ev::Updates>) {
          take_update_news(update_news, e);
        } else if constexpr (std::is_same_v<E, ev::Enrolment>) {
          enrolment = e.enrolled;
          enrolment_refused = e.refused;
        } else if constexpr (std::is_same_v<E, ev::Update>) {
          // The server's release news is the installed agent's to act on, not the window's.
        } else {
          static_assert(proto::always_false<E>);
        }
      },
      event);
}

// Clears the countdown of a tray start as well, since logic() would otherwise hide the window
// again a moment later. The commands go from visible to restored to focused, because focus is of
// use only on a window that can be seen.
void MainWindow::bring_forward() {
  hidden = false;
  hide_countdown = 0;
  if (!gui_context) return;
  gui::Id main = gui_context->root_viewport();
  gui_context->send_command(main, gui::ViewportCommand::visible(true));
  gui_context->send_command(main, gui::ViewportCommand::minimized(false));
  gui_context->send_command(main, gui::ViewportCommand::focus());
}

void MainWindow::handle_link(const std::string& link) {
  if (mock_up()) return;
  // Must come before bring_forward(): this message only tells that a tray start found the window
  // open, and it must not put the window in front of the user.
  if (link == kTrayOpenMessage) return;
  bring_forward();
  if (link == kShowMessage) {
    core::log_line("otro programa pide enseñar la ventana");
    return;
  }
  auto parsed = proto::parse_connect_link(link);
  // The window has already come forward, so the user sees the message for a link that cannot be
  // read. The log gets the masked text, because even a malformed link may carry a pass.
  if (!parsed) {
    core::log_line(fmt::format("enlace que no se entiende: {}", mask_link_secret(link)));
    link_message = ShownText::entry(txt::kLinkTarvixWas);
    return;
  }
  link_message.clear();
  link_pass_job(*this, parsed->pass);
}

void MainWindow::apply_tray_event(TrayEvent event) {
  if (!gui_context) return;
  gui::Id main = gui_context->root_viewport();
  if (event == TrayEvent::Open) {
    hidden = false;
    gui_context->send_command(main, gui::ViewportCommand::visible(true));
    gui_context->send_command(main, gui::ViewportCommand::minimized(false));
    gui_context->send_command(main, gui::ViewportCommand::focus());
  } else {
    // Set before the close is sent: ui() would otherwise treat it like the user's close button and
    // minimise or hide the window instead of letting the program end.
    quitting = true;
    gui_context->send_command(main, gui::ViewportCommand::visible(true));
    gui_context->send_command(main, gui::ViewportCommand::close());
  }
}

// Shows the names of those inside, else this computer's number, else just the program name.
// logic() calls this every frame, so the tray is touched only when the text differs from the last
// one set.
void MainWindow::update_tray_tooltip() {
  if (!tray) return;
  std::string text =
      !technicians.empty()
          ? fmt::format("Tarvix · {}: {}", texts()[txt::kInsideTitle], names_joined(technicians))
      : own_number ? fmt::format("Tarvix · {}", proto::format_device_id(*own_number))
                   : std::string("Tarvix");
  if (text == tray_tooltip) return;
  set_tray_state(*tray, text, !technicians.empty());
  tray_tooltip = std::move(text);
}

// An unknown state counts as shown. The start-up hiding then keeps trying, and logic() does not
// force extra frames for the secondary windows.
bool MainWindow::main_shown(gui::Context& context) const {
  return context.viewport_shown(context.root_viewport()).value_or(true);
}

// Applies what other parts queued, then acts on the resulting state. Host events go first, so a
// number that has just arrived is known to the links and the pending connection handled in the
// same frame. Links come before the start-up countdown, so a request to come forward can still
// cancel the hiding.
void MainWindow::logic(gui::Context& context) {
  while (auto e = host_events.try_recv()) apply_host_event(std::move(*e));
  for (const std::string& link : take_pending_links()) handle_link(link);
  while (auto r = job_results.try_recv()) apply_job_result(*this, std::move(*r));
  if (session_recheck_at && Clock::now() >= *session_recheck_at) check_session_job(*this);
  // Each round sends one hide command and asks for another frame in 50 ms, so 20 rounds last about
  // a second. It stops as soon as the window reports itself hidden, or when the rounds run out.
  if (hide_countdown != 0) {
    if (main_shown(context)) {
      --hide_countdown;
      context.send_command(context.root_viewport(), gui::ViewportCommand::visible(false));
      context.request_repaint_after(std::chrono::milliseconds(50));
    } else {
      hide_countdown = 0;
    }
  }
  while (auto t = tray_events.try_recv()) apply_tray_event(*t);
  update_tray_tooltip();

  // The pass over the sessions only notes a refusal; signing out waits until it has ended. Several
  // sessions refused in the same frame thus lead to one sign-out and one message.
  bool refused = false;
  session_list_pass(sessions, context, [&](std::uint32_t number, const SessionNotice& n) {
    if (const auto* c = std::get_if<session_notice_kind::Connected>(&n)) {
      // What is stored here is used by the next connection to this number: connect_to_number()
      // passes the key on as the known one and the name as the title to start with.
      core::remember_device_key(known_devices, number, c->key);
      (void)remember_computer(store, number, c->name, unix_now_secs());
    } else if (std::holds_alternative<session_notice_kind::Unauthorized>(n)) {
      refused = true;
    }
  });
  if (!sessions.empty()) context.request_repaint_after(std::chrono::seconds(1));
  flush_pending_logouts(*this);
  // Without a token the user is already signed out, and a late refusal must not open the form
  // again. A form that is already open is kept with what was typed, and only its error changes.
  if (refused && session_token) {
    forget_session(*this);
    if (!sign_in) sign_in = new_sign_in_form(store.settings.email.value_or(""));
    context.send_command(sign_in_viewport_id(), gui::ViewportCommand::focus());
    sign_in->error = std::string(texts()[txt::kSessionHasExpired]);
  }
  update_hand_over(*this, context);
  if (pending_connect) {
    // Waits for this computer's own number, which connect_to_number() needs to recognise a call to
    // itself and to name the calling device. If it arrives after one second, the connection starts
    // then; if it never does, the attempt goes ahead at the deadline with device id 0.
    if (!own_number && Clock::now() < pending_connect->deadline) {
      context.request_repaint_after(std::chrono::duration_cast<std::chrono::milliseconds>(
          pending_connect->deadline - Clock::now()));
    } else {
      std::uint32_t number = pending_connect->number;
      pending_connect.reset();
      connect_to_number(*this, number);
    }
  }
  // The secondary windows are shown from ui(), which also stamps last_ui_frame. When the main
  // window is not shown and that stamp is over 300 ms old, frames are requested here so that a
  // request or a session does not stand still.
  bool secondary = prompt || !technicians.empty() || !sessions.empty() || sign_in || photo;
  if (secondary && Clock::now() - last_ui_frame > std::chrono::milliseconds(300) &&
      !main_shown(context))
    context.request_repaint_after(std::chrono::milliseconds(100));
}

// Does nothing without a prompt, so a second answer is harmless. The leg is read before the reset,
// and the consent state goes with the prompt so that it does not carry over to the next request.
void MainWindow::answer_prompt(bool accept) {
  if (!prompt) return;
  send_to_host_road(*this, core::host::host_command::Answer{prompt->guest.leg, accept});
  prompt.reset();
  consent.reset();
}

void MainWindow::say_goodbye() {
  say_goodbye_to_sessions();
  send_to_host_road(*this, core::host::host_command::Stop{});
}

// The mutex is held for the check and the disconnect together, so the window cannot be marked
// closed between them by code that takes the same lock.
void MainWindow::say_goodbye_to_sessions() {
  for (const SessionHandle& s : sessions) {
    std::lock_guard lock(s->mutex);
    if (!s->window.closed) disconnect_session(s->window);
  }
}

// The goodbye goes to all sessions before the first wait, so they finish side by side while the
// waits run in turn. With 1500 ms as the limit of each, three sessions that do not end could still
// hold the exit for 4.5 s.
void MainWindow::on_exit(gui::Context&) {
  say_goodbye();
  // Give the sessions a moment to send their goodbye before the process goes.
  for (const SessionHandle& s : sessions)
    core::viewer::wait_session_thread(s->window.viewer, std::chrono::milliseconds(1500));
  tray.reset();
}

// --- Drawing -------------------------------------------------------------------------------

void MainWindow::header(gui::Ui& root, const Palette& p) {
  gui::PanelSetup setup;
  setup.side = gui::Side::Top;
  setup.min_size = 20;
  setup.frame.inner = {24, 24, 14, 14};
  setup.frame.fill = p.bg;
  gui::Rect r = root.panel(gui::id_of_name("cabecera"), setup, [&](gui::Ui& ui) {
    list_row(ui, {ui.available_size().x, 40}, gui::Layout::left_to_right(gui::Align::Center),
             [&](gui::Ui& row) {
               const BrandPicture& logo = root.dark() ? brand_pictures[1] : brand_pictures[0];
               // The height is fixed at 30 and the width follows the picture: an aspect of 3 gives
               // 90.
               gui::Rect at = row.allocate({30 * logo.aspect, 30});
               row.painter().image(logo.texture, at);
               // The logo is painted straight onto the area, so this entry is what gives it a name
               // for screen readers.
               gui::AccessEntry e;
               e.role = gui::AccessRole::Image;
               e.label = "Tarvix";
               e.rect = at;
               row.access(std::move(e));
               row.scope(gui::Layout::right_to_left(gui::Align::Center),
                         [&](gui::Ui& right) { header_controls(*this, right, p); });
             });
  });
  // The half-unit shift keeps the one-unit line inside the panel's lower edge; centred on the edge
  // itself it would straddle two rows and look blurred.
  root.painter().line({r.min.x, r.max.y - 0.5f}, {r.max.x, r.max.y - 0.5f}, {1, p.border});
}

// Shows one status only, the first that applies: a settings message, a running installation, a
// fatal hosting problem, then the state of the connection. A settings message therefore covers
// even a lost connection for as long as it is set.
void MainWindow::footer(gui::Ui& root, const Palette& p) {
  TextTable t = texts();
  gui::PanelSetup setup;
  setup.side = gui::Side::Bottom;
  setup.exact_size = 34;
  setup.frame.inner = {24, 24, 0, 0};
  setup.frame.fill = p.bg;
  std::string status;
  gui::Colour dot = p.border_strong;
  if (!settings_message.empty()) {
    status = settings_message;
    dot = p.danger;
  } else if (install_busy) {
    status = std::string(t[txt::kOneMomentWindows]);
  } else if (!hosting_problem.empty()) {
    status = hosting_problem;
    dot = p.danger;
  } else if (online) {
    status = std::string(t[txt::kConnectedTarvixServer]);
    dot = p.focus;
  } else {
    status = std::string(t[txt::kNoConnectionServer]);
  }
  gui::Rect r = root.panel(gui::id_of_name("pie"), setup, [&](gui::Ui& ui) {
    list_row(ui, {ui.available_size().x, 34}, gui::Layout::left_to_right(gui::Align::Center),
             [&](gui::Ui& row) {
               row.set_spacing_x(8);
               status_dot(row, 7, dot);
               row.label(styled_text_owned(status, 12, Weight::Regular, p.text_muted));
               row.scope(gui::Layout::right_to_left(gui::Align::Center), [&](gui::Ui& right) {
                 right.label(styled_text_owned(
                     fmt::format("{} {}", t[txt::kVersion], core::program_version), 12,
                     Weight::Regular, p.text_muted));
               });
             });
  });
  root.painter().line({r.min.x, r.min.y + 0.5f}, {r.max.x, r.min.y + 0.5f}, {1, p.border});
}

void MainWindow::request_viewport_pass(gui::Context& context) {
  if (!prompt) {
    // A prompt can also vanish through PromptClosed, which leaves the consent state alone; it is
    // cleared here so that the next request starts afresh.
    consent.reset();
    return;
  }
  TextTable t = texts();
  gui::Id id = request_viewport_id();
  auto now = Clock::now();
  // Whole seconds, rounded down: 12.9 s left shows as 12. Past the deadline it stays at 0 instead
  // of wrapping. This pass sends nothing of its own at zero; the host's PromptClosed takes the
  // prompt away.
  std::uint64_t left =
      prompt->deadline > now
          ? static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(prompt->deadline - now).count())
          : 0;
  // 2 means no answer yet, 1 accept and 0 refuse.
  std::uint8_t answer = 2;
  core::host::Guest guest = prompt->guest;
  context.show_viewport(
      id, request_viewport(t[txt::kConnectionRequest], app_icon, monitor_size), [&](gui::Ui& ui) {
        answer = request_dialog_content(ui, t, palette_for(ui.dark()), guest, left, consent, now);
      });
  // Asks for focus and attention once per prompt; repeating it every frame would keep pulling the
  // focus back from other programs.
  if (!prompt->shown) {
    context.send_command(id, gui::ViewportCommand::focus());
    context.send_command(id, gui::ViewportCommand::request_attention(true));
    prompt->shown = true;
  }
  // Closing the window counts as a refusal and overrides whatever the content returned in this
  // frame, so access is never granted by a closed dialog.
  if (context.close_requested(id)) answer = 0;
  if (answer != 2) answer_prompt(answer == 1);
  take_window_photo(*this, context, PhotoTarget::Request, id);
}

void MainWindow::technicians_viewport_pass(gui::Context& context) {
  if (technicians.empty()) return;
  TextTable t = texts();
  gui::Id id = technicians_viewport_id();
  // Badges are counted for the same five rows that technicians_viewport() allows for in the
  // height. A recording guest beyond the fifth would otherwise make the panel taller than its
  // visible rows. A guest with both recording and sound counts once.
  std::size_t shown = std::min<std::size_t>(technicians.size(), 5);
  std::size_t badges = 0;
  for (std::size_t i = 0; i < shown; ++i)
    if (technicians[i].guest.recording || technicians[i].guest.sound) ++badges;
  std::uint64_t elapsed =
      inside_since ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                    Clock::now() - *inside_since)
                                                    .count())
                   : 0;
  PanelResult result;
  context.show_viewport(
      id,
      technicians_viewport(t[txt::kSessionProgress], app_icon, technicians.size(), badges,
                           monitor_size),
      [&](gui::Ui& ui) {
        result = technicians_panel_content(ui, t, palette_for(ui.dark()), brand_pictures[2],
                                           technicians, utc_offset_secs, elapsed);
      });
  // The panel has no close button, but the system can still ask it to close, for instance by a key
  // combination. It must stay for as long as somebody is inside.
  if (context.close_requested(id)) context.send_command(id, gui::ViewportCommand::cancel_close());
  if (auto* kick = std::get_if<panel_result::Kick>(&result))
    send_to_host_road(*this, core::host::host_command::Kick{kick->leg});
  else if (std::holds_alternative<panel_result::KickAll>(result))
    send_to_host_road(*this, core::host::host_command::KickAll{});
  take_window_photo(*this, context, PhotoTarget::Technicians, id);
}

// Draws the main window and then shows the secondary ones, which therefore depend on this being
// called even while the main window is hidden. The stamp on the first line is what lets logic()
// notice that it is not.
void MainWindow::ui(gui::Context& context, gui::Ui& root) {
  last_ui_frame = Clock::now();
  monitor_size = context.monitor_size(context.root_viewport());
  const Palette& p = palette_for(context.dark());
  TextTable t = texts();
  header(root, p);
  footer(root, p);

  gui::PanelSetup side;
  side.side = gui::Side::Left;
  side.exact_size = 400;
  // The top and bottom margins scroll with the content: at the smallest window the install
  // card and its buttons are scrolled into view rather than cut off above the footer.
  side.frame.inner = {24, 24, 0, 0};
  side.frame.fill = p.bg;
  gui::Rect s = root.panel(gui::id_of_name("este-equipo"), side, [&](gui::Ui& ui) {
    scroll_area_content(ui, gui::id_of_name("este-equipo-desliza"), 0, [&](gui::Ui& area) {
      area.set_spacing_y(0);
      area.add_space(28);
      home_side_panel(*this, area, p);
      area.allocate({0, 28});
    });
  });
  root.painter().line({s.max.x - 0.5f, s.min.y}, {s.max.x - 0.5f, s.max.y}, {1, p.border});

  gui::Frame central;
  central.inner = {24, 12, 28, 0};
  central.fill = p.bg;
  root.frame(central, true, [&](gui::Ui& ui) { list_area(*this, ui, p); });

  unattended_dialogs(*this, root);

  sign_in_viewport_pass(*this, context);
  request_viewport_pass(context);
  technicians_viewport_pass(context);
  for (const SessionHandle& session : sessions) show_session_viewport(session, context, t);

  gui::Id main = context.root_viewport();
  // A run for a photograph and a quit from the tray must really close, so both skip the choice
  // below. In the other cases the close has to be cancelled before minimising or hiding, or the
  // program would end; the Close outcome simply lets it pass.
  if (!photo && !quitting && context.close_requested(main)) {
    switch (main_close_outcome(!technicians.empty(), !sessions.empty(), tray != nullptr)) {
      case CloseOutcome::Minimize:
        context.send_command(main, gui::ViewportCommand::cancel_close());
        context.send_command(main, gui::ViewportCommand::minimized(true));
        break;
      case CloseOutcome::Hide:
        hidden = true;
        context.send_command(main, gui::ViewportCommand::cancel_close());
        context.send_command(main, gui::ViewportCommand::visible(false));
        break;
      case CloseOutcome::Close:
        break;
    }
  }
  take_window_photo(*this, context, PhotoTarget::Main, main);
  // Half a second keeps the remaining and elapsed seconds moving when there is no input to cause a
  // frame.
  if (prompt || !technicians.empty()) context.request_repaint_after(std::chrono::milliseconds(500));
  // The moment may already have passed, so the wait is raised to zero rather than handed over as a
  // negative time. logic() makes the check on the frame this brings.
  if (session_recheck_at)
    context.request_repaint_after(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(*session_recheck_at - Clock::now(), Clock::duration::zero())));
}

// --- Operations of the screens ---------------------------------------------------------------

void forget_session(MainWindow& w) {
  // Drops the stored token as well as the one in memory, so the next start does not load it again.
  // The device list belongs to the account and goes too; open sessions and a sign-in form are left
  // alone.
  core::delete_session_token(w.options.data_folder);
  w.session_token.reset();
  w.user.reset();
  clear_device_list(w.device_list);
}

// Keeps a form that is already open, with its step and typed text, and only brings it to the
// front. A new one starts with the stored e-mail, if there is one.
void open_sign_in(MainWindow& w) {
  if (!w.sign_in) w.sign_in = new_sign_in_form(w.store.settings.email.value_or(""));
  if (w.gui_context)
    w.gui_context->send_command(sign_in_viewport_id(), gui::ViewportCommand::focus());
}

void connect_to_number(MainWindow& w, std::uint32_t number) {
  // The cases are tried in order: this very computer gives a message, a number already open only
  // gets the focus, and a user who is not signed in gets the form while the number is kept in
  // connect_after_sign_in. Only then is a session opened, so each number has one window at most.
  if (w.own_number && *w.own_number == number) {
    w.link_message = ShownText::entry(txt::kNumberThisVery);
    return;
  }
  w.link_message.clear();
  for (const SessionHandle& s : w.sessions) {
    // The number is copied under the lock, and the inner block releases it before any command goes
    // to the gui.
    std::uint32_t n;
    {
      std::lock_guard lock(s->mutex);
      n = s->window.number;
    }
    if (n == number) {
      if (w.gui_context)
        w.gui_context->send_command(session_viewport_of(number), gui::ViewportCommand::focus());
      return;
    }
  }
  if (!w.session_token) {
    w.connect_after_sign_in = number;
    open_sign_in(w);
    return;
  }
  // Without the runner's context (a window built outside it) there is nowhere to open one.
  if (w.mock_up() || !w.gui_context) return;
  // True for the number given at the start; without one the comparison is false. Only numbers are
  // compared, so opening the same one again by hand also applies the start options below.
  bool asked = w.options.connect_to == number;
  core::viewer::ViewerConfig c;
  c.server = w.options.server_url;
  c.token = *w.session_token;
  c.device_id = w.own_number.value_or(0);
  c.target = number;
  c.known_key = core::known_key_of(w.known_devices, number);
  c.no_direct = !w.options.direct_paths;
  c.relays = relay_policy_of(w.options.relay);
  // The folder given at the start wins, then "Tarvix" inside the user's own folder. If neither is
  // available, the configuration keeps its default.
  if (w.options.files_dir)
    c.files_folder = *w.options.files_dir;
  else if (auto downloads = user_media_folder(false))
    c.files_folder = *downloads / "Tarvix";
  std::string stored_name;
  for (const Known& k : w.store.known)
    if (k.id == number) {
      stored_name = k.name;
      break;
    }
  SessionHandle session = open_session_window(*w.gui_context, std::move(c), std::move(stored_name),
                                              w.app_icon, w.options.data_folder, w.texts());
  {
    std::lock_guard lock(session->mutex);
    SessionWindow& s = session->window;
    s.open_files_on_entry = asked && w.options.open_files;
    s.record_on_entry = asked && w.options.record;
    s.sound_on_entry = asked && w.options.sound;
    // A photograph of the session window (or its files) is for the number --conectar gave.
    if (asked && w.photo &&
        (w.photo->target == PhotoTarget::Session || w.photo->target == PhotoTarget::Files))
      s.window_photo = std::make_shared<PhotoRequest>(*w.photo);
  }
  w.sessions.push_back(std::move(session));
}

void take_window_photo(MainWindow& w, gui::Context& context, PhotoTarget kind, gui::Id viewport) {
  // Called every frame for each kind of window, and does nothing unless the request is for this
  // kind and still open.
  if (!w.photo || w.photo->target != kind || w.photo->taken) return;
  auto now = Clock::now();
  if (now < w.photo->deadline) {
    // The cast drops fractions of a millisecond, so one is added to wake after the deadline and
    // not just before it: 12.7 ms left becomes 13, and 0.4 ms becomes 1 instead of 0.
    context.request_repaint_after(
        std::chrono::duration_cast<std::chrono::milliseconds>(w.photo->deadline - now) +
        std::chrono::milliseconds(1));
    return;
  }
  // Marked before the picture arrives, so the frames in between do not ask for a second one. The
  // request itself stays set, because ui() looks at it to let the final close through.
  w.photo->taken = true;
  std::filesystem::path path = w.photo->path;
  // The path is copied into the callback, while the context is held by reference and must outlive
  // the screenshot.
  context.request_screenshot(
      viewport, [path, &context](const gui::Screenshot& shot) { save_photo(shot, path, context); });
}

std::expected<void, gui::RunFailure> run_window_with(const WindowOptions& options, HostingEnv env) {
  // An environment without this function counts as not installed.
  bool installed = env.service_installed && env.service_installed();
  gui::RootViewport root;
  root.title = "Tarvix";
  root.app_id = "tarvix";
  if (auto icon = decode_brand_png(app_icon_png()))
    root.icon = std::make_shared<gui::Picture>(std::move(*icon));
  root.inner_size = {900, 620};
  root.min_inner_size = gui::Vec2{780, 460};
  // Starts hidden only for a tray start with the service installed; a tray start without it shows
  // the window.
  root.visible = !(options.tray && installed);
  // Queued before the window exists; the first logic() takes it like a link handed over by a later
  // start.
  if (options.link) push_pending_link(*options.link);
  return gui::run_native("Tarvix", root, [&](gui::Context& context) {
    return std::make_unique<MainWindow>(context, options, env);
  });
}

std::expected<void, gui::RunFailure> run_window(const WindowOptions& options) {
  return run_window_with(options, system_hosting_env());
}

}  // namespace tarvix::desktop::ui
