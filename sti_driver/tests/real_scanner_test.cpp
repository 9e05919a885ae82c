// The driver end to end on the real scanner interface library and the simulated scanner, as
// the still-image service drives it: both libraries registered, the device key written as an
// installer writes it, the driver created by class. What the driver publishes, sends, signals
// and forwards is checked against what the scanner object and the device show.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "simulator/test_device.h"
#include "sti_driver/tests/sti_test_support.h"

#ifdef FENRO_SCANIF_LIBRARY

namespace stitest {
namespace {

constexpr GUID kScan = platform::MakeGuid("A1000000-0000-0000-0000-000000000001");
constexpr GUID kCopy = platform::MakeGuid("A1000000-0000-0000-0000-000000000002");
constexpr GUID kMail = platform::MakeGuid("A1000000-0000-0000-0000-000000000003");
constexpr char kScanifClsidText[] = "{8AA2A8A0-E89C-4774-B132-451D4D3915FC}";
constexpr char kDriverDesc[] = "Fenro Q520RX Sheetfed";
constexpr char kPort[] = "\\\\.\\usbscan0";
// Long enough for a driver that works; a driver that does not is caught by the watchdog.
constexpr DWORD kEventWaitMs = 10000;

// The device key as the installation leaves it: first load, nothing published yet.
std::vector<Value> InstalledDevice(const std::string& language = "7") {
  return {
      Num("", "DeviceSubType", 1),
      Str("", "Vendor", "Corvane"),
      Str("", "DriverDesc", kDriverDesc),
      Str("DeviceData", "FenroCLSID", kScanifClsidText),
      Num("DeviceData", "FenroIOType", 1),
      Str("DeviceData", "InstallCLSID", "{5E1C0D7A-2B44-4C1B-9A0E-6C3D2B1A0F99}"),
      Str("DeviceData", "InstalledOSLang", language),
      Num("DeviceData", "VLCDmask", 0x80),
      Num("DeviceData", "RKQmask", 0x81),
      Str("DeviceData", "NamedPipe", "PanelReader"),
      Str("DeviceData", "RKQpipe", "DeviceManager"),
      Num("Events\\Scan", "Index", 0),
      Str("Events\\Scan", "GUID", platform::GuidToString(kScan)),
      Num("Events\\Copy", "Index", 1),
      Str("Events\\Copy", "GUID", platform::GuidToString(kCopy)),
      Num("Events\\Mail", "Index", 2),
      Str("Events\\Mail", "GUID", platform::GuidToString(kMail)),
  };
}

std::string PreferenceKey() {
  return std::string("Software\\Corvane\\Pictora\\Lumo Settings\\Defaults\\") + kDriverDesc +
         "\\ScanPreferencesDefaults";
}

// A helper program with its standard output on a pipe, its environment the test's plus a
// few variables of its own; killed when the test ends early.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env) {
    // Everything the child needs is built before the fork: it only redirects and runs.
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      bool replaced = false;
      for (const auto& [name, value] : env) replaced = replaced || v.rfind(name + "=", 0) == 0;
      if (!replaced) vars.push_back(v);
    }
    for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (const std::string& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    m_out = out[0];
  }
  ~Program() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) ::close(m_out);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  // The next line of output; empty when none came within a few seconds or the output ended.
  std::string Line() {
    for (;;) {
      const size_t nl = m_buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        return line;
      }
      pollfd p{m_out, POLLIN, 0};
      if (m_out < 0 || ::poll(&p, 1, 10000) != 1) return {};
      char buf[256];
      const ssize_t n = ::read(m_out, buf, sizeof buf);
      if (n <= 0) return {};
      m_buffer.append(buf, static_cast<size_t>(n));
    }
  }
  // Signals the program (0: lets it end by itself) and collects its exit status (-1 when a
  // signal ended it).
  int Stop(int sig) {
    if (m_pid <= 0) return -1;
    if (sig != 0) ::kill(m_pid, sig);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_buffer;
};

