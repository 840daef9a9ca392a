// Admission of technicians on the host's state, with its clocks in the test's hands: every
// path of a connect request with its answers and log lines, the prompt and its deadline, join
// requests, the server's ends, link losses, and the enrolment messages.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>

#include "core/data/enrolment.hpp"
#include "core/host/admission.hpp"
#include "core/host/host_state.hpp"
#include "core/host/negotiation.hpp"
#include "proto/signed.hpp"
#include "tests/support/child.hpp"
#include "tests/support/host1_bench.hpp"
#include "tests/support/host2_log.hpp"

namespace tarvix::core::host {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::TicketMaker;
namespace to_device = proto::server_to_device;

using Host = testing::WelcomedHost;

// Fills the whole key with one byte, so two keys match exactly when their fill numbers do. Tests
// pair a returning entry or a peer with its token by using the same number, as in key_of(5) on
// both sides.
ResumeKey key_of(std::uint8_t fill) {
  ResumeKey key;
  key.fill(fill);
  return key;
}

// The default fingerprint is the one under which the bench's requests get their return accepted. A
// test that wants a good key with the wrong fingerprint passes another text, as the "sha-256 CD"
// row does.
std::string token(const ResumeKey& key, const std::string& fp = "sha-256 AB") {
  return proto::make_resume_token(key, fp);
}

// --- the decision for one request ------------------------------------------------------------

TEST(Admission, EachPathOfARequestGetsItsAnswerAndItsLogLines) {
  // One row of the table, run on a fresh host. An empty `before` leaves the host as the bench
  // makes it, default ticket fields stand for user 42, and no `resume` means a first visit. Rows
  // that leave out `prompt` get false.
  struct Case {
    std::string name;
    std::function<void(Host&)> before;
    TicketMaker::Fields ticket;
    std::optional<std::string> resume;
    Json sent;            // the one message the server gets
    // Empty when the row has no such line to look for; the log is then not checked beyond the
    // request itself.
    std::string line;     // a line the request leaves after "pide entrar"
    bool prompt = false;  // the owner is asked
  };
  TicketMaker::Fields unattended;
  unattended.typ = "unattended";
  // Differs from the default ticket in the user alone, so a return with a good key fails just
  // because the entry belongs to user 42.
  TicketMaker::Fields other_user;
  other_user.uid = 43;
  // A right to return as the host keeps it: who let the technician in the first time, the user,
  // the key and the moment it runs out. Here it is good for 60 s more.
  const auto customer_entry = [](Host& h) {
    h.state().returning.push_back({proto::AcceptedBy::customer(), 42, key_of(1), h.t0() + 60s});
  };
  // The same right, but first gained by the server's permission. It has its own key, so a row must
  // send token(key_of(2)) to reach it.
  const auto permission_entry = [](Host& h) {
    h.state().returning.push_back({proto::AcceptedBy::permission(), 42, key_of(2), h.t0() + 60s});
  };
  const Json prompt = {{"t", "connect_pending"}, {"leg", 1}, {"waiting", "customer"}};
  const Json rejected = {{"t", "connect_answer"}, {"leg", 1}, {"result", "rejected"}};
  // A token that does not fit its entry (other user, other fingerprint, time over, or a permission
  // entry with an ordinary ticket) is not a refusal: the request carries on as a first visit and
  // the owner is asked. Rejection is for unattended tickets, where the enrolment is missing or
  // belongs to another organisation.
  const std::vector<Case> cases = {
      {"nobody inside: the person at the computer is asked", {}, {}, {}, prompt, "", true},
      {"a technician inside is asked to let the new one join",
       [](Host& h) { h.add_inside(90, 77, proto::AcceptedBy::customer(), key_of(9)); },
       {},
       {},
       {{"t", "connect_pending"}, {"leg", 1}, {"waiting", "technicians"}},
       ""},
      {"unattended, enrolled in the ticket's organisation",
       [](Host& h) { h.enrol(9); },
       unattended,
       {},
       {{"t", "connect_answer"}, {"leg", 1}, {"result", "accepted"}, {"accepted_by", "permission"}},
       "Ana entra sin aceptar, con permiso del servidor"},
      {"unattended, not enrolled",
       {},
       unattended,
       {},
       rejected,
       "permiso de Ana rechazado: este equipo no está dado de alta para acceso sin aceptar"},
      {"unattended, enrolled in another organisation",
       [](Host& h) { h.enrol(8); },
       unattended,
       {},
       rejected,
       "permiso de Ana rechazado: el permiso es de otra organización"},
      {"a return from the list, admitted as the first time",
       customer_entry,
       {},
       token(key_of(1)),
       {{"t", "connect_answer"}, {"leg", 1}, {"result", "accepted"}, {"accepted_by", "customer"}},
       "Ana vuelve tras un corte"},
      {"a return by permission once the enrolment is gone", permission_entry, unattended,
       token(key_of(2)), rejected,
       "permiso de Ana rechazado: este equipo no está dado de alta para acceso sin aceptar"},
      {"a return by permission with a ticket that is not unattended",
       [&](Host& h) {
         // Enrolled in the organisation that the unattended rows succeed with, so the enrolment
         // cannot be what stops this return. The ticket's type is the one thing left that sends it
         // to the prompt.
         h.enrol(9);
         permission_entry(h);
       },
       {},
       token(key_of(2)),
       prompt,
       "",
       true},
      {"a token of another user",
       customer_entry,
       other_user,
       token(key_of(1)),
       {{"t", "connect_pending"}, {"leg", 1}, {"waiting", "customer"}},
       "",
       true},
      {"a token for another fingerprint",
       customer_entry,
       {},
       token(key_of(1), "sha-256 CD"),
       prompt,
       "",
       true},
      {"a return whose time is over",
       [](Host& h) {
         // The entry runs out at t0 and the request comes at t0: the limit itself already counts
         // as over.
         h.state().returning.push_back({proto::AcceptedBy::customer(), 42, key_of(1), h.t0()});
       },
       {},
       token(key_of(1)),
       prompt,
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop, so a line left by an earlier row cannot satisfy this one.
    testing::LogCapture log;
    Host h;
    // Calling an empty std::function throws, and several rows have none.
    if (c.before) c.before(h);
    h.request(1, h.ticket(c.ticket), c.resume);
    auto sent = h.bench->sent();
    // Exactly one message: a pending notice or a final answer, not both. The assertion also guards
    // the index below.
    ASSERT_EQ(sent.size(), 1u) << Json(sent).dump();
    EXPECT_EQ(sent[0], c.sent);
    EXPECT_TRUE(log.has("Ana (Soporte SA) pide entrar"));
    if (!c.line.empty()) {
      EXPECT_TRUE(log.has(c.line)) << log.text();
    }
    // Looked for without waiting, so the prompt must already be queued when the request returns.
    // The row where technicians decide expects none, although it waits too.
    auto prompt_event = h.bench->events.next<host_event::Prompt>(0ms);
    EXPECT_EQ(prompt_event.has_value(), c.prompt);
    if (prompt_event) {
      // The user comes from the row, since one of them asks as user 43. The final 60 is the time
      // the owner is given, in seconds, and agrees with the pending deadline checked below.
      EXPECT_EQ(*prompt_event,
                (host_event::Prompt{
                    Guest{1, c.ticket.uid, "Ana", "Soporte SA", 987654321, false, false}, 60}));
    }
    // A connect_pending message has no "result", so the default "" makes it count as not accepted.
    const bool accepted = c.sent.value("result", "") == "accepted";
    EXPECT_EQ(h.state().accepted.size(), accepted ? 1u : 0u);
    if (accepted) {
      // Once accepted, the technician has 30 s to bring its offer.
      // OnePromptAtATimeAnsweredOnceByTheOwner follows that deadline to its end.
      EXPECT_EQ(h.state().accepted[0].deadline, h.t0() + 30s);
      EXPECT_TRUE(log.has("Ana puede entrar"));
      EXPECT_TRUE(h.state().returning.empty()) << "a used return is gone";
    }
    const bool waits = c.sent.value("t", "") == "connect_pending";
    ASSERT_EQ(h.state().pending.size(), waits ? 1u : 0u);
    if (waits) {
      EXPECT_EQ(h.state().pending[0].deadline, h.t0() + 60s);
    }
    // The paths are opened while the request still waits, not after the yes. A rejected request
    // must leave them closed, as nobody is there to use them.
    EXPECT_EQ(h.state().paths.has_value(), waits || accepted) << "paths ready for the offer";
  }
}

// The host may not have noticed the cut yet: leg 90 is still among the viewers and the returning
// list is empty. The key is therefore matched against the live peer, which gives way to the new
// leg.
TEST(Admission, AReturnWhosePeerIsStillThereEndsItAndEntersAsBefore) {
  testing::LogCapture log;
  Host h;
  h.add_inside(90, 42, proto::AcceptedBy::technician(77), key_of(5));
  h.request(1, h.ticket(), token(key_of(5)));
  auto sent = h.bench->sent();
  ASSERT_EQ(sent.size(), 2u) << Json(sent).dump();
  // The old leg is ended before the new one is accepted. The answer repeats the 77 that let leg 90
  // in, not the returning user's own 42.
  EXPECT_EQ(sent[0],
            (Json{{"t", "leg_event"}, {"leg", 90}, {"event", "ended"}, {"reason", "resumed"}}));
  EXPECT_EQ(
      sent[1],
      (Json{{"t", "connect_answer"}, {"leg", 1}, {"result", "accepted"}, {"accepted_by", 77}}));
  // The old peer is marked as ending but stays in the list for now; the timers remove it later.
  EXPECT_TRUE(h.state().viewers[0].ending());
  EXPECT_TRUE(h.state().returning.empty()) << "resumed leaves no right to come back";
  EXPECT_TRUE(log.has("Ana vuelve tras un corte"));
}

// --- the prompt, its answer and its deadline ----------------------------------------------------

TEST(Admission, OnePromptAtATimeAnsweredOnceByTheOwner) {
  testing::LogCapture log;
  Host h;
  h.request(1, h.ticket());
  h.request(2, h.ticket());
  auto sent = h.bench->sent();
  ASSERT_EQ(sent.size(), 2u);
  // The owner can be asked about one request at a time, so the second is turned away at once
  // instead of being queued behind the first.
  EXPECT_EQ(sent[1], (Json{{"t", "connect_answer"}, {"leg", 2}, {"result", "busy"}}));
  EXPECT_EQ(h.state().pending.size(), 1u) << "a busy request leaves nothing";
  (void)h.bench->events.take();

  // Leg 2 was told it is busy and is not pending. The yes must not fall on leg 1, the one really
  // being asked about.
  host_dispatch(h.state(), host_inbox::Command{host_command::Answer{2, true}}, h.t0());
  EXPECT_TRUE(h.bench->sent().empty()) << "an answer for a leg that waits for nobody";
  host_dispatch(h.state(), host_inbox::Command{host_command::Answer{1, true}}, h.t0() + 5s);
  EXPECT_EQ(h.bench->sent(), (std::vector<Json>{{{"t", "connect_answer"},
                                                 {"leg", 1},
                                                 {"result", "accepted"},
                                                 {"accepted_by", "customer"}}}));
  EXPECT_EQ(h.bench->events.next<host_event::PromptClosed>(0ms), (host_event::PromptClosed{1}));
  ASSERT_EQ(h.state().accepted.size(), 1u);
  // Counted from the owner's yes, not from the request: 5 s + 30 s = 35 s.
  EXPECT_EQ(h.state().accepted[0].deadline, h.t0() + 35s);
  // A late no does not undo the yes: the leg is still accepted at 34 s, below.
  host_dispatch(h.state(), host_inbox::Command{host_command::Answer{1, false}}, h.t0() + 6s);
  EXPECT_TRUE(h.bench->sent().empty()) << "answered once";

  // No offer within 30 s: the leg is given up and the paths close.
  host_loop_timers(h.state(), h.t0() + 34s);
  EXPECT_EQ(h.state().accepted.size(), 1u);
  // The deadline is inclusive: the leg is there at 34 s and gone at exactly 35 s.
  host_loop_timers(h.state(), h.t0() + 35s);
  EXPECT_TRUE(h.state().accepted.empty());
  // The request already had its answer, so the server hears of the failure as the end of a leg and
  // not as a second connect_answer.
  EXPECT_EQ(h.bench->sent("leg_event"),
            (std::vector<Json>{
                {{"t", "leg_event"}, {"leg", 1}, {"event", "ended"}, {"reason", "failed"}}}));
  EXPECT_TRUE(log.has("Ana no ha llegado a conectar"));
  EXPECT_FALSE(h.state().paths);
}

TEST(Admission, ARefusedOrUnansweredPromptIsTheEndOfTheRequest) {
  testing::LogCapture log;
  Host h;
  h.request(1, h.ticket());
  host_dispatch(h.state(), host_inbox::Command{host_command::Answer{1, false}}, h.t0());
  EXPECT_EQ(h.bench->sent("connect_answer"),
            (std::vector<Json>{{{"t", "connect_answer"}, {"leg", 1}, {"result", "rejected"}}}));
  EXPECT_TRUE(log.has("Ana no entra: Rejected"));
  EXPECT_FALSE(h.state().paths) << "nobody left: the paths close";

  // The same host takes a new request after the refusal and opens its paths again. Made at 1 s, it
  // may wait until 61 s.
  h.request(3, h.ticket(), std::nullopt, h.t0() + 1s);
  ASSERT_TRUE(h.state().paths);
  // The wait of a pass is bounded by the request's deadline.
  EXPECT_LE(host_loop_timers(h.state(), h.t0() + 60500ms), h.t0() + 61s);
  // At 60.5 s half a second is left. A deadline counted from t0 instead of from the request would
  // have dropped it already.
  EXPECT_EQ(h.state().pending.size(), 1u);
  (void)h.bench->sent();
  (void)h.bench->events.take();
  // The pass at exactly 61 s is enough to time it out. The prompt closes with it, so the owner is
  // not left with a question that no longer counts.
  host_loop_timers(h.state(), h.t0() + 61s);
  EXPECT_EQ(h.bench->sent("connect_answer"),
            (std::vector<Json>{{{"t", "connect_answer"}, {"leg", 3}, {"result", "timeout"}}}));
  EXPECT_EQ(h.bench->events.next<host_event::PromptClosed>(0ms), (host_event::PromptClosed{3}));
  EXPECT_TRUE(log.has("Ana no entra: Timeout"));
  EXPECT_FALSE(h.state().paths);
  host_dispatch(h.state(), host_inbox::Command{host_command::Answer{3, true}}, h.t0() + 62s);
  EXPECT_TRUE(h.bench->sent().empty()) << "too late";
}

// With a technician inside, requests go to the technicians and several can wait together, unlike
// the owner's single prompt. Leg 5 runs out at 60 s and leg 6 at 70 s, unless answered earlier.
TEST(Admission, JoinRequestsWaitEachOnItsOwnDeadline) {
  testing::LogCapture log;
  Host h;
  h.add_inside(90, 77, proto::AcceptedBy::customer(), key_of(9));
  h.request(5, h.ticket());
  h.request(6, h.ticket(), std::nullopt, h.t0() + 10s);
  ASSERT_EQ(h.state().pending.size(), 2u);
  EXPECT_TRUE(h.state().pending[0].by_technicians);
  EXPECT_EQ(h.state().pending[1].deadline, h.t0() + 70s);
  (void)h.bench->sent();
  // Only the prompt takes the owner's answer.
  host_dispatch(h.state(), host_inbox::Command{host_command::Answer{5, true}}, h.t0());
  // Leg 5 is pending, yet the owner's yes does nothing: a join request is for the technicians to
  // decide.
  EXPECT_TRUE(h.bench->sent().empty());
  // A technician inside says yes to the first.
  resolve_pending(h.state(), 5, proto::ConnectResult::Accepted, proto::AcceptedBy::technician(77),
                  h.t0() + 20s);
  // When a technician lets someone in, accepted_by carries that technician's user number, where
  // the owner's yes carries the word "customer".
  EXPECT_EQ(
      h.bench->sent(),
      (std::vector<Json>{
          {{"t", "connect_answer"}, {"leg", 5}, {"result", "accepted"}, {"accepted_by", 77}}}));
  EXPECT_EQ(h.bench->events.size(), 0u) << "no prompt was shown, so none closes";
  host_loop_timers(h.state(), h.t0() + 69s);
  EXPECT_EQ(h.state().pending.size(), 1u);
  host_loop_timers(h.state(), h.t0() + 70s);
  // Filtered by type, so that other messages sent by these later passes do not count. Leg 6 is the
  // only one left to time out: 10 s + 60 s = 70 s.
  EXPECT_EQ(h.bench->sent("connect_answer"),
            (std::vector<Json>{{{"t", "connect_answer"}, {"leg", 6}, {"result", "timeout"}}}));
}

// --- the server ends legs; the link goes --------------------------------------------------------

TEST(Admission, TheServerEndsRequestsAndTechnicians) {
  testing::LogCapture log;
  Host h;
  h.request(1, h.ticket());
  (void)h.bench->sent();
  (void)h.bench->events.take();
  handle_server_message(h.state(), to_device::End{1, "cancelled"}, h.t0());
  EXPECT_TRUE(h.bench->sent().empty()) << "no answer for a request the server ended";
  // The prompt closes even though nobody answered it, since the request behind it is gone.
  EXPECT_EQ(h.bench->events.next<host_event::PromptClosed>(0ms), (host_event::PromptClosed{1}));
  EXPECT_TRUE(log.has("Ana ya no pide entrar: cancelled"));
  EXPECT_TRUE(h.state().pending.empty());
  EXPECT_FALSE(h.state().paths);

  // The reason the server gives, the reason the host reports back for the leg, and whether the
  // technician keeps a right to return.
  struct Case {
    std::string reason;
    std::string ended_as;
    bool may_return;
  };
  // A reason the host knows is passed on as it is and leaves no way back. An empty or unknown one,
  // such as "algo", is treated as a lost connection, which keeps the right to return.
  for (const Case& c :
       {Case{"viewer_left", "viewer_left", false}, Case{"disabled", "disabled", false},
        Case{"", "lost", true}, Case{"algo", "lost", true}}) {
    SCOPED_TRACE(c.reason);
    Host t;
    t.add_inside(90, 77, proto::AcceptedBy::customer(), key_of(9));
    handle_server_message(t.state(), to_device::End{90, c.reason}, t.t0());
    EXPECT_TRUE(t.state().viewers[0].ending());
    EXPECT_EQ(t.bench->sent("leg_event")[0]["reason"], c.ended_as);
    EXPECT_EQ(t.state().returning.size(), c.may_return ? 1u : 0u);
  }

  // An accepted leg the server ends is forgotten.
  Host a;
  // Admitted directly, without a request or a prompt, to start from a leg that is accepted but has
  // no session yet.
  admit(a.state(), 4, proto::Ticket{}, proto::AcceptedBy::customer(), a.t0());
  handle_server_message(a.state(), to_device::End{4, "cancelled"}, a.t0());
  EXPECT_TRUE(a.state().accepted.empty());
  EXPECT_FALSE(a.state().paths);
}

// Starts like AReturnWhosePeerIsStillThereEndsItAndEntersAsBefore, then the server cancels the new
// leg while the old peer is still ending. Neither leg may leave a right to return.
TEST(Admission, ATechnicianWhoLeftWhileComingBackEndsWithItsLine) {
  testing::LogCapture log;
  Host h;
  h.add_inside(90, 42, proto::AcceptedBy::technician(77), key_of(5));
  h.request(1, h.ticket(), token(key_of(5)));
  ASSERT_EQ(h.state().accepted.size(), 1u);
  (void)h.bench->sent();
  // Its window closed before its session was made: the server ends the new leg.
  handle_server_message(h.state(), to_device::End{1, "cancelled"}, h.t0() + 1s);
  // The line says that it leaves, not that it no longer asks to enter, because this leg had
  // already been accepted.
  EXPECT_TRUE(log.has("Ana sale: cancelled")) << log.text();
  EXPECT_TRUE(h.state().accepted.empty());
  EXPECT_TRUE(h.bench->sent().empty()) << "the server already knows";
  // Nothing lets it back in, and nothing of it is left on the host once the old peer is gone.
  EXPECT_TRUE(h.state().returning.empty());
  EXPECT_TRUE(h.state().viewers[0].ending());
}

TEST(Admission, ALostLinkDropsRequestsWithoutAnswers) {
  Host h;
  h.add_inside(90, 77, proto::AcceptedBy::customer(), key_of(9));
  h.request(5, h.ticket());              // a join request
  h.state().viewers[0].control.reset();  // the technician has gone quiet; now a prompt is shown
  // The waiting join request does not make this one busy: only another prompt to the owner would.
  // Both end up pending side by side.
  h.request(6, h.ticket());
  // Now there is one leg of each kind when the link goes: a join request, a prompt and an accepted
  // leg.
  admit(h.state(), 7, proto::Ticket{}, proto::AcceptedBy::customer(), h.t0());
  (void)h.bench->sent();
  (void)h.bench->events.take();
  on_link_down(h.state(), "", "se ha cortado", false, h.t0());
  // With the link gone there is no one to answer, so the three legs are dropped in silence.
  EXPECT_TRUE(h.bench->sent().empty());
  EXPECT_TRUE(h.state().pending.empty());
  EXPECT_TRUE(h.state().accepted.empty());
  auto events = h.bench->events.take();
  // Leg 5 was never shown to the owner and leg 7 was past asking, so just leg 6 closes a prompt.
  // That comes before the news of being offline.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<host_event::PromptClosed>(events[0]), (host_event::PromptClosed{6}));
  EXPECT_TRUE(std::holds_alternative<host_event::Offline>(events[1]));
  // Requests arriving before the next welcome are refused at once.
  h.request(8, h.ticket());
  EXPECT_EQ(h.bench->sent("connect_answer")[0]["result"], "rejected");
}

// --- enrolment ------------------------------------------------------------------------------

TEST(Enrolment, TheServerEnrolsOnlyWhenAskedAndOnlyOnceTheFileIsStored) {
  testing::LogCapture log;
  Host h;
  const to_device::Enrolled enrolled{9, "Soporte SA", "caja"};
  // Not asked: nothing changes.
  handle_server_message(h.state(), enrolled, h.t0());
  // An enrolment nobody asked for must leave no trace in memory, on disk or in the events; the log
  // line is all there is.
  EXPECT_FALSE(h.state().enrolment);
  EXPECT_FALSE(read_enrolment(h.folder.path()));
  EXPECT_EQ(h.bench->events.size(), 0u);
  EXPECT_TRUE(log.has("el servidor da de alta este equipo en «Soporte SA» sin que se haya pedido"));
  EXPECT_FALSE(log.has("dado de alta para acceso sin aceptar"));

  ASSERT_TRUE(store_enrolment_code(h.folder.path(), "ALTA-1"));
  // Sends the stored code and leaves the host expecting an answer. Without this step the same
  // Enrolled message was ignored above.
  present_enrolment_code(h.state());
  EXPECT_EQ(h.bench->sent(), (std::vector<Json>{{{"t", "enroll"}, {"code", "ALTA-1"}}}));
  handle_server_message(h.state(), enrolled, h.t0());
  const Enrolment record{9, "Soporte SA", "caja", testing::kBenchWall};
  // The file and the state must hold the same record, dated with the bench's wall clock.
  EXPECT_EQ(read_enrolment(h.folder.path()), record);
  EXPECT_EQ(h.state().enrolment, record);
  EXPECT_EQ(h.bench->events.next<host_event::Enrolment>(0ms),
            (host_event::Enrolment{record, std::nullopt}));
  // The result is also left in the folder, where it can be read without access to the host's state
  // or events.
  EXPECT_EQ(wait_enrolment_outcome(h.folder.path(), 0ms),
            proto::Outcome(proto::outcome::Enrolled{"Soporte SA", "caja"}));
  EXPECT_TRUE(log.has("dado de alta para acceso sin aceptar en «Soporte SA»"));
  // The answer is used up: a second one is not taken.
  handle_server_message(h.state(), to_device::Enrolled{8, "Otra", ""}, h.t0());
  // Still organisation 9: the message for organisation 8 came with no code waiting for an answer.
  EXPECT_EQ(h.state().enrolment, record);
}

TEST(Enrolment, AnEnrolmentThatCannotBeStoredIsNotTaken) {
  testing::LogCapture log;
  Host h;
  ASSERT_TRUE(store_enrolment_code(h.folder.path(), "ALTA-2"));
  present_enrolment_code(h.state());
  // A folder in the way of the file: it cannot be written.
  std::filesystem::create_directory(h.folder.path() / "alta.json");
  (void)h.bench->sent();
  handle_server_message(h.state(), to_device::Enrolled{9, "Soporte SA", ""}, h.t0());
  EXPECT_FALSE(h.state().enrolment);
  EXPECT_FALSE(log.has("dado de alta para acceso sin aceptar"));
  // The server believes the computer is enrolled, so the host takes it back; otherwise the two
  // would disagree.
  EXPECT_EQ(h.bench->sent(), (std::vector<Json>{{{"t", "unenroll"}}}));
  auto reported = h.bench->events.next<host_event::Enrolment>(0ms);
  ASSERT_TRUE(reported);
  // Reported as a refusal although the server had said yes: to whoever is waiting, the enrolment
  // did not happen.
  EXPECT_FALSE(reported->enrolled);
  EXPECT_TRUE(reported->refused);
  auto outcome = wait_enrolment_outcome(h.folder.path(), 0ms);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<proto::outcome::Refused>(*outcome));
}

TEST(Enrolment, RefusalAndRemovalByTheServer) {
  testing::LogCapture log;
  Host h;
  ASSERT_TRUE(store_enrolment_code(h.folder.path(), "ALTA-3"));
  present_enrolment_code(h.state());
  handle_server_message(h.state(), to_device::EnrollRefused{"expired_code"}, h.t0());
  // No record and a reason: this is how the event tells a refusal from a removal, which has
  // neither.
  EXPECT_EQ(h.bench->events.next<host_event::Enrolment>(0ms),
            (host_event::Enrolment{std::nullopt, std::string("expired_code")}));
  EXPECT_TRUE(log.has("alta rechazada: "));
  EXPECT_EQ(wait_enrolment_outcome(h.folder.path(), 0ms),
            proto::Outcome(proto::outcome::Refused{"expired_code"}));

  struct Case {
    std::string reason;
    std::string line;
  };
  for (const Case& c : {Case{"device", "sin acceso sin aceptar: el servidor ya lo sabe"},
                        Case{"admin", "sin acceso sin aceptar: dado de baja en el servidor"}}) {
    Host e;
    e.enrol(9);
    refresh_enrolment(e.state());
    // Two rights to return with different origins: user 1 came in by permission, user 2 by the
    // customer's yes.
    e.state().returning.push_back({proto::AcceptedBy::permission(), 1, key_of(1), e.t0() + 60s});
    e.state().returning.push_back({proto::AcceptedBy::customer(), 2, key_of(2), e.t0() + 60s});
    (void)e.bench->events.take();
    handle_server_message(e.state(), to_device::Unenrolled{c.reason}, e.t0());
    EXPECT_TRUE(log.has(c.line));
    EXPECT_FALSE(e.state().enrolment);
    EXPECT_FALSE(read_enrolment(e.folder.path()));
    // The permission ends with the enrolment, so user 1 loses the way back. User 2 was let in by
    // the person at the computer and keeps it.
    ASSERT_EQ(e.state().returning.size(), 1u);
    EXPECT_EQ(e.state().returning[0].uid, 2u);
    EXPECT_EQ(e.bench->events.next<host_event::Enrolment>(0ms),
              (host_event::Enrolment{std::nullopt, std::nullopt}));
  }
}

// --- technicians that never finish connecting or fall silent -------------------------------------

TEST(TechnicianTimers, SilenceEndsAsLostAndANeverOpenedChannelAsFailed) {
  // `control` says whether the technician's channel had opened and `closed` whether its session is
  // already shut. The two times are measured from t0.
  struct Case {
    std::string name;
    bool control;
    bool closed;
    std::chrono::milliseconds quiet_until;  // still there at this time
    std::chrono::milliseconds ended_at;
    std::string reason;
    bool may_return;
  };
  // Both limits must be passed, not just reached: still there at 8000 ms and ended at 8001 ms, and
  // the same at 30000 and 30001 ms. A closed session has no limit to wait for and ends on the
  // first pass.
  const std::vector<Case> cases = {
      {"silent for more than 8 s", true, false, 8000ms, 8001ms, "lost", true},
      {"no channel within 30 s", false, false, 30000ms, 30001ms, "failed", false},
      {"a closed session before the channel", false, true, 0ms, 0ms, "lost", false},
      {"a closed session inside", true, true, 0ms, 0ms, "lost", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    admit(h.state(), 1, proto::Ticket{}, proto::AcceptedBy::customer(), h.t0());
    // Left in place, leg 1 would reach its own 30 s deadline in the second row and send another
    // leg_event, breaking the count of one below.
    h.state().accepted.clear();  // the technician below stands for its offer
    // The reference points at the peer the host holds, so it is used before the timers run, as
    // they may remove that peer.
    HostPeer& peer = h.add_inside(90, 77, proto::AcceptedBy::customer(), key_of(9));
    if (!c.control) peer.control.reset();
    peer.closed = c.closed;
    (void)h.bench->sent();
    // The closed rows have 0 ms here: there is no moment at which they should still be alive.
    if (c.quiet_until > 0ms) {
      host_loop_timers(h.state(), h.t0() + c.quiet_until);
      EXPECT_FALSE(h.state().viewers[0].ending());
    }
    host_loop_timers(h.state(), h.t0() + c.ended_at);
    auto ended = h.bench->sent("leg_event");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["reason"], c.reason);
    // A return only for one that had got as far as its channel.
    EXPECT_EQ(h.state().returning.size(), c.may_return ? 1u : 0u);
    // A peer whose session was still open stays 250 ms more after it is ended. A closed one is
    // removed in the same pass, so it has no grace to check.
    if (!c.closed) {
      ASSERT_EQ(h.state().viewers.size(), 1u) << "kept for its grace";
      host_loop_timers(h.state(), h.t0() + c.ended_at + 250ms);
    }
    EXPECT_TRUE(h.state().viewers.empty());
    EXPECT_FALSE(h.state().paths) << "nobody left";
  }
}

}  // namespace
}  // namespace tarvix::core::host
