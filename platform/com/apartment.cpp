// Apartments per thread, calls into a single-threaded apartment through its message queue,
// and the references it lends to proxies in other apartments.
#include <map>
#include <mutex>
#include <vector>

#include "platform/com/com_internal.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace platform {

// Calls are moved to the thread that owns an object, and the references lent to other threads are
// given back on that same thread. RunInApartment files a call under an id, posts the id to the
// owner's queue and waits; the owner looks it up in Serve, runs it and signals the event. A
// ComExport holds one lent reference, which its destructor or the owner's Shutdown releases. Each
// thread's state records its apartment and how often it was entered, and the last CoUninitialize
// or the thread's end shuts the apartment down. An apartment's mutex guards its liveness, pending
// calls and exports, and is not held while a call or a Release runs.
class ComExport {
 public:
  // Takes over a reference the caller already holds on target; no AddRef is made here.
  ComExport(com_detail::ApartmentRef apt, IUnknown* target, std::shared_ptr<std::atomic<bool>> connected)
      : m_apt(std::move(apt)), m_connected(std::move(connected)), m_target(target) {}
  ~ComExport();

  // Drops the reference; only on the owner's thread.
  void ReleaseHere() {
    IUnknown* target = nullptr;
    {
      // Both Shutdown and the destructor come here, and the flag lets only the first through. The
      // Release itself follows after unlocking, as it may run the target's own clean-up.
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_released) return;
      m_released = true;
      target = m_target;
    }
    target->Release();
  }
  bool Connected() const { return m_connected->load(); }

  com_detail::ApartmentRef m_apt;
  // Shared with the exports made from this one, so clearing it once cuts them all off.
  std::shared_ptr<std::atomic<bool>> m_connected;
  IUnknown* m_target;

 private:
  std::mutex m_mutex;
  bool m_released = false;
};

}  // namespace platform

namespace platform::com_detail {

namespace {

// Lives on the stack of the waiting caller. It is valid only until done is set, so hr has to be
// written first.
struct PendingCall {
  HRESULT (*fn)(void*, IUnknown*);
  void* ctx;
  IUnknown* target;
  HANDLE done;
  HRESULT hr;
};

// Messages carry an id and not a pointer: one that arrives after its call was failed finds no
// entry, where a pointer would lead to a dead stack frame.
std::atomic<uint64_t> g_nextCallId{1};
std::atomic<LONG> g_mtaThreads{0};

}  // namespace

class Apartment {
 public:
  // The event resets itself after each wait it satisfies. Creating it can fail, which
  // CoInitializeEx checks before using the apartment.
  explicit Apartment(DWORD tid) : threadId(tid), incoming(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
  ~Apartment() {
    if (incoming != nullptr) CloseHandle(incoming);
  }

  // On the owner's thread: runs the call with this id unless it was already failed.
  void Serve(uint64_t id) {
    PendingCall* call = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = pending.find(id);
      if (it == pending.end()) return;
      call = it->second;
      // Whoever removes the entry under the lock must finish the call, be it Serve, Shutdown or a
      // caller whose post failed. This keeps a call from being completed twice.
      pending.erase(it);
    }
    // Runs without the mutex because the function may need it, as when a query makes a new export
    // in this apartment.
    call->hr = call->fn(call->ctx, call->target);
    SetEvent(call->done);  // the caller may free the call from here on
  }

  // On the owner's thread, while it waits on a call of its own: serves calls made to it.
  void ServeQueued() {
    MSG msg;
    // The filter takes call messages only and leaves the thread's other messages queued for its
    // normal loop. It drains them all, because several posts can leave the event set just once.
    while (PeekMessageA(&msg, nullptr, kComCallMessage, kComCallMessage, PM_REMOVE))
      Serve(static_cast<uint64_t>(msg.wParam));
  }

  // On the owner's thread when it leaves the apartment.
  void Shutdown() {
    std::map<uint64_t, PendingCall*> failed;
    std::vector<std::weak_ptr<ComExport>> lent;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Cleared in the same locked step that takes the pending calls. A caller either filed its
      // call earlier and is failed below, or sees false and never files it.
      alive = false;
      failed.swap(pending);
      lent.swap(exports);
    }
    for (auto& [id, call] : failed) {
      call->hr = RPC_E_DISCONNECTED;
      SetEvent(call->done);
    }
    // The strong reference keeps the export alive during the release. If it proves to be the last
    // one, the destructor locks this apartment's mutex again, so the lock must already be gone.
    for (auto& weak : lent)
      if (auto ex = weak.lock()) ex->ReleaseHere();
  }

