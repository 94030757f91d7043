// Server texts: the literal parser by table, and the resolver over every case
// that needs no lookup beyond localhost.
#include "net/resolver.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "net/socket_layer.h"
#include "resolver_cases.h"

namespace natprobe {
namespace {

struct LiteralCase {
  const char* text;
  bool valid;
  std::uint32_t address;
};

// The forms inet_addr accepts, and the near misses that must be looked up as names.
const LiteralCase LiteralCases[] = {
    {"127.0.0.1", true, 0x7F000001},
    {"0.0.0.0", true, 0},
    {"255.255.255.255", true, 0xFFFFFFFF},
    {"127.1", true, 0x7F000001},            // a.b: b fills 24 bits
    {"1.2.65535", true, 0x0102FFFF},        // a.b.c: c fills 16 bits
    {"4294967295", true, 0xFFFFFFFF},       // a: 32 bits
    {"0x7f.0.0.0x1", true, 0x7F000001},     // hex parts
    {"0177.0.0.01", true, 0x7F000001},      // octal parts
    {"1.2.3.4.5", false, 0},                // five parts
    {"256.1.1.1", false, 0},                // a part above 255
    {"1.2.65536", false, 0},                // last part wider than its bits
    {"4294967296", false, 0},               // above 32 bits
    {"99999999999999999999999", false, 0},  // would overflow while reading
    {"08.1.1.1", false, 0},                 // 8 is no octal digit
    {"0x.1.1.1", false, 0},                 // hex prefix without digits
    {"1.2.3.", false, 0},                   // trailing dot: an empty part
    {"1..2", false, 0},                     // empty part in the middle
    {"3com.example", false, 0},             // a name that begins with a digit
    {"1.2.3.4 ", false, 0},                 // trailing blank
    {"", false, 0},
};

TEST(DottedLiteral, AcceptsExactlyTheNumbersAndDotsForms) {
  for (const LiteralCase& c : LiteralCases) {
    SCOPED_TRACE(c.text);
    std::uint32_t address = 0xDEADBEEF;
    EXPECT_EQ(c.valid, ParseDottedLiteral(c.text, address));
    if (c.valid) {
      EXPECT_EQ(c.address, address);
    }
  }
}

TEST(ResolveServerSpec, ResolvesOrRefusesEachText) {
  EnsureSocketLayer();  // Winsock must be up for the localhost lookups
  for (const test::ResolveCase& c : test::ResolveCases()) {
    if (c.lookup == test::Lookup::Isolated) continue;  // see resolver_isolated_test.cpp
    SCOPED_TRACE(c.name);
    const EndpointAddress untouched{0xBEEF, 0xDEADBEEF};
    EndpointAddress result = untouched;
    ASSERT_EQ(c.result, ResolveServerSpec(c.text.c_str(), c.defaultPort, result));
    EXPECT_EQ(c.result == 1 ? c.expected : untouched, result);
  }
}

}  // namespace
}  // namespace natprobe
