// One session's file transfers (a viewer session, or one technician on the host): requests,
// acceptance, data on "files", progress, results and cancellation, with the disk work on the
// table's worker and the pace of outgoing data set by its pacer. Used by one thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/files/pacer.hpp"
#include "core/files/worker.hpp"

namespace tarvix::core::files {

enum class TransferStatus { Waiting, Running, Done, Failed, Cancelled };

struct TransferState {
  TransferStatus status = TransferStatus::Waiting;
  std::string failure;  // the code or message of Failed
  bool final() const { return status >= TransferStatus::Done; }
  friend bool operator==(const TransferState&, const TransferState&) = default;
};

struct TransferEntry {
  std::uint32_t id = 0;
  bool outgoing = false;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t done = 0;
  TransferState state;
  std::string text;
  std::optional<Instant> started;
  std::optional<Instant> finished;
};

enum class OutgoingState { Queued, Opening, Offered, Sending };

struct OutgoingFile {
  std::uint32_t id = 0;
  std::filesystem::path path;
  OutgoingState state = OutgoingState::Queued;
  std::uint64_t size = 0;
  std::uint64_t requested = 0;
  std::uint64_t reads = 0;
  std::deque<Bytes> chunks;
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
};

struct IncomingFile {
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  std::uint64_t written = 0;
  std::uint64_t reported = 0;
  Instant last_report;
  bool created = false;
};

namespace message {
struct Offer {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
};
struct OfferRefused {
  std::uint32_t id = 0;
  std::string message;
};
struct Accepted {
  std::uint32_t id = 0;
};
struct Refused {
  std::uint32_t id = 0;
  std::string message;
};
struct Progress {
  std::uint32_t id = 0;
  std::uint64_t bytes = 0;
};
struct Result {
  std::uint32_t id = 0;
  bool ok = false;
  std::string message;
  std::string path;
};
struct Cancel {
  std::uint32_t id = 0;
};
}  // namespace message

using FileMessage =
    std::variant<message::Offer, message::OfferRefused, message::Accepted, message::Refused,
                 message::Progress, message::Result, message::Cancel>;

inline constexpr std::size_t MAX_SENDING = 64;
inline constexpr std::size_t MAX_ARRIVING = 8;
inline constexpr std::uint64_t MAX_PAYLOAD = 16384;
inline constexpr std::uint64_t MAX_UNACKED = 4194303;
inline constexpr std::uint64_t PROGRESS_STEP = 262143;
inline constexpr std::uint64_t MAX_READ_AHEAD = 8;
inline constexpr int MAX_CHUNKS_PER_PUMP = 32;
// Data of an asked-for download that comes before its "file_start": at most the sender's
// window and one end mark are held.
inline constexpr std::uint64_t MAX_EARLY_BYTES = MAX_UNACKED + 1 + MAX_PAYLOAD;
// Bytes of one arriving file that may wait for the disk: what a sender that keeps to its
// window of unacknowledged bytes can have sent beyond what this side has written. More, and the
// file ends "incomplete" rather than being held in memory.
inline constexpr std::uint64_t MAX_UNWRITTEN = MAX_UNACKED + MAX_PAYLOAD;
// The same for the whole table: every file that may arrive at once, and a write of a file
// given up that the disk still has in hand.
inline constexpr std::uint64_t MAX_TABLE_UNWRITTEN = (MAX_ARRIVING + 1) * MAX_UNWRITTEN;
// A technician's transfers that may be live at once on the host: its queue of downloads, the
// downloads it is still writing and the uploads arriving from it. One more is refused "busy".
inline constexpr std::size_t MAX_LIVE = MAX_SENDING + 2 * MAX_ARRIVING;
// Ended transfers that the host keeps in its table (nobody shows them; its log has them all).
inline constexpr std::size_t MAX_ENDED_KEPT = 64;

// One "files" message: the id big-endian, then the payload; no payload marks the end.
Bytes file_data_frame(std::uint32_t id, std::span<const std::uint8_t> payload);
// The same message into a buffer that keeps its storage from one frame to the next.
void put_data_frame(Bytes& into, std::uint32_t id, std::span<const std::uint8_t> payload);

// Puts one message on "files"; false when the channel did not take it.
using FileWrite = std::function<bool(std::span<const std::uint8_t>)>;

class FileTransfers {
 public:
  FileTransfers(std::string label, std::optional<std::filesystem::path> folder, bool await_accept,
                FileNotify notify, Instant now);
  FileTransfers(FileTransfers&&) = default;
  FileTransfers& operator=(FileTransfers&&) = default;

