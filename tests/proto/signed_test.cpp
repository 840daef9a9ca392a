/*
 * Checks the signed values of the protocol (public key texts, device proofs, answer signatures,
 * resume tokens and tickets) together with the server clock and server key list that ticket
 * checking relies on. Expected bytes are rebuilt by hand or computed by separate OpenSSL helpers,
 * so a mistake shared by signing and verifying code still shows up. The ticket tests follow one
 * path: a list of fields is edited, joined into JSON, signed with a fixed seed and passed to
 * verification with a chosen time and key list. Each refusal differs from an accepted input in a
 * known way, and the ticket refusals also pin which error is reported.
 */
#include <gtest/gtest.h>

#include <limits>

#include "os/random.hpp"
#include "proto/base64.hpp"
#include "proto/signed.hpp"
#include "tests/support/signal_keys.hpp"
#include "tests/support/signal_openssl.hpp"

namespace tarvix::proto {
namespace {

using testing::from_hex;
using testing::to_hex;

// The copy is not bounded by the array, so the hex must decode to no more bytes than a seed holds.
// Shorter input would leave zeros at the end.
Ed25519Seed seed_of(std::string_view hex) {
  auto v = from_hex(hex);
  Ed25519Seed s{};
  std::copy(v.begin(), v.end(), s.begin());
  return s;
}

std::string b64(std::string_view bytes) {
  return base64url_encode(bytes);
}
// Copies the view into a vector for the byte form of the encoder; raw signatures and keys come
// through here, text through the overload above.
std::string b64(ByteView bytes) {
  return base64url_encode(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// Must stay above kKeys, which is built from this seed during static initialization; within one
// source file that runs in order of definition.
const Ed25519Seed kSeedA =
    seed_of("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const Ed25519Seed kSeedB =
    seed_of("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");

// --- public keys, signatures, proof, transcript, token -------------------------------------

TEST(PublicKey, EncodeParseAndRefusals) {
  DeviceKey key(kSeedA);
  std::string text = encode_public_key(key.public_key());
  // A fixed text for kSeedA pins both key derivation and encoding. 32 bytes are 256 bits, which
  // take 43 characters of 6 bits without padding, leaving 2 bits unused in the last one.
  EXPECT_EQ(text, "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  EXPECT_EQ(parse_public_key(text), key.public_key());
  // A 32-byte value that is not a curve point (y = 2) and one whose y is not canonical.
  std::string y2(32, '\0');
  // The coordinate is stored lowest byte first, so setting byte 0 gives y = 2.
  y2[0] = 2;
  // Lowest byte first, ed ff .. ff 7f is 2^255 - 19, the field prime itself. It equals 0 modulo
  // the prime, so accepting it would give one point two encodings.
  std::string ybig(32, '\xff');
  ybig[0] = '\xed';
  ybig[31] = '\x7f';
  // Covers padding, surrounding whitespace, a short text, 33 bytes, and the two bad points. The
  // last entry turns the final "o" (index 40, 101000) into "p" (41, 101001), which sets one of the
  // 2 unused bits.
  for (const std::string& bad :
       {text + "=", " " + text, text + "\n", text.substr(0, 42), b64(std::string(33, 'a')),
        std::string(), b64(y2), b64(ybig), text.substr(0, 42) + "p" /* bits left over */})
    EXPECT_EQ(parse_public_key(bad), std::nullopt) << bad;
  // Random seeds vary the leading and trailing key bytes, so a length or round trip that depends
  // on the key value would show here.
  for (int i = 0; i < 20; ++i) {
    DeviceKey fresh(os::random_array<Ed25519Seed>());
    EXPECT_EQ(encode_public_key(fresh.public_key()).size(), 43u);
    EXPECT_EQ(parse_public_key(encode_public_key(fresh.public_key())), fresh.public_key());
  }
}

TEST(DeviceProof, ByteExactAgainstOpenssl) {
  DeviceKey key(kSeedB);
  std::vector<std::uint8_t> seed(kSeedB.begin(), kSeedB.end());
  // The last two nonces differ only in letter case, so folding case while building the message
  // would break the byte comparison.
  for (std::string nonce : {"", "Nonce-123_abc", "nonce-123_ABC"}) {
    ByteVector message = device_proof_message(nonce, key.public_key());
    // The signed message is a 16-byte label, the nonce as given, then the 32 raw key bytes. The
    // nonce needs no length prefix because the parts on both sides have a fixed size.
    std::string expected_message = std::string("tarvix-device-v1") + nonce;
    expected_message.append(reinterpret_cast<const char*>(key.public_key().data()), 32);
    // Stops the test on a mismatch, since the OpenSSL signature below is made over
    // expected_message and would then differ for a misleading reason.
    ASSERT_EQ(std::string(message.begin(), message.end()), expected_message);
    std::string proof = sign_device_proof(key, nonce);
    EXPECT_EQ(proof.size(), 86u);
    // Ed25519 signatures are deterministic: the same seed and message give the same 64 bytes, so
    // the texts can be compared directly instead of only verified.
    EXPECT_EQ(proof, b64(ByteView(testing::openssl_ed25519_sign(seed, expected_message))));
    EXPECT_TRUE(verify_signed_text(key.public_key(), message, proof));
  }
  EXPECT_NE(sign_device_proof(key, "abc"), sign_device_proof(key, "ABC"));
}

TEST(AnswerTranscript, Layout) {
  ByteVector t = answer_transcript("s1", "", "sha-256 AB");
  // After the 16-byte label, each field is preceded by its length as 4 bytes, highest first;
  // "sha-256 AB" has 10 characters, hence 0a. The explicit count of 4 is needed because a plain
  // literal would end at its first zero byte.
  std::string want = std::string("tarvix-answer-v1") + std::string("\0\0\0\x02", 4) + "s1" +
                     std::string(4, '\0') + std::string("\0\0\0\x0a", 4) + "sha-256 AB";
  EXPECT_EQ(std::string(t.begin(), t.end()), want);
  // A length with two different nonzero bytes proves the byte order, which small lengths show less
  // fully. Bytes 16 to 19 follow the label and hold the first length.
  ByteVector long_sid = answer_transcript(std::string(0x1234, 'x'), "a", "b");
  EXPECT_EQ(to_hex(std::vector<std::uint8_t>(long_sid.begin() + 16, long_sid.begin() + 20)),
            "00001234");
}

TEST(AnswerSignature, SignVerifyAndEveryByteMatters) {
  DeviceKey key(kSeedA);
  const std::string sid = "sess-1", vfp = "sha-256 01:02", afp = "sha-256 0A:0B";
  std::string sig = sign_answer(key, sid, vfp, afp);
  std::vector<std::uint8_t> seed(kSeedA.begin(), kSeedA.end());
  ByteVector t = answer_transcript(sid, vfp, afp);
  EXPECT_EQ(sig,
            b64(ByteView(testing::openssl_ed25519_sign(seed, std::string(t.begin(), t.end())))));
  EXPECT_TRUE(verify_answer(key.public_key(), sid, vfp, afp, sig));
  // Flips the lowest bit of one byte at a time, 6 + 13 + 13 = 32 variants, and each must
  // invalidate the signature. A field left out of the transcript, or cut short in it, would let
  // some variant pass.
  std::string fields[3] = {sid, vfp, afp};
  for (int f = 0; f < 3; ++f) {
    for (std::size_t i = 0; i < fields[f].size(); ++i) {
      std::string changed[3] = {sid, vfp, afp};
      changed[f][i] ^= 1;
      EXPECT_FALSE(verify_answer(key.public_key(), changed[0], changed[1], changed[2], sig));
    }
  }
  EXPECT_FALSE(verify_answer(DeviceKey(kSeedB).public_key(), sid, vfp, afp, sig));
}

TEST(SignedTextCheck, RefusesBadSignatureTexts) {
  DeviceKey key(kSeedA);
  std::string msg = "message";
  auto sig = key.sign(bytes_of(msg));
  std::string text = b64(ByteView(sig));
  EXPECT_TRUE(verify_signed_text(key.public_key(), bytes_of(msg), text));
  EXPECT_FALSE(verify_signed_text(key.public_key(), bytes_of("other"), text));
  EXPECT_FALSE(verify_signed_text(key.public_key(), bytes_of(msg), text + "=="));
  // A 63-byte signature is well-formed base64url, so it is the decoded length that must be
  // refused.
  EXPECT_FALSE(verify_signed_text(key.public_key(), bytes_of(msg), b64(ByteView(sig.data(), 63))));
  std::vector<std::uint8_t> longer(sig.begin(), sig.end());
  // The extra byte is zero and the first 64 are a valid signature, so a check that ignored the
  // tail would wrongly accept it.
  longer.push_back(0);
  EXPECT_FALSE(verify_signed_text(key.public_key(), bytes_of(msg), base64url_encode(longer)));
}

TEST(ResumeToken, ByteExactAndChecks) {
  std::vector<std::uint8_t> key(32);
  // Gives a fixed key of distinct bytes: 1, 10, 19 and so on, wrapping past 255 from i = 29, where
  // 262 becomes 6.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 9 + 1);
  const std::string fp = "sha-256 AA:BB:CC";
  std::string token = make_resume_token(key, fp);
  EXPECT_EQ(token.size(), 43u);
  // The token is the HMAC-SHA256 of a label followed directly by the fingerprint, encoded as
  // base64url. Its 32 bytes give the 43 characters checked above.
  std::string mac = [&] {
    auto m = testing::openssl_hmac_sha256(key, "tarvix-resume-v1" + fp);
    return std::string(m.begin(), m.end());
  }();
  EXPECT_EQ(token, testing::openssl_base64url(mac));
  EXPECT_TRUE(check_resume_token(key, fp, token));
  EXPECT_FALSE(check_resume_token(key, fp, token + "="));
  // Well-formed tokens for a slightly different fingerprint or key must fail, which shows that
  // both go into the comparison.
  EXPECT_FALSE(check_resume_token(key, fp, make_resume_token(key, fp + " ")));
  auto other_key = key;
  other_key[0] ^= 1;
  EXPECT_FALSE(check_resume_token(key, fp, make_resume_token(other_key, fp)));
  // A correct MAC cut to 31 bytes or extended to 33 must fail, so neither a matching prefix nor a
  // matching start is enough.
  EXPECT_FALSE(check_resume_token(key, fp, b64(mac.substr(0, 31))));
  EXPECT_FALSE(check_resume_token(key, fp, b64(mac + "x")));
  EXPECT_FALSE(check_resume_token(key, fp, "not base64url!"));
  EXPECT_FALSE(check_resume_token(key, fp, ""));
  // An empty key is allowed and still keyed.
  EXPECT_EQ(make_resume_token({}, fp).size(), 43u);
  EXPECT_TRUE(check_resume_token({}, fp, make_resume_token({}, fp)));
}

// --- tickets -------------------------------------------------------------------------------

using Fields = std::vector<std::pair<std::string, std::string>>;  // key and raw JSON value

// The baseline ticket that other cases alter one field at a time. It matches the defaults of
// check(): kid 7 is in kKeys, dev equals kDev, and the time 950 lies between iat 900 and exp 1000.
// A list rather than a map keeps the order and allows a repeated key.
Fields good_fields() {
  return {{"v", "1"},           {"typ", "\"connect\""},   {"kid", "7"},
          {"sid", "\"s-1\""},   {"dev", "123456789"},     {"vdev", "987654321"},
          {"uid", "42"},        {"uname", "\"Ana\""},     {"oid", "9"},
          {"oname", "\"Org\""}, {"fp", "\"sha-256 AB\""}, {"iat", "900"},
          {"exp", "1000"}};
}

// Edits its own copy. An existing key is replaced in place, or removed when value is empty; a new
// key is appended, and removing an absent key changes nothing. Values are raw JSON, so strings
// need their own quotes: "5" yields a number, "\"5\"" a string.
Fields with(Fields f, std::string key, std::optional<std::string> value) {
  for (auto it = f.begin(); it != f.end(); ++it)
    if (it->first == key) {
      if (value)
        it->second = *value;
      else
        f.erase(it);
      // Returning at once matters after the erase, which invalidates the iterator the loop would
      // advance.
      return f;
    }
  if (value) f.emplace_back(key, *value);
  return f;
}

std::string payload_of(const Fields& f) {
  std::string out = "{";
  // A comma is added once out holds more than the opening brace, giving for example
  // {"v":1,"kid":7}. Nothing is escaped, sorted or merged, so malformed values and duplicates
  // reach the parser unchanged.
  for (const auto& [k, v] : f) out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":" + v);
  return out + "}";
}

// The signature covers the raw payload bytes, not their base64url form. Any payload can be signed
// here, so tests can pair a valid signature with unreadable content.
std::string sign_text(std::string_view payload, const Ed25519Seed& seed) {
  auto sig = ed25519_sign(seed, bytes_of(payload));
  return b64(payload) + "." + b64(ByteView(sig));
}

const std::vector<TrustedKey> kKeys = {{7, DeviceKey(kSeedA).public_key()}};
constexpr std::uint32_t kDev = 123456789;

// The defaults make the baseline ticket valid, so a test passes only what it changes.
std::expected<Ticket, TicketError> check(const std::string& text, std::uint64_t now = 950,
                                         const std::vector<TrustedKey>& keys = kKeys) {
  return verify_ticket(text, keys, kDev, now);
}

TEST(Ticket, AcceptsAndReadsEveryField) {
  auto t = check(sign_text(payload_of(good_fields()), kSeedA));
  ASSERT_TRUE(t);
  Ticket want{1,     "connect", 7,     "s-1",        kDev, 987654321, 42,
              "Ana", 9,         "Org", "sha-256 AB", 900,  1000};
  EXPECT_EQ(*t, want);
  // vdev may be missing and then reads as 0; the removal of sid or fp is refused in
  // UnreadableRecords.
  auto no_vdev = check(sign_text(payload_of(with(good_fields(), "vdev", {})), kSeedA));
  ASSERT_TRUE(no_vdev);
  EXPECT_EQ(no_vdev->vdev, 0u);
  // An unknown field is ignored even when its value is nested JSON, so new fields can be added
  // without breaking this reader.
  EXPECT_TRUE(check(sign_text(payload_of(with(good_fields(), "x", "[{\"a\":null}]")), kSeedA)));
  EXPECT_TRUE(check(sign_text(payload_of(with(good_fields(), "typ", "\"unattended\"")), kSeedA)));
  // Whitespace after the closing brace is accepted and is part of the signed bytes; other trailing
  // text is refused in MalformedTexts.
  EXPECT_TRUE(check(sign_text(payload_of(good_fields()) + " \n\t\r", kSeedA)));
}

TEST(Ticket, SignedByTheOpensslCommandLine) {
  std::string payload = payload_of(good_fields());
  auto sig = testing::openssl_ed25519_sign(std::vector<std::uint8_t>(kSeedA.begin(), kSeedA.end()),
                                           payload);
  EXPECT_TRUE(check(testing::openssl_base64url(payload) + "." +
                    testing::openssl_base64url(std::string(sig.begin(), sig.end()))));
}

TEST(Ticket, MalformedTexts) {
  std::string good = sign_text(payload_of(good_fields()), kSeedA);
  // The base64url alphabet has no dot, so the first one is the separator.
  std::size_t dot = good.find('.');
  std::string payload = good.substr(0, dot), sig = good.substr(dot + 1);
  auto sig_bytes = base64url_decode(sig).value();
  std::vector<std::uint8_t> sig65 = sig_bytes;
  sig65.push_back(1);
  std::vector<std::uint8_t> sig63(sig_bytes.begin(), sig_bytes.end() - 1);
  // The entries that pair unreadable JSON with the old signature must give Malformed, not
  // BadSignature, so the payload is parsed before the signature is checked. The last two are
  // correctly signed and still refused.
  const std::string texts[] = {
      "",
      payload,
      "." + sig,
      payload + ".",
      payload + "." + sig + ".x",
      payload + ".." + sig,
      payload + "=." + sig,
      payload + "." + sig + "=",
      " " + good,
      good + "\n",
      good + " ",
      payload + "." + base64url_encode(sig63),
      payload + "." + base64url_encode(sig65),
      b64("not json") + "." + sig,
      b64(payload_of(good_fields()) + " x") + "." + sig,
      sign_text("not json", kSeedA),
      sign_text(payload_of(good_fields()) + "{}", kSeedA),
  };
  for (const auto& t : texts) EXPECT_EQ(check(t).error(), TicketError::Malformed) << t;
  // Non-canonical last character: flip a low bit that carries no data.
  ASSERT_NE(payload.size() % 4, 0u);
  std::string noncanon = payload;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::size_t idx = alphabet.find(noncanon.back());
  // The payload ends in "}" (7d), whose final 2 bits give "Q", index 16. Setting the low bit gives
  // "R", index 17, which decodes to the same bytes if leftover bits are ignored.
  noncanon.back() = alphabet[idx | 1];
  EXPECT_EQ(check(noncanon + "." + sig).error(), TicketError::Malformed);
  // The same in the signature half: 64 bytes leave 4 bits of the last character unused.
  std::string sig_noncanon = sig;
  sig_noncanon.back() = alphabet[alphabet.find(sig.back()) | 1];
  EXPECT_EQ(check(payload + "." + sig_noncanon).error(), TicketError::Malformed);
}

TEST(Ticket, UnreadableRecords) {
  // Numbers must be plain unsigned integers: 1.0 and 9e2 are refused although their values are
  // whole, and 4294967296 is 2^32, one too large for the 32-bit dev. Types are not converted, so a
  // quoted exp fails as well.
  const Fields cases[] = {
      with(good_fields(), "uid", "-1"),
      with(good_fields(), "v", "1.0"),
      with(good_fields(), "dev", "4294967296"),
      with(good_fields(), "iat", "9e2"),
      with(good_fields(), "uname", "null"),
      with(good_fields(), "typ", "5"),
      with(good_fields(), "exp", "\"1000\""),
      with(good_fields(), "sid", {}),
      with(good_fields(), "fp", {}),
  };
  for (const auto& f : cases)
    EXPECT_EQ(check(sign_text(payload_of(f), kSeedA)).error(), TicketError::Malformed)
        << payload_of(f);
  Fields twice = good_fields();
  // Appended directly because with() would replace the existing kid. The duplicate is refused even
  // though both values agree.
  twice.emplace_back("kid", "7");
  EXPECT_EQ(check(sign_text(payload_of(twice), kSeedA)).error(), TicketError::Malformed);
  EXPECT_EQ(check(sign_text("[1]", kSeedA)).error(), TicketError::Malformed);
}

TEST(Ticket, ErrorOrder) {
  // An unknown key number wins over expiry and another device.
  Fields all_wrong = with(with(with(good_fields(), "kid", "8"), "dev", "1"), "exp", "1");
  EXPECT_EQ(check(sign_text(payload_of(all_wrong), kSeedA)).error(), TicketError::UnknownKey);
  EXPECT_EQ(check(sign_text(payload_of(good_fields()), kSeedA), 950, {}).error(),
            TicketError::UnknownKey);
  // Only the first entry of a number is tried.
  std::vector<TrustedKey> two = {{7, DeviceKey(kSeedB).public_key()}, kKeys[0]};
  EXPECT_EQ(check(sign_text(payload_of(good_fields()), kSeedA), 950, two).error(),
            TicketError::BadSignature);
  // The version is wrong too, yet the signature error wins: the meaning of the fields is judged
  // only after the signature holds.
  EXPECT_EQ(check(sign_text(payload_of(with(good_fields(), "v", "2")), kSeedB)).error(),
            TicketError::BadSignature);
  // The type is compared exactly, including letter case.
  for (const char* typ : {"\"Connect\"", "\"\""})
    EXPECT_EQ(check(sign_text(payload_of(with(good_fields(), "typ", typ)), kSeedA)).error(),
              TicketError::Unsupported);
  EXPECT_EQ(check(sign_text(payload_of(with(good_fields(), "v", "2")), kSeedA)).error(),
            TicketError::Unsupported);
  // Differs from kDev in the last digit and is also long expired; the device check comes first.
  Fields other = with(with(good_fields(), "dev", "123456780"), "exp", "1");
  EXPECT_EQ(check(sign_text(payload_of(other), kSeedA)).error(), TicketError::OtherDevice);
}

TEST(Ticket, TimeWindowBothEndsExact) {
  std::string t = sign_text(payload_of(good_fields()), kSeedA);  // iat 900, exp 1000
  // Both ends allow 30 of clock difference, inclusive: now may reach exp + 30 = 1030, and iat may
  // be at most now + 30, so 870 is the earliest time for iat 900. A ticket from too far ahead also
  // reports Expired.
  EXPECT_TRUE(check(t, 1030));
  EXPECT_EQ(check(t, 1031).error(), TicketError::Expired);
  EXPECT_TRUE(check(t, 870));
  EXPECT_EQ(check(t, 869).error(), TicketError::Expired);
  // now 0 (clock before the epoch): any exp passes, an iat above 30 does not.
  EXPECT_EQ(check(t, 0).error(), TicketError::Expired);
  // The exact limit at time 0: iat 30 is not above 0 + 30, and exp 0 has not passed.
  std::string early =
      sign_text(payload_of(with(with(good_fields(), "iat", "30"), "exp", "0")), kSeedA);
  EXPECT_TRUE(check(early, 0));
}

TEST(Ticket, TimeWindowSaturatesAtTheTop) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // exp + 30 would wrap to 29 and refuse a ticket that never expires.
  std::string forever =
      sign_text(payload_of(with(good_fields(), "exp", std::to_string(max))), kSeedA);
  EXPECT_TRUE(check(forever, max));
  EXPECT_TRUE(check(forever, 5000));
  // now + 30 would wrap to a small number and refuse a ticket issued just before.
  std::string late = sign_text(payload_of(with(with(good_fields(), "iat", std::to_string(max - 10)),
                                               "exp", std::to_string(max))),
                               kSeedA);
  // Here now + 30 would wrap to 24, far below iat, so the sum has to stop at the maximum.
  EXPECT_TRUE(check(late, max - 5));
  // No wrap occurs here: now + 30 is max - 11, one short of iat max - 10, so the lower bound still
  // applies near the top.
  EXPECT_EQ(check(late, max - 41).error(), TicketError::Expired);
}

// Pins the exact text of each error, so a change of wording has to be made here too.
TEST(Ticket, ErrorTexts) {
  EXPECT_EQ(ticket_error_text(TicketError::Malformed), "pase mal formado");
  EXPECT_EQ(ticket_error_text(TicketError::UnknownKey), "pase firmado con una clave desconocida");
  EXPECT_EQ(ticket_error_text(TicketError::BadSignature), "firma del pase incorrecta");
  EXPECT_EQ(ticket_error_text(TicketError::Unsupported),
            "pase de una versión que este programa no entiende");
  EXPECT_EQ(ticket_error_text(TicketError::OtherDevice), "pase para otro equipo");
  EXPECT_EQ(ticket_error_text(TicketError::Expired), "pase caducado");
}

TEST(ServerClock, OffsetAndNowSaturate) {
  constexpr std::uint64_t umax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t imax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t imin = std::numeric_limits<std::int64_t>::min();
  // The offset is the first time minus the second, and server_now adds it back: times 900 and 1000
  // give -100, and 1000 with -100 gives 900. Differences beyond the signed 64-bit range are
  // clamped to its ends.
  EXPECT_EQ(server_time_offset(1000, 900), 100);
  EXPECT_EQ(server_time_offset(900, 1000), -100);
  EXPECT_EQ(server_time_offset(umax, 0), imax);
  EXPECT_EQ(server_time_offset(0, umax), imin);
  EXPECT_EQ(server_now(1000, -100), 900u);
  EXPECT_EQ(server_now(100, -100), 0u);
  EXPECT_EQ(server_now(100, -1000), 0u);
  EXPECT_EQ(server_now(umax, imax), umax);
  // The lowest signed value has no positive counterpart in 64 bits, so simply negating it before
  // subtracting would overflow. Results below zero stop at 0, above the range at umax.
  EXPECT_EQ(server_now(0, imin), 0u);
}

TEST(ServerKeys, OptionsOrBuiltIn) {
  auto builtin = server_keys({});
  ASSERT_TRUE(builtin);
  ASSERT_EQ(builtin->size(), 1u);
  EXPECT_EQ((*builtin)[0].kid, 1u);
  EXPECT_EQ((*builtin)[0].key, *parse_public_key(BUILTIN_SERVER_KEY));
  // Guards against the test server's key, whose seed is in the test sources, being built in as the
  // default.
  EXPECT_NE((*builtin)[0].key, DeviceKey(seed_of(testing::TEST_SERVER_SEED_HEX)).public_key());
  std::string a = encode_public_key(DeviceKey(kSeedA).public_key());
  std::string b = encode_public_key(DeviceKey(kSeedB).public_key());
  // Given keys replace the built-in one and keep their order and repeated numbers. Order matters
  // because ticket checking tries only the first entry with a matching number.
  auto given = server_keys({{5, a}, {2, b}, {5, b}});
  ASSERT_TRUE(given);
  std::vector<TrustedKey> want = {{5, DeviceKey(kSeedA).public_key()},
                                  {2, DeviceKey(kSeedB).public_key()},
                                  {5, DeviceKey(kSeedB).public_key()}};
  EXPECT_EQ(*given, want);
  // One bad key fails the whole list, even after a good one, and the message names the number of
  // the bad entry.
  EXPECT_EQ(server_keys({{5, a}, {3, a + "="}}).error(), "la clave 3 del servidor no es válida");
  EXPECT_EQ(server_keys({{9, ""}}).error(), "la clave 9 del servidor no es válida");
}

}  // namespace
}  // namespace tarvix::proto
