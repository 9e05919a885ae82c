// A small class library for in-process servers: the module's lock count, the object root
// with its interlocked count, interface maps, plain and aggregated objects, the cached class
// factory and a registrar that writes a fixed table of HKCR strings.
//
// A class T to be served derives from ComObjectRoot and its interfaces, and gives its map:
//
//   class CThing : public platform::ComObjectRoot, public IThing, public IOther {
//    public:
//     static const platform::ComMapEntry* GetComMap();
//     // optional: HRESULT FinalConstruct(); void FinalRelease();
//   };
//   const platform::ComMapEntry* CThing::GetComMap() {
//     static const platform::ComMapEntry map[] = {
//         FENRO_COM_ENTRY(CThing, IThing),  // IUnknown answers with the first entry
//         FENRO_COM_ENTRY(CThing, IOther),
//         FENRO_COM_ENTRY_END};
//     return map;
//   }
//
// Its objects are ComObject<T> (alone) or ComAggObject<T> (inside an outer object), made by
// ComClassFactory<T>. Each image (executable or shared library) has its own module and lock
// count (ThisModule()).
#pragma once

#include <atomic>
#include <new>
#include <span>
#include <string>

#include "platform/com.h"

namespace platform {

// ---- The module ---------------------------------------------------------------------------

// Full path of the image (executable or shared library) whose memory holds address, in its
// canonical absolute form; "" if it cannot be found.
std::string ImagePathOf(const void* address);

class ComModule {
 public:
  LONG Lock() { return m_lockCount.fetch_add(1) + 1; }
  LONG Unlock() { return m_lockCount.fetch_sub(1) - 1; }
  LONG GetLockCount() const { return m_lockCount.load(); }
  // The answer of DllCanUnloadNow: S_OK when nothing holds the module, else S_FALSE.
  HRESULT CanUnloadNow() const { return GetLockCount() == 0 ? S_OK : S_FALSE; }
  // Full path of the image this module belongs to ("" if it cannot be found).
  std::string ModulePath() const { return ImagePathOf(this); }

 private:
  std::atomic<LONG> m_lockCount{0};
};

// The module of the image that includes this header: hidden from other images, so each
// executable and library has its own however the layer itself is linked.
__attribute__((visibility("hidden"))) inline ComModule& ThisModule() {
  static ComModule module;
  return module;
}

// ---- Interface maps -----------------------------------------------------------------------

// One entry: the IID asked for and how to reach the interface from the object. A null cast
// answers E_NOINTERFACE for that IID and ends the search. Interfaces derive singly from
// IUnknown, so an interface pointer is also its IUnknown pointer.
struct ComMapEntry {
  const IID* piid;
  IUnknown* (*cast)(void* pThis);
};

template <class T, class I>
IUnknown* ComInterfaceCast(void* pThis) {
  return static_cast<I*>(static_cast<T*>(pThis));
}

#define FENRO_COM_ENTRY(T, I) ::platform::ComMapEntry{&IID_##I, &::platform::ComInterfaceCast<T, I>}
#define FENRO_COM_ENTRY_IID(T, iid, I) ::platform::ComMapEntry{&(iid), &::platform::ComInterfaceCast<T, I>}
#define FENRO_COM_ENTRY_NOINTERFACE(iid) ::platform::ComMapEntry{&(iid), nullptr}
#define FENRO_COM_ENTRY_END ::platform::ComMapEntry{nullptr, nullptr}

// Searches the map from the top: IUnknown gives the first entry; a listed IID its interface
// (AddRef'd); anything else E_NOINTERFACE with *ppv NULL.
HRESULT ComMapQueryInterface(void* pThis, const ComMapEntry* map, REFIID riid, void** ppv);

// ---- Objects ------------------------------------------------------------------------------

// Base of a served class: the interlocked reference count and the outer unknown when the
// object is aggregated.
class ComObjectRoot {
 public:
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}
  // The outer object's unknown while aggregated, else NULL.
  IUnknown* GetOuterUnknown() const { return m_pOuterUnknown; }

 protected:
  ComObjectRoot() = default;
  ~ComObjectRoot() = default;
  ULONG InternalAddRef() { return m_dwRef.fetch_add(1) + 1; }
  ULONG InternalRelease() { return m_dwRef.fetch_sub(1) - 1; }

  std::atomic<ULONG> m_dwRef{0};
  IUnknown* m_pOuterUnknown = nullptr;

  template <class>
  friend class ComObject;
  template <class>
  friend class ComContainedObject;
  template <class>
  friend class ComAggObject;
};

// A stand-alone object: IUnknown from T's map; deleted at its last Release. Holds the module
// while it lives.
template <class T>
class ComObject final : public T {
 public:
  ComObject() { ThisModule().Lock(); }
  ~ComObject() {
    T::FinalRelease();
    ThisModule().Unlock();
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    return ComMapQueryInterface(static_cast<T*>(this), T::GetComMap(), riid, ppv);
  }
  ULONG AddRef() override { return this->InternalAddRef(); }
  ULONG Release() override {
    ULONG n = this->InternalRelease();
    if (n == 0) delete this;
    return n;
  }
};

