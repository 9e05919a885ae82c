// Shorter limits for the tests that have to run a device wait out. The clock stays at its own
// speed, so the other transfers of such a test keep their full time-outs on a loaded machine.
#pragma once

#include <gtest/gtest.h>

#include "device_control/zed_scan_ctrl.h"
#include "device_control/zed_usb.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/time.h"
#include "platform/types.h"

namespace dctest {

// One reply wait as this machine runs it now, in ticks of the process clock: a bulk read on a
// link of its own to the device, which has nothing to send on it.
inline DWORD MeasuredReplyWait(const char* name = "\\\\.\\usbscan0") {
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 4, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CUSBBulkOnly bulk;
  BYTE buf[16];
  DWORD n = 0;
  const DWORD t0 = GetTickCount();
  EXPECT_FALSE(bulk.BulkInFromKenl(h, buf, sizeof buf, &n));
  EXPECT_EQ(bulk.GetLastErr(), USB_ERR_TIMEOUT);
  const DWORD took = GetTickCount() - t0;
  CloseHandle(h);
  return took;
}

// The reply (bulk-read) wait lasts `ms` while this lives.
class ShortReplyWait {
 public:
  explicit ShortReplyWait(DWORD ms = 300) { ZED_SetBulkInTimeout(ms); }
  ~ShortReplyWait() { ZED_SetBulkInTimeout(0); }
  ShortReplyWait(const ShortReplyWait&) = delete;
  ShortReplyWait& operator=(const ShortReplyWait&) = delete;
};

// A start waits `ms` for the scanner to become ready while this lives.
class ShortStartLimit {
 public:
  explicit ShortStartLimit(DWORD ms) { CZEDScanCtrl::SetStartScanTimeout(ms); }
  ~ShortStartLimit() { CZEDScanCtrl::SetStartScanTimeout(0); }
  ShortStartLimit(const ShortStartLimit&) = delete;
  ShortStartLimit& operator=(const ShortStartLimit&) = delete;
};

}  // namespace dctest
