/*
 * Carries out short console tasks: a technician's sign-in against the server's API, and adding or
 * removing a computer's enrolment through its data folder. The sign-in obtains a password, logs
 * in, goes through the step that the returned state asks for, and writes the token once it has a
 * session. The enrolment tasks change the folder and then wait for an outcome to appear there, so
 * they count on a host at work on the same folder to answer.
 */
#include "desktop/console_sign_in.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "proto/text.hpp"

#include "core/data/enrolment.hpp"
#include "core/log.hpp"
#include "core/net/api.hpp"
#include "desktop/entry.hpp"

namespace tarvix::desktop {
namespace {

using Result = std::expected<void, std::string>;

// Echo off for the life of the object when standard input is a terminal.
class NoEcho {
 public:
  // active_ turns true only if the old settings were saved and the new ones took, so the
  // destructor never restores settings it did not read. With piped input nothing is touched.
  NoEcho() {
    if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // TCSAFLUSH also drops typed input not yet read, so keys pressed before the echo went off do
      // not end up in the secret.
      active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~NoEcho() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    std::fputs("\n", stderr);  // the Enter that was not echoed
  }
  // A copy would restore the terminal a second time.
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// Turns the API's error type into text, so that callers can return it as their own error; the
// value is moved out of the by-value argument.
template <class T>
std::expected<T, std::string> api_text(core::ApiResult<T> r) {
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

// A code given in the options replaces the question, so a script can run without a keyboard.
std::expected<std::string, std::string> code_from(const Options& options, std::string_view prompt) {
  if (options.totp_code) return *options.totp_code;
  return prompt_line(prompt);
}

}  // namespace

std::expected<std::string, std::string> prompt_line(std::string_view prompt, bool secret) {
  std::fputs(fmt::format("{}: ", prompt).c_str(), stderr);
  std::fflush(stderr);
  // The optional creates the guard only for secrets, yet keeps it until the function returns, so
  // the echo comes back on the error path too.
  std::optional<NoEcho> quiet;
  if (secret) quiet.emplace();
  std::string line;
  errno = 0;
  if (!std::getline(std::cin, line)) {
    // getline gives no cause of its own: errno was cleared beforehand, and EIO stands in when
    // nothing has set it.
    if (std::cin.bad()) return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
    // End of input: whatever came before it, possibly nothing.
  }
  return std::string(proto::trim_white_space(line));
}

Result console_sign_in(const Options& options, std::string_view email) {
  // Checked before asking for a password or calling the server, as the token would have nowhere to
  // go.
  if (!options.token_file)
    return std::unexpected("hace falta --testigo con el archivo donde dejar la sesión");
  std::string password;
  // A variable that is set but empty still counts, and no question is asked. Its value is used as
  // it stands, while a typed password is trimmed by prompt_line.
  if (const char* env = std::getenv("TARVIX_CLAVE")) {
    password = env;
  } else {
    auto typed = prompt_line("Contraseña", true);
    if (!typed) return std::unexpected(typed.error());
    password = *typed;
  }
  auto client = core::new_api_client(options.server_url);
  auto login = api_text(core::api_login(client, email, password));
  if (!login) return std::unexpected(login.error());
  // Starts as a success holding an empty Session, so each case of the switch must assign it.
  std::expected<core::Session, std::string> session;
  switch (login->state) {
    case core::SignInState::TotpPending: {
      auto code = code_from(options, "Código de la app autenticadora");
      if (!code) return std::unexpected(code.error());
      session = api_text(core::api_totp_verify(client, login->token, *code));
      break;
    }
    case core::SignInState::SetupPending: {
      auto setup = api_text(core::api_totp_setup(client, login->token));
      if (!setup) return std::unexpected(setup.error());
      // The secret and its URI are shown before the question, since the app needs them to produce
      // the code.
      print_line(fmt::format("Secreto para la app autenticadora: {}", setup->secret));
      print_line(setup->uri);
      auto code = code_from(options, "Código que da la app");
      if (!code) return std::unexpected(code.error());
      session = api_text(core::api_totp_enable(client, login->token, *code));
      break;
    }
    case core::SignInState::Full:
      session = api_text(core::api_me(client, login->token));
      break;
  }
  // Checked before the write, so a failed second step leaves an earlier token file as it was.
  if (!session) return std::unexpected(session.error());
  // A secret: readable by this user only, and replaced whole.
  if (auto w = core::write_via_tmp(*options.token_file, login->token, 0600); !w)
    return std::unexpected(w.error());
  print_line(fmt::format("Sesión de {} ({}) guardada en {}; vale {} h", session->user.name,
                         session->user.org, options.token_file->string(),
                         session->expires_in / 3600));
  return {};
}

Result enrol_test_computer(const std::filesystem::path& data_folder, std::string_view code) {
  if (auto stored = core::store_enrolment_code(data_folder, code); !stored)
    return std::unexpected(stored.error());
  print_line(fmt::format("Código dejado en {}; esperando al equipo…", data_folder.string()));
  auto outcome = core::wait_enrolment_outcome(data_folder, std::chrono::seconds(60));
  if (!outcome) {
    (void)core::read_enrolment_code(data_folder);
    return std::unexpected("el equipo no ha contestado en un minuto");
  }
  if (std::holds_alternative<proto::outcome::Enrolled>(*outcome)) {
    print_line(fmt::format("Equipo {}.", core::describe_outcome(*outcome)));
    return {};
  }
  return std::unexpected(core::describe_outcome(*outcome));
}

Result unenrol_test_computer(const std::filesystem::path& data_folder) {
  // An outcome left from before would otherwise be taken by the wait below as the answer to this
  // removal.
  core::remove_enrolment_outcome(data_folder);
  auto removed = core::remove_enrolment(data_folder);
  if (!removed) return std::unexpected(removed.error());
  // The outer result is an error; the inner false means there was nothing to remove, which counts
  // as success and needs no wait.
  if (!*removed) {
    print_line("Este equipo no tenía acceso sin aceptar.");
    return {};
  }
  // Silence or a different outcome changes only the message: the local enrolment is already gone,
  // so the result is still success.
  auto outcome = core::wait_enrolment_outcome(data_folder, std::chrono::seconds(10));
  if (outcome && std::holds_alternative<proto::outcome::Unenrolled>(*outcome))
    print_line("Acceso sin aceptar quitado; el servidor lo sabe.");
  else
    print_line(
        "Acceso sin aceptar quitado; el servidor se enterará cuando el equipo vuelva a "
        "conectar.");
  return {};
}

}  // namespace tarvix::desktop
