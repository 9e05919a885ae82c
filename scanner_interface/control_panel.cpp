// IControlPanel and IControlPanelXML: the panel's variables (copy count, profile index,
// display language, virtual events), the copy-count string, and the profiles loaded from an
// XML document into the scanner's NVRAM.
#include <cstring>
#include <string>
#include <vector>

#include "logging/log_attr.h"
#include "platform/com.h"
#include "platform/text.h"
#include "scanner_interface/panel_xml.h"
#include "scanner_interface/scanner.h"

namespace {

// Panel variables (one bit each).
constexpr DWORD kPanelCopyCount = 2;
// Read back by GetControlPanelValue as one byte through the LCM command, so a caller gets 0 to
// 255.
constexpr DWORD kPanelProfileIndex = 16;
constexpr DWORD kPanelReserved32 = 32;
// GetControlPanelValue has no case for this bit and refuses it as an invalid parameter; it can
// only be set, and setting it sends an open or close command instead of storing a number.
constexpr DWORD kPanelVirtualEvents = 64;  // K_CONTROL_PANEL_VALUE_VIRTUAL_EVENTS
constexpr DWORD kPanelLanguage = 128;
// The one panel string: the copy count, its limit in the first wMaxStringCharacters entry.
constexpr DWORD kPanelCopyCountString = 1;
// The Windows Western European code page, the one value SetCodePage accepts.
constexpr DWORD kPanelCodePage = 1252;

// LCM qualifiers.
constexpr WORD kLCMProfileCount = 5;
constexpr WORD kLCMProfileIndex = 6;
constexpr WORD kLCMLanguage = 7;
// The panel string frame, written with qualifier 1.
constexpr WORD kPanelStringQualifier = 1;
// Must match the number of bytes SetControlPanelString puts in its frame, since it is both the
// array size and the length sent.
constexpr DWORD kPanelStringFrameSize = 5;

// Documents shorter than this are taken as no profiles at all.
constexpr size_t kMinProfileDocumentChars = 139;

// Builds the record from constants without asking the scanner. The record is zeroed first, so
// string limits other than entry 0 read as 0. The supported values combine to 2 + 16 + 32 + 64 +
// 128 = 242.
void FillControlPanelCaps(CONTROL_PANEL_CAPABILITIES* c) {
  std::memset(c, 0, sizeof *c);
  c->byHasControlPanel = 1;
  c->dwSupportedValues = kPanelCopyCount | kPanelProfileIndex | kPanelReserved32 | kPanelVirtualEvents | kPanelLanguage;
  c->dwSupportedStrings = kPanelCopyCountString;
  c->dwCurrentCodePage = 0;
  // Three characters are enough for any copy count, because the device reports it as one byte and
  // 255 is the largest.
  c->wMaxStringCharacters[0] = 3;
  c->dwDestinationListEntries = 0;
  c->dwMaxDestinationListEntryLength = 0;
  c->dwSupportedLCDlanguages = 0x7F;
}

// Gives the capability record stored for this session. The string methods take their limits from
// it and not from the constants above, so their behaviour depends on whether
// GetControlPanelCapabilities has run in the session.
CONTROL_PANEL_CAPABILITIES SessionPanelCaps(ScannerSession* pSession) {
  return SessionStateValue(pSession, &SessionState::sControlPanelCaps);
}

}  // namespace

HRESULT CScanner::GetControlPanelCapabilities(DWORD hSession, CONTROL_PANEL_CAPABILITIES* pCapabilities,
                                              DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetControlPanelCapabilities", hSession, pdwErrorCode);
  // Done before Run so that a call refused for its session or lock still returns a zeroed record.
  // With either pointer missing nothing is written, and Run answers E_POINTER.
  if (pCapabilities != nullptr && pdwErrorCode != nullptr) std::memset(pCapabilities, 0, sizeof *pCapabilities);
  return frame.Run({pCapabilities}, FrameWork::kLocked, [&] {
    FillControlPanelCaps(pCapabilities);
    // Keeps a copy in the session. GetControlPanelString, SetControlPanelString and
    // SetControlPanelDestinationString read their limits from it, so a change to the record
    // changes what those methods accept.
    SetSessionStateValue(frame.Session(), &SessionState::sControlPanelCaps, *pCapabilities);
  });
}

