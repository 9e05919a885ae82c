// The texts of the banner and of the scope lines, compared exactly.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "logging/chresult.h"
#include "logging/log.h"
#include "logging/log_attr.h"

namespace {

// 34 stars, the rule above and below the banner text.
const std::string kStars = "**********************************";

TEST(LogBanner, FormsAfterAChangeOfProcessOrThread) {
  // The first pair is the current writer and the second is the writer of the message before it.
  struct Case {
    DWORD pid, tid, lastPid, lastTid;
    const char* expected;  // null: no banner
  };
  // The process and thread share one line unless the process changed while the thread number
  // stayed equal; that case alone puts the thread on a line of its own. Both strings must outlive
  // the table, which keeps pointers into them.
  const std::string oneLine = "\n" + kStars + "\n**** PID=0x1a2b(/opt/app/front-end), TID=0x3c ****\n" + kStars + "\n\n";
  const std::string twoLine =
      "\n" + kStars + "\n**** PID=0x1a2b(/opt/app/front-end) ****\n**** TID=0x3c ****\n" + kStars + "\n\n";
  const Case cases[] = {
      {0x1a2b, 0x3c, 0x1a2b, 0x3c, nullptr},             // same writer: nothing
      {0x1a2b, 0x3c, 0x1a2b, 0x3d, oneLine.c_str()},     // new thread, same process
      {0x1a2b, 0x3c, 0x9999, 0x3d, oneLine.c_str()},     // new process and thread
      {0x1a2b, 0x3c, 0, 0, oneLine.c_str()},             // first writer ever
      {0x1a2b, 0x3c, 0x9999, 0x3c, twoLine.c_str()},     // new process, same thread number
  };
  for (const Case& c : cases) {
    std::ostringstream os;
    const bool wrote = AppendLogBanner(os, c.pid, c.tid, "/opt/app/front-end", c.lastPid, c.lastTid);
    EXPECT_EQ(wrote, c.expected != nullptr);
    // Without a banner the stream must stay empty, not merely return false.
    EXPECT_EQ(os.str(), c.expected ? c.expected : "") << std::hex << c.lastPid << "/" << c.lastTid;
  }
}

TEST(LogBanner, LeavesTheStreamInDecimal) {
  std::ostringstream os;
  AppendLogBanner(os, 0xff, 0xee, "p", 0, 0);
  // If the hexadecimal mode of the identifiers leaked, this would print "ff" and the last three
  // characters would not be "255".
  os << 255;
  EXPECT_EQ(os.str().substr(os.str().size() - 3), "255");
}

// Fills the fields that the entry line prints and leaves the day of the week at 0.
SYSTEMTIME Time(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms) {
  SYSTEMTIME st{};
  st.wYear = y;
  st.wMonth = mo;
  st.wDay = d;
  st.wHour = h;
  st.wMinute = mi;
  st.wSecond = s;
  st.wMilliseconds = ms;
  return st;
}

TEST(ScopeLines, EntryLine) {
  struct Case {
    LONG depth;
    const char* name;
    const char* args;
    DWORD session;
    SYSTEMTIME st;
    DWORD tick;
    const char* expected;
  };
  // Indentation is five spaces for each level, so depth 2 gives ten, and a negative depth gives
  // none. Session 0 leaves out the SessionID part, and null arguments leave out the brackets.
  // Dates and times carry no leading zeros: 7 ms prints as ".7". The largest tick, 4294967295,
  // checks that the value is printed as unsigned.
  const Case cases[] = {
      {0, "CFenroUsd::Initialize", nullptr, 0, Time(2026, 3, 7, 9, 5, 2, 7), 1234,
       "+++CFenroUsd::Initialize : 3/7/2026 9:5:2.7, LogTick(ms):1234\n"},
      {0, "scanif::LockScanner", nullptr, 0x1f2e, Time(2026, 12, 31, 23, 59, 59, 999), 0,
       "+++scanif::LockScanner : SessionID=0x1f2e : 12/31/2026 23:59:59.999, LogTick(ms):0\n"},
      {2, "scanif::ReadScan", nullptr, 0xABCDEF01, Time(2027, 1, 1, 0, 0, 0, 0), 4294967295u,
       "          +++scanif::ReadScan : SessionID=0xabcdef01 : 1/1/2027 0:0:0.0, LogTick(ms):4294967295\n"},
      {1, "CFenroUsd::Escape", "0x7", 0, Time(2026, 6, 15, 12, 30, 45, 100), 99,
       "     +++CFenroUsd::Escape(0x7) : 6/15/2026 12:30:45.100, LogTick(ms):99\n"},
      {-1, "negative depth", nullptr, 0, Time(2026, 1, 2, 3, 4, 5, 6), 1,
       "+++negative depth : 1/2/2026 3:4:5.6, LogTick(ms):1\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream os;
    AppendEntryLine(os, c.depth, c.name, c.args, c.session, c.st, c.tick);
    EXPECT_EQ(os.str(), c.expected);
  }
}

TEST(ScopeLines, ExitLine) {
  // Named constants, because the table stores pointers to the error codes and uses null for a
  // scope that has none.
  const DWORD none = 0, empty = 101, lockFailed = 5, unknown = 0x1234;
  struct Case {
    LONG depth;
    const char* name;
    DWORD session;
    HRESULT hr;
    const DWORD* err;
    DWORD tick, elapsed;
    const char* expected;
  };
  // The error code is printed in hexadecimal after its name, so 101 appears as (65). A null
  // pointer drops the whole FenroError part and also the name of the HRESULT: 0x80040047 is named
  // in the LampOn row but stays bare in the GetStatus row. The word ERROR depends on the HRESULT
  // alone: StartScan with S_OK and a scanner error prints without it, while S_FALSE prints with
  // it.
  const Case cases[] = {
      {0, "scanif::GetButtonStatus", 0x10, S_OK, &none, 50, 3,
       "---scanif::GetButtonStatus : SessionID=0x10 :  Returned 0x0, FenroError=none (0): LogTick(ms): 50, "
       "Elapsed: 3ms\n\n"},
      {0, "scanif::StartScan", 0x10, S_OK, &empty, 50, 3,
       "---scanif::StartScan : SessionID=0x10 :  Returned 0x0, FenroError=SERR_ADF_EMPTY (65): LogTick(ms): 50, "
       "Elapsed: 3ms\n\n"},
      {0, "scanif::LockScanner", 0, E_FAIL, &lockFailed, 7, 5000,
       "---scanif::LockScanner :  ERROR: Returned 0x80004005, FenroError=SERR_SCANNER_LOCK_FAILED (5): LogTick(ms): "
       "7, Elapsed: 5000ms\n\n"},
      {0, "scanif::LampOn", 0x2, static_cast<HRESULT>(0x80040047), &none, 1, 2,
       "---scanif::LampOn : SessionID=0x2 :  ERROR: Returned 0x80040047 (FENRO_E_LAMP_ADF), FenroError=none (0): "
       "LogTick(ms): 1, Elapsed: 2ms\n\n"},
      {0, "scanif::LampOff", 0, E_FAIL, &unknown, 1, 2,
       "---scanif::LampOff :  ERROR: Returned 0x80004005, FenroError=error string not defined (1234): LogTick(ms): "
       "1, Elapsed: 2ms\n\n"},
      {0, "CFenroUsd::GetStatus", 0, static_cast<HRESULT>(0x80040047), nullptr, 10, 0,
       "---CFenroUsd::GetStatus :  ERROR: Returned 0x80040047: LogTick(ms): 10, Elapsed: 0ms\n\n"},
      {0, "CFenroUsd::Initialize", 0, S_OK, nullptr, 10, 0,
       "---CFenroUsd::Initialize :  Returned 0x0: LogTick(ms): 10, Elapsed: 0ms\n\n"},
      {0, "S_FALSE is no failure but prints ERROR", 0, S_FALSE, nullptr, 0, 0,
       "---S_FALSE is no failure but prints ERROR :  ERROR: Returned 0x1: LogTick(ms): 0, Elapsed: 0ms\n\n"},
      {3, "deep", 0, E_POINTER, &none, 0, 0,
       "               ---deep :  ERROR: Returned 0x80004003, FenroError=none (0): LogTick(ms): 0, Elapsed: 0ms\n\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream os;
    AppendExitLine(os, c.depth, c.name, c.session, c.hr, c.err, c.tick, c.elapsed);
    EXPECT_EQ(os.str(), c.expected);
  }
}

// The attribute joins the category, the trace bit and a severity. Polling 0x1 with trace 0x2 and
// the error bit gives 0x80000003.
TEST(ScopeLines, ExitAttribute) {
  const DWORD zero = 0, nonzero = 101;
  struct Case {
    DWORD category;
    HRESULT hr;
    const DWORD* err;
    DWORD expected;
  };
  // Either a failed HRESULT or a non-zero scanner error makes the line an error. S_FALSE is a
  // success code, so here it stays information, although the text of the exit line marks it with
  // ERROR. A null error pointer counts as no error.
  const Case cases[] = {
      {0, S_OK, nullptr, 0x10000002},
      {0, S_OK, &zero, 0x10000002},
      {0, S_OK, &nonzero, 0x80000002},
      {0, S_FALSE, nullptr, 0x10000002},
      {0, E_FAIL, nullptr, 0x80000002},
      {LOGATTR_POLLING, E_FAIL, &zero, 0x80000003},
      {LOGATTR_LOCK, S_OK, &zero, 0x10000006},
      {LOGATTR_LOCK, S_OK, &nonzero, 0x80000006},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExitLineAttribute(c.category, c.hr, c.err), c.expected) << std::hex << c.hr;
  }
}

}  // namespace
