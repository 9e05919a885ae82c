// The Global Interface Table: proxies that run each call on the owning apartment's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/com/tests/com_test_support.h"
#include "platform/com_proxy.h"
#include "platform/thread.h"

namespace {

// Checks that an object registered in the table by one thread can be fetched by cookie on another
// and that calls through the resulting proxy run on the registering thread. An Owner thread
// creates and registers a Counter, signals readiness and then pumps messages while the test thread
// fetches a proxy and calls it. Add reports the id of the thread it ran on, which the tests
// compare with the owner's. The tests then end the registration by revoking it or by stopping the
// owner. A shared count of live Counters must be back at zero after each test, so a lost reference
// shows up as a failure.
inline constexpr IID IID_ICounter = platform::MakeGuid("BBBBBBBB-0000-0000-0000-000000000001");
inline constexpr IID IID_INoProxy = platform::MakeGuid("BBBBBBBB-0000-0000-0000-000000000002");

class ICounter : public IUnknown {
 public:
  // Adds n and reports the total and the thread the call ran on; E_INVALIDARG over 100.
  virtual HRESULT Add(DWORD n, DWORD* pTotal, DWORD* pThread) = 0;
  // Fetches the counter registered under cookie and calls its Add(1) from here.
  virtual HRESULT CallOther(DWORD cookie, DWORD* pThread) = 0;
};

// No proxy is registered for this interface, while Counter does implement it. A fetch inside the
// owner's apartment therefore succeeds, and the same fetch from another apartment gives
// E_NOINTERFACE.
class INoProxy : public IUnknown {
 public:
  virtual HRESULT Ping() = 0;
};

class CounterProxy final : public platform::InterfaceProxy<ICounter> {
 public:
  using InterfaceProxy::InterfaceProxy;
  // The parameters are given twice, once with their types and once as bare names; both lists must
  // keep the same order as the method in ICounter.
  FENRO_PROXY_METHOD(Add, (DWORD n, DWORD* pTotal, DWORD* pThread), (n, pTotal, pThread))
  FENRO_PROXY_METHOD(CallOther, (DWORD cookie, DWORD* pThread), (cookie, pThread))
};

// Atomic because Counters are created and destroyed on owner threads while the test thread reads
// the count.
std::atomic<int> g_liveCounters{0};

IGlobalInterfaceTable* Git() {
  IGlobalInterfaceTable* git = nullptr;
  CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_ALL, IID_IGlobalInterfaceTable,
                   reinterpret_cast<void**>(&git));
  return git;
}

// Both bases derive from IUnknown, so a plain conversion from Counter to IUnknown is ambiguous.
// That is why the registrations below cast to ICounter first.
class Counter : public ICounter, public INoProxy {
 public:
  Counter() { ++g_liveCounters; }
  virtual ~Counter() { --g_liveCounters; }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    // IUnknown is answered through the ICounter base each time, as COM identity requires the same
    // IUnknown pointer from every query on one object.
    if (riid == IID_IUnknown || riid == IID_ICounter) {
      *ppv = static_cast<ICounter*>(this);
    } else if (riid == IID_INoProxy) {
      *ppv = static_cast<INoProxy*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    // The decremented value is kept in a local because refs must not be read again: another thread
    // may have deleted the object by then, and just one caller can see zero.
    ULONG n = --refs;
    if (n == 0) delete this;
    return n;
  }
  // The thread id is written before the range check, so a refused call still shows where it ran.
  // With n over 100 neither the sum nor *pTotal changes, and n of 0 succeeds with S_FALSE, which
  // lets the tests see that a success code other than S_OK survives the proxy.
  HRESULT Add(DWORD n, DWORD* pTotal, DWORD* pThread) override {
    *pThread = GetCurrentThreadId();
    if (n > 100) return E_INVALIDARG;
    total += n;
    *pTotal = total;
    return n == 0 ? S_FALSE : S_OK;
  }
  // Runs on this object's own thread, so the fetch yields a proxy when the other counter belongs
  // to another single-threaded apartment. pThread is passed on and so receives the thread that ran
  // the other Add, not this one.
  HRESULT CallOther(DWORD cookie, DWORD* pThread) override {
    ICounter* other = nullptr;
    HRESULT hr = Git()->GetInterfaceFromGlobal(cookie, IID_ICounter, reinterpret_cast<void**>(&other));
    if (FAILED(hr)) return hr;
    DWORD total = 0;
    hr = other->Add(1, &total, pThread);
    other->Release();
    return hr;
  }
  HRESULT Ping() override { return S_OK; }
  // Starts at zero, so whoever creates a Counter must call AddRef before passing it on; otherwise
  // the first matching Release would delete it.
  std::atomic<ULONG> refs{0};
  // Not atomic: in the threaded tests it relies on the table running the calls one after another
  // on the owner's thread.
  DWORD total = 0;
};

