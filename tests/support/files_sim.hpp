// Two file-transfer tables back to back on a fake clock: the viewer's and one technician's
// on the host, joined by a simulated "control" channel (reliable, unordered, each message with
// its own delay, put back in order by the receiver's reorder buffer) and a simulated "files"
// channel (reliable, ordered, with a send-buffer limit). The disk workers are the real ones.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/files/channel.hpp"
#include "core/files/transfers.hpp"
#include "os/clock.hpp"
#include "proto/control.hpp"

namespace tarvix::test {

namespace files = core::files;

// What a worker hands to notify, kept until the owner's loop takes it.
class EventQueue {
 public:
  void push(files::FileWorkerEvent e) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    }
    ready_.notify_all();
  }
  std::deque<files::FileWorkerEvent> take(std::chrono::microseconds wait) {
    std::unique_lock lock(mutex_);
    if (events_.empty()) ready_.wait_for(lock, wait, [&] { return !events_.empty(); });
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<files::FileWorkerEvent> events_;
};

// A user context whose every enter waits until the test lets it go: the disk work of a worker
// that holds it is as slow as the test wants.
class HeldUserContext final : public os::UserContext {
 public:
  explicit HeldUserContext(os::UserFolders folders = {}) : folders_(std::move(folders)) {}
  std::optional<os::UserFolders> enter() override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return folders_;
  }
  void leave() override {}
  // Until a worker is waiting inside enter.
  bool wait_entered(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return entered_ > 0; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  bool released() {
    std::lock_guard lock(mutex_);
    return released_;
  }

 private:
  os::UserFolders folders_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool released_ = false;
};

struct SimOptions {
  std::chrono::microseconds control_delay_min{1000};
  std::chrono::microseconds control_delay_max{8000};
  std::chrono::microseconds files_delay{2000};
  double files_bytes_per_second = 0;  // 0: no bottleneck
  std::uint64_t files_buffer_limit = 4 * 1024 * 1024;
  std::chrono::milliseconds rtt_every{200};
  unsigned seed = 1;
};

// One direction of the ordered "files" channel.
class SimFilesWire final : public files::FilesChannel {
 public:
  SimFilesWire(const SimOptions& o, const Instant& now) : options_(o), now_(now) {}
  bool send_binary(std::span<const std::uint8_t> m) override {
    if (buffered_ + m.size() > options_.files_buffer_limit) return false;
    Instant leaves = std::max(last_leaves_, now_);
    if (options_.files_bytes_per_second > 0)
      leaves += std::chrono::nanoseconds(static_cast<std::int64_t>(
          1e9 * static_cast<double>(m.size()) / options_.files_bytes_per_second));
    last_leaves_ = leaves;
    buffered_ += m.size();
    flight_.push_back({leaves + options_.files_delay, files::Bytes(m.begin(), m.end())});
    ++messages_;
    return true;
  }
  std::uint64_t buffered_amount() const override { return buffered_; }
  // Messages due now, in order.
  template <class F>
  void deliver(F&& to) {
    while (!flight_.empty() && flight_.front().first <= now_) {
      auto m = std::move(flight_.front().second);
      flight_.pop_front();
      buffered_ -= m.size();
      to(m);
    }
  }
  std::optional<Instant> next() const {
    return flight_.empty() ? std::nullopt : std::optional(flight_.front().first);
  }
  std::uint64_t messages() const { return messages_; }

 private:
  const SimOptions& options_;
  const Instant& now_;
  std::deque<std::pair<Instant, files::Bytes>> flight_;
  Instant last_leaves_{};
  std::uint64_t buffered_ = 0;
  std::uint64_t messages_ = 0;
};

struct SimSide {
  files::FileTransfers table;
  std::shared_ptr<EventQueue> events;
  proto::ReorderBuffer reorder;
  std::uint64_t send_seq = 0;
  std::optional<Instant> wake;
  std::function<void(files::FileWorkerEvent&)> before_event;  // a test's hook
};

