// Initialize against the scripted scanner class: the host thread's apartment and the proxies
// other threads reach the object through, the session's life, the model, the connection kind
// and every way the initialisation can fail.
#include <thread>

#include "sti_driver/tests/sti_test_support.h"

namespace stitest {
namespace {

// Adds nothing to DriverTest; the fake scanner, the reporter and the device key that the tests use
// come from the base.
class Initialize : public DriverTest {};

// Runs in three phases with a Reset of the fake between them, so that each list of calls holds
// only what its own phase caused.
TEST_F(Initialize, TheHostThreadOwnsTheObjectAndServesEveryOtherThread) {
  Watchdog watchdog;
  Device(BasicDevice());
  DeviceControl control(u"\\\\.\\Usbscan0");
  CFenroUsd* driver = NewDriver();
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ(driver->Initialize(&control, 0x01000002, m_deviceKey), S_OK);
  // One reference is the test's own and the second is the driver's; the count has to be back at 1
  // after the last release.
  EXPECT_EQ(control.Refs(), 2u);
  const DWORD host = driver->HostThread().GetThreadId();
  ASSERT_NE(host, 0u);
  EXPECT_NE(host, GetCurrentThreadId());
  EXPECT_EQ(driver->GetSession(), 0x100u);

  // The object was made and its session opened on the host thread, with the port name and
  // the connection kind; the model was known, so no session of its own came first.
  std::vector<FakeCall> calls = m_fake->Calls();
  // Asserted before the loop, because the argument checks inside it run only for a call of this
  // name and would otherwise pass without one.
  ASSERT_EQ(m_fake->Count("OpenScannerSession"), 1);
  for (const FakeCall& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.thread, host);
    if (c.name == "OpenScannerSession") {
      ASSERT_GE(c.args.size(), 1u);
      EXPECT_EQ(c.args[0], 1u);
      // The fake records the connection kind as the first argument and then the port name, one
      // character to each DWORD. Skipping one element leaves the name.
      EXPECT_EQ(std::u16string(c.args.begin() + 1, c.args.end()), u"\\\\.\\Usbscan0");
    }
  }

  // Threads of other apartments, and one with no apartment at all, reach it only through
  // the table; each call runs on the host thread.
  m_fake->Reset();
  m_fake->buttonStates = {0, 0};
  auto poll = [driver] {
    STI_DEVICE_STATUS status{};
    status.dwSize = sizeof status;
    status.StatusMask = STI_DEVSTATUS_EVENTS_STATE;
    EXPECT_EQ(driver->GetStatus(&status), S_OK);
  };
  // A std::thread enters no apartment by itself, so this poll comes from a thread without one.
  // Joining at once keeps the two polls from overlapping.
  std::thread(poll).join();
  poll();
  IScanner* proxy = nullptr;
  ASSERT_EQ(driver->HostThread().FetchScanner(&proxy), S_OK);
  DWORD err = 0;
  EXPECT_EQ(proxy->LockScanner(0x100, 1, 0, &err), S_OK);
  // The fetched pointer carries a reference of its own, which has to go before the driver does if
  // the count of live objects is to reach 0.
  proxy->Release();
  calls = m_fake->Calls();
  // An empty list would let the loop below pass without having checked a thread.
  ASSERT_FALSE(calls.empty());
  for (const FakeCall& c : calls) EXPECT_EQ(c.thread, host) << c.name;

  // The last release closes the session on the host thread and drops the object.
  m_fake->Reset();
  driver->Release();
  // Read with no wait in between, so Release must not return before the host thread has closed the
  // session and dropped the object.
  calls = m_fake->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "CloseScannerSession");
  EXPECT_EQ(calls[0].args, std::vector<DWORD>{0x100});
  EXPECT_EQ(calls[0].thread, host);
  EXPECT_EQ(m_fake->liveObjects, 0);
  EXPECT_EQ(control.Refs(), 1u);
  // The creating thread stays in the apartment it had.
  APTTYPE type{};
  DWORD qualifier = 0;
  // The result matters as much as the type: on a thread that has lost its apartment this call
  // returns an error.
  EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
  EXPECT_EQ(type, APTTYPE_MTA);
}

