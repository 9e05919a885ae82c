// The record dumps: a title line, then one "label value" line per field. Labels and value texts
// are kept exactly as log readers know them, odd spacing included.
#include "scanner_interface/struct_dumps.h"

#include <cstring>
#include <iterator>
#include <ostream>
#include <sstream>

#include "logging/log_attr.h"

namespace {

// Turns capability and parameter records into log text. Each dump opens a DumpStream on the
// caller's CLog, returns at once when it got no stream, and otherwise writes its title and fields,
// mostly through the Put helpers; the stream's destructor commits the text when the function ends.
// Several helpers are templates over the record type, so records that merely share field names
// share the code as well. Supported-feature masks go through bit tables and PutBits, while most
// single-choice values go through PutValue.
struct BitText {
  DWORD bit;
  const char* text;
};

// Table order is output order, and the separator is part of the text, so K_SCANMODE_GREYSCALE
// alone prints "| GREYSCALE " with its leading bar. The feeder dumps use a prefix of this table,
// so an entry inserted before the end of that prefix would change what they print.
constexpr BitText kScanModes[] = {
    {K_SCANMODE_COLOR, "COLOR "},
    {K_SCANMODE_GREYSCALE, "| GREYSCALE "},
    {K_SCANMODE_BW, "| BW"},
    {K_SCANMODE_COLOR_S3L, "| COLOR_S3L"},
    {K_SCANMODE_COLOR_S3L_RAW, "| COLOR_S3L_RAW"},
};
// The feeder dumps know the first three modes only.
constexpr size_t kFeederScanModes = 3;

// A bit without an entry here leaves no trace in the capability dumps. DumpScannerParameters has
// its own wording and order for these options, so a new one has to be added in both places.
constexpr BitText kScanOptions[] = {
    {K_SCANOPT_PREVIEW, "PREVIEW "},
    {K_SCANOPT_QUALITY, "| QUALITY "},
    {K_SCANOPT_PIXEL_COORDINATES, "| PIXEL COORDINATES"},
    {K_SCANOPT_BW_DITHER, "| BW_DITHER"},
    {K_SCANOPT_IR, "| IR"},
    {K_SCANOPT_DEWARP, "| DEWARP"},
    {K_HW_ROTATE_90, "| K_HW_ROTATE_90 (HW does rotation 90 degrees CW)"},
    {K_HW_ROTATE_270, "| K_HW_ROTATE_270 (HW does rotation 270 degrees CW)"},
    {K_HW_ROTATE_AUTO, "| K_HW_ROTATE_AUTO (HW does upright rotation automatically)"},
    {K_BW_THRESHOLD, "| K_BW_THRESHOLD"},
    {K_TONEMAP_PARAMETERS, "| K_TONEMAP_PARAMETERS"},
    {K_NOISE_REMOVAL, "| K_NOISE_REMOVAL"},
    {K_SHARPSMOOTH, "| K_SHARPSMOOTH"},
    {K_CONTENT_TYPE, "| K_CONTENT_TYPE"},
};

constexpr BitText kGreyChannels[] = {
    {K_GREY_GREEN, "GREEN "},
    {K_GREY_RED, "| RED "},
    {K_GREY_BLUE, "| BLUE "},
    {K_GREY_NTSC, "| NTSC Grey "},
    {K_GREY_CCD, "| Grey CCD "},
    {K_GREY_CCD_EMULATION, "| Grey CCD Emulation"},
};

// The feeder options; the black-background bit reads differently in the two dumps that have it.
enum class BlackBackground { kADF2, kADF3 };

// The table is built on each call because the black-background text depends on bb; the other
// entries are fixed.
void PutFeederOptions(std::ostream& os, DWORD options, BlackBackground bb) {
  const BitText texts[] = {
      {K_ADF_DUPLEX, "DUPLEX "},
      {K_ADF_SINGLEPAGE_FLOW, "| SINGLEPAGE_FLOW "},
      {K_ADF_MULTIPAGE_FLOW, "| MULTIPAGE_FLOW"},
      {K_ADF_FAST_DUPLEX_MODE, "| FAST_DUPLEX_MODE"},
      {K_ADF_FLIP_DUPLEX_PAGE_DATA, "| FLIP_DUPLEX_PAGE_DATA"},
      {K_ADF_FLIP_DUPLEX_PAGE_DATA_SHORTSIDE, "| FLIP_DUPLEX_PAGE_DATA_SHORTSIDE"},
      {K_ADF_DPD_LENGTH, "| K_ADF_DPD_LENGTH (Double Pick Detect for Length)"},
      {K_ADF_DPD_THICKNESS, "| K_ADF_DPD_THICKNESS (Double Pick Detect for Thickness"},
      {K_ADF_LONGPAGE_MODE, "| K_ADF_LONGPAGE_MODE"},
      {K_ADF_BLACK_BACKGROUND, bb == BlackBackground::kADF2
                                   ? "| K_ADF_BLACK_BACKGROUND (use black background for ADF scan)"
                                   : "| K_ADF_BLACK_BACKGROUND (Switch to black background in HW)"},
      {K_ADF_DUPLEX_TABLET_LAYOUT, "| K_ADF_DUPLEX_TABLET_LAYOUT (duplex pages are bound top/bottom)"},
      {K_ADF_OVERSCAN, "| K_ADF_OVERSCAN (device can overscan page at top/bottom)"},
  };
  for (const BitText& t : texts)
    if (options & t.bit) os << t.text;
}

// N is deduced from the array, so the loop bound follows the table; count can shorten the walk but
// not run past the end. A value of 0 prints nothing, which leaves the caller's label with nothing
// after it.
template <size_t N>
void PutBits(std::ostream& os, DWORD value, const BitText (&texts)[N], size_t count = N) {
  for (size_t i = 0; i < count && i < N; ++i)
    if (value & texts[i].bit) os << texts[i].text;
}

const char* Bool(BYTE b) { return b != 0 ? "TRUE" : "FALSE"; }

// The field needs no terminator: strnlen stops at the first zero or after 16 bytes, so a name that
// fills the field is written whole without reading beyond it.
void PutModel(std::ostream& os, const BYTE (&model)[16]) {
  const char* text = reinterpret_cast<const char*>(model);
  os.write(text, static_cast<std::streamsize>(strnlen(text, sizeof model)));
}

// std::hex stays set on a stream, so std::dec has to undo it; otherwise the numbers of later lines
// would come out in hex. A value of 26 prints as 0x1a.
void PutUnknown(std::ostream& os, DWORD value) { os << "unknown type: 0x" << std::hex << value << std::dec; }

// The list ends at the first zero or after 8 entries. The cast is needed because a BYTE would be
// written as a character; 8, 16, 0 gives "8, 16, ", trailing comma included.
void PutBitsList(std::ostream& os, const BYTE (&list)[8]) {
  for (BYTE b : list) {
    if (b == 0) break;
    os << static_cast<unsigned>(b) << ", ";
  }
}

// The type is compared as a number, not as bits: 2 prints "unknown type: 0x2".
void PutADFType(std::ostream& os, WORD type) {
  if (type == 0)
    os << "Platen/Flatbed";
  else if (type == 1)
    os << "Scroll Fed";
  else
    PutUnknown(os, type);
}

// Dumps write into a stream of their own that reaches the log as one message.
class DumpStream {
 public:
  // LOGATTR_DUMP is added to whatever attributes the caller chose. The stream can be null, so a
  // dump has to test the object before it calls os().
  DumpStream(CLog& log, DWORD dwAttr) : m_log(log), m_pStream(log.CreateStream(dwAttr | LOGATTR_DUMP)) {}
  // Committing here spares the dumps a closing call: once a stream was obtained, leaving the
  // function hands its text over. Without a stream nothing is committed.
  ~DumpStream() {
    if (m_pStream == nullptr) return;
    m_pStream->flush();
    m_log.Commit(m_pStream, FALSE);
  }
  // A copy would commit the same stream a second time from its own destructor.
  DumpStream(const DumpStream&) = delete;
  DumpStream& operator=(const DumpStream&) = delete;
  explicit operator bool() const { return m_pStream != nullptr; }
  std::ostream& os() { return *m_pStream; }

