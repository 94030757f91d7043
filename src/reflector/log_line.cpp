#include "reflector/log_line.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace natprobe {
namespace {

constexpr std::int64_t MillisecondsPerDay = 86400000;
constexpr std::int64_t LastMillisecondOf9999 = 253402300799999;  // 9999-12-31T23:59:59.999Z

// Room kept back for what closes a cut line: ...\n or ,"truncated":true}\n.
constexpr std::size_t ClosingReserve = 24;

constexpr char HexDigits[] = "0123456789abcdef";

void WriteDigits(char* out, unsigned value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

bool Printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Error:
      return "error";
    case LogLevel::Info:
      break;
  }
  return "info";
}

}  // namespace

void FormatUtcTimestamp(std::int64_t unixMilliseconds, char (&text)[UtcTimestampSize]) {
  const std::int64_t clamped = std::clamp<std::int64_t>(unixMilliseconds, 0, LastMillisecondOf9999);
  const std::int64_t days = clamped / MillisecondsPerDay;
  const std::int64_t ofDay = clamped % MillisecondsPerDay;
  // Days to a civil date (Howard Hinnant's algorithm) in 400-year eras that
  // start on 0000-03-01, so that the leap day ends a year; no era before 1970
  // is ever reached here.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t dayOfEra = z - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  const std::int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

  std::memcpy(text, "0000-00-00T00:00:00.000Z", UtcTimestampSize);
  WriteDigits(text, static_cast<unsigned>(year), 4);
  WriteDigits(text + 5, static_cast<unsigned>(month), 2);
  WriteDigits(text + 8, static_cast<unsigned>(day), 2);
  WriteDigits(text + 11, static_cast<unsigned>(ofDay / 3600000), 2);
  WriteDigits(text + 14, static_cast<unsigned>(ofDay / 60000 % 60), 2);
  WriteDigits(text + 17, static_cast<unsigned>(ofDay / 1000 % 60), 2);
  WriteDigits(text + 20, static_cast<unsigned>(ofDay % 1000), 3);
}

std::int64_t UnixMillisecondsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool ParseLogFormat(const char* text, LogFormat& format) {
  if (text == nullptr) return false;
  if (std::strcmp(text, "text") == 0) {
    format = LogFormat::Text;
    return true;
  }
  if (std::strcmp(text, "json") == 0) {
    format = LogFormat::Json;
    return true;
  }
  return false;
}

bool LineBuffer::Append(const char* bytes, std::size_t count) {
  if (full_ || count > capacity_ - length_) {
    full_ = true;
    return false;
  }
  std::memcpy(data_ + length_, bytes, count);
  length_ += count;
  return true;
}

bool LineBuffer::Append(const char* text) { return Append(text, std::strlen(text)); }

bool LineBuffer::AppendNumber(std::uint64_t value) {
  char digits[20];
  std::size_t count = 0;
  do {
    digits[sizeof digits - 1 - count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return Append(digits + sizeof digits - count, count);
}

bool LineBuffer::AppendJsonString(const char* text) {
  if (!Append("\"", 1)) return false;
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    char escape[6] = {'\\', 'u', '0', '0', HexDigits[c >> 4], HexDigits[c & 0xF]};
    std::size_t count = 6;
    if (c == '"' || c == '\\') {
      escape[1] = static_cast<char>(c);
      count = 2;
    } else if (c == '\n') {
      escape[1] = 'n';
      count = 2;
    } else if (c == '\t') {
      escape[1] = 't';
      count = 2;
    } else if (Printable(c)) {
      escape[0] = static_cast<char>(c);
      count = 1;
    }
    if (!Append(escape, count)) return false;
  }
  return Append("\"", 1);
}

bool LineBuffer::AppendTextEscaped(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    char escape[4] = {'\\', 'x', HexDigits[c >> 4], HexDigits[c & 0xF]};
    std::size_t count = 4;
    if (c == '\\') {
      count = 2;
      escape[1] = '\\';
    } else if (c == '\n') {
      count = 2;
      escape[1] = 'n';
    } else if (c == '\t') {
      count = 2;
      escape[1] = 't';
    } else if (Printable(c)) {
      escape[0] = static_cast<char>(c);
      count = 1;
    }
    if (!Append(escape, count)) return false;
  }
  return true;
}

std::size_t FormatLogLine(LogFormat format, std::int64_t unixMilliseconds, LogLevel level,
                          const char* event, const char* message, const LogField* fields,
                          std::size_t fieldCount, char (&line)[LogLineSize]) {
  char time[UtcTimestampSize];
  FormatUtcTimestamp(unixMilliseconds, time);
  LineBuffer out(line, LogLineSize - ClosingReserve);
  if (message == nullptr) message = "";
  if (event == nullptr) event = "";

  if (format == LogFormat::Text) {
    out.Append(time);
    out.Append(" ");
    if (level != LogLevel::Info) {
      out.Append(LevelName(level));
      out.Append(": ");
    }
    const bool whole = out.AppendTextEscaped(message);
    out.Extend(ClosingReserve);
    if (!whole) out.Append("...");
    out.Append("\n");
    return out.Length();
  }

  out.Append("{\"time\":\"");
  out.Append(time);
  out.Append("\",\"level\":\"");
  out.Append(LevelName(level));
  out.Append("\",\"event\":");
  out.AppendJsonString(event);
  out.Append(",\"message\":");
  bool truncated = !out.AppendJsonString(message);
  for (std::size_t i = 0; i < fieldCount && !truncated; ++i) {
    const std::size_t mark = out.Length();
    out.Append(",");
    out.AppendJsonString(fields[i].name);
    out.Append(":");
    if (fields[i].text != nullptr) {
      out.AppendJsonString(fields[i].text);
    } else {
      out.AppendNumber(fields[i].number);
    }
    if (out.Full()) {
      out.Rewind(mark);
      truncated = true;
    }
  }
  const bool messageCut = out.Full();
  out.Extend(ClosingReserve);
  if (messageCut) out.Append("\"");
  if (truncated) out.Append(",\"truncated\":true");
  out.Append("}\n");
  return out.Length();
}

bool WriteLogLine(std::FILE* out, const char* line, std::size_t length) {
  const bool written = std::fwrite(line, 1, length, out) == length;
  return std::fflush(out) == 0 && written;
}

}  // namespace natprobe
