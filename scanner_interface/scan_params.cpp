// IScanner: describing the scanner and preparing a scan. The capability record, the size of
// the image that parameters produce, the default gamma curve and scan-parameter block, the
// translation of SCANNER_PARAMETERS into the block that StartScan sends, and the
// application's gamma tables.
#include <cmath>
#include <cstring>
#include <new>

#include "scanner_interface/scan_geometry.h"
#include "scanner_interface/scanner.h"
#include "scanner_interface/struct_dumps.h"

namespace {

// Three 256-byte curves laid end to end, 3 * 256 = 768; InitializeScanner allocates this much and
// records it in m_dwGammaSize.
constexpr DWORD kDefaultGammaBytes = 768;
constexpr DWORD kAppGammaChannelBytes = 131072;  // 65536 entries of 2 bytes

// The default curve: a gamma of 2.2 over a linear stretch of 10..170 onto 0..255.
void FillDefaultCurve(BYTE* pCurve) {
  for (int i = 0; i < 256; ++i) {
    float f;
    // The ramp itself gives 0 at entry 10 and 255 at entry 170, so the clamped ends join it
    // without a step and f stays within 0..255, which keeps the BYTE conversion below in range.
    if (i < 10)
      f = 0.0f;
    else if (i > 170)
      f = 255.0f;
    else
      f = static_cast<float>((i - 10) * 255.0 / 160.0);
    // The exponent is about 1 / 2.2. Entry 90 gives f = 80 * 255 / 160 = 127.5, half of full
    // scale; 0.5 to this power is about 0.73, and 255 times that is cut, not rounded, to 186.
    const double p = std::pow(static_cast<double>(f) / 255.0, 0.4545454446934474);
    pCurve[i] = static_cast<BYTE>(static_cast<int>(255.0 * p));
  }
}

// Grey channel code of the block from the record's channel bit.
DWORD GreyCode(WORD wGreyChannel) {
  // The whole word is compared rather than tested bit by bit, so K_GREY_CCD, or several channel
  // bits together, ends in the default code 3.
  switch (wGreyChannel) {
    case K_GREY_RED: return 0;
    case K_GREY_GREEN: return 1;
    case K_GREY_BLUE: return 2;
    default: return 3;
  }
}

}  // namespace

// ---- internal operations -------------------------------------------------------------

void CScanner::SetDefaultScParam(QDR_ScParam_WIA* pBlock) {
  // Fields 42 to 45 are left as they stand.
  const QDR_ScParam_WIA kept = *pBlock;
  *pBlock = QDR_ScParam_WIA{};
  // The block was just reset as a whole, so these four values have to come back from the copy
  // taken beforehand.
  pBlock->dwGrayChannel = kept.dwGrayChannel;
  pBlock->dwBWThreshold = kept.dwBWThreshold;
  pBlock->dwDitherParam1 = kept.dwDitherParam1;
  pBlock->dwDitherParam2 = kept.dwDitherParam2;
  pBlock->ADF = 7;
  pBlock->OpticalXResolution = 600;
  pBlock->OpticalYResolution = 600;
  pBlock->BedWidth = 8000;
  pBlock->BedHeight = 14000;
  pBlock->IntensityRange.lMax = 6;
  pBlock->IntensityRange.lStep = 1;
  pBlock->ContrastRange.lMax = 6;
  pBlock->ContrastRange.lStep = 1;
  pBlock->SupportedDataTypes = 7;
  pBlock->Xresolution = 300;
  pBlock->Yresolution = 300;
  pBlock->MaxBufferSize = 7650;
  // The image defaults must agree with each other: 2550 pixels at 24 bits are 7650 bytes a line,
  // which is also MaxBufferSize, and the window extents repeat WidthPixels and Lines.
  pBlock->WidthPixels = 2550;
  pBlock->WidthBytes = 7650;
  pBlock->Lines = 4200;
  pBlock->DataType = 3;
  pBlock->PixelBits = 24;
  pBlock->Intensity = 3;
  pBlock->Contrast = 3;
  pBlock->Window.xExtent = 2550;
  pBlock->Window.yExtent = 4200;
}

