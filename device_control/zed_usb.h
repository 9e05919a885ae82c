// USB transport on the still-image device handle: bulk pipes, device descriptor and the
// interrupt pipe. Each class keeps the code of its last failure:
//   97 invalid handle, 98 the completion did not come in time, 99 ReadFile failed,
//   100 WriteFile failed, 101 the descriptor control failed, 103 GetOverlappedResult failed;
// the interrupt wait keeps the system's error code instead (but 97).
#pragma once

#include "device_control/zed_globals.h"
#include "platform/devio.h"
#include "platform/types.h"

// Transport codes.
inline constexpr DWORD USB_ERR_INVALID_HANDLE = 97;
inline constexpr DWORD USB_ERR_TIMEOUT = 98;
inline constexpr DWORD USB_ERR_READ = 99;
inline constexpr DWORD USB_ERR_WRITE = 100;
inline constexpr DWORD USB_ERR_DESCRIPTOR = 101;
inline constexpr DWORD USB_ERR_OVERLAPPED = 103;

// How long a bulk write and a bulk read may take (ms of the process clock).
inline constexpr DWORD kBulkOutTimeout = 1000;
inline constexpr DWORD kBulkInTimeout = 20000;

// The bulk-read wait is kBulkInTimeout unless a test put a shorter one in place (0 restores
// it): a test that has to exhaust it does so without scaling the other waits down with it.
void ZED_SetBulkInTimeout(DWORD ms);
// The bulk-read wait in force.
DWORD ZED_BulkInTimeout();

class CUSBBulkOnly : public CZED_Globals {
 public:
  CUSBBulkOnly();
  ~CUSBBulkOnly() override;

  // One bulk-out transfer of length bytes; a shorter write still succeeds here.
  BOOL BulkOutToKenl(HANDLE hDevice, const void* buffer, DWORD length, DWORD* bytesWritten);
  // One bulk-in transfer of up to length bytes into buffer, which is zeroed first.
  BOOL BulkInFromKenl(HANDLE hDevice, void* buffer, DWORD length, DWORD* bytesRead);
  // The same with a wait of its own (ms of the process clock), for draining the pipe.
  BOOL BulkInFromKenl(HANDLE hDevice, void* buffer, DWORD length, DWORD* bytesRead, DWORD waitMs);
  DWORD GetLastErr();

 private:
  DWORD m_dwLastErr = 0;
};

class CUSBControl : public CZED_Globals {
 public:
  CUSBControl();
  ~CUSBControl() override;

  BOOL GetDeviceDescriptor(HANDLE hDevice, DEVICE_DESCRIPTOR* desc);
  DWORD GetLastErr();

 private:
  DWORD m_dwLastErr = 0;
};

class CUSBInterrupt : public CZED_Globals {
 public:
  CUSBInterrupt();
  ~CUSBInterrupt() override;

  // Waits for one interrupt packet and hands out its first two bytes, the first with bit
  // 0x80 set. requestLength is only traced. The wait has no limit; CancelIo on the handle
  // from another thread ends it (the call then fails with ERROR_OPERATION_ABORTED).
  BOOL Interrupt4Buttons(HANDLE hDevice, BYTE buttons[2], DWORD requestLength,
                         DWORD* bytesReturned);
  DWORD GetLastErr();

 private:
  DWORD m_dwLastErr = 0;
};
