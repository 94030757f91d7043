#include "message/rendezvous_codec.h"

#include <cstring>

#include "message/byte_order.h"
#include "message/message_integrity.h"
#include "message/sha256.h"
#include "net/socket_layer.h"

namespace natprobe {
namespace {

constexpr char CodeAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";  // Crockford's base 32
static_assert(sizeof CodeAlphabet - 1 == 32);
constexpr char CodeSalt[] = "natprobe rendezvous 1";
constexpr char ServerKeySalt[] = "natprobe rendezvous server key 1";
constexpr std::size_t IntegrityAndFingerprintSize = 4 + IntegritySha256Size + 8;

std::size_t Padded(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

const std::uint8_t* Bytes(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

void Label(const std::uint8_t* key, std::size_t keyLength, const char* label,
           std::uint8_t (&out)[Sha256DigestSize]) {
  const ByteSpan piece{Bytes(label), std::strlen(label)};
  HmacSha256(key, keyLength, &piece, 1, out);
}

// A message under construction: a header, then attributes, each length checked.
class Writer {
 public:
  Writer(std::uint8_t* out, std::size_t capacity, std::uint16_t type,
         const std::uint8_t (&transactionId)[12])
      : out_(out), capacity_(capacity) {
    if (capacity < ModernHeaderSize) {
      failed_ = true;
      return;
    }
    StoreBigEndian<std::uint16_t>(out, type);
    StoreBigEndian<std::uint16_t>(out + 2, 0);
    StoreBigEndian<std::uint32_t>(out + 4, MagicCookie);
    std::memcpy(out + 8, transactionId, 12);
    length_ = ModernHeaderSize;
  }
  // Reserves an attribute of valueLength bytes (zero padding included) and
  // returns where its value goes, or null when it does not fit.
  std::uint8_t* Add(std::uint16_t type, std::size_t valueLength) {
    const std::size_t total = 4 + Padded(valueLength);
    if (failed_ || length_ + total > capacity_ || valueLength > 0xFFFF) {
      failed_ = true;
      return nullptr;
    }
    std::uint8_t* at = out_ + length_;
    StoreBigEndian<std::uint16_t>(at, type);
    StoreBigEndian<std::uint16_t>(at + 2, static_cast<std::uint16_t>(valueLength));
    std::memset(at + 4, 0, Padded(valueLength));
    length_ += total;
    return at + 4;
  }
  void AddBytes(std::uint16_t type, const std::uint8_t* bytes, std::size_t length) {
    if (std::uint8_t* value = Add(type, length); value != nullptr && length > 0) {
      std::memcpy(value, bytes, length);
    }
  }
  void AddWord(std::uint16_t type, std::uint32_t word) {
    if (std::uint8_t* value = Add(type, 4)) StoreBigEndian<std::uint32_t>(value, word);
  }
  // XOR-MAPPED-ADDRESS's encoding (RFC 8489 section 14.2).
  void AddXorAddress(std::uint16_t type, const IpEndpoint& endpoint) {
    const std::size_t size = IpAddressLength(endpoint.address.family);
    if (size == 0) return;
    std::uint8_t* value = Add(type, 4 + size);
    if (value == nullptr) return;
    value[1] = endpoint.address.family == IpFamily::V4 ? 0x01 : 0x02;
    StoreBigEndian<std::uint16_t>(value + 2,
                                  static_cast<std::uint16_t>(endpoint.port ^ (MagicCookie >> 16)));
    for (std::size_t i = 0; i < size; ++i) value[4 + i] = endpoint.address.bytes[i] ^ out_[4 + i];
  }
  // Pads the message with PADDING so that it ends at total bytes once signed.
  void PadTo(std::size_t total) {
    const std::size_t unsignedTarget = total - IntegrityAndFingerprintSize;
    if (failed_ || length_ + 4 > unsignedTarget) return;
    Add(modern::Padding, unsignedTarget - length_ - 4);
  }
  std::size_t Sign(const std::uint8_t (&key)[RendezvousKeySize]) {
    if (failed_) return 0;
    StoreBigEndian<std::uint16_t>(out_ + 2, static_cast<std::uint16_t>(length_ - ModernHeaderSize));
    return AppendIntegritySha256(out_, length_, capacity_, key, RendezvousKeySize, true);
  }

 private:
  std::uint8_t* out_;
  std::size_t capacity_;
  std::size_t length_ = 0;
  bool failed_ = false;
};

// One attribute as found.
struct Found {
  const std::uint8_t* value = nullptr;
  std::size_t length = 0;
};

// The attributes of a framed message, each once; false on a repeat, a known
// attribute of the wrong size or an unknown comprehension-required one.
struct Attributes {
  Found id, role, candidates, peerState, xorPeer, expires, xorMapped, errorCode;
};

bool Collect(const std::uint8_t* bytes, std::size_t length, Attributes& found) {
  std::size_t at = ModernHeaderSize;
  while (at + 4 <= length) {
    const std::uint16_t type = LoadBigEndian<std::uint16_t>(bytes + at);
    const std::size_t valueLength = LoadBigEndian<std::uint16_t>(bytes + at + 2);
    const std::uint8_t* value = bytes + at + 4;
    at += 4 + Padded(valueLength);
    if (at > length) return false;
    Found* slot = nullptr;
    switch (type) {
      case rendezvous_attribute::Id:
        slot = &found.id;
        break;
      case rendezvous_attribute::Role:
        slot = &found.role;
        break;
      case rendezvous_attribute::Candidates:
        slot = &found.candidates;
        break;
      case rendezvous_attribute::PeerState:
        slot = &found.peerState;
        break;
      case rendezvous_attribute::XorPeerSource:
        slot = &found.xorPeer;
        break;
      case rendezvous_attribute::Expires:
        slot = &found.expires;
        break;
      case modern::XorMappedAddress:
        slot = &found.xorMapped;
        break;
      case modern::ErrorCode:
        slot = &found.errorCode;
        break;
      // What the integrity check covers, and what may pad or follow it.
      case modern::Padding:
      case modern::Software:
      case modern::Fingerprint:
        continue;
      case modern::MessageIntegritySha256:
        return true;  // nothing after it is believed
      default:
        if (modern::ComprehensionRequired(type)) return false;
        continue;
    }
    if (slot->value != nullptr) return false;
    slot->value = value;
    slot->length = valueLength;
  }
  return true;
}

bool ReadXorAddress(const Found& found, const std::uint8_t* header, IpEndpoint& endpoint) {
  if (found.value == nullptr || found.length < 4) return false;
  const std::uint8_t family = found.value[1];
  const std::size_t size = family == 0x01 ? Ipv4AddressSize : family == 0x02 ? Ipv6AddressSize : 0;
  if (size == 0 || found.length != 4 + size) return false;
  endpoint = IpEndpoint{};
  endpoint.address.family = family == 0x01 ? IpFamily::V4 : IpFamily::V6;
  endpoint.port = static_cast<std::uint16_t>(LoadBigEndian<std::uint16_t>(found.value + 2) ^
                                             (MagicCookie >> 16));
  for (std::size_t i = 0; i < size; ++i)
    endpoint.address.bytes[i] = found.value[4 + i] ^ header[4 + i];
  return true;
}

bool ReadWord(const Found& found, std::uint32_t& word) {
  if (found.value == nullptr || found.length != 4) return false;
  word = LoadBigEndian<std::uint32_t>(found.value);
  return true;
}

bool ReadCandidates(const Found& found, std::uint8_t (&out)[MaxRendezvousCandidates],
                    std::uint16_t& length) {
  length = 0;
  if (found.value == nullptr) return true;  // none given
  if (found.length > MaxRendezvousCandidates) return false;
  std::memcpy(out, found.value, found.length);
  length = static_cast<std::uint16_t>(found.length);
  return true;
}

}  // namespace

bool MakeRendezvousCode(char (&code)[CodeTextSize]) {
  std::uint8_t random[CodeLetters];
  if (!FillSecureRandom(random, sizeof random)) return false;
  int written = 0;
  for (int i = 0; i < CodeLetters; ++i) {
    if (i == CodeLetters / 2) code[written++] = '-';
    code[written++] = CodeAlphabet[random[i] & 31];  // 256 is a multiple of 32: no bias
  }
  code[written] = '\0';
  return true;
}

bool NormalizeRendezvousCode(const char* typed, char (&canonical)[CodeLetters + 1]) {
  int count = 0;
  for (const char* at = typed; *at != '\0'; ++at) {
    char letter = *at;
    if (letter == '-' || letter == ' ') continue;
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter == 'O') letter = '0';
    if (letter == 'I' || letter == 'L') letter = '1';
    if (std::strchr(CodeAlphabet, letter) == nullptr || letter == '\0') return false;
    if (count == CodeLetters) return false;
    canonical[count++] = letter;
  }
  canonical[count] = '\0';
  return count == CodeLetters;
}

RendezvousKeys DeriveRendezvousKeys(const char (&canonical)[CodeLetters + 1]) {
  std::uint8_t master[Sha256DigestSize];
  const ByteSpan code{Bytes(canonical), CodeLetters};
  HmacSha256(Bytes(CodeSalt), sizeof CodeSalt - 1, &code, 1, master);
  RendezvousKeys keys{};
  std::uint8_t digest[Sha256DigestSize];
  Label(master, sizeof master, "id", digest);
  std::memcpy(keys.id, digest, RendezvousIdSize);
  Label(master, sizeof master, "peer", keys.peerKey);
  DeriveRendezvousServerKey(keys.id, keys.serverKey);
  return keys;
}

void DeriveRendezvousServerKey(const std::uint8_t (&id)[RendezvousIdSize],
                               std::uint8_t (&key)[RendezvousKeySize]) {
  const ByteSpan piece{id, RendezvousIdSize};
  HmacSha256(Bytes(ServerKeySalt), sizeof ServerKeySalt - 1, &piece, 1, key);
}

std::size_t WriteRendezvousRequest(const RendezvousRequest& request,
                                   const std::uint8_t (&serverKey)[RendezvousKeySize],
                                   std::uint8_t* out, std::size_t capacity) {
  if (request.candidatesLength > MaxRendezvousCandidates) return 0;
  Writer writer(out, capacity, RendezvousRequestType, request.transactionId);
  writer.AddBytes(rendezvous_attribute::Id, request.id, RendezvousIdSize);
  writer.AddWord(rendezvous_attribute::Role, static_cast<std::uint32_t>(request.role));
  writer.AddBytes(rendezvous_attribute::Candidates, request.candidates, request.candidatesLength);
  writer.PadTo(RendezvousRequestSize);
  return writer.Sign(serverKey);
}

RendezvousParse ParseRendezvousRequest(const std::uint8_t* bytes, std::size_t length,
                                       RendezvousRequest& request) {
  request = RendezvousRequest{};
  if (!IsFramedModernMessage(bytes, length) ||
      LoadBigEndian<std::uint16_t>(bytes) != RendezvousRequestType) {
    return RendezvousParse::NotRendezvous;
  }
  if (length < RendezvousRequestSize) return RendezvousParse::Unpadded;
  Attributes found;
  if (!Collect(bytes, length, found)) return RendezvousParse::Malformed;
  if (found.id.value == nullptr || found.id.length != RendezvousIdSize) {
    return RendezvousParse::Malformed;
  }
  std::memcpy(request.id, found.id.value, RendezvousIdSize);
  std::uint8_t key[RendezvousKeySize];
  DeriveRendezvousServerKey(request.id, key);
  if (CheckIntegritySha256(bytes, length, key, sizeof key) != IntegrityCheck::Valid) {
    return RendezvousParse::BadIntegrity;
  }
  std::memcpy(request.transactionId, bytes + 8, 12);
  std::uint32_t role = 0;
  if (!ReadWord(found.role, role) || role > 1) return RendezvousParse::Malformed;
  request.role = static_cast<RendezvousRole>(role);
  if (!ReadCandidates(found.candidates, request.candidates, request.candidatesLength)) {
    return RendezvousParse::Malformed;
  }
  return RendezvousParse::Accepted;
}

std::size_t WriteRendezvousAnswer(const RendezvousAnswer& answer,
                                  const std::uint8_t (&serverKey)[RendezvousKeySize],
                                  std::uint8_t* out, std::size_t capacity) {
  if (answer.peerCandidatesLength > MaxRendezvousCandidates) return 0;
  Writer writer(out, capacity, answer.success ? RendezvousSuccessType : RendezvousErrorType,
                answer.transactionId);
  if (!answer.success) {
    if (std::uint8_t* value = writer.Add(modern::ErrorCode, 4)) {
      value[2] = static_cast<std::uint8_t>(answer.errorCode / 100);
      value[3] = static_cast<std::uint8_t>(answer.errorCode % 100);
    }
    return writer.Sign(serverKey);
  }
  writer.AddXorAddress(modern::XorMappedAddress, answer.mapped);
  writer.AddWord(rendezvous_attribute::Expires, answer.expiresSeconds);
  writer.AddWord(rendezvous_attribute::PeerState, answer.peerPresent ? 1 : 0);
  if (answer.peerPresent) {
    writer.AddXorAddress(rendezvous_attribute::XorPeerSource, answer.peerSource);
    writer.AddBytes(rendezvous_attribute::Candidates, answer.peerCandidates,
                    answer.peerCandidatesLength);
  }
  return writer.Sign(serverKey);
}

RendezvousParse ParseRendezvousAnswer(const std::uint8_t* bytes, std::size_t length,
                                      const std::uint8_t (&serverKey)[RendezvousKeySize],
                                      RendezvousAnswer& answer) {
  answer = RendezvousAnswer{};
  if (!IsFramedModernMessage(bytes, length)) return RendezvousParse::NotRendezvous;
  const std::uint16_t type = LoadBigEndian<std::uint16_t>(bytes);
  if (type != RendezvousSuccessType && type != RendezvousErrorType) {
    return RendezvousParse::NotRendezvous;
  }
  if (CheckIntegritySha256(bytes, length, serverKey, RendezvousKeySize) != IntegrityCheck::Valid) {
    return RendezvousParse::BadIntegrity;
  }
  Attributes found;
  if (!Collect(bytes, length, found)) return RendezvousParse::Malformed;
  std::memcpy(answer.transactionId, bytes + 8, 12);
  answer.success = type == RendezvousSuccessType;
  if (!answer.success) {
    if (found.errorCode.value == nullptr || found.errorCode.length < 4) {
      return RendezvousParse::Malformed;
    }
    answer.errorCode =
        static_cast<std::uint16_t>((found.errorCode.value[2] & 7) * 100 + found.errorCode.value[3]);
    return RendezvousParse::Accepted;
  }
  std::uint32_t state = 0;
  if (!ReadXorAddress(found.xorMapped, bytes, answer.mapped) ||
      !ReadWord(found.expires, answer.expiresSeconds) || !ReadWord(found.peerState, state) ||
      state > 1) {
    return RendezvousParse::Malformed;
  }
  answer.peerPresent = state == 1;
  if (answer.peerPresent &&
      (!ReadXorAddress(found.xorPeer, bytes, answer.peerSource) ||
       !ReadCandidates(found.candidates, answer.peerCandidates, answer.peerCandidatesLength))) {
    return RendezvousParse::Malformed;
  }
  return RendezvousParse::Accepted;
}

}  // namespace natprobe
