// The scanner's non-volatile memory as the interface object knows it: the named numeric
// fields, the four text fields, the event flags, the instant lamp warm-up byte and the
// control-panel profile area. Multi-byte numbers are little-endian.
#pragma once

#include <cstddef>

#include "device_control/zed_lamp_nvram.h"
#include "platform/types.h"
#include "scanner_interface/scanif_records.h"

// Named values: one bit each in dwVariable of GetNVRAMValue and SetNVRAMValue.
inline constexpr DWORD NVRAM_VALUE_SCAN_COUNT = 0x1;
inline constexpr DWORD NVRAM_VALUE_MAN_TEST_DATE = 0x2;
inline constexpr DWORD NVRAM_VALUE_MAN_TEST_SITE = 0x4;
inline constexpr DWORD NVRAM_VALUE_BORN_ON_DATE = 0x8;
inline constexpr DWORD NVRAM_VALUE_LAST_REPAIR_DATE = 0x10;
inline constexpr DWORD NVRAM_VALUE_NUMBER_OF_REPAIRS = 0x20;
inline constexpr DWORD NVRAM_VALUE_ERROR1_SCAN_COUNT = 0x40;
inline constexpr DWORD NVRAM_VALUE_ERROR2_SCAN_COUNT = 0x80;
inline constexpr DWORD NVRAM_VALUE_ERROR3_SCAN_COUNT = 0x100;
inline constexpr DWORD NVRAM_VALUE_ERROR1 = 0x400;
inline constexpr DWORD NVRAM_VALUE_ERROR2 = 0x800;
inline constexpr DWORD NVRAM_VALUE_ERROR3 = 0x1000;
inline constexpr DWORD NVRAM_VALUE_JAM_COUNT = 0x2000;
inline constexpr DWORD NVRAM_VALUE_PICK_FAILURE_COUNT = 0x4000;
inline constexpr DWORD NVRAM_VALUE_CLEAN_COUNT = 0x8000;
inline constexpr DWORD NVRAM_VALUE_ROLLER_REPLACE_COUNT = 0x10000;
inline constexpr DWORD NVRAM_VALUE_COUNT_AT_CLEAN = 0x2000000;
inline constexpr DWORD NVRAM_VALUE_COUNT_AT_ROLLER = 0x4000000;
inline constexpr DWORD NVRAM_VALUE_CLEAN_PAPER_PATH_EVENT = 0x8000000;
inline constexpr DWORD NVRAM_VALUE_ROLLER_REPLACE_EVENT = 0x10000000;

// Text fields: dwVariable of GetNVRAMString and SetNVRAMString.
inline constexpr DWORD NVRAM_STRING_SN = 1;
inline constexpr DWORD NVRAM_STRING_ASSET = 4;
inline constexpr DWORD NVRAM_STRING_SYSLOCATION = 8;
inline constexpr DWORD NVRAM_STRING_UUID = 16;

