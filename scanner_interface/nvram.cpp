// INVRAM and INVRAMWrapper: raw byte ranges of the scanner's non-volatile memory, its named
// numbers and event flags, and its four text fields (map: nvram_map.h).
#include <cstring>
#include <vector>

#include "logging/log_attr.h"
#include "platform/com.h"
#include "platform/text.h"
#include "platform/time.h"
#include "scanner_interface/nvram_map.h"
#include "scanner_interface/scanner.h"

namespace {

// Moves bytes between the caller and the scanner's memory through NVRAMTransfer, which sends the
// QDRC_NVRAM requests. The four raw calls differ in operation and scope name and meet in RawNVRAM,
// while the named calls take offset and length from the tables in nvram_map.h. Calls that move
// data first wait on the device with BusyPoll or, in GetNVRAMValue, QuietBusyPoll, and report
// failures through their CMethodFrame. SetNVRAMValue also depends on session state: it tests the
// variable against the capability copy that GetNVRAMWrapperCapabilities stores.
constexpr int kQuietPollRounds = 200;
constexpr DWORD kQuietPollWaitMs = 500;
constexpr DWORD kQuietPollLongWaitMs = 6000;
constexpr BYTE kFWInfoLongBusy = 7;

NVRAMWrapper_CAPABILITIES SessionWrapperCaps(ScannerSession* pSession) {
  return SessionStateValue(pSession, &SessionState::sNVRAMWrapperCaps);
}

void SetSessionWrapperCaps(ScannerSession* pSession, const NVRAMWrapper_CAPABILITIES& caps) {
  SetSessionStateValue(pSession, &SessionState::sNVRAMWrapperCaps, caps);
}

// Byte 0 is the lowest: 01 02 03 with n = 3 gives 0x030201. n must not exceed 4, or the shift
// would reach the width of a DWORD; the map's static_assert holds value fields to 1 to 4 bytes.
DWORD LittleEndian(const BYTE* p, size_t n) {
  DWORD v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<DWORD>(p[i]) << (8 * i);
  return v;
}

}  // namespace

// ---- helpers ---------------------------------------------------------------------------

bool CScanner::NVRAMTransfer(BYTE byOP, WORD wAddress, DWORD dwLength, void* pData) {
  // The same buffer is passed for both data arguments, so one helper serves reads and writes.
  // Success needs both a completed request and a zero device error; a request that returns TRUE
  // with dwLastErr set still counts as failed.
  const BOOL ok = Request(byOP, QDRC_NVRAM, wAddress, dwLength, pData, pData);
  if (ok && m_sImgStatus.dwLastErr == 0) return true;
  LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(m_sImgStatus.dwLastErr));
  LogQDR("## QDR : @@ FALSE @@ ");
  return false;
}

// Repeats the status inquiry until byFWInfo reads 0, waiting between rounds. With 200 rounds the
// waits add up to 100 seconds, or to about 1300 seconds if every round reports the long busy
// state.
BusyPollResult CScanner::QuietBusyPoll(CMethodFrame& frame) {
  for (int n = 0; n < kQuietPollRounds; ++n) {
    LogQDR("## QDR : ==> IqyDeviceStatus <%d>", n);
    const BOOL ok = Request(ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0);
    // The device error is tested before the request result, so a request that fails with an error
    // code set yields kDeviceError. GetNVRAMValue stops on kRequestFailed alone and therefore
    // still tries its transfer after kDeviceError.
    if (m_sImgStatus.dwLastErr != 0) {
      frame.FailKeepCode();
      return BusyPollResult::kDeviceError;
    }
    if (!ok) {
      frame.FailKeepCode();
      return BusyPollResult::kRequestFailed;
    }
    const BYTE fw = m_sImgStatus.byFWInfo;
    if (fw == 0) return BusyPollResult::kIdle;
    Sleep(kQuietPollWaitMs);
    // This wait comes on top of the ordinary one, so a long busy round lasts 6.5 seconds.
    if (fw == kFWInfoLongBusy) Sleep(kQuietPollLongWaitMs);
  }
  // Running out of rounds gives the same result as an idle device, so the caller goes on to its
  // transfer.
  return BusyPollResult::kIdle;
}

