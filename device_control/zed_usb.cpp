#include "device_control/zed_usb.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "device_control/zed_debug.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/sync.h"

namespace {

constexpr DWORD kInfo = 0x14;   // transport, information
constexpr DWORD kError = 0x24;  // transport, error

// Both values are tested because Windows calls differ in how they report failure: CreateFile
// returns INVALID_HANDLE_VALUE, others return null.
bool Invalid(HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE; }
// For log text only: on a 64-bit build the upper half of the handle is dropped to suit %X.
unsigned HandleText(HANDLE h) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(h)); }
// Makes the argument match %lu whatever integer type DWORD is on the platform.
unsigned long Lu(DWORD v) { return static_cast<unsigned long>(v); }

// Zero means that no override is set. It is atomic because one thread may change it while another
// starts a read.
std::atomic<DWORD> g_bulkInTimeout{0};

// The value is loaded once, so the test and the result cannot come from two different settings. A
// stored 0 yields kBulkInTimeout and a stored 5000 yields 5000.
DWORD BulkInTimeout() {
  const DWORD ms = g_bulkInTimeout.load();
  return ms != 0 ? ms : kBulkInTimeout;
}

// A request still outstanding after its wait gave up is cancelled, and its completion
// waited for, before the OVERLAPPED, the event and the caller's buffer go away.
void CancelAndDrain(HANDLE h, OVERLAPPED* ov) {
  // The calls below change the thread's last error, so it is saved here and restored at the end.
  const DWORD keep = GetLastError();
  // This only asks for cancellation; the request may still be running, or may even complete
  // normally, when the call returns.
  CancelIoEx(h, ov);
  DWORD n = 0;
  // TRUE makes this block until the driver has let go of the request. The outcome is ignored,
  // since the caller reports a failure either way.
  GetOverlappedResult(h, ov, &n, TRUE);
  SetLastError(keep);
}

}  // namespace

void ZED_SetBulkInTimeout(DWORD ms) { g_bulkInTimeout.store(ms); }
DWORD ZED_BulkInTimeout() { return BulkInTimeout(); }

// ---- bulk pipes -----------------------------------------------------------------------

CUSBBulkOnly::CUSBBulkOnly() {
  g_objDebug.PrintMask(kInfo, "CUSBBulkOnly:\t CUSBBulkOnly\t==>\t #### Start #### \n");
}
CUSBBulkOnly::~CUSBBulkOnly() {
  g_objDebug.PrintMask(kInfo, "CUSBBulkOnly:\t ~CUSBBulkOnly\t==>\t #### Terminate #### \n");
}

DWORD CUSBBulkOnly::GetLastErr() {
  g_objDebug.PrintMask(kInfo, "GetLastErr\t==>\t Last Error Code (%lu) !\n", Lu(m_dwLastErr));
  return m_dwLastErr;
}

