// What the log writer puts into the file and the debugger output, compared exactly.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "logging/chresult.h"
#include "logging/lock_primitives.h"
#include "logging/log.h"
#include "logging/tests/log_test_env.h"
#include "platform/registry.h"
#include "platform/shm.h"
#include "platform/thread.h"
#include "platform/time.h"

using logtest::FileBanner;
using logtest::ReadWholeFile;

namespace {

// Has each severity and category bit set, so that no message is dropped for its attribute.
constexpr DWORD kAll = 0xFFFFFFFF;

class LogWriter : public ::testing::Test {
 protected:
  logtest::Sandbox sb;
  DWORD pid = GetCurrentProcessId();
  DWORD tid = GetCurrentThreadId();
};

TEST_F(LogWriter, OneBannerThenMessagesOfTheSameThread) {
  sb.WriteSettings(1, kAll, LOGDEST_FILE);
  logtest::SettingsOwner owner;
  // LogString takes the text as it is, so the percent signs must reach the file; LogFormat expands
  // its own.
  g_Log.LogString("first %s %d");
  g_Log.LogFormat("second %d-%s", 42, "x");
  g_Log.LogString(LOGATTR_WARNING | LOGATTR_LOCK, "third");
  EXPECT_EQ(ReadWholeFile(sb.DefaultLogPath()), FileBanner(pid, tid, false) + "first %s %d\r\nsecond 42-x\r\nthird\r\n");
}

TEST_F(LogWriter, EachChangeOfThreadGetsABanner) {
  sb.WriteSettings(1, kAll, LOGDEST_FILE);
  logtest::SettingsOwner owner;
  DWORD other = 0;
  g_Log.LogString("main 1");
  logtest::RunOnThread([&] {
    other = GetCurrentThreadId();
    g_Log.LogString("other 1");
    g_Log.LogString("other 2");
  });
  g_Log.LogString("main 2");
  ASSERT_NE(other, tid);
  EXPECT_EQ(ReadWholeFile(sb.DefaultLogPath()), FileBanner(pid, tid, false) + "main 1\r\n" +
                                                     FileBanner(pid, other, false) + "other 1\r\nother 2\r\n" +
                                                     FileBanner(pid, tid, false) + "main 2\r\n");
}

// The shared section holds two words, the process and the thread that wrote last. The test maps
// the same section, checks in which order the layout stores them and then forges the process word
// to play a second process.
TEST_F(LogWriter, SectionLayoutsAndTheTwoLineBannerOfANewProcess) {
  struct Case {
    LogSectionLayout layout;
    int pidWord;
    int tidWord;
  };
  const Case cases[] = {{LogSectionLayout::ThreadFirst, 1, 0}, {LogSectionLayout::ProcessFirst, 0, 1}};
  sb.WriteSettings(1, kAll, LOGDEST_FILE);
  logtest::SettingsOwner owner;
  platform::UnlinkSharedSection(LogSharedSectionName().c_str());
  int n = 0;
  for (const Case& c : cases) {
    // Process number and counter give a section name not used before, so no earlier writer is
    // recorded in it and the first message gets a banner.
    const std::string tag = "layout." + std::to_string(getpid()) + "." + std::to_string(n++);
    SetLogSectionLayout(c.layout, tag.c_str());
    const std::string name = LogSharedSectionName();
    platform::SharedSection* section = platform::OpenSharedSection(name.c_str(), 8);
    ASSERT_NE(section, nullptr);
    volatile LONG* words = static_cast<volatile LONG*>(section->data);
    unlink(sb.DefaultLogPath().c_str());

    g_Log.LogString("before");
    EXPECT_EQ(static_cast<DWORD>(words[c.pidWord]), pid);
    EXPECT_EQ(static_cast<DWORD>(words[c.tidWord]), tid);
    // Another process with the same thread number wrote last.
    words[c.pidWord] = static_cast<LONG>(pid + 1);
    // The thread matches but the process word does not, which calls for the two-line banner and
    // puts the real process number back.
    g_Log.LogString("after");
    EXPECT_EQ(static_cast<DWORD>(words[c.pidWord]), pid);
    EXPECT_EQ(ReadWholeFile(sb.DefaultLogPath()),
              FileBanner(pid, tid, false) + "before\r\n" + FileBanner(pid, tid, true) + "after\r\n");
    platform::CloseSharedSection(section);
    platform::UnlinkSharedSection(name.c_str());
  }
}

// Switches logging off in three ways: disabled, no destination, and level 0. The last one stops
// even an error, since LogAttributePasses rejects level 0 before it looks at the error bit.
TEST_F(LogWriter, LoggingOffCreatesNoStreamAndLeavesTheSectionAlone) {
  struct Case {
    DWORD enabled, level, destination;
  };
  const Case cases[] = {{0, kAll, LOGDEST_FILE}, {1, kAll, 0}, {1, 0, LOGDEST_FILE}};
  for (const Case& c : cases) {
    sb.WriteSettings(c.enabled, c.level, c.destination);
    logtest::SettingsOwner owner;
    EXPECT_EQ(g_Log.CreateStream(LOGATTR_ERROR | LOGATTR_TRACE), nullptr);
    g_Log.LogString(LOGATTR_ERROR, "never");
    platform::SharedSection* section = platform::OpenSharedSection(LogSharedSectionName().c_str(), 8);
    ASSERT_NE(section, nullptr);
    // Both words still 0 mean that no writer was recorded, so a dropped message does not use up a
    // banner.
    EXPECT_EQ(static_cast<volatile LONG*>(section->data)[0], 0);
    EXPECT_EQ(static_cast<volatile LONG*>(section->data)[1], 0);
    platform::CloseSharedSection(section);
    EXPECT_FALSE(logtest::FileExists(sb.DefaultLogPath()));
  }
  // No settings at all.
  EXPECT_EQ(g_Log.CreateStream(), nullptr);
}

// Replaces the local time of an entry line, checked for its form, by "<time>".
std::string MaskTime(const std::string& line) {
  // Accepts numbers without leading zeros, with hours to 23 and milliseconds to 999. A line of
  // another form is not replaced, keeps its real time and then fails the comparison with the
  // expected text.
  static const std::regex time(
      R"((?:[1-9]|1[0-2])/(?:[1-9]|[12]\d|3[01])/[1-9]\d{3} (?:\d|1\d|2[0-3]):(?:\d|[1-5]\d):(?:\d|[1-5]\d)\.(?:0|[1-9]\d{0,2}), LogTick)");
  return std::regex_replace(line, time, "<time>, LogTick");
}

// Holds the tick count at a chosen value so that ticks and elapsed times can be compared exactly.
// The scale stretches waits and ticks alike: at 0.02 ten seconds take 200 ms, at 1e6 one tick
// takes 1000 seconds, so the count practically stands still until At moves it.
class FrozenClock {
 public:
  FrozenClock() : m_old(platform::GetTimeScale()) { platform::SetTimeScale(1e6); }
  ~FrozenClock() { platform::SetTimeScale(m_old); }
  void At(DWORD sinceLogStart) { platform::SetTickCountForTest(g_Log.GetStartTick() + sinceLogStart); }