  const DWORD threadId;
  const HANDLE incoming;  // set after each call posted here
  std::mutex mutex;
  bool alive = true;
  std::map<uint64_t, PendingCall*> pending;
  // Weak, because each export holds its apartment strongly; strong entries would form a cycle that
  // keeps both alive.
  std::vector<std::weak_ptr<ComExport>> exports;
};

namespace {

enum class Kind { kNone, kSta, kMta };

// The count tracks nested initialisations: two CoInitializeEx calls make it 2, and the apartment
// is left only when it is back at 0.
struct ThreadState {
  Kind kind = Kind::kNone;
  ULONG count = 0;
  ApartmentRef sta;

  void Leave() {
    if (kind == Kind::kSta && sta) {
      // The kind is still kSta during the shutdown, so objects released by it still find
      // themselves in their apartment.
      sta->Shutdown();
      sta.reset();
    } else if (kind == Kind::kMta) {
      g_mtaThreads.fetch_sub(1);
    }
    kind = Kind::kNone;
    count = 0;
  }
  // A thread that ends inside its apartment leaves it.
  ~ThreadState() { Leave(); }
};

thread_local ThreadState t_com;

LRESULT OnComCall(const MSG* msg) {
  // A call message may still be queued after the thread left its apartment. It can be dropped,
  // since Shutdown has already failed the call.
  if (msg == nullptr || !t_com.sta) return 0;
  t_com.sta->Serve(static_cast<uint64_t>(msg->wParam));
  return 0;
}

}  // namespace

// A thread that never initialised still counts while any thread is in the multithreaded apartment.
bool ThreadHasCom() { return t_com.kind != Kind::kNone || g_mtaThreads.load() > 0; }

ApartmentRef CurrentSta() { return t_com.kind == Kind::kSta ? t_com.sta : nullptr; }

bool IsOwnerThread(const ApartmentRef& apt) { return apt && apt->threadId == GetCurrentThreadId(); }

// Returns what fn returned, or RPC_E_DISCONNECTED if the apartment ended before fn could run. The
// caller blocks until then, so ctx may point to its locals.
HRESULT RunInApartment(const ApartmentRef& apt, HRESULT (*fn)(void*, IUnknown*), void* ctx, IUnknown* target) {
  if (!apt) return RPC_E_DISCONNECTED;
  if (IsOwnerThread(apt)) {
    {
      // The lock covers only the check. Shutdown runs on this same thread, so the apartment cannot
      // end between the check and the start of fn.
      std::lock_guard<std::mutex> lock(apt->mutex);
      if (!apt->alive) return RPC_E_DISCONNECTED;
    }
    return fn(ctx, target);
  }
  PendingCall call{fn, ctx, target, CreateEventA(nullptr, TRUE, FALSE, nullptr), E_FAIL};
  if (call.done == nullptr) return E_OUTOFMEMORY;
  const uint64_t id = g_nextCallId.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(apt->mutex);
    if (!apt->alive) {
      CloseHandle(call.done);
      return RPC_E_DISCONNECTED;
    }
    // Filed before the post, because the owner may handle the message at once and has to find the
    // id.
    apt->pending[id] = &call;
  }
  if (!PostThreadMessageA(apt->threadId, kComCallMessage, static_cast<WPARAM>(id), 0)) {
    std::lock_guard<std::mutex> lock(apt->mutex);
    // Erasing one entry means nobody else has the call, and it can be dropped here. Zero means the
    // owner took it and may still be writing to it, so the code goes on to the wait below.
    if (apt->pending.erase(id) == 1) {
      CloseHandle(call.done);
      return RPC_E_DISCONNECTED;
    }
    // Already failed by the owner's shutdown: its event is set.
  } else {
    // An owner blocked in the wait below watches handles and not its message queue, so the post
    // alone would not wake it.
    SetEvent(apt->incoming);
  }
  ApartmentRef own = CurrentSta();
  if (own) {
    // Keep serving our own apartment so that a call back into it cannot deadlock.
    for (;;) {
      // The order matters: when both are signalled, the lower index is reported. A finished call
      // therefore ends the loop, and incoming stays set for the next wait.
      HANDLE handles[2] = {call.done, own->incoming};
      DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (r == WAIT_OBJECT_0) break;
      if (r == WAIT_OBJECT_0 + 1) {
        own->ServeQueued();
        continue;
      }
      // The wait itself failed: nothing sensible is left but to wait for the call alone.
      WaitForSingleObject(call.done, INFINITE);
      break;
    }
  } else {
    WaitForSingleObject(call.done, INFINITE);
  }
  CloseHandle(call.done);
  return call.hr;
}