namespace {

// The steps both transforms share, once the pixel values are known. The values were checked
// by ValidateScanParameters, so each fits its field.
void FillBlock(const SCANNER_PARAMETERS& p, const ScanWindowPixels& w, QDR_ScParam_WIA* b) {
  const uint32_t px = static_cast<uint32_t>(w.width);
  const uint32_t bits = p.byBitsPerChannel;
  b->WidthPixels = static_cast<LONG>(px);
  // A mode outside these three leaves DataType, WidthBytes and PixelBits as the block already had
  // them.
  switch (p.dwScanMode) {
    case K_SCANMODE_COLOR:
      b->DataType = 3;
      // Bytes of one channel are worked out first, then tripled: 2550 pixels give 7650 bytes at 8
      // bits per channel and 15300 at 16.
      b->WidthBytes = static_cast<LONG>(((bits * px) >> 3) * 3);
      b->PixelBits = static_cast<LONG>(bits * 3);
      break;
    case K_SCANMODE_GREYSCALE:
      b->DataType = 2;
      b->WidthBytes = static_cast<LONG>((bits * px) >> 3);
      b->PixelBits = static_cast<LONG>(bits);
      b->dwGrayChannel = GreyCode(p.wGreyChannel);
      break;
    case K_SCANMODE_BW:
      b->DataType = 1;
      // Line art packs eight pixels to a byte whatever byBitsPerChannel says, and the + 7 rounds a
      // partial byte up: 2550 pixels need 2557 >> 3 = 319 bytes.
      b->WidthBytes = static_cast<LONG>((px + 7) >> 3);
      b->PixelBits = static_cast<LONG>(bits);
      b->dwGrayChannel = GreyCode(p.wGreyChannel);
      break;
    default:
      break;
  }
  b->Intensity = 3;
  b->Contrast = 3;
  b->Lines = static_cast<LONG>(w.length);
  b->Xresolution = p.wXResolution;
  b->Yresolution = p.wYResolution;
  b->Window.xPos = static_cast<LONG>(w.left);
  b->Window.yPos = static_cast<LONG>(w.top);
  b->Window.xExtent = static_cast<LONG>(w.width);
  b->Window.yExtent = static_cast<LONG>(w.length);
  // The buffer is one line long, so this has to follow the switch that sets WidthBytes.
  b->MaxBufferSize = b->WidthBytes;
  // The caller's threshold is scaled down by 256, so 0x8000 becomes 128, the same value used when
  // the option is not set.
  b->dwBWThreshold = (p.dwScanOptions & K_BW_THRESHOLD) != 0 ? p.dwBWThreshold >> 8 : 128;
}

}  // namespace

// Differs from TransformToPixelCoordinate only in the extra status request for line art. Both pass
// the whole record to ScaleScanWindow, so neither converts units itself, and both return TRUE in
// every case.
BOOL CScanner::TransformScanParameter(const SCANNER_PARAMETERS* p, QDR_ScParam_WIA* b) {
  // Cleared for each new set of parameters so that a value from an earlier scan does not carry
  // over.
  m_bPackGrayToBW = 0;
  ScanWindowPixels w{};
  ScaleScanWindow(*p, &w);
  FillBlock(*p, w, b);
  // The line-art path asks for the status once more; its answer is not used.
  if (p->dwScanMode == K_SCANMODE_BW) Request(ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0);
  return TRUE;
}

BOOL CScanner::TransformToPixelCoordinate(const SCANNER_PARAMETERS* p, QDR_ScParam_WIA* b) {
  m_bPackGrayToBW = 0;
  ScanWindowPixels w{};
  ScaleScanWindow(*p, &w);
  FillBlock(*p, w, b);
  return TRUE;
}

// ---- IScanner ------------------------------------------------------------------------

