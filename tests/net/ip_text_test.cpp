// Address literals in and out (RFC 5952 text), and the command's server text.
#include "net/ip_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "net/resolver.h"

namespace natprobe {
namespace {

IpAddress V6(std::initializer_list<std::uint16_t> groups) {
  IpAddress address{IpFamily::V6, {}};
  std::size_t at = 0;
  for (const std::uint16_t group : groups) {
    address.bytes[at++] = static_cast<std::uint8_t>(group >> 8);
    address.bytes[at++] = static_cast<std::uint8_t>(group);
  }
  return address;
}

std::string Text(const IpAddress& address) {
  char text[IpAddressTextSize];
  FormatIpAddress(address, text);
  return text;
}

std::string Text(const IpEndpoint& endpoint) {
  char text[IpEndpointTextSize];
  FormatIpEndpoint(endpoint, text);
  return text;
}

struct LiteralCase {
  const char* text;
  bool valid;
  IpAddress address;  // when valid
};

const IpAddress Unset{};

const LiteralCase LiteralCases[] = {
    {"127.0.0.1", true, MakeIpv4Address(0x7F000001)},
    {"0.0.0.0", true, MakeIpv4Address(0)},
    {"255.255.255.255", true, MakeIpv4Address(0xFFFFFFFF)},
    {"192.0.2.10", true, MakeIpv4Address(0xC000020A)},
    // The shorthand forms inet_aton reads, each some other address than it looks.
    {"1.2.3", false, Unset},
    {"127.1", false, Unset},
    {"0x7f000001", false, Unset},
    {"2130706433", false, Unset},
    {"0x7f.0.0.1", false, Unset},
    {"010.0.0.1", false, Unset},  // octal 8 to inet_aton
    {"01.2.3.4", false, Unset},
    {"256.1.1.1", false, Unset},
    {"1.2.3.4.5", false, Unset},
    {"1.2.3.", false, Unset},
    {".1.2.3", false, Unset},
    {"1..2.3", false, Unset},
    {"1.2.3.4 ", false, Unset},
    {" 1.2.3.4", false, Unset},
    {"1.2.3.-4", false, Unset},
    {"1.2.3.1000", false, Unset},
    {"", false, Unset},
    // IPv6, every form RFC 4291 allows.
    {"::1", true, V6({0, 0, 0, 0, 0, 0, 0, 1})},
    {"::", true, V6({})},
    {"2001:db8::1", true, V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})},
    {"2001:DB8:0:0:0:0:0:1", true, V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})},
    {"2001:0db8:0000:0000:0000:0000:0000:0001", true, V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})},
    {"fe80::", true, V6({0xfe80})},
    {"1:2:3:4:5:6:7::", true, V6({1, 2, 3, 4, 5, 6, 7, 0})},  // "::" for a single group
    {"::2:3:4:5:6:7:8", true, V6({0, 2, 3, 4, 5, 6, 7, 8})},
    {"::ffff:192.0.2.1", true, V6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201})},
    {"64:ff9b::192.0.2.33", true, V6({0x64, 0xff9b, 0, 0, 0, 0, 0xc000, 0x0221})},
    {"1:2:3:4:5:6:1.2.3.4", true, V6({1, 2, 3, 4, 5, 6, 0x0102, 0x0304})},
    {"1:2:3:4:5:6:7:8:9", false, Unset},
    {"1:2:3:4:5:6:7", false, Unset},
    {"1:2:3:4:5:6:7:8::", false, Unset},
    {"1::2::3", false, Unset},
    {":::", false, Unset},
    {":1::2", false, Unset},
    {"1::2:", false, Unset},
    {"12345::1", false, Unset},
    {"g::1", false, Unset},
    {"::1%lo", false, Unset},  // zones are refused
    {"fe80::1%1", false, Unset},
    {"[::1]", false, Unset},
    {"::ffff:1.2.3", false, Unset},  // the shorthand stays refused inside IPv6 too
    {"::ffff:01.2.3.4", false, Unset},
    {"1:2:3:4:5:6:7:1.2.3.4", false, Unset},
    {"::1.2.3.4:1", false, Unset},
};