 private:
  double m_old;
};

// Follows three nested CHRESULT scopes: each writes an entry line when made and an exit line when
// destroyed, and text in between is indented by five spaces per open scope.
TEST_F(LogWriter, ScopeLinesNestedAndIndented) {
  sb.WriteSettings(1, kAll, LOGDEST_FILE);
  logtest::SettingsOwner owner;
  FrozenClock clock;
  const LONG depthBefore = g_lTraceDepth.load();
  {
    // Declared before the scope object that points to it, because the exit line reads it in the
    // destructor.
    DWORD err = 0;
    clock.At(100);
    CHRESULT outer("scanif::OpenScannerSession", 0x1f, &err, 0);
    g_Log.LogString("## QDR : inside");
    {
      DWORD lockErr = 0;
      // Session 0 and a null error pointer: its lines carry neither a SessionID nor a FenroError
      // part.
      CHRESULT inner("CScannerLock::Lock", 0, nullptr, LOGATTR_LOCK);
      {
        CHRESULT innermost("scanif::LockScanner", 0xABC, &lockErr, LOGATTR_LOCK);
        g_Log.LogString("deepest");
        clock.At(125);
        // Set after the scope object was made, yet the exit line shows 5, since the value is read
        // through the pointer at the end.
        lockErr = 5;
        innermost = E_FAIL;
      }
      inner = static_cast<HRESULT>(0x80040047);
    }
    // The inner scopes ended at 125, 25 ms after their start at 100; the outer one now ends at 140
    // and reports 40 ms.
    clock.At(140);
    outer = S_OK;
  }
  EXPECT_EQ(g_lTraceDepth.load(), depthBefore);

  const std::string text = ReadWholeFile(sb.DefaultLogPath());
  const std::string banner = FileBanner(pid, tid, false);
  ASSERT_EQ(text.compare(0, banner.size(), banner), 0) << text;
  std::vector<std::string> lines = logtest::SplitCrLf(text.substr(banner.size()));
  for (std::string& l : lines) l = MaskTime(l);
  const std::vector<std::string> expected = {
      "+++scanif::OpenScannerSession : SessionID=0x1f : <time>, LogTick(ms):100",
      "     ## QDR : inside",
      "     +++CScannerLock::Lock : <time>, LogTick(ms):100",
      "          +++scanif::LockScanner : SessionID=0xabc : <time>, LogTick(ms):100",
      "               deepest",
      "          ---scanif::LockScanner : SessionID=0xabc :  ERROR: Returned 0x80004005, "
      "FenroError=SERR_SCANNER_LOCK_FAILED (5): LogTick(ms): 125, Elapsed: 25ms",
      "",
      "     ---CScannerLock::Lock :  ERROR: Returned 0x80040047: LogTick(ms): 125, Elapsed: 25ms",
      "",
      "---scanif::OpenScannerSession : SessionID=0x1f :  Returned 0x0, FenroError=none (0): LogTick(ms): 140, "
      "Elapsed: 40ms",
      "",
  };
  EXPECT_EQ(lines, expected);
}

// With just the error bit in the level, entry lines and successful exits are dropped, and what is
// left must still have the right indentation.
TEST_F(LogWriter, ErrorLevelKeepsOnlyFailedExitLines) {
  sb.WriteSettings(1, LOGATTR_ERROR, LOGDEST_FILE);
  logtest::SettingsOwner owner;
  FrozenClock clock;
  clock.At(7);
  {
    DWORD err = 0;
    CHRESULT ok("ok", 0, &err);
    {
      // The filtered entry lines count for the depth all the same.
      DWORD innerErr = 0;
      // Opened inside ok, so its exit line is indented by five spaces although no entry line was
      // written.
      CHRESULT failed("failed", 0, &innerErr);
      failed = E_FAIL;
    }
  }
  {
    DWORD err = 0;
    CHRESULT empty("empty", 2, &err, LOGATTR_POLLING);
    // The result stays a success, but this error value is enough to let the exit line pass. 101 is
    // 0x65, which the line shows as (65) with Returned 0x0 and without the word ERROR.
    err = 101;
  }
  g_Log.LogString("plain message");
  g_Log.LogString(LOGATTR_WARNING, "warning");
  g_Log.LogString(LOGATTR_ERROR, "error message");
  EXPECT_EQ(ReadWholeFile(sb.DefaultLogPath()),
            FileBanner(pid, tid, false) +
                "     ---failed :  ERROR: Returned 0x80004005, FenroError=none (0): LogTick(ms): 7, Elapsed: 0ms\r\n\r\n"
                "---empty : SessionID=0x2 :  Returned 0x0, FenroError=SERR_ADF_EMPTY (65): LogTick(ms): 7, Elapsed: "
                "0ms\r\n\r\n"
                "error message\r\n");
}

TEST_F(LogWriter, DebuggerOutputGetsTheTextWithoutTouchingTheFile) {
  // The sink bit is set though this test registers no sink; the debugger must get its text all the
  // same.
  sb.WriteSettings(1, kAll, LOGDEST_DEBUGGER | LOGDEST_SINK);
  logtest::SettingsOwner owner;
  testing::internal::CaptureStderr();
  g_Log.LogString("to the debugger");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "\n**********************************\n**** PID=0x" + [&] {
    std::ostringstream os;
    os << std::hex << pid << "(" << logtest::ExecutablePath() << "), TID=0x" << tid;
    return os.str();
  }() + " ****\n**********************************\n\nto the debugger\n");
  EXPECT_FALSE(logtest::FileExists(sb.DefaultLogPath()));
}

