// Every API call against the test server over real TLS, and every form of ApiError.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/api/api_fixture.hpp"
#include "tests/support/api_proxy.hpp"
#include "tests/support/api_totp.hpp"

namespace tarvix::core {
namespace {

using testing::ApiTestServer;
using testing::ConnectProxy;

// The scheme is mapped from WebSocket to HTTP with its encryption kept: wss becomes https and ws
// becomes http. Trailing slashes go, however many there are, so that paths starting with "/" can
// be appended directly. Text with no known scheme keeps the rest as it is.
TEST_F(ApiFixture, BaseUrl) {
  EXPECT_EQ(new_api_client("wss://api.example.com:8443/").base_url, "https://api.example.com:8443");
  EXPECT_EQ(new_api_client("ws://127.0.0.1:9//").base_url, "http://127.0.0.1:9");
  EXPECT_EQ(new_api_client("https://a.example").base_url, "https://a.example");
  EXPECT_EQ(new_api_client("otra-cosa/").base_url, "otra-cosa");
  const auto client = new_api_client("wss://a.example");
  // The default limits are part of what callers rely on: a plain call gives up after 20 seconds,
  // while a download may take an hour.
  EXPECT_EQ(client.call_limit, std::chrono::seconds(20));
  EXPECT_EQ(client.download_limit, std::chrono::seconds(3600));
}

// Follows one account through its whole life: refused password, sign-in, set-up, sessions, devices
// and sign-out. The steps depend on each other because the server keeps the state, and the indices
// into `seen` further down follow the order of the calls, so a call added in between shifts them.
TEST_F(ApiFixture, SignInWithAuthenticatorSetUpThenDevicesAndSignOut) {
  ApiTestServer server;
  // The server URL as the program has it: wss with a trailing "/".
  auto client = new_api_client(fmt::format("wss://127.0.0.1:{}/", server.port()));

  auto bad = api_login(client, "ana@example.com", "otra");
  ASSERT_FALSE(bad);
  // The whole error is compared: the server's code, its message and the HTTP status. text() then
  // joins message and code for display.
  EXPECT_EQ(bad.error(), (ApiError{"bad_credentials", "correo o contraseña incorrectos", 401}));
  EXPECT_EQ(bad.error().text(), "correo o contraseña incorrectos (bad_credentials)");

  auto login = api_login(client, "ana@example.com", "clave-de-prueba");
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(login) << login.error().text();
  EXPECT_EQ(login->state, SignInState::SetupPending);
  EXPECT_EQ(login->user, (User{"Ana Pérez", "Soporte Norte", "ana@example.com", "admin"}));
  // This one token serves until sign-out. Enabling the authenticator raises the session's state on
  // the server without handing out a new token, which the api_me call below confirms.
  const std::string token = login->token;

  auto setup = api_totp_setup(client, token);
  ASSERT_TRUE(setup) << setup.error().text();
  EXPECT_EQ(setup->secret, "JBFHX9CSUMMI2IFV");
  EXPECT_TRUE(setup->uri.starts_with("otpauth://totp/")) << setup->uri;

  // Picks a code that is certainly wrong: "000000", unless that happens to be the current code, in
  // which case "111111".
  auto wrong = api_totp_enable(client, token,
                               "000000" == testing::totp_now(setup->secret) ? "111111" : "000000");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), (ApiError{"bad_totp", "código incorrecto", 401}));

  // The refused code before this did not use up the set-up; the same token and secret still
  // complete it.
  auto enabled = api_totp_enable(client, token, testing::totp_now(setup->secret));
  ASSERT_TRUE(enabled) << enabled.error().text();
  EXPECT_EQ(enabled->state, SignInState::Full);

