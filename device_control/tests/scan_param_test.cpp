// The scan-parameter block: resolution adaptation and read geometry as tables of cases,
// refusal of blocks that describe no scan, the block as the simulated scanner decodes it,
// read-back, gating and failures of the exchange.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "device_control/tests/transport_limits.h"
#include "device_control/zed_scan_param.h"
#include "scan_ctrl_fixture.h"
#include "simulator/scanner_commands.h"

namespace {

using fenro::sim::Fault;
using fenro::sim::FaultKind;
using fenro::sim::ScanField;
using sctest::Connected;

// A block as the interface object fills it: window from the origin, the line bytes of the
// depth, output bytes per line in MaxBufferSize.
QDR_ScParam_WIA Block(LONG bits, LONG xres, LONG yres, LONG px, LONG lines, LONG xpos = 0, LONG ypos = 0) {
  QDR_ScParam_WIA p;
  // Clears the fields that are not set below, so a case differs from another only in what it sets,
  // and whole blocks can be compared byte for byte with memcmp.
  std::memset(&p, 0, sizeof(p));
  p.ADF = 7;
  p.BedWidth = 8000;
  p.BedHeight = 14000;
  p.PixelBits = bits;
  // Line art is type 1, one sample per pixel at 8 or 16 bits is type 2, and the remaining depths,
  // 24 and 48 bits here, are type 3.
  p.DataType = bits == 1 ? 1 : (bits == 8 || bits == 16) ? 2 : 3;
  p.Xresolution = xres;
  p.Yresolution = yres;
  p.WidthPixels = px;
  // The width is read as unsigned and multiplied in 64 bits, so the huge widths of the refusal
  // cases cause no signed overflow here. The result is then cut to 32 bits: 0x7FFFFFFF pixels of
  // 48 bits are 12884901882 bytes, stored as 0xFFFFFFFA. Line art rounds up to whole bytes: 850
  // pixels give (850 + 7) >> 3 = 107.
  const uint64_t w = static_cast<uint32_t>(px);
  p.WidthBytes = static_cast<LONG>(static_cast<uint32_t>(bits == 1 ? (w + 7) >> 3 : w * (bits / 8)));
  p.MaxBufferSize = p.WidthBytes;
  p.Lines = lines;
  // The order is x origin, y origin, x extent, y extent. The extents repeat WidthPixels and Lines,
  // and the planner has to keep both pairs in step.
  p.Window = {xpos, ypos, px, lines};
  return p;
}

// One row of the table below: the request, the plan's adjusted block, then the line the device
// sends. Rows are filled by position, so a field added or moved here shifts the columns of the
// whole table.
struct GeometryCase {
  const char* what;
  LONG bits, xres, yres, px, lines, xpos, ypos;
  // expected working copy
  LONG outX, outY, outBits, outType, outPx, outBytes, outLines, outXPos, outYPos;
  // expected device line
  DWORD devPx, devBytes;
  // resample is 1 as soon as either axis changes resolution. special1200 needs more than a 1200
  // dpi request: the 24-bit row has it set, the 16-bit grey row does not.
  BYTE bitsPerSample, samples, resample, special1200;
};

// Scaled values are cut to whole numbers, then the device line is padded. "1200 colour": 10200 x
// 600 / 1200 = 5100 pixels or 15300 bytes, padded to a multiple of 8, 5104 pixels or 15312 bytes.
// "450 grey": 100 lines x 500 / 450 = 111. "250 line art" becomes 8-bit grey, and its 2125 x 300 /
// 250 = 2550 pixels are rounded up to 2552 in the output too.
const GeometryCase kGeometry[] = {
    // supported resolutions, each depth: nothing rescaled, the device line aligned
    {"75 grey", 8, 75, 75, 637, 1050, 0, 0, 75, 75, 8, 2, 637, 637, 1050, 0, 0, 640, 640, 8, 1, 0, 0},
    {"100 line art", 1, 100, 100, 850, 1400, 0, 0, 100, 100, 1, 1, 850, 107, 1400, 0, 0, 864, 108, 1, 1, 0, 0},
    {"150 grey 16", 16, 150, 150, 1275, 2100, 0, 0, 150, 150, 16, 2, 1275, 2550, 2100, 0, 0, 1280, 2560, 16, 1, 0, 0},
    {"200 colour 48", 48, 200, 200, 1700, 2800, 0, 0, 200, 200, 48, 3, 1700, 10200, 2800, 0, 0, 1704, 10224, 16, 3, 0, 0},
    {"240 colour", 24, 240, 240, 2040, 3360, 0, 0, 240, 240, 24, 3, 2040, 6120, 3360, 0, 0, 2040, 6120, 8, 3, 0, 0},
    {"300 colour", 24, 300, 300, 2550, 4200, 0, 0, 300, 300, 24, 3, 2550, 7650, 4200, 0, 0, 2552, 7656, 8, 3, 0, 0},
    {"300 line art", 1, 300, 300, 2550, 4200, 0, 0, 300, 300, 1, 1, 2550, 319, 4200, 0, 0, 2560, 320, 1, 1, 0, 0},
    {"400 grey", 8, 400, 400, 3400, 10, 0, 0, 400, 400, 8, 2, 3400, 3400, 10, 0, 0, 3400, 3400, 8, 1, 0, 0},
    {"500 colour", 24, 500, 500, 4250, 10, 0, 0, 500, 500, 24, 3, 4250, 12750, 10, 0, 0, 4256, 12768, 8, 3, 0, 0},
    {"600 line art", 1, 600, 600, 5100, 10, 0, 0, 600, 600, 1, 1, 5100, 638, 10, 0, 0, 5120, 640, 1, 1, 0, 0},
    // unsupported resolutions: scanned at the next higher one, window rescaled
    {"1200 colour", 24, 1200, 1200, 10200, 16800, 600, 1200, 600, 600, 24, 3, 5100, 15300, 8400, 300, 600, 5104, 15312, 8, 3, 1, 1},
    {"1200 grey 16", 16, 1200, 1200, 10200, 100, 0, 0, 600, 600, 16, 2, 5100, 10200, 50, 0, 0, 5104, 10208, 16, 1, 1, 0},
    {"700 colour", 24, 700, 700, 5950, 70, 0, 0, 600, 600, 24, 3, 5100, 15300, 60, 0, 0, 5104, 15312, 8, 3, 1, 0},
    {"450 grey", 8, 450, 450, 3825, 100, 0, 0, 500, 500, 8, 2, 4250, 4250, 111, 0, 0, 4256, 4256, 8, 1, 1, 0},
    {"250 line art", 1, 250, 250, 2125, 2750, 0, 0, 300, 300, 8, 2, 2552, 2552, 3300, 0, 0, 2552, 2552, 8, 1, 1, 0},
    {"50 grey 16", 16, 50, 50, 425, 700, 0, 0, 75, 75, 16, 2, 637, 1274, 1050, 0, 0, 640, 1280, 16, 1, 1, 0},
    {"90 colour", 24, 90, 90, 765, 90, 9, 9, 100, 100, 24, 3, 850, 2550, 100, 10, 10, 856, 2568, 8, 3, 1, 0},
    {"160 grey", 8, 160, 160, 1360, 160, 0, 0, 200, 200, 8, 2, 1700, 1700, 200, 0, 0, 1704, 1704, 8, 1, 1, 0},
    {"320 colour 48", 48, 320, 320, 100, 10, 0, 0, 400, 400, 48, 3, 125, 750, 12, 0, 0, 128, 768, 16, 3, 1, 0},
    {"Y only", 24, 300, 450, 2550, 4200, 0, 0, 300, 500, 24, 3, 2550, 7650, 4666, 0, 0, 2552, 7656, 8, 3, 1, 0},
    {"X only, line art", 1, 250, 300, 2125, 100, 0, 0, 300, 300, 8, 2, 2552, 2552, 100, 0, 0, 2552, 2552, 8, 1, 1, 0},
};

// Runs both steps in the order a parameter write depends on: the plan first, then the read
// geometry derived from the request and that plan.
TEST(ScanParamPlan, ReadGeometryForEveryResolutionAndDepth) {
  for (const GeometryCase& c : kGeometry) {
    SCOPED_TRACE(c.what);
    const QDR_ScParam_WIA in = Block(c.bits, c.xres, c.yres, c.px, c.lines, c.xpos, c.ypos);
    QDR_ScParamPlan plan;
    // The plan is declared without a value, so a refusal has to end the test here, before its
    // fields are read.
    ASSERT_EQ(ZED_PlanScParam(in, kZedBedWidthInches, &plan), 0u);
    const QDR_ScParam_WIA& a = plan.adjusted;
    EXPECT_EQ(a.Xresolution, c.outX);
    EXPECT_EQ(a.Yresolution, c.outY);
    EXPECT_EQ(a.PixelBits, c.outBits);
    EXPECT_EQ(a.DataType, c.outType);
    EXPECT_EQ(a.WidthPixels, c.outPx);
    EXPECT_EQ(a.Window.xExtent, c.outPx);
    EXPECT_EQ(a.WidthBytes, c.outBytes);
    EXPECT_EQ(a.MaxBufferSize, c.outBytes);
    EXPECT_EQ(a.Lines, c.outLines);
    EXPECT_EQ(a.Window.yExtent, c.outLines);
    EXPECT_EQ(a.Window.xPos, c.outXPos);
    EXPECT_EQ(a.Window.yPos, c.outYPos);
    // Block asks for a bed of 8000; the device copy carries 8960 whatever the request says.
    EXPECT_EQ(plan.device.BedWidth, 8960);
    // The two copies differ on purpose: the adjusted block holds the output width and the device
    // block the padded one, for example 2550 against 2552.
    EXPECT_EQ(plan.device.Window.xExtent, static_cast<LONG>(c.devPx));

    QDR_ScInfo4ReadScan g;
    // Deriving leaves some fields of this structure as they were, so it has to start from known
    // contents.
    std::memset(&g, 0, sizeof(g));
    ZED_DeriveReadGeometry(in, plan, &g);
    EXPECT_EQ(g.dwDevLinePixel, c.devPx);
    EXPECT_EQ(g.dwInLineBytes, c.devBytes);
    EXPECT_EQ(g.dwOutLinePixel, static_cast<DWORD>(c.outPx));
    EXPECT_EQ(g.dwOutLineBytes, static_cast<DWORD>(c.outBytes));
    EXPECT_EQ(g.dwLines, static_cast<DWORD>(c.outLines));
    EXPECT_EQ(g.byBitsPerSample, c.bitsPerSample);
    EXPECT_EQ(g.bySamplesPerPixel, c.samples);
    EXPECT_EQ(g.byResample, c.resample);
    EXPECT_EQ(g.bySpecial1200, c.special1200);
    EXPECT_EQ(g.wXResolution, static_cast<WORD>(c.outX));
    // Output lines are cut from device lines, so an output line may be shorter but not longer.
    EXPECT_LE(g.dwOutLineBytes, g.dwInLineBytes);
  }
}

// Every resolution from 1 to 1300 dpi at every depth, for a letter-wide page: the scanned
// resolution is the first supported one not below the asked one, the device line is aligned
// and holds the output line, and the window keeps its size in inches.
TEST(ScanParamPlan, EveryResolutionAndDepthGivesAConsistentGeometry) {
  // The search below stops at the first entry that is high enough, so the list has to stay in
  // ascending order.
  const DWORD supported[] = {75, 100, 150, 200, 240, 300, 400, 500, 600};
  for (LONG bits : {1, 8, 16, 24, 48}) {
    for (LONG r = 1; r <= 1300; ++r) {
      SCOPED_TRACE(testing::Message() << bits << " bits, " << r << " dpi");
      // Stays in force when no entry is high enough: a request for 700 dpi is scanned at 600.
      DWORD expectedRes = 600;
      for (DWORD s : supported) {
        if (s >= static_cast<DWORD>(r)) {
          expectedRes = s;
          break;
        }
      }
      // Integer division drops the half pixel of odd resolutions: 75 x 17 / 2 = 637. The expected
      // widths below start from this cut value, not from 8.5 inches.
      const LONG px = r * 17 / 2;  // 8.5 inches
      const LONG lines = r * 11;
      const QDR_ScParam_WIA in = Block(bits, r, r, px, lines);
      QDR_ScParamPlan plan;
      ASSERT_EQ(ZED_PlanScParam(in, kZedBedWidthInches, &plan), 0u);
      QDR_ScInfo4ReadScan g;
      std::memset(&g, 0, sizeof(g));
      ZED_DeriveReadGeometry(in, plan, &g);
      const QDR_ScParam_WIA& a = plan.adjusted;
      // A higher request counts as well as one between two entries: 1200 dpi scanned at 600 is
      // resampled just as 250 scanned at 300 is.
      const bool resampled = expectedRes != static_cast<DWORD>(r);
      ASSERT_EQ(static_cast<DWORD>(a.Xresolution), expectedRes);
      ASSERT_EQ(static_cast<DWORD>(a.Yresolution), expectedRes);
      ASSERT_EQ(g.byResample, resampled ? 1 : 0);
      // Resampled line art is delivered as 8-bit grey; at a supported resolution it stays at 1
      // bit.
      const LONG outBits = (bits == 1 && resampled) ? 8 : bits;
      ASSERT_EQ(a.PixelBits, outBits);
      // 32 pixels of line art are 4 bytes. The depth tested is the one after adjustment, so line
      // art turned grey aligns to 8.
      const DWORD align = outBits == 1 ? 32 : 8;
      ASSERT_EQ(g.dwDevLinePixel % align, 0u);
      ASSERT_GE(g.dwDevLinePixel, g.dwOutLinePixel);
      // Together with the two checks above, this pins the padded width to the smallest multiple
      // that fits: 850 line art pixels give 864, and 2040 colour pixels stay 2040 because a width
      // already aligned gets no padding.
      ASSERT_LT(g.dwDevLinePixel - g.dwOutLinePixel, align);
      // The division leaves no remainder, since the padded width is a multiple of 8 at both
      // alignments.
      ASSERT_EQ(g.dwInLineBytes, static_cast<DWORD>(outBits) * g.dwDevLinePixel / 8);
      ASSERT_LE(g.dwOutLineBytes, g.dwInLineBytes);
      if (outBits == 1) {
        // A last byte that is partly used still counts: 2550 pixels take 319 bytes, while the
        // padded device line has 320.
        ASSERT_EQ(g.dwOutLineBytes, (g.dwOutLinePixel + 7) / 8);
      } else {
        ASSERT_EQ(g.dwOutLineBytes, g.dwOutLinePixel * static_cast<DWORD>(outBits) / 8);
      }
      // The window keeps its size: the scaled width, rounded up to 8 pixels for line art
      // turned grey, and the scaled height.
      const uint64_t scaledPx = static_cast<uint64_t>(px) * expectedRes / static_cast<DWORD>(r);
      // Multiplying before dividing keeps the fraction until the end. At 450 dpi, 4950 lines x 500
      // / 450 = 5500, which is 11 inches at 500 dpi.
      const uint64_t scaledLines = static_cast<uint64_t>(lines) * expectedRes / static_cast<DWORD>(r);
      if (bits == 1 && resampled) {
        // At 250 dpi, 2125 pixels scale to 2550, and rounding up gives 2552.
        ASSERT_EQ(g.dwOutLinePixel, (scaledPx + 7) / 8 * 8);
      } else {
        ASSERT_EQ(g.dwOutLinePixel, scaledPx);
      }
      ASSERT_EQ(g.dwLines, scaledLines);
      // Colour depths alone qualify, and 1200 has to match exactly: 1199 or 1201 dpi is resampled
      // to 600 without this flag.
      ASSERT_EQ(g.bySpecial1200, (r == 1200 && bits > 16) ? 1 : 0);
    }
  }
}

TEST(ScanParamPlan, GeometryKeepsTheReaderFieldsAndTakesTheJpegModeFromTheCaller) {
  QDR_ScParam_WIA in = Block(24, 300, 300, 2550, 4200);
  in.Compression = 3;
  QDR_ScParamPlan plan;
  ASSERT_EQ(ZED_PlanScParam(in, kZedBedWidthInches, &plan), 0u);
  QDR_ScInfo4ReadScan g;
  std::memset(&g, 0, sizeof(g));
  // The values differ from one another and from zero, so a field that was cleared, or filled from
  // a neighbour, shows up in the checks below.
  g.byLineMode = 1;
  g.wSliceA = 5;
  g.wSliceB = 6;
  g.wSliceB2 = 7;
  g.dwOutRequestBytes = 1234;
  g.byQLevel = 9;
  ZED_DeriveReadGeometry(in, plan, &g);
  // The mode is 3 because the request's Compression is 3.
  EXPECT_EQ(g.dwEnableJPEGMode, 3u);
  EXPECT_EQ(g.byLineMode, 1);
  EXPECT_EQ(g.wSliceA, 5);
  EXPECT_EQ(g.wSliceB, 6);
  EXPECT_EQ(g.wSliceB2, 7);
  EXPECT_EQ(g.dwOutRequestBytes, 1234u);
  EXPECT_EQ(g.byQLevel, 9);
}

// Each block breaks one step of the planning: dividing by the resolution, scaling the window,
// aligning the width or computing the line bytes. The sizes sit near the 32-bit limit because a
// wrapped result could pass for a small, valid one.
TEST(ScanParamPlan, BlocksThatDescribeNoScanAreRefused) {
  struct Case {
    const char* what;
    QDR_ScParam_WIA p;
  };
  std::vector<Case> cases;
  cases.push_back({"X resolution 0", Block(24, 0, 300, 2550, 4200)});
  cases.push_back({"Y resolution 0", Block(24, 300, 0, 2550, 4200)});
  cases.push_back({"both 0, window empty", Block(8, 0, 0, 0, 0)});
  // 75 x 0x7FFFFFFF / 1 does not fit 32 bits
  cases.push_back({"x extent scaled past 32 bits", Block(8, 1, 300, 0x7FFFFFFF, 10)});
  cases.push_back({"x origin scaled past 32 bits", Block(8, 1, 300, 10, 10, 0x7FFFFFFF)});
  // X is at a supported 300 dpi here, so the Y extent is what overflows: 75 x 0x7FFFFFFF.
  cases.push_back({"y extent scaled past 32 bits", Block(8, 300, 1, 10, 0x7FFFFFFF)});
  cases.push_back({"y origin scaled past 32 bits", Block(8, 300, 1, 10, 10, 0, 0x7FFFFFFF)});
  // 48 bits of 0x7FFFFFFF pixels is 12 GB a line
  cases.push_back({"line bytes past 32 bits", Block(48, 600, 450, 0x7FFFFFFF, 10)});
  // Nothing is scaled at 300 dpi. Aligning 0x7FFFFFFF to 8 gives 0x80000000 pixels, and at 6 bytes
  // each that is 0x300000000, whose low 32 bits are 0.
  cases.push_back({"device line bytes past 32 bits", Block(48, 300, 300, 0x7FFFFFFF, 10)});
  QDR_ScParam_WIA wide = Block(8, 300, 300, 100, 10);
  // Set after Block has run, so the window extent and the line bytes still describe 100 pixels and
  // the width alone is out of range.
  wide.WidthPixels = -1;  // 0xFFFFFFFF pixels cannot be aligned
  cases.push_back({"width past 32 bits when aligned", wide});
  QDR_ScParam_WIA longer = Block(24, 300, 300, 100, 10);
  // The correct value would be 100 x 3 = 300. The device line is 312 bytes, so 1000 could not be
  // filled from it.
  longer.WidthBytes = 1000;  // the device sends 104 x 3 bytes a line
  cases.push_back({"output line longer than the device line", longer});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QDR_ScParamPlan plan;
    EXPECT_EQ(ZED_PlanScParam(c.p, kZedBedWidthInches, &plan), static_cast<DWORD>(QDRE_WRONG_CODE));
  }
}

