/*
 * Turns a scan request into pixel sizes and decides whether it can be scanned.
 * ValidateScanParameters checks resolution and depth first, then scales the window, and finally
 * has DeliveredImageSize work out the page that must fit the byte limit. DeliveredImageSize scales
 * the window itself, so it can also be called alone. Values stay in 64 bits until they have been
 * checked and are narrowed only afterwards.
 */
#include "scanner_interface/scan_geometry.h"

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFull;

uint64_t BytesPerLine(DWORD dwScanMode, DWORD bits, uint64_t width) {
  switch (dwScanMode) {
    case K_SCANMODE_COLOR: return bits == 8 ? width * 3 : width * 6;
    case K_SCANMODE_GREYSCALE: return bits == 8 ? width : width * 2;
    // One bit per pixel, rounded up to whole bytes: 1201 pixels take 151.
    case K_SCANMODE_BW: return (width + 7) / 8;
    default: return 0;
  }
}

bool ModeKnown(DWORD dwScanMode) {
  return dwScanMode == K_SCANMODE_COLOR || dwScanMode == K_SCANMODE_GREYSCALE || dwScanMode == K_SCANMODE_BW;
}

}  // namespace

uint64_t ScaleFrom300(DWORD v, WORD r) {
  // Adding 0.9 rounds up nearly every fraction: 100 at 200 dpi gives 66.67 + 0.9, so 67. Zero
  // stays 0, which the empty-window check relies on.
  const double d = static_cast<double>(v) * static_cast<double>(r) / 300.0 + 0.9;
  return static_cast<uint64_t>(d);  // at most 2^32 x 2^16 / 300: always fits
}

void ScaleScanWindow(const SCANNER_PARAMETERS& p, ScanWindowPixels* w) {
  if ((p.dwScanOptions & K_SCANOPT_PIXEL_COORDINATES) != 0) {
    *w = {p.dwLeft, p.dwTop, p.dwWidth, p.dwLength};
    return;
  }
  w->left = ScaleFrom300(p.dwLeft, p.wXResolution);
  w->top = ScaleFrom300(p.dwTop, p.wYResolution);
  w->width = ScaleFrom300(p.dwWidth, p.wXResolution);
  w->length = ScaleFrom300(p.dwLength, p.wYResolution);
}

DWORD AdaptedResolution(DWORD r) {
  static const DWORD kSupported[] = {75, 100, 150, 200, 240, 300, 400, 500, 600};
  for (DWORD s : kSupported)
    if (r == s) return r;
  if (r >= 400 && r < 500) return 500;
  for (DWORD s : kSupported)
    if (r < s) return s;
  // Requests above the highest supported resolution are lowered, so 1200 becomes 600.
  return 600;
}

BOOL DeliveredImageSize(const SCANNER_PARAMETERS& p, ScanImageSize* out) {
  *out = ScanImageSize{};
  ScanWindowPixels w{};
  ScaleScanWindow(p, &w);
  uint64_t width = w.width;
  uint64_t height = w.length;
  uint64_t bytes = BytesPerLine(p.dwScanMode, p.byBitsPerChannel, width);
  out->modeKnown = ModeKnown(p.dwScanMode);
  const DWORD x = p.wXResolution;
  const DWORD y = p.wYResolution;
  if (out->modeKnown && x != 0 && y != 0 && (AdaptedResolution(x) != x || AdaptedResolution(y) != y)) {
    // Multiplying before dividing keeps precision: 1000 pixels at 250 become 1200 at 300.
    width = width * AdaptedResolution(x) / x;
    height = height * AdaptedResolution(y) / y;
    if (p.dwScanMode == K_SCANMODE_BW && p.byBitsPerChannel == 1) {
      // Rounds up to a multiple of 8 pixels: 1201 gives 151 groups, so 1208. As grey, each pixel
      // takes one byte.
      width = static_cast<uint64_t>(static_cast<double>(width) * 0.125 + 0.9) * 8;
      bytes = width;
      out->lineArtAsGrey = true;
    } else {
      bytes = BytesPerLine(p.dwScanMode, p.byBitsPerChannel, width);
    }
  }
  // On failure the sizes stay 0, while the two flags are already set.
  if (width > kMax32 || height > kMax32 || bytes > kMax32) return FALSE;
  out->width = static_cast<DWORD>(width);
  out->height = static_cast<DWORD>(height);
  out->bytesPerLine = static_cast<DWORD>(bytes);
  return TRUE;
}

BOOL ValidateScanParameters(const SCANNER_PARAMETERS& p) {
  if (p.wXResolution == 0 || p.wYResolution == 0) return FALSE;
  const DWORD bits = p.byBitsPerChannel;
  switch (p.dwScanMode) {
    case K_SCANMODE_COLOR:
    case K_SCANMODE_GREYSCALE:
      if (bits != 8 && bits != 16) return FALSE;
      break;
    case K_SCANMODE_BW:
      if (bits != 1) return FALSE;
      break;
    default:
      return FALSE;
  }
  ScanWindowPixels w{};
  ScaleScanWindow(p, &w);
  if (w.width == 0 || w.length == 0) return FALSE;
  if (w.left > kMaxWindowPixels || w.top > kMaxWindowPixels || w.width > kMaxWindowPixels ||
      w.length > kMaxWindowPixels)
    return FALSE;
  ScanImageSize size{};
  if (!DeliveredImageSize(p, &size)) return FALSE;
  // Device control sends lines aligned to 32 pixels at most; both sides of a sheet are read
  // in one request.
  const uint64_t alignedBytes = static_cast<uint64_t>(size.bytesPerLine) + 32 * 6;
  // The product fits 64 bits because the window limit, scaled at most 75 times, keeps the height
  // below 2^30.
  return alignedBytes * size.height * 2 <= kMax32 ? TRUE : FALSE;
}
