/*
 * Runs the slice encoder over a whole side held in memory, discards the slices and returns the
 * complete file it kept, or empty bytes when the encoder failed.
 */
#include "simulator/jpeg_slices.h"

#include <cstring>

#include "simulator/image_stream.h"

namespace fenro::sim {

Bytes EncodeJpeg(const Bytes& pixels, uint32_t width, uint32_t height, int nf, const uint8_t* qtables,
                 uint32_t restartMcus) {
  const size_t stride = static_cast<size_t>(width) * nf;
  SliceEncoder e([&](uint32_t y, uint8_t* row) { std::memcpy(row, &pixels[y * stride], stride); },
                 static_cast<uint32_t>(stride), width, height, nf, qtables, restartMcus, 1 << 20, true);
  while (e.Next()) {
  }
  return e.Done() ? e.TakeFile() : Bytes{};
}

}  // namespace fenro::sim
