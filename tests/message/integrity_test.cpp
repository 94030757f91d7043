// SHA-256 and HMAC-SHA256 against the published vectors (FIPS 180-2 examples,
// RFC 4231), and MESSAGE-INTEGRITY-SHA256 against a message whose digest was
// computed independently (Python's hmac module), written out byte by byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "message/message_integrity.h"
#include "message/modern_codec.h"
#include "message/sha256.h"

namespace natprobe {
namespace {

std::string Hex(const std::uint8_t* bytes, std::size_t length) {
  std::string text;
  char pair[3];
  for (std::size_t i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

std::string Sha256Hex(const std::string& message, int repeat = 1) {
  Sha256 hash;
  for (int i = 0; i < repeat; ++i) {
    hash.Update(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  }
  std::uint8_t digest[Sha256DigestSize];
  hash.Finish(digest);
  return Hex(digest, sizeof digest);
}

TEST(Sha256, PublishedVectors) {
  struct Case {
    std::string message;
    int repeat;
    const char* digest;
  } const cases[] = {
      {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first block's padding.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // A million bytes fed 1,000 at a time: updates that straddle blocks.
      {std::string(1000, 'a'), 1000,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha256Hex(c.message, c.repeat), c.digest) << c.message.substr(0, 16);
  }
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::string key;
    std::string data;
    const char* mac;
  } const cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.data.data());
    // The same message given whole and cut in two pieces.
    const ByteSpan whole[] = {{data, c.data.size()}};
    const ByteSpan split[] = {{data, 3}, {data + 3, c.data.size() - 3}};
    for (const auto& pieces :
         {std::pair{whole, std::size_t{1}}, std::pair{split, std::size_t{2}}}) {
      std::uint8_t mac[Sha256DigestSize];
      HmacSha256(reinterpret_cast<const std::uint8_t*>(c.key.data()), c.key.size(), pieces.first,
                 pieces.second, mac);
      EXPECT_EQ(Hex(mac, sizeof mac), c.mac) << c.data;
    }
  }
}

constexpr char Key[] = "rendezvous-key";
const auto* const KeyBytes = reinterpret_cast<const std::uint8_t*>(Key);
constexpr std::size_t KeyLength = sizeof Key - 1;

// A binding request with USERNAME "natprobe", then MESSAGE-INTEGRITY-SHA256
// under Key and FINGERPRINT, computed outside this code base.
constexpr std::uint8_t Signed[] = {
    0x00, 0x01, 0x00, 0x38, 0x21, 0x12, 0xa4, 0x42, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
    0x09, 0x0a, 0x0b, 0x0c, 0x00, 0x06, 0x00, 0x08, 0x6e, 0x61, 0x74, 0x70, 0x72, 0x6f, 0x62, 0x65,
    0x00, 0x1c, 0x00, 0x20, 0x59, 0xcc, 0x51, 0xd8, 0x98, 0xb2, 0xcf, 0xb4, 0xa8, 0x14, 0xc7, 0x74,
    0x8c, 0xe4, 0xaa, 0xae, 0x81, 0xdd, 0xfe, 0x39, 0xab, 0xcc, 0xe0, 0xb7, 0xc7, 0x65, 0x1d, 0x5c,
    0x2b, 0x94, 0xef, 0xad, 0x80, 0x28, 0x00, 0x04, 0x10, 0x43, 0xc6, 0x27};
constexpr std::size_t UnsignedLength = 32;  // header and USERNAME

TEST(MessageIntegritySha256, WritesWhatAnIndependentImplementationComputes) {
  std::uint8_t buffer[128] = {};
  std::memcpy(buffer, Signed, UnsignedLength);
  buffer[3] = 0x0c;  // the unsigned message's own length
  EXPECT_EQ(AppendIntegritySha256(buffer, UnsignedLength, sizeof buffer, KeyBytes, KeyLength, true),
            sizeof Signed);
  EXPECT_EQ(Hex(buffer, sizeof Signed), Hex(Signed, sizeof Signed));
  EXPECT_EQ(CheckIntegritySha256(Signed, sizeof Signed, KeyBytes, KeyLength),
            IntegrityCheck::Valid);
  // The codec still reads it, FINGERPRINT verified and the digest kept.
  ModernMessage record{};
  ASSERT_EQ(DeserializeModernMessage(Signed, sizeof Signed, record), ModernDecodeResult::Accepted);
  EXPECT_EQ(record.fingerprint, 1);
  EXPECT_TRUE(record.messageIntegritySha256.present);

  // Without FINGERPRINT, and too small a buffer.
  buffer[3] = 0x0c;
  EXPECT_EQ(
      AppendIntegritySha256(buffer, UnsignedLength, sizeof buffer, KeyBytes, KeyLength, false),
      UnsignedLength + 36);
  EXPECT_EQ(CheckIntegritySha256(buffer, UnsignedLength + 36, KeyBytes, KeyLength),
            IntegrityCheck::Valid);
  std::memcpy(buffer, Signed, UnsignedLength);
  buffer[3] = 0x0c;
  EXPECT_EQ(
      AppendIntegritySha256(buffer, UnsignedLength, UnsignedLength + 40, KeyBytes, KeyLength, true),
      0u);
}

TEST(MessageIntegritySha256, NoAlteredMessageOrOtherKeyPasses) {
  // Every single-byte change, anywhere, is caught (the FINGERPRINT's bytes
  // are outside the digest: changing them makes the message malformed only
  // where the attribute's header changes).
  for (std::size_t at = 0; at < sizeof Signed - 8; ++at) {
    std::uint8_t altered[sizeof Signed];
    std::memcpy(altered, Signed, sizeof Signed);
    altered[at] ^= 0x01;
    EXPECT_NE(CheckIntegritySha256(altered, sizeof altered, KeyBytes, KeyLength),
              IntegrityCheck::Valid)
        << "byte " << at;
  }
  const std::uint8_t other[] = "rendezvous-kex";
  EXPECT_EQ(CheckIntegritySha256(Signed, sizeof Signed, other, KeyLength),
            IntegrityCheck::Mismatch);

  struct Case {
    const char* what;
    std::size_t length;
    IntegrityCheck expected;
  } const cases[] = {
      {"unsigned", UnsignedLength, IntegrityCheck::Missing},
      {"cut inside the digest", 52, IntegrityCheck::Malformed},
      {"header only", 20, IntegrityCheck::Missing},
      {"shorter than a header", 12, IntegrityCheck::Malformed},
  };
  for (const Case& c : cases) {
    std::uint8_t cut[sizeof Signed];
    std::memcpy(cut, Signed, sizeof Signed);
    cut[2] = static_cast<std::uint8_t>((c.length - 20) >> 8);
    cut[3] = static_cast<std::uint8_t>(c.length - 20);
    EXPECT_EQ(CheckIntegritySha256(cut, c.length, KeyBytes, KeyLength), c.expected) << c.what;
  }

  // An attribute after the digest (but FINGERPRINT) is outside it: anyone
  // could have added it.
  std::uint8_t extended[sizeof Signed + 8] = {};
  std::memcpy(extended, Signed, sizeof Signed - 8);
  const std::uint8_t software[] = {0x80, 0x22, 0x00, 0x04, 'e', 'v', 'i', 'l'};
  std::memcpy(extended + sizeof Signed - 8, software, sizeof software);
  extended[3] = 0x38;
  EXPECT_EQ(CheckIntegritySha256(extended, sizeof Signed, KeyBytes, KeyLength),
            IntegrityCheck::Malformed);
}

}  // namespace
}  // namespace natprobe
