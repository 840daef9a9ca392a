// Two file-transfer tables over our own WebRTC sessions: "control" reliable and unordered with
// the reorder buffer, "files" reliable and ordered, on a lossy, delayed simulated network.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "core/files/channel.hpp"
#include "core/files/names.hpp"
#include "core/files/transfers.hpp"
#include "rtc/session.hpp"
#include "tests/support/child.hpp"
#include "tests/support/files_sim.hpp"
#include "tests/support/rtc_link.hpp"

namespace tarvix::core::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Instant now() {
  return std::chrono::steady_clock::now();
}

// Sends file data as binary messages. Any result but `taken` is reported as false, so the caller
// knows the message was not accepted. The session is held by reference and must outlive this
// object.
class RtcFiles final : public FilesChannel {
 public:
  RtcFiles(rtc::Session& s, rtc::ChannelId id) : session_(s), id_(id) {}
  bool send_binary(std::span<const std::uint8_t> m) override {
    return session_.write(id_, rtc::ByteView(m.data(), m.size()), true) == rtc::WriteResult::taken;
  }
  std::uint64_t buffered_amount() const override { return session_.buffered_amount(id_); }

 private:
  rtc::Session& session_;
  rtc::ChannelId id_;
};

// Carries control frames as text messages on their own channel, with the same rule for refused
// writes.
class RtcControl final : public proto::ControlChannel {
 public:
  RtcControl(rtc::Session& s, rtc::ChannelId id) : session_(s), id_(id) {}
  bool control_open() const override { return session_.channel_open(id_); }
  bool send_text(std::string_view frame) override {
    return session_.write(
               id_,
               rtc::ByteView(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()),
               false) == rtc::WriteResult::taken;
  }

 private:
  rtc::Session& session_;
  rtc::ChannelId id_;
};

void quiet_log(std::string_view) {}

// One end of the connection with all it needs: session, simulated network end, transfer table and
// the queues between them. The callback captures `this`, so a `Side` must not be copied or moved.
struct Side {
  rtc::Session session;
  testing::RtcEnd end;
  std::map<std::string, rtc::ChannelId> channels;
  std::shared_ptr<test::EventQueue> events = std::make_shared<test::EventQueue>();
  // Empty until both channels are open; the test fills it in then.
  std::optional<FileTransfers> table;
  proto::ReorderBuffer reorder;
  // Shared by everything this side sends on "control", listings and table messages alike, so that
  // the other side's reorder buffer sees a single sequence.
  std::uint64_t seq = 0;
  std::deque<rtc::ChannelMessage> inbox;
  Side(rtc::Session::Role role, const char* address)
      : session(role, {}, now()), end(&session, *rtc::SocketAddress::parse(address)) {
    end.on_event = [this](const rtc::Event& e) {
      if (auto* o = std::get_if<rtc::ChannelOpened>(&e)) channels[o->label] = o->id;
      // Messages are only queued here and handled later in `turn`, so no table is called from
      // inside the network step.
      if (auto* m = std::get_if<rtc::ChannelMessage>(&e)) inbox.push_back(*m);
    };
  }
};