// Each readable variable has its own device query. The copy count comes from the status inquiry,
// which leaves it in m_sImgStatus; the profile index and the language are one-byte LCM reads into
// a local. A variable without a case is refused before anything is sent.
HRESULT CScanner::GetControlPanelValue(DWORD hSession, DWORD dwVariable, DWORD* pdwValue, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetControlPanelValue", hSession, pdwErrorCode, LOGATTR_POLLING);
  return frame.Run({pdwValue}, FrameWork::kLocked, [&] {
    DWORD value = 0;
    BOOL ok = FALSE;
    BYTE byte = 0;
    switch (dwVariable) {
      case kPanelCopyCount:
        LogQDR("## QDR : ==> IqyDeviceStatus for COPY COUNT");
        ok = Request(ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0);
        if (ok) {
          LogQDR("## QDR : byPanelCount = %d ", m_sImgStatus.byPanelCount);
          value = m_sImgStatus.byPanelCount;
        }
        break;
      case kPanelProfileIndex:
        LogQDR("## QDR : ==> GetProfileIndex");
        ok = Request(ZOP_READ, QDRC_LCM, kLCMProfileIndex, 1, nullptr, &byte);
        if (ok) {
          LogQDR("## QDR : byIndex = %d ", byte);
          value = byte;
        }
        break;
      case kPanelLanguage:
        LogQDR("## QDR : ==> GetLCMLanguage");
        ok = Request(ZOP_READ, QDRC_LCM, kLCMLanguage, 1, nullptr, &byte);
        if (ok) {
          LogQDR("## QDR : byLanguageValue = %d ", byte);
          value = byte;
        }
        break;
      default:
        LogQDR("## QDR : @@ FALSE @@ ");
        frame.Fail(SERR_INVALID_PARAMETER);
        return;
    }
    // Shared by the three queries. The caller's value is left untouched, and the error word stays
    // at the 0 that Run stored, so the failure shows only in the returned E_FAIL.
    if (!ok) {
      LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(m_sImgStatus.dwLastErr));
      LogQDR("## QDR : @@ FALSE @@ ");
      frame.FailKeepCode();
      return;
    }
    *pdwValue = value;
    if (m_pLog != nullptr)
      m_pLog->LogFormat(LOGATTR_POLLING, "Control Panel: Variable %d set to %d", static_cast<int>(dwVariable),
                        static_cast<int>(value));
  });
}

HRESULT CScanner::SetControlPanelValue(DWORD hSession, DWORD dwVariable, DWORD dwValue, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SetControlPanelValue", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    // The copy count is not writable as a number; it is set as text through SetControlPanelString.
    if (dwVariable == kPanelCopyCount) {
      frame.Fail(SERR_INVALID_PARAMETER);
      return;
    }
    BOOL ok = TRUE;
    if (dwVariable == kPanelVirtualEvents) {
      LogQDR("## QDR : ==> Get K_CONTROL_PANEL_VALUE_VIRTUAL_EVENTS");
      LogQDR("## QDR : dwValue = %d", static_cast<int>(dwValue));
      // Any nonzero value opens and only zero closes, so 1 and 5 have the same effect.
      if (dwValue != 0) {
        LogQDR("## QDR : ==> Set to FW");
        ok = Request(ZOP_COMMAND, QDRC_TWAIN_OPEN, 0, 0);
      } else {
        ok = Request(ZOP_COMMAND, QDRC_TWAIN_CLOSE, 0, 0);
      }
      if (ok) LogQDR("## QDR : ==> Done");
    } else if (dwVariable == kPanelLanguage) {
      // The language travels as one byte, so only the low eight bits are sent: 0x0102 goes out as
      // 2.
      BYTE byte = static_cast<BYTE>(dwValue & 0xFF);
      ok = Request(ZOP_WRITE, QDRC_LCM, kLCMLanguage, 1, &byte);
    }
    if (!ok) {
      // The device did not take the value: that is a failure, with no error code.
      LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(m_sImgStatus.dwLastErr));
      LogQDR("## QDR : @@ FALSE @@ ");
      frame.FailKeepCode();
      return;
    }
    if (m_pLog != nullptr)
      m_pLog->LogFormat("Control Panel: Variable %d set to %d", static_cast<int>(dwVariable), static_cast<int>(dwValue));
  });
}

HRESULT CScanner::SetCodePage(DWORD hSession, DWORD dwValue, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SetCodePage", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    // Nothing is stored or sent; the accepted page simply leaves the result at success.
    if (dwValue != kPanelCodePage) frame.Fail(SERR_INVALID_PARAMETER);
  });
}