TEST_F(Initialize, FailuresReturnTheirCauseAndLeaveNothingRunning) {
  Watchdog watchdog;
  RegisterSpies();
  struct Case {
    const char* what;
    std::vector<Value> device;
    std::u16string port;
    HRESULT portResult;
    std::function<void(FakeScannerState&)> script;
    HRESULT expected;
    bool hostThread;
    int reportsOfNoScanner;
  };
  // The first three rows stop before a host thread is started, and the empty port name even counts
  // as success. The other four start it: three of them get no scanner object and report that once,
  // while the refused session hands its own code back without a report.
  const Case cases[] = {
      {"port query fails", BasicDevice(), u"\\\\.\\usbscan0", static_cast<HRESULT>(0x80070005), nullptr, static_cast<HRESULT>(0x80070005), false,
       0},
      {"empty port name", BasicDevice(), u"", S_OK, nullptr, S_OK, false, 0},
      {"network device without its identifier",
       {Str("DeviceData", "FenroCLSID", kFakeClsidText), Num("DeviceData", "FenroIOType", 5)},
       u"\\\\.\\usbscan0", S_OK, nullptr, E_INVALIDARG, false, 0},
      {"scanner object cannot be made", BasicDevice(), u"\\\\.\\usbscan0", S_OK,
       [](FakeScannerState& s) { s.failCreate = true; }, E_FAIL, true, 1},
      {"no scanner class named", {Num("DeviceData", "FenroIOType", 1), Str("DeviceData", "ModelString", "Q")},
       u"\\\\.\\usbscan0", S_OK, nullptr, E_FAIL, true, 1},
      {"a class that is no identifier",
       {Str("DeviceData", "FenroCLSID", "{not-a-class}"), Num("DeviceData", "FenroIOType", 1),
        Str("DeviceData", "ModelString", "Q")},
       u"\\\\.\\usbscan0", S_OK, nullptr, E_FAIL, true, 1},
      {"session refused", BasicDevice(), u"\\\\.\\usbscan0", S_OK,
       [](FakeScannerState& s) { s.openResult = static_cast<HRESULT>(0x80040201); }, static_cast<HRESULT>(0x80040201),
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_fake->Reset();
    m_reporter.Clear();
    // A null subkey empties the key but keeps the key itself, so m_deviceKey stays usable and no
    // value of the previous row, such as its ModelString, reaches this one.
    RegDeleteTreeA(m_deviceKey, nullptr);
    Device(c.device);
    // Has to come after Reset, which would undo it. Rows with nullptr hold an empty function, and
    // calling that would throw.
    if (c.script) c.script(*m_fake);
    DeviceControl control(c.port, c.portResult);
    CFenroUsd* driver = NewDriver();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->Initialize(&control, 0, m_deviceKey), c.expected);
    // The thread handle stays with the driver even when Initialize fails, so it shows how far the
    // initialisation came.
    EXPECT_EQ(driver->HostThread().GetThreadHandle() != nullptr, c.hostThread);
    int reports = 0;
    for (const Report& r : m_reporter.Reports()) {
      EXPECT_EQ(r.code, kStatusEventNoScanner);
      EXPECT_FALSE(r.hasText);
      EXPECT_EQ(r.source, u"{E0B3375B-ECFC-4db1-9460-7FFB931510BB}");
      EXPECT_EQ(r.category, 31);
      EXPECT_EQ(r.p1, 0);
      EXPECT_EQ(r.p2, 1);
      EXPECT_EQ(r.vt, VT_EMPTY);
      ++reports;
    }
    // The loop accepts an empty list, so only this count catches a report that did not come.
    EXPECT_EQ(reports, c.reportsOfNoScanner);
    // A status poll on a driver without a scanner fails cleanly.
    STI_DEVICE_STATUS status{};
    status.StatusMask = STI_DEVSTATUS_EVENTS_STATE;
    // Leaves out just the refused session: there hostThread is true and the report count is 0, so
    // both halves are false. In that row the scanner object was made.
    if (!c.hostThread || c.reportsOfNoScanner != 0) {
      EXPECT_TRUE(FAILED(driver->GetStatus(&status)));
    }
    driver->Release();
    EXPECT_EQ(m_fake->liveObjects, 0);
    EXPECT_EQ(control.Refs(), 1u);
  }
  CFenroUsd* driver = NewDriver();
  // Stands outside the table because each row passes a real control.
  EXPECT_EQ(driver->Initialize(nullptr, 0, m_deviceKey), E_INVALIDARG);
  driver->Release();
}

