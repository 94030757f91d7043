/* A C host built against the installed development package: it runs the probe in
 * both formats and the mapped-address query against a reflector on loopback.
 *   host 127.0.0.1:PORT   (a natprobe-reflector serving both formats on PORT) */
#include <natprobe.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: host SERVER:PORT\n");
    return 2;
  }
  const char* server = argv[1];
  int failures = 0;

  /* On loopback there is no translator: both formats must say open Internet. */
  const int classic = StunProbeForNATTypeV1(server);
  const int extended = StunProbeForNATType(server);
  printf("probe: classic %d, extended %d (open Internet is %d)\n", classic, extended,
         NatOpenInternet);
  failures += classic != NatOpenInternet;
  failures += extended != NatOpenInternet;

  char address[16] = "";
  int port = 0;
  const int queried = StunSendStunPackageV1("127.0.0.1", 0, server, 0, address, &port);
  printf("mapped: result %d, public endpoint %s:%d\n", queried, address, port);
  failures += queried != 0 || strcmp(address, "127.0.0.1") != 0 || port < 16384 || port > 32767;

  printf(failures == 0 ? "package host ok\n" : "package host FAILED\n");
  return failures == 0 ? 0 : 1;
}
