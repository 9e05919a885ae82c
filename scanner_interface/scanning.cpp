// IScanner: running a scan and the lamp. StartScan picks the sheet, checks for paper, sends
// the scan-parameter block, the gamma table the object holds and the JPEG level, and starts
// the scan; ReadScan and ReadScanEx fetch the page; StopScan ends it. A failed request of
// StartScan reports its mapped device code, so that a caller tells a jam from an empty feeder
// or a lost device.
#include <algorithm>
#include <cstring>
#include <memory>

#include "scanner_interface/scanner.h"

namespace {

constexpr DWORD kDefaultGammaBytes = 768;
constexpr DWORD kAppGammaChannelBytes = 131072;
constexpr DWORD kGamma16x8Bytes = 196608;   // three 65536-entry 8-bit curves
constexpr DWORD kGamma16x16Bytes = 393216;  // three 65536-entry 16-bit curves
constexpr BYTE kSensorPaperPresent = 0x02;
constexpr LONG kCompressionJpeg = 3;
// The JPEG level of a hardware-JPEG scan for which no level was chosen: the tables that
// device control also takes for a level byte of 0.
constexpr LONG kDefaultJpegLevel = 3;
constexpr LONG kDataTypeLineArt = 1;
constexpr LONG kFeederCardMode = 0x80;

struct LampState {
  DWORD dw[4];
};
static_assert(sizeof(LampState) == 16);

bool EightBitPath(LONG bits) { return bits == 1 || bits == 8 || bits / 3 == 8; }
bool SixteenBitPath(LONG bits) { return bits == 16 || bits / 3 == 16; }

// The image read qualifier of a depth; 0 for a depth that has no reader.
WORD ImageQualifier(LONG bits) {
  switch (bits) {
    case 1:
    case 8:
    case 24: return QDRD_8BITS_IMAGE_N_STATUS;
    case 16:
    case 48: return QDRD_16BITS_IMAGE_N_STATUS;
    default: return 0;
  }
}

}  // namespace

// The gamma download of StartScan. FALSE: the request failed (the caller reports it). The
// held table goes only once device control has taken it for the scanner; while a job's
// later sheets are answered without the device, it waits for the next scan.
BOOL CScanner::SendHeldGammaTable() {
  const LONG bits = m_sScParam.PixelBits;
  std::unique_ptr<BYTE[]> buffer;
  WORD wDTQ = 0;
  DWORD dwLength = 0;
  if (EightBitPath(bits)) {
    LogQDR("Send Gamma To FW 1 bit or 8 bit");
    LogQDR("GammaTable Size : %d", static_cast<int>(m_dwGammaSize));
    if (m_dwGammaSize == kDefaultGammaBytes) {
      buffer.reset(new BYTE[kDefaultGammaBytes]);
      std::memcpy(buffer.get(), m_pbyGamma, kDefaultGammaBytes);
      LogQDR("## QDR : ==> SetGammaTable8x8");
      wDTQ = 0x11;
      dwLength = kDefaultGammaBytes;
    } else if (m_dwGammaSize == kAppGammaChannelBytes) {
      // Each channel's 16-bit entries (little endian) become its 8-bit curve: the high byte.
      buffer.reset(new BYTE[kGamma16x8Bytes]);
      for (size_t k = 0; k < 3; ++k)
        for (size_t i = 0; i < 65536; ++i) buffer[k * 65536 + i] = m_pbyGamma[k * kAppGammaChannelBytes + 2 * i + 1];
      LogQDR("## QDR : ==> SetGammaTable16x8");
      wDTQ = QDRD_16x8_GAMMA_RGB;
      dwLength = kGamma16x8Bytes;
    } else {
      return TRUE;
    }
  } else if (SixteenBitPath(bits)) {
    buffer.reset(new BYTE[kGamma16x16Bytes]());
    if (m_dwGammaSize == kDefaultGammaBytes) {
      // The red curve, widened: entry e holds (curve[e >> 8]) << 8.
      for (size_t e = 0; e < 65536; ++e) {
        const WORD v = static_cast<WORD>(m_pbyGamma[e >> 8] << 8);
        buffer[2 * e] = static_cast<BYTE>(v & 0xFF);
        buffer[2 * e + 1] = static_cast<BYTE>(v >> 8);
      }
    } else if (m_dwGammaSize == kAppGammaChannelBytes) {
      std::memcpy(buffer.get(), m_pbyGamma, kGamma16x16Bytes);
    } else {
      return TRUE;
    }
    if (m_sScParam.DataType == kDataTypeLineArt) {
      wDTQ = 0x16;
      dwLength = kGamma16x8Bytes;
    } else {
      wDTQ = 0x17;
      dwLength = 65536;
    }
  } else {
    return TRUE;
  }
  const BOOL reachesDevice = m_objScanCtrl.ReachesDevice();
  if (!Request(ZOP_WRITE, QDRC_GAMMA_TABLE, wDTQ, dwLength, buffer.get())) return FALSE;
  if (reachesDevice) DropGammaTable();
  return TRUE;
}

