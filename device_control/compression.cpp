/*
 * Supplies the quantisation tables for a compression level and writes the JPEG header, from the
 * start marker to the scan header, that goes in front of the entropy-coded data. Tables are passed
 * around as 128 bytes in natural order, luminance first and chrominance from byte 64. Levels below
 * 7 scale the standard tables, while higher ones take ready-made sets, separate for the device and
 * for the header. A caller picks both by the same level, sends the device's through
 * DeviceWireTables and gives the header's to BuildJpegHeader. The output pointer and position are
 * members shared by the small Put functions and are set only while a header is being built.
 */
#include "device_control/compression.h"

#include <cstring>

#include "device_control/jpeg_level_sets.h"

namespace {

// Standard luminance and chrominance quantisation tables, natural order.
constexpr BYTE kStdLuminance[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,
    12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,
    14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,
    24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101,
    72, 92, 95, 98, 112, 100, 103, 99,
};
constexpr BYTE kStdChrominance[64] = {
    17, 18, 24, 47, 99, 99, 99, 99,
    18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99,
    47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
};

// Natural index of the k-th coefficient in zigzag order.
constexpr BYTE kZigzag[64] = {
     0,  1,  8, 16,  9,  2,  3, 10,
    17, 24, 32, 25, 18, 11,  4,  5,
    12, 19, 26, 33, 40, 48, 41, 34,
    27, 20, 13,  6,  7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36,
    29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46,
    53, 60, 61, 54, 47, 55, 62, 63,
};

// Typical Huffman tables: code counts per length 1..16, then the symbols.
constexpr BYTE kDcLumCounts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr BYTE kDcChromCounts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
// Both DC tables use these 12 symbols and differ only in their code lengths. Each count list above
// adds up to 12.
constexpr BYTE kDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

constexpr BYTE kAcLumCounts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
// The high half of a symbol is the run of zeros before a coefficient, the low half its bit size;
// 0x00 ends a block and 0xf0 stands for sixteen zeros. Codes are given out by position, so the
// order matters, and the counts must add up to the 162 symbols.
constexpr BYTE kAcLumSymbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

constexpr BYTE kAcChromCounts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr BYTE kAcChromSymbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

using fenro_jpeg::kDeviceSets;
using fenro_jpeg::kHeaderSets;

constexpr BYTE kFirstFixedLevel = 7;
constexpr BYTE kLastFixedLevel = 12;

// The level must be at least 7, or the index goes negative; both callers check this. Levels above
// 12 use the last set: 12 and 200 both give index 5.
const BYTE* FixedSet(const BYTE (&sets)[6][128], BYTE byLevel) {
  const BYTE level = byLevel > kLastFixedLevel ? kLastFixedLevel : byLevel;
  return sets[level - kFirstFixedLevel];
}

void ScaledTables(BYTE byLevel, BYTE* pTable) {
  const DWORD scale = CCompression::LevelScale(byLevel);
  for (int i = 0; i < 128; ++i) {
    const DWORD k = i < 64 ? kStdLuminance[i] : kStdChrominance[i - 64];
    // Percent scaling rounded to nearest: an entry of 16 at scale 60 gives (960 + 50) / 100 = 10.
    DWORD v = (k * scale + 50) / 100;
    // Level 1 has scale 0, which makes every entry 0. A quantiser step divides the coefficient, so
    // it is raised to 1, the finest step.
    if (v < 1) v = 1;
    // Entries are stored in one byte: 121 at scale 454 would be 549.
    if (v > 255) v = 255;
    pTable[i] = static_cast<BYTE>(v);
  }
}

}  // namespace

CCompression::CCompression() : m_pOut(nullptr), m_dwPos(0) {}

CCompression::~CCompression() = default;

// Gives the scale in percent of the standard tables; larger means coarser steps and smaller files.
DWORD CCompression::LevelScale(BYTE byLevel) {
  switch (byLevel) {
    case 1: return 0;
    case 2: return 8;
    case 4: return 20;
    case 5: return 36;
    case 6: return 60;
    case 7: return 108;
    case 8: return 166;
    case 9: return 217;
    case 10: return 277;
    case 11: return 357;
    case 12: return 454;
    // Reached by levels 0 and 3 and by those above 12. The value fits level 3, between the 8 of
    // level 2 and the 20 of level 4.
    default: return 12;
  }
}

