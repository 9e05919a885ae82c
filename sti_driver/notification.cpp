// The notification thread: it waits on the device's interrupt pipe, turns button packets into
// still-image events and forwards panel and device-management messages to reader pipes.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "logging/log_attr.h"
#include "platform/devio.h"
#include "platform/file.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "sti_driver/fenro_usd.h"

// Each pass of RunNotifications opens the device port, waits for one interrupt block, acts on its
// first byte and closes the port again. Dispatch maps that byte to an action by the device's
// sub-type; a button or plain signal is stored with SetPendingEvent, while display and
// device-management blocks go to pipes through ForwardBlock. The thread signals m_hStiEvent after
// the pass that stored an event and then ends, so the port is already closed when the waiter
// wakes. m_hShutdown is checked at every wait for the device and every pause between tries.
unsigned CFenroUsd::NotificationThreadProc(void* pv) {
  auto* self = static_cast<CFenroUsd*>(pv);
  int nEmptyReads = 0;
  int nFound = 0;
  for (;;) {
    // A FALSE return means that a further pass is pointless. RunNotifications clears nFound on
    // entry, so an early failure leaves it 0 and the SetEvent below is skipped.
    if (!self->RunNotifications(nEmptyReads, nFound) || nFound != 0) break;
    // The pause between passes ends at once on shutdown.
    if (WaitForSingleObject(self->m_hShutdown, kPassPauseMs) == WAIT_OBJECT_0) return 0;
    // The count runs over the whole life of the thread: a successful read or a forwarded message
    // does not set it back to 0.
    if (nEmptyReads > kMaxEmptyReads) return 0;
  }
  if (nFound == 1 && self->m_hStiEvent != INVALID_HANDLE_VALUE && self->m_hStiEvent != nullptr)
    SetEvent(self->m_hStiEvent);
  return 0;
}