HRESULT CScanner::GetControlPanelString(DWORD hSession, DWORD dwVariable, LPWSTR* ppszString, DWORD* pdwBytes,
                                        DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetControlPanelString", hSession, pdwErrorCode);
  // Cleared ahead of the session and lock checks, so a caller that frees the string after a
  // refused call does not free a stale pointer.
  if (ppszString != nullptr && pdwBytes != nullptr && pdwErrorCode != nullptr) *ppszString = nullptr;
  return frame.Run({ppszString, pdwBytes}, FrameWork::kLocked, [&] {
    if (dwVariable != kPanelCopyCountString) {
      frame.Fail(SERR_INVALID_PARAMETER);
      return;
    }
    // Refreshes m_sImgStatus, so it has to come before the count is read from there. Unlike the
    // failures in GetControlPanelValue, this one stores an error code.
    if (!InquireStatus()) {
      frame.Fail(SERR_SCANNER_COMMUNICATION_FAILED);
      return;
    }
    const BYTE count = m_sImgStatus.byPanelCount;
    LogQDR("## QDR : byPanelCount = %d ", count);
    // The count in decimal, as the panel shows it and SetControlPanelString takes it, cut to
    // the limit this session was given (none before its capability query).
    std::string text = std::to_string(count);
    const size_t limit = SessionPanelCaps(frame.Session()).wMaxStringCharacters[0];
    if (text.size() > limit) text.resize(limit);
    // The terminator is counted in both the allocation and the size returned: a count of 12 gives
    // 3 characters, which is 6 bytes with two-byte WCHARs.
    const size_t chars = text.size() + 1;
    const DWORD cb = static_cast<DWORD>(chars * sizeof(WCHAR));
    // Ownership passes to the caller, who releases the string with CoTaskMemFree.
    LPWSTR out = static_cast<LPWSTR>(CoTaskMemAlloc(cb));
    if (out == nullptr) {
      *ppszString = nullptr;
      frame.Fail(SERR_OUT_OF_MEMORY);
      return;
    }
    // The length of -1 makes the conversion include the terminator. If it fails, the caller gets
    // an empty string, still in a buffer of the full size.
    if (MultiByteToWideChar(CP_THREAD_ACP, 0, text.c_str(), -1, out, static_cast<int>(chars)) <= 0) out[0] = 0;
    *ppszString = out;
    *pdwBytes = cb;
  });
}

// Turns the text into a number and sends its low byte in a five-byte frame. The text is cut to the
// session's limit, converted to single bytes, widened again for ReadPanelDecimal, and the result
// is packed.
HRESULT CScanner::SetControlPanelString(DWORD hSession, DWORD dwVariable, LPWSTR pszString, DWORD /*dwBytes*/,
                                        DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SetControlPanelString", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    if (dwVariable != kPanelCopyCountString) {
      frame.Fail(SERR_INVALID_PARAMETER);
      return;
    }
    if (pszString == nullptr) {
      frame.Fail(SERR_OUT_OF_MEMORY);
      return;
    }
    const size_t limit = SessionPanelCaps(frame.Session()).wMaxStringCharacters[0];
    // The extra zeroed byte keeps the text terminated even when it fills the whole limit.
    std::vector<char> buffer(limit + 1, '\0');
    // Only the first `limit` characters can reach the buffer; one byte each in the code page.
    size_t chars = 0;
    while (chars < limit && pszString[chars] != 0) ++chars;
    // An empty text must skip the conversion, which rejects a source length of 0. The test also
    // covers a limit of 0, where an output size of 0 would only ask for the length needed.
    if (chars > 0) {
      const int cb = WideCharToMultiByte(CP_THREAD_ACP, 0, pszString, static_cast<int>(chars), buffer.data(),
                                         static_cast<int>(limit), nullptr, nullptr);
      if (cb <= 0) std::fill(buffer.begin(), buffer.end(), '\0');
    }
    std::u16string digits;
    // The cast through unsigned char stops bytes from 0x80 up from being sign-extended into
    // different characters where char is signed.
    for (size_t i = 0; i < limit && buffer[i] != '\0'; ++i) digits.push_back(static_cast<unsigned char>(buffer[i]));
    const int32_t number = ReadPanelDecimal(digits);
    LogQDR("## QDR : ==> SetPanelLCDString");
    LogQDR("## QDR : nTmp = %d", number);
    const BYTE low = static_cast<BYTE>(static_cast<uint32_t>(number) & 0xFF);
    // The fourth byte is the sum of the two before it, modulo 256. A count of 12 gives FA 01 0C 0D
    // FD; a low byte of 0xFF gives 0x00 there.
    BYTE frameBytes[kPanelStringFrameSize] = {0xFA, 0x01, low, static_cast<BYTE>(0x01 + low), 0xFD};
    if (!Request(ZOP_WRITE, QDRC_PANEL_LCD_STRING, kPanelStringQualifier, kPanelStringFrameSize, frameBytes)) {
      LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(m_sImgStatus.dwLastErr));
      LogQDR("## QDR : @@ FALSE @@ ");
      frame.FailKeepCode();
    }
  });
}

