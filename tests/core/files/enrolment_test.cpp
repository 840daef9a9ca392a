#include "core/enrolment.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <thread>

#include "tests/support/child.hpp"

namespace tarvix::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EnrolmentFiles : public ::testing::Test {
 protected:
  void put(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string get(const std::string& name) { return testing::read_file(dir_ / name); }
  const fs::path& folder() { return dir_.path(); }
  testing::TempDir dir_;
};

TEST_F(EnrolmentFiles, CodeIsStoredTrimmedTakenOnceAndClearsTheOldAnswer) {
  put("alta-resultado.json", R"({"state":"refused","reason":"used_code"})");
  ASSERT_TRUE(store_enrolment_code(folder(), "  ABCDEFGHJKMN \n"));
  EXPECT_EQ(get("alta-codigo.txt"), "ABCDEFGHJKMN");
  EXPECT_FALSE(fs::exists(folder() / "alta-resultado.json"));
  EXPECT_FALSE(fs::exists(folder() / "alta-codigo.tmp"));
  EXPECT_EQ(read_enrolment_code(folder()), "ABCDEFGHJKMN");
  EXPECT_FALSE(read_enrolment_code(folder()));
  put("alta-codigo.txt", "   \n");
  EXPECT_FALSE(read_enrolment_code(folder()));
  EXPECT_FALSE(fs::exists(folder() / "alta-codigo.txt"));
  // A writer holding the lock makes the host try again later.
  put("alta-codigo.txt", "X");
  {
    std::unique_lock lock(enrolment_files_lock());
    std::optional<std::string> got = std::string("?");
    std::thread([&] { got = read_enrolment_code(folder()); }).join();
    EXPECT_FALSE(got);
  }
  EXPECT_EQ(read_enrolment_code(folder()), "X");
}

TEST_F(EnrolmentFiles, WaitingForTheAnswer) {
  put("alta-resultado.json", R"({"state":"refused","reason":"used_code"})");
  auto o = wait_enrolment_outcome(folder(), 0ms);
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, proto::Outcome(proto::outcome::Refused{"used_code"}));
  EXPECT_TRUE(fs::exists(folder() / "alta-resultado.json"));
  put("alta-resultado.json", R"({"state":"later"})");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_enrolment_outcome(folder(), 600ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  // An answer written while waiting is found.
  std::thread writer([&] {
    std::this_thread::sleep_for(300ms);
    write_outcome(folder(), proto::outcome::Enrolled{"Org", "Ventas"});
  });
  auto late = wait_enrolment_outcome(folder(), 5s);
  writer.join();
  ASSERT_TRUE(late);
  EXPECT_EQ(get("alta-resultado.json"),
            R"({"state":"enrolled","org_name":"Org","group":"Ventas"})");
  remove_enrolment_outcome(folder());
  EXPECT_FALSE(fs::exists(folder() / "alta-resultado.json"));
}

TEST_F(EnrolmentFiles, EnrolmentFileFormAndReading) {
  Enrolment e{42, "Org \"A\"", "", 123};
  ASSERT_TRUE(write_enrolment(folder(), e));
  EXPECT_EQ(get("alta.json"),
            "{\n  \"org_id\": 42,\n  \"org_name\": \"Org \\\"A\\\"\",\n  \"group\": \"\",\n  "
            "\"since\": 123\n}");
  EXPECT_EQ(read_enrolment(folder()), e);
  put("alta.json", R"({"org_name":"Org","org_id":7,"extra":[1]})");
  EXPECT_EQ(read_enrolment(folder()), (Enrolment{7, "Org", "", 0}));
  std::string path = (folder() / "alta.json").string();
  for (std::string bad :
       {R"({"org_id":-7,"org_name":"Org"})", R"({"org_id":7,"org_id":7,"org_name":"O"})",
        R"({"org_id":7,"org_name":"O"} x)", R"({"org_name":"O"})"}) {
    put("alta.json", bad);
    EXPECT_FALSE(read_enrolment(folder())) << bad;
    auto r = try_read_enrolment(folder());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().rfind(path + ": ", 0), 0u) << r.error();
  }
  {
    std::unique_lock lock(enrolment_files_lock());
    std::expected<std::optional<Enrolment>, std::string> got;
    std::thread([&] { got = try_read_enrolment(folder()); }).join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "ahora no se puede leer como root");
  }
  EXPECT_EQ(remove_enrolment(folder()), true);
  EXPECT_EQ(remove_enrolment(folder()), false);
  auto none = try_read_enrolment(folder());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(DescribeOutcome, EveryText) {
  using namespace proto::outcome;
  struct Case {
    proto::Outcome o;
    std::string text;
  } cases[] = {
      {Enrolled{"Org", "Ventas"}, "dado de alta para acceso sin aceptar en «Org», grupo «Ventas»"},
      {Enrolled{"Org", ""}, "dado de alta para acceso sin aceptar en «Org»"},
      {Unenrolled{"device"}, "sin acceso sin aceptar"},
      {Refused{"invalid_code"}, "el código de alta no existe: revisa que esté bien escrito"},
      {Refused{"expired_code"}, "el código de alta ha caducado: valen 24 horas, crea otro"},
      {Refused{"rate_limited"}, "demasiados códigos equivocados desde esta red: espera una hora"},
      {Refused{"not_installed"}, "solo se puede dar de alta Tarvix instalado"},
      {Refused{"used_code"},
       "el código de alta ya se ha usado: cada uno vale para un solo equipo; crea otro"},
      {Refused{"Invalid_code"}, "el servidor no acepta el código (Invalid_code)"},
  };
  for (auto& c : cases) EXPECT_EQ(describe_outcome(c.o), c.text);
}

