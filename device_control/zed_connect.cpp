// Connection and identity: the driver state, adopting or finding a device, the identity
// check by vendor and product identifier, release, the status inquiry and the capability
// record.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "device_control/device_ids.h"
#include "device_control/zed_debug.h"
#include "device_control/zed_scan_ctrl.h"
#include "platform/file.h"

namespace {

// Scan-control layer bit 0x02 plus the information bit 0x10; kError pairs the same layer with
// 0x20. The default mask 3 holds bit 0x02, so under it both kinds of line pass.
constexpr DWORD kInfo = 0x12;
constexpr DWORD kError = 0x22;

// For the trace only: the cast keeps the low 32 bits, so on a 64-bit build two different handles
// may print alike.
unsigned HandleText(HANDLE h) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(h)); }

// memcpy lets the target sit at any byte offset without an aligned WORD there; the bytes go out in
// host order.
void PutU16(BYTE* p, WORD v) { std::memcpy(p, &v, sizeof(v)); }
void PutU32(BYTE* p, DWORD v) { std::memcpy(p, &v, sizeof(v)); }

}  // namespace

// A session runs from here to TerminateDriver, which clears m_bInitialized. A second call in
// between is answered with QDRE_NO_DEVICE; it has already emptied the three name texts but leaves
// the button latch and the link records as they were.
BOOL CZEDScanCtrl::InitializeDriver(QDR_ImgStatus* pStatus) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: InitializeDriver==> #### Start #### \n");
  m_szOPName[0] = m_szDTCName[0] = m_szDTQName[0] = '\0';
  if (m_bInitialized) {
    g_objDebug.PrintMask(kError, "==> @@@@ Driver is initialized already\n");
    return StoreLastErr(QDRE_NO_DEVICE, pStatus);
  }
  m_abyButtonLatch[0] = m_abyButtonLatch[1] = 0;
  // A new session tries a link found dead again at its first command.
  m_objQLX.ForgetDeadLinks();
  m_bNeedSendReadScanCmd = TRUE;
  m_bInitialized = TRUE;
  m_dwLastErr = 0;
  g_objDebug.PrintMask(kInfo, "==> ==== End ==== return %d\n", 1);
  return TRUE;
}

// Sets neither m_dwLastErr nor a status record, so the caller picks the error code. A failed read
// and a mismatch both give FALSE; only the trace tells them apart.
BOOL CZEDScanCtrl::CheckVIDnPID(HANDLE hDevice, WORD wVID, WORD wPID) {
  WORD vid = 0, pid = 0;
  if (!m_objQLX.GetVIDnPID(hDevice, &vid, &pid)) {
    g_objDebug.PrintMask(kError, "==> GetVIDnPID return FALSE !!\n");
    return FALSE;
  }
  if (vid != wVID) {
    g_objDebug.PrintMask(kError, "==> VID expected (0x%x) found (0x%x)\n", static_cast<unsigned>(wVID),
                         static_cast<unsigned>(vid));
    return FALSE;
  }
  if (pid != wPID) {
    g_objDebug.PrintMask(kError, "==> PID expected (0x%x) found (0x%x)\n", static_cast<unsigned>(wPID),
                         static_cast<unsigned>(pid));
    return FALSE;
  }
  return TRUE;
}

// Unlike the overload above, this one compares nothing: it hands the product identifier back
// through pPID and drops the vendor identifier. The length must be exactly 2, and *pPID is written
// only on success.
BOOL CZEDScanCtrl::CheckVIDnPID(HANDLE hDevice, WORD* pPID, DWORD length, QDR_ImgStatus* pStatus) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: CheckVIDnPID==> #### Start #### \n");
  // A read-back that cannot be done is a failure of the request, never a success.
  if (length != sizeof(WORD) || pPID == nullptr) return StoreLastErr(QDRE_WRONG_CODE, pStatus);
  WORD vid = 0, pid = 0;
  if (!m_objQLX.GetVIDnPID(hDevice, &vid, &pid)) {
    g_objDebug.PrintMask(kError, "==> GetVIDnPID return FALSE !!\n");
    return StoreLastErr(m_objQLX.GetLastErr(), pStatus);
  }
  *pPID = pid;
  g_objDebug.PrintMask(kInfo, "==> ==== End ==== return %d\n", 1);
  return TRUE;
}

