// The library's exports: its class object, unload answer and registration.
#include "logging/log.h"
#include "platform/com_module.h"
#include "sti_driver/fenro_usd.h"
#include "sti_driver/sti_interfaces.h"

// COM reaches the driver through these four exports: one hands out the class factory, one answers
// whether the library can unload, and two write or remove its registry data. Registration runs the
// registrar script, then the category, then the type library keys, and stops at the first failure
// without undoing earlier steps. The tables in the unnamed namespace feed both directions, so each
// change there affects removal too.
#define STIUSD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The texts repeat CLSID_FenroUsd and LIBID_SCANIFUSDLib because the key names are built by
// joining literals; each pair must stay equal.
#define STIUSD_CLSID_TEXT "{9155B244-06F5-4636-B897-91E960118AC5}"
#define STIUSD_CLASS_KEY "CLSID\\" STIUSD_CLSID_TEXT
#define STIUSD_LIBID_TEXT "{0C6E42FB-BAA3-45D6-9A02-1BB797AA13DF}"

// What the registrar writes under HKEY_CLASSES_ROOT.
const platform::RegistrarValue kRegistryValues[] = {
    {"stidrv.FenroUsd.1", nullptr, "FenroUsd Class"},
    {"stidrv.FenroUsd.1\\CLSID", nullptr, STIUSD_CLSID_TEXT},
    {"stidrv.FenroUsd", nullptr, "FenroUsd Class"},
    {"stidrv.FenroUsd\\CLSID", nullptr, STIUSD_CLSID_TEXT},
    {"stidrv.FenroUsd\\CurVer", nullptr, "stidrv.FenroUsd.1"},
    {STIUSD_CLASS_KEY, nullptr, "FenroUsd Class"},
    {STIUSD_CLASS_KEY "\\ProgID", nullptr, "stidrv.FenroUsd.1"},
    {STIUSD_CLASS_KEY "\\VersionIndependentProgID", nullptr, "stidrv.FenroUsd"},
    {STIUSD_CLASS_KEY "\\InprocServer32", nullptr, "%MODULE%"},
    {STIUSD_CLASS_KEY "\\InprocServer32", "ThreadingModel", "Both"},
    {STIUSD_CLASS_KEY "\\TypeLib", nullptr, STIUSD_LIBID_TEXT},
};
const char* const kForceRemoveKeys[] = {STIUSD_CLASS_KEY};
const char* const kRemoveKeys[] = {"stidrv.FenroUsd.1", "stidrv.FenroUsd"};
const platform::RegistrarScript kScript{kRegistryValues, kForceRemoveKeys, kRemoveKeys};

const CATID kCategories[] = {CATID_FenroUsd};

const platform::TypeLibInfo kTypeLib{LIBID_SCANIFUSDLib, 1, 0, 0, "stidrv 1.0 Type Library"};

// The driver's log keeps its own section, process first.
const bool g_layout = [] {
  // Runs as a static initialiser while the library loads, before a caller can reach the exports.
  SetLogSectionLayout(LogSectionLayout::ProcessFirst, "stiusd");
  return true;
}();

}  // namespace

STIUSD_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  // *ppv is already null here, so a caller asking for another class gets no stale pointer.
  if (rclsid != CLSID_FenroUsd) return CLASS_E_CLASSNOTAVAILABLE;
  return platform::ComClassFactory<CFenroUsd>::Instance().QueryInterface(riid, ppv);
}

STIUSD_EXPORT HRESULT DllCanUnloadNow() { return platform::ThisModule().CanUnloadNow(); }

STIUSD_EXPORT HRESULT DllRegisterServer() {
  const std::string path = platform::ThisModule().ModulePath();
  if (path.empty()) return E_FAIL;
  HRESULT hr = platform::RegistrarRegister(kScript, path.c_str());
  if (FAILED(hr)) return hr;
  hr = platform::RegisterClassCategories(CLSID_FenroUsd, kCategories);
  if (FAILED(hr)) return hr;
  return platform::RegisterTypeLibKeys(kTypeLib, path.c_str());
}

STIUSD_EXPORT HRESULT DllUnregisterServer() {
  HRESULT hr = platform::UnregisterClassCategories(CLSID_FenroUsd, kCategories);
  if (FAILED(hr)) return hr;
  hr = platform::RegistrarUnregister(kScript);
  if (FAILED(hr)) return hr;
  hr = UnRegisterTypeLib(kTypeLib.libid, kTypeLib.wMajorVerNum, kTypeLib.wMinorVerNum, kTypeLib.lcid, SYS_WIN64);
  // Type library keys that are already gone count as success, so their absence does not fail the
  // removal.
  return hr == TYPE_E_LIBNOTREGISTERED ? S_OK : hr;
}
