// The still-image driver object: its interface methods, the button poll and the outside
// components it reports to.
#include "sti_driver/fenro_usd.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "logging/log_attr.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace {

// The vendor name is shared by all driver objects in the process, so each access takes this mutex.
// The last device to set the name decides it for all.
std::mutex g_vendorMutex;
std::string g_vendorName = "Corvane";

constexpr char kReporterSource[] = "{E0B3375B-ECFC-4db1-9460-7FFB931510BB}";
constexpr char kScanManagerFailed[] = "GetStatus:  Failed FN Scan Manager creation - unable to set current scanner";

std::u16string Widen(const char* s) {
  std::u16string out;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes
  // 0x00E9 and not 0xFFE9.
  for (; *s != '\0'; ++s) out.push_back(static_cast<unsigned char>(*s));
  return out;
}

}  // namespace

// Returns a copy made under the lock, so a later SetVendorName cannot change a string the caller
// is using.
std::string VendorName() {
  std::lock_guard<std::mutex> g(g_vendorMutex);
  return g_vendorName;
}

void SetVendorName(const std::string& name) {
  std::lock_guard<std::mutex> g(g_vendorMutex);
  g_vendorName = name;
}

const platform::ComMapEntry* CFenroUsd::GetComMap() {
  // The mini-driver entry aggregates an inner object that is never made: it answers
  // E_NOINTERFACE.
  static const platform::ComMapEntry map[] = {FENRO_COM_ENTRY(CFenroUsd, IStiUSD),
                                              FENRO_COM_ENTRY_NOINTERFACE(IID_IWiaMiniDrv), FENRO_COM_ENTRY_END};
  return map;
}

CFenroUsd::CFenroUsd() {
  m_pSettings = CLogSettings::GetInstance(CLSID_FenroUsd);
  m_pLog = new CLog;
  CHRESULT hr("FenroUsd::Constructor");
  // Manual-reset and initially clear: once set it stays set until the code that stopped the thread
  // resets it.
  m_hShutdown = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  m_hrCoInit = CoInitialize(nullptr);
  // COM has to be left on the thread that entered it, so the destructor compares against this id.
  m_dwCoInitThread = GetCurrentThreadId();
  hr = m_hrCoInit;
}

// The order matters. The notification thread runs on this object, so it ends before the tables are
// cleared and the scanner thread is stopped. The log goes late because the steps before it still
// write to it.
CFenroUsd::~CFenroUsd() {
  {
    // The object may be destroyed on a thread other than the one that created it; this gives the
    // releases below an apartment there.
    AutoCoInitialize aci;
    {
      CHRESULT hr("FenroUsd::Destructor");
      StopNotificationThread(true);
      m_eventTable.clear();
      m_maskTable.clear();
      m_thread.Stop();
      m_thread.WaitForExit();
      if (m_hShutdown != nullptr) CloseHandle(m_hShutdown);
      m_hShutdown = nullptr;
      if (m_pDeviceControl != nullptr) m_pDeviceControl->Release();
      m_pDeviceControl = nullptr;
      delete m_pLog;
      m_pLog = nullptr;
      // Only an apartment the constructor entered on this very thread is left here.
      if (SUCCEEDED(m_hrCoInit) && m_dwCoInitThread == GetCurrentThreadId()) CoUninitialize();
    }
    // Placed after the inner block, so that hr is destroyed before the settings instance is
    // released.
    if (m_pSettings != nullptr) CLogSettings::ReleaseInstance();
    m_pSettings = nullptr;
  }
}

// When the object is aggregated, the outer object's identity has to be the one handed out.
IUnknown* CFenroUsd::GetControllingUnknown() {
  IUnknown* outer = GetOuterUnknown();
  return outer != nullptr ? outer : static_cast<IStiUSD*>(this);
}

HRESULT CFenroUsd::FinalConstruct() {
  CHRESULT hr("CFenroUsd::FinalConstruct");
  return hr;
}

void CFenroUsd::FinalRelease() { CHRESULT hr("CFenroUsd::FinalRelease"); }

GUID CFenroUsd::GetPendingEvent() {
  std::lock_guard<std::mutex> g(m_pendingMutex);
  return m_pendingEvent;
}

