// The class library: interface maps, plain and aggregated objects, the factory and the
// module's lock count, the registrar, categories and type-library keys.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/com/tests/com_test_support.h"
#include "platform/com_module.h"

namespace {

// The identifiers differ just in their last group. The alias names no interface type of its own,
// and the refused one has a map entry that says no.
inline constexpr IID IID_ITestA = platform::MakeGuid("11111111-2222-3333-4444-555555555555");
inline constexpr IID IID_ITestB = platform::MakeGuid("11111111-2222-3333-4444-666666666666");
inline constexpr IID IID_ITestAlias = platform::MakeGuid("11111111-2222-3333-4444-777777777777");
inline constexpr IID IID_ITestRefused = platform::MakeGuid("11111111-2222-3333-4444-888888888888");

class ITestA : public IUnknown {
 public:
  virtual int A() = 0;
};
class ITestB : public IUnknown {
 public:
  virtual int B() = 0;
};

// Shared with CTest: the number of objects alive, the result its next FinalConstruct returns, and
// how often FinalRelease ran. SetUp resets the last two; the first must return to zero by itself.
int g_live = 0;
HRESULT g_finalConstruct = S_OK;
int g_finalReleased = 0;

// Has two IUnknown bases at different addresses, so a pointer handed out must belong to the right
// one, and one of them has to stand for the object's identity.
class CTest : public platform::ComObjectRoot, public ITestA, public ITestB {
 public:
  CTest() { ++g_live; }
  ~CTest() { --g_live; }
  HRESULT FinalConstruct() { return g_finalConstruct; }
  void FinalRelease() { ++g_finalReleased; }
  int A() override { return 1; }
  int B() override { return 2; }
  static const platform::ComMapEntry* GetComMap() {
    // The order matters: the first entry also answers IUnknown, here with the ITestA base. The
    // alias entry hands out the ITestB base under a second identifier.
    static const platform::ComMapEntry map[] = {
        FENRO_COM_ENTRY(CTest, ITestA),
        FENRO_COM_ENTRY(CTest, ITestB),
        FENRO_COM_ENTRY_IID(CTest, IID_ITestAlias, ITestB),
        FENRO_COM_ENTRY_NOINTERFACE(IID_ITestRefused),
        FENRO_COM_ENTRY_END,
    };
    return map;
  }
};

// An outer object that aggregates CTest and counts its own references.
class Outer : public IUnknown {
 public:
  // Answers IUnknown itself, which keeps the pair looking like one object, and passes everything
  // else to the inner unknown.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    // Needs inner to be set, so nothing may query the outer object for other interfaces before the
    // creation has succeeded.
    return inner->QueryInterface(riid, ppv);
  }
  // Plain counting without deletion, since the object lives on the test's stack.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  // The inner object's own unknown. This class doesn't release it; the test has to.
  IUnknown* inner = nullptr;
  ULONG refs = 1;
};

class ClassLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    g_finalConstruct = S_OK;
    g_finalReleased = 0;
    // A lock left over from elsewhere would spoil the counts below, so the test doesn't start with
    // one.
    ASSERT_EQ(platform::ThisModule().GetLockCount(), 0);
  }
  void TearDown() override {
    // Checked after every test, so an object that is leaked or destroyed twice fails the test that
    // caused it.
    EXPECT_EQ(g_live, 0);
    EXPECT_EQ(platform::ThisModule().GetLockCount(), 0);
  }
};

