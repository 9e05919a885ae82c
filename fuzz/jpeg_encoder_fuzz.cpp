// The JPEG encoder on fuzzed parameters and images: raster traits, the seven configuration
// items, a header the caller wrote, the output room, and the image bytes.
//
// Input: u16 pixels per row, u16 rows (signed: negative means not known), u8 components,
// u8 bits per pixel, seven u32 configuration items, u32 output room, then the image.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_input.h"
#include "imaging/transforms/enc_jpeg.h"

using namespace FNIPLib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fenro_fuzz::Input in(data, size);
  ipTraits t{};
  t.pixelsPerRow = in.U16() % 2049;
  t.rows = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(in.U16())) % 2049);
  t.components = in.U8();
  t.bitsPerPixel = in.U8();
  t.xResolution = t.yResolution = 0x012C0000;
  t.pageCount = t.pageNumber = 1;
  ipSpec spec{};
  for (int i = 0; i < ipSpec::kItems; ++i) spec.item[i] = in.U32();
  const uint32_t room = in.U32() % (1u << 21);
  std::vector<uint8_t> image = in.Rest();

  CEncJpeg enc;
  if (enc.Open() != IP_DONE) return 0;
  if (enc.SetInputTraits(&t) == IP_DONE && enc.SetSpec(&spec) == IP_DONE) {
    uint32_t header = 0, inSize = 0, outSize = 0;
    enc.GetHeaderSize(&header);
    enc.GetBufferSizes(&inSize, &outSize);
    // The output at its exact size on the heap, so that one byte past it shows.
    std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
    std::memset(out.get(), 0, room);
    uint32_t used = 0, inPos = 0, written = 0, outPos = 0;
    enc.Convert(static_cast<uint32_t>(image.size()), image.empty() ? nullptr : image.data(), &used, &inPos, room,
                out.get(), &written, &outPos);
    if (written > room || used > image.size()) __builtin_trap();
  }
  enc.Close();
  return 0;
}
