// The method frame and the object's helpers: out-pointer checks, the error word, session and
// lock checks, the per-object mutex, caught exceptions; the command block, the "## QDR" line,
// failed-request reports, the busy poll under the test time scale, and ILog.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "scanner_interface/tests/scanif_fixture.h"

namespace {

using scaniftest::Env;
using scaniftest::LogLines;
using scaniftest::Scanner;
using scaniftest::WatchedThread;
using scaniftest::WideName;

// A method of a later area as the frame sees it: the lock is required, the work given.
template <class Work>
HRESULT LockedMethod(CScanner* s, DWORD h, DWORD* err, Work work, const void* out = reinterpret_cast<void*>(1)) {
  // The default for out is a non-null address that only has to pass the pointer check; nothing
  // here reads or writes through it.
  CMethodFrame frame(s, "scanif::Probe", h, err);
  // The work receives the frame itself, so that it can report a failure through it. It runs only
  // after the pointer, session and lock checks have passed.
  return frame.Run({out}, FrameWork::kLocked, [&] { work(frame); });
}

// Matches the text anywhere in a line, so indentation or a prefix before it makes no difference.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Each test gets its own log, scanner object and open session. The session is not locked, so a
// test that needs the lock takes it and gives it back itself.
class FrameTest : public ::testing::Test {
 protected:
  FrameTest() {
    // The log is switched on before the scanner exists, so that the object's first lines reach the
    // file too.
    env.EnableFileLog();
    scanner = std::make_unique<Scanner>();
    WideName none("");
    EXPECT_EQ((*scanner)->OpenScannerSession(none.get(), 1, &session, &err), S_OK);
  }
  ~FrameTest() override {
    (*scanner)->CloseScannerSession(session, &err);
    // The object goes while env is still alive, because its destructor writes a log line.
    scanner.reset();
  }
  CScanner* s() { return scanner->get(); }

  // Declared first, so it is built before the scanner and destroyed after it. The scale shrinks
  // nominal waits: 1,300,000 ms of polling sleeps take about 0.13 s of real time.
  Env env{0.0001};
  std::unique_ptr<Scanner> scanner;
  DWORD session = 0;
  DWORD err = 0;
};

TEST_F(FrameTest, NullOutPointersAnswerEPointerAndTouchNothing) {
  // Lock without an error word: the lock stays free and the exit line reports S_OK.
  EXPECT_EQ(s()->LockScanner(session, SCANNER_LOCK_THREAD, 0, nullptr), E_POINTER);
  ScannerSession* rec = FindSession(session).get();
  ASSERT_NE(rec, nullptr);
  EXPECT_FALSE(rec->m_objLock.IsLocked());
  const std::vector<std::string> lines = LogLines(env.LogPath());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 1], "---scanif::LockScanner : SessionID=0x" +
                                         [&] {
                                           char b[16];
                                           // The handle appears in lower-case hexadecimal without
                                           // leading zeros, so 26 is written as 1a.
                                           std::snprintf(b, sizeof b, "%x", static_cast<unsigned>(session));
                                           return std::string(b);
                                         }() +
                                         " :  Returned 0x0: TIME");

  // The lock is held for the following cases, so that the null pointer is the only reason left for
  // a refusal.
  ASSERT_EQ(s()->LockScanner(session, SCANNER_LOCK_THREAD, 0, &err), S_OK);
  struct Case {
    const char* what;
    const void* out;
    bool withError;
  };
  // Here this is just a convenient non-null address for the data pointer.
  const Case cases[] = {{"null data pointer", nullptr, true}, {"null error word", this, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DWORD word = 0xABCD;
    bool ran = false;
    EXPECT_EQ(LockedMethod(s(), session, c.withError ? &word : nullptr, [&](CMethodFrame&) { ran = true; }, c.out),
              E_POINTER);
    EXPECT_FALSE(ran);
    EXPECT_EQ(word, 0xABCDu);  // left as the caller had it
  }
  EXPECT_EQ(s()->UnlockScanner(session, &err), S_OK);
  EXPECT_EQ(s()->UnlockScanner(session, nullptr), E_POINTER);
  EXPECT_EQ(s()->CloseScannerSession(session, nullptr), E_POINTER);
  EXPECT_NE(FindSession(session), nullptr);  // still open
  DWORD h = 0;
  EXPECT_EQ(s()->OpenScannerSession(nullptr, 1, &h, &err), E_POINTER);
  WideName none("");
  EXPECT_EQ(s()->OpenScannerSession(none.get(), 1, nullptr, &err), E_POINTER);
  EXPECT_EQ(s()->OpenScannerSession(none.get(), 1, &h, nullptr), E_POINTER);
  // The three refused opens left the open count where the fixture's single open had put it.
  EXPECT_EQ(FindSession(session)->m_dwOpenCount, 1u);
  EXPECT_EQ(s()->IsEnabled(0, nullptr), E_POINTER);
}

