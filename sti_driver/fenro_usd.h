// The still-image driver object and the pieces it is built from: the host apartment thread
// that owns the scanner interface object, the scope guards, and the device's registry data.
#pragma once

#include <initializer_list>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "logging/chresult.h"
#include "logging/log.h"
#include "logging/log_settings.h"
#include "platform/com.h"
#include "platform/com_module.h"
#include "platform/registry.h"
#include "platform/types.h"
#include "scanner_interface/scanif_interfaces.h"
#include "sti_driver/sti_interfaces.h"

// Kinds of connection (FenroIOType).
enum DeviceIOType : WORD {
  DEVICE_IO_UNKNOWN = 0,
  DEVICE_IO_USB = 1,
  DEVICE_IO_PARALLEL = 2,
  DEVICE_IO_SCSI = 3,
  DEVICE_IO_DOT4 = 4,
  DEVICE_IO_NETWORK = 5,
};

// How interrupt data map to events (DeviceSubType).
inline constexpr DWORD DEVICE_SUBTYPE_INDEX = 1;
inline constexpr DWORD DEVICE_SUBTYPE_SIGNAL_ONLY = 2;
inline constexpr DWORD DEVICE_SUBTYPE_MASK = 3;
inline constexpr DWORD DEVICE_SUBTYPE_VALUE = 4;

inline constexpr DWORD ESCAPE_SET_DEFAULT = 0x102A;
inline constexpr HRESULT HRESULT_NO_BUTTONS = HRESULT_FROM_WIN32(259);    // ERROR_NO_MORE_ITEMS
inline constexpr HRESULT HRESULT_LOCK_VIOLATION = HRESULT_FROM_WIN32(33);  // ERROR_LOCK_VIOLATION
inline constexpr DWORD kStatusEventPortNotOpened = 1;
inline constexpr DWORD kStatusEventNoScanner = 2;

// Time-outs, in milliseconds of the platform clock.
inline constexpr DWORD kScannerReadyTimeoutMs = 30000;
inline constexpr DWORD kPortRetryPauseMs = 1000;
inline constexpr DWORD kPassPauseMs = 100;
inline constexpr int kPortOpenAttempts = 10;
inline constexpr int kMaxEmptyReads = 9;  // the thread ends when this many is exceeded
// How long the first load's panel settings wait for a scanner another program holds.
inline constexpr DWORD kSettingsLockTimeoutMs = 5000;
// Largest interrupt block the driver reads, and event-table entries it keeps.
inline constexpr DWORD kMaxInterruptBlockSize = 4096;
inline constexpr DWORD kMaxEventEntries = 256;
inline constexpr size_t kPortNameChars = 260;
inline constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
inline constexpr char kDefaultPipeName[] = "\\\\.\\pipe\\FNOVLCDReader";

// The vendor name of the module (device value Vendor).
std::string VendorName();
void SetVendorName(const std::string& name);

// A registry key closed at the end of its scope; -1 when none.
class CHKEY {
 public:
  CHKEY() = default;
  virtual ~CHKEY() { Close(); }
  CHKEY(const CHKEY&) = delete;
  CHKEY& operator=(const CHKEY&) = delete;
  HKEY* operator&() {
    Close();
    return &m_hKey;
  }
  operator HKEY() const { return m_hKey; }
  bool IsOpen() const { return m_hKey != nullptr && m_hKey != None(); }
  void Close();
  static HKEY None() { return reinterpret_cast<HKEY>(static_cast<intptr_t>(-1)); }

 private:
  HKEY m_hKey = None();
};

// The subkeys of a key one at a time, stepping back when a subkey is deleted meanwhile so that
// the one moving into its place is not skipped.
class SubKeyEnumerator {
 public:
  explicit SubKeyEnumerator(HKEY key);
  // The next subkey name (at most 259 characters), FALSE at the end.
  BOOL Next(char* pszName, DWORD cbName);

