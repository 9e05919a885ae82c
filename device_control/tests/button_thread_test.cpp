// Button polling against the simulated scanner: packets on the interrupt pipe reach the
// latch through a single poll and through the polling thread, the latch is handed out once,
// open and close in every order, the close ends a thread that waits for a packet or pauses
// between polls, and no thread outlives its controller, its device or a failing pipe.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "device_control/tests/small_ops_fixture.h"
#include "platform/thread.h"
#include "simulator/service_ops.h"

namespace {

using fenro::sim::ButtonPresses;
using fenro::sim::Fault;
using fenro::sim::FaultKind;
using smallops::Bytes;
using namespace std::chrono_literals;

class BtnCtrl : public smallops::Ctrl {
 public:
  using CZEDScanCtrl::m_abyButtonLatch;
  using CZEDScanCtrl::m_hButtonEvent;
  using CZEDScanCtrl::m_hButtonThread;
};

HANDLE OpenDevice() {
  return CreateFileA("\\\\.\\usbscan0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 4, nullptr);
}

// Connects a controller to the device by lending it the handle.
void Connect(BtnCtrl& c, HANDLE h) {
  ASSERT_EQ(c.Run(ZOP_COMMAND, QDRC_INITIALIZEDRIVER, 0, 0, nullptr, nullptr).dwLastErr, 0u);
  HANDLE lent = h;
  ASSERT_EQ(c.Run(ZOP_WRITE, QDRC_CONNECTSCANNER, 0, 0, &lent, nullptr).dwLastErr, 0u);
}

// True once pred holds; gives up after `limit` of real time.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool ThreadAlive(DWORD tid) {
  struct stat st {};
  return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

class ButtonThread : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::RegisterDeviceFiles();
    handle = OpenDevice();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    Connect(sc, handle);
  }
  void TearDown() override {
    sc.Run(ZOP_COMMAND, QDRC_CLOSE_BUTTON_THREAD, 0, 0, nullptr, nullptr);
    platform::SetTimeScale(1.0);
    CloseHandle(handle);
  }

  fenro::sim::ScannerDevice& device() { return td.device(); }
  // Code 31: the latch as one u16, or nothing when the buffer stayed untouched.
  std::optional<WORD> Latch(BtnCtrl& c) {
    BYTE out[2] = {0xEE, 0xEE};
    EXPECT_EQ(c.Run(ZOP_READ, QDRC_BUTTON_LATCH, 0, 2, nullptr, out).dwLastErr, 0u);
    if (out[0] == 0xEE && out[1] == 0xEE) return std::nullopt;
    return static_cast<WORD>(out[0] | (out[1] << 8));
  }
  std::optional<WORD> Latch() { return Latch(sc); }
  // Polls the latch until it hands something out.
  std::optional<WORD> AwaitLatch() {
    std::optional<WORD> got;
    Eventually([&] { return (got = Latch()).has_value(); });
    return got;
  }
  uint64_t EventWaits() { return device().Counters().eventWaits; }
  uint64_t Cancels() { return device().Counters().cancels; }
  // The thread of the controller's button thread handle.
  DWORD ThreadOf(BtnCtrl& c) { return c.m_hButtonThread != nullptr ? GetThreadId(c.m_hButtonThread) : 0; }
  // Starts the thread and waits until it sits in its interrupt wait.
  DWORD StartAndAwaitWait(BtnCtrl& c) {
    const uint64_t waits = EventWaits();
    EXPECT_EQ(c.Run(ZOP_COMMAND, QDRC_OPEN_BUTTON_THREAD, 0, 0, nullptr, nullptr).dwLastErr, 0u);
    EXPECT_TRUE(Eventually([&] { return EventWaits() > waits; }));
    return ThreadOf(c);
  }

  Watchdog watchdog{30};
  fenro::sim::TestDevice td;
  HANDLE handle = INVALID_HANDLE_VALUE;
  BtnCtrl sc;
};

TEST_F(ButtonThread, APolledPacketReachesTheLatch) {
  const struct {
    const char* what;
    BYTE op;  // the poll takes any operation
    Bytes packet;
    DWORD code;    // of the poll
    WORD latched;  // byte 0 with bit 7 set, then byte 1
  } cases[] = {
      {"button 1", ZOP_READ, {0x01, 0x00}, 0, 0x0081},
      {"no button: still a packet", ZOP_READ, {0x00, 0x00}, 0, 0x0080},
      {"every bit", ZOP_COMMAND, {0x7F, 0xFF}, 0, 0xFFFF},
      {"inquiry", ZOP_INQUIRY, {0x02, 0x10}, 0, 0x1082},
      {"three bytes: the first two kept", ZOP_READ, {0x02, 0x05, 0x07}, QDRE_TRANSPORT, 0x0582},
      {"one byte", ZOP_READ, {0x09}, QDRE_TRANSPORT, 0x0089},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(device().QueueInterrupt(c.packet));
    BOOL ok = FALSE;
    EXPECT_EQ(sc.Run(c.op, QDRC_POLLING_BUTTON, 0, 1, nullptr, nullptr, &ok).dwLastErr, c.code);
    EXPECT_EQ(ok, c.code == 0 ? TRUE : FALSE);
    EXPECT_EQ(Latch(), std::optional<WORD>(c.latched));
    EXPECT_EQ(Latch(), std::nullopt);  // handed out once
  }
}

