// Pieces the driver's tests share: a private world (registry, pipe and temporary folders, log
// section, time scale), the scripted scanner class registered under a class identifier, spies
// for the scan manager and the status-event reporter, a device-control object, a device key,
// and the driver made as its class factory makes it.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "platform/com.h"
#include "platform/com_module.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/shm.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/time.h"
#include "sti_driver/fenro_usd.h"
#include "sti_driver/sti_interfaces.h"
#include "sti_driver/tests/fake_scanner/fake_scanner.h"
#include "test_support/fenro_test.h"

namespace stitest {

// Sets up an isolated environment for each driver test and records what the driver does in it.
// DriverTest::SetUp points the registry, temporary, global and pipe locations into a new folder,
// loads the scripted scanner library, registers it and opens the device key. A test then fills
// that key with Device, calls RegisterSpies if it wants them, and gets a driver from NewDriver. It
// checks results through m_fake, the spies' copied lists, the log file and the DeviceData readers.
// The spies and their factories are fixture members with constant reference counts, so the fixture
// decides their lifetime, and TearDown must revoke them before they go.
inline std::string NewTempDir(const char* tag) { return fenro_test::MakeTempDir(tag); }

// Ends the test program when a test that waits on threads hangs.
class Watchdog : public fenro_test::Watchdog {
 public:
  // Raises the base class's default limit of 20 seconds to 30. The base waits on a standard
  // condition variable, so these are real seconds whatever platform time scale the fixture sets.
  explicit Watchdog(int seconds = 30) : fenro_test::Watchdog(std::chrono::seconds(seconds)) {}
};

// Every message that reached a listening pipe, each from a connection of its own.
inline std::vector<std::string> Received(int listener) {
  std::vector<std::string> out;
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    // The zero timeout makes this a snapshot: it takes the connections already waiting and returns
    // when none is left. A test must first make sure the sender has connected.
    if (::poll(&p, 1, 0) != 1) break;
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) break;
    char buf[512];
    // One non-blocking read per connection, so up to 512 bytes count as its message. A peer that
    // closed without sending gives n = 0 and adds an empty string; one that is connected but
    // silent gives -1 and adds nothing.
    const ssize_t n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
    if (n >= 0) out.emplace_back(buf, static_cast<size_t>(n));
    ::close(c);
  }
  return out;
}

// Widens byte by byte without decoding, so it suits ASCII text only.
inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Keeps the low byte of each unit up to the terminating zero, which is exact for ASCII. A null
// pointer gives an empty string.
inline std::string Narrow(const WCHAR* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// ---- Spies of the outside components ---------------------------------------------------------

struct Report {
  DWORD code;
  std::u16string source;
  LONG category;
  // Tells a null text from an empty one, since both leave the text field empty.
  bool hasText;
  std::u16string text;
  LONG p1, p2;
  // Only the variant's type is kept, so the spy holds nothing that the variant owns.
  VARTYPE vt;
};

// Records each ReportEvent call for the test to read later. The reference counts are constants and
// Release never deletes, because the object is a member of the fixture; for the same reason
// QueryInterface need not call AddRef.
class ReporterSpy final : public IStatusEventReporter {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IStatusEventReporter) {
      *ppv = static_cast<IStatusEventReporter*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT ReportEvent(DWORD code, BSTR source, LONG category, BSTR text, LONG p1, LONG p2, VARIANT var,
                      DWORD* result) override {
    // Reports may come in on another thread while the test reads or clears the list.
    std::lock_guard<std::mutex> g(m_mutex);
    // Copies both strings, because the BSTR arguments belong to the caller and may be freed after
    // the call. A null source is stored as an empty string.
    m_reports.push_back(Report{code, source ? std::u16string(source) : u"", category, text != nullptr,
                               text ? std::u16string(text) : u"", p1, p2, var.vt});
    if (result != nullptr) *result = 0;
    return S_OK;
  }
  // Returns a copy, so the test can walk it without the lock while further reports arrive.
  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_reports;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_reports.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<Report> m_reports;
};

// Works like ReporterSpy, with constant counts and a locked list, but for the records passed to
// SetCurrentScanner.
class ScanManagerSpy final : public IScanManager {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IScanManager) {
      *ppv = static_cast<IScanManager*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT SetCurrentScanner(ScanManagerRecord* p) override {
    std::lock_guard<std::mutex> g(m_mutex);
    // Stores the record by value, so the caller may reuse its own after the call. p must point to
    // a record.
    m_records.push_back(*p);
    return S_OK;
  }
  std::vector<ScanManagerRecord> Records() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_records;
  }

 private:
  std::mutex m_mutex;
  std::vector<ScanManagerRecord> m_records;
};

