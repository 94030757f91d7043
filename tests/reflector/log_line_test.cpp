// Log lines on injected time: the UTC timestamp, the text and JSON forms, what
// an untrusted message cannot do to a line, cutting at the buffer's end, and
// whole lines from several threads writing to one stream.
#include "reflector/log_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace natprobe {
namespace {

constexpr std::int64_t Christmas2026 = 1798070399123;  // 2026-12-23T23:59:59.123Z

std::string Line(LogFormat format, LogLevel level, const char* message,
                 const std::vector<LogField>& fields = {}) {
  char line[LogLineSize];
  const std::size_t length = FormatLogLine(format, Christmas2026, level, "test", message,
                                           fields.data(), fields.size(), line);
  EXPECT_LE(length, LogLineSize);
  return std::string(line, length);
}

TEST(LogLineTest, TimestampsAreUtcWithMilliseconds) {
  struct TimeCase {
    std::int64_t unixMilliseconds;
    const char* text;
  };
  // Expected texts from Python's datetime, not from this code's arithmetic.
  const TimeCase cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1798070399123, "2026-12-23T23:59:59.123Z"},
      {951827696789, "2000-02-29T12:34:56.789Z"},  // a leap century
      {946684799999, "1999-12-31T23:59:59.999Z"},
      {4107542400000, "2100-03-01T00:00:00.000Z"},  // 2100 is not a leap year
      {1709251199999, "2024-02-29T23:59:59.999Z"},
      {1709251200000, "2024-03-01T00:00:00.000Z"},
      {2147483648000, "2038-01-19T03:14:08.000Z"},  // past 32-bit seconds
      {978307200001, "2001-01-01T00:00:00.001Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "9999-12-31T23:59:59.999Z"},  // beyond: held at the last
      {-1, "1970-01-01T00:00:00.000Z"},               // before: held at the first
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.text);
    char text[UtcTimestampSize];
    std::memset(text, 'x', sizeof text);
    FormatUtcTimestamp(c.unixMilliseconds, text);
    EXPECT_STREQ(c.text, text);
  }
}

TEST(LogLineTest, TextAndJsonForms) {
  EXPECT_EQ("2026-12-23T23:59:59.123Z listening on udp 127.0.0.1:3478\n",
            Line(LogFormat::Text, LogLevel::Info, "listening on udp 127.0.0.1:3478"));
  EXPECT_EQ("2026-12-23T23:59:59.123Z error: cannot bind UDP 192.0.2.1:3478\n",
            Line(LogFormat::Text, LogLevel::Error, "cannot bind UDP 192.0.2.1:3478"));
  EXPECT_EQ("2026-12-23T23:59:59.123Z warning: w\n", Line(LogFormat::Text, LogLevel::Warning, "w"));
  EXPECT_EQ(
      "{\"time\":\"2026-12-23T23:59:59.123Z\",\"level\":\"info\",\"event\":\"test\","
      "\"message\":\"answered\",\"from\":\"127.0.0.1:40000\",\"bytes\":28}\n",
      Line(LogFormat::Json, LogLevel::Info, "answered",
           {{"from", "127.0.0.1:40000", 0}, {"bytes", nullptr, 28}}));
  EXPECT_EQ(
      "{\"time\":\"2026-12-23T23:59:59.123Z\",\"level\":\"error\",\"event\":\"test\","
      "\"message\":\"\",\"max\":18446744073709551615,\"zero\":0}\n",
      Line(LogFormat::Json, LogLevel::Error, "",
           {{"max", nullptr, UINT64_MAX}, {"zero", nullptr, 0}}));

  LogFormat format = LogFormat::Text;
  EXPECT_TRUE(ParseLogFormat("json", format));
  EXPECT_EQ(LogFormat::Json, format);
  EXPECT_TRUE(ParseLogFormat("text", format));
  EXPECT_EQ(LogFormat::Text, format);
  EXPECT_FALSE(ParseLogFormat("JSON", format));
  EXPECT_FALSE(ParseLogFormat("", format));
  EXPECT_EQ(LogFormat::Text, format);
}

