// A device in the process whose answers come from the fuzzer: it serves "usbscan0" in a
// private device folder (FENRO_DEVICE_DIR points there) and answers each request of every
// connection from two byte streams, one for the bulk pipe, the descriptor and the channel
// record, one for the interrupt pipe, so that a thread polling the interrupt pipe cannot
// change what the bulk requests see.
//
// A bulk-in or interrupt request takes a mode byte: below 0xC0 the answer is as long as the
// request, 0xC0..0xFD a u16 of the stream gives its length (at most the request's), 0xFE
// leaves a bulk-in request unanswered (as a device with nothing to send does, until the host
// cancels it) and fails an interrupt wait, 0xFF fails it; then the data. A stream that is used up fails every request, so the
// host never waits for a time-out. Bulk-out requests take every byte and read nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fenro_fuzz {

class ScriptedDevice {
 public:
  // The process's device, started on first use.
  static ScriptedDevice& Instance();
  // What the next requests are answered with.
  void SetScript(std::vector<uint8_t> bulk, std::vector<uint8_t> interrupt);
  // The name to open ("\\.\usbscan0").
  static const char* Name() { return "\\\\.\\usbscan0"; }

  // Answers one connection until it closes (the server's per-connection thread).
  void Serve(int fd);
  // Waits until every connection the host closed has been served to its end, so that an
  // input leaves nothing running into the next one (or into the leak check).
  void WaitIdle();

 private:
  ScriptedDevice();

  int m_listener = -1;
};

}  // namespace fenro_fuzz