// T inside an aggregate: every interface passes QueryInterface, AddRef and Release on to the
// outer unknown.
template <class T>
class ComContainedObject final : public T {
 public:
  explicit ComContainedObject(IUnknown* outer) { this->m_pOuterUnknown = outer; }
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return this->m_pOuterUnknown->QueryInterface(riid, ppv); }
  ULONG AddRef() override { return this->m_pOuterUnknown->AddRef(); }
  ULONG Release() override { return this->m_pOuterUnknown->Release(); }
};

// The inner (non-delegating) unknown that the outer object holds. Its QueryInterface answers
// IUnknown with itself and everything else from T's map.
template <class T>
class ComAggObject final : public IUnknown {
 public:
  explicit ComAggObject(IUnknown* outer) : m_contained(outer) { ThisModule().Lock(); }
  ~ComAggObject() {
    m_contained.FinalRelease();
    ThisModule().Unlock();
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return ComMapQueryInterface(static_cast<T*>(&m_contained), T::GetComMap(), riid, ppv);
  }
  ULONG AddRef() override { return m_refs.fetch_add(1) + 1; }
  ULONG Release() override {
    ULONG n = m_refs.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
  }
  T* Object() { return &m_contained; }

 private:
  std::atomic<ULONG> m_refs{0};
  ComContainedObject<T> m_contained;
};

// Creates T alone or, with an outer unknown, aggregated (then only IUnknown may be asked
// for: CLASS_E_NOAGGREGATION otherwise). E_OUTOFMEMORY when it cannot be allocated; a failing
// FinalConstruct or QueryInterface destroys the new object.
template <class T>
HRESULT CreateComInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (pUnkOuter != nullptr && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  try {
    if (pUnkOuter == nullptr) {
      auto* p = new (std::nothrow) ComObject<T>;
      if (p == nullptr) return E_OUTOFMEMORY;
      p->AddRef();
      HRESULT hr = p->FinalConstruct();
      if (SUCCEEDED(hr)) hr = p->QueryInterface(riid, ppv);
      p->Release();
      return hr;
    }
    auto* p = new (std::nothrow) ComAggObject<T>(pUnkOuter);
    if (p == nullptr) return E_OUTOFMEMORY;
    p->AddRef();
    HRESULT hr = p->Object()->FinalConstruct();
    if (SUCCEEDED(hr)) hr = p->QueryInterface(riid, ppv);
    p->Release();
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// ---- Class factory ------------------------------------------------------------------------

// One factory per class and image, made at the first Instance() and kept until the image
// unloads. References that callers hold on it and LockServer(TRUE) hold the module.
template <class T>
class ComClassFactory final : public IClassFactory {
 public:
  static ComClassFactory& Instance() {
    static ComClassFactory factory;
    return factory;
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override {
    ULONG n = m_refs.fetch_add(1) + 1;
    if (n == 1) ThisModule().Lock();
    return n;
  }
  ULONG Release() override {
    ULONG n = m_refs.fetch_sub(1) - 1;
    if (n == 0) ThisModule().Unlock();
    return n;
  }
  HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
    return CreateComInstance<T>(pUnkOuter, riid, ppv);
  }
  HRESULT LockServer(BOOL fLock) override {
    if (fLock)
      ThisModule().Lock();
    else
      ThisModule().Unlock();
    return S_OK;
  }

 private:
  ComClassFactory() = default;
  std::atomic<ULONG> m_refs{0};
};

// ---- Registrar ----------------------------------------------------------------------------

// One string value under HKEY_CLASSES_ROOT. A null name is the key's default value; "%MODULE%"
// in the data stands for the module's full path.
struct RegistrarValue {
  const char* key;
  const char* name;
  const char* data;
};

struct RegistrarScript {
  std::span<const RegistrarValue> values;
  // Deleted with all their subkeys before the values are written, and at unregistration.
  std::span<const char* const> forceRemoveKeys;
  // Deleted with all their subkeys at unregistration.
  std::span<const char* const> removeKeys;
};

// Writes the script in one registry transaction; the HRESULT of the first failing step (and
// nothing written), else S_OK.
HRESULT RegistrarRegister(const RegistrarScript& script, const char* modulePath);
// Removes the script's keys; keys already absent are no failure.
HRESULT RegistrarUnregister(const RegistrarScript& script);

// Implemented categories of a class through the component-category manager.
HRESULT RegisterClassCategories(REFCLSID clsid, std::span<const CATID> categories);
HRESULT UnregisterClassCategories(REFCLSID clsid, std::span<const CATID> categories);

}  // namespace platform
