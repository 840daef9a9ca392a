/*
 * Holds the STUN encoder and parser first to the byte vectors of RFC 5769, then to short messages
 * built by hand. The vector tests go both ways: the published bytes are parsed and checked, and
 * for the two requests the same attributes, pushed in the same order, must give those bytes again.
 * A message is built as a header, then its attributes, then set_stun_length or push_integrity,
 * with any fingerprint last, because parse_stun refuses a length field that does not match the
 * size. The last tests cover ChannelData framing and the text form of socket addresses.
 */
#include "proto/stun.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "os/random.hpp"

namespace tarvix::proto {
namespace {

// RFC 5769 2.1: a Binding request with SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME,
// MESSAGE-INTEGRITY (short-term key) and FINGERPRINT. The USERNAME padding is blanks.
const std::uint8_t kSampleRequest[] = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73,
    0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,
    0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09,
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14,
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,
    0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

// RFC 5769 2.2: Binding success, XOR-MAPPED-ADDRESS 192.0.2.1:32853.
const std::uint8_t kIpv4Response[] = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

// RFC 5769 2.3: Binding success, XOR-MAPPED-ADDRESS [2001:db8:1234:5678:11:2233:4455:6677]:32853.
const std::uint8_t kIpv6Response[] = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};

// RFC 5769 2.4: a request with long-term credentials (zero padding throughout).
const std::uint8_t kLongTermRequest[] = {
    0x00, 0x01, 0x00, 0x60, 0x21, 0x12, 0xa4, 0x42, 0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72,
    0xc0, 0x29, 0xda, 0x41, 0x2e, 0x00, 0x06, 0x00, 0x12, 0xe3, 0x83, 0x9e, 0xe3, 0x83, 0x88,
    0xe3, 0x83, 0xaa, 0xe3, 0x83, 0x83, 0xe3, 0x82, 0xaf, 0xe3, 0x82, 0xb9, 0x00, 0x00, 0x00,
    0x15, 0x00, 0x1c, 0x66, 0x2f, 0x2f, 0x34, 0x39, 0x39, 0x6b, 0x39, 0x35, 0x34, 0x64, 0x36,
    0x4f, 0x4c, 0x33, 0x34, 0x6f, 0x4c, 0x39, 0x46, 0x53, 0x54, 0x76, 0x79, 0x36, 0x34, 0x73,
    0x41, 0x00, 0x14, 0x00, 0x0b, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x6f, 0x72,
    0x67, 0x00, 0x00, 0x08, 0x00, 0x14, 0xf6, 0x70, 0x24, 0x65, 0x6d, 0xd6, 0x4a, 0x3e, 0x02,
    0xb8, 0xe0, 0x71, 0x2e, 0x85, 0xc9, 0xa2, 0x8c, 0xa8, 0x96, 0x66};

// Short-term password shared by the sample request and both responses; the long-term request uses
// a key of its own.
const char kIcePassword[] = "VOgYmcXo6WrTqBz/QlBxDz";
// Six katakana characters of three UTF-8 bytes each, so 18 bytes, which is the 0x12 in the
// vector's USERNAME length; two zero bytes of padding follow there.
const char kMatrixUser[] =
    "\xE3\x83\x9E\xE3\x83\x88\xE3\x83\xAA\xE3\x83\x83\xE3\x82\xAF\xE3\x82\xB9";

// The id starts after the type (2 bytes), the length (2) and the magic cookie (4). The message
// must hold at least the 20 header bytes, as nothing here checks its size.
StunTransactionId id_of(const std::uint8_t* message) {
  StunTransactionId id;
  std::memcpy(id.data(), message + 8, 12);
  return id;
}

// Takes ints so that hex values and character literals can be mixed in one list without narrowing
// errors; each is cut to its low eight bits.
Bytes bytes(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

TEST(StunVectors, SampleRequestChecksAndReads) {
  auto v = parse_stun(kSampleRequest);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->cls(), StunClass::Request);
  EXPECT_EQ(v->method(), stun_method::kBinding);
  EXPECT_TRUE(check_integrity(*v, short_term_key(kIcePassword)));
  // The same message under another password must fail, which shows that the result depends on the
  // key and not just on the attribute being there.
  EXPECT_FALSE(check_integrity(*v, short_term_key("otra")));
  EXPECT_TRUE(check_fingerprint(*v));
  // The value is 9 bytes long and is followed by three blanks of padding. Reading by the length
  // field keeps those blanks out of the text.
  EXPECT_EQ(find_text_attribute(*v, stun_attr::kUsername), "evtj:h6vY");
  EXPECT_EQ(find_text_attribute(*v, stun_attr::kSoftware), "STUN test client");
  EXPECT_EQ(find_u32_attribute(*v, stun_attr::kPriority), 0x6e0001ffu);
  EXPECT_EQ(find_u64_attribute(*v, stun_attr::kIceControlled), 0x932ff9b151263b36ull);
}

TEST(StunVectors, SampleRequestBuiltByteForByte) {
  // Built with our zero padding, then the vector's blank padding put back in place before the
  // integrity is computed, so that every byte can be compared.
  auto m = stun_header(stun_type::kBindingRequest, id_of(kSampleRequest));
  // The attributes go in the order the vector has them; another order would give different bytes
  // and a different integrity value.
  push_text_attribute(m, stun_attr::kSoftware, "STUN test client");
  push_u32_attribute(m, stun_attr::kPriority, 0x6e0001ff);
  push_u64_attribute(m, stun_attr::kIceControlled, 0x932ff9b151263b36ull);
  push_text_attribute(m, stun_attr::kUsername, "evtj:h6vY");
  // "evtj:h6vY" is 9 bytes, padded to 12, so the last three bytes of the message are the padding.
  EXPECT_EQ(Bytes(m.end() - 3, m.end()), Bytes(3, 0));
  std::fill(m.end() - 3, m.end(), 0x20);
  // The integrity covers the bytes before it, padding included, so it has to come after the blanks
  // are in. The fingerprint in turn covers the integrity attribute and must come last.
  push_integrity(m, short_term_key(kIcePassword));
  push_fingerprint(m);
  // The comparison takes in the header's length field too: 20 + 8 + 12 + 16 bytes of plain
  // attributes, 24 of integrity and 8 of fingerprint make 88, or 0x58. No set_stun_length call is
  // needed for that, since the two pushes keep the field up to date.
  EXPECT_EQ(m, Bytes(std::begin(kSampleRequest), std::end(kSampleRequest)));
}

TEST(StunVectors, ResponsesGiveTheMappedAddress) {
  struct Case {
    ByteView message;
    const char* address;
  } cases[] = {
      {kIpv4Response, "192.0.2.1:32853"},
      {kIpv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto v = parse_stun(c.message);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->cls(), StunClass::Success);
    EXPECT_TRUE(check_integrity(*v, short_term_key(kIcePassword)));
    EXPECT_TRUE(check_fingerprint(*v));
    // Undoing the XOR, port bytes a1 47 against the cookie's 21 12 give 0x8055, or 32853, and e1
    // 12 a6 43 against 21 12 a4 42 gives c0 00 02 01, or 192.0.2.1.
    auto mapped = find_xor_address(*v, stun_attr::kXorMappedAddress);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->to_string(), c.address);
    // The encoder gives the same attribute bytes.
    auto m = stun_header(stun_type::kBindingSuccess, v->transaction_id);
    // The header above carries the vector's own transaction id because the IPv6 mask is made from
    // the cookie and that id; with another id the last 12 address bytes would differ.
    push_xor_address(m, stun_attr::kXorMappedAddress, *mapped);
    // The offset is that of the attribute's 4-byte header, so the range compared below is 4 + 8
    // bytes for IPv4 and 4 + 20 for IPv6. The message headers are left out, since m holds just
    // this one attribute.
    auto a = find_attribute(*v, stun_attr::kXorMappedAddress);
    EXPECT_EQ(
        Bytes(m.begin() + 20, m.end()),
        Bytes(c.message.begin() + a->offset, c.message.begin() + a->offset + 4 + a->value.size()));
  }
}

