// The relay link over TLS as a task on the link runtime.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "core/net/official.hpp"
#include "core/net/relay_tls.hpp"
#include "core/net/runtime.hpp"

namespace tarvix::core {

namespace {

// Applies to each name tried, so a host with two names can take twice as long.
constexpr auto kConnectLimit = std::chrono::seconds(8);

// What the reading and the writing halves of one open link share.
struct OpenLink {
  OpenLink(TlsStream s, std::shared_ptr<RelayTlsQueue> q, RelayPost p)
      : stream(std::move(s)), wake(stream.get_executor()), queue(std::move(q)), post(std::move(p)) {
    wake.expires_at(LinkTimer::time_point::max());
  }
  // Must stay declared before wake, whose initialiser takes the executor from this member.
  TlsStream stream;
  LinkTimer wake;
  std::shared_ptr<RelayTlsQueue> queue;
  RelayPost post;
  // Has no lock: the two halves use it on the link runtime. Each looks at it again after every
  // co_await, because the other may have ended the link meanwhile.
  bool ended = false;

  // Ends the link once: the connection is dropped without a close notification, later buffers
  // are dropped, and a text becomes the one Down.
  void end(std::optional<std::string> text) {
    if (ended) return;
    // Set before the close, so that a half whose pending operation now fails sees the flag and
    // leaves without a second report.
    ended = true;
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
    wake.cancel();
    queue->close();
    if (text) post(RelayInput(RelayTlsEvent{RelayTlsEvent::Down{std::move(*text)}}));
  }
};

asio::awaitable<void> write_half(std::shared_ptr<OpenLink> link) {
  while (!link->ended) {
    // bytes must outlive the write, which only refers to its memory. Awaiting each write also
    // keeps two from overlapping on the stream.
    while (auto bytes = link->queue->take()) {
      boost::system::error_code ec;
      co_await asio::async_write(link->stream, asio::buffer(*bytes),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (link->ended) co_return;
      if (ec) {
        link->end(ec.message());
        co_return;
      }
    }
    // Looked at once take has come back empty, so a backlog is written before a dropped handle
    // ends the link.
    if (link->queue->abandoned()) {
      link->end(std::nullopt);
      co_return;
    }
    boost::system::error_code ec;
    // Only a cancel ends this wait. Keep any co_await out of the stretch between the empty take
    // and here: a cancel that ran there would find no wait to end, and the new buffer would lie
    // until the next wake-up.
    link->wake.expires_at(LinkTimer::time_point::max());
    co_await link->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> read_half(std::shared_ptr<OpenLink> link) {
  RelayFrameBuffer frames;
  std::array<std::uint8_t, 4096> chunk;
  while (!link->ended) {
    boost::system::error_code ec;
    std::size_t n = co_await link->stream.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (link->ended) co_return;
    // A peer that drops the connection without a TLS close notification counts as an ordinary
    // close.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || (!ec && n == 0)) {
      link->end(std::string(kRelayTlsClosed));
      co_return;
    }
    if (ec) {
      link->end(ec.message());
      co_return;
    }
    frames.append(proto::ByteView(chunk.data(), n));
    // One read may bring several messages or part of one; the remainder stays in frames for the
    // next read.
    while (auto frame = frames.next_frame()) {
      // A false result means the owner is gone, so the link ends without a Down.
      if (!link->post(RelayInput(RelayTlsEvent{RelayTlsEvent::Data{std::move(*frame)}}))) {
        link->end(std::nullopt);
        co_return;
      }
    }
  }
}

asio::awaitable<void> relay_tls_link_task(std::string host, std::uint16_t port,
                                          std::shared_ptr<RelayTlsQueue> queue, RelayPost post) {
  auto down = [&](std::string text) {
    queue->close();
    post(RelayInput(RelayTlsEvent{RelayTlsEvent::Down{std::move(text)}}));
  };
  install_crypto_provider();
  auto config = tls_client_config();
  if (!config) {
    down(config.error());
    co_return;
  }
  std::string failure = kRelayTlsNoAnswer;
  std::optional<TlsStream> stream;
  for (const auto& name : official_host_lookup(host)) {
    auto limit = AttemptLimit::start(kConnectLimit);
    auto r = co_await connect_relay_tls(name, port, *config, limit);
    bool expired = limit->expired();
    limit->finish();
    // Tested before r, so an attempt that ran out of time counts as no answer whatever it
    // returned. If no name works, the text of the last one is reported.
    if (expired) {
      failure = kRelayTlsNoAnswer;
    } else if (!r) {
      failure = fmt::format("no se puede conectar con el relay por TLS: {}", r.error());
    } else {
      note_host_fallback(name);
      stream.emplace(std::move(*r));
      break;
    }
  }
  if (!stream) {
    down(failure);
    co_return;
  }
  // Posted before either half starts, so Up comes ahead of any Data.
  if (!post(RelayInput(RelayTlsEvent{RelayTlsEvent::Up{}}))) {
    queue->close();
    co_return;
  }
  auto link = std::make_shared<OpenLink>(std::move(*stream), queue, std::move(post));
  std::weak_ptr<OpenLink> weak = link;
  // The link owns the queue and the queue owns this waker, so a strong pointer would keep both
  // alive in a cycle. The waker runs on the caller's thread and therefore only posts the cancel to
  // the runtime. It is set before write_half starts; buffers put earlier are found by the first
  // take.
  queue->set_waker([weak] {
    post_link_work([weak] {
      if (auto l = weak.lock()) l->wake.cancel();
    });
  });
  asio::co_spawn(link_runtime(), write_half(link), asio::detached);
  co_await read_half(link);
}

}  // namespace

RelayTlsHandle spawn_relay_tls_link(const std::string& host, std::uint16_t port, RelayPost post) {
  auto queue = std::make_shared<RelayTlsQueue>();
  spawn_link_task(relay_tls_link_task(host, port, queue, std::move(post)));
  // The task holds the queue but no handle, otherwise the drop of the owner's last copy would go
  // unnoticed.
  return RelayTlsHandle(queue);
}

}  // namespace tarvix::core