// Returns FALSE to end the thread: on shutdown, when the event cannot be created or when the port
// stays closed after the last attempt. A failed or empty read counts in nEmptyReads and returns
// TRUE, so the caller tries again after its pause.
BOOL CFenroUsd::RunNotifications(int& nEmptyReads, int& nFound) {
  nFound = 0;
  OVERLAPPED ov{};
  // A manual-reset event stays set after the wait that sees it, so both helpers reset it before
  // the next request can use it.
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) return FALSE;
  WORD wPacketSize = 1;
  // The shutdown handle comes first because WaitForMultipleObjects reports the lowest signalled
  // index: if both are set, shutdown wins over data.
  HANDLE waits[2] = {m_hShutdown, ov.hEvent};
  char port[kPortNameChars * 3] = {};
  WideToAnsi(port, m_szPortName, sizeof port);

  HANDLE hPort = INVALID_HANDLE_VALUE;
  for (int attempt = 1; attempt <= kPortOpenAttempts; ++attempt) {
    m_pLog->LogFormat("RunNotifications Thread: Attempt %d to open interrupt pipe", attempt);
    if (WaitForSingleObject(m_hShutdown, 0) == WAIT_OBJECT_0) {
      m_pLog->LogString("Shutdown detected, exiting restart loop");
      CloseHandle(ov.hEvent);
      return FALSE;
    }
    // Share mode 0 makes this the sole open handle while the pass runs. Overlapped mode is what
    // lets a pending read be waited for together with the shutdown event.
    hPort = CreateFileA(port, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_SYSTEM, nullptr);
    if (hPort != INVALID_HANDLE_VALUE) {
      BOOL bShutdown = FALSE;
      // The result is not needed: on failure wPacketSize keeps its starting value of 1, and
      // shutdown is reported through its own flag.
      GetInterruptPacketSize(hPort, waits, &wPacketSize, &ov, &bShutdown);
      if (bShutdown) {
        CancelIo(hPort);
        CloseHandle(hPort);
        CloseHandle(ov.hEvent);
        return FALSE;
      }
      break;
    }
    std::u16string text = u"Failed to open named pipe ";
    // The limit covers the prefix as well, so a long port name is cut to keep the whole text below
    // kPortNameChars.
    for (size_t i = 0; m_szPortName[i] != 0 && text.size() < kPortNameChars - 1; ++i) text.push_back(m_szPortName[i]);
    ReportStatusEvent(kStatusEventPortNotOpened, text.c_str());
    if (WaitForSingleObject(m_hShutdown, kPortRetryPauseMs) == WAIT_OBJECT_0) {
      m_pLog->LogString("Shutdown detected, exiting restart loop");
      CloseHandle(ov.hEvent);
      return FALSE;
    }
  }
  if (hPort == INVALID_HANDLE_VALUE) {
    CloseHandle(ov.hEvent);
    return FALSE;
  }

  // A device driver that reports no packet size is read a byte at a time.
  if (wPacketSize == 0) wPacketSize = 1;
  // The block must hold at least one packet, or nothing would be read. A setting of 0 with 8-byte
  // packets becomes 8, while 20 stays 20 and is filled by two packets, leaving the last 4 bytes
  // zero. The member keeps the raised value, and ForwardBlock relies on it as the size of this
  // buffer.
  if (m_dwInterruptBlockSize == 0 || m_dwInterruptBlockSize < wPacketSize) m_dwInterruptBlockSize = wPacketSize;
  std::vector<BYTE> block(m_dwInterruptBlockSize, 0);
  DWORD dwReceived = 0;
  BOOL bShutdown = FALSE;
  BOOL result = WaitForInterruptBlock(hPort, waits, wPacketSize, &ov, block.data(), &dwReceived, &bShutdown);

  // Without a notification event nothing is dispatched, which holds back display and
  // device-management messages too.
  if (result && dwReceived > 0 && m_hStiEvent != INVALID_HANDLE_VALUE && m_hStiEvent != nullptr) {
    const InterruptAction action = Dispatch(block[0]);
    switch (action.kind) {
      case InterruptAction::kButton:
        // Dispatch returns a button index below the size of m_eventTable, so no further check is
        // needed here.
        SetPendingEvent(m_eventTable[static_cast<size_t>(action.index)]);
        nFound = 1;
        break;
      case InterruptAction::kSignal:
        SetPendingEvent(GUID_NULL);
        nFound = 1;
        break;
      case InterruptAction::kDisplay:
        m_pLog->LogString("LCD event detected, sending to LCD reader");
        ReadLCD(block.data());
        break;
      case InterruptAction::kDeviceManagement:
        m_pLog->LogString("RKQ event detected, sending to RKQ reader");
        ReadRKQ(block.data());
        break;
      case InterruptAction::kNone:
        break;
    }
  }
  // Shutdown is left out so that its FALSE still reaches the thread procedure and ends the loop.
  if ((!result || dwReceived == 0) && !bShutdown) {
    ++nEmptyReads;
    result = TRUE;
  }
  // Cancelling completes every request before the block goes.
  CancelIo(hPort);
  CloseHandle(hPort);
  CloseHandle(ov.hEvent);
  return result;
}

