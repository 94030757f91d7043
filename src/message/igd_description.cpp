// The description scan. The part of the document it reads looks like this
// (a WANDevice holds a WANConnectionDevice, which holds the services):
//
//   <root xmlns="urn:schemas-upnp-org:device-1-0">
//     <URLBase>http://192.168.1.1:5000</URLBase>          (UDA 1.0 only)
//     <device> ... <serviceList>
//       <service>
//         <serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
//         <serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
//         <controlURL>/ctl/IPConn</controlURL>
//         <eventSubURL>/evt/IPConn</eventSubURL>
//         <SCPDURL>/WANIPCn.xml</SCPDURL>
//       </service>
//     </serviceList> ... </device>
//   </root>
#include "message/igd_description.h"

#include "message/xml_scan.h"

namespace natprobe {
namespace {

constexpr bool IsConnectionService(SsdpTarget type) {
  return type == SsdpTarget::WanIpConnection1 || type == SsdpTarget::WanIpConnection2 ||
         type == SsdpTarget::WanPppConnection1;
}

IgdDescriptionResult FromTextRead(XmlTextRead read) {
  return read == XmlTextRead::TooLong ? IgdDescriptionResult::TooLong
                                      : IgdDescriptionResult::Malformed;
}

}  // namespace

IgdDescriptionResult ParseIgdDescription(std::string_view xml, std::string_view location,
                                         IgdDescription& description) {
  description.serviceCount = 0;
  if (xml.size() > MaxXmlDocumentSize) return IgdDescriptionResult::TooLong;
  XmlScanner scanner(xml);
  UrlText urlBase;
  urlBase.Clear();
  bool haveUrlBase = false;
  bool inService = false;
  FixedText<MaxSsdpValueLength> serviceType;
  UrlText controlUrl;
  serviceType.Clear();
  controlUrl.Clear();

  for (;;) {
    const XmlToken token = scanner.Next();
    if (token.kind == XmlTokenKind::Error) return IgdDescriptionResult::Malformed;
    if (token.kind == XmlTokenKind::End) break;
    if (token.kind == XmlTokenKind::StartTag && token.name == "URLBase") {
      const XmlTextRead read = ReadXmlElementText(scanner, urlBase);
      if (read != XmlTextRead::Read) return FromTextRead(read);
      haveUrlBase = urlBase.length > 0;
    } else if (token.kind == XmlTokenKind::StartTag && token.name == "service") {
      // A service nested in a service is no document of UDA's.
      if (inService) return IgdDescriptionResult::Malformed;
      inService = true;
      serviceType.Clear();
      controlUrl.Clear();
    } else if (inService && token.kind == XmlTokenKind::StartTag && token.name == "serviceType") {
      const XmlTextRead read = ReadXmlElementText(scanner, serviceType);
      if (read != XmlTextRead::Read) return FromTextRead(read);
    } else if (inService && token.kind == XmlTokenKind::StartTag && token.name == "controlURL") {
      const XmlTextRead read = ReadXmlElementText(scanner, controlUrl);
      if (read != XmlTextRead::Read) return FromTextRead(read);
    } else if (inService && token.kind == XmlTokenKind::EndTag && token.name == "service") {
      inService = false;
      const SsdpTarget type = SsdpTargetOf(serviceType.View());
      if (!IsConnectionService(type) || controlUrl.length == 0) continue;
      if (description.serviceCount == MaxIgdServices) continue;
      IgdService& service = description.services[description.serviceCount++];
      service.type = type;
      service.controlUrl = controlUrl;  // resolved below, once URLBase is known
    }
  }
  if (description.serviceCount == 0) return IgdDescriptionResult::NoService;

  const std::string_view base = haveUrlBase ? urlBase.View() : location;
  for (std::size_t i = 0; i < description.serviceCount; ++i) {
    IgdService& service = description.services[i];
    UrlText resolved;
    if (!ResolveUrlReference(base, service.controlUrl.View(), resolved)) {
      return IgdDescriptionResult::BadUrl;
    }
    service.controlUrl = resolved;
  }
  return IgdDescriptionResult::Accepted;
}

const IgdService* PreferredIgdService(const IgdDescription& description) {
  const IgdService* best = nullptr;
  const auto rank = [](SsdpTarget type) {
    return type == SsdpTarget::WanIpConnection2 ? 3 : type == SsdpTarget::WanIpConnection1 ? 2 : 1;
  };
  for (std::size_t i = 0; i < description.serviceCount && i < MaxIgdServices; ++i) {
    const IgdService& service = description.services[i];
    if (best == nullptr || rank(service.type) > rank(best->type)) best = &service;
  }
  return best;
}

}  // namespace natprobe
