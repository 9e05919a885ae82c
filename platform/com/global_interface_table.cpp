// The Global Interface Table: interfaces registered by one apartment, fetched by any.
#include <map>
#include <mutex>

#include "platform/com/com_internal.h"

namespace platform::com_detail {

namespace {

struct Entry {
  IID iid;
  // Registered from a single-threaded apartment: the reference that apartment lends out.
  ComExportRef exported;
  // Registered from the multi-threaded apartment (or no apartment): the pointer itself.
  IUnknown* direct = nullptr;
  std::shared_ptr<std::atomic<bool>> connected;
};

class GlobalInterfaceTable final : public IGlobalInterfaceTable {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IGlobalInterfaceTable) {
      *ppv = static_cast<IGlobalInterfaceTable*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The table lives as long as the process.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  HRESULT RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) override {
    if (pdwCookie == nullptr) return E_POINTER;
    *pdwCookie = 0;
    if (pUnk == nullptr) return E_INVALIDARG;
    void* p = nullptr;
    HRESULT hr = pUnk->QueryInterface(riid, &p);
    if (FAILED(hr)) return hr;
    if (p == nullptr) return E_NOINTERFACE;
    Entry entry;
    entry.iid = riid;
    entry.connected = std::make_shared<std::atomic<bool>>(true);
    if (ApartmentRef sta = CurrentSta())
      entry.exported = MakeExport(sta, static_cast<IUnknown*>(p), entry.connected);
    else
      entry.direct = static_cast<IUnknown*>(p);
    std::lock_guard<std::mutex> lock(m_mutex);
    DWORD cookie = m_next++;
    if (cookie == 0) cookie = m_next++;
    m_entries.emplace(cookie, std::move(entry));
    *pdwCookie = cookie;
    return S_OK;
  }

  HRESULT RevokeInterfaceFromGlobal(DWORD dwCookie) override {
    Entry entry;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_entries.find(dwCookie);
      if (it == m_entries.end()) return E_INVALIDARG;
      entry = std::move(it->second);
      m_entries.erase(it);
    }
    entry.connected->store(false);
    if (entry.direct != nullptr) entry.direct->Release();
    // The lent reference goes back on its owner's thread as the export is dropped here.
    entry.exported.reset();
    return S_OK;
  }

  HRESULT GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    Entry entry;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_entries.find(dwCookie);
      if (it == m_entries.end()) return E_INVALIDARG;
      entry = it->second;
      if (entry.direct != nullptr) entry.direct->AddRef();
    }
    if (entry.direct == nullptr) return ComExportQueryInterface(entry.exported, riid, ppv);
    HRESULT hr = entry.direct->QueryInterface(riid, ppv);
    entry.direct->Release();
    return hr;
  }

 private:
  std::mutex m_mutex;
  std::map<DWORD, Entry> m_entries;
  DWORD m_next = 1;
};

}  // namespace

IUnknown* GlobalInterfaceTableObject() {
  static GlobalInterfaceTable table;
  return &table;
}

}  // namespace platform::com_detail
