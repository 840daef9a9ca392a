/*
 * Builds STUN messages by appending to one byte buffer and reads received ones through views into
 * the caller's bytes. A build starts with stun_header, whose length field stays 0 until
 * push_integrity, push_fingerprint or set_stun_length writes it, so one of these has to run after
 * the last ordinary attribute. A read starts with parse_stun; the find_ functions and both checks
 * then share a single attribute walk. The checks recompute what the matching push_ functions
 * computed, over the same bytes and the same length field.
 */
#include "proto/stun.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>

namespace tarvix::proto {

namespace {

// Overwrites two bytes that must already exist; the finishing functions use it to patch the length
// field at offset 2.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

void append16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// No bounds check here: the caller has to know that at + 1 lies inside the view.
std::uint16_t get16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t get32(ByteView b, std::size_t at) {
  // Each byte is widened before its shift, so a first byte of 0x80 or more never reaches the sign
  // bit of an int.
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

// Guards the patch at offset 2 and the subtraction of kStunHeaderSize, which would wrap for a
// shorter buffer.
void require_header(const Bytes& message) {
  // A broken invariant of the caller, not a condition of the input.
  if (message.size() < kStunHeaderSize) std::abort();
}

// `out` must have room for 20 bytes; the array bound in the parameter is not enforced by the
// language.
void hmac_sha1(ByteView key, ByteView data, std::uint8_t out[20]) {
  unsigned int len = 20;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len);
}

// Decodes UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string utf8_lossy(ByteView in) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    std::uint8_t c = in[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // Bounds of the second byte only. The narrowed cases below shut out overlong forms (E0 80),
    // surrogates (ED A0) and code points above U+10FFFF (F4 90).
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte, C0, C1 or F5 and above cannot start a character, so each such
      // byte gets its own replacement.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      if (j >= in.size()) {
        ok = false;
        break;
      }
      std::uint8_t cc = in[j];
      std::uint8_t l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (cc < l || cc > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(in.data() + i), need + 1);
    } else {
      out += kReplacement;
    }
    // After a failure j stands on the byte that did not fit, which is then decoded afresh: E2 82
    // 41 gives one U+FFFD followed by 'A'.
    i = j;
  }
  return out;
}

}  // namespace

Bytes stun_header(std::uint16_t type, const StunTransactionId& id) {
  Bytes m;
  m.reserve(128);
  append16(m, type);
  // Placeholder for the length, patched once the attributes are known.
  append16(m, 0);
  // kStunMagicCookie in network order; parse_stun rejects a message without it.
  m.push_back(0x21);
  m.push_back(0x12);
  m.push_back(0xA4);
  m.push_back(0x42);
  m.insert(m.end(), id.begin(), id.end());
  return m;
}

void push_attribute(Bytes& message, std::uint16_t type, ByteView value) {
  append16(message, type);
  // The length leaves the padding out: a 5-byte value writes 5 but takes 4 + 5 + 3 = 12 bytes.
  // Padding is counted on the whole buffer, which fits because the header is 20 bytes and every
  // earlier attribute ended on a multiple of 4.
  append16(message, static_cast<std::uint16_t>(value.size()));
  message.insert(message.end(), value.begin(), value.end());
  while (message.size() % 4 != 0) message.push_back(0);
}