TEST_F(LogWriter, LogFileValueChoosesThePath) {
  struct Case {
    std::string value;  // empty: not written
    bool custom;        // true: the value is the path; false: the default path
  };
  const std::string custom = sb.Dir() + "/custom.log";
  const std::string tooLong = sb.Dir() + "/" + std::string(300, 'n') + ".log";
  std::string unterminated = sb.Dir() + "/";
  unterminated += std::string(260 - unterminated.size(), 'u');  // exactly 260 bytes, no terminator
  const Case cases[] = {
      {"", false},
      {custom + std::string(1, '\0'), true},
      {tooLong + std::string(1, '\0'), false},
      {unterminated, false},
  };
  for (const Case& c : cases) {
    logtest::Sandbox box;
    box.WriteSettings(1, kAll, LOGDEST_FILE);
    const std::string path = c.custom ? box.Dir() + "/custom.log" : box.DefaultLogPath();
    if (!c.value.empty()) {
      std::string v = c.value;
      // The values were built from the folder of sb, but this round runs in box. Folder names of
      // equal length keep the unterminated value at 260 bytes.
      v.replace(0, sb.Dir().size(), box.Dir());
      box.WriteValue("LogFile", REG_SZ, v);
    }
    logtest::SettingsOwner owner;
    g_Log.LogString("where");
    EXPECT_EQ(std::string(g_Log.GetPath()), path) << c.value.size();
    EXPECT_EQ(ReadWholeFile(path), FileBanner(pid, tid, false) + "where\r\n") << c.value.size();
  }
}

