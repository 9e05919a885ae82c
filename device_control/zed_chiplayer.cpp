/*
 * Runs the scanner's command exchanges over USB bulk transfers, and reads the device descriptor
 * and the button packet. Callers send a command first, then move the announced bytes with
 * GetVendorData or SendVendorData. The USB members report failure through their return value and a
 * code of their own, which is translated here into m_dwLastErr. Success does not reset
 * m_dwLastErr, so it means something only right after a FALSE. The packet and the code are
 * unlocked state of the object, which is why the button thread polls with its own instance.
 */
#include "device_control/zed_chiplayer.h"

#include <cstring>

#include "device_control/zed_debug.h"

namespace {

constexpr DWORD kInfo = 0x11;   // chip layer, information
constexpr DWORD kError = 0x21;  // chip layer, error

// The %lu in the traces needs an unsigned long, whatever type DWORD is on the platform.
unsigned long Lu(DWORD v) { return static_cast<unsigned long>(v); }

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
  // Clearing the whole packet first keeps fields that are not set below at zero, with nothing left
  // over from the previous command.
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
  DWORD written = 0;
  if (!m_objUSBBulk.BulkOutToKenl(hDevice, &m_sQLXVndCmd, sizeof(m_sQLXVndCmd), &written)) {
    m_dwLastErr = IndexErr_USBBulkOnly2QLX(m_objUSBBulk.GetLastErr());
    g_objDebug.PrintMask(kError, "SendVendorCmd\t==>\t Bulk Out <m_sQLXVndCmd> Failed !\n");
    return FALSE;
  }
  // The transfer can succeed and still move fewer bytes, so the count is checked apart from the
  // return value.
  if (written != sizeof(m_sQLXVndCmd)) {
    m_dwLastErr = QLX_ERR_SIZE;
    g_objDebug.PrintMask(kError,
                         "SendVendorCmd\t==>\t Bulk Out Size is no matched ! Request (%lu) <=> Return (%lu)\n",
                         Lu(sizeof(m_sQLXVndCmd)), Lu(written));
    return FALSE;
  }
  return TRUE;
}

BOOL CZEDChipLayer::SendVendorCmd(HANDLE hDevice, BYTE byOP, BYTE byDTC, WORD wDTQ,
                                  DWORD dwDataLength, QLX_Device_Status* pStatus) {
  if (pStatus == nullptr) {
    // No room for the reply: refuse before the device is told anything.
    m_dwLastErr = QLX_ERR_NULL;
    g_objDebug.PrintMask(kError, "SendVendorCmd\t==>\t pQLX_Device_Status is NULL !\n");
    return FALSE;
  }
  // The reply is read only after the complete packet went out; otherwise the read would wait for
  // an answer to a command the device never got in full.
  if (!SendVendorCmd(hDevice, byOP, byDTC, wDTQ, dwDataLength)) return FALSE;
  DWORD read = 0;
  if (!m_objUSBBulk.BulkInFromKenl(hDevice, pStatus, sizeof(*pStatus), &read)) {
    m_dwLastErr = IndexErr_USBBulkOnly2QLX(m_objUSBBulk.GetLastErr());
    g_objDebug.PrintMask(kError, "SendVendorCmd\t==>\t Bulk In <pQLX_Device_Status> Failed !\n");
    return FALSE;
  }
  if (read != sizeof(*pStatus)) {
    m_dwLastErr = QLX_ERR_SIZE;
    g_objDebug.PrintMask(kError,
                         "SendVendorCmd\t==>\t Bulk In Size is no matched ! Request (%lu) <=> Return (%lu)\n",
                         Lu(sizeof(*pStatus)), Lu(read));
    return FALSE;
  }
  // Here the exchange itself worked but the device refused the command. Its code is stored
  // untranslated, for example 0x108, which ZED_MapQLX2QDR later turns into QDRE_NO_PAPER.
  if (pStatus->dwLastErr != 0) {
    m_dwLastErr = pStatus->dwLastErr;
    g_objDebug.PrintMask(kError, "SendVendorCmd\t==>\t Device Status return dwLastErr (0x%.4X)\n",
                         static_cast<unsigned>(pStatus->dwLastErr));
    return FALSE;
  }
  g_objDebug.PrintMask(kInfo, "SendVendorCmd\t==>\t ==== End ==== \n");
  return TRUE;
}

BOOL CZEDChipLayer::GetVendorData(HANDLE hDevice, void* buffer, DWORD n) {
  // No transfer is started, and GetLastErr() may still return 0 or an older failure, so callers
  // should test for an empty data phase themselves.
  if (n == 0) return FALSE;
  DWORD got = 0;
  if (!m_objUSBBulk.BulkInFromKenl(hDevice, buffer, n, &got)) {
    m_dwLastErr = IndexErr_USBBulkOnly2QLX(m_objUSBBulk.GetLastErr());
    g_objDebug.PrintMask(kError, "GetVendorData\t==>\t m_objUSBBulk.BulkInFromKenl return FALSE !!\n");
    return FALSE;
  }
  // A short read is not continued: the bytes that arrived stay in the buffer, but the call fails.
  if (got != n) {
    m_dwLastErr = QLX_ERR_SIZE;
    g_objDebug.PrintMask(kError, "GetVendorData\t==>\t dwReturn(%d) != dwGetDataLength(%d) \n",
                         static_cast<int>(got), static_cast<int>(n));
    return FALSE;
  }
  return TRUE;
}

// Unlike the read, a length of 0 is not refused here. It goes to the transport, and if that
// succeeds with 0 bytes moved the call returns TRUE.
BOOL CZEDChipLayer::SendVendorData(HANDLE hDevice, const void* buffer, DWORD n) {
  DWORD put = 0;
  if (!m_objUSBBulk.BulkOutToKenl(hDevice, buffer, n, &put)) {
    m_dwLastErr = IndexErr_USBBulkOnly2QLX(m_objUSBBulk.GetLastErr());
    g_objDebug.PrintMask(kError, "SendVendorData\t==>\t m_objUSBBulk.BulkOutToKenl return FALSE !!\n");
    return FALSE;
  }
  if (put != n) {
    m_dwLastErr = QLX_ERR_SIZE;
    g_objDebug.PrintMask(kError, "SendVendorData\t==>\t dwReturn(%d) != dwSendDataLength(%d) \n",
                         static_cast<int>(put), static_cast<int>(n));
    return FALSE;
  }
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
