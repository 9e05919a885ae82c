#include "device_control/zed_chiplayer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "device_control/zed_debug.h"
#include "platform/error.h"

namespace {

constexpr DWORD kInfo = 0x11;   // chip layer, information
constexpr DWORD kError = 0x21;  // chip layer, error

// The %lu in the traces needs an unsigned long, whatever type DWORD is on the platform.
unsigned long Lu(DWORD v) { return static_cast<unsigned long>(v); }

// Bounds of bringing a link back in step (ms of the process clock, bytes).
constexpr DWORD kQuietMs = 200;        // nothing for this long: the pipe is quiet
constexpr DWORD kDrainMaxMs = 5000;    // a drain that is not quiet by then gives up
constexpr uint64_t kDrainMaxBytes = 256ull << 20;
constexpr int kResyncRounds = 3;       // drain, inquiry, quiet check
constexpr DWORD kStrayWaitMs = 20;     // a new handle's look for bytes already on the pipe
constexpr size_t kCheckedHandles = 16;
constexpr int kRestAttempts = 3;       // writes of a cut data phase's rest that move nothing
constexpr DWORD kRecoveryWaitMs = 2000;  // a status inquiry's or an abort's answer while recovering
constexpr BYTE kWireInquiry = 0x12;
constexpr BYTE kWireCommand = 0x14;
constexpr BYTE kWireStatusInquiry = 0x02;
constexpr BYTE kWireAbort = 0x07;

// The recovery wait, never longer than the reply wait in force.
DWORD RecoveryWait() { return std::min(kRecoveryWaitMs, ZED_BulkInTimeout()); }

// A buffer for bytes that are only dropped: 64 KiB from the heap, or a small one in place.
struct Scratch {
  Scratch() {
    heap = static_cast<BYTE*>(std::malloc(kHeapSize));
    bytes = heap != nullptr ? heap : small;
    size = heap != nullptr ? kHeapSize : sizeof(small);
  }
  ~Scratch() { std::free(heap); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  static constexpr DWORD kHeapSize = 64u << 10;
  BYTE small[4096];
  BYTE* heap = nullptr;
  BYTE* bytes = nullptr;
  DWORD size = 0;
};

}  // namespace

// Nothing is sent here; it only gives LastCommand() a defined packet before the first command.
CZEDChipLayer::CZEDChipLayer() {
  std::memset(&m_sQLXVndCmd, 0, sizeof(m_sQLXVndCmd));
  m_sQLXVndCmd.dwSignature = 0x200;
  m_sQLXVndCmd.byOP = 0x12;
  m_sQLXVndCmd.byDTC = 2;
}

CZEDChipLayer::~CZEDChipLayer() {
  g_objDebug.PrintMask(kInfo, "CZEDChipLayer:\t ~CZEDChipLayer\t\t==>\t #### Terminate #### \n");
}

// The transport codes fit in the low byte, so the OR acts as an addition: 97 is 0x61 and gives
// 0x261, 104 is 0x68 and gives 0x268. 105 is out of range and gives QLX_ERR_OTHER.
DWORD CZEDChipLayer::IndexErr_USBBulkOnly2QLX(DWORD transportCode) {
  if (transportCode >= 97 && transportCode <= 104) return 0x200 | transportCode;
  return QLX_ERR_OTHER;
}

BOOL CZEDChipLayer::SendVendorCmd(HANDLE hDevice, BYTE byOP, BYTE byDTC, WORD wDTQ,
                                  DWORD dwDataLength) {
  g_objDebug.PrintMask(kInfo, "CZEDChipLayer:\t SendVendorCmd\t\t==>\t #### Start #### \n");
  CheckNewHandle(hDevice);
  if (RefuseDead(hDevice)) return FALSE;
  // An abort drains what the device still sends itself; the mark stays for the next command.
  const bool abort = byOP == kWireCommand && byDTC == kWireAbort;
  if (IsOutOfStep(hDevice)) {
    if (!abort && !Resync(hDevice)) return FALSE;
    if (abort) m_hAbortedOutOfStep = hDevice;
  }
  std::memset(&m_sQLXVndCmd, 0, sizeof(m_sQLXVndCmd));
  m_sQLXVndCmd.dwSignature = 0x200;
  m_sQLXVndCmd.byOP = byOP;
  m_sQLXVndCmd.byDTC = byDTC;
  m_sQLXVndCmd.wDTQ = wDTQ;
  m_sQLXVndCmd.dwDataLength = dwDataLength;
  g_objDebug.PrintMask(kInfo,
                       "SendVendorCmd\t==>\t QLX Vendor Cmd : OP(0x%X), DTC(%d), DTQ(%d), DataLength(%d) !\n",
                       static_cast<unsigned>(byOP), static_cast<int>(byDTC), static_cast<int>(wDTQ),
                       static_cast<int>(dwDataLength));
  return WritePacket(hDevice, m_sQLXVndCmd);
}

BOOL CZEDChipLayer::SendVendorCmd(HANDLE hDevice, BYTE byOP, BYTE byDTC, WORD wDTQ,
                                  DWORD dwDataLength, QLX_Device_Status* pStatus) {
  if (pStatus == nullptr) {
    // No room for the reply: refuse before the device is told anything.
    m_dwLastErr = QLX_ERR_NULL;
    g_objDebug.PrintMask(kError, "SendVendorCmd\t==>\t pQLX_Device_Status is NULL !\n");
    return FALSE;
  }
  bool linkFault = false;
  BOOL ok = Exchange(hDevice, byOP, byDTC, wDTQ, dwDataLength, pStatus, &linkFault);
  // A status inquiry changes nothing on the device: one the link failed is asked once more
  // when the link is back in step.
  if (!ok && linkFault && byOP == kWireInquiry && byDTC == kWireStatusInquiry && !IsKnownDead(hDevice) &&
      Resync(hDevice)) {
    g_objDebug.PrintMask(kError, "SendVendorCmd\t==>\t the status inquiry is asked once more\n");
    ok = Exchange(hDevice, byOP, byDTC, wDTQ, dwDataLength, pStatus, &linkFault);
  }
  return ok;
}

BOOL CZEDChipLayer::Exchange(HANDLE hDevice, BYTE byOP, BYTE byDTC, WORD wDTQ, DWORD dwDataLength,
                             QLX_Device_Status* pStatus, bool* pLinkFault) {
  // A link known dead, or one recovery could not bring back, failed no exchange of its own.
  *pLinkFault = false;
  if (!SendVendorCmd(hDevice, byOP, byDTC, wDTQ, dwDataLength) ||
      !ReadReply(hDevice, pStatus, ZED_BulkInTimeout())) {
    *pLinkFault = IsOutOfStep(hDevice) && !IsKnownDead(hDevice);
    return FALSE;
  }
  if (pStatus->dwLastErr != 0) {
    m_dwLastErr = pStatus->dwLastErr;
    g_objDebug.PrintMask(kError, "SendVendorCmd\t==>\t Device Status return dwLastErr (0x%.4X)\n",
                         static_cast<unsigned>(pStatus->dwLastErr));
    return FALSE;
  }
  g_objDebug.PrintMask(kInfo, "SendVendorCmd\t==>\t ==== End ==== \n");
  return TRUE;
}

BOOL CZEDChipLayer::WritePacket(HANDLE hDevice, const QLX_VndCmd& packet) {
  DWORD written = 0;
  if (!m_objUSBBulk.BulkOutToKenl(hDevice, &packet, sizeof(packet), &written)) {
    m_dwLastErr = IndexErr_USBBulkOnly2QLX(m_objUSBBulk.GetLastErr());
    MarkOutOfStep(hDevice);
    g_objDebug.PrintMask(kError, "SendVendorCmd\t==>\t Bulk Out <m_sQLXVndCmd> Failed !\n");
    return FALSE;
  }
  if (written != sizeof(packet)) {
    m_dwLastErr = QLX_ERR_SIZE;
    MarkOutOfStep(hDevice);
    g_objDebug.PrintMask(kError,
                         "SendVendorCmd\t==>\t Bulk Out Size is no matched ! Request (%lu) <=> Return (%lu)\n",
                         Lu(sizeof(packet)), Lu(written));
    return FALSE;
  }
  return TRUE;
}

BOOL CZEDChipLayer::ReadReply(HANDLE hDevice, QLX_Device_Status* pStatus, DWORD waitMs) {
  DWORD read = 0;
  if (!m_objUSBBulk.BulkInFromKenl(hDevice, pStatus, sizeof(*pStatus), &read, waitMs)) {
    m_dwLastErr = IndexErr_USBBulkOnly2QLX(m_objUSBBulk.GetLastErr());
    MarkOutOfStep(hDevice);
    g_objDebug.PrintMask(kError, "SendVendorCmd\t==>\t Bulk In <pQLX_Device_Status> Failed !\n");
    return FALSE;
  }
  if (read != sizeof(*pStatus)) {
    m_dwLastErr = QLX_ERR_SIZE;
    MarkOutOfStep(hDevice);
    g_objDebug.PrintMask(kError,
                         "SendVendorCmd\t==>\t Bulk In Size is no matched ! Request (%lu) <=> Return (%lu)\n",
                         Lu(sizeof(*pStatus)), Lu(read));
    return FALSE;
  }
  return TRUE;
}

BOOL CZEDChipLayer::GetVendorData(HANDLE hDevice, void* buffer, DWORD n) {
  if (n == 0) return FALSE;
  if (RefuseDead(hDevice)) return FALSE;
  // What a device sends for an abort on a link out of step is part of the recovery.
  const bool recovering = hDevice != nullptr && hDevice == m_hAbortedOutOfStep;
  DWORD got = 0;
  if (!m_objUSBBulk.BulkInFromKenl(hDevice, buffer, n, &got, recovering ? RecoveryWait() : ZED_BulkInTimeout())) {
    m_dwLastErr = IndexErr_USBBulkOnly2QLX(m_objUSBBulk.GetLastErr());
    if (recovering && m_objUSBBulk.GetLastErr() == USB_ERR_TIMEOUT) {
      // The device answered neither the exchange that went wrong nor the abort.
      MarkDead(hDevice, m_dwLastErr);
      return FALSE;
    }
    MarkOutOfStep(hDevice);
    g_objDebug.PrintMask(kError, "GetVendorData\t==>\t m_objUSBBulk.BulkInFromKenl return FALSE !!\n");
    return FALSE;
  }
  if (got != n) {
    m_dwLastErr = QLX_ERR_SIZE;
    MarkOutOfStep(hDevice);
    g_objDebug.PrintMask(kError, "GetVendorData\t==>\t dwReturn(%d) != dwGetDataLength(%d) \n",
                         static_cast<int>(got), static_cast<int>(n));
    return FALSE;
  }
  return TRUE;
}

BOOL CZEDChipLayer::SendVendorData(HANDLE hDevice, const void* buffer, DWORD n) {
  if (RefuseDead(hDevice)) return FALSE;
  DWORD put = 0;
  if (!m_objUSBBulk.BulkOutToKenl(hDevice, buffer, n, &put)) {
    m_dwLastErr = IndexErr_USBBulkOnly2QLX(m_objUSBBulk.GetLastErr());
    MarkOutOfStep(hDevice);
    g_objDebug.PrintMask(kError, "SendVendorData\t==>\t m_objUSBBulk.BulkOutToKenl return FALSE !!\n");
    return FALSE;
  }
  if (put != n) {
    g_objDebug.PrintMask(kError, "SendVendorData\t==>\t dwReturn(%d) != dwSendDataLength(%d) \n",
                         static_cast<int>(put), static_cast<int>(n));
    // The device counts the bytes it took toward the phase: the rest follows, so that it
    // does not take the next command for data.
    const BYTE* rest = static_cast<const BYTE*>(buffer);
    DWORD done = std::min(put, n);
    for (int stalls = 0; done < n && stalls < kRestAttempts;) {
      DWORD more = 0;
      if (!m_objUSBBulk.BulkOutToKenl(hDevice, rest + done, n - done, &more)) break;
      if (more == 0) ++stalls;
      done += std::min(more, n - done);
    }
    m_dwLastErr = QLX_ERR_SIZE;
    MarkOutOfStep(hDevice);
    return FALSE;
  }
  return TRUE;
}

BOOL CZEDChipLayer::DiscardVendorData(HANDLE hDevice, DWORD n, DWORD* dropped) {
  Scratch scratch;
  DWORD left = n;
  while (left > 0) {
    const DWORD step = std::min(left, scratch.size);
    if (!GetVendorData(hDevice, scratch.bytes, step)) break;
    left -= step;
  }
  g_objDebug.PrintMask(left == 0 ? kInfo : kError, "DiscardVendorData\t==>\t %lu of %lu bytes dropped\n",
                       Lu(n - left), Lu(n));
  if (dropped != nullptr) *dropped = n - left;
  return left == 0 ? TRUE : FALSE;
}

void CZEDChipLayer::MarkOutOfStep(HANDLE hDevice) {
  // A handle that was never valid carried nothing; a resync's own failures keep its mark.
  if (hDevice == nullptr || hDevice == INVALID_HANDLE_VALUE || m_bResyncing) return;
  m_hOutOfStep = hDevice;
}

void CZEDChipLayer::MarkDead(HANDLE hDevice, DWORD code) {
  const DWORD os = GetLastError();  // as the failed transfer left it
  if (hDevice == nullptr || hDevice == INVALID_HANDLE_VALUE) return;
  // It stays out of step: the first command after the hold-off tries to bring it back.
  m_hOutOfStep = hDevice;
  m_hAbortedOutOfStep = nullptr;
  m_hDead = hDevice;
  m_dwDeadCode = code;
  m_dwDeadOsError = os;
  m_dwDeadSince = F_GetSysTime();
  m_dwDeadFor = ZED_BulkInTimeout();
  g_objDebug.PrintMask(kError, "MarkDead\t==>\t @@@@ the scanner does not answer (0x%X): nothing more is sent for now\n",
                       static_cast<unsigned>(code));
}

BOOL CZEDChipLayer::IsKnownDead(HANDLE hDevice) {
  if (hDevice == nullptr || hDevice != m_hDead) return FALSE;
  if (F_GetSysTime() - m_dwDeadSince < m_dwDeadFor) return TRUE;
  m_hDead = nullptr;
  return FALSE;
}

BOOL CZEDChipLayer::RefuseDead(HANDLE hDevice) {
  if (!IsKnownDead(hDevice)) return FALSE;
  m_dwLastErr = m_dwDeadCode;
  g_objDebug.PrintMask(kError, "SendVendorCmd\t==>\t @@@@ the link is known dead (0x%X): nothing sent\n",
                       static_cast<unsigned>(m_dwDeadCode));
  // The caller finds the system's error of the transfer that failed, as it would after it.
  SetLastError(m_dwDeadOsError);
  return TRUE;
}

void CZEDChipLayer::CheckNewHandle(HANDLE hDevice) {
  if (hDevice == nullptr || hDevice == INVALID_HANDLE_VALUE || m_bResyncing) return;
  if (std::find(m_checked.begin(), m_checked.end(), hDevice) != m_checked.end()) return;
  if (m_checked.size() >= kCheckedHandles) m_checked.erase(m_checked.begin());
  m_checked.push_back(hDevice);
  Scratch scratch;
  DWORD got = 0;
  if (!m_objUSBBulk.BulkInFromKenl(hDevice, scratch.bytes, scratch.size, &got, kStrayWaitMs) || got == 0) return;
  g_objDebug.PrintMask(kError, "CheckNewHandle\t==>\t the pipe carries another's job: abort and drain\n");
  QLX_VndCmd abort;
  std::memset(&abort, 0, sizeof(abort));
  abort.dwSignature = 0x200;
  abort.byOP = 0x14;
  abort.byDTC = kWireAbort;
  WritePacket(hDevice, abort);
  m_hOutOfStep = hDevice;
}

DWORD CZEDChipLayer::DrainUntilQuiet(HANDLE hDevice, BYTE* scratch, DWORD size) {
  const DWORD start = F_GetSysTime();
  uint64_t dropped = 0;
  for (;;) {
    DWORD got = 0;
    if (!m_objUSBBulk.BulkInFromKenl(hDevice, scratch, size, &got, kQuietMs)) {
      const DWORD code = m_objUSBBulk.GetLastErr();
      if (code == USB_ERR_TIMEOUT) break;  // nothing came for a while: quiet
      return IndexErr_USBBulkOnly2QLX(code);
    }
    dropped += got;
    if (dropped > kDrainMaxBytes || F_GetSysTime() - start > kDrainMaxMs) {
      g_objDebug.PrintMask(kError, "Resync\t==>\t the device does not go quiet\n");
      return IndexErr_USBBulkOnly2QLX(USB_ERR_TIMEOUT);
    }
  }
  if (dropped > 0)
    g_objDebug.PrintMask(kInfo, "Resync\t==>\t %llu stray bytes dropped\n", static_cast<unsigned long long>(dropped));
  return 0;
}

BOOL CZEDChipLayer::Resync(HANDLE hDevice) {
  g_objDebug.PrintMask(kError, "Resync\t==>\t the link is out of step: drain and confirm\n");
  m_bResyncing = true;
  Scratch scratch;
  QLX_VndCmd inquiry;
  std::memset(&inquiry, 0, sizeof(inquiry));
  inquiry.dwSignature = 0x200;
  inquiry.byOP = 0x12;
  inquiry.byDTC = kWireStatusInquiry;
  DWORD code = IndexErr_USBBulkOnly2QLX(USB_ERR_TIMEOUT);
  bool inStep = false;
  for (int round = 0; round < kResyncRounds && !inStep; ++round) {
    code = DrainUntilQuiet(hDevice, scratch.bytes, scratch.size);
    if (code != 0) break;
    if (!WritePacket(hDevice, inquiry)) {
      code = m_dwLastErr;
      if (code != QLX_ERR_SIZE) break;  // the link itself failed
      continue;
    }
    QLX_Device_Status reply;
    if (!ReadReply(hDevice, &reply, RecoveryWait())) {
      code = m_dwLastErr;
      if (code != QLX_ERR_SIZE) break;  // no answer in the whole wait, or the link failed
      continue;
    }
    // The reply read may have been a late one of an earlier command: then the inquiry's
    // own reply is still to come, and the pipe is not quiet.
    DWORD got = 0;
    if (!m_objUSBBulk.BulkInFromKenl(hDevice, scratch.bytes, scratch.size, &got, kQuietMs) &&
        m_objUSBBulk.GetLastErr() == USB_ERR_TIMEOUT) {
      inStep = true;
    } else {
      code = IndexErr_USBBulkOnly2QLX(USB_ERR_TIMEOUT);
    }
  }
  m_bResyncing = false;
  if (!inStep) {
    m_dwLastErr = code;
    g_objDebug.PrintMask(kError, "Resync\t==>\t @@@@ the link stays out of step (0x%X)\n", static_cast<unsigned>(code));
    MarkDead(hDevice, code);
    return FALSE;
  }
  m_hOutOfStep = nullptr;
  m_hAbortedOutOfStep = nullptr;
  g_objDebug.PrintMask(kInfo, "Resync\t==>\t the link is in step again\n");
  return TRUE;
}

BOOL CZEDChipLayer::GetVIDnPID(HANDLE hDevice, WORD* pVID, WORD* pPID) {
  // Checked before any transfer; the two outputs are written only once the descriptor has been
  // read, so a failure leaves them as they were.
  if (hDevice == nullptr || pVID == nullptr || pPID == nullptr) {
    m_dwLastErr = QLX_ERR_NULL;
    g_objDebug.PrintMask(kError, "GetVIDnPID\t==>\tParameter is NULL\n");
    return FALSE;
  }
  DEVICE_DESCRIPTOR desc;
  std::memset(&desc, 0, sizeof(desc));
  if (!m_objUSBCtrl.GetDeviceDescriptor(hDevice, &desc)) {
    g_objDebug.PrintMask(kError, "GetVIDnPID\t==>\t m_objUSBCtrl.GetDeviceDescriptor return FALSE ! \n");
    m_dwLastErr = IndexErr_USBBulkOnly2QLX(m_objUSBCtrl.GetLastErr());
    return FALSE;
  }
  *pVID = desc.usVendorId;
  *pPID = desc.usProductId;
  g_objDebug.PrintMask(kInfo, "GetVIDnPID\t==>\t VID(0x%x) & PID(0x%x) \n", static_cast<unsigned>(*pVID),
                       static_cast<unsigned>(*pPID));
  return TRUE;
}

BOOL CZEDChipLayer::GetButtonStatus(HANDLE hDevice, BYTE buttons[2]) {
  DWORD n = 0;
  if (!m_objUSBIntr.Interrupt4Buttons(hDevice, buttons, 2, &n)) {
    m_dwLastErr = IndexErr_USBBulkOnly2QLX(m_objUSBIntr.GetLastErr());
    g_objDebug.PrintMask(kError, "GetButtonStatus\t==>\t Interrupt  Failed !\n");
    return FALSE;
  }
  // The bytes received stay in buttons even though the call fails. PollButton relies on this: it
  // recognises QLX_ERR_INTERRUPT_SIZE and still latches them.
  if (n != 2) {
    m_dwLastErr = QLX_ERR_INTERRUPT_SIZE;
    g_objDebug.PrintMask(kError, "GetButtonStatus\t==>\t Interrupt Size is no matched !\n");
    return FALSE;
  }
  return TRUE;
}
