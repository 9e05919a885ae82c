// Records and constants that the scanner interface passes. Every layout is little-endian with
// natural alignment; the sizes and offsets asserted below are part of the binary contract, the
// still-image driver reads the same records. Header-only.
#pragma once

#include <bit>
#include <cstddef>

#include "platform/types.h"

static_assert(std::endian::native == std::endian::little, "the records are little-endian");

// Events of the scanner, one bit each; a method taking several takes their OR.
enum FENRO_EVENT : DWORD {
  K_EVENT_SW_CANCEL = 1,
  K_EVENT_PERCENT_COMPLETE = 2,
  K_EVENT_SCAN = 4,
  K_EVENT_SCAN_S3L = 8,
  K_EVENT_SCAN_IR = 16,
  K_EVENT_CALIBRATION = 32,
  K_EVENT_LAMP_WARMUP = 64,
  K_EVENT_SW_PAUSE = 128,
};
static_assert(sizeof(FENRO_EVENT) == 4);

// Scan modes: dwScanMode, and the bits of dwScanModesSupported.
inline constexpr DWORD K_SCANMODE_COLOR = 1;
inline constexpr DWORD K_SCANMODE_GREYSCALE = 2;
inline constexpr DWORD K_SCANMODE_BW = 4;
inline constexpr DWORD K_SCANMODE_COLOR_S3L = 8;
inline constexpr DWORD K_SCANMODE_COLOR_S3L_RAW = 16;

// Scan options: bits of dwScanOptions and dwScanOptionsSupported (0x40 has no name).
inline constexpr DWORD K_SCANOPT_PREVIEW = 0x1;
inline constexpr DWORD K_SCANOPT_PIXEL_COORDINATES = 0x2;
inline constexpr DWORD K_SCANOPT_QUALITY = 0x4;
inline constexpr DWORD K_SCANOPT_BW_DITHER = 0x8;
inline constexpr DWORD K_SCANOPT_IR = 0x10;
inline constexpr DWORD K_SCANOPT_DEWARP = 0x20;
inline constexpr DWORD K_HW_ROTATE_90 = 0x80;
inline constexpr DWORD K_HW_ROTATE_270 = 0x100;
inline constexpr DWORD K_BW_THRESHOLD = 0x200;
inline constexpr DWORD K_HW_ROTATE_AUTO = 0x400;
inline constexpr DWORD K_TONEMAP_PARAMETERS = 0x800;
inline constexpr DWORD K_NOISE_REMOVAL = 0x1000;
inline constexpr DWORD K_SHARPSMOOTH = 0x2000;
inline constexpr DWORD K_CONTENT_TYPE = 0x4000;

// Grey channels: wGreyChannel, and the bits of wGreyChannelsSupported.
inline constexpr DWORD K_GREY_RED = 1;
inline constexpr DWORD K_GREY_GREEN = 2;
inline constexpr DWORD K_GREY_BLUE = 4;
inline constexpr DWORD K_GREY_NTSC = 8;
inline constexpr DWORD K_GREY_CCD = 16;
inline constexpr DWORD K_GREY_CCD_EMULATION = 32;

// Pixel order (wRawPixelOrder).
inline constexpr DWORD K_PIXEL_ORDER_RGB = 1;
inline constexpr DWORD K_PIXEL_ORDER_BGR = 2;
inline constexpr DWORD K_PIXEL_ORDER_RGBABC = 3;
inline constexpr DWORD K_PIXEL_ORDER_BGRABC = 4;
inline constexpr DWORD K_PIXEL_ORDER_RGB_OSLIN = 5;
inline constexpr DWORD K_PIXEL_ORDER_BGR_OSLIN = 6;

// Scan method (wScanMethod, and the argument of GetResCCDCapabilities).
inline constexpr DWORD K_SCAN_METHOD_FLATBED = 0;
inline constexpr DWORD K_SCAN_METHOD_ADF = 1;
inline constexpr DWORD K_SCAN_METHOD_QFV_POSITIVE = 2;
inline constexpr DWORD K_SCAN_METHOD_QFV_NEGATIVE = 3;

// Feed edge (wFeedEdge).
inline constexpr DWORD K_FEED_EDGE_TOP = 0;
inline constexpr DWORD K_FEED_EDGE_LEFT = 1;
inline constexpr DWORD K_FEED_EDGE_BOTTOM = 2;
inline constexpr DWORD K_FEED_EDGE_RIGHT = 3;

// Content type (byContentType).
inline constexpr DWORD K_CONTENT_ANY = 0;
inline constexpr DWORD K_CONTENT_PHOTO = 1;
inline constexpr DWORD K_CONTENT_DOCUMENT = 2;

// Feeder options: bits of dwADFOptionsSupported and of the argument of SetADFOptions.
inline constexpr DWORD K_ADF_DUPLEX = 0x1;
inline constexpr DWORD K_ADF_SINGLEPAGE_FLOW = 0x2;
inline constexpr DWORD K_ADF_MULTIPAGE_FLOW = 0x4;
inline constexpr DWORD K_ADF_FAST_DUPLEX_MODE = 0x8;
inline constexpr DWORD K_ADF_FLIP_DUPLEX_PAGE_DATA = 0x10;
inline constexpr DWORD K_ADF_FLIP_DUPLEX_PAGE_DATA_SHORTSIDE = 0x20;
inline constexpr DWORD K_ADF_DPD_LENGTH = 0x40;
inline constexpr DWORD K_ADF_DPD_THICKNESS = 0x80;
inline constexpr DWORD K_ADF_LONGPAGE_MODE = 0x100;
inline constexpr DWORD K_ADF_BLACK_BACKGROUND = 0x200;
inline constexpr DWORD K_ADF_DUPLEX_TABLET_LAYOUT = 0x400;
inline constexpr DWORD K_ADF_OVERSCAN = 0x800;

// Hardware duplex switch (wHWDuplexToggleType) and input trays (dwInputTrayOptions).
inline constexpr DWORD K_STATE_CHANGEABLE = 1;
inline constexpr DWORD K_SW_CONTROL = 2;
inline constexpr DWORD K_ADF_INTRAY_SELECT = 1;
inline constexpr DWORD K_ADF_INTRAY_DETECT = 2;

// Control-panel values; the others come with the control-panel methods.
inline constexpr DWORD K_CONTROL_PANEL_VALUE_VIRTUAL_EVENTS = 64;

// Hardware property tags of IHWProperty.
inline constexpr WCHAR PROPSTR_CCDTYPE[] = u"PROPSTR_CCDTYPE";
inline constexpr WCHAR PROPSTR_ACTIVELAMP[] = u"PROPSTR_ACTIVELAMP";
inline constexpr WCHAR PROPSTR_SUPPORTQFV[] = u"PROPSTR_SUPPORTQFV";
inline constexpr WCHAR PROPSTR_SUPPORTADF[] = u"PROPSTR_SUPPORTADF";
inline constexpr WCHAR PROPSTR_FWVERSION[] = u"PROPSTR_FWVERSION";
inline constexpr WCHAR PROPSTR_ADFFWVERSION[] = u"PROPSTR_ADFFWVERSION";

// NVRAM string sizes in bytes, terminator included.
inline constexpr DWORD NVRAM_SIZE_SN = 14;
inline constexpr DWORD NVRAM_SIZE_ASSET = 64;
inline constexpr DWORD NVRAM_SIZE_SYSLOCATION = 512;
inline constexpr DWORD NVRAM_SIZE_UUID = 40;

// Booleans are BYTEs: 0 false, anything else true. Sizes in 1/300 inch, resolutions in dpi.

