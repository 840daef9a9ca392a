/*
 * Moves files both ways over one session, with one class serving the viewer (`await_accept_` true)
 * and the host (false). Owner calls and disk worker events change the tables; replies to the peer
 * gather in `messages_` until the owner takes them and maps them to control messages. Outgoing
 * files queue in `sending_`, where just the front one is opened, read and sent by the pump, while
 * incoming data goes to the worker as it arrives. An entry outlives its queue record, so a fully
 * sent file still waits there for the peer's result.
 */
#include "core/files/transfers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/files/names.hpp"
#include "core/log.hpp"
#include "proto/exhaustive.hpp"
#include "proto/num.hpp"

namespace tarvix::core::files {

namespace {

// Applies to written bytes too few to pass PROGRESS_STEP: they are reported by the pump once this
// long has gone by since the last report.
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(250);

// An absent instant means "no deadline", so it loses to a present one, and two absent ones stay
// absent.
std::optional<Instant> earliest(std::optional<Instant> a, std::optional<Instant> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

bool unfinished(const TransferEntry& e) {
  return !e.state.final();
}

}  // namespace

// Clearing keeps the buffer's capacity, so once it has grown to the largest frame no further
// allocation is needed. Id 258 gives the header bytes 0, 0, 1, 2, which receive_file_data puts
// together again.
void put_data_frame(Bytes& into, std::uint32_t id, std::span<const std::uint8_t> payload) {
  into.clear();
  into.reserve(payload.size() + 4);
  const std::uint8_t head[4] = {static_cast<std::uint8_t>(id >> 24),
                                static_cast<std::uint8_t>(id >> 16),
                                static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
  into.insert(into.end(), head, head + 4);
  into.insert(into.end(), payload.begin(), payload.end());
}

Bytes file_data_frame(std::uint32_t id, std::span<const std::uint8_t> payload) {
  Bytes out;
  put_data_frame(out, id, payload);
  return out;
}

FileTransfers::FileTransfers(std::string label, std::optional<std::filesystem::path> folder,
                             bool await_accept, FileNotify notify, Instant now)
    : label_(std::move(label)),
      pacing_(now),
      folder_(std::move(folder)),
      notify_(std::move(notify)),
      await_accept_(await_accept) {}

// The context is handed over when the worker is spawned, so it must be set before the first
// request; a worker already running does not get it from here.
FileTransfers& FileTransfers::with_user_context(UserContextPtr context) {
  user_context_ = std::move(context);
  return *this;
}

// --- internal steps -----------------------------------------------------------------------

void FileTransfers::ensure_worker() {
  // The worker starts with the first request, so a session that moves no files has none. After
  // fail_unfinished_transfers has reset it, a later request would spawn a new one.
  if (!worker_) worker_ = spawn_file_worker(notify_, user_context_);
}

void FileTransfers::send_worker(FileWorkerRequest request) {
  ensure_worker();
  worker_->send(std::move(request));
}

TransferEntry* FileTransfers::find_entry(std::uint32_t id) {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &*it->second;
}

const TransferEntry* FileTransfers::entry(std::uint32_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &*it->second;
}

std::vector<TransferEntry> FileTransfers::entries() const {
  return {entries_.begin(), entries_.end()};
}

// Worker events about outgoing files are matched through this: just the front file is opened and
// read, so an event for another id is a late one about a file already dropped.
OutgoingFile* FileTransfers::front_with(std::uint32_t id) {
  return !sending_.empty() && sending_.front().id == id ? &sending_.front() : nullptr;
}

// A new entry, in place of any entry with its id.
TransferEntry& FileTransfers::add_entry(TransferEntry entry) {
  // Removing first keeps `by_id_` and `entries_` in step: emplace would not replace an existing
  // key, and the old list node would stay behind. The map can hold iterators because a list keeps
  // them valid while other entries come and go.
  remove_entry(entry.id);
  const std::uint32_t id = entry.id;
  if (!entry.state.final()) ++live_;
  entries_.push_back(std::move(entry));
  by_id_.emplace(id, std::prev(entries_.end()));
  return entries_.back();
}

void FileTransfers::remove_entry(std::uint32_t id) {
  if (auto it = by_id_.find(id); it != by_id_.end()) {
    // `live_` counts entries that are not final, and finish_transfer has already taken an ended
    // one off, so it must not be subtracted twice.
    if (!it->second->state.final()) --live_;
    entries_.erase(it->second);
    by_id_.erase(it);
  }
  early_.erase(id);
  early_bytes_.erase(id);
}

// The host keeps only its newest ended entries: a peer's requests never pile up in the table.
void FileTransfers::forget_ended() {
  // With 64 kept, the 65th ending pushes out the oldest. An id in `ended_` may since have been
  // reused by a new transfer, so an entry that is live again is left alone.
  while (ended_.size() > MAX_ENDED_KEPT) {
    const std::uint32_t id = ended_.front();
    ended_.pop_front();
    if (const TransferEntry* e = find_entry(id); e && e->state.final()) remove_entry(id);
  }
}

void FileTransfers::start_next_file() {
  // Safe to call after any change to the queue: it does nothing unless the front file is still
  // Queued, so one file at a time is open for sending.
  if (sending_.empty() || sending_.front().state != OutgoingState::Queued) return;
  sending_.front().state = OutgoingState::Opening;
  send_worker(request::Open{sending_.front().path, sending_.front().id});
}

// Removes the file wherever it stands in the queue and lets the next one start if it was the
// front. An unknown id, or a file already popped after its end mark, changes nothing and sends no
// Abort.
void FileTransfers::drop_outgoing(std::uint32_t id) {
  auto it = std::ranges::find(sending_, id, &OutgoingFile::id);
  if (it == sending_.end()) return;
  sending_.erase(it);
  send_worker(request::Abort{id});
  start_next_file();
}

void FileTransfers::abort_incoming(std::uint32_t id, const std::string& message, Instant now) {
  auto it = arriving_.find(id);
  if (it == arriving_.end()) return;
  // Read before the erase, since it picks the reply: once Accepted has been queued the peer
  // expects a Result, while before that the failure is still a refusal of the offer.
  const bool created = it->second.created;
  arriving_.erase(it);
  send_worker(request::Abort{id});
  if (created)
    queue(message::Result{id, false, message, ""});
  else
    queue(message::Refused{id, message});
  finish_transfer(id, {TransferStatus::Failed, message}, now);
}

// The one place where an entry becomes final. A second outcome for the same id is ignored, so a
// late result or cancel cannot overwrite the first one or lower `live_` again. On the host this
// can also remove older ended entries, so pointers to entries should not be kept across the call.
void FileTransfers::finish_transfer(std::uint32_t id, TransferState outcome, Instant now) {
  changed = true;
  early_.erase(id);
  early_bytes_.erase(id);
  TransferEntry* e = find_entry(id);
  if (!e || e->state.final()) return;
  switch (outcome.status) {
    case TransferStatus::Done:
      if (e->outgoing)
        log_line(fmt::format("{}: «{}» entregado ({})", label_, e->name, format_size(e->size)));
      else
        log_line(fmt::format("{}: «{}» guardado en {}", label_, e->name, e->text));
      // The last progress report may be behind the true end, so a finished entry is set to its
      // full size.
      e->done = e->size;
      break;
    case TransferStatus::Failed:
      log_line(fmt::format("{}: «{}» no llega: {}", label_, e->name, outcome.failure));
      break;
    case TransferStatus::Cancelled:
      log_line(fmt::format("{}: «{}» cancelado", label_, e->name));
      break;
    default:
      break;
  }
  e->state = std::move(outcome);
  e->finished = now;
  --live_;
  if (!await_accept_) {
    ended_.push_back(id);
    forget_ended();
  }
}

// --- starting -----------------------------------------------------------------------------

void FileTransfers::offer_file(std::uint32_t id, const std::filesystem::path& path, Instant now) {
  const auto last = path.filename();
  // A path that ends in a separator has an empty file name; the whole path is shown then.
  const std::string name = path_text(last.empty() ? path : last);
  // The entry goes in before the checks so that a refusal has something to mark as Failed, and so
  // that crowded() counts it: MAX_LIVE is 64 + 2 * 8 = 80, and the 81st live transfer is refused.
  add_entry({id, true, name, 0, 0, {}, "", std::nullopt, std::nullopt});
  changed = true;
  // The host reads only what lies on its own disks: no network shares or device paths.
  const std::string refusal = sending_.size() >= MAX_SENDING || crowded()           ? "busy"
                              : !await_accept_ && !os::is_local_path(path.native()) ? "denied"
                                                                                    : "";
  if (!refusal.empty()) {
    queue(message::OfferRefused{id, refusal});
    finish_transfer(id, {TransferStatus::Failed, refusal}, now);
    return;
  }
  sending_.push_back({id, path, OutgoingState::Queued, 0, 0, 0, {}, 0, 0});
  start_next_file();
}

// Records a download that has been asked for. handle_incoming_file accepts a start on the viewer,
// and receive_file_data holds early data, just for an entry made here that is still Waiting.
void FileTransfers::expect_file(std::uint32_t id, std::string name, std::uint64_t size) {
  add_entry({id, false, std::move(name), size, 0, {}, "", std::nullopt, std::nullopt});
  changed = true;
}

void FileTransfers::handle_incoming_file(std::uint32_t id, std::string_view name,
                                         std::uint64_t size, Instant now) {
  // A repeated start for a file already arriving is ignored, so its counters and the data received
  // so far stay as they are.
  if (arriving_.contains(id)) return;
  const auto safe = safe_file_name(name);
  TransferEntry* e = find_entry(id);
  if (e && !await_accept_ && e->state.final()) {
    // A new transfer under an id that has ended: one id names one entry.
    remove_entry(id);
    e = nullptr;
  }
  if (await_accept_) {
    // The viewer takes only the downloads that it asked for and that are still waiting.
    if (!e || e->outgoing || e->state.status != TransferStatus::Waiting) {
      log_line(fmt::format("{}: «{}» no se ha pedido; se descarta", label_, safe.value_or("")));
      return;
    }
  }
  if (e) {
    // An unusable name becomes empty here and is refused as "not_a_file" below, after the entry
    // exists to carry the failure.
    e->name = safe.value_or("");
    e->size = size;
  } else {
    add_entry({id, false, safe.value_or(""), size, 0, {}, "", std::nullopt, std::nullopt});
  }
  changed = true;
  std::string refusal;
  if (!folder_ && !user_context_)
    refusal = "no_user";
  else if (!safe)
    refusal = "not_a_file";
  else if (arriving_.size() >= MAX_ARRIVING || crowded())
    refusal = "busy";
  if (!refusal.empty()) {
    queue(message::Refused{id, refusal});
    finish_transfer(id, {TransferStatus::Failed, refusal}, now);
    return;
  }
  log_line(fmt::format("{}: llega «{}» ({})", label_, *safe, format_size(size)));
  // The record must exist before held data is replayed, or receive_file_data would not find the
  // file. Taking `now` as the last report puts the first timed progress message at least 250 ms
  // later.
  arriving_.emplace(id, IncomingFile{size, 0, 0, 0, now, false});
  send_worker(request::Create{*safe, folder_, id});
  // Data that came on "files" before this start is taken now, in its order.
  if (auto held = early_.extract(id)) {
    early_bytes_.erase(id);
    for (const Bytes& m : held.mapped()) receive_file_data(m, now);
  }
}

void FileTransfers::queue_dir_listing(std::uint32_t request, std::string path) {
  send_worker(request::List{std::move(path), request});
}

// --- receiving ----------------------------------------------------------------------------

void FileTransfers::receive_file_data(std::span<const std::uint8_t> message, Instant now) {
  // Shorter than an id, so it cannot be matched to a file. Exactly four bytes is valid and is the
  // end mark.
  if (message.size() < 4) return;
  const std::uint32_t id = (std::uint32_t{message[0]} << 24) | (std::uint32_t{message[1]} << 16) |
                           (std::uint32_t{message[2]} << 8) | std::uint32_t{message[3]};
  auto it = arriving_.find(id);
  if (it == arriving_.end()) {
    // "files" and "control" are separate streams: a download's first data may overtake its
    // "file_start". It is held (within the sender's window) until the start is handled.
    const TransferEntry* e = entry(id);
    if (await_accept_ && e && !e->outgoing && e->state.status == TransferStatus::Waiting) {
      auto& held = early_bytes_[id];
      if (held + message.size() <= MAX_EARLY_BYTES) {
        held += message.size();
        early_[id].emplace_back(message.begin(), message.end());
      }
    }
    return;
  }
  IncomingFile& file = it->second;
  const auto payload = message.subspan(4);
  if (payload.empty()) {
    // The byte count decides between success and failure: a file announced as 1000 bytes whose end
    // mark comes after 900 is aborted. With a full count, Done still waits for the worker's
    // Finished event.
    if (file.received != file.size)
      abort_incoming(id, "incomplete", now);
    else
      send_worker(request::Finish{id});
    return;
  }
  // Saturating keeps a huge total from wrapping round to a small number that would pass the size
  // check below.
  file.received = proto::saturating_add<std::uint64_t>(file.received, payload.size());
  // A sender that ignores the window, or a disk that does not keep up, ends the file instead of
  // filling this side's memory.
  if (file.received > file.size || file.received - file.written > MAX_UNWRITTEN ||
      unwritten() + payload.size() > MAX_TABLE_UNWRITTEN) {
    abort_incoming(id, "incomplete", now);
    return;
  }
  send_worker(request::Write{Bytes(payload.begin(), payload.end()), id});
}

// --- sending ------------------------------------------------------------------------------

std::optional<Instant> FileTransfers::pump_outgoing_files(Instant now, std::uint64_t queued,
                                                          const FileWrite& write) {
  // Progress for arriving files is reported here too, so the pump must be called even when nothing
  // is being sent. `wake` holds the earliest moment at which a small unreported remainder falls
  // due.
  std::optional<Instant> wake;
  for (auto& [id, file] : arriving_) {
    if (file.reported < file.written && now - file.last_report >= PROGRESS_INTERVAL) {
      file.reported = file.written;
      file.last_report = now;
      queue(message::Progress{id, file.written});
    }
    if (file.reported < file.written) wake = earliest(wake, file.last_report + PROGRESS_INTERVAL);
  }
  int written = 0;
  for (;;) {
    // About 40 ms of data at the current rate, so 100000 bytes per second gives chunks of about
    // 4000 bytes. Rates under 25600 fall back to 1024 bytes, and from about 409600 upwards
    // MAX_PAYLOAD is the limit.
    const std::uint64_t chunk = std::max<std::uint64_t>(
        proto::saturating_cast<std::uint64_t>(static_cast<double>(pacing_.send_rate()) * 0.04),
        1024);
    if (sending_.empty() || sending_.front().state != OutgoingState::Sending) return wake;
    OutgoingFile& front = sending_.front();
    // Reads in flight and chunks in hand share one limit of 8, so at most 8 * 16384 = 131072 bytes
    // of the file are held here. `requested` grows when a read is asked for, not when it arrives,
    // so no range is asked for twice.
    while (front.reads + front.chunks.size() < MAX_READ_AHEAD && front.requested < front.size) {
      const std::uint64_t n = std::min({chunk, front.size - front.requested, MAX_PAYLOAD});
      front.requested += n;
      front.reads += 1;
      // Sent straight to the existing worker instead of through send_worker, which could spawn a
      // fresh one that never opened this file.
      if (!worker_) broken_invariant("the disk opened this file");
      worker_->send(request::Read{n, front.id});
    }
    if (front.chunks.empty()) {
      // With no chunks and no reads outstanding, the loop above has asked for the whole file, so
      // what remains is the end mark. An empty file reaches this point at once and consists of the
      // end mark alone.
      if (front.reads > 0) return wake;
      put_data_frame(frame_, front.id, {});
      // The file stays at the front when the channel refuses the mark, so the next call builds and
      // tries it again.
      if (!write(frame_)) return now + std::chrono::milliseconds(5);
      sending_.pop_front();
      start_next_file();
      continue;
    }
    // At 4194303 unacknowledged bytes one more chunk may still go, which gives at most 4194303 +
    // 16384, exactly the MAX_UNWRITTEN that the receiver tolerates. Past that the pump looks again
    // every 50 ms until progress from the peer raises `acked`.
    if (front.sent - front.acked > MAX_UNACKED)
      return earliest(now + std::chrono::milliseconds(50), wake);
    // Returning `now` asks for another call straight away, so a long run of chunks does not keep
    // the thread from its other work.
    if (written == MAX_CHUNKS_PER_PUMP) return now;
    const Bytes& data = front.chunks.front();
    // Asked with the real length of the chunk, which was fixed when it was read and may differ
    // from `chunk` at today's rate.
    if (auto later = pacing_.poll_send(now, queued, data.size())) return earliest(*later, wake);
    // One buffer for every frame: the channel copies what it takes.
    put_data_frame(frame_, front.id, data);
    if (!write(frame_)) return now + std::chrono::milliseconds(5);
    const std::uint64_t len = data.size();
    // The counters move after the channel has taken the frame, so a refused chunk stays in place
    // and costs no pacing budget. Adding to `queued` lets the next poll_send see what this call
    // has already put into the channel.
    front.chunks.pop_front();
    front.sent += len;
    queued += len;
    pacing_.note_sent(len);
    ++written;
  }
}

// --- worker events ------------------------------------------------------------------------

void FileTransfers::handle_file_worker_event(FileWorkerEvent event, Instant now) {
  std::visit(
      [&](auto& ev) {
        using E = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<E, event::Opened>) {
          OutgoingFile* front = front_with(ev.id);
          if (!front || front->state != OutgoingState::Opening) return;
          front->size = ev.size;
          // The viewer has to wait for the host's acceptance before it sends; the host is
          // answering a request, so its offer message is also the start and data may follow at
          // once.
          front->state = await_accept_ ? OutgoingState::Offered : OutgoingState::Sending;
          log_line(fmt::format("{}: sale «{}» ({})", label_, path_text(front->path),
                               format_size(ev.size)));
          queue(message::Offer{ev.id, ev.name, ev.size});
          changed = true;
          if (TransferEntry* e = find_entry(ev.id)) {
            e->name = ev.name;
            e->size = ev.size;
            if (!await_accept_) {
              e->state = {TransferStatus::Running, ""};
              e->started = now;
            }
          }
        } else if constexpr (std::is_same_v<E, event::Chunk>) {
          OutgoingFile* front = front_with(ev.id);
          if (!front) return;
          // Reads are set to zero when the file turns out to be shorter, so a late chunk must not
          // take this unsigned count below zero.
          if (front->reads > 0) front->reads -= 1;
          // An empty chunk is left out because its frame would have no payload, and the receiver
          // would take that for the end of the file.
          if (!ev.data.empty()) front->chunks.push_back(std::move(ev.data));
        } else if constexpr (std::is_same_v<E, event::Created>) {
          auto it = arriving_.find(ev.id);
          if (it == arriving_.end()) return;
          // From here on a failure is reported to the peer as a Result instead of a refusal.
          it->second.created = true;
          queue(message::Accepted{ev.id});
          changed = true;
          if (TransferEntry* e = find_entry(ev.id)) {
            e->state = {TransferStatus::Running, ""};
            e->started = now;
          }
        } else if constexpr (std::is_same_v<E, event::Written>) {
          auto it = arriving_.find(ev.id);
          if (it == arriving_.end()) return;
          IncomingFile& file = it->second;
          file.written = ev.bytes;
          // `ev.bytes` is the running total. With nothing reported yet, 262144 bytes are reported
          // at once, while 100000 wait for the pump's timer. The inner min keeps the unsigned
          // difference from wrapping if the total is below what was reported.
          if (ev.bytes - std::min(ev.bytes, file.reported) > PROGRESS_STEP) {
            file.reported = ev.bytes;
            file.last_report = now;
            queue(message::Progress{ev.id, ev.bytes});
          }
          changed = true;
          if (TransferEntry* e = find_entry(ev.id)) e->done = ev.bytes;
        } else if constexpr (std::is_same_v<E, event::Finished>) {
          // Nothing to erase means the file was aborted or cancelled while the worker was
          // finishing it; that outcome stands.
          if (arriving_.erase(ev.id) == 0) return;
          queue(message::Result{ev.id, true, "", ev.path});
          changed = true;
          // Set before finish_transfer, which writes this path to the log.
          if (TransferEntry* e = find_entry(ev.id)) e->text = ev.path;
          finish_transfer(ev.id, {TransferStatus::Done, ""}, now);
        } else if constexpr (std::is_same_v<E, event::Failed>) {
          if (arriving_.contains(ev.id)) return abort_incoming(ev.id, ev.message, now);
          OutgoingFile* front = front_with(ev.id);
          if (!front) return;
          if (ev.message == "incomplete" && front->state == OutgoingState::Sending) {
            // The file shrank while it was sent: what was read goes out, then the end mark;
            // the receiver finds too few bytes and fails the transfer "incomplete" for both.
            front->requested = front->size;
            front->reads = 0;
            return;
          }
          // While the file is opening the peer has had no offer for it, so the offer is refused;
          // later the peer knows the transfer and has to be told to drop it.
          if (front->state == OutgoingState::Opening)
            queue(message::OfferRefused{ev.id, ev.message});
          else
            queue(message::Cancel{ev.id});
          drop_outgoing(ev.id);
          finish_transfer(ev.id, {TransferStatus::Failed, ev.message}, now);
        } else if constexpr (std::is_same_v<E, event::Listing>) {
          // A folder listing answers the viewer's own question; its owner takes it before.
        } else {
          static_assert(proto::always_false<E>);
        }
      },
      event);
}

// --- the peer's answers -------------------------------------------------------------------

void FileTransfers::offer_accepted(std::uint32_t id, Instant now) {
  OutgoingFile* front = front_with(id);
  // Acceptance counts once and just for the front file that was offered; a stale or repeated one
  // cannot restart a file.
  if (!front || front->state != OutgoingState::Offered) return;
  front->state = OutgoingState::Sending;
  changed = true;
  if (TransferEntry* e = find_entry(id)) {
    e->state = {TransferStatus::Running, ""};
    e->started = now;
  }
}

void FileTransfers::note_peer_progress(std::uint32_t id, std::uint64_t bytes) {
  // Clamped to what was sent, because the pump subtracts `acked` from `sent` and a larger value
  // would wrap and block the window. The file may already have left the queue after its end mark,
  // but its entry still follows the progress.
  if (auto it = std::ranges::find(sending_, id, &OutgoingFile::id); it != sending_.end())
    it->acked = std::min(bytes, it->sent);
  changed = true;
  TransferEntry* e = find_entry(id);
  if (e && e->outgoing && unfinished(*e)) e->done = std::min(bytes, e->size);
}

void FileTransfers::settle_outgoing_transfer(std::uint32_t id, bool ok, std::string_view message,
                                             std::string_view path, Instant now) {
  TransferEntry* e = find_entry(id);
  if (!e || !e->outgoing) return;
  // Usually the file has left the queue by now. If the peer gives up halfway, this stops the
  // reading and lets the next file start.
  drop_outgoing(id);
  changed = true;
  e = find_entry(id);
  e->text = std::string(path);
  if (ok)
    finish_transfer(id, {TransferStatus::Done, ""}, now);
  else
    finish_transfer(id, {TransferStatus::Failed, std::string(message)}, now);
}

// Works for both directions and queues no message, so it also serves cancellations that came from
// the peer. A given reason makes the outcome Failed, and none makes it Cancelled.
void FileTransfers::cancel_transfer(std::uint32_t id, std::optional<std::string> reason,
                                    Instant now) {
  drop_outgoing(id);
  if (arriving_.erase(id) > 0) send_worker(request::Abort{id});
  if (reason)
    finish_transfer(id, {TransferStatus::Failed, std::move(*reason)}, now);
  else
    finish_transfer(id, {TransferStatus::Cancelled, ""}, now);
}

void FileTransfers::request_cancel(std::uint32_t id, Instant now) {
  const TransferEntry* e = find_entry(id);
  if (!e || e->state.final()) return;
  auto it = std::ranges::find(sending_, id, &OutgoingFile::id);
  // No offer has been queued for these two states, so there is nothing for the peer to cancel.
  if (it != sending_.end() &&
      (it->state == OutgoingState::Queued || it->state == OutgoingState::Opening)) {
    cancel_transfer(id, std::nullopt, now);
    return;
  }
  queue(message::Cancel{id});
  cancel_transfer(id, std::nullopt, now);
}

void FileTransfers::clear_finished() {
  // `live_` needs no change because the entries removed are final, and their early data went when
  // they finished.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->state.final()) {
      ++it;
      continue;
    }
    by_id_.erase(it->id);
    it = entries_.erase(it);
  }
  ended_.clear();
  changed = true;
}

