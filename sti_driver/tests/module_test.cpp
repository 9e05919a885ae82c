// The library as the service meets it: its registration entries, its exports and creation by
// class identifier through the registry; and the driver on the real scanner interface library
// for what that already does (the session).
#include <dlfcn.h>

#include <algorithm>
#include <string>
#include <vector>

#include "simulator/test_device.h"
#include "sti_driver/tests/sti_test_support.h"

namespace stitest {
namespace {

// Resolves links and relative parts, since the registration is expected to hold the resolved path
// of the library. A path that cannot be resolved comes back unchanged.
std::string RealPath(const char* path) {
  char buf[4096];
  return realpath(path, buf) != nullptr ? buf : path;
}

// Every value under HKCR\key as "key|name|data", sorted.
void Dump(const std::string& key, std::vector<std::string>* out) {
  HKEY h = nullptr;
  // A key that is not there adds nothing and raises no error, so a caller that needs the key has
  // to check for it separately.
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != 0) return;
  for (DWORD i = 0;; ++i) {
    char name[256];
    // Both sizes are set anew on each pass because RegEnumValueA overwrites them with the lengths
    // it found.
    DWORD cch = sizeof name;
    BYTE data[1024];
    // One byte is held back for the zero written below: cb is at most 1023, the last index of
    // data.
    DWORD cb = sizeof data - 1, type = 0;
    if (RegEnumValueA(h, i, name, &cch, nullptr, &type, data, &cb) != 0) break;
    data[cb] = 0;
    out->push_back(key + "|" + name + "|" + reinterpret_cast<char*>(data));
  }
  for (DWORD i = 0;; ++i) {
    char sub[256];
    if (RegEnumKeyA(h, i, sub, sizeof sub) != 0) break;
    const std::string child = key + "\\" + sub;
    // Records the subkey itself, so that one without values, such as Implemented Categories, still
    // shows up. The key the dump starts from gets no such line.
    out->push_back(child + "|(key)|");
    Dump(child, out);
  }
  RegCloseKey(h);
}

// Loads the driver library at run time for each test and reaches it by exported name, as a COM
// host would.
class Module : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    m_library = LoadLibraryA(FENRO_STIUSD_LIBRARY);
    ASSERT_NE(m_library, nullptr);
  }
  void TearDown() override {
    // Unloaded before the base is torn down, the reverse of the order in SetUp.
    FreeLibrary(m_library);
    DriverTest::TearDown();
  }
  // F is the function pointer type the caller expects; nothing checks it against the export. An
  // unknown name gives a null pointer.
  template <class F>
  F Export(const char* name) {
    return reinterpret_cast<F>(GetProcAddress(m_library, name));
  }
  HMODULE m_library = nullptr;
};

TEST_F(Module, RegistrationWritesTheClassEntriesAndRemovesThemAgain) {
  auto reg = Export<HRESULT (*)()>("DllRegisterServer");
  auto unreg = Export<HRESULT (*)()>("DllUnregisterServer");
  ASSERT_TRUE(reg && unreg);
  ASSERT_EQ(reg(), S_OK);
  const std::string path = RealPath(FENRO_STIUSD_LIBRARY);
  const std::string clsid = "CLSID\\{9155B244-06F5-4636-B897-91E960118AC5}";
  std::vector<std::string> got;
  for (const char* key : {"stidrv.FenroUsd.1", "stidrv.FenroUsd"}) {
    std::vector<std::string> part;
    HKEY h = nullptr;
    // Dump says nothing about an absent key, so its existence is asserted here first.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &h), 0) << key;
    RegCloseKey(h);
    Dump(key, &part);
    got.insert(got.end(), part.begin(), part.end());
  }
  Dump(clsid, &got);
  // An empty middle field is the key's default value: "stidrv.FenroUsd||FenroUsd Class" is the
  // default of that key.
  std::vector<std::string> expected = {
      "stidrv.FenroUsd.1||FenroUsd Class",
      "stidrv.FenroUsd.1\\CLSID|(key)|",
      "stidrv.FenroUsd.1\\CLSID||{9155B244-06F5-4636-B897-91E960118AC5}",
      "stidrv.FenroUsd||FenroUsd Class",
      "stidrv.FenroUsd\\CLSID|(key)|",
      "stidrv.FenroUsd\\CLSID||{9155B244-06F5-4636-B897-91E960118AC5}",
      "stidrv.FenroUsd\\CurVer|(key)|",
      "stidrv.FenroUsd\\CurVer||stidrv.FenroUsd.1",
      clsid + "||FenroUsd Class",
      clsid + "\\Implemented Categories|(key)|",
      clsid + "\\Implemented Categories\\{3A10D4E3-3AFF-469F-92EE-1C013F0EB992}|(key)|",
      clsid + "\\InprocServer32|(key)|",
      clsid + "\\InprocServer32||" + path,
      clsid + "\\InprocServer32|ThreadingModel|Both",
      clsid + "\\ProgID|(key)|",
      clsid + "\\ProgID||stidrv.FenroUsd.1",
      clsid + "\\TypeLib|(key)|",
      clsid + "\\TypeLib||{0C6E42FB-BAA3-45D6-9A02-1BB797AA13DF}",
      clsid + "\\VersionIndependentProgID|(key)|",
      clsid + "\\VersionIndependentProgID||stidrv.FenroUsd",
  };
  // Dump lists values before subkeys and goes depth first, so both lists are sorted to make the
  // comparison independent of order.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  HKEY h = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "TypeLib\\{0C6E42FB-BAA3-45D6-9A02-1BB797AA13DF}\\1.0", 0, KEY_READ, &h),
            0);
  RegCloseKey(h);

  ASSERT_EQ(unreg(), S_OK);
  // Looks at the topmost keys, the type library's whole identifier and not just its 1.0 version,
  // so an empty parent left behind fails too.
  for (const std::string& key :
       {std::string("stidrv.FenroUsd.1"), std::string("stidrv.FenroUsd"), clsid,
        std::string("TypeLib\\{0C6E42FB-BAA3-45D6-9A02-1BB797AA13DF}")}) {
    EXPECT_NE(RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h), 0) << key;
  }
  // Removing entries that are already gone still counts as success.
  EXPECT_EQ(unreg(), S_OK);
}

