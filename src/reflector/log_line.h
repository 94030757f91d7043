// The reflector's log lines: an ISO 8601 UTC timestamp, then the message, as
// plain text for people or as one JSON object per line for log collectors. A
// line is formatted whole into a buffer of fixed size and written with one call,
// so that lines from several worker threads never mix. Formatting is pure (the
// time is passed in) and never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace natprobe {

enum class LogFormat { Text, Json };

enum class LogLevel { Info, Warning, Error };

// Every line fits in this many bytes, newline included; a longer one is cut
// (text: "..." before the newline; JSON: the fields that do not fit are left
// out and "truncated": true is added, so the object stays valid).
inline constexpr std::size_t LogLineSize = 1536;

// "2026-12-23T23:59:59.123Z": 24 characters and a terminating zero.
inline constexpr std::size_t UtcTimestampSize = 25;

// Writes unixMilliseconds (since 1970-01-01T00:00:00Z, leap seconds not
// counted, as every system clock does) as a UTC timestamp with milliseconds.
// Times before 1970 are written as 1970-01-01T00:00:00.000Z and times after
// year 9999 as 9999-12-31T23:59:59.999Z, so the text always has this width.
void FormatUtcTimestamp(std::int64_t unixMilliseconds, char (&text)[UtcTimestampSize]);

// Milliseconds since 1970 by the system's wall clock: what a log line shows.
std::int64_t UnixMillisecondsNow();

// "text" or "json"; false for anything else (format untouched).
bool ParseLogFormat(const char* text, LogFormat& format);

// A named value carried by a JSON line; a text line shows the message only,
// which is expected to say the same in words.
struct LogField {
  const char* name;  // a JSON member name; written as given, escaped
  const char* text;  // a string value, or nullptr for the number below
  std::uint64_t number;
};

// Fills line and returns its length, the final newline included (never more
// than LogLineSize). Text: "<time> <message>", with "warning: " or "error: "
// before warnings and errors. JSON: {"time", "level", "event", "message", then
// the fields}; a null event or message is written as empty. Control
// characters and bytes above 0x7E are escaped in both (\n, \t, \xNN in text;
// \uNNNN in JSON), so a line is one line of ASCII whatever the message holds.
std::size_t FormatLogLine(LogFormat format, std::int64_t unixMilliseconds, LogLevel level,
                          const char* event, const char* message, const LogField* fields,
                          std::size_t fieldCount, char (&line)[LogLineSize]);

// Writes the length bytes of a formatted line with one fwrite and flushes them.
// stdio locks the stream for each call, so a line never interleaves with one
// written by another thread, and a line shorter than the stream's buffer (or
// any line on an unbuffered stream) leaves in a single write to the system.
// False when the stream did not take it all.
bool WriteLogLine(std::FILE* out, const char* line, std::size_t length);

// Appends to a fixed buffer, all or nothing per call; the building block of the
// line formatters. Once something has not fitted, everything after is refused
// as well, so a line is cut at a clean boundary.
class LineBuffer {
 public:
  LineBuffer(char* data, std::size_t capacity) : data_(data), capacity_(capacity) {}
  bool Append(const char* bytes, std::size_t count);
  bool Append(const char* text);  // a zero-terminated text, as is
  bool AppendNumber(std::uint64_t value);
  // Quoted and escaped. When it does not all fit, as much of it as fits is kept
  // (whole escapes only), the closing quote is not written and it returns false.
  bool AppendJsonString(const char* text);
  // Escaped for a text line (\n, \t, \\, \xNN), unquoted, cut as above.
  bool AppendTextEscaped(const char* text);
  std::size_t Length() const { return length_; }
  bool Full() const { return full_; }
  // Forgets everything appended after mark (a Length()) and the refusal with it.
  void Rewind(std::size_t mark) {
    length_ = mark;
    full_ = false;
  }
  // Lets the next appends use reserve more bytes (room kept back for closing a line).
  void Extend(std::size_t reserve) {
    capacity_ += reserve;
    full_ = false;
  }

 private:
  char* data_;
  std::size_t capacity_;
  std::size_t length_ = 0;
  bool full_ = false;
};

}  // namespace natprobe
