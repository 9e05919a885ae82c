// The USB transport against the simulated device: every failure code, time-outs on the
// scaled clock, short reads, the interrupt packet and late completions.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "device_control/zed_usb.h"
#include "platform/devio.h"
#include "platform/devio/tests/watchdog.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/sync.h"
#include "platform/time.h"
#include "simulator/test_device.h"

namespace {

using fenro::sim::Fault;
using fenro::sim::FaultKind;

const uint8_t kInquiry[16] = {0x00, 0x02, 0, 0, 0x12, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0};

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    h = CreateFileA("\\\\.\\usbscan0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_SYSTEM, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    platform::SetTimeScale(1.0);
    CloseHandle(h);
  }
  // Time-outs that pass in a few real milliseconds.
  static void FastClock() { platform::SetTimeScale(0.001); }

  fenro::sim::TestDevice td;
  HANDLE h = INVALID_HANDLE_VALUE;
  CUSBBulkOnly bulk;
  CUSBControl ctrl;
  CUSBInterrupt intr;
};

TEST_F(Transport, InvalidHandlesFailBeforeAnyIo) {
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    uint8_t buf[16];
    DWORD n = 5;
    EXPECT_FALSE(bulk.BulkOutToKenl(bad, kInquiry, 16, &n));
    EXPECT_EQ(bulk.GetLastErr(), 97u);
    EXPECT_FALSE(bulk.BulkInFromKenl(bad, buf, 16, &n));
    EXPECT_EQ(bulk.GetLastErr(), 97u);
    DEVICE_DESCRIPTOR d;
    EXPECT_FALSE(ctrl.GetDeviceDescriptor(bad, &d));
    EXPECT_EQ(ctrl.GetLastErr(), 97u);
    BYTE b[2];
    EXPECT_FALSE(intr.Interrupt4Buttons(bad, b, 2, &n));
    EXPECT_EQ(intr.GetLastErr(), 97u);
  }
  const auto c = td.device().Counters();
  EXPECT_EQ(c.bulkOut + c.bulkIn + c.descriptors + c.eventWaits, 0u);
}