TEST_F(Module, OnlyTheFourEntryPointsAreExported) {
  for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"})
    EXPECT_NE(GetProcAddress(m_library, name), nullptr) << name;
  // Two plain globals and two mangled C++ names, the function VendorName() and a constructor of
  // CFenroUsd: internal symbols that must stay hidden.
  for (const char* name : {"g_Log", "g_lTraceDepth", "_Z10VendorNamev", "_ZN9CFenroUsdC2Ev"})
    EXPECT_EQ(GetProcAddress(m_library, name), nullptr) << name;
}

TEST_F(Module, TheServiceCreatesTheDriverByItsClass) {
  Watchdog watchdog;
  // CoCreateInstance finds the library through the registry, so the registration has to come
  // first.
  ASSERT_EQ(Export<HRESULT (*)()>("DllRegisterServer")(), S_OK);
  auto canUnload = Export<HRESULT (*)()>("DllCanUnloadNow");
  IStiUSD* usd = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_FenroUsd, nullptr, CLSCTX_INPROC_SERVER, IID_IStiUSD,
                             reinterpret_cast<void**>(&usd)),
            S_OK);
  // S_FALSE while the driver object lives; after its last release below the same call has to give
  // S_OK.
  EXPECT_EQ(canUnload(), S_FALSE);
  IUnknown* other = nullptr;
  EXPECT_EQ(usd->QueryInterface(IID_IWiaMiniDrv, reinterpret_cast<void**>(&other)), E_NOINTERFACE);
  EXPECT_EQ(usd->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&other)), S_OK);
  // The successful query added a reference. Without this release the later one would not be the
  // last, and the session would stay open.
  other->Release();
  STI_USD_CAPS caps{};
  EXPECT_EQ(usd->GetCapabilities(&caps), S_OK);
  EXPECT_EQ(caps.dwVersion, 2u);
  Device(BasicDevice());
  DeviceControl control(u"\\\\.\\usbscan0");
  EXPECT_EQ(usd->Initialize(&control, 0, m_deviceKey), S_OK);
  EXPECT_EQ(m_fake->Count("OpenScannerSession"), 1);
  usd->Release();
  EXPECT_EQ(m_fake->Count("CloseScannerSession"), 1);
  EXPECT_EQ(canUnload(), S_OK);
  IClassFactory* factory = nullptr;
  auto get = Export<LPFNGETCLASSOBJECT>("DllGetClassObject");
  // The factory is asked directly here: a class the library does not serve is refused, and so is a
  // null place for the result.
  EXPECT_EQ(get(CLSID_FakeScanner, IID_IClassFactory, reinterpret_cast<void**>(&factory)), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(get(CLSID_FenroUsd, IID_IClassFactory, nullptr), E_POINTER);
}

#ifdef FENRO_SCANIF_LIBRARY
TEST_F(Module, OnTheScannerInterfaceLibraryTheSessionLivesAsLongAsTheDriver) {
  Watchdog watchdog;
  fenro::sim::TestDevice device("usbscan0");
  HMODULE scanif = LoadLibraryA(FENRO_SCANIF_LIBRARY);
  ASSERT_NE(scanif, nullptr);
  auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(scanif, "DllRegisterServer"));
  // Registers the scanner class, so that the driver can create it from the FenroCLSID written
  // below.
  ASSERT_EQ(reg(), S_OK);
  // With the model known and the settings marked as published, the driver opens only its lasting
  // session, which is why exactly one connection is expected.
  Device({Str("DeviceData", "FenroCLSID", "{8AA2A8A0-E89C-4774-B132-451D4D3915FC}"),
          Num("DeviceData", "FenroIOType", 1), Str("DeviceData", "ModelString", "Q520RX"),
          Num("DeviceData", "LoadSettingsOnce", 2)});
  DeviceControl control(u"\\\\.\\usbscan0");
  CFenroUsd* driver = NewDriver();
  ASSERT_EQ(driver->Initialize(&control, 0, m_deviceKey), S_OK);
  EXPECT_NE(driver->GetSession(), 0u);
  // The session holds the device open until the driver goes.
  EXPECT_EQ(device.server().ConnectionCount(), 1u);
  STI_DEVICE_STATUS status{};
  status.StatusMask = STI_DEVSTATUS_ONLINE_STATE;
  EXPECT_EQ(driver->GetStatus(&status), S_OK);
  EXPECT_EQ(status.dwOnlineState, 1u);
  driver->Release();
  // The server notices the closed connection on its own time, so this polls up to 1000 times with
  // a millisecond between, about a second at least before giving up.
  for (int i = 0; i < 1000 && device.server().ConnectionCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(device.server().ConnectionCount(), 0u);
  // Unloaded only after the driver is released, because the scanner object's code lives in this
  // library.
  FreeLibrary(scanif);
}
#endif

}  // namespace
}  // namespace stitest
