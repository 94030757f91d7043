// The writers behind the library's reports: text into the caller's buffer,
// bounded, counting what does not fit so that the caller learns the size it
// needs; a JSON layer on top that lays documents out as the command has always
// printed them (two-space indentation, "key": value); and the escaping of the
// texts a server chose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "natprobe_discovery.h"
#include "net/ip_endpoint.h"

namespace natprobe {

// Writes into buffer[0..size) and counts every byte asked for, written or not.
class ReportWriter {
 public:
  ReportWriter(char* buffer, std::size_t size) : buffer_(buffer), size_(size) {}

  void Put(char c) {
    if (buffer_ != nullptr && length_ + 1 < size_) buffer_[length_] = c;
    ++length_;
  }
  void Put(std::string_view text) {
    for (const char c : text) Put(c);
  }
  void PutUnsigned(std::uint64_t value);
  void PutSigned(std::int64_t value);
  // Right-pads what was written since mark with spaces to width, or with one
  // space when it is already that wide (the columns of the text reports).
  void PadFrom(std::size_t mark, std::size_t width);

  std::size_t Length() const { return length_; }

  // Terminates the text. NATPROBE_OK with *written the length, or
  // NATPROBE_E_BUFFER_TOO_SMALL with *written the size needed (the length and
  // its zero) and an empty text in the buffer: half a report is never handed
  // out as if it were whole.
  int Finish(std::size_t* written);

 private:
  char* buffer_;
  std::size_t size_;
  std::size_t length_ = 0;
};

// A small fixed text built with a ReportWriter, for a finding's words; cut
// short (never overrun) should it ever be too long.
template <std::size_t Size>
struct FixedText {
  char text[Size] = {};
  std::string_view View() const { return {text, Length()}; }
  std::size_t Length() const {
    std::size_t n = 0;
    while (n < Size && text[n] != '\0') ++n;
    return n;
  }
};

// JSON in the layout of nlohmann::json's dump(2), which the command printed
// before the library wrote its documents: an empty array or object as [] or
// {}, every member on a line of its own, strings escaped as it escapes them.
class JsonWriter {
 public:
  explicit JsonWriter(ReportWriter& out) : out_(out) {}
  // A writer of a document that stands as a value inside another one: its
  // lines are indented by depth more levels (the depth Embed returned).
  JsonWriter(ReportWriter& out, int depth) : out_(out), indent_(depth) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key);  // in an object, before each value

  void String(std::string_view text);      // our own words: ASCII or valid UTF-8
  void ServerText(std::string_view text);  // a server's bytes: see WriteServerTextUtf8
  void Null();
  void Bool(bool value);
  void Unsigned(std::uint64_t value);
  void Signed(std::int64_t value);
  // micros / 1000 as nlohmann prints that double: the shortest decimal that
  // reads back as it, which for these values is the exact quotient ("1.5",
  // "0.123", "2.0").
  void Milliseconds(std::uint32_t micros);
  void Endpoint(const natprobe_endpoint& endpoint);  // {address, port}, or null for none
  // Makes room for the next value, which a writer of its own then writes (a
  // whole report's document nested in this one), and returns the depth to
  // give that writer.
  int Embed();

 private:
  static constexpr int MaxDepth = 8;
  void Open(char bracket);
  void Close(char bracket);
  void BeforeValue();
  void NewLine();

  ReportWriter& out_;
  int depth_ = 0;
  int indent_ = 0;
  bool empty_[MaxDepth + 1] = {};
  bool afterKey_ = false;
};

// The length of the well-formed UTF-8 sequence at text[at] and its code point;
// 0 when the bytes there are not one (overlong forms, surrogates and values
// past U+10FFFF included).
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at, std::uint32_t& codePoint);

// A text the server chose (SOFTWARE, SERVER, an error reason) for a terminal:
// `server says: "..."`, with control characters (C0, DEL, C1, the line
// separators, the bidirectional overrides), quotes, backslashes and bytes that
// are not UTF-8 escaped, so that it can neither move the cursor nor pass for
// the command's own words.
void WriteQuotedServerText(ReportWriter& out, std::string_view text);

// The same text made valid UTF-8 for JSON: each byte that is not part of a
// well-formed sequence replaced by U+FFFD (the JSON writer then escapes the
// control characters as it escapes every string). At most three bytes out for
// each byte in.
void WriteServerTextUtf8(ReportWriter& out, std::string_view text);

// A server's text as the result struct holds it: its length's worth of bytes,
// zeros inside included; a length past the array (a host's own struct) reads
// no further than the array's last byte but one.
std::string_view ResultText(const char (&text)[NATPROBE_MAX_TEXT], std::uint32_t length);

IpEndpoint ToIpEndpoint(const natprobe_endpoint& endpoint);
void WriteAddress(ReportWriter& out, const natprobe_endpoint& endpoint);   // RFC 5952
void WriteEndpoint(ReportWriter& out, const natprobe_endpoint& endpoint);  // a.b.c.d:p, [v6]:p

// The checks every report export makes before it writes: a result (its
// struct_size at least minimum) and a buffer, which may be null only with size
// 0 (to ask for the size needed). NATPROBE_OK or the status to return.
int CheckReportCall(const void* result, std::uint32_t structSize, std::size_t minimum,
                    const char* buffer, std::size_t size);

// "under 1 ms", "850 ms", "1.4 s" (tenths rounded half up).
void WriteDuration(ReportWriter& out, std::uint32_t milliseconds);

}  // namespace natprobe