 private:
  // Held by reference, so the log must outlive this object; the dumps meet that by keeping it as a
  // local.
  CLog& m_log;
  std::stringstream* m_pStream;
};

// The fields every capability record shares, under their common labels.
template <class Caps>
void PutGeometry(std::ostream& os, const Caps& c) {
  os << "OpticalResolution = " << c.wOpticalResolution << "\n";
  os << "Maximum X Resolution = " << c.wMaximumXResolution << "\n";
  os << "Maximum Y Resolution = " << c.wMaximumYResolution << "\n";
  os << "Minimum Resolution = " << c.wMinimumResolution << "\n";
  os << "Maximum Width = " << c.dwMaximumWidth << "\n";
  os << "Minimum Width = " << c.dwMinimumWidth << "\n";
  os << "Maximum Height = " << c.dwMaximumHeight << "\n";
  os << "Minimum Height = " << c.dwMinimumHeight << "\n";
}

// The last argument limits how much of kScanModes is used: DumpScannerCapabilities passes the full
// table, the feeder dumps pass 3. A feeder record with K_SCANMODE_COLOR_S3L set therefore shows
// nothing for that bit.
template <class Caps>
void PutModesOptionsChannels(std::ostream& os, const Caps& c, size_t modes) {
  os << "Scan Modes Supported = ";
  PutBits(os, c.dwScanModesSupported, kScanModes, modes);
  os << "\n";
  os << "Scan Options Supported = ";
  PutBits(os, c.dwScanOptionsSupported, kScanOptions);
  os << "\n";
  os << "Grey Channels Supported = ";
  PutBits(os, c.wGreyChannelsSupported, kGreyChannels);
  os << "\n";
}

template <class Caps>
void PutBitsAndGamma(std::ostream& os, const Caps& c) {
  os << "Supported Color Bits per pixel = ";
  PutBitsList(os, c.byColorBitsPerChannel);
  os << "\n";
  os << "Supported Grey Bits per pixel = ";
  PutBitsList(os, c.byGreyBitsPerChannel);
  os << "\n";
  os << "Gamma Entries Per Channel = " << c.dwGammaEntriesPerChannel << "\n";
  os << "Gamma Maximum Entry Value = " << c.dwGammaMaxEntryValue << "\n";
  os << "Gamma Bytes Per Entry = " << c.dwGammaBytesPerEntry << "\n";
}

// A record without the K_GREY_CCD bit gets no line at all, whatever its resolution field holds.
template <class Caps>
void PutGreyCCD(std::ostream& os, const Caps& c) {
  if (c.wGreyChannelsSupported & K_GREY_CCD)
    os << "Maximum optical Grey CCD resolution = " << c.wMaxGreyCCDResolution << "\n";
}

void PutOverscan(std::ostream& os, DWORD options, DWORD delta) {
  if (options & K_ADF_OVERSCAN) os << "Overscan Y Delta (300 dpi):" << delta << "\n";
}

// Each group depends on its own option bit, so one can appear without the other. The casts print
// the levels as numbers instead of characters.
template <class Caps>
void PutSharpenAndNoise(std::ostream& os, const Caps& c) {
  if (c.dwScanOptionsSupported & K_SHARPSMOOTH) {
    os << "Can Sharpen = " << Bool(c.byCanSharpen) << "\n";
    os << "Can Smooth = " << Bool(c.byCanSmooth) << "\n";
    os << "Sharp/Smooth default = " << static_cast<int>(c.cSharpSmoothDefault) << "\n";
  }
  if (c.dwScanOptionsSupported & K_NOISE_REMOVAL)
    os << "Noise Removal default = " << static_cast<unsigned>(c.byNoiseRemovalDefault) << "\n";
}

template <class Caps>
void PutFeederHead(std::ostream& os, const Caps& c) {
  os << "Has ADF = " << Bool(c.byHasADF) << "\n";
  os << "Model Number = ";
  PutModel(os, c.byModelNumber);
  os << "\n";
  os << "ADF Type = ";
  PutADFType(os, c.wADFType);
  os << "\n";
}

// The part ADF2 and ADF3 share after their feeder-specific head lines.
template <class Caps>
void PutDuplexFeederBody(std::ostream& os, const Caps& c, BlackBackground bb) {
  os << "ADF Options Supported = ";
  PutFeederOptions(os, c.dwADFOptionsSupported, bb);
  os << "\n";
  PutGeometry(os, c);
  os << "Maximum Width Duplex = " << c.dwDuplexMaximumWidth << "\n";
  os << "Minimum Width Duplex = " << c.dwDuplexMinimumWidth << "\n";
  os << "Maximum Height Duplex = " << c.dwDuplexMaximumHeight << "\n";
  os << "Minimum Height Duplex = " << c.dwDuplexMinimumHeight << "\n";
  // Both long-page limits stay out of the log unless the feeder reports this mode, so a missing
  // line means the bit was clear, not that the height was zero.
  if (c.dwADFOptionsSupported & K_ADF_LONGPAGE_MODE) {
    os << "Long Page Maximum Height = " << c.dwLongPageMaximumHeight << "\n";
    os << "Duplex Long Page Maximum Height = " << c.dwDuplexLongPageMaximumHeight << "\n";
  }
  PutModesOptionsChannels(os, c, kFeederScanModes);
  PutBitsAndGamma(os, c);
}

// Returns null for an order it does not know, so the caller has to test the result before
// streaming it.
const char* PixelOrder(WORD order) {
  switch (order) {
    case K_PIXEL_ORDER_RGB: return "RGB";
    case K_PIXEL_ORDER_BGR: return "BGR";
    case K_PIXEL_ORDER_RGBABC: return "RGBABC";
    case K_PIXEL_ORDER_BGRABC: return "BGRABC";
    case K_PIXEL_ORDER_RGB_OSLIN: return "RGB_OSLIN";
    case K_PIXEL_ORDER_BGR_OSLIN: return "BGR_OSLIN";
    default: return nullptr;
  }
}

struct ValueText {
  DWORD value;
  const char* text;
};

// Compares for equality, unlike PutBits, and stops at the first match, so exactly one text is
// written. A value that matches no entry still shows up, in the hex form of PutUnknown.
template <size_t N>
void PutValue(std::ostream& os, DWORD value, const ValueText (&texts)[N]) {
  for (const ValueText& t : texts)
    if (t.value == value) {
      os << t.text;
      return;
    }
  PutUnknown(os, value);
}

}  // namespace

