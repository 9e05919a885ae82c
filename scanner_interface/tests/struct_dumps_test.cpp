// The record dumps: whole texts of typical records, the value texts of every bit and code,
// the conditional lines, and the dump category's filter on the scanner object's own log.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "logging/chresult.h"
#include "logging/log_attr.h"
#include "scanner_interface/struct_dumps.h"
#include "scanner_interface/tests/scanif_fixture.h"

namespace {

// A log that hands out plain streams and keeps what is committed, one string per message.
class CapturingLog : public CLog {
 public:
  // The attribute is recorded before enabled is looked at, so a test can count the calls that
  // asked for a stream even when none is handed out. The stream returned is owned by the log again
  // once it reaches Commit, which deletes it.
  std::stringstream* CreateStream(DWORD dwAttr) override {
    attrs.push_back(dwAttr);
    return enabled ? new std::stringstream : nullptr;
  }
  // The text is copied out before the stream is deleted. A null stream adds no message, so a dump
  // that passes on the null it got from CreateStream leaves messages unchanged.
  void Commit(std::stringstream* s, BOOL) override {
    if (s == nullptr) return;
    messages.push_back(s->str());
    delete s;
  }
  bool enabled = true;
  // One entry for each CreateStream call. Text clears messages but not this list, so back()
  // belongs to the latest dump and size() counts all calls since the log was made.
  std::vector<DWORD> attrs;
  std::vector<std::string> messages;
};

// Gives each test a fresh capturing log and the helper that turns one record into its dumped text.
class StructDumps : public ::testing::Test {
 protected:
  // A template because each dump function takes its own record type. The messages are cleared
  // first, so the check for exactly one message speaks of this call alone. The check is an EXPECT
  // because gtest's ASSERT macros return without a value and cannot be used in a function that
  // returns a string; the empty-string fallback then avoids calling back() on an empty vector.
  template <class Dump, class Record>
  std::string Text(Dump dump, const Record& r) {
    log_->messages.clear();
    dump(*log_, r, 0);
    EXPECT_EQ(log_->messages.size(), 1u);
    return log_->messages.empty() ? "" : log_->messages.back();
  }
  scaniftest::Env env_;
  std::unique_ptr<CapturingLog> log_ = std::make_unique<CapturingLog>();
};

// The capability record the scanner object hands out.
SCANNER_CAPABILITIES ScannerCaps() {
  // The braces zero the whole record, and the tests rely on that: fields not set below, such as
  // the lamp warmup time and the gamma table size, are expected to read 0.
  SCANNER_CAPABILITIES c{};
  // Six letters are copied without a terminator. The text still ends after them because the rest
  // of the array is zero.
  std::memcpy(c.byModelNumber, "Q520RX", 6);
  c.wOpticalResolution = 600;
  c.wMaximumXResolution = 600;
  c.wMaximumYResolution = 600;
  c.wMinimumResolution = 75;
  c.dwMaximumWidth = 2550;
  c.dwMinimumWidth = 300;
  c.dwMaximumHeight = 4200;
  c.dwMinimumHeight = 300;
  c.wRawPixelOrder = 1;
  c.wPixelPacking = 1;
  // 7 is 1 + 2 + 4, which the dump names COLOR, GREYSCALE and BW.
  c.dwScanModesSupported = 7;
  // Four bits are set (0x200 + 8 + 4 + 2), and four options are named. PREVIEW, the first name in
  // the dump's list, is not among them, so the expected text begins with the separator of the
  // second.
  c.dwScanOptionsSupported = 0x20E;
  // 0x17 is 0x10 + 4 + 2 + 1: Grey CCD, blue, green and red. The 0x10 bit also brings the closing
  // line with the maximum grey CCD resolution; clearing it removes that line.
  c.wGreyChannelsSupported = 0x17;
  c.wPaperPath = 1;
  // The lists of bit depths end at the first zero element. Elements 0 and 1 hold 8 and 16 and
  // element 2 stays zero, which gives "8, 16, " with a separator after the last value too.
  c.byColorBitsPerChannel[0] = c.byGreyBitsPerChannel[0] = 8;
  c.byColorBitsPerChannel[1] = c.byGreyBitsPerChannel[1] = 16;
  c.dwGammaEntriesPerChannel = 65536;
  c.dwGammaMaxEntryValue = 65535;
  c.dwGammaBytesPerEntry = 2;
  c.wMaxGreyCCDResolution = 600;
  return c;
}

// Compares the whole text, so line order, spacing and the lines that must be absent are all
// checked. The rotation, sharpen, smooth and noise lines do not appear, as this record names none
// of those options.
TEST_F(StructDumps, ScannerCapabilitiesAsTheObjectHandsThemOut) {
  EXPECT_EQ(Text(DumpScannerCapabilities, ScannerCaps()),
            " <<< SCANNER CAPABILITIES >>> \n"
            "ModelNumber = Q520RX\n"
            "Lamp Warmup Time = 0\n"
            "OpticalResolution = 600\n"
            "Maximum X Resolution = 600\n"
            "Maximum Y Resolution = 600\n"
            "Minimum Resolution = 75\n"
            "Maximum Width = 2550\n"
            "Minimum Width = 300\n"
            "Maximum Height = 4200\n"
            "Minimum Height = 300\n"
            "Pixel Order = RGB\n"
            "Pixel Packing = PACKED\n"
            "Scan Modes Supported = COLOR | GREYSCALE | BW\n"
            "Scan Options Supported = | QUALITY | PIXEL COORDINATES| BW_DITHER| K_BW_THRESHOLD\n"
            "Grey Channels Supported = GREEN | RED | BLUE | Grey CCD \n"
            "Scanner Paper Path = Scroll\n"
            "Gamma Table Size (obsolete)= 0\n"
            "Supported Color Bits per pixel = 8, 16, \n"
            "Supported Grey Bits per pixel = 8, 16, \n"
            "Gamma Entries Per Channel = 65536\n"
            "Gamma Maximum Entry Value = 65535\n"
            "Gamma Bytes Per Entry = 2\n"
            "Maximum optical Grey CCD resolution = 600\n");
  // Every caller passes 0: the dump carries the dump category only.
  ASSERT_FALSE(log_->attrs.empty());
  EXPECT_EQ(log_->attrs.back(), LOGATTR_DUMP);
}

TEST_F(StructDumps, ScannerCapabilitiesWithEveryBitAndClosingLine) {
  SCANNER_CAPABILITIES c = ScannerCaps();
  // Sixteen letters are copied and the literal's own terminator is left out, so the dump has to
  // stop at the field's length instead of at a NUL.
  std::memcpy(c.byModelNumber, "ABCDEFGHIJKLMNOP", 16);  // no NUL
  c.wLampWarmupTime = 45;
  // 9 has no name in the dump, which then shows the number itself in decimal.
  c.wRawPixelOrder = 9;
  c.wPixelPacking = 2;
  // With all 32 bits set only the five known modes are named; bits without a name add nothing, not
  // even a separator. The two fields below behave the same way for options and grey channels.
  c.dwScanModesSupported = 0xFFFFFFFF;
  c.dwScanOptionsSupported = 0xFFFFFFFF;
  c.wGreyChannelsSupported = 0xFFFF;
  c.wPaperPath = 0;
  c.wGammaTableSize = 4096;
  std::memset(c.byColorBitsPerChannel, 1, 8);  // no 0: all eight
  // Element 1 still holds 16 from ScannerCaps, yet the list must come out empty, because a zero in
  // element 0 ends it at once.
  c.byGreyBitsPerChannel[0] = 0;               // empty list
  c.dwMaxRotationBytes = 123456;
  // A flag counts as TRUE for a non-zero value, not just for 1.
  c.byCanSharpen = 7;
  c.byCanSmooth = 0;
  // Byte-sized fields put into a stream as they are would come out as characters. The values -3
  // and 200 check that they are written as numbers, the first one signed and the second one
  // unsigned, since 200 does not fit a signed byte.
  c.cSharpSmoothDefault = -3;
  c.byNoiseRemovalDefault = 200;
  EXPECT_EQ(Text(DumpScannerCapabilities, c),
            " <<< SCANNER CAPABILITIES >>> \n"
            "ModelNumber = ABCDEFGHIJKLMNOP\n"
            "Lamp Warmup Time = 45\n"
            "OpticalResolution = 600\n"
            "Maximum X Resolution = 600\n"
            "Maximum Y Resolution = 600\n"
            "Minimum Resolution = 75\n"
            "Maximum Width = 2550\n"
            "Minimum Width = 300\n"
            "Maximum Height = 4200\n"
            "Minimum Height = 300\n"
            "Pixel Order = Unknown Type: 9\n"
            "Pixel Packing = PLANAR\n"
            "Scan Modes Supported = COLOR | GREYSCALE | BW| COLOR_S3L| COLOR_S3L_RAW\n"
            "Scan Options Supported = PREVIEW | QUALITY | PIXEL COORDINATES| BW_DITHER| IR| DEWARP"
            "| K_HW_ROTATE_90 (HW does rotation 90 degrees CW)| K_HW_ROTATE_270 (HW does rotation 270 degrees CW)"
            "| K_HW_ROTATE_AUTO (HW does upright rotation automatically)| K_BW_THRESHOLD| K_TONEMAP_PARAMETERS"
            "| K_NOISE_REMOVAL| K_SHARPSMOOTH| K_CONTENT_TYPE\n"
            "Grey Channels Supported = GREEN | RED | BLUE | NTSC Grey | Grey CCD | Grey CCD Emulation\n"
            "Scanner Paper Path = Flatbed\n"
            "Gamma Table Size (obsolete)= 4096\n"
            "Supported Color Bits per pixel = 1, 1, 1, 1, 1, 1, 1, 1, \n"
            "Supported Grey Bits per pixel = \n"
            "Gamma Entries Per Channel = 65536\n"
            "Gamma Maximum Entry Value = 65535\n"
            "Gamma Bytes Per Entry = 2\n"
            "Maximum optical Grey CCD resolution = 600\n"
            "Max flatbed HW rotation bytes = 123456\n"
            "Can Sharpen = TRUE\n"
            "Can Smooth = FALSE\n"
            "Sharp/Smooth default = -3\n"
            "Noise Removal default = 200\n");
}

TEST_F(StructDumps, SingleValueTextsOfTheCapabilities) {
  // Each case changes one thing in a fresh ScannerCaps record and names the line expected from it.
  // The edits are lambdas without captures, so they convert to plain function pointers.
  struct Case {
    const char* what;
    void (*edit)(SCANNER_CAPABILITIES&);
    const char* line;
  };
  // In the mode list the separator belongs to the name that follows, so a set without COLOR begins
  // with "| ". The bit 0x40 has no name and leaves the list empty.
  const Case cases[] = {
      {"grey only", [](SCANNER_CAPABILITIES& c) { c.dwScanModesSupported = 2; }, "Scan Modes Supported = | GREYSCALE \n"},
      {"no modes", [](SCANNER_CAPABILITIES& c) { c.dwScanModesSupported = 0x40; }, "Scan Modes Supported = \n"},
      {"order BGR", [](SCANNER_CAPABILITIES& c) { c.wRawPixelOrder = 2; }, "Pixel Order = BGR\n"},
      {"order RGBABC", [](SCANNER_CAPABILITIES& c) { c.wRawPixelOrder = 3; }, "Pixel Order = RGBABC\n"},
      {"order BGRABC", [](SCANNER_CAPABILITIES& c) { c.wRawPixelOrder = 4; }, "Pixel Order = BGRABC\n"},
      {"order RGB_OSLIN", [](SCANNER_CAPABILITIES& c) { c.wRawPixelOrder = 5; }, "Pixel Order = RGB_OSLIN\n"},
      {"order BGR_OSLIN", [](SCANNER_CAPABILITIES& c) { c.wRawPixelOrder = 6; }, "Pixel Order = BGR_OSLIN\n"},
      {"order 0", [](SCANNER_CAPABILITIES& c) { c.wRawPixelOrder = 0; }, "Pixel Order = Unknown Type: 0\n"},
      {"bits end at the first 0",
       [](SCANNER_CAPABILITIES& c) {
         // The array now reads 8, 16, 0, 24. The 24 lies behind the zero and must not be shown.
         c.byColorBitsPerChannel[2] = 0;
         c.byColorBitsPerChannel[3] = 24;
       },
       "Supported Color Bits per pixel = 8, 16, \n"},
      {"model stops at its NUL",
       [](SCANNER_CAPABILITIES& c) { std::memcpy(c.byModelNumber, "AB\0CD", 5); }, "ModelNumber = AB\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SCANNER_CAPABILITIES caps = ScannerCaps();
    c.edit(caps);
    // The newline put before the expected line ties the match to the start of a line, and the one
    // at its end ties it to the whole line. "8, 16, 24, " would therefore not pass for "8, 16, ".
    EXPECT_NE(Text(DumpScannerCapabilities, caps).find(std::string("\n") + c.line), std::string::npos);
  }
  // Without the grey CCD channel there is no CCD line, whatever its resolution.
  SCANNER_CAPABILITIES caps = ScannerCaps();
  // 0x07 keeps red, green and blue and drops the 0x10 bit, while the CCD resolution in the record
  // is still 600. The line's absence is thus due to the channel bit and not to a zero value.
  caps.wGreyChannelsSupported = 0x07;
  const std::string text = Text(DumpScannerCapabilities, caps);
  EXPECT_EQ(text.find("Grey CCD resolution"), std::string::npos);
  // The expected line is 26 characters long with its newline, so this checks that nothing follows
  // it in the dump.
  EXPECT_EQ(text.substr(text.size() - 26), "Gamma Bytes Per Entry = 2\n");
}

TEST_F(StructDumps, BufferInfo) {
  // The three values differ, so a dump that mixed up two fields would fail. The bytes per line
  // come first in the text although they are set last here.
  BUFFER_INFO b{};
  b.dwPixelWidth = 1700;
  b.dwPixelHeight = 3300;
  b.dwBytesPerLine = 5100;
  EXPECT_EQ(Text(DumpBufferInfo, b),
            " << BUFFER_INFO >>> \n"
            "Bytes Per Line = 5100\n"
            "Pixel Width = 1700\n"
            "Pixel Height = 3300\n");
}

// A plain request with no options. The feed edge stays 0, which the dump calls the default top
// edge, and the two resolutions differ so that swapping them would show.
SCANNER_PARAMETERS Parameters() {
  SCANNER_PARAMETERS p{};
  p.dwLeft = 10;
  p.dwTop = 20;
  p.dwWidth = 2550;
  p.dwLength = 3300;
  p.dwScanMode = 1;
  p.byBitsPerChannel = 8;
  p.wXResolution = 300;
  p.wYResolution = 200;
  p.wGreyChannel = 2;
  p.wScanMethod = 1;
  return p;
}

TEST_F(StructDumps, ScannerParametersWithoutOptions) {
  EXPECT_EQ(Text(DumpScannerParameters, Parameters()),
            " << SCANNER PARAMETERS >>> \n"
            "PixelLeft = 10\n"
            "PixelTop = 20\n"
            "PixelWidth = 2550\n"
            "PixelLength = 3300\n"
            "Scan Mode = COLOR\n"
            "Scan Options = \n"
            "Bits Per Channel = 8\n"
            "X Resolution = 300\n"
            "Y Resolution = 200\n"
            "Grey Channel = GREEN\n"
            "Scan Method = ADF\n"
            "Top Edge Feed (default)\n");
}

TEST_F(StructDumps, ScannerParametersWithEveryOption) {
  SCANNER_PARAMETERS p = Parameters();
  // Here the options are written one to a line, indented by three spaces, unlike the single joined
  // line of the capability dumps. Options that have a value of their own show it beside the name.
  p.dwScanOptions = 0xFFFFFFFF;
  p.dwBWThreshold = 32768;
  // The values go in the order gamma, brightness, contrast, highlight, shadow. Gamma is kept in
  // thousandths: 2200 is dumped as 2.2. Brightness and contrast must appear as the numbers 130 and
  // 255, not as characters.
  p.tonemap = {2200, 130, 255, 60000, 12};
  p.byNoiseRemovalLevel = 3;
  p.cSharpSmoothLevel = -2;
  p.byContentType = 2;
  p.wFeedEdge = 3;
  EXPECT_EQ(Text(DumpScannerParameters, p),
            " << SCANNER PARAMETERS >>> \n"
            "PixelLeft = 10\n"
            "PixelTop = 20\n"
            "PixelWidth = 2550\n"
            "PixelLength = 3300\n"
            "Scan Mode = COLOR\n"
            "Scan Options = \n"
            "   PREVIEW\n"
            "   Pixel Coordinates\n"
            "   QUALITY\n"
            "   BW_DITHER\n"
            "   IR\n"
            "   DEWARP\n"
            "   K_HW_ROTATE_90 (HW does rotation 90 degrees CW)\n"
            "   K_HW_ROTATE_270 (HW does rotation 270 degrees CW)\n"
            "   K_HW_ROTATE_AUTO (rotate upright automatically)\n"
            "   K_BW_THRESHOLD (dwBWThreshold = 32768)\n"
            "   K_TONEMAP_PARAMETERS:\n"
            "      wGamma = 2.2\n"
            "      byBrightness = 130\n"
            "      byContrast = 255\n"
            "      wHighlight = 60000\n"
            "      wShadow = 12\n"
            "   K_NOISE_REMOVAL (byNoizeRemovalLevel = 3)\n"
            "   K_SHARPSMOOTH (cSharpSmoothLevel = -2)\n"
            "   K_CONTENT_TYPE (byContentType = K_CONTENT_DOCUMENT\n"
            "Bits Per Channel = 8\n"
            "X Resolution = 300\n"
            "Y Resolution = 200\n"
            "Grey Channel = GREEN\n"
            "Scan Method = ADF\n"
            "Right Edge Feed\n");
}

TEST_F(StructDumps, ParameterCodesAndTheirUnknowns) {
  struct Case {
    const char* what;
    void (*edit)(SCANNER_PARAMETERS&);
    const char* line;
  };
  // The scan mode and grey channel are read here as single codes, not as sets of bits: mode 3 is
  // not COLOR plus GREYSCALE but an unknown type. Unknown modes, channels, methods and edges are
  // written in lower-case hexadecimal, so 0x2A gives 0x2a and 255 gives 0xff.
  const Case cases[] = {
      {"mode 3", [](SCANNER_PARAMETERS& p) { p.dwScanMode = 3; }, "Scan Mode = unknown type: 0x3\n"},
      {"mode 0x2A", [](SCANNER_PARAMETERS& p) { p.dwScanMode = 0x2A; }, "Scan Mode = unknown type: 0x2a\n"},
      {"mode grey", [](SCANNER_PARAMETERS& p) { p.dwScanMode = 2; }, "Scan Mode = GREYSCALE\n"},
      {"mode bw", [](SCANNER_PARAMETERS& p) { p.dwScanMode = 4; }, "Scan Mode = BW\n"},
      {"mode s3l", [](SCANNER_PARAMETERS& p) { p.dwScanMode = 8; }, "Scan Mode = COLOR_S3L\n"},
      {"mode s3l raw", [](SCANNER_PARAMETERS& p) { p.dwScanMode = 16; }, "Scan Mode = COLOR_S3L_RAW\n"},
      {"red", [](SCANNER_PARAMETERS& p) { p.wGreyChannel = 1; }, "Grey Channel = RED \n"},
      {"blue", [](SCANNER_PARAMETERS& p) { p.wGreyChannel = 4; }, "Grey Channel = BLUE \n"},
      {"ntsc", [](SCANNER_PARAMETERS& p) { p.wGreyChannel = 8; }, "Grey Channel = NTSC \n"},
      {"ccd", [](SCANNER_PARAMETERS& p) { p.wGreyChannel = 16; }, "Grey Channel = Grey CCD \n"},
      {"ccd emulation", [](SCANNER_PARAMETERS& p) { p.wGreyChannel = 32; }, "Grey Channel = Grey CCD Emulation\n"},
      {"channel 3", [](SCANNER_PARAMETERS& p) { p.wGreyChannel = 3; }, "Grey Channel = unknown type: 0x3\n"},
      {"flatbed", [](SCANNER_PARAMETERS& p) { p.wScanMethod = 0; }, "Scan Method = Flatbed\n"},
      {"qfv positive", [](SCANNER_PARAMETERS& p) { p.wScanMethod = 2; }, "Scan Method = QFV Positive\n"},
      {"qfv negative", [](SCANNER_PARAMETERS& p) { p.wScanMethod = 3; }, "Scan Method = QFV Negative\n"},
      {"method 255", [](SCANNER_PARAMETERS& p) { p.wScanMethod = 255; }, "Scan Method = unknown type: 0xff\n"},
      {"left edge", [](SCANNER_PARAMETERS& p) { p.wFeedEdge = 1; }, "\nLeft Edge Feed\n"},
      {"bottom edge", [](SCANNER_PARAMETERS& p) { p.wFeedEdge = 2; }, "\nBottom Edge Feed\n"},
      {"edge 16", [](SCANNER_PARAMETERS& p) { p.wFeedEdge = 16; }, "\nunknown type: 0x10\n"},
      {"content any",
       [](SCANNER_PARAMETERS& p) {
         // The content type is only dumped when its option bit is set, so each content case sets
         // both fields. An unknown content type is written in decimal, unlike the other unknown
         // codes.
         p.dwScanOptions = K_CONTENT_TYPE;
         p.byContentType = 0;
       },
       "   K_CONTENT_TYPE (byContentType = K_CONTENT_ANY\n"},
      {"content photo",
       [](SCANNER_PARAMETERS& p) {
         p.dwScanOptions = K_CONTENT_TYPE;
         p.byContentType = 1;
       },
       "   K_CONTENT_TYPE (byContentType = K_CONTENT_PHOTO\n"},
      {"content 9",
       [](SCANNER_PARAMETERS& p) {
         p.dwScanOptions = K_CONTENT_TYPE;
         p.byContentType = 9;
       },
       "   K_CONTENT_TYPE (byContentType = unknown type 9\n"},
      {"gamma 1000",
       [](SCANNER_PARAMETERS& p) {
         p.dwScanOptions = K_TONEMAP_PARAMETERS;
         // 1000 thousandths come out as 1, without a decimal point or trailing zeros, while 1234
         // in the next case keeps all its digits as 1.234.
         p.tonemap.wGamma = 1000;
       },
       "      wGamma = 1\n"},
      {"gamma 1234",
       [](SCANNER_PARAMETERS& p) {
         p.dwScanOptions = K_TONEMAP_PARAMETERS;
         p.tonemap.wGamma = 1234;
       },
       "      wGamma = 1.234\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SCANNER_PARAMETERS p = Parameters();
    c.edit(p);
    // The scan mode line comes before the X resolution. If the hexadecimal setting of an unknown
    // mode were left on the stream, 300 would be written as 12c and the second check below would
    // fail.
    const std::string text = Text(DumpScannerParameters, p);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    // The stream is back to decimal after a hexadecimal value.
    EXPECT_NE(text.find("X Resolution = 300\n"), std::string::npos);
  }
}

// The feeder records are separate types that share field names, so a template fills them all. It
// copies the model number without a terminator and therefore needs a record that was zeroed first.
template <class Caps>
void FillFeeder(Caps& c) {
  c.byHasADF = 1;
  std::memcpy(c.byModelNumber, "Q520RX", 6);
  c.wADFType = 1;
}

// Fills the image fields shared by the first three feeder records; the fourth test uses only
// FillFeeder. The values set here match the kFeeder...Lines texts below, so the two must be
// changed together.
template <class Caps>
void FillFeederImage(Caps& c) {
  c.wOpticalResolution = 600;
  c.wMaximumXResolution = 600;
  c.wMaximumYResolution = 1200;
  c.wMinimumResolution = 75;
  c.dwMaximumWidth = 2550;
  c.dwMinimumWidth = 300;
  c.dwMaximumHeight = 4200;
  c.dwMinimumHeight = 300;
  c.dwScanModesSupported = 0x1F;  // the feeder dumps name three modes
  // The dump lists names in its own fixed order, so noise removal comes first in the text. These
  // two options also bring the four closing lines; with the scan options at 0 those lines are
  // gone.
  c.dwScanOptionsSupported = K_SHARPSMOOTH | K_NOISE_REMOVAL;
  c.wGreyChannelsSupported = K_GREY_GREEN | K_GREY_CCD;
  c.byColorBitsPerChannel[0] = 8;
  c.byGreyBitsPerChannel[0] = 16;
  c.dwGammaEntriesPerChannel = 256;
  c.dwGammaMaxEntryValue = 255;
  c.dwGammaBytesPerEntry = 1;
  c.wMaxGreyCCDResolution = 300;
  c.byCanSharpen = 0;
  c.byCanSmooth = 1;
  c.cSharpSmoothDefault = 5;
  c.byNoiseRemovalDefault = 2;
}

// The expected feeder text is kept in pieces because the dumps put different lines between them:
// the first feeder has its gamma table size before the bit depths, the second and third have the
// duplex sizes before the modes.
constexpr char kFeederImageLines[] =
    "OpticalResolution = 600\n"
    "Maximum X Resolution = 600\n"
    "Maximum Y Resolution = 1200\n"
    "Minimum Resolution = 75\n"
    "Maximum Width = 2550\n"
    "Minimum Width = 300\n"
    "Maximum Height = 4200\n"
    "Minimum Height = 300\n";
constexpr char kFeederModeLines[] =
    "Scan Modes Supported = COLOR | GREYSCALE | BW\n"
    "Scan Options Supported = | K_NOISE_REMOVAL| K_SHARPSMOOTH\n"
    "Grey Channels Supported = GREEN | Grey CCD \n";
constexpr char kFeederBitsLines[] =
    "Supported Color Bits per pixel = 8, \n"
    "Supported Grey Bits per pixel = 16, \n"
    "Gamma Entries Per Channel = 256\n"
    "Gamma Maximum Entry Value = 255\n"
    "Gamma Bytes Per Entry = 1\n";
constexpr char kFeederClosingLines[] =
    "Can Sharpen = FALSE\n"
    "Can Smooth = TRUE\n"
    "Sharp/Smooth default = 5\n"
    "Noise Removal default = 2\n";

TEST_F(StructDumps, FeederCapabilities) {
  ADF_CAPABILITIES c{};
  FillFeeder(c);
  FillFeederImage(c);
  c.wGammaTableSize = 256;
  // The first piece is made a std::string so that + joins the texts; two character arrays cannot
  // be added.
  EXPECT_EQ(Text(DumpADFCapabilities, c), std::string(" << ADF CAPABILITIES >>> \n"
                                                       "Has ADF = TRUE\n"
                                                       "Model Number = Q520RX\n"
                                                       "ADF Type = Scroll Fed\n") +
                                              kFeederImageLines + kFeederModeLines +
                                              "Gamma Table Size (obsolete) = 256\n" + kFeederBitsLines +
                                              "Maximum optical Grey CCD resolution = 300\n" + kFeederClosingLines);
  struct Case {
    WORD type;
    const char* line;
  };
  for (const Case& t : {Case{0, "ADF Type = Platen/Flatbed\n"}, Case{7, "ADF Type = unknown type: 0x7\n"},
                        Case{0xBEEF, "ADF Type = unknown type: 0xbeef\n"}}) {
    c.wADFType = t.type;
    // Without a feeder the record is still dumped in full. The width check shows that, and also
    // that the stream is decimal again after an unknown type in hexadecimal: 2550 would otherwise
    // read 9f6.
    c.byHasADF = 0;
    const std::string text = Text(DumpADFCapabilities, c);
    EXPECT_NE(text.find(t.line), std::string::npos);
    EXPECT_NE(text.find("Has ADF = FALSE\n"), std::string::npos);
    EXPECT_NE(text.find("Maximum Width = 2550\n"), std::string::npos);
  }
}

TEST_F(StructDumps, Feeder2Capabilities) {
  ADF2_CAPABILITIES c{};
  FillFeeder(c);
  FillFeederImage(c);
  c.byADFCanDetectEndOfPage = 1;
  c.byADFFeedCanDetectLengthOfPage = 0;
  // Twelve bits are set and twelve options are named in the expected text.
  c.dwADFOptionsSupported = 0xFFF;
  // The duplex sizes differ from the single-sided ones set by FillFeederImage (2550, 300, 4200,
  // 300), so taking a value from the wrong group would show.
  c.dwDuplexMaximumWidth = 2500;
  c.dwDuplexMinimumWidth = 310;
  c.dwDuplexMaximumHeight = 4100;
  c.dwDuplexMinimumHeight = 320;
  c.dwLongPageMaximumHeight = 34000;
  c.dwDuplexLongPageMaximumHeight = 17000;
  c.dwOverscanYDelta = 75;
  const std::string options =
      "ADF Options Supported = DUPLEX | SINGLEPAGE_FLOW | MULTIPAGE_FLOW| FAST_DUPLEX_MODE| FLIP_DUPLEX_PAGE_DATA"
      "| FLIP_DUPLEX_PAGE_DATA_SHORTSIDE| K_ADF_DPD_LENGTH (Double Pick Detect for Length)"
      "| K_ADF_DPD_THICKNESS (Double Pick Detect for Thickness| K_ADF_LONGPAGE_MODE";
  // The text is split here because the black background option is put in between; the third
  // feeder's dump words that option differently.
  const std::string rest =
      "| K_ADF_DUPLEX_TABLET_LAYOUT (duplex pages are bound top/bottom)"
      "| K_ADF_OVERSCAN (device can overscan page at top/bottom)\n";
  const std::string duplex =
      "Maximum Width Duplex = 2500\n"
      "Minimum Width Duplex = 310\n"
      "Maximum Height Duplex = 4100\n"
      "Minimum Height Duplex = 320\n"
      "Long Page Maximum Height = 34000\n"
      "Duplex Long Page Maximum Height = 17000\n";
  EXPECT_EQ(Text(DumpADF2Capabilities, c),
            std::string(" << ADF2_CAPABILITIES >>> \n"
                        "Has ADF = TRUE\n"
                        "Model Number = Q520RX\n"
                        "ADF Type = Scroll Fed\n"
                        "ADF can detect end of page = TRUE\n"
                        "ADF can feed and detect page length = FALSE\n") +
                options + "| K_ADF_BLACK_BACKGROUND (use black background for ADF scan)" + rest + kFeederImageLines +
                duplex + kFeederModeLines + kFeederBitsLines + "Maximum optical Grey CCD resolution = 300\n" +
                "Overscan Y Delta (300 dpi):75\n" + kFeederClosingLines);

  // Without the long-page and overscan options their lines go; a set without duplex begins "| ".
  c.dwADFOptionsSupported = K_ADF_MULTIPAGE_FLOW;
  c.dwScanOptionsSupported = 0;
  c.wGreyChannelsSupported = K_GREY_GREEN;
  // The record still holds the long-page heights and the overscan value, so their missing lines
  // are due to the cleared option bits. With the scan options and the CCD channel gone too, the
  // gamma bytes line must be the last one.
  const std::string text = Text(DumpADF2Capabilities, c);
  EXPECT_NE(text.find("\nADF Options Supported = | MULTIPAGE_FLOW\n"), std::string::npos);
  EXPECT_EQ(text.find("Long Page"), std::string::npos);
  EXPECT_EQ(text.find("Overscan"), std::string::npos);
  EXPECT_EQ(text.find("Can Sharpen"), std::string::npos);
  EXPECT_EQ(text.find("Noise Removal"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 26), "Gamma Bytes Per Entry = 1\n");
}

TEST_F(StructDumps, Feeder3Capabilities) {
  ADF3_CAPABILITIES c{};
  FillFeeder(c);
  FillFeederImage(c);
  c.byADFCanDetectEndOfPage = 0;
  c.byADFFeedCanDetectLengthOfPage = 1;
  c.byHasHWDuplexToggle = 1;
  // 3 names both toggle types. The cases further down show that 2 alone gives K_SW_CONTROL and 0
  // gives an empty list.
  c.wHWDuplexToggleType = 3;
  c.byADFReverseOrder = 9;
  c.dwADFOptionsSupported = K_ADF_DUPLEX | K_ADF_BLACK_BACKGROUND | K_ADF_OVERSCAN;
  c.dwDuplexMaximumWidth = 1;
  c.dwDuplexMinimumWidth = 2;
  c.dwDuplexMaximumHeight = 3;
  c.dwDuplexMinimumHeight = 4;
  c.dwLongPageMaximumHeight = 99;  // not shown without the long-page option
  c.wMaxFeederCapacity = 50;
  c.wRotation = 90;
  // The overscan line depends on the option bit and not on the value, so it is expected even with
  // 0.
  c.dwOverscanYDelta = 0;
  EXPECT_EQ(Text(DumpADF3Capabilities, c),
            std::string(" << ADF3_CAPABILITIES >>> \n"
                        "Has ADF = TRUE\n"
                        "Model Number = Q520RX\n"
                        "ADF Type = Scroll Fed\n"
                        "ADF can detect end of page = FALSE\n"
                        "ADF can feed and detect page length = TRUE\n"
                        "ADF has Hardware Duplex toggle = TRUE\n"
                        "ADF reverses page order = TRUE\n"
                        "ADF Hardware Duplex toggle type: K_STATE_CHANGEABLE | K_SW_CONTROL\n"
                        "ADF Options Supported = DUPLEX | K_ADF_BLACK_BACKGROUND (Switch to black background in HW)"
                        "| K_ADF_OVERSCAN (device can overscan page at top/bottom)\n") +
                kFeederImageLines +
                "Maximum Width Duplex = 1\n"
                "Minimum Width Duplex = 2\n"
                "Maximum Height Duplex = 3\n"
                "Minimum Height Duplex = 4\n" +
                kFeederModeLines + kFeederBitsLines + "Maximum optical Grey CCD resolution = 300\n" +
                "Max Feeder Capacity = 50\n"
                "Rotation = 90\n"
                "Overscan Y Delta (300 dpi):0\n" +
                kFeederClosingLines);

  struct Case {
    BYTE has;
    WORD type;
    const char* expect;  // nullptr: no toggle-type line
  };
  // A toggle of type 0 still gets its line, with nothing after the colon. Without a toggle the
  // line is left out even though the type is 3.
  for (const Case& t : {Case{1, 2, "ADF Hardware Duplex toggle type: | K_SW_CONTROL\n"},
                        Case{1, 0, "ADF Hardware Duplex toggle type: \n"}, Case{0, 3, nullptr}}) {
    c.byHasHWDuplexToggle = t.has;
    c.wHWDuplexToggleType = t.type;
    const std::string text = Text(DumpADF3Capabilities, c);
    if (t.expect)
      EXPECT_NE(text.find(t.expect), std::string::npos);
    else
      EXPECT_EQ(text.find("toggle type"), std::string::npos);
  }
}

TEST_F(StructDumps, Feeder4Capabilities) {
  ADF4_CAPABILITIES c{};
  FillFeeder(c);
  c.wLampWarmupTime = 30;
  c.wNumInputTrays = 2;
  c.dwInputTrayOptions = 3;
  c.dwMaxRotationSimplexBytes = 1000;
  c.dwMaxRotationDuplexBytes = 2000;
  EXPECT_EQ(Text(DumpADF4Capabilities, c),
            " << ADF4_CAPABILITIES >>> \n"
            "Has ADF = TRUE\n"
            "Model Number = Q520RX\n"
            "ADF Type = Scroll Fed\n"
            "Lamp Warmup Time = 30\n"
            "Number of Input Trays = 2\n"
            "Input Tray Options =  K_ADF_INTRAY_SELECT | K_ADF_INTRAY_DETECT\n"
            "Max ADF simplex HW rotation bytes = 1000\n"
            "Max ADF duplex HW rotation bytes = 2000\n");
  // With only the second tray option its separator stays in front, as in the other lists. The
  // rotation lines work differently: a count of 0 removes them, so the tray line becomes the last.
  c.dwInputTrayOptions = 2;
  c.dwMaxRotationSimplexBytes = 0;
  c.dwMaxRotationDuplexBytes = 0;
  EXPECT_EQ(Text(DumpADF4Capabilities, c),
            " << ADF4_CAPABILITIES >>> \n"
            "Has ADF = TRUE\n"
            "Model Number = Q520RX\n"
            "ADF Type = Scroll Fed\n"
            "Lamp Warmup Time = 30\n"
            "Number of Input Trays = 2\n"
            "Input Tray Options =  | K_ADF_INTRAY_DETECT\n");
}

TEST_F(StructDumps, NothingIsWrittenWithoutAStream) {
  log_->enabled = false;
  // Each dump must accept the null stream it gets from the switched-off log. Empty records will
  // do, as no text is compared.
  DumpScannerCapabilities(*log_, ScannerCaps(), 0);
  DumpBufferInfo(*log_, BUFFER_INFO{}, 0);
  DumpScannerParameters(*log_, Parameters(), 0);
  DumpADFCapabilities(*log_, ADF_CAPABILITIES{}, 0);
  DumpADF2Capabilities(*log_, ADF2_CAPABILITIES{}, 0);
  DumpADF3Capabilities(*log_, ADF3_CAPABILITIES{}, 0);
  DumpADF4Capabilities(*log_, ADF4_CAPABILITIES{}, 0);
  // Seven dumps ask for a stream once each. This shows that the missing messages come from the
  // missing stream and not from dumps that never ran.
  EXPECT_EQ(log_->attrs.size(), 7u);
  EXPECT_TRUE(log_->messages.empty());
  // The caller's attribute is kept beside the dump category.
  log_->enabled = true;
  DumpBufferInfo(*log_, BUFFER_INFO{}, LOGATTR_ERROR);
  EXPECT_EQ(log_->attrs.back(), LOGATTR_ERROR | LOGATTR_DUMP);
}

// The object's own log: the dump category decides, and a dump inside a call scope is one
// message whose lines carry no call-depth indent.
TEST(StructDumpsOnTheObjectsLog, TheDumpCategoryDecides) {
  struct Case {
    DWORD level;
    bool dumped;
  };
  // The first two levels differ only in bit 0x10, and the first is the one that dumps. The third
  // level has few other bits and still dumps, which shows that this bit is enough among the low
  // ones.
  for (const Case& c : {Case{0xF00000FF, true}, Case{0xF00000EF, false}, Case{0x10000010, true},
                        Case{LOG_DEFAULT_LEVEL, false}}) {
    SCOPED_TRACE(c.level);
    scaniftest::Env env;
    env.EnableFileLog(c.level);
    scaniftest::Scanner scanner;
    ASSERT_NE(scanner->Log(), nullptr);
    {
      // Two nested scopes are open during the dump, so a call-depth indent would show in its
      // lines. The surrounding block closes both before the log file is read.
      CHRESULT scope("scanif::Outer");
      CHRESULT inner("scanif::Inner");
      BUFFER_INFO b{};
      b.dwBytesPerLine = 3;
      DumpBufferInfo(*scanner->Log(), b, 0);
    }
    std::string text = scaniftest::ReadFile(env.LogPath());
    std::erase(text, '\r');  // the file keeps text-mode line ends
    // The four lines are searched for as one string, so an indent or another message between them
    // would make the search fail.
    const std::string dump = " << BUFFER_INFO >>> \nBytes Per Line = 3\nPixel Width = 0\nPixel Height = 0\n";
    const size_t at = text.find(dump);
    if (!c.dumped) {
      // Only the short name is searched for here, so even a partial or differently laid out dump
      // would be noticed.
      EXPECT_EQ(text.find("BUFFER_INFO"), std::string::npos);
      continue;
    }
    // This must stop the test on failure, because the next check uses the position as an index.
    // There, testing for 0 first keeps at - 1 from wrapping round.
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_TRUE(at == 0 || text[at - 1] == '\n') << text;
    EXPECT_EQ(text.find('\0'), std::string::npos);
  }
}

// The methods dump the records a client received or set.
TEST(StructDumpsOnTheObjectsLog, ScanningMethodsDumpTheirRecords) {
  scaniftest::Env env(0.001);
  env.EnableFileLog();
  scaniftest::Scanner scanner;
  WCHAR none[] = {0};
  DWORD h = 0, e = 0;
  // These calls are asserted because each later step needs the handle and the records obtained so
  // far. The order is open, lock, query, set, unlock, close.
  ASSERT_EQ(scanner->OpenScannerSession(none, 1, &h, &e), S_OK);
  ASSERT_EQ(scanner->LockScanner(h, 1, 5000, &e), S_OK);
  SCANNER_CAPABILITIES caps{};
  ASSERT_EQ(scanner->GetScannerCapabilities(h, &caps, &e), S_OK);
  ADF_CAPABILITIES adf{};
  ADF2_CAPABILITIES adf2{};
  ADF3_CAPABILITIES adf3{};
  ADF4_CAPABILITIES adf4{};
  ASSERT_EQ(scanner->GetADFCapabilities(h, &adf, &e), S_OK);
  ASSERT_EQ(scanner->GetADF2Capabilities(h, &adf2, &e), S_OK);
  ASSERT_EQ(scanner->GetADF3Capabilities(h, &adf3, &e), S_OK);
  ASSERT_EQ(scanner->GetADF4Capabilities(h, &adf4, &e), S_OK);
  SCANNER_PARAMETERS p = Parameters();
  BUFFER_INFO info{};
  ASSERT_EQ(scanner->GetBufferInfo(h, &p, &info, &e), S_OK);
  // The device-less session answers no request: the parameters are dumped all the same.
  scanner->SetScannerParameters(h, &p, &e);
  scanner->UnlockScanner(h, &e);
  scanner->CloseScannerSession(h, &e);

  // The records the client holds are dumped again into a capturing log with the same functions.
  // The expected texts thus follow from whatever the object returned, and the test need not know
  // those values.
  CapturingLog expected;
  // The dumps are made in the order of the method calls above, since the search below only moves
  // forward through the file.
  DumpScannerCapabilities(expected, caps, 0);
  DumpADFCapabilities(expected, adf, 0);
  DumpADF2Capabilities(expected, adf2, 0);
  DumpADF3Capabilities(expected, adf3, 0);
  DumpADF4Capabilities(expected, adf4, 0);
  DumpBufferInfo(expected, info, 0);
  DumpScannerParameters(expected, p, 0);
  std::string text = scaniftest::ReadFile(env.LogPath());
  std::erase(text, '\r');
  ASSERT_EQ(expected.messages.size(), 7u);
  size_t at = 0;
  for (const std::string& m : expected.messages) {
    // Each search starts where the previous message was found, so the order is checked as well.
    // After a miss the position is npos, and the searches that follow fail too; the first message
    // reported is the one to look at.
    at = text.find(m, at);
    EXPECT_NE(at, std::string::npos) << m;
  }
}

}  // namespace