// The export takes over the caller's reference on target. It must be made while the apartment is
// alive, since Shutdown walks the list once and would miss a later entry.
ComExportRef MakeExport(const ApartmentRef& apt, IUnknown* target, std::shared_ptr<std::atomic<bool>> connected) {
  auto ex = std::make_shared<ComExport>(apt, target, std::move(connected));
  std::lock_guard<std::mutex> lock(apt->mutex);
  // Drops entries of destroyed exports, so the list does not grow with every proxy ever made.
  std::erase_if(apt->exports, [](const std::weak_ptr<ComExport>& w) { return w.expired(); });
  apt->exports.push_back(ex);
  return ex;
}

ApartmentRef ExportApartment(const ComExportRef& ref) { return ref ? ref->m_apt : nullptr; }

}  // namespace platform::com_detail

namespace platform {

using com_detail::ApartmentRef;

ComExport::~ComExport() {
  // Passing a raw this works because RunInApartment returns only after the release has run or the
  // call was given up. On the owner's thread it runs directly.
  auto release = [](void* ctx, IUnknown*) -> HRESULT {
    static_cast<ComExport*>(ctx)->ReleaseHere();
    return S_OK;
  };
  // When the owner is gone its shutdown already released the reference.
  com_detail::RunInApartment(m_apt, release, this, nullptr);
}

// The flag is tested before the switch of threads, so clearing it does not stop a call that is
// already queued. The caller has to keep ref alive throughout.
HRESULT ComExportCall(const ComExportRef& ref, HRESULT (*fn)(void* ctx, IUnknown* target), void* ctx) {
  if (!ref) return E_UNEXPECTED;
  if (!ref->Connected()) return CO_E_OBJNOTCONNECTED;
  return com_detail::RunInApartment(ref->m_apt, fn, ctx, ref->m_target);
}

// The pointer is borrowed: no reference is added for the caller.
IUnknown* ComExportTarget(const ComExportRef& ref) { return ref ? ref->m_target : nullptr; }

HRESULT ComExportQueryInterface(const ComExportRef& ref, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (!ref) return E_UNEXPECTED;
  if (com_detail::IsOwnerThread(ref->m_apt)) {
    // In the owning apartment the interface itself, as long as that apartment lasts.
    struct Direct {
      const IID* iid;
      void** ppv;
    } direct{&riid, ppv};
    // The lambda captures nothing so that it converts to a plain function pointer; its data
    // travels through ctx.
    auto query = [](void* ctx, IUnknown* target) -> HRESULT {
      auto* d = static_cast<Direct*>(ctx);
      return target->QueryInterface(*d->iid, d->ppv);
    };
    return ComExportCall(ref, query, &direct);
  }
  // Looked up before the call crosses over, so an interface without a proxy is refused without
  // disturbing the owner's thread.
  ProxyFactory factory = FindProxyFactory(riid);
  if (factory == nullptr) return E_NOINTERFACE;
  struct Ask {
    const IID* iid;
    const ComExportRef* from;
    ComExportRef made;
  } ask{&riid, &ref, nullptr};
  auto query = [](void* ctx, IUnknown* target) -> HRESULT {
    auto* a = static_cast<Ask*>(ctx);
    void* p = nullptr;
    HRESULT hr = target->QueryInterface(*a->iid, &p);
    if (FAILED(hr)) return hr;
    if (p == nullptr) return E_NOINTERFACE;
    // Runs on the owner's thread. The reference from QueryInterface passes to the new export,
    // which shares the source's apartment and connection flag.
    a->made = com_detail::MakeExport((*a->from)->m_apt, static_cast<IUnknown*>(p), (*a->from)->m_connected);
    return S_OK;
  };
  HRESULT hr = ComExportCall(ref, query, &ask);
  if (FAILED(hr)) return hr;
  IUnknown* proxy = factory(std::move(ask.made));
  if (proxy == nullptr) return E_OUTOFMEMORY;
  // The caller's reference is added here, so a factory should leave it out.
  proxy->AddRef();
  *ppv = proxy;
  return S_OK;
}

namespace {

class UnknownProxy final : public InterfaceProxy<IUnknown> {
 public:
  using InterfaceProxy::InterfaceProxy;
};

std::mutex g_proxyMutex;
// Built on first use, so factories can register while other static objects are still being set up.
// Callers hold g_proxyMutex.
std::map<std::string, ProxyFactory>& ProxyTable() {
  static std::map<std::string, ProxyFactory> table;
  return table;
}

}  // namespace

// A null factory removes the entry, and a second registration for the same interface replaces the
// first.
void RegisterProxyFactory(REFIID riid, ProxyFactory factory) {
  std::lock_guard<std::mutex> lock(g_proxyMutex);
  if (factory == nullptr)
    ProxyTable().erase(GuidToString(riid));
  else
    ProxyTable()[GuidToString(riid)] = factory;
}

ProxyFactory FindProxyFactory(REFIID riid) {
  // Answered ahead of the table, so a registration for IUnknown has no effect.
  if (riid == IID_IUnknown) {
    return [](ComExportRef ref) -> IUnknown* { return new (std::nothrow) UnknownProxy(std::move(ref)); };
  }
  std::lock_guard<std::mutex> lock(g_proxyMutex);
  auto it = ProxyTable().find(GuidToString(riid));
  return it == ProxyTable().end() ? nullptr : it->second;
}

}  // namespace platform