// The display and device-management masks are tried before the buttons, so they win when a byte
// fits both. A byte that fits nothing returns the action as constructed.
InterruptAction CFenroUsd::Dispatch(BYTE b) {
  InterruptAction a;
  const size_t nEvents = m_eventTable.size();
  // The smaller size bounds the mask searches, so a matching position is valid in both tables.
  const size_t nMasks = std::min(nEvents, m_maskTable.size());
  switch (m_dwDeviceSubType) {
    case DEVICE_SUBTYPE_INDEX:
      m_pLog->LogFormat("Interrupt Index: %d", static_cast<int>(b));
      if (m_bHasVLCDmask && m_dwVLCDmask == b) {
        a.kind = InterruptAction::kDisplay;
      } else if (m_bHasRKQmask && m_dwRKQmask == b) {
        a.kind = InterruptAction::kDeviceManagement;
      } else if (b < nEvents) {
        a.kind = InterruptAction::kButton;
        a.index = b;
      } else {
        m_pLog->LogFormat(LOGATTR_ERROR, "Interrupt Index: %d has no event (%d events)", static_cast<int>(b),
                          static_cast<int>(nEvents));
      }
      break;
    case DEVICE_SUBTYPE_SIGNAL_ONLY:
      m_pLog->LogString("INTERRUPT_SIGNAL_ONLY");
      a.kind = InterruptAction::kSignal;
      break;
    case DEVICE_SUBTYPE_MASK:
      m_pLog->LogFormat("Interrupt Mask: Interrupt Data is %lx", static_cast<unsigned long>(b));
      // All bits of the mask must be set, and other bits may be: mask 0x30 accepts 0x38 but not
      // 0x10. A mask of 0 accepts any byte.
      if (m_bHasVLCDmask && (b & m_dwVLCDmask) == m_dwVLCDmask) {
        a.kind = InterruptAction::kDisplay;
      } else if (m_bHasRKQmask && (b & m_dwRKQmask) == m_dwRKQmask) {
        a.kind = InterruptAction::kDeviceManagement;
      } else {
        for (size_t i = 0; i < nMasks; ++i) {
          // The lowest matching index wins, so a byte with the bits of several buttons reports one
          // of them.
          if ((b & m_maskTable[i]) == m_maskTable[i]) {
            m_pLog->LogFormat("Interrupt Mask:  Button %d pressed", static_cast<int>(i));
            a.kind = InterruptAction::kButton;
            a.index = static_cast<int>(i);
            break;
          }
        }
      }
      break;
    case DEVICE_SUBTYPE_VALUE:
      m_pLog->LogFormat("Interrupt Value: Interrupt Data is 0x%lx", static_cast<unsigned long>(b));
      if (m_bHasVLCDmask && m_dwVLCDmask == b) {
        a.kind = InterruptAction::kDisplay;
      } else if (m_bHasRKQmask && m_dwRKQmask == b) {
        a.kind = InterruptAction::kDeviceManagement;
      } else {
        for (size_t i = 0; i < nMasks; ++i) {
          // Here the whole byte must equal the entry: with 0x30 in the table, 0x38 is no match,
          // unlike in the mask sub-type.
          if (m_maskTable[i] == b) {
            m_pLog->LogFormat("Interrupt Value:  Button %d pressed", static_cast<int>(i));
            a.kind = InterruptAction::kButton;
            a.index = static_cast<int>(i);
            break;
          }
        }
      }
      break;
    default:
      break;
  }
  return a;
}

BOOL CFenroUsd::GetInterruptPacketSize(HANDLE hPort, HANDLE* phWait, WORD* pwPacketSize, OVERLAPPED* pOverlapped,
                                       BOOL* pbShutdown) {
  *pbShutdown = FALSE;
  CHANNEL_INFO info{};
  DWORD dwBytes = 0;
  const BOOL ok = DeviceIoControl(hPort, IOCTL_GET_CHANNEL_ALIGN_RQST, nullptr, 0, &info, sizeof info, &dwBytes,
                                  pOverlapped);
  // ERROR_IO_PENDING is the normal answer for an overlapped request. One that completes at once
  // sets the event as well, so both cases meet at the wait below.
  if (!ok && ::GetLastError() != ERROR_IO_PENDING) return FALSE;
  const DWORD w = WaitForMultipleObjects(2, phWait, FALSE, INFINITE);
  if (w == WAIT_OBJECT_0) {
    *pbShutdown = TRUE;
    // The request writes into this frame: it must be over before the frame goes.
    CancelIo(hPort);
    return FALSE;
  }
  if (w != WAIT_OBJECT_0 + 1) {
    CancelIo(hPort);
    return ok;
  }
  BOOL result = ok;
  dwBytes = 0;
  if (GetOverlappedResult(hPort, pOverlapped, &dwBytes, FALSE) && dwBytes > 0) {
    *pwPacketSize = static_cast<WORD>(info.EventChannelSize);
    m_pLog->LogFormat("Interrupt Pipe packet size = %d bytes", static_cast<int>(*pwPacketSize));
    result = TRUE;
  }
  // The same event serves the packet reads that follow; left set, it would end their first wait
  // before data arrived.
  ResetEvent(pOverlapped->hEvent);
  return result;
}

