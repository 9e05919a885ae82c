// A scan controller connected to the scripted device, as the scanner object drives it: every
// request goes through the dispatcher, and a failure that reads as success stops the run.
#pragma once

#include <cstring>

#include "device_control/tests/command_block.h"
#include "device_control/zed_scan_ctrl.h"
#include "fuzz/scripted_device.h"
#include "platform/devio.h"
#include "platform/handle.h"
#include "platform/time.h"

namespace fenro_fuzz {

// Once per process: the device, the device files, and a clock that shrinks the waits
// between polls and after NVRAM writes (the device always answers at once).
inline void SetUpDeviceTarget() {
  ScriptedDevice::Instance();
  platform::RegisterDeviceFiles();
  platform::SetTimeScale(0.001);
}

class ConnectedCtrl {
 public:
  // Opens the device and connects to it; Connected() says whether that worked.
  ConnectedCtrl() {
    m_h = CreateFileA(ScriptedDevice::Name(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 4, nullptr);
    if (m_h == INVALID_HANDLE_VALUE) return;
    m_sc.SetFlag_CmdForFenro(TRUE);
    m_sc.SetFlag_CmdForFW(TRUE);
    HANDLE lent = m_h;
    m_connected = Ok(ZOP_COMMAND, QDRC_INITIALIZEDRIVER, 0, 0, nullptr, nullptr) &&
                  Ok(ZOP_WRITE, QDRC_CONNECTSCANNER, 0, 0, &lent, nullptr);
  }
  ~ConnectedCtrl() {
    if (m_h == INVALID_HANDLE_VALUE) return;
    Run(ZOP_COMMAND, QDRC_CLOSE_BUTTON_THREAD, 0, 0, nullptr, nullptr);
    Run(ZOP_COMMAND, QDRC_TERMINATE_DRIVER, 0, 0, nullptr, nullptr);
    CloseHandle(m_h);
    ScriptedDevice::Instance().WaitIdle();
  }
  ConnectedCtrl(const ConnectedCtrl&) = delete;
  ConnectedCtrl& operator=(const ConnectedCtrl&) = delete;

  bool Connected() const { return m_connected; }
  CZEDScanCtrl& Ctrl() { return m_sc; }

  // One request; its status record's code (0 for success).
  DWORD Run(BYTE op, BYTE dtc, WORD q, DWORD len, void* pWrite, void* pRead) {
    QDR_VndCmd c = dctest::Cmd(op, dtc, q, len);
    QDR_ImgStatus s;
    std::memset(&s, 0, sizeof s);
    const BOOL r = m_sc.ZEDFlowCtrl(&c, pWrite, pRead, &s);
    if ((r != FALSE) != (s.dwLastErr == 0)) __builtin_trap();
    return r ? 0 : (s.dwLastErr != 0 ? s.dwLastErr : 1);
  }
  bool Ok(BYTE op, BYTE dtc, WORD q, DWORD len, void* pWrite, void* pRead) {
    return Run(op, dtc, q, len, pWrite, pRead) == 0;
  }

 private:
  HANDLE m_h = INVALID_HANDLE_VALUE;
  CZEDScanCtrl m_sc;
  bool m_connected = false;
};

}  // namespace fenro_fuzz