// Shared body of the four raw calls. The count in pcbActual is zeroed before Run and set after a
// complete transfer, so a refused range, a failed poll or a failed transfer leaves it at 0.
HRESULT CScanner::RawNVRAM(const char* pszScope, BYTE byOP, DWORD hSession, INT nStartByte, DWORD cbRequested,
                           BYTE* pbData, DWORD* pcbActual, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, pszScope, hSession, pdwErrorCode);
  if (!frame.PointersPresent({pbData, pcbActual})) return E_POINTER;
  *pcbActual = 0;
  return frame.Run({pbData, pcbActual}, FrameWork::kLocked, [&] {
    // The address is the start byte's low 16 bits (a negative start wraps). A range that
    // leaves the device's memory is refused before anything is sent.
    const WORD wAddress = static_cast<WORD>(static_cast<DWORD>(nStartByte) & 0xFFFF);
    // The sum is formed in 64 bits so that a huge count cannot wrap around and pass. With 4800
    // bytes of memory, start 4799 with count 1 fits and count 2 is refused; start -1 becomes 65535
    // and is refused even for a count of 0.
    if (static_cast<uint64_t>(wAddress) + cbRequested > nvram::kDeviceBytes) {
      frame.Fail(SERR_INVALID_PARAMETER);
      return;
    }
    if (BusyPoll(frame) == BusyPollResult::kRequestFailed) return;
    LogQDR(byOP == ZOP_WRITE ? "## QDR : ==> SetNVRAM " : "## QDR : ==> GetNVRAM ");
    LogQDR("## QDR : wOffset = 0x%.4X ", static_cast<unsigned>(wAddress));
    LogQDR("## QDR : cbRequested = %d ", static_cast<int>(cbRequested));
    // Nothing to move: device control would fail a data phase of no bytes.
    if (cbRequested == 0) return;
    if (!NVRAMTransfer(byOP, wAddress, cbRequested, pbData)) {
      frame.Fail(SERR_SCANNER_COMMUNICATION_FAILED);
      return;
    }
    *pcbActual = cbRequested;
  });
}

// ---- INVRAM ----------------------------------------------------------------------------

HRESULT CScanner::GetNVRAMCapabilities(DWORD hSession, NVRAM_CAPABILITIES* pNVRAMCapabilities, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetNVRAMCapabilities", hSession, pdwErrorCode);
  if (!frame.PointersPresent({pNVRAMCapabilities})) return E_POINTER;
  *pNVRAMCapabilities = NVRAM_CAPABILITIES{};
  // Answers from a constant without asking the device. The 776 bytes reported are fewer than the
  // raw calls accept, since RawNVRAM checks against kDeviceBytes and so also reaches the profile
  // area.
  return frame.Run({pNVRAMCapabilities}, FrameWork::kLocked,
                   [&] { pNVRAMCapabilities->wNVRAMSize = nvram::kReportedSize; });
}

HRESULT CScanner::WriteNVRAM(DWORD hSession, INT nStartByte, DWORD cbRequested, BYTE* pbData, DWORD* pcbActual,
                             DWORD* pdwErrorCode) {
  return RawNVRAM("scanif::GetNVRAMCapabilities", ZOP_WRITE, hSession, nStartByte, cbRequested, pbData, pcbActual,
                  pdwErrorCode);
}

HRESULT CScanner::ReadNVRAM(DWORD hSession, INT nStartByte, DWORD cbRequested, BYTE* pbData, DWORD* pcbActual,
                            DWORD* pdwErrorCode) {
  return RawNVRAM("scanif::ReadNVRAM", ZOP_READ, hSession, nStartByte, cbRequested, pbData, pcbActual, pdwErrorCode);
}

// ---- INVRAMWrapper ---------------------------------------------------------------------

HRESULT CScanner::GetNVRAMWrapperCapabilities(DWORD hSession, NVRAMWrapper_CAPABILITIES* pCapabilities,
                                              DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetNVRAMWrapperCapabilities", hSession, pdwErrorCode);
  if (!frame.PointersPresent({pCapabilities})) return E_POINTER;
  *pCapabilities = NVRAMWrapper_CAPABILITIES{};
  return frame.Run({pCapabilities}, FrameWork::kLocked, [&] {
    pCapabilities->wNVRAMSize = nvram::kReportedSize;
    pCapabilities->dwNVRAMSupportedValues = nvram::kSupportedValues;
    pCapabilities->dwNVRAMSupportedStrings = nvram::kSupportedStrings;
    // SetNVRAMValue checks against this copy, so a change to the offered values must reach the
    // session as well as the caller's record.
    SetSessionWrapperCaps(frame.Session(), *pCapabilities);
  });
}