TEST_F(ClassLibrary, QueryInterfaceFollowsTheMap) {
  ITestA* a = nullptr;
  ASSERT_EQ(platform::CreateComInstance<CTest>(nullptr, IID_ITestA, reinterpret_cast<void**>(&a)), S_OK);
  ASSERT_NE(a, nullptr);
  // The one live object is enough to keep the module loaded.
  EXPECT_EQ(platform::ThisModule().CanUnloadNow(), S_FALSE);

  struct Case {
    const IID* iid;
    HRESULT hr;
    int method;  // 1: answers as ITestA, 2: as ITestB, 0: no pointer
  };
  const Case kCases[] = {
      {&IID_IUnknown, S_OK, 1},          {&IID_ITestA, S_OK, 1},           {&IID_ITestB, S_OK, 2},
      {&IID_ITestAlias, S_OK, 2},        {&IID_ITestRefused, E_NOINTERFACE, 0},
      {&IID_IDispatch, E_NOINTERFACE, 0}, {&IID_IClassFactory, E_NOINTERFACE, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(platform::GuidToString(*c.iid));
    // Non-null at first, so a refusal must clear it.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(a->QueryInterface(*c.iid, &p), c.hr);
    if (c.method == 0) {
      EXPECT_EQ(p, nullptr);
      // A refused query gave out no reference, so there is nothing to release.
      continue;
    }
    ASSERT_NE(p, nullptr);
    if (c.method == 1) {
      // The cast from void* works only if the map returned exactly this base. Calling the method
      // shows it: a pointer to the other base would reach the wrong function. The IUnknown row
      // works too, because its pointer is the ITestA base.
      EXPECT_EQ(static_cast<ITestA*>(p)->A(), 1);
    } else {
      EXPECT_EQ(static_cast<ITestB*>(p)->B(), 2);
    }
    static_cast<IUnknown*>(p)->Release();
  }
  // Identity: IUnknown is the same from every interface.
  ITestB* b = nullptr;
  ASSERT_EQ(a->QueryInterface(IID_ITestB, reinterpret_cast<void**>(&b)), S_OK);
  IUnknown* u1 = nullptr;
  IUnknown* u2 = nullptr;
  a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u1));
  b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u2));
  // a and b point to different bases, yet both queries go through the same first map entry and
  // give one address.
  EXPECT_EQ(u1, u2);
  EXPECT_EQ(a->QueryInterface(IID_ITestA, nullptr), E_POINTER);
  u1->Release();
  u2->Release();
  b->Release();
  // Zero shows that the queries above took one reference each and that all of them were returned.
  EXPECT_EQ(a->Release(), 0u);
  EXPECT_EQ(g_finalReleased, 1);
}