// Each row starts with a marker value in the error word, so the successful row also proves that
// the frame cleared it.
TEST_F(FrameTest, ErrorWordIsClearedThenSetByTheChecks) {
  struct Case {
    const char* what;
    DWORD handle;
    bool locked;
    HRESULT hr;
    DWORD code;
  };
  const Case cases[] = {
      {"unknown handle", 0x5EED, false, E_FAIL, SERR_INVALID_SESSION},
      {"handle 0", 0, false, E_FAIL, SERR_INVALID_SESSION},
      {"not locked", 0, false, E_FAIL, SERR_SCANNER_NOT_LOCKED},
      {"locked", 0, true, S_OK, SERR_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A handle of 0 in a row has two meanings. With SERR_INVALID_SESSION expected it is passed as
    // it is; otherwise it stands for the fixture's session, whose handle is not known when the
    // table is written.
    const DWORD h = c.handle != 0 || c.code == SERR_INVALID_SESSION ? c.handle : session;
    if (c.locked) {
      ASSERT_EQ(s()->LockScanner(session, SCANNER_LOCK_THREAD, 0, &err), S_OK);
    }
    DWORD word = 0xABCD;
    bool ran = false;
    EXPECT_EQ(LockedMethod(s(), h, &word, [&](CMethodFrame&) { ran = true; }), c.hr);
    EXPECT_EQ(word, c.code);
    // The work runs in the locked row alone; a failed check must keep it from starting.
    EXPECT_EQ(ran, c.locked);
    if (c.locked) {
      EXPECT_EQ(s()->UnlockScanner(session, &err), S_OK);
    }
  }
}

TEST_F(FrameTest, AnExceptionInTheWorkBecomesOutOfMemory) {
  ASSERT_EQ(s()->LockScanner(session, SCANNER_LOCK_THREAD, 0, &err), S_OK);
  DWORD word = 0;
  EXPECT_EQ(LockedMethod(s(), session, &word, [](CMethodFrame&) { throw std::bad_alloc(); }), E_FAIL);
  EXPECT_EQ(word, SERR_OUT_OF_MEMORY);
  // An int is not derived from std::exception, so this passes only if the frame catches
  // everything, and it gets the same code as bad_alloc.
  EXPECT_EQ(LockedMethod(s(), session, &word, [](CMethodFrame&) { throw 3; }), E_FAIL);
  EXPECT_EQ(word, SERR_OUT_OF_MEMORY);
  // The object's mutex was given back: another thread's work runs.
  ASSERT_EQ(s()->UnlockScanner(session, &err), S_OK);
  // The process lock lets the second thread pass the lock check, so only a mutex left held could
  // stop it. The same thread would be a weaker test, since it might be allowed to enter its own
  // mutex again.
  ASSERT_EQ(s()->LockScanner(session, SCANNER_LOCK_PROCESS, 0, &err), S_OK);
  WatchedThread t([&] {
    DWORD w = 1;
    EXPECT_EQ(LockedMethod(s(), session, &w, [](CMethodFrame&) {}), S_OK);
  });
  t.Join();
  EXPECT_EQ(s()->UnlockScanner(session, &err), S_OK);
}

TEST_F(FrameTest, WorkOfOneObjectIsSerialisedUnderAProcessLock) {
  // Under the process lock all three workers pass the lock check, which leaves the object's mutex
  // as the only thing keeping them apart.
  ASSERT_EQ(s()->LockScanner(session, SCANNER_LOCK_PROCESS, 0, &err), S_OK);
  std::atomic<int> inside{0}, most{0};
  auto worker = [&] {
    for (int i = 0; i < 200; ++i) {
      DWORD w = 0;
      EXPECT_EQ(LockedMethod(s(), session, &w,
                             [&](CMethodFrame&) {
                               const int n = ++inside;
                               int m = most.load();
                               // Raises the recorded maximum to n. A failed exchange reloads m, so
                               // the loop ends once the stored value is at least n; two threads
                               // inside at once would leave 2.
                               while (n > m && !most.compare_exchange_weak(m, n)) {
                               }
                               // Gives the other workers a chance to enter while this one is still
                               // inside, so that missing serialisation would show.
                               std::this_thread::yield();
                               --inside;
                             }),
                S_OK);
    }
  };
  {
    // Six hundred logged calls: a few seconds, many times that on a machine loaded far past
    // its cores, so the hang limit is a minute.
    WatchedThread a(worker, 60), b(worker, 60), c(worker, 60);
  }
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(s()->UnlockScanner(session, &err), S_OK);
}

// If LockScanner kept the object's mutex while waiting, the holder could not run its work or
// unlock, and both threads would wait for each other for ever.
TEST_F(FrameTest, TheMutexIsNotHeldWhileALockWaits) {
  ASSERT_EQ(s()->LockScanner(session, SCANNER_LOCK_THREAD, 0, &err), S_OK);
  std::atomic<bool> got{false};
  WatchedThread waiter([&] {
    DWORD w = 0;
    EXPECT_EQ(s()->LockScanner(session, SCANNER_LOCK_THREAD, INFINITE, &w), S_OK);
    got = true;
    EXPECT_EQ(LockedMethod(s(), session, &w, [](CMethodFrame&) {}), S_OK);
    EXPECT_EQ(s()->UnlockScanner(session, &w), S_OK);
  });
  // The waiter must still be blocked in LockScanner at this point; otherwise the holder's call
  // below would prove nothing.
  EXPECT_FALSE(waiter.EndsWithin(50));
  // The holder's work on the same object goes on while the other thread waits.
  DWORD w = 0;
  EXPECT_EQ(LockedMethod(s(), session, &w, [](CMethodFrame&) {}), S_OK);
  EXPECT_FALSE(got.load());
  EXPECT_EQ(s()->UnlockScanner(session, &err), S_OK);
  waiter.Join();
  EXPECT_TRUE(got.load());
}

// Both buffers are handed to every request, and the operation decides which one goes on: the read
// buffer for ZOP_READ, the write buffer for ZOP_WRITE, and neither for the other two.
TEST_F(FrameTest, CommandBlockAndWhichBuffersARequestPasses) {
  struct Case {
    BYTE op;
    bool write, read;
  };
  const Case cases[] = {{ZOP_INQUIRY, false, false}, {ZOP_COMMAND, false, false}, {ZOP_READ, false, true},
                        {ZOP_WRITE, true, false}};
  BYTE wbuf[4] = {}, rbuf[4] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    QDR_VndCmd seen{};
    // Both start non-null, so a null seen afterwards must have come from the request.
    void *w = reinterpret_cast<void*>(1), *r = reinterpret_cast<void*>(1);
    s()->SetRequestHookForTest([&](QDR_VndCmd* cmd, void* pw, void* pr, QDR_ImgStatus* st) {
      seen = *cmd;
      w = pw;
      r = pr;
      st->dwLastErr = 0;
      return TRUE;
    });
    EXPECT_TRUE(s()->Request(c.op, QDRC_NVRAM, 0x1234, 0x56789ABC, wbuf, rbuf));
    unsigned char bytes[16];
    std::memcpy(bytes, &seen, 16);
    // The block is compared byte by byte because its layout matters. Multi-byte fields are
    // little-endian: 0x1234 appears as 34 12 at offset 8, and the length 0x56789ABC as BC 9A 78 56
    // at offset 12.
    const unsigned char expected[16] = {0x00, 0x02, 0, 0, c.op, 0, QDRC_NVRAM, 0, 0x34, 0x12, 0, 0, 0xBC, 0x9A, 0x78, 0x56};
    EXPECT_EQ(0, std::memcmp(bytes, expected, 16));
    EXPECT_EQ(w, c.write ? static_cast<void*>(wbuf) : nullptr);
    EXPECT_EQ(r, c.read ? static_cast<void*>(rbuf) : nullptr);
  }
  s()->SetRequestHookForTest(nullptr);
  // Through device control: the device-less session's object holds no device.
  EXPECT_FALSE(s()->Request(ZOP_INQUIRY, QDRC_DEVICE_STATUS, 0, 0));
  EXPECT_EQ(s()->ImgStatus().dwLastErr, static_cast<DWORD>(QDRE_NO_DEVICE));
}

