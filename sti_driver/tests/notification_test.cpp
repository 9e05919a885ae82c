// The notification thread against the simulated device: interrupt packets become still-image
// events by sub-type, messages reach their reader pipes, and the thread ends as it should.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/pipe.h"
#include "simulator/test_device.h"
#include "sti_driver/tests/sti_test_support.h"

namespace stitest {
namespace {

constexpr GUID kScan = platform::MakeGuid("11111111-0000-0000-0000-000000000000");
constexpr GUID kCopy = platform::MakeGuid("22222222-0000-0000-0000-000000000000");
constexpr GUID kMail = platform::MakeGuid("33333333-0000-0000-0000-000000000000");
// Ten seconds of real time at whatever clock scale runs: long enough for a thread that works
// on a loaded machine (forty passes at the tests' scale take well over a second there), short
// of the watchdog for one that does not.
DWORD EventWaitMs(DWORD realMs = 10000) { return static_cast<DWORD>(realMs / platform::GetTimeScale()); }

std::vector<Value> Buttons(bool masks, DWORD m0 = 0, DWORD m1 = 0, DWORD m2 = 0) {
  std::vector<Value> v = {
      Num("Events\\Scan", "Index", 0), Str("Events\\Scan", "GUID", platform::GuidToString(kScan)),
      Num("Events\\Copy", "Index", 1), Str("Events\\Copy", "GUID", platform::GuidToString(kCopy)),
      Num("Events\\Mail", "Index", 2), Str("Events\\Mail", "GUID", platform::GuidToString(kMail)),
  };
  if (masks) {
    v.push_back(Num("Events\\Scan", "Mask", m0));
    v.push_back(Num("Events\\Copy", "Mask", m1));
    v.push_back(Num("Events\\Mail", "Mask", m2));
  }
  return v;
}

class Notifications : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    m_device = std::make_unique<fenro::sim::TestDevice>("usbscan0");
    m_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  }
  void TearDown() override {
    if (m_driver != nullptr) m_driver->Release();
    m_driver = nullptr;
    CloseHandle(m_event);
    for (int fd : m_listeners) ::close(fd);
    m_device.reset();
    DriverTest::TearDown();
  }
  // A driver initialised on the device with these values besides the usual ones, armed.
  void Arm(const std::vector<Value>& values, const std::u16string& port = u"\\\\.\\usbscan0") {
    if (m_driver != nullptr) m_driver->Release();
    RegDeleteTreeA(m_deviceKey, nullptr);
    Device(BasicDevice());
    Device(values);
    m_control = std::make_unique<DeviceControl>(port);
    m_driver = NewDriver();
    ASSERT_EQ(m_driver->Initialize(m_control.get(), 0, m_deviceKey), S_OK);
    ResetEvent(m_event);
    ASSERT_EQ(m_driver->SetNotificationHandle(m_event), S_OK);
  }
  void Queue(const fenro::sim::Bytes& packet) { ASSERT_TRUE(m_device->device().QueueInterrupt(packet)); }
  GUID Notified() {
    STINOTIFY n;
    std::memset(&n, 0xCC, sizeof n);
    EXPECT_EQ(m_driver->GetNotificationData(&n), S_OK);
    return n.guidNotificationCode;
  }
  void WaitForThreadEnd() {
    while (m_driver->NotificationThreadRunning()) Sleep(10);
  }
  int Listen(const char* name) {
    const int fd = platform::ListenNamedPipe(name);
    EXPECT_GE(fd, 0);
    m_listeners.push_back(fd);
    return fd;
  }

  std::unique_ptr<fenro::sim::TestDevice> m_device;
  std::unique_ptr<DeviceControl> m_control;
  CFenroUsd* m_driver = nullptr;
  HANDLE m_event = nullptr;
  std::vector<int> m_listeners;
};

