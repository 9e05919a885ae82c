/*
 * Checks the CZED_Debug trace writer end to end: settings go into a registry database of the
 * test's own, a CZED_Debug loads them, and the test compares the trace file, the captured stderr
 * and the accessors with exact text. The fixture gives each test a temporary folder holding the
 * database, a pretend executable folder and a save folder, so Apply has to run before the object
 * is built or reloaded. Written then reads back the single trace file, which is why loops that
 * load several times empty the save folder first. The final test stands outside the fixture and
 * starts this binary again, because the global object reads its settings before any test code can
 * prepare them.
 */
#include "device_control/zed_debug.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "test_support/fenro_test.h"

namespace fs = std::filesystem;

namespace {

// An environment variable that is set but empty counts as unset, so the choice falls through
// FENRO_TEST_TMP, TMPDIR and /tmp in that order. mkdtemp replaces the six X characters in place
// and needs a writable, zero-terminated array, hence the copy into a vector. On failure the result
// is an empty path, which callers must check before they build other paths on it.
fs::path TempFolder() {
  const char* base = std::getenv("FENRO_TEST_TMP");
  if (!base || !*base) base = std::getenv("TMPDIR");
  if (!base || !*base) base = "/tmp";
  fs::create_directories(base);
  std::string templ = std::string(base) + "/zeddbg-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) ? fs::path(buf.data()) : fs::path();
}

// A file that cannot be opened reads as "", the same as an empty one, so tests that need the
// difference count the files first. Binary mode keeps each byte as written for the exact
// comparisons.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// With the error code passed in, a missing folder gives an empty list instead of an exception. The
// order of the entries is unspecified, so callers index the result only after checking that it
// holds one file.
std::vector<fs::path> FilesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) files.push_back(e.path());
  return files;
}

// Settings under HKLM\SOFTWARE\_ZED; nullopt leaves the value out.
struct Settings {
  std::optional<DWORD> enable, mode, mask;
  std::optional<std::string> saveFilePath;
  // False leaves the whole key out, and the other fields are then ignored.
  bool makeKey = true;
};

// Each test gets a new instance and so a new folder and database; nothing carries over from one
// test to the next.
class ZedDebugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempFolder();
    ASSERT_FALSE(dir_.empty());
    // This must come before a test builds its CZED_Debug, because the constructor already reads
    // the settings.
    platform::SetRegistryPath((dir_ / "registry.sqlite").c_str());
    exeDir_ = dir_ / "bin";
    saveDir_ = dir_ / "save";
    fs::create_directories(exeDir_);
    fs::create_directories(saveDir_);
  }
  void TearDown() override {
    // The database lies inside dir_, so the registry is pointed away from it before the folder is
    // deleted.
    platform::SetRegistryPath(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Replaces all settings, so a value from an earlier case cannot leak into the next one. It
  // changes the database only: an existing CZED_Debug sees the new values after Reload. A failed
  // ASSERT here returns from Apply alone, and the calling test goes on.
  void Apply(const Settings& s) {
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\_ZED");
    if (!s.makeKey) return;
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\_ZED", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    auto dword = [k](const char* name, const std::optional<DWORD>& v) {
      if (v) RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*v), sizeof(DWORD));
    };
    dword("DebugIsEnable", s.enable);
    dword("DebugMode", s.mode);
    dword("DebugMask", s.mask);
    if (s.saveFilePath) {
      // The stored size counts the terminating zero, so even an empty path is written as one byte
      // and differs from a value that was left out.
      RegSetValueExA(k, "SaveFilePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(s.saveFilePath->c_str()),
                     static_cast<DWORD>(s.saveFilePath->size() + 1));
    }
    RegCloseKey(k);
  }

  // Adds or overwrites one value with any type and length and keeps the rest of the key, since
  // creating an existing key just opens it. It therefore goes after Apply, which would delete the
  // value again.
  void SetRaw(const char* name, DWORD type, const std::vector<BYTE>& data) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\_ZED", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(k, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(k);
  }

  // Enabled, file mode, the file in saveDir_.
  Settings FileMode() const {
    // The mask stays unset, so the default of 3 applies and lines such as 0x11 or 0x12 pass.
    Settings s;
    s.enable = 1;
    s.mode = 2;
    s.saveFilePath = saveDir_.string() + "/";
    return s;
  }

  std::string ExeDirArg() const { return exeDir_.string() + "/"; }

  // The one file written in saveDir_, or "" when none.
  std::string Written() const {
    auto files = FilesIn(saveDir_);
    EXPECT_LE(files.size(), 1u);
    return files.empty() ? std::string() : ReadAll(files[0]);
  }

  fs::path dir_, exeDir_, saveDir_;
};

}  // namespace

