// Frames as a host sends them to the simulated scanner: request frames of every kind,
// command packets and the write data phases they announce, cut or oversized, on one link.
//
// Input: the bytes of the connection, frame after frame.
#include <cstdint>

#include "simulator/device.h"
#include "simulator/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenro::sim;
  ScannerDevice device;
  ScannerDevice::Link* link = device.Attach();
  size_t pos = 0;
  // The server's framing: a header, then its payload once all of it is there.
  while (size - pos >= kFrameHeader) {
    const FrameHeader h = DecodeFrameHeader(data + pos);
    if (h.length > kMaxFramePayload || size - pos - kFrameHeader < h.length) break;
    const Bytes payload(data + pos + kFrameHeader, data + pos + kFrameHeader + h.length);
    pos += kFrameHeader + h.length;
    if (!device.OnFrame(link, h, payload)) break;
    device.Pump();
    device.TakeOutput();
  }
  device.Detach(link);
  return 0;
}