TEST(ScanParamPlan, SupportedResolutions) {
  // Pairs of asked and expected resolution. They sit on both sides of the steps, because an entry
  // serves requests up to and including itself: 100 stays 100, 101 goes to 150. The last pair
  // shows that the argument is taken as unsigned.
  const DWORD cases[][2] = {{1, 75},    {74, 75},   {75, 75},   {76, 100},  {99, 100},  {100, 100},
                            {101, 150}, {150, 150}, {151, 200}, {200, 200}, {201, 240}, {240, 240},
                            {241, 300}, {300, 300}, {301, 400}, {400, 400}, {401, 500}, {499, 500},
                            {500, 500}, {501, 600}, {600, 600}, {601, 600}, {1200, 600}, {0xFFFFFFFF, 600}};
  for (const auto& c : cases) EXPECT_EQ(ZED_SupportedResolution(c[0]), c[1]) << c[0];
}

// The result does not follow from single bits of the word. 0x17 is multi-page, but 0x97, which
// differs by one bit, is expected to be duplex and single-page, the same answer as for 0x00 and
// 0x107.
TEST(ScanParamPlan, JobTypeFromTheFeederWord) {
  struct Case {
    DWORD adf;
    BYTE multi, duplex, upFace;
  };
  const Case cases[] = {
      {0x07, 0, 0, 0}, {0x87, 0, 0, 0}, {0x0B, 0, 0, 1}, {0x8B, 0, 0, 1}, {0x17, 1, 0, 0},
      {0x1B, 1, 0, 1}, {0x1F, 1, 1, 0}, {0x0F, 0, 1, 0}, {0x8F, 0, 1, 0}, {0x97, 0, 1, 0},
      {0x4F, 0, 1, 0}, {0x47, 0, 0, 0}, {0x27, 0, 0, 0}, {0x67, 0, 0, 0}, {0xC7, 0, 0, 0},
      {0x5F, 1, 1, 0}, {0x37, 1, 0, 0}, {0x00, 0, 1, 0}, {0x107, 0, 1, 0},
  };
  for (const Case& c : cases) {
    const QDR_JobType j = ZED_JobType(c.adf);
    EXPECT_EQ(j.MultiPage, c.multi) << std::hex << c.adf;
    EXPECT_EQ(j.Duplex, c.duplex) << std::hex << c.adf;
    EXPECT_EQ(j.UpFace, c.upFace) << std::hex << c.adf;
  }
}

