// The control panel's character generator: the panel shows glyphs of its own, addressed by
// one- or two-byte codes. The table is keyed by the UTF-16 code unit: a sorted list of the
// high bytes that have a row, and per row (low byte, glyph code) pairs ended by the low byte
// kGlyphRowEnd. The conversion of profile texts into these bytes is CXMLFile::ToLCDText
// (panel_xml.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/types.h"

namespace panel_glyphs {

inline constexpr DWORD kGlyphRowEnd = 0xFFF;
// The number of high bytes that have a row.
inline constexpr size_t kRowCount = 146;
// Written for a character the panel has no glyph for (a white square, twice).
inline constexpr BYTE kNoGlyphByte = 0x9E;
// The only conversion mode the system uses.
inline constexpr int kPanelMode = 2;

struct GlyphPair {
  DWORD dwLow;   // low byte of the code unit, or kGlyphRowEnd
  DWORD dwCode;  // glyph code: 0x00nn one byte, 0xLLTT lead and trail byte
};

// The listed high bytes, ascending.
std::span<const BYTE> HighBytes();
// The row of the listed high byte at `index` (0 .. kRowCount - 1), end mark included.
std::span<const GlyphPair> Row(size_t index);

// Every character of the table and its code, in code-unit order.
struct GlyphEntry {
  char16_t ch;
  DWORD dwCode;
};
std::span<const GlyphEntry> Entries();

// The characters laid out in two display columns: U+3041 and above, and the control
// characters below U+0020.
inline bool IsWide(char16_t c) { return c < 0x20 || c > 0x3040; }

}  // namespace panel_glyphs