// Adopts a handle the caller has opened. The identity check comes before the assignment, so a
// refused handle leaves m_hDevice and m_bOwnsHandle unchanged. Only kProductId1 passes here, while
// IqyScannerHandle also takes kProductId2.
BOOL CZEDScanCtrl::SendScannerHandle(const HANDLE* pHandle) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: SendScannerHandle==> #### Start #### \n");
  // A null pointer and a pointer to a null handle become one case, both refused below.
  const HANDLE h = pHandle != nullptr ? *pHandle : nullptr;
  if (h == nullptr) {
    g_objDebug.PrintMask(kError, "==> @@@@ Device Handle is NULL\n");
    m_dwLastErr = QDRE_NO_DEVICE;
    return FALSE;
  }
  if (!CheckVIDnPID(h, fenro_ids::kVendorId, fenro_ids::kProductId1)) {
    g_objDebug.PrintMask(kError, "==>bDeviceFound is FALSE\n");
    m_dwLastErr = QDRE_NO_DEVICE;
    return FALSE;
  }
  m_hDevice = h;
  m_bOwnsHandle = FALSE;  // the caller's: never closed here
  m_dwLastErr = 0;
  g_objDebug.PrintMask(kInfo, "==> ==== End ==== return TRUE\n");
  return TRUE;
}

// Tries usbscan0 to usbscan255 and lets the first name that opens decide: if 0 and 1 fail and 2
// opens, 2 is accepted or the search fails. The handle goes out through phDevice and is not stored
// in m_hDevice here, though m_bOwnsHandle is already set for it. When no name opens, *phDevice and
// m_bOwnsHandle keep their old values.
BOOL CZEDScanCtrl::IqyScannerHandle(HANDLE* phDevice) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: IqyScannerHandle==> #### Start #### \n");
  for (int n = 0; n < 256; ++n) {
    char name[64];
    std::snprintf(name, sizeof(name), "\\\\.\\usbscan%d", n);
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 4, nullptr);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
      g_objDebug.PrintMask(kInfo, "CreateFileName : %s ==> *phDevice = 0x%8X\n", name, 0u);
      continue;
    }
    g_objDebug.PrintMask(kInfo, "==> Create the device file name is %s\n", name);
    // The second check runs only after the first has failed, so a kProductId2 device leaves a PID
    // mismatch line in the trace before it is accepted.
    const bool supported = CheckVIDnPID(h, fenro_ids::kVendorId, fenro_ids::kProductId1) ||
                           CheckVIDnPID(h, fenro_ids::kVendorId, fenro_ids::kProductId2);
    g_objDebug.PrintMask(kInfo, "==> Device Handle is 0x%X\n", HandleText(h));
    if (!supported) {
      // The first device that opens ends the search; a foreign one is not kept open.
      F_CloseHandle(h);
      *phDevice = nullptr;
      m_bOwnsHandle = FALSE;
      m_dwLastErr = QDRE_NO_DEVICE;
      return FALSE;
    }
    *phDevice = h;
    m_bOwnsHandle = TRUE;
    m_dwLastErr = 0;
    g_objDebug.PrintMask(kInfo, "==> ==== End ==== return %d\n", 1);
    return TRUE;
  }
  m_dwLastErr = QDRE_NO_DEVICE;
  return FALSE;
}

// A repeated call finds m_hDevice null, closes nothing and still returns TRUE.
BOOL CZEDScanCtrl::ReleaseScanner() {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: ReleaseScanner==> #### Start #### \n");
  if (m_hDevice != nullptr) {
    // A handle the caller lent stays the caller's to close.
    if (m_bOwnsHandle) F_CloseHandle(m_hDevice);
    m_hDevice = nullptr;
    m_bOwnsHandle = FALSE;
  }
  g_objDebug.PrintMask(kInfo, "==> ==== End ==== return %d\n", 1);
  return TRUE;
}

// Ends the session InitializeDriver began, without testing that one is open. This body does not
// touch m_hDevice; ReleaseScanner closes it.
BOOL CZEDScanCtrl::TerminateDriver() {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: TerminateDriver==> #### Start #### \n");
  ResetReadParam();
  FreeScanPath();
  // The next session of this object starts from a clean job.
  m_bNeedSendStartScanCmd = FALSE;
  m_bNeedSendStopScanCmd = FALSE;
  m_Pause = FALSE;
  m_bLastNoPick = FALSE;
  m_bLineImage = FALSE;
  m_bScParamSent = FALSE;
  m_byScanCount = 1;
  // byQLevel outlives the session: it is saved around the memset that zeroes the rest of the
  // record.
  const BYTE level = m_sQDRScInfo4ReadScan.byQLevel;
  std::memset(&m_sQDRScInfo4ReadScan, 0, sizeof(m_sQDRScInfo4ReadScan));
  m_sQDRScInfo4ReadScan.byQLevel = level;
  m_bInitialized = FALSE;
  g_objDebug.PrintMask(kInfo, "==> ==== End ==== return %d\n", 1);
  return TRUE;
}

