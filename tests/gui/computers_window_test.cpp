// The organisation's computers under Xvfb, fetched from the test API server with a real
// session: sections by group in the server's order, each row's status, the search typed in,
// a list that changes on the server showing within the refresh, and connecting from a row.
#include <gtest/gtest.h>

#include "core/net/api.hpp"
#include "tests/support/api_server.hpp"
#include "tests/support/api_totp.hpp"
#include "tests/support/capture_xvfb.hpp"
#include "tests/support/child.hpp"
#include "tests/support/gui_window.hpp"
#include "tests/support/link_tls.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

Json device(std::uint32_t id, std::string name, Json group, bool online,
            Json inside = Json::array()) {
  Json d{{"id", id}, {"name", name}, {"online", online}, {"inside", inside}, {"version", "0.2.1"}};
  if (!group.is_null()) d["group"] = group;
  if (!online) d["seen_ago"] = 600;
  return d;
}

TEST(ComputersWindow, SectionsStatesSearchAndConnectingFromTheList) {
  (void)trusted_test_certificates();
  ApiTestServer::Options account;
  account.totp_enabled = true;
  ApiTestServer api(account);
  auto client = core::new_api_client(api.url());
  auto login = core::api_login(client, "ana@example.com", "clave-de-prueba");
  ASSERT_TRUE(login);
  ASSERT_TRUE(core::api_totp_verify(client, login->token, totp_now("JBSWY3DPEHPK3PXP")));
  ASSERT_EQ(api.command({{"c", "devices"},
                         {"devices",
                          Json::array({device(512884109, "Servidor principal", "Firma A", true,
                                              Json::array({"Lucía Martín"})),
                                       device(330471856, "Terminal del almacén", "Firma A", false),
                                       device(771305222, "Caja", nullptr, true)})}})["e"],
            "ok");

  XvfbDisplay display(1280, 800);
  TempDir dir;
  Child::Options options;
  options.env["TARVIX_ACCESIBILIDAD"] = (dir / "acc.json").string();
  options.stdout_file = dir / "out.txt";
  options.stderr_file = dir / "err.txt";
  Child child({test_program("tarvix_equipos"), "--servidor", api.url(), "--testigo", login->token},
              options);
  auto window = find_window("equipos");
  ASSERT_NE(window, 0u) << read_file(dir / "err.txt");
  const auto acc = dir / "acc.json";
  auto shows = [&](const std::string& label) {
    return wait_widget(acc, "equipos", label, [](const Widget&) { return true; }).has_value();
  };
  ASSERT_TRUE(shows("Servidor principal")) << describe_access(acc);
  // Sections in the server's order, each with its count; the rows' states and numbers.
  const std::string before = describe_access(acc);
  const char* in_order[] = {"[label Firma A ]",
                            "[label 2 equipos · 1 en línea ]",
                            "[label en línea · 512 884 109 ]",
                            "[label sin conexión desde ",
                            " · 330 471 856 ]",
                            "[label Sin grupo ]",
                            "[label 1 equipo · 1 en línea ]",
                            "[label en línea · 771 305 222 ]"};
  std::size_t at = 0;
  for (const char* part : in_order) {
    at = before.find(part, at);
    ASSERT_NE(at, std::string::npos) << part << "\n" << before;
  }

  // The search keeps the computers whose name, group or number holds it.
  auto search = nth_widget(acc, "equipos", "text_field", 0);
  ASSERT_TRUE(search) << before;
  pointer_to(window, search->x + 10, search->y + search->height / 2);
  xdotool({"click", "1"});
  xdotool({"type", "--delay", "20", "771"});
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto now = describe_access(acc);
        return now.find("Caja") != std::string::npos &&
               now.find("Servidor principal") == std::string::npos;
      },
      10s))
      << describe_access(acc);

  // A computer the server adds shows at the next refresh, without a word from the user.
  xdotool({"key", "ctrl+a", "BackSpace"});
  api.command({{"c", "devices"},
               {"devices", Json::array({device(771305222, "Caja", nullptr, true),
                                        device(604952318, "Portátil de Ana", "Firma B", true)})}});
  ASSERT_TRUE(testing::wait_until(
      [&] { return describe_access(acc).find("Portátil de Ana") != std::string::npos; }, 15s))
      << describe_access(acc);

  // Connecting from the row: the first computer's button.
  auto connect = nth_widget(acc, "equipos", "button", 0);
  ASSERT_TRUE(connect) << describe_access(acc);
  pointer_to(window, connect->x + connect->width / 2, connect->y + connect->height / 2);
  xdotool({"click", "1"});
  auto status = child.wait(10s);
  ASSERT_TRUE(status) << describe_access(acc);
  EXPECT_EQ(read_file(dir / "out.txt"), "conectar: 771305222\n");
}

}  // namespace
}  // namespace tarvix::testing
