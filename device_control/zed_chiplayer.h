// The chip layer: the scanner's vendor command protocol on the bulk pipes (a 16-byte
// command packet, a 16-byte status reply, then a data phase of the announced length in
// one direction), the identity read and the interrupt packet. Every failure leaves one
// chip code in m_dwLastErr:
//   0x261..0x268  a failed transfer: 0x200 | transport code (97..104)
//   0x261         also a NULL handle or out-parameter
//   0x266         also an interrupt packet that was not exactly 2 bytes
//   0x202         a failed transfer whose lower code is not a transport code
//   0x2A1         a transfer moved another number of bytes than required
//   other         the device code of a reply
//
// An exchange that ends in a time-out, a short or failed transfer leaves the link of that
// handle out of step: the device may still send the rest of it. The next command first
// drains the pipe until it is quiet (bounded in bytes and time) and confirms with a status
// inquiry that nothing more follows, whose reply it waits for only the recovery wait (a
// device answers a status inquiry at once). When that cannot be done the command fails with
// the transport's code, nothing is sent, and the link is known dead: for one reply wait from
// then every exchange on it fails at once with that code without touching the wire, the
// system's last error as the failed transfer left it (997 after a time-out). The
// first command after that, or after ForgetDeadLinks (a new session), tries to bring it back
// once. A status inquiry the link lost, cut or answered late is asked once more when the link
// is back in step: it changes nothing on the device. After an abort sent on a link out of
// step, the device's answer is waited for only the recovery wait; none means a dead link.
// A handle's first command looks for bytes already waiting (20 ms): on a pipe the handles
// share, a front-end that died mid-job leaves its job running; it is aborted and the link
// brought back in step the same way.
#pragma once

#include <vector>

#include "device_control/zed_globals.h"
#include "device_control/zed_records.h"
#include "device_control/zed_usb.h"
#include "platform/types.h"

inline constexpr DWORD QLX_ERR_OTHER = 0x202;
inline constexpr DWORD QLX_ERR_NULL = 0x261;
inline constexpr DWORD QLX_ERR_INTERRUPT_SIZE = 0x266;
inline constexpr DWORD QLX_ERR_SIZE = 0x2A1;

class CZEDChipLayer : public CZED_Globals {
 public:
  CZEDChipLayer();
  ~CZEDChipLayer() override;

  // Command packet, then the status reply into pStatus. A reply with a device code fails
  // with that code and stays in pStatus; no data phase may follow it.
  BOOL SendVendorCmd(HANDLE hDevice, BYTE byOP, BYTE byDTC, WORD wDTQ, DWORD dwDataLength,
                     QLX_Device_Status* pStatus);
  // Command packet only, for the commands the device does not answer.
  BOOL SendVendorCmd(HANDLE hDevice, BYTE byOP, BYTE byDTC, WORD wDTQ, DWORD dwDataLength);
  // The read data phase: exactly n bytes. n = 0 fails and keeps the previous code.
  BOOL GetVendorData(HANDLE hDevice, void* buffer, DWORD n);
  // The write data phase: exactly n bytes. A transfer cut short still sends the rest, so
  // that the device is not left waiting for data, and then fails.
  BOOL SendVendorData(HANDLE hDevice, const void* buffer, DWORD n);
  // Reads and drops n bytes of a read data phase the caller will not use, in bounded
  // chunks; FALSE with the chip code when they do not all come.
  BOOL DiscardVendorData(HANDLE hDevice, DWORD n, DWORD* dropped = nullptr);
  // Drains the link until it is quiet and confirms with a status inquiry, as after an
  // exchange that went wrong; FALSE with the transport's chip code when it cannot.
  BOOL BringInStep(HANDLE hDevice) { return Resync(hDevice); }
  // TRUE while the link of hDevice may still carry bytes of an exchange that went wrong.
  BOOL IsOutOfStep(HANDLE hDevice) const { return hDevice != nullptr && hDevice == m_hOutOfStep; }
  // TRUE while exchanges on hDevice fail at once: recovery found its link dead less than one
  // reply wait ago.
  BOOL IsKnownDead(HANDLE hDevice);
  // The next command on a link known dead tries to bring it back at once.
  void ForgetDeadLinks() { m_hDead = nullptr; }
  BOOL GetVIDnPID(HANDLE hDevice, WORD* pVID, WORD* pPID);
  // One interrupt packet; TRUE when it brought exactly 2 bytes.
  BOOL GetButtonStatus(HANDLE hDevice, BYTE buttons[2]);

  DWORD IndexErr_USBBulkOnly2QLX(DWORD transportCode);
  DWORD GetLastErr() { return m_dwLastErr; }

  // The packet of the last command.
  const QLX_VndCmd& LastCommand() const { return m_sQLXVndCmd; }

 private:
  // Packet and reply, the reply's device code checked. *pLinkFault: the link failed it.
  BOOL Exchange(HANDLE hDevice, BYTE byOP, BYTE byDTC, WORD wDTQ, DWORD dwDataLength, QLX_Device_Status* pStatus,
                bool* pLinkFault);
  BOOL WritePacket(HANDLE hDevice, const QLX_VndCmd& packet);
  BOOL ReadReply(HANDLE hDevice, QLX_Device_Status* pStatus, DWORD waitMs);
  void MarkOutOfStep(HANDLE hDevice);
  // Recovery could not bring the link back: exchanges on it fail at once with code for a while.
  void MarkDead(HANDLE hDevice, DWORD code);
  // TRUE with the dead link's code in m_dwLastErr when hDevice is known dead.
  BOOL RefuseDead(HANDLE hDevice);
  // Brings the link back in step; FALSE with the transport's chip code when it cannot.
  BOOL Resync(HANDLE hDevice);
  // Reads until nothing comes for a while; 0 when the pipe went quiet, else a chip code.
  DWORD DrainUntilQuiet(HANDLE hDevice, BYTE* scratch, DWORD size);
  // Before a handle's first command: bytes already on the pipe are another's (a front-end
  // that died mid-job on a pipe the handles share); its job is aborted and the link drained.
  void CheckNewHandle(HANDLE hDevice);

  HANDLE m_hOutOfStep = nullptr;
  HANDLE m_hDead = nullptr;          // the link recovery found dead
  DWORD m_dwDeadCode = 0;            // the chip code its exchanges fail with
  DWORD m_dwDeadOsError = 0;         // and the system's error they leave
  DWORD m_dwDeadSince = 0;           // process clock when it was found dead
  DWORD m_dwDeadFor = 0;             // and for how long it is left alone: the reply wait then
  HANDLE m_hAbortedOutOfStep = nullptr;  // an abort went out on this link while out of step
  std::vector<HANDLE> m_checked;  // handles whose first command came (the latest few)
  bool m_bResyncing = false;
  DWORD m_dwLastErr = 0;
  CUSBBulkOnly m_objUSBBulk;
  CUSBControl m_objUSBCtrl;
  CUSBInterrupt m_objUSBIntr;
  QLX_VndCmd m_sQLXVndCmd;
};
