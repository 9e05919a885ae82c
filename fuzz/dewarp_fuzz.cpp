// The card dewarping engine on fuzzed small pages: size, bytes per pixel and the pixels.
//
// Input: u16 width, u16 height, u8 bytes per pixel (1 and 3 are the engine's; others are
// refused), u32 seed, then the pixels (zero-padded to the page).
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "imaging/dewarp/card_dewarper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fenro_fuzz::Input in(data, size);
  const int width = in.U16() % 321;
  const int height = in.U16() % 321;
  const uint8_t b = in.U8();
  const int bpp = b < 0x80 ? 1 : b < 0xF0 ? 3 : b - 0xF0;
  const uint32_t seed = in.U32();
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * (bpp > 0 ? bpp : 1));
  in.Fill(pixels.data(), pixels.size());

  CardDewarpLib::CardDewarper engine;
  engine.SetRandomSeed(seed);
  if (engine.SetInput(pixels.data(), width, height, bpp) != CardDewarpLib::kDewarpOk) return 0;
  if (engine.Dewarp() == CardDewarpLib::kDewarpOk) {
    const uint8_t* out = engine.GetOutput();
    if (out == nullptr) __builtin_trap();
    // Every output byte is there to be read.
    unsigned sum = 0;
    for (size_t i = 0; i < pixels.size(); ++i) sum += out[i];
    if (sum == 0xFFFFFFFFu) __builtin_trap();
  }
  return 0;
}