 private:
  static DWORD SubKeyCount(HKEY key);
  HKEY m_hKey;
  DWORD m_dwLastCount;
  DWORD m_dwIndex = 0;
};

// A scanner lock (thread lock, no wait) for the length of a scope.
class ScannerLockGuard {
 public:
  ScannerLockGuard(IScanner* pScanner, DWORD hSession);
  ~ScannerLockGuard();
  ScannerLockGuard(const ScannerLockGuard&) = delete;
  ScannerLockGuard& operator=(const ScannerLockGuard&) = delete;
  BOOL IsLocked() const { return m_bLocked; }

 private:
  BOOL m_bLocked = FALSE;
  IScanner* m_pScanner;
  DWORD m_hSession;
};

// A COM apartment for the length of a scope; left only when it was entered.
class AutoCoInitialize {
 public:
  AutoCoInitialize() : m_hr(CoInitialize(nullptr)) {}
  virtual ~AutoCoInitialize() {
    if (SUCCEEDED(m_hr)) CoUninitialize();
  }
  AutoCoInitialize(const AutoCoInitialize&) = delete;
  AutoCoInitialize& operator=(const AutoCoInitialize&) = delete;

 private:
  HRESULT m_hr;
};

// The thread whose single-threaded apartment owns the scanner interface object.
class CFenroThread {
 public:
  CFenroThread();
  virtual ~CFenroThread();
  CFenroThread(const CFenroThread&) = delete;
  CFenroThread& operator=(const CFenroThread&) = delete;

  void SetClsid(const GUID& clsid) { m_clsid = clsid; }
  void SetIOType(WORD wIOType) { m_wIOType = wIOType; }
  void SetDeviceName(const WCHAR* pszName);
  void SetModel(const char* pszModel);
  // The thread owns the event from here on and closes it once it has ended.
  BOOL SetReadyEvent(HANDLE hReady);
  BOOL SetSession(DWORD hSession) {
    m_hSession.store(hSession);
    return TRUE;
  }
  DWORD GetCookie() const { return m_bReady.load() ? m_dwCookie : 0; }

  BOOL Start();
  void Stop();
  void WaitForExit();
  HRESULT CreateScanner(IScanner** ppScanner);

  // The scanner for the calling thread from the table (a new reference); E_FAIL while the
  // thread has not published its table.
  HRESULT FetchScanner(IScanner** ppScanner);
  bool IsReady() const { return m_bReady.load(); }
  HANDLE GetThreadHandle() const { return m_hThread; }
  HANDLE GetReadyEvent() const { return m_hReady; }
  DWORD GetThreadId() const { return m_dwThreadId; }
  const char* GetModel() const { return m_szModel; }

 private:
  static unsigned ThreadProc(void* pv);
  INT Run();

  IGlobalInterfaceTable* m_pTable = nullptr;
  HANDLE m_hThread = nullptr;
  HANDLE m_hReady = INVALID_HANDLE_VALUE;
  DWORD m_dwThreadId = 0;
  HANDLE m_hStop = nullptr;
  DWORD m_dwCookie = 0;
  GUID m_clsid = GUID_NULL;
  std::atomic<DWORD> m_hSession{0};
  WORD m_wIOType = DEVICE_IO_USB;
  char m_szModel[16] = {};
  WCHAR m_szDeviceName[kPortNameChars] = {};
  std::atomic<bool> m_bReady{false};
};

// What one interrupt block asks for (see CFenroUsd::Dispatch).
struct InterruptAction {
  enum Kind { kNone, kButton, kSignal, kDisplay, kDeviceManagement } kind = kNone;
  int index = -1;  // event-table entry of kButton
};

// The still-image driver object.
class CFenroUsd : public platform::ComObjectRoot, public IStiUSD {
 public:
  CFenroUsd();
  static const platform::ComMapEntry* GetComMap();