// ---- against the simulated scanner --------------------------------------------------------

class ScanParam : public Connected {
 protected:
  // The block is taken by value, so callers can pass a temporary and the address handed to Run
  // stays valid for the whole call. Run also checks that the result and the status code agree.
  QDR_ImgStatus Send(QDR_ScParam_WIA p, BOOL* result = nullptr) {
    return sc.Run(ZOP_WRITE, QDRC_SCAN_PARAM, QDRD_SCPARAM_WIA, sizeof(p), &p, nullptr, result);
  }
  // A running total, so a test with several writes compares it with an earlier reading or with the
  // full count.
  uint32_t Writes() { return device().Model().ScanParameterWrites(); }
};

// Distinct values reveal two fields swapped on the wire. The planner changes the bed width, the
// pixel width, the line bytes and the window width; the other fields have to arrive as the caller
// set them.
TEST_F(ScanParam, TheDeviceDecodesEveryFieldAsSet) {
  // Every field distinct; the window in pixels of 300 dpi colour.
  QDR_ScParam_WIA p = Block(24, 300, 300, 2550, 4200, 12, 34);
  p.ADF = 0x4F;
  p.TPA = 2;
  p.Endorser = 3;
  p.OpticalXResolution = 600;
  p.OpticalYResolution = 601;
  p.BedHeight = 14001;
  // The order is minimum, maximum, step. The negative minimum has to arrive in two's complement,
  // so -1 is read back as 0xFFFFFFFF.
  p.IntensityRange = {-1, 6, 1};
  p.ContrastRange = {-2, 7, 2};
  p.SupportedCompressionType = 5;
  p.SupportedDataTypes = 7;
  p.Intensity = 4;
  p.Contrast = -3;
  p.DitherPattern = 8;
  p.Negative = 1;
  p.Mirror = 9;
  p.AutoBack = 10;
  p.ColorDitherPattern = 11;
  p.ToneMap = 12;
  p.Compression = 3;
  p.RawDataFormat = 13;
  p.RawPixelOrder = 14;
  p.bNeedDataAlignment = 15;
  p.DelayBetweenRead = 16;
  p.dwReserved40 = 0;
  p.dwReserved41 = 0;
  p.dwGrayChannel = 8;
  p.dwBWThreshold = 128;
  p.dwDitherParam1 = 0xDEADBEEF;
  // Four different bytes, so a wrong byte order would be noticed.
  p.dwDitherParam2 = 0x01020304;
  ASSERT_EQ(Send(p).dwLastErr, 0u);

  auto got = device().Model().ScanParameters();
  // The model may hold no block yet; the lambda below dereferences the result without asking
  // again.
  ASSERT_TRUE(got);
  const auto f = [&](ScanField i) { return (*got)[i]; };
  using namespace fenro::sim;
  EXPECT_EQ(f(kSpAdf), 0x4Fu);
  EXPECT_EQ(f(kSpTpa), 2u);
  EXPECT_EQ(f(kSpEndorser), 3u);
  EXPECT_EQ(f(kSpOpticalX), 600u);
  EXPECT_EQ(f(kSpOpticalY), 601u);
  EXPECT_EQ(f(kSpBedWidth), 8960u);  // the scanner's own bed
  EXPECT_EQ(f(kSpBedHeight), 14001u);
  EXPECT_EQ(f(kSpIntensityMin), 0xFFFFFFFFu);
  EXPECT_EQ(f(kSpIntensityMax), 6u);
  EXPECT_EQ(f(kSpIntensityStep), 1u);
  EXPECT_EQ(f(kSpContrastMin), 0xFFFFFFFEu);
  EXPECT_EQ(f(kSpContrastMax), 7u);
  EXPECT_EQ(f(kSpContrastStep), 2u);
  EXPECT_EQ(f(kSpCompressionLevel), 5u);
  EXPECT_EQ(f(kSpSupportedDataTypes), 7u);
  EXPECT_EQ(f(kSpWidthPixels), 2552u);  // aligned to 8
  EXPECT_EQ(f(kSpWidthBytes), 7656u);
  EXPECT_EQ(f(kSpLines), 4200u);
  EXPECT_EQ(f(kSpDataType), 3u);
  EXPECT_EQ(f(kSpPixelBits), 24u);
  EXPECT_EQ(f(kSpIntensity), 4u);
  EXPECT_EQ(f(kSpContrast), 0xFFFFFFFDu);
  EXPECT_EQ(f(kSpXResolution), 300u);
  EXPECT_EQ(f(kSpYResolution), 300u);
  EXPECT_EQ(f(kSpWindowX), 12u);
  EXPECT_EQ(f(kSpWindowY), 34u);
  EXPECT_EQ(f(kSpWindowWidth), 2552u);
  EXPECT_EQ(f(kSpWindowHeight), 4200u);
  EXPECT_EQ(f(kSpDitherPattern), 8u);
  EXPECT_EQ(f(kSpNegative), 1u);
  EXPECT_EQ(f(kSpMirror), 9u);
  EXPECT_EQ(f(kSpAutoBack), 10u);
  EXPECT_EQ(f(kSpColorDitherPattern), 11u);
  EXPECT_EQ(f(kSpToneMap), 12u);
  EXPECT_EQ(f(kSpCompression), 3u);
  EXPECT_EQ(f(kSpRawDataFormat), 13u);
  EXPECT_EQ(f(kSpRawPixelOrder), 14u);
  EXPECT_EQ(f(kSpNeedDataAlignment), 15u);
  EXPECT_EQ(f(kSpDelayBetweenRead), 16u);
  // 2550 x 3: unlike WidthBytes, this field does not follow the padded width of 2552.
  EXPECT_EQ(f(kSpMaxBufferSize), 7650u);  // output bytes, as the caller computed them
  EXPECT_EQ(f(kSpReserved40), 0u);
  EXPECT_EQ(f(kSpReserved41), 0u);
  EXPECT_EQ(f(kSpGrayChannel), 8u);
  EXPECT_EQ(f(kSpBWThreshold), 128u);
  EXPECT_EQ(f(kSpDitherParam1), 0xDEADBEEFu);
  EXPECT_EQ(f(kSpDitherParam2), 0x01020304u);

  // The wire exchange: one write packet of 184 bytes, then exactly the block.
  auto ex = device().Exchanges();
  // The fixture's SetUp clears its own exchanges, so the one left belongs to this write. The count
  // also has to be right before ex[0] is used.
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].command.op, 0x2A);
  EXPECT_EQ(ex[0].command.code, 0x09);
  EXPECT_EQ(ex[0].command.qualifier, 1);
  EXPECT_EQ(ex[0].command.length, 184u);
  EXPECT_TRUE(ex[0].writeComplete);

  // The kept copy is the caller's, feeder word with its dropout bit included.
  ASSERT_NE(sc.KeptScParam(), nullptr);
  // Equality means that the unpadded width of 2550 and the caller's own bed width are kept, not
  // the values sent to the device.
  EXPECT_EQ(std::memcmp(sc.KeptScParam(), &p, sizeof(p)), 0);
  const QDR_ScInfo4ReadScan& g = sc.ReadGeometry();
  EXPECT_EQ(g.Duplex, 1);  // 0x4F: duplex, one sheet
  EXPECT_EQ(g.MultiPage, 0);
  EXPECT_EQ(g.dwEnableJPEGMode, 3u);
  // A successful write leaves both a start and a stop command due. A refused or gated block leaves
  // them at 0.
  EXPECT_EQ(sc.NeedSendStartScanCmd(), 1u);
  EXPECT_EQ(sc.NeedSendStopScanCmd(), 1u);
}