// Puts four things other than a regular file at the log path; in each case the message must miss
// the file, reach the debugger and leave the object as it was.
TEST_F(LogWriter, NoLinkIsFollowedAndNothingButARegularFileIsWritten) {
  sb.WriteSettings(1, kAll, LOGDEST_FILE | LOGDEST_DEBUGGER);
  logtest::SettingsOwner owner;
  const std::string path = sb.DefaultLogPath();
  const std::string target = sb.Dir() + "/target";
  enum Kind { kLinkToFile, kDanglingLink, kDirectory, kFifo };
  struct Case {
    Kind kind;
    const char* what;
  };
  const Case cases[] = {{kLinkToFile, "link to a file"},
                        {kDanglingLink, "link to nothing"},
                        {kDirectory, "directory"},
                        {kFifo, "fifo"}};
  for (const Case& c : cases) {
    std::remove(target.c_str());
    std::remove(path.c_str());
    switch (c.kind) {
      case kLinkToFile: {
        FILE* f = std::fopen(target.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("keep\n", f);
        std::fclose(f);
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        break;
      }
      case kDanglingLink:
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        break;
      case kDirectory:
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        break;
      case kFifo:
        // Nobody reads from this FIFO, so a plain open for writing would block and the test would
        // hang.
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
    }
    testing::internal::CaptureStderr();
    g_Log.LogString(c.what);
    const std::string err = testing::internal::GetCapturedStderr();
    // The other destinations still get the message.
    EXPECT_NE(err.find(std::string(c.what) + "\n"), std::string::npos) << c.what;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << c.what;
    switch (c.kind) {
      case kLinkToFile:
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(ReadWholeFile(target), "keep\n");
        break;
      case kDanglingLink:
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_FALSE(logtest::FileExists(target));
        break;
      case kDirectory:
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        rmdir(path.c_str());
        break;
      case kFifo:
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        break;
    }
  }
}

TEST_F(LogWriter, AFileThatCannotBeOpenedLosesThatMessageOnly) {
  const std::string folder = sb.Dir() + "/later";
  const std::string path = folder + "/x.log";
  sb.WriteSettings(1, kAll, LOGDEST_FILE | LOGDEST_DEBUGGER, path.c_str());
  logtest::SettingsOwner owner;
  testing::internal::CaptureStderr();
  g_Log.LogString("lost in the file");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("lost in the file\n"), std::string::npos);
  EXPECT_FALSE(logtest::FileExists(path));
  // From here the same path can be opened, which shows that the log tries again for the next
  // message.
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  testing::internal::CaptureStderr();
  g_Log.LogString("arrives");
  testing::internal::GetCapturedStderr();
  // The banner went with the lost message.
  EXPECT_EQ(ReadWholeFile(path), "arrives\r\n");
}

TEST_F(LogWriter, PendingStreamsAreWrittenWhenTheLogIsDestroyed) {
  sb.WriteSettings(1, kAll, LOGDEST_FILE);
  logtest::SettingsOwner owner;
  // A log of its own, so that the test can run the destructor while the settings still exist.
  CLog* log = new CLog();
  std::stringstream* a = log->CreateStream();
  std::stringstream* b = log->CreateStream(LOGATTR_DUMP);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  *a << "pending a\n";
  *b << "pending b\n";
  // The destructor writes the open streams in the order they were made; their closing newline
  // becomes carriage return and newline in the file.
  delete log;
  // a carries the banner; b was made by the same writer.
  EXPECT_EQ(ReadWholeFile(sb.DefaultLogPath()), FileBanner(pid, tid, false) + "pending a\r\npending b\r\n");
}

