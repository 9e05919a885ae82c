// The windows a scan takes of its pages: on the device's socket, every side up to the
// scanner's bed by its long page at 600 dpi, in every mode, simplex and duplex, and nothing
// beyond; and the lines of a window, from an image and from the document page.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "raw_link.h"
#include "simulator/image_stream.h"
#include "simulator/scanner_commands.h"
#include "simulator/test_device.h"

namespace fenro::sim {
namespace {

using simtest::Packet;
using simtest::RawLink;

struct Window {
  uint32_t left = 0, top = 0, pixels = 0, lines = 0;
};

class ImageRead : public ::testing::Test {
 protected:
  TestDevice td;
  RawLink link{td.socketPath()};
  uint32_t id = 1;

  static ScanParameterBlock Block(uint32_t adf, uint32_t bits, bool jpeg, const Window& w) {
    ScanParameterBlock b;
    b.field[kSpAdf] = adf;
    b.field[kSpPixelBits] = bits;
    b.field[kSpWidthPixels] = w.pixels;
    b.field[kSpWidthBytes] = bits == 1 ? (w.pixels + 7) / 8 : w.pixels * (bits / 8);
    b.field[kSpLines] = w.lines;
    b.field[kSpXResolution] = 600;
    b.field[kSpYResolution] = 600;
    b.field[kSpBedHeight] = 34000;
    b.field[kSpWindowX] = w.left;
    b.field[kSpWindowY] = w.top;
    b.field[kSpWindowWidth] = w.pixels;
    b.field[kSpWindowHeight] = w.lines;
    b.field[kSpCompression] = jpeg ? 3 : 0;
    return b;
  }