HRESULT CScanner::GetScannerCapabilities(DWORD hSession, SCANNER_CAPABILITIES* pScannerCapabilities,
                                         DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetScannerCababilities", hSession, pdwErrorCode);
  if (!frame.PointersPresent({pScannerCapabilities})) return E_POINTER;
  // Cleared before the session is looked up, so a refused call leaves an empty record.
  std::memset(pScannerCapabilities, 0, sizeof *pScannerCapabilities);
  frame.ClearErrorCode();
  if (!frame.LookUpSession() || !frame.CheckLock()) return frame.Result();
  // Taken only after the session and lock checks have passed, and held until the return, so the
  // record is filled and logged under the object's mutex.
  std::lock_guard<std::recursive_mutex> guard(ObjectMutex());
  SCANNER_CAPABILITIES& c = *pScannerCapabilities;
  // The length comes from the source array, so byModelNumber must be at least as large as
  // kScannerModel; whatever follows it stays zero from the memset.
  std::memcpy(c.byModelNumber, kScannerModel, sizeof kScannerModel);
  c.wLampWarmupTime = 0;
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
  c.dwScanModesSupported = K_SCANMODE_COLOR | K_SCANMODE_GREYSCALE | K_SCANMODE_BW;
  c.dwScanOptionsSupported = K_SCANOPT_PIXEL_COORDINATES | K_SCANOPT_QUALITY | K_SCANOPT_BW_DITHER | K_BW_THRESHOLD;
  c.wGreyChannelsSupported = K_GREY_RED | K_GREY_GREEN | K_GREY_BLUE | K_GREY_CCD;
  c.wPaperPath = 1;
  c.wGammaTableSize = 0;
  c.byColorBitsPerChannel[0] = 8;
  c.byColorBitsPerChannel[1] = 16;
  c.byGreyBitsPerChannel[0] = 8;
  c.byGreyBitsPerChannel[1] = 16;
  // 65536 entries of 2 bytes make the 131072 bytes per channel that SetGammaTable insists on, so
  // these figures and kAppGammaChannelBytes must change together.
  c.dwGammaEntriesPerChannel = 65536;
  c.dwGammaMaxEntryValue = 65535;
  c.dwGammaBytesPerEntry = 2;
  c.wMaxGreyCCDResolution = 600;
  if (m_pLog != nullptr) DumpScannerCapabilities(*m_pLog, c, 0);
  return frame.Result();
}

HRESULT CScanner::GetBufferInfo(DWORD hSession, SCANNER_PARAMETERS* pScanParam, BUFFER_INFO* pBufferInfo,
                                DWORD* pdwdErrorCode) {
  CMethodFrame frame(this, "scanif::GetBufferInfo", hSession, pdwdErrorCode);
  return frame.Run({pScanParam, pBufferInfo}, FrameWork::kLocked, [&] {
    std::memset(pBufferInfo, 0, sizeof *pBufferInfo);
    ScanImageSize size{};
    if (!DeliveredImageSize(*pScanParam, &size)) {
      // The window cannot be scanned as asked: no size is reported.
      frame.Fail(SERR_INVALID_PARAMETER);
      return;
    }
    pBufferInfo->dwPixelWidth = size.width;
    pBufferInfo->dwPixelHeight = size.height;
    pBufferInfo->dwBytesPerLine = size.bytesPerLine;
    if (m_pLog != nullptr) DumpBufferInfo(*m_pLog, *pBufferInfo, 0);
    // With an unknown mode the call fails, yet the sizes already stored stay in the caller's
    // record.
    if (!size.modeKnown) frame.Fail(SERR_INVALID_PARAMETER);
  });
}

HRESULT CScanner::InitializeScanner(DWORD hSession, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::InitializeScanner", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    LogQDR("## QDR : SetFlag_CmdForFenro(TRUE)");
    m_objScanCtrl.SetFlag_CmdForFenro(TRUE);
    LogQDR("## QDR : SetFlag_CmdForFW(TRUE)");
    m_objScanCtrl.SetFlag_CmdForFW(TRUE);
    // A table that is already held, including one from SetGammaTable, survives a repeated
    // initialisation.
    if (m_pbyGamma == nullptr) {
      LogQDR("## QDR: Set Default GAMMA");
      BYTE* table = new BYTE[kDefaultGammaBytes];
      FillDefaultCurve(table);
      std::memcpy(table + 256, table, 256);
      std::memcpy(table + 512, table, 256);
      m_pbyGamma = table;
      // Here the size counts the whole table, while SetGammaTable stores the size of one channel,
      // so a reader must not take this field for the length of the allocation in both cases.
      m_dwGammaSize = kDefaultGammaBytes;
    }
    if (m_bScParamInit == 0) {
      SetDefaultScParam(&m_sScParam);
      m_bScParamInit = 1;
    }
  });
}

