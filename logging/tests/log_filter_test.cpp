// The attribute filter decides, for every message, whether it is written at all.
#include <gtest/gtest.h>

#include "logging/log_attr.h"

namespace {

// One call of the filter with its expected answer. The first four fields follow the parameter
// order of LogAttributePasses, and why is printed when the row fails.
struct FilterCase {
  DWORD enabled;
  DWORD level;
  DWORD destination;
  DWORD attr;
  bool passes;
  const char* why;
};

// Two tests decide most rows. Level 0x80000040 and word 0x80000002 share 0x80000000, the error
// bit, so the message passes although its trace bit is missing from the level. Level 0x1000007F
// and word 0x100000C0 share just 0x10000040, which differs from the word, so it is rejected.
// Completion comes before both: 0x00000002 is tested as 0x10000002, which the same level holds in
// full. The rows for disabled logging, no destination and level 0 use error words to show that
// these switches outrank the error rule.
const FilterCase kCases[] = {
    // The default level 0x80000040 keeps errors only.
    {1, 0x80000040, 1, 0x10000040, false, "default level: a plain message lacks the error bit"},
    {1, 0x80000040, 1, 0x80000002, true, "default level: an error passes whatever the categories"},
    {1, 0x80000040, 1, 0x80000000, true, "error word without category is completed and passes"},
    {1, 0x80000040, 1, 0x00000040, false, "no severity: completed to information, rejected"},
    {1, 0x80000040, 1, 0x80000001, true, "polling error passes"},
    // An information level passes information within its categories only.
    {1, 0x1000007F, 1, 0x10000040, true, "info level holds message bit"},
    {1, 0x1000007F, 1, 0x10000002, true, "info level holds trace bit"},
    {1, 0x1000007F, 1, 0x00000002, true, "no severity: completed to information, passes"},
    {1, 0x1000007F, 1, 0x80000002, false, "a level without bit 31 never holds an error word"},
    {1, 0x1000007F, 1, 0x10000080, false, "category outside the level"},
    {1, 0x1000007F, 1, 0x20000002, false, "warning severity outside the level"},
    {1, 0x1000007F, 1, 0x100000C0, false, "one category bit too many"},
    {1, 0x8000007F, 1, 0x10000040, false, "an error level lacks the information bit"},
    // Word 0 is tested as 0x10000008.
    {1, 0x10000008, 1, 0x00000000, true, "word 0 completed to information and default"},
    {1, 0x10000007, 1, 0x00000000, false, "word 0 completed: default bit missing from level"},
    {1, 0x00000008, 1, 0x00000000, false, "word 0 completed: information bit missing from level"},
    {1, 0x80000000, 1, 0x00000000, false, "word 0 is information, not error"},
    // Severity and categories both given: no completion.
    {1, 0x30000006, 1, 0x20000004, true, "warning lock message within level"},
    {1, 0x30000006, 1, 0x20000001, false, "warning polling message outside level"},
    // Unnamed bits take part by the same rule.
    {1, 0x10800040, 1, 0x10800000, true, "unnamed category bit held by level"},
    {1, 0x10000040, 1, 0x10800000, false, "unnamed category bit not held"},
    {1, 0x50000040, 1, 0x40000040, true, "unnamed severity bit held by level"},
    // Everything off.
    {1, 0, 1, 0x80000002, false, "level 0 rejects even errors"},
    {0, 0xFFFFFFFF, 7, 0x80000002, false, "logging disabled"},
    {1, 0xFFFFFFFF, 0, 0x80000002, false, "enabled without destination rejects everything"},
    {1, 0xFFFFFFFF, 0, 0x10000040, false, "enabled without destination, plain message"},
    {2, 0xFFFFFFFF, 4, 0x10000040, true, "any non-zero enable and destination count"},
};

TEST(LogFilter, TableOfCases) {
  for (const FilterCase& c : kCases) {
    // Comparing with FALSE turns the BOOL into a bool, so that any non-zero answer would count as
    // passing. The failure text shows level and attribute in hexadecimal, as the table writes
    // them.
    EXPECT_EQ(LogAttributePasses(c.enabled, c.level, c.destination, c.attr) != FALSE, c.passes)
        << c.why << " (level 0x" << std::hex << c.level << ", attr 0x" << c.attr << ")";
  }
}

}  // namespace