class RealScanner : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // Every wait here ends on what it waits for; the device's reply waits keep their length.
    platform::SetTimeScale(1.0);
    m_scanif = LoadLibraryA(FENRO_SCANIF_LIBRARY);
    ASSERT_NE(m_scanif, nullptr);
    auto regScanif = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m_scanif, "DllRegisterServer"));
    ASSERT_NE(regScanif, nullptr);
    ASSERT_EQ(regScanif(), S_OK);
    m_stiusd = LoadLibraryA(FENRO_STIUSD_LIBRARY);
    ASSERT_NE(m_stiusd, nullptr);
    auto regDriver = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m_stiusd, "DllRegisterServer"));
    ASSERT_NE(regDriver, nullptr);
    ASSERT_EQ(regDriver(), S_OK);
    m_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  }
  void TearDown() override {
    Drop();
    CloseHandle(m_event);
    for (int fd : m_listeners) ::close(fd);
    m_device.reset();
    DriverTest::TearDown();
    if (m_stiusd != nullptr) FreeLibrary(m_stiusd);
    if (m_scanif != nullptr) FreeLibrary(m_scanif);
  }

  fenro::sim::ScannerDevice& Sim() { return m_device->device(); }
  void Serve() { m_device = std::make_unique<fenro::sim::TestDevice>("usbscan0"); }

  void Preference(const std::string& text) {
    WriteValue(HKEY_LOCAL_MACHINE, Str(PreferenceKey(), "InstantLampWarmUp", text));
  }

  // A fresh device key with these values.
  void Install(const std::vector<Value>& values) {
    RegDeleteTreeA(m_deviceKey, nullptr);
    Device(values);
  }

  // The driver as the service makes it: by class, through the registered library.
  HRESULT Start() {
    Drop();
    HRESULT hr = CoCreateInstance(CLSID_FenroUsd, nullptr, CLSCTX_INPROC_SERVER, IID_IStiUSD,
                                  reinterpret_cast<void**>(&m_usd));
    if (FAILED(hr)) return hr;
    m_control = std::make_unique<DeviceControl>(U16(kPort));
    return m_usd->Initialize(m_control.get(), 0x01000002, m_deviceKey);
  }
  void Drop() {
    if (m_usd != nullptr) {
      m_usd->SetNotificationHandle(nullptr);
      m_usd->Release();
    }
    m_usd = nullptr;
  }
  void Arm() {
    ResetEvent(m_event);
    ASSERT_EQ(m_usd->SetNotificationHandle(m_event), S_OK);
  }
  GUID Notified() {
    STINOTIFY n;
    std::memset(&n, 0xCC, sizeof n);
    n.dwSize = sizeof n;
    const HRESULT hr = m_usd->GetNotificationData(&n);
    EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    if (n.dwSize == 0) return GUID_NULL;
    EXPECT_EQ(n.dwSize, sizeof n);
    return n.guidNotificationCode;
  }
  // The simulated device closed every link (the session is gone).
  bool AllLinksClosed() {
    for (int i = 0; i < 2000 && m_device->server().ConnectionCount() != 0; ++i) Sleep(1);
    return m_device->server().ConnectionCount() == 0;
  }

  int Listen(const char* name) {
    const int fd = platform::ListenNamedPipe(name);
    EXPECT_GE(fd, 0);
    m_listeners.push_back(fd);
    return fd;
  }

  std::unique_ptr<fenro::sim::TestDevice> m_device;
  std::unique_ptr<DeviceControl> m_control;
  IStiUSD* m_usd = nullptr;
  HANDLE m_event = nullptr;
  HMODULE m_scanif = nullptr;
  HMODULE m_stiusd = nullptr;
  std::vector<int> m_listeners;
};

// What the scanner object itself answers on a session of the test's own.
struct ObjectReport {
  SCANNER_CAPABILITIES caps{};
  bool adf = false, adf2 = false, adf3 = false, compression = false, panel = false, lampTimer = false, gru = false;
  ADF_CAPABILITIES adfCaps{};
  ADF2_CAPABILITIES adf2Caps{};
  ADF3_CAPABILITIES adf3Caps{};
  COMPRESSION_CAPABILITIES compCaps{};
  CONTROL_PANEL_CAPABILITIES panelCaps{};
  bool hasAdfProp = false, hasQfvProp = false, hasExactProp = false;
  DWORD adfProp = 0, qfvProp = 0;
  std::string exactProp;
};