// Reads one named field and turns its bytes into a number. The session's capability mask is not
// consulted here, which is why the pick failure count can be read although it is not among the
// offered values.
HRESULT CScanner::GetNVRAMValue(DWORD hSession, DWORD dwVariable, DWORD* pdwValue, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetNVRAMValue", hSession, pdwErrorCode, LOGATTR_POLLING);
  return frame.Run({pdwValue}, FrameWork::kLocked, [&] {
    *pdwValue = 0;
    if (QuietBusyPoll(frame) == BusyPollResult::kRequestFailed) return;
    // The lookup compares the whole variable, so 0 or a combination such as 0x3 finds no field and
    // is refused.
    const nvram::ValueField* f = nvram::FindValueField(dwVariable);
    if (f == nullptr) {
      frame.Fail(SERR_INVALID_PARAMETER);
      return;
    }
    LogQDR("## QDR : ==> GetNVRAM %s", f->pszGetName);
    LogQDR("## QDR : wOffset = 0x%.4X ", static_cast<unsigned>(f->wOffset));
    LogQDR(f->getLabel == nvram::LengthLabel::kDataLength ? "## QDR : byDataLength = %d " : "## QDR : cbRequested = %d ",
           static_cast<int>(f->byLength));
    // Four bytes hold the longest value field; the zeros stand in for the high bytes of shorter
    // ones.
    BYTE bytes[4] = {};
    if (!NVRAMTransfer(ZOP_READ, f->wOffset, f->byLength, bytes)) {
      frame.Fail(SERR_SCANNER_COMMUNICATION_FAILED);
      return;
    }
    // An event flag shares its byte with the other event, so its own bit is tested and reduced to
    // 0 or 1: a byte of 0x02 reads as 0 for the clean paper path event and 1 for the roller
    // replace event.
    const DWORD value = f->byEventBit != 0 ? ((bytes[0] & f->byEventBit) != 0 ? 1 : 0) : LittleEndian(bytes, f->byLength);
    *pdwValue = value;
    if (m_pLog != nullptr)
      m_pLog->LogFormat(LOGATTR_POLLING, "NVRAMWrapper: Variable %d set to %d", static_cast<int>(dwVariable),
                        static_cast<int>(value));
  });
}

// Writes a number in full, or clears an event flag by reading its byte, masking it and writing it
// back. A non-zero value for an event flag writes nothing and is not reported as an error.
HRESULT CScanner::SetNVRAMValue(DWORD hSession, DWORD dwVariable, DWORD dwValue, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SetNVRAMValue", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    // Only what the session was told it may set.
    if ((dwVariable & SessionWrapperCaps(frame.Session()).dwNVRAMSupportedValues) == 0) {
      frame.Fail(SERR_INVALID_PARAMETER);
      return;
    }
    if (BusyPoll(frame) == BusyPollResult::kRequestFailed) return;
    const nvram::ValueField* f = nvram::FindValueField(dwVariable);
    // The capability test above passes if any one bit matches, so this test does the exact work.
    // 0x3 passes there but finds no field here, and 0x2000, the jam count, is offered for reading
    // but not settable. Event flags have bSettable false and get through by their event bit.
    if (f == nullptr || (!f->bSettable && f->byEventBit == 0)) {
      frame.Fail(SERR_INVALID_PARAMETER);
      return;
    }
    BYTE bytes[4] = {};
    if (f->byEventBit != 0) {
      // The host clears an event flag; it cannot set one.
      if (!NVRAMTransfer(ZOP_READ, f->wOffset, 1, bytes)) {
        frame.Fail(SERR_SCANNER_COMMUNICATION_FAILED);
        return;
      }
      if (dwValue == 0) {
        // The mask is applied to the byte just read, because byte 86 carries both events and is
        // written as a whole.
        bytes[0] = static_cast<BYTE>(bytes[0] & f->byClearMask);
        LogQDR("## QDR : ==> SetNVRAM %s", f->pszSetName);
        LogQDR("## QDR : wOffset = 0x%.4X ", static_cast<unsigned>(f->wOffset));
        LogQDR("## QDR : byDataLength = %d ", 1);
        if (!NVRAMTransfer(ZOP_WRITE, f->wOffset, 1, bytes)) {
          frame.Fail(SERR_SCANNER_COMMUNICATION_FAILED);
          return;
        }
      }
    } else {
      // Low byte first, the reverse of LittleEndian. Bits beyond the field's length are dropped:
      // 0x12345 for a two-byte field is sent as 45 23.
      for (size_t i = 0; i < f->byLength; ++i) bytes[i] = static_cast<BYTE>(dwValue >> (8 * i));
      LogQDR("## QDR : ==> SetNVRAM %s", f->pszSetName);
      LogQDR("## QDR : wOffset = 0x%.4X ", static_cast<unsigned>(f->wOffset));
      LogQDR(f->setLabel == nvram::LengthLabel::kDataLength ? "## QDR : byDataLength = %d "
                                                            : "## QDR : cbRequested = %d ",
             static_cast<int>(f->byLength));
      if (!NVRAMTransfer(ZOP_WRITE, f->wOffset, f->byLength, bytes)) {
        frame.Fail(SERR_SCANNER_COMMUNICATION_FAILED);
        return;
      }
    }
    if (m_pLog != nullptr)
      m_pLog->LogFormat("NVRAMWrapper: Variable %d set to %d", static_cast<int>(dwVariable), static_cast<int>(dwValue));
  });
}

