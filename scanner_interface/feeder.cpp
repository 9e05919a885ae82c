// IADF to IADF4 and IADFDiagnostic: the feeder's constant capability records, the ready and
// tray-loaded tests (a pick, then the sensor status), eject, end of job, the feeder lamp and
// the extended error. The feeder options live with the other scan choices (scan_options.cpp).
#include <algorithm>
#include <cstring>

#include "logging/log_attr.h"
#include "scanner_interface/scanner.h"
#include "scanner_interface/struct_dumps.h"

namespace {

constexpr DWORD kADFOptionsSupported = K_ADF_DUPLEX | K_ADF_SINGLEPAGE_FLOW | K_ADF_MULTIPAGE_FLOW |
                                       K_ADF_DPD_THICKNESS | K_ADF_LONGPAGE_MODE;  // 0x187
constexpr DWORD kScanModesSupported = 7;
constexpr DWORD kScanOptionsSupported = 0x20E;
constexpr WORD kGreyChannelsSupported = 0x17;
constexpr WORD kResolutionMax = 600;
constexpr WORD kResolutionMin = 75;
// Sizes in 1/300 inch.
constexpr DWORD kWidthMax = 2550, kWidthMin = 300;
// In inches, heights run from 300 / 300 = 1 to 4200 / 300 = 14, and the widths above from 1 to
// 8.5.
constexpr DWORD kHeightMax = 4200, kHeightMin = 300;
// 10200 / 300 = 34 inches, reported for both simplex and duplex long pages.
constexpr DWORD kLongPageHeightMax = 10200;
// The tray record has its own, larger minimum input size: 630 / 300 = 2.1 inches wide and 870 /
// 300 = 2.9 inches high.
constexpr DWORD kInputWidthMin = 630, kInputHeightMin = 870;
// The table covers every 16-bit value, so the greatest entry is one less than the number of
// entries. At two bytes each, one channel takes 131072 bytes.
constexpr DWORD kGammaEntries = 65536, kGammaMaxValue = 65535;
constexpr WORD kGammaBytesPerEntry = 2;
constexpr WORD kFeederCapacity = 50;
constexpr WORD kInputTrays = 1;

// The sensor nibble of the status record.
constexpr BYTE kSensorMask = 0x0F;
// Values of the low nibble only. RunReadyTest also matches 6, 10 and 12 directly as jams and
// treats any nibble it does not list as an unknown error.
constexpr BYTE kSensorEmpty = 0, kSensorHatchOpen = 1, kSensorReady = 2;
// Extended error: paper somewhere in the feeder path.
constexpr DWORD kSerrJamCleanout = 132;
// The on and off records differ in their first word alone. Both must keep four words, since
// SwitchADFLamp copies 16 bytes from whichever it picks.
constexpr DWORD kADFLampOn[4] = {1, 0, 0, 0};
constexpr DWORD kADFLampOff[4] = {0, 0, 0, 0};
constexpr DWORD kLampRecordBytes = sizeof kADFLampOn;

// The fields every feeder record shares, written by name into any of them.
template <class Caps>
void FillCommon(Caps* c) {
  // Any record passed in must have all of these fields, or the template does not compile. Fields
  // not named here keep their content, so clearing the record is up to the caller.
  c->wOpticalResolution = kResolutionMax;
  c->wMaximumXResolution = kResolutionMax;
  c->wMaximumYResolution = kResolutionMax;
  c->wMinimumResolution = kResolutionMin;
  c->dwMaximumWidth = kWidthMax;
  c->dwMinimumWidth = kWidthMin;
  c->dwMaximumHeight = kHeightMax;
  c->dwMinimumHeight = kHeightMin;
  c->dwScanModesSupported = kScanModesSupported;
  c->dwScanOptionsSupported = kScanOptionsSupported;
  c->wGreyChannelsSupported = kGreyChannelsSupported;
  c->byColorBitsPerChannel[0] = 8;
  c->byColorBitsPerChannel[1] = 16;
  c->byColorBitsPerChannel[2] = 0;
  c->byGreyBitsPerChannel[0] = 8;
  c->byGreyBitsPerChannel[1] = 16;
  c->byGreyBitsPerChannel[2] = 0;
  c->dwGammaEntriesPerChannel = kGammaEntries;
  c->dwGammaMaxEntryValue = kGammaMaxValue;
  c->dwGammaBytesPerEntry = kGammaBytesPerEntry;
}

// The duplex, long-page and end-of-page fields of the later records.
template <class Caps>
void FillFeeder(Caps* c) {
  // The common fields come first, then the feeder's own. The duplex limits reuse the simplex
  // constants, so a change to those moves both sides of the sheet together.
  FillCommon(c);
  c->byADFCanDetectEndOfPage = 1;
  c->byADFFeedCanDetectLengthOfPage = 0;
  c->dwADFOptionsSupported = kADFOptionsSupported;
  c->dwDuplexMaximumWidth = kWidthMax;
  c->dwDuplexMinimumWidth = kWidthMin;
  c->dwDuplexMaximumHeight = kHeightMax;
  c->dwDuplexMinimumHeight = kHeightMin;
  c->wMaxGreyCCDResolution = kResolutionMax;
  c->dwLongPageMaximumHeight = kLongPageHeightMax;
  c->dwDuplexLongPageMaximumHeight = kLongPageHeightMax;
}

// Cuts the name to fit and always ends it with a zero. In a 32-byte field, a 40-character model
// would keep its first 31 characters. byModelNumber has to be an array, because sizeof on a
// pointer would give the wrong limit. Bytes after the terminator are not touched.
template <class Caps>
void CopyModel(Caps* c, const std::string& model) {
  const size_t n = std::min(model.size(), sizeof c->byModelNumber - 1);
  std::memcpy(c->byModelNumber, model.data(), n);
  c->byModelNumber[n] = 0;
}

}  // namespace

