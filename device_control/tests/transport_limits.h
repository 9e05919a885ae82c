// Shorter limits for the tests that have to run a device wait out. The clock stays at its own
// speed, so the other transfers of such a test keep their full time-outs on a loaded machine.
#pragma once

#include "device_control/zed_scan_ctrl.h"
#include "device_control/zed_usb.h"
#include "platform/types.h"

namespace dctest {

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