TEST_F(Notifications, AButtonPacketBecomesTheMappedEventForEachSubType) {
  Watchdog watchdog{60};  // several cases, each up to the event bound
  struct Case {
    const char* what;
    std::vector<Value> values;
    std::vector<fenro::sim::Bytes> packets;  // the last one is the button's
    GUID expected;
  };
  const Case cases[] = {
      {"index", Buttons(false), {{1, 0}}, kCopy},
      {"index without an entry, then one with", Buttons(false), {{9, 0}, {2, 0}}, kMail},
      {"mask: every bit of the first fitting entry",
       [] {
         auto v = Buttons(true, 0x04, 0x03, 0x01);
         v.push_back(Num("", "DeviceSubType", 3));
         return v;
       }(),
       {{0x02, 0}, {0x03, 0}},
       kCopy},
      {"mask: the lower entry wins",
       [] {
         auto v = Buttons(true, 0x04, 0x03, 0x01);
         v.push_back(Num("", "DeviceSubType", 3));
         return v;
       }(),
       {{0x07, 0}},
       kScan},
      {"value",
       [] {
         auto v = Buttons(true, 0x10, 0x20, 0x30);
         v.push_back(Num("", "DeviceSubType", 4));
         return v;
       }(),
       {{0x21, 0}, {0x20, 0}},
       kCopy},
      {"signal only, the button read from the device",
       [] {
         auto v = Buttons(false);
         v.push_back(Num("", "DeviceSubType", 2));
         return v;
       }(),
       {{0x5A, 0}},
       kMail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_fake->Reset();
    m_fake->buttonStates = {0, 0, 1, 1};
    Arm(c.values);
    for (const auto& p : c.packets) Queue(p);
    ASSERT_EQ(WaitForSingleObject(m_event, EventWaitMs()), WAIT_OBJECT_0);
    EXPECT_EQ(Notified(), c.expected);
    // The event is handed out once; the thread ended with it.
    EXPECT_EQ(Notified(), GUID_NULL);
    WaitForThreadEnd();
    EXPECT_EQ(m_device->device().PendingInterrupts(), 0u);
  }
  // The service arms again and the next press comes through.
  ResetEvent(m_event);
  m_fake->buttonStates = {0, 0, 1};
  ASSERT_EQ(m_driver->SetNotificationHandle(m_event), S_OK);
  Queue({0x5A, 0});
  ASSERT_EQ(WaitForSingleObject(m_event, EventWaitMs()), WAIT_OBJECT_0);
  EXPECT_EQ(Notified(), kMail);
}

TEST_F(Notifications, MessagesReachTheirPipesWithTheZeroByteAndDoNotEndTheThread) {
  Watchdog watchdog{60};  // several cases, each up to the event bound
  struct Case {
    const char* what;
    DWORD channel;
    DWORD blockSize;
    std::vector<fenro::sim::Bytes> packets;  // one block
    std::vector<std::string> display;        // what each display pipe receives
    std::vector<std::string> management;
  };
  using B = fenro::sim::Bytes;
  const Case cases[] = {
      {"display", 8, 8, {B{0x80, 3, 'a', 'b', 'c', 0, 0, 0}}, {std::string("abc\0", 4)}, {}},
      {"device management", 8, 8, {B{0x81, 2, 'x', 'y', 0, 0, 0, 0}}, {}, {std::string("xy\0", 3)}},
      {"length beyond the block", 4, 4, {B{0x80, 5, 'a', 'b'}}, {std::string("ab\0", 3)}, {}},
      {"length 0", 8, 8, {B{0x80, 0, 'a', 'b', 0, 0, 0, 0}}, {}, {}},
      {"a block of three packets", 2, 6, {B{0x80, 4}, B{'a', 'b'}, B{'c', 'd'}}, {std::string("abcd\0", 5)}, {}},
      {"a block with no room for a length", 1, 1, {B{0x80}}, {}, {}},
      {"a device driver that reports no packet size: a byte at a time", 0, 8,
       {B{0x80}, B{3}, B{'a'}, B{'b'}, B{'c'}, B{0}, B{0}, B{0}}, {std::string("abc\0", 4)}, {}},
  };
  const int lcdA = Listen("LcdA");
  const int lcdB = Listen("LcdB");
  const int rkq = Listen("Rkq");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fenro::sim::ChannelInfo channel;
    channel.eventChannelSize = c.channel;
    m_device->device().SetChannel(channel);
    auto values = Buttons(false);
    values.push_back(Num("DeviceData", "VLCDmask", 0x80));
    values.push_back(Num("DeviceData", "RKQmask", 0x81));
    values.push_back(Num("DeviceData", "InterruptBlockSize", c.blockSize));
    values.push_back(Str("DeviceData", "NamedPipe", "LcdA"));
    values.push_back(Str("DeviceData", "NamedPipe2", "LcdB"));
    values.push_back(Str("DeviceData", "RKQpipe", "Rkq"));
    Arm(values);
    for (const auto& p : c.packets) Queue(p);
    // A button block after the message: the thread went on.
    const DWORD packet = std::max<DWORD>(c.channel, 1);
    B button(packet, 0);
    button[0] = 1;
    for (DWORD i = 0; i < c.blockSize / packet; ++i) Queue(button);
    ASSERT_EQ(WaitForSingleObject(m_event, EventWaitMs()), WAIT_OBJECT_0);
    EXPECT_EQ(Notified(), kCopy);
    EXPECT_EQ(Received(lcdA), c.display);
    EXPECT_EQ(Received(lcdB), c.display);
    EXPECT_EQ(Received(rkq), c.management);
  }
}

