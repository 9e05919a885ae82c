// The chip layer's packets, replies and data phases against the simulated device, byte
// for byte, and its chip codes.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "device_control/device_ids.h"
#include "device_control/tests/transport_limits.h"
#include "device_control/zed_chiplayer.h"
#include "platform/devio.h"
#include "platform/devio/tests/watchdog.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/time.h"
#include "simulator/test_device.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fenro::sim::Fault;
using fenro::sim::FaultKind;

class ChipLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    h = CreateFileA("\\\\.\\usbscan0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_SYSTEM, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A write command for the tests: it keeps what it was sent.
    td.device().SetCommand(0x2A, 0x10,
                           {[](fenro::sim::ScannerDevice&, const fenro::sim::Command&) {
                              return fenro::sim::Outcome{};
                            },
                            nullptr});
  }
  void TearDown() override {
    platform::SetTimeScale(1.0);
    CloseHandle(h);
  }
  // Waits until the device has taken every request sent so far (it serves them in order),
  // then drops the faults left over: a transfer given up early under load must not hand
  // its fault on to the next case.
  void Settle() {
    DEVICE_DESCRIPTOR d;
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, &d, 8, &d, 8, &n, nullptr));
    td.device().ClearFaults();
  }
  Bytes LastPacket() {
    auto ex = td.device().Exchanges();
    return ex.empty() ? Bytes() : Bytes(ex.back().packet.begin(), ex.back().packet.end());
  }

  fenro::sim::TestDevice td;
  HANDLE h = INVALID_HANDLE_VALUE;
  CZEDChipLayer chip;
};

