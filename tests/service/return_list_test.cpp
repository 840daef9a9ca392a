/*
 * Checks how the list of technicians who may come back after a restart is packed, handed over and
 * consumed. A list goes into one fixed-size block, which travels either through shared memory or
 * as a sealed file in the machine folder. Taking the list empties both sources, so a second take
 * finds nothing. The restart hook is run against a shell script in place of the real tool, to see
 * the order of sealing, scheduling and signalling. The last test covers the log lines for the
 * Ctrl+Alt+Supr request.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/log.hpp"
#include "desktop/service/return_list.hpp"
#include "os/named.hpp"
#include "os/protect.hpp"
#include "tests/support/child.hpp"

namespace tarvix::desktop::service {
namespace {

using namespace std::chrono_literals;
using proto::AcceptedBy;

// Fills the whole resume key with one byte, so an entry's key can be recognised in the packed
// bytes and two entries match in key only if given the same value.
ReturnEntry entry(std::uint64_t uid, std::uint8_t key, AcceptedBy by, std::uint64_t until) {
  ReturnEntry e;
  e.uid = uid;
  e.resume_key.fill(key);
  e.accepted_by = by;
  e.until = until;
  return e;
}

// Lowest byte first, written out by hand so that the expected bytes don't come from the packing
// code under test.
std::vector<std::uint8_t> le(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// Every test has a machine folder of its own: the named objects, the machine's sealing key
// and "vuelta.bin" all live under it.
class ReturnListTest : public ::testing::Test {
 protected:
  // Runs after dir_ is built and before the test body, so names opened in the body resolve inside
  // this test's folder. The 1 replaces any value left by an earlier test.
  void SetUp() override { setenv("ProgramData", dir_.path().c_str(), 1); }
  void TearDown() override {
    os::SharedMemory::remove(kReturnListMapping);
    os::NamedEvent::remove(kRestartEvent);
  }
  std::filesystem::path file() const { return dir_ / "vuelta.bin"; }
  // "vuelta.bin" as a restart before this boot left it: sealed, dated long ago.
  void save(std::string_view plain) {
    auto sealed = os::protect(plain, os::ProtectScope::Machine);
    ASSERT_TRUE(sealed) << sealed.error();
    // The temporary stream closes at the end of this statement. The date must be set afterwards,
    // or the late write would make the file look new again.
    std::ofstream(file(), std::ios::binary)
        .write(reinterpret_cast<const char*>(sealed->data()),
               static_cast<std::streamsize>(sealed->size()));
    std::filesystem::last_write_time(
        file(), std::filesystem::file_time_type::clock::now() - 24h * 365 * 30);
  }
  // The whole block as bytes, with its count and the zeros after the last entry, which is the
  // plain text that the saved file seals.
  std::string packed(const std::vector<ReturnEntry>& list) {
    std::array<std::uint8_t, kReturnListSize> b{};
    pack_return_list(list, b);
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  testing::TempDir dir_;
};

TEST_F(ReturnListTest, EightyTechniciansPackAsSeventyOneByteForByte) {
  std::vector<ReturnEntry> list;
  for (std::uint64_t i = 0; i < 80; ++i) {
    AcceptedBy by = i % 3 == 0   ? AcceptedBy::customer()
                    : i % 3 == 1 ? AcceptedBy::technician(0xA1A2A3A4A5A6A7A8ULL + i)
                                 : AcceptedBy::permission();
    list.push_back(entry(0x0102030405060708ULL + i, static_cast<std::uint8_t>(i), by,
                         0x1122334455667788ULL + i));
  }
  std::array<std::uint8_t, kReturnListSize> b;
  b.fill(0xEE);  // packing clears what was there
  pack_return_list(list, b);
  EXPECT_EQ(b[0], 71);
  // The count byte and 71 entries of 57 bytes take 1 + 71 * 57 = 4048 bytes, so the tail starts at
  // 4048 and a 72nd entry would not fit.
  for (std::size_t i = 4048; i < 4096; ++i) ASSERT_EQ(b[i], 0) << i;
  // Entry 1, a technician let in by another: uid, key, tag 1, the accepting uid, until.
  std::vector<std::uint8_t> want = le(0x0102030405060709ULL);
  want.insert(want.end(), 32, 1);
  want.push_back(1);
  for (auto v : {le(0xA1A2A3A4A5A6A7A9ULL), le(0x1122334455667789ULL)})
    want.insert(want.end(), v.begin(), v.end());
  // Entry 1 starts after the count and entry 0, at 1 + 57 = 58, and ends before 115. Its 57 bytes
  // are 8 of uid, 32 of key, 1 of tag, 8 of accepting uid and 8 of until.
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 58, b.begin() + 115), want);
  EXPECT_EQ(b[1 + 40], 0);               // entry 0: the customer
  EXPECT_EQ(b[1 + 2 * 57 + 40], 2);      // entry 2: unattended
  EXPECT_EQ(b[1 + 2 * 57 + 41], 0);      // with no accepting technician
  EXPECT_EQ(b[1 + 70 * 57 + 56], 0x11);  // the last byte of entry 70 ends at 4047
  auto back = unpack_return_entries(b, b[0]);
  EXPECT_EQ(back, std::vector<ReturnEntry>(list.begin(), list.begin() + 71));
}

TEST_F(ReturnListTest, ReadingCapsTheCountAndTakesAnUnknownTagAsTheCustomer) {
  std::array<std::uint8_t, kReturnListSize> b{};
  pack_return_list({entry(5, 9, AcceptedBy::technician(3), 77)}, b);
  // The count claims more entries than fit, and entry 0 gets a tag that packing doesn't write.
  // Reading must stop at 71, and the 3 still stored as accepting uid must not show in the result.
  b[0] = 200;
  b[1 + 40] = 7;
  auto back = unpack_return_entries(b, b[0]);
  ASSERT_EQ(back.size(), 71u);
  EXPECT_EQ(back[0], entry(5, 9, AcceptedBy::customer(), 77));
  EXPECT_EQ(back[1], entry(0, 0, AcceptedBy::customer(), 0));
  // After the count byte, 99 bytes remain: one whole entry of 57 and a partial one, which is not
  // read.
  EXPECT_TRUE(unpack_return_entries(std::span(b).first(100), 71).size() == 1);
}

TEST_F(ReturnListTest, TheBlockIsTakenOnceAndTheFileAddsWhoTheBlockLacks) {
  ASSERT_FALSE(open_return_list_mapping());  // no service, no block
  auto made = create_return_list_mapping();
  ASSERT_TRUE(made) << made.error();
  auto view = open_return_list_mapping();
  ASSERT_TRUE(view);
  // The store takes over the second view, while made stays open so the test can watch the same
  // memory from the service's side.
  SharedReturnListStore store(std::move(*view), dir_.path());
  auto ana = entry(1, 1, AcceptedBy::customer(), 100);
  auto luis = entry(2, 2, AcceptedBy::permission(), 200);
  store.store_return_list({ana, luis});
  EXPECT_EQ(made->data()[0], 2);  // the service's mapping holds what the agent stored

  // The same technician in the file (same uid and key) is listed once, with the block's entry.
  auto ana_in_file = entry(1, 1, AcceptedBy::customer(), 999);
  auto eva = entry(3, 3, AcceptedBy::technician(1), 300);
  save(packed({ana_in_file, eva}));
  // The block's entries come first and the file's follow. The first entry keeps until 100 from the
  // block, not 999 from the file.
  EXPECT_EQ(store.take_return_list(), (std::vector<ReturnEntry>{ana, luis, eva}));
  EXPECT_FALSE(std::filesystem::exists(file()));
  for (std::size_t i = 0; i < kReturnListSize; ++i) ASSERT_EQ(made->data()[i], 0) << i;
  EXPECT_TRUE(store.take_return_list().empty());
}

TEST_F(ReturnListTest, TheSavedListIsReadBackOnlyAfterTheBootAndNeverTwice) {
  auto eva = entry(3, 3, AcceptedBy::technician(1), 300);
  struct Case {
    const char* what;
    std::string plain;
    bool sealed;
    std::size_t entries;
  } cases[] = {
      {"a good list", packed({eva}), true, 1},
      {"one byte short", packed({eva}).substr(1), true, 0},
      {"not sealed here", packed({eva}), false, 0},
  };
  for (auto& c : cases) {
    if (c.sealed) {
      save(c.plain);
    } else {
      std::ofstream(file(), std::ios::binary) << c.plain;
      // Dated as old as the sealed cases, so that the missing seal, and not the file's age, is
      // what makes the list empty.
      std::filesystem::last_write_time(
          file(), std::filesystem::file_time_type::clock::now() - 24h * 365 * 30);
    }
    EXPECT_EQ(load_saved_return_list(dir_.path()).size(), c.entries) << c.what;
    EXPECT_FALSE(std::filesystem::exists(file())) << c.what;  // consumed whatever it held
  }
  EXPECT_TRUE(load_saved_return_list(dir_.path()).empty());  // no file

  // Written since this boot: the restart that wrote it is still to come.
  save(packed({eva}));
  // Undoes the old date that save gives. A file this recent yields no entries but must stay on
  // disk for the next boot, unlike the rejected files above.
  std::filesystem::last_write_time(file(), std::filesystem::file_time_type::clock::now());
  EXPECT_TRUE(load_saved_return_list(dir_.path()).empty());
  EXPECT_TRUE(std::filesystem::exists(file()));
}

// A stand-in for systemd-run that notes its arguments, or fails.
std::filesystem::path fake_tool(const testing::TempDir& dir, bool works) {
  auto tool = dir / (works ? "systemd-run-bien" : "systemd-run-mal");
  // The script writes one argument per line to a file named after itself plus ".args". The stream
  // closes with this statement, which matters because Linux won't run a file still open for
  // writing.
  std::ofstream(tool) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n"
                      << (works ? "exit 0\n" : "echo no se puede >&2; exit 1\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  return tool;
}

TEST_F(ReturnListTest, TheRestartSealsTheListThenTellsTheService) {
  testing::TempDir tools;
  auto service_event = os::NamedEvent::create(kRestartEvent);
  ASSERT_TRUE(service_event);
  std::vector<ReturnEntry> list = {entry(1, 1, AcceptedBy::customer(), 100),
                                   entry(2, 2, AcceptedBy::technician(1), 200)};

  // The manager refuses: nothing is left behind and the service is not told.
  ServiceRestartHook refused(dir_.path(), 10s,
                             os::ServiceManager({.systemd_run = fake_tool(tools, false)}));
  auto failed = refused.restart_computer(list);
  ASSERT_FALSE(failed);
  // The message joins the tool's own error output with its exit code, 1.
  EXPECT_EQ(failed.error(),
            "el gestor de servicios ha fallado: systemd-run: no se puede (0x00000001)");
  EXPECT_FALSE(std::filesystem::exists(file()));
  // A wait of zero only polls, so an event that was not signalled shows at once without delaying
  // the test.
  EXPECT_FALSE(service_event->wait(0ms));

  auto tool = fake_tool(tools, true);
  ServiceRestartHook hook(dir_.path(), 10s, os::ServiceManager({.systemd_run = tool}));
  ASSERT_TRUE(hook.restart_computer(list));
  EXPECT_FALSE(hook.unlock_needed());
  EXPECT_EQ(
      testing::read_file(tool.string() + ".args"),
      "--quiet\n--collect\n--on-active=10s\n--timer-property=AccuracySec=100ms\n"
      "/usr/bin/systemctl\nreboot\n--message=Un técnico de Tarvix va a reiniciar este equipo.\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto sealed = testing::read_file(file());
  // The first 60 bytes cover the count, all of entry 0 with its key, and two bytes of entry 1.
  // Finding them in the file would mean the list was written unsealed.
  EXPECT_EQ(sealed.find(packed(list).substr(0, 60)), std::string::npos);
  auto plain = os::unprotect(sealed, os::ProtectScope::Machine);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), packed(list));
  EXPECT_TRUE(service_event->wait(0ms));

  // Without a service to tell, the restart still goes ahead.
  os::NamedEvent::remove(kRestartEvent);
  EXPECT_TRUE(hook.restart_computer(list));
}

TEST(SecureAttention, WithoutASenderTheServiceLogsThatThereIsNone) {
  EXPECT_EQ(secure_attention_line(os::send_secure_attention()),
            "Ctrl+Alt+Supr: este Windows no tiene sas.dll");
  int asked = 0;
  os::set_secure_attention_sender([&] {
    ++asked;
    return os::SecureAttention::Sent;
  });
  EXPECT_EQ(secure_attention_line(os::send_secure_attention()), "Ctrl+Alt+Supr pedido a Windows");
  EXPECT_EQ(asked, 1);
  // The sender is shared by the process and holds a reference to the local asked, so it must be
  // removed before this test returns.
  os::set_secure_attention_sender(nullptr);
  EXPECT_EQ(secure_attention_line(os::SecureAttention::NoEntry),
            "Ctrl+Alt+Supr: sas.dll no tiene SendSAS");
}

}  // namespace
}  // namespace tarvix::desktop::service
