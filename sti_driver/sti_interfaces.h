// The still-image driver's side of the still-image service: its records and the interfaces the
// service and the driver exchange, the outside components the driver calls, and the
// interfaces it asks the scanner interface object's class for. Header-only; the service
// stand-in and the tests use it too.
#pragma once

#include <cstddef>

#include "platform/com.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "platform/types.h"

// ---- Identifiers --------------------------------------------------------------------------

// coclass FenroUsd, "FenroUsd Class".
inline constexpr CLSID CLSID_FenroUsd = platform::MakeGuid("9155B244-06F5-4636-B897-91E960118AC5");
// Type library SCANIFUSDLib 1.0, which describes only the coclass.
inline constexpr GUID LIBID_SCANIFUSDLib = platform::MakeGuid("0C6E42FB-BAA3-45D6-9A02-1BB797AA13DF");
// The component category the class implements.
inline constexpr CATID CATID_FenroUsd = platform::MakeGuid("3A10D4E3-3AFF-469F-92EE-1C013F0EB992");

inline constexpr IID IID_IStiUSD = platform::MakeGuid("0C9BB460-51AC-11D0-90EA-00AA0060F86C");
inline constexpr IID IID_IWiaMiniDrv = platform::MakeGuid("D8CDEE14-3C6C-11D2-9A35-00C04FA36145");

inline constexpr CLSID CLSID_ScanManager = platform::MakeGuid("15757976-7A4B-4B7D-B1CA-7B902927CB97");
inline constexpr IID IID_IScanManager = platform::MakeGuid("7EA49EAF-5188-440B-B671-9F05CA436341");
inline constexpr CLSID CLSID_StatusEventReporter = platform::MakeGuid("657C7A59-4FEC-4C06-A354-607B1EB184FB");
inline constexpr IID IID_IStatusEventReporter = platform::MakeGuid("F195727B-B7F6-4BA6-8D03-3A7AC0589FE7");
inline constexpr IID IID_IScannerModelFactory = platform::MakeGuid("A147D0E8-0CCA-4CE1-8B88-B991B9A9ED53");

// ---- Records ------------------------------------------------------------------------------

inline constexpr DWORD STI_DEVSTATUS_ONLINE_STATE = 1;
inline constexpr DWORD STI_DEVSTATUS_EVENTS_STATE = 2;
inline constexpr DWORD STI_ONLINESTATE_OPERATIONAL = 1;
inline constexpr DWORD STI_EVENTHANDLING_PENDING = 4;
inline constexpr size_t MAX_NOTIFICATION_DATA = 64;
inline constexpr size_t MAX_STI_ERROR_TEXT = 255;

struct STI_USD_CAPS {
  DWORD dwVersion;
  DWORD dwGenericCaps;
};
static_assert(sizeof(STI_USD_CAPS) == 8);
static_assert(offsetof(STI_USD_CAPS, dwGenericCaps) == 4);

struct STI_DEVICE_STATUS {
  DWORD dwSize;
  DWORD StatusMask;
  DWORD dwOnlineState;
  DWORD dwHardwareStatusCode;
  DWORD dwEventHandlingState;
  DWORD dwPollingInterval;
};
static_assert(sizeof(STI_DEVICE_STATUS) == 24);
static_assert(offsetof(STI_DEVICE_STATUS, StatusMask) == 4);
static_assert(offsetof(STI_DEVICE_STATUS, dwOnlineState) == 8);
static_assert(offsetof(STI_DEVICE_STATUS, dwEventHandlingState) == 16);
static_assert(offsetof(STI_DEVICE_STATUS, dwPollingInterval) == 20);

struct STI_ERROR_INFO {
  DWORD dwSize;
  DWORD dwGenericError;
  DWORD dwVendorError;
  WCHAR szExtendedErrorText[MAX_STI_ERROR_TEXT];
};
static_assert(sizeof(STI_ERROR_INFO) == 524);
static_assert(offsetof(STI_ERROR_INFO, dwGenericError) == 4);
static_assert(offsetof(STI_ERROR_INFO, szExtendedErrorText) == 12);

struct STI_DIAG {
  DWORD dwSize;
  DWORD dwBasicDiagCode;
  DWORD dwVendorDiagCode;
  DWORD dwStatusMask;
  STI_ERROR_INFO sErrorInfo;
};
static_assert(sizeof(STI_DIAG) == 540);
static_assert(offsetof(STI_DIAG, dwStatusMask) == 12);
static_assert(offsetof(STI_DIAG, sErrorInfo) == 16);