TEST_F(LogWriter, FormattedTextIsCutAtTheBuffer) {
  sb.WriteSettings(1, kAll, LOGDEST_FILE);
  logtest::SettingsOwner owner;
  const std::string big(20000, 'a');
  g_Log.LogFormat("%s", big.c_str());
  g_Log.LogFormat(LOGATTR_ERROR, "%s%s", "", "tail");
  EXPECT_EQ(ReadWholeFile(sb.DefaultLogPath()),
            FileBanner(pid, tid, false) + std::string(CLog::kFormatBufferSize - 1, 'a') + "\r\ntail\r\n");
}

TEST_F(LogWriter, SettingsAreTakenAfreshForEachInstanceAndNotUsedOnceGone) {
  const std::string first = sb.Dir() + "/first.log";
  const std::string second = sb.Dir() + "/second.log";
  sb.WriteSettings(1, kAll, LOGDEST_FILE, first.c_str());
  {
    logtest::SettingsOwner owner;
    g_Log.LogString("one");
    // Read once: a change in the registry waits for the next instance.
    sb.WriteSettings(1, kAll, LOGDEST_FILE, second.c_str());
    g_Log.LogString("two");
  }
  // With the last reference gone there is no instance to copy from, so even an error reaches
  // neither file.
  g_Log.LogString(LOGATTR_ERROR, "no settings: nowhere");
  {
    logtest::SettingsOwner owner;
    g_Log.LogString("three");
  }
  EXPECT_EQ(ReadWholeFile(first), FileBanner(pid, tid, false) + "one\r\ntwo\r\n");
  // No banner here, although the file is new: the last writer was this same thread, and that
  // record does not depend on the path.
  EXPECT_EQ(ReadWholeFile(second), "three\r\n");
}

TEST_F(LogWriter, AStuckFileLockCostsOneWaitUntilItIsSeenFree) {
  sb.WriteSettings(1, kAll, LOGDEST_FILE);
  logtest::SettingsOwner owner;
  struct Scale {
    Scale() { platform::SetTimeScale(0.02); }  // the 10 s wait takes 200 ms
    ~Scale() { platform::SetTimeScale(1.0); }
  } scale;
  const std::string path = sb.DefaultLogPath();
  CLockableResource holder(path.c_str());
  auto ticks = [](const char* text) {
    const DWORD t0 = GetTickCount();
    g_Log.LogString(text);
    return GetTickCount() - t0;
  };
  ASSERT_TRUE(holder.Lock(0));
  EXPECT_GE(ticks("first"), 9000u);
  // The first timeout is remembered: while the lock stays taken, later messages go out without the
  // long wait. The limit of 5000 ticks is 100 ms of real time.
  EXPECT_LT(ticks("second"), 5000u);
  EXPECT_LT(ticks("third"), 5000u);
  ASSERT_TRUE(holder.Unlock());
  // Finds the lock free and ends the short cut, so the fifth message waits in full again.
  EXPECT_LT(ticks("fourth"), 5000u);
  // Once seen free the lock is waited for again.
  ASSERT_TRUE(holder.Lock(0));
  EXPECT_GE(ticks("fifth"), 9000u);
  ASSERT_TRUE(holder.Unlock());
  // A timeout costs time but no text: the messages written while the lock was taken elsewhere are
  // in the file too.
  EXPECT_EQ(ReadWholeFile(path), FileBanner(pid, tid, false) + "first\r\nsecond\r\nthird\r\nfourth\r\nfifth\r\n");
}

TEST_F(LogWriter, ThreadsOfOneProcessWriteWholeLines) {
  sb.WriteSettings(1, kAll, LOGDEST_FILE);
  logtest::SettingsOwner owner;
  constexpr int kThreads = 6, kMessages = 150;
  logtest::RunOnThread([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kMessages; ++i) g_Log.LogFormat("thread %d message %d %s", t, i, std::string(100, 'z').c_str());
      });
    for (std::thread& th : threads) th.join();
  });
  // Holds the next number expected from each thread, so a lost, doubled or reordered message fails
  // at once.
  std::vector<int> next(kThreads, 0);
  const std::regex message(R"(thread (\d+) message (\d+) z{100})");
  for (const std::string& line : logtest::SplitCrLf(ReadWholeFile(sb.DefaultLogPath()))) {
    std::smatch m;
    if (std::regex_match(line, m, message)) {
      const int t = std::stoi(m[1]);
      ASSERT_EQ(std::stoi(m[2]), next[t]) << line;
      ++next[t];
    } else {
      // Other than messages the file may hold banner lines, which begin with asterisks, and empty
      // lines; a torn message is neither.
      ASSERT_TRUE(line.empty() || line.rfind("****", 0) == 0) << line;
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kMessages);
}

}  // namespace
