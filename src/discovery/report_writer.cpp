#include "discovery/report_writer.h"

#include "net/ip_text.h"

namespace natprobe {

void ReportWriter::PutUnsigned(std::uint64_t value) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) Put(digits[--count]);
}

void ReportWriter::PutSigned(std::int64_t value) {
  if (value < 0) {
    Put('-');
    // Through unsigned arithmetic, so that the most negative value negates too.
    PutUnsigned(~static_cast<std::uint64_t>(value) + 1);
    return;
  }
  PutUnsigned(static_cast<std::uint64_t>(value));
}

void ReportWriter::PadFrom(std::size_t mark, std::size_t width) {
  const std::size_t used = length_ - mark;
  std::size_t pad = used < width ? width - used : 1;
  while (pad-- > 0) Put(' ');
}

int ReportWriter::Finish(std::size_t* written) {
  if (length_ + 1 > size_) {
    if (buffer_ != nullptr && size_ > 0) buffer_[0] = '\0';
    if (written != nullptr) *written = length_ + 1;
    return NATPROBE_E_BUFFER_TOO_SMALL;
  }
  buffer_[length_] = '\0';
  if (written != nullptr) *written = length_;
  return NATPROBE_OK;
}

void JsonWriter::NewLine() {
  out_.Put('\n');
  for (int i = 0; i < (depth_ + indent_) * 2; ++i) out_.Put(' ');
}

void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!empty_[depth_]) out_.Put(',');
  empty_[depth_] = false;
  NewLine();
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  out_.Put('"');
  out_.Put(key);
  out_.Put("\": ");
  afterKey_ = true;
}

int JsonWriter::Embed() {
  BeforeValue();
  return depth_ + indent_;
}

void JsonWriter::Open(char bracket) {
  BeforeValue();
  out_.Put(bracket);
  // Deeper than any report goes; the layout would only lose its indentation.
  if (depth_ < MaxDepth) ++depth_;
  empty_[depth_] = true;
}

void JsonWriter::Close(char bracket) {
  const bool empty = empty_[depth_];
  if (depth_ > 0) --depth_;
  if (!empty) NewLine();
  out_.Put(bracket);
}

