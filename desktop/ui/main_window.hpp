// The main window's runner and frame: the root viewport, its four panels, the fixed ids and
// sizes of the secondary viewports, and what the close button does.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/api.hpp"
#include "core/data/enrolment.hpp"
#include "desktop/gui/context.hpp"
#include "desktop/gui/ui.hpp"
#include "desktop/store.hpp"
#include "desktop/ui/brand.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/host_dialogs.hpp"
#include "desktop/ui/hosting.hpp"
#include "desktop/ui/jobs.hpp"
#include "desktop/ui/links.hpp"
#include "desktop/ui/photo_request.hpp"
#include "desktop/ui/session/session_window.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/tray.hpp"
#include "desktop/ui/device_list.hpp"
#include "desktop/ui/install_card.hpp"
#include "desktop/ui/sign_in.hpp"
#include "desktop/window_start.hpp"
#include "os/file_lock.hpp"

namespace tarvix::desktop::ui {

// Fixed ids of the secondary viewports, the same in every frame.
gui::Id sign_in_viewport_id();
gui::Id request_viewport_id();
gui::Id technicians_viewport_id();

// "Tarvix · {}" with the viewport's own text.
std::string secondary_title(std::string_view text);
gui::ViewportSetup sign_in_viewport(std::string_view text, std::shared_ptr<const gui::Picture> icon,
                                   bool authenticator_step);
gui::ViewportSetup request_viewport(std::string_view text, std::shared_ptr<const gui::Picture> icon,
                                   std::optional<gui::Vec2> monitor);
// `badges`: how many of the first five technicians record or listen.
gui::ViewportSetup technicians_viewport(std::string_view text,
                                       std::shared_ptr<const gui::Picture> icon,
                                       std::size_t technicians, std::size_t badges,
                                       std::optional<gui::Vec2> monitor);

// What a close request of the main viewport becomes.
enum class CloseOutcome { Close, Minimize, Hide };
CloseOutcome main_close_outcome(bool technicians_inside, bool session_open, bool tray);

// The mock-up screens of --maqueta, by their option's values.
enum class Mock : std::uint8_t {
  Home = 0,            // "principal"
  Fleet = 1,           // "equipos"
  InstallEnrol = 2,    // "instalar-alta"
  Enrolled = 3,        // "con-alta"
  EnrolExpired = 4,    // "alta-caducada"
  RemoveAccess = 5,    // "quitar-alta"
  Request = 6,         // "aviso"
  Technicians = 7,     // "ventanita"
  SignIn = 8,          // "acceso"
  Code = 9,            // "codigo"
  Authenticator = 10,  // "alta"
  Permissions = 11,    // "permisos-mac"
};

struct PendingConnect {
  std::uint32_t number = 0;
  std::chrono::steady_clock::time_point deadline;
};

struct Renaming {
  std::string text;
  std::uint32_t id = 0;
  bool focus = true;
};

// The main window: one record for the life of the process, touched only on the GUI thread.
// Other threads reach it through its channels (host events, tray, jobs) and the pending links.
class MainWindow : public gui::App {
 public:
  using Clock = tarvix::Clock;

  // Builds the window inside the runner (fonts, look, store, hosting, link listener…).
  MainWindow(gui::Context& context, WindowOptions options, HostingEnv env);
  // The window's state without a runner or hosting: the record the tests drive.
  MainWindow(WindowOptions options, HostingEnv env);
  ~MainWindow() override;

  void logic(gui::Context& context) override;
  void ui(gui::Context& context, gui::Ui& root) override;
  void on_exit(gui::Context& context) override;

  TextTable texts() const {
    return text_table(language == 1 ? Language::English : Language::Spanish);
  }
  bool mock_up() const { return options.mock_screen != kNoMockScreen; }

  // The per-frame steps that need no toolkit, in the order the frame runs them.
  void apply_host_event(core::host::HostEvent event);
  void handle_link(const std::string& link);
  void apply_tray_event(TrayEvent event);
  void update_tray_tooltip();
  // Answers the request on screen through the hosting road and drops it.
  void answer_prompt(bool accept);
  // What quitting does: "bye" to every session, then Stop to the host.
  void say_goodbye();
  // The sessions' part of it: each report ends, its keys are let go, then "bye" and leave.
  void say_goodbye_to_sessions();

