/*
 * Combines a named semaphore, waited on once per hold, with owner, type and nesting count kept
 * under m_csLock. Lock reads those fields first: a matching nested request only raises the count,
 * while a first request waits on the semaphore and then records the owner. Unlock checks the
 * caller against that record, lowers the count, and gives the semaphore back when it reaches zero.
 * The destructor returns a hold that is still open.
 */
#include "scanner_interface/scanner_lock.h"

#include <cstring>

#include "logging/chresult.h"
#include "logging/log_attr.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/version.h"

namespace {

constexpr DWORD kAttrLock = LOGATTR_LOCK;
constexpr DWORD kAttrLockError = LOGATTR_ERROR | LOGATTR_LOCK;
constexpr DWORD kAttrLockWarning = LOGATTR_WARNING | LOGATTR_LOCK;
constexpr DWORD kAttrLockMessage = LOGATTR_LOCK | LOGATTR_MESSAGE;

// The scope result of a failed system call, as the exit line shows it.
HRESULT LastErrorResult() {
  // Error 5 becomes 0x80070005; 0 passes through unchanged as S_OK.
  const DWORD err = GetLastError();
  return err > 0 ? static_cast<HRESULT>(0x80070000u | (err & 0xFFFFu)) : static_cast<HRESULT>(err);
}

bool HasGlobalNamespace() {
  OSVERSIONINFOA vi{};
  // GetVersionExA fails unless the structure states its own size first.
  vi.dwOSVersionInfoSize = sizeof vi;
  if (!GetVersionExA(&vi)) return false;
  return vi.dwPlatformId == VER_PLATFORM_WIN32_NT && vi.dwMajorVersion >= 5;
}

// Every value but SCANNER_LOCK_THREAD reads as PROCESS, so Lock rejects other types before it
// logs.
const char* LockTypeName(WORD wLockType) { return wLockType == SCANNER_LOCK_THREAD ? "THREAD" : "PROCESS"; }

}  // namespace

std::string ScannerLockName(const char* pszDeviceName) {
  const char* name = pszDeviceName != nullptr ? pszDeviceName : "";
  // Kernel object names allow no backslash beyond the namespace prefix, so a path such as
  // \\.\Scanner0 is cut to Scanner0 and gives Global\Scanner0. A null name leaves the prefix
  // alone.
  if (const char* slash = std::strrchr(name, '\\')) name = slash + 1;
  return (HasGlobalNamespace() ? std::string("Global\\") : std::string()) + name;
}

CScannerLock::CScannerLock(const char* pszDeviceName)
    : m_hSemaphore(nullptr), m_dwOwnerPID(0), m_dwOwnerTID(0), m_nLockCount(0), m_dwLockType(SCANNER_LOCK_NONE) {
  CHRESULT hr("CScannerLock::Constructor", 0, nullptr, LOGATTR_LOCK);
  m_strName = ScannerLockName(pszDeviceName);
  m_objLog.LogFormat(kAttrLockMessage, "Lock Semaphore name is %s", m_strName.c_str());
  m_hSemaphore = CreateSystemSemaphore(m_strName.c_str());
  hr = LastErrorResult();
}

CScannerLock::~CScannerLock() {
  CAutoCriticalSection guard(&m_csLock);
  // Enters m_csLock a second time on this thread, so the section must stay re-entrant.
  Unlock();
  // A deeper nesting or another thread's hold would keep the unit from every other process
  // for as long as this one lives.
  if (m_nLockCount > 0 && m_dwOwnerPID == GetCurrentProcessId()) {
    m_objLog.LogFormat(kAttrLock, "Destructor - Releasing Lock Semaphores, lockcount was %d",
                       static_cast<int>(m_nLockCount));
    // One unit covers all nesting: with a process lock three deep, Unlock leaves a count of 2, and
    // this single release frees the semaphore.
    ReleaseSemaphore(m_hSemaphore, 1, nullptr);
    m_nLockCount = 0;
    m_dwOwnerPID = 0;
    m_dwOwnerTID = 0;
    m_dwLockType = SCANNER_LOCK_NONE;
  }
  if (m_hSemaphore != nullptr) CloseHandle(m_hSemaphore);
  m_hSemaphore = nullptr;
}