TEST_F(FrameTest, LogQDRCutsLongTextsAndNeverFormatsTwice) {
  const std::string longText(3000, 'x');
  s()->LogQDR("## QDR : %s", longText.c_str());
  // The argument holds conversion specifiers that must come out literally. Formatting the finished
  // text again would read arguments that were never passed, and %n would write through one.
  s()->LogQDR("## QDR : name = %s ", "100%s%d%n");
  const std::vector<std::string> lines = LogLines(env.LogPath());
  ASSERT_GE(lines.size(), 2u);
  // The line is cut at 1023 characters. The prefix takes 9 of them, so 1014 of the 3000 remain.
  EXPECT_EQ(lines[lines.size() - 2], "## QDR : " + std::string(1023 - 9, 'x'));
  EXPECT_EQ(lines.back(), "## QDR : name = 100%s%d%n ");
}

// All three ways of reporting return E_FAIL and write the FALSE line. They differ in the error
// word, and only the mapped one also logs the device's code, so kLeaveZero gives the caller a
// failure with a zero error word.
TEST_F(FrameTest, FailedRequestReports) {
  struct Case {
    CScanner::FailedRequest how;
    DWORD code;
    bool mappedLine;
  };
  const Case cases[] = {{CScanner::FailedRequest::kLeaveZero, 0, false},
                        {CScanner::FailedRequest::kCommunication, SERR_SCANNER_COMMUNICATION_FAILED, false},
                        {CScanner::FailedRequest::kMapped, SERR_ADF_JAMMED, true}};
  ASSERT_EQ(s()->LockScanner(session, SCANNER_LOCK_THREAD, 0, &err), S_OK);
  for (const Case& c : cases) {
    // No request is made here, so the status record is filled by hand with the error that the
    // report will read.
    s()->ImgStatus().dwLastErr = QDRE_PAPER_JAM;
    DWORD word = 0xABCD;
    const size_t before = LogLines(env.LogPath()).size();
    EXPECT_EQ(LockedMethod(s(), session, &word, [&](CMethodFrame& f) { s()->ReportFailedRequest(f, c.how); }),
              E_FAIL);
    EXPECT_EQ(word, c.code);
    std::vector<std::string> lines = LogLines(env.LogPath());
    // Earlier cases wrote the same FALSE line, so the old lines are dropped before searching.
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    EXPECT_TRUE(Contains(lines, "## QDR : @@ FALSE @@ "));
    EXPECT_EQ(Contains(lines, "## QDR : dwLastErr = 0x1013 "), c.mappedLine);
  }
  EXPECT_EQ(s()->UnlockScanner(session, &err), S_OK);
}

