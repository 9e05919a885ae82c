// fenro-sti: stands in for the still-image service. It creates a still-image driver by class,
// lends it a device-control object and the device's registry key, initialises it, and then
// arms the driver's notification event (again after each event and after a quiet spell) or
// polls its status, and prints every event it is handed, until SIGTERM or SIGINT. When the
// device goes (its file leaves the device folder or the system folder, or the driver reports
// that it cannot open the port) the driver is released; once the device opens again a new one
// is created and initialised.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/com.h"
#include "platform/devio.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "scanner_interface/scanif_interfaces.h"
#include "tools/class_trouble.h"
#include "sti_driver/sti_interfaces.h"

namespace {

const char kHelp[] =
    "usage: fenro-sti [OPTIONS]\n"
    "Creates the still-image driver, initialises it on a device and prints the events it reports,\n"
    "one line \"event {GUID}\" each, until SIGTERM or SIGINT.\n"
    "  --clsid {GUID}     class of the driver (default {9155B244-06F5-4636-B897-91E960118AC5})\n"
    "  --device-key KEY   the device's registry key under HKLM\n"
    "                     (default SYSTEM\\CurrentControlSet\\Control\\Class\\Image\\0000)\n"
    "  --port NAME        device path the driver is lent (default \\\\.\\usbscan0)\n"
    "  --poll MS          ask for the status every MS milliseconds instead of arming the\n"
    "                     driver's notification event\n"
    "  --events N         stop after N events\n"
    "  --escape           run the driver's default escape once it is initialised\n"
    "  --help             this text\n"
    "  --version          the version\n"
    "When the device goes away the driver is released, and it is created and initialised\n"
    "again once the device is back; each step is printed. After 10 s without an event the\n"
    "driver's notification is armed again, in case its thread gave up on failed reads.\n"
    "Exit status: 0 after a clean stop, 1 when the driver cannot be created or initialised\n"
    "(the message says why: not registered, no device, the scanner in use),\n"
    "2 for a wrong option.\n";

// The device-control object lent to the driver.
class DeviceControl final : public IStiDeviceControl {
 public:
  explicit DeviceControl(const std::string& port) {
    // The conversion gets one element less than the array holds, so the last element stays zero
    // and the copy loop in GetMyDevicePortName always meets an end.
    m_port.fill(0);
    MultiByteToWideChar(CP_ACP, 0, port.c_str(), -1, m_port.data(), static_cast<int>(m_port.size() - 1));
  }
  // Success hands out a reference the caller must release; a refused interface leaves null in
  // *ppv, as COM callers expect.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_refs; }
  // Never deletes: the object is a local of main(), which holds the first reference, so the count
  // may reach zero without freeing anything.
  ULONG Release() override { return --m_refs; }
  HRESULT GetMyDevicePortName(WCHAR* psz, DWORD cch) override {
    if (psz == nullptr || cch == 0) return E_INVALIDARG;
    size_t i = 0;
    // cch counts the terminator too, so at most cch - 1 characters are copied. A short buffer gets
    // a cut name that is still terminated: with cch 4 it receives three characters and the zero.
    for (; i + 1 < cch && m_port[i] != 0; ++i) psz[i] = m_port[i];
    psz[i] = 0;
    return S_OK;
  }

 private:
  std::array<WCHAR, 260> m_port{};
  std::atomic<ULONG> m_refs{1};
};

// Takes null, so the caller can pass a missing argument straight in. Zero is refused because 0 in
// pollMs and maxEvents means the option was not given. The upper limit keeps a poll time below
// INFINITE (0xFFFFFFFF), which would make the wait in main() endless.
bool ParseCount(const char* s, unsigned long* out) {
  if (s == nullptr || *s == '\0') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s, &end, 10);
  if (errno != 0 || *end != '\0' || v == 0 || v > 0xFFFFFFF0ul) return false;
  *out = v;
  return true;
}

void PrintEvent(const STINOTIFY& n) {
  if (n.dwSize == 0) return;
  std::printf("event %s\n", platform::GuidToString(n.guidNotificationCode).c_str());
  // Each event must reach a reader on a pipe at once, not when the buffer fills.
  std::fflush(stdout);
}