struct SCANNER_CAPABILITIES {
  BYTE byModelNumber[16];                   // model string, NUL-terminated ASCII, at most 16 bytes with the NUL
  WORD wLampWarmupTime;                     // lamp warm-up time
  WORD wOpticalResolution;                  // optical resolution, dpi
  WORD wMaximumXResolution;                 // largest horizontal resolution, dpi
  WORD wMaximumYResolution;                 // largest vertical resolution, dpi
  WORD wMinimumResolution;                  // smallest resolution, dpi
  DWORD dwMaximumWidth;                     // largest scan width, 1/300 inch
  DWORD dwMinimumWidth;                     // smallest scan width, 1/300 inch
  DWORD dwMaximumHeight;                    // largest scan length, 1/300 inch
  DWORD dwMinimumHeight;                    // smallest scan length, 1/300 inch
  WORD wRawPixelOrder;                      // order of the colour samples in the data (pixel-order code)
  WORD wPixelPacking;                       // sample packing: 1 packed (samples of a pixel together), other values planar
  DWORD dwScanModesSupported;               // set of scan-mode bits
  DWORD dwScanOptionsSupported;             // set of scan-option bits
  WORD wGreyChannelsSupported;              // set of grey-channel bits
  WORD wPaperPath;                          // paper path: 0 flatbed, any other value scroll-fed
  WORD wGammaTableSize;                     // obsolete gamma table size
  BYTE byColorBitsPerChannel[8];            // supported bits per channel in colour, list ended by the first 0
  BYTE byGreyBitsPerChannel[8];             // supported bits per channel in grey, list ended by the first 0
  DWORD dwGammaEntriesPerChannel;           // gamma table entries per channel
  DWORD dwGammaMaxEntryValue;               // largest gamma entry value
  WORD dwGammaBytesPerEntry;                // bytes per gamma entry; 16 bits wide despite its prefix
  WORD wMaxGreyCCDResolution;               // largest resolution of the grey-CCD channel, dpi
  DWORD dwMaxRotationBytes;                 // largest image, in bytes, that the flatbed path rotates in hardware
  BYTE byCanSharpen;                        // boolean: sharpening available
  BYTE byCanSmooth;                         // boolean: smoothing available
  signed char cSharpSmoothDefault;          // default sharpen/smooth level, signed
  BYTE byNoiseRemovalDefault;               // default noise-removal level
  WORD wReserved[12];                       // reserved, 0
};
static_assert(sizeof(SCANNER_CAPABILITIES) == 124);

struct TONEMAP_PARAMETERS {
  WORD wGamma;                              // gamma in thousandths (2200 is 2.2)
  BYTE byBrightness;                        // brightness
  BYTE byContrast;                          // contrast
  WORD wHighlight;                          // highlight point
  WORD wShadow;                             // shadow point
};
static_assert(sizeof(TONEMAP_PARAMETERS) == 8);

struct SCANNER_PARAMETERS {
  DWORD dwLeft;                             // left edge of the scan window, 1/300 inch (pixels with the pixel-coordinates option)
  DWORD dwTop;                              // top edge of the window, same unit
  DWORD dwWidth;                            // width of the window, same unit
  DWORD dwLength;                           // length of the window, same unit
  DWORD dwScanMode;                         // one scan mode
  DWORD dwScanOptions;                      // set of scan-option bits
  BYTE byBitsPerChannel;                    // bits per channel
  WORD wXResolution;                        // horizontal resolution, dpi
  WORD wYResolution;                        // vertical resolution, dpi
  WORD wGreyChannel;                        // one grey channel
  WORD wScanMethod;                         // one scan method
  DWORD dwBWThreshold;                      // line-art threshold on a 16-bit scale (option K_BW_THRESHOLD)
  WORD wFeedEdge;                           // one feed edge
  TONEMAP_PARAMETERS tonemap;               // tone map (option K_TONEMAP_PARAMETERS)
  signed char cSharpSmoothLevel;            // sharpen/smooth level, signed (option K_SHARPSMOOTH)
  BYTE byNoiseRemovalLevel;                 // noise-removal level (option K_NOISE_REMOVAL)
  BYTE byContentType;                       // one content type (option K_CONTENT_TYPE)
  BYTE byReserved;                          // reserved, 0
  WORD wReserved;                           // reserved, 0
  DWORD dwReserved[7];                      // reserved, 0
};
static_assert(sizeof(SCANNER_PARAMETERS) == 84);

struct BUFFER_INFO {
  DWORD dwPixelWidth;                       // pixels per line of the scan
  DWORD dwPixelHeight;                      // lines of the scan
  DWORD dwBytesPerLine;                     // bytes per line
  DWORD dwReserved[10];                     // reserved, 0
};
static_assert(sizeof(BUFFER_INFO) == 52);

struct ADF_CAPABILITIES {
  BYTE byHasADF;                            // boolean: a feeder is present
  BYTE byModelNumber[16];                   // model string, NUL-terminated ASCII, at most 16 bytes with the NUL
  WORD wADFType;                            // feeder type: 0 platen or flatbed, 1 scroll-fed
  WORD wOpticalResolution;                  // optical resolution, dpi
  WORD wMaximumXResolution;                 // largest horizontal resolution, dpi
  WORD wMaximumYResolution;                 // largest vertical resolution, dpi
  WORD wMinimumResolution;                  // smallest resolution, dpi
  DWORD dwMaximumWidth;                     // largest scan width, 1/300 inch
  DWORD dwMinimumWidth;                     // smallest scan width, 1/300 inch
  DWORD dwMaximumHeight;                    // largest scan length, 1/300 inch
  DWORD dwMinimumHeight;                    // smallest scan length, 1/300 inch
  DWORD dwScanModesSupported;               // set of scan-mode bits
  DWORD dwScanOptionsSupported;             // set of scan-option bits
  WORD wGreyChannelsSupported;              // set of grey-channel bits
  WORD wGammaTableSize;                     // obsolete gamma table size
  BYTE byColorBitsPerChannel[8];            // supported bits per channel in colour, list ended by the first 0
  BYTE byGreyBitsPerChannel[8];             // supported bits per channel in grey, list ended by the first 0
  DWORD dwGammaEntriesPerChannel;           // gamma table entries per channel
  DWORD dwGammaMaxEntryValue;               // largest gamma entry value
  WORD dwGammaBytesPerEntry;                // bytes per gamma entry; 16 bits wide despite its prefix
  WORD wMaxGreyCCDResolution;               // largest resolution of the grey-CCD channel, dpi
  BYTE byCanSharpen;                        // boolean: sharpening available
  BYTE byCanSmooth;                         // boolean: smoothing available
  signed char cSharpSmoothDefault;          // default sharpen/smooth level, signed
  BYTE byNoiseRemovalDefault;               // default noise-removal level
  WORD wReserved[14];                       // reserved, 0
};
static_assert(sizeof(ADF_CAPABILITIES) == 116);

