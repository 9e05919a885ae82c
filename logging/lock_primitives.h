// Lock primitives: a critical section for the threads of one process, a scope that holds
// one, and a lock across processes on a named one-unit semaphore.
#pragma once

#include "platform/sync.h"
#include "platform/types.h"

// Security descriptor text of the system's named semaphores: full access for Local System
// and the Administrators, wait and release (SYNCHRONIZE | SEMAPHORE_MODIFY_STATE) for
// everyone else who must share the lock, so that no user can change the object's
// owner or access list.
inline constexpr const char kNamedSemaphoreSddl[] =
    "D:(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;0x00100002;;;IU)(A;OICI;0x00100002;;;AU)"
    "(A;OICI;0x00100002;;;RD)(A;OICI;0x00100002;;;PU)(A;OICI;0x00100002;;;BU)(A;OICI;0x00100002;;;LS)";

// Creates (or opens) the named semaphore with count 1, maximum 1 and the descriptor above,
// falling back to the default security when the descriptor cannot be built. The handle is
// not inherited. NULL on failure, with the last error of the creation.
HANDLE CreateSystemSemaphore(const char* name);

class CCriticalSection2 {
 public:
  CCriticalSection2();
  virtual ~CCriticalSection2();
  CCriticalSection2(const CCriticalSection2&) = delete;
  CCriticalSection2& operator=(const CCriticalSection2&) = delete;

  void Enter();
  void Leave();

 private:
  CRITICAL_SECTION m_cs;
};

class CAutoCriticalSection {
 public:
  explicit CAutoCriticalSection(CCriticalSection2* pcs);
  virtual ~CAutoCriticalSection();
  CAutoCriticalSection(const CAutoCriticalSection&) = delete;
  CAutoCriticalSection& operator=(const CAutoCriticalSection&) = delete;

 private:
  CCriticalSection2* m_pcs;
};

// One object per user; every object of one name, in any process of the user, shares the
// semaphore. A null or empty name never locks.
class CLockableResource {
 public:
  explicit CLockableResource(const char* pszName);
  virtual ~CLockableResource();
  CLockableResource(const CLockableResource&) = delete;
  CLockableResource& operator=(const CLockableResource&) = delete;

  // TRUE when the wait succeeded (the process is then the owner).
  BOOL Lock(DWORD dwTimeout);
  // Releases only when this process is the recorded owner; otherwise FALSE.
  BOOL Unlock();
  // Whether the semaphore could be made: an object without one never locks.
  BOOL IsOpen() const { return m_hSemaphore != nullptr ? TRUE : FALSE; }

 private:
  HANDLE m_hSemaphore;
  DWORD m_dwOwnerPID;
};
