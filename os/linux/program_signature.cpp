// Code signing stands in for the platform's signed executables. The signature block at the end
// of the file (integers little-endian):
//   1 version (1) | 32 public key | 64 Ed25519 signature | 2 name length n | n name |
//   4 length of the whole block | 8 "TVXFIRMA"
// The signed message is the text "Tarvix: firma de programa 1\n", the SHA-256 of every byte
// before the block, the name length and the name. The loader ignores bytes after the program's
// last section, so a signed program runs as it is.
#include "os/program_signature.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "os/process.hpp"

namespace tarvix::os {
namespace {

constexpr std::string_view kMagic = "TVXFIRMA";
// Put in front of what is signed, so a signature the same key made over other data does not pass
// as a program signature.
constexpr std::string_view kDomain = "Tarvix: firma de programa 1\n";
constexpr std::uint8_t kVersion = 1;
// The size of a block with an empty name, 111 bytes; a name of 5 bytes makes 116.
constexpr std::size_t kFixed = 1 + 32 + 64 + 2 + 4 + 8;
// Keeps the length within its two-byte field and bounds what verification loads for a block to
// 4207 bytes.
constexpr std::size_t kMaxName = 4096;

// Closes the descriptor on each return path; -1 or a failed open is left alone.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

// Puts the code in the low half of 0x80070000: ENOENT gives 0x80070002, a permission error
// 0x80070005 and anything else 0x8007001F.
std::uint32_t read_failure(int err) {
  std::uint32_t code = err == ENOENT ? 2 : err == EACCES || err == EPERM ? 5 : 31;
  return 0x80070000u | code;
}

// True only when all size bytes were read; reaching the end of the file early is a failure, and an
// interrupted call is repeated.
bool read_at(int fd, std::uint8_t* out, std::size_t size, off_t at) {
  while (size > 0) {
    ssize_t n = ::pread(fd, out, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n, size -= static_cast<std::size_t>(n), at += n;
  }
  return true;
}

std::uint32_t le32(const std::uint8_t* p) {
  // The bytes are promoted to int, so the top one is made unsigned before its shift; otherwise a
  // value of 128 or more would land in the sign bit. Bytes 116, 0, 0, 0 give 116.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The length of the signature block at the end of the file: 0 without one, none when the
// trailer is there but the block cannot be one.
std::optional<std::size_t> block_length(int fd, std::uint64_t size) {
  // The last 12 bytes hold the block length and the magic, so a shorter file cannot carry a block.
  if (size < 12) return 0;
  std::uint8_t tail[12];
  if (!read_at(fd, tail, sizeof tail, static_cast<off_t>(size - 12))) return std::nullopt;
  if (std::memcmp(tail + 4, kMagic.data(), kMagic.size()) != 0) return 0;
  std::size_t length = le32(tail);
  // The last test lets callers compute size - length without wrapping below zero.
  if (length < kFixed || length > kFixed + kMaxName || length > size) return std::nullopt;
  return length;
}

// SHA-256 of the first `length` bytes.
std::optional<std::array<std::uint8_t, 32>> digest(int fd, std::uint64_t length) {
  Ctx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<std::uint8_t> buffer(65536);
  std::uint64_t at = 0;
  while (at < length) {
    // The last piece is cut to what remains, so the signature block stays out of the hash: 70000
    // bytes are read as 65536 and then 4464.
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - at));
    if (!read_at(fd, buffer.data(), want, static_cast<off_t>(at))) return std::nullopt;
    EVP_DigestUpdate(ctx.get(), buffer.data(), want);
    at += want;
  }
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1) return std::nullopt;
  return out;
}

// Signing and verifying both build their message here, so the two agree byte for byte. A change to
// the layout makes existing signatures fail. The name must fit in 16 bits, as its length is stored
// in two bytes, low one first.
std::vector<std::uint8_t> message(const std::array<std::uint8_t, 32>& hash, std::string_view name) {
  std::vector<std::uint8_t> m;
  m.reserve(kDomain.size() + hash.size() + 2 + name.size());
  for (char c : kDomain) m.push_back(static_cast<std::uint8_t>(c));
  m.insert(m.end(), hash.begin(), hash.end());
  m.push_back(static_cast<std::uint8_t>(name.size()));
  m.push_back(static_cast<std::uint8_t>(name.size() >> 8));
  m.insert(m.end(), name.begin(), name.end());
  return m;
}

std::expected<Key, std::string> load_private_key(const std::filesystem::path& key_file) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(key_file.c_str(), "re"), &std::fclose);
  if (!f)
    return std::unexpected(fmt::format("no se puede leer la clave {}: {}", key_file.string(),
                                       system_error_text(errno)));
  Key key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
  // The PEM reader accepts other kinds of key too, so the type is checked here, before the 32-byte
  // key and 64-byte signature fields are filled from it.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    return std::unexpected(
        fmt::format("la clave {} no es una clave Ed25519 en PEM", key_file.string()));
  return key;
}

