// The image stream's own bytes, against hand-written expectations: block records, the
// interleave of the lines, JPEG slices and their markers, PNM pages.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "simulator/image_stream.h"
#include "simulator/scanner_commands.h"

namespace fenro::sim {
namespace {

// Builds the parameter words a test hands to BuildImageStream; a field not set here stays 0. Line
// bytes come from an integer division, so width times bits should be a multiple of 8: 64 pixels of
// 24 bits give 192 bytes. In these tests adf 0x07 yields front lines alone, 0x0F both sides, and
// 0x17 page flags after each sheet.
std::vector<uint32_t> Fields(uint32_t adf, uint32_t bits, uint32_t width, uint32_t lines, uint32_t compression = 0,
                             uint32_t xres = 300, uint32_t level = 0) {
  std::vector<uint32_t> f(kSpFieldCount, 0);
  f[kSpAdf] = adf;
  f[kSpPixelBits] = bits;
  f[kSpWidthPixels] = width;
  f[kSpWidthBytes] = width * bits / 8;
  f[kSpLines] = lines;
  f[kSpCompression] = compression;
  f[kSpXResolution] = xres;
  f[kSpCompressionLevel] = level;
  f[kSpBedHeight] = 11000;
  return f;
}

// Units alternate: a 16-byte record, then the lines it announces. The sheet has a seed and no
// images, so its lines are PatternByte values that the test can compute for itself.
TEST(ImageStream, SimplexBlocksCarryTheirRecordAndTheFrontLines) {
  StreamOptions o;
  o.blockLines = 3;
  o.skipLines = 2;
  const auto units = BuildImageStream(Fields(0x07, 8, 8, 4), {Sheet{5, {}, {}}}, o);
  // 6 front lines (2 dropped, 4 of the page) in blocks of 3, 3; no page flags in simplex one-sheet jobs.
  ASSERT_EQ(units.size(), 4u);
  // Byte 8 is the line case, byte 9 the lines in this block, byte 10 the lines to drop, and bytes
  // 12 to 15 the page's line count, little-endian. That count stays 4 although 6 lines are sent.
  const Bytes first = {0, 0, 0, 0, 0x01, 0, 0, 1, kAllA, 3, 2, 0, 4, 0, 0, 0};
  EXPECT_EQ(units[0], first);
  ASSERT_EQ(units[1].size(), 24u);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(units[1][i], 0x5A) << i;  // the lines to drop
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(units[1][16 + i], PatternByte(5, 0, 0, static_cast<uint32_t>(i)));
  EXPECT_EQ(units[2][9], 3);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(units[3][16 + i], PatternByte(5, 0, 3, static_cast<uint32_t>(i)));
}

TEST(ImageStream, DuplexPatternsOrderTheLinesOfBothSides) {
  struct Case {
    uint8_t pattern;
    std::vector<std::pair<uint8_t, std::vector<int>>> blocks;  // line case, side of each line
  };
  // With 3 lines a side and blockLines 2, an alternating block carries 2 lines of each side, so 4
  // and then 2 lines. The one-sided patterns give each side its own block, so 2, 2, 1 and 1.
  const Case cases[] = {
      {kABAB, {{kABAB, {0, 1, 0, 1}}, {kABAB, {0, 1}}}},
      {kBABA, {{kBABA, {1, 0, 1, 0}}, {kBABA, {1, 0}}}},
      {kAllA, {{kAllA, {0, 0}}, {kAllB, {1, 1}}, {kAllA, {0}}, {kAllB, {1}}}},
      {kAllB, {{kAllB, {1, 1}}, {kAllA, {0, 0}}, {kAllB, {1}}, {kAllA, {0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.pattern));
    StreamOptions o;
    o.interleave = c.pattern;
    o.blockLines = 2;
    const auto units = BuildImageStream(Fields(0x0F, 8, 8, 3), {Sheet{1, {}, {}}}, o);
    ASSERT_EQ(units.size(), 2 * c.blocks.size());
    // Next expected line of each side. It runs on across blocks, so a line repeated, skipped or
    // taken from the wrong side shows up as a pattern mismatch.
    uint32_t y[2] = {0, 0};
    for (size_t b = 0; b < c.blocks.size(); ++b) {
      const Bytes& rec = units[2 * b];
      EXPECT_EQ(rec[8], c.blocks[b].first);
      EXPECT_EQ(rec[9], c.blocks[b].second.size());
      // The record counts the lines of both sides in its block, while the page's line count below
      // is for one side: 3, not 6.
      EXPECT_EQ(GetU32(&rec[12]), 3u);
      const Bytes& body = units[2 * b + 1];
      for (size_t k = 0; k < c.blocks[b].second.size(); ++k) {
        const int side = c.blocks[b].second[k];
        EXPECT_EQ(body[8 * k], PatternByte(1, side, y[side], 0)) << "block " << b << " line " << k;
        ++y[side];
      }
    }
  }
}

TEST(ImageStream, MultiPageSheetsEndWithPageFlagsAndTheLastSaysNoPaper) {
  StreamOptions o;
  o.blockLines = 8;
  // Blocks of 8 lines hold a whole 4-line page, so each sheet gives three units: record, lines,
  // page flags. The second sheet therefore starts at unit 3.
  const auto units = BuildImageStream(Fields(0x17, 8, 8, 4), {Sheet{1, {}, {}}, Sheet{2, {}, {}}}, o);
  ASSERT_EQ(units.size(), 6u);
  EXPECT_EQ(units[0][4], 0x01);  // another sheet follows
  EXPECT_EQ(units[2][4], 3);
  EXPECT_EQ(units[2][5], 0x02);
  EXPECT_EQ(units[3][4], 0x81);  // the last sheet: no paper after it
  EXPECT_EQ(units[3][7], 2);
  EXPECT_EQ(units[5][5], 0x04);
}

TEST(ImageStream, JpegSlicesOfARestartIntervalEndInAnEndMarker) {
  const auto units = BuildImageStream(Fields(0x07, 8, 32, 40, 3, 600, 4), {Sheet{1, {}, {}}}, StreamOptions{});
  // 40 lines: slices of 16, 16 and 8 lines.
  ASSERT_EQ(units.size(), 6u);
  uint32_t lines = 0;
  for (size_t s = 0; s < 3; ++s) {
    const Bytes& rec = units[2 * s];
    const Bytes& data = units[2 * s + 1];
    // A JPEG record is longer than the 16 bytes of a raw one: data size at 16, flags at 24, slice
    // index at 26 and the slice's lines at 28.
    ASSERT_EQ(rec.size(), 48u);
    EXPECT_EQ(rec[4], 0x02);
    EXPECT_EQ(GetU32(&rec[16]), data.size());
    EXPECT_EQ(GetU32(&rec[20]), 1u);
    const bool last = s == 2;
    EXPECT_EQ(GetU16(&rec[24]), last ? 0x4 : 0x2);
    EXPECT_EQ(GetU16(&rec[26]), s);
    lines += GetU32(&rec[28]);
    ASSERT_GE(data.size(), 2u);
    // Slices before the last must close with FF D9, and the last must not.
    EXPECT_EQ(data[data.size() - 2] == 0xFF && data[data.size() - 1] == 0xD9, !last);
    // The bound leaves out the closing end marker of the earlier slices. A stuffed FF 00 passes,
    // being below D0.
    for (size_t i = 0; i + 1 < data.size() - (last ? 0 : 2); ++i)
      EXPECT_FALSE(data[i] == 0xFF && data[i + 1] >= 0xD0) << "a marker inside slice " << s;
  }
  EXPECT_EQ(lines, 40u);
}

TEST(ImageStream, JpegWithoutRestartIntervalIsOneSegmentInChunks) {
  StreamOptions o;
  o.jpegChunk = 100;
  const auto units = BuildImageStream(Fields(0x07, 24, 64, 48, 3, 300, 4), {Sheet{3, {}, {}}}, o);
  // Four units are two record and data pairs, which proves that the chunk size really split the
  // segment.
  ASSERT_GE(units.size(), 4u);
  uint32_t lines = 0;
  for (size_t s = 0; s < units.size(); s += 2) {
    const bool last = s + 2 == units.size();
    // A chunk that ends mid-segment has no flag set, unlike the 0x2 of a finished slice above.
    EXPECT_EQ(GetU16(&units[s][24]), last ? 0x4 : 0);
    // The final chunk holds whatever remains, so its size is left open.
    EXPECT_EQ(units[s + 1].size(), last ? units[s + 1].size() : 100u);
    lines += GetU32(&units[s][28]);
  }
  EXPECT_EQ(lines, 48u);
}

// Returns the path of a new temporary file, which the caller must unlink. mkstemp fills in the X
// characters of `name`, so it has to be a writable array.
std::string WriteFile(const std::string& bytes) {
  char name[] = "/tmp/fenro-pnm-XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  return name;
}

TEST(ImageStream, PnmPagesLoadAsTheScannerSendsThemAndOthersAreRefused) {
  struct Case {
    std::string file;
    bool ok;
    uint32_t lineBytes, lines;
    Bytes data;  // as the scanner sends it: bits as they are, 16-bit samples little-endian
  };
  // Binary samples that contain a zero byte need the explicit length, or the string would end
  // there. A 10-pixel bitmap line rounds up to 2 bytes, and 5376 pixels make 672 bytes, the widest
  // line accepted here against 5377 refused.
  const Case cases[] = {
      {"P5\n# a comment\n3 2\n255\n" + std::string("\x01\x02\x03\x04\x05\x06", 6), true, 3, 2, {1, 2, 3, 4, 5, 6}},
      {"P6 2 1 255\n" + std::string("\x10\x20\x30\x40\x50\x60", 6), true, 6, 1, {16, 32, 48, 64, 80, 96}},
      {"P5\n2 1\n65535\n\x01\x02\x03\x04", true, 4, 1, {2, 1, 4, 3}},
      {"P6\n1 1\n65535\n" + std::string("\x00\x01\x02\x03\x04\x05", 6), true, 6, 1, {1, 0, 3, 2, 5, 4}},
      {"P4\n10 2\n\xC0\x40\x01\x80", true, 2, 2, {0xC0, 0x40, 0x01, 0x80}},
      {"P5\n3 2\n255\n" + std::string("\x01\x02", 2), false, 0, 0, {}},  // short
      {"P6\n65535 65535\n65535\nabc", false, 0, 0, {}},                  // 25 GB claimed
      {"P2\n1 1\n255\n7\n", false, 0, 0, {}},                           // text form
      {"P5\n1 1\n4095\n\x01\x02", false, 0, 0, {}},                     // 12 bits
      {"P5\n1 1\n1\n\x01", false, 0, 0, {}},                              // 1 bit, as grey
      {"P6\n1 1\n1\n\x01\x01\x01", false, 0, 0, {}},
      {"P5\n5377 1\n255\n" + std::string(5377, 'x'), false, 0, 0, {}},   // wider than the bed
      {"P4\n5376 1\n" + std::string(672, '\x81'), true, 672, 1, Bytes(672, 0x81)},
      {"P5\n0 1\n255\n", false, 0, 0, {}},
      {"P4\n8\n", false, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.substr(0, 12));
    const std::string path = WriteFile(c.file);
    std::string error;
    const auto p = LoadPnm(path, &error);
    // Removed before the assertion, which would leave the test and the file behind.
    unlink(path.c_str());
    ASSERT_EQ(p.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(p->lineBytes, c.lineBytes);
    EXPECT_EQ(p->lines, c.lines);
    EXPECT_EQ(p->data, c.data);
  }
  EXPECT_FALSE(LoadPnm("/nonexistent/page.pgm"));
}

TEST(ImageStream, APnmPageIsReadAsItIsScannedAndACutFileGivesWhiteLines) {
  const std::string path = WriteFile("P5\n2 3\n65535\n" + std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C", 12));
  std::string error;
  auto page = OpenPnm(path, &error);
  ASSERT_TRUE(page) << error;
  EXPECT_TRUE(page->data.empty());  // nothing read ahead of the scan
  Sheet s;
  // The shared page still has no pixel data, so each RenderSide below has to go to the file, which
  // must stay in place until the last of them.
  s.front = std::make_shared<const PageImage>(*page);
  EXPECT_EQ(RenderSide(s, 0, SideFormat{4, 3, 16, 300}).data, (Bytes{2, 1, 4, 3, 6, 5, 8, 7, 10, 9, 12, 11}));
  // The file loses its last line after it was checked: that line comes white.
  ASSERT_EQ(truncate(path.c_str(), 13 + 8), 0);  // the header, two lines
  EXPECT_EQ(RenderSide(s, 0, SideFormat{4, 3, 16, 300}).data, (Bytes{2, 1, 4, 3, 6, 5, 8, 7, 0xFF, 0xFF, 0xFF, 0xFF}));
  unlink(path.c_str());
}

TEST(ImageStream, AnImageSmallerThanTheScanIsPaddedWhite) {
  Sheet s;
  s.front = std::make_shared<PageImage>(PageImage{2, 1, {7, 8}, 0, {}});
  // The one line of 2 bytes is widened to 3 and a second line added, both filled with FF.
  const PageImage p = RenderSide(s, 0, 3, 2);
  EXPECT_EQ(p.data, (Bytes{7, 8, 0xFF, 0xFF, 0xFF, 0xFF}));
  // An image that holds fewer lines than it says ends where its bytes do.
  s.front = std::make_shared<PageImage>(PageImage{2, 3, {7, 8, 9}, 0, {}});
  // Three bytes are one full line and half of another; the stray 9 is dropped, and its line comes
  // out wholly white.
  EXPECT_EQ(RenderSide(s, 0, 2, 3).data, (Bytes{7, 8, 0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace fenro::sim