struct ADF2_CAPABILITIES {
  BYTE byHasADF;                            // boolean: a feeder is present
  BYTE byModelNumber[16];                   // model string, NUL-terminated ASCII, at most 16 bytes with the NUL
  WORD wADFType;                            // feeder type: 0 platen or flatbed, 1 scroll-fed
  BYTE byADFCanDetectEndOfPage;             // boolean: the feeder detects the end of a page
  BYTE byADFFeedCanDetectLengthOfPage;      // boolean: the feeder measures the page length
  DWORD dwADFOptionsSupported;              // set of feeder-option bits
  WORD wOpticalResolution;                  // optical resolution, dpi
  WORD wMaximumXResolution;                 // largest horizontal resolution, dpi
  WORD wMaximumYResolution;                 // largest vertical resolution, dpi
  WORD wMinimumResolution;                  // smallest resolution, dpi
  DWORD dwMaximumWidth;                     // largest scan width, 1/300 inch
  DWORD dwMinimumWidth;                     // smallest scan width, 1/300 inch
  DWORD dwMaximumHeight;                    // largest scan length, 1/300 inch
  DWORD dwMinimumHeight;                    // smallest scan length, 1/300 inch
  DWORD dwDuplexMaximumWidth;               // largest width in duplex, 1/300 inch
  DWORD dwDuplexMinimumWidth;               // smallest width in duplex, 1/300 inch
  DWORD dwDuplexMaximumHeight;              // largest length in duplex, 1/300 inch
  DWORD dwDuplexMinimumHeight;              // smallest length in duplex, 1/300 inch
  DWORD dwScanModesSupported;               // set of scan-mode bits
  DWORD dwScanOptionsSupported;             // set of scan-option bits
  WORD wGreyChannelsSupported;              // set of grey-channel bits
  BYTE byColorBitsPerChannel[8];            // supported bits per channel in colour, list ended by the first 0
  BYTE byGreyBitsPerChannel[8];             // supported bits per channel in grey, list ended by the first 0
  DWORD dwGammaEntriesPerChannel;           // gamma table entries per channel
  DWORD dwGammaMaxEntryValue;               // largest gamma entry value
  WORD dwGammaBytesPerEntry;                // bytes per gamma entry; 16 bits wide despite its prefix
  WORD wMaxGreyCCDResolution;               // largest resolution of the grey-CCD channel, dpi
  DWORD dwLongPageMaximumHeight;            // largest length in long-page mode, 1/300 inch
  DWORD dwDuplexLongPageMaximumHeight;      // largest duplex length in long-page mode, 1/300 inch
  DWORD dwOverscanYDelta;                   // extra length scanned above and below the page with K_ADF_OVERSCAN, 1/300 inch
  BYTE byCanSharpen;                        // boolean: sharpening available
  BYTE byCanSmooth;                         // boolean: smoothing available
  signed char cSharpSmoothDefault;          // default sharpen/smooth level, signed
  BYTE byNoiseRemovalDefault;               // default noise-removal level
  WORD wReserved[31];                       // reserved, 0
};
static_assert(sizeof(ADF2_CAPABILITIES) == 188);

struct ADF3_CAPABILITIES {
  BYTE byHasADF;                            // boolean: a feeder is present
  BYTE byModelNumber[16];                   // model string, NUL-terminated ASCII, at most 16 bytes with the NUL
  WORD wADFType;                            // feeder type: 0 platen or flatbed, 1 scroll-fed
  BYTE byADFCanDetectEndOfPage;             // boolean: the feeder detects the end of a page
  BYTE byADFFeedCanDetectLengthOfPage;      // boolean: the feeder measures the page length
  BYTE byHasHWDuplexToggle;                 // boolean: a hardware simplex/duplex switch exists
  WORD wHWDuplexToggleType;                 // set of switch bits: K_STATE_CHANGEABLE 1, K_SW_CONTROL 2
  BYTE byADFReverseOrder;                   // boolean: the feeder delivers pages in reverse order
  DWORD dwADFOptionsSupported;              // set of feeder-option bits
  WORD wOpticalResolution;                  // optical resolution, dpi
  WORD wMaximumXResolution;                 // largest horizontal resolution, dpi
  WORD wMaximumYResolution;                 // largest vertical resolution, dpi
  WORD wMinimumResolution;                  // smallest resolution, dpi
  DWORD dwMaximumWidth;                     // largest scan width, 1/300 inch
  DWORD dwMinimumWidth;                     // smallest scan width, 1/300 inch
  DWORD dwMaximumHeight;                    // largest scan length, 1/300 inch
  DWORD dwMinimumHeight;                    // smallest scan length, 1/300 inch
  DWORD dwDuplexMaximumWidth;               // largest width in duplex, 1/300 inch
  DWORD dwDuplexMinimumWidth;               // smallest width in duplex, 1/300 inch
  DWORD dwDuplexMaximumHeight;              // largest length in duplex, 1/300 inch
  DWORD dwDuplexMinimumHeight;              // smallest length in duplex, 1/300 inch
  DWORD dwScanModesSupported;               // set of scan-mode bits
  DWORD dwScanOptionsSupported;             // set of scan-option bits
  WORD wGreyChannelsSupported;              // set of grey-channel bits
  BYTE byColorBitsPerChannel[8];            // supported bits per channel in colour, list ended by the first 0
  BYTE byGreyBitsPerChannel[8];             // supported bits per channel in grey, list ended by the first 0
  DWORD dwGammaEntriesPerChannel;           // gamma table entries per channel
  DWORD dwGammaMaxEntryValue;               // largest gamma entry value
  WORD dwGammaBytesPerEntry;                // bytes per gamma entry; 16 bits wide despite its prefix
  WORD wMaxGreyCCDResolution;               // largest resolution of the grey-CCD channel, dpi
  WORD wMaxFeederCapacity;                  // feeder capacity, sheets
  WORD wRotation;                           // rotation
  DWORD dwLongPageMaximumHeight;            // largest length in long-page mode, 1/300 inch
  DWORD dwDuplexLongPageMaximumHeight;      // largest duplex length in long-page mode, 1/300 inch
  DWORD dwOverscanYDelta;                   // extra length scanned above and below the page with K_ADF_OVERSCAN, 1/300 inch
  BYTE byCanSharpen;                        // boolean: sharpening available
  BYTE byCanSmooth;                         // boolean: smoothing available
  signed char cSharpSmoothDefault;          // default sharpen/smooth level, signed
  BYTE byNoiseRemovalDefault;               // default noise-removal level
  WORD wReserved[30];                       // reserved, 0
};
static_assert(sizeof(ADF3_CAPABILITIES) == 192);

struct ADF4_CAPABILITIES {
  BYTE byHasADF;                            // boolean: a feeder is present
  BYTE byModelNumber[16];                   // model string, NUL-terminated ASCII, at most 16 bytes with the NUL
  WORD wADFType;                            // feeder type: 0 platen or flatbed, 1 scroll-fed
  WORD wLampWarmupTime;                     // lamp warm-up time
  WORD wNumInputTrays;                      // number of input trays
  DWORD dwInputTrayOptions;                 // set of tray bits: K_ADF_INTRAY_SELECT 1, K_ADF_INTRAY_DETECT 2
  DWORD dwMaxRotationSimplexBytes;          // largest simplex image, in bytes, that the feeder path rotates in hardware
  DWORD dwMaxRotationDuplexBytes;           // largest duplex image, in bytes, that the feeder path rotates in hardware
  WORD wReserved[36];                       // reserved, 0
};
static_assert(sizeof(ADF4_CAPABILITIES) == 108);