  // The image read's reply code for the block; for a page it takes, its first block record
  // must give the page's lines.
  uint32_t Read(const ScanParameterBlock& b) {
    td.device().Stream().LoadSheets({Sheet{1, {}, {}}});
    td.device().Model().SetScanParameters(b);
    const uint8_t code = b[kSpPixelBits] == 16 || b[kSpPixelBits] == 48 ? 0x06 : 0x04;
    link.BulkOut(id++, Packet(0x28, code, 2, 0xFFFFFFFF));
    auto sent = link.Next();
    link.BulkIn(id++, 16);
    auto reply = link.Next();
    if (!sent || !reply || reply->data.size() != 16) return 0xEEEE;
    const uint32_t err = GetU32(reply->data.data());
    if (err == 0) {
      link.BulkIn(id++, 16);
      auto rec = link.Next();
      EXPECT_TRUE(rec && rec->data.size() == 16 && GetU32(&rec->data[12]) == b[kSpLines]);
    }
    // Stopped, so that the next job starts from an idle device.
    link.BulkOut(id++, Packet(0x14, 0x06, 0, 0));
    link.Next();
    link.BulkIn(id++, 16);
    link.Next();
    return err;
  }
};

TEST_F(ImageRead, TheLargestSideIsTakenInEveryModeAndNothingBeyond) {
  const struct Mode {
    const char* name;
    uint32_t bits;
    bool jpeg;
  } modes[] = {{"line art", 1, false}, {"grey", 8, false},      {"grey 16", 16, false}, {"colour", 24, false},
               {"colour 48", 48, false}, {"JPEG grey", 8, true}, {"JPEG colour", 24, true}};
  const struct Size {
    const char* what;
    Window window;
    uint32_t code;
  } sizes[] = {
      {"the bed by the long page", {0, 0, kMaxSidePixels, kMaxSideLines}, 0},
      {"a line longer", {0, 0, kMaxSidePixels, kMaxSideLines + 1}, 0x201},
      {"a pixel wider", {0, 0, kMaxSidePixels + 8, 8}, 0x201},
      {"the bed's right edge", {kMaxSidePixels - 8, 0, 8, 8}, 0},
      {"past the bed's right edge", {kMaxSidePixels - 8, 0, 16, 8}, 0x201},
      {"past the long page's end", {0, kMaxSideLines - 4, 8, 8}, 0x201},
      {"a window far off the page", {0xFFFFFFF0u, 0xFFFFFFF0u, 64, 64}, 0x201},
  };
  for (const Mode& m : modes) {
    for (uint32_t adf : {0x07u, 0x0Fu}) {
      for (const Size& s : sizes) {
        SCOPED_TRACE(std::string(m.name) + (adf == 0x07 ? " simplex, " : " duplex, ") + s.what);
        EXPECT_EQ(Read(Block(adf, m.bits, m.jpeg, s.window)), s.code);
      }
    }
  }
}

// A page whose every sample says where it is: 16-bit colour (x, y, x ^ y), or bits that
// are 1 where (x + 2y) % 7 < 3.
PageImage CoordinatePage(uint32_t bits, uint32_t width, uint32_t lines) {
  PageImage p;
  p.pixelBits = bits;
  p.lineBytes = bits == 1 ? (width + 7) / 8 : width * 6;
  p.lines = lines;
  p.data.assign(static_cast<size_t>(p.lineBytes) * lines, 0);
  for (uint32_t y = 0; y < lines; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* line = &p.data[static_cast<size_t>(y) * p.lineBytes];
      if (bits == 1) {
        if ((x + 2 * y) % 7 < 3) line[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        continue;
      }
      const uint16_t v[3] = {static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint16_t>(x ^ y)};
      for (int c = 0; c < 3; ++c) PutU16(&line[6 * x + 2 * c], v[c]);
    }
  return p;
}

TEST(Window, ALineOfTheWindowIsTheImagesFromItsLeftAndTopEdgeOnPaddedWhite) {
  struct Case {
    const char* what;
    uint32_t bits, left, top, pixels;
  };
  const Case cases[] = {
      {"colour 48 inside", 48, 30, 12, 20},
      {"colour 48 over the right edge", 48, 90, 0, 20},
      {"bits from a byte's edge", 1, 16, 3, 24},
      {"bits from inside a byte", 1, 13, 5, 27},
      {"bits over the right edge", 1, 93, 0, 16},
      {"below the last line", 48, 0, 40, 8},
  };
  constexpr uint32_t kWidth = 100, kLines = 45;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sheet sheet;
    sheet.front = std::make_shared<PageImage>(CoordinatePage(c.bits, kWidth, kLines));
    const uint32_t lineBytes = c.bits == 1 ? (c.pixels + 7) / 8 : c.pixels * 6;
    const PageImage got = RenderSide(sheet, 0, SideFormat{lineBytes, 8, c.bits, 300, c.left, c.top});
    for (uint32_t j = 0; j < 8; ++j)
      for (uint32_t i = 0; i < c.pixels; ++i) {
        const uint32_t x = c.left + i, y = c.top + j;
        const bool inside = x < kWidth && y < kLines;
        const uint8_t* line = &got.data[static_cast<size_t>(j) * lineBytes];
        if (c.bits == 1) {
          const bool dark = (line[i / 8] >> (7 - i % 8) & 1) != 0;
          ASSERT_EQ(dark, inside && (x + 2 * y) % 7 < 3) << i << "," << j;
        } else {
          const uint16_t want[3] = {static_cast<uint16_t>(inside ? x : 0xFFFF), static_cast<uint16_t>(inside ? y : 0xFFFF),
                                    static_cast<uint16_t>(inside ? x ^ y : 0xFFFF)};
          for (int k = 0; k < 3; ++k) ASSERT_EQ(GetU16(&line[6 * i + 2 * k]), want[k]) << i << "," << j << " " << k;
        }
      }
  }
}

TEST(Window, TheDocumentPagesWindowIsThatPartOfTheWholePage) {
  Sheet sheet;
  sheet.seed = 4;
  sheet.document = true;
  // The page reaches to the window's right and bottom edge: 900 by 1200 pixels at 150 dpi.
  const PageImage whole = RenderSide(sheet, 0, SideFormat{900 * 3, 1200, 24, 150});
  const PageImage window = RenderSide(sheet, 0, SideFormat{500 * 3, 700, 24, 150, 400, 500});
  size_t inked = 0;
  for (uint32_t j = 0; j < 700; ++j) {
    const uint8_t* a = &whole.data[(static_cast<size_t>(500 + j) * 900 + 400) * 3];
    const uint8_t* b = &window.data[static_cast<size_t>(j) * 500 * 3];
    ASSERT_TRUE(std::equal(b, b + 500 * 3, a)) << "line " << j;
    inked += static_cast<size_t>(std::count_if(b, b + 500 * 3, [](uint8_t v) { return v < 100; }));
  }
  EXPECT_GT(inked, 1000u);  // the window holds some of the text, not only paper
}

}  // namespace
}  // namespace fenro::sim