TEST(FileTransfersOverWebRtc, UploadDownloadAndListing) {
  tarvix::testing::TempDir tmp;
  fs::create_directories(tmp / "local");
  // A fixed seed gives the same file contents on each run.
  std::mt19937 rng(3);
  std::string up(400'000, '\0'), down(300'000, '\0');
  for (auto& c : up) c = static_cast<char>(rng());
  for (auto& c : down) c = static_cast<char>(rng());
  std::ofstream(tmp / "local" / "subida.bin", std::ios::binary) << up;
  std::ofstream(tmp / "local" / "bajada.bin", std::ios::binary) << down;

  Side v(rtc::Session::Role::offerer, "192.0.2.10:40000");
  Side h(rtc::Session::Role::answerer, "198.51.100.20:50000");
  v.end.events.reserve(0);
  // One packet in a hundred is lost and each direction takes 5 ms, which gives the 10 ms round
  // trip used below.
  testing::RtcLink link(v.end, h.end, 0.01, 5ms);
  v.session.create_channel("control", rtc::reliable_channel(false));
  v.session.create_channel("files", rtc::reliable_channel(true));
  // The offer goes through its text form and back, so writing and parsing it are tested too; the
  // answer is passed on directly.
  auto offer =
      rtc::parse_sdp(v.session.create_offer().to_text(), rtc::SessionDescription::Type::offer);
  ASSERT_TRUE(offer);
  auto answer = h.session.accept_offer(*offer, now());
  ASSERT_TRUE(answer);
  ASSERT_TRUE(v.session.accept_answer(*answer, now()));
  // Each side's local candidate is handed to the other side, as signalling would do.
  auto vc = v.session.add_local_candidate(rtc::host_candidate(v.end.address), now());
  auto hc = h.session.add_local_candidate(rtc::host_candidate(h.end.address), now());
  h.session.add_remote_candidate(*vc, now());
  v.session.add_remote_candidate(*hc, now());
  ASSERT_TRUE(
      link.run_until([&] { return v.channels.size() == 2 && h.channels.size() == 2; }, 15s));

  v.table.emplace("archivos", tmp / "viewer", true, test::notify_into(v.events), now());
  h.table.emplace("Ana", tmp / "host", false, test::notify_into(h.events), now());
  // `operator[]` would quietly add a default id for a missing label, so this has to come after the
  // wait for both channels.
  RtcFiles v_files(v.session, v.channels["files"]), h_files(h.session, h.channels["files"]);
  RtcControl v_control(v.session, v.channels["control"]),
      h_control(h.session, h.channels["control"]);
  std::vector<proto::to_viewer::DirListing> listings;

  Instant next_rtt = now();
  // One round of the program's loop for both sides: move packets, feed the pacers, handle worker
  // events and received messages, then send file data and control messages. Sending comes last so
  // that replies caused in this round leave in the same round.
  auto turn = [&] {
    link.step();
    const Instant t = now();
    if (t >= next_rtt) {
      // What the sessions do with their ping and feedback round trips: the link's own 10 ms.
      for (Side* s : {&v, &h}) {
        s->table->pacing().set_ceiling(FilePacer::direct_ceiling);
        s->table->pacing().add_rtt_sample(t, 11, s->table->sending_now(), s->table->idle());
      }
      next_rtt = t + 200ms;
    }
    for (Side* s : {&v, &h}) {
      for (auto& e : s->events->take(0us)) {
        // Only the viewer asks for a listing, so this event comes from the host's worker and is
        // sent straight to the viewer, past the table.
        if (auto* l = std::get_if<event::Listing>(&e))
          proto::send_control_message(h_control, h.seq, proto::ToViewer(l->listing), "Ana",
                                      quiet_log);
        else
          s->table->handle_file_worker_event(std::move(e), t);
      }
      while (!s->inbox.empty()) {
        auto m = std::move(s->inbox.front());
        s->inbox.pop_front();
        if (m.id == s->channels["files"]) {
          s->table->receive_file_data(m.data, t);
          continue;
        }
        const std::string_view frame(reinterpret_cast<const char*>(m.data.data()), m.data.size());
        if (s == &h) {
          // One frame can release several messages or none: if 3 arrives before 2, it is held
          // until 2 comes and then both are returned in order.
          if (auto got = proto::receive_to_host(h.reorder, frame))
            for (auto& msg : *got) host_handle_control(*h.table, msg, t);
        } else if (auto got = proto::receive_to_viewer(v.reorder, frame)) {
          // Listings are collected for the checks at the end; the rest goes to the viewer's table.
          for (auto& msg : *got)
            if (auto* l = std::get_if<proto::to_viewer::DirListing>(&msg))
              listings.push_back(*l);
            else
              viewer_handle_control(*v.table, msg, t);
        }
      }
    }
    // The amount still buffered on the channel is read afresh each round, so the table can judge
    // how much more to send.
    v.table->pump_outgoing_files(
        t, v_files.buffered_amount(),
        [&](std::span<const std::uint8_t> m) { return v_files.send_binary(m); });
    h.table->pump_outgoing_files(
        t, h_files.buffered_amount(),
        [&](std::span<const std::uint8_t> m) { return h_files.send_binary(m); });
    // Messages with no control form on this side are skipped.
    for (auto& m : v.table->take_file_messages())
      if (auto c = viewer_control_message(m))
        proto::send_control_message(v_control, v.seq, *c, quiet_log);
    for (auto& m : h.table->take_file_messages())
      if (auto c = host_control_message(m))
        proto::send_control_message(h_control, h.seq, *c, "Ana", quiet_log);
    // `on_event` has already copied what the test needs, so the recorded events are dropped to
    // keep them from piling up.
    v.end.events.clear();
    h.end.events.clear();
  };
  // Tests `done` before the time limit, so a condition that already holds succeeds without a
  // round.
  auto run_until = [&](auto done, std::chrono::seconds limit) {
    const auto end = now() + limit;
    while (!done()) {
      if (now() > end) return false;
      turn();
      // Gives the file workers time to run, as the whole test works in real time.
      std::this_thread::sleep_for(200us);
    }
    return true;
  };

  const auto a = v.table->take_id();
  v.table->offer_file(a, tmp / "local" / "subida.bin", now());
  const auto b = v.table->take_id();
  // The download is registered before the request leaves, so the table already knows the id when
  // the host's messages about it arrive.
  v.table->expect_file(b, "bajada.bin", 0);
  proto::send_control_message(
      v_control, v.seq,
      proto::ToHost(proto::to_host::FileGet{b, path_text(tmp / "local" / "bajada.bin")}),
      quiet_log);
  proto::send_control_message(v_control, v.seq,
                              proto::ToHost(proto::to_host::DirList{7, path_text(tmp / "local")}),
                              quiet_log);
  // The host has no entry until it hears of the transfer, so a missing entry counts as not
  // finished.
  auto final_state = [](const FileTransfers& t, std::uint32_t id) {
    const auto* e = t.entry(id);
    return e && e->state.final();
  };
  ASSERT_TRUE(run_until(
      [&] {
        // Both ends are awaited because sender and receiver reach their final state at different
        // moments.
        return final_state(*v.table, a) && final_state(*v.table, b) && final_state(*h.table, a) &&
               final_state(*h.table, b) && !listings.empty();
      },
      60s));
  EXPECT_EQ(v.table->entry(a)->state.status, TransferStatus::Done);
  EXPECT_EQ(v.table->entry(b)->state.status, TransferStatus::Done);
  EXPECT_EQ(h.table->entry(a)->state.status, TransferStatus::Done);
  EXPECT_EQ(h.table->entry(b)->state.status, TransferStatus::Done);
  EXPECT_EQ(tarvix::testing::read_file(tmp / "host" / "subida.bin"), up);
  EXPECT_EQ(tarvix::testing::read_file(tmp / "viewer" / "bajada.bin"), down);
  // Exactly one listing must come despite the packet loss. It carries request number 7 and shows
  // the two files in "local".
  ASSERT_EQ(listings.size(), 1u);
  EXPECT_EQ(listings[0].request, 7u);
  EXPECT_EQ(listings[0].entries.size(), 2u);
}

}  // namespace
}  // namespace tarvix::core::files
