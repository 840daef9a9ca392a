// The main window's record without a runner: what host reports, links, job results and tray
// events do to it, which road its commands take, and the request dialog's press rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/data/device_key.hpp"
#include "desktop/ui/home.hpp"
#include "desktop/ui/main_window.hpp"
#include "tests/support/child.hpp"
#include "tests/support/env_scope.hpp"
#include "tests/support/stand_in_agent.hpp"

namespace tarvix::desktop::ui {
namespace {

using namespace std::chrono_literals;
using core::host::Guest;
using core::host::HostCommand;
namespace ev = core::host::host_event;
namespace hc = core::host::host_command;
using testing::TempDir;

struct FakeTray final : TrayHandle {
  // Points to the list in Agent, not to one of its own, because the window owns the tray and the
  // test reads the list. It has no value until env() sets it, right after making the tray.
  std::vector<std::pair<std::string, bool>>* states;
  void set_state(std::string tooltip, bool inside) override {
    states->emplace_back(std::move(tooltip), inside);
  }
};

// The installed service as the window meets it: the real link over the real pipe, in a folder
// of the test's own, to a stand-in agent; and a tray that records what it is told.
// The folder of pipes is named before the stand-in's server starts.
struct PipeFolder {
  PipeFolder() { env_scope.set("TARVIX_CANALES", pipes.path().string()); }
  testing::EnvScope env_scope;
  TempDir pipes;
};

struct Agent {
  // Has to stay ahead of stand_in: members are built in the order they are declared, and the
  // constructor of PipeFolder sets the variable that tells where the pipes are.
  PipeFolder folder;
  testing::StandInAgent stand_in;
  std::vector<TraySpawn> trays;
  std::vector<std::pair<std::string, bool>> tray_states;
  // The real system environment with two parts replaced. The functions keep a pointer to this
  // Agent, so it must stay where it is and outlive the window; the tests declare it before the
  // window for that reason.
  HostingEnv env() {
    HostingEnv e = system_hosting_env();
    e.service_installed = [] { return true; };
    e.spawn_tray = [this](TraySpawn s) -> std::unique_ptr<TrayHandle> {
      trays.push_back(std::move(s));
      auto t = std::make_unique<FakeTray>();
      t->states = &tray_states;
      return t;
    };
    return e;
  }
};

// A folder of the test's own keeps keys, tokens and settings apart from the real ones. The
// language is fixed because the expected sentences are Spanish.
WindowOptions options_in(const TempDir& dir) {
  WindowOptions o;
  o.data_folder = dir.path();
  o.language = desktop::Language::Spanish;
  return o;
}

// leg and uid get the same number, so these tests do not tell which of the two a match goes by.
Guest guest(std::uint64_t leg, std::string name, bool recording = false) {
  Guest g;
  g.leg = leg;
  g.uid = leg;
  g.name = std::move(name);
  g.org = "Soporte Sur";
  g.recording = recording;
  return g;
}

TEST(MainWindowEvents, OnlineSetsTheNumberAndOnlyANewerVersionWithAnAddress) {
  TempDir dir;
  MainWindow w(options_in(dir), {});
  struct Case {
    std::string latest, url;
    bool newer;
  };
  // This program is 0.1.14. An equal or older version offers nothing, and 0.1.15 without an
  // address offers nothing either, as there would be nowhere to send the user. download_url
  // follows the latest report in every case.
  const Case cases[] = {{"0.1.14", "https://x/d", false},
                        {"0.1.13", "https://x/d", false},
                        {"0.1.15", "", false},
                        {"0.1.15", "https://x/d", true}};
  for (const Case& c : cases) {
    w.apply_host_event(ev::Online{123456789, c.latest, "0.1.0", c.url});
    EXPECT_EQ(w.own_number, 123456789u);
    EXPECT_TRUE(w.online);
    EXPECT_EQ(w.newer_version_url.has_value(), c.newer) << c.latest << " " << c.url;
    EXPECT_EQ(w.download_url, c.url);
  }
  // A passing loss of connection just turns online off. A fatal one also leaves its sentence in
  // hosting_problem, until the next Online clears it.
  w.apply_host_event(ev::Offline{"", "sin red", false});
  EXPECT_FALSE(w.online);
  EXPECT_TRUE(w.hosting_problem.empty());
  w.apply_host_event(ev::Offline{"bad_key", "la clave no vale", true});
  EXPECT_EQ(w.hosting_problem, "la clave no vale");
  w.apply_host_event(ev::Online{123456789, "0.1.14", "", ""});
  EXPECT_TRUE(w.hosting_problem.empty());
}

TEST(MainWindowEvents, UpdateRequiredTakesTheAddressFromTheSentenceWhenThereIsOne) {
  TempDir dir;
  MainWindow w(options_in(dir), {});
  w.apply_host_event(ev::Online{123456789, "0.2.0", "0.2.0", "https://antes/"});
  // With no address in the sentence, the one from the last Online stays.
  w.apply_host_event(ev::Offline{"update_required", "hay que actualizar: nada más", true});
  EXPECT_TRUE(w.update_required);
  EXPECT_EQ(w.download_url, "https://antes/");
  w.apply_host_event(
      ev::Offline{"update_required", "descarga\u00a0en https://nueva/tarvix.exe ya", true});
  EXPECT_EQ(w.download_url, "https://nueva/tarvix.exe");
  // Any Unicode white space parts the words, right before the address too.
  for (const char* space : {"\u00a0", "\u2003", "\u3000", "\t"}) {
    std::string address = fmt::format("https://otra{}/", static_cast<unsigned char>(space[0]));
    w.apply_host_event(ev::Offline{"update_required", fmt::format("en{}{} ya", space, address), true});
    EXPECT_EQ(w.download_url, address) << static_cast<int>(space[0]);
  }
  EXPECT_TRUE(w.hosting_problem.empty()) << "the sentence of update_required is not a problem";
}

TEST(MainWindowEvents, APromptReplacesTheOneOnScreenAndClosesOnlyForItsLeg) {
  TempDir dir;
  MainWindow w(options_in(dir), {});
  w.apply_host_event(ev::Prompt{guest(1, "Ana"), 60});
  // The second prompt takes the place of the first without an answer to it, and starts out as not
  // yet shown.
  w.apply_host_event(ev::Prompt{guest(2, "Luis"), 30});
  ASSERT_TRUE(w.prompt);
  EXPECT_EQ(w.prompt->guest.name, "Luis");
  EXPECT_FALSE(w.prompt->shown);
  // The deadline was set a moment ago as that moment plus 30 seconds, so what is left can be a
  // little under 30 but never more.
  auto left = w.prompt->deadline - MainWindow::Clock::now();
  EXPECT_GT(left, 29s);
  EXPECT_LE(left, 30s);
  // A late close for Ana's request must not take away the one from Luis.
  w.apply_host_event(ev::PromptClosed{1});
  EXPECT_TRUE(w.prompt);
  w.apply_host_event(ev::PromptClosed{2});
  EXPECT_FALSE(w.prompt);
}

TEST(MainWindowEvents, GuestsKeepTheirEntryTimeAndAnEmptyListClearsTheSession) {
  TempDir dir;
  MainWindow w(options_in(dir), {});
  w.apply_host_event(ev::Guests{{guest(1, "Ana")}});
  ASSERT_EQ(w.technicians.size(), 1u);
  ASSERT_TRUE(w.inside_since);
  // A value that no entry made now could have, so that below a kept time and a new one can be told
  // apart.
  w.technicians[0].since = 1000;  // as if Ana had come in long ago
  auto first = *w.inside_since;
  // Ana moves from first place to second, so her time can be kept just by matching the guest, not
  // the position. The rest of her entry is taken from the new list: recording is now on.
  w.apply_host_event(ev::Guests{{guest(2, "Luis"), guest(1, "Ana", true)}});
  ASSERT_EQ(w.technicians.size(), 2u);
  EXPECT_EQ(w.technicians[0].guest.name, "Luis");
  EXPECT_GT(w.technicians[0].since, 1000u);
  EXPECT_EQ(w.technicians[1].since, 1000u);
  EXPECT_TRUE(w.technicians[1].guest.recording);
  // The session began when the first guest came in and lasts while anyone is inside; another guest
  // does not restart it.
  EXPECT_EQ(*w.inside_since, first);
  w.apply_host_event(ev::Guests{});
  EXPECT_TRUE(w.technicians.empty());
  EXPECT_FALSE(w.inside_since);
}

TEST(MainWindowHosting, WithTheServiceTheAgentServesAndTheTrayFollowsWhoIsInside) {
  if (::geteuid() != 0) GTEST_SKIP() << "the pipe's folder must be root's";
  TempDir dir;
  // Declared before the window so that the pipe, the trays and their record are still there while
  // the window is torn down.
  Agent agent;
  MainWindow w(options_in(dir), agent.env());
  setup_hosting(w);
  EXPECT_EQ(w.host_role, HostRole::Agent);
  EXPECT_TRUE(w.service_installed);
  EXPECT_TRUE(w.capture_available);
  ASSERT_EQ(agent.trays.size(), 1u);
  EXPECT_EQ(agent.trays[0].open_text, "Abrir Tarvix");
  EXPECT_EQ(agent.trays[0].quit_text, "Salir");
  EXPECT_EQ(w.tray_tooltip, "Tarvix");
  ASSERT_TRUE(agent.stand_in.wait_windows(1, 5s)) << "the window's link never reached the pipe";
  // The version comes with the agent's greeting, which can arrive a little after the connection
  // itself.
  ASSERT_TRUE(testing::wait_until([&] { return agent_version(w).has_value(); }, 5s));
  EXPECT_EQ(agent_version(w), std::optional<std::string>("0.1.14"));

  // What the agent reports comes in through the window's channel, as the frame drains it.
  auto drain = [&](std::size_t count) {
    std::size_t seen = 0;
    return testing::wait_until(
        [&] {
          while (auto e = w.host_events.try_recv()) {
            w.apply_host_event(std::move(*e));
            ++seen;
          }
          return seen >= count;
        },
        5s);
  };
  // A link that came before the pipe listened was told once that the service does not answer.
  while (auto e = w.host_events.try_recv()) {
    EXPECT_TRUE(std::holds_alternative<ev::Offline>(*e));
    w.apply_host_event(std::move(*e));
  }
  w.update_tray_tooltip();
  // The tray was made with the tooltip "Tarvix" and it is still that. set_state is for changes
  // alone, which is why the five calls in this test leave three entries in the record.
  EXPECT_TRUE(agent.tray_states.empty()) << "nothing changed";
  agent.stand_in.report(ev::Online{238532858, "", "", ""});
  ASSERT_TRUE(drain(1));
  EXPECT_EQ(w.own_number, std::optional<std::uint32_t>(238532858));
  w.update_tray_tooltip();
  // While someone is inside, the names replace the number and the flag is true; with the empty
  // list the number comes back.
  agent.stand_in.report(ev::Guests{{guest(1, "Ana"), guest(2, "Luis")}});
  ASSERT_TRUE(drain(1));
  w.update_tray_tooltip();
  w.update_tray_tooltip();
  agent.stand_in.report(ev::Guests{});
  ASSERT_TRUE(drain(1));
  w.update_tray_tooltip();
  const std::vector<std::pair<std::string, bool>> expected{{"Tarvix · 238 532 858", false},
                                                           {"Tarvix · Dentro: Ana, Luis", true},
                                                           {"Tarvix · 238 532 858", false}};
  EXPECT_EQ(agent.tray_states, expected);

  // The dialogs' answers and the goodbye go to the agent over the pipe.
  agent.stand_in.report(ev::Prompt{guest(9, "Eva"), 60});
  ASSERT_TRUE(drain(1));
  ASSERT_TRUE(w.prompt);
  // The answer takes its leg, 9, from the prompt on screen, which is then gone.
  w.answer_prompt(true);
  EXPECT_FALSE(w.prompt);
  w.say_goodbye();
  // Both commands must arrive, and in this order. Stop goes out here because the user is leaving;
  // taking hosting down and up again sends none, as the last check shows.
  ASSERT_TRUE(agent.stand_in.wait_commands(2, 5s));
  const std::vector<std::string> sent{"{\"Answer\":{\"leg\":9,\"accept\":true}}", "\"Stop\""};
  EXPECT_EQ(agent.stand_in.commands(), sent);

  // Setting hosting up again keeps the one tray and makes a new link; the agent's road sends
  // no Stop, and the old link leaves the pipe.
  stop_hosting(w);
  // Still the first tray: a second one would put two icons on the desktop. The number is forgotten
  // until the agent reports it again.
  EXPECT_EQ(agent.trays.size(), 1u);
  EXPECT_FALSE(w.own_number);
  EXPECT_EQ(w.host_role, HostRole::Agent);
  ASSERT_TRUE(agent.stand_in.wait_windows(1, 5s));
  // A Stop sent by mistake would need a moment to cross the pipe, so the list is compared after a
  // short wait.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(agent.stand_in.commands(), sent);
}

TEST(MainWindowHosting, WhileTheAgentIsAwayTheWindowIsToldOnceAndShowsNoConnection) {
  TempDir dir;
  // The folder exists but no server listens in it, as when the service is installed and not
  // running.
  PipeFolder folder;
  HostingEnv env = system_hosting_env();
  env.service_installed = [] { return true; };
  // A desktop may give no tray at all, and the window has to go on without it.
  env.spawn_tray = [](TraySpawn) -> std::unique_ptr<TrayHandle> { return nullptr; };
  MainWindow w(options_in(dir), env);
  // Puts the window online first, so that the Offline below has something to change.
  w.apply_host_event(ev::Online{238532858, "", "", ""});
  setup_hosting(w);
  ASSERT_EQ(w.host_role, HostRole::Agent);
  auto e = w.host_events.recv_until(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(e);
  auto* offline = std::get_if<ev::Offline>(&*e);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->why, "el servicio de Tarvix no contesta");
  // Not fatal: the link goes on trying, and the agent may still come up.
  EXPECT_FALSE(offline->fatal);
  w.apply_host_event(std::move(*e));
  EXPECT_FALSE(w.online);
  EXPECT_EQ(agent_version(w), std::nullopt) << "no greeting yet";
  // Commands while nobody answers are lost without harm.
  w.say_goodbye();
  // Long enough for further attempts to fail; none of them may report the same thing again.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(w.host_events.try_recv()) << "told once only";
}

TEST(MainWindowHosting, AMockUpMakesNoTrayEvenWithTheService) {
  TempDir dir;
  Agent agent;
  WindowOptions o = options_in(dir);
  // 0 is a mock-up like the others; having none is kNoMockScreen.
  o.mock_screen = 0;
  MainWindow w(o, agent.env());
  setup_hosting(w);
  EXPECT_EQ(w.host_role, HostRole::Agent);
  EXPECT_TRUE(agent.trays.empty());
}

TEST(MainWindowHosting, ADamagedKeyLeavesNothingServingAndTheDialogsSendNothing) {
  TempDir dir;
  { std::ofstream(dir / "equipo.key") << "no es una clave"; }
  HostingEnv env;
  // Without the service the window would host in this process, and for that it needs the key in
  // equipo.key. It can't be read, so the role stays None and hosting_problem says why.
  env.service_installed = [] { return false; };
  MainWindow w(options_in(dir), env);
  setup_hosting(w);
  EXPECT_EQ(w.host_role, HostRole::None);
  EXPECT_FALSE(w.hosting_problem.empty());
  w.apply_host_event(ev::Prompt{guest(1, "Ana"), 60});
  w.answer_prompt(false);
  EXPECT_FALSE(w.prompt) << "the prompt goes even when no answer can be sent";
}

TEST(MainWindowHosting, QuittingStopsTheHostInThisProcess) {
  TempDir dir;
  MainWindow w(options_in(dir), {});
  auto [inbox, received] = core::make_channel<core::host::HostInbox>();
  // Role and link are set by hand, so what the window sends lands in this test's channel and no
  // real host runs.
  w.host_role = HostRole::InProcess;
  w.host_link = inbox;
  w.apply_host_event(ev::Prompt{guest(4, "Ana"), 60});
  w.answer_prompt(false);
  w.say_goodbye();
  std::vector<HostCommand> commands;
  while (auto m = received.try_recv())
    if (auto* c = std::get_if<core::host::host_inbox::Command>(&*m)) commands.push_back(c->command);
  // The answer has to come before Stop, since a host that has stopped could no longer pass it on.
  ASSERT_EQ(commands.size(), 2u);
  auto* answer = std::get_if<hc::Answer>(&commands[0]);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->leg, 4u);
  EXPECT_FALSE(answer->accept);
  EXPECT_TRUE(std::holds_alternative<hc::Stop>(commands[1]));
}

TEST(MainWindowLinks, ShowRequestsAndUnreadableLinks) {
  TempDir dir;
  MainWindow w(options_in(dir), {});
  w.hidden = true;
  w.handle_link("tarvix:abierta");
  EXPECT_TRUE(w.hidden) << "a tray start that found this window changes nothing";
  w.handle_link("tarvix:mostrar");
  EXPECT_FALSE(w.hidden);
  EXPECT_TRUE(w.link_message.empty());
  w.hidden = true;
  // The link is not understood, yet the window still comes forward to say so. The sentence does
  // not repeat the link, and so does not show its pass.
  w.handle_link("tarvix://connect/12?pass=secreto");
  EXPECT_FALSE(w.hidden);
  EXPECT_EQ(w.link_message.in(w.texts()), "El enlace con el que se ha abierto Tarvix no se entiende.");

  WindowOptions mock = options_in(dir);
  mock.mock_screen = 0;
  MainWindow m(mock, {});
  m.hidden = true;
  // A mock-up takes no links at all: it neither comes forward nor shows a message, so its picture
  // stays the same.
  m.handle_link("tarvix:mostrar");
  m.handle_link("basura");
  EXPECT_TRUE(m.hidden);
  EXPECT_TRUE(m.link_message.empty());
}

// The server's answer to a redeemed pass. The e-mail address decides whether it belongs to the
// technician who is signed in; the other names differ from Ana's in both tests.
core::PassLogin pass_for(std::string email, std::uint32_t device) {
  core::PassLogin p;
  p.token = "t-pase";
  p.user = core::User{"Otra Persona", "Otra", std::move(email), ""};
  p.device = device;
  return p;
}

TEST(MainWindowLinks, APassOfAnotherTechnicianNeverSwitchesTheSignedInOne) {
  TempDir dir;
  MainWindow w(options_in(dir), {});
  w.session_token = "t-mia";
  w.user = core::User{"Ana", "Soporte", "ana@example.com", ""};
  // An address with braces is shown as it is: the text is filled in one pass.
  apply_job_result(w, job_result::PassRedeemed{pass_for("x{}y@example.com", 512884109)});
  EXPECT_EQ(w.session_token, "t-mia");
  EXPECT_EQ(w.user->email, "ana@example.com");
  EXPECT_EQ(w.link_message.in(w.texts()),
            "Este enlace es de otro técnico (x{}y@example.com). Cierra la sesión de "
            "ana@example.com y vuelve a pulsar «Conectar».");
  EXPECT_TRUE(w.sessions.empty());
}

TEST(MainWindowLinks, APassOfTheSameTechnicianSignsInAndConnects) {
  TempDir dir;
  MainWindow w(options_in(dir), {});
  w.own_number = 512884109;  // so that connecting stops at the own-number check
  w.session_token = "t-mia";
  w.user = core::User{"Ana", "Soporte", "ana@example.com", ""};
  // The same address counts as the same technician, so the new token replaces the old one in
  // memory and on disk. The pass names this very computer, which ends the attempt with a message
  // instead of a real session.
  apply_job_result(w, job_result::PassRedeemed{pass_for("ana@example.com", 512884109)});
  EXPECT_EQ(w.session_token, "t-pase");
  EXPECT_EQ(core::load_session_token(dir.path()), "t-pase");
  EXPECT_EQ(w.store.settings.email, "ana@example.com");
  EXPECT_EQ(w.link_message.in(w.texts()), "Ese es el número de este mismo equipo.");

  core::ApiError bad;
  bad.code = "bad_pass";
  // A pass that cannot be redeemed changes the message; bad_pass gets a sentence of its own that
  // tells the user what to do.
  apply_job_result(w, job_result::PassRedeemed{std::unexpected(bad)});
  EXPECT_EQ(w.link_message.in(w.texts()),
            "El enlace ya no vale: dura un minuto y una sola vez. Vuelve a pulsar «Conectar».");
}

TEST(MainWindowConnect, SignedOutAsksForTheSignInFirst) {
  TempDir dir;
  MainWindow w(options_in(dir), {});
  connect_to_number(w, 123456789);
  // The number is kept so that the connection can follow once the sign-in is done.
  EXPECT_EQ(w.connect_after_sign_in, 123456789u);
  ASSERT_TRUE(w.sign_in);
  EXPECT_TRUE(w.sessions.empty());
}

TEST(ConsentPresses, APressAnswersOnlyTheGuestShownWhenItBegan) {
  const auto t0 = Clock::now();
  struct Case {
    const char* what;
    std::chrono::milliseconds press_at;  // after the guest showed
    bool press_accept;
    bool release_accept;
    bool second_guest_before_release;
    std::optional<bool> answer;
  };
  // Accepting lets someone in, so it counts just after the guest has been on screen for a while:
  // 300 ms is too soon, 1000 ms is enough. Rejecting does no harm and works at once. Press and
  // release must also be on the same button with the same guest showing.
  const Case cases[] = {
      {"accept after the guard", 1000ms, true, true, false, true},
      {"accept within the guard", 300ms, true, true, false, std::nullopt},
      {"reject at once", 0ms, false, false, false, false},
      {"pressed on one, released on the other", 1000ms, false, true, false, std::nullopt},
      {"a new guest between press and release", 1000ms, true, true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    ConsentPresses p;
    p.shown(1, t0);
    // The same guest is reported again, as on each new frame. That must not restart the guard, or
    // a press would forever come too early.
    p.shown(1, t0 + c.press_at);
    p.press_began(c.press_accept, t0 + c.press_at);
    if (c.second_guest_before_release) p.shown(2, t0 + c.press_at + 10ms);
    EXPECT_EQ(p.released(c.release_accept), c.answer) << c.what;
  }
  // A new guest restarts the guard: a quick press on it counts for nothing.
  ConsentPresses p;
  p.shown(1, t0);
  p.shown(2, t0 + 2s);
  // 2.1 seconds after the first guest but just 100 ms after the second, so the press would count
  // if the guard still ran from the first. The next one comes a full second after the second guest
  // and does.
  p.press_began(true, t0 + 2s + 100ms);
  EXPECT_EQ(p.released(true), std::nullopt);
  p.press_began(true, t0 + 3s);
  EXPECT_EQ(p.released(true), true);
  EXPECT_EQ(p.released(true), std::nullopt) << "one press, one answer";
}

TEST(ConsentPresses, AKeyOnTheFocusedButtonAnswersAfterTheGuard) {
  const auto t0 = Clock::now();
  struct Case {
    const char* what;
    std::chrono::milliseconds key_at;  // after the guest showed
    bool accept;
    std::optional<bool> answer;
  };
  // A key has no release to wait for, so keyed answers straight away. The guard is the same as for
  // the mouse: 300 ms is too soon to accept, 900 ms is not.
  const Case cases[] = {
      {"accept after the guard", 900ms, true, true},
      {"accept within the guard", 300ms, true, std::nullopt},
      {"reject at once", 0ms, false, false},
  };
  for (const Case& c : cases) {
    ConsentPresses p;
    p.shown(1, t0);
    EXPECT_EQ(p.keyed(c.accept, t0 + c.key_at), c.answer) << c.what;
  }
  ConsentPresses none;
  EXPECT_EQ(none.keyed(true, t0 + 5s), std::nullopt) << "no guest on screen";
  // A key between a press and its release leaves the release nothing to answer.
  ConsentPresses p;
  p.shown(1, t0);
  p.press_began(true, t0 + 1s);
  // The key has already answered for this guest. If the press were still held, letting go would
  // send a second answer, and here the opposite one.
  EXPECT_EQ(p.keyed(false, t0 + 1100ms), false);
  EXPECT_EQ(p.released(true), std::nullopt);
}

TEST(MainWindowHelpers, TimesAddressesAndSizes) {
  // Hours appear from 3600 seconds on; below that the minutes keep two digits, so 65 seconds is
  // "01:05".
  EXPECT_EQ(elapsed_text(3599), "59:59");
  EXPECT_EQ(elapsed_text(3600), "1:00:00");
  EXPECT_EQ(elapsed_text(65), "01:05");
  // 23:30 UTC on a computer at UTC+1 is 00:30.
  EXPECT_EQ(local_hours_minutes(1700000000 - 1700000000 % 86400 + 84600, 3600), "00:30");
  // The other way round: 00:10 UTC, one hour to the west, is 23:10 of the day before.
  EXPECT_EQ(local_hours_minutes(86400 + 600, -3600), "23:10");
  // Just https passes, in upper or lower case, and it needs something after the slashes and no
  // blank. The address comes from outside, so other schemes such as file: or javascript: are
  // refused.
  for (auto [address, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"https://descargas.example/tarvix.exe", true},
           {"HTTPS://descargas.example/", true},
           {"http://descargas.example/tarvix.exe", false},
           {"file:///etc/passwd", false},
           {"javascript:alert(1)", false},
           {"https://", false},
           {"https://a b", false},
           {"", false}})
    EXPECT_EQ(download_address_allowed(address), ok) << address;
  EXPECT_EQ(technicians_viewport("x", nullptr, 6, 2, std::nullopt).inner_size,
            (gui::Vec2{340, 498}));
  // Either of the first two flags gives Minimize, and the first does so even when the third is
  // set. The third alone gives Hide, and the window closes for good when none is.
  EXPECT_EQ(main_close_outcome(true, false, true), CloseOutcome::Minimize);
  EXPECT_EQ(main_close_outcome(false, true, false), CloseOutcome::Minimize);
  EXPECT_EQ(main_close_outcome(false, false, true), CloseOutcome::Hide);
  EXPECT_EQ(main_close_outcome(false, false, false), CloseOutcome::Close);
}

TEST(MainWindowHelpers, ANameWithBracesIsShownAsItIs) {
  TextTable es(Language::Spanish);
  // Text that has been put in is not searched again: the "{}" in the name stays, and so does
  // "{who}", which looks like another placeholder.
  EXPECT_EQ(fill_placeholders(es[txt::kThrowOut], "{}", "Ana {} {who}"), "Expulsar a Ana {} {who}");
  EXPECT_EQ(fill_placeholders(es[txt::kSecondsLeftAnswer], "{}", "{}"),
            "Quedan {} s para contestar");
}

TEST(MainWindowHelpers, TheTooltipKeepsItsFirst127Utf16Units) {
  EXPECT_EQ(tray_tooltip_text(std::string(200, 'a')), std::string(127, 'a'));
  // A letter outside the basic plane counts two and is never cut in two.
  std::string text = std::string(126, 'a') + "\U0001F600" + "b";
  EXPECT_EQ(tray_tooltip_text(text), std::string(126, 'a'));
  EXPECT_EQ(tray_tooltip_text("Tarvix · Dentro: Ana"), "Tarvix · Dentro: Ana");
}

TEST(MainWindowMockUps, TheWarehouseTerminalWasSeenYesterdayAt1840) {
  // Local times: 10:00 and 03:00 (between midnight and 05:20 too).
  for (std::uint64_t local : {36000u, 10800u}) {
    // now is the local time written as seconds, on day 20000. demo_fleet gets UTC and an offset
    // one hour to the west, so the hour added here is taken off again inside.
    std::uint64_t now = 20000 * 86400ull + local;
    auto fleet = demo_fleet(now + 3600, -3600);
    ASSERT_EQ(fleet.size(), 6u);
    const core::Device& terminal = fleet[3];
    EXPECT_FALSE(terminal.online);
    ASSERT_TRUE(terminal.seen_ago);
    // Seen at 18:40 the day before, local time.
    EXPECT_EQ(local + 86400 - *terminal.seen_ago, 18 * 3600 + 40 * 60u);
    EXPECT_EQ(fleet[0].inside, std::vector<std::string>{"Lucía Martín"});
  }
}

TEST(MainWindowMockUps, EachMockUpPhotographsItsOwnViewport) {
  WindowOptions o;
  const std::pair<MockScreen, PhotoTarget> cases[] = {
      {0, PhotoTarget::Main},        {1, PhotoTarget::Main},   {6, PhotoTarget::Request},
      {7, PhotoTarget::Technicians}, {8, PhotoTarget::SignIn}, {9, PhotoTarget::SignIn},
      {10, PhotoTarget::SignIn},     {11, PhotoTarget::Main}};
  for (auto [mock, target] : cases) {
    o.mock_screen = mock;
    EXPECT_EQ(photo_target(o), target) << int(mock);
  }
  // The same options are used from here on and each step adds to them: no mock-up gives the main
  // window, a number to connect to gives the session, and open_files on top of that gives the
  // files window.
  o.mock_screen = kNoMockScreen;
  EXPECT_EQ(photo_target(o), PhotoTarget::Main);
  o.connect_to = 123456789;
  EXPECT_EQ(photo_target(o), PhotoTarget::Session);
  o.open_files = true;
  EXPECT_EQ(photo_target(o), PhotoTarget::Files);
}

}  // namespace
}  // namespace tarvix::desktop::ui