void DumpScannerCapabilities(CLog& log, const SCANNER_CAPABILITIES& c, DWORD dwAttr) {
  DumpStream d(log, dwAttr);
  if (!d) return;
  std::ostream& os = d.os();
  os << " <<< SCANNER CAPABILITIES >>> \n";
  os << "ModelNumber = ";
  PutModel(os, c.byModelNumber);
  os << "\n";
  os << "Lamp Warmup Time = " << c.wLampWarmupTime << "\n";
  PutGeometry(os, c);
  os << "Pixel Order = ";
  // The order is fetched once and tested for null; an unlisted value is shown in decimal here, not
  // in the hex form of PutUnknown.
  if (const char* order = PixelOrder(c.wRawPixelOrder))
    os << order;
  else
    os << "Unknown Type: " << c.wRawPixelOrder;
  os << "\n";
  // Only 1 counts as packed; any other value, 0 included, reads PLANAR. The paper path below works
  // the other way round: only 0 is Flatbed and the rest is Scroll.
  os << "Pixel Packing = " << (c.wPixelPacking == 1 ? "PACKED" : "PLANAR") << "\n";
  PutModesOptionsChannels(os, c, std::size(kScanModes));
  os << "Scanner Paper Path = " << (c.wPaperPath == 0 ? "Flatbed" : "Scroll") << "\n";
  os << "Gamma Table Size (obsolete)= " << c.wGammaTableSize << "\n";
  PutBitsAndGamma(os, c);
  PutGreyCCD(os, c);
  if (c.dwMaxRotationBytes != 0) os << "Max flatbed HW rotation bytes = " << c.dwMaxRotationBytes << "\n";
  PutSharpenAndNoise(os, c);
}