std::vector<FileMessage> FileTransfers::take_file_messages() {
  return std::exchange(messages_, {});
}

void FileTransfers::fail_unfinished_transfers(Instant now) {
  // The ids are collected first because finish_transfer can erase host entries through
  // forget_ended, which would break a loop over the list.
  std::vector<std::uint32_t> ids;
  for (const auto& e : entries_)
    if (unfinished(e)) ids.push_back(e.id);
  for (auto id : ids) finish_transfer(id, {TransferStatus::Failed, "incomplete"}, now);
  sending_.clear();
  arriving_.clear();
  // Pending replies go too, so the next take_file_messages returns nothing from the transfers that
  // were just failed.
  messages_.clear();
  early_.clear();
  early_bytes_.clear();
  worker_.reset();
}

bool FileTransfers::sending_now() const {
  return !sending_.empty() && sending_.front().state == OutgoingState::Sending;
}

bool FileTransfers::idle() const {
  // `live_` covers what the two queues do not: a download still waiting for its start, and a sent
  // file still waiting for the peer's result.
  return sending_.empty() && arriving_.empty() && live_ == 0;
}

// --- the control protocol -----------------------------------------------------------------

std::optional<proto::ToHost> viewer_control_message(const FileMessage& m) {
  namespace th = proto::to_host;
  // Several messages lose detail here: a refusal becomes a plain cancel without its reason, and a
  // result goes without the local path. A new FileMessage type fails to compile until it is given
  // a branch.
  return std::visit(
      [](const auto& v) -> std::optional<proto::ToHost> {
        using M = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<M, message::Offer>)
          return th::FileOffer{v.id, v.name, v.size};
        else if constexpr (std::is_same_v<M, message::Refused>)
          return th::FileCancel{v.id};
        else if constexpr (std::is_same_v<M, message::Progress>)
          return th::FileProgress{v.id, v.bytes};
        else if constexpr (std::is_same_v<M, message::Result>)
          return th::FileResult{v.id, v.ok, v.message};
        else if constexpr (std::is_same_v<M, message::Cancel>)
          return th::FileCancel{v.id};
        else if constexpr (std::is_same_v<M, message::OfferRefused> ||
                           std::is_same_v<M, message::Accepted>)
          return std::nullopt;  // the host's answers to an offer: a viewer never sends them
        else
          static_assert(proto::always_false<M>);
      },
      m);
}