TEST_F(ZedDebugTest, DisabledWritesNothingAndMakesNoFolder) {
  struct Case {
    const char* what;
    bool makeKey;
    std::optional<DWORD> enable;
  };
  const Case cases[] = {{"no key", false, {}}, {"no value", true, {}}, {"zero", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s;
    s.makeKey = c.makeKey;
    s.enable = c.enable;
    // Mode 3 would send lines to both the file and stderr, so silence on both shows that the
    // enable flag alone holds them back.
    s.mode = 3;
    Apply(s);  // no SaveFilePath: the default folder would be under exeDir_
    CZED_Debug dbg;
    dbg.Reload(ExeDirArg().c_str());
    testing::internal::CaptureStderr();
    dbg.Print("plain\n");
    dbg.PrintMask(0x11, "masked\n");
    dbg.PrintBlock(1, "block\n");
    // Choosing a mode later must not enable an object that was loaded disabled.
    dbg.SetMode(2);
    dbg.Print("after mode\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(dbg.IsEnabled());
    EXPECT_STREQ(dbg.FilePath(), "");
    EXPECT_EQ(dbg.Depth(), 0);
    EXPECT_TRUE(FilesIn(exeDir_).empty());
    EXPECT_TRUE(FilesIn(saveDir_).empty());
  }
}

// A line is written when its mask shares at least one bit with the setting. With the default 3,
// 0x12 & 3 is 2 and passes, while 0x14 & 3 is 0 and is dropped. A stored zero acts like a missing
// value and does not mean "write nothing"; 0x40 shows a setting that matches none of these lines.
TEST_F(ZedDebugTest, MaskFilter) {
  const DWORD lines[] = {0x11, 0x12, 0x14, 0x21, 0x22, 0x24};
  struct Case {
    const char* what;
    std::optional<DWORD> mask;
    std::vector<DWORD> written;
  };
  const Case cases[] = {
      {"missing gives 3", {}, {0x11, 0x12, 0x21, 0x22}},
      {"zero gives 3", 0, {0x11, 0x12, 0x21, 0x22}},
      {"information", 0x10, {0x11, 0x12, 0x14}},
      {"errors", 0x20, {0x21, 0x22, 0x24}},
      {"transport", 0x04, {0x14, 0x24}},
      {"all", 0x37, {0x11, 0x12, 0x14, 0x21, 0x22, 0x24}},
      {"no shared bit", 0x40, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(saveDir_);
    fs::create_directories(saveDir_);
    Settings s = FileMode();
    s.mask = c.mask;
    Apply(s);
    CZED_Debug dbg;
    for (DWORD m : lines) dbg.PrintMask(m, "line %02X\n", static_cast<unsigned>(m));
    std::string expected;
    for (DWORD m : c.written) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "line %02X\n", static_cast<unsigned>(m));
      expected += buf;
    }
    EXPECT_EQ(Written(), expected);
  }
}

// The registry type is ignored and only the length matters. Two bytes {0x04, 0} load as 0x04, so
// the bytes not supplied must read as zero, while eight bytes do not fit a DWORD and the default 3
// is used.
TEST_F(ZedDebugTest, SettingsAreFourBytesWithoutTypeCheck) {
  struct Case {
    const char* what;
    DWORD type;
    std::vector<BYTE> data;
    DWORD mask;
  };
  const Case cases[] = {
      {"dword", REG_DWORD, {0x20, 0, 0, 0}, 0x20},
      {"two bytes", REG_BINARY, {0x04, 0}, 0x04},
      {"binary of four", REG_BINARY, {0x10, 0, 0, 0}, 0x10},
      {"eight bytes is absent", REG_BINARY, {0x20, 0, 0, 0, 0, 0, 0, 0}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Apply(FileMode());
    SetRaw("DebugMask", c.type, c.data);
    CZED_Debug dbg;
    EXPECT_EQ(dbg.Mask(), c.mask);
  }
}

TEST_F(ZedDebugTest, ModesChooseTheOutputs) {
  struct Case {
    DWORD mode;
    bool file, debugger;
  };
  // Mode 2 writes the file alone and mode 3 adds the debugger output, which arrives on stderr
  // here. The neighbours 1 and 4 write nothing, so modes are compared as whole values, not as bits
  // or as a threshold.
  const Case cases[] = {{0, false, false}, {1, false, false}, {2, true, false}, {3, true, true}, {4, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(saveDir_);
    fs::create_directories(saveDir_);
    Settings s = FileMode();
    s.mode = c.mode;
    Apply(s);
    CZED_Debug dbg;
    testing::internal::CaptureStderr();
    dbg.Print("hello %d\n", 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.debugger ? "hello 7\n" : "");
    EXPECT_EQ(Written(), c.file ? "hello 7\n" : "");
  }
}

TEST_F(ZedDebugTest, SetModeSwitchesFileOutputOnAndOff) {
  Settings s = FileMode();
  s.mode = 0;
  Apply(s);
  CZED_Debug dbg;
  dbg.Print("before\n");
  // The switch works without a reload, so the file path has to be known even though the object was
  // loaded in mode 0.
  dbg.SetMode(2);
  dbg.Print("during\n");
  dbg.SetMode(0);
  dbg.Print("after\n");
  EXPECT_EQ(Written(), "during\n");
}

// An opening block raises the depth first and prints its text and brace at the new depth; a
// closing block prints both at the current depth and lowers it afterwards. So "open" gets one tab,
// "deeper" two, and "leave" still two before the depth falls to 1. Closing by 5 from depth 1 ends
// at 0, not at -4.
TEST_F(ZedDebugTest, BlockDepthIndentsAndStopsAtZero) {
  Apply(FileMode());
  CZED_Debug dbg;
  dbg.PrintBlock(-1, "close at zero\n");
  EXPECT_EQ(dbg.Depth(), 0);
  dbg.PrintBlock(1, "open\n");
  dbg.PrintMask(0x12, "inside\n");
  dbg.PrintBlock(1, "deeper\n");
  EXPECT_EQ(dbg.Depth(), 2);
  dbg.PrintBlock(-1, "leave\n");
  dbg.PrintBlock(-5, "leave all\n");
  EXPECT_EQ(dbg.Depth(), 0);
  dbg.Print("flat\n");
  EXPECT_EQ(Written(),
            "close at zero\n} \n"
            "\topen\n\t{ \n"
            "\tinside\n"
            "\t\tdeeper\n\t\t{ \n"
            "\t\tleave\n\t\t} \n"
            "\tleave all\n\t} \n"
            "flat\n");
}

// A line holds at most 1023 characters, indent included: 3 tabs leave room for 1020 of the 3000
// letters. The cut also loses a newline at the end, so the brace follows directly on the same
// line.
TEST_F(ZedDebugTest, LongTextIsCutAndPercentKept) {
  Apply(FileMode());
  CZED_Debug dbg;
  const std::string longText(3000, 'a');
  dbg.Print("%s", longText.c_str());
  dbg.Print("\n");
  dbg.PrintBlock(3, "%s", longText.c_str());
  dbg.PrintBlock(-3, "\n");
  // At this depth the text line and the brace line are each 1023 tabs with nothing after them. The
  // closing call prints two more such lines before the depth returns to 0, which makes the four
  // runs of tabs expected below.
  dbg.PrintBlock(100000, "%s", "x");  // the indent alone fills the line
  dbg.PrintBlock(-100000, "\n");
  // The percent signs come in as an argument, so they must reach the file unchanged. Formatting
  // the finished text a second time would treat %d, %s and %n as conversions with no arguments
  // behind them.
  dbg.PrintMask(0x11, "%s", "100% done %d %s%n\n");
  const std::string tabs(1023, '\t');  // a line that the indent alone fills
  EXPECT_EQ(Written(), std::string(1023, 'a') + "\n" +                        // cut at the buffer
                           std::string(3, '\t') + std::string(1020, 'a') +  // indent, then the cut text
                           "\t\t\t{ \n" + "\t\t\t\n" + "\t\t\t} \n" + tabs + tabs + tabs + tabs +
                           "100% done %d %s%n\n");
}

TEST_F(ZedDebugTest, FileNamedAfterTheLoadTime) {
  Apply(FileMode());
  CZED_Debug dbg;
  dbg.Print("x\n");
  auto files = FilesIn(saveDir_);
  ASSERT_EQ(files.size(), 1u);
  // The name is four digits for month and day, an underscore, six for the time, and ".log". The
  // seconds may begin with 6 to allow for a leap second.
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex("[01][0-9][0-3][0-9]_[0-2][0-9][0-5][0-9][0-6][0-9]\\.log")))
      << files[0];
  EXPECT_EQ(std::string(dbg.FilePath()), files[0].string());
}

TEST_F(ZedDebugTest, DefaultFolderIsLogBesideTheExecutableElseTheStateFolder) {
  Settings s = FileMode();
  s.saveFilePath.reset();
  Apply(s);
  CZED_Debug dbg;
  dbg.Reload(ExeDirArg().c_str());
  EXPECT_TRUE(fs::is_directory(exeDir_ / "Log"));
  dbg.Print("default\n");
  auto files = FilesIn(exeDir_ / "Log");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadAll(files[0]), "default\n");

  // An empty SaveFilePath counts as absent.
  s.saveFilePath = "";
  Apply(s);
  dbg.Reload(ExeDirArg().c_str());
  EXPECT_EQ(fs::path(dbg.FilePath()).parent_path(), exeDir_ / "Log");

  // An executable's folder that cannot hold a Log folder (an installed one; /proc refuses
  // root too): the user's state folder serves, made when missing.
  const char* oldState = std::getenv("XDG_STATE_HOME");
  // The text is copied because the setenv call below may invalidate the pointer that getenv
  // returned.
  const std::string keep = oldState != nullptr ? oldState : "";
  ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
  dbg.Reload("/proc/");
  EXPECT_EQ(fs::path(dbg.FilePath()).parent_path(), dir_ / "state" / "fenro" / "Log");
  dbg.Print("installed\n");
  auto stateFiles = FilesIn(dir_ / "state" / "fenro" / "Log");
  ASSERT_EQ(stateFiles.size(), 1u);
  EXPECT_EQ(ReadAll(stateFiles[0]), "installed\n");
  if (oldState != nullptr)
    ::setenv("XDG_STATE_HOME", keep.c_str(), 1);
  else
    ::unsetenv("XDG_STATE_HOME");
}

