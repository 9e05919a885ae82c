// The scanner object: construction, its interface map, the helpers of the method frame and
// the two ILog methods.
#include "scanner_interface/scanner.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <vector>

#include "logging/log_attr.h"
#include "platform/text.h"
#include "platform/time.h"

namespace {

// Attribute of the "## QDR" lines.
constexpr DWORD kQDRLineAttr = LOGATTR_INFO | LOGATTR_MESSAGE;
constexpr size_t kQDRLineSize = 1024;
// The busy poll: rounds, the wait of each and the extra wait of firmware state 7.
constexpr int kBusyPollRounds = 200;
// Without state 7, 200 rounds of 500 ms end the poll after about 100 s of waiting. A round in
// state 7 waits 500 + 6000 = 6500 ms, so a device that stays there holds the caller for about 1300
// s.
constexpr DWORD kBusyPollWaitMs = 500;
constexpr DWORD kBusyPollLongWaitMs = 6000;
constexpr BYTE kFWInfoLongBusy = 7;

struct QDRErrorRow {
  DWORD dwQDR;
  DWORD dwSERR;
};
// Searched from the top, first match wins. The codes are distinct, so the rows can be grouped by
// result. 0x100E and 0x1019 are listed although they give SERR_UNKNOWN: a listed code returns
// without the extra log line that MapQDRError writes for an unlisted one.
constexpr QDRErrorRow kQDRErrorMap[] = {
    {0x1001, SERR_NOT_IMPLEMENTED},
    {0x100F, SERR_NOT_IMPLEMENTED},
    {0x1002, SERR_INVALID_SESSION},
    {0x1003, SERR_INVALID_PARAMETER},
    {0x1004, SERR_INVALID_PARAMETER},
    {0x1009, SERR_INVALID_PARAMETER},
    {0x1005, SERR_ADF_END_OF_PAGE},
    {0x1006, SERR_ADF_END_OF_PAGE},
    {0x101A, SERR_ADF_END_OF_PAGE},
    {0x1007, SERR_SCANNER_COMMUNICATION_FAILED},
    {0x1008, SERR_SCANNER_COMMUNICATION_FAILED},
    {0x1010, SERR_SCANNER_COMMUNICATION_FAILED},
    {0x100A, SERR_SCANNER_NOT_FOUND},
    {0x100B, SERR_CALIBRATION_FAILED},
    {0x100C, SERR_OUT_OF_MEMORY},
    {0x100D, SERR_OUT_OF_MEMORY},
    {0x100E, SERR_UNKNOWN},
    {0x1019, SERR_UNKNOWN},
    {0x1011, SERR_CANCEL_PRESSED},
    {0x1012, SERR_ADF_HATCH_OPEN},
    {0x1013, SERR_ADF_JAMMED},
    {0x1014, SERR_ADF_PICK_FAILED},
    {0x1015, SERR_ADF_PICK_FAILED},
    {0x1016, SERR_ADF_DUPLEX_PAGE_TOO_LONG},
    {0x1017, SERR_ADF_DUPLEX_PAGE_TOO_SHORT},
    {0x1018, SERR_ADF_EMPTY},
    {0x101B, SERR_ADF_MPD},
};

}  // namespace

// The log is allocated with nothrow and may be null, so users of m_pLog test it first. The binding
// learns of this object in the last statement, once the members are set up.
CScanner::CScanner()
    : m_pLogSettings(CLogSettings::GetInstance(CLSID_SCANIF)),
      m_pLog(new (std::nothrow) CLog),
      m_sVndCmd{},
      m_sImgStatus{},
      m_sScParam{},
      m_pbyGamma(nullptr),
      m_dwGammaSize(0),
      m_pbyPage(nullptr),
      m_dwPageCount(0),
      m_dwPageOffset(0),
      m_dwPageLines(0),
      m_bColorDropout(0),
      m_bScParamInit(0),
      m_bCancelPressed(0),
      m_dwCardSide(0),
      m_bCompressPage(0),
      m_bPackGrayToBW(0),
      m_bPauseFlag(0),
      m_pBinding(std::make_shared<CScannerBinding>()) {
  if (m_pLog != nullptr) m_pLog->LogString(LOGATTR_TRACE, "scanif::Constructor");
  m_strModel = kScannerModel;
  m_pBinding->pScanner = this;
}

CScanner::~CScanner() {
  {
    // Sessions this object connected terminate no device control from now on; a last close
    // that is terminating through it right now ends first.
    std::lock_guard<std::recursive_mutex> guard(m_pBinding->mtx);
    // The binding is shared and can outlive this object, so its holders must find null here and
    // not a dangling pointer. The inner block frees the mutex before the rest of the teardown.
    m_pBinding->pScanner = nullptr;
  }
  if (m_pLog != nullptr) m_pLog->LogString(LOGATTR_TRACE, "scanif::Destructor");
  delete m_pLog;
  m_pLog = nullptr;
  // Gives back what GetInstance handed to the constructor, and only if it handed out something.
  if (m_pLogSettings != nullptr) CLogSettings::ReleaseInstance();
  DropGammaTable();
  delete[] m_pbyPage;
  m_pbyPage = nullptr;
}

