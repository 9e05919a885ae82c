// A scan controller connected to an in-process simulated scanner, and helpers to build
// requests. Header only, so that it links into no other test binary.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "device_control/tests/command_block.h"
#include "device_control/zed_scan_ctrl.h"
#include "platform/devio.h"
#include "platform/devio/tests/watchdog.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/time.h"
#include "simulator/scanner_commands.h"
#include "simulator/test_device.h"

namespace sctest {

using dctest::Cmd;

inline HANDLE OpenDevice(const char* name = "\\\\.\\usbscan0") {
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 4, nullptr);
}

// The scan controller with its protected state reachable from tests.
class TestScanCtrl : public CZEDScanCtrl {
 public:
  using CZEDScanCtrl::CmdForFenro;
  using CZEDScanCtrl::CmdForFW;
  using CZEDScanCtrl::m_abyButtonLatch;
  using CZEDScanCtrl::m_bNeedSendReadScanCmd;
  using CZEDScanCtrl::m_bNeedSendStartScanCmd;
  using CZEDScanCtrl::m_bNeedSendStopScanCmd;
  using CZEDScanCtrl::m_objRingBuf;

  // Bytes the ring buffers hold allocated, used or not.
  uint64_t RingCapacity() const {
    uint64_t n = 0;
    for (const CZED_RingBuf& r : m_objRingBuf) n += r.TotalBytes();
    return n;
  }

  // One request; the status record is returned.
  QDR_ImgStatus Run(BYTE op, BYTE dtc, WORD q = 0, DWORD len = 0, void* pWrite = nullptr,
                    void* pRead = nullptr, BOOL* result = nullptr) {
    QDR_VndCmd c = Cmd(op, dtc, q, len);
    QDR_ImgStatus s;
    std::memset(&s, 0, sizeof(s));
    const BOOL r = ZEDFlowCtrl(&c, pWrite, pRead, &s);
    if (result != nullptr) *result = r;
    EXPECT_EQ(r, s.dwLastErr == 0 ? TRUE : FALSE) << "result and status disagree, code " << int(dtc);
    return s;
  }
};

// A controller initialized and connected, by adopting a handle it was lent, to a simulated
// scanner of the first product identifier served as usbscan0.
class Connected : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::RegisterDeviceFiles();
    handle = OpenDevice();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ASSERT_EQ(sc.Run(ZOP_COMMAND, QDRC_INITIALIZEDRIVER).dwLastErr, 0u);
    HANDLE lent = handle;
    ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_CONNECTSCANNER, 0, 0, &lent).dwLastErr, 0u);
    ASSERT_EQ(sc.DeviceHandle(), handle);
    device().ClearExchanges();
    base = device().Counters();
  }
  void TearDown() override {
    platform::SetTimeScale(1.0);
    CloseHandle(handle);
  }

  fenro::sim::ScannerDevice& device() { return td.device(); }
  // No command packet and no data reached the device since SetUp (or the last Mark).
  bool NoTraffic() {
    return device().Exchanges().empty() && device().Counters().bulkOut == base.bulkOut &&
           device().Counters().bulkIn == base.bulkIn;
  }
  void Mark() {
    device().ClearExchanges();
    base = device().Counters();
  }

  Watchdog watchdog{60};
  fenro::sim::TestDevice td;
  HANDLE handle = INVALID_HANDLE_VALUE;
  TestScanCtrl sc;
  fenro::sim::PipeCounters base;
};

}  // namespace sctest
