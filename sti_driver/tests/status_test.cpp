// The driver's interface methods: the simple answers, the button poll behind the status and
// notification queries, the scan manager's notice and the argument checks.
#include <functional>

#include "sti_driver/tests/sti_test_support.h"

namespace stitest {
namespace {

constexpr GUID kScan = platform::MakeGuid("11111111-0000-0000-0000-000000000000");
constexpr GUID kCopy = platform::MakeGuid("22222222-0000-0000-0000-000000000000");
constexpr GUID kMail = platform::MakeGuid("33333333-0000-0000-0000-000000000000");

// Indexes 0, 1 and 2 map to kScan, kCopy and kMail, so a test can tell from the GUID which button
// position the driver picked. The rows in the button poll test rely on this order.
std::vector<Value> ThreeButtons() {
  return {Num("Events\\Scan", "Index", 0), Str("Events\\Scan", "GUID", platform::GuidToString(kScan)),
          Num("Events\\Copy", "Index", 1), Str("Events\\Copy", "GUID", platform::GuidToString(kCopy)),
          Num("Events\\Mail", "Index", 2), Str("Events\\Mail", "GUID", platform::GuidToString(kMail))};
}

class Status : public DriverTest {
 protected:
  // The driver goes first, while m_control, which it was initialized with, and the base fixture
  // still exist. The null check covers a test that ends before Start has made a driver.
  void TearDown() override {
    if (m_driver != nullptr) m_driver->Release();
    m_driver = nullptr;
    DriverTest::TearDown();
  }
  // Can be called repeatedly in one test: the previous driver is released and the device key
  // emptied, so no registry value leaks from one case into the next. The key itself stays open,
  // because a null subkey deletes only its contents. A failed assertion in here leaves Start
  // alone; the calling test carries on.
  void Start(const std::vector<Value>& values) {
    if (m_driver != nullptr) m_driver->Release();
    RegDeleteTreeA(m_deviceKey, nullptr);
    Device(BasicDevice());
    Device(values);
    m_driver = NewDriver();
    ASSERT_EQ(m_driver->Initialize(&m_control, 0, m_deviceKey), S_OK);
    // Drops the calls made during Initialize, so later counts cover only what the test itself
    // triggers. Other settings on the fake are left as they are.
    m_fake->calls.clear();
  }
  DeviceControl m_control{u"\\\\.\\usbscan0"};
  CFenroUsd* m_driver = nullptr;
};

TEST_F(Status, TheSimpleMethodsAnswerAsTheServiceExpects) {
  Watchdog watchdog;
  Start({});
  STI_USD_CAPS caps{7, 7};
  EXPECT_EQ(m_driver->GetCapabilities(&caps), S_OK);
  EXPECT_EQ(caps.dwVersion, 2u);
  EXPECT_EQ(caps.dwGenericCaps, 0u);
  STI_DIAG diag;
  // The 0xCC fill proves that the driver writes every byte. Even the dwSize set below must come
  // back as zero, as the loop over the raw bytes checks.
  std::memset(&diag, 0xCC, sizeof diag);
  diag.dwSize = sizeof diag;
  EXPECT_EQ(m_driver->Diagnostic(&diag), S_OK);
  const BYTE* raw = reinterpret_cast<const BYTE*>(&diag);
  for (size_t i = 0; i < sizeof diag; ++i) ASSERT_EQ(raw[i], 0) << i;
  DWORD last = 99;
  EXPECT_EQ(m_driver->GetLastError(&last), S_OK);
  EXPECT_EQ(last, 0u);
  STI_ERROR_INFO info;
  std::memset(&info, 0xCC, sizeof info);
  EXPECT_EQ(m_driver->GetLastErrorInfo(&info), S_OK);
  EXPECT_EQ(info.dwGenericError, 0u);
  EXPECT_EQ(info.szExtendedErrorText[0], 0);
  BYTE buf[4];
  DWORD n = 4;
  // Wrapping each call in a lambda lets methods with different parameters share one table; `what`
  // names the failing row.
  const struct {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT expected;
  } cases[] = {
      {"reset", [&] { return m_driver->DeviceReset(); }, S_OK},
      {"lock", [&] { return m_driver->LockDevice(); }, S_OK},
      {"unlock", [&] { return m_driver->UnLockDevice(); }, S_OK},
      {"other escape", [&] { return m_driver->Escape(0x1029, nullptr, 0, nullptr, 0, nullptr); }, E_NOTIMPL},
      {"raw read", [&] { return m_driver->RawReadData(buf, &n, nullptr); }, E_NOTIMPL},
      {"raw write", [&] { return m_driver->RawWriteData(buf, 4, nullptr); }, E_NOTIMPL},
      {"raw read command", [&] { return m_driver->RawReadCommand(buf, &n, nullptr); }, E_NOTIMPL},
      {"raw write command", [&] { return m_driver->RawWriteCommand(buf, 4, nullptr); }, E_NOTIMPL},
      {"capabilities without a record", [&] { return m_driver->GetCapabilities(nullptr); }, E_INVALIDARG},
      {"status without a record", [&] { return m_driver->GetStatus(nullptr); }, E_INVALIDARG},
      {"diagnostic without a record", [&] { return m_driver->Diagnostic(nullptr); }, E_INVALIDARG},
      {"last error without a place", [&] { return m_driver->GetLastError(nullptr); }, E_INVALIDARG},
      {"error info without a record", [&] { return m_driver->GetLastErrorInfo(nullptr); }, E_INVALIDARG},
      {"notification without a record", [&] { return m_driver->GetNotificationData(nullptr); }, E_INVALIDARG},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  // None of the calls above may reach the scanner, and that includes the reset, lock and unlock
  // that answer S_OK.
  EXPECT_TRUE(m_fake->Calls().empty());
  // Starts as a non-null dummy, so the check below shows that a refused interface also clears the
  // caller's pointer.
  IUnknown* mini = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(m_driver->QueryInterface(IID_IWiaMiniDrv, reinterpret_cast<void**>(&mini)), E_NOINTERFACE);
  EXPECT_EQ(mini, nullptr);
}

TEST_F(Status, TheDefaultEscapeTellsTheScanManagerIfThereIsOne) {
  Watchdog watchdog;
  Start({});
  // No spies are registered yet, so creating the scan manager fails and Escape hands that error
  // back. The same driver succeeds after RegisterSpies, so an earlier failure must not stick.
  EXPECT_EQ(m_driver->Escape(ESCAPE_SET_DEFAULT, nullptr, 0, nullptr, 0, nullptr), REGDB_E_CLASSNOTREG);
  EXPECT_TRUE(LogHas("GetStatus:  Failed FN Scan Manager creation - unable to set current scanner"));
  RegisterSpies();
  EXPECT_EQ(m_driver->Escape(ESCAPE_SET_DEFAULT, nullptr, 0, nullptr, 0, nullptr), S_OK);
  const auto records = m_manager.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].wIOType, 1);
}

// Each row gets a fresh driver, sets up the fake scanner and checks one GetStatus call through its
// result, the pending event, the scanner calls and the scan manager's records. For example, states
// {0, 1, 1} press buttons 1 and 2; index 1 wins, so kCopy becomes pending.
TEST_F(Status, TheButtonPollFindsTheLowestPressedButtonAndResetsThem) {
  Watchdog watchdog;
  RegisterSpies(false, true);
  struct Case {
    const char* what;
    std::vector<Value> values;
    std::function<void(FakeScannerState&)> script;
    DWORD mask;
    HRESULT expected;
    GUID pending;
    // Still 0x70 means the poll left the field alone, as with a refused lock or no buttons. A
    // failed count or state query leaves 0, as does a poll that finds no button.
    DWORD handlingState;  // afterwards; the caller put 0x70 there
    // One reset follows a successful state query even when nothing was pressed; a failed query
    // leads to none.
    int resets;
    // This is the device's own button count, not the three entries in the table; it stays empty
    // when the query is never reached.
    std::vector<BYTE> counts;  // the counts passed to the state query
  };
  const Case cases[] = {
      {"online state only: no scanner", ThreeButtons(), [](FakeScannerState& s) { s.buttonStates = {1}; },
       STI_DEVSTATUS_ONLINE_STATE, S_OK, GUID_NULL, 0x70, 0, {}},
      {"two pressed: the lower wins", ThreeButtons(), [](FakeScannerState& s) { s.buttonStates = {0, 1, 1}; },
       STI_DEVSTATUS_EVENTS_STATE, S_OK, kCopy, STI_EVENTHANDLING_PENDING, 1, {6}},
      {"none pressed", ThreeButtons(), [](FakeScannerState& s) { s.buttonStates = {0, 0, 0, 0, 0, 0}; },
       STI_DEVSTATUS_EVENTS_STATE, S_OK, GUID_NULL, 0, 1, {6}},
      {"lock held elsewhere", ThreeButtons(),
       [](FakeScannerState& s) {
         s.buttonStates = {1};
         // The scanner's E_FAIL must reach the caller as HRESULT_LOCK_VIOLATION, and the pressed
         // button stays unreported.
         s.lockResult = E_FAIL;
       },
       STI_DEVSTATUS_EVENTS_STATE, HRESULT_LOCK_VIOLATION, GUID_NULL, 0x70, 0, {}},
      {"no buttons", ThreeButtons(), [](FakeScannerState& s) { s.offered.clear(); }, STI_DEVSTATUS_EVENTS_STATE,
       HRESULT_NO_BUTTONS, GUID_NULL, 0x70, 0, {}},
      {"the device has more buttons than the table", ThreeButtons(),
       [](FakeScannerState& s) {
         s.buttonCount = 40;
         // Button 4 is pressed but the table ends at index 2, so no event results, yet the buttons
         // are still reset.
         s.buttonStates = {0, 0, 0, 0, 1};
       },
       STI_DEVSTATUS_EVENTS_STATE, S_OK, GUID_NULL, 0, 1, {40}},
      {"no Events key at all", {}, [](FakeScannerState& s) { s.buttonStates = {1, 1, 1, 1, 1, 1}; },
       STI_DEVSTATUS_EVENTS_STATE, S_OK, GUID_NULL, 0, 1, {6}},
      {"the table has more entries than the device", ThreeButtons(),
       [](FakeScannerState& s) {
         s.buttonCount = 1;
         // Buttons 1 and 2 have table entries but lie beyond the device's single button, so
         // neither is reported.
         s.buttonStates = {0, 1, 1};
       },
       STI_DEVSTATUS_EVENTS_STATE, S_OK, GUID_NULL, 0, 1, {1}},
      {"the state query fails", ThreeButtons(),
       [](FakeScannerState& s) {
         s.buttonStates = {1};
         s.stateResult = static_cast<HRESULT>(0x80040300);
       },
       STI_DEVSTATUS_EVENTS_STATE, static_cast<HRESULT>(0x80040300), GUID_NULL, 0, 0, {6}},
      {"the count fails", ThreeButtons(), [](FakeScannerState& s) { s.buttonCountResult = E_FAIL; },
       STI_DEVSTATUS_EVENTS_STATE, E_FAIL, GUID_NULL, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_fake->Reset();
    Start(c.values);
    // Runs after Start so that scripted failures, such as a refused lock, hit the poll and not
    // Initialize.
    c.script(*m_fake);
    // The manager's records accumulate across rows, so only the difference belongs to this one.
    const size_t noticesBefore = m_manager.Records().size();
    STI_DEVICE_STATUS status{};
    status.dwSize = sizeof status;
    status.StatusMask = c.mask;
    status.dwEventHandlingState = 0x70;
    // Neither 0 nor 1, so the check shows the field is overwritten in every row, even when the
    // poll fails.
    status.dwOnlineState = 5;
    EXPECT_EQ(m_driver->GetStatus(&status), c.expected);
    EXPECT_EQ(status.dwOnlineState, (c.mask & STI_DEVSTATUS_ONLINE_STATE) ? 1u : 0u);
    EXPECT_EQ(status.dwEventHandlingState, c.handlingState);
    EXPECT_EQ(m_driver->GetPendingEvent(), c.pending);
    EXPECT_EQ(m_fake->Count("ResetButtonsEx"), c.resets);
    EXPECT_EQ(m_fake->lastStateCount, c.counts);
    // Every lock taken is given back; a refused one is not.
    EXPECT_EQ(m_fake->Count("UnlockScanner"), c.expected == HRESULT_LOCK_VIOLATION ? 0 : m_fake->Count("LockScanner"));
    // The scan manager hears of a found button only.
    EXPECT_EQ(m_manager.Records().size() - noticesBefore, c.pending == GUID_NULL ? 0u : 1u);
  }
}

TEST_F(Status, APressTurnsTheLampOnWhenTheDeviceNeedsNoWarmUp) {
  Watchdog watchdog;
  struct Case {
    WORD warmup;
    BYTE lampOn;
    int statusReads;
    int lampOns;
  };
  // With no warm-up time the lamp status is read once, and the lamp is switched on only if it was
  // off. With a warm-up of 20 the lamp is neither read nor switched. The press is reported in all
  // three cases.
  const Case cases[] = {{0, 0, 1, 1}, {0, 1, 1, 0}, {20, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warmup * 10 + c.lampOn);
    m_fake->Reset();
    m_fake->caps.wLampWarmupTime = c.warmup;
    Start(ThreeButtons());
    m_fake->buttonStates = {1};
    m_fake->lampOn = c.lampOn;
    STI_DEVICE_STATUS status{};
    status.StatusMask = STI_DEVSTATUS_EVENTS_STATE;
    EXPECT_EQ(m_driver->GetStatus(&status), S_OK);
    EXPECT_EQ(m_fake->Count("GetLampStatus"), c.statusReads);
    EXPECT_EQ(m_fake->Count("LampOn"), c.lampOns);
    EXPECT_EQ(m_driver->GetPendingEvent(), kScan);
  }
  EXPECT_TRUE(LogHas("Button 0 pressed"));
}

// No spies are registered, so telling the scan manager fails; that is logged, but the event is
// still delivered with S_OK. With nothing pending, the whole record is zeroed, dwSize included.
TEST_F(Status, ANotificationIsHandedOutOnceEvenWithoutAScanManager) {
  Watchdog watchdog;
  Start(ThreeButtons());
  STINOTIFY n;
  std::memset(&n, 0xCC, sizeof n);
  EXPECT_EQ(m_driver->GetNotificationData(&n), S_OK);
  STINOTIFY zero{};
  EXPECT_EQ(std::memcmp(&n, &zero, sizeof n), 0);

  // Sets the event directly, so the test needs no button poll.
  m_driver->SetPendingEvent(kMail);
  std::memset(&n, 0xCC, sizeof n);
  EXPECT_EQ(m_driver->GetNotificationData(&n), S_OK);
  EXPECT_EQ(n.dwSize, sizeof(STINOTIFY));
  EXPECT_EQ(n.guidNotificationCode, kMail);
  for (BYTE b : n.abNotificationData) EXPECT_EQ(b, 0);
  EXPECT_TRUE(LogHas("GetStatus:  Failed FN Scan Manager creation - unable to set current scanner"));

  // The second query returns an all-zero record because the first one consumed the event.
  std::memset(&n, 0xCC, sizeof n);
  EXPECT_EQ(m_driver->GetNotificationData(&n), S_OK);
  EXPECT_EQ(std::memcmp(&n, &zero, sizeof n), 0);
  // The notification query polls only for signal-only devices.
  EXPECT_EQ(m_fake->Count("GetButtonStateEx"), 0);
}

// Here GetNotificationData polls the buttons itself, with no GetStatus call before it: states {0,
// 0, 1} press index 2, which gives kMail.
TEST_F(Status, ASignalOnlyDeviceIsPolledWhenAskedForItsNotification) {
  Watchdog watchdog;
  auto values = ThreeButtons();
  values.push_back(Num("", "DeviceSubType", 2));
  Start(values);
  m_fake->buttonStates = {0, 0, 1};
  STINOTIFY n{};
  EXPECT_EQ(m_driver->GetNotificationData(&n), S_OK);
  EXPECT_EQ(n.guidNotificationCode, kMail);
  // A refused lock during this poll becomes the result of the notification query.
  m_fake->lockResult = E_FAIL;
  EXPECT_EQ(m_driver->GetNotificationData(&n), HRESULT_LOCK_VIOLATION);
}

}  // namespace
}  // namespace stitest