inline files::FileNotify notify_into(const std::shared_ptr<EventQueue>& q) {
  return std::make_shared<const std::function<void(files::FileWorkerEvent)>>(
      [q](files::FileWorkerEvent e) { q->push(std::move(e)); });
}

class FilesLink {
 public:
  FilesLink(std::optional<std::filesystem::path> viewer_folder,
            std::optional<std::filesystem::path> host_folder, SimOptions options = {},
            files::UserContextPtr host_user = nullptr)
      : options_(options),
        now_(Instant{} + std::chrono::hours(1)),
        rng_(options.seed),
        to_host_files_(options_, now_),
        to_viewer_files_(options_, now_),
        viewer_(make_side("archivos", std::move(viewer_folder), true, nullptr)),
        host_(make_side("Ana", std::move(host_folder), false, std::move(host_user))),
        next_rtt_(now_ + options.rtt_every) {}

  Instant now() const { return now_; }
  SimSide& viewer() { return viewer_; }
  SimSide& host() { return host_; }
  files::FileTransfers& v() { return viewer_.table; }
  files::FileTransfers& h() { return host_.table; }
  SimFilesWire& files_to_host() { return to_host_files_; }
  SimFilesWire& files_to_viewer() { return to_viewer_files_; }
  std::vector<proto::to_viewer::DirListing> listings;
  std::vector<proto::ToViewer> to_viewer_log;
  std::vector<proto::ToHost> to_host_log;

  // The viewer's user actions.
  std::uint32_t upload(const std::filesystem::path& p) {
    const auto id = v().take_id();
    v().offer_file(id, p, now_);
    flush();
    return id;
  }
  std::uint32_t download(const std::string& host_path, const std::string& name = "") {
    const auto id = v().take_id();
    v().expect_file(id, name, 0);
    send_to_host(proto::to_host::FileGet{id, host_path});
    return id;
  }
  void list(std::uint32_t request, const std::string& path) {
    send_to_host(proto::to_host::DirList{request, path});
  }
  void send_to_host(const proto::ToHost& m) {
    control_to_host_.push_back(
        {now_ + control_delay(), proto::frame_message(viewer_.send_seq++, proto::to_json(m))});
  }
  void send_to_viewer(const proto::ToViewer& m) {
    control_to_viewer_.push_back(
        {now_ + control_delay(), proto::frame_message(host_.send_seq++, proto::to_json(m))});
  }

  // One turn of both owners' loops.
  bool step(std::chrono::microseconds wait_for_worker) {
    bool busy = false;
    for (SimSide* s : {&viewer_, &host_}) {
      // Only a worker with requests in hand has anything to say: an idle one has already
      // posted all its events, and waiting on it would only spend real time.
      const bool host_disk = s == &host_ && s->table.worker_busy();
      for (auto& e : s->events->take(host_disk ? wait_for_worker : std::chrono::microseconds(0))) {
        busy = true;
        if (auto* l = std::get_if<files::event::Listing>(&e)) {
          send_to_viewer(l->listing);  // the host owner's duty
          continue;
        }
        if (s->before_event) s->before_event(e);
        s->table.handle_file_worker_event(std::move(e), now_);
      }
    }
    busy |= deliver_control();
    to_host_files_.deliver([&](const files::Bytes& m) {
      busy = true;
      h().receive_file_data(m, now_);
    });
    to_viewer_files_.deliver([&](const files::Bytes& m) {
      busy = true;
      v().receive_file_data(m, now_);
    });
    if (now_ >= next_rtt_) {
      const float rtt = 2.0f * static_cast<float>(options_.files_delay.count()) / 1000.0f + 1.0f;
      for (SimSide* s : {&viewer_, &host_}) {
        s->table.pacing().set_ceiling(files::FilePacer::direct_ceiling);
        s->table.pacing().add_rtt_sample(now_, rtt, s->table.sending_now(), s->table.idle());
      }
      next_rtt_ = now_ + options_.rtt_every;
    }
    pump(viewer_, to_host_files_);
    pump(host_, to_viewer_files_);
    busy |= flush();
    return busy;
  }

