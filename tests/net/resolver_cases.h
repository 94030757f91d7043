// The server-text cases, shared by the in-process resolver test and the one
// that runs the lookups inside a network namespace with no interfaces.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "net/endpoint.h"

namespace natprobe {

// Readable failures: "port 3478, address 0x7f000001".
inline void PrintTo(const EndpointAddress& endpoint, std::ostream* out) {
  *out << "port " << endpoint.port << ", address 0x" << std::hex << endpoint.address << std::dec;
}

namespace test {

// Which lookup a case makes, which decides where it may run: a name other than
// localhost would otherwise become a query to the machine's DNS server.
enum class Lookup {
  None,       // a valid literal, or refused for its port before any lookup
  Localhost,  // answered from /etc/hosts
  Isolated,   // a real lookup that must fail: only inside an empty namespace
};

struct ResolveCase {
  const char* name;
  std::string text;
  std::uint16_t defaultPort;
  int result;                // 1 or 0
  EndpointAddress expected;  // checked when result is 1
  Lookup lookup;
};

inline std::string LongServerText() {
  // 600 characters whose first 511 read as 127.0.0.1 and port 5000 (leading
  // zeros); the rest would turn the port part into letters. Cut at 510 the
  // port would read 500 (refused); cut later, it would fall back to the default.
  std::string text = "127.0.0.1:" + std::string(497, '0') + "5000";
  text += std::string(600 - text.size(), 'x');
  return text;
}

inline std::vector<ResolveCase> ResolveCases() {
  constexpr std::uint32_t Loopback = 0x7F000001;
  return {
      {"literal, default port", "127.0.0.1", 3478, 1, {3478, Loopback}, Lookup::None},
      {"literal with port", "192.0.2.7:4000", 3478, 1, {4000, 0xC0000207}, Lookup::None},
      {"short literal form", "127.1:5000", 3478, 1, {5000, Loopback}, Lookup::None},
      {"all-ones literal is a real address",
       "255.255.255.255",
       3478,
       1,
       {3478, 0xFFFFFFFF},
       Lookup::None},
      {"lowest port", "127.0.0.1:1024", 3478, 1, {1024, Loopback}, Lookup::None},
      {"highest port", "127.0.0.1:65534", 3478, 1, {65534, Loopback}, Lookup::None},
      {"port below range", "127.0.0.1:1023", 3478, 0, {}, Lookup::None},
      {"port 65535", "127.0.0.1:65535", 3478, 0, {}, Lookup::None},
      {"port 0", "127.0.0.1:0", 3478, 0, {}, Lookup::None},
      {"bare colon reads as port 0", "127.0.0.1:", 3478, 0, {}, Lookup::None},
      {"negative port", "127.0.0.1:-4000", 3478, 0, {}, Lookup::None},
      {"port overflowing long", "127.0.0.1:99999999999999999999", 3478, 0, {}, Lookup::None},
      {"default port out of range", "127.0.0.1", 1023, 0, {}, Lookup::None},
      {"trailing letters fall back to default",
       "127.0.0.1:5000x",
       3478,
       1,
       {3478, Loopback},
       Lookup::None},
      {"leading blank and sign as strtol reads them",
       "127.0.0.1: +5000",
       3478,
       1,
       {5000, Loopback},
       Lookup::None},
      {"only the first colon splits",
       "127.0.0.1:5000:6000",
       3478,
       1,
       {3478, Loopback},
       Lookup::None},
      {"600 characters cut to 511", LongServerText(), 3478, 1, {5000, Loopback}, Lookup::None},
      {"localhost", "localhost", 4000, 1, {4000, Loopback}, Lookup::Localhost},
      {"localhost with port", "localhost:3478", 4000, 1, {3478, Loopback}, Lookup::Localhost},
      {"five-part literal is looked up and fails", "1.2.3.4.5", 3478, 0, {}, Lookup::Isolated},
      {"name beginning with a digit fails", "3com.example:4000", 3478, 0, {}, Lookup::Isolated},
      {"literal with a trailing dot fails", "1.2.3.:4000", 3478, 0, {}, Lookup::Isolated},
      {"unknown name fails", "no-such-host.invalid", 3478, 0, {}, Lookup::Isolated},
      {"name with a refused port fails", "no-such-host.invalid:80", 3478, 0, {}, Lookup::Isolated},
      {"empty host part fails", ":4000", 3478, 0, {}, Lookup::Isolated},
      {"empty text fails", "", 3478, 0, {}, Lookup::Isolated},
  };
}

}  // namespace test
}  // namespace natprobe