// TRUE means that the request completed, not that every byte was sent; compare *bytesWritten with
// length to detect a short write.
BOOL CUSBBulkOnly::BulkOutToKenl(HANDLE hDevice, const void* buffer, DWORD length,
                                 DWORD* bytesWritten) {
  g_objDebug.PrintMask(kInfo, "CUSBBulkOnly:\t BulkOutToKenl\t==>\t #### Start #### \n");
  m_dwLastErr = 0;
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof(ov));
  DWORD local = 0;
  // Redirecting a null pointer to a local lets the rest of the method store the count without
  // further checks.
  if (bytesWritten == nullptr) bytesWritten = &local;
  *bytesWritten = 0;
  if (Invalid(hDevice)) {
    g_objDebug.PrintMask(kError, "BulkOutToKenl\t==>\t hDevice(%8X) is Invalid!!\n", HandleText(hDevice));
    g_objDebug.PrintMask(kError, "BulkOutToKenl\t==>\t @@@@ Fail @@@@ \n");
    m_dwLastErr = USB_ERR_INVALID_HANDLE;
    return FALSE;
  }
  ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  BOOL result = FALSE;
  if (ov.hEvent == nullptr) {
    // Without an event there is nothing to wait on: no transfer is started.
    g_objDebug.PrintMask(kError, "BulkOutToKenl\t==>\t WriteFile Failed (%lu) !\n", Lu(USB_ERR_WRITE));
    m_dwLastErr = USB_ERR_WRITE;
  } else if (!WriteFile(hDevice, buffer, length, bytesWritten, &ov) &&
             GetLastError() != ERROR_IO_PENDING) {
    g_objDebug.PrintMask(kError, "BulkOutToKenl\t==>\t WriteFile Failed (%lu) !\n", Lu(USB_ERR_WRITE));
    m_dwLastErr = USB_ERR_WRITE;
  } else {
    // Reached whether WriteFile finished at once or returned FALSE with ERROR_IO_PENDING, which is
    // the normal asynchronous start. The event is signalled on completion in both cases, so one
    // path serves both.
    g_objDebug.PrintMask(kInfo, "BulkOutToKenl\t==>\t Wait for Overlapped.hEvent\n");
    // A failed wait is treated like an expired one: in either case the request may still be using
    // the buffer.
    if (WaitForSingleObject(ov.hEvent, kBulkOutTimeout) != WAIT_OBJECT_0) {
      g_objDebug.PrintMask(kError, "BulkOutToKenl\t==>\t Overlapped.hEvent TimeOut(%d).\n",
                           static_cast<int>(kBulkOutTimeout));
      // Must come before the count is reset, as the drained request could still write to it. A
      // count of 0 afterwards does not prove that nothing reached the device.
      CancelAndDrain(hDevice, &ov);
      *bytesWritten = 0;
      m_dwLastErr = USB_ERR_TIMEOUT;
    } else {
      g_objDebug.PrintMask(kInfo, "BulkOutToKenl\t==>\t Overlapped.hEvent Signaled\n");
      // The request has completed by now, so TRUE does not block; the call fetches the final count
      // and any transfer error.
      if (GetOverlappedResult(hDevice, &ov, bytesWritten, TRUE)) {
        g_objDebug.PrintMask(kInfo,
                             "BulkOutToKenl\t==>\t WriteFile Successed, Request (%lu) <=> Return (%lu)\n",
                             Lu(length), Lu(*bytesWritten));
        result = TRUE;
      } else {
        g_objDebug.PrintMask(kError, "BulkOutToKenl\t==>\t GetOverlappedResult Error (%lu) !\n",
                             Lu(USB_ERR_OVERLAPPED));
        m_dwLastErr = USB_ERR_OVERLAPPED;
      }
    }
  }
  // Closed only after the request has completed or been drained, since the driver signals this
  // event until then.
  if (ov.hEvent != nullptr) CloseHandle(ov.hEvent);
  g_objDebug.PrintMask(result ? kInfo : kError, "BulkOutToKenl\t==>\t ==== End ==== \n");
  return result;
}

BOOL CUSBBulkOnly::BulkInFromKenl(HANDLE hDevice, void* buffer, DWORD length, DWORD* bytesRead) {
  return BulkInFromKenl(hDevice, buffer, length, bytesRead, BulkInTimeout());
}

BOOL CUSBBulkOnly::BulkInFromKenl(HANDLE hDevice, void* buffer, DWORD length, DWORD* bytesRead,
                                  DWORD wait) {
  g_objDebug.PrintMask(kInfo, "CUSBBulkOnly:\t BulkInFromKenl\t==>\t #### Start #### \n");
  m_dwLastErr = 0;
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof(ov));
  DWORD local = 0;
  if (bytesRead == nullptr) bytesRead = &local;
  *bytesRead = 0;
  if (Invalid(hDevice)) {
    g_objDebug.PrintMask(kError, "BulkInFromKenl\t==>\t hDevice(%8X) is Invalid!!\n", HandleText(hDevice));
    g_objDebug.PrintMask(kError, "BulkInFromKenl\t==>\t @@@@ Fail @@@@ \n");
    m_dwLastErr = USB_ERR_INVALID_HANDLE;
    return FALSE;
  }
  ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (ov.hEvent == nullptr) {
    g_objDebug.PrintMask(kError, "BulkInFromKenl\t==>\t ReadFile Failed (%lu) !\n", Lu(USB_ERR_READ));
    m_dwLastErr = USB_ERR_READ;
    g_objDebug.PrintMask(kError, "BulkInFromKenl\t==>\t ==== End ==== \n");
    return FALSE;
  }
  if (buffer != nullptr && length > 0) std::memset(buffer, 0, length);
  const DWORD start = F_GetSysTime();
  g_objDebug.PrintMask(kInfo, "BulkInFromKenl\t==>\t dwStartTime = %u \n", static_cast<unsigned>(start));
  const BOOL issued = ReadFile(hDevice, buffer, length, bytesRead, &ov);
  m_dwLastErr = GetLastError();  // before anything else can change it
  g_objDebug.PrintMask(kInfo, "BulkInFromKenl\t==>\t The Time of ReadFile returned  = %u \n",
                       static_cast<unsigned>(F_GetSysTime() - start));
  g_objDebug.PrintMask(kInfo, "BulkInFromKenl\t==>\tGetLastError() = %d \n", static_cast<int>(m_dwLastErr));
  BOOL result = FALSE;
  if (!issued && m_dwLastErr != ERROR_IO_PENDING) {
    g_objDebug.PrintMask(kError, "BulkInFromKenl\t==>\t ReadFile Failed (%lu) !\n", Lu(USB_ERR_READ));
    m_dwLastErr = USB_ERR_READ;
  } else if (WaitForSingleObject(ov.hEvent, wait) != WAIT_OBJECT_0) {
    g_objDebug.PrintMask(kError, "BulkInFromKenl\t==>\t Overlapped.hEvent TimeOut(%d).\n",
                         static_cast<int>(wait));
    CancelAndDrain(hDevice, &ov);
    *bytesRead = 0;
    m_dwLastErr = USB_ERR_TIMEOUT;
  } else if (GetOverlappedResult(hDevice, &ov, bytesRead, TRUE)) {
    g_objDebug.PrintMask(kInfo, "BulkInFromKenl\t==>\t ReadFile Successed, Request (%lu) <=> Return (%lu)\n",
                         Lu(length), Lu(*bytesRead));
    result = TRUE;
  } else {
    g_objDebug.PrintMask(kError, "BulkInFromKenl\t==>\t GetOverlappedResult error (%lu) !\n",
                         Lu(USB_ERR_OVERLAPPED));
    m_dwLastErr = USB_ERR_OVERLAPPED;
  }
  CloseHandle(ov.hEvent);
  g_objDebug.PrintMask(result ? kInfo : kError, "BulkInFromKenl\t==>\t ==== End ==== \n");
  return result;
}