TEST_F(ZedDebugTest, UnusableFileOnlyLosesLines) {
  struct Case {
    const char* what;
    std::string folder;
  };
  // The second folder is 1016 characters long and the file name adds 15, which makes 1031. In both
  // cases the line is lost and only the short message appears on stderr, with no exception or
  // crash.
  const Case cases[] = {
      {"folder missing", (dir_ / "missing").string() + "/"},
      {"path too long", std::string(1015, 'p') + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s = FileMode();
    s.saveFilePath = c.folder;
    Apply(s);
    CZED_Debug dbg;
    testing::internal::CaptureStderr();
    dbg.Print("lost\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Open file failed");
  }
  // A link planted where the file goes is not followed.
  Apply(FileMode());
  CZED_Debug dbg;
  const fs::path target = dir_ / "target";
  { std::ofstream(target) << ""; }
  // create_symlink fails if the name already exists, so this step also relies on the trace file
  // being created by the first line written and not at load.
  fs::create_symlink(target, dbg.FilePath());
  testing::internal::CaptureStderr();
  dbg.Print("redirected?\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Open file failed");
  EXPECT_EQ(ReadAll(target), "");
}

// All threads share one object, so each call has to put its line into the file as a unit. A torn
// or mixed line fails the pattern, and a lost one shows in the count of 4 * 200 = 800.
TEST_F(ZedDebugTest, ConcurrentLinesStayWhole) {
  Apply(FileMode());
  CZED_Debug dbg;
  constexpr int kThreads = 4, kLines = 200;
  {
    // The inner scope ends the watchdog once the threads are joined, so its 60 seconds cover the
    // part that could hang and not the checks after it.
    fenro_test::Watchdog dog(std::chrono::seconds(60));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&dbg, t] {
        for (int n = 0; n < kLines; ++n) dbg.PrintMask(0x12, "thread %d line %d of the trace\n", t, n);
      });
    }
    for (auto& th : threads) th.join();
  }
  std::istringstream in(Written());
  std::string line;
  int count = 0;
  const std::regex whole("thread [0-3] line [0-9]+ of the trace");
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

