// The block stream of a scan as the device sends it: status records, raw lines of front and
// back and hardware-JPEG slices, read through the block reader into its ring buffers, then
// the stop (or the abort) that drains what is left.
//
// Input: u8 pixel-bit choice, u16 width, u16 lines, u8 flags (bit 0 hardware JPEG, bit 1
// duplex, bit 2 abort instead of stop, bit 3 long page), u8 JPEG level, u16 request size,
// u8 request count; the rest is the device's bulk stream (descriptor first).
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/connected_ctrl.h"
#include "fuzz/fuzz_input.h"

namespace {
constexpr DWORD kBits[5] = {1, 8, 16, 24, 48};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fenro_fuzz::Input in(data, size);
  const DWORD bits = kBits[in.U8() % 5];
  const DWORD width = (in.U16() % 2048) + 1;
  const DWORD lines = (in.U16() % 4096) + 1;
  const BYTE flags = in.U8();
  const BYTE level = in.U8();
  const DWORD request = (in.U16() % 65536) + 1;
  const int requests = in.U8() % 33;
  fenro_fuzz::ScriptedDevice::Instance().SetScript(in.Rest(), {});

  fenro_fuzz::ConnectedCtrl c;
  if (!c.Connected()) return 0;
  const bool jpeg = (flags & 1) != 0;
  QDR_ScParam_WIA p;
  std::memset(&p, 0, sizeof p);
  p.ADF = (flags & 2) ? 0x07 : 0x01;
  p.BedHeight = (flags & 8) ? 20000 : 11000;
  p.SupportedCompressionType = level;
  p.WidthPixels = static_cast<LONG>(width);
  p.WidthBytes = static_cast<LONG>((static_cast<uint64_t>(width) * bits + 7) / 8);
  p.Lines = static_cast<LONG>(lines);
  p.DataType = bits == 1 ? 1 : (bits == 24 || bits == 48) ? 3 : 2;
  p.PixelBits = static_cast<LONG>(bits);
  p.Xresolution = p.Yresolution = 300;
  p.Window.xExtent = p.WidthPixels;
  p.Window.yExtent = p.Lines;
  p.Compression = jpeg ? 3 : 0;
  p.MaxBufferSize = p.WidthBytes;
  if (!c.Ok(ZOP_COMMAND, QDRC_PICK_MEDIA, 0, 0, nullptr, nullptr)) return 0;
  if (!c.Ok(ZOP_WRITE, QDRC_SCAN_PARAM, 1, sizeof p, &p, nullptr)) return 0;
  if (jpeg) {
    BYTE l = level;
    if (!c.Ok(ZOP_WRITE, QDRC_Q_TABLE, 0, 1, &l, nullptr)) return 0;
  }
  if (!c.Ok(ZOP_COMMAND, QDRC_START_SCAN, 0, 0, nullptr, nullptr)) return 0;
  const WORD q = (bits == 16 || bits == 48) ? 0x12 : 2;
  std::vector<BYTE> buf(request);
  for (int i = 0; i < requests; ++i) {
    const DWORD r = c.Run(ZOP_READ, QDRC_BLOCK_IMAGE, q, request, nullptr, buf.data());
    DWORD w[4];
    c.Ctrl().GetImgStatus(w);
    // A request never reports more bytes than it asked for.
    if ((r == 0 || r == QDRE_END_OF_PAGE || r == QDRE_END_OF_JOB) && w[3] > request) __builtin_trap();
    if (r != 0) break;
  }
  c.Run(ZOP_COMMAND, (flags & 4) ? QDRC_ABORT_SCAN : QDRC_STOP_SCAN, 0, 0, nullptr, nullptr);
  return 0;
}
