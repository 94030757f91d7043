// Placeholder bodies: the reports are not written yet.
#include "natprobe_discovery.h"

extern "C" {

int natprobe_mapped_json(const natprobe_mapped_result* /*result*/, char* /*buffer*/,
                         size_t /*size*/, size_t* /*written*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}
int natprobe_behavior_json(const natprobe_behavior_result* /*result*/, char* /*buffer*/,
                           size_t /*size*/, size_t* /*written*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}
int natprobe_mapped_text(const natprobe_mapped_result* /*result*/, char* /*buffer*/,
                         size_t /*size*/, size_t* /*written*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}
int natprobe_behavior_text(const natprobe_behavior_result* /*result*/, char* /*buffer*/,
                           size_t /*size*/, size_t* /*written*/) noexcept {
  return NATPROBE_E_UNSUPPORTED;
}

}  // extern "C"