// The class derives from IADF4 alone among the feeder interfaces, so the IIDs of IADF, IADF2 and
// IADF3 are answered through that base. A new interface needs both a base class and a row before
// the end marker.
const platform::ComMapEntry* CScanner::GetComMap() {
  static const platform::ComMapEntry map[] = {
      FENRO_COM_ENTRY(CScanner, IScanner),
      FENRO_COM_ENTRY(CScanner, IButton),
      FENRO_COM_ENTRY(CScanner, INVRAM),
      FENRO_COM_ENTRY(CScanner, INVRAMWrapper),
      FENRO_COM_ENTRY_IID(CScanner, IID_IADF, IADF4),
      FENRO_COM_ENTRY_IID(CScanner, IID_IADF2, IADF4),
      FENRO_COM_ENTRY_IID(CScanner, IID_IADF3, IADF4),
      FENRO_COM_ENTRY(CScanner, IADF4),
      FENRO_COM_ENTRY(CScanner, IControlPanel),
      FENRO_COM_ENTRY(CScanner, IControlPanelXML),
      FENRO_COM_ENTRY(CScanner, IRGBMatrix),
      FENRO_COM_ENTRY(CScanner, ILog),
      FENRO_COM_ENTRY(CScanner, ICalibrationSettings),
      FENRO_COM_ENTRY(CScanner, ILampTimer),
      FENRO_COM_ENTRY(CScanner, IHWProperty),
      FENRO_COM_ENTRY(CScanner, IStringTable),
      FENRO_COM_ENTRY(CScanner, IConvolution),
      FENRO_COM_ENTRY(CScanner, ILampInstantWarmup),
      FENRO_COM_ENTRY(CScanner, IResCCD),
      FENRO_COM_ENTRY(CScanner, ICompression),
      FENRO_COM_ENTRY(CScanner, IColorDropout),
      FENRO_COM_ENTRY(CScanner, IADFDiagnostic),
      FENRO_COM_ENTRY(CScanner, IEventNotify),
      FENRO_COM_ENTRY_END,
  };
  return map;
}

// ---- the frame's helpers ---------------------------------------------------------------

void CScanner::SetVndCmd(BYTE byOP, BYTE byDTC, WORD wDTQ, DWORD dwDataLength) {
  // Clears the whole block first, so that no field of the previous request goes out with this one.
  m_sVndCmd = QDR_VndCmd{};
  m_sVndCmd.dwSignature = 0x200;
  m_sVndCmd.byOP = byOP;
  m_sVndCmd.byDTC = byDTC;
  m_sVndCmd.wDTQ = wDTQ;
  m_sVndCmd.dwDataLength = dwDataLength;
}

// An inquiry passes neither buffer on, even if the caller gave one; its answer comes back in the
// status record. Without pStatus each call reuses m_sImgStatus, so read dwLastErr before making
// the next request.
BOOL CScanner::Request(BYTE byOP, BYTE byDTC, WORD wDTQ, DWORD dwDataLength, void* pWrite, void* pRead,
                       QDR_ImgStatus* pStatus) {
  SetVndCmd(byOP, byDTC, wDTQ, dwDataLength);
  if (pStatus == nullptr) pStatus = &m_sImgStatus;
  void* w = byOP == ZOP_WRITE ? pWrite : nullptr;
  void* r = byOP == ZOP_READ ? pRead : nullptr;
  if (m_fnRequestHook) return m_fnRequestHook(&m_sVndCmd, w, r, pStatus);
  return m_objScanCtrl.ZEDFlowCtrl(&m_sVndCmd, w, r, pStatus);
}

void CScanner::LogQDR(const char* pszFormat, ...) {
  if (m_pLog == nullptr || pszFormat == nullptr) return;
  char text[kQDRLineSize];
  va_list args;
  va_start(args, pszFormat);
  const int n = std::vsnprintf(text, sizeof text, pszFormat, args);
  va_end(args);
  // After a formatting error the buffer's content cannot be relied on, so an empty line is logged.
  // Text that is too long needs no care here: vsnprintf cuts it and still terminates it.
  if (n < 0) text[0] = '\0';
  m_pLog->LogString(kQDRLineAttr, text);
}

