// A host state with technicians for tests of the host's per-technician steps: a fake capture
// platform that records what reaches it, and technicians whose WebRTC session is connected
// in-process to a viewer session on our own rtc layer (or left unconnected where only the
// records matter).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/host/host_state.hpp"
#include "core/host/negotiation.hpp"
#include "core/host/peer.hpp"
#include "core/synthetic_desktop.hpp"
#include "core/tone.hpp"
#include "proto/control.hpp"
#include "rtc/session.hpp"
#include "tests/support/rtc_link.hpp"

namespace tarvix::testing {

// Records every input and every desktop change; Ctrl+Alt+Del fails with the text given; the
// pointer is what the test puts there.
class RecordingInjector final : public core::InputInjector {
 public:
  struct Shared {
    std::vector<std::pair<proto::ToHost, std::optional<core::Monitor>>> injected;
    int sas = 0;
    std::string sas_error = "hace falta instalar Tarvix en el equipo";
    std::optional<core::PointerState> pointer;
    int desktop_changes = 0;
  };
  explicit RecordingInjector(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void inject(const proto::ToHost& m, const std::optional<core::Monitor>& monitor) override {
    shared_->injected.emplace_back(m, monitor);
  }
  std::optional<core::PointerState> pointer() override { return shared_->pointer; }
  std::expected<void, std::string> send_sas() override {
    ++shared_->sas;
    if (shared_->sas_error.empty()) return {};
    return std::unexpected(shared_->sas_error);
  }
  void desktop_changed() override { ++shared_->desktop_changes; }

 private:
  std::shared_ptr<Shared> shared_;
};

class RecordingClipboard final : public core::TextClipboard {
 public:
  struct Shared {
    std::vector<std::string> written;
    std::deque<std::string> to_read;
    int reads = 0;
  };
  explicit RecordingClipboard(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::optional<std::string> read() override {
    ++shared_->reads;
    if (shared_->to_read.empty()) return std::nullopt;
    auto t = shared_->to_read.front();
    shared_->to_read.pop_front();
    return t;
  }
  void write(std::string_view text) override { shared_->written.emplace_back(text); }

 private:
  std::shared_ptr<Shared> shared_;
};

class FakeRestartHook final : public core::host::RestartHook {
 public:
  std::vector<std::vector<core::host::ReturnEntry>> calls;
  std::string error;  // empty: the restart goes ahead
  bool unlock = false;
  std::expected<void, std::string> restart_computer(
      const std::vector<core::host::ReturnEntry>& entries) override {
    calls.push_back(entries);
    if (error.empty()) return {};
    return std::unexpected(error);
  }
  bool unlock_needed() override { return unlock; }
};

// Two 1920 × 1080 monitors that never deliver a picture: the pipelines start but their
// encoders never take a frame (nor the key-frame requests tests look at).
class BlankScreens final : public core::CapturerFactory {
 public:
  std::vector<core::Monitor> monitors() const override {
    return core::synthetic_monitors(1920, 1080, 2);
  }
  std::expected<std::unique_ptr<core::Capturer>, std::string> open(std::size_t) const override {
    return std::unexpected(std::string("pantalla de prueba sin imagen"));
  }
};

// What the platform's fakes saw.
struct PlatformRecord {
  std::shared_ptr<RecordingInjector::Shared> input = std::make_shared<RecordingInjector::Shared>();
  std::shared_ptr<RecordingClipboard::Shared> clipboard =
      std::make_shared<RecordingClipboard::Shared>();
};

// Two 1920 × 1080 screens (blank, or the invented desktop's still page), the recording
// injector and clipboard, a tone as sound.
inline core::CapturePlatform recording_platform(const PlatformRecord& record, bool sound = true,
                                                bool pictures = false) {
  core::CapturePlatform p;
  if (pictures)
    p.factory = std::make_shared<core::SyntheticDesktop>(1920, 1080, 2, core::Scene::Still);
  else
    p.factory = std::make_shared<BlankScreens>();
  p.injector = std::make_unique<RecordingInjector>(record.input);
  p.clipboard = std::make_unique<RecordingClipboard>(record.clipboard);
  if (sound) p.sound = core::tone_sound_source(440);
  return p;
}

inline proto::Ticket test_ticket(std::int64_t uid, std::string name, std::string typ = "connect") {
  proto::Ticket t;
  t.v = 1;
  t.typ = std::move(typ);
  t.uid = uid;
  t.uname = std::move(name);
  t.oid = 7;
  t.oname = "Soporte";
  t.vdev = 123456789;
  t.sid = "s";
  return t;
}

// A technician record with an unconnected session; `inside` gives it a "control" id, so that
// it counts as inside while nothing it is sent can leave.
inline core::host::HostPeer loose_peer(std::uint64_t leg, std::int64_t uid, std::string name,
                                       bool inside, Instant now,
                                       proto::AcceptedBy by = proto::AcceptedBy::customer()) {
  core::files::FileTransfers files(name, std::nullopt, false, nullptr, now);
  auto peer = core::host::new_host_peer(leg, test_ticket(uid, name), by, core::host::new_rtc(now),
                                        0, {}, 0, 4000, 30, std::move(files), now);
  if (inside) peer.control = 1;
  return peer;
}

// One technician whose session is connected in-process to a scripted viewer session: the
// viewer's "control" messages reach host_viewer_session, and what the host sends comes back
// read in order.
class ConnectedBench {
 public:
  explicit ConnectedBench(core::host::HostConfig config = {}, bool sound = true)
      : channel_(core::make_channel<core::host::HostInbox>()),
        state(core::host::new_host_state(
            std::move(config), recording_platform(record, sound),
            [this](core::host::HostEvent e) { events.push_back(std::move(e)); }, channel_.first,
            std::chrono::steady_clock::now(), [] { return std::uint64_t{1'800'000'000}; })),
        viewer_(rtc::Session::Role::offerer, {}, std::chrono::steady_clock::now()) {
    const auto now = std::chrono::steady_clock::now();
    viewer_.create_channel("control", rtc::reliable_channel(false));
    viewer_.create_channel("files", rtc::reliable_channel(true));
    auto offer =
        rtc::parse_sdp(viewer_.create_offer().to_text(), rtc::SessionDescription::Type::offer);
    auto session = core::host::new_rtc(now);
    auto answer = session->accept_offer(*offer, now);
    EXPECT_TRUE(answer.has_value());
    EXPECT_TRUE(
        viewer_
            .accept_answer(
                *rtc::parse_sdp(answer->to_text(), rtc::SessionDescription::Type::answer), now)
            .has_value());
    v_.session = &viewer_;
    v_.address = *proto::SocketAddress::parse("192.0.2.10:40000");
    h_.address = *proto::SocketAddress::parse("198.51.100.20:50000");
    auto vc = viewer_.add_local_candidate(rtc::host_candidate(v_.address), now);
    auto hc = session->add_local_candidate(rtc::host_candidate(h_.address), now);
    session->add_remote_candidate(*rtc::Candidate::parse(vc->to_sdp()), now);
    viewer_.add_remote_candidate(*rtc::Candidate::parse(hc->to_sdp()), now);
    auto inbox = channel_.first;
    auto notify = std::make_shared<const std::function<void(core::files::FileWorkerEvent)>>(
        [inbox](core::files::FileWorkerEvent event) {
          (void)inbox.send(core::host::host_inbox::Files{5, std::move(event)});
        });
    core::files::FileTransfers files("Ana", std::nullopt, false, std::move(notify), now);
    auto peer =
        core::host::new_host_peer(5, test_ticket(42, "Ana"), proto::AcceptedBy::customer(),
                                  std::move(session), 0, {}, 0, 4000, 30, std::move(files), now);
    state.viewers.push_back(std::move(peer));
    h_.session = state.viewers[0].rtc.get();
    h_.on_event = [this](const rtc::Event& e) {
      core::host::host_viewer_session(state, 0, e, std::chrono::steady_clock::now());
    };
    v_.on_event = [this](const rtc::Event& e) {
      if (auto* o = std::get_if<rtc::ChannelOpened>(&e)) channels_[o->label] = o->id;
      if (auto* m = std::get_if<rtc::ChannelMessage>(&e)) {
        if (channels_.contains("control") && m->id == channels_["control"]) {
          auto got = proto::receive_to_viewer(
              reorder_,
              std::string_view(reinterpret_cast<const char*>(m->data.data()), m->data.size()));
          if (got)
            for (auto& msg : *got) received.push_back(std::move(msg));
        }
      }
    };
    link_ = std::make_unique<RtcLink>(v_, h_);
  }

  core::host::HostPeer& peer() { return state.viewers.at(0); }

  // Until both channels are open on both sides and the host's welcome has been read.
  bool open() {
    return link_->run_until(
        [&] {
          return channels_.size() == 2 && peer().control && peer().files_channel &&
                 has<proto::to_viewer::Participants>();
        },
        std::chrono::seconds(10));
  }

  void send(const proto::ToHost& message) {
    const std::string frame = proto::frame_message(viewer_sent_++, proto::to_json(message));
    send_raw(frame);
  }
  void send_raw(std::string_view frame) {
    viewer_.write(channels_.at("control"),
                  std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()),
                  false);
  }
  void send_file_data(std::span<const std::uint8_t> bytes) {
    viewer_.write(channels_.at("files"), bytes, true);
  }
  // Hands what the host's workers posted (file worker, sound, encoders) to the host.
  void pump_inbox() {
    while (auto message = channel_.second.try_recv())
      core::host::host_dispatch(state, std::move(*message), std::chrono::steady_clock::now());
  }
  // Runs the link for a while (what was sent arrives and is carried out).
  void settle(std::chrono::milliseconds d = std::chrono::milliseconds(150)) {
    const auto end = std::chrono::steady_clock::now() + d;
    link_->run_until([&] { return std::chrono::steady_clock::now() >= end; }, d * 2);
  }
  template <class M>
  bool has() const {
    for (const auto& m : received)
      if (std::holds_alternative<M>(m)) return true;
    return false;
  }
  // The first message of that kind received (and forgets every message before it).
  template <class M>
  std::optional<M> next(std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    std::optional<M> found;
    link_->run_until(
        [&] {
          while (!received.empty()) {
            auto m = std::move(received.front());
            received.pop_front();
            if (auto* x = std::get_if<M>(&m)) {
              found = *x;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }
  template <class E>
  std::size_t count_events() const {
    std::size_t n = 0;
    for (const auto& e : events) n += std::holds_alternative<E>(e) ? 1 : 0;
    return n;
  }

  PlatformRecord record;
  std::vector<core::host::HostEvent> events;
  std::deque<proto::ToViewer> received;

 private:
  std::pair<core::host::HostSender, core::host::HostReceiver> channel_;

 public:
  core::host::HostState state;

 private:
  rtc::Session viewer_;
  RtcEnd v_, h_;
  std::unique_ptr<RtcLink> link_;
  std::map<std::string, rtc::ChannelId> channels_;
  proto::ReorderBuffer reorder_;
  std::uint64_t viewer_sent_ = 0;
};

}  // namespace tarvix::testing