// There is a single slot: a second press before the first is collected replaces it.
void CFenroUsd::SetPendingEvent(const GUID& event) {
  std::lock_guard<std::mutex> g(m_pendingMutex);
  m_pendingEvent = event;
}

const char* CFenroUsd::GetPipeName(int which) const {
  switch (which) {
    case 0: return m_szNamedPipe;
    case 1: return m_szNamedPipe2;
    default: return m_szRKQPipe;
  }
}

// A thread handle becomes signalled when the thread ends, so a zero wait that times out means it
// still runs. The mutex keeps the handle from being closed during the test.
bool CFenroUsd::NotificationThreadRunning() {
  std::lock_guard<std::mutex> g(m_notifyMutex);
  return m_hNotificationThread != nullptr && WaitForSingleObject(m_hNotificationThread, 0) == WAIT_TIMEOUT;
}

// ---- IStiUSD ------------------------------------------------------------------------------

HRESULT CFenroUsd::Initialize(IStiDeviceControl* pHelDcb, DWORD /*dwStiVersion*/, HKEY hKey) {
  // Goes from registry to scanner: port name, settings, final I/O type, scanner thread, session,
  // then publishing. Failures before m_bInitialized is set allow another call. After that point a
  // second call gets E_UNEXPECTED, even if the scanner could not be opened.
  CHRESULT hr("CFenroUsd::Initialize");
  std::lock_guard<std::mutex> once(m_initMutex);
  if (m_bInitialized) {
    m_pLog->LogString(LOGATTR_ERROR, "Initialize: the driver is already initialized");
    hr = E_UNEXPECTED;
    return hr;
  }
  std::memset(&m_scanManagerRecord, 0, sizeof m_scanManagerRecord);
  if (pHelDcb == nullptr) {
    hr = E_INVALIDARG;
    return hr;
  }
  // The new reference is taken before the old one is released, which stays correct when a repeated
  // call passes the same object.
  pHelDcb->AddRef();
  if (m_pDeviceControl != nullptr) m_pDeviceControl->Release();
  m_pDeviceControl = pHelDcb;

  WCHAR port[kPortNameChars] = {};
  hr = m_pDeviceControl->GetMyDevicePortName(port, kPortNameChars);
  // Terminates the name even if the callee filled the whole buffer.
  port[kPortNameChars - 1] = 0;
  if (FAILED(hr)) return hr;
  std::memcpy(m_szPortName, port, sizeof port);
  // An empty port name ends the call with the success code of the port query. No thread is
  // started, and the object still counts as not initialized.
  if (m_szPortName[0] == 0) return hr;

  DWORD subType = 0;
  // Read ahead of GetButtonGUIDs, which uses the subtype to decide on the mask table.
  if (ReadDword(hKey, "DeviceSubType", &subType)) m_dwDeviceSubType = subType;

  ReadInstallPath(hKey);
  GatherDeviceData(hKey);
  GetButtonGUIDs(hKey);
  RegisterDriverOnWin9x();
  // Asked here from the registry alone; the answer is kept until a session exists and the state
  // can be sent.
  const BOOL bSendLamp = CheckInstantLampOn(hKey, nullptr, TRUE);

  // Three bytes per wide character leave room for multi-byte text.
  char narrow[kPortNameChars * 3] = {};
  WideToAnsi(narrow, m_szPortName, sizeof narrow);
  // The registry type wins; the name is searched only if that is unknown. The first match counts,
  // in upper case: "Usbscan0" becomes "USBSCAN0" and gives USB. With no match the type stays
  // unknown and the session is still tried.
  if (m_wIOType == DEVICE_IO_UNKNOWN) {
    std::string upper(narrow);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.find("USB") != std::string::npos)
      m_wIOType = DEVICE_IO_USB;
    else if (upper.find("SCSI") != std::string::npos)
      m_wIOType = DEVICE_IO_SCSI;
    else if (upper.find("PAR") != std::string::npos)
      m_wIOType = DEVICE_IO_PARALLEL;
    else if (upper.find("DOT4") != std::string::npos)
      m_wIOType = DEVICE_IO_DOT4;
  }
  if (m_wIOType == DEVICE_IO_PARALLEL) {
    // A parallel device is opened with an empty port name.
    m_szPortName[0] = 0;
    narrow[0] = '\0';
  } else if (m_wIOType == DEVICE_IO_NETWORK) {
    if (m_szNetworkDeviceID[0] == '\0') {
      m_pLog->LogString(LOGATTR_ERROR, "Error:  No NetworkDeviceID found in registry for network device");
      hr = E_INVALIDARG;
      return hr;
    }
    // A network device is opened by its ID in place of the port name. Zeroing the buffer and
    // converting into one character less keeps it terminated.
    std::memset(m_szPortName, 0, sizeof m_szPortName);
    MultiByteToWideChar(CP_ACP, 0, m_szNetworkDeviceID, -1, m_szPortName, static_cast<int>(kPortNameChars - 1));
    WideToAnsi(narrow, m_szPortName, sizeof narrow);
  }
  m_pLog->LogFormat("Device Name:  %s", narrow);
  // Set after the type is final, since this record is what the scan manager gets when a button is
  // pressed.
  m_scanManagerRecord.wIOType = m_wIOType;

  m_bInitialized = true;
  StartScannerThread();

  IScanner* pScanner = nullptr;
  HRESULT hrFetch = m_thread.FetchScanner(&pScanner);
  if (FAILED(hrFetch)) {
    ReportStatusEvent(kStatusEventNoScanner, nullptr);
    hr = hrFetch;
    return hr;
  }
  DWORD hSession = 0, dwError = 0;
  hr = pScanner->OpenScannerSession(m_szPortName, m_wIOType, &hSession, &dwError);
  if (FAILED(hr)) {
    pScanner->Release();
    return hr;
  }
  // Stored before the steps below, because the capability, panel and lamp calls all use
  // m_hSession.
  m_hSession = hSession;
  m_thread.SetSession(hSession);
  // The later steps are best effort: the caller gets the result of opening the session, whatever
  // they return.
  const HRESULT hrOpen = hr;

  if (m_dwLoadSettingsOnce == 2) {
    m_pLog->LogFormat(LOGATTR_MESSAGE, "Device: %s, settings done", narrow);
  } else if (StoreDeviceCapabilities(hKey, pScanner)) {
    UpdateNVRAMStrings(pScanner);
  } else {
    // Nothing was published (the scanner is taken or did not answer), so LoadSettingsOnce
    // still asks for the settings: the panel settings wait for the next initialisation with the
    // capabilities rather than holding this one until the scanner is free.
    m_pLog->LogFormat(LOGATTR_ERROR, "Device: %s, settings left for the next initialization", narrow);
  }
  // Independent of the publishing above, so the lamp state is sent even if the capabilities could
  // not be stored.
  if (bSendLamp) CheckInstantLampOn(hKey, pScanner, FALSE);
  pScanner->Release();
  hr = hrOpen;
  return hr;
}