// Told by the driver when it cannot open the device's port (code 1): the device is gone.
class StatusReporter final : public IStatusEventReporter, public IClassFactory {
 public:
  explicit StatusReporter(HANDLE hGone) : m_hGone(hGone) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IStatusEventReporter) {
      *ppv = static_cast<IStatusEventReporter*>(this);
    } else if (riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override { return --m_refs; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return QueryInterface(riid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT ReportEvent(DWORD dwCode, BSTR, LONG, BSTR, LONG, LONG, VARIANT, DWORD* pdwResult) override {
    if (dwCode == kPortNotOpened) SetEvent(m_hGone);
    if (pdwResult != nullptr) *pdwResult = 0;
    return S_OK;
  }

 private:
  static constexpr DWORD kPortNotOpened = 1;
  HANDLE m_hGone;
  std::atomic<ULONG> m_refs{1};
};

// "\\.\usbscanN" -> "usbscanN", the device's file in the device folder; empty for other names.
std::string DeviceFileName(const std::string& port) {
  const size_t slash = port.find_last_of('\\');
  std::string name = port.substr(slash == std::string::npos ? 0 : slash + 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name.rfind("usbscan", 0) == 0 && name.size() > 7 ? name : std::string();
}

// Watches the two folders a device is looked for in, the user's device folder and the system
// folder: the device's file leaving either sets hGone, any change of it sets hChanged. Either
// folder may come and go; a missing one is looked for again on every tick.
class FolderWatch {
 public:
  FolderWatch(const std::string& file, HANDLE hGone, HANDLE hChanged)
      : m_file(file), m_hGone(hGone), m_hChanged(hChanged) {
    if (!m_file.empty()) m_thread = std::thread([this] { Run(); });
  }
  ~FolderWatch() {
    m_done.store(true);
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  void Run() {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    std::vector<std::string> folders = {platform::DeviceDirectory(), platform::SystemDeviceDirectory()};
    if (folders[1] == folders[0]) folders.pop_back();
    std::vector<int> wds(folders.size(), -1);
    while (!m_done.load()) {
      for (size_t f = 0; f < folders.size(); ++f) {
        if (wds[f] >= 0) continue;
        wds[f] = inotify_add_watch(fd, folders[f].c_str(),
                                   IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF);
        if (wds[f] >= 0) SetEvent(m_hChanged);
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      alignas(inotify_event) char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      for (ssize_t off = 0; n > 0 && off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          for (int& wd : wds)
            if (wd == e->wd) wd = -1;
          SetEvent(m_hGone);
        } else if (e->len > 0 && m_file == e->name) {
          SetEvent((e->mask & (IN_DELETE | IN_MOVED_FROM)) ? m_hGone : m_hChanged);
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    ::close(fd);
  }

  std::string m_file;
  HANDLE m_hGone, m_hChanged;
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

// The scanner lock's error code: another holder has it.
constexpr DWORD kLockFailed = 5;
// Without an event for this long (ms), the driver's notification is armed again.
constexpr DWORD kRearmMs = 10000;

bool DeviceOpens(const std::string& port) {
  HANDLE h = CreateFileA(port.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

void Say(const char* format, const std::string& text) {
  std::printf(format, text.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

// Why the driver could not start on the port: the scanner object's class, the device, the
// scanner's lock, in the order the driver needs them.
std::string WhyNoStart(HKEY hKey, const std::string& port) {
  char text[64] = {};
  DWORD size = sizeof text - 1, type = 0;
  HKEY data = nullptr;
  LONG rc = RegOpenKeyExA(hKey, "DeviceData", 0, KEY_READ, &data);
  if (rc == ERROR_SUCCESS) {
    rc = RegQueryValueExA(data, "FenroCLSID", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(data);
  }
  GUID scannerClass{};
  if (rc != ERROR_SUCCESS || !platform::GuidFromString(text, &scannerClass))
    return "the device key has no DeviceData value FenroCLSID naming the scanner object's class";
  IScanner* scanner = nullptr;
  const HRESULT hr =
      CoCreateInstance(scannerClass, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner, reinterpret_cast<void**>(&scanner));
  if (FAILED(hr) || scanner == nullptr) {
    const std::string why = ClassTrouble(hr);
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    return std::string("the scanner object's class ") + text + " " + (why.empty() ? std::string("fails: ") + code : why);
  }
  std::string why;
  HANDLE h = CreateFileA(port.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const std::string file = DeviceFileName(port);
    const std::string folder = platform::DeviceFolderTrouble();
    why = "the device " + port + " is not there (" + (file.empty() ? port : file) + " is not served in " +
          platform::DeviceDirectory() + " or " + platform::SystemDeviceDirectory() +
          (folder.empty() ? std::string("): is the scanner connected, or its simulator running?")
                          : "; " + folder + ")");
  } else {
    CloseHandle(h);
    std::vector<WCHAR> name(port.begin(), port.end());
    name.push_back(0);
    DWORD session = 0, err = 0;
    // Opening a session already takes the scanner's lock for a moment.
    bool busy = FAILED(scanner->OpenScannerSession(name.data(), 0, &session, &err)) && err == kLockFailed;
    if (session != 0) {
      busy = FAILED(scanner->LockScanner(session, 1, 0, &err)) && err == kLockFailed;
      if (!busy) scanner->UnlockScanner(session, &err);
      scanner->CloseScannerSession(session, &err);
    }
    // A lock that cannot be made at all is no other program's doing.
    const std::string lock = busy ? platform::GlobalFolderTrouble() : std::string();
    if (busy)
      why = lock.empty() ? "the scanner is in use by another program (its lock is taken)"
                         : "the scanner lock cannot be made: " + lock + " (see above how to mend it)";
  }
  scanner->Release();
  return why;
}

// How a run of one driver ended.
enum class RunEnd { kStopped, kEnough, kDeviceGone };

}  // namespace

int main(int argc, char** argv) {
  std::string clsidText = platform::GuidToString(CLSID_FenroUsd);
  std::string deviceKey = "SYSTEM\\CurrentControlSet\\Control\\Class\\Image\\0000";
  std::string port = "\\\\.\\usbscan0";
  unsigned long pollMs = 0, maxEvents = 0;
  bool escape = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("fenro-sti %s\n", FENRO_VERSION);
      return 0;
    } else if (a == "--clsid" && next) {
      clsidText = argv[++i];
    } else if (a == "--device-key" && next) {
      deviceKey = argv[++i];
    } else if (a == "--port" && next) {
      port = argv[++i];
    } else if (a == "--poll" && ParseCount(next, &pollMs)) {
      ++i;
    } else if (a == "--events" && ParseCount(next, &maxEvents)) {
      ++i;
    } else if (a == "--escape") {
      escape = true;
    } else {
      std::fprintf(stderr, "fenro-sti: wrong option %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  GUID clsid{};
  if (!platform::GuidFromString(clsidText.c_str(), &clsid)) {
    std::fprintf(stderr, "fenro-sti: %s is not a class identifier\n", clsidText.c_str());
    return 2;
  }
  if (port.size() >= 260) {
    std::fprintf(stderr, "fenro-sti: the port name is longer than 259 characters\n");
    return 2;
  }

  // Signals are taken by one thread of their own, which tells the main loop.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  HANDLE hStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> done{false};
  std::thread signals([&] {
    const timespec tick{0, 100 * 1000 * 1000};
    while (!done.load()) {
      if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) {
        SetEvent(hStop);
        return;
      }
    }
  });
  auto finish = [&](int code) {
    done.store(true);
    signals.join();
    CloseHandle(hStop);
    return code;
  };

  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    std::fprintf(stderr, "fenro-sti: no apartment\n");
    return finish(1);
  }
  HKEY hKey = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, deviceKey.c_str(), 0, KEY_ALL_ACCESS, &hKey) != 0) {
    std::fprintf(stderr, "fenro-sti: no device key HKLM\\%s in the registry %s: is the driver installed for the device?\n",
                 deviceKey.c_str(), platform::RegistryPath().c_str());
    CoUninitialize();
    return finish(1);
  }
  // The device's comings and goings: the folder watch and the driver's own reports.
  HANDLE hGone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE hChanged = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  StatusReporter reporter(hGone);
  DWORD reporterCookie = 0;
  CoRegisterClassObject(CLSID_StatusEventReporter, static_cast<IClassFactory*>(&reporter), CLSCTX_INPROC_SERVER,
                        REGCLS_MULTIPLEUSE, &reporterCookie);
  FolderWatch watch(DeviceFileName(port), hGone, hChanged);

  // One driver from creation to release; tells why it ended.
  unsigned long events = 0;
  bool first = true;
  bool initFailed = false;
  int code = 0;
  auto runDriver = [&]() -> RunEnd {
    IStiUSD* usd = nullptr;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IStiUSD, reinterpret_cast<void**>(&usd));
    if (FAILED(hr) || usd == nullptr) {
      const std::string why = ClassTrouble(hr);
      std::fprintf(stderr, "fenro-sti: cannot create the driver %s: 0x%08X%s%s\n", clsidText.c_str(),
                   static_cast<unsigned>(hr), why.empty() ? "" : ": it ", why.c_str());
      code = 1;
      return RunEnd::kStopped;
    }
    ResetEvent(hGone);
    DeviceControl control(port);
    hr = usd->Initialize(&control, 0x01000002, hKey);
    std::printf("initialized %s on %s: 0x%08X\n", clsidText.c_str(), port.c_str(), static_cast<unsigned>(hr));
    RunEnd end = RunEnd::kStopped;
    if (FAILED(hr)) {
      // At the start that is the end; later the device may have gone again meanwhile.
      if (first) {
        code = 1;
        const std::string why = WhyNoStart(hKey, port);
        std::fprintf(stderr, "fenro-sti: cannot start on %s: %s\n", port.c_str(),
                     why.empty() ? "the driver failed to initialise" : why.c_str());
      } else {
        end = RunEnd::kDeviceGone;
        initFailed = true;
      }
    } else {
      STI_USD_CAPS caps{};
      if (SUCCEEDED(usd->GetCapabilities(&caps)))
        std::printf("capabilities: version %u, generic 0x%X\n", static_cast<unsigned>(caps.dwVersion),
                    static_cast<unsigned>(caps.dwGenericCaps));
      if (escape && first)
        std::printf("escape: 0x%08X\n",
                    static_cast<unsigned>(usd->Escape(0x102A, nullptr, 0, nullptr, 0, nullptr)));
      std::fflush(stdout);

      HANDLE hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
      if (pollMs == 0) usd->SetNotificationHandle(hEvent);
      end = RunEnd::kEnough;
      while (maxEvents == 0 || events < maxEvents) {
        if (pollMs == 0) {
          HANDLE waits[3] = {hStop, hEvent, hGone};
          const DWORD w = WaitForMultipleObjects(3, waits, FALSE, kRearmMs);
          if (w == WAIT_TIMEOUT) {
            // The driver's thread also ends unheard, after failed reads with the device still
            // there: a quiet spell arms it anew. Stopped first, its last find is still handed out.
            usd->SetNotificationHandle(nullptr);
            STINOTIFY n{};
            n.dwSize = sizeof n;
            if (SUCCEEDED(usd->GetNotificationData(&n)) && n.dwSize != 0) {
              PrintEvent(n);
              ++events;
            }
            usd->SetNotificationHandle(hEvent);
            continue;
          }
          if (w == WAIT_OBJECT_0 + 2) {
            end = RunEnd::kDeviceGone;
            break;
          }
          if (w != WAIT_OBJECT_0 + 1) {
            end = RunEnd::kStopped;
            break;
          }
          STINOTIFY n{};
          n.dwSize = sizeof n;
          hr = usd->GetNotificationData(&n);
          if (SUCCEEDED(hr) && n.dwSize != 0) {
            PrintEvent(n);
            ++events;
          }
          // The driver's thread ends with each event: arm it again.
          usd->SetNotificationHandle(hEvent);
        } else {
          STI_DEVICE_STATUS status{};
          status.dwSize = sizeof status;
          status.StatusMask = STI_DEVSTATUS_ONLINE_STATE | STI_DEVSTATUS_EVENTS_STATE;
          if (SUCCEEDED(usd->GetStatus(&status)) && (status.dwEventHandlingState & STI_EVENTHANDLING_PENDING)) {
            STINOTIFY n{};
            n.dwSize = sizeof n;
            if (SUCCEEDED(usd->GetNotificationData(&n)) && n.dwSize != 0) {
              PrintEvent(n);
              ++events;
            }
          }
          HANDLE waits[2] = {hStop, hGone};
          const DWORD w = WaitForMultipleObjects(2, waits, FALSE, static_cast<DWORD>(pollMs));
          if (w == WAIT_OBJECT_0) {
            end = RunEnd::kStopped;
            break;
          }
          if (w == WAIT_OBJECT_0 + 1) {
            end = RunEnd::kDeviceGone;
            break;
          }
        }
      }
      if (end == RunEnd::kDeviceGone) Say("device %s gone: releasing the driver", port);
      usd->SetNotificationHandle(nullptr);
      CloseHandle(hEvent);
    }
    usd->Release();
    if (end == RunEnd::kDeviceGone) Say("driver released; waiting for %s", port);
    first = false;
    return end;
  };

  // Waits for the device to open again, looking at each change of its folder and once a
  // second besides; false when told to stop.
  auto waitForDevice = [&]() -> bool {
    // A device that opens but whose driver did not initialise is tried again a second later.
    if (initFailed && WaitForSingleObject(hStop, 1000) == WAIT_OBJECT_0) return false;
    initFailed = false;
    for (;;) {
      if (DeviceOpens(port)) {
        Say("device %s is back", port);
        return true;
      }
      HANDLE waits[2] = {hStop, hChanged};
      if (WaitForMultipleObjects(2, waits, FALSE, 1000) == WAIT_OBJECT_0) return false;
    }
  };

  while (runDriver() == RunEnd::kDeviceGone && waitForDevice()) {
  }

  CoRevokeClassObject(reporterCookie);
  CloseHandle(hGone);
  CloseHandle(hChanged);
  RegCloseKey(hKey);
  CoUninitialize();
  std::printf("stopped\n");
  std::fflush(stdout);
  return finish(code);
}
