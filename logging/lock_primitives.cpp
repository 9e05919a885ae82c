/*
 * Provides a critical section with a scope object that enters and leaves it, and a lock between
 * processes built on a named semaphore. CLockableResource makes its handle from a cleaned name,
 * Lock waits for the single unit and records the process id, and Unlock returns the unit only
 * while that id is recorded. Its destructor unlocks before it closes the handle.
 */
#include "logging/lock_primitives.h"

#include <string>

#include "platform/error.h"
#include "platform/module.h"
#include "platform/security.h"
#include "platform/thread.h"

namespace {

using ConvertSddlFn = BOOL (*)(LPCSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG);

// The descriptor from its text, looked up at run time; null when it cannot be built.
PSECURITY_DESCRIPTOR BuildDescriptor() {
  HMODULE lib = LoadLibraryA("advapi32.dll");
  if (lib == nullptr) return nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  auto convert = reinterpret_cast<ConvertSddlFn>(
      GetProcAddress(lib, "ConvertStringSecurityDescriptorToSecurityDescriptorA"));
  if (convert == nullptr || !convert(kNamedSemaphoreSddl, SDDL_REVISION_1, &sd, nullptr)) sd = nullptr;
  // The descriptor is a separate allocation that outlives the library handle;
  // CreateSystemSemaphore frees it with LocalFree.
  FreeLibrary(lib);
  return sd;
}

}  // namespace

HANDLE CreateSystemSemaphore(const char* name) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = FALSE;  // no child process needs the lock
  sa.lpSecurityDescriptor = BuildDescriptor();
  HANDLE h = CreateSemaphoreA(&sa, 1, 1, name);
  const DWORD err = GetLastError();
  if (sa.lpSecurityDescriptor != nullptr) LocalFree(sa.lpSecurityDescriptor);
  SetLastError(err);  // the caller reads whether the semaphore already existed
  return h;
}

CCriticalSection2::CCriticalSection2() { InitializeCriticalSection(&m_cs); }

CCriticalSection2::~CCriticalSection2() { DeleteCriticalSection(&m_cs); }

void CCriticalSection2::Enter() { EnterCriticalSection(&m_cs); }

void CCriticalSection2::Leave() { LeaveCriticalSection(&m_cs); }

CAutoCriticalSection::CAutoCriticalSection(CCriticalSection2* pcs) : m_pcs(pcs) {
  // A null pointer makes the whole scope a no-op.
  if (m_pcs != nullptr) m_pcs->Enter();
}

CAutoCriticalSection::~CAutoCriticalSection() {
  if (m_pcs != nullptr) m_pcs->Leave();
}

CLockableResource::CLockableResource(const char* pszName) : m_hSemaphore(nullptr), m_dwOwnerPID(0) {
  if (pszName == nullptr || pszName[0] == '\0') return;
  std::string name;
  // A backslash has a special meaning in Windows object names, so a path loses its separators:
  // C:\tmp\a.log becomes Ctmpa.log.
  for (const char* p = pszName; *p != '\0'; ++p)
    if (*p != '\\' && *p != ':') name += *p;
  if (name.empty()) return;
  m_hSemaphore = CreateSystemSemaphore(name.c_str());
}

CLockableResource::~CLockableResource() {
  Unlock();
  if (m_hSemaphore != nullptr) CloseHandle(m_hSemaphore);
}

BOOL CLockableResource::Lock(DWORD dwTimeout) {
  if (m_hSemaphore == nullptr) return FALSE;
  // A timeout leaves the owner unset, so a later Unlock cannot release a unit this object never
  // took.
  if (WaitForSingleObject(m_hSemaphore, dwTimeout) != WAIT_OBJECT_0) return FALSE;
  m_dwOwnerPID = GetCurrentProcessId();
  return TRUE;
}

BOOL CLockableResource::Unlock() {
  if (m_dwOwnerPID == 0 || m_dwOwnerPID != GetCurrentProcessId()) return FALSE;
  // Cleared so that a second Unlock, or the destructor, does not add another unit.
  m_dwOwnerPID = 0;
  return ReleaseSemaphore(m_hSemaphore, 1, nullptr);
}
