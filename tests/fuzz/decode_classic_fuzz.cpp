// The classic decoder on arbitrary datagrams, with the round trip of codec_fuzz.h.
#include "codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  natprobe::fuzz::FuzzDecode<natprobe::ClassicWire>(data, size);
  return 0;
}
