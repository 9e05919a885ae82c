// The choices a front-end makes for the next scan besides SCANNER_PARAMETERS: the feeder
// options (IADF2::SetADFOptions) and the hardware compression (ICompression's setters). Each
// lands in the scan-parameter block that StartScan sends and stays until changed.
#include "scanner_interface/scanner.h"

namespace {

constexpr LONG kLongPageBedHeight = 34000;

}  // namespace

HRESULT CScanner::SetADFOptions(DWORD hSession, DWORD dwADFOptionsSelected, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SetADFOptions", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    // The defaults are loaded only once, so a later setter does not wipe out the choices made by
    // an earlier one.
    if (m_bScParamInit == 0) {
      SetDefaultScParam(&m_sScParam);
      m_bScParamInit = 1;
    }
    if (BusyPoll(frame) == BusyPollResult::kRequestFailed) return;
    // The word is built afresh from 7 on each call, so options from an earlier call do not carry
    // over. Duplex with multipage flow gives 0x1F; thickness detection makes it 0x3F, and colour
    // dropout 0x7F.
    LONG word = 7;
    if (dwADFOptionsSelected & K_ADF_DUPLEX) {
      LogQDR("## QDR : K_ADF_DUPLEX");
      word |= 0x0C;
    }
    if (dwADFOptionsSelected & K_ADF_SINGLEPAGE_FLOW) {
      LogQDR("## QDR : K_ADF_SINGLEPAGE_FLOW");
      word &= 0xEF;
    }
    // Tested after single-page flow, so multipage flow wins when both are selected.
    if (dwADFOptionsSelected & K_ADF_MULTIPAGE_FLOW) {
      LogQDR("## QDR : K_ADF_MULTIPAGE_FLOW");
      word |= 0x10;
    }
    if (dwADFOptionsSelected & K_ADF_LONGPAGE_MODE) {
      LogQDR("## QDR : K_ADF_LONGPAGE_MODE");
      // Without this option BedHeight is not touched and keeps the value it had.
      m_sScParam.BedHeight = kLongPageBedHeight;
    }
    if (dwADFOptionsSelected & K_ADF_DPD_THICKNESS) {
      LogQDR("## QDR : K_ADF_DPD_THICKNESS");
      word |= 0x20;
    } else {
      word &= 0xDF;
    }
    m_sScParam.ADF = word;
    // The new word is already in the block at this point, so a failed inquiry leaves it there,
    // without the dropout bit having been updated from m_bColorDropout.
    if (!InquireStatus()) {
      frame.FailKeepCode();
      return;
    }
    LogQDR("## QDR : bySensorStatus = 0x%.2X ", static_cast<unsigned>(m_sImgStatus.bySensorStatus));
    if (m_bColorDropout)
      m_sScParam.ADF |= 0x40;
    else
      m_sScParam.ADF &= 0xBF;
  });
}

// The three compression setters make sure the block holds its defaults first, so that a
// refused argument too leaves a defaulted block.
HRESULT CScanner::SetCompressionType(DWORD hSession, DWORD dwType, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SetCompressionType", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    if (m_bScParamInit == 0) {
      SetDefaultScParam(&m_sScParam);
      m_bScParamInit = 1;
    }
    // The interface values 1 and 4 are translated to the block's 0 and 3. Any other type is
    // refused and leaves Compression as it was.
    if (dwType == 1) {
      LogQDR("## QDR : ==> DisableCompress ");
      m_sScParam.Compression = 0;
    } else if (dwType == 4) {
      LogQDR("## QDR : ==> Compression Enable ");
      m_sScParam.Compression = 3;
    } else {
      frame.Fail(SERR_INVALID_PARAMETER);
    }
  });
}

HRESULT CScanner::SetCompressionLongevity(DWORD hSession, DWORD dwLongevity, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SetCompressionLongevity", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    if (m_bScParamInit == 0) {
      SetDefaultScParam(&m_sScParam);
      m_bScParamInit = 1;
    }
    // The argument is only checked: 2 is the one accepted value, and nothing is stored for it.
    if (dwLongevity == 2)
      LogQDR("## QDR : ==> PassThruCompress ");
    else
      frame.Fail(SERR_INVALID_PARAMETER);
  });
}

HRESULT CScanner::SetCompressionOption(DWORD hSession, DWORD dwCompOption, DWORD dwValue, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SetCompressionOption", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    if (m_bScParamInit == 0) {
      SetDefaultScParam(&m_sScParam);
      m_bScParamInit = 1;
    }
    if (dwCompOption != 1) {
      frame.Fail(SERR_INVALID_PARAMETER);
      return;
    }
    LogQDR("## QDR : ==> Compression Level = %d", static_cast<int>(dwValue));
    // A level outside 1 to 12 is not refused but replaced by 1, so 0 and 13 both store 1. The log
    // line above shows the requested value, not the stored one.
    m_sScParam.SupportedCompressionType = (dwValue >= 1 && dwValue <= 12) ? static_cast<LONG>(dwValue) : 1;
  });
}
