// Apartments per thread and activation of classes.
#include <gtest/gtest.h>

#include <thread>

#include "platform/com/tests/com_test_support.h"
#include "platform/thread.h"

namespace {

// Runs fn on a new thread, which starts outside any apartment.
template <class Fn>
void OnFreshThread(Fn fn) {
  // The join lets callers capture locals by reference: fn has finished before they go out of
  // scope.
  std::thread t(fn);
  t.join();
}

// Each case is a script of calls for one thread. After every step the apartment type is queried,
// so a wrong count shows at the step that caused it.
TEST(Apartments, EntryResultsAndCounting) {
  struct Step {
    enum { kInitSta, kInitMta, kUninit } op;
    // Not checked for kUninit, since CoUninitialize returns nothing; those rows just hold S_OK.
    HRESULT hr;  // for the init steps
    APTTYPE after;
    HRESULT typeHr;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Both S_OK and S_FALSE take a count that needs its own uninitialize, while RPC_E_CHANGED_MODE
  // takes none. In the third case one uninitialize after the refused call is therefore enough to
  // leave the apartment.
  const Case kCases[] = {
      {"single-threaded, repeated",
       {{Step::kInitSta, S_OK, APTTYPE_STA, S_OK},
        {Step::kInitSta, S_FALSE, APTTYPE_STA, S_OK},
        {Step::kUninit, S_OK, APTTYPE_STA, S_OK},
        {Step::kUninit, S_OK, APTTYPE_CURRENT, CO_E_NOTINITIALIZED}}},
      {"multi-threaded, repeated",
       {{Step::kInitMta, S_OK, APTTYPE_MTA, S_OK},
        {Step::kInitMta, S_FALSE, APTTYPE_MTA, S_OK},
        {Step::kUninit, S_OK, APTTYPE_MTA, S_OK},
        {Step::kUninit, S_OK, APTTYPE_CURRENT, CO_E_NOTINITIALIZED}}},
      {"changed mode takes no count",
       {{Step::kInitSta, S_OK, APTTYPE_STA, S_OK},
        {Step::kInitMta, RPC_E_CHANGED_MODE, APTTYPE_STA, S_OK},
        {Step::kUninit, S_OK, APTTYPE_CURRENT, CO_E_NOTINITIALIZED},
        {Step::kInitMta, S_OK, APTTYPE_MTA, S_OK},
        {Step::kInitSta, RPC_E_CHANGED_MODE, APTTYPE_MTA, S_OK},
        {Step::kUninit, S_OK, APTTYPE_CURRENT, CO_E_NOTINITIALIZED}}},
      {"a surplus uninitialize is harmless",
       {{Step::kUninit, S_OK, APTTYPE_CURRENT, CO_E_NOTINITIALIZED},
        {Step::kInitSta, S_OK, APTTYPE_STA, S_OK},
        {Step::kUninit, S_OK, APTTYPE_CURRENT, CO_E_NOTINITIALIZED}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new thread per case, so counts left by one can't affect the next.
    OnFreshThread([&] {
      for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& s = c.steps[i];
        if (s.op == Step::kUninit) {
          CoUninitialize();
        } else {
          EXPECT_EQ(CoInitializeEx(nullptr, s.op == Step::kInitSta ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED),
                    s.hr);
        }
        // Starts with a value that no row expects, so the call must write the type even when it
        // fails.
        APTTYPE type = APTTYPE_NA;
        DWORD qualifier = 99;
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), s.typeHr);
        EXPECT_EQ(type, s.after);
      }
    });
  }
  OnFreshThread([] {
    int reserved = 0;
    EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
    // S_OK here also shows that the refused call above did not enter the multi-threaded apartment;
    // otherwise this would be RPC_E_CHANGED_MODE.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);  // CoInitialize is the single-threaded kind
    APTTYPE type;
    DWORD q;
    EXPECT_EQ(CoGetApartmentType(&type, &q), S_OK);
    EXPECT_EQ(type, APTTYPE_STA);
    CoUninitialize();
  });
}

TEST(Apartments, ThreadOutsideAnyApartmentJoinsAnExistingMultithreadedOne) {
  com_test::Watchdog watchdog;
  // A non-null start value, so the null check below proves that the failing call cleared the
  // pointer.
  void* p = reinterpret_cast<void*>(1);
  OnFreshThread([&] {
    EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_ALL, IID_IGlobalInterfaceTable, &p),
              CO_E_NOTINITIALIZED);
  });
  EXPECT_EQ(p, nullptr);

  // Both events are manual-reset and start unset: once set, they stay set for a wait that begins
  // later.
  HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE leave = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread mta([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    SetEvent(entered);
    // Keeps this thread, and with it the multi-threaded apartment, in place while the second
    // thread is tested.
    WaitForSingleObject(leave, INFINITE);
    CoUninitialize();
  });
  // Without this wait the next thread could ask for its apartment before there is one to join.
  WaitForSingleObject(entered, INFINITE);
  OnFreshThread([] {
    APTTYPE type;
    DWORD qualifier = 0;
    EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
    EXPECT_EQ(type, APTTYPE_MTA);
    // Qualifier 1 marks implicit membership: this thread never called CoInitializeEx itself.
    EXPECT_EQ(qualifier, 1u);
    IGlobalInterfaceTable* git = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_ALL, IID_IGlobalInterfaceTable,
                               reinterpret_cast<void**>(&git)),
              S_OK);
    // A failed ASSERT leaves just this lambda, so the event is still set and the other thread
    // still joined.
    ASSERT_NE(git, nullptr);
    git->Release();
  });
  SetEvent(leave);
  mta.join();
  CloseHandle(entered);
  CloseHandle(leave);
}

