// Capabilities, buffer size, initialisation, scan parameters and gamma tables of the scanner
// object, against a recorder standing in for device control.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "scanner_interface/scan_geometry.h"
#include "scanner_interface/tests/scan_session_support.h"

namespace {

using scantest::Answer;
using scantest::Params;
using scantest::Sent;

// Checks what the scanner object works out on the host: sizes, the parameter block and the gamma
// table, before anything is scanned. The fixture's hook records device requests in sent_ and
// answers with success unless a test sets answer_, so a pure calculation (sent_ stays empty) can
// be told from a method that first asks for the status. ScParam shows the block and GammaTable the
// table the object holds; both carry over from one call to the next. The second suite does the
// same for feeder and compression choices.
class ScanParams : public scantest::ScanSession {};

TEST_F(ScanParams, CapabilitiesAreTheScannersConstants) {
  SCANNER_CAPABILITIES c;
  // Filled with 0xAB so that a field the method leaves alone shows up; the zero checks on reserved
  // and unused entries below depend on it.
  std::memset(&c, 0xAB, sizeof c);
  ASSERT_EQ(scanner_->GetScannerCapabilities(session_, &c, &error_), S_OK);
  EXPECT_EQ(error_, 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(c.byModelNumber), "Q520RX");
  EXPECT_EQ(c.wOpticalResolution, 600);
  EXPECT_EQ(c.wMaximumXResolution, 600);
  EXPECT_EQ(c.wMinimumResolution, 75);
  EXPECT_EQ(c.dwMaximumWidth, 2550u);
  EXPECT_EQ(c.dwMinimumHeight, 300u);
  EXPECT_EQ(c.dwScanModesSupported, 7u);
  EXPECT_EQ(c.dwScanOptionsSupported, 0x20Eu);
  EXPECT_EQ(c.wGreyChannelsSupported, 0x17);
  EXPECT_EQ(c.byColorBitsPerChannel[0], 8);
  EXPECT_EQ(c.byColorBitsPerChannel[1], 16);
  EXPECT_EQ(c.byColorBitsPerChannel[2], 0);
  EXPECT_EQ(c.byGreyBitsPerChannel[1], 16);
  EXPECT_EQ(c.dwGammaEntriesPerChannel, 65536u);
  EXPECT_EQ(c.dwGammaBytesPerEntry, 2);
  EXPECT_EQ(c.wMaxGreyCCDResolution, 600);
  EXPECT_EQ(c.byCanSharpen, 0);
  EXPECT_EQ(c.wReserved[11], 0);
  EXPECT_TRUE(sent_.empty());
}

// The record is cleared even when the session is refused, so a caller that ignores the error reads
// zeros and not its own old bytes.
TEST_F(ScanParams, CapabilitiesOfABadSessionComeBackCleared) {
  SCANNER_CAPABILITIES c;
  std::memset(&c, 0xAB, sizeof c);
  EXPECT_EQ(scanner_->GetScannerCapabilities(session_ + 1, &c, &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_INVALID_SESSION));
  const std::vector<BYTE> zero(sizeof c, 0);
  EXPECT_EQ(std::memcmp(&c, zero.data(), sizeof c), 0);
  EXPECT_EQ(scanner_->GetScannerCapabilities(session_, nullptr, &error_), E_POINTER);
  EXPECT_EQ(scanner_->GetScannerCapabilities(session_, &c, nullptr), E_POINTER);
}

TEST_F(ScanParams, BufferInfoFromTheParameters) {
  struct Case {
    const char* what;
    SCANNER_PARAMETERS p;
    HRESULT hr;
    DWORD error, width, height, bytes;
  };
  auto pixels = [](SCANNER_PARAMETERS p) {
    p.dwScanOptions |= K_SCANOPT_PIXEL_COORDINATES;
    return p;
  };
  // Sizes are in 1/300 inch unless pixel coordinates are set: 2550 * 200 / 300 = 1700 pixels,
  // times 3 bytes is 5100. Halves go up, so 2551 at 150 dpi is 1275.5 and becomes 1276. One-bit
  // lines fill whole bytes: 2550 / 8 gives 319. The unknown mode still reports width and height,
  // with 0 bytes, while the overflowing window leaves all three at 0. Line art at 250 dpi comes as
  // one byte per pixel, with the width raised to a multiple of 8, 2552.
  const Case cases[] = {
      {"colour 8 at 200 x 300", Params(1, 8, 200, 300), S_OK, 0, 1700, 3300, 5100},
      {"colour 16", Params(1, 16, 300, 300), S_OK, 0, 2550, 3300, 15300},
      {"grey 8", Params(2, 8, 150, 150), S_OK, 0, 1275, 1650, 1275},
      {"grey 16", Params(2, 16, 300, 300), S_OK, 0, 2550, 3300, 5100},
      {"line art", Params(4, 1, 300, 300), S_OK, 0, 2550, 3300, 319},
      {"scale(2551, 150)", Params(2, 8, 150, 150, 2551, 300), S_OK, 0, 1276, 150, 1276},
      {"pixel coordinates", pixels(Params(1, 8, 600, 600, 1000, 700)), S_OK, 0, 1000, 700, 3000},
      {"unknown mode", Params(3, 8, 300, 300), E_FAIL, SERR_INVALID_PARAMETER, 2550, 3300, 0},
      // 250 dpi is scanned at 300: the image comes at that resolution.
      {"adapted colour", Params(1, 8, 250, 250), S_OK, 0, 2550, 3300, 7650},
      {"adapted line art comes as grey", Params(4, 1, 250, 250), S_OK, 0, 2552, 3300, 2552},
      {"window past 32 bits", Params(1, 16, 60000, 300, 0xFFFFFFF0u), E_FAIL, SERR_INVALID_PARAMETER, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SCANNER_PARAMETERS p = c.p;
    BUFFER_INFO info;
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(scanner_->GetBufferInfo(session_, &p, &info, &error_), c.hr);
    EXPECT_EQ(error_, c.error);
    EXPECT_EQ(info.dwPixelWidth, c.width);
    EXPECT_EQ(info.dwPixelHeight, c.height);
    EXPECT_EQ(info.dwBytesPerLine, c.bytes);
    EXPECT_EQ(info.dwReserved[9], 0u);
  }
  SCANNER_PARAMETERS p = Params(1, 8, 300, 300);
  BUFFER_INFO info{};
  EXPECT_EQ(scanner_->GetBufferInfo(session_, nullptr, &info, &error_), E_POINTER);
  EXPECT_EQ(scanner_->GetBufferInfo(session_, &p, nullptr, &error_), E_POINTER);
  EXPECT_EQ(scanner_->GetBufferInfo(session_, &p, &info, nullptr), E_POINTER);
  EXPECT_TRUE(sent_.empty());
}

TEST_F(ScanParams, InitializeInstallsTheDefaultCurveAndBlock) {
  ASSERT_EQ(scanner_->InitializeScanner(session_, &error_), S_OK);
  ASSERT_EQ(scanner_->GammaSize(), 768u);
  const BYTE* g = scanner_->GammaTable();
  struct Entry {
    int i;
    BYTE v;
  };
  // The curve is 0 up to entry 10, jumps to 25 at 11 and reaches 255 at 170, and the entries
  // listed include those corners. The three channels hold the same values one after another, at
  // offsets 0, 256 and 512.
  const Entry telling[] = {{0, 0}, {10, 0}, {11, 25}, {12, 34}, {20, 72}, {64, 155}, {128, 222},
                           {160, 247}, {169, 254}, {170, 255}, {255, 255}};
  for (const Entry& e : telling) {
    SCOPED_TRACE(e.i);
    EXPECT_EQ(g[e.i], e.v);
    EXPECT_EQ(g[256 + e.i], e.v);
    EXPECT_EQ(g[512 + e.i], e.v);
  }
  for (int i = 1; i < 256; ++i) EXPECT_GE(g[i], g[i - 1]) << i;

  // The defaults describe a colour page at 300 dpi: 2550 pixels of 3 bytes make the 7650-byte
  // line, and MaxBufferSize is one such line.
  const QDR_ScParam_WIA& b = scanner_->ScParam();
  EXPECT_EQ(b.ADF, 7);
  EXPECT_EQ(b.OpticalXResolution, 600);
  EXPECT_EQ(b.BedWidth, 8000);
  EXPECT_EQ(b.BedHeight, 14000);
  EXPECT_EQ(b.IntensityRange.lMax, 6);
  EXPECT_EQ(b.ContrastRange.lStep, 1);
  EXPECT_EQ(b.SupportedDataTypes, 7);
  EXPECT_EQ(b.WidthPixels, 2550);
  EXPECT_EQ(b.WidthBytes, 7650);
  EXPECT_EQ(b.Lines, 4200);
  EXPECT_EQ(b.DataType, 3);
  EXPECT_EQ(b.PixelBits, 24);
  EXPECT_EQ(b.Xresolution, 300);
  EXPECT_EQ(b.Window.xExtent, 2550);
  EXPECT_EQ(b.Window.yExtent, 4200);
  EXPECT_EQ(b.MaxBufferSize, 7650);
  EXPECT_EQ(b.Compression, 0);
  EXPECT_EQ(b.dwDitherParam2, 0u);
  // No device request: only device control's flags change.
  EXPECT_TRUE(sent_.empty());
}

TEST_F(ScanParams, AHeldTableSurvivesInitialize) {
  ASSERT_EQ(scanner_->InitializeScanner(session_, &error_), S_OK);
  const BYTE* first = scanner_->GammaTable();
  ASSERT_EQ(scanner_->InitializeScanner(session_, &error_), S_OK);
  // The same pointer, not just equal content: a second call leaves a held table in place.
  EXPECT_EQ(scanner_->GammaTable(), first);

  std::vector<BYTE> r(131072, 1), g(131072, 2), b(131072, 3);
  ASSERT_EQ(scanner_->SetGammaTable(session_, 131072, r.data(), g.data(), b.data(), &error_), S_OK);
  ASSERT_EQ(scanner_->InitializeScanner(session_, &error_), S_OK);
  // GammaSize is bytes per channel for an application's table, but the total of 768 for the
  // default one. The channels lie one after another, so this table takes 3 * 131072 bytes and the
  // last check reads its final byte.
  ASSERT_EQ(scanner_->GammaSize(), 131072u);
  const BYTE* t = scanner_->GammaTable();
  EXPECT_EQ(t[0], 1);
  EXPECT_EQ(t[131072], 2);
  EXPECT_EQ(t[2 * 131072 + 131071], 3);
}

TEST_F(ScanParams, GammaTableOfAnotherSizeIsRefusedAndTheHeldOneKept) {
  ASSERT_EQ(scanner_->InitializeScanner(session_, &error_), S_OK);
  std::vector<BYTE> c(131072, 9);
  // The refused sizes include one byte to either side of 131072, the default table's own 768, and
  // 196608, which is three channels of 65536 single bytes.
  for (DWORD size : {0u, 768u, 131071u, 131073u, 196608u}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(scanner_->SetGammaTable(session_, size, c.data(), c.data(), c.data(), &error_), E_FAIL);
    EXPECT_EQ(error_, static_cast<DWORD>(SERR_INVALID_PARAMETER));
    EXPECT_EQ(scanner_->GammaSize(), 768u);
  }
  EXPECT_EQ(scanner_->SetGammaTable(session_, 131072, nullptr, c.data(), c.data(), &error_), E_POINTER);
  EXPECT_EQ(scanner_->SetGammaTable(session_, 131072, c.data(), c.data(), nullptr, &error_), E_POINTER);
  EXPECT_EQ(scanner_->SetGammaTable(session_, 131072, c.data(), c.data(), c.data(), nullptr), E_POINTER);
  EXPECT_EQ(scanner_->GammaSize(), 768u);
}

TEST_F(ScanParams, ParametersBecomeTheBlock) {
  // Colour leaves the grey channel code as an earlier grey scan set it.
  constexpr DWORD kKept = 0xFFFFFFFF;
  struct Case {
    const char* what;
    SCANNER_PARAMETERS p;
    LONG widthPixels, widthBytes, lines, dataType, pixelBits, xPos, yPos;
    DWORD grey, threshold;
  };
  auto with = [](SCANNER_PARAMETERS p, DWORD options, DWORD left, DWORD top, DWORD threshold = 0,
                 WORD grey = K_GREY_GREEN) {
    p.dwScanOptions = options;
    p.dwLeft = left;
    p.dwTop = top;
    p.dwBWThreshold = threshold;
    p.wGreyChannel = grey;
    return p;
  };
  // Grey codes are red 0, green 1, blue 2 and NTSC 3. Without K_BW_THRESHOLD the threshold is 128;
  // with it, the high byte of the value given, so 0x8000 becomes 0x80. The scaled window puts left
  // 301 at 150.5, hence 151, and top 299 at 149.5, hence 150. At 250 dpi the block holds 2550 *
  // 250 / 300 = 2125 pixels, though GetBufferInfo announces the 2550 of a 300 dpi scan.
  const Case cases[] = {
      {"colour 8 at 200 x 300", Params(1, 8, 200, 300), 1700, 5100, 3300, 3, 24, 0, 0, kKept, 128},
      {"colour 16", Params(1, 16, 600, 600), 5100, 30600, 6600, 3, 48, 0, 0, kKept, 128},
      {"grey 16 over 2550/300 inch", Params(2, 16, 300, 300), 2550, 5100, 3300, 2, 16, 0, 0, 1, 128},
      {"grey red", with(Params(2, 8, 300, 300), 0, 0, 0, 0, K_GREY_RED), 2550, 2550, 3300, 2, 8, 0, 0, 0, 128},
      {"grey NTSC", with(Params(2, 8, 300, 300), 0, 0, 0, 0, K_GREY_NTSC), 2550, 2550, 3300, 2, 8, 0, 0, 3, 128},
      {"line art with threshold", with(Params(4, 1, 300, 300), K_BW_THRESHOLD, 30, 60, 0x8000, K_GREY_BLUE),
       2550, 319, 3300, 1, 1, 30, 60, 2, 0x80},
      {"scaled window", with(Params(2, 8, 150, 150, 2551, 300), 0, 301, 299), 1276, 1276, 150, 2, 8, 151, 150, 1,
       128},
      {"pixel coordinates", with(Params(1, 8, 600, 600, 1000, 700), K_SCANOPT_PIXEL_COORDINATES, 5, 7), 1000, 3000,
       700, 3, 24, 5, 7, kKept, 128},
      // An unsupported resolution is kept: device control scans it at the next one above.
      {"resolution kept as given", Params(1, 8, 250, 250), 2125, 6375, 2750, 3, 24, 0, 0, kKept, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SCANNER_PARAMETERS p = c.p;
    sent_.clear();
    ASSERT_EQ(scanner_->SetScannerParameters(session_, &p, &error_), S_OK);
    EXPECT_EQ(error_, 0u);
    const QDR_ScParam_WIA& b = scanner_->ScParam();
    EXPECT_EQ(b.WidthPixels, c.widthPixels);
    EXPECT_EQ(b.WidthBytes, c.widthBytes);
    EXPECT_EQ(b.MaxBufferSize, c.widthBytes);
    EXPECT_EQ(b.Lines, c.lines);
    EXPECT_EQ(b.DataType, c.dataType);
    EXPECT_EQ(b.PixelBits, c.pixelBits);
    EXPECT_EQ(b.Xresolution, p.wXResolution);
    EXPECT_EQ(b.Yresolution, p.wYResolution);
    EXPECT_EQ(b.Window.xPos, c.xPos);
    EXPECT_EQ(b.Window.yPos, c.yPos);
    EXPECT_EQ(b.Window.xExtent, c.widthPixels);
    EXPECT_EQ(b.Window.yExtent, c.lines);
    EXPECT_EQ(b.Intensity, 3);
    if (c.grey != kKept) {
      EXPECT_EQ(b.dwGrayChannel, c.grey);
    }
    EXPECT_EQ(b.dwBWThreshold, c.threshold);
    // The feeder word, bed and ranges are the defaults'.
    EXPECT_EQ(b.ADF, 7);
    EXPECT_EQ(b.BedHeight, 14000);
    // Busy poll and status inquiry; the 1/300-inch line-art path asks once more.
    const size_t inquiries = (p.dwScanMode == 4 && (p.dwScanOptions & K_SCANOPT_PIXEL_COORDINATES) == 0) ? 3 : 2;
    EXPECT_EQ(sent_.size(), inquiries);
    // Status inquiries are the sole traffic here: the method fills the host's block, and the
    // device gets it at StartScan.
    for (const Sent& s : sent_) EXPECT_EQ(s.dtc, QDRC_DEVICE_STATUS);
  }
}

TEST_F(ScanParams, ValuesDeviceControlCannotScanAreRefusedBeforeAnythingChanges) {
  SCANNER_PARAMETERS good = Params(1, 8, 300, 300);
  ASSERT_EQ(scanner_->SetScannerParameters(session_, &good, &error_), S_OK);
  // A copy, not a reference, so it keeps the good block to compare with after each refusal.
  const QDR_ScParam_WIA before = scanner_->ScParam();
  auto pixels = [](SCANNER_PARAMETERS p) {
    p.dwScanOptions |= K_SCANOPT_PIXEL_COORDINATES;
    return p;
  };
  struct Case {
    const char* what;
    SCANNER_PARAMETERS p;
  };
  // The large cases aim at different limits. 8000000 * 600 is 4.8 billion and does not fit in 32
  // bits, while 7000000 * 600 is 4.2 billion and does, so the last case is about the page size:
  // 7000000 pixels of 6 bytes over 7000000 lines.
  const Case cases[] = {
      {"x resolution 0", Params(1, 8, 0, 300)},
      {"y resolution 0", Params(2, 8, 300, 0)},
      {"colour with 1 bit", Params(1, 1, 300, 300)},
      {"colour with 12 bits", Params(1, 12, 300, 300)},
      {"grey with 4 bits", Params(2, 4, 300, 300)},
      {"grey with 32 bits", Params(2, 32, 300, 300)},
      {"line art with 8 bits", Params(4, 8, 300, 300)},
      {"scan mode 3", Params(3, 8, 300, 300)},
      {"scan mode 8", Params(8, 8, 300, 300)},
      {"width 0", Params(1, 8, 300, 300, 0, 3300)},
      {"length 0", Params(1, 8, 300, 300, 2550, 0)},
      {"width past 32-bit scaling", pixels(Params(1, 8, 600, 600, 8000000, 10))},
      {"left edge past 32-bit scaling", [&] {
         SCANNER_PARAMETERS p = pixels(Params(1, 8, 600, 600, 100, 100));
         p.dwLeft = 0xFFFFFFFFu;
         return p;
       }()},
      {"scaled length past 32 bits", Params(2, 8, 65535, 65535, 2550, 0xFFFFFFFFu)},
      {"a page over 4 GiB", pixels(Params(1, 16, 600, 600, 7000000, 7000000))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SCANNER_PARAMETERS p = c.p;
    sent_.clear();
    EXPECT_EQ(scanner_->SetScannerParameters(session_, &p, &error_), E_FAIL);
    EXPECT_EQ(error_, static_cast<DWORD>(SERR_INVALID_PARAMETER));
    EXPECT_EQ(std::memcmp(&scanner_->ScParam(), &before, sizeof before), 0);
    // The values are checked before the busy poll, so a refused record causes no device traffic.
    EXPECT_TRUE(sent_.empty());
  }
  EXPECT_EQ(scanner_->SetScannerParameters(session_, nullptr, &error_), E_POINTER);
  EXPECT_EQ(scanner_->SetScannerParameters(session_, &good, nullptr), E_POINTER);
}

TEST_F(ScanParams, DitherSetsPatternAndParametersThatOutliveIt) {
  SCANNER_PARAMETERS p = Params(4, 1, 300, 300);
  p.dwScanOptions = K_SCANOPT_BW_DITHER;
  ASSERT_EQ(scanner_->SetScannerParameters(session_, &p, &error_), S_OK);
  EXPECT_EQ(scanner_->ScParam().DitherPattern, 1);
  EXPECT_EQ(scanner_->ScParam().dwDitherParam1, 140u);
  EXPECT_EQ(scanner_->ScParam().dwDitherParam2, 30u);
  // Turning dither off resets the pattern alone; the two parameters stay at 140 and 30, so they
  // are no sign that dither is on.
  p.dwScanOptions = 0;
  ASSERT_EQ(scanner_->SetScannerParameters(session_, &p, &error_), S_OK);
  EXPECT_EQ(scanner_->ScParam().DitherPattern, 0);
  EXPECT_EQ(scanner_->ScParam().dwDitherParam1, 140u);
  EXPECT_EQ(scanner_->ScParam().dwDitherParam2, 30u);
}

TEST_F(ScanParams, ColourDropoutFlagSetsItsFeederBit) {
  SCANNER_PARAMETERS p = Params(1, 8, 300, 300);
  scanner_->SetColorDropout(1);
  ASSERT_EQ(scanner_->SetScannerParameters(session_, &p, &error_), S_OK);
  EXPECT_EQ(scanner_->ScParam().ADF, 0x47);
  scanner_->SetColorDropout(0);
  // Set by hand to carry two extra bits: with the flag off, the call clears 0x40 and 0x100 and
  // keeps 0x1F.
  scanner_->Block().ADF = 0x1F | 0x40 | 0x100;
  ASSERT_EQ(scanner_->SetScannerParameters(session_, &p, &error_), S_OK);
  EXPECT_EQ(scanner_->ScParam().ADF, 0x1F);
}

TEST_F(ScanParams, AFailedStatusInquiryLeavesTheBlock) {
  SCANNER_PARAMETERS p = Params(2, 8, 150, 150);
  // The busy poll's inquiry passes, the method's own fails.
  answer_ = [](const Sent&, size_t index) {
    Answer a;
    // index is the request's place in sent_, which starts empty: 0 is the busy poll and 1 the
    // inquiry whose failure stops the method before it writes the block.
    if (index == 1) a.dwLastErr = 0x1010;
    return a;
  };
  EXPECT_EQ(scanner_->SetScannerParameters(session_, &p, &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_SCANNER_COMMUNICATION_FAILED));
  EXPECT_EQ(scanner_->ScParam().PixelBits, 24);  // the defaults of a new object
  EXPECT_EQ(scanner_->ScParam().Xresolution, 300);

  // A device error in the busy poll: E_FAIL with no code, and the block is still written.
  answer_ = [](const Sent&, size_t index) {
    Answer a;
    // sent_ was not emptied in between: the first call took 0 and 1, so the second call's busy
    // poll is index 2.
    if (index == 2) a.dwLastErr = 0x1010;
    return a;
  };
  EXPECT_EQ(scanner_->SetScannerParameters(session_, &p, &error_), E_FAIL);
  EXPECT_EQ(error_, 0u);
  // E_FAIL with error 0 thus does not mean that nothing changed: the new depth and resolution are
  // in the block.
  EXPECT_EQ(scanner_->ScParam().PixelBits, 8);
  EXPECT_EQ(scanner_->ScParam().Xresolution, 150);
}

TEST_F(ScanParams, MethodsNeedTheLock) {
  // The fixture hands over a locked session, so the lock is given up first and taken back at the
  // end, for TearDown to release.
  ASSERT_EQ(scanner_->UnlockScanner(session_, &error_), S_OK);
  SCANNER_PARAMETERS p = Params(1, 8, 300, 300);
  BUFFER_INFO info{};
  std::vector<BYTE> c(131072);
  EXPECT_EQ(scanner_->InitializeScanner(session_, &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_SCANNER_NOT_LOCKED));
  EXPECT_EQ(scanner_->SetScannerParameters(session_, &p, &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_SCANNER_NOT_LOCKED));
  EXPECT_EQ(scanner_->GetBufferInfo(session_, &p, &info, &error_), E_FAIL);
  EXPECT_EQ(scanner_->SetGammaTable(session_, 131072, c.data(), c.data(), c.data(), &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_SCANNER_NOT_LOCKED));
  EXPECT_TRUE(sent_.empty());
  // Neither InitializeScanner nor SetGammaTable got as far as installing a table.
  EXPECT_EQ(scanner_->GammaTable(), nullptr);
  ASSERT_EQ(scanner_->LockScanner(session_, 1, 5000, &error_), S_OK);
}

}  // namespace

namespace {

class ScanOptions : public scantest::ScanSession {};

TEST_F(ScanOptions, FeederOptionsBecomeTheFeederWord) {
  struct Case {
    DWORD options;
    LONG word;
    LONG bedHeight;
  };
  // On top of 0x07, option bit 0x01 adds 0x08, 0x04 adds 0x10 and 0x80 adds 0x20; 0x02 and the
  // bits from 0x1000 up add nothing. So 0x81 gives 0x07 | 0x08 | 0x20 = 0x2F. Bit 0x100 leaves the
  // word alone and raises the bed height to 34000.
  const Case cases[] = {{0, 0x07, 14000},     {K_ADF_DUPLEX, 0x0F, 14000},   {0x05, 0x1F, 14000},
                        {0x06, 0x17, 14000},  {0x02, 0x07, 14000},          {0x81, 0x2F, 14000},
                        {0x107, 0x1F, 34000}, {0xFFFFF000u, 0x07, 14000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // Put back for each case, so that the 34000 of one cannot pass into the next.
    scanner_->Block().BedHeight = 14000;
    ASSERT_EQ(scanner_->SetADFOptions(session_, c.options, &error_), S_OK);
    EXPECT_EQ(scanner_->ScParam().ADF, c.word);
    EXPECT_EQ(scanner_->ScParam().BedHeight, c.bedHeight);
  }
  scanner_->SetColorDropout(1);
  ASSERT_EQ(scanner_->SetADFOptions(session_, K_ADF_DUPLEX | K_ADF_MULTIPAGE_FLOW, &error_), S_OK);
  EXPECT_EQ(scanner_->ScParam().ADF, 0x5F);
  // A failed inquiry keeps the word as set, without the dropout step.
  answer_ = [](const scantest::Sent&, size_t index) {
    Answer a;
    if (index > 0) a.dwLastErr = 0x1010;
    return a;
  };
  // Restarts the index at 0, so the busy poll passes and the inquiry after it fails; otherwise the
  // first request would fail already.
  sent_.clear();
  EXPECT_EQ(scanner_->SetADFOptions(session_, K_ADF_DUPLEX, &error_), E_FAIL);
  EXPECT_EQ(error_, 0u);
  EXPECT_EQ(scanner_->ScParam().ADF, 0x0F);
}

TEST_F(ScanOptions, CompressionChoiceOutlivesTheParameters) {
  EXPECT_EQ(scanner_->SetCompressionType(session_, 4, &error_), S_OK);
  struct Case {
    DWORD value;
    LONG level;
  };
  // Levels run from 1 to 12. 0, 13 and 0xFFFFFFFF also return S_OK but leave the level at 1, so
  // success does not prove that a value was taken. The order counts: 7 comes last and is the level
  // checked further down.
  for (const Case& c : {Case{12, 12}, Case{1, 1}, Case{0, 1}, Case{13, 1}, Case{0xFFFFFFFFu, 1}, Case{7, 7}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(scanner_->SetCompressionOption(session_, 1, c.value, &error_), S_OK);
    EXPECT_EQ(scanner_->ScParam().SupportedCompressionType, c.level);
  }
  SCANNER_PARAMETERS p = Params(1, 8, 300, 300);
  ASSERT_EQ(scanner_->SetScannerParameters(session_, &p, &error_), S_OK);
  // Type 4 is stored as Compression 3 and type 1 as 0; SetScannerParameters rewrites the block but
  // keeps both type and level.
  EXPECT_EQ(scanner_->ScParam().Compression, 3);
  EXPECT_EQ(scanner_->ScParam().SupportedCompressionType, 7);

  EXPECT_EQ(scanner_->SetCompressionOption(session_, 2, 5, &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_INVALID_PARAMETER));
  for (DWORD type : {0u, 2u, 3u, 5u}) {
    EXPECT_EQ(scanner_->SetCompressionType(session_, type, &error_), E_FAIL);
    EXPECT_EQ(scanner_->ScParam().Compression, 3);
  }
  EXPECT_EQ(scanner_->SetCompressionLongevity(session_, 2, &error_), S_OK);
  EXPECT_EQ(scanner_->SetCompressionLongevity(session_, 1, &error_), E_FAIL);
  EXPECT_EQ(scanner_->SetCompressionType(session_, 1, &error_), S_OK);
  EXPECT_EQ(scanner_->ScParam().Compression, 0);
}

}  // namespace
