// The scan-parameter block that describes a scan to the scanner, the read geometry device
// control derives from it, and the adaptation of a caller's block to what the scanner can do
// (supported resolutions, line alignment, bed width).
#pragma once

#include <cstddef>

#include "platform/types.h"

// A range of the block: least, greatest and step.
struct QDR_RangeValue {
  LONG lMin;
  LONG lMax;
  LONG lStep;
};
static_assert(sizeof(QDR_RangeValue) == 12);

// The scan window: origin and size, in pixels of the scan resolution.
struct QDR_ScWindow {
  LONG xPos;
  LONG yPos;
  LONG xExtent;
  LONG yExtent;
};
static_assert(sizeof(QDR_ScWindow) == 16);

// The scan-parameter block: 46 little-endian 32-bit fields. Lengths in 1/1000 inch,
// positions and sizes in pixels of the current resolution, resolutions in dots per inch.
struct QDR_ScParam_WIA {
  LONG ADF;  // feeder word: 0x40 colour dropout, 0x20 option bit, 0x80 card mode, rest job type
  LONG TPA;
  LONG Endorser;
  LONG OpticalXResolution;
  LONG OpticalYResolution;
  LONG BedWidth;   // the device copy carries the scanner's bed width
  LONG BedHeight;  // above 14000 the page is long
  QDR_RangeValue IntensityRange;
  QDR_RangeValue ContrastRange;
  LONG SupportedCompressionType;  // JPEG level
  LONG SupportedDataTypes;
  LONG WidthPixels;
  LONG WidthBytes;  // bytes of one line
  LONG Lines;
  LONG DataType;   // 1 line art, 2 grey, 3 colour
  LONG PixelBits;  // 1, 8, 16, 24 or 48
  LONG Intensity;
  LONG Contrast;
  LONG Xresolution;
  LONG Yresolution;
  QDR_ScWindow Window;
  LONG DitherPattern;
  LONG Negative;
  LONG Mirror;
  LONG AutoBack;
  LONG ColorDitherPattern;
  LONG ToneMap;
  LONG Compression;  // 3: the scanner sends JPEG
  LONG RawDataFormat;
  LONG RawPixelOrder;
  LONG bNeedDataAlignment;
  LONG DelayBetweenRead;
  LONG MaxBufferSize;  // output bytes per line
  DWORD dwReserved40;
  DWORD dwReserved41;
  DWORD dwGrayChannel;
  DWORD dwBWThreshold;
  DWORD dwDitherParam1;
  DWORD dwDitherParam2;
};
static_assert(sizeof(QDR_ScParam_WIA) == 184);
static_assert(offsetof(QDR_ScParam_WIA, ADF) == 0 * 4);
static_assert(offsetof(QDR_ScParam_WIA, TPA) == 1 * 4);
static_assert(offsetof(QDR_ScParam_WIA, Endorser) == 2 * 4);
static_assert(offsetof(QDR_ScParam_WIA, OpticalXResolution) == 3 * 4);
static_assert(offsetof(QDR_ScParam_WIA, OpticalYResolution) == 4 * 4);
static_assert(offsetof(QDR_ScParam_WIA, BedWidth) == 5 * 4);
static_assert(offsetof(QDR_ScParam_WIA, BedHeight) == 6 * 4);
static_assert(offsetof(QDR_ScParam_WIA, IntensityRange.lMin) == 7 * 4);
static_assert(offsetof(QDR_ScParam_WIA, IntensityRange.lMax) == 8 * 4);
static_assert(offsetof(QDR_ScParam_WIA, IntensityRange.lStep) == 9 * 4);
static_assert(offsetof(QDR_ScParam_WIA, ContrastRange.lMin) == 10 * 4);
static_assert(offsetof(QDR_ScParam_WIA, ContrastRange.lMax) == 11 * 4);
static_assert(offsetof(QDR_ScParam_WIA, ContrastRange.lStep) == 12 * 4);
static_assert(offsetof(QDR_ScParam_WIA, SupportedCompressionType) == 13 * 4);
static_assert(offsetof(QDR_ScParam_WIA, SupportedDataTypes) == 14 * 4);
static_assert(offsetof(QDR_ScParam_WIA, WidthPixels) == 15 * 4);
static_assert(offsetof(QDR_ScParam_WIA, WidthBytes) == 16 * 4);
static_assert(offsetof(QDR_ScParam_WIA, Lines) == 17 * 4);
static_assert(offsetof(QDR_ScParam_WIA, DataType) == 18 * 4);
static_assert(offsetof(QDR_ScParam_WIA, PixelBits) == 19 * 4);
static_assert(offsetof(QDR_ScParam_WIA, Intensity) == 20 * 4);
static_assert(offsetof(QDR_ScParam_WIA, Contrast) == 21 * 4);
static_assert(offsetof(QDR_ScParam_WIA, Xresolution) == 22 * 4);
static_assert(offsetof(QDR_ScParam_WIA, Yresolution) == 23 * 4);
static_assert(offsetof(QDR_ScParam_WIA, Window.xPos) == 24 * 4);
static_assert(offsetof(QDR_ScParam_WIA, Window.yPos) == 25 * 4);
static_assert(offsetof(QDR_ScParam_WIA, Window.xExtent) == 26 * 4);
static_assert(offsetof(QDR_ScParam_WIA, Window.yExtent) == 27 * 4);
static_assert(offsetof(QDR_ScParam_WIA, DitherPattern) == 28 * 4);
static_assert(offsetof(QDR_ScParam_WIA, Negative) == 29 * 4);
static_assert(offsetof(QDR_ScParam_WIA, Mirror) == 30 * 4);
static_assert(offsetof(QDR_ScParam_WIA, AutoBack) == 31 * 4);
static_assert(offsetof(QDR_ScParam_WIA, ColorDitherPattern) == 32 * 4);
static_assert(offsetof(QDR_ScParam_WIA, ToneMap) == 33 * 4);
static_assert(offsetof(QDR_ScParam_WIA, Compression) == 34 * 4);
static_assert(offsetof(QDR_ScParam_WIA, RawDataFormat) == 35 * 4);
static_assert(offsetof(QDR_ScParam_WIA, RawPixelOrder) == 36 * 4);
static_assert(offsetof(QDR_ScParam_WIA, bNeedDataAlignment) == 37 * 4);
static_assert(offsetof(QDR_ScParam_WIA, DelayBetweenRead) == 38 * 4);
static_assert(offsetof(QDR_ScParam_WIA, MaxBufferSize) == 39 * 4);
static_assert(offsetof(QDR_ScParam_WIA, dwReserved40) == 40 * 4);
static_assert(offsetof(QDR_ScParam_WIA, dwReserved41) == 41 * 4);
static_assert(offsetof(QDR_ScParam_WIA, dwGrayChannel) == 42 * 4);
static_assert(offsetof(QDR_ScParam_WIA, dwBWThreshold) == 43 * 4);
static_assert(offsetof(QDR_ScParam_WIA, dwDitherParam1) == 44 * 4);
static_assert(offsetof(QDR_ScParam_WIA, dwDitherParam2) == 45 * 4);