TEST_F(ScanParam, ReadBackReturnsTheDeviceCopyAndKeepsIt) {
  QDR_ScParam_WIA p = Block(1, 300, 300, 2550, 4200);
  ASSERT_EQ(Send(p).dwLastErr, 0u);
  QDR_ScParam_WIA back;
  // A filler that no field should hold, so a part of the block that was not written cannot pass as
  // a valid zero.
  std::memset(&back, 0xCC, sizeof(back));
  const QDR_ImgStatus s = sc.Run(ZOP_READ, QDRC_SCAN_PARAM, QDRD_SCPARAM_WIA, sizeof(back), nullptr, &back);
  ASSERT_EQ(s.dwLastErr, 0u);
  EXPECT_EQ(s.hDevice, reinterpret_cast<uintptr_t>(handle));
  EXPECT_EQ(back.BedWidth, 8960);
  EXPECT_EQ(back.WidthPixels, 2560);  // line art aligns to 32
  EXPECT_EQ(back.WidthBytes, 320);
  EXPECT_EQ(back.Window.xExtent, 2560);
  // (2550 + 7) / 8 = 319 output bytes, next to the device's 320.
  EXPECT_EQ(back.MaxBufferSize, 319);
  // After a read-back the kept copy is the device's version, with its padded width and its own
  // bed, and no longer the block the caller wrote.
  EXPECT_EQ(std::memcmp(sc.KeptScParam(), &back, sizeof(back)), 0);
}

