/*
 * Drives the file worker over real files in temporary folders and checks the events it answers
 * with, the files it leaves on disk and the locks it respects. Requests go in through the `Worker`
 * harness; answers come back on a shared event queue, are buffered in order and are unpacked by
 * `as`, which records a failure when the kind is wrong. A fake or held user context stands in for
 * sign-in, and a forked child plays another program that holds a lock. The last test calls
 * `list_folder` directly, without a worker.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>

#include "core/files/names.hpp"
#include "core/files/worker.hpp"
#include "os/file_lock.hpp"
#include "tests/support/child.hpp"
#include "tests/support/files_sim.hpp"

namespace tarvix::core::files {
namespace {

namespace fs = std::filesystem;
using tarvix::testing::TempDir;

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_all(const fs::path& p) {
  return tarvix::testing::read_file(p);
}

// A user context that can be switched between a signed-in user and nobody.
class FakeUser final : public os::UserContext {
 public:
  explicit FakeUser(os::UserFolders f) : folders(std::move(f)) {}
  std::optional<os::UserFolders> enter() override {
    // Counted before the sign-in check, so a refused entry raises `entered` with no matching
    // `leave`. The user context test relies on that difference.
    ++entered;
    if (!signed_in) return std::nullopt;
    return folders;
  }
  void leave() override { ++left; }
  os::UserFolders folders;
  // Atomic because the test body reads and changes these while the worker calls in from its own
  // thread.
  std::atomic<bool> signed_in{true};
  std::atomic<int> entered{0}, left{0};
};

// Joins a spawned worker to the queue its events arrive on. Without a user context, the folder
// given in a request is the one used.
struct Worker {
  explicit Worker(UserContextPtr user = nullptr)
      : queue(std::make_shared<test::EventQueue>()),
        worker(spawn_file_worker(test::notify_into(queue), user)) {}
  // Returns the oldest unread event, which is the answer to `r` only if all earlier answers have
  // been taken. Requests that give no answer go through `worker->send` instead.
  FileWorkerEvent ask(FileWorkerRequest r) {
    worker->send(std::move(r));
    return next();
  }
  FileWorkerEvent next() {
    // Waits up to 500 rounds of 10 ms, about five seconds. One take may bring several events; the
    // extra ones stay in `pending` for later calls, in order.
    for (int i = 0; i < 500 && pending.empty(); ++i)
      for (auto& e : queue->take(std::chrono::milliseconds(10))) pending.push_back(std::move(e));
    EXPECT_FALSE(pending.empty());
    if (pending.empty()) return event::Failed{"no answer", 0};
    auto e = std::move(pending.front());
    pending.pop_front();
    return e;
  }
  // Nothing more comes within a short while.
  bool quiet() {
    // Events that do arrive are kept, so a later `next` can still return them.
    for (auto& e : queue->take(std::chrono::milliseconds(50))) pending.push_back(std::move(e));
    return pending.empty();
  }
  // Declared before `worker` because members are initialised in this order and the worker's
  // notifier is built from the queue.
  std::shared_ptr<test::EventQueue> queue;
  std::unique_ptr<FileWorker> worker;
  std::deque<FileWorkerEvent> pending;
};

// On a mismatch this records a failure and returns a default `E`, so the test goes on with empty
// values. Calls that drop the result are there just to check the kind of event.
template <class E>
E as(const FileWorkerEvent& e) {
  EXPECT_TRUE(std::holds_alternative<E>(e)) << "event #" << e.index();
  return std::holds_alternative<E>(e) ? std::get<E>(e) : E{};
}

TEST(FileWorker, OpenReadAndTheEndOfAFile) {
  TempDir d;
  write_text(d / "ten.bin", "0123456789");
  Worker w;
  EXPECT_EQ(as<event::Failed>(w.ask(request::Open{d.path(), 1})).message, "not_a_file");
  EXPECT_EQ(as<event::Failed>(w.ask(request::Open{fs::path("/"), 1})).message, "not_a_file");
  EXPECT_EQ(as<event::Failed>(w.ask(request::Open{d / "missing", 1})).message, "not_found");
  mkfifo((d / "pipe").c_str(), 0600);  // would block a plain open
  EXPECT_EQ(as<event::Failed>(w.ask(request::Open{d / "pipe", 1})).message, "not_a_file");
  auto opened = as<event::Opened>(w.ask(request::Open{d / "ten.bin", 2}));
  EXPECT_EQ(opened.name, "ten.bin");
  EXPECT_EQ(opened.size, 10u);
  // A read of zero bytes gives an empty chunk and neither moves on nor closes the file: the next
  // read still gets all ten bytes.
  EXPECT_TRUE(as<event::Chunk>(w.ask(request::Read{0, 2})).data.empty());
  // Asks for more than is left, so the chunk is shortened to ten bytes and reaches the end of the
  // file.
  auto chunk = as<event::Chunk>(w.ask(request::Read{16384, 2}));
  EXPECT_EQ(std::string(chunk.data.begin(), chunk.data.end()), "0123456789");
  w.worker->send(request::Read{16384, 2});  // the file is closed: no answer
  EXPECT_TRUE(w.quiet());
}

TEST(FileWorker, AFileThatShrinksWhileItIsReadFailsIncomplete) {
  TempDir d;
  write_text(d / "f.bin", std::string(5000, 'a'));
  Worker w;
  as<event::Opened>(w.ask(request::Open{d / "f.bin", 3}));
  EXPECT_EQ(as<event::Chunk>(w.ask(request::Read{1000, 3})).data.size(), 1000u);
  // The file was 5000 bytes when opened and 1000 have been read. Cutting it to 1500 leaves 500, so
  // the next read of 1000 must fail instead of passing a short chunk off as the end.
  fs::resize_file(d / "f.bin", 1500);
  EXPECT_EQ(as<event::Failed>(w.ask(request::Read{1000, 3})).message, "incomplete");
  w.worker->send(request::Read{1000, 3});
  EXPECT_TRUE(w.quiet());
}

TEST(FileWorker, ListedPathsMustBeLocal) {
  Worker w;
  // A refused listing is still a `Listing` event, with the reason in `error`, not a `Failed`
  // event.
  auto l = as<event::Listing>(w.ask(request::List{"//server/share", 4})).listing;
  EXPECT_EQ(l.error, "denied");
  EXPECT_TRUE(l.entries.empty());
  EXPECT_EQ(as<event::Listing>(w.ask(request::List{"/proc", 5})).listing.error, "denied");
}

TEST(FileWorker, ArrivalsOfOneNameNeverShareOrReplaceAFile) {
  TempDir d;
  write_text(d / "x.txt.tarvix-parcial", "someone else's");
  // Another program that is writing it holds its lock.
  auto other = os::FileLock::try_take(d / "x.txt.tarvix-parcial");
  ASSERT_TRUE(other && *other);
  Worker w;
  // The plain partial name is taken and locked, so transfer 1 gets "(2)" and transfer 2 gets
  // "(3)".
  as<event::Created>(w.ask(request::Create{"x.txt", d.path(), 1}));
  as<event::Created>(w.ask(request::Create{"x.txt", d.path(), 2}));
  EXPECT_EQ(read_all(d / "x.txt.tarvix-parcial"), "someone else's");
  // In partial names the number follows the whole file name; in final names it goes before the
  // extension, as in "x (2).txt".
  EXPECT_TRUE(fs::exists(d / "x.txt (2).tarvix-parcial"));
  EXPECT_TRUE(fs::exists(d / "x.txt (3).tarvix-parcial"));
  std::vector<std::uint8_t> one{'1'}, two{'2', '2'};
  EXPECT_EQ(as<event::Written>(w.ask(request::Write{one, 1})).bytes, 1u);
  EXPECT_EQ(as<event::Written>(w.ask(request::Write{two, 2})).bytes, 2u);
  // `bytes` is the running total of the transfer: 2 after the first write, 4 after the second.
  EXPECT_EQ(as<event::Written>(w.ask(request::Write{two, 2})).bytes, 4u);
  // The second to finish takes the numbered name; an existing final file is never replaced.
  EXPECT_EQ(as<event::Finished>(w.ask(request::Finish{2})).path, path_text(d / "x.txt"));
  // Puts a file in the way of the next free final name. Transfer 1 then finds "x.txt" and "x
  // (2).txt" taken and ends as "x (3).txt", although its partial file was numbered 2.
  write_text(d / "x (2).txt", "kept");
  EXPECT_EQ(as<event::Finished>(w.ask(request::Finish{1})).path, path_text(d / "x (3).txt"));
  EXPECT_EQ(read_all(d / "x.txt"), "2222");
  EXPECT_EQ(read_all(d / "x (2).txt"), "kept");
  EXPECT_EQ(read_all(d / "x (3).txt"), "1");
  EXPECT_EQ(read_all(d / "x.txt.tarvix-parcial"), "someone else's");
  EXPECT_FALSE(fs::exists(d / "x.txt (2).tarvix-parcial"));
}

TEST(FileWorker, AbortAndTheEndDeleteOnlyPartialFiles) {
  TempDir d;
  {
    Worker w;
    as<event::Created>(w.ask(request::Create{"a.bin", d.path(), 1}));
    as<event::Created>(w.ask(request::Create{"b.bin", d.path(), 2}));
    as<event::Created>(w.ask(request::Create{"c.bin", d.path(), 3}));
    // Abort sends no event, so the next answer belongs to `Finish`. Requests are carried out in
    // order, so once that answer is here the abort is done and its file can be checked without
    // waiting.
    w.worker->send(request::Abort{1});
    as<event::Finished>(w.ask(request::Finish{3}));
    EXPECT_FALSE(fs::exists(d / "a.bin.tarvix-parcial"));
    EXPECT_TRUE(fs::exists(d / "b.bin.tarvix-parcial"));
  }
  // Dropping the channel does not wait; the worker deletes what was left as it ends.
  EXPECT_TRUE(tarvix::testing::wait_until([&] { return !fs::exists(d / "b.bin.tarvix-parcial"); },
                                          std::chrono::seconds(5)));
  EXPECT_TRUE(fs::exists(d / "c.bin"));
  // With neither a user context nor a folder in the request there is nowhere to put the file.
  Worker w;
  EXPECT_EQ(as<event::Failed>(w.ask(request::Create{"a", std::nullopt, 1})).message, "no_user");
}

// A process that holds the lock of a partial file, as a program writing it does, until killed.
pid_t hold_in_child(const fs::path& partial) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Taken after the fork so that the lock belongs to the child alone and goes when the child is
    // killed.
    auto lock = os::FileLock::try_take(partial);
    const char c = lock && *lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    // The child must keep the lock and must not return into the test runner, so it sleeps until a
    // signal ends it.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // Blocks until the child reports, so the lock is already held on return. The parent has closed
  // its write end, so a child that dies early gives end of file, not a hang, and `c` stays 0.
  char c = 0;
  const bool held = ::read(ready[0], &c, 1) == 1 && c == 'y';
  ::close(ready[0]);
  EXPECT_TRUE(held);
  // Can be -1 if the pipe or the fork failed. Otherwise the caller has to kill and reap the child.
  return pid;
}

TEST(FileWorker, LeftoversOfEndedProgramsGoWhenTheFolderIsNextUsed) {
  TempDir d, outside;
  // A transfer of this program that is still running in the folder.
  Worker running;
  as<event::Created>(running.ask(request::Create{"a.bin", d.path(), 1}));
  // Written after `running` has already received into the folder, so that its first use cannot
  // clear this file and the job falls to `next`.
  write_text(d / "viejo.pdf.tarvix-parcial", "left by a killed program");
  write_text(d / "informe.pdf", "a finished file");
  // A folder and a symbolic link with the partial suffix must both survive: the name alone is not
  // enough to be deleted.
  fs::create_directory(d / "carpeta.tarvix-parcial");
  write_text(outside / "ajeno.txt", "not ours");
  fs::create_symlink(outside / "ajeno.txt", d / "enlace.tarvix-parcial");
  write_text(d / "vivo.bin.tarvix-parcial", "being written");
  const pid_t writer = hold_in_child(d / "vivo.bin.tarvix-parcial");
  ASSERT_GT(writer, 0);
  std::vector<std::uint8_t> data{'a', 'b'};
  as<event::Written>(running.ask(request::Write{data, 1}));
  {
    Worker next;
    // Listing or sending from the folder does not count; receiving into it does.
    as<event::Listing>(next.ask(request::List{path_text(d.path()), 1}));
    EXPECT_TRUE(fs::exists(d / "viejo.pdf.tarvix-parcial"));
    as<event::Created>(next.ask(request::Create{"b.bin", d.path(), 1}));
  }
  // Checked without waiting, so the clearing has to be finished before `Created` is answered.
  EXPECT_FALSE(fs::exists(d / "viejo.pdf.tarvix-parcial"));
  EXPECT_TRUE(fs::exists(d / "vivo.bin.tarvix-parcial"));
  EXPECT_TRUE(fs::exists(d / "a.bin.tarvix-parcial"));
  EXPECT_EQ(read_all(d / "informe.pdf"), "a finished file");
  EXPECT_TRUE(fs::is_directory(d / "carpeta.tarvix-parcial"));
  EXPECT_TRUE(fs::is_symlink(d / "enlace.tarvix-parcial"));
  EXPECT_EQ(read_all(outside / "ajeno.txt"), "not ours");
  // The other program is killed: the next start of a worker clears what it left.
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  {
    Worker after;
    as<event::Created>(after.ask(request::Create{"c.bin", d.path(), 1}));
    EXPECT_FALSE(fs::exists(d / "vivo.bin.tarvix-parcial"));
  }
  EXPECT_EQ(as<event::Finished>(running.ask(request::Finish{1})).path, path_text(d / "a.bin"));
  EXPECT_EQ(read_all(d / "a.bin"), "ab");
}

TEST(FileWorker, TheRequestBeingCarriedOutCountsAsOutstanding) {
  auto user = std::make_shared<test::HeldUserContext>();
  Worker w(user);
  w.worker->send(request::List{"", 1});
  // The held context blocks the worker inside the first listing. Waiting for that makes the count
  // below exact: one in hand, then two with one queued.
  ASSERT_TRUE(user->wait_entered(std::chrono::seconds(5)));
  EXPECT_EQ(w.worker->outstanding(), 1u) << "the listing in hand, none queued";
  w.worker->send(request::List{"", 2});
  EXPECT_EQ(w.worker->outstanding(), 2u);
  user->release();
  EXPECT_EQ(as<event::Listing>(w.next()).listing.request, 1u);
  EXPECT_EQ(as<event::Listing>(w.next()).listing.request, 2u);
  // Polled because the count may drop only after the answer has been sent.
  EXPECT_TRUE(tarvix::testing::wait_until([&] { return w.worker->outstanding() == 0; },
                                          std::chrono::seconds(5)));
}

TEST(FileWorker, UserContextIsEnteredForEachOperationAndNobodyMeansNoUser) {
  TempDir d;
  fs::create_directories(d / "perfil" / "Documents");
  // The first folder receives files and does not exist yet, so `Create` has to make it; the second
  // is the home that is browsed.
  auto user = std::make_shared<FakeUser>(os::UserFolders{d / "bajadas" / "Tarvix", d / "perfil"});
  write_text(d / "s.txt", "abc");
  Worker w(user);
  // The request's own folder is not used: the user's Downloads\Tarvix is.
  as<event::Created>(w.ask(request::Create{"r.txt", d / "ignored", 1}));
  EXPECT_TRUE(fs::exists(d / "bajadas" / "Tarvix" / "r.txt.tarvix-parcial"));
  EXPECT_FALSE(fs::exists(d / "ignored"));
  auto roots = as<event::Listing>(w.ask(request::List{"", 1})).listing;
  ASSERT_GE(roots.entries.size(), 2u);
  EXPECT_EQ(roots.entries[0].name, "Documents");
  EXPECT_EQ(roots.entries[1].name, "perfil");
  // Compared as soon as the answer is in, so the worker has to leave the context before it
  // answers.
  EXPECT_EQ(user->entered.load(), user->left.load());

  user->signed_in = false;
  EXPECT_EQ(as<event::Failed>(w.ask(request::Open{d / "s.txt", 2})).message, "no_user");
  EXPECT_EQ(as<event::Failed>(w.ask(request::Create{"q.txt", d.path(), 3})).message, "no_user");
  auto l = as<event::Listing>(w.ask(request::List{path_text(d.path()), 9})).listing;
  EXPECT_EQ(l.error, "no_user");
  EXPECT_EQ(l.path, path_text(d.path()));
  // Finishing goes on without a user, so that nothing is left half done.
  EXPECT_TRUE(std::holds_alternative<event::Finished>(w.ask(request::Finish{1})));
  EXPECT_TRUE(fs::exists(d / "bajadas" / "Tarvix" / "r.txt"));
  // Open, Create, List and Finish each tried to enter after the sign-out and were refused, which
  // makes four entries without a leave.
  EXPECT_EQ(user->entered.load() - 4, user->left.load());
}

TEST(FileWorker, ListingsSortLimitAndBrowseRoots) {
  TempDir d;
  fs::create_directories(d / "big");
  // 2490 files and three folders make 2493 entries, past the 2000 that a listing holds, so `more`
  // must be set.
  for (int i = 0; i < 2490; ++i) write_text(d / "big" / fmt::format("f{:04}.txt", i), "12345");
  // Folders come before files and letter case is ignored; plain byte order would put "alfa" after
  // "Zeta".
  for (const char* sub : {"Zeta", "alfa", "Beta"}) fs::create_directories(d / "big" / sub);
  auto l = list_folder(7, path_text(d / "big"), std::nullopt);
  EXPECT_EQ(l.request, 7u);
  EXPECT_EQ(l.parent, path_text(d.path()));
  EXPECT_EQ(l.entries.size(), 2000u);
  EXPECT_TRUE(l.more);
  ASSERT_GE(l.entries.size(), 4u);
  EXPECT_EQ(l.entries[0].name, "alfa");
  EXPECT_EQ(l.entries[1].name, "Beta");
  EXPECT_EQ(l.entries[2].name, "Zeta");
  EXPECT_TRUE(l.entries[2].dir);
  EXPECT_EQ(l.entries[3].name, "f0000.txt");
  EXPECT_EQ(l.entries[3].size, 5u);

  fs::create_directories(d / "long");
  const std::string stem(200, 'n');
  for (int i = 0; i < 1500; ++i) write_text(d / "long" / fmt::format("{}{:04}", stem, i), "");
  auto capped = list_folder(8, path_text(d / "long"), std::nullopt);
  // The cost of one entry: its name (200 + 4 digits), its full path (folder, slash, name) and a
  // fixed 64. With a folder path of 20 characters that is 204 + 20 + 1 + 204 + 64 = 493.
  const std::uint64_t each = 204 + path_text(d / "long").size() + 1 + 204 + 64;
  // The division rounds down, as an entry that does not fit whole is left out. This limit is
  // reached before the count of entries.
  EXPECT_EQ(capped.entries.size(), MAX_LISTING_BYTES / each);
  EXPECT_TRUE(capped.more);

  auto missing = list_folder(9, path_text(d / "nada"), std::nullopt);
  EXPECT_EQ(missing.error, "not_found");
  EXPECT_FALSE(missing.more);

  // Browse roots: one entry for two names of one folder, the home, then the drives.
  fs::create_directories(d / "home" / "Documents");
  fs::create_directory_symlink(d / "home" / "Documents", d / "home" / "Documentos");
  fs::create_directories(d / "home" / "Descargas");
  auto roots = list_folder(1, "", d / "home");
  // Documents and its link Documentos count once; with Descargas, the home and "/" that makes
  // four.
  ASSERT_EQ(roots.entries.size(), 4u);
  EXPECT_EQ(roots.entries[0].name, "Documents");
  EXPECT_EQ(roots.entries[1].name, "Descargas");
  EXPECT_EQ(roots.entries[2].name, "home");
  EXPECT_EQ(roots.entries[3].path, "/");
  EXPECT_FALSE(roots.parent);
  EXPECT_EQ(list_folder(1, "", d / "nobody").entries[0].dir, false);
}

}  // namespace
}  // namespace tarvix::core::files
