// CScanner::MapQDRError: device-control errors to the interface's error codes, with the line
// that an unknown value leaves in the log.
#include <gtest/gtest.h>

#include "scanner_interface/tests/scanif_fixture.h"

namespace {

using scaniftest::Env;
using scaniftest::LogLines;
using scaniftest::Scanner;

// One device-control error, the interface code it must map to, and whether the call may write to
// the log.
struct MapCase {
  DWORD dwQDR;
  DWORD dwExpected;
  bool bLogged;  // an unknown value is named in the log
};

// The rows cover each value from 0x1001 to 0x101B. 0x100E and 0x1019 map to 9 without a log line,
// so only the line tells them from unknown values. 0x11001 shows that all 32 bits count: its low
// word alone would give 10.
const MapCase kCases[] = {
    {0x1001, 10, false}, {0x100F, 10, false}, {0x1002, 1, false},   {0x1003, 2, false},  {0x1004, 2, false},
    {0x1009, 2, false},  {0x1005, 102, false}, {0x1006, 102, false}, {0x101A, 102, false}, {0x1007, 12, false},
    {0x1008, 12, false}, {0x1010, 12, false},  {0x100A, 3, false},   {0x100B, 7, false},  {0x100C, 8, false},
    {0x100D, 8, false},  {0x100E, 9, false},   {0x1019, 9, false},   {0x1011, 16, false}, {0x1012, 103, false},
    {0x1013, 100, false}, {0x1014, 108, false}, {0x1015, 108, false}, {0x1016, 107, false}, {0x1017, 106, false},
    {0x1018, 101, false}, {0x101B, 109, false},
    // Outside the table: 9 after the line.
    {0x0000, 9, true}, {0x1000, 9, true}, {0x101C, 9, true}, {0x2000, 9, true}, {0xFFFFFFFF, 9, true},
    {0x11001, 9, true},
};

TEST(MapQDRError, EveryCodeOfTheTableAndTheUnknownOnes) {
  Env env;
  env.EnableFileLog();
  {
    Scanner scanner;
    for (const MapCase& c : kCases) {
      SCOPED_TRACE(c.dwQDR);
      // The log already holds the constructor's line and those of earlier rows, so only the growth
      // is compared.
      const size_t before = LogLines(env.LogPath()).size();
      EXPECT_EQ(scanner->MapQDRError(c.dwQDR), c.dwExpected);
      const std::vector<std::string> lines = LogLines(env.LogPath());
      // A fatal check, because lines.back() below is this row's line only if the count grew.
      ASSERT_EQ(lines.size(), before + (c.bLogged ? 1 : 0));
      if (c.bLogged) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "## QDR : dwQDRLastErr = 0x%.4X ", static_cast<unsigned>(c.dwQDR));
        EXPECT_EQ(lines.back(), expected);
      }
    }
  }
}

TEST(MapQDRError, UnknownValueLineShowsAtLeastFourDigits) {
  Env env;
  env.EnableFileLog();
  {
    Scanner scanner;
    EXPECT_EQ(scanner->MapQDRError(0x2000), 9u);
    EXPECT_EQ(scanner->MapQDRError(0x7), 9u);
  }
  const std::vector<std::string> lines = LogLines(env.LogPath());
  std::vector<std::string> qdr;
  // The constructor and destructor write to the same log, so the lines are picked by their prefix.
  for (const auto& l : lines)
    if (l.rfind("## QDR", 0) == 0) qdr.push_back(l);
  ASSERT_EQ(qdr.size(), 2u);
  EXPECT_EQ(qdr[0], "## QDR : dwQDRLastErr = 0x2000 ");
  EXPECT_EQ(qdr[1], "## QDR : dwQDRLastErr = 0x0007 ");
}

}  // namespace