ObjectReport AskTheObject() {
  ObjectReport r;
  IScanner* scanner = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_SCANIF, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                             reinterpret_cast<void**>(&scanner)),
            S_OK);
  if (scanner == nullptr) return r;
  std::u16string port = U16(kPort);
  DWORD session = 0, err = 0;
  EXPECT_EQ(scanner->OpenScannerSession(port.data(), 1, &session, &err), S_OK);
  EXPECT_EQ(scanner->LockScanner(session, 1, 5000, &err), S_OK);
  EXPECT_EQ(scanner->GetScannerCapabilities(session, &r.caps, &err), S_OK);
  auto ask = [scanner](const IID& iid, auto** pp) {
    *pp = nullptr;
    return SUCCEEDED(scanner->QueryInterface(iid, reinterpret_cast<void**>(pp))) && *pp != nullptr;
  };
  IADF* adf = nullptr;
  IADF2* adf2 = nullptr;
  IADF3* adf3 = nullptr;
  ICompression* comp = nullptr;
  IControlPanel* panel = nullptr;
  ILampTimer* lampTimer = nullptr;
  IGRUAdapter* gru = nullptr;
  IHWProperty* prop = nullptr;
  if ((r.adf = ask(IID_IADF, &adf))) {
    EXPECT_EQ(adf->GetADFCapabilities(session, &r.adfCaps, &err), S_OK);
    adf->Release();
  }
  if ((r.adf2 = ask(IID_IADF2, &adf2))) {
    EXPECT_EQ(adf2->GetADF2Capabilities(session, &r.adf2Caps, &err), S_OK);
    adf2->Release();
  }
  if ((r.adf3 = ask(IID_IADF3, &adf3))) {
    EXPECT_EQ(adf3->GetADF3Capabilities(session, &r.adf3Caps, &err), S_OK);
    adf3->Release();
  }
  if ((r.compression = ask(IID_ICompression, &comp))) {
    EXPECT_EQ(comp->GetCompressionCapabilities(session, &r.compCaps, &err), S_OK);
    comp->Release();
  }
  if ((r.panel = ask(IID_IControlPanel, &panel))) {
    EXPECT_EQ(panel->GetControlPanelCapabilities(session, &r.panelCaps, &err), S_OK);
    panel->Release();
  }
  if ((r.lampTimer = ask(IID_ILampTimer, &lampTimer))) lampTimer->Release();
  if ((r.gru = ask(IID_IGRUAdapter, &gru))) gru->Release();
  if (ask(IID_IHWProperty, &prop)) {
    WCHAR tagADF[] = u"ADF";
    WCHAR tagQFV[] = u"QFV";
    WCHAR tagModel[] = u"Exact Model String";
    err = 0;
    r.hasAdfProp = SUCCEEDED(prop->GetHWPropValue(session, tagADF, &r.adfProp, &err)) && err != 14;
    err = 0;
    r.hasQfvProp = SUCCEEDED(prop->GetHWPropValue(session, tagQFV, &r.qfvProp, &err)) && err != 14;
    LPWSTR text = nullptr;
    err = 0;
    r.hasExactProp = SUCCEEDED(prop->GetHWPropString(session, tagModel, &text, &err)) && err != 14 && text != nullptr;
    if (r.hasExactProp) r.exactProp = Narrow(text);
    if (text != nullptr) CoTaskMemFree(text);
    prop->Release();
  }
  scanner->UnlockScanner(session, &err);
  scanner->CloseScannerSession(session, &err);
  scanner->Release();
  return r;
}

TEST_F(RealScanner, TheFirstInitializationPublishesWhatTheScannerObjectReports) {
  Watchdog watchdog;
  Serve();
  Install(InstalledDevice());
  ASSERT_EQ(Start(), S_OK);

  const ObjectReport r = AskTheObject();
  std::string model(reinterpret_cast<const char*>(r.caps.byModelNumber),
                    strnlen(reinterpret_cast<const char*>(r.caps.byModelNumber), 15));
  DWORD depth = 0;
  for (BYTE bits : r.caps.byColorBitsPerChannel) {
    depth = std::max<DWORD>(depth, bits);
    if (bits == 0) break;
  }
  const bool legal = r.caps.dwMaximumHeight >= 4200 || (r.adf && r.adfCaps.dwMaximumHeight >= 4200);
  const DWORD duplexOptions = r.adf3 ? r.adf3Caps.dwADFOptionsSupported : r.adf2 ? r.adf2Caps.dwADFOptionsSupported : 0;
  struct Expected {
    const char* name;
    DWORD value;
  };
  const Expected numbers[] = {
      {"HWCompressionTypesSupported", r.compression ? r.compCaps.dwTypesOfCompression : 0},
      {"HWCompressionTypeDefault", r.compression ? r.compCaps.dwDefaultCompressionType : 0},
      {"HWMaxPixelDepth", depth},
      {"HWLegalConfigSupported", legal ? 1u : 0u},
      {"HWExtendedLampSupported", r.lampTimer ? 1u : 0u},
      {"ADFSupported", r.adf ? (r.hasAdfProp ? r.adfProp : 1u) : 0u},
      {"GRUSupported", r.gru ? (r.hasQfvProp ? r.qfvProp : 1u) : 0u},
      {"ADFDuplexSupported", (duplexOptions & 1) ? 1u : 0u},
      {"HasADFDuplexSwitch", r.adf3 && r.adf3Caps.byHasHWDuplexToggle != 0 ? 1u : 0u},
      {"HW6ColorScanCapableGlass", (r.caps.dwScanModesSupported & 0x8) ? 1u : 0u},
      {"HW6ColorScanCapableGRU", 0},
      {"HWDustAndScratchRemovalCapable", 0},
      {"HasScanButton", r.panel && r.panelCaps.dwDestinationListEntries > 1 ? 2u : 1u},
      {"LoadSettingsOnce", 2},
  };
  for (const Expected& e : numbers) {
    SCOPED_TRACE(e.name);
    DWORD v = 0xDEADBEEF;
    ASSERT_TRUE(DataDword(e.name, &v));
    EXPECT_EQ(v, e.value);
  }
  std::string text;
  ASSERT_TRUE(DataString("ModelString", &text));
  EXPECT_EQ(text, model);
  EXPECT_FALSE(model.empty());
  ASSERT_TRUE(DataString("ExactModelString", &text));
  EXPECT_EQ(text, r.hasExactProp ? r.exactProp : model);
  // The scanner object is a sheet-fed one with a duplex feeder: the publication shows it.
  DWORD adf = 0, duplex = 0;
  ASSERT_TRUE(DataDword("ADFSupported", &adf));
  ASSERT_TRUE(DataDword("ADFDuplexSupported", &duplex));
  EXPECT_EQ(adf, 1u);
  EXPECT_EQ(duplex, 1u);
}

