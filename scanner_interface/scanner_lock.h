// The scanner lock of a session: a named one-unit semaphore excludes other processes; inside
// the process the lock is held either for every thread (a process lock) or for one thread
// (a thread lock), with nesting.
#pragma once

#include <string>

#include "logging/lock_primitives.h"
#include "logging/log.h"
#include "platform/types.h"

// Lock types of LockScanner.
inline constexpr WORD SCANNER_LOCK_PROCESS = 0;
inline constexpr WORD SCANNER_LOCK_THREAD = 1;
// m_dwLockType of a free lock.
inline constexpr DWORD SCANNER_LOCK_NONE = 0xFFFFFFFF;

// The semaphore name of a device name: the text after its last backslash, behind "Global\"
// on systems that have that namespace.
std::string ScannerLockName(const char* pszDeviceName);

// A thread lock belongs to its thread: one that ends while holding it leaves it held until the
// lock object goes, whose destructor gives the semaphore back.
class CScannerLock {
 public:
  explicit CScannerLock(const char* pszDeviceName);
  virtual ~CScannerLock();
  CScannerLock(const CScannerLock&) = delete;
  CScannerLock& operator=(const CScannerLock&) = delete;

  // 1 when obtained (or nested), 0 when refused or the wait failed. The time-out goes to the
  // wait as it is (INFINITE waits without limit). Never waits with m_csLock held.
  BOOL Lock(WORD wLockType, DWORD dwTimeout);
  // Gives back one level; at the last one the semaphore. 0 when the caller does not hold it.
  BOOL Unlock();
  BOOL IsLocked();
  // Held, and for a thread lock by the calling thread.
  BOOL IsLockedByCaller();

  // Inspection.
  const std::string& GetName() const { return m_strName; }
  LONG GetLockCount();
  DWORD GetLockType();
  DWORD GetOwnerTID();
  DWORD GetOwnerPID();

 private:
  std::string m_strName;
  HANDLE m_hSemaphore;
  DWORD m_dwOwnerPID;
  DWORD m_dwOwnerTID;
  LONG m_nLockCount;
  DWORD m_dwLockType;
  CCriticalSection2 m_csLock;
  CLog m_objLog;
};