TEST_F(EnrolmentFiles, PinnedKeys) {
  const std::string key = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";  // 32 bytes
  KnownDevices k = read_known_devices(folder());
  EXPECT_TRUE(k.keys.empty());
  ASSERT_TRUE(remember_device_key(k, 987654321, key));
  ASSERT_TRUE(remember_device_key(k, 123456789, key));
  EXPECT_EQ(get("equipos-conocidos.json"),
            "{\n  \"123456789\": \"" + key + "\",\n  \"987654321\": \"" + key + "\"\n}");
  for (std::string bad :
       {key + "A", key.substr(0, 42) + "=", std::string("AAAA"), key.substr(0, 42)}) {
    EXPECT_TRUE(remember_device_key(k, 555555555, bad)) << bad;
    EXPECT_FALSE(known_key_of(k, 555555555)) << bad;
  }
  EXPECT_EQ(read_known_devices(folder()).keys, k.keys);
  EXPECT_EQ(known_key_of(read_known_devices(folder()), 123456789), key);
  // Another process that pinned a computer meanwhile keeps its pin.
  KnownDevices other = read_known_devices(folder());
  ASSERT_TRUE(remember_device_key(other, 111111111, key));
  ASSERT_TRUE(remember_device_key(k, 222222222, key));
  EXPECT_EQ(read_known_devices(folder()).keys.size(), 4u);
  KnownDevices empty{folder() / "vacio.json", {}};
  EXPECT_EQ(known_devices_json(empty.keys), "{}");
}

TEST_F(EnrolmentFiles, DamagedPinsAreSetAsideNotForgotten) {
  put("equipos-conocidos.json", R"({"12a": "x"})");
  KnownDevices k = read_known_devices(folder());
  EXPECT_TRUE(k.keys.empty());
  EXPECT_EQ(get("equipos-conocidos.estropeado.json"), R"({"12a": "x"})");
  EXPECT_FALSE(fs::exists(folder() / "equipos-conocidos.json"));
  // A second and a third damage keep every copy set aside before, each under its own number.
  for (int n : {2, 3}) {
    const std::string damaged = fmt::format(R"({{"{}": 1}})", n);
    put("equipos-conocidos.json", damaged);
    ::testing::internal::CaptureStderr();
    read_known_devices(folder());
    const std::string log = ::testing::internal::GetCapturedStderr();
    const auto aside = folder() / fmt::format("equipos-conocidos.estropeado-{}.json", n);
    EXPECT_EQ(get(aside.filename().string()), damaged);
    EXPECT_NE(log.find(fmt::format("los equipos conocidos ({}) están estropeados: ",
                                   (folder() / "equipos-conocidos.json").string())),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(fmt::format("; apartados en {}\n", aside.string())), std::string::npos)
        << log;
  }
  EXPECT_EQ(get("equipos-conocidos.estropeado.json"), R"({"12a": "x"})");
}

}  // namespace
}  // namespace tarvix::core