TEST_F(ClassLibrary, CreationFailuresDestroyTheObject) {
  void* p = reinterpret_cast<void*>(1);
  // The object is built before its interface is asked for, so the refusal has to destroy it again.
  EXPECT_EQ(platform::CreateComInstance<CTest>(nullptr, IID_IDispatch, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(g_live, 0);

  // Set to fail for the rest of this test; SetUp restores it for the next one.
  g_finalConstruct = E_FAIL;
  EXPECT_EQ(platform::CreateComInstance<CTest>(nullptr, IID_ITestA, &p), E_FAIL);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(g_live, 0);
  // FinalConstruct would still fail here, so E_POINTER shows that the null pointer is noticed
  // first.
  EXPECT_EQ(platform::CreateComInstance<CTest>(nullptr, IID_ITestA, nullptr), E_POINTER);
}

TEST_F(ClassLibrary, AggregationRules) {
  Outer outer;
  void* p = reinterpret_cast<void*>(1);
  // Only IUnknown may be asked for by an outer object.
  EXPECT_EQ(platform::CreateComInstance<CTest>(&outer, IID_ITestA, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  // Besides the error, no half-made inner object may stay behind.
  EXPECT_EQ(g_live, 0);

  // The result goes straight into outer.inner, which completes the pair: from here on the outer
  // object can forward queries.
  ASSERT_EQ(platform::CreateComInstance<CTest>(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
  ASSERT_NE(outer.inner, nullptr);
  EXPECT_EQ(outer.refs, 1u);  // creating the inner object takes no outer reference

  // The inner unknown answers IUnknown with itself.
  IUnknown* self = nullptr;
  ASSERT_EQ(outer.inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&self)), S_OK);
  // The inner unknown must not answer with the outer object; otherwise the outer could not control
  // the inner's lifetime.
  EXPECT_EQ(self, outer.inner);
  self->Release();

  // Its interfaces count on the outer object and answer QueryInterface through it.
  ITestA* a = nullptr;
  ASSERT_EQ(outer.inner->QueryInterface(IID_ITestA, reinterpret_cast<void**>(&a)), S_OK);
  // The reference went to the outer object, from 1 to 2, though the inner unknown was asked.
  EXPECT_EQ(outer.refs, 2u);
  EXPECT_EQ(a->A(), 1);
  IUnknown* viaA = nullptr;
  ASSERT_EQ(a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaA)), S_OK);
  EXPECT_EQ(viaA, static_cast<IUnknown*>(&outer));
  EXPECT_EQ(outer.refs, 3u);
  viaA->Release();
  ITestB* b = nullptr;
  // The query travels from a to the outer object, on to the inner unknown and into the map.
  ASSERT_EQ(a->QueryInterface(IID_ITestB, reinterpret_cast<void**>(&b)), S_OK);
  EXPECT_EQ(b->B(), 2);
  b->Release();
  a->Release();
  EXPECT_EQ(outer.refs, 1u);
  // The aggregated object holds one module lock, however many references its interfaces had.
  EXPECT_EQ(platform::ThisModule().GetLockCount(), 1);

  // The inner unknown has a count of its own, so this destroys the object while the outer still
  // has its one reference.
  EXPECT_EQ(outer.inner->Release(), 0u);
  EXPECT_EQ(g_finalReleased, 1);
}

TEST_F(ClassLibrary, FactoryReferencesAndServerLocksHoldTheModule) {
  // A reference, not a counted pointer: the instance exists whether or not anyone holds it, and
  // only AddRef or a server lock keeps the module.
  auto& factory = platform::ComClassFactory<CTest>::Instance();
  EXPECT_EQ(&factory, &platform::ComClassFactory<CTest>::Instance());  // one, cached
  IClassFactory* cf = nullptr;
  ASSERT_EQ(factory.QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&cf)), S_OK);
  EXPECT_EQ(platform::ThisModule().CanUnloadNow(), S_FALSE);
  void* p = reinterpret_cast<void*>(1);
  // The factory answers for itself and does not pass on interfaces of the objects it makes.
  EXPECT_EQ(cf->QueryInterface(IID_ITestA, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);

  ITestA* a = nullptr;
  ASSERT_EQ(cf->CreateInstance(nullptr, IID_ITestA, reinterpret_cast<void**>(&a)), S_OK);
  // With the factory's reference gone, the object is the sole reason the module stays.
  cf->Release();
  EXPECT_EQ(platform::ThisModule().CanUnloadNow(), S_FALSE);  // the object
  a->Release();
  EXPECT_EQ(platform::ThisModule().CanUnloadNow(), S_OK);

  // A server lock holds the module without any reference to the factory or to an object, and needs
  // one matching unlock.
  EXPECT_EQ(factory.LockServer(TRUE), S_OK);
  EXPECT_EQ(platform::ThisModule().CanUnloadNow(), S_FALSE);
  EXPECT_EQ(factory.LockServer(FALSE), S_OK);
  EXPECT_EQ(platform::ThisModule().CanUnloadNow(), S_OK);
}

// ---- Registry work ------------------------------------------------------------------------

class Registration : public ::testing::Test {
 protected:
  com_test::TempRegistry registry_{"com-module"};
};

// A null name means the key's default value. The marker is replaced while registering; the last
// row holds it twice, to check that the replacement doesn't stop after the first.
const platform::RegistrarValue kValues[] = {
    {"test.thing.1", nullptr, "Thing"},
    {"CLSID\\{11111111-2222-3333-4444-555555555555}", nullptr, "Thing"},
    {"CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32", nullptr, "%MODULE%"},
    {"CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32", "ThreadingModel", "Both"},
    {"CLSID\\{11111111-2222-3333-4444-555555555555}\\Twice", nullptr, "%MODULE%|%MODULE%"},
};
// Deleted before the values are written and again when unregistering.
const char* const kForce[] = {"CLSID\\{11111111-2222-3333-4444-555555555555}"};
// Deleted when unregistering only, so values written there by others survive a registration.
const char* const kRemove[] = {"test.thing.1"};
// Values first, then the force-removed keys, then the removed ones. Both key lists are arrays of
// the same type, so their order needs care.
const platform::RegistrarScript kScript{kValues, kForce, kRemove};

TEST_F(Registration, RegistrarWritesTheTableAndForceRemovesTheClassKey) {
  const std::string cls = "CLSID\\{11111111-2222-3333-4444-555555555555}";
  // Lies under the force-removed key and must be gone after registering, while the sibling key
  // written next must stay.
  ASSERT_TRUE(com_test::WriteString(HKEY_CLASSES_ROOT, cls + "\\Stale", nullptr, "old"));
  ASSERT_TRUE(com_test::WriteString(HKEY_CLASSES_ROOT, "CLSID\\{OTHER}", nullptr, "kept"));
  ASSERT_EQ(platform::RegistrarRegister(kScript, "/opt/lib/libthing.so"), S_OK);
  // The second run starts from a filled class key and must end with the same tree.
  ASSERT_EQ(platform::RegistrarRegister(kScript, "/opt/lib/libthing.so"), S_OK);

  std::vector<std::string> tree;
  com_test::DumpTree(HKEY_CLASSES_ROOT, cls, "", &tree);
  // Both lists are sorted, so the test doesn't depend on the order in which keys are enumerated.
  std::sort(tree.begin(), tree.end());
  // A key appears as its path with a trailing backslash, a value as path|name|data. An empty path
  // is the class key, and an empty name its default value.
  std::vector<std::string> expected = {
      "||Thing",
      "InprocServer32\\",
      "InprocServer32||/opt/lib/libthing.so",
      "InprocServer32|ThreadingModel|Both",
      "Twice\\",
      "Twice||/opt/lib/libthing.so|/opt/lib/libthing.so",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree, expected);
  std::string text;
  EXPECT_TRUE(com_test::ReadString(HKEY_CLASSES_ROOT, "test.thing.1", "", &text));
  EXPECT_EQ(text, "Thing");

  ASSERT_EQ(platform::RegistrarUnregister(kScript), S_OK);
  EXPECT_FALSE(com_test::KeyExists(HKEY_CLASSES_ROOT, cls));
  EXPECT_FALSE(com_test::KeyExists(HKEY_CLASSES_ROOT, "test.thing.1"));
  EXPECT_TRUE(com_test::KeyExists(HKEY_CLASSES_ROOT, "CLSID\\{OTHER}"));
  EXPECT_EQ(platform::RegistrarUnregister(kScript), S_OK);  // nothing left is no failure
}

TEST_F(Registration, CategoriesAreKeysUnderTheClass) {
  // Interface identifiers serve as class and category identifiers here; to these functions they
  // are plain keys.
  const CLSID clsid = IID_ITestA;
  const CATID cats[] = {IID_ITestB, IID_ITestAlias};
  // This test has not entered an apartment yet, so registering must work without one.
  ASSERT_EQ(platform::RegisterClassCategories(clsid, cats), S_OK);
  const std::string base = "CLSID\\{11111111-2222-3333-4444-555555555555}\\Implemented Categories";
  EXPECT_TRUE(com_test::KeyExists(HKEY_CLASSES_ROOT, base + "\\{11111111-2222-3333-4444-666666666666}"));
  EXPECT_TRUE(com_test::KeyExists(HKEY_CLASSES_ROOT, base + "\\{11111111-2222-3333-4444-777777777777}"));

  // One category removed leaves the other; both removed leave no empty parent.
  ASSERT_EQ(platform::UnregisterClassCategories(clsid, std::span<const CATID>(cats, 1)), S_OK);
  EXPECT_FALSE(com_test::KeyExists(HKEY_CLASSES_ROOT, base + "\\{11111111-2222-3333-4444-666666666666}"));
  EXPECT_TRUE(com_test::KeyExists(HKEY_CLASSES_ROOT, base + "\\{11111111-2222-3333-4444-777777777777}"));
  // The first category is already gone; removing it again counts as success.
  ASSERT_EQ(platform::UnregisterClassCategories(clsid, cats), S_OK);
  EXPECT_FALSE(com_test::KeyExists(HKEY_CLASSES_ROOT, base));
  // Only the categories key is tidied away. The class key stays, even though it is empty by now.
  EXPECT_TRUE(com_test::KeyExists(HKEY_CLASSES_ROOT, "CLSID\\{11111111-2222-3333-4444-555555555555}"));

  // The manager is reachable as a class too.
  com_test::Apartment apt(COINIT_MULTITHREADED);
  ICatRegister* manager = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_ALL, IID_ICatRegister,
                             reinterpret_cast<void**>(&manager)),
            S_OK);
  // One category is announced but no array is given, which must fail before anything is read.
  EXPECT_EQ(manager->RegisterClassImplCategories(clsid, 1, nullptr), E_POINTER);
  manager->Release();
}

