// The scripted scanner class (see fake_scanner.h).
#include "sti_driver/tests/fake_scanner/fake_scanner.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/com_module.h"
#include "platform/thread.h"

// C linkage keeps the exported names unmangled, so a loader can look them up by plain name;
// default visibility keeps them exported even in a build that hides symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Built on the first call from any thread, as a function-local static is initialised once. The
// object is never deleted, so references to it stay good for late Release() calls and static
// destruction.
FakeScannerState& State() {
  static FakeScannerState* s = [] {
    auto* p = new FakeScannerState;
    // Reset() comes before the environment is read because it clears buttonStates; the other order
    // would drop the scripted presses.
    p->Reset();
    // A process that cannot reach the script (a tool under test) gets its presses from here:
    // "0,1" holds the second button down until the buttons are reset.
    if (const char* b = std::getenv("FENRO_FAKE_SCANNER_BUTTONS")) {
      // Each 0 or 1 digit is one button and any other character is skipped, so "0,1" and "01" both
      // give {0, 1}. The variable is read only once: after a later Reset() the presses do not come
      // back.
      for (const char* q = b; *q != '\0'; ++q)
        if (*q == '0' || *q == '1') p->buttonStates.push_back(static_cast<BYTE>(*q - '0'));
    }
    return p;
  }();
  return *s;
}

// Takes the state mutex itself, and std::mutex is not recursive, so callers must call this before
// they lock it. That is why the methods below record first and read their scripted answer under a
// second lock.
void Record(const char* name, std::vector<DWORD> args = {}) {
  FakeScannerState& s = State();
  std::lock_guard<std::mutex> g(s.mutex);
  // The id is that of the thread running the method, which lets a test check which thread a call
  // arrived on.
  s.calls.push_back(FakeCall{name, GetCurrentThreadId(), std::move(args)});
}

// Locks as Record() does, so it must not be called with the mutex held. The name must match the
// script's spelling exactly; a name missing from the set just means the interface is not offered.
bool Offered(const char* name) {
  FakeScannerState& s = State();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.offered.count(name) != 0;
}