TEST_F(RealScanner, ThePanelLanguageAndTheInstantLampPreferenceReachTheDevice) {
  Watchdog watchdog;
  struct Case {
    const char* language;   // InstalledOSLang
    const char* preference;  // the user's InstantLampWarmUp; nullptr: none
    bool alreadySent;        // the device key records an earlier sending
    BYTE panelByte;          // what the panel's language register holds afterwards
    BYTE nvramByte;          // the instant warm-up byte of the NVRAM afterwards
  };
  const Case cases[] = {
      {"7", "1", false, 0x40, 1},
      {"1", "0", false, 0x01, 0},
      {"3", "1", false, 0x04, 1},
      {"0", "1", false, 0x00, 1},
      {"8", "1", false, 0x00, 1},   // a language the panel cannot show: English
      {"33", "1", false, 0x00, 1},  // out of range: English
      {"7", "1", true, 0x40, 0xAA},
      {"7", nullptr, false, 0x40, 0xAA},
  };
  constexpr uint32_t kInstantWarmupAddress = 93;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " / " + (c.preference ? c.preference : "none") +
                 (c.alreadySent ? " / sent before" : ""));
    // A fresh device each time: its panel register holds only what this driver sent.
    Drop();
    m_device.reset();
    Serve();
    Sim().LampAndNvram().SetNVRAM(kInstantWarmupAddress, {0xAA});
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Corvane\\Pictora");
    if (c.preference != nullptr) Preference(c.preference);
    std::vector<Value> values = InstalledDevice(c.language);
    if (c.alreadySent) values.push_back(Num("", "InstantLampWarmUp", 0));
    Install(values);
    ASSERT_EQ(Start(), S_OK);
    const std::optional<fenro::sim::Bytes> lang = Sim().Service().LCM(7);
    ASSERT_TRUE(lang.has_value());
    EXPECT_EQ(*lang, fenro::sim::Bytes{c.panelByte});
    EXPECT_EQ(Sim().LampAndNvram().NVRAM().at(kInstantWarmupAddress), c.nvramByte);
    DWORD recorded = 0xFFFF;
    DWORD type = 0, size = 4;
    const bool has =
        RegQueryValueExA(m_deviceKey, "InstantLampWarmUp", nullptr, &type, reinterpret_cast<BYTE*>(&recorded), &size) == 0;
    EXPECT_EQ(has, c.preference != nullptr || c.alreadySent);
    if (has && !c.alreadySent) {
      EXPECT_EQ(recorded, c.nvramByte);
    }
  }
}

