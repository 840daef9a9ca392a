// The relay link over TLS against a small TLS server of the test's own on loopback.
#include "core/relay_tls.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "os/random.hpp"
#include "tests/support/net_coturn.hpp"

namespace tarvix::core {
namespace {

using namespace std::chrono_literals;

// Accepts one connection on 127.0.0.1 and runs `script` on it after the handshake (or on the
// bare TCP socket when `handshake` is false).
class TlsServer {
 public:
  using Script = std::function<void(SSL*, int fd)>;
  // The socket is already listening when the constructor returns, so a client may connect at once;
  // accept, handshake and script then run on the server's own thread.
  explicit TlsServer(Script script, bool handshake = true) {
    // The server's writes to a connection the client dropped must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one, and getsockname reads it back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    const auto& cert = testing::trusted_test_certificate();
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, cert.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, cert.key.c_str(), SSL_FILETYPE_PEM);
    // The script is copied, but what it captured by reference is not. Such variables must be
    // declared before the server, so that they outlive the join in its destructor.
    thread_ = std::thread([this, script, handshake] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = nullptr;
      if (handshake) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ::close(fd);
          return;
        }
      }
      // Without a handshake ssl is null, and the script may use only fd. The connection closes as
      // soon as the script returns.
      script(ssl, fd);
      if (ssl) SSL_free(ssl);
      ::close(fd);
    });
  }
  // The shutdown wakes a thread still blocked in accept, which would otherwise hang the join when
  // no client came. The context is freed after the join because the thread uses it.
  ~TlsServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
};

// One SSL_read may return less than was asked for, so it loops. If the connection ends or fails
// early, the result is shorter than n.
proto::Bytes read_exactly(SSL* ssl, std::size_t n) {
  proto::Bytes b(n);
  std::size_t got = 0;
  while (got < n) {
    int r = SSL_read(ssl, b.data() + got, static_cast<int>(n - got));
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  b.resize(got);
  return b;
}

// The tag fills the attribute, which tells messages apart while keeping them the same size. The
// length is set last because it has to cover the attribute.
proto::Bytes stun_message(std::uint8_t tag) {
  auto m = proto::stun_header(0x0101, os::random_array<proto::StunTransactionId>());
  proto::push_attribute(m, proto::stun_attr::kSoftware, proto::Bytes{tag, tag, tag});
  proto::set_stun_length(m);
  return m;
}

// Stands in for the code that owns a link: the link posts its events into the channel through
// post(), and the test takes them out in order with next().
struct Owner {
  std::pair<Sender<RelayInput>, Receiver<RelayInput>> ch = make_channel<RelayInput>();
  RelayPost post() {
    return relay_post(ch.first, [](RelayInput&& in) { return std::move(in); });
  }
  std::optional<RelayTlsEvent> next(std::chrono::steady_clock::duration wait = 5s) {
    auto in = ch.second.recv_until(std::chrono::steady_clock::now() + wait);
    // An empty result is how the tests show that no event came within the wait.
    if (!in) return std::nullopt;
    return std::get<RelayTlsEvent>(*in);
  }
};

class RelayTlsLink : public ::testing::Test {
 protected:
  void SetUp() override { testing::trusted_test_certificate(); }
};

TEST(RelayFrameLength, Rule) {
  // Three bytes do not yet hold the whole length field, so there is no answer.
  EXPECT_FALSE(relay_frame_length(proto::Bytes{0, 1, 0}));
  // A STUN length leaves out the 20-byte header: 0 + 20.
  EXPECT_EQ(relay_frame_length(proto::Bytes{0x00, 0x01, 0x00, 0x00}), 20u);
  // Channel data has a 4-byte header and is padded on a stream: 4 + 5 = 9, rounded up to 12.
  EXPECT_EQ(relay_frame_length(proto::Bytes{0x40, 0x00, 0x00, 0x05}), 12u);
  EXPECT_EQ(relay_frame_length(proto::Bytes{0x80, 0x00, 0x00, 0x04}), 24u);
  // 65535 + 20 goes past 16 bits, so the sum must not be kept in a 16-bit type.
  EXPECT_EQ(relay_frame_length(proto::Bytes{0x00, 0x01, 0xFF, 0xFF}), 65555u);
}

TEST_F(RelayTlsLink, CutsTheStreamIntoWholeMessages) {
  auto first = stun_message(1), third = stun_message(3);
  // An attribute has the same layout as channel data: two-byte number, two-byte length, value,
  // padding. Here 4 + 5 bytes are padded to 12.
  auto channel_data = proto::make_attribute(0x4000, proto::Bytes{1, 2, 3, 4, 5}, true);
  proto::Bytes burst = first;
  burst.insert(burst.end(), channel_data.begin(), channel_data.end());
  TlsServer server([&](SSL* ssl, int) {
    // Two messages in one write: the link has to split them.
    SSL_write(ssl, burst.data(), static_cast<int>(burst.size()));
    std::this_thread::sleep_for(50ms);
    // Seven bytes include the length field but not the full header, so the link must hold them
    // until the rest arrives.
    SSL_write(ssl, third.data(), 7);
    std::this_thread::sleep_for(50ms);
    SSL_write(ssl, third.data() + 7, static_cast<int>(third.size() - 7));
    std::this_thread::sleep_for(50ms);
    SSL_shutdown(ssl);
  });
  Owner owner;
  auto handle = spawn_relay_tls_link("127.0.0.1", server.port(), owner.post());
  EXPECT_EQ(owner.next(), (RelayTlsEvent{RelayTlsEvent::Up{}}));
  EXPECT_EQ(owner.next(), (RelayTlsEvent{RelayTlsEvent::Data{first}}));
  EXPECT_EQ(owner.next(), (RelayTlsEvent{RelayTlsEvent::Data{channel_data}}));  // with padding
  EXPECT_EQ(owner.next(), (RelayTlsEvent{RelayTlsEvent::Data{third}}));
  EXPECT_EQ(owner.next(), (RelayTlsEvent{RelayTlsEvent::Down{"el relay ha cerrado la conexión"}}));
  EXPECT_FALSE(owner.next(200ms));
}

TEST_F(RelayTlsLink, WritesWhatWasPutWhileConnectingAndEndsQuietlyWhenDropped) {
  auto a = stun_message(1), b = stun_message(2), c = stun_message(3);
  // Both promises come before the server, whose thread sets them, so they outlive it.
  std::promise<std::vector<proto::Bytes>> got;
  std::promise<int> after;
  TlsServer server([&](SSL* ssl, int) {
    std::vector<proto::Bytes> v;
    // All three messages have equal size, so a.size() serves for each.
    for (int i = 0; i < 3; ++i) v.push_back(read_exactly(ssl, a.size()));
    got.set_value(v);
    char x;
    after.set_value(SSL_read(ssl, &x, 1));  // the end of the connection
  });
  Owner owner;
  // Held in an optional so that the test can drop the handle midway.
  auto handle = std::make_optional(spawn_relay_tls_link("127.0.0.1", server.port(), owner.post()));
  // These are put without waiting for Up, so the link has to keep them and send them in order,
  // ahead of c.
  handle->put(a);
  handle->put(b);
  EXPECT_EQ(owner.next(), (RelayTlsEvent{RelayTlsEvent::Up{}}));
  handle->put(c);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<proto::Bytes>{a, b, c}));
  handle.reset();
  auto end = after.get_future();
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
  // Zero is an orderly close and a negative value an abrupt one; either shows that the link let
  // go.
  EXPECT_LE(end.get(), 0);
  EXPECT_FALSE(owner.next(300ms));  // no Down
}

