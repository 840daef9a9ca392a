/*
 * Checks how a Store keeps settings and known computers as two JSON files in one folder, and how
 * times are shown to the user. Most store tests build a Store in memory inside a temporary folder,
 * call a function that saves, then compare the raw bytes or what load_store reads back. Saving can
 * also change the Store in memory, by ordering and trimming its list, so the tests compare both
 * sides. The date tests pass times and offsets in where they can. Others change the umask or
 * environment variables, which belong to the whole process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "core/log.hpp"
#include "desktop/store.hpp"
#include "desktop/ui/report.hpp"
#include "os/time_zone.hpp"
#include "tests/support/child.hpp"
#include "tests/support/env_scope.hpp"

namespace tarvix::desktop {
namespace {

using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

// Replaces the whole file, in binary mode so that the bytes land as given. The stream is a
// temporary that closes at the end of the statement, so the file is complete before a load
// follows.
void write(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Builds the Store without touching the disk, so a file found later was written by the call under
// test.
Store store_in(const fs::path& folder, KnownList known = {}) {
  Store s;
  s.folder = folder;
  s.known = std::move(known);
  return s;
}

// A setting with no value is left out of the file rather than written as null, so an empty
// Settings gives just "{}". The file is rewritten whole at every save: once look is reset its line
// disappears.
TEST(Store, SettingsAreWrittenByteExact) {
  TempDir dir;
  Store s = store_in(dir / "datos" / "Tarvix");  // the folder is made with its parents
  ASSERT_TRUE(save_settings(s));
  EXPECT_EQ(read_file(s.folder / "ajustes.json"), "{}");
  s.settings.language = "en";
  s.settings.look = "oscuro";
  ASSERT_TRUE(save_settings(s));
  EXPECT_EQ(read_file(s.folder / "ajustes.json"),
            "{\n  \"language\": \"en\",\n  \"look\": \"oscuro\"\n}");
  s.settings.look.reset();
  s.settings.email = "ana@ejemplo.es";
  ASSERT_TRUE(save_settings(s));
  EXPECT_EQ(read_file(s.folder / "ajustes.json"),
            "{\n  \"language\": \"en\",\n  \"email\": \"ana@ejemplo.es\"\n}");
  EXPECT_EQ(load_store(s.folder).settings, s.settings);
}

TEST(Store, KnownComputersAreWrittenByteExactNewestFirst) {
  TempDir dir;
  Store s = store_in(dir.path(), {{123456789, "Oficina", 1700000000, true, false},
                                  {987654321, "Casa «1»", 1700000500, false, true}});
  ASSERT_TRUE(save_known_computers(s));
  EXPECT_EQ(read_file(dir / "equipos.json"),
            "[\n"
            "  {\n"
            "    \"id\": 987654321,\n"
            "    \"name\": \"Casa «1»\",\n"
            "    \"last\": 1700000500,\n"
            "    \"favourite\": false,\n"
            "    \"renamed\": true\n"
            "  },\n"
            "  {\n"
            "    \"id\": 123456789,\n"
            "    \"name\": \"Oficina\",\n"
            "    \"last\": 1700000000,\n"
            "    \"favourite\": true,\n"
            "    \"renamed\": false\n"
            "  }\n"
            "]");
  // Equality here means that the save also put s.known itself in the new order, and not just the
  // file.
  EXPECT_EQ(load_store(dir.path()).known, s.known);
  s.known.clear();
  ASSERT_TRUE(save_known_computers(s));
  EXPECT_EQ(read_file(dir / "equipos.json"), "[]");
  // No temporary file is left beside them.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// Entry i gets the ID 100000000 + i and the time 1000 + i, so entry 0 is the oldest and an ID
// tells an entry's place by age.
KnownList numbered(int n, bool favourite) {
  KnownList list;
  for (int i = 0; i < n; ++i)
    list.push_back({static_cast<std::uint32_t>(100000000 + i), "", 1000u + i, favourite, false});
  return list;
}

TEST(Store, TheListIsCappedAtTwoHundredFromTheOldestNonFavourite) {
  TempDir dir;
  struct Case {
    const char* what;
    KnownList list;
    std::size_t kept;
    std::vector<std::uint32_t> gone;
  };
  // 201 entries, the oldest (last 1000) a favourite: the next oldest goes instead.
  KnownList oldest_favourite = numbered(201, false);
  oldest_favourite[0].favourite = true;
  // 203 entries whose three oldest are favourites: the next three oldest go.
  KnownList three = numbered(203, false);
  for (int i = 0; i < 3; ++i) three[static_cast<std::size_t>(i)].favourite = true;
  // Favourites count towards the 200 but are not the ones dropped. With 203 entries three must go;
  // 100000000 to 100000002 are favourites, so 100000003 to 100000005 go instead. With 250
  // favourites there is nothing to drop, and the list stays above the cap.
  const std::vector<Case> cases = {
      {"201, oldest a favourite", oldest_favourite, 200, {100000001}},
      {"203, three oldest favourites", three, 200, {100000003, 100000004, 100000005}},
      {"200 stay", numbered(200, false), 200, {}},
      {"250 favourites are all kept", numbered(250, true), 250, {}},
  };
  for (const auto& c : cases) {
    // The Store gets a copy of the list, because saving trims and reorders the one it is given.
    Store s = store_in(dir.path(), c.list);
    ASSERT_TRUE(save_known_computers(s)) << c.what;
    Store back = load_store(dir.path());
    EXPECT_EQ(back.known.size(), c.kept) << c.what;
    // The entries dropped from the file must be gone from memory too, or the window and the disk
    // would disagree until the next start.
    EXPECT_EQ(back.known, s.known) << c.what;
    for (auto id : c.gone)
      EXPECT_TRUE(std::none_of(back.known.begin(), back.known.end(),
                               [id](const Known& k) { return k.id == id; }))
          << c.what << " " << id;
    EXPECT_TRUE(std::is_sorted(back.known.begin(), back.known.end(),
                               [](const Known& a, const Known& b) { return a.last > b.last; }));
  }
}

// The order by time must be stable. Computer 2 has time 7 and comes first, then 1, 3 and 4, all
// with time 5, follow in the order they were given. An unstable sort could swap equal entries from
// one save to the next.
TEST(Store, EqualTimesKeepTheirOrder) {
  TempDir dir;
  Store s = store_in(dir.path(), {{1, "a", 5, false, false},
                                  {2, "b", 7, false, false},
                                  {3, "c", 5, false, false},
                                  {4, "d", 5, false, false}});
  ASSERT_TRUE(save_known_computers(s));
  std::vector<std::uint32_t> ids;
  for (const auto& k : load_store(dir.path()).known) ids.push_back(k.id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 1, 3, 4}));
}

TEST(Store, RenameRememberAndForget) {
  TempDir dir;
  const fs::path file = dir / "equipos.json";
  Store s = store_in(dir.path(), {{111111111, "Portátil", 10, false, false}});

  // Blanks only, or a number not in the list: nothing changes and nothing is written.
  ASSERT_TRUE(rename_known_computer(s, 111111111, " \t\u00a0 "));
  // True here means that nothing failed, not that a name was changed. A caller cannot use the
  // result to learn whether the number was in the list.
  ASSERT_TRUE(rename_known_computer(s, 222222222, "Otro"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(s.known[0].name, "Portátil");

  // The blanks around the name are trimmed and renamed is set, which is what later protects the
  // name from the one the computer reports. The time stays at 10, since renaming is not a
  // connection.
  ASSERT_TRUE(rename_known_computer(s, 111111111, "  Mesa de Ana  "));
  EXPECT_EQ(s.known[0], (Known{111111111, "Mesa de Ana", 10, false, true}));
  EXPECT_EQ(load_store(dir.path()).known, s.known);

  // Renamed: the reported name does not overwrite it; only the time moves.
  ASSERT_TRUE(remember_computer(s, 111111111, "DESKTOP-42", 50));
  EXPECT_EQ(s.known[0], (Known{111111111, "Mesa de Ana", 50, false, true}));
  // New, with no name yet.
  ASSERT_TRUE(remember_computer(s, 333333333, "", 60));
  // The new entry is first because its time, 60, is later than the 50 of the other one.
  EXPECT_EQ(s.known[0], (Known{333333333, "", 60, false, false}));
  // Not renamed: the reported name replaces the old one, an empty one does not.
  ASSERT_TRUE(remember_computer(s, 333333333, "Caja", 70));
  ASSERT_TRUE(remember_computer(s, 333333333, "", 80));
  EXPECT_EQ(s.known[0], (Known{333333333, "Caja", 80, false, false}));
  EXPECT_EQ(load_store(dir.path()).known, s.known);

  ASSERT_TRUE(forget_known_computer(s, 111111111));
  EXPECT_EQ(s.known.size(), 1u);
  // The file is removed so that finding it again proves that the next call wrote it.
  fs::remove(file);
  ASSERT_TRUE(forget_known_computer(s, 999999999));  // not in the list: written all the same
  EXPECT_TRUE(fs::exists(file));
}

TEST(Store, FilesThatDoNotReadCountAsEmptyEachOnItsOwn) {
  TempDir dir;
  EXPECT_EQ(load_store(dir / "nada").known, KnownList{});
  struct Case {
    const char* settings;
    const char* known;
    bool settings_read, known_read;
  };
  // Row one: a null look counts as absent, but an object where the list should be makes the known
  // computers unreadable. Row two: the settings are cut short, while an entry without favourite or
  // renamed still reads. Row three: a repeated key spoils the settings, and an entry without last
  // is not accepted. The first two rows show that one bad file does not empty the other.
  const Case cases[] = {
      {R"({"language":"es","look":null})", R"({"id":1})", true, false},
      {"{\"language\":", R"([{"id":1,"name":"n","last":2}])", false, true},
      {R"({"language":"es","language":"en"})", R"([{"id":1,"name":"n"}])", false, false},
  };
  for (const auto& c : cases) {
    write(dir / "ajustes.json", c.settings);
    write(dir / "equipos.json", c.known);
    Store s = load_store(dir.path());
    // Every row's settings text names a language, so having one afterwards tells whether the file
    // was read.
    EXPECT_EQ(s.settings.language.has_value(), c.settings_read) << c.settings;
    EXPECT_FALSE(s.settings.look.has_value());
    EXPECT_EQ(s.known.size(), c.known_read ? 1u : 0u) << c.known;
  }
}

// A write that cannot finish leaves the previous file whole instead of an empty one.
TEST(Store, AFailedWriteKeepsThePreviousFile) {
  // Root writes through file modes, so a folder in the temporary file's place stops the write.
  TempDir dir;
  Store s = store_in(dir.path(), {{123456789, "Oficina", 5, true, false}});
  ASSERT_TRUE(save_known_computers(s));
  const std::string before = read_file(dir / "equipos.json");
  // The save writes equipos.tmp first and then puts it in place of equipos.json. A folder with
  // that name cannot be opened for writing, so the save fails before the real file is touched.
  fs::create_directory(dir / "equipos.tmp");
  // The list is emptied so that a write which did go through would show, as "[]" in place of the
  // old entry.
  s.known.clear();
  EXPECT_FALSE(save_known_computers(s));
  EXPECT_EQ(read_file(dir / "equipos.json"), before);
  EXPECT_EQ(load_store(dir.path()).known.size(), 1u);
}

// Keeps just the nine permission bits and drops the file type. A path that cannot be examined
// gives 0, which matches none of the expected modes, so a missing file fails the check as well.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// What the data folder holds names people, computers and connections: another local user reads
// none of it, whatever the umask (one of 0 shows what the program asks for itself).
TEST(Store, TheDataFolderAndItsFilesAreTheUsersAlone) {
  const mode_t umask_before = ::umask(0);
  TempDir dir;
  fs::create_directory(dir / "hay");
  ::chmod((dir / "hay").c_str(), 0755);
  // Two levels are missing, nueva and Tarvix, so the test covers the parents made along the way as
  // well as the data folder itself.
  const fs::path data = dir / "hay" / "nueva" / "Tarvix";
  Store s = store_in(data);
  // This first save creates the missing folders. The calls after it each add their own file, since
  // the history and the log are written by other code than the Store and must ask for the same
  // modes.
  ASSERT_TRUE(save_settings(s));
  ASSERT_TRUE(remember_computer(s, 123456789, "Oficina", 5));
  ui::SessionReport report = ui::new_session_report(data, 123456789);
  ui::append_session_report(report, "el técnico desconecta");
  ASSERT_TRUE(core::open_log_file(data / "ventana.log"));
  struct Case {
    const char* what;
    fs::path path;
    unsigned mode;
  };
  const Case cases[] = {
      {"a folder that was there keeps its mode", dir / "hay", 0755},
      {"a missing parent", dir / "hay" / "nueva", 0700},
      {"the data folder", data, 0700},
      {"the settings", data / "ajustes.json", 0600},
      {"the known computers", data / "equipos.json", 0600},
      {"the history of connections", data / "conexiones.txt", 0600},
      {"the log", data / "ventana.log", 0600},
  };
  for (const Case& c : cases) EXPECT_EQ(mode_of(c.path), c.mode) << c.what;
  ::umask(umask_before);
}

TEST(Store, TheMockUpStore) {
  testing::EnvScope env;
  TempDir dir;
  // Must be set before demo_store is called, as the folder is worked out from it at that moment.
  env.set("TMPDIR", dir.path().string());
  Store s = demo_store();
  EXPECT_EQ(s.folder, dir / "tarvix-maqueta");
  // The mock-up store only names its folder; nothing is on disk until something is saved, as the
  // end of the test does.
  EXPECT_FALSE(fs::exists(s.folder));
  EXPECT_EQ(s.settings, Settings{});
  // Read after demo_store, so now is not earlier than the moment its times were based on. The ages
  // are unsigned differences, and the two seconds of tolerance allow for the clock moving on in
  // between.
  const std::uint64_t now = unix_now_secs();
  struct Want {
    std::uint32_t id;
    const char* name;
    std::uint64_t age;
    bool favourite;
  };
  // Ages in seconds, newest first: 20 minutes, 2 hours, 1 day, 3 days and 9 days.
  const Want want[] = {
      {512884109, "Servidor del almacén", 1200, true},
      {238117640, "PC de administración", 7200, false},
      {771305222, "Portátil de comercial", 86400, false},
      {604952318, "Servidor de bases de datos", 259200, true},
      {419660075, "Equipo de recepción", 777600, false},
  };
  ASSERT_EQ(s.known.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(s.known[i].id, want[i].id);
    EXPECT_EQ(s.known[i].name, want[i].name);
    EXPECT_NEAR(static_cast<double>(now - s.known[i].last), static_cast<double>(want[i].age), 2);
    EXPECT_EQ(s.known[i].favourite, want[i].favourite);
    EXPECT_TRUE(s.known[i].renamed);
  }
  ASSERT_TRUE(save_settings(s));
  EXPECT_TRUE(fs::exists(dir / "tarvix-maqueta" / "ajustes.json"));
}

TEST(Dates, TheClockAndLocalDateTimes) {
  EXPECT_NEAR(static_cast<double>(unix_now_secs()), static_cast<double>(std::time(nullptr)), 2);
  struct Case {
    std::int64_t secs, offset;
    const char* text;
  };
  // The offset is added before the date is worked out: 09:05:03 less 36000 seconds, or ten hours,
  // is 23:05:03 of the day before. Second -1 must round down to 1969, where plain integer division
  // would round towards zero. 2000 is a leap year, but 2100 is not, so its first of March comes
  // straight after 28 February.
  const Case cases[] = {
      {0, 3600, "1970-01-01 01.00.00"},       {0, 0, "1970-01-01 00.00.00"},
      {1741338303, 0, "2025-03-07 09.05.03"}, {1741338303, -36000, "2025-03-06 23.05.03"},
      {-1, 0, "1969-12-31 23.59.59"},         {951782400, 0, "2000-02-29 00.00.00"},
      {4107542400, 0, "2100-03-01 00.00.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_date_time(c.secs, c.offset), c.text) << c.secs;
}

// POSIX TZ strings count hours west of Greenwich, so their sign is the reverse of the offset:
// CET-1 gives +3600 and <-03>3 gives -10800. The answers change within one process, so the offset
// must not be remembered from an earlier call.
TEST(Dates, TheOffsetComesFromTheTimeZone) {
  testing::EnvScope env;
  env.set("TZ", "UTC0");
  EXPECT_EQ(local_utc_offset_secs(), 0);
  // A zone with daylight time, given as a rule so that no zone files are needed.
  env.set("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(os::utc_offset_secs_at(1704067200), 3600);  // 2024-01-01
  EXPECT_EQ(os::utc_offset_secs_at(1719792000), 7200);  // 2024-07-01
  // Today's offset depends on the date when the test runs, so either winter or summer time is
  // right.
  const std::int64_t now = local_utc_offset_secs();
  EXPECT_TRUE(now == 3600 || now == 7200) << now;
  env.set("TZ", "<-03>3");
  EXPECT_EQ(local_utc_offset_secs(), -10800);
}

// The wording depends on local calendar days, not on hours elapsed: the same day gives today and
// the time, the day before gives yesterday, two to six days back give the weekday, and older dates
// give day and month, with the year when it differs from the current one.
TEST(Dates, LastSeen) {
  const ui::TextTable es{ui::Language::Spanish}, en{ui::Language::English};
  // 2024-03-14 (a Thursday) 10:30:00 UTC.
  const std::int64_t now = 1710412200;
  const std::int64_t day = 86400;
  struct Case {
    std::int64_t then, now, offset;
    const char* spanish;
    const char* english;
  };
  // Adding 3600 to 1710370799 and 1710370801 puts them on either side of local midnight, so two
  // seconds apart is already yesterday. Seven days back is a Thursday like today, so the weekday
  // would be ambiguous and the date is shown. Forty days back shows the year only when it crosses
  // into 2023.
  const Case cases[] = {
      {now, now, 0, "hoy, 10:30", "today, 10:30"},
      {now + 5 * day, now, 0, "hoy, 10:30", "today, 10:30"},  // the future counts as today
      {now - 2 * 3600 - 25 * 60, now, 3600, "hoy, 09:05", "today, 09:05"},
      // One second before local midnight, now one second after.
      {1710370799, 1710370801, 3600, "ayer", "yesterday"},
      {now - 2 * day, now, 0, "martes", "Tuesday"},
      {now - 3 * day, now, 0, "lunes", "Monday"},
      {now - 4 * day, now, 0, "domingo", "Sunday"},
      {now - 6 * day, now, 0, "viernes", "Friday"},
      {now - 7 * day, now, 0, "7 mar", "7 Mar"},
      {now - 40 * day, now, 0, "3 feb", "3 Feb"},
      // An earlier year, 40 days back.
      {1704103200 - 40 * day, 1704103200, 0, "22 nov 2023", "22 Nov 2023"},
      {0, now, 0, "1 ene 1970", "1 Jan 1970"},
      {-86400 * 400, now, 0, "27 nov 1968", "27 Nov 1968"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_last_seen(es, c.then, c.now, c.offset), c.spanish) << c.then;
    EXPECT_EQ(format_last_seen(en, c.then, c.now, c.offset), c.english) << c.then;
  }
}

}  // namespace
}  // namespace tarvix::desktop
