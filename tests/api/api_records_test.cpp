// The API records read strictly: every rule of the readers, one table of bodies per record.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/net/api_records.hpp"

namespace tarvix::core {
namespace {

// Feeds JSON bodies to read_api_record and checks whether each one reads and, where it matters,
// which values come out. Each test is a table for one record type: run_cases reads a body as that
// type, compares success with the expected flag, and then runs the optional check on the record.
// Bodies that need a user are built around this constant by with_user, so a case spells out just
// the keys it is about. A body that is refused must also come with an error text.
constexpr const char* user_json = R"({"name":"Ana","org":"Norte","email":"ana@example.com"})";

// Joins the pieces as plain text, so before must end with a comma and a non-empty after must start
// with one. For example, "state":"full", as before gives {"state":"full","user":{...}}. Nothing is
// escaped or checked, which lets a case build a broken body on purpose.
std::string with_user(const std::string& before, const std::string& after = "") {
  return "{" + before + R"("user":)" + user_json + after + "}";
}

// A body and whether it must read; `check` looks at what was read.
template <class R>
struct Case {
  std::string name;
  std::string body;
  bool reads;
  // Left empty when success alone is enough; an empty std::function converts to false and is
  // skipped.
  std::function<void(const R&)> check{};
};

template <class R>
void run_cases(const std::vector<Case<R>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.body);
    auto r = read_api_record<R>(c.body);
    // A mismatch leaves this function, so the rest of the table is not run; the trace above names
    // the case. The message is the reader's error, or "leído" when a body was read that should not
    // have been.
    ASSERT_EQ(r.has_value(), c.reads) << (r ? std::string("leído") : r.error());
    if (r && c.check) c.check(*r);
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

// Shows the rules for keys and for the body as a whole. States match by exact case, unknown keys
// are ignored whatever they hold, and a key given twice is refused even with equal values. role
// may be missing but not null. After the object, blanks are accepted and anything else is refused.
TEST(ApiRecords, Login) {
  const std::string good = R"("token":"abc","state":"full",)";
  run_cases<Login>({
      {"sin role", with_user(good), true,
       [](const Login& l) {
         EXPECT_EQ(l.token, "abc");
         EXPECT_EQ(l.state, SignInState::Full);
         // The user in the body has no role, which reads as an empty string.
         EXPECT_EQ(l.user, (User{"Ana", "Norte", "ana@example.com", ""}));
       }},
      {"totp_pending", with_user(R"("token":"a","state":"totp_pending",)"), true,
       [](const Login& l) { EXPECT_EQ(l.state, SignInState::TotpPending); }},
      {"setup_pending", with_user(R"("token":"a","state":"setup_pending",)"), true,
       [](const Login& l) { EXPECT_EQ(l.state, SignInState::SetupPending); }},
      {"otra mayúscula", with_user(R"("token":"abc","state":"Full",)"), false},
      {"estado null", with_user(R"("token":"abc","state":null,)"), false},
      {"estado desconocido", with_user(R"("token":"abc","state":"half",)"), false},
      {"clave desconocida", with_user(good, R"(,"scope":[1,{"x":null}])"), true,
       [](const Login& l) { EXPECT_EQ(l.token, "abc"); }},
      {"token dos veces", with_user(R"("token":"abc","token":"abc","state":"full",)"), false},
      {"sin token", with_user(R"("state":"full",)"), false},
      {"token null", with_user(R"("token":null,"state":"full",)"), false},
      {"token número", with_user(R"("token":5,"state":"full",)"), false},
      {"sin user", R"({"token":"abc","state":"full"})", false},
      {"user sin email", R"({"token":"a","state":"full","user":{"name":"A","org":"B"}})", false},
      {"user con role",
       R"({"token":"a","state":"full","user":{"name":"A","org":"B","email":"c","role":"admin"}})",
       true, [](const Login& l) { EXPECT_EQ(l.user.role, "admin"); }},
      {"role null",
       R"({"token":"a","state":"full","user":{"name":"A","org":"B","email":"c","role":null}})",
       false},
      {"seguido de blancos", with_user(good) + " \n\r\t\n", true},
      {"seguido de otro valor", with_user(good) + " {}", false},
      {"seguido de texto", with_user(good) + "x", false},
      {"no es un objeto", "[1]", false},
      {"null", "null", false},
      {"vacío", "", false},
  });
}

// expires_in is an unsigned 64-bit whole number: 18446744073709551615 is 2^64 - 1 and reads, one
// more is refused instead of wrapping. The written form counts too, so 1e3 is refused although its
// value is whole.
TEST(ApiRecords, Session) {
  run_cases<Session>({
      {"sin expires_in", with_user(R"("state":"full",)"), true,
       [](const Session& s) {
         // A missing expires_in gives 0, so the record cannot tell it from a 0 that was sent.
         EXPECT_EQ(s.expires_in, 0u);
         EXPECT_EQ(s.user.name, "Ana");
       }},
      {"expires_in", with_user(R"("state":"setup_pending","expires_in":18446744073709551615,)"),
       true, [](const Session& s) { EXPECT_EQ(s.expires_in, 18446744073709551615u); }},
      {"negativo", with_user(R"("state":"full","expires_in":-5,)"), false},
      {"fracción", with_user(R"("state":"full","expires_in":1.5,)"), false},
      {"exponente", with_user(R"("state":"full","expires_in":1e3,)"), false},
      {"demasiado grande", with_user(R"("state":"full","expires_in":18446744073709551616,)"),
       false},
      {"texto", with_user(R"("state":"full","expires_in":"5",)"), false},
      {"sin state", with_user(""), false},
  });
}

// external_ref may be missing or null with the same result, unlike role in Login, where null is
// refused. A value of another type is still an error. device has to fit 32 bits, and 4294967296 is
// 2^32, the first number that does not.
TEST(ApiRecords, PassLogin) {
  run_cases<PassLogin>({
      {"completo", with_user(R"("token":"p","device":7,"external_ref":"caso",)"), true,
       [](const PassLogin& p) {
         EXPECT_EQ(p.device, 7u);
         EXPECT_EQ(p.external_ref, "caso");
       }},
      {"sin external_ref", with_user(R"("token":"p","device":7,)"), true,
       [](const PassLogin& p) { EXPECT_FALSE(p.external_ref); }},
      {"external_ref null", with_user(R"("token":"p","device":7,"external_ref":null,)"), true,
       [](const PassLogin& p) { EXPECT_FALSE(p.external_ref); }},
      {"sin device", with_user(R"("token":"p",)"), false},
      {"device fuera de 32 bits", with_user(R"("token":"p","device":4294967296,)"), false},
      {"external_ref número", with_user(R"("token":"p","device":7,"external_ref":3,)"), false},
  });
}

// Both keys are required, and the uri comes back exactly as it was sent.
TEST(ApiRecords, TotpSetup) {
  run_cases<TotpSetup>({
      {"completo", R"({"secret":"JBSW","uri":"otpauth://totp/x?secret=JBSW"})", true,
       [](const TotpSetup& t) {
         EXPECT_EQ(t.secret, "JBSW");
         EXPECT_EQ(t.uri, "otpauth://totp/x?secret=JBSW");
       }},
      {"sin uri", R"({"secret":"JBSW"})", false},
      {"secret null", R"({"secret":null,"uri":"u"})", false},
  });
}

// Only id and online are required. A null is accepted for seen_ago but refused for name and
// inside. One element of the wrong type in inside refuses the whole record, while an empty list is
// fine.
TEST(ApiRecords, Device) {
  run_cases<Device>({
      {"mínimo", R"({"id":3,"online":true})", true,
       [](const Device& d) {
         // Missing keys do not all read alike: name and platform become empty strings, while
         // group, version and seen_ago stay without a value.
         EXPECT_EQ(d, (Device{3, "", std::nullopt, std::nullopt, "", true, std::nullopt, {}}));
       }},
      {"completo",
       R"({"id":4294967295,"name":"caja","group":"tienda","version":"0.1.14","platform":"windows","online":false,"seen_ago":60,"inside":["Ana","Luis"]})",
       true,
       [](const Device& d) {
         // The id is 2^32 - 1, the largest that reads; the case with 4294967296 is refused.
         EXPECT_EQ(
             d,
             (Device{
                 4294967295u, "caja", "tienda", "0.1.14", "windows", false, 60, {"Ana", "Luis"}}));
       }},
      {"sin online", R"({"id":3})", false},
      {"online texto", R"({"id":3,"online":"true"})", false},
      {"seen_ago null", R"({"id":3,"online":true,"seen_ago":null})", true,
       [](const Device& d) { EXPECT_FALSE(d.seen_ago); }},
      {"inside null", R"({"id":3,"online":true,"inside":null})", false},
      {"inside con número", R"({"id":3,"online":true,"inside":["a",1]})", false},
      {"inside vacío", R"({"id":3,"online":true,"inside":[]})", true},
      {"id de 33 bits", R"({"id":4294967296,"online":true})", false},
      {"id texto", R"({"id":"123456789","online":true})", false},
      {"name null", R"({"id":3,"online":true,"name":null})", false},
  });
}

// One bad device refuses the whole list, so a caller never gets part of it. An empty list is
// valid, but a null or missing one is not.
TEST(ApiRecords, Devices) {
  run_cases<Devices>({
      {"dos", R"({"devices":[{"id":1,"online":true},{"id":2,"online":false}]})", true,
       [](const Devices& d) {
         // Stops the check before the index below could go past the end of a shorter list.
         ASSERT_EQ(d.devices.size(), 2u);
         EXPECT_EQ(d.devices[1].id, 2u);
       }},
      {"vacía", R"({"devices":[]})", true,
       [](const Devices& d) { EXPECT_TRUE(d.devices.empty()); }},
      {"segundo sin id", R"({"devices":[{"id":1,"online":true},{"online":false}]})", false},
      {"null", R"({"devices":null})", false},
      {"sin devices", R"({})", false},
  });
}

}  // namespace
}  // namespace tarvix::core
