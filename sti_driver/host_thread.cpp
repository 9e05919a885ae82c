// The host apartment thread that creates, owns and serves the scanner interface object, and
// the scope guards of the driver.
#include <cstring>

#include "platform/sync.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "sti_driver/fenro_usd.h"

// Other threads reach the scanner through the global interface table: the host thread creates the
// object in its own apartment, registers it there, raises a ready flag and pumps messages so that
// calls from other apartments are served. StartScannerThread copies the settings into the thread
// object, starts it and waits until it is ready or has ended. FetchScanner then hands out
// references by cookie, and Stop followed by WaitForExit ends the thread, which takes down session
// and registration itself. The small guards here release registry keys and scanner locks at scope
// end.
void CHKEY::Close() {
  if (m_hKey != nullptr && m_hKey != None()) RegCloseKey(m_hKey);
  m_hKey = None();
}

SubKeyEnumerator::SubKeyEnumerator(HKEY key) : m_hKey(key), m_dwLastCount(SubKeyCount(key)) {}

DWORD SubKeyEnumerator::SubKeyCount(HKEY key) {
  DWORD n = 0;
  if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr) != static_cast<LONG>(ERROR_SUCCESS))
    return 0;
  return n;
}

// The count is taken anew on each call. With subkeys A, B and C, the first call returns A and
// moves the index to 1; if the caller then deletes A, the count drops from 3 to 2, the index goes
// back to 0 and B comes next.
BOOL SubKeyEnumerator::Next(char* pszName, DWORD cbName) {
  if (pszName == nullptr || cbName == 0) return FALSE;
  pszName[0] = '\0';
  const DWORD now = SubKeyCount(m_hKey);
  if (now < m_dwLastCount) {
    m_dwLastCount = now;
    if (m_dwIndex > 0) --m_dwIndex;
  }
  DWORD cch = cbName;
  const LONG rc = RegEnumKeyExA(m_hKey, m_dwIndex, pszName, &cch, nullptr, nullptr, nullptr, nullptr);
  ++m_dwIndex;
  if (rc != static_cast<LONG>(ERROR_SUCCESS)) {
    pszName[0] = '\0';
    return FALSE;
  }
  return TRUE;
}

// The guard holds its own reference, so the object outlives the unlock. A null scanner or a
// refused lock raises no error, so callers must test IsLocked.
ScannerLockGuard::ScannerLockGuard(IScanner* pScanner, DWORD hSession) : m_pScanner(pScanner), m_hSession(hSession) {
  if (m_pScanner == nullptr) return;
  m_pScanner->AddRef();
  DWORD dwError = 0;
  m_bLocked = SUCCEEDED(m_pScanner->LockScanner(m_hSession, 1, 0, &dwError)) ? TRUE : FALSE;
}

ScannerLockGuard::~ScannerLockGuard() {
  if (m_pScanner == nullptr) return;
  DWORD dwError = 0;
  if (m_bLocked) m_pScanner->UnlockScanner(m_hSession, &dwError);
  m_pScanner->Release();
}

CFenroThread::CFenroThread() { m_hStop = CreateEventA(nullptr, FALSE, FALSE, nullptr); }

// This waits without signalling the stop event, so Stop must come first or a running thread blocks
// here. The handles are closed only after the wait because Run still uses them.
CFenroThread::~CFenroThread() {
  WaitForExit();
  if (m_hThread != nullptr) CloseHandle(m_hThread);
  if (m_hStop != nullptr) CloseHandle(m_hStop);
  if (m_hReady != INVALID_HANDLE_VALUE && m_hReady != nullptr) CloseHandle(m_hReady);
  if (m_pTable != nullptr) m_pTable->Release();
}

void CFenroThread::SetDeviceName(const WCHAR* pszName) {
  std::memset(m_szDeviceName, 0, sizeof m_szDeviceName);
  if (pszName == nullptr) return;
  // Copies at most 259 characters; the cleared last element remains the terminator.
  for (size_t i = 0; i + 1 < kPortNameChars && pszName[i] != 0; ++i) m_szDeviceName[i] = pszName[i];
}

