// Hardware JPEG: the quantisation tables of each compression level, in the form the scanner takes
// them and in the form the page header carries, and the baseline JFIF header written in front of
// a page's entropy-coded slices.
#pragma once

#include "platform/types.h"

// Two 8x8 tables, luminance then chrominance, each in natural row order (entry 8*row + column).
constexpr DWORD JPEG_QTABLE_BYTES = 128;

// Header sizes without a restart interval; the interval segment adds JPEG_DRI_BYTES.
constexpr DWORD JPEG_HEADER_GREY = 328;
constexpr DWORD JPEG_HEADER_COLOUR = 623;
constexpr DWORD JPEG_DRI_BYTES = 6;
// Room that is always enough for a header.
constexpr DWORD JPEG_HEADER_MAX = 1000;
// Lines of a restart interval.
constexpr DWORD JPEG_RESTART_ROWS = 16;
// A page with a bed height above this is long and always gets restart intervals.
constexpr DWORD JPEG_LONG_PAGE_BED_HEIGHT = 14000;

class CCompression {
public:
  CCompression();
  virtual ~CCompression();

  // Writes the header into pOut and returns its size. Returns 0 and writes nothing when no
  // baseline header can describe the page (Nf other than 1 or 3, a zero or over-large size, an
  // unusable restart interval) or when dwOutSize is too small. wYResolution 0 means the same as
  // wResolution. A restart interval covers dwRestartRows lines, a multiple of 8.
  DWORD BuildJpegHeader(BYTE* pOut, DWORD dwOutSize, const BYTE* pQTable, DWORD dwHeight,
                        DWORD dwWidth, WORD wResolution, BYTE byNf, DWORD dwRestartRows,
                        BOOL bRestart, WORD wYResolution = 0);

  // Size of the header BuildJpegHeader writes; 0 for an Nf other than 1 or 3.
  static DWORD HeaderSize(BYTE byNf, BOOL bRestart);

  // Whether a page gets restart intervals of JPEG_RESTART_ROWS lines. The room reserved at the
  // start of a page and the header written at its end must use the same answer.
  static BOOL UseRestartInterval(WORD wXResolution, DWORD dwBedHeight, BYTE byQLevel, BOOL bDuplex);

  // The tables before any level was chosen: luminance all 1, chrominance the standard table.
  static void DefaultTables(BYTE* pTable);
  // The tables a level sends to the scanner.
  static void DeviceTables(BYTE byLevel, BYTE* pTable);
  // The tables a page compressed at that level carries in its header. Up to level 6 they equal
  // the device tables; levels 7 and above have their own, slightly coarser set.
  static void HeaderTables(BYTE byLevel, BYTE* pTable);
  // The 128 bytes as the scanner takes them: each 8x8 table transposed, so byte 8*column + row
  // holds entry 8*row + column.
  static void DeviceWireTables(const BYTE* pTable, BYTE* pWire);

  // Scale of a level below 7, in per cent of the standard tables.
  static DWORD LevelScale(BYTE byLevel);

private:
  void Put8(BYTE v);
  void Put16(DWORD v);
  void PutMarker(BYTE marker, DWORD length);
  void PutHuffman(BYTE classId, const BYTE* counts, const BYTE* symbols, DWORD nSymbols);

  BYTE* m_pOut;
  DWORD m_dwPos;
};
