/*
 * Checks the enrolment dialog, the dialog that removes access and the choice of home card as plain
 * data, with no window open. A dialog lives in an optional: submitting marks it busy, and the
 * result then either empties the optional, which closes the dialog, or leaves it open with an
 * error. The line under the code field is worked out from the dialog's fields, the stored refusal
 * and the language.
 */
#include <gtest/gtest.h>

#include "desktop/ui/install_card.hpp"

namespace tarvix::desktop::ui {
namespace {

constexpr TextTable es{Language::Spanish};
constexpr TextTable en{Language::English};

// When an attempt has failed and a refusal is stored, the refusal's sentence wins over the error
// text: the last case holds both "otra cosa" and "used_code" and shows the sentence for the used
// code.
TEST(EnrolDialog, TheLineUnderTheFieldInItsOrder) {
  const std::string form = "Un código de alta son 12 letras y cifras, como P3XN-H8RW-6TDJ.";
  struct Case {
    std::string code;
    std::string error;
    bool busy;
    std::optional<std::string> refused;
    std::optional<std::string> message;
  };
  // Case, spaces and hyphens do not count against a code: "p3xn h8rw-6tdj" holds 12 valid
  // characters and passes.
  const Case cases[] = {
      {"", "", false, std::nullopt, std::nullopt},
      {"p3xn h8rw-6tdj", "", false, std::nullopt, std::nullopt},  // valid: no message
      {"P3XN-H8RW-6TDJ7", "", false, std::nullopt, form},         // 13 letters and digits
      {"P3XN-H8RW-6TD", "", false, std::nullopt, std::nullopt},   // still being typed
      {"O3XN-H8RW-6TDJ", "", false, std::nullopt, form},          // O is not in the alphabet
      {"P3XN-H8RW-6TDJ", "no se ha dado de alta", false, std::nullopt,
       std::string("no se ha dado de alta")},
      // A stored refusal shows only once an attempt is under way or has failed.
      {"P3XN-H8RW-6TDJ", "", false, std::string("expired_code"), std::nullopt},
      {"P3XN-H8RW-6TDJ", "", true, std::string("expired_code"),
       std::string("El código ha caducado: valen 24 horas.")},
      {"P3XN-H8RW-6TDJ", "otra cosa", false, std::string("used_code"),
       std::string("El código ya se ha usado: cada uno vale para un solo equipo.")},
  };
  for (const Case& c : cases) {
    EnrolDialog d = new_enrol_dialog(false);
    d.code = c.code;
    d.error = c.error;
    d.busy = c.busy;
    EXPECT_EQ(enrol_dialog_message(d, c.refused, es), c.message) << c.code;
  }
  EnrolDialog d = new_enrol_dialog(true);
  d.code = "P3XN-H8RW-6TDJ7";
  // The language comes from the table passed in, not from the dialog.
  EXPECT_EQ(enrol_dialog_message(d, std::nullopt, en),
            "An enrolment code is 12 letters and digits, like P3XN-H8RW-6TDJ.");
}

TEST(EnrolDialog, SubmittingForgetsTheOldRefusalAndResultsCloseOrShow) {
  std::optional<EnrolDialog> dialog = new_enrol_dialog(false);
  EXPECT_TRUE(dialog->focus_pending);
  dialog->error = "antes";
  std::optional<std::string> refused = "expired_code";
  // Takes the stored refusal by reference and clears it. Were it kept, the busy dialog would show
  // the old refusal while the new attempt runs.
  submit_enrolment(*dialog, refused);
  EXPECT_TRUE(dialog->busy);
  EXPECT_TRUE(dialog->error.empty());
  EXPECT_FALSE(refused);
  apply_enrol_done(dialog,
                   std::unexpected(std::string("no se ha dado de alta. El motivo está en X")));
  ASSERT_TRUE(dialog);
  EXPECT_FALSE(dialog->busy);
  EXPECT_EQ(dialog->error, "no se ha dado de alta. El motivo está en X");
  // An empty result means success.
  apply_enrol_done(dialog, {});
  EXPECT_FALSE(dialog);
  apply_enrol_done(dialog, std::unexpected(std::string("tarde")));  // closed: nothing to show
  EXPECT_FALSE(dialog);

  std::optional<RemoveAccessDialog> remove = RemoveAccessDialog{"Soporte Norte", {}, true};
  // The same rule as for enrolment: a failure keeps the dialog open, no longer busy, and a success
  // empties it.
  apply_unenrol_done(remove, std::unexpected(std::string("no se ha quitado")));
  ASSERT_TRUE(remove);
  EXPECT_EQ(remove->error, "no se ha quitado");
  EXPECT_FALSE(remove->busy);
  apply_unenrol_done(remove, {});
  EXPECT_FALSE(remove);
}

// An offered or required update hides every card, even for an enrolled computer. After that, being
// enrolled wins over being refused, so installed, refused and enrolled together give the Enrolled
// card.
TEST(HomeCards, AtMostOneCardAndNoneWhileAnUpdateIsDue) {
  struct Case {
    HomeCardFacts facts;
    HomeCard card;
  };
  // Facts left out keep their defaults. Those named must follow the order in which the struct
  // declares them, or the initialiser does not compile.
  const Case cases[] = {
      {{}, HomeCard::Install},
      {{.invented_desktop = true}, HomeCard::None},
      {{.newer_version_offered = true}, HomeCard::None},
      {{.update_required = true}, HomeCard::None},
      {{.installed = true}, HomeCard::None},
      {{.installed = true, .enrolled = true}, HomeCard::Enrolled},
      {{.installed = true, .refused = true}, HomeCard::Refused},
      {{.installed = true, .refused = true, .enrolled = true}, HomeCard::Enrolled},
      {{.installed = true, .newer_version_offered = true, .enrolled = true}, HomeCard::None},
      {{.installed = true, .update_required = true, .enrolled = true}, HomeCard::None},
  };
  for (const Case& c : cases) EXPECT_EQ(home_card(c.facts), c.card);
}

}  // namespace
}  // namespace tarvix::desktop::ui