TEST_F(RealScanner, AButtonPressOnTheDeviceBecomesTheMappedEvent) {
  Watchdog watchdog;
  RegisterSpies();
  enum class Path { kNotification, kStatusPoll };
  struct Case {
    const char* what;
    DWORD subType;
    Path path;
    fenro::sim::Bytes packet;  // the interrupt packet the press sends (notification path)
    uint8_t held;              // the buttons the device's status shows while pressed
    GUID expected;
  };
  const Case cases[] = {
      {"notification thread, the packet names the button", 1, Path::kNotification, {1, 0}, 0, kCopy},
      {"notification thread, the packet only signals", 2, Path::kNotification, {0x5A, 0}, 0x04, kMail},
      {"status poll", 1, Path::kStatusPoll, {}, 0x01, kScan},
      {"status poll, a later button", 1, Path::kStatusPoll, {}, 0x02, kCopy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Drop();
    m_device.reset();
    Serve();
    std::vector<Value> values = InstalledDevice();
    values.push_back(Num("", "DeviceSubType", c.subType));
    Install(values);
    ASSERT_EQ(Start(), S_OK);
    const size_t records = m_manager.Records().size();
    // The scanner object says its lamp needs no warm-up, so a press switches it on.
    ASSERT_FALSE(Sim().LampAndNvram().LampOn());
    fenro::sim::DeviceState state = Sim().State();
    state.buttons = c.held;
    Sim().SetState(state);
    if (c.path == Path::kNotification) {
      Arm();
      fenro::sim::ButtonPresses press(Sim(), {{std::chrono::milliseconds(20), c.packet}});
      ASSERT_EQ(WaitForSingleObject(m_event, kEventWaitMs), WAIT_OBJECT_0);
      EXPECT_TRUE(press.WaitAllDelivered(std::chrono::milliseconds(1000)));
    } else {
      STI_DEVICE_STATUS status{};
      status.dwSize = sizeof status;
      status.StatusMask = STI_DEVSTATUS_ONLINE_STATE | STI_DEVSTATUS_EVENTS_STATE;
      ASSERT_EQ(m_usd->GetStatus(&status), S_OK);
      EXPECT_EQ(status.dwOnlineState, STI_ONLINESTATE_OPERATIONAL);
      EXPECT_EQ(status.dwEventHandlingState & STI_EVENTHANDLING_PENDING, STI_EVENTHANDLING_PENDING);
      EXPECT_TRUE(Sim().LampAndNvram().LampOn());
    }
    EXPECT_EQ(Notified(), c.expected);
    // The scan manager was told which scanner, a USB one.
    const std::vector<ScanManagerRecord> told = m_manager.Records();
    ASSERT_GT(told.size(), records);
    EXPECT_EQ(told.back().wIOType, 1);
    EXPECT_EQ(Sim().PendingInterrupts(), 0u);
    // A driver that reads the buttons for the event switched the lamp on with it.
    EXPECT_EQ(Sim().LampAndNvram().LampOn(), c.path == Path::kStatusPoll || c.subType == 2);
    // Released, the event was handed out once and the buttons show nothing to the next poll.
    state.buttons = 0;
    Sim().SetState(state);
    EXPECT_EQ(Notified(), GUID_NULL);
    STI_DEVICE_STATUS status{};
    status.dwSize = sizeof status;
    status.StatusMask = STI_DEVSTATUS_EVENTS_STATE;
    ASSERT_EQ(m_usd->GetStatus(&status), S_OK);
    EXPECT_EQ(status.dwEventHandlingState & STI_EVENTHANDLING_PENDING, 0u);
    EXPECT_EQ(Notified(), GUID_NULL);
  }
}

TEST_F(RealScanner, PanelAndDeviceManagementPacketsReachTheirPipes) {
  Watchdog watchdog;
  Serve();
  const int panel = Listen("PanelReader");
  const int management = Listen("DeviceManager");
  Install(InstalledDevice());
  ASSERT_EQ(Start(), S_OK);
  Arm();
  using B = fenro::sim::Bytes;
  fenro::sim::ButtonPresses packets(Sim(), {{std::chrono::milliseconds(0), B{0x80, 3, 'a', 'b', 'c', 0, 0, 0}},
                                            {std::chrono::milliseconds(5), B{0x81, 2, 'x', 'y', 0, 0, 0, 0}},
                                            {std::chrono::milliseconds(10), B{0x80, 6, 'C', 'o', 'p', 'y', ':', '2'}},
                                            {std::chrono::milliseconds(15), B{2, 0, 0, 0, 0, 0, 0, 0}}});
  // The messages did not end the thread: the button after them came through.
  ASSERT_EQ(WaitForSingleObject(m_event, kEventWaitMs), WAIT_OBJECT_0);
  EXPECT_EQ(Notified(), kMail);
  EXPECT_EQ(Received(panel), (std::vector<std::string>{std::string("abc\0", 4), std::string("Copy:2\0", 7)}));
  EXPECT_EQ(Received(management), std::vector<std::string>{std::string("xy\0", 3)});
}

TEST_F(RealScanner, ReleaseClosesTheSessionAndTheNextDriverConnectsAgain) {
  Watchdog watchdog;
  Serve();
  Install(InstalledDevice());
  ASSERT_EQ(Start(), S_OK);
  EXPECT_GE(m_device->server().ConnectionCount(), 1u);
  // The default escape tells the scan manager about the scanner, when there is one.
  EXPECT_EQ(m_usd->Escape(0x102A, nullptr, 0, nullptr, 0, nullptr), REGDB_E_CLASSNOTREG);
  RegisterSpies();
  EXPECT_EQ(m_usd->Escape(0x102A, nullptr, 0, nullptr, 0, nullptr), S_OK);
  ASSERT_EQ(m_manager.Records().size(), 1u);
  EXPECT_EQ(m_manager.Records()[0].wIOType, 1);
  EXPECT_EQ(m_usd->Escape(0x1000, nullptr, 0, nullptr, 0, nullptr), E_NOTIMPL);
  Arm();
  Drop();
  EXPECT_TRUE(AllLinksClosed());

  // Settings published: the next driver only opens its session, and works as the first did.
  const size_t languageWrites = Sim().Exchanges().size();
  ASSERT_EQ(Start(), S_OK);
  EXPECT_GE(m_device->server().ConnectionCount(), 1u);
  size_t panelWrites = 0;
  const std::vector<fenro::sim::ExchangeRecord> all = Sim().Exchanges();
  for (size_t i = languageWrites; i < all.size(); ++i)
    if (all[i].command.op == 0x2A && all[i].command.code == 0x2E) ++panelWrites;
  EXPECT_EQ(panelWrites, 0u);
  STI_DEVICE_STATUS status{};
  status.dwSize = sizeof status;
  status.StatusMask = STI_DEVSTATUS_ONLINE_STATE;
  ASSERT_EQ(m_usd->GetStatus(&status), S_OK);
  EXPECT_EQ(status.dwOnlineState, 1u);
  Arm();
  ASSERT_TRUE(Sim().QueueInterrupt({0, 0}));
  ASSERT_EQ(WaitForSingleObject(m_event, kEventWaitMs), WAIT_OBJECT_0);
  EXPECT_EQ(Notified(), kScan);
  Drop();
  EXPECT_TRUE(AllLinksClosed());
}

TEST_F(RealScanner, TheServiceStandInPrintsTheEventOfAPressOnTheSimulatorDaemon) {
  Watchdog watchdog;
  const std::string deviceDir = m_dir + "/devices";
  const std::vector<std::pair<std::string, std::string>> env = {{"FENRO_DEVICE_DIR", deviceDir},
                                                                {"FENRO_TIME_SCALE", "1"}};
  // The third button, pressed once the daemon has served for a moment; the packet waits in
  // the device until the driver asks for it.
  Program daemon({FENRO_SCANNER_SIM, "--device", "usbscan0", "--button-at", "300:2"}, env);
  ASSERT_EQ(daemon.Line().rfind("fenro-scanner-sim: serving usbscan0", 0), 0u);
  Install(InstalledDevice());
  Program sti({FENRO_STI_TOOL, "--device-key", kDeviceKeyPath, "--events", "1"}, env);
  EXPECT_EQ(sti.Line(), "initialized {9155B244-06F5-4636-B897-91E960118AC5} on \\\\.\\usbscan0: 0x00000000");
  EXPECT_EQ(sti.Line(), "capabilities: version 2, generic 0x0");
  EXPECT_EQ(sti.Line(), "event " + platform::GuidToString(kMail));
  EXPECT_EQ(sti.Line(), "stopped");
  EXPECT_EQ(sti.Stop(SIGTERM), 0);
  // The run published the device's capabilities on the way, as the in-process driver does.
  DWORD once = 0;
  EXPECT_TRUE(DataDword("LoadSettingsOnce", &once));
  EXPECT_EQ(once, 2u);
  EXPECT_EQ(daemon.Stop(SIGTERM), 0);
  EXPECT_EQ(daemon.Line(), "fenro-scanner-sim: stopped (SIGTERM)");
}

TEST_F(RealScanner, TheServiceStandInFollowsTheDeviceAwayAndBackAndItsEventsResume) {
  Watchdog watchdog(60);
  const std::string deviceDir = m_dir + "/devices";
  // The stand-in's clock at a fiftieth: the driver's ten port attempts take a fifth of a second.
  constexpr double kScale = 0.02;
  const std::vector<std::pair<std::string, std::string>> env = {{"FENRO_DEVICE_DIR", deviceDir},
                                                                {"FENRO_TIME_SCALE", "0.02"}};
  const std::string port = "\\\\.\\usbscan0";
  auto serve = [&](const char* pressAt) {
    std::vector<std::string> args = {FENRO_SCANNER_SIM, "--device", "usbscan0"};
    if (pressAt != nullptr) args.insert(args.end(), {"--button-at", pressAt});
    auto daemon = std::make_unique<Program>(args, env);
    EXPECT_EQ(daemon->Line().rfind("fenro-scanner-sim: serving usbscan0", 0), 0u);
    return daemon;
  };
  // SIGKILL leaves the device's socket file behind: only the driver finds the device gone.
  auto unplug = [&](std::unique_ptr<Program>& daemon, Program& sti, int sig = SIGTERM) {
    EXPECT_EQ(daemon->Stop(sig), sig == SIGTERM ? 0 : -1);
    daemon.reset();
    EXPECT_EQ(sti.Line(), "device " + port + " gone: releasing the driver");
    EXPECT_EQ(sti.Line(), "driver released; waiting for " + port);
  };
  std::unique_ptr<Program> daemon = serve(nullptr);
  Install(InstalledDevice());
  Program sti({FENRO_STI_TOOL, "--device-key", kDeviceKeyPath}, env);
  EXPECT_EQ(sti.Line(), "initialized {9155B244-06F5-4636-B897-91E960118AC5} on " + port + ": 0x00000000");
  EXPECT_EQ(sti.Line(), "capabilities: version 2, generic 0x0");

  // Gone for 15 and for 60 seconds of the stand-in's clock, both past the driver's own
  // attempts, and once killed; the first press after each return is the event.
  const struct {
    int seconds;
    int sig;
  } absences[] = {{15, SIGTERM}, {60, SIGTERM}, {15, SIGKILL}};
  for (const auto& [seconds, sig] : absences) {
    SCOPED_TRACE(std::to_string(seconds) + (sig == SIGKILL ? " s, killed" : " s"));
    unplug(daemon, sti, sig);
    ::usleep(static_cast<useconds_t>(seconds * 1e6 * kScale));
    daemon = serve("300:2");
    EXPECT_EQ(sti.Line(), "device " + port + " is back");
    EXPECT_EQ(sti.Line(), "initialized {9155B244-06F5-4636-B897-91E960118AC5} on " + port + ": 0x00000000");
    EXPECT_EQ(sti.Line(), "capabilities: version 2, generic 0x0");
    EXPECT_EQ(sti.Line(), "event " + platform::GuidToString(kMail));
  }

  // Told to stop while it waits for the device: it ends at once.
  unplug(daemon, sti);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(sti.Stop(SIGTERM), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_EQ(sti.Line(), "stopped");
}

TEST_F(RealScanner, TheServiceStandInArmsTheDriverAgainWhenItsThreadGaveUpOnFailedReads) {
  Watchdog watchdog(60);
  Serve();
  Install(InstalledDevice());
  // The stand-in's clock at a fiftieth: its quiet spell before arming again is a fifth of a second.
  Program sti({FENRO_STI_TOOL, "--device-key", kDeviceKeyPath}, {{"FENRO_TIME_SCALE", "0.02"}});
  EXPECT_EQ(sti.Line(), "initialized {9155B244-06F5-4636-B897-91E960118AC5} on " + std::string(kPort) + ": 0x00000000");
  EXPECT_EQ(sti.Line(), "capabilities: version 2, generic 0x0");

  // Waits of the device's interrupt pipe up to `n` since the start (bounded, real time).
  auto waitsReach = [&](uint64_t n) {
    for (int ms = 0; ms < 5000 && Sim().Counters().eventWaits < n; ++ms) ::usleep(1000);
    return Sim().Counters().eventWaits >= n;
  };
  ASSERT_TRUE(waitsReach(1));
  const uint64_t waits = Sim().Counters().eventWaits;
  // The press ends the armed thread; the one armed after it has its every read fail until it
  // gives up, the device file still there and answering.
  fenro::sim::Fault failedReads{fenro::sim::FaultKind::kEventError, 0, 10, std::nullopt, std::nullopt, 0};
  Sim().AddFault(failedReads);
  ASSERT_TRUE(Sim().QueueInterrupt({1, 0}));
  EXPECT_EQ(sti.Line(), "event " + platform::GuidToString(kCopy));
  ASSERT_TRUE(waitsReach(waits + 10));

  // The device answers again: the next press becomes its event.
  ASSERT_TRUE(Sim().QueueInterrupt({2, 0}));
  EXPECT_EQ(sti.Line(), "event " + platform::GuidToString(kMail));
  EXPECT_EQ(sti.Stop(SIGTERM), 0);
  EXPECT_EQ(sti.Line(), "stopped");
}

TEST_F(RealScanner, AFrontEndScansWhileTheDriverHoldsItsSessionAndPollsTheButtons) {
  Watchdog watchdog(60);
  Serve();
  std::vector<fenro::sim::Sheet> sheets(2);
  sheets[0].seed = 1;
  sheets[1].seed = 2;
  Sim().Stream().LoadSheets(std::move(sheets));
  Install(InstalledDevice());
  ASSERT_EQ(Start(), S_OK);
  Arm();

  // The service keeps asking for the status while the front-end scans in a process of its
  // own; a poll that finds the scanner taken says so, and nothing else goes wrong.
  std::atomic<bool> scanning{true};
  std::atomic<int> polls{0}, refused{0}, failed{0};
  std::thread poller([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    while (scanning.load()) {
      STI_DEVICE_STATUS status{};
      status.dwSize = sizeof status;
      status.StatusMask = STI_DEVSTATUS_ONLINE_STATE | STI_DEVSTATUS_EVENTS_STATE;
      const HRESULT hr = m_usd->GetStatus(&status);
      ++polls;
      if (hr == static_cast<HRESULT>(0x80070021))
        ++refused;
      else if (hr != S_OK)
        ++failed;
      Sleep(5);
    }
    CoUninitialize();
  });
  const std::string out = m_dir + "/scans";
  Program scan({FENRO_SCAN_TOOL, "--output", out, "--duplex", "--resolution", "150", "--area", "0,0,600,600",
                "--quiet"},
               {{"FENRO_TIME_SCALE", "1"}});
  const int status = scan.Stop(0);
  scanning.store(false);
  poller.join();
  EXPECT_EQ(status, 0);
  for (const char* file : {"page-001-front.ppm", "page-001-back.ppm", "page-002-front.ppm", "page-002-back.ppm"}) {
    struct stat st {};
    EXPECT_EQ(::stat((out + "/" + file).c_str(), &st), 0) << file;
  }
  EXPECT_GT(polls.load(), 0);
  EXPECT_EQ(failed.load(), 0);

  // The driver's session and its notification thread came through the scan unharmed.
  ASSERT_TRUE(Sim().QueueInterrupt({1, 0}));
  ASSERT_EQ(WaitForSingleObject(m_event, kEventWaitMs), WAIT_OBJECT_0);
  EXPECT_EQ(Notified(), kCopy);
}

TEST_F(RealScanner, AScannerTakenAtTheFirstInitializationIsPublishedAtTheNext) {
  Watchdog watchdog;
  Serve();
  Install(InstalledDevice());
  // A front-end holds the scanner while the service starts the driver.
  IScanner* other = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_SCANIF, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                             reinterpret_cast<void**>(&other)),
            S_OK);
  std::u16string port = U16(kPort);
  DWORD session = 0, err = 0;
  ASSERT_EQ(other->OpenScannerSession(port.data(), 1, &session, &err), S_OK);
  ASSERT_EQ(other->LockScanner(session, 1, 5000, &err), S_OK);
  EXPECT_EQ(Start(), S_OK);
  DWORD once = 0;
  EXPECT_FALSE(DataDword("HasScanButton", &once));
  EXPECT_FALSE(DataDword("LoadSettingsOnce", &once) && once == 2);
  // Nothing of the first load's settings reached the device either: the language waits.
  EXPECT_FALSE(Sim().Service().LCM(7).has_value());
  // The driver still works with the scanner taken: its poll says so.
  STI_DEVICE_STATUS status{};
  status.dwSize = sizeof status;
  status.StatusMask = STI_DEVSTATUS_EVENTS_STATE;
  EXPECT_EQ(m_usd->GetStatus(&status), static_cast<HRESULT>(0x80070021));
  Drop();
  other->UnlockScanner(session, &err);
  other->CloseScannerSession(session, &err);
  other->Release();

  ASSERT_EQ(Start(), S_OK);
  ASSERT_TRUE(DataDword("LoadSettingsOnce", &once));
  EXPECT_EQ(once, 2u);
  EXPECT_TRUE(DataDword("HasScanButton", &once));
  const std::optional<fenro::sim::Bytes> lang = Sim().Service().LCM(7);
  ASSERT_TRUE(lang.has_value());
  EXPECT_EQ(*lang, fenro::sim::Bytes{0x40});
}