TEST_F(ScanParam, SpecialFlagsFollowEachWrite) {
  ASSERT_EQ(Send(Block(24, 1200, 1200, 10200, 1000)).dwLastErr, 0u);
  EXPECT_EQ(sc.ReadGeometry().bySpecial1200, 1);
  EXPECT_EQ(sc.ReadGeometry().byResample, 1);
  EXPECT_EQ((*device().Model().ScanParameters())[fenro::sim::kSpXResolution], 600u);
  // A second write on the same connection: flags left over from the 1200 dpi job would make an
  // ordinary 300 dpi page be resampled.
  ASSERT_EQ(Send(Block(24, 300, 300, 2550, 1000)).dwLastErr, 0u);
  EXPECT_EQ(sc.ReadGeometry().bySpecial1200, 0);
  EXPECT_EQ(sc.ReadGeometry().byResample, 0);
  EXPECT_EQ(Writes(), 2u);
}

TEST_F(ScanParam, MultiPageJobSkipsTheNextPick) {
  QDR_ScParam_WIA p = Block(24, 300, 300, 2550, 1000);
  p.ADF = 0x17;
  ASSERT_EQ(Send(p).dwLastErr, 0u);
  // This mark makes the next pick command succeed without reaching the device; the pick after it
  // is sent again.
  EXPECT_EQ(sc.LastNoPick(), 1u);
  EXPECT_EQ(sc.ReadGeometry().MultiPage, 1);
}