HRESULT CScanner::SetScannerParameters(DWORD hSession, SCANNER_PARAMETERS* pScanParam, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SetScannerParameters", hSession, pdwErrorCode);
  return frame.Run({pScanParam}, FrameWork::kLocked, [&] {
    if (m_pLog != nullptr) DumpScannerParameters(*m_pLog, *pScanParam, 0);
    // Values that device control cannot scan from (a resolution of 0, a depth it has no
    // reader for, a window past its 32-bit arithmetic) are refused before anything changes.
    if (!ValidateScanParameters(*pScanParam)) {
      LogQDR("## QDR : ==> ScanParameter refused ");
      frame.Fail(SERR_INVALID_PARAMETER);
      return;
    }
    if (BusyPoll(frame) == BusyPollResult::kRequestFailed) return;
    // InitializeScanner may not have run yet. The transforms fill only part of the block, so the
    // defaults must be in place before them.
    if (m_bScParamInit == 0) {
      SetDefaultScParam(&m_sScParam);
      m_bScParamInit = 1;
    }
    // Asked before the transform, so a failed inquiry leaves the image settings of the block
    // unchanged.
    if (!InquireStatus()) {
      frame.Fail(SERR_SCANNER_COMMUNICATION_FAILED);
      return;
    }
    LogQDR("## QDR : bySensorStatus = 0x%.2X ", static_cast<unsigned>(m_sImgStatus.bySensorStatus));
    if ((pScanParam->dwScanOptions & K_SCANOPT_PIXEL_COORDINATES) != 0) {
      LogQDR("## QDR : Transform to PixelCoordinate ");
      TransformToPixelCoordinate(pScanParam, &m_sScParam);
    } else {
      LogQDR("## QDR : Transform ScanParameter ");
      TransformScanParameter(pScanParam, &m_sScParam);
    }
    // The transforms do not touch ADF, so the bit must be both set and cleared here: the default 7
    // becomes 0x47 with dropout, and 0x47 & 0xBF returns to 7.
    if (m_bColorDropout)
      m_sScParam.ADF |= 0x40;
    else
      m_sScParam.ADF &= 0xBF;
    if ((pScanParam->dwScanOptions & K_SCANOPT_BW_DITHER) != 0) {
      m_sScParam.DitherPattern = 1;
      m_sScParam.dwDitherParam1 = 140;
      m_sScParam.dwDitherParam2 = 30;
    } else {
      // Only the pattern is switched off; the two dither parameters keep their last values.
      m_sScParam.DitherPattern = 0;
    }
  });
}

HRESULT CScanner::SetGammaTable(DWORD hSession, DWORD uSz, BYTE* pbyRed, BYTE* pbyGreen, BYTE* pbyBlue,
                                DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SetGammaTable", hSession, pdwErrorCode);
  return frame.Run({pbyRed, pbyGreen, pbyBlue}, FrameWork::kLocked, [&] {
    LogQDR("Check Gamma Table size");
    // The size is per channel and must match exactly; each of the three buffers has to hold that
    // many readable bytes.
    if (uSz != kAppGammaChannelBytes) {
      frame.Fail(SERR_INVALID_PARAMETER);
      return;
    }
    // The new table is had before the held one goes, so a failed allocation keeps it.
    BYTE* table = new BYTE[3 * static_cast<size_t>(kAppGammaChannelBytes)];
    DropGammaTable();
    LogQDR("## QDR : GetGammaTable to FW ");
    LogQDR("## QDR : USZ %d", static_cast<int>(uSz));
    // Red starts at offset 0, green at 131072 and blue at 262144. The data is copied, so the
    // caller may release its buffers after the call.
    std::memcpy(table, pbyRed, kAppGammaChannelBytes);
    std::memcpy(table + kAppGammaChannelBytes, pbyGreen, kAppGammaChannelBytes);
    std::memcpy(table + 2 * kAppGammaChannelBytes, pbyBlue, kAppGammaChannelBytes);
    m_pbyGamma = table;
    m_dwGammaSize = kAppGammaChannelBytes;
  });
}