PublisherKey public_of(EVP_PKEY* key) {
  PublisherKey out{};
  // On entry n tells the library how much room there is; on return it holds the size written.
  std::size_t n = out.size();
  EVP_PKEY_get_raw_public_key(key, out.data(), &n);
  return out;
}

}  // namespace

// The key in the result comes from the block itself. Success therefore says that the program and
// name are as the holder of that key signed them; whether that key is acceptable is for the caller
// to decide.
std::expected<ProgramSigner, std::uint32_t> verify_program_signature(
    const std::filesystem::path& file) {
  Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(read_failure(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(read_failure(errno));
  // A directory can be opened for reading as well, but its size and contents mean nothing here, so
  // it is reported as unsigned.
  if (!S_ISREG(st.st_mode)) return std::unexpected(kTrustNoSignature);
  auto size = static_cast<std::uint64_t>(st.st_size);
  auto length = block_length(f.fd, size);
  // No value means a trailer that is damaged or could not be read, which is kept apart from 0, a
  // file that was never signed.
  if (!length) return std::unexpected(kTrustBadDigest);
  if (*length == 0) return std::unexpected(kTrustNoSignature);

  std::vector<std::uint8_t> block(*length);
  if (!read_at(f.fd, block.data(), block.size(), static_cast<off_t>(size - *length)))
    return std::unexpected(read_failure(EIO));
  // Offsets in the block: version 0, key 1 to 32, signature 33 to 96, name length 97 and 98, name
  // from 99.
  std::size_t name_length = block[97] | (block[98] << 8);
  // The name length must agree with the trailer: a block of 116 bytes needs a name of exactly 5.
  // Without this check the name copied below could run past the end of the buffer.
  if (block[0] != kVersion || kFixed + name_length != *length)
    return std::unexpected(kTrustBadDigest);
  ProgramSigner signer;
  std::memcpy(signer.key.data(), block.data() + 1, 32);
  signer.name.assign(reinterpret_cast<const char*>(block.data() + 99), name_length);

  auto hash = digest(f.fd, size - *length);
  if (!hash) return std::unexpected(read_failure(EIO));
  auto signed_message = message(*hash, signer.name);
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, signer.key.data(), 32));
  Ctx ctx(EVP_MD_CTX_new());
  // Ed25519 takes the whole message in one call and no separate digest, hence the null digest
  // argument. The SHA-256 is simply part of the message.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), block.data() + 33, 64, signed_message.data(),
                       signed_message.size()) != 1)
    return std::unexpected(kTrustBadDigest);
  return signer;
}