void DumpBufferInfo(CLog& log, const BUFFER_INFO& info, DWORD dwAttr) {
  DumpStream d(log, dwAttr);
  if (!d) return;
  std::ostream& os = d.os();
  os << " << BUFFER_INFO >>> \n";
  os << "Bytes Per Line = " << info.dwBytesPerLine << "\n";
  os << "Pixel Width = " << info.dwPixelWidth << "\n";
  os << "Pixel Height = " << info.dwPixelHeight << "\n";
}

void DumpScannerParameters(CLog& log, const SCANNER_PARAMETERS& p, DWORD dwAttr) {
  DumpStream d(log, dwAttr);
  if (!d) return;
  std::ostream& os = d.os();
  os << " << SCANNER PARAMETERS >>> \n";
  os << "PixelLeft = " << p.dwLeft << "\n";
  os << "PixelTop = " << p.dwTop << "\n";
  os << "PixelWidth = " << p.dwWidth << "\n";
  os << "PixelLength = " << p.dwLength << "\n";
  os << "Scan Mode = ";
  // The braced list binds to the array reference of PutValue, which deduces its size, so a mode
  // can be added here without touching a count.
  PutValue(os, p.dwScanMode,
           {{K_SCANMODE_COLOR, "COLOR"},
            {K_SCANMODE_GREYSCALE, "GREYSCALE"},
            {K_SCANMODE_BW, "BW"},
            {K_SCANMODE_COLOR_S3L, "COLOR_S3L"},
            {K_SCANMODE_COLOR_S3L_RAW, "COLOR_S3L_RAW"}});
  os << "\n";
  os << "Scan Options = \n";
  // Several options may be set at once, so each gets its own indented line. The fields that belong
  // to an option are read only under its bit, which keeps levels the request does not use out of
  // the log.
  const DWORD opt = p.dwScanOptions;
  if (opt & K_SCANOPT_PREVIEW) os << "   PREVIEW\n";
  if (opt & K_SCANOPT_PIXEL_COORDINATES) os << "   Pixel Coordinates\n";
  if (opt & K_SCANOPT_QUALITY) os << "   QUALITY\n";
  if (opt & K_SCANOPT_BW_DITHER) os << "   BW_DITHER\n";
  if (opt & K_SCANOPT_IR) os << "   IR\n";
  if (opt & K_SCANOPT_DEWARP) os << "   DEWARP\n";
  if (opt & K_HW_ROTATE_90) os << "   K_HW_ROTATE_90 (HW does rotation 90 degrees CW)\n";
  if (opt & K_HW_ROTATE_270) os << "   K_HW_ROTATE_270 (HW does rotation 270 degrees CW)\n";
  if (opt & K_HW_ROTATE_AUTO) os << "   K_HW_ROTATE_AUTO (rotate upright automatically)\n";
  if (opt & K_BW_THRESHOLD) os << "   K_BW_THRESHOLD (dwBWThreshold = " << p.dwBWThreshold << ")\n";
  if (opt & K_TONEMAP_PARAMETERS) {
    os << "   K_TONEMAP_PARAMETERS:\n";
    // Dividing by the floating-point 1000.0 keeps the fraction: 2200 prints as 2.2, where an
    // integer division would give 2.
    os << "      wGamma = " << p.tonemap.wGamma / 1000.0 << "\n";
    os << "      byBrightness = " << static_cast<unsigned>(p.tonemap.byBrightness) << "\n";
    os << "      byContrast = " << static_cast<unsigned>(p.tonemap.byContrast) << "\n";
    os << "      wHighlight = " << p.tonemap.wHighlight << "\n";
    os << "      wShadow = " << p.tonemap.wShadow << "\n";
  }
  if (opt & K_NOISE_REMOVAL)
    os << "   K_NOISE_REMOVAL (byNoizeRemovalLevel = " << static_cast<unsigned>(p.byNoiseRemovalLevel) << ")\n";
  if (opt & K_SHARPSMOOTH)
    os << "   K_SHARPSMOOTH (cSharpSmoothLevel = " << static_cast<int>(p.cSharpSmoothLevel) << ")\n";
  if (opt & K_CONTENT_TYPE) {
    os << "   K_CONTENT_TYPE (byContentType = ";
    // The content type is one value, not a mask; an unlisted one is printed in decimal.
    switch (p.byContentType) {
      case K_CONTENT_ANY: os << "K_CONTENT_ANY"; break;
      case K_CONTENT_PHOTO: os << "K_CONTENT_PHOTO"; break;
      case K_CONTENT_DOCUMENT: os << "K_CONTENT_DOCUMENT"; break;
      default: os << "unknown type " << static_cast<unsigned>(p.byContentType); break;
    }
    os << "\n";
  }
  os << "Bits Per Channel = " << static_cast<unsigned>(p.byBitsPerChannel) << "\n";
  os << "X Resolution = " << p.wXResolution << "\n";
  os << "Y Resolution = " << p.wYResolution << "\n";
  os << "Grey Channel = ";
  PutValue(os, p.wGreyChannel,
           {{K_GREY_RED, "RED "},
            {K_GREY_GREEN, "GREEN"},
            {K_GREY_BLUE, "BLUE "},
            {K_GREY_NTSC, "NTSC "},
            {K_GREY_CCD, "Grey CCD "},
            {K_GREY_CCD_EMULATION, "Grey CCD Emulation"}});
  os << "\n";
  os << "Scan Method = ";
  PutValue(os, p.wScanMethod,
           {{K_SCAN_METHOD_FLATBED, "Flatbed"},
            {K_SCAN_METHOD_ADF, "ADF"},
            {K_SCAN_METHOD_QFV_POSITIVE, "QFV Positive"},
            {K_SCAN_METHOD_QFV_NEGATIVE, "QFV Negative"}});
  os << "\n";
  // Printed without a label, since the listed texts name the feed edge themselves; an unlisted
  // value gives a bare "unknown type" line.
  PutValue(os, p.wFeedEdge,
           {{K_FEED_EDGE_TOP, "Top Edge Feed (default)"},
            {K_FEED_EDGE_LEFT, "Left Edge Feed"},
            {K_FEED_EDGE_BOTTOM, "Bottom Edge Feed"},
            {K_FEED_EDGE_RIGHT, "Right Edge Feed"}});
  os << "\n";
}