TEST_F(Initialize, TheConnectionKindComesFromTheDataOrThePortName) {
  Watchdog watchdog;
  struct Case {
    std::u16string port;
    std::vector<Value> extra;  // besides the class and model
    WORD ioType;
    std::u16string opened;
  };
  // Without FenroIOType the port name decides: usb gives 1, par 2, scsi 3, dot4 4 and an unmatched
  // name 0. ParScsi fits two of them and has to give 3. A stored value wins over the name, so
  // scsi2 with a stored 1 gives 1. Kind 5 opens the NetworkDeviceID in place of the port, and for
  // kind 2 the expected name is empty.
  const Case cases[] = {
      {u"\\\\.\\Usbscan0", {}, 1, u"\\\\.\\Usbscan0"},
      {u"\\\\.\\scsi2", {}, 3, u"\\\\.\\scsi2"},
      {u"\\\\.\\ParScsi", {}, 3, u"\\\\.\\ParScsi"},
      {u"LPT1 par", {}, 2, u""},
      {u"\\\\.\\dot4_07", {}, 4, u"\\\\.\\dot4_07"},
      {u"\\\\.\\elsewhere", {}, 0, u"\\\\.\\elsewhere"},
      {u"\\\\.\\scsi2", {Num("DeviceData", "FenroIOType", 1)}, 1, u"\\\\.\\scsi2"},
      {u"\\\\.\\usbscan0",
       {Num("DeviceData", "FenroIOType", 5), Str("DeviceData", "NetworkDeviceID", "net-device-7")},
       5,
       u"net-device-7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.port.begin(), c.port.end()));
    m_fake->Reset();
    RegDeleteTreeA(m_deviceKey, nullptr);
    // FenroIOType is left out so that the port name has to decide unless the row adds a value; the
    // model is given so that no learning session comes first.
    Device({Str("DeviceData", "FenroCLSID", kFakeClsidText), Str("DeviceData", "ModelString", "Q520RX")});
    Device(c.extra);
    DeviceControl control(c.port);
    CFenroUsd* driver = NewDriver();
    ASSERT_EQ(driver->Initialize(&control, 0, m_deviceKey), S_OK);
    EXPECT_EQ(driver->GetIOType(), c.ioType);
    EXPECT_EQ(driver->GetScanManagerRecord().wIOType, c.ioType);
    // Read as raw bytes to show that nothing but the connection kind is filled in.
    const BYTE* raw = reinterpret_cast<const BYTE*>(&driver->GetScanManagerRecord());
    for (size_t i = 0; i < sizeof(ScanManagerRecord); ++i) {
      // The kind is a WORD at offset 1024, low byte first. For kind 3 byte 1024 holds 3 and byte
      // 1025 holds 0; the comparison of wIOType above covers the high byte.
      if (i != 1024 && i != 1025) {
        ASSERT_EQ(raw[i], 0) << i;
      }
    }
    EXPECT_EQ(raw[1024], c.ioType);
    for (const FakeCall& call : m_fake->Calls()) {
      if (call.name != "OpenScannerSession") continue;
      EXPECT_EQ(call.args[0], c.ioType);
      EXPECT_EQ(std::u16string(call.args.begin() + 1, call.args.end()), c.opened);
    }
    driver->Release();
  }
}

TEST_F(Initialize, AnUnknownModelIsLearnedWithASessionOfItsOwnFirst) {
  Watchdog watchdog;
  struct Case {
    bool factory;
    std::vector<std::string> calls;
  };
  // The first six calls are the learning session, from creating an object to closing its session.
  // The driver then makes a second object for its lasting session, through CreateForModel when the
  // class offers the model factory and through CreateInstance when it does not.
  const Case cases[] = {
      {false,
       {"CreateInstance", "OpenScannerSession", "LockScanner", "GetScannerCapabilities", "UnlockScanner",
        "CloseScannerSession", "CreateInstance", "OpenScannerSession"}},
      {true,
       {"CreateInstance", "OpenScannerSession", "LockScanner", "GetScannerCapabilities", "UnlockScanner",
        "CloseScannerSession", "CreateForModel", "OpenScannerSession"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factory);
    m_fake->Reset();
    m_fake->offerModelFactory = c.factory;
    // Ten characters and the terminating zero make the 11 bytes.
    std::memcpy(m_fake->caps.byModelNumber, "Q999 model", 11);
    m_fake->caps.wLampWarmupTime = 5;
    RegDeleteTreeA(m_deviceKey, nullptr);
    // Leaving out ModelString is what makes the model unknown. LoadSettingsOnce at 2 marks the
    // settings as published, which keeps the first load's own calls out of the exact list compared
    // below.
    Device({Str("DeviceData", "FenroCLSID", kFakeClsidText), Num("DeviceData", "FenroIOType", 1),
            Num("DeviceData", "LoadSettingsOnce", 2)});
    DeviceControl control(u"\\\\.\\usbscan0");
    CFenroUsd* driver = NewDriver();
    ASSERT_EQ(driver->Initialize(&control, 0, m_deviceKey), S_OK);
    EXPECT_EQ(m_fake->Names(), c.calls);
    EXPECT_STREQ(driver->HostThread().GetModel(), "Q999 model");
    if (c.factory) {
      EXPECT_EQ(m_fake->factoryModel, u"Q999 model");
    }
    driver->Release();
    EXPECT_EQ(m_fake->liveObjects, 0);
  }
}

TEST_F(Initialize, ASecondInitializeIsRefused) {
  Watchdog watchdog;
  Device(BasicDevice());
  DeviceControl control(u"\\\\.\\usbscan0");
  CFenroUsd* driver = NewDriver();
  ASSERT_EQ(driver->Initialize(&control, 0, m_deviceKey), S_OK);
  const HANDLE first = driver->HostThread().GetThreadHandle();
  EXPECT_EQ(driver->Initialize(&control, 0, m_deviceKey), E_UNEXPECTED);
  // The same handle shows that no second thread replaced the first, and the count below that no
  // second session was opened.
  EXPECT_EQ(driver->HostThread().GetThreadHandle(), first);
  EXPECT_EQ(m_fake->Count("OpenScannerSession"), 1);
  driver->Release();
  EXPECT_EQ(m_fake->Count("CloseScannerSession"), 1);
}

TEST_F(Initialize, AQuitMessageEndsTheHostThreadWithItsCode) {
  Watchdog watchdog;
  Device(BasicDevice());
  DeviceControl control(u"\\\\.\\usbscan0");
  CFenroUsd* driver = NewDriver();
  ASSERT_EQ(driver->Initialize(&control, 0, m_deviceKey), S_OK);
  // The wParam of WM_QUIT becomes the thread's exit code, hence the 7 expected below. Posting
  // works only once the thread has a message queue, so Initialize must not return before that.
  ASSERT_TRUE(PostThreadMessageA(driver->HostThread().GetThreadId(), WM_QUIT, 7, 0));
  // The driver keeps the handle open after the thread has ended, which is why the wait and the
  // exit code still work. The watchdog bounds the infinite wait.
  ASSERT_EQ(WaitForSingleObject(driver->HostThread().GetThreadHandle(), INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(driver->HostThread().GetThreadHandle(), &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(m_fake->Count("CloseScannerSession"), 1);
  EXPECT_EQ(m_fake->liveObjects, 0);
  // The object is gone; the driver says so instead of reaching for it.
  IScanner* p = nullptr;
  EXPECT_EQ(driver->HostThread().FetchScanner(&p), E_FAIL);
  EXPECT_EQ(p, nullptr);
  driver->Release();
  // The host thread closed the session as it ended, so the release must not close it a second
  // time.
  EXPECT_EQ(m_fake->Count("CloseScannerSession"), 1);
}

// Uses a bare thread object without a driver. Neither the wait nor the stop may block when there
// is no thread to wait for.
TEST_F(Initialize, AThreadNeverStartedIsWaitedForAtOnce) {
  Watchdog watchdog;
  CFenroThread thread;
  thread.WaitForExit();
  thread.Stop();
  IScanner* p = nullptr;
  EXPECT_EQ(thread.FetchScanner(&p), E_FAIL);
  EXPECT_EQ(thread.GetCookie(), 0u);
}

TEST_F(Initialize, ACreatorInASingleThreadedApartmentKeepsItsCountBalanced) {
  Watchdog watchdog;
  Device(BasicDevice());
  // An apartment belongs to a thread and the test's own is multithreaded, so the single-threaded
  // creator needs a fresh one. A failed ASSERT in here leaves only the lambda.
  std::thread([this] {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    DeviceControl control(u"\\\\.\\usbscan0");
    CFenroUsd* driver = NewDriver();
    ASSERT_EQ(driver->Initialize(&control, 0, m_deviceKey), S_OK);
    driver->Release();
    // One leave undoes this thread's own entry: the next entry is a first one again.
    CoUninitialize();
    // CoInitialize gives S_OK only on a first entry and S_FALSE on a nested one. Had the driver
    // left one entry behind, the count would have gone from 2 to 1 above and this would be
    // S_FALSE.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
  }).join();
}

}  // namespace
}  // namespace stitest