namespace {

const char HexDigits[] = "0123456789abcdef";

// One character of a JSON string as nlohmann escapes it: the quote, the
// backslash and the six short forms, other C0 controls as \u00xx; everything
// else (DEL and all of UTF-8 included) as it is.
void PutJsonChar(ReportWriter& out, char c) {
  switch (c) {
    case '"':
      out.Put("\\\"");
      return;
    case '\\':
      out.Put("\\\\");
      return;
    case '\b':
      out.Put("\\b");
      return;
    case '\f':
      out.Put("\\f");
      return;
    case '\n':
      out.Put("\\n");
      return;
    case '\r':
      out.Put("\\r");
      return;
    case '\t':
      out.Put("\\t");
      return;
    default:
      break;
  }
  const auto byte = static_cast<std::uint8_t>(c);
  if (byte < 0x20) {
    out.Put("\\u00");
    out.Put(HexDigits[byte >> 4]);
    out.Put(HexDigits[byte & 0x0F]);
    return;
  }
  out.Put(c);
}

void PutHex(ReportWriter& out, std::uint32_t value, int digits) {
  const char upper[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.Put(upper[(value >> shift) & 0xF]);
}

// Code points that change how a terminal shows what follows.
bool IsControl(std::uint32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

void JsonWriter::String(std::string_view text) {
  BeforeValue();
  out_.Put('"');
  for (const char c : text) PutJsonChar(out_, c);
  out_.Put('"');
}

void JsonWriter::ServerText(std::string_view text) {
  // A result's texts are shorter than NATPROBE_MAX_TEXT; a longer one is cut
  // here rather than written past the room.
  FixedText<NATPROBE_MAX_TEXT * 3> valid;
  ReportWriter utf8(valid.text, sizeof valid.text);
  WriteServerTextUtf8(utf8, text.substr(0, NATPROBE_MAX_TEXT - 1));
  // By the count written, not the first zero: a server's text may hold one.
  std::size_t length = 0;
  utf8.Finish(&length);
  String({valid.text, length});
}

void JsonWriter::Null() {
  BeforeValue();
  out_.Put("null");
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_.Put(value ? "true" : "false");
}

void JsonWriter::Unsigned(std::uint64_t value) {
  BeforeValue();
  out_.PutUnsigned(value);
}

void JsonWriter::Signed(std::int64_t value) {
  BeforeValue();
  out_.PutSigned(value);
}

void JsonWriter::Milliseconds(std::uint32_t micros) {
  BeforeValue();
  out_.PutUnsigned(micros / 1000);
  out_.Put('.');
  std::uint32_t fraction = micros % 1000;
  if (fraction == 0) {
    out_.Put('0');
    return;
  }
  for (std::uint32_t unit = 100; fraction != 0; unit /= 10) {
    out_.Put(static_cast<char>('0' + fraction / unit));
    fraction %= unit;
  }
}

void JsonWriter::Endpoint(const natprobe_endpoint& endpoint) {
  if (endpoint.family != NATPROBE_FAMILY_IPV4 && endpoint.family != NATPROBE_FAMILY_IPV6) {
    Null();
    return;
  }
  BeginObject();
  Key("address");
  BeforeValue();
  out_.Put('"');
  WriteAddress(out_, endpoint);
  out_.Put('"');
  Key("port");
  Unsigned(endpoint.port);
  EndObject();
}

std::size_t Utf8SequenceAt(std::string_view text, std::size_t at, std::uint32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t length = 0;
  std::uint32_t lowest = 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1Fu;
    lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0Fu;
    lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07u;
    lowest = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    codePoint = codePoint << 6 | (byte(at + i) & 0x3Fu);
  }
  if (codePoint < lowest || codePoint > 0x10FFFF) return 0;
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;
  return length;
}

void WriteQuotedServerText(ReportWriter& out, std::string_view text) {
  out.Put("server says: \"");
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t c = 0;
    const std::size_t length = Utf8SequenceAt(text, at, c);
    if (length == 0) {
      out.Put("\\x");
      PutHex(out, static_cast<std::uint8_t>(text[at]), 2);
      ++at;
      continue;
    }
    if (c == '"' || c == '\\') {
      out.Put('\\');
      out.Put(static_cast<char>(c));
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out.Put(c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t");
    } else if (IsControl(c)) {
      out.Put(c < 0x100 ? "\\x" : "\\u");
      PutHex(out, c, c < 0x100 ? 2 : 4);
    } else {
      out.Put(text.substr(at, length));
    }
    at += length;
  }
  out.Put('"');
}

void WriteServerTextUtf8(ReportWriter& out, std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t c = 0;
    const std::size_t length = Utf8SequenceAt(text, at, c);
    if (length == 0) {
      out.Put("\xEF\xBF\xBD");  // U+FFFD REPLACEMENT CHARACTER
      ++at;
      continue;
    }
    out.Put(text.substr(at, length));
    at += length;
  }
}

std::string_view ResultText(const char (&text)[NATPROBE_MAX_TEXT], std::uint32_t length) {
  return {text, length < NATPROBE_MAX_TEXT ? length : NATPROBE_MAX_TEXT - 1};
}

IpEndpoint ToIpEndpoint(const natprobe_endpoint& endpoint) {
  IpEndpoint out{};
  if (endpoint.family == NATPROBE_FAMILY_IPV4) {
    out.address.family = IpFamily::V4;
    for (std::size_t i = 0; i < Ipv4AddressSize; ++i) out.address.bytes[i] = endpoint.address[i];
  } else if (endpoint.family == NATPROBE_FAMILY_IPV6) {
    out.address.family = IpFamily::V6;
    for (std::size_t i = 0; i < Ipv6AddressSize; ++i) out.address.bytes[i] = endpoint.address[i];
  } else {
    return out;
  }
  out.port = endpoint.port;
  return out;
}

void WriteAddress(ReportWriter& out, const natprobe_endpoint& endpoint) {
  char text[IpAddressTextSize];
  FormatIpAddress(ToIpEndpoint(endpoint).address, text);
  out.Put(text);
}

void WriteEndpoint(ReportWriter& out, const natprobe_endpoint& endpoint) {
  char text[IpEndpointTextSize];
  FormatIpEndpoint(ToIpEndpoint(endpoint), text);
  out.Put(text);
}

int CheckReportCall(const void* result, std::uint32_t structSize, std::size_t minimum,
                    const char* buffer, std::size_t size) {
  if (result == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  if (structSize < minimum) return NATPROBE_E_STRUCT_SIZE;
  if (buffer == nullptr && size > 0) return NATPROBE_E_INVALID_ARGUMENT;
  return NATPROBE_OK;
}

void WriteDuration(ReportWriter& out, std::uint32_t milliseconds) {
  if (milliseconds == 0) {
    out.Put("under 1 ms");
    return;
  }
  if (milliseconds < 1000) {
    out.PutUnsigned(milliseconds);
    out.Put(" ms");
    return;
  }
  // Tenths, rounded half up in integers: 1449 ms is 1.4 s, 1450 ms 1.5 s.
  const std::uint64_t tenths = (std::uint64_t{milliseconds} + 50) / 100;
  out.PutUnsigned(tenths / 10);
  out.Put('.');
  out.PutUnsigned(tenths % 10);
  out.Put(" s");
}

}  // namespace natprobe