struct ADF_INTRAY_CAPABILITIES {
  BYTE byADFCanDetectEndOfPage;             // boolean: the feeder detects the end of a page
  BYTE byADFFeedCanDetectLengthOfPage;      // boolean: the feeder measures the page length
  BYTE byHasHWDuplexToggle;                 // boolean: a hardware simplex/duplex switch exists
  WORD wHWDuplexToggleType;                 // set of switch bits: K_STATE_CHANGEABLE 1, K_SW_CONTROL 2
  BYTE byADFReverseOrder;                   // boolean: the feeder delivers pages in reverse order
  DWORD dwADFOptionsSupported;              // set of feeder-option bits
  WORD wADFDuplexDefaultHWOrientation;      // default hardware orientation of duplex back sides
  WORD wHasDuplexSensor;                    // duplex sensor present
  WORD wOpticalResolution;                  // optical resolution, dpi
  WORD wMaximumXResolution;                 // largest horizontal resolution, dpi
  WORD wMaximumYResolution;                 // largest vertical resolution, dpi
  WORD wMinimumResolution;                  // smallest resolution, dpi
  DWORD dwMaximumWidth;                     // largest scan width, 1/300 inch
  DWORD dwMinimumWidth;                     // smallest scan width, 1/300 inch
  DWORD dwMaximumHeight;                    // largest scan length, 1/300 inch
  DWORD dwMinimumHeight;                    // smallest scan length, 1/300 inch
  DWORD dwDuplexMaximumWidth;               // largest width in duplex, 1/300 inch
  DWORD dwDuplexMinimumWidth;               // smallest width in duplex, 1/300 inch
  DWORD dwDuplexMaximumHeight;              // largest length in duplex, 1/300 inch
  DWORD dwDuplexMinimumHeight;              // smallest length in duplex, 1/300 inch
  DWORD dwInputMaximumWidth;                // largest sheet width the tray takes, 1/300 inch
  DWORD dwInputMinimumWidth;                // smallest sheet width the tray takes, 1/300 inch
  DWORD dwInputMaximumHeight;               // largest sheet length the tray takes, 1/300 inch
  DWORD dwInputMinimumHeight;               // smallest sheet length the tray takes, 1/300 inch
  DWORD dwScanModesSupported;               // set of scan-mode bits
  DWORD dwScanOptionsSupported;             // set of scan-option bits
  WORD wGreyChannelsSupported;              // set of grey-channel bits
  BYTE byColorBitsPerChannel[8];            // supported bits per channel in colour, list ended by the first 0
  BYTE byGreyBitsPerChannel[8];             // supported bits per channel in grey, list ended by the first 0
  DWORD dwGammaEntriesPerChannel;           // gamma table entries per channel
  DWORD dwGammaMaxEntryValue;               // largest gamma entry value
  WORD dwGammaBytesPerEntry;                // bytes per gamma entry; 16 bits wide despite its prefix
  WORD wMaxGreyCCDResolution;               // largest resolution of the grey-CCD channel, dpi
  WORD wMaxFeederCapacity;                  // feeder capacity, sheets
  WORD wRotation;                           // rotation
  WORD wIntrayOrientation;                  // orientation of sheets in the tray
  WORD wCustomOrientationOffset;            // offset of a custom orientation
  DWORD dwLongPageMaximumHeight;            // largest length in long-page mode, 1/300 inch
  DWORD dwDuplexLongPageMaximumHeight;      // largest duplex length in long-page mode, 1/300 inch
  DWORD dwOverscanYDelta;                   // extra length scanned above and below the page with K_ADF_OVERSCAN, 1/300 inch
  BYTE byCanSharpen;                        // boolean: sharpening available
  BYTE byCanSmooth;                         // boolean: smoothing available
  signed char cSharpSmoothDefault;          // default sharpen/smooth level, signed
  BYTE byNoiseRemovalDefault;               // default noise-removal level
  WORD wReserved[12];                       // reserved, 0
};
static_assert(sizeof(ADF_INTRAY_CAPABILITIES) == 160);

struct NVRAM_CAPABILITIES {
  WORD wNVRAMSize;                          // size of the device NVRAM, bytes
  DWORD dwReserved[10];                     // reserved, 0
};
static_assert(sizeof(NVRAM_CAPABILITIES) == 44);

struct NVRAMWrapper_CAPABILITIES {
  WORD wNVRAMSize;                          // size of the device NVRAM, bytes
  DWORD dwNVRAMSupportedValues;             // set of the named NVRAM values available
  DWORD dwNVRAMSupportedStrings;            // set of the named NVRAM strings available
};
static_assert(sizeof(NVRAMWrapper_CAPABILITIES) == 12);

struct CONTROL_PANEL_CAPABILITIES {
  BYTE byHasControlPanel;                   // boolean: a control panel is present
  DWORD dwSupportedValues;                  // set of the panel values available
  DWORD dwSupportedStrings;                 // set of the panel strings available
  DWORD dwCurrentCodePage;                  // code page of panel strings
  WORD wMaxStringCharacters[32];            // longest text of each panel string, characters
  DWORD dwSupportedCodePages[16];           // code pages accepted
  DWORD dwDestinationListEntries;           // number of destination-list entries
  WORD dwMaxDestinationListEntryLength;     // longest destination entry; 16 bits wide despite its prefix
  DWORD dwSupportedLCDlanguages;            // set of panel display languages
  DWORD dwReserved[9];                      // reserved, 0
};
static_assert(sizeof(CONTROL_PANEL_CAPABILITIES) == 192);

struct RGB_MATRIX_CAPABILITIES {
  WORD wScanModesSupported;                 // scan modes in which the matrix applies
  BYTE byCanUploadMatrix;                   // boolean: the matrix can be read from the device
  BYTE byCanDownloadMatrix;                 // boolean: the matrix can be written to the device
  DWORD dwReserved[10];                     // reserved, 0
};
static_assert(sizeof(RGB_MATRIX_CAPABILITIES) == 44);

struct RGB_MATRIX {
  double dm11;                              // row 1, column 1 of the 3 x 3 colour matrix
  double dm12;                              // row 1, column 2 of the 3 x 3 colour matrix
  double dm13;                              // row 1, column 3 of the 3 x 3 colour matrix
  double dm21;                              // row 2, column 1 of the 3 x 3 colour matrix
  double dm22;                              // row 2, column 2 of the 3 x 3 colour matrix
  double dm23;                              // row 2, column 3 of the 3 x 3 colour matrix
  double dm31;                              // row 3, column 1 of the 3 x 3 colour matrix
  double dm32;                              // row 3, column 2 of the 3 x 3 colour matrix
  double dm33;                              // row 3, column 3 of the 3 x 3 colour matrix
};
static_assert(sizeof(RGB_MATRIX) == 72);

struct CALIBRATION_AREA {
  DWORD dwLeft;                             // left edge of the calibration area, 1/300 inch
  DWORD dwTop;                              // top edge, 1/300 inch
  DWORD dwWidth;                            // width, 1/300 inch
  DWORD dwLength;                           // length, 1/300 inch
  DWORD dwReserved[10];                     // reserved, 0
};
static_assert(sizeof(CALIBRATION_AREA) == 56);

struct STRINGTABLE_CAPABILITIES {
  BYTE byHasStringTable;                    // boolean: a default string table exists
  WORD wStringTableSize;                    // size of the string table, bytes
  WORD wMaxStrings;                         // number of strings
  DWORD dwReserved[10];                     // reserved, 0
};
static_assert(sizeof(STRINGTABLE_CAPABILITIES) == 48);

struct CONVOLUTION_CAPABILITIES {
  WORD wRows;                               // rows of the convolution matrix
  WORD wColumns;                            // columns of the convolution matrix
  BYTE byHasSymmetricMatrices;              // boolean: only symmetric matrices
  BYTE byHasSeparateRGBMatrices;            // boolean: one matrix per colour
  BYTE byHasPowerOf2ScalingOnly;            // boolean: scales must be powers of 2
  WORD wMaxHWConvolutionResolution;         // largest resolution with hardware convolution, dpi
  WORD wReserved[19];                       // reserved, 0
};
static_assert(sizeof(CONVOLUTION_CAPABILITIES) == 48);

struct RESCCD_DISCRETE {
  WORD wXRes;                               // horizontal resolution, dpi
  WORD wYRes;                               // vertical resolution, dpi
  BYTE byNumCCD;                            // number of CCD lines used
};
static_assert(sizeof(RESCCD_DISCRETE) == 6);