void CCompression::DefaultTables(BYTE* pTable) {
  std::memset(pTable, 1, 64);
  std::memcpy(pTable + 64, kStdChrominance, 64);
}

// The buffer needs room for 128 bytes. Below level 7 the result is the same as that of
// HeaderTables; from 7 up the two read different sets.
void CCompression::DeviceTables(BYTE byLevel, BYTE* pTable) {
  if (byLevel >= kFirstFixedLevel) {
    std::memcpy(pTable, FixedSet(kDeviceSets, byLevel), JPEG_QTABLE_BYTES);
  } else {
    ScaledTables(byLevel, pTable);
  }
}

void CCompression::HeaderTables(BYTE byLevel, BYTE* pTable) {
  if (byLevel >= kFirstFixedLevel) {
    std::memcpy(pTable, FixedSet(kHeaderSets, byLevel), JPEG_QTABLE_BYTES);
  } else {
    ScaledTables(byLevel, pTable);
  }
}

// Transposes each 8 x 8 table: the entry at row 0, column 1 moves from index 1 to index 8. The
// buffers must not overlap, since entries would be overwritten before they are read.
void CCompression::DeviceWireTables(const BYTE* pTable, BYTE* pWire) {
  for (int t = 0; t < 2; ++t) {
    for (int row = 0; row < 8; ++row) {
      for (int col = 0; col < 8; ++col) {
        pWire[64 * t + 8 * col + row] = pTable[64 * t + 8 * row + col];
      }
    }
  }
}

// Must agree with what BuildJpegHeader writes: its segments add up to 328 bytes for one component
// and 623 for three, plus 6 for a restart interval. Any other component count gives 0, which the
// builder takes as a refusal.
DWORD CCompression::HeaderSize(BYTE byNf, BOOL bRestart) {
  DWORD size = 0;
  if (byNf == 1) {
    size = JPEG_HEADER_GREY;
  } else if (byNf == 3) {
    size = JPEG_HEADER_COLOUR;
  } else {
    return 0;
  }
  return bRestart ? size + JPEG_DRI_BYTES : size;
}

// The tests depend on their order: a long bed wins even at 300 dpi. At 600 dpi on a normal bed,
// level 6 gives FALSE for simplex and TRUE for duplex, while level 4 gives TRUE for both.
BOOL CCompression::UseRestartInterval(WORD wXResolution, DWORD dwBedHeight, BYTE byQLevel,
                                      BOOL bDuplex) {
  if (dwBedHeight > JPEG_LONG_PAGE_BED_HEIGHT) return TRUE;
  if (wXResolution <= 300) return FALSE;
  if (byQLevel >= 5 && !bDuplex) return FALSE;
  return TRUE;
}

// Does not check the buffer's end; it relies on the size test BuildJpegHeader makes before the
// first byte.
void CCompression::Put8(BYTE v) { m_pOut[m_dwPos++] = v; }

// JPEG stores numbers high byte first: 5100 (0x13EC) becomes 13 EC.
void CCompression::Put16(DWORD v) {
  Put8(static_cast<BYTE>(v >> 8));
  Put8(static_cast<BYTE>(v));
}

// The length includes its own two bytes but not the two of the marker.
void CCompression::PutMarker(BYTE marker, DWORD length) {
  Put8(0xFF);
  Put8(marker);
  Put16(length);
}

// The high half of `classId` is 0 for DC and 1 for AC, the low half is the table number. The
// segment length is 31 for 12 symbols and 181 for 162.
void CCompression::PutHuffman(BYTE classId, const BYTE* counts, const BYTE* symbols,
                              DWORD nSymbols) {
  PutMarker(0xC4, 2 + 1 + 16 + nSymbols);
  Put8(classId);
  for (int i = 0; i < 16; ++i) Put8(counts[i]);
  for (DWORD i = 0; i < nSymbols; ++i) Put8(symbols[i]);
}