// ---- device descriptor ----------------------------------------------------------------

CUSBControl::CUSBControl() {
  g_objDebug.PrintMask(kInfo, "CUSBControl:\t CUSBControl\t==>\t #### Start #### \n");
}
CUSBControl::~CUSBControl() {
  g_objDebug.PrintMask(kInfo, "CUSBControl:\t ~CUSBControl\t==>\t #### Terminate #### \n");
}

DWORD CUSBControl::GetLastErr() {
  g_objDebug.PrintMask(kInfo, "GetLastErr\t==>\t Last Error Code (%lu) !\n", Lu(m_dwLastErr));
  return m_dwLastErr;
}

// Returns TRUE only if at least 4 bytes arrived, enough for the vendor and product identifiers. On
// a failed query the caller gets an all-zero record.
BOOL CUSBControl::GetDeviceDescriptor(HANDLE hDevice, DEVICE_DESCRIPTOR* desc) {
  g_objDebug.PrintMask(kInfo, "CUSBControl:\t GetDeviceDescriptor\t==>\t #### Start #### \n");
  if (Invalid(hDevice)) {
    g_objDebug.PrintMask(kError, "ControlInFromKenl\t==>\t hDevice(%8X) is Invalid!!\n", HandleText(hDevice));
    m_dwLastErr = USB_ERR_INVALID_HANDLE;
    return FALSE;
  }
  if (desc == nullptr) {
    g_objDebug.PrintMask(kError, "GetDeviceDescriptor\t==>\t pScanner_Desc is NULL !\n");
    return FALSE;
  }
  // A short or failed answer must not leave stale identifiers behind.
  std::memset(desc, 0, sizeof(*desc));
  DWORD returned = 0;
  // The same record is both input and output buffer, which is another reason to clear it first.
  // With no OVERLAPPED given, the call is made synchronously.
  if (!DeviceIoControl(hDevice, IOCTL_GET_DEVICE_DESCRIPTOR, desc, sizeof(*desc), desc,
                       sizeof(*desc), &returned, nullptr) ||
      returned < 4) {
    // Used only in the log. A call that succeeds with 2 bytes and leaves no system error is shown
    // as ERROR_INVALID_DATA (13) instead of 0; callers see USB_ERR_DESCRIPTOR.
    const DWORD os = returned < 4 && GetLastError() == 0 ? ERROR_INVALID_DATA : GetLastError();
    g_objDebug.PrintMask(kError, "GetDeviceDescriptor\t==>\t DeviceIoControl return Error(%d) !\n",
                         static_cast<int>(os));
    // Cleared again because a short answer may have filled part of the record.
    std::memset(desc, 0, sizeof(*desc));
    m_dwLastErr = USB_ERR_DESCRIPTOR;
    return FALSE;
  }
  g_objDebug.PrintMask(kInfo, "GetDeviceDescriptor\t==>\t ==== End ==== \n");
  return TRUE;
}

