// The test log sink's class, class object and exports.
#include "logging/tests/sink/test_log_sink.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "logging/log_sink.h"

// A class factory hands out sinks that append each text to one process-wide list, and exported
// functions let a test read that list back. DllGetClassObject returns the static factory,
// CreateInstance builds a sink, and LogText adds a record under the mutex that the count, read and
// clear exports also take. The list belongs to the library and not to a sink, so a test can
// release its sink first and read afterwards. Each export locks for its own call alone, so an
// index taken from the count holds only until someone clears the list.
#define SINK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Record {
  DWORD pid;
  DWORD tid;
  DWORD cbText;
  std::string text;
};

struct Store {
  std::mutex mutex;
  std::vector<Record> records;
};

// Never freed: a log may hand its last text, or release its sink, while the process ends.
Store& TheStore() {
  static Store* store = new Store();
  return *store;
}

// Raised in the sink's constructor and lowered just before its delete, so a value above zero after
// a test means a reference is still held.
std::atomic<LONG> g_live{0};

class TestLogSink final : public ILogSink {
 public:
  TestLogSink() { ++g_live; }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_ILogSink)) return E_NOINTERFACE;
    *ppv = static_cast<ILogSink*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_ref; }
  ULONG Release() override {
    // The new count is kept in a local because m_ref no longer exists once the object has deleted
    // itself.
    const ULONG n = --m_ref;
    if (n == 0) {
      --g_live;
      delete this;
    }
    return n;
  }
  HRESULT Reserved() override { return E_NOTIMPL; }
  HRESULT LogText(DWORD dwProcessId, const char* pszText, DWORD cbText) override {
    if (pszText == nullptr) return E_POINTER;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The text is copied up to its terminating null, while cbText is stored exactly as passed. For
    // "abc" with a length of 5 the record holds three characters and the number 5, so a test can
    // see the mismatch.
    s.records.push_back(Record{dwProcessId, static_cast<DWORD>(syscall(SYS_gettid)), cbText, std::string(pszText)});
    return S_OK;
  }

 private:
  // Starts at one, the reference CreateInstance holds while it asks for the interface.
  std::atomic<ULONG> m_ref{1};
};

class Factory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  // Fixed counts: the factory is a static object, so no reference keeps it alive or ends it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    TestLogSink* sink = new (std::nothrow) TestLogSink();
    if (sink == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = sink->QueryInterface(riid, ppv);
    // Gives up the creation reference. After a successful query the count goes from 2 to 1 and the
    // caller owns the sink; after a failed one it goes from 1 to 0 and the sink is deleted.
    sink->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

}  // namespace

SINK_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualCLSID(rclsid, CLSID_LogSink)) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, ppv);
}

// The records live in the library: it stays loaded.
SINK_EXPORT HRESULT DllCanUnloadNow() { return S_FALSE; }

SINK_EXPORT DWORD TestLogSinkCount() {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<DWORD>(s.records.size());
}

SINK_EXPORT BOOL TestLogSinkRecord(DWORD i, DWORD* pdwProcessId, DWORD* pdwThreadId, DWORD* pcbText, char* pszBuffer,
                                   DWORD cbBuffer) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (i >= s.records.size()) return FALSE;
  const Record& r = s.records[i];
  if (pdwProcessId) *pdwProcessId = r.pid;
  if (pdwThreadId) *pdwThreadId = r.tid;
  if (pcbText) *pcbText = r.cbText;
  if (pszBuffer && cbBuffer > 0) {
    // One byte is kept for the terminator: ten characters into a buffer of 4 give n = 3 and a null
    // at index 3. The test for cbBuffer > 0 keeps the subtraction from wrapping.
    const size_t n = r.text.size() < cbBuffer - 1 ? r.text.size() : cbBuffer - 1;
    std::memcpy(pszBuffer, r.text.data(), n);
    pszBuffer[n] = '\0';
  }
  return TRUE;
}

SINK_EXPORT void TestLogSinkClear() {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.records.clear();
}

SINK_EXPORT LONG TestLogSinkLive() { return g_live.load(); }
