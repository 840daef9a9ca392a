// tarvix_acceso: the sign-in window on its own, as the main window shows it (its own viewport,
// title and sizes), with the sign-in, set-up and code jobs run on threads against a real server,
// for the tests that sign in by typing into it.
//   tarvix_acceso --servidor URL --datos DIR [--idioma es|en] [--correo E]
// Prints "dentro: EMAIL" once the session is kept in DIR's "sesion.key", then ends; "cerrada"
// when the window is closed first.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/net/api.hpp"
#include "core/channel.hpp"
#include "core/data/device_key.hpp"
#include "desktop/gui/context.hpp"
#include "desktop/ui/brand.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/main_window.hpp"
#include "desktop/ui/sign_in.hpp"
#include "proto/text.hpp"

namespace {

using namespace tarvix;
using namespace tarvix::desktop::ui;
namespace gui = tarvix::desktop::gui;

// The defaults hold for options not given on the command line.
struct Args {
  std::string server;
  std::string data;
  std::string email;
  Language language = Language::Spanish;
};

using Answer = std::variant<core::ApiResult<core::Login>, core::ApiResult<core::TotpSetup>,
                            core::ApiResult<core::Session>>;

// Runs the form on the window's thread and the network calls on others. ui() turns a user action
// into a job, the job sends its Answer through the channel, and logic() takes it out and lets
// apply() change the form. Jobs get copies of what they need, so form_ and done_ are touched by
// the window's thread alone and need no lock.
class SignInAlone : public gui::App {
 public:
  SignInAlone(gui::Context& context, Args args)
      : args_(std::move(args)), api_(core::new_api_client(args_.server)) {
    setup_fonts(context);
    brand_ = load_brand_pictures(context);
    if (auto icon = decode_brand_png(app_icon_png()))
      icon_ = std::make_shared<gui::Picture>(std::move(*icon));
    form_ = new_sign_in_form(args_.email);
    auto [tx, rx] = core::make_channel<Answer>();
    sender_.emplace(std::move(tx));
    receiver_.emplace(std::move(rx));
  }
  // A std::thread destroyed while joinable ends the program, so the jobs are joined here. Closing
  // can therefore take as long as a running API call. The receiver goes first, since answers
  // arriving from now on are not wanted.
  ~SignInAlone() override {
    receiver_.reset();
    for (auto& job : jobs_) job.join();
  }

  // try_recv does not wait, so a frame with no answer ready goes straight on to drawing.
  void logic(gui::Context& context) override {
    while (auto answer = receiver_->try_recv()) apply(context, std::move(*answer));
  }

  void ui(gui::Context& context, gui::Ui& root) override {
    (void)root;
    if (done_) return;
    TextTable t = text_table(args_.language);
    SignInAction action = SignInAction::None;
    // Read once before drawing, so that the viewport's size and the call chosen for SubmitCode
    // rest on the same step.
    bool setup = form_.step == SignInStep::AuthenticatorSetup;
    context.show_viewport(
        sign_in_viewport_id(), sign_in_viewport(t[txt::kSignIn], icon_, setup),
        [&](gui::Ui& ui) { action = sign_in_viewport_content(ui, form_, brand_, t); });
    switch (action) {
      case SignInAction::SubmitCredentials:
        // Marked busy before the job starts, so the form shows the wait from its next drawing.
        // White space around the email is trimmed; the password goes as typed.
        mark_busy(form_);
        start(context, [api = api_, email = std::string(proto::trim_white_space(form_.email)),
                        password = form_.password] {
          return Answer{core::api_login(api, email, password)};
        });
        break;
      case SignInAction::SubmitCode:
        mark_busy(form_);
        // The same code field serves two calls: enable completes a first set-up, verify checks an
        // authenticator already in place.
        start(context, [api = api_, token = form_.pending_token, code = form_.code, setup] {
          return Answer{setup ? core::api_totp_enable(api, token, code)
                              : core::api_totp_verify(api, token, code)};
        });
        break;
      case SignInAction::Close:
        finish(context, "cerrada");
        break;
      case SignInAction::None:
        break;
    }
  }

 private:
  template <class Work>
  void start(gui::Context& context, Work work) {
    // Each job owns a copy of the sender and sends before it asks for a repaint. The other way
    // round, the new frame could run logic() before the answer was there and then nothing would
    // wake the window again.
    jobs_.emplace_back([tx = *sender_, repaint = context.repaint_handle(), work = std::move(work)] {
      tx.send(work());
      repaint.request_repaint();
    });
  }

  void apply(gui::Context& context, Answer answer) {
    // An answer can still come in after the window was closed; it must not print a second result
    // line.
    if (done_) return;
    TextTable t = text_table(args_.language);
    SignInNext next;
    if (auto* login = std::get_if<core::ApiResult<core::Login>>(&answer))
      next = apply_sign_in_answer(form_, *login, t);
    else if (auto* setup = std::get_if<core::ApiResult<core::TotpSetup>>(&answer))
      apply_setup_answer(form_, *setup, t);
    else
      next = apply_code_answer(form_, std::get<core::ApiResult<core::Session>>(answer), t);
    // A set-up answer leaves `next` as it was created, so only sign-in and code answers lead on.
    // StartSetup chains a second job with the token just received, without any action by the user.
    if (next.kind == SignInNext::StartSetup) {
      start(context,
            [api = api_, token = next.token] { return Answer{core::api_totp_setup(api, token)}; });
    } else if (next.kind == SignInNext::SaveSession) {
      if (auto saved = core::save_session_token(args_.data, next.token); !saved)
        std::fprintf(stderr, "%s\n", saved.error().c_str());
      finish(context, "dentro: " + next.user.email);
    }
  }

  void finish(gui::Context& context, const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Standard output is buffered when it goes to a pipe; the flush lets a waiting test see the
    // line at once.
    std::fflush(stdout);
    done_ = true;
    context.send_command(context.root_viewport(), gui::ViewportCommand::close());
  }

  Args args_;
  core::ApiClient api_;
  std::array<BrandPicture, 3> brand_;
  std::shared_ptr<const gui::Picture> icon_;
  SignInForm form_;
  // Optional because the channel is made in the constructor's body, and so that the destructor can
  // drop the receiver early.
  std::optional<core::Sender<Answer>> sender_;
  std::optional<core::Receiver<Answer>> receiver_;
  // Finished threads stay here until the destructor joins them.
  std::vector<std::thread> jobs_;
  bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  Args args;
  // Options are read in pairs: a last option without its value is ignored, and an unknown one is
  // skipped together with its value. Any language other than "en" means Spanish.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--servidor")
      args.server = value;
    else if (key == "--datos")
      args.data = value;
    else if (key == "--correo")
      args.email = value;
    else if (key == "--idioma")
      args.language = value == "en" ? Language::English : Language::Spanish;
  }
  gui::RootViewport root;
  root.title = "acceso";
  // The root window stays small and empty, because the form is drawn in its own viewport.
  root.inner_size = {160, 60};
  auto ran = gui::run_native("acceso", root, [&](gui::Context& context) {
    return std::make_unique<SignInAlone>(context, args);
  });
  return ran ? 0 : 1;
}
