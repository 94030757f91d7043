// The UPnP device description of an Internet Gateway Device, read for the one
// thing a port-mapping client needs from it: the control URL of its
// WANIPConnection or WANPPPConnection service. The document is scanned, not
// parsed into a tree; the URLs found are resolved against URLBase (UDA 1.0
// devices) or else the LOCATION the description came from, and still have to
// pass CheckGatewayUrl before anything is sent to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "message/gateway_url.h"
#include "message/ssdp_codec.h"

namespace natprobe {

inline constexpr std::size_t MaxIgdServices = 4;

struct IgdService {
  SsdpTarget type;     // WanIpConnection1, WanIpConnection2 or WanPppConnection1
  UrlText controlUrl;  // absolute, resolved
};

struct IgdDescription {
  IgdService services[MaxIgdServices];  // in document order
  std::uint8_t serviceCount;
};

enum class IgdDescriptionResult : int {
  Malformed = 0,  // not a well-formed document as the scanner reads it
  Accepted = 1,
  NoService = 2,  // no WANIPConnection or WANPPPConnection service with a controlURL
  TooLong = 3,    // a URL or service type longer than its field, or the document over 64 KiB
  BadUrl = 4,     // a controlURL that cannot be resolved against its base
};

// Scans the description for the connection services (up to MaxIgdServices;
// more are ignored) and resolves their controlURL against URLBase, or else
// location.
IgdDescriptionResult ParseIgdDescription(std::string_view xml, std::string_view location,
                                         IgdDescription& description);

// The service to use: the first WANIPConnection of the highest version, else
// the first WANPPPConnection; null when there is none.
const IgdService* PreferredIgdService(const IgdDescription& description);

}  // namespace natprobe
