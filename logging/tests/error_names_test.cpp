// The names that the trace prints for scanner error codes and driver-family HRESULTs.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "logging/error_names.h"

namespace {

struct CodeName {
  DWORD code;
  const char* name;  // null: not in the table
};

// The rows with null sit in gaps between known codes, such as 22 after 21 and 113 after 112, so a
// lookup that returned the nearest row would fail here.
const CodeName kCodes[] = {
    {0, "none"},
    {1, "SERR_INVALID_SESSION"},
    {5, "SERR_SCANNER_LOCK_FAILED"},
    {12, "SERR_SCANNER_COMMUNICATION_FAILED"},
    {21, "SERR_ROTATION_BYTES_EXCEEDED"},
    {101, "SERR_ADF_EMPTY"},
    {112, "SERR_ADF_INPUT_TRAY_OVERLOADED"},
    {120, "SERR_DIAG_NO_ADF"},
    {140, "SERR_OPEN_ADF_PLATEN"},
    {300, "SERR_QFV_LAMP_FAILED"},
    {301, "SERR_QFV_ALIGN_FAILED"},
    {320, "SERR_BACKING_NOT_REMOVED (GRU)"},
    {323, "SERR_BUSY (GRU)"},
    {701, "SERR_IMPRINTER_NO_CARTRIDGE"},
    {22, nullptr},
    {99, nullptr},
    {113, nullptr},
    {302, nullptr},
    {0x1001, nullptr},
    {0xFFFF, nullptr},  // the end mark is no entry
    {0xFFFFFFFF, nullptr},
};

TEST(ScannerErrorNames, LookupTable) {
  for (const CodeName& c : kCodes) {
    const char* got = ScannerErrorName(c.code);
    if (c.name == nullptr) {
      EXPECT_EQ(got, nullptr) << "code " << c.code;
    } else {
      // Must stop the test on null, because the string comparison below needs a real name.
      ASSERT_NE(got, nullptr) << "code " << c.code;
      EXPECT_STREQ(got, c.name) << "code " << c.code;
    }
  }
}

TEST(ScannerErrorNames, TableHasSixtyTwoDistinctRowsThenTheEndMark) {
  // The set drops repeats while rows counts them, so both reaching 62 proves that no code appears
  // twice.
  std::set<DWORD> codes;
  size_t rows = 0;
  for (const ScannerErrorNameEntry* p = g_aScannerErrorNames; p->dwCode != kScannerErrorNameEnd; ++p) {
    ++rows;
    codes.insert(p->dwCode);
    EXPECT_NE(std::string(p->pszName), "") << "code " << p->dwCode;
    // Code 0 is exempt from the prefix because its name is "none".
    EXPECT_EQ(std::string(p->pszName).find("SERR_") == 0 || p->dwCode == 0, true) << p->pszName;
  }
  EXPECT_EQ(rows, 62u);
  EXPECT_EQ(codes.size(), 62u);
  // After the loop, rows is the index of the end mark, whose name must be empty.
  EXPECT_STREQ(g_aScannerErrorNames[rows].pszName, "");
}

struct HrName {
  DWORD hr;
  const char* name;  // null: never named
};

// Named values lie beside unnamed neighbours: 0x80040222 has a name and 0x80040223 has none.
// 0x00040047 shares its low bits with 0x80040047, so matching on the low word alone would wrongly
// name it.
const HrName kHResults[] = {
    {0x80040000, "FENRO_E_DEVICE_ABORT"},
    {0x8004000A, "FENRO_E_SNF_REDISCOVERY"},
    {0x8004000F, "FENRO_E_SNF_REDISCOVERY_CCI"},
    {0x8004001E, "FENRO_E_SCONF_REJECTED"},
    {0x80040021, "FENRO_E_SCONF_BUSY"},
    {0x80040035, "FENRO_E_BDR_IP"},
    {0x80040047, "FENRO_E_LAMP_ADF"},
    {0x80040048, "FENRO_E_LAMP_GRU"},
    {0x80040222, "FENRO_E_SCONF_FIREWALL"},
    {0x80040001, nullptr},
    {0x80040010, nullptr},
    {0x80040223, nullptr},
    {0x80004005, nullptr},
    {0x80070057, nullptr},
    {0x00040047, nullptr},  // success code with the same low bits
    {0x00000000, nullptr},
    {0x00000001, nullptr},
};

TEST(HResultNames, AppendedOnlyForTheDriverFamily) {
  for (const HrName& c : kHResults) {
    std::ostringstream os;
    AppendHResultName(os, static_cast<HRESULT>(c.hr));
    // A named value adds a space and the name in brackets, so 0x80040047 gives "
    // (FENRO_E_LAMP_ADF)"; an unnamed one must leave the stream empty.
    const std::string expected = c.name ? std::string(" (") + c.name + ")" : std::string();
    EXPECT_EQ(os.str(), expected) << std::hex << c.hr;
  }
}

}  // namespace