TEST(IpLiteral, AcceptsFourPartDecimalAndIpv6Only) {
  for (const LiteralCase& c : LiteralCases) {
    SCOPED_TRACE(c.text);
    const IpAddress untouched = MakeIpv4Address(0xDEADBEEF);
    IpAddress address = untouched;
    ASSERT_EQ(c.valid, ParseIpLiteral(c.text, address));
    EXPECT_EQ(c.valid ? c.address : untouched, address);
  }
}

TEST(IpLiteral, FormatsInRfc5952Form) {
  struct FormatCase {
    IpAddress address;
    const char* text;
  };
  const FormatCase cases[] = {
      {MakeIpv4Address(0x7F000001), "127.0.0.1"},
      {MakeIpv4Address(0), "0.0.0.0"},
      {MakeIpv4Address(0xFFFFFFFF), "255.255.255.255"},
      {V6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {V6({}), "::"},
      {V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},  // 4.1: no leading zeros
      {V6({0x2001, 0xdb8, 0xaaaa, 0xbbbb, 0xcccc, 0xdddd, 0xeeee, 0xaaaa}),
       "2001:db8:aaaa:bbbb:cccc:dddd:eeee:aaaa"},                       // 4.3: lower case
      {V6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},  // 4.2.2: one zero stays
      {V6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},  // 4.2.3: first of equal runs
      {V6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},          // 4.2.3: the longest run
      {V6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {V6({0, 0, 1, 0, 0, 0, 0, 0}), "0:0:1::"},
      {V6({0x2001, 0xdb8, 0x1234, 0x5678, 0x11, 0x2233, 0x4455, 0x6677}),
       "2001:db8:1234:5678:11:2233:4455:6677"},
      {V6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {V6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), "::ffff:192.0.2.1"},  // 5: IPv4-mapped
      {V6({0, 0, 0, 0, 0, 0, 0xc000, 0x0201}), "::c000:201"},  // IPv4-compatible is deprecated
      {IpAddress{}, ""},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, Text(c.address));
    // Every text written reads back as the same address.
    IpAddress back{};
    if (c.address.family != IpFamily::None) {
      ASSERT_TRUE(ParseIpLiteral(c.text, back));
      EXPECT_EQ(c.address, back);
    }
  }
}

TEST(IpLiteral, FormatsEndpointsWithBracketsForIpv6) {
  EXPECT_EQ("192.0.2.1:3478", Text(IpEndpoint{MakeIpv4Address(0xC0000201), 3478}));
  EXPECT_EQ("127.0.0.1:0", Text(IpEndpoint{MakeIpv4Address(0x7F000001), 0}));
  EXPECT_EQ("[::1]:65535", Text(IpEndpoint{V6({0, 0, 0, 0, 0, 0, 0, 1}), 65535}));
  EXPECT_EQ("[::ffff:255.255.255.255]:65535",
            Text(IpEndpoint{V6({0, 0, 0, 0, 0, 0xffff, 0xffff, 0xffff}), 65535}));
  const IpEndpoint widest{V6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
                          65535};
  EXPECT_EQ("[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535", Text(widest));
  EXPECT_EQ("", Text(IpEndpoint{}));
}

struct ServerCase {
  const char* text;
  ServerTextError error;
  const char* host;  // when no error
  bool literal;
  IpAddress address;  // when literal
  int port;           // -1: none written
};

const ServerCase ServerCases[] = {
    {"stun.example.org", ServerTextError::None, "stun.example.org", false, Unset, -1},
    {"stun.example.org:3478", ServerTextError::None, "stun.example.org", false, Unset, 3478},
    {"localhost.", ServerTextError::None, "localhost.", false, Unset, -1},
    {"3com.example", ServerTextError::None, "3com.example", false, Unset, -1},
    {"my_host-1", ServerTextError::None, "my_host-1", false, Unset, -1},
    {"192.0.2.1", ServerTextError::None, "192.0.2.1", true, MakeIpv4Address(0xC0000201), -1},
    {"192.0.2.1:1", ServerTextError::None, "192.0.2.1", true, MakeIpv4Address(0xC0000201), 1},
    {"192.0.2.1:65535", ServerTextError::None, "192.0.2.1", true, MakeIpv4Address(0xC0000201),
     65535},
    {"[2001:db8::1]:3478", ServerTextError::None, "2001:db8::1", true,
     V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), 3478},
    {"[::1]", ServerTextError::None, "::1", true, V6({0, 0, 0, 0, 0, 0, 0, 1}), -1},
    {"2001:db8::1", ServerTextError::None, "2001:db8::1", true,
     V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), -1},
    {"::1", ServerTextError::None, "::1", true, V6({0, 0, 0, 0, 0, 0, 0, 1}), -1},
    // More than one colon is an address, never an address and a port.
    {"::1:3478", ServerTextError::None, "::1:3478", true, V6({0, 0, 0, 0, 0, 0, 1, 0x3478}), -1},
    {"", ServerTextError::NoHost, nullptr, false, Unset, -1},
    {":3478", ServerTextError::NoHost, nullptr, false, Unset, -1},
    {"[]:3478", ServerTextError::NoHost, nullptr, false, Unset, -1},
    {"1.2.3", ServerTextError::BadIpv4, nullptr, false, Unset, -1},
    {"127.1:3478", ServerTextError::BadIpv4, nullptr, false, Unset, -1},
    {"0x7f000001", ServerTextError::BadIpv4, nullptr, false, Unset, -1},
    {"2130706433", ServerTextError::BadIpv4, nullptr, false, Unset, -1},
    {"256.1.1.1", ServerTextError::BadIpv4, nullptr, false, Unset, -1},
    {"1.2.3.4.5", ServerTextError::BadIpv4, nullptr, false, Unset, -1},
    {"1.2.3.4.", ServerTextError::BadIpv4, nullptr, false, Unset, -1},
    {"010.0.0.1", ServerTextError::BadIpv4, nullptr, false, Unset, -1},
    {"example.0x10", ServerTextError::BadIpv4, nullptr, false, Unset, -1},
    {"bad host", ServerTextError::BadName, nullptr, false, Unset, -1},
    {"a..b", ServerTextError::BadName, nullptr, false, Unset, -1},
    {".a", ServerTextError::BadName, nullptr, false, Unset, -1},
    {"host/path", ServerTextError::BadName, nullptr, false, Unset, -1},
    {"host%lo", ServerTextError::BadName, nullptr, false, Unset, -1},
    {"[192.0.2.1]:3478", ServerTextError::BadIpv6, nullptr, false, Unset, -1},
    {"[::1", ServerTextError::BadIpv6, nullptr, false, Unset, -1},
    {"[::1]3478", ServerTextError::BadIpv6, nullptr, false, Unset, -1},
    {"[fe80::1%eth0]:3478", ServerTextError::BadIpv6, nullptr, false, Unset, -1},
    {"fe80::1%eth0", ServerTextError::BadIpv6, nullptr, false, Unset, -1},
    {"host:1:2", ServerTextError::BadIpv6, nullptr, false, Unset, -1},
    {"host:", ServerTextError::BadPort, nullptr, false, Unset, -1},
    {"host:34x", ServerTextError::BadPort, nullptr, false, Unset, -1},
    {"host:+3478", ServerTextError::BadPort, nullptr, false, Unset, -1},
    {"host: 3478", ServerTextError::BadPort, nullptr, false, Unset, -1},
    {"host:123456", ServerTextError::BadPort, nullptr, false, Unset, -1},
    {"[::1]:", ServerTextError::BadPort, nullptr, false, Unset, -1},
    {"host:0", ServerTextError::PortOutOfRange, nullptr, false, Unset, -1},
    {"host:65536", ServerTextError::PortOutOfRange, nullptr, false, Unset, -1},
    {"[::1]:99999", ServerTextError::PortOutOfRange, nullptr, false, Unset, -1},
};