TEST_F(ButtonThread, AFailedWaitLeavesTheLatchAlone) {
  ASSERT_TRUE(device().QueueInterrupt({0x03, 0x01}));
  ASSERT_EQ(sc.Run(ZOP_READ, QDRC_POLLING_BUTTON, 0, 1, nullptr, nullptr).dwLastErr, 0u);
  const struct {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"the wait fails", [&] { device().AddFault(Fault{FaultKind::kEventError, 31, 1, {}, {}}); }},
      {"a packet larger than the wait takes", [&] { device().QueueInterrupt(Bytes(9, 0x44)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    BOOL ok = TRUE;
    const QDR_ImgStatus s = sc.Run(ZOP_READ, QDRC_POLLING_BUTTON, 0, 1, nullptr, nullptr, &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(s.dwLastErr, 0u);
    EXPECT_EQ(sc.m_abyButtonLatch[0], 0x83);
    EXPECT_EQ(sc.m_abyButtonLatch[1], 0x01);
  }
  EXPECT_EQ(Latch(), std::optional<WORD>(0x0183));
}

TEST_F(ButtonThread, PressesReachTheLatchThroughTheThread) {
  platform::SetTimeScale(0.01);  // the second between polls lasts 10 ms
  ASSERT_EQ(sc.Run(ZOP_COMMAND, QDRC_OPEN_BUTTON_THREAD, 0, 0, nullptr, nullptr).dwLastErr, 0u);
  ASSERT_NE(sc.m_hButtonThread, nullptr);
  // Each press comes a while after the last one was taken: the latch holds one packet, so a
  // press that came before the test read the last would only overwrite it.
  const struct {
    std::chrono::milliseconds after;
    Bytes packet;
    WORD latched;
  } cases[] = {{0ms, {0x01, 0x00}, 0x0081}, {150ms, {0x04, 0x02}, 0x0284}, {150ms, {0x10, 0x00}, 0x0090}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latched);
    ButtonPresses presses(device(), {{c.after, c.packet}});
    EXPECT_EQ(AwaitLatch(), std::optional<WORD>(c.latched));
    ASSERT_TRUE(presses.WaitAllDelivered(2000ms));
  }
  ASSERT_EQ(sc.Run(ZOP_COMMAND, QDRC_CLOSE_BUTTON_THREAD, 0, 0, nullptr, nullptr).dwLastErr, 0u);
  EXPECT_EQ(sc.m_hButtonThread, nullptr);
  EXPECT_EQ(sc.m_hButtonEvent, nullptr);
}

TEST_F(ButtonThread, OpenAndCloseInEveryOrder) {
  platform::SetTimeScale(0.01);
  // Close with no thread: nothing to do.
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_CLOSE_BUTTON_THREAD, 0, 0, nullptr, nullptr).dwLastErr, 0u);

  const DWORD first = StartAndAwaitWait(sc);
  ASSERT_NE(first, 0u);
  const HANDLE thread = sc.m_hButtonThread;
  // A second open starts nothing and keeps the running thread.
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_OPEN_BUTTON_THREAD, 0, 0, nullptr, nullptr).dwLastErr, 0u);
  QDR_ImgStatus s;
  std::memset(&s, 0, sizeof(s));
  EXPECT_FALSE(sc.OpenButtonThread(&s));
  EXPECT_EQ(sc.m_hButtonThread, thread);
  EXPECT_EQ(s.dwLastErr, 0u);

  // Close twice.
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_CLOSE_BUTTON_THREAD, 0, 0, nullptr, nullptr).dwLastErr, 0u);
  EXPECT_TRUE(Eventually([&] { return !ThreadAlive(first); }));
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_CLOSE_BUTTON_THREAD, 0, 0, nullptr, nullptr).dwLastErr, 0u);

  // After the close, an open starts a new thread that works.
  const DWORD second = StartAndAwaitWait(sc);
  ASSERT_NE(second, 0u);
  EXPECT_TRUE(ThreadAlive(second));
  ASSERT_TRUE(device().QueueInterrupt({0x05, 0x06}));
  EXPECT_EQ(AwaitLatch(), std::optional<WORD>(0x0685));
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_CLOSE_BUTTON_THREAD, 0, 0, nullptr, nullptr).dwLastErr, 0u);
  EXPECT_TRUE(Eventually([&] { return !ThreadAlive(second); }));
}

