// ICalibrationSettings, IRGBMatrix, ILampTimer and IHWProperty: which calibration the scanner
// runs at each resolution and its current gains, the colour-correction matrix in the device's
// fixed point, the lamp-off timer, and hardware properties by tag text.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "device_control/zed_connect.h"
#include "platform/com.h"
#include "platform/time.h"
#include "scanner_interface/scanner.h"

namespace {

// Both property getters fail the frame with this code when a tag matches no row; GetHWPropValue
// also uses it for a row that has no number.
constexpr DWORD kSerrInvalidProperty = 14;

// The calibration parameter record of one resolution and mode.
constexpr DWORD kCalibRecordBytes = 80;
// One byte per colour at offsets 4, 5 and 6, so a gain read back is always 0 to 255.
constexpr size_t kCalibGainAt = 4;     // red, green, blue
constexpr size_t kCalibEnableAt = 16;  // four enable bytes

struct CalibSlot {
  WORD wDTQ;  // resolution step << 4 | mode (1 colour, 2 grey)
  const char* name;
};
// SetCalibrationType writes the slots in this order, so after a failure the rows before the
// failing one already hold the new setting.
constexpr CalibSlot kCalibSlots[] = {
    {0x11, "1200C"}, {0x12, "1200G"}, {0x21, "600C"}, {0x22, "600G"}, {0x31, "300C"},
    {0x32, "300G"},  {0x41, "200C"},  {0x42, "200G"}, {0x51, "150C"}, {0x52, "150G"},
};
constexpr WORD kSlot600Colour = 0x21;
constexpr WORD kSlot1200Colour = 0x11;

struct CalibType {
  DWORD dwType;
  BYTE enable[4];
};
// Matching is exact: a type without a row, such as 3, is refused before anything is sent.
constexpr CalibType kCalibTypes[] = {
    {0, {1, 1, 1, 1}}, {1, {1, 1, 1, 0}}, {2, {0, 0, 1, 0}}, {4, {0, 1, 1, 1}}, {0xFFFFFFFF, {0, 0, 0, 0}},
};

// The device's colour matrix: nine signed coefficients, 12 zero bytes, the shift.
constexpr DWORD kMatrixBytes = 52;
// The nine coefficients take bytes 0 to 35 and the zeros 36 to 47, which puts the shift in the
// last four of the 52 bytes.
constexpr size_t kMatrixShiftAt = 48;
constexpr DWORD kMatrixShift = 10;
// This must stay 2 to the power kMatrixShift: SetRGBMatrix multiplies by it and sends the shift
// beside the coefficients, and GetRGBMatrix divides by whatever shift it reads.
constexpr double kMatrixScale = 1024.0;

constexpr DWORD kLampTimerBytes = 16;

constexpr BYTE kFWInfoLongBusy = 7;
constexpr DWORD kFirmwareWaitMs = 6000;
// The widest version, 511.15.31.1023, needs 15 characters with its terminator.
constexpr size_t kVersionTextSize = 64;

// Lowest byte first whatever the host's byte order: 1536 (0x600) is stored as 00 06 00 00.
void PutU32(BYTE* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
uint32_t GetU32(const BYTE* p) {
  // Each byte is widened before its shift; otherwise it would promote to signed int, and a top
  // byte of 0x80 or more would not fit after shifting by 24.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

double* MatrixCell(RGB_MATRIX* m, int i) {
  // Listed row by row, so a flat index matches the order of the coefficients in the device block.
  // The index is not checked and must be 0 to 8.
  double* cells[9] = {&m->dm11, &m->dm12, &m->dm13, &m->dm21, &m->dm22, &m->dm23, &m->dm31, &m->dm32, &m->dm33};
  return cells[i];
}

bool SameText(const WCHAR* a, const WCHAR* b) {
  // The loop runs until both strings end. If one is shorter, its terminator differs from the
  // other's character and the comparison stops there, so neither is read past its end. Case
  // matters, and both pointers must be non-null.
  for (; *a != 0 || *b != 0; ++a, ++b)
    if (*a != *b) return false;
  return true;
}

struct PropRow {
  const WCHAR* tag;
  const char* text;  // the fixed text, or null for the firmware version
  // Needed apart from the value because 0 is a genuine answer, as in the PROPSTR_SUPPORTQFV row.
  bool hasValue;
  DWORD value;
};
constexpr PropRow kProperties[] = {
    {PROPSTR_CCDTYPE, "TOSHIBA", false, 0},
    {PROPSTR_ACTIVELAMP, "ADF", false, 0},
    {PROPSTR_SUPPORTQFV, "FALSE", true, 0},
    {PROPSTR_SUPPORTADF, "TRUE", true, 1},
    {PROPSTR_ADFFWVERSION, "0.0.0.1", false, 0},
    {u"Firmware Version", nullptr, false, 0},
    {PROPSTR_FWVERSION, nullptr, false, 0},
    {u"CCD Type", "TOSHIBA", false, 0},
};

const PropRow* FindProperty(const WCHAR* tag) {
  for (const PropRow& row : kProperties)
    if (SameText(tag, row.tag)) return &row;
  return nullptr;
}

}  // namespace

// The firmware version as "%u.%u.%u.%u" of the version word of the capability record.
std::string CScanner::FormatFirmwareVersion(DWORD v) {
  char text[kVersionTextSize];
  // Bits 23 and up come first, then bits 5 to 8, bits 0 to 4 and bits 13 to 22; bits 9 to 12 are
  // not shown. For example, 0x00808043 gives 1.2.3.4.
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(v >> 23), static_cast<unsigned>((v >> 5) & 15),
                static_cast<unsigned>(v & 31), static_cast<unsigned>((v >> 13) & 0x3FF));
  return text;
}

// ---- ICalibrationSettings -------------------------------------------------------------

HRESULT CScanner::SetCalibrationType(DWORD hSession, DWORD dwType, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SetCalibrationType", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    const CalibType* type = nullptr;
    for (const CalibType& t : kCalibTypes)
      if (t.dwType == dwType) type = &t;
    if (type == nullptr) {
      frame.FailKeepCode();
      return;
    }
    BYTE record[kCalibRecordBytes] = {};
    std::memcpy(record + kCalibEnableAt, type->enable, sizeof type->enable);
    // The same record goes to each resolution and mode. The first refused write ends the call
    // without restoring the slots already written: a failure at 600C leaves 1200C and 1200G
    // changed.
    for (const CalibSlot& slot : kCalibSlots) {
      LogQDR("## QDR : ==> SetCalibParam : %s", slot.name);
      if (!Request(ZOP_WRITE, QDRC_CALIB_PARAM, slot.wDTQ, kCalibRecordBytes, record)) {
        LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(m_sImgStatus.dwLastErr));
        LogQDR("## QDR : @@ FALSE @@ ");
        frame.FailKeepCode();
        return;
      }
    }
  });
}