BOOL CFenroUsd::WaitForInterruptBlock(HANDLE hPort, HANDLE* phWait, WORD wPacketSize, OVERLAPPED* pOverlapped,
                                      BYTE* pBlock, DWORD* pdwReceived, BOOL* pbShutdown) {
  *pdwReceived = 0;
  *pbShutdown = FALSE;
  if (wPacketSize == 0) return FALSE;
  const DWORD nPackets = m_dwInterruptBlockSize / wPacketSize;
  if (nPackets == 0) return TRUE;
  BOOL result = FALSE;
  for (DWORD i = 0; i < nPackets; ++i) {
    DWORD dwBytes = 0;
    BYTE* part = pBlock + static_cast<uint64_t>(i) * wPacketSize;
    const BOOL ok =
        DeviceIoControl(hPort, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, part, wPacketSize, &dwBytes, pOverlapped);
    // A packet that does not come ends the block: the parts after it would be dispatched
    // behind a hole, and a device failing every request would be asked once per part.
    if (!ok && ::GetLastError() != ERROR_IO_PENDING) return FALSE;
    const DWORD w = WaitForMultipleObjects(2, phWait, FALSE, INFINITE);
    m_pLog->LogFormat("Wait loop fired, reason is %d, lasterror = %lx", static_cast<int>(w),
                      static_cast<unsigned long>(::GetLastError()));
    if (w == WAIT_OBJECT_0) {
      *pbShutdown = TRUE;
      CancelIo(hPort);
      return FALSE;
    }
    if (w != WAIT_OBJECT_0 + 1) {
      CancelIo(hPort);
      return FALSE;
    }
    dwBytes = 0;
    result = GetOverlappedResult(hPort, pOverlapped, &dwBytes, TRUE);
    if (result) {
      m_pLog->LogFormat("WAIT_OBJECT_0: GetOverLappedResult(): BytesReq=%d, BytesReceived=%d",
                        static_cast<int>(wPacketSize), static_cast<int>(dwBytes));
      *pdwReceived = dwBytes;
    } else {
      m_pLog->LogFormat("WAIT_OBJECT_0: GetOverLappedResult() failed: LastError=%lx",
                        static_cast<unsigned long>(::GetLastError()));
      *pdwReceived = 0;
    }
    ResetEvent(pOverlapped->hEvent);
    if (!result) return FALSE;
  }
  return result;
}

namespace {

// The payload of a message block: n bytes after the header, never past the block.
DWORD MessageLength(const BYTE* pBlock, DWORD dwBlockSize) {
  // Byte 1 holds the payload length and the payload starts at byte 2. In an 8-byte block a claimed
  // length of 20 is cut to 6.
  if (dwBlockSize < 2) return 0;
  return std::min<DWORD>(pBlock[1], dwBlockSize - 2);
}

}  // namespace

void CFenroUsd::ForwardBlock(const BYTE* pBlock, std::initializer_list<const char*> pipes) {
  const DWORD n = MessageLength(pBlock, m_dwInterruptBlockSize);
  m_pLog->LogFormat("bytes = %d", static_cast<int>(m_dwInterruptBlockSize >= 2 ? pBlock[1] : 0));
  if (n == 0) return;
  // The length comes from one byte, so n is at most 255 and the terminator at message[n] still
  // fits.
  BYTE message[256] = {};
  std::memcpy(message, pBlock + 2, n);
  message[n] = 0;
  for (const char* pszPipe : pipes)
    if (pszPipe[0] != '\0') WriteToPipe(pszPipe, message, n + 1);
  if (m_pLog->IsLevelEnabled(0)) {
    std::string values;
    char one[16];
    for (DWORD i = 0; i < n; ++i) {
      std::snprintf(one, sizeof one, " 0x%x", message[i]);
      values += one;
    }
    m_pLog->LogFormat("Values: %s", values.c_str());
  }
}

BOOL CFenroUsd::ReadLCD(const BYTE* pBlock) {
  CHRESULT hr("CFenroUsd::ReadLCD");
  ForwardBlock(pBlock, {m_szNamedPipe, m_szNamedPipe2});
  return TRUE;
}

BOOL CFenroUsd::ReadRKQ(const BYTE* pBlock) {
  CHRESULT hr("CFNwiaMiniDrv::ReadRKQ");
  ForwardBlock(pBlock, {m_szRKQPipe});
  return TRUE;
}

// The pipe is opened anew for each message. If it cannot be opened, for instance because no reader
// has created it, the message is dropped without a log entry; a failed write is logged.
void CFenroUsd::WriteToPipe(const char* pszPipe, const BYTE* pData, DWORD cbData) {
  HANDLE h = CreateFileA(pszPipe, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  if (!WriteFile(h, pData, cbData, &written, nullptr))
    m_pLog->LogFormat(LOGATTR_ERROR, "WriteToPipe: %s lost a message of %lu bytes, error %lu", pszPipe,
                      static_cast<unsigned long>(cbData), static_cast<unsigned long>(::GetLastError()));
  CloseHandle(h);
}
