#include "imaging/transforms/compress_page.h"

#include <memory>
#include <new>

#include "imaging/transforms/color.h"
#include "imaging/transforms/enc_jpeg.h"

using namespace FNIPLib;

namespace {

// Closes an opened transform on every way out.
struct OpenXform {
  ipXform* x = nullptr;
  ~OpenXform() {
    if (x) x->Close();
  }
};

int CompressPageImpl(std::uint8_t* pRaster, std::uint32_t pixelsPerRow, std::uint32_t rows, int resolution,
                     std::uint32_t rasterBytes, std::uint8_t bytesPerPixel, std::uint8_t* pOut,
                     std::uint32_t outSize, std::uint32_t* pOutBytes) {
  if (!pRaster || !pOut || !pOutBytes) return 0;
  if (bytesPerPixel != 1 && bytesPerPixel != 3) return 0;
  if (pixelsPerRow < 1 || rows < 1 || rows > 0x7FFFFFFFu) return 0;
  // The raster must hold every row it declares.
  const std::uint64_t need = static_cast<std::uint64_t>(pixelsPerRow) * bytesPerPixel * rows;
  if (need > rasterBytes) return 0;
  if (resolution < 1 || resolution > 0x7FFF) return 0;

  const auto traits = std::make_unique<ipTraits>();
  traits->pixelsPerRow = pixelsPerRow;
  traits->bitsPerPixel = 8u * bytesPerPixel;
  traits->components = bytesPerPixel;
  traits->xResolution = static_cast<std::uint32_t>(resolution) << 16;
  traits->yResolution = traits->xResolution;
  traits->rows = rows;
  traits->pageCount = 1;
  traits->pageNumber = 1;
  const auto inBytes = static_cast<std::uint32_t>(need);

  // The output must be able to hold the raster, as converting into it would need.
  if (outSize < inBytes) return 0;
  const auto color = std::make_unique<CColor>();
  if (color->Open() != IP_DONE) return 0;
  OpenXform colorGuard{color.get()};
  ipSpec colorItems{};
  colorItems.item[0] = CColor::kRgbToYCbCr;
  if (color->SetInputTraits(traits.get()) != IP_DONE || color->SetSpec(&colorItems) != IP_DONE) return 0;

  const auto enc = std::make_unique<CEncJpeg>();
  if (enc->Open() != IP_DONE) return 0;
  OpenXform encGuard{enc.get()};
  ipSpec items{};
  items.item[CEncJpeg::kQuality] = 20;
  if (enc->SetInputTraits(traits.get()) != IP_DONE || enc->SetSpec(&items) != IP_DONE) return 0;
  // Each row is converted in place just before the encoder reads it, while it is still in
  // the cache: the raster ends with the same YCbCr bytes as after converting it whole. A
  // grey raster passes the colour step unchanged, so it needs none.
  if (bytesPerPixel == 3) enc->SetRowStage(color.get());
  std::uint32_t used = 0, pos = 0, jpegBytes = 0, outPos = 0;
  if (enc->Convert(inBytes, pRaster, &used, &pos, outSize, pOut, &jpegBytes, &outPos) != IP_DONE) return 0;
  *pOutBytes = jpegBytes;
  return 1;
}

}  // namespace

int CompressPage(void* /*pContext*/, std::uint8_t* pRaster, std::uint32_t pixelsPerRow, std::uint32_t rows,
                 int resolution, std::uint32_t rasterBytes, std::uint8_t bytesPerPixel, std::uint8_t* pOut,
                 std::uint32_t outSize, std::uint32_t* pOutBytes) {
  try {
    return CompressPageImpl(pRaster, pixelsPerRow, rows, resolution, rasterBytes, bytesPerPixel, pOut, outSize,
                            pOutBytes);
  } catch (const std::bad_alloc&) {
    // Running out of memory becomes an ordinary refusal; other exceptions still pass to the
    // caller.
    return 0;
  }
}