TEST_F(ButtonThread, CloseEndsTheThreadWhereverItWaits) {
  // Scaled up: the second between polls lasts 100 s, so a close that waited for the pause or
  // for a packet would run into the watchdog.
  const struct {
    const char* what;
    bool afterAPacket;  // the thread pauses between polls; otherwise it waits for a packet
  } cases[] = {{"waiting for a packet", false}, {"pausing after a packet", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::SetTimeScale(1.0);
    const DWORD tid = StartAndAwaitWait(sc);
    ASSERT_NE(tid, 0u);
    if (c.afterAPacket) {
      ASSERT_TRUE(device().QueueInterrupt({0x01, 0x00}));
      ASSERT_EQ(AwaitLatch(), std::optional<WORD>(0x0081));
    }
    platform::SetTimeScale(100.0);
    const uint64_t cancels = Cancels();
    ASSERT_EQ(sc.Run(ZOP_COMMAND, QDRC_CLOSE_BUTTON_THREAD, 0, 0, nullptr, nullptr).dwLastErr, 0u);
    EXPECT_TRUE(Eventually([&] { return !ThreadAlive(tid); }));
    if (!c.afterAPacket) {
      // The wait was cancelled, not answered. The host ends the request at once and tells the
      // device after, so the device may count the cancel after the thread is gone.
      EXPECT_TRUE(Eventually([&] { return Cancels() > cancels; })) << Cancels() << " vs " << cancels;
    }
    platform::SetTimeScale(1.0);
    // The cancelled wait left no packet in the latch, and nobody takes a new one.
    EXPECT_EQ(Latch(), std::nullopt);
    ASSERT_TRUE(device().QueueInterrupt({0x02, 0x00}));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(device().PendingInterrupts(), 1u);
    EXPECT_EQ(Latch(), std::nullopt);
    // Consumed here, so the next case starts with an empty pipe.
    ASSERT_EQ(sc.Run(ZOP_READ, QDRC_POLLING_BUTTON, 0, 1, nullptr, nullptr).dwLastErr, 0u);
    ASSERT_EQ(Latch(), std::optional<WORD>(0x0082));
  }
}

TEST_F(ButtonThread, NoThreadOutlivesItsControllerOrItsDevice) {
  const struct {
    const char* what;
    std::function<void(std::unique_ptr<BtnCtrl>&)> end;
  } cases[] = {
      {"controller destroyed", [](std::unique_ptr<BtnCtrl>& c) { c.reset(); }},
      {"driver terminated",
       [](std::unique_ptr<BtnCtrl>& c) {
         EXPECT_EQ(c->Run(ZOP_COMMAND, QDRC_TERMINATE_DRIVER, 0, 0, nullptr, nullptr).dwLastErr, 0u);
         EXPECT_EQ(c->m_hButtonThread, nullptr);
       }},
      {"scanner released",
       [](std::unique_ptr<BtnCtrl>& c) {
         EXPECT_EQ(c->Run(ZOP_INQUIRY, QDRC_RELEASE_SCANNER, 0, 0, nullptr, nullptr).dwLastErr, 0u);
         EXPECT_EQ(c->m_hButtonThread, nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE own = OpenDevice();
    ASSERT_NE(own, INVALID_HANDLE_VALUE);
    auto ctrl = std::make_unique<BtnCtrl>();
    Connect(*ctrl, own);
    const DWORD tid = StartAndAwaitWait(*ctrl);
    ASSERT_NE(tid, 0u);
    c.end(ctrl);
    EXPECT_TRUE(Eventually([&] { return !ThreadAlive(tid); }));
    // A packet now finds nobody waiting: a thread left behind would take it (into freed
    // memory, after the destruction).
    ASSERT_TRUE(device().QueueInterrupt({0x01, 0x00}));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(device().PendingInterrupts(), 1u);
    ctrl.reset();
    CloseHandle(own);
    ASSERT_EQ(sc.Run(ZOP_READ, QDRC_POLLING_BUTTON, 0, 1, nullptr, nullptr).dwLastErr, 0u);
    ASSERT_EQ(Latch(), std::optional<WORD>(0x0081));
  }
}

TEST_F(ButtonThread, FailingPollsPauseInsteadOfSpinning) {
  platform::SetTimeScale(0.01);  // one pause: 10 ms
  device().AddFault(Fault{FaultKind::kEventError, 31, 0, {}, {}});  // every wait fails
  const uint64_t waits = EventWaits();
  ASSERT_EQ(sc.Run(ZOP_COMMAND, QDRC_OPEN_BUTTON_THREAD, 0, 0, nullptr, nullptr).dwLastErr, 0u);
  // Counted from the first failed poll, however late a loaded machine starts the thread.
  ASSERT_TRUE(Eventually([&] { return EventWaits() > waits; }));
  const uint64_t first = EventWaits();
  std::this_thread::sleep_for(300ms);
  const uint64_t polls = EventWaits() - first;
  EXPECT_LT(polls, 200u);  // about 30; a thread that retried at once would make thousands
  ASSERT_EQ(sc.Run(ZOP_COMMAND, QDRC_CLOSE_BUTTON_THREAD, 0, 0, nullptr, nullptr).dwLastErr, 0u);
  device().ClearFaults();
  EXPECT_EQ(Latch(), std::nullopt);
}

}  // namespace
