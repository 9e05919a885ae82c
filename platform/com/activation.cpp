// Class objects: registered in the process, built in, or found through the registry.
#include <map>
#include <mutex>
#include <string>

#include "platform/com/com_internal.h"
#include "platform/module.h"
#include "platform/registry.h"

namespace {

using platform::com_detail::ThreadHasCom;

// A class identifier is turned into a class object by trying three sources in order: objects
// registered in this process, the built-in factories, and a library named in the registry.
// CoCreateInstance goes through the same lookup and then asks the factory for an instance. One
// mutex guards both the registrations and the loaded libraries. It is released before any
// QueryInterface, final Release or library load, because those may run code that comes back here
// and the mutex is not recursive.
struct Registered {
  CLSID clsid;
  IUnknown* object;
  DWORD context;
};

std::mutex g_mutex;
// Keyed by cookie and walked in ascending order, so when several registrations match, the one with
// the lowest cookie is used.
std::map<DWORD, Registered> g_registered;
DWORD g_nextCookie = 1;
std::map<std::string, HMODULE> g_libraries;  // loaded once, kept for the process

// A factory whose every instance is one process-wide object.
class BuiltinFactory final : public IClassFactory {
 public:
  explicit BuiltinFactory(IUnknown* (*object)()) : m_object(object) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Fixed counts, because the two factories are function statics that no caller can free.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // Every call reaches the same object, so callers share its state. The pointer is treated as
    // borrowed: the only reference handled here is the one QueryInterface gives the caller.
    return m_object()->QueryInterface(riid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  IUnknown* (*m_object)();
};

IClassFactory* BuiltinClass(REFCLSID clsid) {
  static BuiltinFactory git(&platform::com_detail::GlobalInterfaceTableObject);
  static BuiltinFactory categories(&platform::com_detail::CategoryManagerObject);
  if (clsid == CLSID_StdGlobalInterfaceTable) return &git;
  if (clsid == CLSID_StdComponentCategoriesMgr) return &categories;
  return nullptr;
}

// The InprocServer32 path of the class, or an HRESULT saying why there is none.
HRESULT RegisteredLibrary(REFCLSID clsid, std::string* path) {
  const std::string key = "CLSID\\" + platform::GuidToString(clsid) + "\\InprocServer32";
  HKEY h = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS)
    return REGDB_E_CLASSNOTREG;
  char buf[4096];
  // One byte is held back: at most 4095 bytes are read, so buf[size] is still inside the array
  // when the terminator is written. Registry strings need not be stored with one.
  DWORD size = sizeof(buf) - 1;
  DWORD type = 0;
  LONG rc = RegQueryValueExA(h, "", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(h);
  // A key without this value counts as an unregistered class, just like a missing key. Other
  // failures, including a value too long for the buffer, are reported as a read error.
  if (rc == ERROR_FILE_NOT_FOUND) return REGDB_E_CLASSNOTREG;
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || size >= sizeof(buf))
    return REGDB_E_READREGDB;
  buf[size] = '\0';
  path->assign(buf);
  if (path->empty()) return REGDB_E_CLASSNOTREG;
  // Only an absolute path: a bare name would be looked up along the library search path.
  if ((*path)[0] != '/') return CO_E_DLLNOTFOUND;
  return S_OK;
}

HRESULT FromLibrary(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
  std::string path;
  HRESULT hr = RegisteredLibrary(clsid, &path);
  if (FAILED(hr)) return hr;
  HMODULE module = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_libraries.find(path);
    if (it != g_libraries.end()) module = it->second;
  }
  if (module == nullptr) {
    // Loaded outside the lock: the library's start-up may itself ask for classes.
    module = LoadLibraryA(path.c_str());
    if (module == nullptr) return CO_E_DLLNOTFOUND;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Two threads may both have missed the path and loaded it. The first to get here stores its
    // handle; for the second, emplace changes nothing, so it gives back its own load and uses the
    // stored handle.
    auto [it, added] = g_libraries.emplace(path, module);
    if (!added) {
      FreeLibrary(module);  // another thread loaded it meanwhile
      module = it->second;
    }
  }
  auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
  // The library stays in g_libraries even so, and a later request for the same path fails here
  // without loading it again.
  if (get == nullptr) return CO_E_ERRORINDLL;
  return get(clsid, riid, ppv);
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (!ThreadHasCom()) return CO_E_NOTINITIALIZED;
  IUnknown* registered = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& [cookie, r] : g_registered) {
      // The two masks need only one bit in common. A request with a context of 0 matches no
      // registration and can only be met by a built-in class.
      if (r.clsid == rclsid && (r.context & dwClsContext) != 0) {
        registered = r.object;
        // Taken under the lock, so that a CoRevokeClassObject on another thread cannot drop the
        // last reference before the query below.
        registered->AddRef();
        break;
      }
    }
  }
  if (registered != nullptr) {
    HRESULT hr = registered->QueryInterface(riid, ppv);
    registered->Release();
    return hr;
  }
  if (IClassFactory* builtin = BuiltinClass(rclsid)) return builtin->QueryInterface(riid, ppv);
  // Built-in classes were answered whatever the context; a library is loaded only for callers that
  // accept an in-process server.
  if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  return FromLibrary(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  // Guards against a class object that reports success but returns no pointer.
  if (factory == nullptr) return E_NOINTERFACE;
  hr = factory->CreateInstance(pUnkOuter, riid, ppv);
  factory->Release();
  return hr;
}

HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD, LPDWORD lpdwRegister) {
  if (lpdwRegister == nullptr) return E_POINTER;
  *lpdwRegister = 0;
  if (pUnk == nullptr) return E_INVALIDARG;
  // The table's own reference, taken before the entry becomes visible to lookups and given back by
  // CoRevokeClassObject.
  pUnk->AddRef();
  std::lock_guard<std::mutex> lock(g_mutex);
  DWORD cookie = g_nextCookie++;
  // Zero is what the caller sees when registration fails, so it is skipped when the counter wraps
  // from 0xFFFFFFFF.
  if (cookie == 0) cookie = g_nextCookie++;
  // A context of 0 is stored as in-process, since an empty mask would never match a lookup.
  g_registered.emplace(cookie, Registered{rclsid, pUnk, dwClsContext == 0 ? CLSCTX_INPROC_SERVER : dwClsContext});
  *lpdwRegister = cookie;
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
  IUnknown* object = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_registered.find(dwRegister);
    // Erasing the entry under the lock means each cookie releases its object once; a second revoke
    // ends here.
    if (it == g_registered.end()) return E_INVALIDARG;
    object = it->second.object;
    g_registered.erase(it);
  }
  object->Release();
  return S_OK;
}
