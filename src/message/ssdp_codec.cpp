// The SSDP search and the parse of its answers. An answer is an HTTP/1.1
// response head in one UDP datagram:
//
//   HTTP/1.1 200 OK
//   CACHE-CONTROL: max-age=1800
//   EXT:
//   LOCATION: http://192.168.1.1:5000/rootDesc.xml
//   SERVER: Linux/5.10 UPnP/1.1 MiniUPnPd/2.3
//   ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1
//   USN: uuid:...::urn:schemas-upnp-org:device:InternetGatewayDevice:1
//
// (the device's own address, port and path vary).
#include "message/ssdp_codec.h"

#include <iterator>

namespace natprobe {
namespace {

struct TargetName {
  SsdpTarget target;
  std::string_view urn;
};

constexpr TargetName TargetNames[] = {
    {SsdpTarget::InternetGatewayDevice1, "urn:schemas-upnp-org:device:InternetGatewayDevice:1"},
    {SsdpTarget::InternetGatewayDevice2, "urn:schemas-upnp-org:device:InternetGatewayDevice:2"},
    {SsdpTarget::WanIpConnection1, "urn:schemas-upnp-org:service:WANIPConnection:1"},
    {SsdpTarget::WanIpConnection2, "urn:schemas-upnp-org:service:WANIPConnection:2"},
    {SsdpTarget::WanPppConnection1, "urn:schemas-upnp-org:service:WANPPPConnection:1"},
};

// The next line of text from offset: without its CRLF or LF; false at the
// end. terminated says whether the line had its LF.
bool NextLine(std::string_view text, std::size_t& offset, std::string_view& line,
              bool* terminated = nullptr) {
  if (offset >= text.size()) return false;
  const std::size_t end = text.find('\n', offset);
  if (terminated != nullptr) *terminated = end != std::string_view::npos;
  const std::size_t stop = end == std::string_view::npos ? text.size() : end;
  line = text.substr(offset, stop - offset);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  offset = end == std::string_view::npos ? text.size() : end + 1;
  return true;
}

// "HTTP/1.0 200" or "HTTP/1.1 200", then a reason phrase or nothing.
bool IsOkStatusLine(std::string_view line) {
  if (!StartsWithIgnoringCase(line, "HTTP/1.")) return false;
  line.remove_prefix(7);
  if (line.empty() || line[0] < '0' || line[0] > '9') return false;
  line.remove_prefix(1);
  return line == " 200" || line.substr(0, 5) == " 200 ";
}

}  // namespace

std::string_view SsdpTargetUrn(SsdpTarget target) {
  for (const TargetName& name : TargetNames) {
    if (name.target == target) return name.urn;
  }
  return {};
}

SsdpTarget SsdpTargetOf(std::string_view urn) {
  for (const TargetName& name : TargetNames) {
    if (EqualsIgnoringCase(name.urn, urn)) return name.target;
  }
  return SsdpTarget::Unknown;
}

std::size_t WriteSsdpSearch(SsdpTarget target, std::uint32_t mxSeconds, char* out,
                            std::size_t capacity) {
  const std::string_view urn = SsdpTargetUrn(target);
  if (urn.empty() || capacity == 0) return 0;
  if (mxSeconds < 1) mxSeconds = 1;
  if (mxSeconds > 5) mxSeconds = 5;
  const char mx[2] = {static_cast<char>('0' + mxSeconds), '\0'};
  // The HOST is the multicast group even in a unicast search, as UDA 1.1 has it.
  const std::string_view parts[] = {
      "M-SEARCH * HTTP/1.1\r\n"
      "HOST: 239.255.255.250:1900\r\n"
      "MAN: \"ssdp:discover\"\r\n"
      "MX: ",
      std::string_view(mx, 1), "\r\nST: ", urn, "\r\n\r\n"};
  std::size_t length = 0;
  for (const std::string_view part : parts) {
    if (part.size() >= capacity - length) return 0;  // keep room for the terminating zero
    for (const char c : part) out[length++] = c;
  }
  out[length] = '\0';
  return length;
}

SsdpDecodeResult ParseSsdpResponse(const char* bytes, std::size_t length, SsdpResponse& response) {
  response.location.Clear();
  response.searchTarget.Clear();
  response.uniqueServiceName.Clear();
  response.server.Clear();
  response.target = SsdpTarget::Unknown;
  if (length > MaxSsdpMessageSize) return SsdpDecodeResult::TooLong;
  const std::string_view text(bytes, length);
  std::size_t offset = 0;
  std::string_view line;
  if (!NextLine(text, offset, line) || !IsOkStatusLine(line)) {
    return SsdpDecodeResult::NotResponse;
  }

  bool haveLocation = false, haveTarget = false, haveUsn = false, haveServer = false;
  bool ended = false;
  bool terminated = false;
  while (NextLine(text, offset, line, &terminated)) {
    if (line.empty() && terminated) {
      ended = true;  // the end of the head; a body, if any, is not ours
      break;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return SsdpDecodeResult::Malformed;
    const std::string_view name = TrimAsciiSpace(line.substr(0, colon));
    const std::string_view value = TrimAsciiSpace(line.substr(colon + 1));
    bool fits = true;
    bool* seen = nullptr;
    if (EqualsIgnoringCase(name, "LOCATION")) {
      seen = &haveLocation;
      if (!*seen) fits = response.location.Assign(value);
    } else if (EqualsIgnoringCase(name, "ST")) {
      seen = &haveTarget;
      if (!*seen) fits = response.searchTarget.Assign(value);
    } else if (EqualsIgnoringCase(name, "USN")) {
      seen = &haveUsn;
      if (!*seen) fits = response.uniqueServiceName.Assign(value);
    } else if (EqualsIgnoringCase(name, "SERVER")) {
      seen = &haveServer;
      if (!*seen) fits = response.server.Assign(value);
    } else {
      continue;  // CACHE-CONTROL, DATE, EXT, BOOTID.UPNP.ORG, ...: not needed
    }
    // Two LOCATIONs (or STs, USNs) leave it open which one the device means.
    if (*seen) return SsdpDecodeResult::Malformed;
    if (!fits) return SsdpDecodeResult::TooLong;
    *seen = true;
  }
  // Without the empty line the datagram was cut (a receive buffer too small),
  // and its last value may be cut with it.
  if (!ended) return SsdpDecodeResult::Malformed;
  if (!haveLocation || !haveTarget || !haveUsn || response.location.length == 0 ||
      response.searchTarget.length == 0) {
    return SsdpDecodeResult::MissingHeader;
  }
  response.target = SsdpTargetOf(response.searchTarget.View());
  return SsdpDecodeResult::Accepted;
}

}  // namespace natprobe
