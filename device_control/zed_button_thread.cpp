// Button polling: one read of an interrupt packet into the two-byte latch, the latch handed
// out and cleared, and a thread that keeps polling until it is closed.
//
// The thread polls with a chip layer of its own, so that its packets and failure codes never
// mix with the owner's exchanges; the latch is the one thing both share, under a lock. Its
// interrupt wait has no time limit, so closing signals the stop event and cancels the wait,
// then waits for the thread to end. A thread is never killed.
#include <cstring>
#include <mutex>

#include "device_control/zed_debug.h"
#include "device_control/zed_scan_ctrl.h"
#include "platform/devio.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {

constexpr DWORD kInfo = 0x12;

constexpr DWORD kButtonStackBytes = 4096;
constexpr DWORD kPollPauseMs = 1000;  // after each poll, before the next
constexpr DWORD kCloseTryMs = 5;
constexpr int kCloseTries = 10;

std::mutex g_latchLock;

// One interrupt packet into the latch. A packet of another size than two bytes still leaves
// its first two bytes there; a wait that failed or was cancelled leaves the latch alone.
BOOL PollButton(CZEDChipLayer& chip, HANDLE hDevice, BYTE latch[2], DWORD* pChipCode) {
  g_objDebug.Print("CZEDScanCtrl: GetButton==> #### Start #### \n");
  BYTE packet[2] = {0, 0};
  const BOOL ok = chip.GetButtonStatus(hDevice, packet);
  const DWORD code = ok ? 0 : chip.GetLastErr();
  if (ok || code == QLX_ERR_INTERRUPT_SIZE) {
    std::lock_guard<std::mutex> guard(g_latchLock);
    latch[0] = packet[0];
    latch[1] = packet[1];
  }
  if (!ok) {
    g_objDebug.Print("==> m_objQLX.GetButtonStatus return FALSE !!\n");
    *pChipCode = code != 0 ? code : QLX_ERR_OTHER;
  }
  return ok;
}

}  // namespace

BOOL CZEDScanCtrl::GetButton(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  DWORD chipCode = 0;
  if (PollButton(m_objQLX, hDevice, m_abyButtonLatch, &chipCode)) return TRUE;
  // A failed wait is a failed request, not an empty one.
  StoreLastErr(chipCode, pStatus);
  return FALSE;
}

BOOL CZEDScanCtrl::HandOutButtonLatch(void* pRead) {
  std::lock_guard<std::mutex> guard(g_latchLock);
  if (m_abyButtonLatch[0] != 0 && pRead != nullptr) {
    std::memcpy(pRead, m_abyButtonLatch, 2);
    m_abyButtonLatch[0] = 0;
    m_abyButtonLatch[1] = 0;
  }
  return TRUE;
}

BOOL CZEDScanCtrl::OpenButtonThread(QDR_ImgStatus* pStatus) {
  if (m_hButtonThread != nullptr) return FALSE;
  g_objDebug.PrintMask(kInfo, "OpenButtonThread\n");
  // The stop event exists before the thread does, so that a close right after the open
  // always finds it.
  m_hButtonEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (m_hButtonEvent != nullptr)
    m_hButtonThread = CreateThread(nullptr, kButtonStackBytes, &CZEDScanCtrl::ButtonThreadProc, this, 0, nullptr);
  if (m_hButtonThread == nullptr) {
    g_objDebug.PrintMask(0x22, "==> @@@@ CreateThread return FALSE\n");
    if (m_hButtonEvent != nullptr) CloseHandle(m_hButtonEvent);
    m_hButtonEvent = nullptr;
    StoreLastErr(QDRE_NO_MEMORY, pStatus);
    return FALSE;
  }
  return TRUE;
}

DWORD CZEDScanCtrl::ButtonThreadProc(void* instance) {
  CZEDScanCtrl* self = static_cast<CZEDScanCtrl*>(instance);
  // Both stay as they are while the thread runs: the stop event until the close has seen the
  // thread end, the device until the thread is closed (release and terminate close it first).
  HANDLE stop = self->m_hButtonEvent;
  HANDLE device = self->m_hDevice;
  g_objDebug.SetMode(2);
  CZEDChipLayer chip;
  BOOL result = FALSE;
  while (WaitForSingleObject(stop, 0) != WAIT_OBJECT_0) {
    DWORD chipCode = 0;
    result = PollButton(chip, device, self->m_abyButtonLatch, &chipCode);
    // A failed poll pauses as well: a lost device must not keep the thread spinning.
    if (WaitForSingleObject(stop, kPollPauseMs) == WAIT_OBJECT_0) break;
  }
  g_objDebug.SetMode(0);
  return static_cast<DWORD>(result);
}

BOOL CZEDScanCtrl::CloseButtonThread(QDR_ImgStatus*) {
  if (m_hButtonThread != nullptr) {
    DWORD exitCode = STILL_ACTIVE;
    for (int tries = 1; exitCode == STILL_ACTIVE; ++tries) {
      SetEvent(m_hButtonEvent);
      // A thread inside its interrupt wait sees the event only when the wait ends.
      if (m_hDevice != nullptr) CancelIo(m_hDevice);
      WaitForSingleObject(m_hButtonThread, kCloseTryMs);
      if (!GetExitCodeThread(m_hButtonThread, &exitCode)) break;
      if (tries == kCloseTries && exitCode == STILL_ACTIVE)
        g_objDebug.PrintMask(0x22, "==> Button thread still running after %d tries\n", kCloseTries);
    }
  }
  g_objDebug.PrintMask(kInfo, "Close Button Thread\n");
  if (m_hButtonThread != nullptr) CloseHandle(m_hButtonThread);
  if (m_hButtonEvent != nullptr) CloseHandle(m_hButtonEvent);
  m_hButtonThread = nullptr;
  m_hButtonEvent = nullptr;
  return TRUE;
}