struct RESCCD_CONTINUOUS {
  WORD wMinXRes;                            // smallest horizontal resolution, dpi
  WORD wMaxXRes;                            // largest horizontal resolution, dpi
  WORD wMinYRes;                            // smallest vertical resolution, dpi
  WORD wMaxYRes;                            // largest vertical resolution, dpi
  BYTE byNumCCD;                            // number of CCD lines used
  signed char bXYSame;                      // boolean, signed 8 bits: both resolutions must be equal
};
static_assert(sizeof(RESCCD_CONTINUOUS) == 10);

struct RESCCD_CAPABILITIES {
  WORD wDiscreteResCount;                   // number of valid entries of wDiscreteRes
  WORD wContinuousResCount;                 // number of valid entries of wContinuousRes
  RESCCD_DISCRETE wDiscreteRes[30];         // discrete resolutions
  RESCCD_CONTINUOUS wContinuousRes[30];     // resolution ranges
  DWORD dwXMagCorrectDiscrete;              // horizontal magnification correction of the discrete resolutions
  DWORD dwReserved[9];                      // reserved, 0
};
static_assert(sizeof(RESCCD_CAPABILITIES) == 524);

struct COMPRESSION_CAPABILITIES {
  DWORD dwTypesOfCompression;               // set of compression types (1 none, 4 JPEG)
  DWORD dwDefaultCompressionType;           // default compression type
  DWORD dwCompressionLongevity;             // longevity of the compressed data (2 pass-through)
  DWORD dwJPEGLevelMinimum;                 // smallest JPEG quality level
  DWORD dwJPEGLevelMaximum;                 // largest JPEG quality level
  DWORD dwCompressionOptions;               // set of compression options (1 JPEG level)
  WORD wMaxHWCompressionResolution;         // largest resolution with hardware compression, dpi
  DWORD dwExcludeColorCompressionTypes;     // compression types not available in colour
  DWORD dwExcludeGreyscaleCompressionTypes; // compression types not available in grey
  DWORD dwExcludeBWCompressionTypes;        // compression types not available in line art
  WORD wReserved[12];                       // reserved, 0
};
static_assert(sizeof(COMPRESSION_CAPABILITIES) == 64);

struct COLORDROPOUT_CAPABILITIES {
  BYTE byHasColorDropout;                   // boolean: colour dropout available
  WORD wMaxDropoutColorsSupported;          // number of dropout colours supported (ColorDropout does not enforce it)
  WORD wMaxDropoutLevel;                    // largest dropout level (not enforced)
  WORD wRecommendedDropoutLevel;            // recommended dropout level
  DWORD dwLUTentriesPerChannel;             // entries per channel of the dropout table
  DWORD dwLUTmaxEntryValue;                 // largest entry value
  DWORD dwLUTbytesPerEntry;                 // bytes per entry
  WORD wDropoutAlgorithm;                   // dropout algorithm code
  WORD wReserved[8];                        // reserved, 0
};
static_assert(sizeof(COLORDROPOUT_CAPABILITIES) == 40);

struct FENRO_RGB {
  BYTE byRed;                               // red, 0..255
  BYTE byGreen;                             // green, 0..255
  BYTE byBlue;                              // blue, 0..255
};
static_assert(sizeof(FENRO_RGB) == 3);

struct EVENT_CAPABILITIES {
  DWORD dwAppEventsSupported;               // set of FENRO_EVENT bits that SendAppEvent accepts
  DWORD dwDriverEventsSupported;            // set of FENRO_EVENT bits that driver-event subscription handles
  DWORD dwReserved[10];                     // reserved, 0
};
static_assert(sizeof(EVENT_CAPABILITIES) == 48);