void CFenroThread::SetModel(const char* pszModel) {
  std::memset(m_szModel, 0, sizeof m_szModel);
  if (pszModel == nullptr) return;
  // Cut to the field, which keeps its closing zero from the clear above.
  std::memcpy(m_szModel, pszModel, strnlen(pszModel, sizeof m_szModel - 1));
}

BOOL CFenroThread::SetReadyEvent(HANDLE hReady) {
  if (m_hReady != INVALID_HANDLE_VALUE && m_hReady != nullptr && m_hReady != hReady) CloseHandle(m_hReady);
  m_hReady = hReady;
  return TRUE;
}

// One start per object: the handle is kept after the thread ends, so a second call returns FALSE.
BOOL CFenroThread::Start() {
  if (m_hThread != nullptr) return FALSE;
  unsigned tid = 0;
  const uintptr_t t = _beginthreadex(nullptr, 0, &CFenroThread::ThreadProc, this, 0, &tid);
  if (t == 0) return FALSE;
  m_hThread = reinterpret_cast<HANDLE>(t);
  m_dwThreadId = tid;
  return TRUE;
}

void CFenroThread::Stop() {
  if (m_hStop != nullptr) SetEvent(m_hStop);
}

void CFenroThread::WaitForExit() {
  if (m_hThread != nullptr) WaitForSingleObject(m_hThread, INFINITE);
}

unsigned CFenroThread::ThreadProc(void* pv) { return static_cast<unsigned>(static_cast<CFenroThread*>(pv)->Run()); }

HRESULT CFenroThread::FetchScanner(IScanner** ppScanner) {
  if (ppScanner == nullptr) return E_POINTER;
  *ppScanner = nullptr;
  // The flag is tested first because Run sets it only after table and cookie are stored.
  if (!m_bReady.load() || m_pTable == nullptr || m_dwCookie == 0) return E_FAIL;
  return m_pTable->GetInterfaceFromGlobal(m_dwCookie, IID_IScanner, reinterpret_cast<void**>(ppScanner));
}

INT CFenroThread::Run() {
  const HRESULT hrCo = CoInitialize(nullptr);
  IScanner* pScanner = nullptr;
  // On failure the ready event is never set; a waiter is woken by the thread's end instead.
  if (FAILED(CreateScanner(&pScanner)) || pScanner == nullptr) {
    if (pScanner != nullptr) pScanner->Release();
    if (SUCCEEDED(hrCo)) CoUninitialize();
    return -1;
  }
  INT result = 0;
  bool registered = false;
  IGlobalInterfaceTable* pTable = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_ALL, IID_IGlobalInterfaceTable,
                                 reinterpret_cast<void**>(&pTable))) &&
      pTable != nullptr) {
    m_pTable = pTable;
    DWORD cookie = 0;
    if (SUCCEEDED(pTable->RegisterInterfaceInGlobal(pScanner, IID_IScanner, &cookie)) && cookie != 0) {
      m_dwCookie = cookie;
      registered = true;
    }
  }
  if (!registered) {
    result = -1;
  } else {
    m_bReady.store(true);
    if (m_hReady != INVALID_HANDLE_VALUE && m_hReady != nullptr) SetEvent(m_hReady);
    for (bool run = true; run;) {
      // Calls marshalled into a single-threaded apartment arrive as window messages, so waiting on
      // the stop event alone would leave callers hanging.
      const DWORD w = MsgWaitForMultipleObjects(1, &m_hStop, FALSE, INFINITE, QS_ALLINPUT);
      if (w == WAIT_OBJECT_0) break;
      if (w == WAIT_OBJECT_0 + 1) {
        MSG msg;
        // Empties the queue before waiting again, since the wait reports only input that is new
        // since the last look.
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
          if (msg.message == WM_QUIT) {
            result = static_cast<INT>(msg.wParam);
            run = false;
            break;
          }
          TranslateMessage(&msg);
          DispatchMessageA(&msg);
        }
      } else if (w == WAIT_FAILED) {
        result = -1;
        break;
      }
    }
  }
  // Cleared before the cookie is revoked, so later fetches fail early with E_FAIL.
  m_bReady.store(false);
  // Session, registration and object go before the apartment does.
  const DWORD hSession = m_hSession.exchange(0);
  if (hSession != 0) {
    DWORD dwError = 0;
    pScanner->CloseScannerSession(hSession, &dwError);
  }
  if (registered) m_pTable->RevokeInterfaceFromGlobal(m_dwCookie);
  pScanner->Release();
  if (SUCCEEDED(hrCo)) CoUninitialize();
  return result;
}