TEST_F(Transport, DeviceFaultsGiveTheirCodes) {
  Watchdog w;
  struct Case {
    const char* what;
    Fault fault;
    bool read;
    bool fastClock;
    DWORD code;
    DWORD waitsAtLeast;  // ms of the process clock before the transfer gives up
  } cases[] = {
      {"write never completes", {FaultKind::kStallOut, 0, 1, {}, {}}, false, true, 98, 1000},
      {"read never completes", {FaultKind::kStallIn, 0, 1, {}, {}}, true, true, 98, 20000},
      {"write completes failed", {FaultKind::kWriteError, 0, 1, {}, {}}, false, false, 103, 0},
      {"read completes failed", {FaultKind::kReadError, 0, 1, {}, {}}, true, false, 103, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    td.device().AddFault(c.fault);
    platform::SetTimeScale(c.fastClock ? 0.001 : 1.0);
    uint8_t buf[16];
    DWORD n = 77;
    const DWORD t0 = GetTickCount();
    const BOOL ok = c.read ? bulk.BulkInFromKenl(h, buf, 16, &n) : bulk.BulkOutToKenl(h, kInquiry, 16, &n);
    EXPECT_GE(GetTickCount() - t0, c.waitsAtLeast);
    EXPECT_FALSE(ok);
    EXPECT_EQ(bulk.GetLastErr(), c.code);
    EXPECT_EQ(n, 0u);
    // The device has taken everything sent so far once this is answered.
    DEVICE_DESCRIPTOR d;
    ASSERT_TRUE(ctrl.GetDeviceDescriptor(h, &d));
  }
  // Each timed-out transfer was cancelled on the device as well.
  EXPECT_EQ(td.device().Counters().cancels, 2u);
}

TEST_F(Transport, DescriptorReadAndItsFailure) {
  DEVICE_DESCRIPTOR d;
  ASSERT_TRUE(ctrl.GetDeviceDescriptor(h, &d));
  EXPECT_EQ(d.usVendorId, td.device().GetDescriptor().vendorId);
  EXPECT_EQ(d.usBcdDevice, td.device().GetDescriptor().bcdDevice);

  td.device().AddFault({FaultKind::kDescriptorError, 0, 1, {}, {}});
  std::memset(&d, 0xFF, sizeof(d));
  EXPECT_FALSE(ctrl.GetDeviceDescriptor(h, &d));
  EXPECT_EQ(ctrl.GetLastErr(), 101u);
  EXPECT_EQ(d.usVendorId, 0);  // nothing stale is left for a caller to compare
  EXPECT_EQ(d.usProductId, 0);

  // A missing descriptor pointer fails and keeps the last code.
  EXPECT_FALSE(ctrl.GetDeviceDescriptor(h, nullptr));
  EXPECT_EQ(ctrl.GetLastErr(), 101u);
}

TEST_F(Transport, UnpluggedDeviceFailsWritesAndReadsAtOnce) {
  Watchdog w;
  uint8_t buf[16];
  DWORD n = 0;
  // The pending read sees the connection go; the transfers after it fail at once.
  BOOL result = TRUE;
  CUSBBulkOnly reader;
  std::thread t([&] { result = reader.BulkInFromKenl(h, buf, 16, &n); });
  while (td.device().Counters().bulkIn < 1) std::this_thread::yield();
  td.server().DropConnections();
  t.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(reader.GetLastErr(), 103u);
  EXPECT_FALSE(bulk.BulkOutToKenl(h, kInquiry, 16, &n));
  EXPECT_EQ(bulk.GetLastErr(), 100u);
  EXPECT_FALSE(bulk.BulkInFromKenl(h, buf, 16, &n));
  EXPECT_EQ(bulk.GetLastErr(), 99u);
}

TEST_F(Transport, ShortReadSucceedsAndLeavesTheRestZero) {
  DWORD n = 0;
  ASSERT_TRUE(bulk.BulkOutToKenl(h, kInquiry, 16, &n));
  EXPECT_EQ(n, 16u);
  std::vector<uint8_t> buf(64, 0xFF);
  ASSERT_TRUE(bulk.BulkInFromKenl(h, buf.data(), 64, &n));
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(buf[4], 0x02);
  for (size_t i = 16; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0) << i;
  EXPECT_EQ(bulk.GetLastErr(), ERROR_IO_PENDING);  // what ReadFile left
}

TEST_F(Transport, ReadCompletedAtOnceSucceeds) {
  DWORD n = 9;
  EXPECT_TRUE(bulk.BulkInFromKenl(h, nullptr, 0, &n));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(bulk.GetLastErr(), 0u);
}

TEST_F(Transport, ShortWriteStillSucceedsHere) {
  td.device().AddFault({FaultKind::kShortWrite, 12, 1, {}, {}});
  DWORD n = 0;
  EXPECT_TRUE(bulk.BulkOutToKenl(h, kInquiry, 16, &n));
  EXPECT_EQ(n, 12u);
}

TEST_F(Transport, LateCompletionAfterATimeOutGoesNowhereNearTheBuffer) {
  // The reply comes half a second late; the read gives up after 20 ms (20,000 ms scaled),
  // well before it even on a loaded machine.
  td.device().AddFault({FaultKind::kDelayReply, 500, 1, {}, {}});
  DWORD n = 0;
  ASSERT_TRUE(bulk.BulkOutToKenl(h, kInquiry, 16, &n));
  FastClock();
  {
    auto doomed = std::make_unique<uint8_t[]>(16);
    EXPECT_FALSE(bulk.BulkInFromKenl(h, doomed.get(), 16, &n));
    EXPECT_EQ(bulk.GetLastErr(), 98u);
  }  // freed: the address sanitizer reports any later write into it
  platform::SetTimeScale(1.0);
  uint8_t reply[16];
  ASSERT_TRUE(bulk.BulkInFromKenl(h, reply, 16, &n));  // the late reply, now read in full
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(reply[4], 0x02);
}

TEST_F(Transport, InterruptPacketIsHandedOutWithBitSeven) {
  struct Case {
    fenro::sim::Bytes packet;
    BYTE b0, b1;
    DWORD count;
  } cases[] = {
      {{0x00, 0x05}, 0x80, 0x05, 2},
      {{0x81, 0x00}, 0x81, 0x00, 2},
      {{0x01, 0x02, 3, 4, 5, 6, 7, 8}, 0x81, 0x02, 8},
  };
  for (const auto& c : cases) {
    td.device().QueueInterrupt(c.packet);
    BYTE b[2] = {0, 0};
    DWORD n = 0;
    ASSERT_TRUE(intr.Interrupt4Buttons(h, b, 2, &n));
    EXPECT_EQ(b[0], c.b0);
    EXPECT_EQ(b[1], c.b1);
    EXPECT_EQ(n, c.count);
  }
}

TEST_F(Transport, InterruptWaitFailuresKeepTheSystemCode) {
  Watchdog w;
  td.device().AddFault({FaultKind::kEventError, 0, 1, {}, {}});
  BYTE b[2];
  DWORD n = 0;
  EXPECT_FALSE(intr.Interrupt4Buttons(h, b, 2, &n));
  EXPECT_EQ(intr.GetLastErr(), ERROR_GEN_FAILURE);

  // A wait without a packet ends when another thread cancels the handle's I/O.
  BOOL result = TRUE;
  std::thread waiter([&] { result = intr.Interrupt4Buttons(h, b, 2, &n); });
  while (td.device().Counters().eventWaits < 2) std::this_thread::yield();
  EXPECT_TRUE(CancelIo(h));
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(intr.GetLastErr(), ERROR_OPERATION_ABORTED);
}

TEST(TransportGlobals, CloseHandleAndTickCount) {
  CZED_Globals g;
  g.F_CloseHandle(nullptr);  // left alone
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const size_t before = platform::HandleCount();
  g.F_CloseHandle(e);
  EXPECT_EQ(platform::HandleCount(), before - 1);
  platform::SetTickCountForTest(0x100000000ull - 5);
  const DWORD t0 = g.F_GetSysTime();
  platform::SetTickCountForTest(0x100000000ull + 10);
  const DWORD elapsed = g.F_GetSysTime() - t0;  // wraps at 2^32
  EXPECT_GE(elapsed, 15u);
  EXPECT_LT(elapsed, 1000u);
}

}  // namespace
