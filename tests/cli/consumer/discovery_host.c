/* A tiny C host built against an installed natprobe-discovery: it links, loads
 * the shared library and calls functions that need no server. While the
 * library's bodies are placeholders (natprobe_version answers
 * NATPROBE_E_UNSUPPORTED), loading and calling is all it can show. */
#include <natprobe_discovery.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  uint32_t version = 0;
  const char* text = NULL;
  const int status = natprobe_version(&version, &text);
  natprobe_endpoint endpoint;
  char formatted[64] = "";
  if (natprobe_status_text(status) == NULL) {
    printf("natprobe_status_text(%d) is null\n", status);
    return 1;
  }
  if (status == NATPROBE_E_UNSUPPORTED) {
    printf("natprobe-discovery host ok (placeholder bodies: %s)\n", natprobe_status_text(status));
    return 0;
  }
  if (status != NATPROBE_OK || version >> 16 != NATPROBE_DISCOVERY_VERSION_MAJOR || text == NULL) {
    printf("natprobe_version: status %d, version %#x\n", status, (unsigned)version);
    return 1;
  }
  if (natprobe_endpoint_parse("[::1]:3478", 0, &endpoint) != NATPROBE_OK ||
      natprobe_endpoint_format(&endpoint, formatted, sizeof formatted, NULL) != NATPROBE_OK ||
      strcmp(formatted, "[::1]:3478") != 0) {
    printf("[::1]:3478 came back as '%s'\n", formatted);
    return 1;
  }
  printf("natprobe-discovery host ok (version %s)\n", text);
  return 0;
}