// The key comes from user name, realm and password together. Attributes again follow the vector's
// order: 24 bytes of USERNAME, 32 of NONCE, 16 of REALM and 24 of integrity make the 96 (0x60) in
// its header.
TEST(StunVectors, LongTermRequestBuiltByteForByte) {
  auto key = long_term_key(kMatrixUser, "example.org", "TheMatrIX");
  auto m = stun_header(stun_type::kBindingRequest, id_of(kLongTermRequest));
  push_text_attribute(m, stun_attr::kUsername, kMatrixUser);
  push_text_attribute(m, stun_attr::kNonce, "f//499k954d6OL34oL9FSTvy64sA");
  push_text_attribute(m, stun_attr::kRealm, "example.org");
  push_integrity(m, key);
  EXPECT_EQ(m, Bytes(std::begin(kLongTermRequest), std::end(kLongTermRequest)));
  auto v = parse_stun(kLongTermRequest);
  ASSERT_TRUE(v);
  EXPECT_TRUE(check_integrity(*v, key));
  // This vector has no FINGERPRINT, and a missing one counts as a failed check, not as a passed
  // one.
  EXPECT_FALSE(check_fingerprint(*v));
  EXPECT_EQ(find_text_attribute(*v, stun_attr::kRealm), "example.org");
}

