/*
 * Pins down how the device list is searched and split into sections, how a device's last sighting
 * is put into words, and when the list is asked for again. The first two run over tables of cases.
 * The third walks one state through the cycle its caller follows: ask whether a request is due,
 * mark it as sent, apply its result. Every time is passed in as an argument, so no test has to
 * wait.
 */
#include "desktop/ui/device_list.hpp"

#include <gtest/gtest.h>

namespace tarvix::desktop::ui {
namespace {

constexpr TextTable es{Language::Spanish};
constexpr TextTable en{Language::English};

core::Device device(std::uint32_t id, std::string name, std::optional<std::string> group,
                    bool online = true) {
  core::Device d;
  d.id = id;
  d.name = std::move(name);
  d.group = std::move(group);
  d.online = online;
  return d;
}

// Each section as "group: id id …", "-" for no group.
std::vector<std::string> shape(const std::vector<DeviceSection>& sections) {
  std::vector<std::string> out;
  for (const DeviceSection& s : sections) {
    // group points to an optional, so the first star reaches the optional and the second its text.
    // No group gives "-:", while a group with an empty name gives ":" alone.
    std::string line = *s.group ? **s.group : "-";
    line += ":";
    for (const core::Device* d : s.devices) line += " " + std::to_string(d->id);
    out.push_back(line);
  }
  return out;
}

TEST(DeviceList, SearchKeepsByNameGroupOrNumberAndSectionsFollowTheServersOrder) {
  // Firma B stands between the two devices of Firma A, so without a search that group makes two
  // runs. The last three devices show that no group and an empty group name do not merge.
  std::vector<core::Device> devices = {
      device(123456789, "Servidor Principal", "Firma A"),
      device(604952318, "Caja 123a", "Firma B"),
      device(238117640, "", "Firma A"),
      device(330471856, "Almacén", std::nullopt),
      device(771305222, "Portátil", std::nullopt),
      device(419660075, "ÁRBOL", ""),
  };
  struct Case {
    std::string search;
    std::vector<std::string> sections;
  };
  // "123 456" finds 123456789 because the blank does not count in a number, but "123a" finds just
  // the name "Caja 123a", since the letter makes it no number. "   \t " acts like an empty search.
  const Case cases[] = {
      {"",
       {"Firma A: 123456789", "Firma B: 604952318", "Firma A: 238117640", "-: 330471856 771305222",
        ": 419660075"}},
      {"   \t ",
       {"Firma A: 123456789", "Firma B: 604952318", "Firma A: 238117640", "-: 330471856 771305222",
        ": 419660075"}},
      {"  principal ", {"Firma A: 123456789"}},
      {"123 456", {"Firma A: 123456789"}},
      {"123a", {"Firma B: 604952318"}},
      // The runs are of what the search keeps.
      {"firma a", {"Firma A: 123456789 238117640"}},
      {"árbol", {": 419660075"}},
      {"almacén", {"-: 330471856"}},
      {"2381", {"Firma A: 238117640"}},
      {"nada", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shape(group_devices(c.search, devices)), c.sections) << "«" << c.search << "»";
}

TEST(DeviceList, StatusTextsByLocalDay) {
  const std::int64_t offset = 3600;  // one hour east of UTC
  // 2026-03-10 00:01 local time.
  const std::uint64_t now = 1773097260;
  struct Case {
    bool online;
    std::optional<std::uint64_t> seen_ago;
    std::uint64_t fetched_at;
    std::string_view spanish, english;
  };
  // The sighting is fetched_at less seen_ago, whatever now is: 60 seconds before now + 60 is 00:01
  // today. 120 seconds before 00:01 is 23:59, already yesterday. A seen_ago larger than the clock
  // stops at zero, 1 Jan 1970, instead of wrapping round.
  const Case cases[] = {
      {true, std::nullopt, now, "en línea", "online"},
      {false, std::nullopt, now, "sin conexión", "offline"},
      {false, 120, now, "sin conexión desde ayer, 23:59", "offline since yesterday, 23:59"},
      {false, 0, now, "sin conexión desde hoy, 00:01", "offline since today, 00:01"},
      {false, 60, now + 60, "sin conexión desde hoy, 00:01", "offline since today, 00:01"},
      {false, 3 * 86400, now, "sin conexión desde el sábado", "offline since Saturday"},
      {false, 400 * 86400, now, "sin conexión desde el 3 feb 2025", "offline since 3 Feb 2025"},
      {false, now + 1000, now, "sin conexión desde el 1 ene 1970", "offline since 1 Jan 1970"},
  };
  for (const Case& c : cases) {
    core::Device d = device(5, "", std::nullopt, c.online);
    d.seen_ago = c.seen_ago;
    EXPECT_EQ(device_status_text(es, d, c.fetched_at, now, offset), c.spanish);
    EXPECT_EQ(device_status_text(en, d, c.fetched_at, now, offset), c.english);
  }
  EXPECT_EQ(device_display_name(device(5, "", std::nullopt)), "000 000 005");
  EXPECT_EQ(device_display_name(device(5, "Caja", std::nullopt)), "Caja");
}

TEST(DeviceList, RequestsEveryTenSecondsTwentyAfterAFailureNeverTwoAtOnce) {
  using namespace std::chrono_literals;
  auto t0 = std::chrono::steady_clock::now();
  DeviceListState s;
  EXPECT_FALSE(device_list_due(s, t0, false, false, true)) << "signed out";
  EXPECT_FALSE(device_list_due(s, t0, true, true, true)) << "mock-up";
  EXPECT_FALSE(device_list_due(s, t0, true, false, false)) << "no token";
  ASSERT_TRUE(device_list_due(s, t0, true, false, true));
  mark_device_list_requested(s, t0);
  EXPECT_FALSE(device_list_due(s, t0 + 30s, true, false, true)) << "one at a time";

  // The waits run from when the request was marked, not from its result: this failure of the
  // request at t0 allows the next at t0 + 20 s, and the success of that one allows another at t0 +
  // 30 s.
  apply_device_list_result(s, std::unexpected(core::ApiError{"no_server", "", 0}), 100);
  // A failed first answer counts as loaded too, with the list still empty.
  EXPECT_TRUE(s.loaded && s.failed && !s.fetching);
  EXPECT_TRUE(s.devices.empty());
  EXPECT_FALSE(device_list_due(s, t0 + 19999ms, true, false, true));
  EXPECT_TRUE(device_list_due(s, t0 + 20s, true, false, true));

  mark_device_list_requested(s, t0 + 20s);
  apply_device_list_result(s, core::Devices{{device(1, "a", std::nullopt)}}, 200);
  EXPECT_FALSE(s.failed);
  EXPECT_EQ(s.fetched_at, 200u);
  EXPECT_FALSE(device_list_due(s, t0 + 29999ms, true, false, true));
  EXPECT_TRUE(device_list_due(s, t0 + 30s, true, false, true));

  // A later failure keeps the list and when it came.
  mark_device_list_requested(s, t0 + 30s);
  apply_device_list_result(s, std::unexpected(core::ApiError{"http_500", "", 500}), 300);
  EXPECT_EQ(s.devices.size(), 1u);
  EXPECT_EQ(s.fetched_at, 200u);
  EXPECT_TRUE(s.failed);

  s.search = "a";
  clear_device_list(s);
  EXPECT_TRUE(s.devices.empty() && s.search.empty() && !s.last_request && s.fetched_at == 0 &&
              !s.loaded && !s.failed && !s.fetching);
}

}  // namespace
}  // namespace tarvix::desktop::ui