// A thread in its own single-threaded apartment that owns a Counter registered in the table
// and pumps its queue. Commands run on it through thread messages the loop itself reads.
class Owner {
 public:
  static constexpr UINT kRevoke = WM_APP + 1;

  // How the owner serves its queue: GetMessage, or a wait on its own stop event that also
  // wakes for queued messages (the still-image driver's host thread pumps that way).
  enum class Pump { kGetMessage, kMsgWait };

  explicit Owner(Pump pump = Pump::kGetMessage, bool uninitialize = true) : pump_(pump), uninitialize_(uninitialize) {
    ready_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    stop_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // Started last, since Run uses both events. The wait that follows holds the constructor until
    // the Counter is registered and the result fields are filled in.
    thread_ = std::thread([this] { Run(); });
    WaitForSingleObject(ready_, INFINITE);
  }
  ~Owner() { Stop(); }

  // The revoke is posted so that it runs on the owner's own thread. Call this before Stop, which
  // ends the pump and closes the event waited on here.
  void Revoke() {
    PostThreadMessageA(tid_, kRevoke, 0, 0);
    WaitForSingleObject(revoked_, INFINITE);
  }
  // Ends the thread; it leaves its apartment without revoking anything.
  void Stop() {
    // Makes a second call harmless: tests may stop the owner early, and the destructor calls Stop
    // again.
    if (!thread_.joinable()) return;
    // Each pump has its own way out. GetMessage returns 0 on WM_QUIT, while the other loop ends
    // when the wait reports stop_ and would merely dispatch a WM_QUIT.
    if (pump_ == Pump::kMsgWait)
      SetEvent(stop_);
    else
      PostThreadMessageA(tid_, WM_QUIT, 0, 0);
    thread_.join();
    CloseHandle(ready_);
    CloseHandle(stop_);
    CloseHandle(revoked_);
  }

  // The fields from here to noProxyHereHr_ are written on the owner's thread before ready_ is set
  // and not changed afterwards, so tests read them without a lock.
  DWORD tid_ = 0;
  DWORD cookie_ = 0;
  // Holds no reference of its own once Run has released it; use it only while the table or a proxy
  // keeps the Counter alive.
  Counter* object_ = nullptr;
  HRESULT sameApartmentHr_ = E_FAIL;
  bool sameApartmentIsObject_ = false;
  HRESULT noProxyHereHr_ = E_FAIL;

 private:
  void Run() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    tid_ = GetCurrentThreadId();
    object_ = new Counter;
    // The count goes from 0 to 1 here, to 2 with the table's reference, and back to 1 at the
    // Release below.
    object_->AddRef();
    Git()->RegisterInterfaceInGlobal(static_cast<ICounter*>(object_), IID_ICounter, &cookie_);
    object_->Release();  // the table holds it now

    // In its own apartment the table hands out the object itself, proxy or not.
    ICounter* same = nullptr;
    sameApartmentHr_ = Git()->GetInterfaceFromGlobal(cookie_, IID_ICounter, reinterpret_cast<void**>(&same));
    sameApartmentIsObject_ = same == static_cast<ICounter*>(object_);
    if (same) same->Release();
    INoProxy* np = nullptr;
    noProxyHereHr_ = Git()->GetInterfaceFromGlobal(cookie_, IID_INoProxy, reinterpret_cast<void**>(&np));
    if (np) np->Release();