TEST_F(ScanParam, RefusedBlockSendsAndKeepsNothing) {
  // Starts as the opposite of the expected result, so a call that did not set it would fail the
  // test.
  BOOL r = TRUE;
  const QDR_ImgStatus s = Send(Block(24, 0, 300, 2550, 4200), &r);
  EXPECT_FALSE(r);
  EXPECT_EQ(s.dwLastErr, static_cast<DWORD>(QDRE_WRONG_CODE));
  EXPECT_TRUE(NoTraffic());
  EXPECT_EQ(sc.KeptScParam(), nullptr);
  EXPECT_EQ(sc.NeedSendStartScanCmd(), 0u);
  EXPECT_EQ(sc.NeedSendStopScanCmd(), 0u);
}

TEST_F(ScanParam, ShortLengthOrWrongQualifierIsRefusedWithoutTraffic) {
  QDR_ScParam_WIA p = Block(24, 300, 300, 2550, 4200);
  // One byte short of the 184-byte block.
  EXPECT_EQ(sc.Run(ZOP_WRITE, QDRC_SCAN_PARAM, 1, 183, &p).dwLastErr, static_cast<DWORD>(QDRE_WRONG_CODE));
  EXPECT_EQ(sc.Run(ZOP_WRITE, QDRC_SCAN_PARAM, 3, 184, &p).dwLastErr, static_cast<DWORD>(QDRE_WRONG_CODE));
  EXPECT_EQ(sc.Run(ZOP_READ, QDRC_SCAN_PARAM, 0, 184, nullptr, &p).dwLastErr, static_cast<DWORD>(QDRE_WRONG_CODE));
  // The block can be written or read, but the plain command operation does not exist for it.
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_SCAN_PARAM, 1, 0).dwLastErr, static_cast<DWORD>(QDRE_WRONG_CODE));
  EXPECT_TRUE(NoTraffic());
}