HRESULT CScanner::SetCalibrationArea(DWORD hSession, CALIBRATION_AREA*, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SetCalibrationArea", hSession, pdwErrorCode);
  // No request is sent and the area is not looked at: the body does nothing but fail the call.
  return frame.Run({}, FrameWork::kLocked, [&] { frame.FailKeepCode(); });
}

HRESULT CScanner::GetCurrentCalibrationGain(DWORD hSession, DWORD* pdw600RedGain, DWORD* pdw600GreenGain,
                                            DWORD* pdw600BlueGain, DWORD* pdw1200RedGain, DWORD* pdw1200GreenGain,
                                            DWORD* pdw1200BlueGain, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetCurrentCalibrationGain", hSession, pdwErrorCode);
  return frame.Run({pdw600RedGain, pdw600GreenGain, pdw600BlueGain, pdw1200RedGain, pdw1200GreenGain, pdw1200BlueGain},
                   FrameWork::kLocked, [&] {
                     // Ties a slot to its three outputs, which must be listed red, green, blue to
                     // match the byte order in the record.
                     struct Read {
                       const char* line;
                       WORD wDTQ;
                       DWORD* gains[3];
                     };
                     const Read reads[] = {
                         {"## QDR : ==> GetCalibParam : 600C", kSlot600Colour,
                          {pdw600RedGain, pdw600GreenGain, pdw600BlueGain}},
                         {"## QDR : ==> GetCalibParam : 1200C", kSlot1200Colour,
                          {pdw1200RedGain, pdw1200GreenGain, pdw1200BlueGain}},
                     };
                     // The 600 outputs are stored before the 1200 record is requested, so a
                     // failure of the second read leaves them filled in.
                     for (const Read& r : reads) {
                       BYTE record[kCalibRecordBytes] = {};
                       LogQDR("%s", r.line);
                       if (!Request(ZOP_READ, QDRC_CALIB_PARAM, r.wDTQ, kCalibRecordBytes, nullptr, record)) {
                         LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(m_sImgStatus.dwLastErr));
                         LogQDR("## QDR : @@ FALSE @@ ");
                         frame.FailKeepCode();
                         return;
                       }
                       for (int i = 0; i < 3; ++i) *r.gains[i] = record[kCalibGainAt + i];
                     }
                   });
}

