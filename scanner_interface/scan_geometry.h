// The pixel geometry of a SCANNER_PARAMETERS record: its window in pixels, the checks that
// keep it inside what device control can scan, and the image it delivers.
#pragma once

#include <cstdint>

#include "platform/types.h"
#include "scanner_interface/scanif_records.h"

// The window in pixels of the requested resolutions (64-bit, before any check).
struct ScanWindowPixels {
  uint64_t left;
  uint64_t top;
  uint64_t width;
  uint64_t length;
};

// Device control scales window values by at most 600 in 32-bit arithmetic; every pixel
// value of a block stays at or below this.
inline constexpr uint64_t kMaxWindowPixels = 0xFFFFFFFFull / 600;

// Integer part of v x r / 300 + 0.9, in double precision.
uint64_t ScaleFrom300(DWORD v, WORD r);

// 1/300-inch values scaled to the resolutions, or taken as pixels with the pixel-coordinates
// option.
void ScaleScanWindow(const SCANNER_PARAMETERS& p, ScanWindowPixels* pWindow);

// The resolution device control scans a requested one at (the next supported one above).
DWORD AdaptedResolution(DWORD r);

// The image the scan delivers per side: at the adapted resolution, and for line art at an
// adapted resolution as 8-bit grey, as device control sends it. modeKnown false: a scan
// mode without a line format (bytesPerLine 0). FALSE when a value does not fit 32 bits.
struct ScanImageSize {
  DWORD width;
  DWORD height;
  DWORD bytesPerLine;
  bool modeKnown;
  bool lineArtAsGrey;  // line art delivered as 8-bit grey
};
BOOL DeliveredImageSize(const SCANNER_PARAMETERS& p, ScanImageSize* pSize);

// What SetScannerParameters takes: a resolution above 0 on both axes, colour and grey with
// 8 or 16 bits per channel, line art with 1, a window of at least one pixel each way whose
// values device control can scale, and a page (both sides) of at most 4 GiB - 1 bytes.
BOOL ValidateScanParameters(const SCANNER_PARAMETERS& p);