TEST_F(RealScanner, AnUnpluggedScannerFailsThePollsAndTheDriverStillGoesCleanly) {
  Watchdog watchdog;
  Serve();
  Install(InstalledDevice());
  ASSERT_EQ(Start(), S_OK);
  Arm();
  m_device->server().DropConnections();
  // Polls say the device is not there; none hangs, none reports a press.
  for (int i = 0; i < 3; ++i) {
    STI_DEVICE_STATUS status{};
    status.dwSize = sizeof status;
    status.StatusMask = STI_DEVSTATUS_ONLINE_STATE | STI_DEVSTATUS_EVENTS_STATE;
    EXPECT_TRUE(FAILED(m_usd->GetStatus(&status)));
    EXPECT_EQ(status.dwEventHandlingState & STI_EVENTHANDLING_PENDING, 0u);
    EXPECT_EQ(Notified(), GUID_NULL);
  }
  Drop();
  // Plugged in again: the next driver works.
  ASSERT_EQ(Start(), S_OK);
  Arm();
  ASSERT_TRUE(Sim().QueueInterrupt({2, 0}));
  ASSERT_EQ(WaitForSingleObject(m_event, kEventWaitMs), WAIT_OBJECT_0);
  EXPECT_EQ(Notified(), kMail);
}

}  // namespace
}  // namespace stitest

#endif  // FENRO_SCANIF_LIBRARY