// ---- helpers --------------------------------------------------------------------------

// The ready test of ADFIsReady and IsInputTrayLoaded. *pbyReady is 0 on entry. bDecode: the
// sensor status sets the byte and the error word (tray 0 only).
void CScanner::RunReadyTest(CMethodFrame& frame, BYTE* pbyReady, bool bDecode) {
  // The poll comes before the pick, and if its request fails no paper command is sent.
  if (BusyPoll(frame, true) == BusyPollResult::kRequestFailed) return;
  LogQDR("## QDR : Pick paper ");
  // This makes the test an active one: each readiness query commands the feeder to pick before it
  // looks at the sensors. The status has to be asked afterwards, so that it describes the feeder
  // after the pick.
  if (!Request(ZOP_COMMAND, QDRC_PICK_MEDIA, 0, 0)) {
    ReportFailedRequest(frame, FailedRequest::kLeaveZero);
    return;
  }
  if (!Request(ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0)) {
    ReportFailedRequest(frame, FailedRequest::kLeaveZero);
    return;
  }
  LogQDR("## QDR : bySensorStatus = 0x%.2X ", static_cast<unsigned>(m_sImgStatus.bySensorStatus));
  // For the other trays the same requests have gone out, but the byte and the error word both stay
  // 0.
  if (!bDecode) return;
  // The answer is S_OK whatever the feeder holds; the error word says why it is not ready.
  DWORD* err = frame.ErrorCode();
  // The upper nibble is ignored: 0x32 & 0x0F is 2 and means ready, 0x16 gives 6 and means jammed.
  // A caller has to read the byte and the error word, since none of these cases changes the
  // result.
  switch (m_sImgStatus.bySensorStatus & kSensorMask) {
    case kSensorEmpty: *err = SERR_ADF_EMPTY; break;
    case kSensorHatchOpen: *err = SERR_ADF_HATCH_OPEN; break;
    case kSensorReady: *pbyReady = 1; break;
    case 6:
    case 10:
    case 12: *err = SERR_ADF_JAMMED; break;
    // A nibble with no case of its own, such as 3, ends here, and the ready byte stays 0.
    default: *err = SERR_UNKNOWN; break;
  }
}