HRESULT CScanner::GetNVRAMString(DWORD hSession, DWORD dwVariable, LPWSTR* ppszString, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetNVRAMString", hSession, pdwErrorCode);
  return frame.Run({ppszString}, FrameWork::kLocked, [&] {
    if (BusyPoll(frame) == BusyPollResult::kRequestFailed) return;
    const nvram::StringField* f = nvram::FindStringField(dwVariable);
    if (f == nullptr) {
      frame.Fail(SERR_INVALID_PARAMETER);
      return;
    }
    LogQDR("## QDR : ==> GetNVRAM ");
    LogQDR("## QDR : wOffset = 0x%.4X ", static_cast<unsigned>(f->wOffset));
    LogQDR("## QDR : cbRequested = %d ", static_cast<int>(f->wAreaBytes));
    BYTE area[nvram::kMaxStringArea] = {};
    if (!NVRAMTransfer(ZOP_READ, f->wOffset, f->wAreaBytes, area)) {
      frame.Fail(SERR_SCANNER_COMMUNICATION_FAILED);
      return;
    }
    // A failed call hands out no string: a caller that checks the result first would leak it.
    if (FAILED(frame.Result())) {
      *ppszString = nullptr;
      return;
    }
    // The text ends at the first zero byte or with the area.
    const size_t len = strnlen(reinterpret_cast<const char*>(area), f->wAreaBytes);
    int chars = 0;
    if (len > 0) {
      chars = MultiByteToWideChar(CP_THREAD_ACP, 0, reinterpret_cast<LPCSTR>(area), static_cast<int>(len), nullptr, 0);
      if (chars <= 0) {
        frame.Fail(SERR_UNKNOWN);
        return;
      }
    }
    auto* text = static_cast<LPWSTR>(CoTaskMemAlloc((static_cast<SIZE_T>(chars) + 1) * sizeof(WCHAR)));
    if (text == nullptr) {
      *ppszString = nullptr;
      frame.FailKeepCode();
      return;
    }
    if (chars > 0 &&
        MultiByteToWideChar(CP_THREAD_ACP, 0, reinterpret_cast<LPCSTR>(area), static_cast<int>(len), text, chars) !=
            chars) {
      CoTaskMemFree(text);
      frame.Fail(SERR_UNKNOWN);
      return;
    }
    text[chars] = 0;
    *ppszString = text;
  });
}

