/*
 * Keeps one settings object for the module, filled from the registry when the first owner asks for
 * it and destroyed when the last reference goes. GetInstance builds the object, the constructor
 * turns the class identifier into the key name, and Init sets defaults, reads the key and creates
 * the sink if its destination bit is set. Owners pair a non-null GetInstance with ReleaseInstance,
 * while TakeSnapshot copies the values under the instance mutex for use without a reference. The
 * generation number tells a holder of such a copy whether its instance still lives.
 */
#include "logging/log_settings.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/com_proxy.h"
#include "platform/error.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace {

// Guards the instance pointer, the count, creation and destruction, so that no caller takes
// a reference to an instance that another thread is destroying.
std::mutex& InstanceMutex() {
  static std::mutex m;
  return m;
}
CLogSettings* g_pInstance = nullptr;
LONG g_lRefCount = 0;
std::atomic<uint64_t> g_qwGeneration{0};
// Counts up across instances and is not reset when g_qwGeneration drops to 0, so a destroyed first
// instance (1) is followed by 2 and a copy marked 1 is seen as stale.
uint64_t g_qwLastGeneration = 0;

constexpr LONG kRegOk = static_cast<LONG>(ERROR_SUCCESS);
// Threads of other apartments reach a sink that lives in a single-threaded apartment through
// this proxy, which runs each call on the sink's own thread.
class LogSinkProxy final : public platform::InterfaceProxy<ILogSink> {
 public:
  using InterfaceProxy::InterfaceProxy;
  FENRO_PROXY_METHOD(Reserved, (), ())
  FENRO_PROXY_METHOD(LogText, (DWORD dwProcessId, const char* pszText, DWORD cbText), (dwProcessId, pszText, cbText))
};

void RegisterLogSinkProxy() {
  static const bool registered = [] {
    platform::RegisterInterfaceProxy<ILogSink, LogSinkProxy>(IID_ILogSink);
    return true;
  }();
  (void)registered;
}

const char kKeyFormat[] = "Software\\Corvane\\Orvella\\Fenro\\%s";

}  // namespace

INT WideToAnsi(char* pszOut, const WCHAR* pwszIn, INT cbOut) {
  if (pszOut == nullptr || cbOut <= 0) return 0;
  pszOut[0] = '\0';
  if (pwszIn == nullptr) return 0;
  // The length -1 makes the result count the terminator: "abc" into 4 bytes gives n = 4 and a
  // return of 3, while "abcd" needs 5 bytes, fails and leaves an empty string.
  const int n = WideCharToMultiByte(CP_ACP, 0, pwszIn, -1, pszOut, cbOut, nullptr, nullptr);
  if (n <= 0) {
    pszOut[0] = '\0';
    return 0;
  }
  pszOut[n - 1] = '\0';
  return n - 1;
}

CLogSettings* CLogSettings::GetInstance(const GUID& clsid) {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  if (IsEqualGUID(clsid, GUID_NULL)) return g_pInstance;
  if (g_pInstance == nullptr) {
    // The constructor reads the registry and may create the sink while the mutex is held, so other
    // callers wait and see a fully built instance.
    CLogSettings* p = new (std::nothrow) CLogSettings(clsid);
    if (p == nullptr) return nullptr;
    g_pInstance = p;
    p->m_qwGeneration = ++g_qwLastGeneration;
    g_qwGeneration.store(p->m_qwGeneration, std::memory_order_release);
  }
  ++g_lRefCount;
  return g_pInstance;
}

LONG CLogSettings::ReleaseInstance() {
  CLogSettings* doomed = nullptr;
  LONG count;
  {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    if (g_lRefCount <= 0) return 0;  // nothing held: never go below zero
    count = --g_lRefCount;
    if (count == 0) {
      doomed = g_pInstance;
      g_pInstance = nullptr;
      g_qwGeneration.store(0, std::memory_order_release);
    }
  }
  // Runs after the mutex is left, because the destructor calls into COM to drop the sink; with
  // g_pInstance already null, no later caller can find the object.
  delete doomed;
  return count;
}

uint64_t CLogSettings::CurrentGeneration() { return g_qwGeneration.load(std::memory_order_acquire); }