TEST(StunVectors, AlteredMessagesFailTheChecks) {
  Bytes m(std::begin(kIpv4Response), std::end(kIpv4Response));
  // The header takes 20 bytes and SOFTWARE 16, so the attribute starts at 36 and its value at 40;
  // byte 45 is the second byte of the address. No type or length changes, so the message still
  // parses and the checks alone have to notice.
  m[45] ^= 1;  // inside XOR-MAPPED-ADDRESS
  auto v = parse_stun(m);
  ASSERT_TRUE(v);
  EXPECT_FALSE(check_integrity(*v, short_term_key(kIcePassword)));
  EXPECT_FALSE(check_fingerprint(*v));
}

// The class sits in bits 0x0010 and 0x0100, between the method's bits. Allocate is 3 and Error
// sets both class bits, which gives 0x0113; 0x0017 has the lower one alone, so it is an Indication
// of method 7. The test goes from parts to type and back.
TEST(StunMessage, TypesAndClasses) {
  EXPECT_EQ(stun_message_type(stun_method::kBinding, StunClass::Success), 0x0101);
  EXPECT_EQ(stun_message_type(stun_method::kBinding, StunClass::Error), 0x0111);
  EXPECT_EQ(stun_message_type(stun_method::kSend, StunClass::Indication), 0x0016);
  EXPECT_EQ(stun_message_type(stun_method::kAllocate, StunClass::Error), 0x0113);
  EXPECT_EQ(stun_class_of(0x0113), StunClass::Error);
  EXPECT_EQ(stun_method_of(0x0113), stun_method::kAllocate);
  EXPECT_EQ(stun_class_of(0x0017), StunClass::Indication);
  EXPECT_EQ(stun_method_of(0x0017), stun_method::kData);
}

// Two equal ids of 12 random bytes are too unlikely to matter, so a failure here means that the
// generator repeats itself.
TEST(StunMessage, TransactionIdsAreFresh) {
  EXPECT_NE(os::random_array<StunTransactionId>(), os::random_array<StunTransactionId>());
}

TEST(StunMessage, Recognition) {
  // 20 bytes with a length field of 4: size mismatch.
  auto m = stun_header(stun_type::kBindingRequest, {});
  m[3] = 4;
  EXPECT_FALSE(parse_stun(m));
  // Each change is undone before the next one, so that every refusal has a single cause. The plain
  // header with length 0 is itself a valid message.
  m[3] = 0;
  EXPECT_TRUE(parse_stun(m));
  // The two top bits of a STUN message are zero; 0x80 sets one of them.
  m[0] = 0x80;
  EXPECT_FALSE(parse_stun(m));
  m[0] = 0;
  m[4] = 0;  // no magic cookie
  EXPECT_FALSE(parse_stun(m));

  // In turn: fewer bytes than the 4-byte header, a length of 2 with one byte of data, and channel
  // 0x5000, which is refused although its top bits are 01 like those of 0x4000.
  EXPECT_FALSE(parse_channel_data(bytes({0x40, 0x00, 0x00})));
  EXPECT_FALSE(parse_channel_data(bytes({0x40, 0x00, 0x00, 0x02, 0xAA})));
  EXPECT_FALSE(parse_channel_data(bytes({0x50, 0x00, 0x00, 0x00})));
  // Two bytes of padding after the data are accepted, and the length field of 2 keeps them out of
  // what is read.
  auto padded = bytes({0x40, 0x01, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x00});
  auto cd = parse_channel_data(padded);
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->channel, 0x4001);
  EXPECT_EQ(Bytes(cd->data.begin(), cd->data.end()), bytes({0xAA, 0xBB}));
}