  // Configuration and look
  WindowOptions options;
  Store store;
  std::uint8_t language = 0;
  std::int64_t utc_offset_secs = 0;
  std::shared_ptr<const gui::Picture> app_icon;
  std::array<BrandPicture, 3> brand_pictures;
  gui::Context* gui_context = nullptr;
  gui::RepaintHandle repaint;
  HostingEnv env;

  // Hosting
  HostRole host_role = HostRole::None;
  HostLink host_link;
  // The hold on the data folder's key while this process hosts (no second host on the folder).
  std::optional<os::FileLock> host_hold;
  core::Sender<core::host::HostEvent> host_event_sender;
  core::Receiver<core::host::HostEvent> host_events;
  core::Sender<TrayEvent> tray_event_sender;
  core::Receiver<TrayEvent> tray_events;
  std::unique_ptr<TrayHandle> tray;
  std::string tray_tooltip;
  bool service_installed = false;
  bool capture_available = false;
  std::vector<std::uint8_t> missing_permissions;
  Clock::time_point hosting_started_at;

  // What the host reported
  std::optional<std::uint32_t> own_number;
  bool online = false;
  std::string hosting_problem;
  std::string download_url;
  std::optional<std::string> newer_version_url;
  bool update_required = false;
  std::optional<UpdateNews> update_news;
  std::optional<core::Enrolment> enrolment;
  std::optional<std::string> enrolment_refused;
  std::optional<PendingPrompt> prompt;
  std::vector<TechnicianInside> technicians;
  std::optional<Clock::time_point> inside_since;

  // Technician side
  core::ApiClient api;
  core::KnownDevices known_devices;
  std::optional<std::string> session_token;
  std::optional<core::User> user;
  std::vector<std::string> logout_queue;
  std::optional<SignInForm> sign_in;
  DeviceListState device_list;
  std::vector<SessionHandle> sessions;
  ShownText link_message;
  std::optional<Clock::time_point> session_recheck_at;
  std::optional<PendingConnect> pending_connect;
  std::optional<std::uint32_t> connect_after_sign_in;

  // Dialogs, jobs and window
  std::string settings_message;
  std::optional<EnrolDialog> enrol_dialog;
  std::optional<RemoveAccessDialog> unenrol_dialog;
  bool install_busy = false;
  JobSender job_sender;
  JobReceiver job_results;
  std::optional<PhotoRequest> photo;
  Clock::time_point last_ui_frame;
  std::optional<gui::Vec2> monitor_size;
  bool hidden = false;
  bool quitting = false;
  std::uint8_t hide_countdown = 0;
  std::optional<Clock::time_point> handover_checked_at;
  std::string handover_reason;

  // Home screen
  std::string number_field;
  Clock::time_point copied_until{};
  std::uint8_t list_tab = 0;
  std::optional<Renaming> renaming;

  // The request dialog's presses.
  ConsentPresses consent;
  // Kept for the process's life: other starts hand their links to it.
  std::unique_ptr<LinkListener> link_listener;

 private:
  struct Channels;
  MainWindow(WindowOptions options, HostingEnv env, Channels&& channels);
  void init_state();
  void construct_in_runner(gui::Context& context);
  void header(gui::Ui& root, const Palette& p);
  void footer(gui::Ui& root, const Palette& p);
  void request_viewport_pass(gui::Context& context);
  void technicians_viewport_pass(gui::Context& context);
  void main_shown_or_hidden(gui::Context& context);
  bool main_shown(gui::Context& context) const;
  void bring_forward();
};

// Signs the technician out of this window: "sesion.key" goes, and the organisation's list.
void forget_session(MainWindow& w);
// Opens a session to a computer by its number (or says why not).
void connect_to_number(MainWindow& w, std::uint32_t number);
// Opens the sign-in window at its first step, or brings it forward.
void open_sign_in(MainWindow& w);
// Saves the picture of the viewport of that kind once the photo is due.
void take_window_photo(MainWindow& w, gui::Context& context, PhotoTarget kind, gui::Id viewport);
// The mock-up's invented state, set at construction instead of hosting.
void fill_mock_up(MainWindow& w, Mock mock);
// The organisation's six sample computers.
std::vector<core::Device> demo_fleet(std::uint64_t now_secs, std::int64_t utc_offset_secs);
PhotoTarget photo_target(const WindowOptions& options);

std::expected<void, gui::RunFailure> run_window(const WindowOptions& options);
// The same with the hosting road of the caller's choosing.
std::expected<void, gui::RunFailure> run_window_with(const WindowOptions& options, HostingEnv env);

}  // namespace tarvix::desktop::ui
