// The panel glyph table and the conversion of profile texts into glyph bytes: entities, the
// column layout with its padding and failure, the no-glyph mark, and a field that never
// overflows.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "scanner_interface/panel_glyphs.h"
#include "scanner_interface/panel_xml.h"

namespace {

using panel_glyphs::GlyphPair;
using panel_glyphs::kGlyphRowEnd;

// Takes ints so that the tables can list values such as 0xB4 without a cast; the conversion keeps
// the low 8 bits of each.
std::vector<BYTE> Bytes(std::initializer_list<int> b) {
  std::vector<BYTE> v;
  for (int x : b) v.push_back(static_cast<BYTE>(x));
  return v;
}

// The bytes of one conversion and its result; the field is pre-filled with 0xEE so that
// bytes written past the glyphs show.
struct Converted {
  // What ToLCDText returned; false is expected where the text cannot be laid out in the field.
  bool ok;
  std::vector<BYTE> bytes;  // the first `length` bytes of the field
  BYTE length;
  std::vector<BYTE> field;  // the whole field and a guard after it
};

// Runs ToLCDText in mode 2 on a field of n bytes. The text comes by value because the conversion
// rewrites the string it is given, and the callers' tables must stay as they are.
Converted Convert(std::u16string text, size_t n) {
  Converted c{};
  // Only the 8 guard bytes keep 0xEE: the next line zeroes the first n. An untouched field byte
  // therefore reads 0 and an untouched guard byte 0xEE.
  c.field.assign(n + 8, 0xEE);
  std::fill(c.field.begin(), c.field.begin() + static_cast<long>(n), 0);
  // 0xAA is 170, more than the field sizes used here (24 and 32), so a conversion that never sets
  // the length cannot pass for a correct one.
  c.length = 0xAA;
  c.ok = CXMLFile::ToLCDText(text, c.field.data(), &c.length, 2, n);
  // A length beyond n leaves `bytes` empty, so the copy never runs past the field; the wrong
  // length still shows when the caller compares it.
  if (c.length <= n) c.bytes.assign(c.field.begin(), c.field.begin() + c.length);
  return c;
}

// The ranges below hold 5, 7, 4, 82, 44, 2 and 2 high bytes, which makes the 146 rows. A row added
// to the table needs both the count and the ranges changed.
TEST(PanelGlyphTable, RowsAreTheListedHighBytesEachEndedByItsMark) {
  const auto highs = panel_glyphs::HighBytes();
  ASSERT_EQ(highs.size(), 146u);
  std::set<int> expected;
  auto add = [&](int a, int b) {
    for (int h = a; h <= b; ++h) expected.insert(h);
  };
  add(0x00, 0x04), add(0x20, 0x26), add(0x30, 0x33), add(0x4E, 0x9F), add(0xAC, 0xD7), add(0xE7, 0xE8),
      add(0xFE, 0xFF);
  EXPECT_EQ(std::set<int>(highs.begin(), highs.end()), expected);
  // The set comparison above says nothing about order, so the strict rise from row to row is
  // checked on its own.
  for (size_t i = 1; i < highs.size(); ++i) EXPECT_LT(highs[i - 1], highs[i]);
  for (size_t i = 0; i < highs.size(); ++i) {
    const auto row = panel_glyphs::Row(i);
    // An empty row must end the test here, since back() on it would be undefined.
    ASSERT_FALSE(row.empty());
    EXPECT_EQ(row.back().dwLow, kGlyphRowEnd) << "row " << i;
    // Stops before the last entry, which is the end mark and is no low byte. Writing k + 1 < size
    // instead of k < size - 1 also keeps the unsigned count from wrapping.
    for (size_t k = 0; k + 1 < row.size(); ++k) EXPECT_LT(row[k].dwLow, 0x100u);
  }
  // Every rejected high byte has no row, so the check and the search agree.
  for (int h = 0; h < 256; ++h)
    if (!CXMLFile::IsGlyphRowValid(static_cast<BYTE>(h))) {
      // The rule runs one way only: a rejected high byte must have no row, but one that is not
      // rejected may still lack a row, as 0x1A does.
      EXPECT_EQ(expected.count(h), 0u) << std::hex << h;
    }
  EXPECT_FALSE(CXMLFile::IsGlyphRowValid(0x05));
  EXPECT_FALSE(CXMLFile::IsGlyphRowValid(0xD8));
  EXPECT_TRUE(CXMLFile::IsGlyphRowValid(0x1A));  // not listed, but not rejected: the search says no
}

// Walks the entries once, sorting the codes into one-byte and two-byte ones, then compares the
// one-byte codes with the full list expected. A code used for two characters fails at the insert,
// whose `second` is false for a value already present.
TEST(PanelGlyphTable, CodesAreUniqueNonZeroAndOfThePanelsForms) {
  std::set<DWORD> codes;
  std::set<DWORD> oneByte;
  for (const auto& e : panel_glyphs::Entries()) {
    EXPECT_NE(e.dwCode, 0u);
    EXPECT_TRUE(codes.insert(e.dwCode).second) << std::hex << e.dwCode;
    if (e.dwCode <= 0xFF) {
      oneByte.insert(e.dwCode);
    } else {
      // A two-byte code holds its first output byte in the high half: 0xB4B8 gives lead 0xB4 and
      // trail 0xB8. The other permitted form is 0x0100 to 0x0104, whose lead 0x01 would be a small
      // number by itself but whose value still exceeds 0xFF.
      const DWORD lead = e.dwCode >> 8, trail = e.dwCode & 0xFF;
      const bool wide = lead >= 0xA1 && lead <= 0xF7 && trail >= 0xA0;
      const bool lead01 = lead == 0x01 && trail <= 0x04;
      EXPECT_TRUE(wide || lead01) << std::hex << static_cast<unsigned>(e.ch) << " " << e.dwCode;
    }
  }
  // 155 one-byte codes: printable ASCII as itself, 0x02-0x1F and 0x80-0xA0 but 0x10, 0x85 and 0x9F.
  std::set<DWORD> expected;
  // 0x02 to 0xA0 are 159 values; leaving out 0x10, 0x7F, 0x85 and 0x9F gives the 155 checked
  // below.
  for (DWORD c = 0x02; c <= 0xA0; ++c)
    if (c != 0x10 && c != 0x85 && c != 0x9F && c != 0x7F) expected.insert(c);
  EXPECT_EQ(oneByte, expected);
  EXPECT_EQ(oneByte.size(), 155u);
}

// The misses cover separate ways to fail: U+0100 has a row but no entry, U+1E00 has no row, and
// U+1A00 passes IsGlyphRowValid yet is not listed, so only the search can refuse it.
TEST(PanelGlyphTable, LookupOfKnownAndUnknownCharacters) {
  struct Case {
    char16_t ch;
    bool found;
    DWORD code;
  };
  const Case cases[] = {
      {u'A', true, 0x41},     {u'~', true, 0x7E},     {0x00C9, true, 0x12},  {0x00E9, true, 0x8A},
      {0x20AC, true, 0x05},   {0x25B2, true, 0x1E},   {0x25A1, true, 0x9E},  {0x2619, true, 0xA0},
      {0x3042, true, 0xB4B8}, {0x30A2, true, 0xB5B1}, {0x0391, true, 0xB1D7}, {0x0410, true, 0xB2B4},
      {0x2160, true, 0xB3C0}, {0x4E00, true, 0xD7C1}, {0xAC00, true, 0xBDC1}, {0xFF21, true, 0xACDC},
      {0x64C7, true, 0x0100}, {0x5B83, true, 0x0104},
      {0x0100, false, 0},  // its row exists, the pair does not
      {0x1E00, false, 0},  // no row
      {0x007F, false, 0},  {0x0000, false, 0}, {0xD800, false, 0}, {0x1A00, false, 0},
  };
  for (const Case& c : cases) {
    // Set anew for each case, so a code left from the previous lookup cannot satisfy the
    // comparison. After a miss the value is not checked.
    DWORD code = 0xDEAD;
    EXPECT_EQ(CXMLFile::LookupGlyph(2, c.ch, &code), c.found) << std::hex << static_cast<unsigned>(c.ch);
    if (c.found) {
      EXPECT_EQ(code, c.code) << std::hex << static_cast<unsigned>(c.ch);
    }
  }
  DWORD code = 0;
  EXPECT_FALSE(CXMLFile::LookupGlyph(1, u'A', &code));  // only the panel's mode is known
}

// Each case goes through the whole conversion: entities are decoded, the text is cut to n
// characters, and the glyphs are laid out in columns. A wide glyph takes two columns and must
// start on an even one, so "A" before U+3042 gets a 0x20 between them, while "AB" needs none.
TEST(PanelGlyphs, TextsBecomeGlyphBytes) {
  struct Case {
    const char* what;
    std::u16string text;
    size_t n;
    bool ok;
    std::vector<BYTE> bytes;
  };
  const std::u16string letters30 = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcd";
  const std::u16string a24(24, u'A');
  // Entity order matters: "&amp;lt;" becomes "&lt;" and then "<", because amp is replaced before
  // the others. "&amp;amp;" ends as "&amp;", since the result of a replacement is not searched
  // again for the same entity. U+3000 has a two-byte code but counts as one column, so it follows
  // "A" without padding.
  const Case cases[] = {
      {"plain name", u"Scan", 32, true, Bytes({0x53, 0x63, 0x61, 0x6E})},
      {"empty", u"", 24, true, {}},
      {"ampersand entity", u"A&amp;B", 24, true, Bytes({0x41, 0x26, 0x42})},
      {"two lt entities", u"&lt;&lt;", 24, true, Bytes({0x3C, 0x3C})},
      {"amp decoded first", u"&amp;lt;", 24, true, Bytes({0x3C})},
      {"amp before the others", u"&amp;apos;&amp;quot;&amp;gt;", 24, true, Bytes({0x27, 0x22, 0x3E})},
      {"one pass per entity", u"&amp;amp;", 24, true, Bytes({0x26, 0x61, 0x6D, 0x70, 0x3B})},
      {"quote, apostrophe, gt", u"&quot;&apos;&gt;", 24, true, Bytes({0x22, 0x27, 0x3E})},
      {"other references stay", u"&#65;&x;", 24, true, Bytes({0x26, 0x23, 0x36, 0x35, 0x3B, 0x26, 0x78, 0x3B})},
      {"accented one-byte codes", u"\u00C9t\u00E9", 24, true, Bytes({0x12, 0x74, 0x8A})},
      {"euro", u"5\u20AC", 24, true, Bytes({0x35, 0x05})},
      {"wide alone", u"\u3042", 24, true, Bytes({0xB4, 0xB8})},
      {"wide padded to an even column", u"A\u3042", 24, true, Bytes({0x41, 0x20, 0xB4, 0xB8})},
      {"wide after an even column", u"AB\u3042", 24, true, Bytes({0x41, 0x42, 0xB4, 0xB8})},
      {"zero trail byte", u"\u64C7", 24, true, Bytes({0x01, 0x00})},
      {"ideographic space is one column", u"A\u3000", 24, true, Bytes({0x41, 0xBB, 0xF9})},
      {"no glyph in a row", u"\u0100", 24, true, Bytes({0x9E, 0x9E})},
      {"no row", u"\u1E00", 24, true, Bytes({0x9E, 0x9E})},
      {"delete has no glyph", u"\u007F", 24, true, Bytes({0x9E, 0x9E})},
      {"tab is wide and padded", u"A\t", 24, true, Bytes({0x41, 0x20, 0x9E, 0x9E})},
      {"cut to the limit", letters30, 24, true, std::vector<BYTE>(letters30.begin(), letters30.begin() + 24)},
      {"23 letters and a wide one", std::u16string(23, u'x') + u"\u3042", 24, false, {}},
      {"22 letters and a wide one fit", std::u16string(22, u'x') + u"\u3042", 24, true, [] {
         // The 22 letters fill columns 0 to 21, so the wide glyph starts on even column 22 and
         // takes the last two bytes. With 23 letters the padding would use byte 23 and leave no
         // room, which is the failing case above.
         std::vector<BYTE> v(22, 0x78);
         v.push_back(0xB4);
         v.push_back(0xB8);
         return v;
       }()},
      {"24 letters fill the field", a24, 24, true, std::vector<BYTE>(24, 0x41)},
  };
  for (const Case& c : cases) {
    const Converted r = Convert(c.text, c.n);
    EXPECT_EQ(r.ok, c.ok) << c.what;
    EXPECT_EQ(r.bytes, c.bytes) << c.what;
    // A failed conversion must report length 0, not the length it had reached.
    EXPECT_EQ(r.length, c.ok ? c.bytes.size() : 0u) << c.what;
    if (!c.ok) {
      // After a failure the whole field must read zero, so none of the 23 letters that came before
      // the wide glyph may remain.
      EXPECT_EQ(std::vector<BYTE>(r.field.begin(), r.field.begin() + c.n), std::vector<BYTE>(c.n, 0)) << c.what;
    }
    // Runs for failed conversions too, because a write past the field would be just as harmful
    // there.
    for (size_t i = c.n; i < r.field.size(); ++i) ASSERT_EQ(r.field[i], 0xEE) << c.what << " guard byte " << i;
  }
}

// Running out of bytes here is no failure, unlike a wide glyph that finds no columns left: the
// text is shortened and the result stays true.
TEST(PanelGlyphs, TwoByteGlyphsOfOneColumnNeverPassTheField) {
  // One-column characters with two-byte codes (or none) give two bytes each: the text ends
  // where the next glyph no longer fits.
  struct Case {
    const char* what;
    std::u16string text;
    size_t n;
    BYTE length;
  };
  const Case cases[] = {
      {"24 Cyrillic letters in a line", std::u16string(24, 0x0410), 24, 24},
      {"32 Greek letters in a name", std::u16string(32, 0x0391), 32, 32},
      {"one letter then two-byte glyphs", std::u16string(u"A").append(23, 0x0410), 24, 23},
      {"no-glyph characters", std::u16string(24, 0x0100), 24, 24},
  };
  for (const Case& c : cases) {
    const Converted r = Convert(c.text, c.n);
    EXPECT_TRUE(r.ok) << c.what;
    EXPECT_EQ(r.length, c.length) << c.what;
    for (size_t i = c.n; i < r.field.size(); ++i) ASSERT_EQ(r.field[i], 0xEE) << c.what;
  }
  // The letter takes byte 0 and eleven Cyrillic glyphs take bytes 1 to 22, so the length is 1 + 11
  // * 2 = 23. The twelfth would need bytes 23 and 24, and the field ends at 23.
  const Converted r = Convert(std::u16string(u"A").append(23, 0x0410), 24);
  EXPECT_EQ(r.bytes[0], 0x41);
  EXPECT_EQ(r.bytes[21], 0xB2);
  EXPECT_EQ(r.bytes[22], 0xB4);
  EXPECT_EQ(r.field[23], 0);  // half a glyph is never written
}

// Shows that decoding comes before the cut. The 48 characters decode to "<" and 40 z, and the cut
// to 24 leaves 23 z; cutting first would have kept only 16 of them.
TEST(PanelGlyphs, TheTextIsDecodedAndCutInPlace) {
  std::u16string text = std::u16string(u"&amp;lt;").append(40, u'z');
  BYTE field[24] = {};
  BYTE length = 0;
  ASSERT_TRUE(CXMLFile::ToLCDText(text, field, &length, 2, 24));
  EXPECT_EQ(text, std::u16string(u"<").append(23, u'z'));
  EXPECT_EQ(length, 24);
}

// The write position lives in `out` and carries over from call to call, so calls on one output
// append. EmitGlyph does no column padding: the wide glyph goes straight to byte 1 after "A".
TEST(PanelGlyphs, EmitGlyphKeepsThePositionOfOneConversion) {
  BYTE field[4] = {};
  BYTE length = 0;
  GlyphOutput out{field, sizeof field};
  EXPECT_TRUE(CXMLFile::EmitGlyph(2, u'A', out, &length));
  EXPECT_TRUE(CXMLFile::EmitGlyph(2, 0x3042, out, &length));
  EXPECT_EQ(length, 3);
  // A refused glyph changes neither the position nor the length, which is why the one-byte "B" can
  // still take the last byte.
  EXPECT_FALSE(CXMLFile::EmitGlyph(2, 0x3042, out, &length));  // two bytes, one left
  EXPECT_EQ(length, 3);
  EXPECT_TRUE(CXMLFile::EmitGlyph(2, u'B', out, &length));
  EXPECT_EQ(length, 4);
  // EndGlyphs sets the position back to 0 for the next conversion and leaves the bytes already
  // written alone.
  CXMLFile::EndGlyphs(out);
  EXPECT_EQ(out.cbPos, 0u);
  EXPECT_EQ(std::vector<BYTE>(field, field + 4), Bytes({0x41, 0xB4, 0xB8, 0x42}));
}

}  // namespace
