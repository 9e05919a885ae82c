/*
 * Turns numeric codes into printable names by scanning two constant tables from the top. The
 * scanner table is visible to other code without its length, so its scan stops at a closing row;
 * the HRESULT table is private and walked by its array size. Both lookups return pointers to
 * string literals, which callers must not free, or null for an unknown value, and
 * AppendHResultName then leaves the stream untouched.
 */
#include "logging/error_names.h"

// The rows are not sorted by code: 120 follows 140, and 301 follows 323. A binary search would
// therefore miss entries. The closing row must stay last, or the scan in ScannerErrorName would
// stop early or run past the array.
const ScannerErrorNameEntry g_aScannerErrorNames[] = {
    {0, "none"},
    {1, "SERR_INVALID_SESSION"},
    {2, "SERR_INVALID_PARAMETER"},
    {3, "SERR_SCANNER_NOT_FOUND"},
    {4, "SERR_SCANNER_NOT_LOCKED"},
    {5, "SERR_SCANNER_LOCK_FAILED"},
    {6, "SERR_SCANNER_LAMP_OFF"},
    {7, "SERR_CALIBRATION_FAILED"},
    {8, "SERR_OUT_OF_MEMORY"},
    {9, "SERR_UNKNOWN"},
    {10, "SERR_NOT_IMPLEMENTED"},
    {11, "SERR_SCANNER_HOME_FAILED"},
    {12, "SERR_SCANNER_COMMUNICATION_FAILED"},
    {13, "SERR_INVALID_TOOLKIT"},
    {14, "SERR_INVALID_PROPERTY"},
    {15, "SERR_SCANNER_END_OF_PAGE"},
    {16, "SERR_CANCEL_PRESSED"},
    {17, "SERR_SCANNER_LAMP_FAILED"},
    {18, "SERR_NET_SOCKET_BUSY"},
    {19, "SERR_THERMAL_FAN_FAILED"},
    {20, "SERR_BACKGROUND_COLOR_CHANGE_FAILED"},
    {21, "SERR_ROTATION_BYTES_EXCEEDED"},
    {100, "SERR_ADF_JAMMED"},
    {101, "SERR_ADF_EMPTY"},
    {102, "SERR_ADF_END_OF_PAGE"},
    {103, "SERR_ADF_HATCH_OPEN"},
    {104, "SERR_APF_JAMMED"},
    {105, "SERR_APF_GENERAL_ERROR"},
    {106, "SERR_ADF_DUPLEX_PAGE_TOO_SHORT"},
    {107, "SERR_ADF_DUPLEX_PAGE_TOO_LONG"},
    {108, "SERR_ADF_PICK_FAILED"},
    {109, "SERR_ADF_MPD"},
    {110, "SERR_ADF_MPD_SENSOR_FAILED"},
    {111, "SERR_ADF_INPUT_TRAY_FAILED"},
    {112, "SERR_ADF_INPUT_TRAY_OVERLOADED"},
    {130, "SERR_JAM_INPUT_TRAY"},
    {131, "SERR_JAM_OUTPUT_TRAY"},
    {132, "SERR_JAM_CLEANOUT"},
    {133, "SERR_JAM_DOOR1"},
    {134, "SERR_JAM_DOOR2"},
    {135, "SERR_JAM_DOOR3"},
    {136, "SERR_OPEN_DOOR1"},
    {137, "SERR_OPEN_DOOR2"},
    {138, "SERR_OPEN_DOOR3"},
    {139, "SERR_OPEN_INPUT_TRAY"},
    {140, "SERR_OPEN_ADF_PLATEN"},
    {120, "SERR_DIAG_NO_ADF"},
    {121, "SERR_DIAG_MOVE_FAILED"},
    {200, "SERR_STRINGTABLE_NO_RESDLL"},
    {201, "SERR_STRINGTABLE_NO_STRINGS"},
    {300, "SERR_QFV_LAMP_FAILED"},
    {320, "SERR_BACKING_NOT_REMOVED (GRU)"},
    {321, "SERR_TEMPLATE (GRU)"},
    {322, "SERR_UNPLUGGED (GRU)"},
    {323, "SERR_BUSY (GRU)"},
    {301, "SERR_QFV_ALIGN_FAILED"},
    {400, "SERR_RESERVE_BUSY"},
    {401, "SERR_RESERVE_FAILED"},
    {500, "SERR_SPF_NOT_SUPPORTED"},
    {600, "SERR_NO_DESTINATIONS"},
    {700, "SERR_IMPRINTER_NO_PAPER"},
    {701, "SERR_IMPRINTER_NO_CARTRIDGE"},
    {kScannerErrorNameEnd, ""},
};

const char* ScannerErrorName(DWORD dwCode) {
  // The end mark is tested before the comparison, so asking for 0xFFFF gives null and not the
  // empty name. Code 0 is a real entry and gives "none".
  for (const ScannerErrorNameEntry* p = g_aScannerErrorNames; p->dwCode != kScannerErrorNameEnd; ++p) {
    if (p->dwCode == dwCode) return p->pszName;
  }
  return nullptr;
}

namespace {

struct HResultNameEntry {
  // Unsigned, because values with the top bit set would be narrowing errors in the table's braces
  // if the field were a signed HRESULT.
  DWORD dwValue;
  const char* pszName;
};

const HResultNameEntry kHResultNames[] = {
    {0x80040000u, "FENRO_E_DEVICE_ABORT"},
    {0x8004000Au, "FENRO_E_SNF_REDISCOVERY"},
    {0x8004000Bu, "FENRO_E_SNF_REDISCOVERY_NO_DEVICE"},
    {0x8004000Cu, "FENRO_E_SNF_REDISCOVERY_NO_NETWORK_DATA"},
    {0x8004000Du, "FENRO_E_SNF_REDISCOVERY_MUTEX"},
    {0x8004000Eu, "FENRO_E_SNF_REDISCOVERY_LIBRARY"},
    {0x8004000Fu, "FENRO_E_SNF_REDISCOVERY_CCI"},
    {0x8004001Eu, "FENRO_E_SCONF_REJECTED"},
    {0x8004001Fu, "FENRO_E_SCONF_REDISCOVERY_BADNAME"},
    {0x80040020u, "FENRO_E_SCONF_KVT_ERROR"},
    {0x80040021u, "FENRO_E_SCONF_BUSY"},
    {0x80040032u, "FENRO_E_BDR_GENERAL"},
    {0x80040033u, "FENRO_E_BDR_JPEG"},
    {0x80040034u, "FENRO_E_BDR_REALIGNMENT"},
    {0x80040035u, "FENRO_E_BDR_IP"},
    {0x80040046u, "FENRO_E_LAMP_FLATBED"},
    {0x80040047u, "FENRO_E_LAMP_ADF"},
    {0x80040048u, "FENRO_E_LAMP_GRU"},
    {0x80040222u, "FENRO_E_SCONF_FIREWALL"},
};

}  // namespace

const char* HResultName(HRESULT hr) {
  // The conversion keeps the bit pattern, so that a negative result can match: -2147221504 becomes
  // 0x80040000 and finds the first row.
  const DWORD value = static_cast<DWORD>(hr);
  for (const HResultNameEntry& e : kHResultNames) {
    if (e.dwValue == value) return e.pszName;
  }
  // Facility 4 alone is not enough for a name: 0x80040001 has no row and ends here.
  return nullptr;
}

void AppendHResultName(std::ostream& os, HRESULT hr) {
  if (const char* name = HResultName(hr)) os << " (" << name << ")";
}
