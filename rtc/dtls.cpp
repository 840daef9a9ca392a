/*
 * Runs one DTLS session without touching a socket. Incoming datagrams are screened, written to a
 * memory BIO and driven through OpenSSL; what OpenSSL writes lands in a queue of outgoing
 * datagrams, and decrypted data in a second queue, both emptied by polling. After each step the
 * retransmission deadline is computed again, and the owner must call back when it passes. The
 * peer's fingerprint has to be set before the start, because the verification callback compares
 * the certificate against it during the handshake. SRTP keys can be exported only while connected.
 */
#include "rtc/dtls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "os/random.hpp"

namespace tarvix::rtc {
namespace {

constexpr int kMtu = 1200;
// A DTLS record's header (RFC 6347 §4.1): content types 20 to 23, versions 0xFExx.
constexpr std::size_t kRecordHeader = 13;
constexpr std::uint8_t kFirstContentType = 20, kLastContentType = 23, kDtlsVersionMajor = 0xFE;
// Listed in order of preference, the GCM profile first.
constexpr const char* kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";

std::string openssl_error_text() {
  // Takes the oldest queued error and drops the rest, so that a later SSL_get_error does not pick
  // up stale entries.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "error de DTLS";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Every write of the DTLS layer is one datagram: kept apart, never concatenated.
struct OutBio {
  static BIO_METHOD* method() {
    // Built once, on first use, and shared by all transports for the life of the process;
    // initialisation of a local static is thread-safe.
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvix-dtls-out");
      BIO_meth_set_write(bm, [](BIO* b, const char* data, int len) -> int {
        // The queue is the records_ member of the transport, attached in start. The BIO only
        // borrows it.
        auto* q = static_cast<std::deque<Bytes>*>(BIO_get_data(b));
        q->emplace_back(reinterpret_cast<const std::uint8_t*>(data),
                        reinterpret_cast<const std::uint8_t*>(data) + len);
        return len;
      });
      BIO_meth_set_ctrl(bm, [](BIO*, int cmd, long, void*) -> long {
        switch (cmd) {
          case BIO_CTRL_FLUSH:
            // A flush has to report success, or OpenSSL would take the end of a flight for a
            // failed write. There is nothing to do, as each write is already queued.
            return 1;
          case BIO_CTRL_DGRAM_QUERY_MTU:
            return kMtu;
          case BIO_CTRL_WPENDING:
          case BIO_CTRL_PENDING:
            return 0;
          default:
            return 0;
        }
      });
      BIO_meth_set_create(bm, [](BIO* b) -> int {
        // OpenSSL refuses to write to a BIO that is not marked as initialised.
        BIO_set_init(b, 1);
        return 1;
      });
      BIO_meth_set_destroy(bm, [](BIO*) -> int { return 1; });
      return bm;
    }();
    return m;
  }
};

unsigned int timer_cb(SSL*, unsigned int previous_us) {
  // Waits run 400 ms, 800 ms, 1.6 s, 3.2 s, 6.4 s and then stay at 8 s.
  if (previous_us == 0) return 400000;
  return std::min(previous_us * 2, 8000000u);
}

int verify_cb(int, X509_STORE_CTX* store) {
  // Self-signed by design: trust rests on the fingerprint from the signed SDP alone.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<DtlsTransport*>(SSL_get_app_data(ssl));
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  return self && cert && self->check_peer(cert) ? 1 : 0;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string certificate_fingerprint(void* x509) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // SHA-256 gives 32 bytes, hence 95 characters of hex and colons after the algorithm name.
  X509_digest(static_cast<X509*>(x509), EVP_sha256(), md, &n);
  std::string out = "sha-256 ";
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{}{:02X}", i ? ":" : "", md[i]);
  return out;
}

std::shared_ptr<Certificate> Certificate::generate() {
  auto c = std::shared_ptr<Certificate>(new Certificate());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (!key || !x) std::abort();  // out of memory: nothing sensible to do
  // The field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  // The shift clears the top bit, leaving a serial number of at most 63 bits.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), os::random_u64() >> 1);
  // Starting a day in the past keeps the certificate valid for a peer whose clock runs behind; it
  // ends 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tarvix"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  // Signing comes after every field is set, since the signature covers them, and before the
  // fingerprint, since the digest covers the signature too.
  X509_sign(x, key, EVP_sha256());
  c->x509_ = x;
  c->key_ = key;
  c->fingerprint_ = certificate_fingerprint(x);
  return c;
}

Certificate::~Certificate() {
  X509_free(static_cast<X509*>(x509_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

DtlsTransport::DtlsTransport(std::shared_ptr<Certificate> certificate)
    : certificate_(std::move(certificate)) {}

DtlsTransport::~DtlsTransport() {
  // This runs before the members are destroyed, so the queue that the output BIO points to still
  // exists.
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));  // frees both BIOs
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

bool DtlsTransport::check_peer(void* x509) {
  // Compared as normalised text: algorithm in lower case, hex in upper case.
  auto got = certificate_fingerprint(x509);
  auto want = remote_fingerprint_;
  auto sp = want.find(' ');
  // Text without a space, including an empty fingerprint that was never set, matches no
  // certificate.
  if (sp == std::string::npos) return false;
  // "SHA-256 ab:cd" becomes "sha-256 AB:CD". Any other algorithm name fails, because the computed
  // side is SHA-256.
  std::string norm = lower(want.substr(0, sp)) + " ";
  for (char ch : want.substr(sp + 1))
    norm += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (got == norm) return true;
  // Set here so that drive reports this reason and not OpenSSL's generic one.
  error_ = "la huella del certificado DTLS no es la anunciada";
  return false;
}

void DtlsTransport::start(bool client, Instant now) {
  // A transport starts once; after a failure or a close of a started session a new object is
  // needed.
  if (state_ != State::idle) return;
  client_ = client;
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx, static_cast<X509*>(certificate_->x509()));
  SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(certificate_->key()));
  // On the server side the second flag matters: without it a client that sends no certificate
  // would finish the handshake with verify_cb never run.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_cb);
  SSL_CTX_set_tlsext_use_srtp(ctx, kSrtpProfiles);
  SSL_CTX_set_cipher_list(ctx,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305");
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL* ssl = SSL_new(ctx);
  ssl_ = ssl;
  // The callback finds its transport through this pointer, so it must be set before the handshake
  // begins.
  SSL_set_app_data(ssl, this);
  BIO* in = BIO_new(BIO_s_mem());
  // An empty input BIO then means "try again later"; a return of 0 would look like the end of the
  // connection.
  BIO_set_mem_eof_return(in, -1);
  BIO* out = BIO_new(OutBio::method());
  BIO_set_data(out, &records_);
  in_ = in;
  out_ = out;
  // The SSL object now owns both BIOs; in_ and out_ are borrowed pointers and must not be freed
  // apart.
  SSL_set_bio(ssl, in, out);
  // With MTU queries off, the size set below is what splits handshake flights into datagrams.
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl, kMtu);
  DTLS_set_link_mtu(ssl, kMtu);
  DTLS_set_timer_cb(ssl, timer_cb);
  if (client)
    SSL_set_connect_state(ssl);
  else
    SSL_set_accept_state(ssl);
  state_ = State::handshaking;
  // A client queues its first flight here; a server finds no input and waits.
  drive(now);
}

// Moves the session as far as the buffered input allows. A handshake that completes here goes
// straight on to reading, since data may have come in the same datagram.
void DtlsTransport::drive(Instant now) {
  SSL* ssl = static_cast<SSL*>(ssl_);
  if (state_ == State::handshaking) {
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
      state_ = State::connected;
    } else {
      int e = SSL_get_error(ssl, r);
      // Wanting more input is the normal pause between flights; any other result ends the session.
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        state_ = State::failed;
        if (error_.empty()) error_ = "fallo en el saludo DTLS: " + openssl_error_text();
      }
    }
  }
  if (state_ == State::connected) {
    // As large as the plaintext of the biggest record, so one read takes a whole record and each
    // entry in data_ keeps its boundary.
    std::uint8_t buf[16384];
    for (;;) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        data_.emplace_back(buf, buf + n);
        continue;
      }
      int e = SSL_get_error(ssl, n);
      // The peer sent close_notify.
      if (e == SSL_ERROR_ZERO_RETURN)
        state_ = State::closed;
      else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
        ERR_clear_error();  // bad record: dropped
      break;
    }
  }
  arm_timer(now);
}