HRESULT CScanner::StartScan(DWORD hSession, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::StartScan", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    if (m_bCancelPressed) {
      frame.Fail(SERR_CANCEL_PRESSED);
      return;
    }
    DropCardPage();  // a card page of an earlier scan is not served to this one
    // Refused before the pick, so that no sheet is fed for a scan that cannot run.
    if (m_sScParam.Compression == kCompressionJpeg && m_sScParam.DataType == kDataTypeLineArt) {
      LogQDR("## QDR : ==> BW don't support Compression ");
      frame.Fail(SERR_INVALID_PARAMETER);
      return;
    }
    LogQDR("## QDR : Pick paper ");
    if (!Request(ZOP_COMMAND, QDRC_PICK_MEDIA, 0, 0)) {
      ReportFailedRequest(frame, FailedRequest::kMapped);
      return;
    }
    const BOOL ok = Request(ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0);
    if (m_sImgStatus.dwLastErr != 0) {
      LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(m_sImgStatus.dwLastErr));
      frame.Fail(MapQDRError(m_sImgStatus.dwLastErr));
      return;
    }
    if (!ok) {
      ReportFailedRequest(frame, FailedRequest::kMapped);
      return;
    }
    LogQDR("## QDR : bySensorStatus = 0x%.2X ", static_cast<unsigned>(m_sImgStatus.bySensorStatus));
    if ((m_sImgStatus.bySensorStatus & kSensorPaperPresent) == 0) {
      frame.Fail(SERR_ADF_EMPTY);
      return;
    }
    if (m_bColorDropout == 1)
      m_sScParam.ADF |= 0x40;
    else
      m_sScParam.ADF &= 0xBF;
    Request(ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0);
    // JPEG without a level still sends one, so that the scanner compresses with the tables
    // the page headers describe.
    if (m_sScParam.Compression != 0 && m_sScParam.SupportedCompressionType == 0)
      m_sScParam.SupportedCompressionType = kDefaultJpegLevel;
    LogQDR("## QDR : ==> SetScanPrameter ");
    if (!Request(ZOP_WRITE, QDRC_SCAN_PARAM, QDRD_SCPARAM_WIA, sizeof(QDR_ScParam_WIA), &m_sScParam)) {
      ReportFailedRequest(frame, FailedRequest::kMapped);
      return;
    }
    if (m_pbyGamma != nullptr && !SendHeldGammaTable()) {
      ReportFailedRequest(frame, FailedRequest::kMapped);
      return;
    }
    if (m_sScParam.SupportedCompressionType != 0 && m_sScParam.Compression != 0) {
      BYTE level = static_cast<BYTE>(m_sScParam.SupportedCompressionType & 0xFF);
      if (!Request(ZOP_WRITE, QDRC_Q_TABLE, 0, 1, &level)) {
        ReportFailedRequest(frame, FailedRequest::kMapped);
        return;
      }
    }
    LogQDR("## QDR : ==> CmdStartScan ");
    const BOOL started = Request(ZOP_COMMAND, QDRC_START_SCAN, 0, 0);
    LogQDR("## QDR : m_byScanCount = %d ", static_cast<int>(m_objScanCtrl.ScanCount()));
    if (!started) {
      LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(m_sImgStatus.dwLastErr));
      LogQDR("## QDR : @@ FALSE @@ ");
      frame.Fail(MapQDRError(m_sImgStatus.dwLastErr));
    }
  });
}

HRESULT CScanner::StopScan(DWORD hSession, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::StopScan", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    LogQDR("m_bPauseFlag = %d,m_bCancelPressed=%d", static_cast<int>(m_bPauseFlag),
           static_cast<int>(m_bCancelPressed));
    if (m_bPauseFlag) {
      LogQDR("## QDR pause command");
      Request(ZOP_COMMAND, QDRC_PAUSE_SCAN, 0, 0);
      m_bPauseFlag = 0;
    }
    DropCardPage();
    LogQDR("## QDR : ==> CmdStopScan ");
    BOOL ok = Request(ZOP_COMMAND, QDRC_STOP_SCAN, 0, 0);
    if (m_bCancelPressed) {
      LogQDR("## QDR Cancel Pressed Aborting scan");
      ok = Request(ZOP_COMMAND, QDRC_ABORT_SCAN, 0, 0);
      m_bCancelPressed = 0;
    }
    if (!ok) {
      LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(m_sImgStatus.dwLastErr));
      LogQDR("## QDR : @@ FALSE @@ ");
      frame.Fail(MapQDRError(m_sImgStatus.dwLastErr));
    }
  });
}