TEST_F(Registration, TypeLibraryKeys) {
  const platform::TypeLibInfo info{IID_ITestA, 1, 0, 0, "Thing 1.0 Type Library"};
  ASSERT_EQ(platform::RegisterTypeLibKeys(info, "/opt/lib/libthing.so"), S_OK);
  std::vector<std::string> tree;
  com_test::DumpTree(HKEY_CLASSES_ROOT, "TypeLib\\{11111111-2222-3333-4444-555555555555}", "", &tree);
  std::sort(tree.begin(), tree.end());
  // The locale 0 becomes the key "0", which exists just as the parent of win32. HELPDIR holds the
  // library's folder, without the file name.
  std::vector<std::string> expected = {
      "1.0\\",          "1.0\\0\\",       "1.0\\0\\win32\\",         "1.0\\0\\win32||/opt/lib/libthing.so",
      "1.0\\FLAGS\\",   "1.0\\FLAGS||0",  "1.0\\HELPDIR\\",          "1.0\\HELPDIR||/opt/lib",
      "1.0||Thing 1.0 Type Library",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree, expected);
  // The locale and system arguments don't narrow the removal: the whole key of version 1.0 goes.
  EXPECT_EQ(UnRegisterTypeLib(IID_ITestA, 1, 0, 0, SYS_WIN64), S_OK);
  // 1.0 was the only version, so the library's own key is removed along with it.
  EXPECT_FALSE(com_test::KeyExists(HKEY_CLASSES_ROOT, "TypeLib\\{11111111-2222-3333-4444-555555555555}"));
  // A second removal is an error here, unlike with the registrar and the categories.
  EXPECT_EQ(UnRegisterTypeLib(IID_ITestA, 1, 0, 0, SYS_WIN64), TYPE_E_LIBNOTREGISTERED);
}

}  // namespace
