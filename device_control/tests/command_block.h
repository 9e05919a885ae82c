// The command block a caller hands the scan controller for one request.
#pragma once

#include <cstring>

#include "device_control/zed_scan_ctrl.h"

namespace dctest {

inline QDR_VndCmd Cmd(BYTE op, BYTE dtc, WORD q = 0, DWORD len = 0) {
  QDR_VndCmd c;
  std::memset(&c, 0, sizeof(c));
  c.dwSignature = 0x200;
  c.byOP = op;
  c.byDTC = dtc;
  c.wDTQ = q;
  c.dwDataLength = len;
  return c;
}

}  // namespace dctest
