// The session registry and the session methods of IScanner: open, close, lock and unlock.
#include "scanner_interface/sessions.h"

#include <map>
#include <vector>

#include "platform/file.h"
#include "platform/handle.h"
#include "platform/text.h"
#include "scanner_interface/method_frame.h"
#include "scanner_interface/scanner.h"

namespace {

// How long the first open waits for the scanner lock.
constexpr DWORD kFirstOpenLockMs = 5000;
// CreateFileA attribute flags of the device file: system, no overlapped flag.
constexpr DWORD kDeviceFileFlags = 4;

// Constructed in this order when the library loads, destroyed in reverse.
std::map<std::string, SessionPtr> g_mapSessionByName;
std::map<DWORD, SessionPtr> g_mapSessionById;
CCriticalSection2 g_csSessions;

// Records never closed outlive the maps: their locks keep their semaphores until the
// process ends, as they would have without the unload.
struct KeepOpenRecords {
  ~KeepOpenRecords() {
    if (g_mapSessionById.empty()) return;
    static auto* kept = new std::vector<SessionPtr>;
    for (auto& entry : g_mapSessionById) kept->push_back(entry.second);
  }
} g_keepOpenRecords;

bool ValidHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// The device name in the ANSI code page; false when it has no form there.
bool NarrowName(LPCWSTR pszName, std::string* pOut) {
  const int cb = WideCharToMultiByte(CP_THREAD_ACP, 0, pszName, -1, nullptr, 0, nullptr, nullptr);
  if (cb <= 0) return false;
  std::vector<char> text(static_cast<size_t>(cb));
  if (WideCharToMultiByte(CP_THREAD_ACP, 0, pszName, -1, text.data(), cb, nullptr, nullptr) <= 0) return false;
  text.back() = '\0';
  *pOut = text.data();
  return true;
}

}  // namespace

// ---- the registry ----------------------------------------------------------------------

CCriticalSection2& SessionRegistryLock() { return g_csSessions; }

DWORD DeriveSessionHandle(uintptr_t address, const std::function<bool(DWORD)>& isTaken) {
  DWORD h = static_cast<DWORD>(address & 0xFFFFFFFFu);
  // 0 is no handle at all; a live session's value is never given twice.
  while (h == 0 || isTaken(h)) ++h;
  return h;
}

SessionPtr FindSession(DWORD hSession) {
  CAutoCriticalSection guard(&g_csSessions);
  auto it = g_mapSessionById.find(hSession);
  return it == g_mapSessionById.end() ? nullptr : it->second;
}

SessionPtr FindSessionByName(const std::string& name) {
  CAutoCriticalSection guard(&g_csSessions);
  auto it = g_mapSessionByName.find(name);
  return it == g_mapSessionByName.end() ? nullptr : it->second;
}

SessionPtr AcquireSession(const std::string& name, DWORD* pdwOpenCount) {
  CAutoCriticalSection guard(&g_csSessions);
  SessionPtr p = FindSessionByName(name);
  if (p != nullptr) {
    ++p->m_dwOpenCount;
  } else {
    p = std::make_shared<ScannerSession>(name.c_str());
    p->m_hSession = DeriveSessionHandle(reinterpret_cast<uintptr_t>(p.get()),
                                        [](DWORD h) { return g_mapSessionById.count(h) != 0; });
    g_mapSessionById.emplace(p->m_hSession, p);
    try {
      g_mapSessionByName.emplace(name, p);
    } catch (...) {
      g_mapSessionById.erase(p->m_hSession);
      throw;
    }
  }
  if (pdwOpenCount != nullptr) *pdwOpenCount = p->m_dwOpenCount;
  return p;
}