// The busy poll against a scripted firmware.
struct PollReply {
  BOOL ok;
  DWORD lastErr;
  BYTE fwInfo;
};

struct PollCase {
  const char* what;
  std::vector<PollReply> script;  // the last reply repeats
  // Chooses whether the return value is looked at before the error code. A FALSE reply with 0x1010
  // gives kDeviceError when this is false and kRequestFailed when it is true.
  bool resultFirst;
  BusyPollResult result;
  HRESULT hr;
  size_t requests;
  DWORD minElapsedMs;  // nominal time the sleeps take at least
  // The last line holding the QDR prefix, which shows by which exit the poll ended.
  const char* lastLine;
};

TEST_F(FrameTest, BusyPoll) {
  // Firmware values 1 to 3 cost at least 500 ms a round and 7 costs 6500, so three busy replies
  // and an idle one make 4 requests and 1500 ms, with <3> logged as the number of busy rounds. A
  // firmware that stays at 7 ends the poll after 200 requests, also with kIdle and S_OK, but with
  // the byFWInfo line last.
  const std::vector<PollCase> cases = {
      {"idle at once", {{TRUE, 0, 0}}, false, BusyPollResult::kIdle, S_OK, 1, 0, "## QDR : ==> IqyDeviceStatus <0>"},
      {"busy three rounds", {{TRUE, 0, 1}, {TRUE, 0, 1}, {TRUE, 0, 3}, {TRUE, 0, 0}}, false, BusyPollResult::kIdle,
       S_OK, 4, 1500, "## QDR : ==> IqyDeviceStatus <3>"},
      {"busy with 7 twice", {{TRUE, 0, 7}, {TRUE, 0, 7}, {TRUE, 0, 0}}, false, BusyPollResult::kIdle, S_OK, 3,
       2 * 6500, "## QDR : ==> IqyDeviceStatus <2>"},
      {"error reply", {{FALSE, 0x1010, 0}}, false, BusyPollResult::kDeviceError, E_FAIL, 1, 0,
       "## QDR : dwLastErr = 0x1010 "},
      {"error reply while busy", {{TRUE, 0, 2}, {FALSE, 0x1013, 2}}, false, BusyPollResult::kDeviceError, E_FAIL, 2,
       500, "## QDR : dwLastErr = 0x1013 "},
      {"failed request without a code", {{FALSE, 0, 0}}, false, BusyPollResult::kRequestFailed, E_FAIL, 1, 0,
       "## QDR : @@ FALSE @@ "},
      {"result tested first", {{FALSE, 0x1010, 0}}, true, BusyPollResult::kRequestFailed, E_FAIL, 1, 0,
       "## QDR : @@ FALSE @@ "},
      {"200 rounds of 7", {{TRUE, 0, 7}}, false, BusyPollResult::kIdle, S_OK, 200, 200 * 6500,
       "## QDR : byFWInfo = 0x07 "},
  };
  ASSERT_EQ(s()->LockScanner(session, SCANNER_LOCK_THREAD, 0, &err), S_OK);
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.what);
    size_t n = 0;
    bool goodBlocks = true;
    s()->SetRequestHookForTest([&](QDR_VndCmd* cmd, void* w, void* r, QDR_ImgStatus* st) {
      // Collected over all rounds, so one wrong request anywhere in the poll fails the case. The
      // last condition demands that the answer lands in the object's own status record.
      goodBlocks = goodBlocks && cmd->byOP == ZOP_INQUIRY && cmd->byDTC == QDRC_DEVICE_STATUS && cmd->wDTQ == 0 &&
                   cmd->dwDataLength == 0 && w == nullptr && r == nullptr && st == &s()->ImgStatus();
      // The index stops at the last reply, so a script of one entry can answer all 200 requests.
      const PollReply& rep = c.script[std::min(n, c.script.size() - 1)];
      ++n;
      *st = QDR_ImgStatus{};
      st->dwLastErr = rep.lastErr;
      st->byFWInfo = rep.fwInfo;
      return rep.ok;
    });
    DWORD word = 0xABCD;
    BusyPollResult result{};
    const DWORD start = GetTickCount();
    EXPECT_EQ(LockedMethod(s(), session, &word, [&](CMethodFrame& f) { result = s()->BusyPoll(f, c.resultFirst); }),
              c.hr);
    // Measured in the same scaled time as the sleeps, and correct across a wrap of the tick
    // counter because the subtraction is unsigned.
    const DWORD elapsed = GetTickCount() - start;
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(word, 0u);  // the poll sets no error code
    EXPECT_EQ(n, c.requests);
    EXPECT_TRUE(goodBlocks);
    EXPECT_GE(elapsed, c.minElapsedMs);
    const std::vector<std::string> lines = LogLines(env.LogPath());
    std::string last;
    // Keeps overwriting until the last match, and cuts off whatever stands before the prefix so
    // that the whole text can be compared.
    for (const auto& l : lines)
      if (l.find("## QDR") != std::string::npos) last = l.substr(l.find("## QDR"));
    EXPECT_EQ(last, c.lastLine);
  }
  // The hook refers to locals of the loop body that no longer exist, so it is removed before any
  // further call on the object.
  s()->SetRequestHookForTest(nullptr);
  EXPECT_EQ(s()->UnlockScanner(session, &err), S_OK);
}

