// Page compression: an RGB or grey page to a baseline JPEG stream.
#pragma once

#include <cstdint>

// Compresses a page of pixelsPerRow x rows pixels (bytesPerPixel 1 = grey,
// 3 = R, G, B; rows without padding) into pOut. Returns 1 and the stream's size
// through pOutBytes, or 0 when the page is refused or the stream does not fit
// in outSize bytes (pOutBytes is then left alone, and nothing is written past
// outSize). The raster is overwritten (it receives the YCbCr data).
// pContext carries nothing.
int CompressPage(void* pContext, std::uint8_t* pRaster, std::uint32_t pixelsPerRow, std::uint32_t rows,
                 int resolution, std::uint32_t rasterBytes, std::uint8_t bytesPerPixel, std::uint8_t* pOut,
                 std::uint32_t outSize, std::uint32_t* pOutBytes);