BOOL CLogSettings::TakeSnapshot(LogSettingsSnapshot* pOut) {
  if (pOut == nullptr) return FALSE;
  IGlobalInterfaceTable* git = nullptr;
  DWORD cookie = 0;
  {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    CLogSettings* p = g_pInstance;
    if (p == nullptr) return FALSE;
    pOut->qwGeneration = p->m_qwGeneration;
    pOut->dwLogEnabled = p->m_dwLogEnabled;
    pOut->dwLogLevel = p->m_dwLogLevel;
    pOut->dwLogDestination = p->m_dwLogDestination;
    pOut->bHasLogFile = p->GetLogFile(pOut->szLogFile, sizeof(pOut->szLogFile)) != FALSE;
    if (!pOut->bHasLogFile) pOut->szLogFile[0] = '\0';
    pOut->pSink = nullptr;
    if (p->IsEnabled() && (p->m_dwLogDestination & LOGDEST_SINK) && p->m_pSink) {
      if (GetCurrentThreadId() != p->m_dwCreatorThread && p->m_dwSinkCookie != 0 && p->m_pGlobalInterfaceTable) {
        // Fetched from the table once the lock is left: the table may have to reach the
        // creator's apartment.
        git = p->m_pGlobalInterfaceTable;
        // Keeps the table alive past the mutex, where ReleaseInstance on another thread may
        // destroy the settings that own it.
        git->AddRef();
        cookie = p->m_dwSinkCookie;
      } else {
        pOut->pSink = p->m_pSink;
        pOut->pSink->AddRef();
      }
    }
  }
  if (git) {
    void* pv = nullptr;
    // If the cookie has been revoked by then, the fetch fails, pSink stays null and the other
    // values still count as a valid snapshot.
    if (SUCCEEDED(git->GetInterfaceFromGlobal(cookie, IID_ILogSink, &pv)) && pv)
      pOut->pSink = static_cast<ILogSink*>(pv);
    git->Release();
  }
  return TRUE;
}

CLogSettings::CLogSettings(const GUID& clsid)
    : m_pGlobalInterfaceTable(nullptr),
      m_szKeyName{},
      m_dwLogEnabled(0),
      m_dwLogLevel(0),
      m_dwLogDestination(0),
      m_dwCreatorThread(0),
      m_szLogFile{},
      m_dwSinkCookie(0),
      m_pSink(nullptr),
      m_qwGeneration(0) {
  LPOLESTR text = nullptr;
  if (FAILED(StringFromIID(clsid, &text)) || text == nullptr) return;  // logging stays off
  WideToAnsi(m_szKeyName, text, sizeof(m_szKeyName));
  CoTaskMemFree(text);
  Init();
}

CLogSettings::~CLogSettings() { DropSink(); }

void CLogSettings::DropSink() {
  if (m_pGlobalInterfaceTable) {
    // Revoked while the table pointer is still held, since the table keeps a registration of the
    // sink of its own until then.
    if (m_dwSinkCookie != 0) m_pGlobalInterfaceTable->RevokeInterfaceFromGlobal(m_dwSinkCookie);
    m_pGlobalInterfaceTable->Release();
    m_pGlobalInterfaceTable = nullptr;
  }
  m_dwSinkCookie = 0;
  if (m_pSink) {
    m_pSink->Release();
    m_pSink = nullptr;
  }
}

// Defaults go in first because ReadRegistry leaves a field alone when its value is missing; the
// sink comes last because the destination decides whether it is needed.
void CLogSettings::Init() {
  m_dwLogEnabled = 0;
  m_dwLogLevel = LOG_DEFAULT_LEVEL;
  m_dwLogDestination = 0;
  DropSink();
  m_szLogFile[0] = '\0';
  ReadRegistry();
  if (m_dwLogDestination & LOGDEST_SINK) CreateSink();
}