// Hashes the program, signs the message, then writes program and new block to a temporary file
// that replaces the original. The key is loaded first, so a bad key stops the work before the
// program is opened.
std::expected<PublisherKey, std::string> sign_program(const std::filesystem::path& file,
                                                      std::string_view publisher_name,
                                                      const std::filesystem::path& key_file) {
  if (publisher_name.empty() || publisher_name.size() > kMaxName)
    return std::unexpected(std::string("el nombre del editor no vale"));
  auto key = load_private_key(key_file);
  if (!key) return std::unexpected(key.error());
  auto fail = [&](int err) {
    return std::unexpected(
        fmt::format("no se puede firmar {}: {}", file.string(), system_error_text(err)));
  };
  Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0) return fail(errno);
  auto size = static_cast<std::uint64_t>(st.st_size);
  auto old_block = block_length(in.fd, size);
  // Signing again replaces the earlier block instead of adding a second one: a file of 10116 bytes
  // with a block of 116 is hashed and copied as 10000.
  std::uint64_t program = size - old_block.value_or(0);
  auto hash = digest(in.fd, program);
  if (!hash) return fail(EIO);

  auto signed_message = message(*hash, publisher_name);
  std::array<std::uint8_t, 64> signature{};
  std::size_t signature_size = signature.size();
  Ctx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &signature_size, signed_message.data(),
                     signed_message.size()) != 1)
    return std::unexpected(fmt::format("no se puede firmar {}: la clave no firma", file.string()));
  auto public_key = public_of(key->get());

  std::vector<std::uint8_t> block{kVersion};
  block.insert(block.end(), public_key.begin(), public_key.end());
  block.insert(block.end(), signature.begin(), signature.end());
  block.push_back(static_cast<std::uint8_t>(publisher_name.size()));
  block.push_back(static_cast<std::uint8_t>(publisher_name.size() >> 8));
  block.insert(block.end(), publisher_name.begin(), publisher_name.end());
  // The 12 bytes are this length field and the magic, not yet added. With a name of 5 bytes the
  // block holds 104 so far, and the total is 116, as verification expects.
  auto total = static_cast<std::uint32_t>(block.size() + 12);
  for (int i = 0; i < 4; ++i) block.push_back(static_cast<std::uint8_t>(total >> (8 * i)));
  block.insert(block.end(), kMagic.begin(), kMagic.end());

  // Written beside the file and renamed over it: a running program keeps its own copy, and a
  // failure leaves the file as it was.
  auto tmp = file;
  tmp += ".firmando";
  // The copy is private and not executable until it is complete. O_NOFOLLOW makes the open fail if
  // a symbolic link already has this name.
  Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (out.fd < 0) return fail(errno);
  // The error number is passed by value, so it is taken before unlink can change errno.
  auto abandon = [&](int err) {
    ::unlink(tmp.c_str());
    return fail(err);
  };
  std::vector<std::uint8_t> buffer(65536);
  for (std::uint64_t at = 0; at < program;) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), program - at));
    if (!read_at(in.fd, buffer.data(), want, static_cast<off_t>(at))) return abandon(EIO);
    if (::write(out.fd, buffer.data(), want) != static_cast<ssize_t>(want)) return abandon(errno);
    at += want;
  }
  // The mode is set after the writes because writing can clear the set-user-ID bits. The fsync
  // comes before the rename so that the final name does not reach the disk ahead of the contents.
  if (::write(out.fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()) ||
      ::fchmod(out.fd, st.st_mode & 07777) != 0 || ::fsync(out.fd) != 0)
    return abandon(errno);
  if (::rename(tmp.c_str(), file.c_str()) != 0) return abandon(errno);
  return public_key;
}

// Writes a new private key and returns its public half. An existing file at this path is
// overwritten, and the key it held is lost.
std::expected<PublisherKey, std::string> make_signing_key(const std::filesystem::path& key_file) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return std::unexpected(std::string("no se puede hacer una clave Ed25519"));
  Key key(raw);
  // The mode given to open applies only to a file it creates; the fchmod that follows sets it on
  // one that was already there.
  int fd = ::open(key_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return std::unexpected(
        fmt::format("no se puede escribir {}: {}", key_file.string(), system_error_text(errno)));
  ::fchmod(fd, 0600);
  // From here the stream owns the descriptor and fclose closes it. If fdopen fails, ownership has
  // not passed, so the descriptor is closed by hand.
  std::unique_ptr<FILE, int (*)(FILE*)> f(::fdopen(fd, "w"), &std::fclose);
  if (!f) {
    ::close(fd);
    return std::unexpected(fmt::format("no se puede escribir {}", key_file.string()));
  }
  // No cipher is given, so the PEM is not encrypted and load_private_key can read it without a
  // passphrase.
  if (PEM_write_PrivateKey(f.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::unexpected(fmt::format("no se puede escribir {}", key_file.string()));
  return public_of(key.get());
}

}  // namespace tarvix::os