HRESULT CFenroUsd::GetCapabilities(STI_USD_CAPS* pDevCaps) {
  CHRESULT hr("CFenroUsd::GetCapabilities");
  if (pDevCaps == nullptr) {
    hr = E_INVALIDARG;
    return hr;
  }
  pDevCaps->dwVersion = 2;
  pDevCaps->dwGenericCaps = 0;
  return hr;
}

// Polls once and keeps the first pressed button as the pending event. failed means the poll could
// not take place: no scanner, no button interface or no lock. An error from the button calls
// themselves shows in hr alone.
CFenroUsd::PollResult CFenroUsd::PollButtons() {
  PollResult r;
  IScanner* pScanner = nullptr;
  HRESULT h = m_thread.FetchScanner(&pScanner);
  if (FAILED(h)) {
    r.failed = true;
    r.hr = h;
    return r;
  }
  IButton* pButton = nullptr;
  if (FAILED(pScanner->QueryInterface(IID_IButton, reinterpret_cast<void**>(&pButton))) || pButton == nullptr) {
    pScanner->Release();
    r.failed = true;
    r.hr = HRESULT_NO_BUTTONS;
    return r;
  }
  DWORD dwError = 0;
  // A zero timeout makes the poll give up at once while another program holds the scanner.
  if (FAILED(pScanner->LockScanner(m_hSession, 1, 0, &dwError))) {
    pButton->Release();
    pScanner->Release();
    r.failed = true;
    r.hr = HRESULT_LOCK_VIOLATION;
    return r;
  }
  WORD wButtons = 0;
  r.hr = pButton->GetButtonCount(m_hSession, &wButtons, &dwError);
  if (SUCCEEDED(r.hr)) {
    // The array holds whatever the device reports as well as every table entry; only
    // entries that both know of are looked at.
    const size_t nEvents = m_eventTable.size();
    // Limited before the cast to BYTE: 300 buttons become 255, where a plain cast would give 44.
    const BYTE byCount = static_cast<BYTE>(std::min<WORD>(wButtons, 255));
    // At least one element, so that data() is a usable pointer even with no buttons and no events.
    std::vector<BYTE> states(std::max<size_t>({static_cast<size_t>(byCount), nEvents, 1}), 0);
    r.hr = pButton->GetButtonStateEx(m_hSession, byCount, states.data(), &dwError);
    if (SUCCEEDED(r.hr)) {
      const size_t limit = std::min<size_t>(nEvents, byCount);
      for (size_t i = 0; i < limit; ++i) {
        if (states[i] == 0) continue;
        if (m_bLampOnAtButton) {
          BYTE bLampOn = 0;
          r.hr = pScanner->GetLampStatus(m_hSession, &bLampOn, &dwError);
          if (SUCCEEDED(r.hr) && bLampOn == 0) pScanner->LampOn(m_hSession, &dwError);
        }
        m_pLog->LogFormat("Button %d pressed", static_cast<int>(i));
        SetPendingEvent(m_eventTable[i]);
        r.found = true;
        break;
      }
      // Done whether or not a button was found, so a press is not seen again by the next poll.
      // Other buttons down at the same time are cleared with it.
      pButton->ResetButtonsEx(m_hSession, &dwError);
    }
  }
  pScanner->UnlockScanner(m_hSession, &dwError);
  pButton->Release();
  pScanner->Release();
  return r;
}

