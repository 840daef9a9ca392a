// A host state for tests: its events collected from the sink, what it sends the server read
// back as JSON, a fake return-list store and tickets signed with a test server key.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/device_key.hpp"
#include "core/enrolment.hpp"
#include "core/host/host.hpp"
#include "core/host/host_state.hpp"
#include "core/host/negotiation.hpp"
#include "proto/base64.hpp"
#include "proto/signal.hpp"
#include "proto/signed.hpp"
#include "tests/support/child.hpp"

namespace tarvix::testing {

// Events of the sink, collected across threads.
class EventLog {
 public:
  // The closure holds the shared state rather than `this`, so a sink handed to a host keeps
  // working after its log is gone, and copies of a log read the same queue.
  core::host::HostEventSink sink() {
    return [state = state_](core::host::HostEvent e) {
      std::lock_guard lock(state->mutex);
      state->events.push_back(std::move(e));
      state->changed.notify_all();
    };
  }
  // The next event of that kind, dropping the others before it.
  template <class Event>
  std::optional<Event> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(state_->mutex);
    std::optional<Event> found;
    // The predicate runs with the lock held, once before waiting and again at each wake-up, and
    // `limit` bounds the whole wait. With A, B, C queued, asking for B drops A, returns B and
    // leaves C for the next call. On a timeout the result is empty, and the events of other kinds
    // that came meanwhile are lost.
    state_->changed.wait_for(lock, limit, [&] {
      while (!state_->events.empty()) {
        core::host::HostEvent e = std::move(state_->events.front());
        state_->events.pop_front();
        if (auto* m = std::get_if<Event>(&e)) {
          found = *m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->events.size();
  }
  // Copying and clearing under one lock means that an event arriving meanwhile is either in this
  // result or in the next one.
  std::vector<core::host::HostEvent> take() {
    std::lock_guard lock(state_->mutex);
    std::vector<core::host::HostEvent> out(state_->events.begin(), state_->events.end());
    state_->events.clear();
    return out;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<core::host::HostEvent> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class FakeReturnList : public core::host::ReturnListStore {
 public:
  std::vector<core::host::ReturnEntry> stored;
  int stores = 0;
  std::vector<core::host::ReturnEntry> take_return_list() override {
    // Leaves the list empty, so a second take without a store in between returns nothing.
    return std::exchange(stored, {});
  }
  // Replaces the list instead of adding to it; `stores` counts the calls, even those that store an
  // empty list.
  void store_return_list(const std::vector<core::host::ReturnEntry>& entries) override {
    stored = entries;
    ++stores;
  }
};

inline constexpr std::uint64_t kBenchWall = 1'800'000'000;

// A host state on a fixed wall clock; `sent()` takes what it has sent the server so far.
struct HostBench {
  // `events`, `channel` and `t0` must stay declared before `state`: members are built in
  // declaration order, and the constructor passes all three to `new_host_state`.
  EventLog events;
  std::pair<core::host::HostSender, core::host::HostReceiver> channel =
      core::make_channel<core::host::HostInbox>();
  Instant t0 = Clock::now();
  core::host::HostState state;
  std::shared_ptr<std::vector<nlohmann::json>> outbox =
      std::make_shared<std::vector<nlohmann::json>>();

  explicit HostBench(core::host::HostConfig config = {}, bool tap = true)
      : state(core::host::new_host_state(std::move(config), std::nullopt, events.sink(),
                                         channel.first, t0, [] { return kBenchWall; })) {
    // Without the tap nothing fills `outbox`, so `sent()` stays empty.
    if (tap)
      state.server_tap = [box = outbox](const proto::DeviceToServer& m) {
        // Serialized and parsed back, so that tests check the JSON text the server would get and
        // not the C++ struct.
        box->push_back(nlohmann::json::parse(proto::serialize_device_to_server(m)));
      };
  }
  std::vector<nlohmann::json> sent() { return std::exchange(*outbox, {}); }
  // The messages of one tag among those sent so far (taking every message).
  std::vector<nlohmann::json> sent(const std::string& tag) {
    std::vector<nlohmann::json> out;
    // Messages with other tags are discarded too, so a test that wants two tags from one step has
    // to call `sent()` once and filter the result itself.
    for (auto& m : sent())
      if (m.value("t", "") == tag) out.push_back(std::move(m));
    return out;
  }
};

// Tickets as the test server signs them.
struct TicketMaker {
  // A new key for each maker: a host accepts its tickets only if it was given `trusted()` of this
  // same maker.
  proto::DeviceKey key = core::new_device_key();
  std::uint32_t kid = 7;

  proto::TrustedKey trusted() const { return {kid, key.public_key()}; }

  struct Fields {
    std::string typ = "connect";
    std::uint32_t dev = 123456789;
    std::uint64_t uid = 42;
    std::string uname = "Ana";
    std::uint64_t oid = 9;
    std::string oname = "Soporte SA";
    std::string fp = "sha-256 AB";
    std::string sid = "s-1";
    std::uint64_t iat = 0;
    std::uint64_t exp = 0;
    // When set, the ticket names this key id but is still signed with the maker's key.
    std::optional<std::uint32_t> kid;
  };
  std::string sign(const Fields& f) const {
    // Fields go into the JSON unescaped, so a quote or backslash in a name would break the
    // payload.
    const std::string payload =
        fmt::format(R"({{"v":1,"typ":"{}","kid":{},"sid":"{}","dev":{},"vdev":987654321,"uid":{},)"
                    R"("uname":"{}","oid":{},"oname":"{}","fp":"{}","iat":{},"exp":{}}})",
                    f.typ, f.kid.value_or(kid), f.sid, f.dev, f.uid, f.uname, f.oid, f.oname, f.fp,
                    f.iat, f.exp);
    // The signature covers the raw JSON bytes, not their base64url form; the ticket is payload,
    // dot, signature, both parts in base64url.
    auto sig = key.sign(proto::bytes_of(payload));
    return proto::base64url_encode(payload) + "." +
           proto::base64url_encode(std::vector<std::uint8_t>(sig.begin(), sig.end()));
  }
};

inline constexpr std::uint32_t kBenchDevice = 123456789;
inline constexpr std::uint64_t kBenchServerTime = kBenchWall + 100;  // the server runs 100 s ahead

// A welcomed host with a capture platform, an enrolment folder and a return-list store.
struct WelcomedHost {
  TempDir folder;
  TicketMaker tickets;
  std::shared_ptr<FakeReturnList> store = std::make_shared<FakeReturnList>();
  // Optional because the configuration needs the folder, key and store first; the constructor body
  // fills it.
  std::optional<HostBench> bench;

  explicit WelcomedHost(std::function<void(core::host::HostConfig&)> adjust = {}) {
    core::host::HostConfig config;
    config.server_keys = {tickets.trusted()};
    config.enrolment_folder = folder.path();
    config.return_list = store;
    config.relays = "ninguno";
    // Runs after the defaults, so a test can override any of them, and before the configuration is
    // moved into the host.
    if (adjust) adjust(config);
    bench.emplace(std::move(config));
    state().reconnect_at.reset();
    // `HostBench` starts the state with no platform; a default-constructed one is put in before
    // the first message is handled.
    state().platform.emplace();
    // The challenge brings the server's time, 100 s ahead of the host's wall clock, and the
    // welcome follows it.
    core::host::handle_server_message(
        state(), proto::server_to_device::Challenge{"n", kBenchServerTime}, t0());
    proto::server_to_device::Welcome welcome;
    welcome.tarvix_id = kBenchDevice;
    welcome.ice = {"127.0.0.1", "usuario", "clave", 0};
    core::host::handle_server_message(state(), welcome, t0());
    // Drops what the handshake sent and raised, so that tests see only their own steps.
    bench->sent();
    bench->events.take();
  }
  core::host::HostState& state() { return bench->state; }
  Instant t0() const { return bench->t0; }

  // Overwrites `iat` and `exp` whatever the caller set: 1'800'000'090 and 1'800'000'150, a 60 s
  // life around the server's time. For other times, sign through `tickets` directly.
  std::string ticket(TicketMaker::Fields f = {}) {
    f.iat = kBenchServerTime - 10;
    f.exp = kBenchServerTime + 50;
    return tickets.sign(f);
  }
  void request(std::uint64_t leg, const std::string& ticket,
               std::optional<std::string> resume = std::nullopt,
               std::optional<Instant> at = std::nullopt) {
    core::host::handle_server_message(
        state(), proto::server_to_device::ConnectRequest{leg, ticket, std::move(resume)},
        at.value_or(t0()));
  }
  // A technician whose "control" channel is open.
  core::host::HostPeer& add_inside(std::uint64_t leg, std::uint64_t uid, proto::AcceptedBy by,
                                   const core::host::ResumeKey& key) {
    // Puts the record straight into `viewers`, with no request or negotiation; the reference
    // returned is good only while that element stays in place.
    proto::Ticket t;
    t.uid = uid;
    t.uname = fmt::format("Técnico {}", uid);
    core::files::FileTransfers files(t.uname, std::nullopt, false, nullptr, t0());
    state().viewers.push_back(core::host::new_host_peer(leg, t, by, core::host::new_rtc(t0()), 0,
                                                        key, 0, 4000, 30, std::move(files), t0()));
    // Set by hand, as no channel was ever opened on this session.
    state().viewers.back().control = 1;
    return state().viewers.back();
  }
  void enrol(std::uint64_t org) {
    // A failed ASSERT leaves only this function, and the calling test goes on.
    ASSERT_TRUE(core::write_enrolment(folder.path(),
                                      core::Enrolment{org, "Soporte SA", "", 1'700'000'000}));
  }
};

}  // namespace tarvix::testing