BOOL CScannerLock::Lock(WORD wLockType, DWORD dwTimeout) {
  CHRESULT hr("CScannerLock::Lock", 0, nullptr, LOGATTR_LOCK);
  if (wLockType != SCANNER_LOCK_PROCESS && wLockType != SCANNER_LOCK_THREAD) return FALSE;
  const DWORD dwTid = GetCurrentThreadId();
  {
    // This scope must end before the wait below. A waiter that kept m_csLock would stop the holder
    // from entering Unlock, and the semaphore would not come back.
    CAutoCriticalSection guard(&m_csLock);
    m_objLog.LogFormat(kAttrLock, "Using Session locking:  Requested Lock type = %s, Current LockCount = %d",
                       LockTypeName(wLockType), static_cast<int>(m_nLockCount));
    if (m_nLockCount != 0) {
      // A mismatch fails at once, whatever the time-out, even for the thread that holds the lock.
      if (wLockType != m_dwLockType) {
        m_objLog.LogString(kAttrLockError, "Requested lock type does not match original lock, returning failure");
        return FALSE;
      }
      // Any thread of the process may nest a process lock; a thread lock nests for its owner only.
      if (wLockType == SCANNER_LOCK_PROCESS || m_dwOwnerTID == dwTid) {
        ++m_nLockCount;
        m_objLog.LogFormat(kAttrLock, "Lock obtained, new LockCount = %d", static_cast<int>(m_nLockCount));
        return TRUE;
      }
      m_objLog.LogFormat(kAttrLockError, "Lock Failed, calling thread (%lx) != locking thread (%lx)",
                         static_cast<unsigned long>(dwTid), static_cast<unsigned long>(m_dwOwnerTID));
      // Waits below until the holder has given the lock back completely.
    }
  }
  // A time-out and a failed wait both end here, with owner and count untouched.
  if (WaitForSingleObject(m_hSemaphore, dwTimeout) != WAIT_OBJECT_0) {
    m_objLog.LogString(kAttrLockError, "Error:  Lock wait failed");
    return FALSE;
  }
  CAutoCriticalSection guard(&m_csLock);
  m_dwOwnerPID = GetCurrentProcessId();
  m_dwOwnerTID = dwTid;
  ++m_nLockCount;
  m_dwLockType = wLockType;
  m_objLog.LogFormat(kAttrLock, "Lock obtained, PID (%lx), TID (%lx), new lockcount = %d",
                     static_cast<unsigned long>(m_dwOwnerPID), static_cast<unsigned long>(m_dwOwnerTID),
                     static_cast<int>(m_nLockCount));
  return TRUE;
}

BOOL CScannerLock::Unlock() {
  CHRESULT hr("CScannerLock::Unlock", 0, nullptr, LOGATTR_LOCK);
  CAutoCriticalSection guard(&m_csLock);  // left on every path
  const DWORD dwPid = GetCurrentProcessId();
  const DWORD dwTid = GetCurrentThreadId();
  // Also what ends the loop in ReleaseSession, which calls Unlock until it stops returning TRUE.
  if (m_nLockCount == 0) {
    m_objLog.LogString(kAttrLockWarning, "Unlock called and LockCount is already 0");
    return FALSE;
  }
  if (m_dwLockType == SCANNER_LOCK_PROCESS && m_dwOwnerPID != dwPid) {
    m_objLog.LogFormat(kAttrLockError, "Error - current PID (%lx) doesn't match lock PID (%lx)",
                       static_cast<unsigned long>(dwPid), static_cast<unsigned long>(m_dwOwnerPID));
    return FALSE;
  }
  if (m_dwLockType == SCANNER_LOCK_THREAD && m_dwOwnerTID != dwTid) {
    m_objLog.LogFormat(kAttrLockError, "Error - current TID (%lx) doesn't match lock TID (%lx)",
                       static_cast<unsigned long>(dwTid), static_cast<unsigned long>(m_dwOwnerTID));
    return FALSE;
  }
  // After two Locks the first Unlock goes from 2 to 1 and keeps the semaphore; the second reaches
  // 0 and releases it.
  --m_nLockCount;
  if (m_nLockCount > 0) {
    m_objLog.LogFormat(kAttrLock, "Unlock succeeded, lockcount is %d", static_cast<int>(m_nLockCount));
    return TRUE;
  }
  m_objLog.LogString(kAttrLock, "Unlock - Releasing Lock Semaphores");
  // A waiter may wake here before the owner fields are cleared. It needs m_csLock to record
  // itself, so the resets below cannot wipe out its entries.
  const BOOL released = ReleaseSemaphore(m_hSemaphore, 1, nullptr);
  if (!released) hr = LastErrorResult();
  m_dwOwnerPID = 0;
  m_dwOwnerTID = 0;
  m_dwLockType = SCANNER_LOCK_NONE;
  return released;
}

// Tells of holds taken through this object; one in another process does not show here.
BOOL CScannerLock::IsLocked() {
  CAutoCriticalSection guard(&m_csLock);
  return m_nLockCount != 0 ? TRUE : FALSE;
}

BOOL CScannerLock::IsLockedByCaller() {
  // Held across both checks, so that count and owner belong to the same moment.
  CAutoCriticalSection guard(&m_csLock);
  if (!IsLocked()) return FALSE;
  if (m_dwLockType == SCANNER_LOCK_THREAD) return m_dwOwnerTID == GetCurrentThreadId() ? TRUE : FALSE;
  return m_dwOwnerPID == GetCurrentProcessId() ? TRUE : FALSE;
}

// A snapshot: another thread may change the count as soon as the section is left.
LONG CScannerLock::GetLockCount() {
  CAutoCriticalSection guard(&m_csLock);
  return m_nLockCount;
}

DWORD CScannerLock::GetLockType() {
  CAutoCriticalSection guard(&m_csLock);
  return m_dwLockType;
}

// 0 while the lock is free. For a process lock it names the thread that took the first level, not
// later nesting ones.
DWORD CScannerLock::GetOwnerTID() {
  CAutoCriticalSection guard(&m_csLock);
  return m_dwOwnerTID;
}

DWORD CScannerLock::GetOwnerPID() {
  CAutoCriticalSection guard(&m_csLock);
  return m_dwOwnerPID;
}