// Records the bare name without arguments and fails. The parameters are unnamed, so no output is
// written, not even the error code; a caller can't rely on those values after E_NOTIMPL.
#define FAKE_STUB(name, params)   \
  HRESULT name params override {  \
    Record(#name);                \
    return E_NOTIMPL;             \
  }

// One object implements all the interfaces, and its single AddRef/Release pair overrides those of
// every base, so a reference taken through one interface may be released through another.
class FakeScanner final : public IScanner,
                          public IButton,
                          public IADF3,
                          public ICompression,
                          public IControlPanel,
                          public ILampTimer,
                          public IGRUAdapter,
                          public IHWProperty,
                          public IStringTable,
                          public ILampInstantWarmup {
 public:
  // Construction takes a module lock and raises liveObjects; the destructor undoes both. A test
  // can compare liveObjects before and after to find a leaked reference.
  FakeScanner() {
    platform::ThisModule().Lock();
    std::lock_guard<std::mutex> g(State().mutex);
    ++State().liveObjects;
  }
  // The inner block lets go of the state mutex before the module lock is dropped, so Unlock() is
  // the last thing the destructor does.
  ~FakeScanner() {
    {
      std::lock_guard<std::mutex> g(State().mutex);
      --State().liveObjects;
    }
    platform::ThisModule().Unlock();
  }

  // The script is consulted on every query, so changing the offered set also affects objects that
  // already exist. Each base has its own address within the object, hence the cast per interface;
  // IADF and IADF2 are reached through IADF3. IUnknown always yields the IScanner pointer, which
  // keeps COM identity comparisons valid.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IScanner)
      *ppv = static_cast<IScanner*>(this);
    else if (riid == IID_IButton && Offered("IButton"))
      *ppv = static_cast<IButton*>(this);
    else if (riid == IID_IADF && Offered("IADF"))
      *ppv = static_cast<IADF*>(static_cast<IADF3*>(this));
    else if (riid == IID_IADF2 && Offered("IADF2"))
      *ppv = static_cast<IADF2*>(static_cast<IADF3*>(this));
    else if (riid == IID_IADF3 && Offered("IADF3"))
      *ppv = static_cast<IADF3*>(this);
    else if (riid == IID_ICompression && Offered("ICompression"))
      *ppv = static_cast<ICompression*>(this);
    else if (riid == IID_IControlPanel && Offered("IControlPanel"))
      *ppv = static_cast<IControlPanel*>(this);
    else if (riid == IID_ILampTimer && Offered("ILampTimer"))
      *ppv = static_cast<ILampTimer*>(this);
    else if (riid == IID_IGRUAdapter && Offered("IGRUAdapter"))
      *ppv = static_cast<IGRUAdapter*>(this);
    else if (riid == IID_IHWProperty && Offered("IHWProperty"))
      *ppv = static_cast<IHWProperty*>(this);
    else if (riid == IID_IStringTable && Offered("IStringTable"))
      *ppv = static_cast<IStringTable*>(this);
    else if (riid == IID_ILampInstantWarmup && Offered("ILampInstantWarmup"))
      *ppv = static_cast<ILampInstantWarmup*>(this);
    // Unknown interfaces and known ones the script withholds end alike: null output, no reference
    // added.
    if (*ppv == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    // The new count is copied to a local because m_refs is gone once the object deletes itself.
    const ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }

  // IScanner
  HRESULT OpenScannerSession(LPWSTR pszDevName, DWORD dwDevIOType, DWORD* phSession, DWORD* pdwErrorCode) override {
    // Appends to calls directly, since Record() would lock the mutex already held here. The
    // arguments are the IO type followed by one entry per character of the device name, at most
    // 300: type 1 with name "ab" gives {1, 0x61, 0x62}. A null name adds nothing.
    FakeScannerState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    std::vector<DWORD> args{dwDevIOType};
    for (size_t i = 0; pszDevName != nullptr && pszDevName[i] != 0 && i < 300; ++i) args.push_back(pszDevName[i]);
    s.calls.push_back(FakeCall{"OpenScannerSession", GetCurrentThreadId(), args});
    *pdwErrorCode = 0;
    // A scripted failure leaves *phSession unwritten and uses up no number. After a reset,
    // successful opens hand out 0x100, 0x101 and so on.
    if (FAILED(s.openResult)) return s.openResult;
    *phSession = s.nextSession++;
    return s.openResult;
  }
  HRESULT CloseScannerSession(DWORD hSession, DWORD* pdwErrorCode) override {
    // The handle is recorded but not checked against those handed out; matching opens with closes
    // is left to the test, through the recorded arguments.
    Record("CloseScannerSession", {hSession});
    *pdwErrorCode = 0;
    return S_OK;
  }
  HRESULT LockScanner(DWORD hSession, WORD wLockType, DWORD dwTimeout, DWORD* pdwErrorCode) override {
    Record("LockScanner", {hSession, wLockType, dwTimeout});
    *pdwErrorCode = 0;
    // No lock ownership is tracked: repeated calls all get the scripted result, whether or not
    // UnlockScanner came between.
    std::lock_guard<std::mutex> g(State().mutex);
    return State().lockResult;
  }
  HRESULT UnlockScanner(DWORD hSession, DWORD* pdwErrorCode) override {
    Record("UnlockScanner", {hSession});
    *pdwErrorCode = 0;
    return S_OK;
  }
  HRESULT GetLampStatus(DWORD hSession, BYTE* pbLampOn, DWORD* pdwErrorCode) override {
    Record("GetLampStatus", {hSession});
    *pdwErrorCode = 0;
    // The lamp value is written even when the scripted result is a failure.
    std::lock_guard<std::mutex> g(State().mutex);
    *pbLampOn = State().lampOn;
    return State().lampStatusResult;
  }
  HRESULT LampOn(DWORD hSession, DWORD* pdwErrorCode) override {
    Record("LampOn", {hSession});
    *pdwErrorCode = 0;
    return S_OK;
  }
  FAKE_STUB(LampOff, (DWORD, DWORD*))
  HRESULT GetScannerCapabilities(DWORD hSession, SCANNER_CAPABILITIES* p, DWORD* pdwErrorCode) override {
    Record("GetScannerCapabilities", {hSession});
    *pdwErrorCode = 0;
    std::lock_guard<std::mutex> g(State().mutex);
    *p = State().caps;
    return State().capsResult;
  }
  FAKE_STUB(GetBufferInfo, (DWORD, SCANNER_PARAMETERS*, BUFFER_INFO*, DWORD*))
  FAKE_STUB(InitializeScanner, (DWORD, DWORD*))
  FAKE_STUB(ResetScanner, (DWORD, DWORD*))
  FAKE_STUB(SetScannerParameters, (DWORD, SCANNER_PARAMETERS*, DWORD*))
  FAKE_STUB(SetGammaTable, (DWORD, DWORD, BYTE*, BYTE*, BYTE*, DWORD*))
  FAKE_STUB(StartScan, (DWORD, DWORD*))
  FAKE_STUB(StopScan, (DWORD, DWORD*))
  FAKE_STUB(ReadScan, (DWORD, BYTE*, DWORD, DWORD*))
  FAKE_STUB(ReadScanEx, (DWORD, BYTE*, DWORD, DWORD*, DWORD*))

  // IButton
  HRESULT GetButtonCount(DWORD hSession, WORD* pwCount, DWORD* pdwErrorCode) override {
    Record("GetButtonCount", {hSession});
    *pdwErrorCode = 0;
    // The count is scripted apart from buttonStates, so the two may disagree, for example six
    // buttons with only two states listed.
    std::lock_guard<std::mutex> g(State().mutex);
    *pwCount = State().buttonCount;
    return State().buttonCountResult;
  }
  FAKE_STUB(GetButtonState, (DWORD, BYTE, BYTE*, DWORD*))
  HRESULT GetButtonStateEx(DWORD hSession, BYTE byCount, BYTE* pState, DWORD* pdwErrorCode) override {
    Record("GetButtonStateEx", {hSession, byCount});
    *pdwErrorCode = 0;
    FakeScannerState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    // Kept besides the call's arguments so a test can read the passed sizes directly. With states
    // {0, 1} and byCount 6 the loop below writes 0, 1, 0, 0, 0, 0; with byCount 1 it writes only
    // the first 0. The caller's array must hold byCount entries.
    s.lastStateCount.push_back(byCount);
    // A device writes as many entries as the caller says it has room for.
    for (BYTE i = 0; i < byCount; ++i) pState[i] = i < s.buttonStates.size() ? s.buttonStates[i] : 0;
    // The states have been written by now, even if this result is a failure.
    return s.stateResult;
  }
  FAKE_STUB(ResetButton, (DWORD, BYTE, DWORD*))
  HRESULT ResetButtonsEx(DWORD hSession, DWORD* pdwErrorCode) override {
    Record("ResetButtonsEx", {hSession});
    *pdwErrorCode = 0;
    // Presses are latched until reset.
    std::lock_guard<std::mutex> g(State().mutex);
    // Later reads find no entries and report 0 for each button; buttonCount is unaffected.
    State().buttonStates.clear();
    return S_OK;
  }

  // IADF, IADF2, IADF3
  HRESULT GetADFCapabilities(DWORD hSession, ADF_CAPABILITIES* p, DWORD* pdwErrorCode) override {
    Record("GetADFCapabilities", {hSession});
    *pdwErrorCode = 0;
    std::lock_guard<std::mutex> g(State().mutex);
    *p = State().adf;
    return S_OK;
  }
  FAKE_STUB(ADFPaperFeed, (DWORD, DWORD*))
  FAKE_STUB(ADFIsReady, (DWORD, BYTE*, DWORD*))
  HRESULT GetADF2Capabilities(DWORD hSession, ADF2_CAPABILITIES* p, DWORD* pdwErrorCode) override {
    Record("GetADF2Capabilities", {hSession});
    *pdwErrorCode = 0;
    std::lock_guard<std::mutex> g(State().mutex);
    *p = State().adf2;
    return S_OK;
  }
  FAKE_STUB(SetADFOptions, (DWORD, DWORD, DWORD*))
  FAKE_STUB(ADFEjectMedia, (DWORD, DWORD*))
  FAKE_STUB(ADF2PaperFeed, (DWORD, DWORD*, DWORD*))
  HRESULT GetADF3Capabilities(DWORD hSession, ADF3_CAPABILITIES* p, DWORD* pdwErrorCode) override {
    Record("GetADF3Capabilities", {hSession});
    *pdwErrorCode = 0;
    std::lock_guard<std::mutex> g(State().mutex);
    *p = State().adf3;
    return S_OK;
  }
  FAKE_STUB(GetHWDuplexToggleState, (DWORD, BYTE*, DWORD*))
  FAKE_STUB(SetHWDuplexToggleState, (DWORD, BYTE, DWORD*))
  FAKE_STUB(ADFStartJob, (DWORD, DWORD*))
  FAKE_STUB(ADFEndJob, (DWORD, DWORD*))

  // ICompression
  HRESULT GetCompressionCapabilities(DWORD hSession, COMPRESSION_CAPABILITIES* p, DWORD* pdwErrorCode) override {
    Record("GetCompressionCapabilities", {hSession});
    *pdwErrorCode = 0;
    std::lock_guard<std::mutex> g(State().mutex);
    *p = State().compression;
    return S_OK;
  }
  FAKE_STUB(SetCompressionType, (DWORD, DWORD, DWORD*))
  FAKE_STUB(SetCompressionLongevity, (DWORD, DWORD, DWORD*))
  FAKE_STUB(SetCompressionOption, (DWORD, DWORD, DWORD, DWORD*))

  // IControlPanel
  HRESULT GetControlPanelCapabilities(DWORD hSession, CONTROL_PANEL_CAPABILITIES* p, DWORD* pdwErrorCode) override {
    Record("GetControlPanelCapabilities", {hSession});
    *pdwErrorCode = 0;
    std::lock_guard<std::mutex> g(State().mutex);
    *p = State().panel;
    return S_OK;
  }
  FAKE_STUB(GetControlPanelValue, (DWORD, DWORD, DWORD*, DWORD*))
  HRESULT SetControlPanelValue(DWORD hSession, DWORD dwVariable, DWORD dwValue, DWORD* pdwErrorCode) override {
    // The value is only recorded, not stored; a test checks it in the call's arguments {session,
    // variable, value}.
    Record("SetControlPanelValue", {hSession, dwVariable, dwValue});
    *pdwErrorCode = 0;
    return S_OK;
  }
  FAKE_STUB(SetCodePage, (DWORD, DWORD, DWORD*))
  FAKE_STUB(GetControlPanelString, (DWORD, DWORD, LPWSTR*, DWORD*, DWORD*))
  FAKE_STUB(SetControlPanelString, (DWORD, DWORD, LPWSTR, DWORD, DWORD*))
  FAKE_STUB(SetControlPanelDestinationString, (DWORD, DWORD, LPWSTR, DWORD*))

  // ILampTimer
  FAKE_STUB(SetLampTimer, (DWORD, WORD, DWORD*))

  // IGRUAdapter
  HRESULT GetGRUCapabilities(DWORD hSession, GRU_CAPABILITIES* p, DWORD* pdwErrorCode) override {
    Record("GetGRUCapabilities", {hSession});
    *pdwErrorCode = 0;
    std::lock_guard<std::mutex> g(State().mutex);
    *p = State().gru;
    return S_OK;
  }

  // IHWProperty
  HRESULT GetHWPropString(DWORD hSession, LPWSTR pszTag, LPWSTR* ppsz, DWORD* pdwErrorCode) override {
    // Only the session is recorded, not the tag asked for.
    Record("GetHWPropString", {hSession});
    FakeScannerState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    *ppsz = nullptr;
    // The lookup builds a std::u16string from the tag, so pszTag must be non-null and terminated.
    auto it = s.propStrings.find(pszTag);
    // A tag absent from the script fails with error code 14 and a null string.
    if (it == s.propStrings.end()) {
      *pdwErrorCode = 14;
      return E_FAIL;
    }
    *pdwErrorCode = it->second.second;
    // The scripted error code goes out together with S_OK, so a test can pair a successful call
    // with a non-zero device error.
    const std::u16string& text = it->second.first;
    // COM allocation passes ownership to the caller, who frees it with CoTaskMemFree. The extra
    // unit holds the terminator: "AB" takes three units.
    auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    *ppsz = p;
    return S_OK;
  }
  HRESULT GetHWPropValue(DWORD hSession, LPWSTR pszTag, DWORD* pdwValue, DWORD* pdwErrorCode) override {
    Record("GetHWPropValue", {hSession});
    FakeScannerState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    auto it = s.propValues.find(pszTag);
    // Unlike the string lookup, a miss leaves the value output unwritten.
    if (it == s.propValues.end()) {
      *pdwErrorCode = 14;
      return E_FAIL;
    }
    *pdwValue = it->second.first;
    *pdwErrorCode = it->second.second;
    return S_OK;
  }

  // IStringTable
  HRESULT GetStringTableCapabilities(DWORD hSession, STRINGTABLE_CAPABILITIES* p, DWORD* pdwErrorCode) override {
    Record("GetStringTableCapabilities", {hSession});
    *pdwErrorCode = 0;
    std::lock_guard<std::mutex> g(State().mutex);
    *p = State().strings;
    return S_OK;
  }
  HRESULT LoadDefaultStringTable(DWORD hSession, DWORD* pdwErrorCode) override {
    Record("LoadDefaultStringTable", {hSession});
    *pdwErrorCode = 0;
    return S_OK;
  }
  FAKE_STUB(SetStringTable, (DWORD, DWORD, BYTE*, DWORD*))

  // ILampInstantWarmup
  FAKE_STUB(GetLampInstantWarmupState, (DWORD, BYTE*, DWORD*))
  HRESULT SetLampInstantWarmupState(DWORD hSession, BYTE byState, DWORD* pdwErrorCode) override {
    // The requested state survives only in the recorded arguments; the result comes from the
    // script whatever was asked.
    Record("SetLampInstantWarmupState", {hSession, byState});
    *pdwErrorCode = 0;
    std::lock_guard<std::mutex> g(State().mutex);
    return State().warmupResult;
  }

 private:
  // Starts at zero, so a creator must take a reference before any Release().
  std::atomic<ULONG> m_refs{0};
};

// A single static instance serves all callers and holds no data of its own; whatever varies is
// read from the shared state.
class FakeFactory final : public IClassFactory, public IScannerModelFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
    } else if (riid == IID_IScannerModelFactory) {
      // This branch holds the mutex only for the flag. With the flag off, the query ends in
      // E_NOINTERFACE.
      std::lock_guard<std::mutex> g(State().mutex);
      if (State().offerModelFactory) *ppv = static_cast<IScannerModelFactory*>(this);
    }
    if (*ppv == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  // The counts are constants because the factory is static: references don't govern its lifetime,
  // and Release() never deletes.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (pOuter != nullptr) return CLASS_E_NOAGGREGATION;
    // Recorded after the argument checks, so a null output or an aggregation request leaves no
    // trace in calls.
    Record("CreateInstance");
    return Make(riid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
  HRESULT CreateForModel(LPCWSTR pszModel, void** ppv) override {
    {
      // The block ends before Record(), which needs the same mutex. Name and call are stored even
      // when ppv turns out to be null, and a null model is kept as an empty string.
      std::lock_guard<std::mutex> g(State().mutex);
      State().factoryModel = pszModel != nullptr ? pszModel : u"";
    }
    Record("CreateForModel");
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    return Make(IID_IScanner, ppv);
  }

 private:
  static HRESULT Make(REFIID riid, void** ppv) {
    {
      // The lock must be released before the object is made, as the FakeScanner constructor takes
      // the same mutex. A scripted failure returns before any object exists, so liveObjects does
      // not move.
      std::lock_guard<std::mutex> g(State().mutex);
      if (State().failCreate) return E_OUTOFMEMORY;
    }
    auto* p = new FakeScanner;
    // Holds the object through the query. On success the count goes 1, 2, then back to 1, owned by
    // the caller; if the interface is refused, Release() takes it from 1 to 0 and deletes the
    // object.
    p->AddRef();
    const HRESULT hr = p->QueryInterface(riid, ppv);
    p->Release();
    return hr;
  }
};

FakeFactory g_factory;

}  // namespace

FAKE_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (rclsid != CLSID_FakeScanner) return CLASS_E_CLASSNOTAVAILABLE;
  // The model factory can be requested here directly as well, provided the script offers it.
  return g_factory.QueryInterface(riid, ppv);
}

// Always refuses, so a host that asks first keeps the library loaded, and with it the state behind
// the pointer handed to the test.
FAKE_EXPORT HRESULT DllCanUnloadNow() { return S_FALSE; }

// Direct access to the fields needs the state's mutex, as scanner methods may run on other
// threads. Reset(), Names(), Calls() and Count() lock it themselves and must be called without it
// held.
FAKE_EXPORT FakeScannerState* FenroFakeScannerState() { return &State(); }