// The abort that eject and end of job send while the firmware may not be addressed. false:
// it failed and the error word is set (mapped, or the communication failure).
bool CScanner::AbortBeforeFeederCommand(CMethodFrame& frame, bool bMapped) {
  // A nonzero flag means no abort is needed, and the caller goes straight on to its own command.
  if (m_objScanCtrl.GetFlag_CmdForFW() != 0) return true;
  LogQDR("## QDR Cancel Pressed Aborting scan");
  // Once the abort succeeds the caller continues as if nothing had been pending; the eject or
  // calibration command still goes out in the same call.
  if (RequestAbort()) return true;
  LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(m_sImgStatus.dwLastErr));
  LogQDR("## QDR : @@ FALSE @@ ");
  // Eject passes false and always reports the communication failure; end of job passes true and
  // reports the device's own error as translated by MapQDRError.
  frame.Fail(bMapped ? MapQDRError(m_sImgStatus.dwLastErr) : SERR_SCANNER_COMMUNICATION_FAILED);
  return false;
}

// Does the work of both ADFLampOn and ADFLampOff. pszName goes to the frame, which needs it for
// its whole life, so callers pass literals.
HRESULT CScanner::SwitchADFLamp(const char* pszName, DWORD hSession, DWORD* pdwErrorCode, bool bOn) {
  CMethodFrame frame(this, pszName, hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    DWORD block[4];
    std::memcpy(block, bOn ? kADFLampOn : kADFLampOff, sizeof block);
    LogQDR(bOn ? "## QDR : ==> SetLampState : ON " : "## QDR : ==> SetLampState : OFF ");
    // The qualifier is the same for on and off; the first word of the record is what tells the
    // device which state is wanted.
    if (!Request(ZOP_WRITE, QDRC_LAMP_STATE, QDRD_LAMP_TURN_ON, kLampRecordBytes, block))
      ReportFailedRequest(frame, FailedRequest::kLeaveZero);
  });
}

// ---- IADF -----------------------------------------------------------------------------

HRESULT CScanner::GetADFCapabilities(DWORD hSession, ADF_CAPABILITIES* pADFCapabilities, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetADFCapabilities", hSession, pdwErrorCode);
  // Cleared before the frame's checks, so a call refused for its session or lock returns zeros
  // instead of what the caller had there. This happens even when the error pointer is missing and
  // the call ends in E_POINTER.
  if (pADFCapabilities != nullptr) std::memset(pADFCapabilities, 0, sizeof *pADFCapabilities);
  return frame.Run({pADFCapabilities}, FrameWork::kLocked, [&] {
    ADF_CAPABILITIES* c = pADFCapabilities;
    c->byHasADF = 0;
    CopyModel(c, m_strModel);
    c->wADFType = 1;
    FillCommon(c);
    c->wGammaTableSize = 0;
    c->wMaxGreyCCDResolution = 0;
    if (m_pLog != nullptr) DumpADFCapabilities(*m_pLog, *c, 0);
  });
}

HRESULT CScanner::ADFPaperFeed(DWORD hSession, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::ADFPaperFeed", hSession, pdwErrorCode);
  // Sends nothing to the device. The call succeeds whenever the session is valid and locked by the
  // caller.
  return frame.Run({}, FrameWork::kLocked, [] {});
}

HRESULT CScanner::ADFIsReady(DWORD hSession, BYTE* pbIsReady, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::ADFIsReady", hSession, pdwErrorCode, LOGATTR_POLLING);
  return frame.Run({pbIsReady}, FrameWork::kLocked, [&] {
    *pbIsReady = 0;
    // Always decodes, because this method asks about the feeder as a whole and takes no tray
    // number.
    RunReadyTest(frame, pbIsReady, true);
  });
}

// ---- IADF2 ----------------------------------------------------------------------------