void DumpADFCapabilities(CLog& log, const ADF_CAPABILITIES& c, DWORD dwAttr) {
  DumpStream d(log, dwAttr);
  if (!d) return;
  std::ostream& os = d.os();
  os << " << ADF CAPABILITIES >>> \n";
  PutFeederHead(os, c);
  PutGeometry(os, c);
  PutModesOptionsChannels(os, c, kFeederScanModes);
  // The ADF2 and ADF3 dumps have no such line, which is why it stands here and not in
  // PutBitsAndGamma.
  os << "Gamma Table Size (obsolete) = " << c.wGammaTableSize << "\n";
  PutBitsAndGamma(os, c);
  PutGreyCCD(os, c);
  PutSharpenAndNoise(os, c);
}

void DumpADF2Capabilities(CLog& log, const ADF2_CAPABILITIES& c, DWORD dwAttr) {
  DumpStream d(log, dwAttr);
  if (!d) return;
  std::ostream& os = d.os();
  os << " << ADF2_CAPABILITIES >>> \n";
  PutFeederHead(os, c);
  os << "ADF can detect end of page = " << Bool(c.byADFCanDetectEndOfPage) << "\n";
  os << "ADF can feed and detect page length = " << Bool(c.byADFFeedCanDetectLengthOfPage) << "\n";
  // The last argument selects only the wording of the black-background option; the ADF3 dump
  // passes its own value to the same body.
  PutDuplexFeederBody(os, c, BlackBackground::kADF2);
  PutGreyCCD(os, c);
  PutOverscan(os, c.dwADFOptionsSupported, c.dwOverscanYDelta);
  PutSharpenAndNoise(os, c);
}