TEST_F(FrameTest, LogStringConvertsAndIsEnabledAnswersTheFilter) {
  struct Case {
    std::u16string text;
    const char* expected;  // null: nothing written
  };
  // The text goes to the log in a single-byte code page: the euro sign becomes 0x80, a character
  // without an equivalent becomes a question mark, and %s stays as it is. Empty text still writes
  // a line end.
  const Case cases[] = {
      {u"plain text", "plain text"},
      {u"caf\u00e9 \u20ac 100%s", "caf\xe9 \x80 100%s"},
      {u"\u4e2d", "?"},
      {u"", ""},
  };
  for (const Case& c : cases) {
    std::vector<WCHAR> buf(c.text.begin(), c.text.end());
    // LogString takes no length, so the buffer needs its own terminating zero.
    buf.push_back(0);
    const size_t before = scaniftest::ReadFile(env.LogPath()).size();
    EXPECT_EQ(s()->LogString(LOGATTR_INFO | LOGATTR_MESSAGE, buf.data()), S_OK);
    const std::string added = scaniftest::ReadFile(env.LogPath()).substr(before);
    EXPECT_NE(added.find(std::string(c.expected) + "\r\n"), std::string::npos) << c.expected;
  }
  const size_t before = scaniftest::ReadFile(env.LogPath()).size();
  // A null text is accepted with S_OK and leaves the file's size unchanged, unlike empty text.
  EXPECT_EQ(s()->LogString(LOGATTR_INFO | LOGATTR_MESSAGE, nullptr), S_OK);
  EXPECT_EQ(scaniftest::ReadFile(env.LogPath()).size(), before);

  // Neither 0 nor 1, so a call that stored nothing would be noticed.
  BYTE enabled = 0xEE;
  ASSERT_EQ(s()->IsEnabled(LOGATTR_ERROR | LOGATTR_LOCK, &enabled), S_OK);
  EXPECT_EQ(enabled, 1);
}