BOOL ReleaseSession(const SessionPtr& pSession, DWORD* pdwOpenCount) {
  CAutoCriticalSection guard(&g_csSessions);
  if (pSession == nullptr || pSession->m_dwSignature != SESSION_SIGNATURE) return FALSE;
  if (pSession->m_dwOpenCount > 0) --pSession->m_dwOpenCount;
  if (pdwOpenCount != nullptr) *pdwOpenCount = pSession->m_dwOpenCount;
  if (pSession->m_dwOpenCount > 0) return TRUE;
  if (pSession->m_objLock.IsLocked()) {
    while (pSession->m_objLock.Unlock() == TRUE) {
    }
  }
  auto byName = g_mapSessionByName.find(pSession->m_szDeviceName);
  if (byName != g_mapSessionByName.end() && byName->second == pSession) g_mapSessionByName.erase(byName);
  auto byId = g_mapSessionById.find(pSession->m_hSession);
  if (byId != g_mapSessionById.end() && byId->second == pSession) g_mapSessionById.erase(byId);
  return TRUE;
}

size_t SessionCount() {
  CAutoCriticalSection guard(&g_csSessions);
  return g_mapSessionById.size();
}

// ---- IScanner session methods ----------------------------------------------------------

HRESULT CScanner::OpenScannerSession(LPWSTR pszDevName, DWORD /*dwDevIOType*/, DWORD* phSession,
                                     DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::OpenScannerSession", 0, pdwErrorCode);
  if (!frame.PointersPresent({phSession}) || pszDevName == nullptr) return E_POINTER;
  frame.ClearErrorCode();
  *phSession = 0;
  try {
    std::string name;
    const bool bDevice = pszDevName[0] != 0;
    if (bDevice) {
      if (!NarrowName(pszDevName, &name) || name.size() >= kSessionNameSize) {
        frame.Fail(SERR_INVALID_PARAMETER);
        return frame.Result();
      }
    } else {
      name = m_strModel;
    }
    DWORD dwOpenCount = 0;
    SessionPtr pSession = AcquireSession(name, &dwOpenCount);
    *phSession = pSession->m_hSession;
    if (m_pLog != nullptr)
      m_pLog->LogFormat("Session ID is 0x%lx", static_cast<unsigned long>(pSession->m_hSession));
    if (pSession->m_hSession == 0) {
      ReleaseSession(pSession, nullptr);
      *phSession = 0;
      frame.Fail(SERR_INVALID_PARAMETER);
      return frame.Result();
    }
    if (dwOpenCount > 1) return frame.Result();
    ConnectFirstOpen(frame, pSession, name, bDevice);
    if (FAILED(frame.Result())) *phSession = 0;
  } catch (...) {
    frame.Fail(SERR_OUT_OF_MEMORY);
  }
  return frame.Result();
}

void CScanner::ConnectFirstOpen(CMethodFrame& frame, const SessionPtr& pSession, const std::string& name,
                                bool bDevice) {
  const DWORD hSession = pSession->m_hSession;
  // The open's own hold keeps every other thread and process off the scanner while the
  // device is connected; the object's mutex is taken only once it is held.
  if (!pSession->m_objLock.Lock(SCANNER_LOCK_THREAD, kFirstOpenLockMs)) {
    DWORD dwIgnored = 0;
    CloseScannerSession(hSession, &dwIgnored);
    frame.Fail(SERR_SCANNER_LOCK_FAILED);
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(ObjectMutex());
  // Closes by another caller of the process (which shares the handle) may have taken the
  // record out of the registry while this open waited: nothing is connected on it then.
  auto registered = [&] { return FindSession(hSession) == pSession; };
  // Undoes what this open did: its own driver initialisation, its file, its lock level and
  // its count; nothing that another object or open set up.
  auto fail = [&](HANDLE hFile, bool bInitialized) {
    if (bInitialized) {
      LogQDR("## QDR : ==> CmdTerminateDriver ");
      QDR_ImgStatus status{};
      if (!Request(ZOP_COMMAND, QDRC_TERMINATE_DRIVER, 0, 0, nullptr, nullptr, &status))
        LogQDR("## QDR : @@ FALSE @@ ");
    }
    if (ValidHandle(hFile)) CloseHandle(hFile);
    pSession->m_objLock.Unlock();
    DWORD dwIgnored = 0;
    if (registered()) CloseScannerSession(hSession, &dwIgnored);
    frame.Fail(SERR_SCANNER_NOT_FOUND);
  };
  auto closedMeanwhile = [&] {
    LogQDR("## QDR : session closed while it was being opened ");
    pSession->m_objLock.Unlock();
    frame.Fail(SERR_INVALID_SESSION);
  };
  if (!registered()) {
    closedMeanwhile();
    return;
  }
  if (bDevice) {
    HANDLE hFile = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, kDeviceFileFlags, nullptr);
    if (!ValidHandle(hFile)) {
      fail(nullptr, false);
      return;
    }
    LogQDR("## QDR : ==> CmdInitializeDriver ");
    if (!Request(ZOP_COMMAND, QDRC_INITIALIZEDRIVER, 0, 0)) {
      LogQDR("## QDR : @@ FALSE @@ ");
      fail(hFile, false);
      return;
    }
    LogQDR("## QDR : ==> SendScannerHandle ");
    LogQDR("## QDR : hDevice = 0x%.8X ", static_cast<unsigned>(reinterpret_cast<uintptr_t>(hFile)));
    HANDLE hWrite = hFile;
    if (!Request(ZOP_WRITE, QDRC_CONNECTSCANNER, 0, 0, &hWrite) || m_sImgStatus.dwLastErr != 0) {
      LogQDR("## QDR : @@ FALSE @@ ");
      fail(hFile, true);
      return;
    }
    bool bKept = false;
    {
      CAutoCriticalSection registry(&SessionRegistryLock());
      if (registered()) {
        pSession->m_sState.hDevice = hFile;
        pSession->m_pConnectedBy = Binding();
        bKept = true;
      }
    }
    if (!bKept) {
      fail(hFile, true);
      frame.Fail(SERR_INVALID_SESSION);
      return;
    }
    DropGammaTable();
  }
  pSession->m_objLock.Unlock();
}