  // Runs the loops until the condition holds; the fake clock moves to the next instant that
  // anything waits for whenever the workers have nothing more to say.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::seconds sim_limit = std::chrono::seconds(120),
                 std::chrono::seconds real_limit = std::chrono::seconds(30)) {
    const auto real_end = std::chrono::steady_clock::now() + real_limit;
    const Instant sim_end = now_ + sim_limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > real_end || now_ > sim_end) return false;
      if (step(std::chrono::microseconds(300))) continue;
      // The disks take the time they take; the link's clock waits for them.
      if (v().worker_busy() || h().worker_busy()) continue;
      std::optional<Instant> next = next_rtt_;
      for (auto t : {viewer_.wake, host_.wake, to_host_files_.next(), to_viewer_files_.next()})
        if (t && (!next || *t < *next)) next = t;
      for (const auto& c : {&control_to_host_, &control_to_viewer_})
        for (const auto& f : *c) next = std::min(*next, f.first);
      now_ = std::max(now_ + std::chrono::microseconds(100), *next);
    }
    return true;
  }
  void advance(std::chrono::microseconds d) { now_ += d; }

 private:
  SimSide make_side(std::string label, std::optional<std::filesystem::path> folder, bool viewer,
                    files::UserContextPtr user) {
    auto q = std::make_shared<EventQueue>();
    files::FileTransfers t(std::move(label), std::move(folder), viewer, notify_into(q), now_);
    if (!viewer) t.with_user_context(std::move(user));
    return SimSide{std::move(t), q, {}, 0, std::nullopt, {}};
  }

  std::chrono::microseconds control_delay() {
    std::uniform_int_distribution<std::int64_t> d(options_.control_delay_min.count(),
                                                  options_.control_delay_max.count());
    return std::chrono::microseconds(d(rng_));
  }

  void pump(SimSide& s, SimFilesWire& wire) {
    s.wake = s.table.pump_outgoing_files(
        now_, wire.buffered_amount(),
        [&](std::span<const std::uint8_t> m) { return wire.send_binary(m); });
  }

  bool flush() {
    bool any = false;
    for (const auto& m : v().take_file_messages())
      if (auto c = files::viewer_control_message(m)) send_to_host(*c), any = true;
    for (const auto& m : h().take_file_messages())
      if (auto c = files::host_control_message(m)) send_to_viewer(*c), any = true;
    return any;
  }

  bool deliver_control() {
    bool any = false;
    auto due = [&](std::vector<std::pair<Instant, std::string>>& wire) {
      std::vector<std::string> out;
      // Unordered: whatever is due, in the order of its own arrival time.
      std::ranges::stable_sort(wire, {}, &std::pair<Instant, std::string>::first);
      while (!wire.empty() && wire.front().first <= now_) {
        out.push_back(std::move(wire.front().second));
        wire.erase(wire.begin());
      }
      return out;
    };
    for (auto& frame : due(control_to_host_)) {
      any = true;
      auto got = proto::receive_to_host(host_.reorder, frame);
      if (!got) continue;
      for (auto& m : *got) {
        to_host_log.push_back(m);
        files::host_handle_control(h(), m, now_);
      }
    }
    for (auto& frame : due(control_to_viewer_)) {
      any = true;
      auto got = proto::receive_to_viewer(viewer_.reorder, frame);
      if (!got) continue;
      for (auto& m : *got) {
        to_viewer_log.push_back(m);
        if (auto* l = std::get_if<proto::to_viewer::DirListing>(&m))
          listings.push_back(*l);
        else
          files::viewer_handle_control(v(), m, now_);
      }
    }
    return any;
  }

  SimOptions options_;
  Instant now_;
  std::mt19937 rng_;
  SimFilesWire to_host_files_, to_viewer_files_;
  SimSide viewer_, host_;
  Instant next_rtt_;
  std::vector<std::pair<Instant, std::string>> control_to_host_, control_to_viewer_;
};

}  // namespace tarvix::test