  FileTransfers& with_user_context(UserContextPtr context);

  // The viewer's next transfer id (1, 2, 3 … per session).
  std::uint32_t take_id() { return ++next_id_; }

  void offer_file(std::uint32_t id, const std::filesystem::path& path, Instant now);
  void expect_file(std::uint32_t id, std::string name, std::uint64_t size);
  void handle_incoming_file(std::uint32_t id, std::string_view name, std::uint64_t size,
                            Instant now);
  void receive_file_data(std::span<const std::uint8_t> message, Instant now);
  std::optional<Instant> pump_outgoing_files(Instant now, std::uint64_t queued,
                                             const FileWrite& write);
  void handle_file_worker_event(FileWorkerEvent event, Instant now);
  void offer_accepted(std::uint32_t id, Instant now);
  void note_peer_progress(std::uint32_t id, std::uint64_t bytes);
  void settle_outgoing_transfer(std::uint32_t id, bool ok, std::string_view message,
                                std::string_view path, Instant now);
  void cancel_transfer(std::uint32_t id, std::optional<std::string> reason, Instant now);
  void request_cancel(std::uint32_t id, Instant now);
  void queue_dir_listing(std::uint32_t request, std::string path);
  void clear_finished();
  std::vector<FileMessage> take_file_messages();
  void fail_unfinished_transfers(Instant now);

  // The two flags that the owner passes with every round-trip sample.
  bool sending_now() const;
  bool idle() const;

  const std::string& label() const { return label_; }
  // The entries in creation order.
  std::vector<TransferEntry> entries() const;
  const TransferEntry* entry(std::uint32_t id) const;
  const std::deque<OutgoingFile>& sending() const { return sending_; }
  const std::map<std::uint32_t, IncomingFile>& arriving() const { return arriving_; }
  FilePacer& pacing() { return pacing_; }
  bool has_worker() const { return worker_ != nullptr; }
  bool worker_busy() const { return worker_ && worker_->outstanding() > 0; }
  // Bytes received that wait for the disk.
  std::uint64_t unwritten() const { return worker_ ? worker_->unwritten() : 0; }
  bool changed = false;

 private:
  void ensure_worker();
  void send_worker(FileWorkerRequest request);
  void start_next_file();
  void drop_outgoing(std::uint32_t id);
  void abort_incoming(std::uint32_t id, const std::string& message, Instant now);
  void finish_transfer(std::uint32_t id, TransferState outcome, Instant now);
  TransferEntry* find_entry(std::uint32_t id);
  OutgoingFile* front_with(std::uint32_t id);
  TransferEntry& add_entry(TransferEntry entry);
  void remove_entry(std::uint32_t id);
  void forget_ended();
  // The host's peer has more live transfers than it may (the newest one counted).
  bool crowded() const { return !await_accept_ && live_ > MAX_LIVE; }
  template <class M>
  void queue(M m) {
    messages_.emplace_back(std::in_place_type<M>, std::move(m));
  }

  std::unique_ptr<FileWorker> worker_;
  std::string label_;
  std::deque<OutgoingFile> sending_;
  std::list<TransferEntry> entries_;
  std::unordered_map<std::uint32_t, std::list<TransferEntry>::iterator> by_id_;
  std::size_t live_ = 0;  // entries still Waiting or Running
  // The host's ended entries, oldest first (an id may stand for an entry already gone).
  std::deque<std::uint32_t> ended_;
  FilePacer pacing_;
  std::vector<FileMessage> messages_;
  std::optional<std::filesystem::path> folder_;
  FileNotify notify_;
  std::map<std::uint32_t, IncomingFile> arriving_;
  UserContextPtr user_context_;
  std::uint32_t next_id_ = 0;
  bool await_accept_ = false;
  // Downloads asked for whose data came before their "file_start": the messages, in order.
  std::map<std::uint32_t, std::deque<Bytes>> early_;
  std::map<std::uint32_t, std::uint64_t> early_bytes_;
  Bytes frame_;  // the "files" message being written
};

// The owner's mapping of the table's messages onto "control" (absent: nothing is sent).
std::optional<proto::ToHost> viewer_control_message(const FileMessage& m);
std::optional<proto::ToViewer> host_control_message(const FileMessage& m);
// The owner's dispatch of received file control messages; false for any other message.
bool viewer_handle_control(FileTransfers& table, const proto::ToViewer& msg, Instant now);
bool host_handle_control(FileTransfers& table, const proto::ToHost& msg, Instant now);

}  // namespace tarvix::core::files
