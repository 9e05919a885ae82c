// What the scanner does to the image in hardware besides the scan itself: the capabilities of
// its JPEG compression (the setters are in scan_options.cpp), its discrete resolutions, the
// convolution kernel and the colour-dropout table with the flag that makes later scans use it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "scanner_interface/scanner.h"

namespace {

constexpr WORD kScanMethodFeeder = 1;
constexpr WORD kFeederResolutions[] = {75, 100, 150, 200, 240, 300, 400, 500, 600};
constexpr DWORD kConvolutionTaps = 9;
constexpr int kDropCells = 32;

}  // namespace

// ---- CColorDropoutLUT ----------------------------------------------------------------------

CColorDropoutLUT::CColorDropoutLUT() : m_pbyTable(new (std::nothrow) BYTE[kEntries]), m_wCount(0) {
  if (m_pbyTable != nullptr) std::memset(m_pbyTable, 1, kEntries);
}

CColorDropoutLUT::~CColorDropoutLUT() { delete[] m_pbyTable; }

BOOL CColorDropoutLUT::Build(int count, const WORD* levels, const FENRO_RGB* colours) {
  if (m_pbyTable == nullptr) return FALSE;
  std::memset(m_pbyTable, 1, kEntries);
  if (count == 0) return TRUE;
  m_wCount = static_cast<WORD>(count);
  if (count < 1 || levels == nullptr || colours == nullptr) return TRUE;
  for (int i = 0; i < count; ++i) {
    const int level = levels[i];
    const int c[3] = {colours[i].byRed >> 3, colours[i].byGreen >> 3, colours[i].byBlue >> 3};
    int lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::max(0, c[k] - level);
      hi[k] = std::min(kDropCells - 1, c[k] + level);
    }
    for (int r = lo[0]; r <= hi[0]; ++r)
      for (int g = lo[1]; g <= hi[1]; ++g)
        std::memset(m_pbyTable + (r * kDropCells + g) * kDropCells + lo[2], 0, static_cast<size_t>(hi[2] - lo[2] + 1));
  }
  return TRUE;
}

BOOL CColorDropoutLUT::GetTable(const BYTE** ppTable, DWORD* pdwSize) const {
  if (m_pbyTable == nullptr || pdwSize == nullptr) return FALSE;
  if (ppTable != nullptr) *ppTable = m_pbyTable;
  *pdwSize = kEntries;
  return TRUE;
}

// ---- ICompression --------------------------------------------------------------------------

HRESULT CScanner::GetCompressionCapabilities(DWORD hSession, COMPRESSION_CAPABILITIES* pCompressionCapabilities,
                                             DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetCompressionCapabilities", hSession, pdwErrorCode);
  if (!frame.PointersPresent({pCompressionCapabilities})) return E_POINTER;
  // Cleared first, so that a refused call too hands back a clean record.
  std::memset(pCompressionCapabilities, 0, sizeof *pCompressionCapabilities);
  return frame.Run({pCompressionCapabilities}, FrameWork::kLocked, [&] {
    COMPRESSION_CAPABILITIES& c = *pCompressionCapabilities;
    c.dwTypesOfCompression = 5;  // none (1) and baseline JPEG (4)
    c.dwDefaultCompressionType = 1;
    c.dwCompressionLongevity = 2;
    c.dwJPEGLevelMinimum = 1;
    c.dwJPEGLevelMaximum = 12;
    c.dwCompressionOptions = 1;
    c.wMaxHWCompressionResolution = 600;
    c.dwExcludeColorCompressionTypes = 0;
    c.dwExcludeGreyscaleCompressionTypes = 0;
    c.dwExcludeBWCompressionTypes = 4;  // no JPEG for line art
  });
}

// ---- IResCCD -------------------------------------------------------------------------------

HRESULT CScanner::GetResCCDCapabilities(DWORD hSession, WORD wScanMethod, RESCCD_CAPABILITIES* pResCCDcaps,
                                        DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetResCCDCapabilities", hSession, pdwErrorCode);
  if (!frame.PointersPresent({pResCCDcaps})) return E_POINTER;
  std::memset(pResCCDcaps, 0, sizeof *pResCCDcaps);
  return frame.Run({pResCCDcaps}, FrameWork::kLocked, [&] {
    // Only the feeder has resolutions; every other method gets the cleared record.
    if (wScanMethod != kScanMethodFeeder) return;
    RESCCD_CAPABILITIES& c = *pResCCDcaps;
    c.wDiscreteResCount = static_cast<WORD>(std::size(kFeederResolutions));
    c.wContinuousResCount = 0;
    for (size_t i = 0; i < std::size(kFeederResolutions); ++i) {
      c.wDiscreteRes[i].wXRes = kFeederResolutions[i];
      c.wDiscreteRes[i].wYRes = kFeederResolutions[i];
      c.wDiscreteRes[i].byNumCCD = 0;
    }
    c.dwXMagCorrectDiscrete = 0;
  });
}

// ---- IConvolution --------------------------------------------------------------------------

HRESULT CScanner::GetConvolutionCapabilities(DWORD hSession, CONVOLUTION_CAPABILITIES* pConvolutionCapabilities,
                                             DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetConvolutionCapabilities", hSession, pdwErrorCode);
  if (!frame.PointersPresent({pConvolutionCapabilities})) return E_POINTER;
  std::memset(pConvolutionCapabilities, 0, sizeof *pConvolutionCapabilities);
  return frame.Run({pConvolutionCapabilities}, FrameWork::kLocked, [&] {
    pConvolutionCapabilities->wRows = 1;
    pConvolutionCapabilities->wColumns = kConvolutionTaps;
  });
}