// A listed code such as 0x1013 gives SERR_ADF_JAMMED silently. Any other value, 0 included, is
// logged and becomes SERR_UNKNOWN.
DWORD CScanner::MapQDRError(DWORD dwQDRLastErr) {
  for (const QDRErrorRow& row : kQDRErrorMap)
    if (row.dwQDR == dwQDRLastErr) return row.dwSERR;
  LogQDR("## QDR : dwQDRLastErr = 0x%.4X ", static_cast<unsigned>(dwQDRLastErr));
  return SERR_UNKNOWN;
}

BOOL CScanner::InquireStatus() {
  LogQDR("## QDR : ==> IqyDeviceStatus ");
  if (Request(ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0) && m_sImgStatus.dwLastErr == 0) return TRUE;
  LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(m_sImgStatus.dwLastErr));
  LogQDR("## QDR : @@ FALSE @@ ");
  return FALSE;
}

// kMapped reads m_sImgStatus, so the failed request must have used the default status record, with
// no other request made since.
void CScanner::ReportFailedRequest(CMethodFrame& frame, FailedRequest how) {
  LogQDR("## QDR : @@ FALSE @@ ");
  switch (how) {
    case FailedRequest::kLeaveZero:
      frame.FailKeepCode();
      break;
    case FailedRequest::kCommunication:
      frame.Fail(SERR_SCANNER_COMMUNICATION_FAILED);
      break;
    case FailedRequest::kMapped:
      LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(m_sImgStatus.dwLastErr));
      frame.Fail(MapQDRError(m_sImgStatus.dwLastErr));
      break;
  }
}

// The flag matters when a request fails and its reply also carries a device error, say 0x1013.
// With bResultFirst the poll returns kRequestFailed and the method ends; without it, the dwLastErr
// test comes first and gives kDeviceError, after which the method goes on.
BusyPollResult CScanner::BusyPoll(CMethodFrame& frame, bool bResultFirst) {
  for (int n = 0; n < kBusyPollRounds; ++n) {
    LogQDR("## QDR : ==> IqyDeviceStatus <%d>", n);
    const BOOL ok = Request(ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0);
    if (bResultFirst && !ok) {
      LogQDR("## QDR : @@ FALSE @@ ");
      frame.FailKeepCode();
      return BusyPollResult::kRequestFailed;
    }
    if (m_sImgStatus.dwLastErr != 0) {
      LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(m_sImgStatus.dwLastErr));
      frame.FailKeepCode();
      return BusyPollResult::kDeviceError;
    }
    if (!ok) {
      LogQDR("## QDR : @@ FALSE @@ ");
      frame.FailKeepCode();
      return BusyPollResult::kRequestFailed;
    }
    const BYTE fw = m_sImgStatus.byFWInfo;
    if (fw == 0) return BusyPollResult::kIdle;
    LogQDR("## QDR : byFWInfo = 0x%.2X ", static_cast<unsigned>(fw));
    Sleep(kBusyPollWaitMs);
    if (fw == kFWInfoLongBusy) Sleep(kBusyPollLongWaitMs);
  }
  // Running out of rounds looks the same to the caller as an idle device, and no failure is stored
  // in the frame.
  return BusyPollResult::kIdle;
}

// Pointer and size are reset together, so a second call is harmless and GammaSize never describes
// a freed table.
void CScanner::DropGammaTable() {
  delete[] m_pbyGamma;
  m_pbyGamma = nullptr;
  m_dwGammaSize = 0;
}

// ---- ILog: no session, no scope, no lock -----------------------------------------------

HRESULT CScanner::LogString(DWORD dwFunctionAttribute, LPWSTR pszString) {
  // A text that is missing or has no form in the code page is not written.
  if (pszString == nullptr || m_pLog == nullptr) return S_OK;
  // The vector may throw when memory is short, and no exception may leave an interface method that
  // reports through HRESULT.
  try {
    // The first call only measures. Length -1 makes the count include the terminator, so "abc"
    // needs 4 bytes in a single-byte code page.
    const int cb = WideCharToMultiByte(CP_THREAD_ACP, 0, pszString, -1, nullptr, 0, nullptr, nullptr);
    if (cb <= 0) return S_OK;
    std::vector<char> text(static_cast<size_t>(cb));
    if (WideCharToMultiByte(CP_THREAD_ACP, 0, pszString, -1, text.data(), cb, nullptr, nullptr) <= 0) return S_OK;
    text.back() = '\0';
    m_pLog->LogString(dwFunctionAttribute, text.data());
  } catch (...) {
    // Nothing is written when the text cannot be had.
  }
  return S_OK;
}

// Without log settings every attribute reads as disabled, and the call still succeeds.
HRESULT CScanner::IsEnabled(DWORD dwFunctionAttribute, BYTE* pbyEnabled) {
  if (pbyEnabled == nullptr) return E_POINTER;
  *pbyEnabled = m_pLogSettings != nullptr && m_pLogSettings->IsLevelEnabled(dwFunctionAttribute) ? 1 : 0;
  return S_OK;
}