std::optional<proto::ToViewer> host_control_message(const FileMessage& m) {
  namespace tv = proto::to_viewer;
  // Offers and their refusals share FileStart, and acceptances and refusals of uploads share
  // FileAccept, told apart by the flag; viewer_handle_control branches on that same flag.
  return std::visit(
      [](const auto& v) -> std::optional<proto::ToViewer> {
        using M = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<M, message::Offer>)
          return tv::FileStart{v.id, v.name, v.size, true, ""};
        else if constexpr (std::is_same_v<M, message::OfferRefused>)
          return tv::FileStart{v.id, "", 0, false, v.message};
        else if constexpr (std::is_same_v<M, message::Accepted>)
          return tv::FileAccept{v.id, true, ""};
        else if constexpr (std::is_same_v<M, message::Refused>)
          return tv::FileAccept{v.id, false, v.message};
        else if constexpr (std::is_same_v<M, message::Progress>)
          return tv::FileProgress{v.id, v.bytes};
        else if constexpr (std::is_same_v<M, message::Result>)
          return tv::FileResult{v.id, v.ok, v.message, v.path};
        else if constexpr (std::is_same_v<M, message::Cancel>)
          return tv::FileCancel{v.id};
        else
          static_assert(proto::always_false<M>);
      },
      m);
}

