/*
 * Exercises the tables in which viewer and host follow each file transfer, from the offer through
 * data and end mark to a final state. Most tests join two tables by a simulated link that carries
 * their messages with delays, and run it until a condition holds. The others drive a single table
 * by hand: the instant given to each call is its clock, and worker events count only once they are
 * handed to it. Taking a table's messages empties its queue, so several tests do that first to see
 * only what the next step produces. Results are judged by entry states, messages and the files on
 * disk.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "core/files/names.hpp"
#include "core/files/transfers.hpp"
#include "tests/support/child.hpp"
#include "tests/support/files_sim.hpp"

namespace tarvix::core::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvix::testing::TempDir;
using test::FilesLink;

// The same seed gives the same bytes on each run, so a failure can be repeated, and random content
// makes a lost or misplaced chunk show up when files are compared.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Binary mode keeps the bytes as given, with no translation of line ends, so sizes and contents
// can be compared exactly.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

// The test library finds this function through the namespace of its argument. It would not be
// found inside the unnamed namespace, which is why that one is closed before it and opened again
// after it.
void PrintTo(const TransferState& s, std::ostream* os) {
  *os << static_cast<int>(s.status) << " \"" << s.failure << "\"";
}

namespace {

// An id without an entry counts as not ended, so a wait may start before the peer has heard of the
// transfer.
bool ended(const FileTransfers& t, std::uint32_t id) {
  const auto* e = t.entry(id);
  return e && e->state.final();
}

// A missing entry gives a state that no test expects, so a comparison fails with the text "no
// entry" instead of following a null pointer.
TransferState state(const FileTransfers& t, std::uint32_t id) {
  const auto* e = t.entry(id);
  return e ? e->state : TransferState{TransferStatus::Waiting, "no entry"};
}

const TransferState done{TransferStatus::Done, ""};
const TransferState cancelled{TransferStatus::Cancelled, ""};
TransferState failed(std::string s) {
  return {TransferStatus::Failed, std::move(s)};
}

std::vector<fs::path> partial_files(const fs::path& folder) {
  std::vector<fs::path> out;
  // The viewer and host folders may not exist yet, and the directory iterator would throw on a
  // missing one.
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().native().ends_with(".tarvix-parcial")) out.push_back(e.path());
  return out;
}

// The paths are built from tmp, so it must stay the first member: members are initialised in the
// order they are declared. Only the local folder is created here; the two receiving folders are
// left for the transfers to make.
struct Folders {
  TempDir tmp;
  fs::path viewer = tmp / "viewer";
  fs::path host = tmp / "host";
  fs::path local = tmp / "local";
  Folders() { fs::create_directories(local); }
};

TEST(FileTransfers, UploadsAndDownloadsOverReorderedDelayedChannels) {
  for (unsigned seed : {1u, 2u, 3u}) {
    Folders f;
    const std::string up = random_bytes(700'000, seed), down = random_bytes(300'001, seed + 10);
    write_text(f.local / "informe.pdf", up);
    write_text(f.local / "foto.jpg", down);
    FilesLink link(f.viewer, f.host, {.seed = seed});
    const auto a = link.upload(f.local / "informe.pdf");
    const auto b = link.download(path_text(f.local / "foto.jpg"), "foto.jpg");
    const auto c = link.upload(f.local / "informe.pdf");  // the same name again
    // Uploads and downloads draw their ids from the same count, so the download sits between the
    // two uploads.
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);
    // Both tables are waited for, since one end can reach its final state while the message that
    // tells the other is still on its way.
    ASSERT_TRUE(link.run_until([&] {
      return ended(link.v(), a) && ended(link.v(), b) && ended(link.v(), c) && ended(link.h(), a) &&
             ended(link.h(), b) && ended(link.h(), c);
    }));
    for (auto id : {a, b, c}) {
      EXPECT_EQ(state(link.v(), id), done) << id;
      EXPECT_EQ(state(link.h(), id), done) << id;
    }
    EXPECT_EQ(tarvix::testing::read_file(f.host / "informe.pdf"), up);
    // Both uploads have the same content, so these comparisons cannot tell which of them got the
    // number. The check of the first entry's text below does: it holds the plain name.
    EXPECT_EQ(tarvix::testing::read_file(f.host / "informe (2).pdf"), up);
    EXPECT_EQ(tarvix::testing::read_file(f.viewer / "foto.jpg"), down);
    EXPECT_EQ(link.v().entry(a)->text, path_text(f.host / "informe.pdf"));  // the host's path
    EXPECT_EQ(link.v().entry(b)->text, path_text(f.viewer / "foto.jpg"));
    EXPECT_EQ(link.h().entry(b)->text, "");  // a viewer reports no path
    EXPECT_EQ(link.v().entry(a)->done, up.size());
    EXPECT_TRUE(link.v().entry(a)->started && link.v().entry(a)->finished);
    EXPECT_TRUE(partial_files(f.tmp.path()).empty());
    EXPECT_TRUE(link.v().idle() && link.h().idle());
  }
}

TEST(FileTransfers, AnEmptyFileEndsWithOneEndMark) {
  Folders f;
  write_text(f.local / "vacio.txt", "");
  FilesLink link(f.viewer, f.host);
  const auto up = link.upload(f.local / "vacio.txt");
  // A sender's entry becomes done only on the receiver's word, so waiting for the viewer is enough
  // to know that the host has the file.
  ASSERT_TRUE(link.run_until([&] { return ended(link.v(), up); }));
  EXPECT_EQ(state(link.v(), up), done);
  // There are no bytes to carry, so the single message is the end mark. Each direction has its own
  // counter, which is why the download below also expects one.
  EXPECT_EQ(link.files_to_host().messages(), 1u);
  const auto down = link.download(path_text(f.local / "vacio.txt"));
  ASSERT_TRUE(link.run_until([&] { return ended(link.v(), down) && ended(link.h(), down); }));
  EXPECT_EQ(state(link.h(), down), done);
  EXPECT_EQ(link.files_to_viewer().messages(), 1u);
  EXPECT_TRUE(fs::exists(f.host / "vacio.txt"));
  EXPECT_EQ(fs::file_size(f.viewer / "vacio.txt"), 0u);
}

TEST(FileTransfers, CancelFromEitherSide) {
  Folders f;
  // Three million bytes leave plenty still to send when the waits below stop at 100,000, so the
  // cancel lands in the middle of the transfer.
  write_text(f.local / "grande.bin", random_bytes(3'000'000, 5));
  write_text(f.local / "cola.bin", "x");
  {  // The viewer cancels an upload that is running: the host gives up its partial file.
    FilesLink link(f.viewer, f.host);
    const auto id = link.upload(f.local / "grande.bin");
    // The host has no entry until the offer arrives, so the pointer is tested before its count is
    // read.
    ASSERT_TRUE(
        link.run_until([&] { return link.h().entry(id) && link.h().entry(id)->done > 100'000; }));
    link.v().request_cancel(id, link.now());
    // The partial file is waited for as well as the state, because the worker removes it on its
    // own and may do so after the entry has ended.
    ASSERT_TRUE(
        link.run_until([&] { return ended(link.h(), id) && partial_files(f.host).empty(); }));
    EXPECT_EQ(state(link.v(), id), cancelled);
    EXPECT_EQ(state(link.h(), id), cancelled);
    // A queued file that the host never heard of is cancelled without a word.
    const auto first = link.upload(f.local / "grande.bin");
    // Once the host knows the first file, its offer has left the viewer's queue of messages. The
    // next upload then stays behind it unannounced, and the check for no messages below speaks of
    // that upload alone.
    ASSERT_TRUE(link.run_until([&] { return link.h().entry(first) != nullptr; }));
    const auto queued = link.upload(f.local / "cola.bin");
    link.v().request_cancel(queued, link.now());
    EXPECT_EQ(state(link.v(), queued), cancelled);
    EXPECT_TRUE(link.v().take_file_messages().empty());
    link.v().request_cancel(first, link.now());
    ASSERT_TRUE(
        link.run_until([&] { return ended(link.h(), first) && partial_files(f.host).empty(); }));
    EXPECT_EQ(state(link.h(), first), cancelled);
    EXPECT_EQ(link.h().entry(queued), nullptr);
  }
  {  // The host ends a download it is sending: the viewer drops its partial file.
    FilesLink link(f.viewer, f.host);
    const auto id = link.download(path_text(f.local / "grande.bin"));
    // No null check is needed here: the viewer makes the entry when it asks for the download, not
    // when the host answers.
    ASSERT_TRUE(link.run_until([&] { return link.v().entry(id)->done > 100'000; }));
    link.h().request_cancel(id, link.now());
    ASSERT_TRUE(
        link.run_until([&] { return ended(link.v(), id) && partial_files(f.viewer).empty(); }));
    EXPECT_EQ(state(link.v(), id), cancelled);
    EXPECT_EQ(state(link.h(), id), cancelled);
    // The viewer refuses a download: failed there with the code, cancelled on the host.
    fs::permissions(f.viewer, fs::perms::owner_read | fs::perms::owner_exec);
    const auto refused = link.download(path_text(f.local / "grande.bin"));
    ASSERT_TRUE(
        link.run_until([&] { return ended(link.v(), refused) && ended(link.h(), refused); }));
    // The permissions come back before the checks, so that the temporary folder can be deleted
    // even if one of them fails.
    fs::permissions(f.viewer, fs::perms::owner_all);
    // Root can write despite the permission bits, so the download is then not refused and the wait
    // above ends with a finished transfer instead.
    if (::geteuid() != 0) {
      EXPECT_EQ(state(link.v(), refused), failed("denied"));
      EXPECT_EQ(state(link.h(), refused), cancelled);
    }
  }
}

TEST(FileTransfers, BusyAtEachLimit) {
  Folders f;
  // The file is large enough for all 64 to be still queued when the 65th request reaches the host;
  // small ones could finish first and make room.
  write_text(f.local / "a.bin", random_bytes(10'000'000, 1));
  FilesLink link(f.viewer, f.host);
  // 64 files in the host's send queue; the 65th is refused at once.
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 65; ++i) ids.push_back(link.download(path_text(f.local / "a.bin")));
  ASSERT_TRUE(link.run_until([&] { return ended(link.v(), ids.back()); }));
  EXPECT_EQ(state(link.v(), ids.back()), failed("busy"));
  EXPECT_EQ(state(link.h(), ids.back()), failed("busy"));
  EXPECT_EQ(link.h().sending().size(), 64u);
  // Ending everything on both sides empties the queues, so each limit below is reached from zero.
  link.v().fail_unfinished_transfers(link.now());
  link.h().fail_unfinished_transfers(link.now());

  // The viewer's own queue refuses its 65th file without telling the host.
  for (int i = 0; i < 64; ++i) link.v().offer_file(1000 + i, f.local / "a.bin", link.now());
  link.v().offer_file(2000, f.local / "a.bin", link.now());
  EXPECT_EQ(state(link.v(), 2000), failed("busy"));
  auto msgs = link.v().take_file_messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_FALSE(viewer_control_message(msgs.back()));  // OfferRefused stays on the viewer
  link.v().fail_unfinished_transfers(link.now());

  // Eight files arriving at the host; the ninth is refused "busy", a repeat changes nothing.
  for (std::uint32_t id = 101; id <= 108; ++id)
    link.h().handle_incoming_file(id, "f.bin", 10, link.now());
  link.h().handle_incoming_file(103, "other.bin", 99, link.now());
  EXPECT_EQ(link.h().entry(103)->name, "f.bin");
  link.h().handle_incoming_file(109, "g.bin", 10, link.now());
  EXPECT_EQ(state(link.h(), 109), failed("busy"));
  msgs = link.h().take_file_messages();
  // Only the refusal is there. The eight files taken on have produced no answer yet, since the
  // link is not run in between and no worker event is handled.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(host_control_message(msgs[0]),
            proto::ToViewer(proto::to_viewer::FileAccept{109, false, "busy"}));
}

TEST(FileTransfers, RefusalsAndNamesFromThePeer) {
  Folders f;
  FilesLink link(f.viewer, f.host);
  // These offers go straight onto the link, past the viewer's own table, so the names reach the
  // host exactly as written.
  link.send_to_host(proto::to_host::FileOffer{40, "../..", 5});
  link.send_to_host(proto::to_host::FileOffer{41, "CON.txt", 5});
  link.send_to_host(proto::to_host::FileOffer{42, "docs\\2024\\a?b.txt.", 5});
  ASSERT_TRUE(link.run_until(
      [&] { return ended(link.h(), 40) && ended(link.h(), 41) && link.h().entry(42); }));
  // A name from which safe_file_name can make nothing ends the transfer. The third offer shows the
  // other case: the folders, the question mark and the trailing dot go, and "ab.txt" remains.
  EXPECT_EQ(state(link.h(), 40), failed("not_a_file"));
  EXPECT_EQ(state(link.h(), 41), failed("not_a_file"));
  EXPECT_EQ(link.h().entry(42)->name, "ab.txt");
  // A table without a folder or user refuses "no_user".
  FilesLink nowhere(std::nullopt, std::nullopt);
  nowhere.send_to_host(proto::to_host::FileOffer{1, "a.txt", 5});
  ASSERT_TRUE(nowhere.run_until([&] { return ended(nowhere.h(), 1); }));
  EXPECT_EQ(state(nowhere.h(), 1), failed("no_user"));
  // Paths that are not local are refused before anything is opened.
  std::vector<std::uint32_t> ids;
  // Being absolute is not enough: the /dev and /proc paths are refused as well. Reading /dev/zero,
  // for one, would never come to an end.
  for (const char* p : {"//server/share/a.txt", "\\\\server\\share\\a.txt", "\\\\?\\C:\\a.txt",
                        "\\\\.\\PhysicalDrive0", "/dev/zero", "/proc/self/environ", "relative.txt"})
    ids.push_back(link.download(p));
  ASSERT_TRUE(link.run_until(
      [&] { return std::ranges::all_of(ids, [&](auto id) { return ended(link.v(), id); }); }));
  for (auto id : ids) {
    EXPECT_EQ(state(link.v(), id), failed("denied")) << id;
    EXPECT_EQ(state(link.h(), id), failed("denied")) << id;
  }
}

// Carries out what the host's worker was asked and sends whatever may go, a tenth of a second
// of the table's clock per turn, until the worker has nothing more to say.
void drive_host(FileTransfers& h, test::EventQueue& events, Instant& now) {
  // Each frame is accepted at once, so only the pacing and the worker decide how fast a file
  // leaves.
  const auto taken = [](std::span<const std::uint8_t>) { return true; };
  for (;;) {
    // The clock must move on each turn, because the pacer lets data go according to the time that
    // has passed.
    now += 100ms;
    h.pump_outgoing_files(now, 0, taken);
    const bool busy = h.worker_busy();  // before the take: an idle worker has posted all
    auto got = events.take(busy ? 1ms : 0ms);
    if (got.empty() && !busy) return;
    for (auto& e : got) h.handle_file_worker_event(std::move(e), now);
  }
}

TEST(FileTransfers, APeersRequestsNeverPileUpOnTheHost) {
  Folders f;
  write_text(f.local / "corto.txt", "corto");
  auto q = std::make_shared<test::EventQueue>();
  Instant now = Instant{} + 1h;
  {  // Offers refused one after another: the table keeps only the newest ends.
    // With neither a folder nor a user context there is nowhere to write, so each of the thousand
    // offers ends at once.
    FileTransfers h("Ana", std::nullopt, false, test::notify_into(q), now);
    for (std::uint32_t id = 1; id <= 1000; ++id) h.handle_incoming_file(id, "a.txt", 1, now);
    EXPECT_EQ(h.entries().size(), MAX_ENDED_KEPT);
    EXPECT_EQ(h.entry(1), nullptr);
    EXPECT_EQ(state(h, 1000), failed("no_user"));
    EXPECT_EQ(h.take_file_messages().size(), 1000u);  // every one refused all the same
    EXPECT_TRUE(h.idle());
  }
  // Downloads sent whole whose results never come: live until the peer settles them, and one
  // more than the table allows is refused "busy".
  FileTransfers h("Ana", f.host, false, test::notify_into(q), now);
  // Each file is sent whole before the next is offered. The send queue is therefore empty every
  // time, and the refusal at the end comes from the count of live transfers, not from the queue's
  // own limit of 64.
  for (std::uint32_t id = 1; id <= MAX_LIVE + 1; ++id) {
    h.offer_file(id, f.local / "corto.txt", now);
    drive_host(h, *q, now);
  }
  EXPECT_TRUE(h.sending().empty());
  EXPECT_EQ(state(h, MAX_LIVE), (TransferState{TransferStatus::Running, ""}));
  EXPECT_EQ(state(h, MAX_LIVE + 1), failed("busy"));
  const auto msgs = h.take_file_messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(host_control_message(msgs.back()),
            proto::ToViewer(proto::to_viewer::FileStart{MAX_LIVE + 1, "", 0, false, "busy"}));
  // A settled one makes room for the next.
  h.settle_outgoing_transfer(1, true, "", "", now);
  h.offer_file(500, f.local / "corto.txt", now);
  drive_host(h, *q, now);
  EXPECT_EQ(state(h, 500), (TransferState{TransferStatus::Running, ""}));
  h.fail_unfinished_transfers(now);
}

// Payload for one arriving file, in frames of at most MAX_PAYLOAD bytes, until `bytes` went or
// the file ended; what went.
std::uint64_t send_data(FileTransfers& t, std::uint32_t id, std::uint64_t bytes, Instant now) {
  const std::vector<std::uint8_t> chunk(MAX_PAYLOAD, 7);
  std::uint64_t sent = 0;
  // The loop also stops when the table ends the file, so the returned count tells how much it took
  // to get there, including the frame that did it.
  while (sent < bytes && !ended(t, id)) {
    const auto n = std::min<std::uint64_t>(MAX_PAYLOAD, bytes - sent);
    t.receive_file_data(file_data_frame(id, std::span(chunk.data(), n)), now);
    sent += n;
  }
  return sent;
}

TEST(FileTransfers, DataThatWaitsForTheDiskIsBounded) {
  Folders f;
  // The host's disk does nothing until the test lets it go.
  auto disk = std::make_shared<test::HeldUserContext>(os::UserFolders{f.host, f.host});
  auto q = std::make_shared<test::EventQueue>();
  const Instant now = Instant{} + 1h;
  FileTransfers h("Ana", std::nullopt, false, test::notify_into(q), now);
  h.with_user_context(disk);
  // The announced size is far beyond what is sent, so no file here can complete or overrun its
  // size; only the window can end it.
  constexpr std::uint64_t big = 1ull << 30;
  // A sender that ignores its window: the file ends at the first byte past it.
  h.handle_incoming_file(1, "a.bin", big, now);
  // The worker must be stuck inside the held context before data is sent, or it might write some
  // of it and the byte counts below would vary.
  ASSERT_TRUE(disk->wait_entered(5s));
  // The sum is the first multiple of the payload above the window. With a window of 10 and a
  // payload of 4 it gives 10 + 4 - 2 = 12; with a window of 8 it gives 12 too, because a window
  // filled exactly is still allowed.
  EXPECT_EQ(send_data(h, 1, big, now), MAX_UNWRITTEN + MAX_PAYLOAD - MAX_UNWRITTEN % MAX_PAYLOAD);
  EXPECT_EQ(state(h, 1), failed("incomplete"));
  auto msgs = h.take_file_messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(host_control_message(msgs[0]),
            proto::ToViewer(proto::to_viewer::FileAccept{1, false, "incomplete"}));
  EXPECT_EQ(h.unwritten(), 0u);  // what it had sent is dropped, not written
  // Senders that keep to their windows lose nothing, however far behind the disk is; files
  // given up over and over never hold more of the table's memory than that.
  for (std::uint32_t id = 2; id <= 1 + MAX_ARRIVING; ++id) {
    h.handle_incoming_file(id, "b.bin", big, now);
    // The window is filled to its last byte and the file lives on, so the limit itself is within
    // the rules.
    EXPECT_EQ(send_data(h, id, MAX_UNWRITTEN, now), MAX_UNWRITTEN);
  }
  for (std::uint32_t id = 2; id <= 1 + MAX_ARRIVING; ++id) EXPECT_FALSE(ended(h, id)) << id;
  EXPECT_EQ(h.unwritten(), MAX_ARRIVING * MAX_UNWRITTEN);
  // Oldest first. Each round takes one out before a new one comes, so the number of files arriving
  // stays at MAX_ARRIVING and none is refused as busy.
  std::deque<std::uint32_t> live;
  for (std::uint32_t id = 2; id <= 1 + MAX_ARRIVING; ++id) live.push_back(id);
  for (std::uint32_t next = 100; next < 200; ++next) {
    // The oldest goes one frame past its window, or its sender cancels it; a new one comes.
    const std::uint32_t oldest = live.front();
    live.pop_front();
    if (next % 2 == 0) {
      // This file's window is already full, so a single further frame ends it.
      send_data(h, oldest, MAX_PAYLOAD, now);
      EXPECT_EQ(state(h, oldest), failed("incomplete")) << oldest;
    } else {
      h.cancel_transfer(oldest, std::nullopt, now);
    }
    h.handle_incoming_file(next, "c.bin", big, now);
    EXPECT_EQ(send_data(h, next, MAX_UNWRITTEN, now), MAX_UNWRITTEN);
    EXPECT_FALSE(ended(h, next)) << next;
    live.push_back(next);
    // The bound is checked after each of the hundred replacements, while the disk is still held,
    // so memory kept for files already given up would add up and show.
    EXPECT_LE(h.unwritten(), MAX_TABLE_UNWRITTEN) << next;
  }
  EXPECT_LE(h.unwritten(), MAX_TABLE_UNWRITTEN);
  // The worker has to be let go first: while it is held it cannot remove any partial file.
  disk->release();
  h.fail_unfinished_transfers(now);
  EXPECT_TRUE(tarvix::testing::wait_until([&] { return partial_files(f.host).empty(); }, 10s));
}

TEST(FileTransfers, ShortEndMarksAndOverrunsAreIncomplete) {
  Folders f;
  FilesLink link(f.viewer, f.host);
  auto& h = link.h();
  h.handle_incoming_file(1, "a.txt", 10, link.now());
  h.handle_incoming_file(2, "b.txt", 3, link.now());
  // Both files must be running before data is sent, so that they fail as accepted files and not as
  // offers still waiting.
  ASSERT_TRUE(link.run_until([&] {
    return h.entry(1)->state.status == TransferStatus::Running &&
           h.entry(2)->state.status == TransferStatus::Running;
  }));
  // Drops the two acceptances, so that the count below covers only what the data frames cause.
  h.take_file_messages();
  const std::uint8_t bytes[] = {'a', 'b', 'c', 'd'};
  // The first file gets 4 of its 10 bytes and then the empty frame that marks the end; the second
  // gets 4 bytes when it announced 3.
  h.receive_file_data(file_data_frame(1, std::span(bytes, 4)), link.now());
  h.receive_file_data(file_data_frame(1, {}), link.now());
  h.receive_file_data(file_data_frame(2, std::span(bytes, 4)), link.now());
  h.receive_file_data(std::vector<std::uint8_t>{0, 0, 0}, link.now());        // too short
  h.receive_file_data(file_data_frame(77, std::span(bytes, 4)), link.now());  // not arriving
  EXPECT_EQ(state(h, 1), failed("incomplete"));
  EXPECT_EQ(state(h, 2), failed("incomplete"));
  auto msgs = h.take_file_messages();
  ASSERT_EQ(msgs.size(), 2u);
  // A file that fails after it was accepted is answered with a FileResult. One that fails before
  // its file has been created gets a FileAccept that says no, as the test of waiting data shows.
  EXPECT_EQ(host_control_message(msgs[0]),
            proto::ToViewer(proto::to_viewer::FileResult{1, false, "incomplete", ""}));
  ASSERT_TRUE(link.run_until([&] { return partial_files(f.host).empty(); }));
}

TEST(FileTransfers, ProgressAsTimed) {
  Folders f;
  auto q = std::make_shared<test::EventQueue>();
  const Instant t0 = Instant{} + 1h;
  FileTransfers h("Ana", f.host, false, test::notify_into(q), t0);
  h.handle_incoming_file(1, "a.bin", 10'000'000, t0);
  // The test plays the worker itself, handing over events at chosen instants. What the real worker
  // posts goes to a queue that is not read here, so it cannot disturb the timing.
  h.handle_file_worker_event(event::Created{1}, t0);
  h.take_file_messages();
  // Each call empties the message queue, so it sees only the reports made since the call before.
  auto progress = [&] {
    std::vector<std::uint64_t> out;
    for (auto& m : h.take_file_messages())
      if (auto* p = std::get_if<message::Progress>(&m)) out.push_back(p->bytes);
    return out;
  };
  const auto no_write = [](std::span<const std::uint8_t>) { return true; };
  h.handle_file_worker_event(event::Written{100, 1}, t0 + 10ms);
  EXPECT_TRUE(progress().empty());
  // Nothing is being sent, but the pump also releases progress reports that are due, and it
  // returns the instant at which it wants to be called again. The 100 bytes written at 10 ms wait
  // until 250 ms after the start.
  EXPECT_EQ(h.pump_outgoing_files(t0 + 249ms, 0, no_write), t0 + 250ms);
  EXPECT_TRUE(progress().empty());
  // The report has gone out and nothing else is pending, so no further call is asked for.
  EXPECT_EQ(h.pump_outgoing_files(t0 + 250ms, 0, no_write), std::nullopt);
  EXPECT_EQ(progress(), std::vector<std::uint64_t>{100});
  // More than 262143 bytes since the last report: at once.
  h.handle_file_worker_event(event::Written{100 + 262143, 1}, t0 + 260ms);
  EXPECT_TRUE(progress().empty());
  // The last report said 100. A total of 262243 is exactly 262143 more and still waits; 262244 is
  // one byte further and goes out at once, only 11 ms after the previous report.
  h.handle_file_worker_event(event::Written{100 + 262144, 1}, t0 + 261ms);
  EXPECT_EQ(progress(), std::vector<std::uint64_t>{262244});
  EXPECT_EQ(h.entry(1)->done, 262244u);
  // The sender keeps acknowledgements within what it sent and the entry within its size.
  FileTransfers v("archivos", f.viewer, true, test::notify_into(q), t0);
  v.expect_file(5, "x", 0);
  v.offer_file(6, f.local / "none", t0);
  v.note_peer_progress(6, 1'000);
  // The peer claims 1000 bytes although none has been sent, so the claim is cut down to zero.
  EXPECT_EQ(v.sending().front().acked, 0u);
  EXPECT_EQ(v.entry(6)->done, 0u);
}

TEST(FileTransfers, AnInterruptedSessionLeavesEveryUnfinishedEntryIncomplete) {
  Folders f;
  write_text(f.local / "grande.bin", random_bytes(3'000'000, 2));
  write_text(f.local / "listo.txt", "hecho");
  FilesLink link(f.viewer, f.host);
  const auto finished = link.upload(f.local / "listo.txt");
  ASSERT_TRUE(link.run_until([&] { return ended(link.v(), finished); }));
  const auto up = link.upload(f.local / "grande.bin");
  const auto queued = link.upload(f.local / "listo.txt");
  const auto down = link.download(path_text(f.local / "grande.bin"));
  const auto waiting = link.download(path_text(f.local / "listo.txt"));
  // At this point the four unfinished transfers cover both kinds in each direction: one under way
  // and one waiting behind it.
  ASSERT_TRUE(link.run_until([&] {
    return link.h().entry(up) && link.h().entry(up)->done > 0 && link.v().entry(down)->done > 0;
  }));
  link.v().fail_unfinished_transfers(link.now());
  link.h().fail_unfinished_transfers(link.now());
  for (auto id : {up, queued, down, waiting})
    EXPECT_EQ(state(link.v(), id), failed("incomplete")) << id;
  for (auto id : {up, down}) EXPECT_EQ(state(link.h(), id), failed("incomplete")) << id;
  EXPECT_EQ(state(link.v(), finished), done);
  EXPECT_TRUE(link.v().sending().empty() && link.v().arriving().empty());
  // Ending transfers this way leaves no message for the peer.
  EXPECT_TRUE(link.v().take_file_messages().empty());
  EXPECT_FALSE(link.v().has_worker());
  // The workers end by themselves and take their partial files with them; a complete file
  // stays.
  EXPECT_TRUE(tarvix::testing::wait_until([&] { return partial_files(f.tmp.path()).empty(); },
                                          std::chrono::seconds(5)));
  EXPECT_EQ(tarvix::testing::read_file(f.host / "listo.txt"), "hecho");
  // The next request starts a fresh worker; ids go on.
  link.v().clear_finished();
  EXPECT_TRUE(link.v().entries().empty());
  // Five ids were used above, and clearing the table does not start the count again.
  EXPECT_EQ(link.upload(f.local / "listo.txt"), 6u);
  EXPECT_TRUE(link.v().has_worker());
}

TEST(FileTransfers, DataThatOvertakesFileStartIsKept) {
  Folders f;
  const std::string body = random_bytes(200'000, 9);
  write_text(f.local / "d.bin", body);
  // "control" far slower than "files": the whole file arrives before its start.
  FilesLink link(f.viewer, f.host,
                 {.control_delay_min = 300ms, .control_delay_max = 400ms, .files_delay = 1ms});
  // The viewer knows this id from its own request, so it can hold the early bytes until the start
  // arrives. Data for an id it never asked for leaves no entry, as the next test shows.
  const auto id = link.download(path_text(f.local / "d.bin"));
  ASSERT_TRUE(link.run_until([&] { return ended(link.v(), id) && ended(link.h(), id); }));
  EXPECT_EQ(state(link.v(), id), done);
  EXPECT_EQ(state(link.h(), id), done);
  EXPECT_EQ(tarvix::testing::read_file(f.viewer / "d.bin"), body);
}

TEST(FileTransfers, TheViewerTakesOnlyTheDownloadsItAskedFor) {
  Folders f;
  write_text(f.local / "u.bin", random_bytes(100'000, 3));
  FilesLink link(f.viewer, f.host);
  const auto up = link.upload(f.local / "u.bin");
  // A start for an id nobody asked for, and one that names our own upload.
  link.send_to_viewer(proto::to_viewer::FileStart{99, "intruso.exe", 4, true, ""});
  link.send_to_viewer(proto::to_viewer::FileStart{up, "otro.exe", 4, true, ""});
  // A refusal that carries the id of an upload must not end that upload, since a start speaks only
  // of downloads.
  link.send_to_viewer(proto::to_viewer::FileStart{up, "", 0, false, "busy"});
  const std::uint8_t four[] = {1, 2, 3, 4};
  link.v().receive_file_data(file_data_frame(99, four), link.now());
  ASSERT_TRUE(link.run_until([&] { return ended(link.v(), up); }));
  EXPECT_EQ(state(link.v(), up), done);
  EXPECT_EQ(link.v().entry(99), nullptr);
  EXPECT_FALSE(fs::exists(f.viewer / "intruso.exe"));
  EXPECT_FALSE(fs::exists(f.viewer / "otro.exe"));
}

TEST(FileTransfers, AFileThatShrinksWhileSentFailsIncomplete) {
  Folders f;
  write_text(f.local / "s.bin", random_bytes(2'000'000, 4));
  write_text(f.local / "next.txt", "siguiente");
  FilesLink link(f.viewer, f.host);
  // The hook sees the event before the table does. By then the file has been opened at its full
  // size, so cutting it to 50,000 bytes leaves less to read than was announced. The name check
  // spares the second file.
  link.host().before_event = [&](FileWorkerEvent& e) {
    if (std::holds_alternative<event::Opened>(e) && std::get<event::Opened>(e).name == "s.bin")
      fs::resize_file(f.local / "s.bin", 50'000);
  };
  const auto id = link.download(path_text(f.local / "s.bin"));
  const auto next = link.download(path_text(f.local / "next.txt"));
  ASSERT_TRUE(link.run_until(
      [&] { return ended(link.v(), id) && ended(link.h(), id) && ended(link.v(), next); }));
  EXPECT_EQ(state(link.v(), id), failed("incomplete"));
  EXPECT_EQ(state(link.h(), id), failed("incomplete"));
  EXPECT_EQ(state(link.v(), next), done);  // the queue goes on
  EXPECT_EQ(tarvix::testing::read_file(f.viewer / "next.txt"), "siguiente");
  EXPECT_TRUE(partial_files(f.viewer).empty());
}

TEST(FileTransfers, ListingsTravelWithTheirLimits) {
  Folders f;
  fs::create_directories(f.local / "muchos");
  // One hundred more than a listing carries, so the answer must be cut at 2000 entries and say
  // that there are more.
  for (int i = 0; i < 2100; ++i) write_text(f.local / "muchos" / ("f" + std::to_string(i)), "");
  FilesLink link(f.viewer, f.host);
  link.list(3, path_text(f.local / "muchos"));
  link.list(4, "/proc");
  ASSERT_TRUE(link.run_until([&] { return link.listings.size() == 2; }));
  // The two answers may come in either order, so each is picked by its request number and not by
  // its position.
  const auto& big = link.listings[0].request == 3 ? link.listings[0] : link.listings[1];
  const auto& refused = link.listings[0].request == 4 ? link.listings[0] : link.listings[1];
  EXPECT_EQ(big.entries.size(), 2000u);
  EXPECT_TRUE(big.more);
  EXPECT_EQ(big.parent, path_text(f.local));
  EXPECT_EQ(refused.error, "denied");
}

}  // namespace
}  // namespace tarvix::core::files