BOOL CLogSettings::ReadRegistry() {
  char path[MAX_PATH];
  const int n = std::snprintf(path, sizeof(path), kKeyFormat, m_szKeyName);
  // A cut path could name a different key, so it is not opened and the defaults stay.
  if (n < 0 || n >= static_cast<int>(sizeof(path))) return TRUE;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key) != kRegOk) return TRUE;

  struct Numeric {
    const char* name;
    DWORD* field;
  };
  const Numeric numerics[] = {
      {"LogEnabled", &m_dwLogEnabled},
      {"LogLevel", &m_dwLogLevel},
      {"LogDestination", &m_dwLogDestination},
  };
  for (const Numeric& v : numerics) {
    DWORD value = 0;
    // Set afresh for each value, because the query overwrites it with the size found. A single
    // byte 0x01 fills the low byte of the zeroed value and gives 1; eight bytes do not fit and
    // leave the field as it was.
    DWORD cb = sizeof(value);
    if (RegQueryValueExA(key, v.name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &cb) == kRegOk)
      *v.field = value;
  }

  char file[MAX_PATH] = {};
  DWORD cb = sizeof(file);
  DWORD type = REG_NONE;
  // Only a string names a file; a value of another type counts as absent.
  if (RegQueryValueExA(key, "LogFile", nullptr, &type, reinterpret_cast<BYTE*>(file), &cb) == kRegOk &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && cb <= sizeof(file) &&
      std::memchr(file, '\0', sizeof(file)) != nullptr) {
    // A value that fills the buffer without a terminator is not a path: the default stays.
    std::memcpy(m_szLogFile, file, sizeof(file));
  }
  RegCloseKey(key);
  return TRUE;
}

void CLogSettings::CreateSink() {
  RegisterLogSinkProxy();
  m_dwCreatorThread = GetCurrentThreadId();
  void* pv = nullptr;
  if (FAILED(CoCreateInstance(CLSID_LogSink, nullptr, CLSCTX_ALL, IID_ILogSink, &pv)) || pv == nullptr) return;
  m_pSink = static_cast<ILogSink*>(pv);
  pv = nullptr;
  if (FAILED(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_ALL, IID_IGlobalInterfaceTable, &pv)) ||
      pv == nullptr)
    return;
  m_pGlobalInterfaceTable = static_cast<IGlobalInterfaceTable*>(pv);
  DWORD cookie = 0;
  if (SUCCEEDED(m_pGlobalInterfaceTable->RegisterInterfaceInGlobal(m_pSink, IID_ILogSink, &cookie)))
    m_dwSinkCookie = cookie;
}

BOOL CLogSettings::GetLogFile(char* pszBuffer, WORD cbBuffer) const {
  if (m_szLogFile[0] == '\0' || pszBuffer == nullptr || cbBuffer == 0) return FALSE;
  const size_t len = strnlen(m_szLogFile, sizeof(m_szLogFile) - 1);
  const size_t n = len < static_cast<size_t>(cbBuffer - 1) ? len : static_cast<size_t>(cbBuffer - 1);
  std::memcpy(pszBuffer, m_szLogFile, n);
  pszBuffer[n] = '\0';
  return TRUE;
}

BOOL CLogSettings::IsEnabled() const { return (m_dwLogEnabled != 0 && m_dwLogDestination != 0) ? TRUE : FALSE; }

BOOL CLogSettings::IsLevelEnabled(DWORD dwFunctionAttribute) const {
  // With the default level 0x80000040 the word 0x80000002 passes by its error bit, but 0x10000040
  // does not, as the level lacks 0x10000000.
  return LogAttributePasses(m_dwLogEnabled, m_dwLogLevel, m_dwLogDestination, dwFunctionAttribute);
}

ILogSink* CLogSettings::GetSink() {
  if (m_pSink == nullptr) return nullptr;
  // The table hands out a pointer for the calling thread with a reference already counted, so just
  // the direct path below needs AddRef.
  if (GetCurrentThreadId() != m_dwCreatorThread && m_dwSinkCookie != 0 && m_pGlobalInterfaceTable) {
    void* pv = nullptr;
    if (SUCCEEDED(m_pGlobalInterfaceTable->GetInterfaceFromGlobal(m_dwSinkCookie, IID_ILogSink, &pv)) && pv)
      return static_cast<ILogSink*>(pv);
    return nullptr;
  }
  m_pSink->AddRef();
  return m_pSink;
}

LONG CLogSettings::GetReferenceCount() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  return g_lRefCount;
}
