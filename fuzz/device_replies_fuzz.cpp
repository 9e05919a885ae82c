// What the device sends back to device control: the descriptor and status replies of the
// connection, then the replies to a few requests the input picks (capability and identity
// records, device status, NVRAM and table reads, dumps, service reads), all through the
// dispatcher as the scanner object calls it.
//
// Input: u8 request count (at most 8), then per request u8 operation (index into read,
// inquiry, command, write), u8 control code, u16 qualifier, u16 length; the rest is the
// device's bulk stream (starting with the descriptor that the connection checks).
#include <cstdint>
#include <vector>

#include "fuzz/connected_ctrl.h"
#include "fuzz/fuzz_input.h"

namespace {
constexpr BYTE kOps[4] = {ZOP_READ, ZOP_INQUIRY, ZOP_COMMAND, ZOP_WRITE};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fenro_fuzz::Input in(data, size);
  struct Step {
    BYTE op, dtc;
    WORD q;
    DWORD len;
  };
  std::vector<Step> steps(in.U8() % 9);
  for (Step& s : steps) {
    s.op = kOps[in.U8() & 3];
    s.dtc = in.U8();
    s.q = in.U16();
    s.len = in.U16();
  }
  fenro_fuzz::ScriptedDevice::Instance().SetScript(in.Rest(), {});
  fenro_fuzz::ConnectedCtrl c;
  if (!c.Connected()) return 0;
  for (const Step& s : steps) {
    // The connection is the target's own: a request that would replace it takes a handle by
    // address, whatever the length says, and is not the device's input.
    if (s.dtc == QDRC_CONNECTSCANNER || s.dtc == QDRC_INITIALIZEDRIVER) continue;
    // The caller's buffer holds what the command block says.
    std::vector<BYTE> buf(s.len + 1u, 0x5A);
    BYTE* p = s.len != 0 ? buf.data() : nullptr;
    c.Run(s.op, s.dtc, s.q, s.len, s.op == ZOP_WRITE ? p : nullptr, s.op == ZOP_WRITE ? nullptr : p);
  }
  return 0;
}