// Best effort: a failure is logged and the caller's result is not affected.
void CFenroUsd::SetCurrentScannerOrLog() {
  IScanManager* pManager = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ScanManager, nullptr, CLSCTX_ALL, IID_IScanManager,
                              reinterpret_cast<void**>(&pManager))) ||
      pManager == nullptr) {
    m_pLog->LogString(LOGATTR_ERROR, kScanManagerFailed);
    return;
  }
  pManager->SetCurrentScanner(&m_scanManagerRecord);
  pManager->Release();
}

HRESULT CFenroUsd::GetStatus(STI_DEVICE_STATUS* pDevStatus) {
  AutoCoInitialize aci;
  CHRESULT hr("CFenroUsd::GetStatus", 0, nullptr, LOGATTR_POLLING);
  if (pDevStatus == nullptr) {
    hr = E_INVALIDARG;
    return hr;
  }
  pDevStatus->dwOnlineState = 0;
  // Answered from the request mask; the scanner is not asked.
  if (pDevStatus->StatusMask & STI_DEVSTATUS_ONLINE_STATE) pDevStatus->dwOnlineState = STI_ONLINESTATE_OPERATIONAL;
  bool found = false;
  if (pDevStatus->StatusMask & STI_DEVSTATUS_EVENTS_STATE) {
    const PollResult r = PollButtons();
    hr = r.hr;
    if (r.failed) return hr;
    found = r.found;
    // The field is the driver's answer, not the caller's.
    pDevStatus->dwEventHandlingState = found ? STI_EVENTHANDLING_PENDING : 0;
  }
  // Comes after the status has been filled in, so trouble with the scan manager cannot hide the
  // button.
  if (found) SetCurrentScannerOrLog();
  return hr;
}

HRESULT CFenroUsd::DeviceReset() {
  CHRESULT hr("CFenroUsd::DeviceReset");
  return hr;
}

HRESULT CFenroUsd::Diagnostic(STI_DIAG* pBuffer) {
  CHRESULT hr("CFenroUsd::Diagnostic");
  if (pBuffer == nullptr) {
    hr = E_INVALIDARG;
    return hr;
  }
  std::memset(pBuffer, 0, sizeof *pBuffer);
  return hr;
}

HRESULT CFenroUsd::Escape(DWORD EscapeFunction, LPVOID, DWORD, LPVOID, DWORD, LPDWORD) {
  CHRESULT hr("CFenroUsd::Escape");
  hr = EscapeFunction == ESCAPE_SET_DEFAULT ? SetDefault() : E_NOTIMPL;
  return hr;
}

