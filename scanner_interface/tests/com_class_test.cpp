// The library as a client meets it: registration through its own export, creation by class
// identifier through the registry, the interface map, aggregation and the unload answer.
// This program links only the platform layer.
#include <gtest/gtest.h>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/com/tests/com_test_support.h"
#include "platform/com_module.h"
#include "platform/module.h"
#include "platform/thread.h"
#include "scanner_interface/scanif_interfaces.h"
#include "scanner_interface/scanif_proxies.h"

namespace {

// Registration is expected to store the library's resolved path, so the test has to resolve its
// own copy the same way. If realpath fails, the path is returned as given.
std::string RealPath(const char* path) {
  char buf[PATH_MAX];
  return realpath(path, buf) != nullptr ? buf : path;
}

const char kClassKey[] = "CLSID\\{8AA2A8A0-E89C-4774-B132-451D4D3915FC}";

// The twenty-three interfaces of the map, in QueryInterface order.
struct Entry {
  const char* name;
  const IID* iid;
};
// The order matters to the tests: entry 0 is the interface that Create returns, and entry 5,
// IADF2, is used later by its index.
const Entry kMap[] = {
    {"IScanner", &IID_IScanner},
    {"IButton", &IID_IButton},
    {"INVRAM", &IID_INVRAM},
    {"INVRAMWrapper", &IID_INVRAMWrapper},
    {"IADF", &IID_IADF},
    {"IADF2", &IID_IADF2},
    {"IADF3", &IID_IADF3},
    {"IADF4", &IID_IADF4},
    {"IControlPanel", &IID_IControlPanel},
    {"IControlPanelXML", &IID_IControlPanelXML},
    {"IRGBMatrix", &IID_IRGBMatrix},
    {"ILog", &IID_ILog},
    {"ICalibrationSettings", &IID_ICalibrationSettings},
    {"ILampTimer", &IID_ILampTimer},
    {"IHWProperty", &IID_IHWProperty},
    {"IStringTable", &IID_IStringTable},
    {"IConvolution", &IID_IConvolution},
    {"ILampInstantWarmup", &IID_ILampInstantWarmup},
    {"IResCCD", &IID_IResCCD},
    {"ICompression", &IID_ICompression},
    {"IColorDropout", &IID_IColorDropout},
    {"IADFDiagnostic", &IID_IADFDiagnostic},
    {"IEventNotify", &IID_IEventNotify},
};

// These four share one pointer in the object, the only entries of the map that do.
bool IsFeeder(const IID& iid) {
  return iid == IID_IADF || iid == IID_IADF2 || iid == IID_IADF3 || iid == IID_IADF4;
}

// The library is loaded once for the suite, while each test registers it anew in a registry of its
// own and must leave nothing alive in it. The four entry points are fetched by name, since the
// program does not link the library.
class ScanifClass : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    library_ = LoadLibraryA(FENRO_SCANIF_LIBRARY);
    ASSERT_NE(library_, nullptr);
    // Needs no capture, because library_ is static.
    auto get = [](const char* name) { return reinterpret_cast<void*>(GetProcAddress(library_, name)); };
    register_ = reinterpret_cast<HRESULT (*)()>(get("DllRegisterServer"));
    unregister_ = reinterpret_cast<HRESULT (*)()>(get("DllUnregisterServer"));
    canUnload_ = reinterpret_cast<HRESULT (*)()>(get("DllCanUnloadNow"));
    getClassObject_ = reinterpret_cast<LPFNGETCLASSOBJECT>(get("DllGetClassObject"));
    ASSERT_TRUE(register_ && unregister_ && canUnload_ && getClassObject_);
  }
  // The members below are constructed before SetUp runs, so this registration already goes to the
  // temporary registry.
  void SetUp() override { ASSERT_EQ(register_(), S_OK); }
  // Checked after every test: one interface pointer or server lock left behind anywhere makes this
  // S_FALSE and fails that test.
  void TearDown() override { EXPECT_EQ(canUnload_(), S_OK); }

  // Goes through the registry as a client would. The caller owns the one reference returned; on
  // failure the result is null, which the tests assert on before use.
  IScanner* Create() {
    IScanner* scanner = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_SCANIF, nullptr, CLSCTX_ALL, IID_IScanner, reinterpret_cast<void**>(&scanner)),
              S_OK);
    return scanner;
  }

  // Static, so that the handle and the entry points outlive the single fixture objects.
  static inline HMODULE library_ = nullptr;
  static inline HRESULT (*register_)() = nullptr;
  static inline HRESULT (*unregister_)() = nullptr;
  static inline HRESULT (*canUnload_)() = nullptr;
  static inline LPFNGETCLASSOBJECT getClassObject_ = nullptr;

  // Declared first, so it is in place before the apartment is entered and is destroyed after it is
  // left.
  com_test::TempRegistry registry_{"scanif-class"};
  com_test::Apartment apartment_{COINIT_MULTITHREADED};
  com_test::Watchdog watchdog_;
};

