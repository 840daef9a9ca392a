// A host with the invented desktop and technicians whose sessions and media tracks are joined
// in one thread to viewers on our rtc layer: the host's pipelines encode for real, frames and
// sound travel through SRTP, and each viewer decodes what it receives. The host's inbox is
// read by the same pump, so that frames, statistics and sound reach the host as in its loop.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/host/control.hpp"
#include "core/host/host_state.hpp"
#include "core/host/negotiation.hpp"
#include "core/host/peer.hpp"
#include "core/host/pipelines.hpp"
#include "core/media/video_codec.hpp"
#include "proto/control.hpp"
#include "rtc/session.hpp"

namespace tarvix::testing {

// Used by tests and by the host benchmark (which has no test framework): a broken set-up
// throws.
inline void media_bench_require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

class MediaBench {
 public:
  struct Viewer {
    std::unique_ptr<rtc::Session> session;
    proto::SocketAddress address, host_address;
    Instant deadline{};
    std::map<std::string, rtc::ChannelId> channels;
    proto::ReorderBuffer reorder;
    std::uint64_t sent = 0;
    std::deque<proto::ToViewer> received;
    std::optional<core::VideoDecoder> decoder;
    std::size_t frames = 0, sound_packets = 0;
    std::size_t width = 0, height = 0;
    bool i444 = false;
    std::string video_mid, audio_mid;
    Instant next_ping{};
    std::uint32_t pings = 0;
  };

  // `platform` is the host's; its factory decides the pictures.
  explicit MediaBench(core::CapturePlatform platform, core::host::HostConfig config = {})
      : channel_(core::make_channel<core::host::HostInbox>()),
        state(core::host::new_host_state(
            std::move(config), std::move(platform),
            [this](core::host::HostEvent e) { events.push_back(std::move(e)); }, channel_.first,
            std::chrono::steady_clock::now())) {}

  // A new technician with its viewer; the viewer offers video, sound and both channels.
  std::size_t add_technician(std::uint64_t leg, std::int64_t uid, const std::string& name) {
    const auto now = std::chrono::steady_clock::now();
    const std::size_t n = viewers.size();
    Viewer v;
    v.session =
        std::make_unique<rtc::Session>(rtc::Session::Role::offerer, rtc::SessionConfig{}, now);
    v.address = *proto::SocketAddress::parse(fmt::format("192.0.2.{}:40000", 10 + n));
    v.host_address = *proto::SocketAddress::parse(fmt::format("198.51.100.{}:50000", 20 + n));
    v.session->create_channel("control", rtc::reliable_channel(false));
    v.session->create_channel("files", rtc::reliable_channel(true));
    auto offer =
        *rtc::parse_sdp(v.session->create_offer().to_text(), rtc::SessionDescription::Type::offer);
    auto host_session = core::host::new_rtc(now);
    auto answer = host_session->accept_offer(offer, now);
    media_bench_require(answer.has_value(), "the host answers the offer");
    auto parsed = *rtc::parse_sdp(answer->to_text(), rtc::SessionDescription::Type::answer);
    media_bench_require(v.session->accept_answer(parsed, now).has_value(),
                        "the viewer takes the answer");
    auto vc = v.session->add_local_candidate(rtc::host_candidate(v.address), now);
    auto hc = host_session->add_local_candidate(rtc::host_candidate(v.host_address), now);
    host_session->add_remote_candidate(*vc, now);
    v.session->add_remote_candidate(*hc, now);
    for (const auto& m : offer.media) {
      if (m.kind == rtc::MediaKind::video) v.video_mid = m.mid;
      if (m.kind == rtc::MediaKind::audio) v.audio_mid = m.mid;
    }
    v.decoder.emplace(*core::create_video_decoder(true, 2));
    core::files::FileTransfers files(name, std::nullopt, false, nullptr, now);
    proto::Ticket ticket;
    ticket.uid = uid;
    ticket.uname = name;
    ticket.oname = "Soporte";
    auto peer = core::host::new_host_peer(leg, ticket, proto::AcceptedBy::customer(),
                                          std::move(host_session), 0, {}, 0, 4000, 30,
                                          std::move(files), now);
    state.viewers.push_back(std::move(peer));
    viewers.push_back(std::move(v));
    return n;
  }