// pStatus must not be null. The reply fills its first 16 bytes and hDevice starts at byte 16, so
// the handle can be stored after the call without disturbing the reply; it is stored on failure
// too.
BOOL CZEDScanCtrl::IqyDeviceStatus(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: IqyDeviceStatus==> #### Start #### \n");
  const BOOL ok = m_objQLX.SendVendorCmd(hDevice, ZOP_INQUIRY, 0x02, 0, 0, pStatus->DeviceStatus());
  pStatus->hDevice = reinterpret_cast<uintptr_t>(hDevice);
  if (!ok) {
    g_objDebug.PrintMask(kError, "==> @@@@ SendVendorCmd return FALSE\n");
    return StoreLastErr(m_objQLX.GetLastErr(), pStatus);
  }
  g_objDebug.PrintMask(kInfo, "==> ==== End ==== return %d\n", 1);
  return TRUE;
}

// Writes by byte offset, so each number must match the layout asserted for QDR_Cap_Gannet. Bytes 7
// to 17, 99 to 103, 107 to 111 and everything from 130 on are not written and keep what the
// caller's buffer held.
BOOL CZEDScanCtrl::InitCap_Gannet(QDR_Cap_Gannet* pCap) {
  BYTE* p = reinterpret_cast<BYTE*>(pCap);
  p[0] = 0;
  p[1] = 1;
  // Five bytes: four digits and the terminator, filling bytes 2 to 6.
  std::memcpy(p + 2, "0000", 5);
  p[18] = 0;
  p[19] = 0;
  PutU16(p + 20, 0);
  PutU16(p + 22, 1);
  PutU32(p + 24, 47);
  PutU16(p + 28, 1);
  p[30] = p[31] = p[32] = p[33] = 1;
  PutU16(p + 34, 0);
  PutU16(p + 36, 600);
  PutU16(p + 38, 600);
  PutU16(p + 40, 600);
  PutU16(p + 42, 150);
  const DWORD pairs[8] = {2550, 10, 3510, 10, 2550, 10, 7020, 20};
  // Eight DWORDs from byte 44; the last, at i = 7, lands at 44 + 28 = 72.
  for (int i = 0; i < 8; ++i) PutU32(p + 44 + 4 * i, pairs[i]);
  PutU16(p + 76, 1);
  PutU16(p + 78, 1);
  PutU32(p + 80, 7);
  PutU32(p + 84, 2);
  PutU32(p + 88, 256);
  PutU32(p + 92, 255);
  p[96] = 8;
  p[97] = 16;
  p[98] = 0;
  p[104] = 8;
  p[105] = 16;
  p[106] = 0;
  const WORD tail[9] = {31, 1, 8, 1, 0, 600, 50, 2, 1};
  for (int i = 0; i < 9; ++i) PutU16(p + 112 + 2 * i, tail[i]);
  return TRUE;
}

// Two steps on the device: a read command announcing 28 bytes, then the fetch of those bytes. The
// built-in values go in first, so after a device failure the record holds them while the words
// from byte 188 on stay as the caller left them.
BOOL CZEDScanCtrl::GetCap_Gannet(HANDLE hDevice, QDR_Cap_Gannet* pCap, QDR_ImgStatus* pStatus) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: GetCap_Gannet==> #### Start #### \n");
  if (pCap == nullptr) {
    g_objDebug.PrintMask(kError, "==> @@@@ pCap = NULL \n");
    return StoreLastErr(QDRE_NULL_BUFFER, pStatus);
  }
  InitCap_Gannet(pCap);
  const BOOL cmd = m_objQLX.SendVendorCmd(hDevice, ZOP_READ, 0x01, 1, kZedCapReplyBytes, pStatus->DeviceStatus());
  pStatus->hDevice = reinterpret_cast<uintptr_t>(hDevice);
  BYTE words[kZedCapReplyBytes];
  std::memset(words, 0, sizeof(words));
  // The short circuit matters: no data is fetched when the command itself failed.
  if (!cmd || !m_objQLX.GetVendorData(hDevice, words, sizeof(words))) {
    g_objDebug.PrintMask(kError, cmd ? "==> @@@@ GetVendorData return FALSE\n" : "==> @@@@ SendVendorCmd return FALSE\n");
    return StoreLastErr(m_objQLX.GetLastErr(), pStatus);
  }
  BYTE* p = reinterpret_cast<BYTE*>(pCap);
  // Word 0 is stored last in the record, so the others move down one place: word 4, at reply byte
  // 16, goes to 188 + 12 = 200, where the firmware version is read.
  std::memcpy(p + 188, words + 4, 24);  // words 1 to 6
  std::memcpy(p + 212, words, 4);       // word 0
  g_objDebug.PrintMask(kInfo, "==>(GetCap_Gannet) ==== End ==== return %d\n", 1);
  return TRUE;
}