HRESULT CScanner::GetADF2Capabilities(DWORD hSession, ADF2_CAPABILITIES* pADF2Capabilities, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetADF2Capabilities", hSession, pdwErrorCode);
  if (pADF2Capabilities != nullptr) std::memset(pADF2Capabilities, 0, sizeof *pADF2Capabilities);
  return frame.Run({pADF2Capabilities}, FrameWork::kLocked, [&] {
    ADF2_CAPABILITIES* c = pADF2Capabilities;
    c->byHasADF = 1;
    CopyModel(c, m_strModel);
    c->wADFType = 1;
    FillFeeder(c);
    if (m_pLog != nullptr) DumpADF2Capabilities(*m_pLog, *c, 0);
  });
}

HRESULT CScanner::ADFEjectMedia(DWORD hSession, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::ADFEjectMedia", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    // A failed abort has already set the result and the error word, so the method just leaves, and
    // no eject is sent after it.
    if (!AbortBeforeFeederCommand(frame, false)) return;
    LogQDR("## QDR : ==> CmdEjectMedia");
    if (!Request(ZOP_COMMAND, QDRC_EJECT_MEDIA, 0, 0)) {
      LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(m_sImgStatus.dwLastErr));
      LogQDR("## QDR : @@ FALSE @@ ");
      // Leaves the error word at 0, unlike ADFEndJob, which translates the device error. A caller
      // learns of a refused eject from E_FAIL alone.
      frame.FailKeepCode();
    }
  });
}

HRESULT CScanner::ADF2PaperFeed(DWORD hSession, DWORD* pdwLength, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::ADF2PaperFeed", hSession, pdwErrorCode);
  return frame.Run({pdwLength}, FrameWork::kLocked, [&] {
    // The length is only reported; the feeder has no separate paper feed.
    if (m_pLog != nullptr)
      m_pLog->LogFormat(LOGATTR_PLAIN_MESSAGE, "ADF2PaperFeed: Length set to %d", static_cast<int>(*pdwLength));
  });
}

// ---- IADF3 ----------------------------------------------------------------------------

HRESULT CScanner::GetADF3Capabilities(DWORD hSession, ADF3_CAPABILITIES* pADF3Capabilities, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetADF3Capabilities", hSession, pdwErrorCode);
  if (pADF3Capabilities != nullptr) std::memset(pADF3Capabilities, 0, sizeof *pADF3Capabilities);
  return frame.Run({pADF3Capabilities}, FrameWork::kLocked, [&] {
    ADF3_CAPABILITIES* c = pADF3Capabilities;
    c->byHasADF = 1;
    CopyModel(c, m_strModel);
    c->wADFType = 1;
    FillFeeder(c);
    c->byHasHWDuplexToggle = 0;
    c->wHWDuplexToggleType = 0;
    c->byADFReverseOrder = 0;
    c->wMaxFeederCapacity = kFeederCapacity;
    c->wRotation = 0;
    if (m_pLog != nullptr) DumpADF3Capabilities(*m_pLog, *c, 0);
  });
}

HRESULT CScanner::GetHWDuplexToggleState(DWORD hSession, BYTE* pbyState, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetHWDuplexToggleState", hSession, pdwErrorCode);
  return frame.Run({pbyState}, FrameWork::kLocked, [&] {
    if (m_pLog != nullptr)
      m_pLog->LogFormat(LOGATTR_PLAIN_MESSAGE, "HWDuplexToggleState is %s", *pbyState != 0 ? "DUPLEX" : "SIMPLEX");
    // There is no switch: the caller gets a defined answer instead of its own byte.
    *pbyState = 0;
  });
}

// The state is logged but neither stored nor sent, so GetHWDuplexToggleState goes on answering 0
// after any call to this.
HRESULT CScanner::SetHWDuplexToggleState(DWORD hSession, BYTE byState, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SetHWDuplexToggleState", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    if (m_pLog != nullptr)
      m_pLog->LogFormat(LOGATTR_PLAIN_MESSAGE, "HWDuplexToggleState is %s", byState != 0 ? "DUPLEX" : "SIMPLEX");
  });
}