// A class object that hands out one spy.
template <class Spy, class I>
class SpyFactory final : public IClassFactory {
 public:
  // Keeps a plain pointer and takes no reference, so the spy must outlive the factory.
  SpyFactory(Spy* spy, const IID& iid) : m_spy(spy), m_iid(iid) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // Hands out the same spy on every call, so what several clients send ends up in one list. The
  // outer object is ignored, and an interface other than the spy's own or IUnknown is refused.
  HRESULT CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
    if (riid != m_iid && riid != IID_IUnknown) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    *ppv = static_cast<I*>(m_spy);
    return S_OK;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  Spy* m_spy;
  IID m_iid;
};

// ---- The service's side -------------------------------------------------------------------

class DeviceControl final : public IStiDeviceControl {
 public:
  // A failing result makes GetMyDevicePortName return it and leave the buffer untouched, which
  // lets a test play a service that cannot name the port.
  explicit DeviceControl(std::u16string port, HRESULT result = S_OK) : m_port(std::move(port)), m_result(result) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The count is real here, unlike in the spies, so a test can see through Refs whether the driver
  // kept or gave back a reference. Release still deletes nothing: the test owns the object.
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override { return --m_refs; }
  HRESULT GetMyDevicePortName(WCHAR* psz, DWORD cch) override {
    if (FAILED(m_result)) return m_result;
    size_t i = 0;
    // The buffer size includes the terminator, so a longer name is cut: with cch = 4 the name
    // \"abcdef\" is written as \"abc\" and a zero. cch must be at least 1, since the zero is
    // written in any case.
    for (; i + 1 < cch && i < m_port.size(); ++i) psz[i] = m_port[i];
    psz[i] = 0;
    return m_result;
  }
  ULONG Refs() const { return m_refs.load(); }

 private:
  std::u16string m_port;
  HRESULT m_result;
  // Starts at 1 for the test's own reference, so Refs returning 1 means that everyone else has
  // released the object.
  std::atomic<ULONG> m_refs{1};
};

// One value of a device key fixture.
struct Value {
  std::string key;  // relative to the device key ("" itself, "DeviceData", "Events\\Scan")
  std::string name;
  DWORD type;
  std::string text;  // REG_SZ data (terminator added) or raw bytes of other types
  DWORD number = 0;  // REG_DWORD data
};
inline Value Str(const std::string& key, const std::string& name, const std::string& text) {
  return Value{key, name, REG_SZ, text, 0};
}
// Leaves text empty, which is how WriteValue knows to store the number.
inline Value Num(const std::string& key, const std::string& name, DWORD number) {
  return Value{key, name, REG_DWORD, "", number};
}
// Stores the bytes as given, with no terminator added unless type is REG_SZ, so data that does not
// fit its type can be written too.
inline Value Raw(const std::string& key, const std::string& name, DWORD type, const std::string& bytes) {
  return Value{key, name, type, bytes, 0};
}

inline constexpr char kDeviceKeyPath[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\Image\\0000";
// BasicDevice stores this identifier in the device key and SetUp registers the scripted library
// under it, so the two places must agree.
inline constexpr char kFakeClsidText[] = "{6B1D2E40-3C55-4F0A-9E21-7A8B9C0D1E2F}";

inline void WriteValue(HKEY root, const Value& v) {
  HKEY h = nullptr;
  // An empty key name stands for root itself. The assertion returns from this function only, so a
  // caller's loop goes on to the next value.
  ASSERT_EQ(RegCreateKeyExA(root, v.key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), 0);
  // A REG_DWORD with text skips this branch and is stored as raw bytes: Raw(key, name, REG_DWORD,
  // \"ab\") makes a DWORD value of 2 bytes, not 4.
  if (v.type == REG_DWORD && v.text.empty()) {
    RegSetValueExA(h, v.name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.number), 4);
  } else if (v.type == REG_SZ) {
    // The size of a REG_SZ counts its terminator, so \"Q520RX\" is stored as 7 bytes.
    RegSetValueExA(h, v.name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.text.c_str()),
                   static_cast<DWORD>(v.text.size() + 1));
  } else {
    RegSetValueExA(h, v.name.c_str(), 0, v.type, reinterpret_cast<const BYTE*>(v.text.data()),
                   static_cast<DWORD>(v.text.size()));
  }
  RegCloseKey(h);
}

// The usual device: scripted scanner class, USB, settings not yet published.
inline std::vector<Value> BasicDevice() {
  return {Str("DeviceData", "FenroCLSID", kFakeClsidText), Num("DeviceData", "FenroIOType", 1),
          Str("DeviceData", "ModelString", "Q520RX")};
}

