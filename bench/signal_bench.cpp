// Signalling hot paths: reading what the server sends, writing a signed answer with a large
// SDP in "peer", and checking a ticket (one Ed25519 verification).
#include <benchmark/benchmark.h>

#include "proto/base64.hpp"
#include "proto/signal.hpp"
#include "proto/signed.hpp"

namespace {

using namespace tarvix::proto;

std::string big_sdp() {
  std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  while (sdp.size() < 6000) sdp += "a=candidate:1 1 udp 2122260223 192.0.2.1 54321 typ host\r\n";
  return sdp;
}

void BM_ReadServerToDevicePeer(benchmark::State& state) {
  // The message is serialized once, before the loop, so only the parsing of the finished text is
  // timed.
  std::string text = serialize_server_to_device(
      server_to_device::Peer{7, peer_msg_to_value(peer::Offer{big_sdp()})});
  for (auto _ : state) {
    auto msg = deserialize_server_to_device(text);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadServerToDevicePeer);

void BM_WriteSignedAnswer(benchmark::State& state) {
  DeviceKey key(Ed25519Seed{7});
  std::string sdp = big_sdp();
  for (auto _ : state) {
    // Signing stays inside the loop because each iteration stands for one whole answer: signature,
    // peer message and final text.
    std::string sig = sign_answer(key, "sid", "sha-256 AB:CD", "sha-256 EF:01");
    std::string text = serialize_device_to_server(
        device_to_server::Peer{7, peer_msg_to_value(peer::Answer{sdp, sig})});
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteSignedAnswer);

void BM_VerifyTicket(benchmark::State& state) {
  DeviceKey key(Ed25519Seed{9});
  std::string payload =
      R"({"v":1,"typ":"connect","kid":1,"sid":"s","dev":123456789,"uid":1,"uname":"A",)"
      R"("oid":2,"oname":"O","fp":"sha-256 AB","iat":900,"exp":1000})";
  // The signature covers the raw JSON, not its base64url form, so the payload is signed first and
  // encoded afterwards.
  auto sig = key.sign(bytes_of(payload));
  std::string text = base64url_encode(payload) + "." +
                     base64url_encode(std::vector<std::uint8_t>(sig.begin(), sig.end()));
  std::vector<TrustedKey> keys = {{1, key.public_key()}};
  for (auto _ : state) {
    // The arguments fit the payload: key number 1 is in the list, the device number is the same,
    // and the time 950 lies between "iat" 900 and "exp" 1000.
    auto t = verify_ticket(text, keys, 123456789, 950);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_VerifyTicket);

}  // namespace