TEST_F(ScanParam, GatedWriteSendsNothingAndStartsNothing) {
  sc.SetFlag_CmdForFenro(TRUE);
  // With the first flag set and this one cleared, a parameter write is held back.
  sc.SetFlag_CmdForFW(FALSE);
  BOOL r = FALSE;
  Send(Block(24, 300, 300, 2550, 4200), &r);
  // A held-back write counts as a success, so the caller cannot tell from the result that nothing
  // was sent.
  EXPECT_TRUE(r);
  EXPECT_TRUE(NoTraffic());
  EXPECT_EQ(sc.NeedSendStartScanCmd(), 0u);
  sc.SetFlag_CmdForFW(TRUE);
  EXPECT_EQ(Send(Block(24, 300, 300, 2550, 4200)).dwLastErr, 0u);
  // One write, not two: the held-back block was dropped and is not sent later, when the gate
  // opens.
  EXPECT_EQ(Writes(), 1u);
  EXPECT_EQ(sc.NeedSendStartScanCmd(), 1u);
}

TEST_F(ScanParam, FailedExchangesReportTheirCodeAndTheNextWriteWorks) {
  struct Case {
    const char* what;
    Fault fault;
    DWORD expected;
  };
  const Case cases[] = {
      {"device refuses", {FaultKind::kDeviceError, 0x101, 1, 0x2A, 0x09}, QDRE_HATCH_OPEN},
      {"no reply", {FaultKind::kNoReply, 0, 1, 0x2A, 0x09}, QDRE_TRANSPORT},
      {"write fails", {FaultKind::kWriteError, 0, 1, std::nullopt, std::nullopt}, QDRE_TRANSPORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t before = Writes();
    device().AddFault(c.fault);
    BOOL r = TRUE;
    // Declared outside the inner block because the status is checked after the shortened wait has
    // gone out of scope.
    QDR_ImgStatus s;
    {
      const dctest::ShortReplyWait wait;  // a silent device is given up on after 300 ms
      s = Send(Block(24, 300, 300, 2550, 4200), &r);
    }
    EXPECT_FALSE(r);
    EXPECT_EQ(s.dwLastErr, c.expected);
    EXPECT_EQ(Writes(), before);  // no block arrived
    device().ClearFaults();
    // Sent on the same controller without reconnecting: a failed exchange must not leave anything
    // behind that blocks the next one.
    EXPECT_EQ(Send(Block(8, 300, 300, 2550, 4200)).dwLastErr, 0u);
    EXPECT_EQ(Writes(), before + 1);
  }
}

TEST_F(ScanParam, FailedAllocationReportsNoMemoryAndSendsNothing) {
  CZEDScanCtrl::FailNextAllocations(1);
  const QDR_ImgStatus s = Send(Block(24, 300, 300, 2550, 4200));
  EXPECT_EQ(s.dwLastErr, static_cast<DWORD>(QDRE_NO_MEMORY));
  EXPECT_TRUE(NoTraffic());
  // One failure was requested and the first write used it up, so the same block now goes through.
  EXPECT_EQ(Send(Block(24, 300, 300, 2550, 4200)).dwLastErr, 0u);
}

TEST_F(ScanParam, FailedReadBackLeavesTheKeptCopies) {
  const QDR_ScParam_WIA p = Block(24, 300, 300, 2550, 4200);
  ASSERT_EQ(Send(p).dwLastErr, 0u);
  // Copied by value: the accessor returns a pointer to the controller's own block, and comparing
  // that block with itself would prove nothing.
  const QDR_ScParam_WIA kept = *sc.KeptScParam();
  const QDR_ScParam_WIA adjusted = *sc.AdjustedScParam();
  // 0x28 is the read operation for the same wire code 0x09 that a write sends with 0x2A, so the
  // write above is not affected.
  device().AddFault({FaultKind::kDeviceError, 0x109, 1, 0x28, 0x09});
  QDR_ScParam_WIA back;
  const QDR_ImgStatus s = sc.Run(ZOP_READ, QDRC_SCAN_PARAM, 1, sizeof(back), nullptr, &back);
  EXPECT_EQ(s.dwLastErr, static_cast<DWORD>(QDRE_STATUS_FAILED));
  EXPECT_EQ(std::memcmp(sc.KeptScParam(), &kept, sizeof(kept)), 0);
  EXPECT_EQ(std::memcmp(sc.AdjustedScParam(), &adjusted, sizeof(adjusted)), 0);
}

TEST_F(ScanParam, TerminateFreesTheKeptCopies) {
  ASSERT_EQ(Send(Block(24, 300, 300, 2550, 4200)).dwLastErr, 0u);
  // Makes sure there is a copy to free; otherwise the null checks below would pass without testing
  // anything.
  ASSERT_NE(sc.KeptScParam(), nullptr);
  ASSERT_EQ(sc.Run(ZOP_COMMAND, QDRC_TERMINATE_DRIVER).dwLastErr, 0u);
  EXPECT_EQ(sc.KeptScParam(), nullptr);
  EXPECT_EQ(sc.AdjustedScParam(), nullptr);
  // The geometry is cleared along with the copies; after the write above it held 7656 bytes a
  // line.
  EXPECT_EQ(sc.ReadGeometry().dwInLineBytes, 0u);
}

}  // namespace