void DumpADF3Capabilities(CLog& log, const ADF3_CAPABILITIES& c, DWORD dwAttr) {
  DumpStream d(log, dwAttr);
  if (!d) return;
  std::ostream& os = d.os();
  os << " << ADF3_CAPABILITIES >>> \n";
  PutFeederHead(os, c);
  os << "ADF can detect end of page = " << Bool(c.byADFCanDetectEndOfPage) << "\n";
  os << "ADF can feed and detect page length = " << Bool(c.byADFFeedCanDetectLengthOfPage) << "\n";
  os << "ADF has Hardware Duplex toggle = " << Bool(c.byHasHWDuplexToggle) << "\n";
  os << "ADF reverses page order = " << Bool(c.byADFReverseOrder) << "\n";
  // The toggle type is printed only for a feeder that has a toggle. Both bits may be set, which
  // gives "K_STATE_CHANGEABLE | K_SW_CONTROL".
  if (c.byHasHWDuplexToggle != 0) {
    os << "ADF Hardware Duplex toggle type: ";
    if (c.wHWDuplexToggleType & K_STATE_CHANGEABLE) os << "K_STATE_CHANGEABLE ";
    if (c.wHWDuplexToggleType & K_SW_CONTROL) os << "| K_SW_CONTROL";
    os << "\n";
  }
  PutDuplexFeederBody(os, c, BlackBackground::kADF3);
  PutGreyCCD(os, c);
  os << "Max Feeder Capacity = " << c.wMaxFeederCapacity << "\n";
  os << "Rotation = " << c.wRotation << "\n";
  PutOverscan(os, c.dwADFOptionsSupported, c.dwOverscanYDelta);
  PutSharpenAndNoise(os, c);
}

