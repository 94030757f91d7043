// Placeholder bodies: every function refuses until its engine is wired in.
#include "natprobe_discovery.h"

extern "C" {

const char* natprobe_status_text(int /*status*/) noexcept { return "not implemented yet"; }
int natprobe_version(uint32_t* /*version*/, const char** /*text*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}
int natprobe_endpoint_parse(const char* /*text*/, uint16_t /*default_port*/,
                            natprobe_endpoint* /*endpoint*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}
int natprobe_endpoint_format(const natprobe_endpoint* /*endpoint*/, char* /*buffer*/,
                             size_t /*size*/, size_t* /*written*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}
int natprobe_endpoint_from_sockaddr(const void* /*sockaddr*/, size_t /*length*/,
                                    natprobe_endpoint* /*endpoint*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}
int natprobe_endpoint_to_sockaddr(const natprobe_endpoint* /*endpoint*/, void* /*storage*/,
                                  size_t /*size*/, size_t* /*length*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}
int natprobe_config_init(natprobe_config* /*config*/, uint32_t /*job*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}
int natprobe_mapped_result_init(natprobe_mapped_result* /*result*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}
int natprobe_behavior_result_init(natprobe_behavior_result* /*result*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}
int natprobe_lifetime_result_init(natprobe_lifetime_result* /*result*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}
int natprobe_cancel_init(natprobe_cancel* /*cancel*/) noexcept { return NATPROBE_E_UNSUPPORTED; }
int natprobe_cancel_trigger(natprobe_cancel* /*cancel*/) noexcept { return NATPROBE_E_UNSUPPORTED; }
int natprobe_mapped_query(const natprobe_config* /*config*/, natprobe_cancel* /*cancel*/,
                          natprobe_mapped_result* /*result*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}
int natprobe_behavior_discover(const natprobe_config* /*config*/, natprobe_cancel* /*cancel*/,
                               natprobe_behavior_result* /*result*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}
int natprobe_lifetime_measure(const natprobe_config* /*config*/, natprobe_cancel* /*cancel*/,
                              natprobe_lifetime_result* /*result*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}
size_t natprobe_session_size(uint32_t /*job*/) noexcept { return 0; }
int natprobe_session_init(void* /*memory*/, size_t /*size*/, const natprobe_config* /*config*/,
                          uint64_t /*now_us*/, natprobe_session** /*session*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}
int natprobe_session_poll(natprobe_session* /*session*/, uint64_t /*now_us*/,
                          natprobe_action* /*action*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}
int natprobe_session_sent(natprobe_session* /*session*/, uint64_t /*now_us*/,
                          int /*accepted*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}
int natprobe_session_owns(const natprobe_session* /*session*/, const uint8_t* /*bytes*/,
                          size_t /*length*/, int* /*owned*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}
int natprobe_session_receive(natprobe_session* /*session*/, uint64_t /*now_us*/,
                             uint32_t /*socket*/, const natprobe_endpoint* /*sender*/,
                             const uint8_t* /*bytes*/, size_t /*length*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}
int natprobe_session_cancel(natprobe_session* /*session*/, uint64_t /*now_us*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}
int natprobe_session_mapped_result(const natprobe_session* /*session*/,
                                   natprobe_mapped_result* /*result*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}
int natprobe_session_behavior_result(const natprobe_session* /*session*/,
                                     natprobe_behavior_result* /*result*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}
int natprobe_session_lifetime_result(const natprobe_session* /*session*/,
                                     natprobe_lifetime_result* /*result*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}

}  // extern "C"