HRESULT CScanner::CloseScannerSession(DWORD hSession, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::CloseScannerSession", hSession, pdwErrorCode);
  if (!frame.PointersPresent({})) return E_POINTER;
  frame.ClearErrorCode();
  try {
    if (!frame.LookUpSession()) return frame.Result();
    const SessionPtr pSession = frame.SessionRef();
    DWORD dwOpenCount = 0;
    ReleaseSession(pSession, &dwOpenCount);
    if (dwOpenCount > 0) return frame.Result();
    // The last close: the record is out of the registry; it goes when its last user lets go.
    HANDLE hDevice = nullptr;
    std::shared_ptr<CScannerBinding> pConnectedBy;
    {
      CAutoCriticalSection registry(&SessionRegistryLock());
      hDevice = pSession->m_sState.hDevice;
      pSession->m_sState.hDevice = nullptr;
      pConnectedBy = std::move(pSession->m_pConnectedBy);
    }
    if (pConnectedBy == nullptr) {
      // Nothing was connected (the device-less session, or a first open that failed).
      if (ValidHandle(hDevice)) CloseHandle(hDevice);
      return frame.Result();
    }
    // The device control that connected the device is terminated, whichever object closes;
    // its object's work finishes first.
    std::lock_guard<std::recursive_mutex> guard(pConnectedBy->mtx);
    if (ValidHandle(hDevice)) CloseHandle(hDevice);
    if (pConnectedBy->pScanner == nullptr) return frame.Result();
    LogQDR("## QDR : ==> CmdTerminateDriver ");
    QDR_ImgStatus status{};
    if (!pConnectedBy->pScanner->Request(ZOP_COMMAND, QDRC_TERMINATE_DRIVER, 0, 0, nullptr, nullptr, &status)) {
      LogQDR("## QDR : @@ FALSE @@ ");
      frame.Fail(SERR_SCANNER_NOT_FOUND);
    }
  } catch (...) {
    frame.Fail(SERR_OUT_OF_MEMORY);
  }
  return frame.Result();
}

HRESULT CScanner::LockScanner(DWORD hSession, WORD wLockType, DWORD dwTimeout, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::LockScanner", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kSessionOnly, [&] {
    if (!frame.Session()->m_objLock.Lock(wLockType, dwTimeout)) frame.Fail(SERR_SCANNER_LOCK_FAILED);
  });
}

HRESULT CScanner::UnlockScanner(DWORD hSession, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::UnlockScanner", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kSessionOnly, [&] {
    if (!frame.Session()->m_objLock.Unlock()) frame.Fail(SERR_SCANNER_NOT_LOCKED);
  });
}
