// The panel's glyph table and the conversion of a profile text into glyph bytes.
//
// The table holds the codes known so far: the printable ASCII range, the one-byte codes of
// the accented Latin letters and symbols, and the two-byte codes known for single characters
// (the first character of each character group and a few more). The panel's character
// generator has two-byte codes for some 7,600 characters more; every character that is not
// in the table is shown as "no glyph", a white square twice, never as a wrong letter. The
// rest of the generator's assignment goes into kKnownGlyphs as it becomes known; nothing else
// changes.
#include "scanner_interface/panel_glyphs.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "scanner_interface/panel_xml.h"

namespace panel_glyphs {
namespace {

constexpr BYTE kHighBytes[] = {
    0x00, 0x01, 0x02, 0x03, 0x04,                          // Latin, IPA, Greek, Cyrillic
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26,              // punctuation and symbols
    0x30, 0x31, 0x32, 0x33,                                // CJK symbols, kana, bopomofo
    0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C,
    0x5D, 0x5E, 0x5F, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B,
    0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A,
    0x7B, 0x7C, 0x7D, 0x7E, 0x7F, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98,
    0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F,              // ideographs
    0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA,
    0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9,
    0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7,  // Hangul
    0xE7, 0xE8,                                            // the panel's own symbols
    0xFE, 0xFF,                                            // compatibility and fullwidth forms
};
static_assert(sizeof kHighBytes == kRowCount);

// Characters outside printable ASCII whose code is known.
constexpr GlyphEntry kKnownGlyphs[] = {
    // one-byte codes
    {0x00A1, 0x02}, {0x00A2, 0x03}, {0x00A3, 0x04}, {0x20AC, 0x05}, {0x00A5, 0x06}, {0x0152, 0x07},
    {0x0153, 0x08}, {0x0178, 0x09}, {0x00BF, 0x0A}, {0x00C0, 0x0B}, {0x00C1, 0x0C}, {0x00C2, 0x0D},
    {0x00C4, 0x0E}, {0x00C7, 0x0F}, {0x00C8, 0x11}, {0x00C9, 0x12}, {0x00CA, 0x13}, {0x00CB, 0x14},
    {0x00CC, 0x15}, {0x00CD, 0x16}, {0x00CE, 0x17}, {0x00CF, 0x18}, {0x00D1, 0x19}, {0x00D2, 0x1A},
    {0x00D6, 0x1B}, {0x00D9, 0x1C}, {0x00DA, 0x1D}, {0x25B2, 0x1E}, {0x25BC, 0x1F}, {0x00DB, 0x80},
    {0x00DC, 0x81}, {0x00DF, 0x82}, {0x00E0, 0x83}, {0x00E1, 0x84}, {0x00E2, 0x86}, {0x00E4, 0x87},
    {0x00E7, 0x88}, {0x00E8, 0x89}, {0x00E9, 0x8A}, {0x00EA, 0x8B}, {0x00EB, 0x8C}, {0x00EC, 0x8D},
    {0x00ED, 0x8E}, {0x00EE, 0x8F}, {0x00EF, 0x90}, {0x00F1, 0x91}, {0x00F2, 0x92}, {0x00F6, 0x93},
    {0x00F9, 0x94}, {0x00FA, 0x95}, {0x00FB, 0x96}, {0x00FC, 0x97}, {0x00FF, 0x98}, {0x00F3, 0x99},
    {0x00D8, 0x9A}, {0x00F8, 0x9B}, {0x00C5, 0x9C}, {0x00E5, 0x9D}, {0x25A1, 0x9E}, {0x2619, 0xA0},
    // two-byte codes: the first character of each group, and the others known
    {0x0251, 0xB1C4},                                    // IPA and spacing modifiers
    {0x0386, 0xB1D1}, {0x0391, 0xB1D7}, {0x0410, 0xB2B4},  // Greek and Cyrillic
    {0x2010, 0xB2F5},                                    // general punctuation
    {0x2074, 0xB3AA}, {0x2160, 0xB3C0},                  // super- and subscripts ... technical
    {0x2460, 0xB9AE},                                    // enclosed alphanumerics
    {0x2500, 0xBABB},                                    // box drawing, blocks, shapes
    {0x2605, 0xBBE5},                                    // miscellaneous symbols
    {0x3000, 0xBBF9},                                    // CJK symbols and punctuation
    {0x3041, 0xB4B7}, {0x3042, 0xB4B8}, {0x30A2, 0xB5B1},  // kana
    {0x3105, 0xB6AC},                                    // bopomofo ... CJK compatibility
    {0x4E00, 0xD7C1}, {0x64C7, 0x0100}, {0x5B83, 0x0104},  // ideographs
    {0xAC00, 0xBDC1},                                    // Hangul syllables
    {0xE766, 0xAAC1},                                    // the panel's own symbols
    {0xFE30, 0xABE6},                                    // compatibility and small forms
    {0xFF01, 0xACBA}, {0xFF21, 0xACDC},                  // fullwidth forms
};

struct Table {
  std::vector<GlyphEntry> entries;           // sorted by character
  std::vector<GlyphPair> pairs;              // every row, each ended by its mark
  std::vector<size_t> rowStart;              // index into pairs per listed high byte
};

const Table& TheTable() {
  static const Table table = [] {
    Table t;
    for (char16_t c = 0x20; c <= 0x7E; ++c) t.entries.push_back({c, c});
    for (const GlyphEntry& e : kKnownGlyphs) t.entries.push_back(e);
    std::sort(t.entries.begin(), t.entries.end(),
              [](const GlyphEntry& a, const GlyphEntry& b) { return a.ch < b.ch; });
    size_t next = 0;
    for (BYTE high : kHighBytes) {
      t.rowStart.push_back(t.pairs.size());
      while (next < t.entries.size() && (t.entries[next].ch >> 8) < high) ++next;  // unlisted rows
      while (next < t.entries.size() && (t.entries[next].ch >> 8) == high) {
        t.pairs.push_back({static_cast<DWORD>(t.entries[next].ch & 0xFF), t.entries[next].dwCode});
        ++next;
      }
      t.pairs.push_back({kGlyphRowEnd, 0});
    }
    return t;
  }();
  return table;
}

}  // namespace

std::span<const BYTE> HighBytes() { return kHighBytes; }

std::span<const GlyphPair> Row(size_t index) {
  const Table& t = TheTable();
  if (index >= kRowCount) return {};
  const size_t start = t.rowStart[index];
  const size_t end = index + 1 < kRowCount ? t.rowStart[index + 1] : t.pairs.size();
  return {t.pairs.data() + start, end - start};
}

std::span<const GlyphEntry> Entries() { return TheTable().entries; }

}  // namespace panel_glyphs

