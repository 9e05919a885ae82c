// A scan controller initialized and connected to an in-process simulated scanner, for the
// small device operations (lamp, NVRAM, calibration, image tables). Header only.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "device_control/tests/command_block.h"
#include "device_control/zed_scan_ctrl.h"
#include "platform/devio.h"
#include "platform/devio/tests/watchdog.h"
#include "platform/handle.h"
#include "platform/time.h"
#include "simulator/test_device.h"

namespace smallops {

using Bytes = std::vector<uint8_t>;

class Ctrl : public CZEDScanCtrl {
 public:
  using CZEDScanCtrl::CmdForFenro;
  using CZEDScanCtrl::CmdForFW;
  using CZEDScanCtrl::m_byQTable;
  using CZEDScanCtrl::m_pGammaWork;

  // One request through the dispatcher; the status record comes back.
  QDR_ImgStatus Run(BYTE op, BYTE dtc, WORD q, DWORD len, const void* pWrite, void* pRead,
                    BOOL* result = nullptr) {
    QDR_VndCmd c = dctest::Cmd(op, dtc, q, len);
    QDR_ImgStatus s;
    std::memset(&s, 0, sizeof(s));
    const BOOL r = ZEDFlowCtrl(&c, const_cast<void*>(pWrite), pRead, &s);
    if (result != nullptr) *result = r;
    EXPECT_EQ(r, s.dwLastErr == 0 ? TRUE : FALSE);
    return s;
  }
};

// A request that the dispatcher must refuse (QDRE_WRONG_CODE) before anything reaches the
// device: its length is short of the record the operation moves.
struct RefusedCase {
  const char* what;
  BYTE op, code;
  WORD q;
  DWORD len;
};

// The scan controller C, initialised and connected to the simulated scanner.
template <class C>
class ConnectedTo : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::RegisterDeviceFiles();
    Connect();
    Mark();
  }
  void TearDown() override {
    platform::SetTimeScale(1.0);
    CZEDScanCtrl::FailNextAllocations(0);
    CloseHandle(handle);
  }
  void Connect() {
    handle = CreateFileA("\\\\.\\usbscan0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 4, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ASSERT_EQ(sc.Run(ZOP_COMMAND, QDRC_INITIALIZEDRIVER, 0, 0, nullptr, nullptr).dwLastErr, 0u);
    HANDLE lent = handle;
    ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_CONNECTSCANNER, 0, 0, &lent, nullptr).dwLastErr, 0u);
    // The handle's first command, which looks for bytes left on the pipe: the cases count
    // from after it.
    ASSERT_EQ(sc.Run(ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 16, nullptr, nullptr).dwLastErr, 0u);
  }

  fenro::sim::ScannerDevice& device() { return td.device(); }
  void Mark() {
    device().ClearExchanges();
    device().ClearFaults();
    base = device().Counters();
  }
  // No command packet and no data reached the device since the last Mark.
  bool NoTraffic() {
    const auto now = device().Counters();
    return device().Exchanges().empty() && now.bulkOut == base.bulkOut && now.bulkIn == base.bulkIn;
  }
  uint64_t BulkIns() { return device().Counters().bulkIn - base.bulkIn; }
  uint64_t BulkOuts() { return device().Counters().bulkOut - base.bulkOut; }
  // Inquiries of the device status (0x12, 0x02) since the last Mark.
  size_t StatusPolls() {
    size_t n = 0;
    for (const auto& e : device().Exchanges())
      if (e.command.op == 0x12 && e.command.code == 0x02) ++n;
    return n;
  }
  // Each case fails with QDRE_WRONG_CODE and sends nothing; buf is the data or read buffer.
  void ExpectRefusedBeforeAnyTraffic(Bytes& buf, std::initializer_list<RefusedCase> cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Mark();
      BOOL ok = TRUE;
      const QDR_ImgStatus s = c.op == ZOP_WRITE ? sc.Run(c.op, c.code, c.q, c.len, buf.data(), nullptr, &ok)
                                                : sc.Run(c.op, c.code, c.q, c.len, nullptr, buf.data(), &ok);
      EXPECT_FALSE(ok);
      EXPECT_EQ(s.dwLastErr, QDRE_WRONG_CODE);
      EXPECT_TRUE(NoTraffic());
    }
  }

  Watchdog watchdog{60};
  fenro::sim::TestDevice td;
  HANDLE handle = INVALID_HANDLE_VALUE;
  C sc;
  fenro::sim::PipeCounters base;
};

using Connected = ConnectedTo<Ctrl>;

inline Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

}  // namespace smallops