// A message from raw attribute bytes, length field set to match.
Bytes with_attributes(const Bytes& attrs) {
  auto m = stun_header(0x0101, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  // The bytes go in as they are, not through push_attribute, so that a test can leave out padding
  // or give a false length.
  m.insert(m.end(), attrs.begin(), attrs.end());
  set_stun_length(m);
  return m;
}

TEST(StunMessage, AttributeWalkEdgeCases) {
  // The last attribute without its padding is still read.
  auto m = with_attributes(
      bytes({0x00, 0x06, 0x00, 0x01, 0xAA, 0, 0, 0, 0x00, 0x14, 0x00, 0x03, 'a', 'b', 'c'}));
  // The attributes take 8 + 7 = 15 bytes, so a length that is no multiple of four must parse. To
  // reach REALM the walk has to step over the three padding bytes of the one-byte attribute before
  // it.
  auto v = parse_stun(m);
  ASSERT_TRUE(v);
  EXPECT_EQ(find_text_attribute(*v, stun_attr::kRealm), "abc");
  // Two REALMs: the first counts.
  auto two = with_attributes(
      bytes({0x00, 0x14, 0x00, 0x01, 'x', 0, 0, 0, 0x00, 0x14, 0x00, 0x01, 'y', 0, 0, 0}));
  EXPECT_EQ(find_text_attribute(*parse_stun(two), stun_attr::kRealm), "x");
  // A value running past the end ends the walk.
  auto past = with_attributes(bytes({0x00, 0x14, 0x00, 0x09, 'x', 0, 0, 0}));
  // The attribute claims 9 bytes and 4 are left. The message as a whole still parses; it is the
  // lookup that finds nothing.
  EXPECT_FALSE(find_text_attribute(*parse_stun(past), stun_attr::kRealm));
  // Invalid UTF-8 is replaced.
  auto bad = with_attributes(bytes({0x00, 0x14, 0x00, 0x03, 'a', 0xFF, 'b', 0}));
  // EF BF BD is U+FFFD in UTF-8. The literal is split because b is a hex digit and would otherwise
  // be taken into the \xBD escape.
  EXPECT_EQ(find_text_attribute(*parse_stun(bad), stun_attr::kRealm),
            "a\xEF\xBF\xBD"
            "b");
}

// The third byte holds the hundreds in its low three bits and the fourth the rest: 4 and 38 give
// 438, and 0xFC & 7 is 4, hence 400. A missing reason reads as empty text, while a value under
// four bytes gives no code at all.
TEST(StunMessage, ErrorCodes) {
  struct Case {
    Bytes value;
    std::optional<std::pair<int, std::string>> expected;
  } cases[] = {
      {bytes({0, 0, 4, 1, 'U', 'n', 'a', 'u', 't', 'h', 'o', 'r', 'i', 'z', 'e', 'd'}),
       std::pair{401, std::string("Unauthorized")}},
      {bytes({0, 0, 4, 38}), std::pair{438, std::string()}},
      {bytes({0xFF, 0xFF, 0xFC, 0}), std::pair{400, std::string()}},  // only the low class bits
      {bytes({0, 0, 4}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = stun_header(0x0113, {});
    push_attribute(m, stun_attr::kErrorCode, c.value);
    set_stun_length(m);
    EXPECT_EQ(find_error_code(*parse_stun(m)), c.expected);
  }
  auto m = stun_header(0x0111, {});
  push_error_code(m, 487, "Role Conflict");
  set_stun_length(m);
  EXPECT_EQ(find_error_code(*parse_stun(m)), (std::pair{487, std::string("Role Conflict")}));
}

TEST(StunMessage, XorAddressLengthsAndFamilies) {
  auto v4 = *SocketAddress::parse("203.0.113.9:4000");
  auto m = stun_header(0x0101, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2});
  push_xor_address(m, stun_attr::kXorMappedAddress, v4);
  set_stun_length(m);
  // Skips the 20-byte message header and the 4-byte attribute header, leaving the 8 bytes of the
  // IPv4 value: a zero, the family, the port and the address.
  Bytes value(m.begin() + 24, m.end());
  struct Case {
    int family;
    std::size_t size;
    bool readable;
  } cases[] = {{2, 8, false}, {1, 20, true}, {1, 7, false}, {3, 8, false}, {1, 3, false}};
  // Each case cuts or zero-fills the good value and then sets its family byte. Family 2 needs more
  // than 8 bytes and family 3 is unknown, while an IPv4 value with 12 spare bytes is still read as
  // the same address. Sizes must stay at 2 or more for val[1] to exist.
  for (const auto& c : cases) {
    Bytes val = value;
    val.resize(c.size, 0);
    val[1] = static_cast<std::uint8_t>(c.family);
    auto mm = stun_header(0x0101, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2});
    push_attribute(mm, stun_attr::kXorMappedAddress, val);
    set_stun_length(mm);
    auto got = find_xor_address(*parse_stun(mm), stun_attr::kXorMappedAddress);
    EXPECT_EQ(got.has_value(), c.readable) << c.family << " " << c.size;
    if (got) {
      EXPECT_EQ(*got, v4);
    }
  }
  // IPv6 round trip through the transaction-id mask.
  auto v6 = *SocketAddress::parse("[2001:db8::7]:9");
  auto m6 = stun_header(0x0101, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2});
  push_xor_address(m6, stun_attr::kXorPeerAddress, v6);
  set_stun_length(m6);
  EXPECT_EQ(find_xor_address(*parse_stun(m6), stun_attr::kXorPeerAddress), v6);
}

