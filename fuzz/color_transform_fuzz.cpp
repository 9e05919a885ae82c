// The colour transform on fuzzed parameters and images: mode, gamma, raster traits, output
// room and the pixels, converted in pieces of the sizes the input gives.
//
// Input: u32 mode, u32 gamma (16.16), u16 pixels per row, u8 bits per pixel, u8 components,
// u32 output room, u16 piece size, then the pixels.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_input.h"
#include "imaging/transforms/color.h"

using namespace FNIPLib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fenro_fuzz::Input in(data, size);
  ipSpec spec{};
  spec.item[0] = in.U32();
  spec.item[1] = in.U32();
  ipTraits t{};
  t.pixelsPerRow = in.U16();
  t.bitsPerPixel = in.U8();
  t.components = in.U8();
  t.rows = 0xFFFFFFFFu;
  t.xResolution = t.yResolution = 0x012C0000;
  const uint32_t room = in.U32() % (1u << 20);
  const uint32_t piece = in.U16() + 1u;
  std::vector<uint8_t> pixels = in.Rest();

  CColor color;
  if (color.Open() != IP_DONE) return 0;
  if (color.SetInputTraits(&t) == IP_DONE && color.SetSpec(&spec) == IP_DONE) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
    size_t pos = 0;
    while (pos < pixels.size()) {
      const uint32_t avail = static_cast<uint32_t>(std::min<size_t>(piece, pixels.size() - pos));
      uint32_t used = 0, inPos = 0, written = 0, outPos = 0;
      const ipStatus s = color.Convert(avail, pixels.data() + pos, &used, &inPos, room, out.get(), &written, &outPos);
      if (used > avail || written > room) __builtin_trap();
      if (used == 0 || s == IP_FATAL) break;
      pos += used;
    }
  }
  color.Close();
  return 0;
}