void DtlsTransport::arm_timer(Instant now) {
  deadline_.reset();
  // The deadline serves handshake retransmission alone and disappears once the state moves on.
  if (state_ != State::handshaking || !ssl_) return;
  timeval tv{};
  if (DTLSv1_get_timeout(static_cast<SSL*>(ssl_), &tv) == 1)
    deadline_ = now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

bool DtlsTransport::well_formed(ByteView d) const {
  // OpenSSL drops a record whose authentication fails, but one too short to hold a tag takes
  // the whole connection down: such datagrams never reach it.
  std::size_t min_sealed = 16;
  if (ssl_) {
    const SSL_CIPHER* c = SSL_get_current_cipher(static_cast<SSL*>(ssl_));
    if (c && std::string_view(SSL_CIPHER_get_name(c)).find("GCM") != std::string_view::npos)
      min_sealed = 24;
  }
  std::size_t at = 0;
  while (at < d.size()) {
    if (d.size() - at < kRecordHeader) return false;
    std::uint8_t type = d[at];
    if (type < kFirstContentType || type > kLastContentType || d[at + 1] != kDtlsVersionMajor)
      return false;
    // Bytes 3 and 4 hold the epoch, 5 to 10 the sequence number and 11 and 12 the length. Epoch 0
    // is plaintext and has no minimum.
    std::size_t epoch = (d[at + 3] << 8) | d[at + 4];
    std::size_t len = (d[at + 11] << 8) | d[at + 12];
    // The header check above ensures that this subtraction cannot wrap.
    if (len > d.size() - at - kRecordHeader) return false;
    // One short record rejects the whole datagram: under GCM, a good record followed by one of
    // epoch 1 and length 10 drops both.
    if (epoch != 0 && len < min_sealed) return false;
    at += kRecordHeader + len;
  }
  return !d.empty();
}

void DtlsTransport::handle_record(ByteView record, Instant now) {
  if (state_ != State::handshaking && state_ != State::connected) return;
  if (!well_formed(record)) return;
  BIO_write(static_cast<BIO*>(in_), record.data(), static_cast<int>(record.size()));
  drive(now);
  // Whatever the record layer did not take (a malformed datagram) is not kept for later.
  BIO_reset(static_cast<BIO*>(in_));
}

bool DtlsTransport::send(ByteView data) {
  if (state_ != State::connected) return false;
  int n = SSL_write(static_cast<SSL*>(ssl_), data.data(), static_cast<int>(data.size()));
  if (n <= 0) {
    // Clears the queue so that this failure is not blamed on the next OpenSSL call.
    ERR_clear_error();
    return false;
  }
  return true;
}

void DtlsTransport::handle_timeout(Instant now) {
  if (!deadline_ || now < *deadline_) return;
  // Queues the last flight again and lengthens the timer; drive then reads the new deadline.
  if (state_ == State::handshaking) DTLSv1_handle_timeout(static_cast<SSL*>(ssl_));
  drive(now);
}

std::optional<Bytes> DtlsTransport::poll_record() {
  if (records_.empty()) return std::nullopt;
  Bytes b = std::move(records_.front());
  records_.pop_front();
  return b;
}

std::optional<Bytes> DtlsTransport::poll_data() {
  if (data_.empty()) return std::nullopt;
  Bytes b = std::move(data_.front());
  data_.pop_front();
  return b;
}

void DtlsTransport::close() {
  // This queues a close_notify, so records should still be polled after closing.
  if (state_ == State::connected) SSL_shutdown(static_cast<SSL*>(ssl_));
  // An idle transport stays idle and can still be started.
  if (state_ != State::idle) state_ = State::closed;
  deadline_.reset();
}

std::optional<SrtpKeys> DtlsTransport::srtp_keys() const {
  if (state_ != State::connected) return std::nullopt;
  SSL* ssl = static_cast<SSL*>(ssl_);
  SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl);
  if (!p) return std::nullopt;
  // GCM exports 2 * (16 + 12) = 56 bytes, the other profile 2 * (16 + 14) = 60.
  std::size_t key_len = 16, salt_len = p->id == SRTP_AEAD_AES_128_GCM ? 12 : 14;
  Bytes m(2 * (key_len + salt_len));
  static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
  // The label's length leaves out the terminating zero, and no context is used; both ends must
  // agree on this to derive equal keys.
  if (SSL_export_keying_material(ssl, m.data(), m.size(), kLabel, sizeof kLabel - 1, nullptr, 0,
                                 0) != 1)
    return std::nullopt;
  // Layout: client key, server key, client salt, server salt.
  auto part = [&](std::size_t key_at, std::size_t salt_at) {
    Bytes k(m.begin() + key_at, m.begin() + key_at + key_len);
    k.insert(k.end(), m.begin() + salt_at, m.begin() + salt_at + salt_len);
    return k;
  };
  // For GCM the client takes bytes 0 to 15 and 32 to 43, the server 16 to 31 and 44 to 55.
  Bytes client = part(0, 2 * key_len), server = part(key_len, 2 * key_len + salt_len);
  SrtpKeys keys;
  keys.profile = static_cast<std::uint16_t>(p->id);
  // Each end encrypts with the keys of its own role, so one side's local key is the other's remote
  // key.
  keys.local_key = client_ ? client : server;
  keys.remote_key = client_ ? server : client;
  return keys;
}

}  // namespace tarvix::rtc