// ChannelData has the same frame as an attribute: two bytes of number, two of length, then the
// data. With padding, five bytes are filled up to eight, but the length field stays 5.
TEST(StunMessage, ChannelDataPadding) {
  Bytes five = bytes({1, 2, 3, 4, 5});
  EXPECT_EQ(make_attribute(0x4000, five, true),
            bytes({0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0}));
  EXPECT_EQ(make_attribute(0x4000, five, false), bytes({0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5}));
}

TEST(StunMessage, IntegrityFollowedByFingerprintStillChecks) {
  auto key = long_term_key("u", "r", "p");
  auto m = stun_header(stun_type::kAllocateRequest, os::random_array<StunTransactionId>());
  push_attribute(m, stun_attr::kRequestedTransport, bytes({17, 0, 0, 0}));
  push_integrity(m, key);
  EXPECT_EQ(m.size(), 20u + 8 + 24);
  // The body is 8 bytes of transport and 24 of integrity. The fingerprint then raises the length
  // to 40, so check_integrity has to work with the 32 that stood there when the integrity was
  // computed.
  EXPECT_EQ(m[3], 32);
  push_fingerprint(m);
  auto v = parse_stun(m);
  ASSERT_TRUE(v);
  EXPECT_TRUE(check_integrity(*v, key));
  EXPECT_TRUE(check_fingerprint(*v));
}

// A port is required, IPv6 must be in brackets and IPv4 must not be, ports end at 65535 and names
// are not looked up. The accepted texts are already in the form to_string writes, so they must
// come back unchanged.
TEST(SocketAddressText, ParseAndShow) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"192.0.2.1:3478", true},   {"[2001:db8::1]:443", true}, {"[fe80::1%3]:5", true},
               {"192.0.2.1", false},       {"2001:db8::1:5", false},    {"[192.0.2.1]:5", false},
               {"192.0.2.1:70000", false}, {"nombre:80", false}};
  for (const auto& c : cases) {
    auto a = SocketAddress::parse(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    if (a) {
      EXPECT_EQ(a->to_string(), c.text);
    }
  }
  // The scope after % is part of the address's identity, so the same link-local address with and
  // without it must differ.
  EXPECT_NE(*SocketAddress::parse("[fe80::1%3]:5"), *SocketAddress::parse("[fe80::1]:5"));
  EXPECT_TRUE(IpAddress::parse("::")->is_unspecified());
  EXPECT_TRUE(IpAddress::parse("::1")->is_loopback());
  EXPECT_EQ(fmt::format("{}", *SocketAddress::parse("[::1]:9")), "[::1]:9");
}

}  // namespace
}  // namespace tarvix::proto
