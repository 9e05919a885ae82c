// The windows an image read takes, on the device's socket: every side up to the scanner's bed
// by its long page at 600 dpi, in every mode, simplex and duplex, and nothing beyond.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace fenro::sim