// ---- Apartment entry and exit -------------------------------------------------------------

using platform::com_detail::Apartment;

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  using namespace platform::com_detail;
  if (pvReserved != nullptr) return E_INVALIDARG;
  const Kind want = (dwCoInit & COINIT_APARTMENTTHREADED) ? Kind::kSta : Kind::kMta;
  if (t_com.kind != Kind::kNone) {
    if (t_com.kind != want) return RPC_E_CHANGED_MODE;
    ++t_com.count;
    // Success as well, and it needs its own CoUninitialize because the count went up.
    return S_FALSE;
  }
  if (want == Kind::kSta) {
    static std::once_flag handlerOnce;
    // The handler is installed once for the whole process; OnComCall finds the right apartment
    // through the thread's own state.
    std::call_once(handlerOnce, [] { platform::SetThreadMessageHandler(kComCallMessage, &OnComCall); });
    auto apt = std::make_shared<Apartment>(GetCurrentThreadId());
    // Fails before any thread state has changed, so the thread can simply try again.
    if (apt->incoming == nullptr) return E_OUTOFMEMORY;
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the apartment's thread has a queue from now on
    t_com.sta = std::move(apt);
  } else {
    g_mtaThreads.fetch_add(1);
  }
  t_com.kind = want;
  t_com.count = 1;
  return S_OK;
}

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  using namespace platform::com_detail;
  // A surplus call is ignored; otherwise the unsigned count would wrap.
  if (t_com.count == 0) return;
  if (--t_com.count == 0) t_com.Leave();
}

HRESULT CoGetApartmentType(APTTYPE* pAptType, DWORD* pAptQualifier) {
  using namespace platform::com_detail;
  if (pAptType == nullptr || pAptQualifier == nullptr) return E_INVALIDARG;
  *pAptQualifier = 0;
  switch (t_com.kind) {
    case Kind::kSta:
      *pAptType = APTTYPE_STA;
      return S_OK;
    case Kind::kMta:
      *pAptType = APTTYPE_MTA;
      return S_OK;
    case Kind::kNone:
      break;
  }
  // The same rule as in ThreadHasCom; the qualifier tells this case from a thread that joined by
  // itself.
  if (g_mtaThreads.load() > 0) {
    *pAptType = APTTYPE_MTA;
    *pAptQualifier = 1;  // implicit
    return S_OK;
  }
  *pAptType = APTTYPE_CURRENT;
  // Both outputs are filled in even on this failure.
  return CO_E_NOTINITIALIZED;
}