HRESULT CScanner::ADFStartJob(DWORD hSession, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::ADFStartJob", hSession, pdwErrorCode);
  // Starting a job needs no command of its own; the device is addressed only at the end of the
  // job.
  return frame.Run({}, FrameWork::kLocked, [] {});
}

// Ends the job by telling the firmware to calibrate, after any abort that is still needed. If the
// abort fails the calibration is not requested, and the error word keeps the code the abort left.
HRESULT CScanner::ADFEndJob(DWORD hSession, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::ADFEndJob", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    if (!AbortBeforeFeederCommand(frame, true)) return;
    LogQDR("## Info FW do Calibration");
    if (!Request(ZOP_COMMAND, QDRC_CALIBRATION, 0, 0)) {
      LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(m_sImgStatus.dwLastErr));
      LogQDR("## QDR : @@ FALSE @@ ");
      frame.Fail(MapQDRError(m_sImgStatus.dwLastErr));
    }
  });
}

// ---- IADF4 ----------------------------------------------------------------------------

HRESULT CScanner::GetADF4Capabilities(DWORD hSession, ADF4_CAPABILITIES* pADF4Capabilities, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetADF4Capabilities", hSession, pdwErrorCode);
  if (pADF4Capabilities != nullptr) std::memset(pADF4Capabilities, 0, sizeof *pADF4Capabilities);
  // FillFeeder is not used here, because the page limits are given tray by tray, through
  // GetADFInputTrayCapabilities.
  return frame.Run({pADF4Capabilities}, FrameWork::kLocked, [&] {
    ADF4_CAPABILITIES* c = pADF4Capabilities;
    c->byHasADF = 1;
    CopyModel(c, m_strModel);
    c->wADFType = 1;
    c->wLampWarmupTime = 0;
    c->wNumInputTrays = kInputTrays;
    c->dwInputTrayOptions = K_ADF_INTRAY_DETECT;
    c->dwMaxRotationSimplexBytes = 0;
    c->dwMaxRotationDuplexBytes = 0;
    if (m_pLog != nullptr) DumpADF4Capabilities(*m_pLog, *c, 0);
  });
}

HRESULT CScanner::GetADFInputTrayCapabilities(DWORD hSession, WORD wInputTray, ADF_INTRAY_CAPABILITIES* pIntrayCaps,
                                              DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetADFInputTrayCapabilities", hSession, pdwErrorCode);
  return frame.Run({pIntrayCaps}, FrameWork::kLocked, [&] {
    // Trays count from 0 and there is one, so only index 0 is described. For any other index the
    // call succeeds and the record stays exactly as the caller passed it.
    if (wInputTray != 0) return;
    // Written field by field: what the record does not name keeps the caller's bytes.
    ADF_INTRAY_CAPABILITIES* c = pIntrayCaps;
    FillFeeder(c);
    // These zeros have to be written out: unlike the other capability methods, this one does not
    // clear the record beforehand.
    c->byHasHWDuplexToggle = 0;
    c->wHWDuplexToggleType = 0;
    c->byADFReverseOrder = 0;
    c->dwInputMaximumWidth = kWidthMax;
    c->dwInputMinimumWidth = kInputWidthMin;
    c->dwInputMaximumHeight = kHeightMax;
    c->dwInputMinimumHeight = kInputHeightMin;
    c->wMaxFeederCapacity = kFeederCapacity;
    c->wRotation = 0;
    c->wIntrayOrientation = 0;
  });
}

HRESULT CScanner::SetADFInputTray(DWORD hSession, WORD, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SetADFInputTrayOptions", hSession, pdwErrorCode);
  // No tray can be selected, not even tray 0: once the frame's checks pass, every call ends in
  // SERR_INVALID_PARAMETER.
  return frame.Run({}, FrameWork::kLocked, [&] { frame.Fail(SERR_INVALID_PARAMETER); });
}

