// Sessions: the process-wide registry of open device names. Every CScanner of the process
// that opens one name shares its record, its handle, its scanner lock and its device file.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "logging/lock_primitives.h"
#include "platform/types.h"
#include "scanner_interface/scanif_records.h"
#include "scanner_interface/scanner_lock.h"

class CScanner;

inline constexpr DWORD SESSION_SIGNATURE = 0xF1E2D3C4;
// The record keeps the device name with its terminator in this many bytes.
inline constexpr size_t kSessionNameSize = 260;

struct SessionState {
  CONTROL_PANEL_CAPABILITIES sControlPanelCaps;
  NVRAMWrapper_CAPABILITIES sNVRAMWrapperCaps;
  HANDLE hDevice;  // the device file of the first open; null for the device-less session
};

// An object's per-object mutex and the way back to it. Shared with the sessions whose device
// the object's device control connected, so that their last close, by whichever object,
// terminates that device control, and never after the object is gone.
struct CScannerBinding {
  std::recursive_mutex mtx;
  CScanner* pScanner = nullptr;  // cleared under mtx when the object goes
};

template <class TState>
class CScannerSession {
 public:
  explicit CScannerSession(const char* pszDeviceName)
      : m_dwOpenCount(1), m_hSession(0), m_dwSignature(SESSION_SIGNATURE), m_sState{}, m_objLock(pszDeviceName),
        m_szDeviceName{} {
    std::strncpy(m_szDeviceName, pszDeviceName, sizeof m_szDeviceName - 1);
  }
  virtual ~CScannerSession() = default;
  CScannerSession(const CScannerSession&) = delete;
  CScannerSession& operator=(const CScannerSession&) = delete;

  DWORD m_dwOpenCount;  // guarded by the registry's critical section
  DWORD m_hSession;
  DWORD m_dwSignature;
  TState m_sState;
  CScannerLock m_objLock;
  char m_szDeviceName[kSessionNameSize];
  // Set by a first open that connected the device; guarded by the registry's section.
  std::shared_ptr<CScannerBinding> m_pConnectedBy;
};

using ScannerSession = CScannerSession<SessionState>;
using SessionPtr = std::shared_ptr<ScannerSession>;

// The registry's critical section (re-entrant; held only for registry work).
CCriticalSection2& SessionRegistryLock();

// A record's state is shared by the objects of a process: its copies are read and written
// under the registry's section.
template <class T>
T SessionStateValue(ScannerSession* pSession, T SessionState::*member) {
  CAutoCriticalSection guard(&SessionRegistryLock());
  return pSession->m_sState.*member;
}
template <class T>
void SetSessionStateValue(ScannerSession* pSession, T SessionState::*member, const T& value) {
  CAutoCriticalSection guard(&SessionRegistryLock());
  pSession->m_sState.*member = value;
}

// Each runs under the registry's section. A record stays alive while a caller holds it, even
// after its last close took it out of the registry.
SessionPtr FindSession(DWORD hSession);
SessionPtr FindSessionByName(const std::string& name);
// Adds an open to the record of that name, creating it when missing; the open count after
// the change goes to *pdwOpenCount when given.
SessionPtr AcquireSession(const std::string& name, DWORD* pdwOpenCount);
// Takes one open back. At 0 it gives back every lock level the caller may release and takes
// the record out of both maps. FALSE for a null record or one without the signature.
BOOL ReleaseSession(const SessionPtr& pSession, DWORD* pdwOpenCount);

// The handle of a record at `address`: its low 32 bits, moved on by one while taken; never 0.
DWORD DeriveSessionHandle(uintptr_t address, const std::function<bool(DWORD)>& isTaken);
// Number of registered records.
size_t SessionCount();
