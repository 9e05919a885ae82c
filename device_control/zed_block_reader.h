// The records that precede each image block on the bulk-in pipe, and the limits the block
// reader holds a device to.
#pragma once

#include <cstddef>

#include "platform/types.h"

// How the lines of a block are shared between the sides (byBlockLineCase).
inline constexpr BYTE K_ALL_A = 0;
inline constexpr BYTE K_ABABAB = 1;  // even lines front, odd lines back
inline constexpr BYTE K_BABABA = 2;  // even lines back, odd lines front
inline constexpr BYTE K_ALL_B = 3;

// The 16-byte status record before a block of lines.
struct BLK_ImgStatus {
  DWORD dwLastErr;       // device code, 0 = none
  BYTE bySensorStatus;   // bit 7: no paper follows this sheet; low bits: the record's kind
  BYTE byButtonStatus;   // bit 0 more records follow, bit 1 paper present, bit 2 no paper
  BYTE byPageCountCase;  // 0 current sheet, 1 following sheet
  BYTE byPageCount;
  BYTE byBlockLineCase;  // K_ALL_A ... K_ALL_B
  BYTE byBlockLines;
  WORD wSideA_SkipLines;     // front lines to drop at the top of the page
  DWORD dwSideB_TotalLines;  // lines of the page, 0 = not yet known
};
static_assert(sizeof(BLK_ImgStatus) == 16);
static_assert(offsetof(BLK_ImgStatus, bySensorStatus) == 4);
static_assert(offsetof(BLK_ImgStatus, byButtonStatus) == 5);
static_assert(offsetof(BLK_ImgStatus, byPageCountCase) == 6);
static_assert(offsetof(BLK_ImgStatus, byPageCount) == 7);
static_assert(offsetof(BLK_ImgStatus, byBlockLineCase) == 8);
static_assert(offsetof(BLK_ImgStatus, byBlockLines) == 9);
static_assert(offsetof(BLK_ImgStatus, wSideA_SkipLines) == 10);
static_assert(offsetof(BLK_ImgStatus, dwSideB_TotalLines) == 12);

// The 48-byte status record before a hardware-JPEG slice.
struct JpegStatus {
  DWORD dwLastErr;
  BYTE bySensorStatus;
  BYTE byButtonStatus;
  BYTE byPageCountCase;
  BYTE byPageCount;
  BYTE byBlockLineCase;
  BYTE byReserve1;
  WORD wSideA_SkipLines;
  DWORD dwSideB_TotalLines;
  DWORD dwJPG_EncSize;  // bytes of JPEG data that follow
  DWORD byJPG_Status;   // 0: plain data, no slice processing
  WORD wSliceInfo;      // bit 1: ends with an end-of-image marker; bit 2: append one
  WORD wSliceNumber;
  DWORD dwSliceLines;
  BYTE byReserved[16];
};
static_assert(sizeof(JpegStatus) == 48);
static_assert(offsetof(JpegStatus, byReserve1) == 9);
static_assert(offsetof(JpegStatus, dwSideB_TotalLines) == 12);
static_assert(offsetof(JpegStatus, dwJPG_EncSize) == 16);
static_assert(offsetof(JpegStatus, byJPG_Status) == 20);
static_assert(offsetof(JpegStatus, wSliceInfo) == 24);
static_assert(offsetof(JpegStatus, wSliceNumber) == 26);
static_assert(offsetof(JpegStatus, dwSliceLines) == 28);

// Kinds of record in bySensorStatus & 0x7F, as the abort drain reads them.
inline constexpr BYTE ZED_KIND_RAW_HEADER = 1;
inline constexpr BYTE ZED_KIND_JPEG_HEADER = 2;
inline constexpr BYTE ZED_KIND_PAGE_FLAG = 3;
inline constexpr BYTE ZED_KIND_STATUS = 4;
// The device's code for a cancelled job; it ends the abort drain.
inline constexpr DWORD ZED_DEVICE_CANCELLED = 0x121;

// Limits that keep a hostile device from running the host out of memory or into a loop.
// A slice larger than this is refused before anything is allocated for it.
inline constexpr DWORD ZED_MAX_SLICE_BYTES = 64u << 20;
// Request passes that neither deliver nor end a page before the request fails.
inline constexpr DWORD ZED_MAX_IDLE_PASSES = 2000;
// Page-flag records one stop reads at most.
inline constexpr DWORD ZED_MAX_PAGE_FLAGS = 64;
// Records one abort drain reads at most.
inline constexpr DWORD ZED_MAX_DRAIN_RECORDS = 1u << 16;
// The size of ring buffers A and B of a very small JPEG page at least.
inline constexpr DWORD ZED_JPEG_MIN_RING = 1779;
// Lines of the following sheet's back side that B2 is sized for.
inline constexpr DWORD ZED_B2_LINES = 2000;