// Field offsets.
static_assert(offsetof(SCANNER_CAPABILITIES, byModelNumber) == 0);
static_assert(offsetof(SCANNER_CAPABILITIES, wLampWarmupTime) == 16);
static_assert(offsetof(SCANNER_CAPABILITIES, wOpticalResolution) == 18);
static_assert(offsetof(SCANNER_CAPABILITIES, wMaximumXResolution) == 20);
static_assert(offsetof(SCANNER_CAPABILITIES, wMaximumYResolution) == 22);
static_assert(offsetof(SCANNER_CAPABILITIES, wMinimumResolution) == 24);
static_assert(offsetof(SCANNER_CAPABILITIES, dwMaximumWidth) == 28);
static_assert(offsetof(SCANNER_CAPABILITIES, dwMinimumWidth) == 32);
static_assert(offsetof(SCANNER_CAPABILITIES, dwMaximumHeight) == 36);
static_assert(offsetof(SCANNER_CAPABILITIES, dwMinimumHeight) == 40);
static_assert(offsetof(SCANNER_CAPABILITIES, wRawPixelOrder) == 44);
static_assert(offsetof(SCANNER_CAPABILITIES, wPixelPacking) == 46);
static_assert(offsetof(SCANNER_CAPABILITIES, dwScanModesSupported) == 48);
static_assert(offsetof(SCANNER_CAPABILITIES, dwScanOptionsSupported) == 52);
static_assert(offsetof(SCANNER_CAPABILITIES, wGreyChannelsSupported) == 56);
static_assert(offsetof(SCANNER_CAPABILITIES, wPaperPath) == 58);
static_assert(offsetof(SCANNER_CAPABILITIES, wGammaTableSize) == 60);
static_assert(offsetof(SCANNER_CAPABILITIES, byColorBitsPerChannel) == 62);
static_assert(offsetof(SCANNER_CAPABILITIES, byGreyBitsPerChannel) == 70);
static_assert(offsetof(SCANNER_CAPABILITIES, dwGammaEntriesPerChannel) == 80);
static_assert(offsetof(SCANNER_CAPABILITIES, dwGammaMaxEntryValue) == 84);
static_assert(offsetof(SCANNER_CAPABILITIES, dwGammaBytesPerEntry) == 88);
static_assert(offsetof(SCANNER_CAPABILITIES, wMaxGreyCCDResolution) == 90);
static_assert(offsetof(SCANNER_CAPABILITIES, dwMaxRotationBytes) == 92);
static_assert(offsetof(SCANNER_CAPABILITIES, byCanSharpen) == 96);
static_assert(offsetof(SCANNER_CAPABILITIES, byCanSmooth) == 97);
static_assert(offsetof(SCANNER_CAPABILITIES, cSharpSmoothDefault) == 98);
static_assert(offsetof(SCANNER_CAPABILITIES, byNoiseRemovalDefault) == 99);
static_assert(offsetof(SCANNER_CAPABILITIES, wReserved) == 100);
static_assert(offsetof(TONEMAP_PARAMETERS, wGamma) == 0);
static_assert(offsetof(TONEMAP_PARAMETERS, byBrightness) == 2);
static_assert(offsetof(TONEMAP_PARAMETERS, byContrast) == 3);
static_assert(offsetof(TONEMAP_PARAMETERS, wHighlight) == 4);
static_assert(offsetof(TONEMAP_PARAMETERS, wShadow) == 6);
static_assert(offsetof(SCANNER_PARAMETERS, dwLeft) == 0);
static_assert(offsetof(SCANNER_PARAMETERS, dwTop) == 4);
static_assert(offsetof(SCANNER_PARAMETERS, dwWidth) == 8);
static_assert(offsetof(SCANNER_PARAMETERS, dwLength) == 12);
static_assert(offsetof(SCANNER_PARAMETERS, dwScanMode) == 16);
static_assert(offsetof(SCANNER_PARAMETERS, dwScanOptions) == 20);
static_assert(offsetof(SCANNER_PARAMETERS, byBitsPerChannel) == 24);
static_assert(offsetof(SCANNER_PARAMETERS, wXResolution) == 26);
static_assert(offsetof(SCANNER_PARAMETERS, wYResolution) == 28);
static_assert(offsetof(SCANNER_PARAMETERS, wGreyChannel) == 30);
static_assert(offsetof(SCANNER_PARAMETERS, wScanMethod) == 32);
static_assert(offsetof(SCANNER_PARAMETERS, dwBWThreshold) == 36);
static_assert(offsetof(SCANNER_PARAMETERS, wFeedEdge) == 40);
static_assert(offsetof(SCANNER_PARAMETERS, tonemap) == 42);
static_assert(offsetof(SCANNER_PARAMETERS, cSharpSmoothLevel) == 50);
static_assert(offsetof(SCANNER_PARAMETERS, byNoiseRemovalLevel) == 51);
static_assert(offsetof(SCANNER_PARAMETERS, byContentType) == 52);
static_assert(offsetof(SCANNER_PARAMETERS, byReserved) == 53);
static_assert(offsetof(SCANNER_PARAMETERS, wReserved) == 54);
static_assert(offsetof(SCANNER_PARAMETERS, dwReserved) == 56);
static_assert(offsetof(BUFFER_INFO, dwPixelWidth) == 0);
static_assert(offsetof(BUFFER_INFO, dwPixelHeight) == 4);
static_assert(offsetof(BUFFER_INFO, dwBytesPerLine) == 8);
static_assert(offsetof(BUFFER_INFO, dwReserved) == 12);
static_assert(offsetof(ADF_CAPABILITIES, byHasADF) == 0);
static_assert(offsetof(ADF_CAPABILITIES, byModelNumber) == 1);
static_assert(offsetof(ADF_CAPABILITIES, wADFType) == 18);
static_assert(offsetof(ADF_CAPABILITIES, wOpticalResolution) == 20);
static_assert(offsetof(ADF_CAPABILITIES, wMaximumXResolution) == 22);
static_assert(offsetof(ADF_CAPABILITIES, wMaximumYResolution) == 24);
static_assert(offsetof(ADF_CAPABILITIES, wMinimumResolution) == 26);
static_assert(offsetof(ADF_CAPABILITIES, dwMaximumWidth) == 28);
static_assert(offsetof(ADF_CAPABILITIES, dwMinimumWidth) == 32);
static_assert(offsetof(ADF_CAPABILITIES, dwMaximumHeight) == 36);
static_assert(offsetof(ADF_CAPABILITIES, dwMinimumHeight) == 40);
static_assert(offsetof(ADF_CAPABILITIES, dwScanModesSupported) == 44);
static_assert(offsetof(ADF_CAPABILITIES, dwScanOptionsSupported) == 48);
static_assert(offsetof(ADF_CAPABILITIES, wGreyChannelsSupported) == 52);
static_assert(offsetof(ADF_CAPABILITIES, wGammaTableSize) == 54);
static_assert(offsetof(ADF_CAPABILITIES, byColorBitsPerChannel) == 56);
static_assert(offsetof(ADF_CAPABILITIES, byGreyBitsPerChannel) == 64);
static_assert(offsetof(ADF_CAPABILITIES, dwGammaEntriesPerChannel) == 72);
static_assert(offsetof(ADF_CAPABILITIES, dwGammaMaxEntryValue) == 76);
static_assert(offsetof(ADF_CAPABILITIES, dwGammaBytesPerEntry) == 80);
static_assert(offsetof(ADF_CAPABILITIES, wMaxGreyCCDResolution) == 82);
static_assert(offsetof(ADF_CAPABILITIES, byCanSharpen) == 84);
static_assert(offsetof(ADF_CAPABILITIES, byCanSmooth) == 85);
static_assert(offsetof(ADF_CAPABILITIES, cSharpSmoothDefault) == 86);
static_assert(offsetof(ADF_CAPABILITIES, byNoiseRemovalDefault) == 87);
static_assert(offsetof(ADF_CAPABILITIES, wReserved) == 88);
static_assert(offsetof(ADF2_CAPABILITIES, byHasADF) == 0);
static_assert(offsetof(ADF2_CAPABILITIES, byModelNumber) == 1);
static_assert(offsetof(ADF2_CAPABILITIES, wADFType) == 18);
static_assert(offsetof(ADF2_CAPABILITIES, byADFCanDetectEndOfPage) == 20);
static_assert(offsetof(ADF2_CAPABILITIES, byADFFeedCanDetectLengthOfPage) == 21);
static_assert(offsetof(ADF2_CAPABILITIES, dwADFOptionsSupported) == 24);
static_assert(offsetof(ADF2_CAPABILITIES, wOpticalResolution) == 28);
static_assert(offsetof(ADF2_CAPABILITIES, wMaximumXResolution) == 30);
static_assert(offsetof(ADF2_CAPABILITIES, wMaximumYResolution) == 32);
static_assert(offsetof(ADF2_CAPABILITIES, wMinimumResolution) == 34);
static_assert(offsetof(ADF2_CAPABILITIES, dwMaximumWidth) == 36);
static_assert(offsetof(ADF2_CAPABILITIES, dwMinimumWidth) == 40);
static_assert(offsetof(ADF2_CAPABILITIES, dwMaximumHeight) == 44);
static_assert(offsetof(ADF2_CAPABILITIES, dwMinimumHeight) == 48);
static_assert(offsetof(ADF2_CAPABILITIES, dwDuplexMaximumWidth) == 52);
static_assert(offsetof(ADF2_CAPABILITIES, dwDuplexMinimumWidth) == 56);
static_assert(offsetof(ADF2_CAPABILITIES, dwDuplexMaximumHeight) == 60);
static_assert(offsetof(ADF2_CAPABILITIES, dwDuplexMinimumHeight) == 64);
static_assert(offsetof(ADF2_CAPABILITIES, dwScanModesSupported) == 68);
static_assert(offsetof(ADF2_CAPABILITIES, dwScanOptionsSupported) == 72);
static_assert(offsetof(ADF2_CAPABILITIES, wGreyChannelsSupported) == 76);
static_assert(offsetof(ADF2_CAPABILITIES, byColorBitsPerChannel) == 78);
static_assert(offsetof(ADF2_CAPABILITIES, byGreyBitsPerChannel) == 86);
static_assert(offsetof(ADF2_CAPABILITIES, dwGammaEntriesPerChannel) == 96);
static_assert(offsetof(ADF2_CAPABILITIES, dwGammaMaxEntryValue) == 100);
static_assert(offsetof(ADF2_CAPABILITIES, dwGammaBytesPerEntry) == 104);
static_assert(offsetof(ADF2_CAPABILITIES, wMaxGreyCCDResolution) == 106);
static_assert(offsetof(ADF2_CAPABILITIES, dwLongPageMaximumHeight) == 108);
static_assert(offsetof(ADF2_CAPABILITIES, dwDuplexLongPageMaximumHeight) == 112);
static_assert(offsetof(ADF2_CAPABILITIES, dwOverscanYDelta) == 116);
static_assert(offsetof(ADF2_CAPABILITIES, byCanSharpen) == 120);
static_assert(offsetof(ADF2_CAPABILITIES, byCanSmooth) == 121);
static_assert(offsetof(ADF2_CAPABILITIES, cSharpSmoothDefault) == 122);
static_assert(offsetof(ADF2_CAPABILITIES, byNoiseRemovalDefault) == 123);
static_assert(offsetof(ADF2_CAPABILITIES, wReserved) == 124);
static_assert(offsetof(ADF3_CAPABILITIES, byHasADF) == 0);
static_assert(offsetof(ADF3_CAPABILITIES, byModelNumber) == 1);
static_assert(offsetof(ADF3_CAPABILITIES, wADFType) == 18);
static_assert(offsetof(ADF3_CAPABILITIES, byADFCanDetectEndOfPage) == 20);
static_assert(offsetof(ADF3_CAPABILITIES, byADFFeedCanDetectLengthOfPage) == 21);
static_assert(offsetof(ADF3_CAPABILITIES, byHasHWDuplexToggle) == 22);
static_assert(offsetof(ADF3_CAPABILITIES, wHWDuplexToggleType) == 24);
static_assert(offsetof(ADF3_CAPABILITIES, byADFReverseOrder) == 26);
static_assert(offsetof(ADF3_CAPABILITIES, dwADFOptionsSupported) == 28);
static_assert(offsetof(ADF3_CAPABILITIES, wOpticalResolution) == 32);
static_assert(offsetof(ADF3_CAPABILITIES, wMaximumXResolution) == 34);
static_assert(offsetof(ADF3_CAPABILITIES, wMaximumYResolution) == 36);
static_assert(offsetof(ADF3_CAPABILITIES, wMinimumResolution) == 38);
static_assert(offsetof(ADF3_CAPABILITIES, dwMaximumWidth) == 40);
static_assert(offsetof(ADF3_CAPABILITIES, dwMinimumWidth) == 44);
static_assert(offsetof(ADF3_CAPABILITIES, dwMaximumHeight) == 48);
static_assert(offsetof(ADF3_CAPABILITIES, dwMinimumHeight) == 52);
static_assert(offsetof(ADF3_CAPABILITIES, dwDuplexMaximumWidth) == 56);
static_assert(offsetof(ADF3_CAPABILITIES, dwDuplexMinimumWidth) == 60);
static_assert(offsetof(ADF3_CAPABILITIES, dwDuplexMaximumHeight) == 64);
static_assert(offsetof(ADF3_CAPABILITIES, dwDuplexMinimumHeight) == 68);
static_assert(offsetof(ADF3_CAPABILITIES, dwScanModesSupported) == 72);
static_assert(offsetof(ADF3_CAPABILITIES, dwScanOptionsSupported) == 76);
static_assert(offsetof(ADF3_CAPABILITIES, wGreyChannelsSupported) == 80);
static_assert(offsetof(ADF3_CAPABILITIES, byColorBitsPerChannel) == 82);
static_assert(offsetof(ADF3_CAPABILITIES, byGreyBitsPerChannel) == 90);
static_assert(offsetof(ADF3_CAPABILITIES, dwGammaEntriesPerChannel) == 100);
static_assert(offsetof(ADF3_CAPABILITIES, dwGammaMaxEntryValue) == 104);
static_assert(offsetof(ADF3_CAPABILITIES, dwGammaBytesPerEntry) == 108);
static_assert(offsetof(ADF3_CAPABILITIES, wMaxGreyCCDResolution) == 110);
static_assert(offsetof(ADF3_CAPABILITIES, wMaxFeederCapacity) == 112);
static_assert(offsetof(ADF3_CAPABILITIES, wRotation) == 114);
static_assert(offsetof(ADF3_CAPABILITIES, dwLongPageMaximumHeight) == 116);
static_assert(offsetof(ADF3_CAPABILITIES, dwDuplexLongPageMaximumHeight) == 120);
static_assert(offsetof(ADF3_CAPABILITIES, dwOverscanYDelta) == 124);
static_assert(offsetof(ADF3_CAPABILITIES, byCanSharpen) == 128);
static_assert(offsetof(ADF3_CAPABILITIES, byCanSmooth) == 129);
static_assert(offsetof(ADF3_CAPABILITIES, cSharpSmoothDefault) == 130);
static_assert(offsetof(ADF3_CAPABILITIES, byNoiseRemovalDefault) == 131);
static_assert(offsetof(ADF3_CAPABILITIES, wReserved) == 132);
static_assert(offsetof(ADF4_CAPABILITIES, byHasADF) == 0);
static_assert(offsetof(ADF4_CAPABILITIES, byModelNumber) == 1);
static_assert(offsetof(ADF4_CAPABILITIES, wADFType) == 18);
static_assert(offsetof(ADF4_CAPABILITIES, wLampWarmupTime) == 20);
static_assert(offsetof(ADF4_CAPABILITIES, wNumInputTrays) == 22);
static_assert(offsetof(ADF4_CAPABILITIES, dwInputTrayOptions) == 24);
static_assert(offsetof(ADF4_CAPABILITIES, dwMaxRotationSimplexBytes) == 28);
static_assert(offsetof(ADF4_CAPABILITIES, dwMaxRotationDuplexBytes) == 32);
static_assert(offsetof(ADF4_CAPABILITIES, wReserved) == 36);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, byADFCanDetectEndOfPage) == 0);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, byADFFeedCanDetectLengthOfPage) == 1);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, byHasHWDuplexToggle) == 2);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, wHWDuplexToggleType) == 4);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, byADFReverseOrder) == 6);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, dwADFOptionsSupported) == 8);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, wADFDuplexDefaultHWOrientation) == 12);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, wHasDuplexSensor) == 14);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, wOpticalResolution) == 16);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, wMaximumXResolution) == 18);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, wMaximumYResolution) == 20);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, wMinimumResolution) == 22);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, dwMaximumWidth) == 24);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, dwMinimumWidth) == 28);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, dwMaximumHeight) == 32);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, dwMinimumHeight) == 36);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, dwDuplexMaximumWidth) == 40);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, dwDuplexMinimumWidth) == 44);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, dwDuplexMaximumHeight) == 48);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, dwDuplexMinimumHeight) == 52);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, dwInputMaximumWidth) == 56);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, dwInputMinimumWidth) == 60);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, dwInputMaximumHeight) == 64);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, dwInputMinimumHeight) == 68);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, dwScanModesSupported) == 72);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, dwScanOptionsSupported) == 76);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, wGreyChannelsSupported) == 80);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, byColorBitsPerChannel) == 82);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, byGreyBitsPerChannel) == 90);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, dwGammaEntriesPerChannel) == 100);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, dwGammaMaxEntryValue) == 104);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, dwGammaBytesPerEntry) == 108);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, wMaxGreyCCDResolution) == 110);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, wMaxFeederCapacity) == 112);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, wRotation) == 114);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, wIntrayOrientation) == 116);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, wCustomOrientationOffset) == 118);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, dwLongPageMaximumHeight) == 120);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, dwDuplexLongPageMaximumHeight) == 124);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, dwOverscanYDelta) == 128);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, byCanSharpen) == 132);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, byCanSmooth) == 133);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, cSharpSmoothDefault) == 134);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, byNoiseRemovalDefault) == 135);
static_assert(offsetof(ADF_INTRAY_CAPABILITIES, wReserved) == 136);
static_assert(offsetof(NVRAM_CAPABILITIES, wNVRAMSize) == 0);
static_assert(offsetof(NVRAM_CAPABILITIES, dwReserved) == 4);
static_assert(offsetof(NVRAMWrapper_CAPABILITIES, wNVRAMSize) == 0);
static_assert(offsetof(NVRAMWrapper_CAPABILITIES, dwNVRAMSupportedValues) == 4);
static_assert(offsetof(NVRAMWrapper_CAPABILITIES, dwNVRAMSupportedStrings) == 8);
static_assert(offsetof(CONTROL_PANEL_CAPABILITIES, byHasControlPanel) == 0);
static_assert(offsetof(CONTROL_PANEL_CAPABILITIES, dwSupportedValues) == 4);
static_assert(offsetof(CONTROL_PANEL_CAPABILITIES, dwSupportedStrings) == 8);
static_assert(offsetof(CONTROL_PANEL_CAPABILITIES, dwCurrentCodePage) == 12);
static_assert(offsetof(CONTROL_PANEL_CAPABILITIES, wMaxStringCharacters) == 16);
static_assert(offsetof(CONTROL_PANEL_CAPABILITIES, dwSupportedCodePages) == 80);
static_assert(offsetof(CONTROL_PANEL_CAPABILITIES, dwDestinationListEntries) == 144);
static_assert(offsetof(CONTROL_PANEL_CAPABILITIES, dwMaxDestinationListEntryLength) == 148);
static_assert(offsetof(CONTROL_PANEL_CAPABILITIES, dwSupportedLCDlanguages) == 152);
static_assert(offsetof(CONTROL_PANEL_CAPABILITIES, dwReserved) == 156);
static_assert(offsetof(RGB_MATRIX_CAPABILITIES, wScanModesSupported) == 0);
static_assert(offsetof(RGB_MATRIX_CAPABILITIES, byCanUploadMatrix) == 2);
static_assert(offsetof(RGB_MATRIX_CAPABILITIES, byCanDownloadMatrix) == 3);
static_assert(offsetof(RGB_MATRIX_CAPABILITIES, dwReserved) == 4);
static_assert(offsetof(RGB_MATRIX, dm11) == 0);
static_assert(offsetof(RGB_MATRIX, dm12) == 8);
static_assert(offsetof(RGB_MATRIX, dm13) == 16);
static_assert(offsetof(RGB_MATRIX, dm21) == 24);
static_assert(offsetof(RGB_MATRIX, dm22) == 32);
static_assert(offsetof(RGB_MATRIX, dm23) == 40);
static_assert(offsetof(RGB_MATRIX, dm31) == 48);
static_assert(offsetof(RGB_MATRIX, dm32) == 56);
static_assert(offsetof(RGB_MATRIX, dm33) == 64);
static_assert(offsetof(CALIBRATION_AREA, dwLeft) == 0);
static_assert(offsetof(CALIBRATION_AREA, dwTop) == 4);
static_assert(offsetof(CALIBRATION_AREA, dwWidth) == 8);
static_assert(offsetof(CALIBRATION_AREA, dwLength) == 12);
static_assert(offsetof(CALIBRATION_AREA, dwReserved) == 16);
static_assert(offsetof(STRINGTABLE_CAPABILITIES, byHasStringTable) == 0);
static_assert(offsetof(STRINGTABLE_CAPABILITIES, wStringTableSize) == 2);
static_assert(offsetof(STRINGTABLE_CAPABILITIES, wMaxStrings) == 4);
static_assert(offsetof(STRINGTABLE_CAPABILITIES, dwReserved) == 8);
static_assert(offsetof(CONVOLUTION_CAPABILITIES, wRows) == 0);
static_assert(offsetof(CONVOLUTION_CAPABILITIES, wColumns) == 2);
static_assert(offsetof(CONVOLUTION_CAPABILITIES, byHasSymmetricMatrices) == 4);
static_assert(offsetof(CONVOLUTION_CAPABILITIES, byHasSeparateRGBMatrices) == 5);
static_assert(offsetof(CONVOLUTION_CAPABILITIES, byHasPowerOf2ScalingOnly) == 6);
static_assert(offsetof(CONVOLUTION_CAPABILITIES, wMaxHWConvolutionResolution) == 8);
static_assert(offsetof(CONVOLUTION_CAPABILITIES, wReserved) == 10);
static_assert(offsetof(RESCCD_DISCRETE, wXRes) == 0);
static_assert(offsetof(RESCCD_DISCRETE, wYRes) == 2);
static_assert(offsetof(RESCCD_DISCRETE, byNumCCD) == 4);
static_assert(offsetof(RESCCD_CONTINUOUS, wMinXRes) == 0);
static_assert(offsetof(RESCCD_CONTINUOUS, wMaxXRes) == 2);
static_assert(offsetof(RESCCD_CONTINUOUS, wMinYRes) == 4);
static_assert(offsetof(RESCCD_CONTINUOUS, wMaxYRes) == 6);
static_assert(offsetof(RESCCD_CONTINUOUS, byNumCCD) == 8);
static_assert(offsetof(RESCCD_CONTINUOUS, bXYSame) == 9);
static_assert(offsetof(RESCCD_CAPABILITIES, wDiscreteResCount) == 0);
static_assert(offsetof(RESCCD_CAPABILITIES, wContinuousResCount) == 2);
static_assert(offsetof(RESCCD_CAPABILITIES, wDiscreteRes) == 4);
static_assert(offsetof(RESCCD_CAPABILITIES, wContinuousRes) == 184);
static_assert(offsetof(RESCCD_CAPABILITIES, dwXMagCorrectDiscrete) == 484);
static_assert(offsetof(RESCCD_CAPABILITIES, dwReserved) == 488);
static_assert(offsetof(COMPRESSION_CAPABILITIES, dwTypesOfCompression) == 0);
static_assert(offsetof(COMPRESSION_CAPABILITIES, dwDefaultCompressionType) == 4);
static_assert(offsetof(COMPRESSION_CAPABILITIES, dwCompressionLongevity) == 8);
static_assert(offsetof(COMPRESSION_CAPABILITIES, dwJPEGLevelMinimum) == 12);
static_assert(offsetof(COMPRESSION_CAPABILITIES, dwJPEGLevelMaximum) == 16);
static_assert(offsetof(COMPRESSION_CAPABILITIES, dwCompressionOptions) == 20);
static_assert(offsetof(COMPRESSION_CAPABILITIES, wMaxHWCompressionResolution) == 24);
static_assert(offsetof(COMPRESSION_CAPABILITIES, dwExcludeColorCompressionTypes) == 28);
static_assert(offsetof(COMPRESSION_CAPABILITIES, dwExcludeGreyscaleCompressionTypes) == 32);
static_assert(offsetof(COMPRESSION_CAPABILITIES, dwExcludeBWCompressionTypes) == 36);
static_assert(offsetof(COMPRESSION_CAPABILITIES, wReserved) == 40);
static_assert(offsetof(COLORDROPOUT_CAPABILITIES, byHasColorDropout) == 0);
static_assert(offsetof(COLORDROPOUT_CAPABILITIES, wMaxDropoutColorsSupported) == 2);
static_assert(offsetof(COLORDROPOUT_CAPABILITIES, wMaxDropoutLevel) == 4);
static_assert(offsetof(COLORDROPOUT_CAPABILITIES, wRecommendedDropoutLevel) == 6);
static_assert(offsetof(COLORDROPOUT_CAPABILITIES, dwLUTentriesPerChannel) == 8);
static_assert(offsetof(COLORDROPOUT_CAPABILITIES, dwLUTmaxEntryValue) == 12);
static_assert(offsetof(COLORDROPOUT_CAPABILITIES, dwLUTbytesPerEntry) == 16);
static_assert(offsetof(COLORDROPOUT_CAPABILITIES, wDropoutAlgorithm) == 20);
static_assert(offsetof(COLORDROPOUT_CAPABILITIES, wReserved) == 22);
static_assert(offsetof(FENRO_RGB, byRed) == 0);
static_assert(offsetof(FENRO_RGB, byGreen) == 1);
static_assert(offsetof(FENRO_RGB, byBlue) == 2);
static_assert(offsetof(EVENT_CAPABILITIES, dwAppEventsSupported) == 0);
static_assert(offsetof(EVENT_CAPABILITIES, dwDriverEventsSupported) == 4);
static_assert(offsetof(EVENT_CAPABILITIES, dwReserved) == 8);