void push_text_attribute(Bytes& message, std::uint16_t type, std::string_view text) {
  push_attribute(message, type,
                 ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void push_u32_attribute(Bytes& message, std::uint16_t type, std::uint32_t value) {
  std::uint8_t v[4] = {static_cast<std::uint8_t>(value >> 24),
                       static_cast<std::uint8_t>(value >> 16),
                       static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  push_attribute(message, type, v);
}

void push_u64_attribute(Bytes& message, std::uint16_t type, std::uint64_t value) {
  std::uint8_t v[8];
  for (int i = 0; i < 8; ++i) v[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  push_attribute(message, type, v);
}

void push_xor_address(Bytes& message, std::uint16_t type, const SocketAddress& address) {
  require_header(message);
  // The XOR mask: the magic cookie followed by the transaction id, as in the header.
  const std::uint8_t* mask = message.data() + 4;
  std::uint8_t v[20] = {};
  v[0] = 0;
  v[1] = address.ip.is_v4() ? 1 : 2;
  // The port is masked with the upper half of the cookie: 3478 is 0x0D96 and goes out as 0x2C84.
  std::uint16_t port = address.port ^ 0x2112;
  v[2] = static_cast<std::uint8_t>(port >> 8);
  v[3] = static_cast<std::uint8_t>(port);
  std::size_t n = address.ip.size();
  for (std::size_t i = 0; i < n; ++i) v[4 + i] = address.ip.bytes[i] ^ mask[i];
  // The mask points into the message's own storage, which this append may reallocate, so the value
  // has to be complete by now.
  push_attribute(message, type, ByteView(v, 4 + n));
}

void push_error_code(Bytes& message, int code, std::string_view reason) {
  // The hundreds digit and the remainder go into separate bytes: 438 is stored as 4 and 38.
  Bytes v = {0, 0, static_cast<std::uint8_t>((code / 100) & 7),
             static_cast<std::uint8_t>(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  push_attribute(message, stun_attr::kErrorCode, v);
}

void push_integrity(Bytes& message, ByteView key) {
  require_header(message);
  // The length is itself covered by the HMAC, so it is set first, counting the 24 bytes still to
  // come. With 28 bytes in the buffer it becomes 28 - 20 + 24 = 32, and the finished message has
  // 52.
  put16(message, 2, static_cast<std::uint16_t>(message.size() - kStunHeaderSize + 24));
  std::uint8_t mac[20];
  hmac_sha1(key, message, mac);
  append16(message, stun_attr::kMessageIntegrity);
  append16(message, 20);
  message.insert(message.end(), mac, mac + 20);
}

void push_fingerprint(Bytes& message) {
  require_header(message);
  // Replaces the length that push_integrity wrote, before the CRC is taken over it: 52 bytes give
  // 52 - 20 + 8 = 40. check_integrity restores the earlier value on its own copy.
  put16(message, 2, static_cast<std::uint16_t>(message.size() - kStunHeaderSize + 8));
  std::uint32_t crc = crc32(message) ^ 0x5354554E;
  append16(message, stun_attr::kFingerprint);
  append16(message, 4);
  append16(message, static_cast<std::uint16_t>(crc >> 16));
  append16(message, static_cast<std::uint16_t>(crc));
}

void set_stun_length(Bytes& message) {
  require_header(message);
  put16(message, 2, static_cast<std::uint16_t>(message.size() - kStunHeaderSize));
}

Bytes make_attribute(std::uint16_t type, ByteView data, bool pad) {
  Bytes m;
  // Room for the 4-byte header, the data and at most 3 bytes of padding.
  m.reserve(4 + data.size() + 3);
  append16(m, type);
  append16(m, static_cast<std::uint16_t>(data.size()));
  m.insert(m.end(), data.begin(), data.end());
  if (pad) {
    while (m.size() % 4 != 0) m.push_back(0);
  }
  return m;
}

std::array<std::uint8_t, 16> long_term_key(std::string_view username, std::string_view realm,
                                           std::string_view password) {
  std::string text;
  text.reserve(username.size() + realm.size() + password.size() + 2);
  text.append(username).append(":").append(realm).append(":").append(password);
  std::array<std::uint8_t, 16> key{};
  unsigned int len = 16;
  EVP_Digest(text.data(), text.size(), key.data(), &len, EVP_md5(), nullptr);
  return key;
}

Bytes short_term_key(std::string_view password) {
  return Bytes(password.begin(), password.end());
}

std::optional<StunView> parse_stun(ByteView bytes) {
  if (bytes.size() < kStunHeaderSize) return std::nullopt;
  // ChannelData starts with 0x40..0x4F and fails here, so no packet can be parsed as both kinds.
  if ((bytes[0] & 0xC0) != 0) return std::nullopt;
  if (get32(bytes, 4) != kStunMagicCookie) return std::nullopt;
  // The sizes must agree exactly: a length field of 8 needs 28 bytes, and trailing bytes make the
  // message invalid.
  if (std::size_t{get16(bytes, 2)} + kStunHeaderSize != bytes.size()) return std::nullopt;
  StunView v;
  v.type = get16(bytes, 0);
  std::memcpy(v.transaction_id.data(), bytes.data() + 8, 12);
  v.message = bytes;
  v.attributes = bytes.subspan(kStunHeaderSize);
  return v;
}

std::optional<ChannelDataView> parse_channel_data(ByteView bytes) {
  if (bytes.size() < 4 || bytes[0] < 0x40 || bytes[0] > 0x4F) return std::nullopt;
  std::size_t n = get16(bytes, 2);
  // Bytes beyond the stated length are accepted but left out of the view, which covers the padding
  // make_attribute can add.
  if (bytes.size() < 4 + n) return std::nullopt;
  return ChannelDataView{get16(bytes, 0), bytes.subspan(4, n)};
}

namespace {

// The attribute walk every reader shares; `f` returns true to stop.
template <typename F>
void walk(const StunView& view, F f) {
  ByteView a = view.attributes;
  std::size_t pos = 0;
  // pos never passes a.size(), thanks to the step check below, so this unsigned subtraction cannot
  // wrap.
  while (a.size() - pos >= 4) {
    std::uint16_t type = get16(a, pos);
    std::size_t len = get16(a, pos + 2);
    if (a.size() - pos < 4 + len) break;
    if (f(StunAttribute{type, a.subspan(pos + 4, len), kStunHeaderSize + pos})) return;
    // Rounds the value up to a multiple of 4: a length of 5 moves on by 4 + 8 = 12 bytes.
    std::size_t step = 4 + ((len + 3) & ~std::size_t{3});
    // The attribute has already been handed to `f`, so a last one without its padding is still
    // reported.
    if (step > a.size() - pos) break;
    pos += step;
  }
}

}  // namespace

std::vector<StunAttribute> stun_attributes(const StunView& view) {
  std::vector<StunAttribute> out;
  walk(view, [&](const StunAttribute& a) {
    out.push_back(a);
    return false;
  });
  return out;
}

std::optional<StunAttribute> find_attribute(const StunView& view, std::uint16_t type) {
  std::optional<StunAttribute> found;
  walk(view, [&](const StunAttribute& a) {
    if (a.type != type) return false;
    found = a;
    // Stops the walk, so later duplicates of the type are ignored.
    return true;
  });
  return found;
}

std::optional<std::string> find_text_attribute(const StunView& view, std::uint16_t type) {
  auto a = find_attribute(view, type);
  if (!a) return std::nullopt;
  // An empty value yields an empty string, which keeps it distinct from an absent attribute.
  return utf8_lossy(a->value);
}

std::optional<std::uint32_t> find_u32_attribute(const StunView& view, std::uint16_t type) {
  auto a = find_attribute(view, type);
  if (!a || a->value.size() != 4) return std::nullopt;
  return get32(a->value, 0);
}

std::optional<std::uint64_t> find_u64_attribute(const StunView& view, std::uint16_t type) {
  auto a = find_attribute(view, type);
  if (!a || a->value.size() != 8) return std::nullopt;
  return (std::uint64_t{get32(a->value, 0)} << 32) | get32(a->value, 4);
}

std::optional<std::pair<int, std::string>> find_error_code(const StunView& view) {
  auto a = find_attribute(view, stun_attr::kErrorCode);
  if (!a || a->value.size() < 4) return std::nullopt;
  // Inverse of push_error_code: bytes 4 and 1 give 401.
  int code = (a->value[2] & 7) * 100 + a->value[3];
  return std::pair{code, utf8_lossy(a->value.subspan(4))};
}

std::optional<SocketAddress> find_xor_address(const StunView& view, std::uint16_t type) {
  auto a = find_attribute(view, type);
  if (!a) return std::nullopt;
  ByteView v = a->value;
  if (v.size() < 4) return std::nullopt;
  std::uint8_t mask[16];
  mask[0] = 0x21;
  mask[1] = 0x12;
  mask[2] = 0xA4;
  mask[3] = 0x42;
  // Same mask as in push_xor_address, rebuilt from the view; applying XOR a second time restores
  // the address, and 0x2C84 becomes port 3478 again.
  std::memcpy(mask + 4, view.transaction_id.data(), 12);
  std::uint16_t port = get16(v, 2) ^ 0x2112;
  if (v[1] == 1) {
    if (v.size() < 8) return std::nullopt;
    std::array<std::uint8_t, 4> ip{};
    for (int i = 0; i < 4; ++i) ip[i] = v[4 + i] ^ mask[i];
    return SocketAddress(IpAddress::v4(ip), port);
  }
  if (v[1] == 2) {
    if (v.size() < 20) return std::nullopt;
    std::array<std::uint8_t, 16> ip{};
    for (int i = 0; i < 16; ++i) ip[i] = v[4 + i] ^ mask[i];
    return SocketAddress(IpAddress::v6(ip), port);
  }
  return std::nullopt;
}

bool check_integrity(const StunView& view, ByteView key) {
  auto mi = find_attribute(view, stun_attr::kMessageIntegrity);
  // The exact size is needed for the 20-byte comparison at the end.
  if (!mi || mi->value.size() != 20) return false;
  // The code covers everything before the attribute, with the length field ending after it.
  Bytes covered(view.message.begin(), view.message.begin() + mi->offset);
  // A FINGERPRINT behind the attribute has raised the received length, so the copy gets the one
  // push_integrity used: offset 28 gives 28 + 24 - 20 = 32.
  put16(covered, 2, static_cast<std::uint16_t>(mi->offset + 24 - kStunHeaderSize));
  std::uint8_t mac[20];
  hmac_sha1(key, covered, mac);
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
  // reveal how many bytes matched.
  return CRYPTO_memcmp(mac, mi->value.data(), 20) == 0;
}

bool check_fingerprint(const StunView& view) {
  // The whole list is needed because find_attribute would return the first match, while only the
  // last attribute counts here.
  auto all = stun_attributes(view);
  if (all.empty()) return false;
  const auto& last = all.back();
  if (last.type != stun_attr::kFingerprint || last.value.size() != 4) return false;
  // The attribute has to end exactly at the end of the message. Its length field then already
  // counts these 8 bytes, so the CRC can run over the received bytes unchanged.
  if (last.offset + 8 != view.message.size()) return false;
  std::uint32_t crc = crc32(view.message.first(last.offset)) ^ 0x5354554E;
  return crc == get32(last.value, 0);
}

std::uint32_t crc32(ByteView bytes) {
  // Built on the first call and then shared; the language makes this initialisation thread-safe.
  // Each entry is the effect of one byte's eight shifts with the reflected polynomial.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Starting from all ones and inverting at the end makes empty input yield 0.
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

}  // namespace tarvix::proto