struct STINOTIFY {
  DWORD dwSize;
  GUID guidNotificationCode;
  BYTE abNotificationData[MAX_NOTIFICATION_DATA];
};
static_assert(sizeof(STINOTIFY) == 84);
static_assert(offsetof(STINOTIFY, guidNotificationCode) == 4);
static_assert(offsetof(STINOTIFY, abNotificationData) == 20);

// What the driver hands the scan manager: all zero but the connection kind at byte 1024.
struct ScanManagerRecord {
  BYTE abReserved[1024];
  WORD wIOType;
  BYTE abReserved2[50];
};
static_assert(sizeof(ScanManagerRecord) == 1076);
static_assert(offsetof(ScanManagerRecord, wIOType) == 1024);

// The transparent-materials adapter's record as far as the driver reads it.
struct GRU_CAPABILITIES {
  BYTE abReserved[44];
  DWORD dwScanModesSupported;   // bit 0x8: six-colour scans
  DWORD dwProcessingSupported;  // bit 0x10: dust and scratch removal
  BYTE abReserved2[12];
};
static_assert(sizeof(GRU_CAPABILITIES) == 64);
static_assert(offsetof(GRU_CAPABILITIES, dwScanModesSupported) == 44);
static_assert(offsetof(GRU_CAPABILITIES, dwProcessingSupported) == 48);

// ---- Interfaces ---------------------------------------------------------------------------

// The service's device-control object as the driver uses it: the device path.
class IStiDeviceControl : public IUnknown {
 public:
  virtual HRESULT GetMyDevicePortName(WCHAR* pszPortName, DWORD cchPortName) = 0;
};

class IStiUSD : public IUnknown {
 public:
  virtual HRESULT Initialize(IStiDeviceControl* pHelDcb, DWORD dwStiVersion, HKEY hParametersKey) = 0;
  virtual HRESULT GetCapabilities(STI_USD_CAPS* pDevCaps) = 0;
  virtual HRESULT GetStatus(STI_DEVICE_STATUS* pDevStatus) = 0;
  virtual HRESULT DeviceReset() = 0;
  virtual HRESULT Diagnostic(STI_DIAG* pBuffer) = 0;
  virtual HRESULT Escape(DWORD EscapeFunction, LPVOID lpInData, DWORD cbInDataSize, LPVOID pOutData,
                         DWORD dwOutDataSize, LPDWORD pdwActualData) = 0;
  virtual HRESULT GetLastError(LPDWORD pdwLastDeviceError) = 0;
  virtual HRESULT LockDevice() = 0;
  virtual HRESULT UnLockDevice() = 0;
  virtual HRESULT RawReadData(LPVOID lpBuffer, LPDWORD lpdwNumberOfBytes, LPOVERLAPPED lpOverlapped) = 0;
  virtual HRESULT RawWriteData(LPVOID lpBuffer, DWORD nNumberOfBytes, LPOVERLAPPED lpOverlapped) = 0;
  virtual HRESULT RawReadCommand(LPVOID lpBuffer, LPDWORD lpdwNumberOfBytes, LPOVERLAPPED lpOverlapped) = 0;
  virtual HRESULT RawWriteCommand(LPVOID lpBuffer, DWORD nNumberOfBytes, LPOVERLAPPED lpOverlapped) = 0;
  virtual HRESULT SetNotificationHandle(HANDLE hEvent) = 0;
  virtual HRESULT GetNotificationData(STINOTIFY* lpNotify) = 0;
  virtual HRESULT GetLastErrorInfo(STI_ERROR_INFO* pLastErrorInfo) = 0;
};

// Outside component; only SetCurrentScanner (slot 4) is called.
class IScanManager : public IUnknown {
 public:
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT SetCurrentScanner(ScanManagerRecord* pRecord) = 0;
};

// Outside component; only ReportEvent (slot 7) is called.
class IStatusEventReporter : public IUnknown {
 public:
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  virtual HRESULT ReportEvent(DWORD dwCode, BSTR bstrSource, LONG lCategory, BSTR bstrText, LONG lParam1,
                              LONG lParam2, VARIANT varData, DWORD* pdwResult) = 0;
};

// Offered by the class object of a scanner class that makes objects for a given model.
class IScannerModelFactory : public IUnknown {
 public:
  virtual HRESULT CreateForModel(LPCWSTR pszModel, void** ppvScanner) = 0;
};

// The transparent-materials adapter of a scanner object.
class IGRUAdapter : public IUnknown {
 public:
  virtual HRESULT GetGRUCapabilities(DWORD hSession, GRU_CAPABILITIES* pCapabilities, DWORD* pdwErrorCode) = 0;
};