HRESULT CScanner::ReadScan(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::ReadScan", hSession, pdwErrorCode);
  return frame.Run({pbyBuffer}, FrameWork::kLocked, [&] {
    std::memset(pbyBuffer, 0xFF, dwBytes);
    const LONG bits = m_sScParam.PixelBits;
    const WORD wDTQ = ImageQualifier(bits);
    // A depth without a reader would resend whatever request came before: refused.
    if (wDTQ == 0) {
      frame.Fail(SERR_INVALID_PARAMETER);
      return;
    }
    LogQDR(wDTQ == QDRD_8BITS_IMAGE_N_STATUS ? "## QDR : ==> GetReadScan_B8S " : "## QDR : ==> GetReadScan_B16S ");
    QDR_ImgStatus status{};
    const BOOL ok = Request(ZOP_READ, QDRC_BLOCK_IMAGE, wDTQ, dwBytes, nullptr, pbyBuffer, &status);
    if (status.dwLastErr != 0) {
      LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(status.dwLastErr));
      frame.FailKeepCode();
    }
    if (!ok) {
      LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(status.dwLastErr));
      LogQDR("## QDR : @@ FALSE @@ ");
      frame.Fail(MapQDRError(status.dwLastErr));
    }
  });
}

HRESULT CScanner::ReadScanEx(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwBytesRead,
                             DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::ReadScanEx", hSession, pdwErrorCode);
  return frame.Run({pbyBuffer, pdwBytesRead}, FrameWork::kLocked, [&] {
    if (m_bCancelPressed) {
      // No data while a cancel waits for StopScan; the count says so.
      *pdwBytesRead = 0;
      *pdwErrorCode = SERR_CANCEL_PRESSED;
      return;
    }
    std::memset(pbyBuffer, 0xFF, dwBytes);
    LogQDR("## QDR : dwBytes = %u ", static_cast<unsigned>(dwBytes));
    if ((m_sScParam.ADF & kFeederCardMode) != 0 && m_sScParam.Compression == 0) {
      ReadCardPage(frame, pbyBuffer, dwBytes, pdwBytesRead);  // card_branch.cpp
      return;
    }
    const LONG bits = m_sScParam.PixelBits;
    const WORD wDTQ = ImageQualifier(bits);
    if (wDTQ == 0) {
      *pdwBytesRead = 0;
      frame.Fail(SERR_INVALID_PARAMETER);
      return;
    }
    LogQDR(wDTQ == QDRD_8BITS_IMAGE_N_STATUS ? "## QDR : ==> GetReadScanEx_B8S "
                                             : "## QDR : ==> GetReadScanEx_B16S ");
    const BOOL ok = Request(ZOP_READ, QDRC_BLOCK_IMAGE, wDTQ, dwBytes, nullptr, pbyBuffer);
    DWORD last[4] = {};
    m_objScanCtrl.GetImgStatus(last);
    const DWORD lastErr = last[0];
    // The count of the last piece of a page is the caller's; after any other failure the
    // record may still hold an earlier read's count.
    DWORD count = std::min(last[3], dwBytes);
    if (!ok && lastErr != QDRE_END_OF_PAGE && lastErr != QDRE_END_OF_JOB) count = 0;
    *pdwBytesRead = count;
    LogQDR("## QDR : *pdwBytesRead = %u ", static_cast<unsigned>(count));
    if (!ok) {
      LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(lastErr));
      LogQDR("## QDR : @@ FALSE @@ ");
      frame.Fail(MapQDRError(lastErr));
    }
  });
}

HRESULT CScanner::ResetScanner(DWORD hSession, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::ResetScanner", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [] {});
}

HRESULT CScanner::GetLampStatus(DWORD hSession, BYTE* pbLampOn, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetLampStatus", hSession, pdwErrorCode);
  return frame.Run({pbLampOn}, FrameWork::kLocked, [&] {
    LampState lamp{};
    LogQDR("## QDR : ==> GetLampState ");
    const BOOL ok = Request(ZOP_READ, QDRC_LAMP_STATE, QDRD_LAMP_TURN_ON, sizeof lamp, nullptr, &lamp);
    const BYTE on = (lamp.dw[0] != 0 || lamp.dw[2] != 0) ? 1 : 0;
    LogQDR("## QDR : bLampOn = %d ", static_cast<int>(on));
    *pbLampOn = on;
    if (!ok) ReportFailedRequest(frame, FailedRequest::kCommunication);
  });
}

// The lamp switch of LampOn and LampOff.
HRESULT CScanner::SwitchLamp(const char* pszName, DWORD hSession, DWORD* pdwErrorCode, bool bOn) {
  CMethodFrame frame(this, pszName, hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    LampState lamp{};
    if (bOn) lamp = {{1, 1, 1, 1}};
    LogQDR(bOn ? "## QDR : ==> SetLampState : ON " : "## QDR : ==> SetLampState : OFF ");
    const BOOL ok = Request(ZOP_WRITE, QDRC_LAMP_STATE, QDRD_LAMP_TURN_ON, sizeof lamp, &lamp);
    if (!ok || m_sImgStatus.dwLastErr != 0) {
      LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(m_sImgStatus.dwLastErr));
      LogQDR("## QDR : @@ FALSE @@ ");
      frame.Fail(MapQDRError(m_sImgStatus.dwLastErr));
    }
  });
}

HRESULT CScanner::LampOn(DWORD hSession, DWORD* pdwErrorCode) {
  return SwitchLamp("scanif::LampOn", hSession, pdwErrorCode, true);
}

HRESULT CScanner::LampOff(DWORD hSession, DWORD* pdwErrorCode) {
  return SwitchLamp("scanif::LampOff", hSession, pdwErrorCode, false);
}