// Compares complete key trees, so an extra entry fails the test just like a missing one.
TEST_F(ScanifClass, RegistrationWritesExactlyItsEntries) {
  const std::string module = RealPath(FENRO_SCANIF_LIBRARY);
  ASSERT_EQ(register_(), S_OK);  // a second time changes nothing

  struct Tree {
    std::string key;
    std::vector<std::string> entries;
  };
  // An entry is written as subkey|value name|data, with both names empty for the default value of
  // the tree's root. A key by itself is its path with a closing backslash.
  const Tree kTrees[] = {
      {"scanif.scanner.1",
       {"||scanif scanner Class", "CLSID\\", "CLSID||{8AA2A8A0-E89C-4774-B132-451D4D3915FC}"}},
      {"scanif.scanner",
       {"||scanif scanner Class", "CLSID\\", "CLSID||{8AA2A8A0-E89C-4774-B132-451D4D3915FC}", "CurVer\\",
        "CurVer||scanif.scanner.1"}},
      {kClassKey,
       {"||scanif scanner Class",
        "Implemented Categories\\",
        "Implemented Categories\\{3A10D4E3-3AFF-469F-92EE-1C013F0EB992}\\",
        "Implemented Categories\\{A2D2C384-2021-4105-B2A5-13313FEC1789}\\",
        "Implemented Categories\\{F2A5E1D0-F075-4A3B-9D2F-908B3BFE2DD2}\\",
        "InprocServer32\\",
        "InprocServer32||" + module,
        "InprocServer32|ThreadingModel|Both",
        "ProgID\\",
        "ProgID||scanif.scanner.1",
        "TypeLib\\",
        "TypeLib||{19305C29-10B0-4ed2-B8F5-ACC5B9CF15BC}",
        "VersionIndependentProgID\\",
        "VersionIndependentProgID||scanif.scanner"}},
  };
  for (const auto& t : kTrees) {
    SCOPED_TRACE(t.key);
    std::vector<std::string> found;
    com_test::DumpTree(HKEY_CLASSES_ROOT, t.key, "", &found);
    // Both lists are sorted, so the order in which the registry enumerates its entries does not
    // matter.
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected = t.entries;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
  }
  std::string text;
  EXPECT_TRUE(com_test::ReadString(HKEY_CLASSES_ROOT, "TypeLib\\{19305C29-10B0-4ED2-B8F5-ACC5B9CF15BC}\\1.0", "", &text));
  EXPECT_EQ(text, "scanif 1.0 Type Library");

  // A stale entry under the class key does not survive registration.
  ASSERT_TRUE(com_test::WriteString(HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\LocalServer32", "", "/bin/evil"));
  // Registering must clear the class key first; merely writing its own values over the old ones
  // would leave LocalServer32 behind.
  ASSERT_EQ(register_(), S_OK);
  EXPECT_FALSE(com_test::KeyExists(HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\LocalServer32"));

  // A foreign class beside this one, to show that unregistering removes its own keys and not the
  // parent they share.
  ASSERT_TRUE(com_test::WriteString(HKEY_CLASSES_ROOT, "CLSID\\{00000000-1111-2222-3333-444444444444}", "", "other"));
  ASSERT_EQ(unregister_(), S_OK);
  for (const char* gone : {kClassKey, "scanif.scanner.1", "scanif.scanner",
                           "TypeLib\\{19305C29-10B0-4ED2-B8F5-ACC5B9CF15BC}"}) {
    EXPECT_FALSE(com_test::KeyExists(HKEY_CLASSES_ROOT, gone)) << gone;
  }
  EXPECT_TRUE(com_test::KeyExists(HKEY_CLASSES_ROOT, "CLSID"));
  EXPECT_TRUE(com_test::KeyExists(HKEY_CLASSES_ROOT, "CLSID\\{00000000-1111-2222-3333-444444444444}"));
  EXPECT_EQ(unregister_(), S_OK);  // nothing left to remove

  // A nonnull start value, so that the null checked below has to be written by the failing call.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_SCANIF, nullptr, CLSCTX_ALL, IID_IScanner, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
}

// Checks the rules COM sets for QueryInterface over all pairs of the map, then that reference
// counts balance to zero.
TEST_F(ScanifClass, QueryInterfaceWalksTheWholeMap) {
  IScanner* scanner = Create();
  ASSERT_NE(scanner, nullptr);
  // A living object keeps the library from being unloaded.
  EXPECT_EQ(canUnload_(), S_FALSE);
  EXPECT_EQ(platform::ThisModule().GetLockCount(), 0);  // the library's count, not this program's

  // One pointer per interface, the same one for the four feeder interfaces.
  std::vector<IUnknown*> got;
  // Every successful query adds a reference, so got owns 23 of them until the release loop near
  // the end of the test.
  for (const auto& e : kMap) {
    void* p = nullptr;
    EXPECT_EQ(scanner->QueryInterface(*e.iid, &p), S_OK) << e.name;
    // The cast from void* is valid because a COM interface pointer is also a pointer to its own
    // IUnknown part; its address is kept for the comparisons.
    got.push_back(static_cast<IUnknown*>(p));
  }
  // A null would be called through in the loops below, so the test stops here.
  ASSERT_EQ(std::count(got.begin(), got.end(), nullptr), 0);
  EXPECT_EQ(got[0], static_cast<IUnknown*>(scanner));
  // Two entries may be equal only when both are feeder interfaces. IADF and IADF4 must match,
  // while IADF and IButton must differ.
  for (size_t i = 0; i < got.size(); ++i) {
    for (size_t j = i + 1; j < got.size(); ++j) {
      const bool same = IsFeeder(*kMap[i].iid) && IsFeeder(*kMap[j].iid);
      EXPECT_EQ(got[i] == got[j], same) << kMap[i].name << " / " << kMap[j].name;
    }
  }

  // Identity, symmetry and transitivity: from every interface, every other answers with the
  // same pointer, and IUnknown always with the IScanner one.
  for (size_t i = 0; i < got.size(); ++i) {
    // COM compares objects by their IUnknown pointer, so it must be the same one no matter which
    // interface is asked.
    IUnknown* unk = nullptr;
    ASSERT_EQ(got[i]->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    EXPECT_EQ(unk, static_cast<IUnknown*>(scanner)) << kMap[i].name;
    unk->Release();
    for (size_t j = 0; j < got.size(); ++j) {
      void* p = nullptr;
      ASSERT_EQ(got[i]->QueryInterface(*kMap[j].iid, &p), S_OK) << kMap[i].name << " -> " << kMap[j].name;
      EXPECT_EQ(p, got[j]) << kMap[i].name << " -> " << kMap[j].name;
      // Given back at once, so these 23 * 23 queries leave the count as it was.
      static_cast<IUnknown*>(p)->Release();
    }
  }

  // Interfaces outside the map.
  const IID* const kRefused[] = {&IID_IEventCallback, &IID_IDispatch, &IID_IClassFactory, &IID_IGRUAdapter,
                                 &IID_IGlobalInterfaceTable};
  for (const IID* iid : kRefused) {
    void* p = reinterpret_cast<void*>(1);
    // Asked through IADF2 and not through IScanner, so the refusal is seen from another interface
    // of the object too.
    EXPECT_EQ(got[5]->QueryInterface(*iid, &p), E_NOINTERFACE) << platform::GuidToString(*iid);
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(scanner->QueryInterface(IID_IButton, nullptr), E_POINTER);

  // After this loop only the reference from Create is left, which is why the library is still in
  // use and the last Release then returns 0.
  for (IUnknown* p : got) p->Release();
  EXPECT_EQ(canUnload_(), S_FALSE);
  EXPECT_EQ(scanner->Release(), 0u);
  EXPECT_EQ(canUnload_(), S_OK);
}

// The session is opened through IScanner and used through IADF4, so both pointers have to lead to
// the same object state.
TEST_F(ScanifClass, FeederMethodRunsThroughItsInterfacePointer) {
  IScanner* scanner = Create();
  ASSERT_NE(scanner, nullptr);
  // A semaphore folder of this test alone, so that no other run holds the scanner lock.
  const char* base = std::getenv("FENRO_TEST_TMP");
  // The unique folder is made under FENRO_TEST_TMP if that is set and not empty, else under /tmp.
  std::string dir = std::string(base && *base ? base : "/tmp") + "/scanif-com.XXXXXX";
  ::mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0700);
  // mkdtemp replaces the six X characters inside dir itself, so from here on dir is the real name.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  ::setenv("FENRO_GLOBAL_DIR", (dir + "/global").c_str(), 1);
  DWORD session = 0, error = 0;
  WCHAR noDevice[] = {0};
  ASSERT_EQ(scanner->OpenScannerSession(noDevice, 1, &session, &error), S_OK);
  ASSERT_EQ(scanner->LockScanner(session, 1, 5000, &error), S_OK);
  IADF4* adf = nullptr;
  ASSERT_EQ(scanner->QueryInterface(IID_IADF4, reinterpret_cast<void**>(&adf)), S_OK);
  // The device-less session reaches no device: the status inquiry fails, with no error code.
  error = 0x77;
  // The output starts at 0x77, so the zero below shows that the call cleared it even though it
  // failed.
  EXPECT_EQ(adf->GetADFExtendedErrorInfo(session, &error), E_FAIL);
  EXPECT_EQ(error, 0u);
  adf->Release();
  // The session is unlocked and closed while its folder still exists; only then is the folder
  // removed.
  EXPECT_EQ(scanner->UnlockScanner(session, &error), S_OK);
  EXPECT_EQ(scanner->CloseScannerSession(session, &error), S_OK);
  ::unsetenv("FENRO_GLOBAL_DIR");
  // The result is looked at but a failed clean-up does not fail the test.
  if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) {
  }
  scanner->Release();
}

// An outer object that holds the scanner's inner unknown and counts its own references.
class Outer : public IUnknown {
 public:
  // An aggregate has a single identity: IUnknown is answered by the outer object, and all other
  // interfaces are passed to the inner one. It therefore needs inner to be set before any other
  // interface is asked for.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return inner->QueryInterface(riid, ppv);
  }
  ULONG AddRef() override { return ++refs; }
  // Only counts and never deletes, because the test keeps the object on its stack.
  ULONG Release() override { return --refs; }
  // The inner unknown has its own count and is not included in refs; the test releases it itself.
  IUnknown* inner = nullptr;
  // Starts at 1 for the test's own hold, so one interface handed out makes it 2.
  ULONG refs = 1;
};

TEST_F(ScanifClass, Aggregation) {
  Outer outer;
  void* p = reinterpret_cast<void*>(1);
  // With an outer object, creation may ask only for IUnknown, since that is the one pointer the
  // outer can use to control the inner object. Any other interface is refused and nothing stays
  // alive.
  EXPECT_EQ(CoCreateInstance(CLSID_SCANIF, &outer, CLSCTX_INPROC_SERVER, IID_IScanner, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(canUnload_(), S_OK);

  ASSERT_EQ(CoCreateInstance(CLSID_SCANIF, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&outer.inner)),
            S_OK);
  ASSERT_NE(outer.inner, nullptr);
  EXPECT_EQ(canUnload_(), S_FALSE);
  IUnknown* self = nullptr;
  ASSERT_EQ(outer.inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&self)), S_OK);
  EXPECT_EQ(self, outer.inner);  // the inner unknown answers for itself
  // This query added a reference to the inner count, not to the outer one, so it is given back
  // here.
  self->Release();

  IButton* button = nullptr;
  ASSERT_EQ(outer.inner->QueryInterface(IID_IButton, reinterpret_cast<void**>(&button)), S_OK);
  EXPECT_EQ(outer.refs, 2u);  // references on its interfaces go to the outer object
  IUnknown* identity = nullptr;
  // Asked through an interface of the inner object, IUnknown must still lead to the outer one, or
  // the two would look like separate objects.
  ASSERT_EQ(button->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
  identity->Release();
  IADF* adf = nullptr;
  // This query travels from the button to the outer object and from there back to the inner
  // unknown.
  ASSERT_EQ(button->QueryInterface(IID_IADF, reinterpret_cast<void**>(&adf)), S_OK);
  adf->Release();
  button->Release();
  EXPECT_EQ(outer.refs, 1u);
  // The outer count is back at 1 and the inner unknown held the last reference, so the scanner is
  // destroyed here.
  EXPECT_EQ(outer.inner->Release(), 0u);
  EXPECT_EQ(canUnload_(), S_OK);
}

// Three things keep the library loaded: a held class object, a server lock and a living scanner.
// The test drops them one at a time, so that S_FALSE is seen for each by itself.
TEST_F(ScanifClass, ClassObjectAndUnloadAnswer) {
  void* p = reinterpret_cast<void*>(1);
  // An interface identifier is not a class the library knows, so it serves here as an unknown
  // class.
  EXPECT_EQ(getClassObject_(IID_IScanner, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(getClassObject_(CLSID_SCANIF, IID_IClassFactory, nullptr), E_POINTER);

  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_SCANIF, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  IClassFactory* again = nullptr;
  ASSERT_EQ(getClassObject_(CLSID_SCANIF, IID_IClassFactory, reinterpret_cast<void**>(&again)), S_OK);
  EXPECT_EQ(again, factory);  // created once and kept
  again->Release();
  // The still-image driver asks the class object for a model factory; it is not offered.
  const IID IID_IScannerModelFactory = platform::MakeGuid("A147D0E8-0CCA-4CE1-8B88-B991B9A9ED53");
  EXPECT_EQ(factory->QueryInterface(IID_IScannerModelFactory, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(CoGetClassObject(CLSID_SCANIF, CLSCTX_INPROC_SERVER, nullptr, IID_IScannerModelFactory, &p),
            E_NOINTERFACE);

  EXPECT_EQ(canUnload_(), S_FALSE);  // a held class object keeps the library
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  // The last reference the test holds on the class object goes; only the lock count remains.
  factory->Release();
  EXPECT_EQ(canUnload_(), S_FALSE);  // the lock alone
  IScanner* scanner = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_SCANIF, nullptr, CLSCTX_ALL, IID_IScanner, reinterpret_cast<void**>(&scanner)),
            S_OK);
  // The class object is fetched again because the earlier pointer was released, and LockServer can
  // only be reached through one.
  ASSERT_EQ(CoGetClassObject(CLSID_SCANIF, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  // Balances the single LockServer(TRUE) above; lock and unlock need not go through the same
  // pointer.
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  factory->Release();
  EXPECT_EQ(canUnload_(), S_FALSE);  // the object alone
  scanner->Release();
  EXPECT_EQ(canUnload_(), S_OK);
}

TEST_F(ScanifClass, InterfacesReachAnotherApartmentThroughProxies) {
  // An apartment thread creates the object and registers it in the table, as the still-image
  // driver's host thread does; this thread then reaches every interface through proxies.
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD cookie = 0, ownerTid = 0;
  IScanner* direct = nullptr;
  // Captures by reference, so the variables above must live until the thread has been joined.
  std::thread owner([&] {
    // A single-threaded apartment: calls from other apartments are run on this thread, which is
    // why it has to keep pumping messages below.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ownerTid = GetCurrentThreadId();
    IGlobalInterfaceTable* git = nullptr;
    CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_ALL, IID_IGlobalInterfaceTable,
                     reinterpret_cast<void**>(&git));
    CoCreateInstance(CLSID_SCANIF, nullptr, CLSCTX_ALL, IID_IScanner, reinterpret_cast<void**>(&direct));
    // The table hands out a cookie instead of a pointer. Another apartment must exchange it for a
    // pointer of its own and may not use direct.
    git->RegisterInterfaceInGlobal(direct, IID_IScanner, &cookie);
    // Signalled last, after the thread identifier, the object and the cookie are set, so the
    // waiting thread can read all three.
    SetEvent(ready);
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    // Reached once WM_QUIT makes GetMessageA return 0. The entry and the object are given up on
    // the thread that owns them, before it leaves COM.
    git->RevokeInterfaceFromGlobal(cookie);
    direct->Release();
    CoUninitialize();
  });
  WaitForSingleObject(ready, INFINITE);
  ASSERT_NE(cookie, 0u);

  IGlobalInterfaceTable* git = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_ALL, IID_IGlobalInterfaceTable,
                             reinterpret_cast<void**>(&git)),
            S_OK);
  IScanner* proxy = nullptr;
  ASSERT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IScanner, reinterpret_cast<void**>(&proxy)), S_OK);
  // A different address shows that calls really go through a proxy and not straight to the object.
  EXPECT_NE(proxy, direct);
  DWORD session = 0, error = 0;
  // The object's own answers: a missing name, then a session that does not exist.
  EXPECT_EQ(proxy->OpenScannerSession(nullptr, 1, &session, &error), E_POINTER);
  // Each interface of the map needs its own proxy; one without it would fail here although the
  // object itself supports it.
  for (const auto& e : kMap) {
    void* p = nullptr;
    ASSERT_EQ(proxy->QueryInterface(*e.iid, &p), S_OK) << e.name;
    EXPECT_NE(p, nullptr);
    static_cast<IUnknown*>(p)->Release();
  }
  IButton* button = nullptr;
  ASSERT_EQ(proxy->QueryInterface(IID_IButton, reinterpret_cast<void**>(&button)), S_OK);
  WORD count = 0;
  // No session 0 has been opened, so the object refuses. Both its result and its error code 1 must
  // come back across the apartments.
  EXPECT_EQ(button->GetButtonCount(0, &count, &error), E_FAIL);
  EXPECT_EQ(error, 1u);
  button->Release();
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(proxy->QueryInterface(IID_IEventCallback, &p), E_NOINTERFACE);
  // Released while the owner still pumps messages, since the object behind the proxy lives in that
  // apartment.
  proxy->Release();

  // Ends the owner's message loop, which then releases the object. The join has to come before the
  // test returns, as TearDown expects the library to be unloadable.
  PostThreadMessageA(ownerTid, WM_QUIT, 0, 0);
  owner.join();
  CloseHandle(ready);
}

}  // namespace
