// The library's exports: its class object, unload answer and registration.
#include "platform/com_module.h"
#include "scanner_interface/scanif_interfaces.h"
#include "scanner_interface/scanner.h"

// C linkage keeps the plain names by which a loader looks these functions up, and the visibility
// attribute exports them even if the library is built with hidden symbols.
#define SCANIF_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

#define SCANIF_CLSID_TEXT "{8AA2A8A0-E89C-4774-B132-451D4D3915FC}"
// Adjacent string literals are joined at compile time, which is how the table below adds its
// subkeys to this path.
#define SCANIF_CLASS_KEY "CLSID\\" SCANIF_CLSID_TEXT

// What the registrar writes under HKEY_CLASSES_ROOT.
const platform::RegistrarValue kRegistryValues[] = {
    {"scanif.scanner.1", nullptr, "scanif scanner Class"},
    {"scanif.scanner.1\\CLSID", nullptr, SCANIF_CLSID_TEXT},
    {"scanif.scanner", nullptr, "scanif scanner Class"},
    {"scanif.scanner\\CLSID", nullptr, SCANIF_CLSID_TEXT},
    {"scanif.scanner\\CurVer", nullptr, "scanif.scanner.1"},
    {SCANIF_CLASS_KEY, nullptr, "scanif scanner Class"},
    {SCANIF_CLASS_KEY "\\ProgID", nullptr, "scanif.scanner.1"},
    {SCANIF_CLASS_KEY "\\VersionIndependentProgID", nullptr, "scanif.scanner"},
    {SCANIF_CLASS_KEY "\\InprocServer32", nullptr, "%MODULE%"},
    {SCANIF_CLASS_KEY "\\InprocServer32", "ThreadingModel", "Both"},
    {SCANIF_CLASS_KEY "\\TypeLib", nullptr, "{19305C29-10B0-4ed2-B8F5-ACC5B9CF15BC}"},
};
const char* const kForceRemoveKeys[] = {SCANIF_CLASS_KEY};
const char* const kRemoveKeys[] = {"scanif.scanner.1", "scanif.scanner"};
const platform::RegistrarScript kScript{kRegistryValues, kForceRemoveKeys, kRemoveKeys};

const CATID kCategories[] = {CATID_SCANIF_1, CATID_SCANIF_2, CATID_SCANIF_3};

const platform::TypeLibInfo kTypeLib{LIBID_SCANIFLib, SCANIFLib_MajorVersion, SCANIFLib_MinorVersion, 0,
                                     "scanif 1.0 Type Library"};

}  // namespace

SCANIF_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  // Checked before the output is cleared, since clearing it would write through the null pointer.
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (rclsid != CLSID_SCANIF) return CLASS_E_CLASSNOTAVAILABLE;
  // riid names an interface of the class factory, not of the scanner; scanner interfaces are asked
  // for when the factory creates an object.
  return platform::ComClassFactory<CScanner>::Instance().QueryInterface(riid, ppv);
}

SCANIF_EXPORT HRESULT DllCanUnloadNow() { return platform::ThisModule().CanUnloadNow(); }

SCANIF_EXPORT HRESULT DllRegisterServer() {
  const std::string path = platform::ThisModule().ModulePath();
  // Without a path there is nothing to enter as the server, so the call fails before writing
  // anything.
  if (path.empty()) return E_FAIL;
  HRESULT hr = platform::RegistrarRegister(kScript, path.c_str());
  if (FAILED(hr)) return hr;
  hr = platform::RegisterClassCategories(CLSID_SCANIF, kCategories);
  if (FAILED(hr)) return hr;
  return platform::RegisterTypeLibKeys(kTypeLib, path.c_str());
}

SCANIF_EXPORT HRESULT DllUnregisterServer() {
  // Categories go first because their entries belong under the class key, which kScript names for
  // removal.
  HRESULT hr = platform::UnregisterClassCategories(CLSID_SCANIF, kCategories);
  if (FAILED(hr)) return hr;
  hr = platform::RegistrarUnregister(kScript);
  if (FAILED(hr)) return hr;
  // Uses the same identifier, version and locale as registration. Only here is a missing entry
  // accepted; failures of the two earlier steps are returned as they are.
  hr = UnRegisterTypeLib(kTypeLib.libid, kTypeLib.wMajorVerNum, kTypeLib.wMinorVerNum, kTypeLib.lcid, SYS_WIN64);
  // A type library that is already gone leaves nothing to remove.
  return hr == TYPE_E_LIBNOTREGISTERED ? S_OK : hr;
}