TEST(LogLineTest, NothingInAMessageBreaksTheLine) {
  // A line break would let a message forge a line of its own; a quote or a
  // backslash would end the JSON string early.
  const char hostile[] = "a\nb\r\"c\\d\te\x01\x7F\xC3\xA9}";
  EXPECT_EQ("2026-12-23T23:59:59.123Z a\\nb\\x0d\"c\\\\d\\te\\x01\\x7f\\xc3\\xa9}\n",
            Line(LogFormat::Text, LogLevel::Info, hostile));
  EXPECT_EQ(
      "{\"time\":\"2026-12-23T23:59:59.123Z\",\"level\":\"info\",\"event\":\"test\","
      "\"message\":\"a\\nb\\u000d\\\"c\\\\d\\te\\u0001\\u007f\\u00c3\\u00a9}\","
      "\"k\\\"\":\"v\\n\"}\n",
      Line(LogFormat::Json, LogLevel::Info, hostile, {{"k\"", "v\n", 0}}));
}

TEST(LogLineTest, LongLinesAreCutAndStayWhole) {
  const std::string longText(3000, 'm');
  const std::string text = Line(LogFormat::Text, LogLevel::Info, longText.c_str());
  EXPECT_LE(text.size(), LogLineSize);
  EXPECT_GT(text.size(), LogLineSize - 40);
  EXPECT_EQ("mmm...\n", text.substr(text.size() - 7));

  // Cut inside the message: the string is closed, the fields are left out.
  const std::string json =
      Line(LogFormat::Json, LogLevel::Info, longText.c_str(), {{"bytes", nullptr, 28}});
  EXPECT_LE(json.size(), LogLineSize);
  EXPECT_EQ("mmm\",\"truncated\":true}\n", json.substr(json.size() - 23));
  EXPECT_EQ(std::string::npos, json.find("bytes"));

  // Escapes are never split: a message of quotes is cut between two of them.
  const std::string quotes(2000, '"');
  const std::string quoted = Line(LogFormat::Json, LogLevel::Info, quotes.c_str());
  EXPECT_EQ("\\\"\",\"truncated\":true}\n", quoted.substr(quoted.size() - 22));

  // A field that does not fit is left out whole; the ones before it stay.
  const std::string mediumText(LogLineSize - 124, 'm');
  const std::string bigValue(200, 'v');
  const std::string fields = Line(LogFormat::Json, LogLevel::Info, mediumText.c_str(),
                                  {{"bytes", nullptr, 28}, {"big", bigValue.c_str(), 0}});
  EXPECT_NE(std::string::npos, fields.find(",\"bytes\":28,\"truncated\":true}\n"));
  EXPECT_EQ(std::string::npos, fields.find("big"));
}

TEST(LogLineTest, LinesFromSeveralThreadsNeverMix) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(nullptr, file);
  constexpr int Threads = 4;
  constexpr int LinesEach = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < Threads; ++t) {
    writers.emplace_back([file, t] {
      const std::string message =
          "thread " + std::to_string(t) + " " + std::string(300, static_cast<char>('a' + t));
      char line[LogLineSize];
      for (int i = 0; i < LinesEach; ++i) {
        const std::size_t length = FormatLogLine(LogFormat::Text, Christmas2026, LogLevel::Info,
                                                 "test", message.c_str(), nullptr, 0, line);
        EXPECT_TRUE(WriteLogLine(file, line, length));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();

  std::rewind(file);
  int counts[Threads] = {};
  char read[LogLineSize + 2];
  int lines = 0;
  while (std::fgets(read, sizeof read, file) != nullptr) {
    ++lines;
    const std::string got(read);
    bool matched = false;
    for (int t = 0; t < Threads; ++t) {
      const std::string expected = "2026-12-23T23:59:59.123Z thread " + std::to_string(t) + " " +
                                   std::string(300, static_cast<char>('a' + t)) + "\n";
      if (got == expected) {
        ++counts[t];
        matched = true;
      }
    }
    EXPECT_TRUE(matched) << "a mixed line: " << got;
    if (!matched) break;
  }
  std::fclose(file);
  EXPECT_EQ(Threads * LinesEach, lines);
  for (int t = 0; t < Threads; ++t) EXPECT_EQ(LinesEach, counts[t]);
}

}  // namespace
}  // namespace natprobe