HRESULT CScanner::SetNVRAMString(DWORD hSession, DWORD dwVariable, LPWSTR pszString, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SetNVRAMString", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    if (pszString == nullptr) {
      frame.Fail(SERR_OUT_OF_MEMORY);
      return;
    }
    if (BusyPoll(frame) == BusyPollResult::kRequestFailed) return;
    // The text in the code page, terminator included; the count is of the converted bytes,
    // so that neither a cut text nor bytes past its terminator reach the memory.
    const int cb = WideCharToMultiByte(CP_THREAD_ACP, 0, pszString, -1, nullptr, 0, nullptr, nullptr);
    // The length of -1 makes the count include the terminator, so an empty string gives 1 and is
    // valid; 0 means the conversion failed.
    if (cb <= 0) {
      frame.Fail(SERR_INVALID_PARAMETER);
      return;
    }
    std::vector<char> text(static_cast<size_t>(cb), '\0');
    if (WideCharToMultiByte(CP_THREAD_ACP, 0, pszString, -1, text.data(), cb, nullptr, nullptr) != cb) {
      frame.Fail(SERR_INVALID_PARAMETER);
      return;
    }
    text.back() = '\0';
    const DWORD n = static_cast<DWORD>(cb);
    const nvram::StringField* f = nvram::FindStringField(dwVariable);
    if (f == nullptr) {
      frame.Fail(SERR_INVALID_PARAMETER);
      return;
    }
    // The limit applies to converted bytes with the terminator, not to characters: "AB12" counts
    // as 5, and characters that take two bytes in the code page count twice. The map keeps each
    // limit within its field's area, so a text that passes cannot run into the next field.
    if (n > f->dwLimit) {
      LogQDR("## QDR : dwSize(%d) != %s ", static_cast<int>(n), f->pszLimitName);
      frame.Fail(SERR_INVALID_PARAMETER);
      return;
    }
    if (f->dwId == NVRAM_STRING_ASSET) {
      // The asset area is cleared first; a failed clear does not stop the write.
      bool failed = false;
      BYTE zeros[NVRAM_SIZE_ASSET] = {};
      LogQDR("## QDR : ==> SetNVRAM ASSET Clear");
      LogQDR("## QDR : wOffset = 0x%.4X ", static_cast<unsigned>(f->wOffset));
      LogQDR("## QDR : cbRequested = %d ", static_cast<int>(f->wAreaBytes));
      if (!NVRAMTransfer(ZOP_WRITE, f->wOffset, f->wAreaBytes, zeros)) failed = true;
      LogQDR("## QDR : ==> SetNVRAM ASSET");
      LogQDR("## QDR : wOffset = 0x%.4X ", static_cast<unsigned>(f->wOffset));
      LogQDR("## QDR : cbRequested = %d ", static_cast<int>(n));
      if (!NVRAMTransfer(ZOP_WRITE, f->wOffset, n, text.data())) failed = true;
      // Reported after both writes, so a failure of the clear is still returned even when the text
      // itself was written.
      if (failed) frame.Fail(SERR_SCANNER_COMMUNICATION_FAILED);
      return;
    }
    LogQDR("## QDR : ==> SetNVRAM ");
    LogQDR("## QDR : wOffset = 0x%.4X ", static_cast<unsigned>(f->wOffset));
    LogQDR("## QDR : cbRequested = %d ", static_cast<int>(n));
    // These fields are not cleared first. Writing "AB" sends 41 42 00 and leaves the older bytes
    // behind them in place; GetNVRAMString stops at the zero, but a raw read still shows them.
    if (!NVRAMTransfer(ZOP_WRITE, f->wOffset, n, text.data())) frame.Fail(SERR_SCANNER_COMMUNICATION_FAILED);
  });
}

HRESULT CScanner::RAWWriteNVRAM(DWORD hSession, INT nStartByte, DWORD cbRequested, BYTE* pbData, DWORD* pcbActual,
                                DWORD* pdwErrorCode) {
  // Takes the same path as WriteNVRAM, with the same range check and busy wait; the scope name is
  // the one argument that differs.
  return RawNVRAM("scanif::RAWWriteNVRAM", ZOP_WRITE, hSession, nStartByte, cbRequested, pbData, pcbActual,
                  pdwErrorCode);
}

HRESULT CScanner::RAWReadNVRAM(DWORD hSession, INT nStartByte, DWORD cbRequested, BYTE* pbData, DWORD* pcbActual,
                               DWORD* pdwErrorCode) {
  return RawNVRAM("scanif::RAWReadNVRAM", ZOP_READ, hSession, nStartByte, cbRequested, pbData, pcbActual,
                  pdwErrorCode);
}
