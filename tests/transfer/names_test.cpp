/*
 * Pins down, with tables of input and expected output, how an offered file name or a recording's
 * title becomes a name fit for the disk, and how a path that is not yet taken is chosen in a
 * folder. The naming functions are checked on text alone. The path functions depend on what the
 * folder holds, so those tests create small files in a temporary folder first, and each file
 * created changes the answer expected next.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/files/names.hpp"
#include "tests/support/child.hpp"

namespace tarvix::core::files {
namespace {

// Only the file's existence matters to the path functions. The temporary stream closes at the end
// of the statement, so the file is there before the next call looks for it.
void touch(const std::filesystem::path& p) {
  std::ofstream(p) << "x";
}

TEST(Names, FormatSize) {
  // The unit is chosen before rounding: 999999 is still below a million, so it stays in kB and
  // shows as 1000,0.
  for (auto [n, text] : {std::pair<std::uint64_t, const char*>{0, "0 bytes"},
                         {1, "1 bytes"},
                         {999, "999 bytes"},
                         {1000, "1,0 kB"},
                         {1500, "1,5 kB"},
                         {999999, "1000,0 kB"},
                         {1000000, "1,0 MB"},
                         {2500000000, "2,5 GB"},
                         {5000000000000, "5000,0 GB"}})
    EXPECT_EQ(format_size(n), text) << n;
}

TEST(Names, SafeFileName) {
  struct Case {
    const char* offered;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"docs\\2024\\informe.pdf", "informe.pdf"},
      {"docs/informe.pdf", "informe.pdf"},
      {"../..", std::nullopt},
      {"...", std::nullopt},
      {"   ", std::nullopt},
      {"a?b.txt.", "ab.txt"},
      {"", std::nullopt},
      {"a\x01"
       "b\x7f.txt",
       "ab.txt"},
      {"año ñandú.txt", "año ñandú.txt"},
      // Device names, in any case, with an extension or trailing blanks.
      {"CON", std::nullopt},
      {"nul.txt", std::nullopt},
      {"Com1.log", std::nullopt},
      {"LPT9", std::nullopt},
      {"COM\xc2\xb9", std::nullopt},
      {"aux .c", std::nullopt},
      {"CONOUT$", std::nullopt},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"COM10", "COM10"},
      // Repeated until stable: the trailing dot goes, then the blank it uncovered, then the dot.
      {"a. .", "a"},
      {"x . . ", "x"},
      {"b.\xe2\x80\x8b.", "b"},
      // Invisible format characters cannot disguise an extension.
      {"factura\xe2\x80\xaetxt.exe", "facturatxt.exe"},
      {"\xef\xbb\xbf"
       "bom.txt",
       "bom.txt"},
      {"zero\xe2\x80\x8bwidth", "zerowidth"},
      {"\xe2\x81\xa0", std::nullopt},
      // Bytes that are not UTF-8 become U+FFFD.
      {"\xff.txt", "\xef\xbf\xbd.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.offered), c.stored) << c.offered;

  // The name loses characters from its stem, never from the extension: 304 characters go in and
  // ".pdf" is still there.
  const auto capped = safe_file_name(std::string(300, 'a') + ".pdf");
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), MAX_NAME_UNITS);
  EXPECT_TRUE(capped->ends_with(".pdf"));
  // Characters outside the basic plane count two units and four bytes each.
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "\xf0\x9f\x98\x80";
  // 55 characters of four bytes make 110 units and 220 bytes; the 110 accented letters below reach
  // the same two totals.
  EXPECT_EQ(safe_file_name(wide)->size(), 55u * 4);
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\xc3\xb1";
  EXPECT_EQ(safe_file_name(accents)->size(), 110u * 2);
}

TEST(Names, SanitizeAndRecordingNames) {
  EXPECT_EQ(sanitize_file_name("a/b:c"), "a b c");
  // A control character becomes a blank here, whereas safe_file_name drops it.
  EXPECT_EQ(sanitize_file_name("ñü\x01"), "ñü ");
  EXPECT_EQ(recording_file_name("Caja: 1/2", "2024-05-01 10.00"), "Caja 1 2 2024-05-01 10.00.webm");
  for (const char* empty : {"...", "", "   "})
    EXPECT_EQ(recording_file_name(empty, "S"), "Tarvix S.webm") << empty;
  // The title is cut to 80 characters before the stamp is added, so the stamp and the extension
  // survive.
  EXPECT_EQ(recording_file_name(std::string(100, 'x'), "S"), std::string(80, 'x') + " S.webm");
}

TEST(Names, FreeFileName) {
  tarvix::testing::TempDir d;
  touch(d / "informe.pdf");
  EXPECT_EQ(free_file_name(d.path(), "informe.pdf"), d / "informe (2).pdf");
  touch(d / "informe (2).pdf");
  EXPECT_EQ(free_file_name(d.path(), "informe.pdf"), d / "informe (3).pdf");
  // The number goes before the last dot, unless that dot starts the name.
  for (auto [taken, free] : {std::pair{".bashrc", ".bashrc (2)"},
                             {"LEEME", "LEEME (2)"},
                             {"copia.tar.gz", "copia.tar (2).gz"},
                             {"foto.jpg.tarvix-parcial", "foto.jpg (2).tarvix-parcial"}}) {
    touch(d / taken);
    EXPECT_EQ(free_file_name(d.path(), taken), d / free);
  }
  EXPECT_EQ(free_file_name(d.path(), "nuevo.txt"), d / "nuevo.txt");
}

TEST(Names, UniqueRecordingPath) {
  tarvix::testing::TempDir d;
  touch(d / "Oficina 2024-05-01.webm");
  EXPECT_EQ(unique_file_path(d.path(), "Oficina 2024-05-01.webm"),
            d / "Oficina 2024-05-01 (2).webm");
  touch(d / "x.txt");
  // Only ".webm" counts as an extension here, so ".txt" stays in the stem.
  EXPECT_EQ(unique_file_path(d.path(), "x.txt"), d / "x.txt (2).webm");
  touch(d / "r.webm");
  for (int n = 2; n <= 999; ++n) touch(d / ("r (" + std::to_string(n) + ").webm"));
  // The numbers stop at 999; with all of them taken the plain path comes back, although it exists.
  EXPECT_EQ(unique_file_path(d.path(), "r.webm"), d / "r.webm");
}

}  // namespace
}  // namespace tarvix::core::files