// ---- IRGBMatrix -----------------------------------------------------------------------

HRESULT CScanner::GetRGBMatrixCapabilities(DWORD hSession, RGB_MATRIX_CAPABILITIES* pRGBMatrixCaps,
                                           DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetRGBMatrixCapabilities", hSession, pdwErrorCode);
  // Cleared ahead of Run so that a refused call also returns a zeroed record; the null test is
  // needed here because Run has not yet looked at the pointer.
  if (pRGBMatrixCaps != nullptr) std::memset(pRGBMatrixCaps, 0, sizeof *pRGBMatrixCaps);
  return frame.Run({pRGBMatrixCaps}, FrameWork::kLocked, [&] {
    pRGBMatrixCaps->wScanModesSupported = 1;
    pRGBMatrixCaps->byCanUploadMatrix = 1;
    pRGBMatrixCaps->byCanDownloadMatrix = 1;
  });
}

HRESULT CScanner::GetRGBMatrix(DWORD hSession, RGB_MATRIX* pMatrix, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetRGBMatrix", hSession, pdwErrorCode);
  return frame.Run({pMatrix}, FrameWork::kLocked, [&] {
    BYTE block[kMatrixBytes] = {};
    LogQDR("## QDR : ==> GetRGBMatrix ");
    // The result is only kept here and acted on after the conversion, so the caller's matrix is
    // overwritten even when the read fails, with zeros if the block was left untouched.
    const BOOL ok = Request(ZOP_READ, QDRC_RGB_MATRIX, QDRD_MATRIX_3x3, kMatrixBytes, nullptr, block);
    // The shift comes from the device: scaled as a power of two, never as an integer shift.
    const uint32_t shift = GetU32(block + kMatrixShiftAt);
    // The cap keeps the negation within int for any 32-bit shift, and changes no result: a 32-bit
    // coefficient scaled by 2 to the power -4096 is already zero as a double. With shift 10, a
    // coefficient of 1536 becomes 1.5.
    const int exponent = -static_cast<int>(std::min<uint32_t>(shift, 4096));
    for (int i = 0; i < 9; ++i) {
      // The signed cast brings back negative coefficients: 0xFFFFFC00 is -1024, which is -1.0 at
      // shift 10.
      const int32_t c = static_cast<int32_t>(GetU32(block + 4 * i));
      *MatrixCell(pMatrix, i) = std::ldexp(static_cast<double>(c), exponent);
    }
    if (!ok) {
      LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(m_sImgStatus.dwLastErr));
      LogQDR("## QDR : @@ FALSE @@ ");
      frame.FailKeepCode();
    }
  });
}

HRESULT CScanner::SetRGBMatrix(DWORD hSession, RGB_MATRIX* pMatrix, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SetRGBMatrix", hSession, pdwErrorCode);
  return frame.Run({pMatrix}, FrameWork::kLocked, [&] {
    BYTE block[kMatrixBytes] = {};
    for (int i = 0; i < 9; ++i) {
      // The limits tested below are those of the truncated result, so a product between
      // -2147483649 and -2147483648 still passes. Refusal happens before the request, so the
      // device never gets part of a matrix.
      const double v = *MatrixCell(pMatrix, i) * kMatrixScale;
      // A value the device's coefficient cannot hold (or no number at all) is refused whole.
      if (!(v > -2147483649.0 && v < 2147483648.0)) {
        frame.Fail(SERR_INVALID_PARAMETER);
        return;
      }
      // The fraction is cut toward zero, not rounded: 0.3 becomes 307.2, is sent as 307 and reads
      // back as about 0.2998. A negative value travels as two's complement, -0.5 as 0xFFFFFE00.
      PutU32(block + 4 * i, static_cast<uint32_t>(static_cast<int32_t>(v)));
    }
    PutU32(block + kMatrixShiftAt, kMatrixShift);
    LogQDR("## QDR : ==> SetRGBMatrix ");
    if (!Request(ZOP_WRITE, QDRC_RGB_MATRIX, QDRD_MATRIX_3x3, kMatrixBytes, block)) {
      LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(m_sImgStatus.dwLastErr));
      LogQDR("## QDR : @@ FALSE @@ ");
      frame.FailKeepCode();
    }
  });
}