    // Must exist before ready_ is set, because a test may call Revoke as soon as the constructor
    // returns.
    revoked_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetEvent(ready_);
    if (pump_ == Pump::kGetMessage) {
      MSG msg;
      while (GetMessageA(&msg, nullptr, 0, 0) > 0) Handle(msg);
    } else {
      // With one handle, WAIT_OBJECT_0 means stop_ was set and WAIT_OBJECT_0 + 1 means messages
      // are queued. The inner loop empties the queue, since the wait does not wake again for
      // messages it has already reported.
      while (MsgWaitForMultipleObjects(1, &stop_, FALSE, INFINITE, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) Handle(msg);
      }
    }
    if (uninitialize_) CoUninitialize();  // else the thread's end leaves the apartment
  }

  void Handle(const MSG& msg) {
    // Caught before dispatching, because a thread message has no window and DispatchMessage would
    // deliver it nowhere.
    if (msg.message == kRevoke) {
      Git()->RevokeInterfaceFromGlobal(cookie_);
      SetEvent(revoked_);
      return;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }

  Pump pump_;
  bool uninitialize_;
  HANDLE stop_ = nullptr;

  HANDLE ready_ = nullptr;
  HANDLE revoked_ = nullptr;
  std::thread thread_;
};

class GlobalTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform::RegisterInterfaceProxy<ICounter, CounterProxy>(IID_ICounter); }
  // Runs after the test body's locals are gone, so any Owner thread has been joined and the count
  // is final.
  void TearDown() override { EXPECT_EQ(g_liveCounters.load(), 0); }
  com_test::Watchdog watchdog_;
};