namespace {

// Stand-ins with the field names the dumps read.
struct TestImgStatus {
  DWORD dwLastErr;
  BYTE bySensorStatus, byButtonStatus, byFWInfo, byPageCount;
  BYTE byPanelCount, byPanelErrCode;
  uint64_t hDevice;
};
struct TestBlkStatus {
  DWORD dwLastErr;
  BYTE bySensorStatus, byButtonStatus, byPageCountCase, byPageCount, byBlockLineCase, byBlockLines;
  WORD wSideA_SkipLines;
  DWORD dwSideB_TotalLines;
};
struct TestJpegStatus {
  DWORD dwLastErr;
  BYTE bySensorStatus, byButtonStatus, byPageCountCase, byPageCount, byBlockLineCase, byReserve1;
  WORD wSideA_SkipLines;
  DWORD dwSideB_TotalLines;
  DWORD dwJPG_EncSize;
  DWORD byJPG_Status;
  WORD wSliceInfo, wSliceNumber;
  DWORD dwSliceLines;
  BYTE unused[16];
};

}  // namespace

TEST_F(ZedDebugTest, RecordDumps) {
  Settings s = FileMode();
  s.mask = 0x10;  // the dumps are scan-control information lines
  Apply(s);
  CZED_Debug dbg;
  // The values differ from field to field, so a swapped field would show. 0x81 prints as 129, and
  // the handle of 2^32 proves that all 64 bits are printed. The page count of 4 has no line in the
  // expected text.
  dbg.ShowDeviceStatus(TestImgStatus{5, 0x81, 2, 3, 4, 6, 7, 0x100000000ull});
  // TRUE selects the QDR title and prints the first two fields in hexadecimal. The call further
  // down leaves the argument out and gets the QLX title with the same values in decimal, 171 and
  // 8.
  dbg.ShowBlkImgStatus(TestBlkStatus{0xAB, 0x8, 1, 0, 2, 1, 64, 12, 7000}, TRUE);
  EXPECT_EQ(Written(),
            "----------- Show QDR Device Status -----------\n"
            "dwLastErr\t= 5\nbySensorStatus\t= 129\nbyButtonStatus\t= 2\nbyFWInfo\t= 3\n"
            "byPanelCount\t= 6\nbyPanelErrCode\t= 7\nhDevice\t= 4294967296\n"
            "----------- Show QDR Block Image Status -----------\n"
            "dwLastErr\t= 0x00AB\nbySensorStatus\t= 0x08\nbyButtonStatus\t= 1\nbyPageCountCase\t= 0\n"
            "byPageCount\t= 2\nbyBlockLineCase\t= 1\nbyBlockLines\t= 64\nwSideA_SkipLines\t= 12\n"
            "dwSideB_TotalLines\t= 7000\n");

  // The folder is emptied before each reload because the reload may choose a new file name, and
  // Written accepts one file at most.
  fs::remove_all(saveDir_);
  fs::create_directories(saveDir_);
  dbg.Reload();
  dbg.ShowBlkImgStatus(TestBlkStatus{0xAB, 0x8, 1, 0, 2, 1, 64, 12, 7000});
  TestJpegStatus j{};
  j.dwLastErr = 1;
  j.dwJPG_EncSize = 4096;
  j.wSliceNumber = 3;
  dbg.ShowJpegStatus(j);
  const std::string text = Written();
  EXPECT_EQ(text.rfind("----------- Show QLX Block Image Status -----------\ndwLastErr\t= 171\nbySensorStatus\t= 8\n", 0),
            0u);
  EXPECT_NE(text.find("----------- Show QLX Jpeg Status -----------\ndwLastError\t= 1\n"), std::string::npos);
  EXPECT_NE(text.find("dwJPG_EncSize\t= 4096\n"), std::string::npos);
  EXPECT_NE(text.find("wSliceNumber\t= 3\n"), std::string::npos);

  fs::remove_all(saveDir_);
  fs::create_directories(saveDir_);
  dbg.Reload();
  int32_t params[46];
  for (int i = 0; i < 46; ++i) params[i] = i * 10 - 5;
  struct Record {
    int32_t f[46];
  } rec;
  std::memcpy(rec.f, params, sizeof params);
  dbg.ShowScanParameterWIA(rec);
  std::istringstream lines(Written());
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 41u);  // the title and fields 0 to 39
  EXPECT_EQ(got[0], "----------- Show ScanParameter by WIA -----------");
  EXPECT_EQ(got[1], "ADF\t= -5");
  EXPECT_EQ(got[8], "IntensityRange.lMin\t= 65");
  EXPECT_EQ(got[27], "Window.xExtent\t= 255");
  EXPECT_EQ(got[40], "MaxBufferSize\t= 385");

  // The dumps follow the filter like any other scan-control line.
  Settings usbOnly = FileMode();
  usbOnly.mask = 0x04;
  Apply(usbOnly);
  fs::remove_all(saveDir_);
  fs::create_directories(saveDir_);
  dbg.Reload();
  dbg.ShowDeviceStatus(TestImgStatus{});
  EXPECT_EQ(Written(), "");
}