TEST(ServerText, ReadsEachFormOrSaysWhyNot) {
  for (const ServerCase& c : ServerCases) {
    SCOPED_TRACE(c.text);
    ServerText server{};
    server.port = 0xBEEF;
    ASSERT_EQ(c.error, ParseServerText(c.text, 1, 65535, server))
        << DescribeServerTextError(ParseServerText(c.text, 1, 65535, server));
    if (c.error != ServerTextError::None) {
      EXPECT_EQ(0xBEEF, server.port) << "an error writes nothing";
      continue;
    }
    EXPECT_STREQ(c.host, server.host);
    EXPECT_EQ(c.literal, server.literal);
    if (c.literal) {
      EXPECT_EQ(c.address, server.address);
    }
    EXPECT_EQ(c.port >= 0, server.hasPort);
    if (c.port >= 0) {
      EXPECT_EQ(c.port, server.port);
    }
  }
}

TEST(ServerText, EnforcesTheCallersPortRangeAndNameLengths) {
  ServerText server{};
  // The exports' range, for a caller that wants it.
  EXPECT_EQ(ServerTextError::PortOutOfRange,
            ParseServerText("host:1023", LowestServerPort, HighestServerPort, server));
  EXPECT_EQ(ServerTextError::PortOutOfRange,
            ParseServerText("host:65535", LowestServerPort, HighestServerPort, server));
  EXPECT_EQ(ServerTextError::None,
            ParseServerText("host:1024", LowestServerPort, HighestServerPort, server));
  EXPECT_EQ(1024, server.port);

  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  EXPECT_EQ(ServerTextError::None, ParseServerText(label63.c_str(), 1, 65535, server));
  EXPECT_EQ(ServerTextError::BadName, ParseServerText(label64.c_str(), 1, 65535, server));
  // 4 labels of 63 and the dots: 255 characters, two more than a name may hold.
  const std::string longName = label63 + "." + label63 + "." + label63 + "." + label63;
  EXPECT_EQ(ServerTextError::BadName, ParseServerText(longName.c_str(), 1, 65535, server));
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
  ASSERT_EQ(253u, longest.size());
  EXPECT_EQ(ServerTextError::None, ParseServerText(longest.c_str(), 1, 65535, server));
  EXPECT_EQ(ServerTextError::None, ParseServerText((longest + ".").c_str(), 1, 65535, server));
  const std::string veryLong(5000, 'a');
  EXPECT_EQ(ServerTextError::BadName, ParseServerText(veryLong.c_str(), 1, 65535, server));
  const std::string veryLongV6 = "[" + std::string(5000, ':') + "]";
  EXPECT_EQ(ServerTextError::BadIpv6, ParseServerText(veryLongV6.c_str(), 1, 65535, server));
}

TEST(ServerText, LiteralsResolveByFamilyWithoutALookup) {
  ServerText v4{};
  ServerText v6{};
  ASSERT_EQ(ServerTextError::None, ParseServerText("192.0.2.1", 1, 65535, v4));
  ASSERT_EQ(ServerTextError::None, ParseServerText("[2001:db8::1]:5000", 1, 65535, v6));
  IpEndpoint found[2] = {};
  ASSERT_EQ(1, ResolveServerText(v4, 3478, LookupFamily::Both, found, 2));
  EXPECT_EQ((IpEndpoint{MakeIpv4Address(0xC0000201), 3478}), found[0]);
  EXPECT_EQ(0, ResolveServerText(v4, 3478, LookupFamily::V6Only, found, 2));
  ASSERT_EQ(1, ResolveServerText(v6, 3478, LookupFamily::V6Only, found, 2));
  EXPECT_EQ("[2001:db8::1]:5000", Text(found[0]));
  EXPECT_EQ(0, ResolveServerText(v6, 3478, LookupFamily::V4Only, found, 2));
  EXPECT_EQ(0, ResolveServerText(v6, 3478, LookupFamily::Both, found, 0));
}

}  // namespace
}  // namespace natprobe