TEST_F(GlobalTable, CallsFromAnotherApartmentRunOnTheOwningThread) {
  for (Owner::Pump pump : {Owner::Pump::kGetMessage, Owner::Pump::kMsgWait}) {
    SCOPED_TRACE(pump == Owner::Pump::kGetMessage ? "GetMessage" : "MsgWaitForMultipleObjects");
    Owner owner(pump);
    EXPECT_EQ(owner.sameApartmentHr_, S_OK);
    EXPECT_TRUE(owner.sameApartmentIsObject_);
    EXPECT_EQ(owner.noProxyHereHr_, S_OK);

    com_test::Apartment mta(COINIT_MULTITHREADED);
    ICounter* proxy = nullptr;
    ASSERT_EQ(Git()->GetInterfaceFromGlobal(owner.cookie_, IID_ICounter, reinterpret_cast<void**>(&proxy)), S_OK);
    ASSERT_NE(proxy, nullptr);
    EXPECT_NE(proxy, static_cast<ICounter*>(owner.object_));

    struct Case {
      DWORD n;
      HRESULT hr;
      DWORD total;
    };
    // The total carries over between rows: 5, then 5 + 0 = 5, then 101 is refused and the caller's
    // total stays at its initial 0, then 5 + 7 = 12. The Add(1) further down brings it to 13.
    const Case kCases[] = {{5, S_OK, 5}, {0, S_FALSE, 5}, {101, E_INVALIDARG, 0}, {7, S_OK, 12}};
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.n);
      DWORD total = 0, tid = 0;
      EXPECT_EQ(proxy->Add(c.n, &total, &tid), c.hr);
      EXPECT_EQ(tid, owner.tid_);
      EXPECT_NE(tid, GetCurrentThreadId());
      EXPECT_EQ(total, c.total);
    }

    // Interfaces reached from the proxy are proxies too.
    IUnknown* unk = nullptr;
    ASSERT_EQ(proxy->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    ICounter* again = nullptr;
    ASSERT_EQ(unk->QueryInterface(IID_ICounter, reinterpret_cast<void**>(&again)), S_OK);
    DWORD total = 0, tid = 0;
    EXPECT_EQ(again->Add(1, &total, &tid), S_OK);
    EXPECT_EQ(total, 13u);
    EXPECT_EQ(tid, owner.tid_);
    again->Release();
    unk->Release();

    // Without a proxy for the interface, another apartment gets nothing.
    void* p = reinterpret_cast<void*>(1);
    // p starts out non-null, so the null check that follows proves the failed fetch cleared it.
    EXPECT_EQ(Git()->GetInterfaceFromGlobal(owner.cookie_, IID_INoProxy, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(proxy->QueryInterface(IID_INoProxy, &p), E_NOINTERFACE);
    EXPECT_EQ(Git()->GetInterfaceFromGlobal(owner.cookie_ + 1000, IID_ICounter, &p), E_INVALIDARG);
    EXPECT_EQ(Git()->GetInterfaceFromGlobal(owner.cookie_, IID_ICounter, nullptr), E_POINTER);

    // Has to come before the revoke: a proxy still held would keep the Counter alive and the count
    // below would be 1.
    proxy->Release();
    owner.Revoke();
    EXPECT_EQ(g_liveCounters.load(), 0);  // the table's reference went on the owner's thread
  }
}

TEST_F(GlobalTable, CallsFailCleanlyAfterRevokeAndAfterTheOwnerLeft) {
  Owner owner;
  com_test::Apartment mta(COINIT_MULTITHREADED);
  ICounter* proxy = nullptr;
  ASSERT_EQ(Git()->GetInterfaceFromGlobal(owner.cookie_, IID_ICounter, reinterpret_cast<void**>(&proxy)), S_OK);
  owner.Revoke();
  // 99 is a marker the Counter could not have produced here, so finding it unchanged shows that
  // Add never ran.
  DWORD total = 99, tid = 0;
  EXPECT_EQ(proxy->Add(1, &total, &tid), CO_E_OBJNOTCONNECTED);
  EXPECT_EQ(total, 99u);  // nothing ran
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(Git()->GetInterfaceFromGlobal(owner.cookie_, IID_ICounter, &p), E_INVALIDARG);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(Git()->RevokeInterfaceFromGlobal(owner.cookie_), E_INVALIDARG);
  EXPECT_EQ(g_liveCounters.load(), 1);  // the proxy still holds it, on the owner's side

  owner.Stop();
  EXPECT_EQ(g_liveCounters.load(), 0);  // leaving the apartment released it
  // Still the code for a revoked object, although the owner has now gone too; an owner that ends
  // without revoking gives RPC_E_DISCONNECTED instead, as the next test shows.
  EXPECT_EQ(proxy->Add(1, &total, &tid), CO_E_OBJNOTCONNECTED);
  proxy->Release();
}

TEST_F(GlobalTable, OwnerThatEndsWithoutRevokingDisconnects) {
  for (bool uninitialize : {true, false}) {
    SCOPED_TRACE(uninitialize ? "left its apartment" : "ended inside its apartment");
    Owner owner(Owner::Pump::kGetMessage, uninitialize);
    com_test::Apartment mta(COINIT_MULTITHREADED);
    ICounter* proxy = nullptr;
    ASSERT_EQ(Git()->GetInterfaceFromGlobal(owner.cookie_, IID_ICounter, reinterpret_cast<void**>(&proxy)), S_OK);
    const DWORD cookie = owner.cookie_;
    owner.Stop();
    EXPECT_EQ(g_liveCounters.load(), 0);
    DWORD total = 0, tid = 0;
    EXPECT_EQ(proxy->Add(1, &total, &tid), RPC_E_DISCONNECTED);
    void* p = nullptr;
    EXPECT_EQ(Git()->GetInterfaceFromGlobal(cookie, IID_ICounter, &p), RPC_E_DISCONNECTED);
    // The entry outlives its owner's thread, so the cookie can still be revoked, here from a
    // different apartment.
    EXPECT_EQ(Git()->RevokeInterfaceFromGlobal(cookie), S_OK);
    proxy->Release();
  }
}

TEST_F(GlobalTable, WaitingSingleThreadedCallerServesCallsBackIntoItsApartment) {
  Owner owner;
  // This thread is an apartment of its own with a counter in the table; the owner's object
  // calls that counter back while this thread waits for the owner.
  com_test::Apartment sta(COINIT_APARTMENTTHREADED);
  auto* mine = new Counter;
  mine->AddRef();
  DWORD myCookie = 0;
  ASSERT_EQ(Git()->RegisterInterfaceInGlobal(static_cast<ICounter*>(mine), IID_ICounter, &myCookie), S_OK);
  mine->Release();

  ICounter* proxy = nullptr;
  ASSERT_EQ(Git()->GetInterfaceFromGlobal(owner.cookie_, IID_ICounter, reinterpret_cast<void**>(&proxy)), S_OK);
  DWORD tid = 0;
  // The owner's thread runs CallOther and calls Add on this thread, which is itself blocked in
  // this line. Unless the wait serves incoming calls, each thread would wait for the other
  // forever.
  EXPECT_EQ(proxy->CallOther(myCookie, &tid), S_OK);
  EXPECT_EQ(tid, GetCurrentThreadId());  // the call back ran here, during the wait
  // mine was released above, but the table's reference keeps it valid until the revoke below.
  EXPECT_EQ(mine->total, 1u);
  proxy->Release();
  EXPECT_EQ(Git()->RevokeInterfaceFromGlobal(myCookie), S_OK);
  owner.Revoke();
}

TEST_F(GlobalTable, ManyCallersAreServedOneAtATimeOnTheOwner) {
  Owner owner;
  constexpr int kThreads = 4;
  constexpr int kCalls = 50;
  std::atomic<int> wrongThread{0}, failed{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference, which holds because the threads are joined before those locals end.
    callers.emplace_back([&, t] {
      // Half the callers are apartments of their own, half are in the multi-threaded one.
      com_test::Apartment apt(t % 2 == 0 ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
      ICounter* proxy = nullptr;
      if (FAILED(Git()->GetInterfaceFromGlobal(owner.cookie_, IID_ICounter, reinterpret_cast<void**>(&proxy)))) {
        ++failed;
        return;
      }
      for (int i = 0; i < kCalls; ++i) {
        DWORD total = 0, tid = 0;
        if (proxy->Add(1, &total, &tid) != S_OK) ++failed;
        if (tid != owner.tid_) ++wrongThread;
      }
      proxy->Release();
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrongThread.load(), 0);
  // 4 threads making 50 calls each give 200; overlapping calls could lose additions to the plain
  // total. Read before Revoke, while the table still holds the object.
  EXPECT_EQ(owner.object_->total, static_cast<DWORD>(kThreads * kCalls));
  owner.Revoke();
}

TEST_F(GlobalTable, MultithreadedRegistrationHandsOutThePointer) {
  com_test::Apartment mta(COINIT_MULTITHREADED);
  auto* object = new Counter;
  object->AddRef();
  DWORD cookie = 0;
  ASSERT_EQ(Git()->RegisterInterfaceInGlobal(static_cast<ICounter*>(object), IID_ICounter, &cookie), S_OK);
  // Counter does not answer IID_IDispatch. The failed call also overwrites the first cookie with
  // 0, so that registration can later be reached only by its number.
  EXPECT_EQ(Git()->RegisterInterfaceInGlobal(static_cast<ICounter*>(object), IID_IDispatch, &cookie), E_NOINTERFACE);
  EXPECT_EQ(cookie, 0u);
  ASSERT_EQ(Git()->RegisterInterfaceInGlobal(static_cast<ICounter*>(object), IID_ICounter, &cookie), S_OK);
  std::thread other([&] {
    com_test::Apartment otherSta(COINIT_APARTMENTTHREADED);
    ICounter* p = nullptr;
    EXPECT_EQ(Git()->GetInterfaceFromGlobal(cookie, IID_ICounter, reinterpret_cast<void**>(&p)), S_OK);
    // An object registered from the multi-threaded apartment is handed to a single-threaded one as
    // the bare pointer, without a proxy.
    EXPECT_EQ(p, static_cast<ICounter*>(object));
    if (p) p->Release();
  });
  other.join();
  EXPECT_EQ(Git()->RevokeInterfaceFromGlobal(cookie), S_OK);
  EXPECT_EQ(object->refs.load(), 2u);  // ours and the first registration's
  // Reaches the first registration, which relies on cookies being consecutive and on the failed
  // attempt using none up. One reference is then left, and the Release below deletes the object.
  EXPECT_EQ(Git()->RevokeInterfaceFromGlobal(cookie - 1), S_OK);
  object->Release();
}

}  // namespace