// The driver's log settings key.
inline std::string DriverLogKey() {
  return "Software\\Corvane\\Orvella\\Fenro\\" + platform::GuidToString(CLSID_FenroUsd);
}

// One test's private world. Registers the scripted scanner class and the spies.
class DriverTest : public ::testing::Test {
 protected:
  // The private paths are set first, because the registrations, log settings and device key
  // written further down must land in this test's own database.
  void SetUp() override {
    m_dir = NewTempDir("stitest");
    ::mkdir((m_dir + "/tmp").c_str(), 0700);
    Save("FENRO_REGISTRY", m_dir + "/registry.sqlite");
    // The variable set above is inherited by programs the test starts; this call sets the path
    // inside the running process.
    platform::SetRegistryPath((m_dir + "/registry.sqlite").c_str());
    Save("TMPDIR", m_dir + "/tmp");
    Save("FENRO_GLOBAL_DIR", m_dir + "/global");
    Save("FENRO_PIPE_DIR", m_dir + "/pipe");
    ::mkdir((m_dir + "/pipe").c_str(), 0700);
    static int counter = 0;
    // The process id keeps test programs running side by side apart, and the counter keeps the
    // tests of one program apart: the second test in process 4120 gets \"stitest.4120.2\".
    const std::string tag = "stitest." + std::to_string(::getpid()) + "." + std::to_string(++counter);
    SetLogSectionLayout(LogSectionLayout::ProcessFirst, tag.c_str());
    m_oldScale = platform::GetTimeScale();
    platform::SetTimeScale(0.01);

    // The same path is registered as the class's server below, so the test and the driver use one
    // loaded copy of the library and therefore one state object.
    m_fakeLibrary = LoadLibraryA(FENRO_FAKE_SCANNER_LIBRARY);
    ASSERT_NE(m_fakeLibrary, nullptr);
    auto fn = reinterpret_cast<FakeScannerStateFn>(GetProcAddress(m_fakeLibrary, "FenroFakeScannerState"));
    ASSERT_NE(fn, nullptr);
    m_fake = fn();
    // If the library stayed loaded after an earlier test, its state would still hold that test's
    // script.
    m_fake->Reset();
    RegisterClass(kFakeClsidText, FENRO_FAKE_SCANNER_LIBRARY);

    EnableLog();
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDeviceKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              0);
    m_deviceKey = h;
    // Demands S_OK, not just success: S_FALSE would mean that COM was already initialized on this
    // thread, for instance by an earlier test that did not undo it.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  // googletest calls this even when an assertion stopped SetUp halfway, hence the null checks. A
  // test must release its driver before it ends, since COM, the registry path and the scanner
  // library all go away here.
  void TearDown() override {
    // Must come before CoUninitialize, while COM can still take back the class objects, and before
    // the factories are destroyed with the fixture.
    RevokeSpies();
    CoUninitialize();
    if (m_deviceKey != nullptr) RegCloseKey(m_deviceKey);
    platform::SetTimeScale(m_oldScale);
    platform::UnlinkSharedSection(LogSharedSectionName().c_str());
    platform::SetRegistryPath(nullptr);
    for (auto& [name, old] : m_saved) {
      // A variable that was absent before is removed again, not left behind as an empty one.
      if (old.first)
        ::setenv(name.c_str(), old.second.c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // Comes after CoUninitialize, because m_fake and the scripted objects' code live in this
    // library.
    if (m_fakeLibrary != nullptr) FreeLibrary(m_fakeLibrary);
    const std::string cmd = "rm -rf '" + m_dir + "'";
    // The empty body only consumes the result: a folder that cannot be removed does not fail the
    // test.
    if (std::system(cmd.c_str()) != 0) {
    }
  }

  static void RegisterClass(const std::string& clsidText, const std::string& path) {
    HKEY h = nullptr;
    const std::string key = "CLSID\\" + clsidText + "\\InprocServer32";
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              0);
    // The null name writes the key's default value, which is where COM looks for the path of an
    // in-process server.
    RegSetValueExA(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>(path.size() + 1));
    RegCloseKey(h);
  }

  // SetUp calls this with the default level. Calling it again overwrites the same four values, so
  // a test can pick another level.
  void EnableLog(DWORD level = 0xF00000FF) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, DriverLogKey().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                              nullptr),
              0);
    const DWORD enabled = 1, dest = LOGDEST_FILE;
    const std::string file = LogPath();
    RegSetValueExA(h, "LogEnabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enabled), 4);
    RegSetValueExA(h, "LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), 4);
    RegSetValueExA(h, "LogDestination", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dest), 4);
    RegSetValueExA(h, "LogFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                   static_cast<DWORD>(file.size() + 1));
    RegCloseKey(h);
  }
  std::string LogPath() const { return m_dir + "/tmp/stiusd.log"; }
  // Reads the whole file afresh on each call. When there is no file yet the result is empty, so
  // LogHas gives false, not an error.
  std::string LogText() const {
    std::ifstream f(LogPath());
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool LogHas(const std::string& text) const { return LogText().find(text) != std::string::npos; }

  // SetUp does not call this, so a test starts without either component and can register just one
  // to see how the driver copes without the other.
  void RegisterSpies(bool reporter = true, bool manager = true) {
    if (reporter) {
      ASSERT_EQ(CoRegisterClassObject(CLSID_StatusEventReporter, &m_reporterFactory, CLSCTX_INPROC_SERVER,
                                      REGCLS_MULTIPLEUSE, &m_reporterCookie),
                S_OK);
    }
    if (manager) {
      ASSERT_EQ(CoRegisterClassObject(CLSID_ScanManager, &m_managerFactory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                      &m_managerCookie),
                S_OK);
    }
  }
  void RevokeSpies() {
    if (m_reporterCookie != 0) CoRevokeClassObject(m_reporterCookie);
    if (m_managerCookie != 0) CoRevokeClassObject(m_managerCookie);
    // Zeroed cookies make a second call harmless, so a test may revoke the spies itself before
    // TearDown does it again.
    m_reporterCookie = m_managerCookie = 0;
  }

  void Device(const std::vector<Value>& values) {
    // Values are written in list order, so one appended to BasicDevice with the same key and name
    // replaces the earlier one.
    for (const Value& v : values) WriteValue(m_deviceKey, v);
  }

  // The driver as its class factory makes it, with one reference.
  static CFenroUsd* NewDriver() {
    IStiUSD* p = nullptr;
    if (FAILED(platform::CreateComInstance<CFenroUsd>(nullptr, IID_IStiUSD, reinterpret_cast<void**>(&p))))
      return nullptr;
    // The pointer was obtained as IStiUSD, so it must be cast down from that type; going straight
    // from void* could give a wrong address when the class has several bases. The caller must
    // release the driver.
    return static_cast<CFenroUsd*>(p);
  }

  // A DWORD of the device key's DeviceData, or nullopt-like false.
  bool DataDword(const char* name, DWORD* out) {
    HKEY h = nullptr;
    if (RegOpenKeyExA(m_deviceKey, "DeviceData", 0, KEY_READ, &h) != 0) return false;
    DWORD type = 0, size = 4;
    const LONG rc = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(out), &size);
    RegCloseKey(h);
    // The data is read before its type is checked, so *out may have changed even when the result
    // is false.
    return rc == 0 && type == REG_DWORD && size == 4;
  }
  bool DataString(const char* name, std::string* out) {
    HKEY h = nullptr;
    if (RegOpenKeyExA(m_deviceKey, "DeviceData", 0, KEY_READ, &h) != 0) return false;
    char buf[600] = {};
    // Holds back one byte of the zeroed buffer, so text stored without a terminator still ends in
    // one. strnlen below then drops a stored terminator: 7 bytes of \"Q520RX\" give 6 characters.
    DWORD type = 0, size = sizeof buf - 1;
    const LONG rc = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    if (rc != 0 || type != REG_SZ) return false;
    *out = std::string(buf, strnlen(buf, size));
    return true;
  }

  std::string m_dir;
  HKEY m_deviceKey = nullptr;
  FakeScannerState* m_fake = nullptr;
  HMODULE m_fakeLibrary = nullptr;
  ReporterSpy m_reporter;
  ScanManagerSpy m_manager;
  // The factories point at the spies, so they are declared after them, which also means they are
  // destroyed first.
  SpyFactory<ReporterSpy, IStatusEventReporter> m_reporterFactory{&m_reporter, IID_IStatusEventReporter};
  SpyFactory<ScanManagerSpy, IScanManager> m_managerFactory{&m_manager, IID_IScanManager};
  DWORD m_reporterCookie = 0;
  DWORD m_managerCookie = 0;

 private:
  void Save(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    // Only the first old value is kept, so saving the same variable twice in a test still restores
    // what was there before the test.
    if (m_saved.count(name) == 0) m_saved[name] = {old != nullptr, old ? old : ""};
    ::setenv(name, value.c_str(), 1);
  }
  double m_oldScale = 1.0;
  std::map<std::string, std::pair<bool, std::string>> m_saved;
};

}  // namespace stitest