// ---- interrupt pipe -------------------------------------------------------------------

CUSBInterrupt::CUSBInterrupt() {
  g_objDebug.PrintMask(kInfo, "CUSBInterrupt:\t CUSBInterrupt\t==>\t #### Start #### \n");
}
CUSBInterrupt::~CUSBInterrupt() {
  g_objDebug.PrintMask(kInfo, "CUSBInterrupt:\t ~CUSBInterrupt\t==>\t #### Terminate #### \n");
}

DWORD CUSBInterrupt::GetLastErr() {
  g_objDebug.PrintMask(kInfo, "GetLastErr\t==>\t Last Error Code (%lu) !\n", Lu(m_dwLastErr));
  return m_dwLastErr;
}

// Blocks the calling thread until the device reports an event or the request fails, as there is no
// timeout. requestLength is only logged and does not limit the transfer. buttons must have room
// for two bytes, and its contents count only when the result is TRUE.
BOOL CUSBInterrupt::Interrupt4Buttons(HANDLE hDevice, BYTE buttons[2], DWORD requestLength,
                                      DWORD* bytesReturned) {
  g_objDebug.PrintMask(kInfo, "CUSBInterrupt:\t Interrupt4Buttons\t==>\t #### Start #### \n");
  g_objDebug.PrintMask(kInfo, "Interrupt4Buttons\t==>\t Request Length (%lu)\n", Lu(requestLength));
  DWORD local = 0;
  if (bytesReturned == nullptr) bytesReturned = &local;
  *bytesReturned = 0;
  if (Invalid(hDevice)) {
    g_objDebug.PrintMask(kError, "Interrupt4Buttons\t==>\t hDevice(%8X) is Invalid!!\n", HandleText(hDevice));
    m_dwLastErr = USB_ERR_INVALID_HANDLE;
    return FALSE;
  }
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof(ov));
  // A manual-reset event, unlike those of the bulk pipes: it stays signalled after the wait, so
  // GetOverlappedResult can still see it.
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) {
    // Falls back to a fixed code so that a failure here is never reported as 0.
    m_dwLastErr = GetLastError() != 0 ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
    g_objDebug.PrintMask(kError, "Interrupt4Buttons\t==>\t DeviceIoCtrl is Failed (%lu) !\n", Lu(m_dwLastErr));
    return FALSE;
  }
  BYTE out[8] = {};
  // Clears any earlier error, so the value saved after the call belongs to this request. Unlike
  // the bulk methods, this one reports system error codes, not USB_ERR values.
  SetLastError(0);
  const BOOL issued = DeviceIoControl(hDevice, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, out,
                                      sizeof(out), bytesReturned, &ov);
  m_dwLastErr = GetLastError();
  BOOL result = FALSE;
  if (!issued && m_dwLastErr != ERROR_IO_PENDING) {
    g_objDebug.PrintMask(kError, "Interrupt4Buttons\t==>\t DeviceIoCtrl is Failed (%lu) !\n", Lu(m_dwLastErr));
  } else if (WaitForSingleObject(ov.hEvent, INFINITE) != WAIT_OBJECT_0) {
    // Saved before logging and cancelling, so the code describes the failed wait.
    m_dwLastErr = GetLastError();
    g_objDebug.PrintMask(kError, "Interrupt4Buttons\t==>\t Overlapped.hEvent TimeOut(INFINITE).\n");
    CancelAndDrain(hDevice, &ov);
    *bytesReturned = 0;
  } else {
    // Bit 7 of the first byte is forced on, so 0x05 is returned as 0x85 and 0 as 0x80; the second
    // byte is passed on unchanged.
    buttons[0] = static_cast<BYTE>(out[0] | 0x80);
    buttons[1] = out[1];
    if (GetOverlappedResult(hDevice, &ov, bytesReturned, TRUE)) {
      result = TRUE;
    } else {
      m_dwLastErr = GetLastError();
      g_objDebug.PrintMask(kError, "Interrupt4Buttons\t==>\t GetOverlappedResult error (%lu) !\n", Lu(m_dwLastErr));
    }
  }
  CloseHandle(ov.hEvent);
  g_objDebug.PrintMask(result ? kInfo : kError, "Interrupt4Buttons\t==>\t ==== End ==== \n");
  return result;
}