HRESULT CScanner::IsInputTrayLoaded(DWORD hSession, WORD wInputTray, BYTE* pbyLoaded, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::IsInputTrayLoaded", hSession, pdwErrorCode);
  return frame.Run({pbyLoaded}, FrameWork::kLocked, [&] {
    *pbyLoaded = 0;
    // Only tray 0 gets its sensor status decoded. For another tray the pick and the inquiry still
    // run, and the answer is "not loaded" with no error code.
    RunReadyTest(frame, pbyLoaded, wInputTray == 0);
  });
}

HRESULT CScanner::GetCurrentSide(DWORD hSession, DWORD* pdwSide, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetCurrentSide", hSession, pdwErrorCode);
  // The answer is a constant; the device is not asked.
  return frame.Run({pdwSide}, FrameWork::kLocked, [&] {
    *pdwSide = 0;
    if (m_pLog != nullptr) m_pLog->LogFormat(LOGATTR_MESSAGE, "Side being scanned: %d", 0);
  });
}

HRESULT CScanner::GetADFLampStatus(DWORD hSession, BYTE* pbyLampOn, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetADFLampStatus", hSession, pdwErrorCode);
  return frame.Run({pbyLampOn}, FrameWork::kLocked, [&] {
    DWORD block[4] = {};
    LogQDR("## QDR : ==> GetLampState ");
    // Reads back the four-word record that SwitchADFLamp writes. The lamp counts as on if the
    // first or the third word is set, so {0, 0, 1, 0} also gives 1.
    if (!Request(ZOP_READ, QDRC_LAMP_STATE, QDRD_LAMP_TURN_ON, kLampRecordBytes, nullptr, block)) {
      *pbyLampOn = 0;
      ReportFailedRequest(frame, FailedRequest::kLeaveZero);
      return;
    }
    *pbyLampOn = block[0] != 0 || block[2] != 0 ? 1 : 0;
  });
}

HRESULT CScanner::ADFLampOn(DWORD hSession, DWORD* pdwErrorCode) {
  return SwitchADFLamp("scanif::ADFLampOn", hSession, pdwErrorCode, true);
}

HRESULT CScanner::ADFLampOff(DWORD hSession, DWORD* pdwErrorCode) {
  return SwitchADFLamp("scanif::ADFLampOff", hSession, pdwErrorCode, false);
}

// The answer travels in the error word itself: on success the result is S_OK while the word holds
// a nonzero code. E_FAIL means that the status inquiry failed, and the word is then 0.
HRESULT CScanner::GetADFExtendedErrorInfo(DWORD hSession, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetADFExtendedErrorInfo", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    if (!InquireStatus()) {
      frame.FailKeepCode();
      return;
    }
    // Only the low nibble decides: 0 is reported as an empty feeder (101), and anything else as
    // paper to be cleared (132).
    LogQDR("## QDR : bySensorStatus = 0x%.2X ", static_cast<unsigned>(m_sImgStatus.bySensorStatus));
    *frame.ErrorCode() = (m_sImgStatus.bySensorStatus & kSensorMask) == 0 ? SERR_ADF_EMPTY : kSerrJamCleanout;
  });
}

// ---- IADFDiagnostic -------------------------------------------------------------------

HRESULT CScanner::DiagnosticCommand(DWORD hSession, DWORD, DWORD, DWORD, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::DiagnosticCommand", hSession, pdwErrorCode);
  // The three command arguments are ignored and nothing is sent.
  return frame.Run({}, FrameWork::kLocked, [] {});
}

HRESULT CScanner::DiagnosticStatus(DWORD hSession, DWORD, DWORD* pdwResult, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::DiagnosticStatus", hSession, pdwErrorCode);
  // Always answers 1 without asking the device, so the value says nothing about an earlier
  // DiagnosticCommand.
  return frame.Run({pdwResult}, FrameWork::kLocked, [&] { *pdwResult = 1; });
}