// Shares only the head lines with the other feeder dumps: geometry, modes and gamma are not
// printed here.
void DumpADF4Capabilities(CLog& log, const ADF4_CAPABILITIES& c, DWORD dwAttr) {
  DumpStream d(log, dwAttr);
  if (!d) return;
  std::ostream& os = d.os();
  os << " << ADF4_CAPABILITIES >>> \n";
  PutFeederHead(os, c);
  os << "Lamp Warmup Time = " << c.wLampWarmupTime << "\n";
  os << "Number of Input Trays = " << c.wNumInputTrays << "\n";
  os << "Input Tray Options = ";
  if (c.dwInputTrayOptions & K_ADF_INTRAY_SELECT) os << " K_ADF_INTRAY_SELECT";
  if (c.dwInputTrayOptions & K_ADF_INTRAY_DETECT) os << " | K_ADF_INTRAY_DETECT";
  os << "\n";
  // The two limits are tested separately, so one can appear without the other; a zero leaves its
  // line out.
  if (c.dwMaxRotationSimplexBytes != 0)
    os << "Max ADF simplex HW rotation bytes = " << c.dwMaxRotationSimplexBytes << "\n";
  if (c.dwMaxRotationDuplexBytes != 0)
    os << "Max ADF duplex HW rotation bytes = " << c.dwMaxRotationDuplexBytes << "\n";
}