bool viewer_handle_control(FileTransfers& table, const proto::ToViewer& msg, Instant now) {
  namespace tv = proto::to_viewer;
  if (const auto* m = std::get_if<tv::FileAccept>(&msg)) {
    if (m->ok)
      table.offer_accepted(m->id, now);
    else
      table.cancel_transfer(m->id, m->message, now);
  } else if (const auto* m = std::get_if<tv::FileStart>(&msg)) {
    // Looked up for the refusal branch: without the direction check, a refused start with the id
    // of an upload would end that upload.
    const TransferEntry* e = table.entry(m->id);
    if (m->ok)
      table.handle_incoming_file(m->id, m->name, m->size, now);
    else if (e && !e->outgoing)  // a refusal only ends a download of ours
      table.cancel_transfer(m->id, m->message, now);
  } else if (const auto* m = std::get_if<tv::FileProgress>(&msg)) {
    table.note_peer_progress(m->id, m->bytes);
  } else if (const auto* m = std::get_if<tv::FileResult>(&msg)) {
    table.settle_outgoing_transfer(m->id, m->ok, m->message, m->path, now);
  } else if (const auto* m = std::get_if<tv::FileCancel>(&msg)) {
    table.cancel_transfer(m->id, std::nullopt, now);
  } else {
    return false;
  }
  return true;
}

bool host_handle_control(FileTransfers& table, const proto::ToHost& msg, Instant now) {
  namespace th = proto::to_host;
  // The host takes uploads without asking and answers a FileGet by offering the file. Its peer
  // sends no path with a result, so an empty one is passed.
  if (const auto* m = std::get_if<th::FileOffer>(&msg))
    table.handle_incoming_file(m->id, m->name, m->size, now);
  else if (const auto* m = std::get_if<th::FileGet>(&msg))
    table.offer_file(m->id, std::filesystem::path(m->path), now);
  else if (const auto* m = std::get_if<th::DirList>(&msg))
    table.queue_dir_listing(m->request, m->path);
  else if (const auto* m = std::get_if<th::FileCancel>(&msg))
    table.cancel_transfer(m->id, std::nullopt, now);
  else if (const auto* m = std::get_if<th::FileProgress>(&msg))
    table.note_peer_progress(m->id, m->bytes);
  else if (const auto* m = std::get_if<th::FileResult>(&msg))
    table.settle_outgoing_transfer(m->id, m->ok, m->message, "", now);
  else
    return false;
  return true;
}

}  // namespace tarvix::core::files
