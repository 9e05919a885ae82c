// Proxies through which a thread of another apartment calls an object that lives in a
// single-threaded apartment. Our interfaces take plain pointers and records in-process, so a
// proxy does not copy arguments: each method packs the call into a closure that runs on the
// owning thread (posted to its message queue, which the owner pumps) while the caller waits,
// and the result and out-values land in place. A caller in a single-threaded apartment keeps
// serving calls made to its own apartment while it waits.
//
// An interface gets a proxy by a class over InterfaceProxy<I> with one line per method, and
// its registration:
//
//   class ThingProxy final : public platform::InterfaceProxy<IThing> {
//    public:
//     using InterfaceProxy::InterfaceProxy;
//     FENRO_PROXY_METHOD(DoIt, (DWORD a, DWORD* pOut), (a, pOut))
//   };
//   platform::RegisterInterfaceProxy<IThing, ThingProxy>(IID_IThing);
//
// Registration is per image that links the layer; it is idempotent. IUnknown has its own proxy.
#pragma once

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/com.h"

namespace platform {

// A reference that the owning apartment holds on behalf of proxies in other apartments. It is
// released on the owning thread when the last proxy using it goes, or when the owner leaves
// its apartment, whichever comes first.
class ComExport;
using ComExportRef = std::shared_ptr<ComExport>;

// Runs fn on the thread of the apartment that owns the export and waits for it. Fails without
// running fn: CO_E_OBJNOTCONNECTED once the table entry it came from is revoked,
// RPC_E_DISCONNECTED once the owner left its apartment.
HRESULT ComExportCall(const ComExportRef& ref, HRESULT (*fn)(void* ctx, IUnknown* target), void* ctx);
// QueryInterface on the owning thread, giving the caller a proxy for the answer.
HRESULT ComExportQueryInterface(const ComExportRef& ref, REFIID riid, void** ppv);
// The interface pointer held by the export (only to be used on the owning thread).
IUnknown* ComExportTarget(const ComExportRef& ref);

using ProxyFactory = IUnknown* (*)(ComExportRef ref);
void RegisterProxyFactory(REFIID riid, ProxyFactory factory);
// The factory for riid, or null when the interface has no proxy.
ProxyFactory FindProxyFactory(REFIID riid);

// Common part of every proxy: its own count, QueryInterface through the owner, and the call
// forwarding.
template <class I>
class InterfaceProxy : public I {
 public:
  explicit InterfaceProxy(ComExportRef ref) : m_ref(std::move(ref)) {}
  virtual ~InterfaceProxy() = default;

  HRESULT QueryInterface(REFIID riid, void** ppv) override { return ComExportQueryInterface(m_ref, riid, ppv); }
  ULONG AddRef() override { return m_refs.fetch_add(1) + 1; }
  ULONG Release() override {
    ULONG n = m_refs.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
  }

 protected:
  // Runs call(I*) on the owning thread; its result, or the failure to get there.
  template <class Call>
  HRESULT Forward(Call&& call) {
    using Fn = std::remove_reference_t<Call>;
    auto thunk = [](void* ctx, IUnknown* target) -> HRESULT {
      return (*static_cast<Fn*>(ctx))(static_cast<I*>(target));
    };
    return ComExportCall(m_ref, thunk, const_cast<void*>(static_cast<const void*>(&call)));
  }

 private:
  ComExportRef m_ref;
  std::atomic<ULONG> m_refs{0};
};

#define FENRO_PROXY_METHOD(name, params, args) \
  HRESULT name params override {               \
    return this->Forward([&](auto* target) { return target->name args; }); \
  }

template <class I, class P>
void RegisterInterfaceProxy(REFIID riid) {
  RegisterProxyFactory(riid, [](ComExportRef ref) -> IUnknown* {
    auto* p = new (std::nothrow) P(std::move(ref));
    return p == nullptr ? nullptr : static_cast<I*>(p);
  });
}

}  // namespace platform