  // IStiUSD
  HRESULT Initialize(IStiDeviceControl* pHelDcb, DWORD dwStiVersion, HKEY hParametersKey) override;
  HRESULT GetCapabilities(STI_USD_CAPS* pDevCaps) override;
  HRESULT GetStatus(STI_DEVICE_STATUS* pDevStatus) override;
  HRESULT DeviceReset() override;
  HRESULT Diagnostic(STI_DIAG* pBuffer) override;
  HRESULT Escape(DWORD EscapeFunction, LPVOID lpInData, DWORD cbInDataSize, LPVOID pOutData, DWORD dwOutDataSize,
                 LPDWORD pdwActualData) override;
  HRESULT GetLastError(LPDWORD pdwLastDeviceError) override;
  HRESULT LockDevice() override;
  HRESULT UnLockDevice() override;
  HRESULT RawReadData(LPVOID lpBuffer, LPDWORD lpdwNumberOfBytes, LPOVERLAPPED lpOverlapped) override;
  HRESULT RawWriteData(LPVOID lpBuffer, DWORD nNumberOfBytes, LPOVERLAPPED lpOverlapped) override;
  HRESULT RawReadCommand(LPVOID lpBuffer, LPDWORD lpdwNumberOfBytes, LPOVERLAPPED lpOverlapped) override;
  HRESULT RawWriteCommand(LPVOID lpBuffer, DWORD nNumberOfBytes, LPOVERLAPPED lpOverlapped) override;
  HRESULT SetNotificationHandle(HANDLE hEvent) override;
  HRESULT GetNotificationData(STINOTIFY* lpNotify) override;
  HRESULT GetLastErrorInfo(STI_ERROR_INFO* pLastErrorInfo) override;

  virtual ~CFenroUsd();
  virtual IUnknown* GetControllingUnknown();
  virtual void GatherDeviceData(HKEY hKey);
  virtual BOOL StoreDeviceCapabilities(HKEY hKey, IScanner* pScanner);
  virtual BOOL ReadInstallPath(HKEY hKey);

  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT SetDefault();
  HRESULT ReportStatusEvent(DWORD dwCode, const WCHAR* pszText);
  DWORD StartScannerThread();

  void GetButtonGUIDs(HKEY hKey);
  BOOL RegisterDriverOnWin9x();
  DWORD UpdateNVRAMStrings(IScanner* pScanner);
  BOOL CheckInstantLampOn(HKEY hKey, IScanner* pScanner, BOOL bAsk);

  static unsigned NotificationThreadProc(void* pv);
  BOOL RunNotifications(int& nEmptyReads, int& nFound);
  BOOL GetInterruptPacketSize(HANDLE hPort, HANDLE* phWait, WORD* pwPacketSize, OVERLAPPED* pOverlapped,
                              BOOL* pbShutdown);
  BOOL WaitForInterruptBlock(HANDLE hPort, HANDLE* phWait, WORD wPacketSize, OVERLAPPED* pOverlapped, BYTE* pBlock,
                             DWORD* pdwReceived, BOOL* pbShutdown);
  BOOL ReadLCD(const BYTE* pBlock);
  BOOL ReadRKQ(const BYTE* pBlock);
  void WriteToPipe(const char* pszPipe, const BYTE* pData, DWORD cbData);
  // One message block's payload, with its zero byte, to each named pipe that is set.
  void ForwardBlock(const BYTE* pBlock, std::initializer_list<const char*> pipes);
  // What block byte b means for the device's sub-type, masks and event table.
  InterruptAction Dispatch(BYTE b);