// Returns the number of bytes written, or 0 when an argument is refused. All checks come before
// the first write, so a refusal leaves the output untouched.
DWORD CCompression::BuildJpegHeader(BYTE* pOut, DWORD dwOutSize, const BYTE* pQTable,
                                    DWORD dwHeight, DWORD dwWidth, WORD wResolution, BYTE byNf,
                                    DWORD dwRestartRows, BOOL bRestart, WORD wYResolution) {
  const DWORD size = HeaderSize(byNf, bRestart);
  if (size == 0 || pOut == nullptr || pQTable == nullptr || dwOutSize < size) return 0;
  // The frame header holds 16-bit sizes; a height of 0 would announce a line count marker.
  if (dwHeight == 0 || dwHeight > 0xFFFF || dwWidth == 0 || dwWidth > 0xFFFF) return 0;
  uint64_t restartMcus = 0;
  if (bRestart) {
    // A block row is 8 lines high, so an interval has to cover whole rows of blocks.
    if (dwRestartRows == 0 || dwRestartRows % 8 != 0) return 0;
    // Blocks per line, rounded up, times block rows: width 5100 and 64 lines give 638 x 8 = 5104.
    // The product is formed in 64 bits because a large row count would wrap in 32 and could slip
    // past the limit below, which is that of the 16-bit field.
    restartMcus = (static_cast<uint64_t>(dwWidth) + 7) / 8 * (dwRestartRows / 8);
    if (restartMcus > 0xFFFF) return 0;
  }

  m_pOut = pOut;
  m_dwPos = 0;

  Put8(0xFF);  // SOI
  Put8(0xD8);

  PutMarker(0xE0, 16);  // APP0
  static constexpr char kJfif[5] = {'J', 'F', 'I', 'F', '\0'};
  for (char c : kJfif) Put8(static_cast<BYTE>(c));
  Put8(1);  // version 1.01
  Put8(1);
  Put8(1);  // dots per inch
  Put16(wResolution);
  // A vertical resolution of 0 means the same as the horizontal one.
  Put16(wYResolution != 0 ? wYResolution : wResolution);
  Put8(0);  // no thumbnail
  Put8(0);

  for (BYTE t = 0; t < (byNf == 3 ? 2 : 1); ++t) {
    PutMarker(0xDB, 67);
    Put8(t);  // 8-bit entries, table t
    // The file holds the table in zigzag order: the third entry written comes from natural index
    // 8, the start of the second row.
    for (int k = 0; k < 64; ++k) Put8(pQTable[64 * t + kZigzag[k]]);
  }

  if (bRestart) {
    PutMarker(0xDD, 4);
    Put16(static_cast<DWORD>(restartMcus));
  }

  PutMarker(0xC0, 8 + 3 * byNf);  // SOF0
  Put8(8);
  Put16(dwHeight);
  Put16(dwWidth);
  Put8(byNf);
  for (BYTE c = 1; c <= byNf; ++c) {
    Put8(c);
    // No subsampling for any component, so one coded unit covers 8 x 8 pixels. The restart
    // interval computed above depends on this.
    Put8(0x11);
    Put8(c == 1 ? 0 : 1);
  }

  PutHuffman(0x00, kDcLumCounts, kDcSymbols, sizeof kDcSymbols);
  PutHuffman(0x10, kAcLumCounts, kAcLumSymbols, sizeof kAcLumSymbols);
  if (byNf == 3) {
    PutHuffman(0x01, kDcChromCounts, kDcSymbols, sizeof kDcSymbols);
    PutHuffman(0x11, kAcChromCounts, kAcChromSymbols, sizeof kAcChromSymbols);
  }

  PutMarker(0xDA, 6 + 2 * byNf);  // SOS
  Put8(byNf);
  for (BYTE c = 1; c <= byNf; ++c) {
    Put8(c);
    // The DC table number is in the high half and the AC one in the low half. They must match the
    // ids given to PutHuffman: 0 for the first component, 1 for the other two.
    Put8(c == 1 ? 0x00 : 0x11);
  }
  Put8(0);   // spectral start
  Put8(63);  // spectral end
  Put8(0);   // successive approximation

  const DWORD written = m_dwPos;
  // The buffer belongs to the caller, so no pointer to it is kept after the return.
  m_pOut = nullptr;
  m_dwPos = 0;
  return written;
}