// ---- Activation ---------------------------------------------------------------------------

inline constexpr CLSID CLSID_Fake = platform::MakeGuid("AAAAAAAA-0000-0000-0000-000000000001");
// No test registers a class object for this identifier, so activation depends on the registry
// entries alone.
inline constexpr CLSID CLSID_Missing = platform::MakeGuid("AAAAAAAA-0000-0000-0000-000000000002");
inline constexpr IID IID_IFake = platform::MakeGuid("AAAAAAAA-0000-0000-0000-0000000000FF");

class IFake : public IUnknown {
 public:
  virtual int Value() = 0;
};

// Begins with no references and deletes itself when the count returns to zero, so it must live on
// the heap and be given a reference before use.
class FakeObject final : public IFake {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IFake) {
      *ppv = static_cast<IFake*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    ULONG n = --refs;
    if (n == 0) delete this;
    return n;
  }
  int Value() override { return 42; }
  ULONG refs = 0;
};

// Lives on the test's stack, so Release counts but doesn't delete. The public count lets the test
// see whether every reference came back.
class FakeFactory : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* o = new FakeObject;
    // A reference of our own during the query: on success the count goes 1, 2, 1 and the caller
    // keeps the last. On refusal it goes 1, 0 and the object is deleted.
    o->AddRef();
    HRESULT hr = o->QueryInterface(riid, ppv);
    o->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
  ULONG refs = 0;
};

// Members are destroyed in reverse order, so the apartment is left before the registry object goes
// away.
class Activation : public ::testing::Test {
 protected:
  com_test::TempRegistry registry_{"com-activation"};
  com_test::Apartment apartment_{COINIT_MULTITHREADED};
};

TEST_F(Activation, ClassesRegisteredInTheProcessComeFirst) {
  FakeFactory factory;
  DWORD cookie = 0;
  // Registered for in-process use only, which is why the request for a local server further down
  // finds no class.
  ASSERT_EQ(CoRegisterClassObject(CLSID_Fake, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  IFake* fake = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_Fake, nullptr, CLSCTX_ALL, IID_IFake, reinterpret_cast<void**>(&fake)), S_OK);
  EXPECT_EQ(fake->Value(), 42);
  fake->Release();

  void* p = reinterpret_cast<void*>(1);
  // The class is found, but FakeObject refuses the interface. The error must reach the caller,
  // with the pointer cleared.
  EXPECT_EQ(CoCreateInstance(CLSID_Fake, nullptr, CLSCTX_ALL, IID_IDispatch, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(CoGetClassObject(CLSID_Fake, CLSCTX_INPROC_SERVER, nullptr, IID_IFake, &p), E_NOINTERFACE);
  // Serves merely as a non-null outer object; FakeFactory refuses aggregation before touching it.
  FakeFactory outerProbe;
  EXPECT_EQ(CoCreateInstance(CLSID_Fake, &outerProbe, CLSCTX_ALL, IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(CoGetClassObject(CLSID_Fake, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &p), REGDB_E_CLASSNOTREG);

  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  // Zero shows that both the registration and the activations above gave back their references to
  // the factory.
  EXPECT_EQ(factory.refs, 0u);
  // A cookie is good for one revoke.
  EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
  EXPECT_EQ(CoCreateInstance(CLSID_Fake, nullptr, CLSCTX_ALL, IID_IFake, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoCreateInstance(CLSID_Fake, nullptr, CLSCTX_ALL, IID_IFake, nullptr), E_POINTER);
}

// The error tells how far activation got: no usable path means not registered, a path that can't
// be loaded means not found, and a loaded library without the entry point is an error in the
// library.
TEST_F(Activation, RegistryEntriesThatDoNotLeadToAClass) {
  const std::string key = "CLSID\\" + platform::GuidToString(CLSID_Missing);
  struct Case {
    const char* name;
    bool makeServerKey;
    const char* path;  // null: no default value
    HRESULT hr;
  };
  const Case kCases[] = {
      {"no class key", false, nullptr, REGDB_E_CLASSNOTREG},
      {"no default value", true, nullptr, REGDB_E_CLASSNOTREG},
      {"empty path", true, "", REGDB_E_CLASSNOTREG},
      {"relative path", true, "libscanif.so", CO_E_DLLNOTFOUND},
      {"no such file", true, "/nonexistent/libnothing.so", CO_E_DLLNOTFOUND},
      {"not a library", true, "/etc/hostname", CO_E_DLLNOTFOUND},
#ifdef FENRO_TEST_MODULE
      {"library without the export", true, FENRO_TEST_MODULE, CO_E_ERRORINDLL},
#endif
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The result is ignored because there may be no key yet. Each case must start without the
    // entries of the one before.
    RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str());
    if (c.makeServerKey) {
      HKEY h = nullptr;
      ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, (key + "\\InprocServer32").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &h, nullptr),
                ERROR_SUCCESS);
      RegCloseKey(h);
      // A null path leaves the default value absent, which is a different case from an empty one.
      if (c.path != nullptr) {
        ASSERT_TRUE(com_test::WriteString(HKEY_CLASSES_ROOT, key + "\\InprocServer32", "", c.path));
      }
    }
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_Missing, nullptr, CLSCTX_ALL, IID_IUnknown, &p), c.hr);
    EXPECT_EQ(p, nullptr);
  }
}

}  // namespace