// With this filter the answers follow the INFO or ERROR part: ERROR with LOCK is enabled although
// LOCK is not named in the filter, while INFO with TRACE is not, although TRACE is.
TEST(FrameFilter, IsEnabledStoresZeroForAFilteredAttribute) {
  Env env;
  env.EnableFileLog(LOGATTR_ERROR | LOGATTR_TRACE);
  Scanner scanner;
  struct Case {
    DWORD attr;
    BYTE expected;
  };
  const Case cases[] = {{LOGATTR_INFO | LOGATTR_LOCK, 0}, {LOGATTR_ERROR | LOGATTR_LOCK, 1},
                        {LOGATTR_INFO | LOGATTR_TRACE, 0}, {LOGATTR_ERROR | LOGATTR_TRACE, 1}};
  for (const Case& c : cases) {
    BYTE enabled = 0xEE;
    EXPECT_EQ(scanner->IsEnabled(c.attr, &enabled), S_OK);
    EXPECT_EQ(enabled, c.expected) << std::hex << c.attr;
  }
}

TEST(FrameObject, ConstructionAndDestructionLines) {
  Env env;
  env.EnableFileLog();
  {
    Scanner scanner;
    EXPECT_EQ(scanner->Model(), "Q520RX");
    EXPECT_EQ(scanner->GammaTable(), nullptr);
    EXPECT_EQ(scanner->ImgStatus().dwLastErr, 0u);
    EXPECT_FALSE(scanner->ScanCtrl().IsInitialized());
  }
  const std::vector<std::string> lines = LogLines(env.LogPath());
  // Exactly two lines, so the getters called in between write nothing to the log.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "scanif::Constructor");
  EXPECT_EQ(lines[1], "scanif::Destructor");
}

}  // namespace
