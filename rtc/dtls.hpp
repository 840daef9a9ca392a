// DTLS 1.2 over memory BIOs: no socket, the owner passes records in and takes records out.
// Each session makes its own self-signed certificate; the peer's certificate is accepted at
// handshake time only if its SHA-256 fingerprint equals the one its SDP announced.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "os/clock.hpp"

namespace tarvix::rtc {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A key pair with a self-signed certificate, made once per session.
class Certificate {
 public:
  static std::shared_ptr<Certificate> generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  // "sha-256 AB:CD:..." as SDP carries it (algorithm lower case, value upper case).
  const std::string& fingerprint() const { return fingerprint_; }
  void* x509() const { return x509_; }
  void* key() const { return key_; }

 private:
  Certificate() = default;
  void* x509_ = nullptr;
  void* key_ = nullptr;
  std::string fingerprint_;
};

// Keying material for SRTP, exported once the handshake is done (RFC 5764).
struct SrtpKeys {
  std::uint16_t profile = 0;  // SRTP protection profile id as negotiated
  Bytes local_key;            // key then salt, for what we send
  Bytes remote_key;           // key then salt, for what we receive
};

class DtlsTransport {
 public:
  enum class State { idle, handshaking, connected, failed, closed };

  DtlsTransport(std::shared_ptr<Certificate> certificate);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // The fingerprint the peer announced ("sha-256 AB:..."); must be set before start.
  void set_remote_fingerprint(std::string fingerprint) {
    remote_fingerprint_ = std::move(fingerprint);
  }
  // Begins the handshake as client or server.
  void start(bool client, Instant now);
  bool started() const { return state_ != State::idle; }

  // One received DTLS record set. Application data read is appended to `received`.
  void handle_record(ByteView record, Instant now);
  // Encrypts application data; false when the connection is not up.
  bool send(ByteView data);
  void handle_timeout(Instant now);
  std::optional<Instant> next_timeout() const { return deadline_; }
  // Records to put on the wire.
  std::optional<Bytes> poll_record();
  // Decrypted application data.
  std::optional<Bytes> poll_data();
  void close();

  State state() const { return state_; }
  const std::string& error() const { return error_; }
  std::optional<SrtpKeys> srtp_keys() const;

 private:
  void drive(Instant now);
  void pump_out();
  void arm_timer(Instant now);
  bool well_formed(ByteView datagram) const;

  std::shared_ptr<Certificate> certificate_;
  void* ctx_ = nullptr;
  void* ssl_ = nullptr;
  void* in_ = nullptr;
  void* out_ = nullptr;
  bool client_ = false;
  State state_ = State::idle;
  std::string remote_fingerprint_;
  std::string error_;
  std::deque<Bytes> records_;
  std::deque<Bytes> data_;
  std::optional<Instant> deadline_;
  std::chrono::milliseconds backoff_{0};

 public:
  // Used by the verification callback.
  bool check_peer(void* x509);
};

// Fingerprint text of a certificate: "sha-256 AB:CD:...".
std::string certificate_fingerprint(void* x509);

}  // namespace tarvix::rtc
