#include "discovery/render_failure.h"

namespace natprobe {

const char* FailureKey(const natprobe_failure& failure) {
  switch (failure.kind) {
    case NATPROBE_FAILURE_PORT_UNREACHABLE:
      return "port-unreachable";
    case NATPROBE_FAILURE_HOST_UNREACHABLE:
      return "host-unreachable";
    case NATPROBE_FAILURE_NETWORK_UNREACHABLE:
      return failure.on_send ? "no-route" : "network-unreachable";
    case NATPROBE_FAILURE_PROHIBITED:
      return "prohibited";
    default:
      break;
  }
  return "platform-error";
}

void WriteFailureReason(ReportWriter& out, const natprobe_failure& failure) {
  switch (failure.kind) {
    case NATPROBE_FAILURE_PORT_UNREACHABLE:
      out.Put("port unreachable (nothing listens on that port)");
      return;
    case NATPROBE_FAILURE_HOST_UNREACHABLE:
      out.Put("host unreachable");
      return;
    case NATPROBE_FAILURE_NETWORK_UNREACHABLE:
      out.Put(failure.on_send ? "no route to it (no request could leave this host)"
                              : "network unreachable");
      return;
    case NATPROBE_FAILURE_PROHIBITED:
      out.Put(failure.on_send ? "sending to it is forbidden here (a local firewall or policy)"
                              : "administratively prohibited (a firewall on the path refused it)");
      return;
    default:
      break;
  }
  out.Put("platform error ");
  out.PutSigned(failure.platform_error);
}

void WriteFailureJson(JsonWriter& json, const natprobe_failure& failure) {
  FixedText<96> reason;
  {
    ReportWriter out(reason.text, sizeof reason.text);
    WriteFailureReason(out, failure);
    out.Finish(nullptr);  // every reason fits
  }
  json.BeginObject();
  json.Key("key");
  json.String(FailureKey(failure));
  json.Key("reason");
  json.String(reason.View());
  json.Key("reportedBy");
  json.String(failure.on_send ? "send" : "network");
  json.Key("platformError");
  json.Signed(failure.platform_error);
  json.EndObject();
}

}  // namespace natprobe
