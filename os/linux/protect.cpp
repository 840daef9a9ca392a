/*
 * Encrypts bytes with AES-256-GCM under a key kept in a file, one for the machine and one for the
 * user, and decrypts them again. Both directions get the key from the same loader, which creates
 * it on first use, so the key file is the lasting state: without it, earlier blobs cannot be
 * opened. A blob is a header, the ciphertext and a tag. Decryption checks the header fields first,
 * to tell a wrong scope or key from damaged data, and gives out bytes only after the tag has
 * matched.
 */
#include "os/protect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "os/known_folders.hpp"
#include "os/random.hpp"

namespace tarvix::os {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'V', 'X', 'P'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kKeyId = 8, kNonce = 12, kTag = 16;
// 26 bytes: magic at 0, version at 4, scope at 5, key id at 6 and nonce at 14. With the tag a blob
// is 42 bytes longer than its contents, so 10 bytes become 52.
constexpr std::size_t kHeader = kMagic.size() + 2 + kKeyId + kNonce;

using Key = std::array<std::uint8_t, 32>;

std::string sys_error(int err) {
  return std::strerror(err);
}

std::expected<Key, std::string> read_key(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error(errno));
  Key k{};
  ssize_t n = ::read(fd, k.data(), k.size());
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(sys_error(err));
  if (static_cast<std::size_t>(n) != k.size())
    return std::unexpected(std::string("la clave de protección está estropeada"));
  return k;
}

// Makes the key if there is none. Two processes may race: the key is written to a private
// temporary file and linked into place, so exactly one wins and both read the winner's key.
std::expected<Key, std::string> load_or_make_key(ProtectScope scope) {
  // The temporary name differs only by process id, so two threads of one process would write the
  // same file without this lock.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  auto path = protect_key_path(scope);
  std::error_code ec;
  // If the check itself fails, the key is read anyway, so the caller gets the real error and no
  // new key is made.
  if (std::filesystem::exists(path, ec) || ec) return read_key(path);
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  Key k{};
  random_bytes(k);
  auto tmp = path;
  tmp += ".nueva-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(sys_error(errno));
  // The key is flushed to disk before it gets its final name, so other processes do not find a
  // half-written one there.
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, k.data(), k.size()) == static_cast<ssize_t>(k.size()) && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected(sys_error(err));
  }
  // link fails if the name is taken, where rename would replace a key that another process may
  // already have used.
  int linked = ::link(tmp.c_str(), path.c_str());
  err = errno;
  ::unlink(tmp.c_str());
  // EEXIST means another process was first; its key is read below.
  if (linked != 0 && err != EEXIST) return std::unexpected(sys_error(err));
  return read_key(path);
}

// The first 8 bytes of the key's SHA-256 tell which key made a blob without storing the key in it.
std::array<std::uint8_t, kKeyId> key_id(const Key& k) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> d{};
  SHA256(k.data(), k.size(), d.data());
  std::array<std::uint8_t, kKeyId> id{};
  std::memcpy(id.data(), d.data(), id.size());
  return id;
}

// Creation may fail and leave p null, so users test it before the first call; freeing null does
// nothing.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

std::string invalid() {
  return "los datos protegidos no son válidos";
}

}  // namespace

std::filesystem::path protect_key_path(ProtectScope scope) {
  if (scope == ProtectScope::Machine)
    return program_data() / "Tarvix" / "proteccion" / "maquina.key";
  return local_app_data() / "Tarvix" / "proteccion" / "usuario.key";
}

std::expected<std::vector<std::uint8_t>, std::string> protect(std::string_view bytes,
                                                              ProtectScope scope) {
  auto key = load_or_make_key(scope);
  if (!key) return std::unexpected(key.error());
  // GCM adds no padding: the ciphertext is as long as the input, and empty input gives just header
  // and tag.
  std::vector<std::uint8_t> out(kHeader + bytes.size() + kTag);
  std::size_t at = 0;
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  at += kMagic.size();
  out[at++] = kVersion;
  out[at++] = scope == ProtectScope::Machine ? 1 : 0;
  auto id = key_id(*key);
  std::memcpy(out.data() + at, id.data(), id.size());
  at += id.size();
  std::uint8_t* nonce = out.data() + at;
  // GCM must not repeat a nonce under one key, so each call draws a new one. The same bytes
  // protected twice give different blobs.
  random_bytes({nonce, kNonce});
  at += kNonce;
  CipherCtx c;
  int len = 0;
  // The header is authenticated too, so a blob cannot be moved to the other scope.
  bool ok = c.p && EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
            EVP_EncryptUpdate(c.p, nullptr, &len, out.data(), static_cast<int>(kHeader)) == 1 &&
            EVP_EncryptUpdate(c.p, out.data() + at, &len,
                              reinterpret_cast<const unsigned char*>(bytes.data()),
                              static_cast<int>(bytes.size())) == 1 &&
            EVP_EncryptFinal_ex(c.p, out.data() + at + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTag,
                                out.data() + kHeader + bytes.size()) == 1;
  if (!ok) return std::unexpected(std::string("no se pueden proteger los datos"));
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> unprotect(std::string_view blob,
                                                                ProtectScope scope) {
  auto b = reinterpret_cast<const std::uint8_t*>(blob.data());
  // The size is tested first, which makes the fixed offsets below readable and keeps n from
  // wrapping; the shortest valid blob, 42 bytes, gives n = 0.
  if (blob.size() < kHeader + kTag || std::memcmp(b, kMagic.data(), kMagic.size()) != 0 ||
      b[4] != kVersion)
    return std::unexpected(invalid());
  if (b[5] != (scope == ProtectScope::Machine ? 1 : 0))
    return std::unexpected(std::string("los datos están protegidos para otro ámbito"));
  // If the key file is gone, a new key is made here, and the id comparison below then rejects the
  // blob.
  auto key = load_or_make_key(scope);
  if (!key) return std::unexpected(key.error());
  auto id = key_id(*key);
  if (std::memcmp(b + 6, id.data(), kKeyId) != 0)
    return std::unexpected(std::string("los datos están protegidos para otra cuenta"));
  const std::uint8_t* nonce = b + 6 + kKeyId;
  std::size_t n = blob.size() - kHeader - kTag;
  std::vector<std::uint8_t> out(n);
  std::array<std::uint8_t, kTag> tag{};
  std::memcpy(tag.data(), b + kHeader + n, kTag);
  CipherCtx c;
  int len = 0;
  // The calls must keep this order: the header goes in as authenticated data before the
  // ciphertext, just as in protect, and the tag is set before the final call, which compares it.
  // Until that succeeds the contents of out are unverified and must not be returned.
  bool ok = c.p && EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.p, nullptr, &len, b, static_cast<int>(kHeader)) == 1 &&
            EVP_DecryptUpdate(c.p, out.data(), &len, b + kHeader, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.p, out.data() + len, &len) == 1;
  if (!ok) return std::unexpected(invalid());
  return out;
}

}  // namespace tarvix::os