// The global reads its settings when the program loads: a child run of this binary with
// a prepared database finds it enabled and writing.
TEST(ZedDebugGlobal, ReadsTheRegistryAtLoad) {
  // The same test body serves both processes, and this variable tells them apart. The child
  // returns early, so it never starts a child of its own.
  const char* child = std::getenv("FENRO_ZED_GLOBAL_CHILD");
  if (child) {
    // The child: nothing was called before this point.
    EXPECT_TRUE(g_objDebug.IsEnabled());
    EXPECT_EQ(g_objDebug.Mask(), 0x24u);
    g_objDebug.PrintMask(0x24, "from the global\n");
    g_objDebug.PrintMask(0x11, "filtered out\n");
    return;
  }
  const fs::path dir = TempFolder();
  ASSERT_FALSE(dir.empty());
  const std::string db = (dir / "registry.sqlite").string();
  platform::SetRegistryPath(db.c_str());
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\_ZED", &k), ERROR_SUCCESS);
  const DWORD one = 1, two = 2, mask = 0x24;
  RegSetValueExA(k, "DebugIsEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
  RegSetValueExA(k, "DebugMode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two), 4);
  RegSetValueExA(k, "DebugMask", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mask), 4);
  const std::string folder = (dir / "trace").string() + "/";
  fs::create_directories(folder);
  RegSetValueExA(k, "SaveFilePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                 static_cast<DWORD>(folder.size() + 1));
  RegCloseKey(k);
  platform::SetRegistryPath(nullptr);

  // SetRegistryPath affects this process only, so the child gets the database through
  // FENRO_REGISTRY, which is in place before its globals are constructed. The filter limits the
  // child to this test. A failed check or the 60-second limit gives a nonzero exit status, which
  // the parent sees as its own failure.
  const std::string cmd = "FENRO_ZED_GLOBAL_CHILD=1 FENRO_REGISTRY='" + db + "' timeout 60 '" +
                          fs::read_symlink("/proc/self/exe").string() +
                          "' --gtest_filter=ZedDebugGlobal.ReadsTheRegistryAtLoad >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  auto files = FilesIn(dir / "trace");
  ASSERT_EQ(files.size(), 1u);
  // With mask 0x24 the 0x11 line shares no bit and is dropped, so one line is left.
  EXPECT_EQ(ReadAll(files[0]), "from the global\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
}