TEST_F(ChipLayer, ExchangeShapesOnTheWire) {
  td.device().SetCapabilityWords({0x11, 0, 0, 0, 0x01020304, 0, 0x77});
  fenro::sim::DeviceState s = td.device().State();
  s.sensor = 0x6E;
  s.buttons = 0x01;
  s.fwInfo = 0;
  s.pageCount = 4;
  s.panelCount = 3;
  td.device().SetState(s);

  struct Case {
    const char* what;
    BYTE op, code;
    WORD q;
    DWORD len;
    std::optional<Fault> fault;
    Bytes packet;   // what the device must have received
    BOOL ok;
    DWORD chipCode;
    Bytes reply;    // the status the caller gets
    Bytes readData;   // read data phase, when ok
    Bytes writeData;  // write data phase, when ok
  } cases[] = {
      {"command only",
       0x12, 0x02, 0, 0, std::nullopt,
       {0x00, 0x02, 0x00, 0x00, 0x12, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       TRUE, 0,
       {0, 0, 0, 0, 0x6E, 0x01, 0x00, 0x04, 0x03, 0, 0, 0, 0, 0, 0, 0}, {}, {}},
      {"command with read data",
       0x28, 0x01, 1, 28, std::nullopt,
       {0x00, 0x02, 0x00, 0x00, 0x28, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00},
       TRUE, 0,
       {0, 0, 0, 0, 0x6E, 0x01, 0x00, 0x04, 0x03, 0, 0, 0, 0, 0, 0, 0},
       {0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0x77, 0, 0, 0},
       {}},
      {"command with write data",
       0x2A, 0x10, 0x0123, 4, std::nullopt,
       {0x00, 0x02, 0x00, 0x00, 0x2A, 0x00, 0x10, 0x00, 0x23, 0x01, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00},
       TRUE, 0,
       {0, 0, 0, 0, 0x6E, 0x01, 0x00, 0x04, 0x03, 0, 0, 0, 0, 0, 0, 0}, {}, {0xDE, 0xAD, 0xBE, 0xEF}},
      {"error reply, no data phase",
       0x28, 0x01, 1, 28, Fault{FaultKind::kDeviceError, 0x108, 1, {}, {}},
       {0x00, 0x02, 0x00, 0x00, 0x28, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00},
       FALSE, 0x108,
       {0x08, 0x01, 0, 0, 0x6E, 0x01, 0x00, 0x04, 0x03, 0, 0, 0, 0, 0, 0, 0}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    td.device().ClearExchanges();
    if (c.fault) td.device().AddFault(*c.fault);
    const auto before = td.device().Counters();
    QLX_Device_Status st;
    std::memset(&st, 0xEE, sizeof(st));
    const BOOL ok = chip.SendVendorCmd(h, c.op, c.code, c.q, c.len, &st);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(LastPacket(), c.packet);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&st);
    EXPECT_EQ(Bytes(raw, raw + 16), c.reply);
    if (!ok) {
      EXPECT_EQ(chip.GetLastErr(), c.chipCode);
      EXPECT_EQ(st.dwLastErr, c.chipCode);  // the reply stays readable
      EXPECT_EQ(st.bySensorStatus, 0x6E);
      // Only the reply was read: no data phase after an error reply.
      EXPECT_EQ(td.device().Counters().bulkIn - before.bulkIn, 1u);
      continue;
    }
    if (!c.readData.empty()) {
      Bytes got(c.readData.size(), 0xEE);
      ASSERT_TRUE(chip.GetVendorData(h, got.data(), static_cast<DWORD>(got.size())));
      EXPECT_EQ(got, c.readData);
    }
    if (!c.writeData.empty()) {
      ASSERT_TRUE(chip.SendVendorData(h, c.writeData.data(), static_cast<DWORD>(c.writeData.size())));
      auto ex = td.device().Exchanges();
      ASSERT_EQ(ex.size(), 1u);
      EXPECT_TRUE(ex[0].writeComplete);
      EXPECT_EQ(ex[0].writeData, c.writeData);
    }
  }
}

TEST_F(ChipLayer, CommandWithoutReply) {
  // The handle's first command also looks for bytes left on the pipe, once.
  const uint64_t looks = 1;
  EXPECT_TRUE(chip.SendVendorCmd(h, 0x14, 0x07, 0, 0));
  EXPECT_EQ(LastPacket(), (Bytes{0x00, 0x02, 0, 0, 0x14, 0, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(td.device().Exchanges().back().replied);
  EXPECT_EQ(td.device().Counters().bulkIn, looks);
  EXPECT_TRUE(chip.SendVendorCmd(h, 0x14, 0x07, 0, 0));
  EXPECT_EQ(td.device().Counters().bulkIn, looks);
  EXPECT_EQ(chip.LastCommand().byDTC, 0x07);
}

TEST_F(ChipLayer, TransferFailuresBecomeChipCodes) {
  Watchdog w;
  struct Case {
    const char* what;
    Fault fault;
    bool fastClock;  // the one transfer that never completes may give up at once
    DWORD code;
  } cases[] = {
      {"packet write moved 12 of 16 bytes", {FaultKind::kShortWrite, 12, 1, {}, {}}, false, 0x2A1},
      {"reply of 12 bytes", {FaultKind::kShortReply, 12, 1, {}, {}}, false, 0x2A1},
      {"reply never comes", {FaultKind::kNoReply, 0, 1, {}, {}}, false, 0x262},
      {"packet write never completes", {FaultKind::kStallOut, 0, 1, {}, {}}, true, 0x262},
      {"packet write fails", {FaultKind::kWriteError, 0, 1, {}, {}}, false, 0x267},
      {"reply read fails", {FaultKind::kReadError, 0, 1, {}, {}}, false, 0x267},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    td.device().AddFault(c.fault);
    platform::SetTimeScale(c.fastClock ? 0.001 : 1.0);
    // A reply that never comes is given up on sooner; its packet keeps the full write wait.
    std::optional<dctest::ShortReplyWait> replyWait;
    if (c.fault.kind == FaultKind::kNoReply) replyWait.emplace();
    QLX_Device_Status st;
    // The firmware-status inquiry: a status inquiry would be asked once more.
    EXPECT_FALSE(chip.SendVendorCmd(h, 0x12, 0x08, 0, 0, &st));
    EXPECT_EQ(chip.GetLastErr(), c.code);
    Settle();
    platform::SetTimeScale(1.0);
    // The next exchange on the handle gets a reply of its own.
    replyWait.reset();
    EXPECT_TRUE(chip.SendVendorCmd(h, 0x12, 0x02, 0, 0, &st));
    EXPECT_FALSE(chip.IsOutOfStep(h));
  }
  platform::SetTimeScale(1.0);
  QLX_Device_Status st;
  EXPECT_FALSE(chip.SendVendorCmd(nullptr, 0x12, 0x02, 0, 0, &st));
  EXPECT_EQ(chip.GetLastErr(), 0x261u);
  EXPECT_FALSE(chip.SendVendorCmd(h, 0x12, 0x02, 0, 0, nullptr));
  EXPECT_EQ(chip.GetLastErr(), 0x261u);
}

TEST_F(ChipLayer, AStatusInquiryTheLinkFailedIsAskedOnceMoreWhenTheLinkIsBackInStep) {
  Watchdog w;
  const dctest::ShortReplyWait wait;  // 300 ms
  struct Case {
    const char* what;
    Fault fault;
  } cases[] = {
      {"reply cut short", {FaultKind::kShortReply, 8, 1, {}, {}}},
      {"reply lost", {FaultKind::kNoReply, 0, 1, {}, {}}},
      {"reply later than the wait", {FaultKind::kDelayReply, 450, 1, {}, {}}},
      {"packet written short", {FaultKind::kShortWrite, 12, 1, {}, {}}},
      {"reply read fails", {FaultKind::kReadError, 0, 1, {}, {}}},
  };
  BYTE n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    td.device().AddFault(c.fault);
    // State the device takes on now: only a reply made after the fault carries it.
    fenro::sim::DeviceState s = td.device().State();
    s.buttons = static_cast<BYTE>(0x10 | ++n);
    s.pageCount = static_cast<BYTE>(100 + n);
    td.device().SetState(s);
    QLX_Device_Status st;
    std::memset(&st, 0, sizeof(st));
    EXPECT_TRUE(chip.SendVendorCmd(h, 0x12, 0x02, 0, 0, &st));
    EXPECT_EQ(st.byButtonStatus, s.buttons);
    EXPECT_EQ(st.byPageCount, s.pageCount);
    EXPECT_FALSE(chip.IsOutOfStep(h));
    Settle();
  }
  // A device code is the device's answer: not asked again.
  td.device().ClearExchanges();
  td.device().AddFault({FaultKind::kDeviceError, 0x101, 1, {}, {}});
  QLX_Device_Status st;
  EXPECT_FALSE(chip.SendVendorCmd(h, 0x12, 0x02, 0, 0, &st));
  EXPECT_EQ(chip.GetLastErr(), 0x101u);
  EXPECT_EQ(td.device().Exchanges().size(), 1u);
  // Nor is another command the link failed.
  td.device().ClearExchanges();
  td.device().AddFault({FaultKind::kShortReply, 8, 1, {}, {}});
  EXPECT_FALSE(chip.SendVendorCmd(h, 0x12, 0x08, 0, 0, &st));
  EXPECT_EQ(chip.GetLastErr(), 0x2A1u);
  EXPECT_EQ(td.device().Exchanges().size(), 1u);
}

TEST_F(ChipLayer, ADeadLinkFailsWithinAQuarterWaitOfItsLostReplyAndIsThenLeftAlone) {
  Watchdog w;
  platform::SetTimeScale(0.05);  // a reply wait of 1 s
  td.device().AddFault({FaultKind::kNoReply, 0, 0, {}, {}});
  const DWORD wait = dctest::MeasuredReplyWait();
  QLX_Device_Status st;
  // The lost reply, then the recovery's confirming inquiry, which needs no reply wait.
  DWORD t0 = GetTickCount();
  EXPECT_FALSE(chip.SendVendorCmd(h, 0x12, 0x02, 0, 0, &st));
  EXPECT_LE(GetTickCount() - t0, wait + wait / 4);
  EXPECT_EQ(chip.GetLastErr(), 0x262u);
  EXPECT_TRUE(chip.IsKnownDead(h));
  const DWORD timedOut = GetLastError();
  // Every exchange on it now fails at once with the transport's code, the wire untouched.
  const auto before = td.device().Counters();
  BYTE data[4] = {1, 2, 3, 4};
  t0 = GetTickCount();
  EXPECT_FALSE(chip.SendVendorCmd(h, 0x12, 0x02, 0, 0, &st));
  EXPECT_EQ(chip.GetLastErr(), 0x262u);
  EXPECT_FALSE(chip.SendVendorCmd(h, 0x28, 0x01, 1, 28, &st));
  EXPECT_FALSE(chip.SendVendorCmd(h, 0x14, 0x07, 0, 0));
  EXPECT_FALSE(chip.GetVendorData(h, data, 4));
  EXPECT_FALSE(chip.SendVendorData(h, data, 4));
  EXPECT_FALSE(chip.DiscardVendorData(h, 4));
  EXPECT_EQ(chip.GetLastErr(), 0x262u);
  EXPECT_LT(GetTickCount() - t0, wait / 4);
  // The system's error is left as the time-out left it.
  SetLastError(0);
  EXPECT_FALSE(chip.SendVendorCmd(h, 0x12, 0x02, 0, 0, &st));
  EXPECT_EQ(GetLastError(), timedOut);
  const auto after = td.device().Counters();
  EXPECT_EQ(after.bulkOut, before.bulkOut);
  EXPECT_EQ(after.bulkIn, before.bulkIn);
}

TEST_F(ChipLayer, ALinkToAScannerThatWentAwayIsRefusedAsGone) {
  Watchdog w;
  QLX_Device_Status st;
  ASSERT_TRUE(chip.SendVendorCmd(h, 0x12, 0x02, 0, 0, &st));
  td.server().DropConnections();
  EXPECT_FALSE(chip.SendVendorCmd(h, 0x12, 0x02, 0, 0, &st));
  EXPECT_TRUE(chip.IsKnownDead(h));
  const auto before = td.device().Counters();
  SetLastError(0);
  EXPECT_FALSE(chip.SendVendorCmd(h, 0x12, 0x02, 0, 0, &st));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(td.device().Counters().bulkOut, before.bulkOut);
}

TEST_F(ChipLayer, AScannerThatComesBackIsUsedAgainAfterAReplyWaitOrAtANewSession) {
  Watchdog w;
  const dctest::ShortReplyWait wait;
  QLX_Device_Status st;
  for (const bool newSession : {false, true}) {
    SCOPED_TRACE(newSession ? "new session" : "a reply wait later");
    td.device().AddFault({FaultKind::kNoReply, 0, 0, {}, {}});
    EXPECT_FALSE(chip.SendVendorCmd(h, 0x12, 0x02, 0, 0, &st));
    ASSERT_TRUE(chip.IsKnownDead(h));
    Settle();  // it answers again
    EXPECT_FALSE(chip.SendVendorCmd(h, 0x12, 0x02, 0, 0, &st));  // not asked yet
    if (newSession)
      chip.ForgetDeadLinks();
    else
      Sleep(ZED_BulkInTimeout());
    EXPECT_TRUE(chip.SendVendorCmd(h, 0x12, 0x02, 0, 0, &st));
    EXPECT_FALSE(chip.IsKnownDead(h));
    EXPECT_FALSE(chip.IsOutOfStep(h));
  }
}

TEST_F(ChipLayer, DataPhaseLengthsAreExact) {
  QLX_Device_Status st;
  ASSERT_TRUE(chip.SendVendorCmd(h, 0x28, 0x01, 1, 28, &st));
  Bytes buf(32);
  EXPECT_FALSE(chip.GetVendorData(h, buf.data(), 32));  // the device sends its 28
  EXPECT_EQ(chip.GetLastErr(), 0x2A1u);

  ASSERT_TRUE(chip.SendVendorCmd(h, 0x2A, 0x10, 0, 4, &st));
  const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_FALSE(chip.SendVendorData(h, six, 6));  // the device takes the 4 it was told
  EXPECT_EQ(chip.GetLastErr(), 0x2A1u);

  // A zero-length read fails and keeps the code it found.
  EXPECT_FALSE(chip.GetVendorData(h, buf.data(), 0));
  EXPECT_EQ(chip.GetLastErr(), 0x2A1u);
  // Success leaves the previous code.
  EXPECT_TRUE(chip.SendVendorCmd(h, 0x12, 0x02, 0, 0, &st));
  EXPECT_EQ(chip.GetLastErr(), 0x2A1u);
}

TEST_F(ChipLayer, TransportCodesMapToChipCodes) {
  const struct {
    DWORD in, out;
  } cases[] = {{96, 0x202}, {97, 0x261}, {98, 0x262}, {99, 0x263}, {100, 0x264}, {101, 0x265},
               {102, 0x266}, {103, 0x267}, {104, 0x268}, {105, 0x202}, {0, 0x202}, {995, 0x202}};
  for (const auto& c : cases) EXPECT_EQ(chip.IndexErr_USBBulkOnly2QLX(c.in), c.out) << c.in;
}

TEST_F(ChipLayer, VendorAndProductIdentifiers) {
  WORD vid = 0, pid = 0;
  ASSERT_TRUE(chip.GetVIDnPID(h, &vid, &pid));
  EXPECT_EQ(vid, fenro_ids::kVendorId);
  EXPECT_EQ(pid, fenro_ids::kProductId1);

  EXPECT_FALSE(chip.GetVIDnPID(nullptr, &vid, &pid));
  EXPECT_EQ(chip.GetLastErr(), 0x261u);
  EXPECT_FALSE(chip.GetVIDnPID(h, nullptr, &pid));
  EXPECT_FALSE(chip.GetVIDnPID(h, &vid, nullptr));
  EXPECT_EQ(td.device().Counters().descriptors, 1u);

  td.device().AddFault({FaultKind::kDescriptorError, 0, 1, {}, {}});
  EXPECT_FALSE(chip.GetVIDnPID(h, &vid, &pid));
  EXPECT_EQ(chip.GetLastErr(), 0x265u);
}

TEST_F(ChipLayer, ButtonPackets) {
  Watchdog w;
  BYTE b[2] = {};
  td.device().QueueInterrupt({0x00, 0x05});
  ASSERT_TRUE(chip.GetButtonStatus(h, b));
  EXPECT_EQ(b[0], 0x80);
  EXPECT_EQ(b[1], 0x05);

  // Eight bytes: a failure, although the two button bytes were handed out.
  td.device().QueueInterrupt({0x01, 0x02, 0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(chip.GetButtonStatus(h, b));
  EXPECT_EQ(chip.GetLastErr(), 0x266u);
  EXPECT_EQ(b[0], 0x81);
  EXPECT_EQ(b[1], 0x02);

  // A failed wait (a system error below) maps to one chip code.
  BOOL result = TRUE;
  std::thread waiter([&] { result = chip.GetButtonStatus(h, b); });
  while (td.device().Counters().eventWaits < 3) std::this_thread::yield();
  CancelIo(h);
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(chip.GetLastErr(), 0x202u);
}

TEST(ChipLayerState, PresetPacket) {
  CZEDChipLayer chip;
  const QLX_VndCmd& c = chip.LastCommand();
  EXPECT_EQ(c.dwSignature, 0x200u);
  EXPECT_EQ(c.byOP, 0x12);
  EXPECT_EQ(c.byDTC, 2);
  EXPECT_EQ(c.wDTQ, 0);
  EXPECT_EQ(c.dwDataLength, 0u);
  EXPECT_EQ(chip.GetLastErr(), 0u);
}

}  // namespace
