// Shared between the parts of the component runtime; not for callers.
#pragma once

#include <memory>

#include "platform/com.h"
#include "platform/com_proxy.h"

namespace platform::com_detail {

class Apartment;
using ApartmentRef = std::shared_ptr<Apartment>;

// The private thread message that carries a call into a single-threaded apartment.
inline constexpr UINT kComCallMessage = 0xC0C1;

// True when the thread may use COM: it is in an apartment, or the process has a
// multi-threaded apartment that the thread belongs to implicitly.
bool ThreadHasCom();
// The calling thread's single-threaded apartment, or null.
ApartmentRef CurrentSta();
bool IsOwnerThread(const ApartmentRef& apt);

// Runs fn(ctx, target) on the apartment's thread and waits (directly when called there).
// RPC_E_DISCONNECTED, without running fn, once the apartment is gone.
HRESULT RunInApartment(const ApartmentRef& apt, HRESULT (*fn)(void*, IUnknown*), void* ctx, IUnknown* target);

// An export of target (already AddRef'd; the export owns that reference) from apt; calls
// through it fail once *connected is false. Must be made on the owner's thread.
ComExportRef MakeExport(const ApartmentRef& apt, IUnknown* target, std::shared_ptr<std::atomic<bool>> connected);
ApartmentRef ExportApartment(const ComExportRef& ref);

// Built-in classes.
IUnknown* GlobalInterfaceTableObject();
IUnknown* CategoryManagerObject();

}  // namespace platform::com_detail