HRESULT CScanner::SetControlPanelDestinationString(DWORD hSession, DWORD dwIndex, LPWSTR pszString,
                                                   DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SetControlPanelDestinationString", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    // The capability record sets this count to 0, so after a capability query every index is
    // refused here, index 0 included.
    if (dwIndex >= SessionPanelCaps(frame.Session()).dwDestinationListEntries) {
      frame.Fail(SERR_INVALID_PARAMETER);
      return;
    }
    if (pszString == nullptr) {
      frame.Fail(SERR_OUT_OF_MEMORY);
      return;
    }
    frame.FailKeepCode();  // the panel has no destination list
  });
}

// ---- IControlPanelXML --------------------------------------------------------------------

HRESULT CScanner::SetDropoutLUT(DWORD hSession, void*, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SetDropoutLUT", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [] {});
}

HRESULT CScanner::GetXML(DWORD hSession, void*, void*, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetXML", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [] {});
}

// Everything is parsed into a local block before the first write, so a refused document leaves the
// stored profiles alone. Then the block goes to NVRAM and the profile count to the LCM.
HRESULT CScanner::PutXML(DWORD hSession, LPWSTR pszXML, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::PutXML", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    if (pszXML == nullptr) {
      frame.SetResult(E_POINTER);
      return;
    }
    // Only a failed request ends the call here; any other poll result goes on to the document.
    if (BusyPoll(frame, true) == BusyPollResult::kRequestFailed) return;
    // The length, counted no further than the reader takes.
    size_t chars = 0;
    while (chars <= CXMLFile::kMaxDocumentChars && pszXML[chars] != 0) ++chars;
    // The count above may run one past the reader's maximum, which lets Load see that a document
    // is too long. An empty one is refused here with no error code, before anything is written.
    if (chars == 0) {
      frame.FailKeepCode();
      return;
    }
    // Zeroed because a readable document below the minimum length skips GetProfiles: this empty
    // block and a count of 0 are then written, which clears the stored profiles.
    std::vector<BYTE> block(kPanelProfileBlockSize, 0);
    WORD count = 0;
    {
      LogQDR("## QDR : Start Read XML ");
      CXMLFile reader;
      // The reader takes a size in bytes, two for each UTF-16 character.
      if (!reader.Load(pszXML, chars * 2)) {
        // A document that cannot be read changes nothing on the scanner.
        const XMLError e = reader.LastError();
        LogQDR("## QDR : XML not read: %s ", XMLErrorName(e));
        frame.Fail(e == XMLError::kNoMemory ? SERR_OUT_OF_MEMORY : SERR_INVALID_PARAMETER);
        return;
      }
      if (chars >= kMinProfileDocumentChars) {
        LogQDR("## QDR : Read OK!! ");
        const CXMLFile::ProfilesFound found = reader.GetProfiles(block.data(), &count);
        // A document that is not laid out as profiles, or whose profiles none could be read
        // from, would erase the stored ones: it is refused like an unreadable one.
        if (found == CXMLFile::ProfilesFound::kNoStructure || found == CXMLFile::ProfilesFound::kUnread) {
          LogQDR(found == CXMLFile::ProfilesFound::kNoStructure ? "## QDR : XML not read: no profile list "
                                                                 : "## QDR : XML not read: no profile number ");
          frame.Fail(SERR_INVALID_PARAMETER);
          return;
        }
        LogQDR("## QDR : Save to profile ok ");
      }
    }
    // The whole block is written whatever the number of profiles, so no old entry survives behind
    // a shorter list. It goes before the count: if this write fails, the count is not sent.
    if (!Request(ZOP_WRITE, QDRC_NVRAM, kPanelProfileNVRAMOffset, kPanelProfileBlockSize, block.data())) {
      LogQDR("## QDR : @@ FALSE @@ ");
      frame.FailKeepCode();
      return;
    }
    LogQDR("ProfileCount == %d ", count);
    // Low byte first, independent of the host's byte order: 3 profiles are sent as 03 00.
    BYTE countBytes[2] = {static_cast<BYTE>(count & 0xFF), static_cast<BYTE>(count >> 8)};
    if (!Request(ZOP_WRITE, QDRC_LCM, kLCMProfileCount, sizeof countBytes, countBytes)) {
      LogQDR("## QDR : @@ FALSE @@ ");
      frame.FailKeepCode();
    }
  });
}
