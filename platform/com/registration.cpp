// Registry work of servers: implemented categories, type-library keys and the registrar.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/com/com_internal.h"
#include "platform/com_module.h"
#include "platform/error.h"
#include "platform/registry.h"

namespace {

HRESULT FromRegistryError(LONG rc) {
  return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
}

// Deletes a key with its subkeys; a key already gone is no failure.
HRESULT DeleteTree(HKEY root, const std::string& key) {
  LONG rc = RegDeleteTreeA(root, key.c_str());
  if (rc == ERROR_FILE_NOT_FOUND) return S_OK;
  return FromRegistryError(rc);
}

// Creates the key and its missing parents as needed. A null name writes the key's default value.
HRESULT SetString(HKEY root, const std::string& key, const char* name, const std::string& data) {
  HKEY h = nullptr;
  LONG rc = RegCreateKeyExA(root, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return FromRegistryError(rc);
  // The size of a REG_SZ value counts the terminator, hence the extra byte.
  rc = RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                      static_cast<DWORD>(data.size() + 1));
  RegCloseKey(h);
  return FromRegistryError(rc);
}

// Used where the key's mere presence is the record. A key that already exists is opened, so
// repeating the call succeeds.
HRESULT CreateKey(HKEY root, const std::string& key) {
  HKEY h = nullptr;
  LONG rc = RegCreateKeyExA(root, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &h, nullptr);
  if (rc == ERROR_SUCCESS) RegCloseKey(h);
  return FromRegistryError(rc);
}

// Deletes the key when it has neither subkeys nor values.
void DeleteIfEmpty(HKEY root, const std::string& key) {
  // Tidying only: a key that can't be opened, queried or deleted is left alone and nothing is
  // reported.
  HKEY h = nullptr;
  if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return;
  DWORD subkeys = 0, values = 0;
  LONG rc = RegQueryInfoKeyA(h, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr);
  RegCloseKey(h);
  if (rc == ERROR_SUCCESS && subkeys == 0 && values == 0) RegDeleteKeyA(root, key.c_str());
}

std::string ImplementedCategoriesKey(REFCLSID clsid) {
  return "CLSID\\" + platform::GuidToString(clsid) + "\\Implemented Categories";
}

// Holds no data of its own; an implemented category is a subkey named after its identifier under
// the class's key.
class CategoryManager final : public ICatRegister {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ICatRegister) {
      *ppv = static_cast<ICatRegister*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Fixed counts, because the one instance is a static that no Release may destroy.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  HRESULT RegisterCategories(ULONG, CATEGORYINFO*) override { return E_NOTIMPL; }
  HRESULT UnRegisterCategories(ULONG, CATID*) override { return E_NOTIMPL; }
  HRESULT RegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories, CATID* rgcatid) override {
    // A null array is accepted when the count is zero.
    if (cCategories != 0 && rgcatid == nullptr) return E_POINTER;
    const std::string base = ImplementedCategoriesKey(rclsid);
    for (ULONG i = 0; i < cCategories; ++i) {
      HRESULT hr = CreateKey(HKEY_CLASSES_ROOT, base + "\\" + platform::GuidToString(rgcatid[i]));
      // Stops at the first failure; the keys created before it stay.
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  HRESULT UnRegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories, CATID* rgcatid) override {
    if (cCategories != 0 && rgcatid == nullptr) return E_POINTER;
    const std::string base = ImplementedCategoriesKey(rclsid);
    for (ULONG i = 0; i < cCategories; ++i) {
      HRESULT hr = DeleteTree(HKEY_CLASSES_ROOT, base + "\\" + platform::GuidToString(rgcatid[i]));
      if (FAILED(hr)) return hr;
    }
    // The parent goes with its last category. While another category is left under it, the key is
    // not empty and stays.
    DeleteIfEmpty(HKEY_CLASSES_ROOT, base);
    return S_OK;
  }
  HRESULT RegisterClassReqCategories(REFCLSID, ULONG, CATID*) override { return E_NOTIMPL; }
  HRESULT UnRegisterClassReqCategories(REFCLSID, ULONG, CATID*) override { return E_NOTIMPL; }
};

std::string TypeLibVersionKey(REFGUID libid, WORD major, WORD minor) {
  char version[32];
  // Both numbers are hexadecimal, so version 10.2 becomes "a.2". The longest result, "ffff.ffff",
  // fits easily.
  std::snprintf(version, sizeof version, "%x.%x", static_cast<unsigned>(major), static_cast<unsigned>(minor));
  return "TypeLib\\" + platform::GuidToString(libid) + "\\" + version;
}

std::string Folder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  // "/opt/lib/libthing.so" gives "/opt/lib", "/libthing.so" gives "/", and a bare file name gives
  // an empty string.
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

namespace platform::com_detail {
IUnknown* CategoryManagerObject() {
  static CategoryManager manager;
  return &manager;
}
}  // namespace platform::com_detail

namespace platform {

HRESULT RegisterTypeLibKeys(const TypeLibInfo& info, const char* modulePath) {
  if (modulePath == nullptr || *modulePath == '\0') return E_INVALIDARG;
  const std::string key = TypeLibVersionKey(info.libid, info.wMajorVerNum, info.wMinorVerNum);
  char lcid[16];
  // The locale is a hexadecimal key name without padding: 0x409 gives "409" and 0 gives "0".
  std::snprintf(lcid, sizeof lcid, "%x", static_cast<unsigned>(info.lcid));
  HRESULT hr = SetString(HKEY_CLASSES_ROOT, key, nullptr, info.helpString != nullptr ? info.helpString : "");
  // Each write runs only if those before it succeeded. The specific error is dropped at the end
  // for the one type-library code.
  if (SUCCEEDED(hr)) hr = SetString(HKEY_CLASSES_ROOT, key + "\\FLAGS", nullptr, "0");
  if (SUCCEEDED(hr)) hr = SetString(HKEY_CLASSES_ROOT, key + "\\HELPDIR", nullptr, Folder(modulePath));
  if (SUCCEEDED(hr)) hr = SetString(HKEY_CLASSES_ROOT, key + "\\" + lcid + "\\win32", nullptr, modulePath);
  return FAILED(hr) ? TYPE_E_REGISTRYACCESS : S_OK;
}

HRESULT RegistrarRegister(const RegistrarScript& script, const char* modulePath) {
  const std::string module = modulePath != nullptr ? modulePath : "";
  // If no batch can be started, the work still runs, but then nothing is rolled back after a
  // failure.
  const bool batch = RegBeginBatch() == ERROR_SUCCESS;
  HRESULT hr = S_OK;
  // Removal has to come before the writes: it clears stale entries, and the values below may lie
  // under the same keys.
  for (const char* key : script.forceRemoveKeys) {
    hr = DeleteTree(HKEY_CLASSES_ROOT, key);
    if (FAILED(hr)) break;
  }
  if (SUCCEEDED(hr)) {
    for (const RegistrarValue& v : script.values) {
      std::string data = v.data;
      // The search goes on behind the inserted path, so a path that itself holds the marker is not
      // expanded again. For "%MODULE%|%MODULE%" and a 20-character path, the first hit is at 0,
      // the search resumes at 20 and finds the second at 21.
      for (size_t at = data.find("%MODULE%"); at != std::string::npos; at = data.find("%MODULE%", at + module.size()))
        data.replace(at, 8, module);
      hr = SetString(HKEY_CLASSES_ROOT, v.key, v.name, data);
      if (FAILED(hr)) break;
    }
  }
  if (batch) {
    if (SUCCEEDED(hr)) {
      // Until the commit succeeds the registration has not, so its error becomes the result.
      LONG rc = RegCommitBatch();
      if (rc != ERROR_SUCCESS) hr = FromRegistryError(rc);
    } else {
      RegRollbackBatch();
    }
  }
  return hr;
}

// Removes both key lists, so a force-removed key need not be listed twice. Missing keys count as
// removed, which makes a second run succeed; a real failure ends the run at that key.
HRESULT RegistrarUnregister(const RegistrarScript& script) {
  for (const char* key : script.forceRemoveKeys) {
    HRESULT hr = DeleteTree(HKEY_CLASSES_ROOT, key);
    if (FAILED(hr)) return hr;
  }
  for (const char* key : script.removeKeys) {
    HRESULT hr = DeleteTree(HKEY_CLASSES_ROOT, key);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

namespace {
// Gets the manager, lends it to use for one call and releases it, whichever way it was obtained.
HRESULT WithCategoryManager(HRESULT (*use)(ICatRegister*, REFCLSID, std::span<const CATID>), REFCLSID clsid,
                            std::span<const CATID> categories) {
  ICatRegister* manager = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                                reinterpret_cast<void**>(&manager));
  if (hr == CO_E_NOTINITIALIZED) {
    // Registration may run on a thread that never entered an apartment.
    manager = static_cast<ICatRegister*>(com_detail::CategoryManagerObject());
    // Pairs with the Release below, which runs for both sources of the manager.
    manager->AddRef();
    hr = S_OK;
  }
  if (FAILED(hr)) return hr;
  hr = use(manager, clsid, categories);
  manager->Release();
  return hr;
}
}  // namespace

HRESULT RegisterClassCategories(REFCLSID clsid, std::span<const CATID> categories) {
  return WithCategoryManager(
      [](ICatRegister* m, REFCLSID c, std::span<const CATID> cats) {
        // The interface takes a non-const array, though CategoryManager just reads it; the cast
        // lets callers pass constant tables.
        return m->RegisterClassImplCategories(c, static_cast<ULONG>(cats.size()), const_cast<CATID*>(cats.data()));
      },
      clsid, categories);
}

HRESULT UnregisterClassCategories(REFCLSID clsid, std::span<const CATID> categories) {
  return WithCategoryManager(
      [](ICatRegister* m, REFCLSID c, std::span<const CATID> cats) {
        return m->UnRegisterClassImplCategories(c, static_cast<ULONG>(cats.size()), const_cast<CATID*>(cats.data()));
      },
      clsid, categories);
}

}  // namespace platform

HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID, SYSKIND) {
  const std::string key = TypeLibVersionKey(libID, wVerMajor, wVerMinor);
  HKEY h = nullptr;
  // The key is probed first because DeleteTree reports a missing key as success, which would hide
  // that the library was not registered.
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return TYPE_E_LIBNOTREGISTERED;
  RegCloseKey(h);
  if (FAILED(DeleteTree(HKEY_CLASSES_ROOT, key))) return TYPE_E_REGISTRYACCESS;
  // The library's key is shared by its versions, so it is removed only when no other version is
  // left.
  DeleteIfEmpty(HKEY_CLASSES_ROOT, "TypeLib\\" + platform::GuidToString(libID));
  return S_OK;
}
