#include "net/endpoint.h"

namespace natprobe {

void FormatDottedAddress(std::uint32_t address, char* text) {
  // Written by hand rather than with inet_ntoa, whose static buffer is shared
  // by every thread of the process.
  std::size_t at = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned octet = (address >> shift) & 0xFFu;
    if (octet >= 100) text[at++] = static_cast<char>('0' + octet / 100);
    if (octet >= 10) text[at++] = static_cast<char>('0' + octet / 10 % 10);
    text[at++] = static_cast<char>('0' + octet % 10);
    if (shift > 0) text[at++] = '.';
  }
  text[at] = '\0';
}

}  // namespace natprobe