// The read geometry: what the start, stop and read operations need to know of the scan.
// Internal to device control, never on the wire.
struct QDR_ScInfo4ReadScan {
  BYTE MultiPage;
  BYTE Duplex;
  BYTE UpFace;
  BYTE byReserved;
  BYTE bySpecial1200;      // 1200 dpi above 16 bits per pixel
  BYTE byResample;         // a resolution was rounded up
  BYTE byLineMode;         // 1 line-image read, 0 block read
  BYTE byBitsPerSample;
  BYTE bySamplesPerPixel;
  DWORD dwEnableJPEGMode;  // 3: the scanner sends JPEG
  DWORD dwDevLinePixel;    // pixels of a line as the device sends it (aligned)
  DWORD dwInLineBytes;     // bytes of a line as the device sends it
  DWORD dwOutLinePixel;
  DWORD dwOutLineBytes;
  DWORD dwLines;
  DWORD dwOutRequestBytes;  // bytes the current read request asks for
  WORD wSliceA;             // restart-marker counters, one per ring buffer
  WORD wSliceB;
  WORD wSliceB2;
  WORD wXResolution;
  BYTE byQLevel;  // JPEG level last set
  BYTE byReserved2[15];
};
static_assert(sizeof(QDR_ScInfo4ReadScan) == 64);
static_assert(offsetof(QDR_ScInfo4ReadScan, dwEnableJPEGMode) == 12);
static_assert(offsetof(QDR_ScInfo4ReadScan, wSliceA) == 40);
static_assert(offsetof(QDR_ScInfo4ReadScan, byQLevel) == 48);

// The scanner's bed width in inches.
inline constexpr double kZedBedWidthInches = 8.96;

// The resolution the scanner scans r at: r itself when supported (75, 100, 150, 200, 240,
// 300, 400, 500, 600), else the next supported one above it (600 for anything above 500).
DWORD ZED_SupportedResolution(DWORD r);

// Job type from the feeder word (bits 0x40 and 0x20 do not count).
struct QDR_JobType {
  BYTE MultiPage;
  BYTE Duplex;
  BYTE UpFace;
};
QDR_JobType ZED_JobType(DWORD adf);

// What the scanner makes of a caller's block.
struct QDR_ScParamPlan {
  QDR_ScParam_WIA adjusted;  // the working copy after resolution adaptation
  QDR_ScParam_WIA device;    // what goes to the device: bed width and aligned line
  BOOL bResampleX;           // Xresolution was rounded up
  BOOL bResampleY;           // Yresolution was rounded up
  BOOL bSpecial1200;
};

// Adapts `in` for the scanner. 0 on success; QDRE_WRONG_CODE, with `plan` undefined, when
// the block cannot describe a scan: a resolution of 0, or a window, line or width that does
// not fit 32 bits, or output lines longer than the lines the device sends.
DWORD ZED_PlanScParam(const QDR_ScParam_WIA& in, double dBedWidth, QDR_ScParamPlan* plan);

// The read geometry of a planned block, written into `g` except byLineMode, the slice
// counters, dwOutRequestBytes and byQLevel, which keep their values. `in` is the caller's
// block (its Compression and its resolution decide the JPEG mode and the 1200-dpi flag).
void ZED_DeriveReadGeometry(const QDR_ScParam_WIA& in, const QDR_ScParamPlan& plan,
                            QDR_ScInfo4ReadScan* g);

// Writes fields 0 to 39 to the debug trace.
void ZED_ShowScanParameterWIA(const QDR_ScParam_WIA& p);