  // State the tests and the service stand-in look at.
  CFenroThread& HostThread() { return m_thread; }
  CLog* Log() { return m_pLog; }
  const ScanManagerRecord& GetScanManagerRecord() const { return m_scanManagerRecord; }
  GUID GetPendingEvent();
  void SetPendingEvent(const GUID& event);
  const std::vector<GUID>& EventTable() const { return m_eventTable; }
  const std::vector<DWORD>& MaskTable() const { return m_maskTable; }
  DWORD GetSession() const { return m_hSession; }
  WORD GetIOType() const { return m_wIOType; }
  DWORD GetDeviceSubType() const { return m_dwDeviceSubType; }
  void SetDeviceSubType(DWORD dw) { m_dwDeviceSubType = dw; }
  const WCHAR* GetPortName() const { return m_szPortName; }
  const GUID& GetScannerClsid() const { return m_scannerClsid; }
  const char* GetModel() const { return m_szModel; }
  const char* GetPipeName(int which) const;
  LONG GetInstalledLanguage() const { return m_lInstalledOSLang; }
  DWORD GetLoadSettingsOnce() const { return m_dwLoadSettingsOnce; }
  BOOL GetLampOnAtButton() const { return m_bLampOnAtButton; }
  DWORD GetInterruptBlockSize() const { return m_dwInterruptBlockSize; }
  void SetInterruptBlockSize(DWORD dw) { m_dwInterruptBlockSize = dw; }
  bool HasDisplayMask() const { return m_bHasVLCDmask; }
  bool HasDeviceManagementMask() const { return m_bHasRKQmask; }
  const std::string& GetInstallRegPath() const { return m_strInstallRegPath; }
  bool NotificationThreadRunning();

 private:
  // What the button poll found; failed is set for a failure of its first three steps.
  struct PollResult {
    bool failed = false;
    HRESULT hr = S_OK;
    bool found = false;
  };
  PollResult PollButtons();
  void StopNotificationThread(bool bLog);
  void SetCurrentScannerOrLog();
  bool ReadDword(HKEY hKey, const char* pszName, DWORD* pdwOut);
  bool ReadString(HKEY hKey, const char* pszName, char* pszOut, DWORD cbOut);
  void ReadPipeName(HKEY hKey, const char* pszValue, char* pszOut, bool bDefault);

  CFenroThread m_thread;
  HANDLE m_hNotificationThread = nullptr;
  HANDLE m_hStiEvent = INVALID_HANDLE_VALUE;
  CLog* m_pLog = nullptr;
  IUnknown* m_pInner = nullptr;
  DWORD m_hSession = 0;
  GUID m_scannerClsid = GUID_NULL;
  CLogSettings* m_pSettings = nullptr;
  ScanManagerRecord m_scanManagerRecord = {};
  IStiDeviceControl* m_pDeviceControl = nullptr;
  DWORD m_dwLastError = 0;
  WCHAR m_szPortName[kPortNameChars] = {};
  DWORD m_dwDeviceSubType = DEVICE_SUBTYPE_INDEX;
  HANDLE m_hShutdown = nullptr;
  GUID m_pendingEvent = GUID_NULL;
  std::vector<GUID> m_eventTable;
  std::vector<DWORD> m_maskTable;
  WORD m_wEventCount = 0;
  WORD m_wIOType = DEVICE_IO_USB;
  char m_szModel[16] = {};
  char m_szDriverName[MAX_PATH] = {};
  char m_szNamedPipe[MAX_PATH] = {};
  char m_szNamedPipe2[MAX_PATH] = {};
  char m_szRKQPipe[MAX_PATH] = {};
  BOOL m_bLampOnAtButton = FALSE;
  DWORD m_dwLoadSettingsOnce = 0;
  char m_szNetworkDeviceID[MAX_PATH] = {};
  char m_szInstallCLSID[MAX_PATH] = {};
  std::string m_strInstallRegPath;
  bool m_bHasVLCDmask = false;
  DWORD m_dwVLCDmask = 0;
  bool m_bHasRKQmask = false;
  DWORD m_dwRKQmask = 0;
  LONG m_lInstalledOSLang = 0;
  DWORD m_dwInterruptBlockSize = 0;

  // Guards that the object adds: the pending event, the notification thread, one Initialize.
  std::mutex m_pendingMutex;
  std::mutex m_notifyMutex;
  std::mutex m_initMutex;
  bool m_bInitialized = false;
  HRESULT m_hrCoInit = E_FAIL;
  DWORD m_dwCoInitThread = 0;
};