TEST_F(Notifications, ADisplayMessageGoesOnlyToThePipesThatAreConfigured) {
  Watchdog watchdog;
  const int lcd = Listen("FNOVLCDReader");
  const int second = Listen("Second");
  auto values = Buttons(false);
  values.push_back(Num("DeviceData", "VLCDmask", 0x80));
  Arm(values);
  Queue({0x80, 1, 'z', 0, 0, 0, 0, 0});
  Queue({0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(WaitForSingleObject(m_event, EventWaitMs()), WAIT_OBJECT_0);
  EXPECT_EQ(Received(lcd), std::vector<std::string>{std::string("z\0", 2)});
  EXPECT_TRUE(Received(second).empty());
  // A reader that is not there is skipped.
  ::close(lcd);
  m_listeners.erase(m_listeners.begin());
  ResetEvent(m_event);
  ASSERT_EQ(m_driver->SetNotificationHandle(m_event), S_OK);
  Queue({0x80, 1, 'z', 0, 0, 0, 0, 0});
  Queue({2, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(WaitForSingleObject(m_event, EventWaitMs()), WAIT_OBJECT_0);
  EXPECT_EQ(Notified(), kMail);
}

TEST_F(Notifications, AReaderThatDoesNotDrainDoesNotHoldTheThread) {
  Watchdog watchdog{60};
  // A reader that never takes its connections: the pipe fills, later messages are lost.
  Listen("Stuck");
  auto values = Buttons(false);
  values.push_back(Num("DeviceData", "VLCDmask", 0x80));
  values.push_back(Str("DeviceData", "NamedPipe", "Stuck"));
  Arm(values);
  for (int i = 0; i < 40; ++i) Queue({0x80, 5, 'h', 'e', 'l', 'l', 'o', 0});
  Queue({1, 0, 0, 0, 0, 0, 0, 0});
  // Forty-one passes, each with its log lines: a second or two, but well over ten on a machine
  // loaded many times over. A held thread never gets there at all.
  ASSERT_EQ(WaitForSingleObject(m_event, EventWaitMs(45000)), WAIT_OBJECT_0);
  EXPECT_EQ(Notified(), kCopy);
}

TEST_F(Notifications, TenEmptyReadsEndTheThreadWithoutAnEvent) {
  Watchdog watchdog;
  fenro::sim::Fault f{fenro::sim::FaultKind::kEventError, 31, 0, std::nullopt, std::nullopt};
  m_device->device().AddFault(f);
  Arm(Buttons(false));
  WaitForThreadEnd();
  EXPECT_EQ(WaitForSingleObject(m_event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(m_device->device().Counters().eventWaits, 10u);
  EXPECT_EQ(Notified(), GUID_NULL);
}

TEST_F(Notifications, AFailedPacketEndsItsBlockSoNoEventComesFromTheRest) {
  Watchdog watchdog;
  // Two packets a block; the first request of the first pass fails.
  fenro::sim::Fault f{fenro::sim::FaultKind::kEventError, 31, 1, std::nullopt, std::nullopt};
  m_device->device().AddFault(f);
  auto values = Buttons(false);
  values.push_back(Num("DeviceData", "InterruptBlockSize", 16));
  Arm(values);
  Queue({1, 0});
  Queue({9, 9});
  ASSERT_EQ(WaitForSingleObject(m_event, EventWaitMs()), WAIT_OBJECT_0);
  // The block that came whole: its first packet is the press, not the hole the failure left.
  EXPECT_EQ(Notified(), kCopy);
}

TEST_F(Notifications, APortThatCannotBeOpenedIsReportedAtEachOfTenAttempts) {
  Watchdog watchdog;
  RegisterSpies();
  Arm(Buttons(false), u"\\\\.\\usbscan7");
  WaitForThreadEnd();
  const std::vector<Report> reports = m_reporter.Reports();
  ASSERT_EQ(reports.size(), 10u);
  for (const Report& r : reports) {
    EXPECT_EQ(r.code, kStatusEventPortNotOpened);
    EXPECT_EQ(r.text, u"Failed to open named pipe \\\\.\\usbscan7");
    EXPECT_EQ(r.source, u"{E0B3375B-ECFC-4db1-9460-7FFB931510BB}");
  }
  EXPECT_EQ(WaitForSingleObject(m_event, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(LogHas("RunNotifications Thread: Attempt 10 to open interrupt pipe"));
}

TEST_F(Notifications, ShutdownEndsTheThreadPromptlyWhereverItWaits) {
  Watchdog watchdog;
  struct Case {
    const char* what;
    std::u16string port;
    std::function<void(CFenroUsd*&)> stop;
  };
  const Case cases[] = {
      {"waiting for a packet, disarmed", u"\\\\.\\usbscan0",
       [](CFenroUsd*& d) { EXPECT_EQ(d->SetNotificationHandle(nullptr), S_OK); }},
      {"waiting for a packet, armed again", u"\\\\.\\usbscan0",
       [this](CFenroUsd*& d) { EXPECT_EQ(d->SetNotificationHandle(m_event), S_OK); }},
      {"waiting for a packet, released", u"\\\\.\\usbscan0",
       [](CFenroUsd*& d) {
         d->Release();
         d = nullptr;
       }},
      {"retrying a port, disarmed", u"\\\\.\\usbscan7",
       [](CFenroUsd*& d) { EXPECT_EQ(d->SetNotificationHandle(INVALID_HANDLE_VALUE), S_OK); }},
  };
  // At the real clock's pace a retry waits a second; shutdown must not wait for it.
  platform::SetTimeScale(1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Arm(Buttons(false), c.port);
    Sleep(20);
    c.stop(m_driver);
    if (m_driver != nullptr) {
      if (std::string(c.what).find("armed again") == std::string::npos) {
        EXPECT_FALSE(m_driver->NotificationThreadRunning());
      }
      EXPECT_EQ(WaitForSingleObject(m_event, 0), WAIT_TIMEOUT);
    }
  }
  // Nothing is left waiting on the device.
  m_driver->SetNotificationHandle(nullptr);
  EXPECT_TRUE(LogHas("Closed Event Thread"));
  EXPECT_TRUE(LogHas("SetNotificationHandle: WaitForSingleObject"));
  EXPECT_TRUE(LogHas("SetNotification: WaitForSingleObject Done"));
}

}  // namespace
}  // namespace stitest