  core::host::HostPeer& peer(std::size_t i) { return state.viewers.at(i); }

  void send(std::size_t i, const proto::ToHost& message) {
    Viewer& v = viewers.at(i);
    const std::string frame = proto::frame_message(v.sent++, proto::to_json(message));
    v.session->write(v.channels.at("control"),
                     std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()),
                     false);
  }

  // One round: due datagrams in, inbox read, timers, outputs out.
  void step() {
    const auto now = std::chrono::steady_clock::now();
    due_.swap(flight_);
    for (rtc::Transmit& t : due_) deliver(t, now);
    due_.clear();  // its storage serves the next round
    while (auto message = channel_.second.try_recv())
      core::host::host_dispatch(state, std::move(*message), now);
    for (std::size_t i = 0; i < state.viewers.size(); ++i) {
      core::host::HostPeer& p = state.viewers[i];
      p.rtc->handle_timeout(now);
      drain_host(i, now);
      (void)flush_viewer_control(state.viewers[i]);
    }
    for (Viewer& v : viewers) {
      if (v.deadline <= now) v.session->handle_timeout(now);
      drain_viewer(v);
    }
  }

  // One pass of the host's own loop: its timed steps (pointer, clipboard, status, the
  // sessions' outputs), then its wait on the inbox until its real next deadline, which only
  // what the viewers send the host cuts short (as a datagram would wake it). The network and
  // the viewers are driven while the host waits, without waking it for their own deadlines.
  void loop_pass() {
    if (!state.datagram_tap) {
      state.datagram_tap = [this](std::uint64_t, rtc::Transmit t) {
        flight_.push_back(std::move(t));
      };
      state.server_tap = [](const proto::DeviceToServer&) {};
      state.reconnect_at.reset();  // no server here
    }
    auto now = std::chrono::steady_clock::now();
    const Instant host_wait = core::host::host_loop_timers(state, now);
    for (;;) {
      bool to_host = false;
      const double viewers_from = thread_cpu_seconds();
      due_.swap(flight_);  // the host's datagrams, all for the viewers
      for (rtc::Transmit& t : due_) to_host |= deliver(t, now);
      due_.clear();
      Instant viewers_wait = Instant::max();
      for (Viewer& v : viewers) {
        viewer_ping(v, now);
        if (v.deadline <= now) v.session->handle_timeout(now);
        drain_viewer(v);
        viewers_wait = std::min(viewers_wait, v.deadline);
        if (v.channels.contains("control")) viewers_wait = std::min(viewers_wait, v.next_ping);
      }
      viewers_cpu_seconds += thread_cpu_seconds() - viewers_from;
      due_.swap(flight_);  // the viewers' datagrams, all for the host
      for (rtc::Transmit& t : due_) to_host |= deliver(t, now);
      due_.clear();
      if (to_host || host_wait <= viewers_wait) {
        core::host::host_loop_wait(state, channel_.second, to_host ? now : host_wait);
        return;
      }
      // A viewer's deadline comes first: the host goes on waiting after it, unless its inbox
      // woke it meanwhile.
      if (core::host::host_loop_wait(state, channel_.second, viewers_wait)) return;
      now = std::chrono::steady_clock::now();
    }
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (host_loop) {
        loop_pass();
        continue;
      }
      step();
      if (flight_.empty()) std::this_thread::sleep_for(idle_pause);
    }
    return true;
  }
  void run_for(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    run_until([&] { return std::chrono::steady_clock::now() >= end; }, d * 2);
  }

  // Until every technician is inside and its welcome has arrived.
  bool open_all() {
    return run_until(
        [&] {
          for (std::size_t i = 0; i < viewers.size(); ++i)
            if (viewers[i].channels.size() < 2 || !peer(i).inside() || !peer(i).connected)
              return false;
          return true;
        },
        std::chrono::seconds(10));
  }

  template <class M>
  std::optional<M> next(std::size_t i, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    std::optional<M> found;
    auto& queue = viewers.at(i).received;
    run_until(
        [&] {
          while (!queue.empty()) {
            auto m = std::move(queue.front());
            queue.pop_front();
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

  std::vector<core::host::HostEvent> events;
  std::vector<Viewer> viewers;
  // Viewers decode what they receive (the benchmark leaves that out of the host's time).
  bool decode = true;
  // Called with every decoded picture, before the next call on the decoder.
  std::function<void(const core::DecodedPicture&)> on_picture;
  // Called with every video frame a viewer receives, before it is decoded.
  std::function<void(const rtc::MediaFrame&)> on_video_frame;
  // Pause of the pump when nothing is in flight.
  std::chrono::milliseconds idle_pause{1};
  // Drive the host through its own loop's passes (`loop_pass`) instead of `step`; the viewers
  // then also ping, or the host would end them as silent.
  bool host_loop = false;
  // Processor time the viewers' side of `loop_pass` took on this thread (their sessions and
  // the delivery of the host's datagrams to them), for benchmarks that count only the host's.
  double viewers_cpu_seconds = 0;
  static double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }

 private:
  std::pair<core::host::HostSender, core::host::HostReceiver> channel_;

 public:
  core::host::HostState state;

 private:
  // Whether it went to the host.
  bool deliver(const rtc::Transmit& t, Instant now) {
    const rtc::Received r{t.data, t.source, t.destination, now};
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      Viewer& v = viewers[i];
      if (t.destination == v.address) {
        if (v.session->accepts(r)) (void)v.session->handle_input(r);
        return false;
      }
      if (t.destination == v.host_address && i < state.viewers.size()) {
        core::host::HostPeer& p = state.viewers[i];
        if (p.closed || !p.rtc->accepts(r)) return false;
        if (!p.rtc->handle_input(r)) p.closed = true;
        return true;
      }
    }
    return false;
  }

  // A viewer's ping, once a second as a real viewer's: without it the host's loop ends a
  // technician it has not heard from for 8 s.
  void viewer_ping(Viewer& v, Instant now) {
    if (!v.channels.contains("control") || now < v.next_ping) return;
    send(static_cast<std::size_t>(&v - viewers.data()), proto::to_host::Ping{v.pings++, 0});
    v.next_ping = now + std::chrono::seconds(1);
  }

  void drain_host(std::size_t i, Instant now) {
    for (;;) {
      auto o = state.viewers[i].rtc->poll_output();
      if (std::holds_alternative<rtc::Timeout>(o)) break;
      if (auto* tx = std::get_if<rtc::Transmit>(&o))
        flight_.push_back(std::move(*tx));
      else
        core::host::host_viewer_session(state, state.viewers[i].leg,
                                        std::get<rtc::Event>(std::move(o)), now);
    }
  }

  void drain_viewer(Viewer& v) {
    for (;;) {
      auto o = v.session->poll_output();
      if (auto* t = std::get_if<rtc::Timeout>(&o)) {
        v.deadline = t->at;
        break;
      }
      if (auto* tx = std::get_if<rtc::Transmit>(&o)) {
        flight_.push_back(std::move(*tx));
        continue;
      }
      auto& e = std::get<rtc::Event>(o);
      if (auto* opened = std::get_if<rtc::ChannelOpened>(&e))
        v.channels[opened->label] = opened->id;
      if (auto* m = std::get_if<rtc::ChannelMessage>(&e)) {
        if (v.channels.contains("control") && m->id == v.channels["control"]) {
          auto got = proto::receive_to_viewer(
              v.reorder,
              std::string_view(reinterpret_cast<const char*>(m->data.data()), m->data.size()));
          if (got)
            for (auto& msg : *got) v.received.push_back(std::move(msg));
        }
      }
      auto* got = std::get_if<rtc::MediaReceived>(&e);
      if (!got) continue;
      if (got->mid == v.audio_mid) {
        ++v.sound_packets;
        continue;
      }
      if (on_video_frame) on_video_frame(got->frame);
      if (!decode) {
        ++v.frames;
        continue;
      }
      auto picture = core::decode_video(*v.decoder, got->frame.payload);
      if (picture && *picture) {
        if (on_picture) on_picture(**picture);
        ++v.frames;
        v.width = (*picture)->width;
        v.height = (*picture)->height;
        v.i444 = (*picture)->i444;
      }
    }
  }

  std::deque<rtc::Transmit> flight_, due_;
};

}  // namespace tarvix::testing