  auto me = api_me(client, token);
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->state, SignInState::Full);
  EXPECT_EQ(me->expires_in, 3600u);
  EXPECT_EQ(me->user.email, "ana@example.com");

  auto devices = api_devices(client, token);
  ASSERT_TRUE(devices) << devices.error().text();
  // The two devices cover opposite ends: one with its details filled in and a user, the other with
  // the largest 32-bit id, empty texts, absent optional values and an empty list.
  ASSERT_EQ(devices->devices.size(), 2u);
  EXPECT_EQ(
      devices->devices[0],
      (Device{1, "recepcion", "planta baja", "0.1.14", "windows", true, std::nullopt, {"Luis"}}));
  EXPECT_EQ(devices->devices[1],
            (Device{4294967295u, "", std::nullopt, std::nullopt, "", false, 86400, {}}));

  ASSERT_TRUE(api_logout(client, token));
  // Signing out must end the session on the server too, so the old token is tried again and has to
  // be refused.
  auto after = api_me(client, token);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), (ApiError{"unauthorized", "sesión no válida", 401}));

  // What went over the wire: methods, paths, bodies, headers.
  auto seen = server.requests();
  // Nine calls in order: 0 refused login, 1 login, 2 set-up, 3 wrong code, 4 right code, 5 me, 6
  // devices, 7 logout, 8 me after logout. Refused calls count as well, and a hidden retry would
  // show up as a tenth.
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen[1]["method"], "POST");
  EXPECT_EQ(seen[1]["path"], "/api/v1/auth/login");
  // Compared as exact text, so the two-space indentation, the line breaks and the order of the
  // fields are fixed along with the values.
  EXPECT_EQ(seen[1]["body"],
            "{\n  \"email\": \"ana@example.com\",\n  \"password\": \"clave-de-prueba\"\n}");
  EXPECT_EQ(seen[1]["content_type"], "application/json; charset=utf-8");
  // Signing in has no token yet, so the header must be missing, which the server records as an
  // empty text.
  EXPECT_EQ(seen[1]["authorization"], "");
  // A POST without parameters still sends an empty JSON object; the GET at index 5 sends no body
  // at all.
  EXPECT_EQ(seen[2]["body"], "{}");
  EXPECT_EQ(seen[2]["authorization"], "Bearer " + token);
  EXPECT_EQ(seen[4]["body"],
            fmt::format("{{\n  \"code\": \"{}\"\n}}", testing::totp_now(setup->secret)));
  EXPECT_EQ(seen[5]["method"], "GET");
  EXPECT_EQ(seen[5]["path"], "/api/v1/auth/me");
  EXPECT_EQ(seen[5]["body"], "");
  EXPECT_EQ(seen[6]["path"], "/api/v1/devices");
  EXPECT_EQ(seen[7]["path"], "/api/v1/auth/logout");
  for (const auto& r : seen) EXPECT_EQ(r["user_agent"], "tarvix/0.1.14");
}

// Covers the two ways in that skip set-up: a code from an authenticator already enabled, and a
// pass that works once. The server starts with the authenticator on, so the password leads to
// TotpPending instead of SetupPending.
TEST_F(ApiFixture, SignInWithCodeAndWithOneTimePass) {
  ApiTestServer server(server_options([&](auto& o) {
    o.totp_enabled = true;
    o.passes = {"pase-1"};
  }));
  auto client = new_api_client(server.url());
  auto login = api_login(client, "ana@example.com", "clave-de-prueba");
  ASSERT_TRUE(login) << login.error().text();
  EXPECT_EQ(login->state, SignInState::TotpPending);
  auto verified = api_totp_verify(client, login->token, testing::totp_now("JBFHX9CSUMMI2IFV"));
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->state, SignInState::Full);
  // Set-up is refused once the authenticator is in place.
  auto setup = api_totp_setup(client, login->token);
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().code, "totp_state");
  // 409 tells a wrong state apart from a wrong code, which gives 401 in the test above.
  EXPECT_EQ(setup.error().status, 409);

  auto pass = api_pass_login(client, "pase-1");
  ASSERT_TRUE(pass) << pass.error().text();
  EXPECT_EQ(pass->device, 7u);
  EXPECT_EQ(pass->external_ref, "caso-7");
  // The pass's token opens a session by itself, with no password or code before it.
  EXPECT_TRUE(api_me(client, pass->token));
  // The first use spent the pass; the second must fail even though the session it opened is still
  // there.
  auto again = api_pass_login(client, "pase-1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (ApiError{"bad_pass", "pase no válido o ya usado", 401}));
  // Index 3 is the first use of the pass, after login, verify and the refused set-up.
  EXPECT_EQ(server.requests()[3]["body"], "{\n  \"pass\": \"pase-1\"\n}");
}