HRESULT CFenroUsd::GetLastError(LPDWORD pdwLastDeviceError) {
  CHRESULT hr("CFenroUsd::GetLastError");
  if (pdwLastDeviceError == nullptr) {
    hr = E_INVALIDARG;
    return hr;
  }
  *pdwLastDeviceError = m_dwLastError;
  return hr;
}

HRESULT CFenroUsd::LockDevice() {
  CHRESULT hr("CFenroUsd::LockDevice");
  return hr;
}

HRESULT CFenroUsd::UnLockDevice() {
  CHRESULT hr("CFenroUsd::UnlockDevice");
  return hr;
}

HRESULT CFenroUsd::RawReadData(LPVOID, LPDWORD, LPOVERLAPPED) {
  CHRESULT hr("CFenroUsd::RawReadData");
  hr = E_NOTIMPL;
  return hr;
}

HRESULT CFenroUsd::RawWriteData(LPVOID, DWORD, LPOVERLAPPED) {
  CHRESULT hr("CFenroUsd::RawWriteData");
  hr = E_NOTIMPL;
  return hr;
}

HRESULT CFenroUsd::RawReadCommand(LPVOID, LPDWORD, LPOVERLAPPED) {
  CHRESULT hr("CFenroUsd::RawReadCommand");
  hr = E_NOTIMPL;
  return hr;
}

HRESULT CFenroUsd::RawWriteCommand(LPVOID, DWORD, LPOVERLAPPED) {
  CHRESULT hr("CFenroUsd::RawWriteCommand");
  hr = E_NOTIMPL;
  return hr;
}

// Takes no lock itself; SetNotificationHandle calls it with m_notifyMutex held. It must not run on
// the notification thread, which would then wait for its own end.
void CFenroUsd::StopNotificationThread(bool bLog) {
  if (m_hNotificationThread == nullptr) return;
  SetEvent(m_hShutdown);
  WaitForSingleObject(m_hNotificationThread, INFINITE);
  CloseHandle(m_hNotificationThread);
  m_hNotificationThread = nullptr;
  if (bLog && m_pLog != nullptr) m_pLog->LogString("Closed Event Thread");
  // Reset only once the thread is gone; left set, the event would still signal shutdown to the
  // next thread.
  ResetEvent(m_hShutdown);
}

// A valid handle replaces any running thread with a new one; null or INVALID_HANDLE_VALUE only
// stops it. The mutex is held throughout, so two callers cannot both start a thread.
HRESULT CFenroUsd::SetNotificationHandle(HANDLE hEvent) {
  CHRESULT hr("CFenroUsd::SetNotificationHandle");
  std::lock_guard<std::mutex> g(m_notifyMutex);
  if (hEvent != nullptr && hEvent != INVALID_HANDLE_VALUE) {
    // The old thread is stopped before the new event is taken, so that it can neither
    // signal the new event nor leave an old button pending.
    if (m_hNotificationThread != nullptr) {
      SetEvent(m_hShutdown);
      m_pLog->LogString("SetNotificationHandle: WaitForSingleObject");
      WaitForSingleObject(m_hNotificationThread, INFINITE);
      m_pLog->LogString("SetNotification: WaitForSingleObject Done");
      CloseHandle(m_hNotificationThread);
      m_hNotificationThread = nullptr;
      ResetEvent(m_hShutdown);
    }
    m_hStiEvent = hEvent;
    // Also drops a press that nobody collected before the new handle came.
    SetPendingEvent(GUID_NULL);
    m_pLog->LogString("Event Notification Thread created");
    unsigned tid = 0;
    const uintptr_t t = _beginthreadex(nullptr, 0, &CFenroUsd::NotificationThreadProc, this, 0, &tid);
    if (t == 0) {
      // The global function, not the method of the same name, and read at once because the logging
      // could change the code.
      const DWORD err = ::GetLastError();
      m_pLog->LogFormat(LOGATTR_ERROR, "SetNotificationHandle: the notification thread could not start, error %lu",
                        static_cast<unsigned long>(err));
      m_hStiEvent = INVALID_HANDLE_VALUE;
      // HRESULT_FROM_WIN32(0) would be S_OK, so a missing code becomes E_FAIL.
      hr = err != 0 ? HRESULT_FROM_WIN32(err) : E_FAIL;
      return hr;
    }
    m_hNotificationThread = reinterpret_cast<HANDLE>(t);
    m_pLog->LogString("Event Notification Thread created");
  } else {
    StopNotificationThread(true);
    m_hStiEvent = INVALID_HANDLE_VALUE;
  }
  return hr;
}