HRESULT CFenroThread::CreateScanner(IScanner** ppScanner) {
  if (ppScanner == nullptr) return E_POINTER;
  *ppScanner = nullptr;
  if (m_szModel[0] == '\0') {
    // Learn the model from the device with an object and a session of their own.
    IScanner* pTemp = nullptr;
    if (SUCCEEDED(CoCreateInstance(m_clsid, nullptr, CLSCTX_ALL, IID_IScanner, reinterpret_cast<void**>(&pTemp))) &&
        pTemp != nullptr) {
      DWORD hSession = 0, dwError = 0;
      if (SUCCEEDED(pTemp->OpenScannerSession(m_szDeviceName, m_wIOType, &hSession, &dwError))) {
        {
          // The inner scope makes the guard unlock before the session it locked with is closed.
          ScannerLockGuard guard(pTemp, hSession);
          if (guard.IsLocked()) {
            SCANNER_CAPABILITIES caps{};
            if (SUCCEEDED(pTemp->GetScannerCapabilities(hSession, &caps, &dwError))) {
              std::memset(m_szModel, 0, sizeof m_szModel);
              // Copies 15 of the 16 bytes, leaving the last one zero.
              std::memcpy(m_szModel, caps.byModelNumber, sizeof m_szModel - 1);
            }
          }
        }
        pTemp->CloseScannerSession(hSession, &dwError);
      }
      pTemp->Release();
    }
  }
  IScannerModelFactory* pFactory = nullptr;
  // A class object that offers the model factory decides the result, even when it fails; plain
  // creation is used only when the factory can't be obtained.
  if (SUCCEEDED(CoGetClassObject(m_clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IScannerModelFactory,
                                 reinterpret_cast<void**>(&pFactory))) &&
      pFactory != nullptr) {
    WCHAR model[sizeof m_szModel] = {};
    MultiByteToWideChar(CP_ACP, 0, m_szModel, -1, model, static_cast<int>(sizeof m_szModel));
    const HRESULT hr = pFactory->CreateForModel(model, reinterpret_cast<void**>(ppScanner));
    pFactory->Release();
    return hr;
  }
  return CoCreateInstance(m_clsid, nullptr, CLSCTX_ALL, IID_IScanner, reinterpret_cast<void**>(ppScanner));
}

DWORD CFenroUsd::StartScannerThread() {
  HANDLE hReady = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  m_thread.SetReadyEvent(hReady != nullptr ? hReady : INVALID_HANDLE_VALUE);
  m_thread.SetClsid(m_scannerClsid);
  m_thread.SetDeviceName(m_szPortName);
  m_thread.SetIOType(m_wIOType);
  // An empty model is not passed on, which leaves CreateScanner to ask the device.
  if (m_szModel[0] != '\0') m_thread.SetModel(m_szModel);
  if (!m_thread.Start()) return 0;
  // A thread that fails ends the wait as well as one that is ready; the event stays the
  // thread object's until the thread has ended.
  HANDLE waits[2] = {hReady, m_thread.GetThreadHandle()};
  if (hReady != nullptr)
    WaitForMultipleObjects(2, waits, FALSE, kScannerReadyTimeoutMs);
  else
    WaitForSingleObject(m_thread.GetThreadHandle(), kScannerReadyTimeoutMs);
  // The result is 0 on success, failure and time-out alike; IsReady or FetchScanner tells whether
  // the scanner is available.
  return 0;
}