// The device holds one 1 x 9 kernel with its scale (its capabilities say it has no matrix per
// colour), and device control writes it with the one qualifier it has. Each colour's kernel is
// sent in turn, red, green, blue, so the device is left with the last one; a caller that wants
// the same filtering on every channel passes the same kernel three times.
HRESULT CScanner::SetConvolutionMatrices(DWORD hSession, WORD wRows, WORD wColumns, BYTE* pbyRedMatrix,
                                         BYTE wRedScale, BYTE* pbyGreenMatrix, BYTE wGreenScale,
                                         BYTE* pbyBlueMatrix, BYTE wBlueScale, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SetConvolutionMatrices", hSession, pdwErrorCode);
  // Nine bytes are read from each matrix: a missing one is refused like a missing out-pointer.
  return frame.Run({pbyRedMatrix, pbyGreenMatrix, pbyBlueMatrix}, FrameWork::kLocked, [&] {
    if (wRows != 1 || wColumns != kConvolutionTaps) {
      frame.Fail(SERR_INVALID_PARAMETER);
      return;
    }
    struct Channel {
      const BYTE* matrix;
      BYTE scale;
      const char* line;
    };
    const Channel channels[] = {
        {pbyRedMatrix, wRedScale, "## QDR : ==> SetConvolution : R"},
        {pbyGreenMatrix, wGreenScale, "## QDR : ==> SetConvolution : G"},
        {pbyBlueMatrix, wBlueScale, "## QDR : ==> SetConvolution : B"},
    };
    for (const Channel& ch : channels) {
      DWORD block[kConvolutionTaps + 1];
      for (DWORD i = 0; i < kConvolutionTaps; ++i) block[i] = ch.matrix[i];
      block[kConvolutionTaps] = ch.scale;
      LogQDR("%s", ch.line);
      const BOOL ok = Request(ZOP_WRITE, QDRC_CONVOLUTION, QDRD_CONVOLUTION_GANNET, sizeof block, block);
      if (!ok || m_sImgStatus.dwLastErr != 0) {
        LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(m_sImgStatus.dwLastErr));
        LogQDR("## QDR : @@ FALSE @@ ");
        frame.FailKeepCode();
        return;
      }
    }
  });
}

// ---- IColorDropout -------------------------------------------------------------------------

HRESULT CScanner::GetColorDropoutCapabilities(DWORD hSession, COLORDROPOUT_CAPABILITIES* pDropCaps,
                                              DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetColorDropoutCapabilities", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    // The record is looked at only once the session and lock are known good.
    if (pDropCaps == nullptr) {
      frame.SetResult(E_POINTER);
      return;
    }
    // Not cleared: wReserved keeps what the caller passed.
    pDropCaps->byHasColorDropout = 1;
    pDropCaps->wMaxDropoutColorsSupported = 3;
    pDropCaps->wMaxDropoutLevel = 256;
    pDropCaps->wRecommendedDropoutLevel = 1;
    pDropCaps->dwLUTentriesPerChannel = 256;
    pDropCaps->dwLUTmaxEntryValue = 255;
    pDropCaps->dwLUTbytesPerEntry = 1;
    pDropCaps->wDropoutAlgorithm = 2;
  });
}

HRESULT CScanner::ColorDropout(DWORD hSession, WORD wNumColors, WORD* wDropoutLevel, FENRO_RGB* colors,
                               DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::ColorDropout", hSession, pdwErrorCode);
  // wNumColors entries are read from each array: missing ones are refused up front.
  const void* levels = wNumColors == 0 ? static_cast<const void*>(this) : wDropoutLevel;
  const void* colours = wNumColors == 0 ? static_cast<const void*>(this) : colors;
  return frame.Run({levels, colours}, FrameWork::kLocked, [&] {
    if (wNumColors == 0) {
      m_bColorDropout = 0;
      LogQDR("## QDR : ==> ColorDropout Disabled");
      return;
    }
    std::unique_ptr<BYTE[]> request(new (std::nothrow) BYTE[CColorDropoutLUT::kEntries]);
    CColorDropoutLUT lut;
    const BYTE* table = nullptr;
    DWORD size = 0;
    if (request == nullptr || !lut.Build(wNumColors, wDropoutLevel, colors) || !lut.GetTable(&table, &size) ||
        size != CColorDropoutLUT::kEntries) {
      // Nothing is sent and the flag stays as it was.
      frame.Fail(SERR_OUT_OF_MEMORY);
      return;
    }
    std::memcpy(request.get(), table, size);
    for (WORD i = 0; i < wNumColors; ++i)
      LogQDR("## QDR : ==> ColorDropout = (%d, %d, %d) Level = %d", static_cast<int>(colors[i].byRed),
             static_cast<int>(colors[i].byGreen), static_cast<int>(colors[i].byBlue),
             static_cast<int>(wDropoutLevel[i]));
    if (!Request(ZOP_WRITE, QDRC_COLORDROP_TABLE, 0, CColorDropoutLUT::kEntries, request.get())) {
      LogQDR("## QDR : @@ FALSE @@ ");
      frame.FailKeepCode();
      return;
    }
    m_bColorDropout = 1;
  });
}
