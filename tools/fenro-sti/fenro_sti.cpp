// fenro-sti: stands in for the still-image service. It creates a still-image driver by class,
// lends it a device-control object and the device's registry key, initialises it, and then
// arms the driver's notification event (again after each event) or polls its status, and
// prints every event it is handed, until SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "platform/com.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "sti_driver/sti_interfaces.h"

namespace {

// The defaults quoted here are written out by hand, while main() sets the real ones; a change to
// one needs a change to the other.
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
    "Exit status: 0 after a clean stop, 1 when the driver cannot be created or initialised,\n"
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

}  // namespace

// Parses the options, sets up the stop thread, creates and initialises the driver, then loops on
// events or polls. Cleanup goes in the order driver, registry key, COM, stop thread, and an early
// failure undoes only what was already set up.
int main(int argc, char** argv) {
  std::string clsidText = platform::GuidToString(CLSID_FenroUsd);
  std::string deviceKey = "SYSTEM\\CurrentControlSet\\Control\\Class\\Image\\0000";
  std::string port = "\\\\.\\usbscan0";
  unsigned long pollMs = 0, maxEvents = 0;
  bool escape = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Only looked at here; the index moves when a branch accepts the value. An option with a
    // missing or bad value therefore matches no branch and ends in the wrong-option message.
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--help") {
      std::fputs(kHelp, stdout);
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
  // Must come before the first thread and before the driver is loaded: later threads inherit the
  // mask, and one with SIGTERM unblocked could let the signal end the process without cleanup.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Manual reset, so it stays set once signalled: a stop that arrives while the main loop is busy
  // with the driver is still seen at its next wait.
  HANDLE hStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> done{false};
  std::thread signals([&] {
    const timespec tick{0, 100 * 1000 * 1000};
    while (!done.load()) {
      // Waits at most 100 ms at a time, so the thread also notices done when no signal ever comes,
      // as after --events N. A timeout returns -1 and the loop goes round again.
      if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) {
        SetEvent(hStop);
        return;
      }
    }
  });
  // Every return from here on must pass through this, because destroying a thread that was not
  // joined terminates the program. The join comes before CloseHandle since the thread may still
  // set hStop.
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
  // Opened before the driver is created because Initialize is lent the key; it stays open until
  // the driver has been released.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, deviceKey.c_str(), 0, KEY_ALL_ACCESS, &hKey) != 0) {
    std::fprintf(stderr, "fenro-sti: cannot open the device key HKLM\\%s\n", deviceKey.c_str());
    CoUninitialize();
    return finish(1);
  }
  IStiUSD* usd = nullptr;
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IStiUSD, reinterpret_cast<void**>(&usd));
  if (FAILED(hr) || usd == nullptr) {
    std::fprintf(stderr, "fenro-sti: cannot create the driver %s: 0x%08X\n", clsidText.c_str(),
                 static_cast<unsigned>(hr));
    RegCloseKey(hKey);
    CoUninitialize();
    return finish(1);
  }
  // A local that lives until main() returns, so the pointer lent to the driver stays valid past
  // usd->Release().
  DeviceControl control(port);
  hr = usd->Initialize(&control, 0x01000002, hKey);
  std::printf("initialized %s on %s: 0x%08X\n", clsidText.c_str(), port.c_str(), static_cast<unsigned>(hr));
  int code = 0;
  // A failed initialisation only sets the exit code; the driver exists by now, so it still goes
  // through the common cleanup below.
  if (FAILED(hr)) {
    code = 1;
  } else {
    STI_USD_CAPS caps{};
    if (SUCCEEDED(usd->GetCapabilities(&caps)))
      std::printf("capabilities: version %u, generic 0x%X\n", static_cast<unsigned>(caps.dwVersion),
                  static_cast<unsigned>(caps.dwGenericCaps));
    if (escape)
      std::printf("escape: 0x%08X\n",
                  static_cast<unsigned>(usd->Escape(0x102A, nullptr, 0, nullptr, 0, nullptr)));
    std::fflush(stdout);

    unsigned long events = 0;
    // Auto reset: one wait uses up one signal, so the loop does not wake again for an event it has
    // already fetched.
    HANDLE hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (pollMs == 0) usd->SetNotificationHandle(hEvent);
    while (maxEvents == 0 || events < maxEvents) {
      if (pollMs == 0) {
        HANDLE waits[2] = {hStop, hEvent};
        // When both are set, the lowest index is returned, so a stop wins over an event. Any
        // result other than hEvent, a failed wait included, ends the loop.
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
        STINOTIFY n{};
        n.dwSize = sizeof n;
        hr = usd->GetNotificationData(&n);
        // A zero dwSize after the call counts as no event: nothing is printed or counted towards
        // --events, but the driver is still armed again.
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
        // The notification is fetched only when the status shows one pending, and at most one per
        // round. With --poll 500, two waiting events are printed about half a second apart.
        if (SUCCEEDED(usd->GetStatus(&status)) && (status.dwEventHandlingState & STI_EVENTHANDLING_PENDING)) {
          STINOTIFY n{};
          n.dwSize = sizeof n;
          if (SUCCEEDED(usd->GetNotificationData(&n)) && n.dwSize != 0) {
            PrintEvent(n);
            ++events;
          }
        }
        // Serves as both the polling interval and the stop check, so a signal ends the pause at
        // once instead of after pollMs.
        if (WaitForSingleObject(hStop, static_cast<DWORD>(pollMs)) == WAIT_OBJECT_0) break;
      }
    }
    // Takes the event back from the driver before it is closed, so that the driver is not left
    // with a dead handle.
    usd->SetNotificationHandle(nullptr);
    CloseHandle(hEvent);
  }
  // The driver goes first, because it was lent the key and was created through COM, which are both
  // given up next.
  usd->Release();
  RegCloseKey(hKey);
  CoUninitialize();
  std::printf("stopped\n");
  std::fflush(stdout);
  return finish(code);
}
