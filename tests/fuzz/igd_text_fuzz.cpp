// The UPnP IGD texts on arbitrary input: the same bytes as an SSDP answer, a
// device description, a SOAP answer to each action, an HTTP answer, a chunked
// body and a URL.
// Beyond not reading out of bounds: every URL a parse hands out fits its
// field, a URL the gateway check accepts is the gateway's and checks the same
// once rewritten from its parts, and resolving is idempotent.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "message/gateway_url.h"
#include "message/igd_description.h"
#include "message/igd_soap.h"
#include "message/ssdp_codec.h"
#include "message/xml_scan.h"
#include "net/ip_text.h"

namespace {

using namespace natprobe;

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view Location = "http://192.168.1.1:5000/a/rootDesc.xml";

void CheckUrl(std::string_view url) {
  const IpAddress gateway = MakeIpv4Address(0xC0A80101);
  GatewayUrl checked{};
  if (CheckGatewayUrl(url, gateway, checked) != GatewayUrlCheck::Accepted) return;
  Check(checked.endpoint.address == gateway && checked.endpoint.port != 0);
  Check(checked.target.length > 0 && checked.target.text[0] == '/');
  char host[IpEndpointTextSize];
  FormatIpEndpoint(checked.endpoint, host);
  UrlText rewritten;
  rewritten.Clear();
  if (!rewritten.Append("http://") || !rewritten.Append(host) ||
      !rewritten.Append(checked.target.View())) {
    return;  // the explicit port made it longer than a URL may be
  }
  GatewayUrl again{};
  Check(CheckGatewayUrl(rewritten.View(), gateway, again) == GatewayUrlCheck::Accepted);
  Check(again.endpoint == checked.endpoint && again.target == checked.target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > MaxXmlDocumentSize + 16) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  static SsdpResponse ssdp;
  if (ParseSsdpResponse(text.data(), text.size(), ssdp) == SsdpDecodeResult::Accepted) {
    Check(ssdp.location.length > 0 && ssdp.location.length <= MaxUrlLength);
    Check(ssdp.target == SsdpTargetOf(ssdp.searchTarget.View()));
    CheckUrl(ssdp.location.View());
  }

  static IgdDescription description;
  if (ParseIgdDescription(text, Location, description) == IgdDescriptionResult::Accepted) {
    Check(description.serviceCount > 0 && description.serviceCount <= MaxIgdServices);
    Check(PreferredIgdService(description) != nullptr);
    for (std::size_t i = 0; i < description.serviceCount; ++i) {
      Check(description.services[i].controlUrl.length <= MaxUrlLength);
      CheckUrl(description.services[i].controlUrl.View());
    }
  }

  static IgdSoapResponse soap;
  for (const IgdAction action :
       {IgdAction::GetExternalIPAddress, IgdAction::AddPortMapping, IgdAction::DeletePortMapping,
        IgdAction::GetSpecificPortMappingEntry}) {
    const IgdSoapResult result = ParseIgdSoapResponse(text, action, soap);
    if (result == IgdSoapResult::Accepted && action == IgdAction::GetSpecificPortMappingEntry) {
      Check(soap.internalPort != 0 && soap.internalClient.family != IpFamily::None);
    }
  }

  for (const bool closed : {false, true}) {
    std::uint32_t status = 0;
    std::string_view body;
    if (SplitHttpResponse(text, closed, status, body) == HttpResponseSplit::Complete) {
      Check(status >= 100 && status <= 999);
      Check(body.data() >= text.data() && body.data() + body.size() <= text.data() + text.size());
    }
  }

  // A chunked body decodes in place to no more than it was, and is left as it
  // was unless complete.
  static char chunked[MaxXmlDocumentSize + 16];
  std::memcpy(chunked, text.data(), text.size());
  std::size_t decoded = 0;
  const ChunkedBody chunkedResult = DecodeChunkedBody(chunked, text.size(), decoded);
  if (chunkedResult == ChunkedBody::Complete) {
    Check(decoded <= text.size() && decoded <= MaxXmlDocumentSize);
  } else {
    Check(std::memcmp(chunked, text.data(), text.size()) == 0);
  }

  CheckUrl(text);
  UrlText resolved, again;
  if (ResolveUrlReference(Location, text, resolved)) {
    Check(ResolveUrlReference(Location, resolved.View(), again));
    Check(again == resolved);
  }
  return 0;
}