// ---- ILampTimer -----------------------------------------------------------------------

HRESULT CScanner::SetLampTimer(DWORD hSession, WORD wMinutes, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SetLampTimer", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    BYTE block[kLampTimerBytes];
    // All four words carry the same minutes, which also fills the whole uninitialised block. The
    // value is passed on without a range check, zero included.
    for (int i = 0; i < 4; ++i) PutU32(block + 4 * i, wMinutes);
    LogQDR("## QDR : ==> SetLampTimer = %d ", static_cast<int>(wMinutes));
    if (!Request(ZOP_WRITE, QDRC_LAMP_STATE, QDRD_LAMP_OFF_TIMER, kLampTimerBytes, block)) {
      LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(m_sImgStatus.dwLastErr));
      LogQDR("## QDR : @@ FALSE @@ ");
      frame.FailKeepCode();
    }
  });
}

// ---- IHWProperty ----------------------------------------------------------------------

// The device's firmware version: a status inquiry, then the capability record.
bool CScanner::ReadFirmwareVersion(CMethodFrame& frame, bool bWaitLongBusy, std::string* pText) {
  LogQDR("## QDR : ==> IqyDeviceStatus");
  // This has to come before the wait below, which tests the status left after the inquiry.
  if (!Request(ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0)) {
    LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(m_sImgStatus.dwLastErr));
    frame.FailKeepCode();
    return false;
  }
  // A single fixed pause, not a poll: the status is not asked for again, and the capability read
  // follows either way.
  if (bWaitLongBusy && m_sImgStatus.byFWInfo == kFWInfoLongBusy) Sleep(kFirmwareWaitMs);
  QDR_Cap_Gannet cap{};
  LogQDR("## QDR : ==> GetCapability");
  if (!Request(ZOP_READ, QDRC_CAPABILITIES, QDRD_CAP_GANNET, sizeof cap, nullptr, &cap)) {
    LogQDR("## QDR : dwLastErr = 0x%.4X ", static_cast<unsigned>(m_sImgStatus.dwLastErr));
    LogQDR("## QDR : @@ FALSE @@ ");
    frame.FailKeepCode();
    return false;
  }
  *pText = FormatFirmwareVersion(cap.dwDevWord4);
  return true;
}

HRESULT CScanner::GetHWPropString(DWORD hSession, LPWSTR pszTagString, LPWSTR* ppszString, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetHWPropString", hSession, pdwErrorCode);
  // Set before Run so that every failing path leaves a null pointer, which the caller can pass to
  // CoTaskMemFree without harm.
  if (ppszString != nullptr) *ppszString = nullptr;
  return frame.Run({pszTagString, ppszString}, FrameWork::kLocked, [&] {
    const PropRow* row = FindProperty(pszTagString);
    if (row == nullptr) {
      frame.Fail(kSerrInvalidProperty);
      return;
    }
    std::string text;
    if (row->text != nullptr) {
      text = row->text;
    } else if (!ReadFirmwareVersion(frame, SameText(row->tag, PROPSTR_FWVERSION), &text)) {
      // ReadFirmwareVersion has already recorded the failure on the frame.
      return;
    }
    // The caller owns this block and releases it with CoTaskMemFree. The extra element is for the
    // terminator: "ADF" takes four.
    auto* out = static_cast<WCHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (out == nullptr) {
      frame.Fail(SERR_OUT_OF_MEMORY);
      return;
    }
    // Going through unsigned char stops a negative char from being sign-extended into the wide
    // character. Widening one by one is enough because the texts are plain ASCII.
    for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
    out[text.size()] = 0;
    *ppszString = out;
  });
}

HRESULT CScanner::GetHWPropValue(DWORD hSession, LPWSTR pszTagString, DWORD* pdwValue, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetHWPropValue", hSession, pdwErrorCode);
  // The output is zeroed inside the body, so an unknown tag yields 0, while a call that Run turns
  // away leaves the caller's value as it was.
  return frame.Run({pszTagString, pdwValue}, FrameWork::kLocked, [&] {
    *pdwValue = 0;
    const PropRow* row = FindProperty(pszTagString);
    // Tags that have only a text, the firmware versions among them, are refused here; the device
    // is not asked for anything.
    if (row == nullptr || !row->hasValue) {
      frame.Fail(kSerrInvalidProperty);
      return;
    }
    *pdwValue = row->value;
  });
}