TEST_F(RelayTlsLink, ConnectionFailures) {
  Owner owner;
  // Nothing listens there.
  auto closed_port = static_cast<std::uint16_t>(testing::free_tcp_port());
  auto h1 = spawn_relay_tls_link("127.0.0.1", closed_port, owner.post());
  auto down = owner.next();
  ASSERT_TRUE(down);
  auto* d = std::get_if<RelayTlsEvent::Down>(&down->kind);
  ASSERT_TRUE(d);
  // The rest of the text is the system's own error, so only the prefix is compared.
  EXPECT_TRUE(d->text.starts_with("no se puede conectar con el relay por TLS: ")) << d->text;
  // Not a server name.
  auto h2 = spawn_relay_tls_link("no es un nombre", 443, owner.post());
  EXPECT_EQ(owner.next(), (RelayTlsEvent{RelayTlsEvent::Down{
                              "no se puede conectar con el relay por TLS: invalid dns name"}}));
  // A buffer put on an ended link is dropped without a trace.
  h2.put(proto::Bytes{1});
  EXPECT_FALSE(owner.next(100ms));
}

TEST_F(RelayTlsLink, SilentServerCostsTheTimeLimit) {
  std::promise<void> release;
  // The script waits on this to keep the connection open and silent; returning would close it and
  // end the link for another reason. The 20 s bound lets the thread finish even if the test stops
  // early.
  auto released = release.get_future().share();
  // From now on the runtime's timers notice jumps of its clock.
  advance_link_clock_for_tests(std::chrono::seconds(0));
  TlsServer server([released](SSL*, int) { released.wait_for(20s); }, /*handshake=*/false);
  Owner owner;
  auto h = spawn_relay_tls_link("127.0.0.1", server.port(), owner.post());
  // The link must still be waiting here, which shows that the later Down comes from the clock
  // jump.
  EXPECT_FALSE(owner.next(300ms));
  advance_link_clock_for_tests(std::chrono::seconds(9));
  EXPECT_EQ(owner.next(), (RelayTlsEvent{RelayTlsEvent::Down{"el relay no responde por TLS"}}));
  // Frees the server thread, so its destructor need not sit out the rest of the 20 s.
  release.set_value();
}

}  // namespace
}  // namespace tarvix::core