HRESULT CFenroUsd::GetNotificationData(STINOTIFY* lpNotify) {
  AutoCoInitialize aci;
  CHRESULT hr("CFenroUsd::GetNotificationData", 0, nullptr, LOGATTR_POLLING);
  if (lpNotify == nullptr) {
    hr = E_INVALIDARG;
    return hr;
  }
  // This subtype polls the buttons here, at the moment of asking. The others hand out what an
  // earlier poll left pending.
  if (m_dwDeviceSubType == DEVICE_SUBTYPE_SIGNAL_ONLY) {
    const PollResult r = PollButtons();
    hr = r.hr;
    if (r.failed) return hr;
  }
  GUID event;
  {
    // Reading and clearing under one lock hands each event out once, and a press stored in between
    // cannot be wiped unseen.
    std::lock_guard<std::mutex> g(m_pendingMutex);
    event = m_pendingEvent;
    m_pendingEvent = GUID_NULL;
  }
  // No event is not an error by itself: the caller gets a zeroed structure and the poll's result.
  if (event == GUID_NULL) {
    std::memset(lpNotify, 0, sizeof *lpNotify);
    return hr;
  }
  std::memset(lpNotify, 0, sizeof *lpNotify);
  lpNotify->dwSize = sizeof(STINOTIFY);
  lpNotify->guidNotificationCode = event;
  // The event is handed out; a missing scan manager only loses its own notice.
  SetCurrentScannerOrLog();
  // Replaces an error the poll may have left in hr, for instance from the lamp query, since an
  // event was delivered.
  hr = S_OK;
  return hr;
}

HRESULT CFenroUsd::GetLastErrorInfo(STI_ERROR_INFO* pLastErrorInfo) {
  CHRESULT hr("CFenroUsd::GetLastErrorInfo");
  if (pLastErrorInfo == nullptr) {
    hr = E_INVALIDARG;
    return hr;
  }
  pLastErrorInfo->dwGenericError = m_dwLastError;
  pLastErrorInfo->szExtendedErrorText[0] = 0;
  return hr;
}

// ---- Helpers ------------------------------------------------------------------------------

HRESULT CFenroUsd::SetDefault() {
  CHRESULT hr("CFenroUsd::SetDefault");
  IScanManager* pManager = nullptr;
  hr = CoCreateInstance(CLSID_ScanManager, nullptr, CLSCTX_ALL, IID_IScanManager,
                        reinterpret_cast<void**>(&pManager));
  if (FAILED(hr) || pManager == nullptr) {
    m_pLog->LogString(LOGATTR_ERROR, kScanManagerFailed);
    // Creation can succeed without giving an object; that must not be reported as success.
    if (SUCCEEDED(hr)) hr = E_NOINTERFACE;
    return hr;
  }
  pManager->SetCurrentScanner(&m_scanManagerRecord);
  pManager->Release();
  return hr;
}

HRESULT CFenroUsd::ReportStatusEvent(DWORD dwCode, const WCHAR* pszText) {
  // The notification thread has no apartment of its own; the report needs one.
  AutoCoInitialize aci;
  IStatusEventReporter* pReporter = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_StatusEventReporter, nullptr, CLSCTX_ALL, IID_IStatusEventReporter,
                                reinterpret_cast<void**>(&pReporter));
  if (FAILED(hr)) return hr;
  if (pReporter == nullptr) return E_NOINTERFACE;
  const std::u16string source = Widen(kReporterSource);
  BSTR bstrSource = SysAllocString(source.c_str());
  BSTR bstrText = pszText != nullptr ? SysAllocString(pszText) : nullptr;
  VARIANT var;
  VariantInit(&var);
  DWORD dwResult = 0;
  hr = pReporter->ReportEvent(dwCode, bstrSource, 31, bstrText, 0, 1, var, &dwResult);
  // The strings remain this function's to free after the call. Freeing the null text is allowed
  // and does nothing.
  SysFreeString(bstrSource);
  SysFreeString(bstrText);
  pReporter->Release();
  return hr;
}