namespace nvram {

// The size the capability records report; the profile area lies past it.
inline constexpr WORD kReportedSize = 776;
// Named values the wrapper offers (the pick-failure count is readable but not offered).
inline constexpr DWORD kSupportedValues = 0x1E01BDFF;
inline constexpr DWORD kSupportedStrings = NVRAM_STRING_SN | NVRAM_STRING_ASSET | NVRAM_STRING_SYSLOCATION |
                                           NVRAM_STRING_UUID;
// The memory the device has: addresses 0 to 0x12BF.
inline constexpr DWORD kDeviceBytes = kZedNVRAMBytes;

// Byte 86: bit 0 clean paper path event, bit 1 roller replace event. The host clears a flag
// by writing back the byte masked with the clear mask of that event.
inline constexpr WORD kEventFlagsOffset = 86;
inline constexpr BYTE kCleanPaperPathEventBit = 0x01;
inline constexpr BYTE kRollerReplaceEventBit = 0x02;
inline constexpr BYTE kCleanPaperPathClearMask = 0x0A;
inline constexpr BYTE kRollerReplaceClearMask = 0x01;

// Byte 93: instant lamp warm-up, non-zero = on.
inline constexpr WORD kInstantWarmupOffset = 93;

// 30 control-panel profile records of 112 bytes, written whole.
inline constexpr WORD kProfileAreaOffset = 784;
inline constexpr DWORD kProfileAreaBytes = 3360;

// How a trace writes the byte count of a transfer.
enum class LengthLabel {
  kRequested,  // "## QDR : cbRequested = %d "
  kDataLength, // "## QDR : byDataLength = %d "
};

struct ValueField {
  DWORD dwBit;
  WORD wOffset;
  BYTE byLength;
  BYTE byEventBit;  // non-zero: an event flag of byte 86 (read as 0 or 1, cleared only)
  BYTE byClearMask; // event flags: what a clear keeps of byte 86
  bool bSettable;   // numbers only
  const char* pszGetName;
  const char* pszSetName;  // null: not settable
  LengthLabel getLabel;
  LengthLabel setLabel;
};

using L = LengthLabel;
inline constexpr ValueField kValueFields[] = {
    {NVRAM_VALUE_SCAN_COUNT, 0, 4, 0, 0, true, "Scan Count", "Scan Count", L::kRequested, L::kRequested},
    {NVRAM_VALUE_MAN_TEST_DATE, 12, 3, 0, 0, true, "Man Test Date", "Man Test Date", L::kRequested, L::kDataLength},
    {NVRAM_VALUE_MAN_TEST_SITE, 15, 1, 0, 0, true, "Man Test Site", "Man Test Site", L::kRequested, L::kDataLength},
    {NVRAM_VALUE_BORN_ON_DATE, 16, 3, 0, 0, true, "Born on Date", "Born on Date", L::kRequested, L::kDataLength},
    {NVRAM_VALUE_LAST_REPAIR_DATE, 19, 3, 0, 0, true, "Last Repair Date", "Last Repair Date", L::kRequested,
     L::kDataLength},
    {NVRAM_VALUE_NUMBER_OF_REPAIRS, 22, 1, 0, 0, true, "Number of Repairs", "Number of Repairs", L::kRequested,
     L::kDataLength},
    {NVRAM_VALUE_ERROR1_SCAN_COUNT, 40, 4, 0, 0, false, "Error 1 Scan Count", nullptr, L::kRequested, L::kRequested},
    {NVRAM_VALUE_ERROR2_SCAN_COUNT, 44, 4, 0, 0, false, "Error 2 Scan Count", nullptr, L::kRequested, L::kRequested},
    {NVRAM_VALUE_ERROR3_SCAN_COUNT, 48, 4, 0, 0, false, "Error 3 Scan Count", nullptr, L::kRequested, L::kRequested},
    {NVRAM_VALUE_ERROR1, 90, 1, 0, 0, true, "Error 1", "Error 1", L::kRequested, L::kDataLength},
    {NVRAM_VALUE_ERROR2, 91, 1, 0, 0, true, "Error 2", "Error 2", L::kRequested, L::kDataLength},
    {NVRAM_VALUE_ERROR3, 92, 1, 0, 0, true, "Error 3", "Error 3", L::kRequested, L::kDataLength},
    {NVRAM_VALUE_JAM_COUNT, 80, 2, 0, 0, false, "Jam Count", nullptr, L::kRequested, L::kRequested},
    {NVRAM_VALUE_PICK_FAILURE_COUNT, 56, 2, 0, 0, false, "Pick Failure Count", nullptr, L::kRequested, L::kRequested},
    {NVRAM_VALUE_CLEAN_COUNT, 82, 2, 0, 0, true, "Clean Count", "Clean Count", L::kDataLength, L::kDataLength},
    {NVRAM_VALUE_ROLLER_REPLACE_COUNT, 84, 2, 0, 0, true, "Roller Replace Count", "Roller Replace Count",
     L::kDataLength, L::kDataLength},
    {NVRAM_VALUE_COUNT_AT_CLEAN, 64, 4, 0, 0, true, "Count At Clean", "Count at Clean", L::kDataLength,
     L::kDataLength},
    {NVRAM_VALUE_COUNT_AT_ROLLER, 68, 4, 0, 0, true, "Count At Roller", "Count at Roller Replace", L::kDataLength,
     L::kDataLength},
    {NVRAM_VALUE_CLEAN_PAPER_PATH_EVENT, kEventFlagsOffset, 1, kCleanPaperPathEventBit, kCleanPaperPathClearMask,
     false, "Clean Paper Path Event", "Paper Path Clean Event", L::kRequested, L::kDataLength},
    {NVRAM_VALUE_ROLLER_REPLACE_EVENT, kEventFlagsOffset, 1, kRollerReplaceEventBit, kRollerReplaceClearMask, false,
     "Roller Replace Event", "Replace Roller Event", L::kRequested, L::kDataLength},
};

// The field of one named value; null for 0, unknown bits and several bits.
constexpr const ValueField* FindValueField(DWORD dwVariable) {
  for (const ValueField& f : kValueFields)
    if (f.dwBit == dwVariable) return &f;
  return nullptr;
}

struct StringField {
  DWORD dwId;
  WORD wOffset;
  WORD wAreaBytes;
  DWORD dwLimit;  // characters plus terminator
  const char* pszLimitName;
};

inline constexpr StringField kStringFields[] = {
    {NVRAM_STRING_SN, 25, 14, NVRAM_SIZE_SN, "NVRAM_SIZE_SN"},
    {NVRAM_STRING_ASSET, 160, 64, NVRAM_SIZE_ASSET, "NVRAM_SIZE_ASSET"},
    {NVRAM_STRING_SYSLOCATION, 224, 512, NVRAM_SIZE_SYSLOCATION, "NVRAM_SIZE_SYSLOCATION"},
    {NVRAM_STRING_UUID, 736, 40, NVRAM_SIZE_UUID, "NVRAM_SIZE_UUID"},
};
// The largest text area.
inline constexpr WORD kMaxStringArea = 512;

constexpr const StringField* FindStringField(DWORD dwId) {
  for (const StringField& f : kStringFields)
    if (f.dwId == dwId) return &f;
  return nullptr;
}

// ---- the map holds together ------------------------------------------------------------

constexpr bool FieldsFitAndKeepApart() {
  struct Span {
    DWORD begin, end;
  };
  Span spans[std::size(kValueFields) + std::size(kStringFields) + 1] = {};
  size_t n = 0;
  for (const ValueField& f : kValueFields) {
    if (f.byLength == 0 || f.byLength > 4) return false;
    if (f.byEventBit != 0 && f.dwBit == NVRAM_VALUE_ROLLER_REPLACE_EVENT) continue;  // shares byte 86
    spans[n++] = {f.wOffset, static_cast<DWORD>(f.wOffset + f.byLength)};
  }
  for (const StringField& f : kStringFields) {
    if (f.wAreaBytes > kMaxStringArea || f.dwLimit > f.wAreaBytes) return false;
    spans[n++] = {f.wOffset, static_cast<DWORD>(f.wOffset + f.wAreaBytes)};
  }
  spans[n++] = {kInstantWarmupOffset, kInstantWarmupOffset + 1u};
  for (size_t i = 0; i < n; ++i) {
    if (spans[i].end > kReportedSize) return false;
    for (size_t j = i + 1; j < n; ++j)
      if (spans[i].begin < spans[j].end && spans[j].begin < spans[i].end) return false;
  }
  return kProfileAreaOffset >= kReportedSize && kProfileAreaOffset + kProfileAreaBytes <= kDeviceBytes;
}
static_assert(FieldsFitAndKeepApart(), "NVRAM fields overlap or leave the memory");

constexpr DWORD ReadableValues() {
  DWORD bits = 0;
  for (const ValueField& f : kValueFields) bits |= f.dwBit;
  return bits;
}
static_assert(kSupportedValues == (ReadableValues() & ~NVRAM_VALUE_PICK_FAILURE_COUNT));
static_assert(kSupportedStrings == 0x1D);

}  // namespace nvram