using namespace panel_glyphs;

void CXMLFile::ReplaceAll(const char16_t* pszEntity, char16_t replacement, std::u16string& text) {
  const std::u16string entity(pszEntity);
  if (entity.empty()) return;
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, entity.size(), entity) == 0) {
      out.push_back(replacement);
      i += entity.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  text.swap(out);
}

bool CXMLFile::FitDoubleWidth(std::u16string& out, const std::u16string& text, size_t n) {
  out.clear();
  size_t columns = 0;
  for (size_t i = 0; i < text.size() && columns < n; ++i) {
    const char16_t c = text[i];
    if (!IsWide(c)) {
      out.push_back(c);
      ++columns;
      continue;
    }
    if (columns % 2 != 0) {
      out.push_back(u' ');
      ++columns;
    }
    if (columns + 2 > n) return false;
    out.push_back(c);
    columns += 2;
  }
  return true;
}

bool CXMLFile::IsGlyphRowValid(BYTE h) {
  const bool rejected = (h >= 0x05 && h <= 0x19) || (h >= 0x27 && h <= 0x29) || (h >= 0x34 && h <= 0x4D) ||
                        (h >= 0xA0 && h <= 0xAB) || (h >= 0xD8 && h <= 0xE6) || (h >= 0xE9 && h <= 0xFD);
  return !rejected;
}

bool CXMLFile::FindGlyph(int mode, BYTE byHigh, BYTE byLow, DWORD* pdwCode) {
  if (mode != kPanelMode || pdwCode == nullptr) return false;
  const std::span<const BYTE> highs = HighBytes();
  size_t lo = 0, hi = highs.size() - 1;
  bool found = false;
  size_t row = 0;
  while (lo <= hi) {
    const size_t mid = (lo + hi) / 2;
    if (highs[mid] == byHigh) {
      found = true;
      row = mid;
      break;
    }
    if (highs[mid] < byHigh) {
      lo = mid + 1;
    } else {
      if (mid == 0) break;
      hi = mid - 1;
    }
  }
  if (!found) return false;
  for (const GlyphPair& p : Row(row)) {
    if (p.dwLow == kGlyphRowEnd || p.dwCode == 0) return false;
    if (p.dwLow == byLow) {
      *pdwCode = p.dwCode;
      return true;
    }
  }
  return false;
}

bool CXMLFile::LookupGlyph(int mode, char16_t ch, DWORD* pdwCode) {
  const BYTE high = static_cast<BYTE>(ch >> 8);
  if (!IsGlyphRowValid(high)) return false;
  return FindGlyph(mode, high, static_cast<BYTE>(ch & 0xFF), pdwCode);
}

bool CXMLFile::EmitGlyph(int mode, char16_t ch, GlyphOutput& out, BYTE* pbyLength) {
  BYTE bytes[2];
  size_t count = 0;
  DWORD code = 0;
  if (!LookupGlyph(mode, ch, &code)) {
    bytes[0] = bytes[1] = kNoGlyphByte;
    count = 2;
  } else if (code >= 0x20 && code <= 0x7E) {
    bytes[count++] = static_cast<BYTE>(code);
  } else {
    if (((code >> 8) & 0xFF) != 0) bytes[count++] = static_cast<BYTE>(code >> 8);
    bytes[count++] = static_cast<BYTE>(code);
  }
  if (out.cbPos + count > out.cbField) return false;
  for (size_t i = 0; i < count; ++i) out.pbyOut[out.cbPos++] = bytes[i];
  if (pbyLength != nullptr) *pbyLength = static_cast<BYTE>(out.cbPos);
  return true;
}

bool CXMLFile::ToLCDText(std::u16string& text, BYTE* pbyOut, BYTE* pbyLength, int mode, size_t n) {
  if (pbyOut == nullptr || pbyLength == nullptr || mode != kPanelMode) return false;
  ReplaceAll(u"&amp;", u'&', text);
  ReplaceAll(u"&apos;", u'\'', text);
  ReplaceAll(u"&quot;", u'"', text);
  ReplaceAll(u"&lt;", u'<', text);
  ReplaceAll(u"&gt;", u'>', text);
  *pbyLength = 0;
  if (text.size() > n) text.resize(n);
  std::u16string laidOut;
  if (!FitDoubleWidth(laidOut, text, n)) return false;
  GlyphOutput out{pbyOut, n};
  for (char16_t c : laidOut)
    if (!EmitGlyph(mode, c, out, pbyLength)) break;  // the field is full: the text ends here
  EndGlyphs(out);
  return true;
}