// Answers to the session check as the server may give them, and the error each one makes.
TEST_F(ApiFixture, ErrorForms) {
  ApiTestServer server;
  auto client = new_api_client(server.url());
  const std::string bad_prefix = "respuesta del servidor que no se entiende: ";
  // A session without expires_in. It still counts as a whole record: the 201 row below expects it
  // to be accepted.
  const std::string session = R"({"state":"full","user":{"name":"A","org":"B","email":"c"}})";
  struct Case {
    std::string name;
    nlohmann::json script;
    // message "…": starts with the prefix; "=": the server said nothing, so the sentence
    // names the status and the address
    std::string code, message;
    std::uint16_t status;
  };
  // For error statuses, code and message are judged separately: a numeric code with 404 becomes
  // "http_404" while its message is kept, and a message that is a list is replaced while "denied"
  // is kept. A body that is not one complete JSON text yields neither. For 200, whatever does not
  // parse as exactly one session record gives "bad_answer" with the status kept. The size limit is
  // inclusive: 10,485,760 bytes pass and one more fails.
  const std::vector<Case> cases = {
      {"código y mensaje del servidor",
       {{"status", 401}, {"body", R"({"code":"expired","message":"la sesión ha caducado"})"}},
       "expired",
       "la sesión ha caducado",
       401},
      {"página HTML",
       {{"status", 500},
        {"body", "<html><body>Error</body></html>"},
        {"content_type", "text/html"}},
       "http_500",
       "=",
       500},
      {"código que es un número",
       {{"status", 404}, {"body", R"({"code":404,"message":"no está"})"}},
       "http_404",
       "no está",
       404},
      {"mensaje que no es texto",
       {{"status", 403}, {"body", R"({"code":"denied","message":["x"]})"}},
       "denied",
       "=",
       403},
      {"cuerpo vacío", {{"status", 503}, {"body", ""}}, "http_503", "=", 503},
      {"JSON seguido de basura",
       {{"status", 502}, {"body", R"({"code":"x"} y más)"}},
       "http_502",
       "=",
       502},
      {"200 vacío", {{"status", 200}, {"body", ""}}, "bad_answer", "…", 200},
      {"200 blancos", {{"status", 200}, {"body", " \r\n\t"}}, "bad_answer", "…", 200},
      {"200 HTML", {{"status", 200}, {"body", "<html></html>"}}, "bad_answer", "…", 200},
      {"200 con basura detrás",
       {{"status", 200}, {"body", session + " x"}},
       "bad_answer",
       "…",
       200},
      {"200 con un segundo valor",
       {{"status", 200}, {"body", session + "\n{}"}},
       "bad_answer",
       "…",
       200},
      {"200 que no es el registro",
       {{"status", 200}, {"body", R"({"state":"full"})"}},
       "bad_answer",
       "…",
       200},
      {"201 con el registro", {{"status", 201}, {"body", session + "\n\n"}}, "", "", 201},
      {"cuerpo que pasa de 10 MiB",
       {{"mode", "big"}, {"size", 10 * 1024 * 1024 + 1}},
       "bad_answer",
       "…",
       200},
      {"cuerpo de 10 MiB justos", {{"mode", "big"}, {"size", 10 * 1024 * 1024}}, "", "", 200},
      {"transferencia rota",
       {{"mode", "broken"}, {"size", 5000}, {"body", session}},
       "bad_answer",
       "…",
       200},
      {"texto que no es UTF-8",
       {{"status", 400}, {"body_hex", "7b22636f6465223a2261ff227d"}},
       "http_400",
       "=",
       400},
  };
  // The rows share one server and one client, so a broken transfer or an oversized body in one row
  // must not spoil the calls after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json script = c.script;
    script["c"] = "script";
    script["path"] = "/api/v1/auth/me";
    // Checked first, so that a script the server did not accept shows up as such and not as a
    // wrong error form.
    ASSERT_EQ(server.command(script)["e"], "ok");
    auto r = api_me(client, "t");
    // An empty code marks the rows that must succeed.
    if (c.code.empty()) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().status, c.status);
    if (c.message == "…") {
      EXPECT_TRUE(r.error().message.starts_with(bad_prefix)) << r.error().message;
      // The prefix alone would not help a reader; some detail about the cause has to follow it.
      EXPECT_GT(r.error().message.size(), bad_prefix.size());
    } else if (c.message == "=") {
      // The expected address is the client's base URL plus the path: a 503 reads "el servidor
      // contesta 503 a", then that address.
      EXPECT_EQ(r.error().message, fmt::format("el servidor contesta {} a {}/api/v1/auth/me",
                                               c.status, client.base_url));
    } else {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

// Sign-out returns nothing the caller needs, so a good status with a blank body or any valid JSON
// is enough. Text that is not JSON is still refused, as it may come from something other than the
// API.
TEST_F(ApiFixture, SignOutTakesAnyJsonAndAnEmptyBody) {
  ApiTestServer server;
  auto client = new_api_client(server.url());
  // The last value is a quoted JSON string. The same word without quotes, tried after the loop, is
  // not JSON and must fail.
  for (std::string body : {"", "  ", "null", "[1,2]", "\"adiós\""}) {
    server.command({{"c", "script"}, {"path", "/api/v1/auth/logout"}, {"body", body}});
    EXPECT_TRUE(api_logout(client, "t")) << body;
  }
  server.command({{"c", "script"}, {"path", "/api/v1/auth/logout"}, {"body", "adiós"}});
  auto r = api_logout(client, "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "bad_answer");
  // Every other call refuses an empty 200.
  server.command({{"c", "clear"}});
  // The session check is not in this list because ErrorForms already gives it an empty 200.
  for (const char* path :
       {"/api/v1/auth/login", "/api/v1/auth/pass", "/api/v1/auth/totp/setup",
        "/api/v1/auth/totp/enable", "/api/v1/auth/totp/verify", "/api/v1/devices"})
    server.command({{"c", "script"}, {"path", path}, {"body", ""}});
  EXPECT_EQ(api_login(client, "a", "b").error().code, "bad_answer");
  EXPECT_EQ(api_pass_login(client, "p").error().code, "bad_answer");
  EXPECT_EQ(api_totp_setup(client, "t").error().code, "bad_answer");
  EXPECT_EQ(api_totp_enable(client, "t", "1").error().code, "bad_answer");
  EXPECT_EQ(api_totp_verify(client, "t", "1").error().code, "bad_answer");
  EXPECT_EQ(api_devices(client, "t").error().code, "bad_answer");
}

// Builds one chain of redirects and enters it at two points, so that the limit is tested from both
// sides with the same scripts.
TEST_F(ApiFixture, RedirectsAreFollowedUpToTen) {
  ApiTestServer server;
  auto client = new_api_client(server.url());
  auto login = api_login(client, "ana@example.com", "clave-de-prueba");
  ASSERT_TRUE(login);
  server.command(
      {{"c", "script"}, {"path", "/api/v1/auth/me"}, {"mode", "redirect"}, {"location", "/r/1"}});
  // Nine links, from /r/1 to /r/9, each leading to the next number. With the first hop into /r/1
  // and the last one out of /r/10 that makes 1 + 9 + 1 = 11.
  for (int i = 1; i < 10; ++i)
    server.command({{"c", "script"},
                    {"path", fmt::format("/r/{}", i)},
                    {"mode", "redirect"},
                    {"location", fmt::format("/r/{}", i + 1)}});
  server.command({{"c", "script"},
                  {"path", "/r/10"},
                  {"mode", "redirect"},
                  {"location", "/api/v1/auth/devices-me"}});
  // The end of the chain gives a valid session, so the first call can fail only because of the
  // number of hops.
  server.command({{"c", "script"},
                  {"path", "/api/v1/auth/devices-me"},
                  {"body", R"({"state":"full","user":{"name":"A","org":"B","email":"c"}})"}});
  // Eleven redirects: one too many.
  auto many = api_me(client, login->token);
  ASSERT_FALSE(many);
  // Too many redirects count as not reaching the server: there is no final answer, hence status 0
  // and not that of a redirect.
  EXPECT_EQ(many.error().code, "no_server");
  EXPECT_EQ(many.error().status, 0);
  EXPECT_TRUE(many.error().message.starts_with("no se puede hablar con el servidor: "));
  // Ten are fine.
  server.command(
      {{"c", "script"}, {"path", "/api/v1/auth/me"}, {"mode", "redirect"}, {"location", "/r/2"}});
  // Entering at /r/2 leaves out one link: 1 + 8 + 1 = 10 redirects, exactly the limit.
  auto ten = api_me(client, login->token);
  ASSERT_TRUE(ten) << ten.error().text();
  EXPECT_EQ(ten->user.name, "A");
  // A redirect never takes the token from TLS to plain HTTP.
  ApiTestServer plain(server_options([](auto& o) { o.tls = false; }));
  // The target is a second server that speaks plain HTTP and would answer if asked, so a failure
  // here comes from the client's refusal.
  server.command({{"c", "script"},
                  {"path", "/api/v1/auth/me"},
                  {"mode", "redirect"},
                  {"location", plain.url() + "/api/v1/auth/me"}});
  auto down = api_me(client, login->token);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code, "no_server");
  // The error alone would not show that the token stayed back; the empty request list does.
  EXPECT_TRUE(plain.requests().empty());
}

// Ways of getting no HTTP answer, which share one error form: code "no_server", status 0 and a
// sentence with a detail after the prefix. Each block has its own trace text, so a failure inside
// the shared check names its case.
TEST_F(ApiFixture, NoServer) {
  const std::string prefix = "no se puede hablar con el servidor: ";
  // The ASSERT in this lambda returns from the lambda alone, which keeps error() from being read
  // on a good result while the blocks after it still run.
  auto expect_no_server = [&](const ApiResult<Session>& r) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "no_server");
    EXPECT_EQ(r.error().status, 0);
    EXPECT_TRUE(r.error().message.starts_with(prefix)) << r.error().message;
    EXPECT_GT(r.error().message.size(), prefix.size());
  };
  {
    SCOPED_TRACE("nadie escucha");
    // The port was free when asked for, so the connection is refused and not left waiting.
    expect_no_server(
        api_me(new_api_client(fmt::format("wss://127.0.0.1:{}", testing::free_tcp_port())), "t"));
  }
  {
    SCOPED_TRACE("certificado de otra CA");
    // Declared before the server so that it is destroyed after it: the folder with the
    // certificates outlives their use.
    testing::TempDir certs;
    auto other = testing::make_test_certificates(certs.path());
    ASSERT_TRUE(other) << other.error();
    ApiTestServer server(server_options([&](auto& o) { o.certificates = *other; }));
    expect_no_server(api_me(new_api_client(server.url()), "t"));
  }
  {
    SCOPED_TRACE("nunca contesta");
    ApiTestServer server;
    server.command({{"c", "script"}, {"path", "/api/v1/auth/me"}, {"mode", "hang"}});
    auto start = std::chrono::steady_clock::now();
    // With the default limit of 20 seconds the five-second bound below could not hold, so this
    // block uses quick_client.
    expect_no_server(api_me(quick_client(server.url()), "t"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  {
    SCOPED_TRACE("cierra sin contestar");
    ApiTestServer server;
    // The connection is made and then ended without a reply, which must read the same as no
    // connection at all.
    server.command({{"c", "script"}, {"path", "/api/v1/auth/me"}, {"mode", "close"}});
    expect_no_server(api_me(new_api_client(server.url()), "t"));
  }
  {
    SCOPED_TRACE("HTTP sin TLS fuera de este equipo");
    // The password would go in the clear: refused before anything is sent, for every call
    // and for downloads.
    ConnectProxy proxy;
    ::setenv("ALL_PROXY", proxy.url().c_str(), 1);
    auto r = api_login(new_api_client("ws://api.example.com:80"), "ana@example.com", "clave");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "no se puede hablar con el servidor: la dirección "
              "http://api.example.com:80/api/v1/auth/login no va cifrada: sin TLS solo se admite "
              "un servidor en este mismo equipo");
    // Downloads report a plain text with a sentence of their own, but the same rule on the address
    // applies.
    auto d = download_to_file(new_api_client("http://api.example.com"), "/x", "/nada/x", 1);
    ASSERT_FALSE(d);
    EXPECT_TRUE(
        d.error().starts_with("no se puede descargar http://api.example.com/x: la dirección"))
        << d.error();
    // Covers both calls above: no connection was tried, so the password never left the program.
    EXPECT_TRUE(proxy.targets().empty());
  }
}

}  // namespace
}  // namespace tarvix::core

namespace tarvix::core {
namespace {

// Copies of one client on several threads share its connections and get their own answers.
TEST_F(ApiFixture, CopiesOnSeveralThreads) {
  testing::ApiTestServer server;
  const auto client = new_api_client(server.url());
  auto login = api_login(client, "ana@example.com", "clave-de-prueba");
  ASSERT_TRUE(login);
  // The threads count good answers instead of asserting, and the one check is made after they have
  // ended.
  std::vector<std::thread> threads;
  // Atomic because eight threads add to it at once.
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([copy = client, &good, token = login->token] {
      // The state expected is SetupPending because nobody has set up the authenticator on this
      // server. An answer mixed up between threads or a failed call leaves the count short.
      for (int i = 0; i < 5; ++i)
        if (auto me = api_me(copy, token); me && me->state == SignInState::SetupPending) ++good;
    });
  // Joined before the count is read; leaving a joinable thread in the vector would end the
  // program.
  for (auto& t : threads) t.join();
  // 8 threads × 5 calls = 40, so a single failed call is noticed.
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
}  // namespace tarvix::core
