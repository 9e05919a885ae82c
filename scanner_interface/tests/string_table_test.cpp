// The string table (capabilities, the default strings of the resource library read from its
// data file) and the instant lamp warm-up byte against the simulated scanner.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "scanner_interface/nvram_map.h"
#include "scanner_interface/tests/scanif_fixture.h"
#include "simulator/test_device.h"

namespace {

using fenro::sim::Bytes;
using scaniftest::Env;
using scaniftest::LogLines;
using scaniftest::Scanner;
using scaniftest::WideName;

// Matches a part of a line, so a search for "StringTable Entry 1" alone would also find entries 10
// to 17. The cases below therefore include the equals sign and the quote.
bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Counts lines, not occurrences: a line with the text twice counts once.
size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Points FENRO_RESOURCE_DIR at a folder of its own for as long as it lives.
class ResourceDir {
 public:
  explicit ResourceDir(const std::string& dir) : m_dir(dir) {
    ::mkdir(m_dir.c_str(), 0700);
    const char* old = std::getenv("FENRO_RESOURCE_DIR");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (old != nullptr) m_old = old;
    ::setenv("FENRO_RESOURCE_DIR", m_dir.c_str(), 1);
  }
  // An unset variable is unset again and not left empty, so later tests see the environment as it
  // was.
  ~ResourceDir() {
    if (m_old)
      ::setenv("FENRO_RESOURCE_DIR", m_old->c_str(), 1);
    else
      ::unsetenv("FENRO_RESOURCE_DIR");
  }
  // A copy would restore the variable a second time, and possibly too early.
  ResourceDir(const ResourceDir&) = delete;
  ResourceDir& operator=(const ResourceDir&) = delete;
  void Write(const std::string& strings) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // anything reads it.
    std::ofstream(m_dir + "/fnnvrres.dll.strings", std::ios::binary) << strings;
  }

 private:
  std::string m_dir;
  std::optional<std::string> m_old;
};

class StringTable : public ::testing::Test {
 protected:
  // The order matters: the log is on before the first call, and the device is up before the open
  // that connects to it. The exchanges are cleared last, so a test sees only those it caused
  // itself.
  StringTable() {
    env.EnableFileLog();
    sim = std::make_unique<fenro::sim::TestDevice>("usbscan0");
    scanner = std::make_unique<Scanner>();
    WideName name(scaniftest::kDevice0);
    // EXPECT is used because a gtest ASSERT cannot return from a constructor. After a failure here
    // the test body still runs.
    EXPECT_EQ(s()->OpenScannerSession(name.get(), 0, &session, &err), S_OK) << err;
    EXPECT_EQ(s()->LockScanner(session, SCANNER_LOCK_THREAD, 5000, &err), S_OK) << err;
    sim->device().ClearExchanges();
  }
  // Takes things down in reverse: the session is closed while the scanner object exists, and that
  // object goes before the device it talks to.
  ~StringTable() override {
    s()->UnlockScanner(session, &err);
    s()->CloseScannerSession(session, &err);
    scanner.reset();
    sim.reset();
  }
  CScanner* s() { return scanner->get(); }
  fenro::sim::ScannerDevice& Dev() { return sim->device(); }
  // Reads the simulator's memory directly, so a wrong write is not hidden by an equally wrong read
  // through the scanner.
  BYTE WarmupByte() { return Dev().LampAndNvram().NVRAM()[nvram::kInstantWarmupOffset]; }

  // Nothing waits: the clock keeps its speed and the transfers their full time-outs (1 s and
  // 20 s) on a loaded machine.
  Env env;
  std::unique_ptr<fenro::sim::TestDevice> sim;
  std::unique_ptr<Scanner> scanner;
  DWORD session = 0;
  DWORD err = 0;
};

TEST_F(StringTable, CapabilitiesOfferNoTable) {
  STRINGTABLE_CAPABILITIES caps;
  // Filled with a pattern so that a field the method leaves unwritten fails the byte comparison
  // below.
  std::memset(&caps, 0x5A, sizeof caps);
  ASSERT_EQ(s()->GetStringTableCapabilities(session, &caps, &err), S_OK);
  STRINGTABLE_CAPABILITIES want{};
  want.byHasStringTable = 0;
  want.wStringTableSize = 640;
  want.wMaxStrings = 16;
  EXPECT_EQ(std::memcmp(&caps, &want, sizeof caps), 0);
  EXPECT_EQ(s()->GetStringTableCapabilities(session, nullptr, &err), E_POINTER);
  EXPECT_EQ(s()->GetStringTableCapabilities(session, &caps, nullptr), E_POINTER);

  BYTE data[3] = {1, 2, 3};
  EXPECT_EQ(s()->SetStringTable(session, sizeof data, data, &err), S_OK);
  // A null pointer with the largest size still succeeds, so the arguments are not used. The empty
  // exchange list shows that nothing reached the device either.
  EXPECT_EQ(s()->SetStringTable(session, 0xFFFFFFFF, nullptr, &err), S_OK);
  EXPECT_TRUE(Dev().Exchanges().empty());
}

TEST_F(StringTable, DefaultStringsAreReadFromTheLibrarysDataFile) {
  std::string many;
  for (int i = 1; i <= 18; ++i) many += std::to_string(i) + "=s" + std::to_string(i) + "\n";
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nullopt: no strings file
    DWORD code;
    size_t read;                       // strings read
    std::vector<std::string> entries;  // entry lines expected among them
  };
  const Case cases[] = {
      {"no library", std::nullopt, SERR_STRINGTABLE_NO_RESDLL, 0, {}},
      {"a malformed strings file", std::string("this is not a strings file\n"), SERR_STRINGTABLE_NO_RESDLL, 0, {}},
      {"string 1 missing, string 2 there", std::string("2=second\n"), SERR_STRINGTABLE_NO_STRINGS, 0, {}},
      {"three strings", std::string("# defaults\n1=First\n2=Sec\\tond\n3=Third\n"), SERR_NONE, 3,
       {"StringTable Entry 1=\"First\", copying to location 0", "StringTable Entry 2=\"Sec\tond\", copying to location 0",
        "StringTable Entry 3=\"Third\", copying to location 0"}},
      {"a gap ends the reading", std::string("1=a\n3=c\n"), SERR_NONE, 1, {"StringTable Entry 1=\"a\""}},
      {"17 are read of 18", many, SERR_NONE, 17,
       {"StringTable Entry 1=\"s1\"", "StringTable Entry 16=\"s16\"", "StringTable Entry 17=\"s17\""}},
      {"a long string is cut to 639 characters", "1=" + std::string(700, 'x') + "\n", SERR_NONE, 1,
       {"StringTable Entry 1=\"" + std::string(639, 'x') + "\", copying to location 0"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so a case without a strings file cannot find the one written
    // before it.
    ResourceDir dir(env.Dir() + "/res" + std::to_string(++n));
    if (c.file) dir.Write(*c.file);
    // The log grows through all cases. Remembering its length lets each case look only at the
    // lines it added.
    const size_t before = LogLines(env.LogPath()).size();
    err = 0xABCD;
    // The strings have no place in the memory: even a table that was read fails.
    EXPECT_EQ(s()->LoadDefaultStringTable(session, &err), E_FAIL);
    // Where strings were read, the code is SERR_NONE although the call returns E_FAIL, so a caller
    // has to look at the HRESULT.
    EXPECT_EQ(err, c.code);
    const auto all = LogLines(env.LogPath());
    const std::vector<std::string> log(all.begin() + static_cast<long>(before), all.end());
    for (const std::string& e : c.entries) EXPECT_TRUE(HasLine(log, e)) << e;
    // The number of entry lines shows where reading stopped: with strings 1 and 3 present it is 1,
    // because the gap at 2 ends it.
    EXPECT_EQ(CountLines(log, "StringTable Entry"), c.read);
    EXPECT_EQ(HasLine(log, "Writing strings to NVRAM"), c.code == SERR_NONE);
    EXPECT_FALSE(HasLine(log, "StringTable Entry 18"));
  }
  EXPECT_TRUE(Dev().Exchanges().empty());
  EXPECT_EQ(s()->LoadDefaultStringTable(session, nullptr), E_POINTER);
}

TEST_F(StringTable, InstantWarmupIsByte93) {
  struct Case {
    BYTE state;
    const char* line;  // the state line, if any
    BYTE reported;
  };
  // The byte is stored as given, but a non-zero value reads back as 1: state 2 is stored as 2 and
  // reported as 1. Only 1 and 0 produce an ON or OFF line in the log.
  const Case cases[] = {
      {1, "## QDR : ==> SetNVRAM : INST = ON ", 1},
      {0, "## QDR : ==> SetNVRAM : INST = OFF ", 0},
      {2, nullptr, 1},
      {0xFF, nullptr, 1},
  };
  // Marks the neighbours at 92 and 94 with 0x77, so a write that is too wide or one byte off shows
  // up at the end.
  Dev().LampAndNvram().SetNVRAM(92, {0x77, 0x00, 0x77});
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    const size_t before = LogLines(env.LogPath()).size();
    ASSERT_EQ(s()->SetLampInstantWarmupState(session, c.state, &err), S_OK) << err;
    EXPECT_EQ(WarmupByte(), c.state);  // written as given
    const auto all = LogLines(env.LogPath());
    const std::vector<std::string> log(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(CountLines(log, "INST = "), c.line != nullptr ? 1u : 0u);
    if (c.line != nullptr) {
      EXPECT_TRUE(HasLine(log, c.line));
    }
    BYTE got = 0x5A;
    ASSERT_EQ(s()->GetLampInstantWarmupState(session, &got, &err), S_OK) << err;
    EXPECT_EQ(got, c.reported);
  }
  const Bytes memory = Dev().LampAndNvram().NVRAM();
  EXPECT_EQ(memory[92], 0x77);
  EXPECT_EQ(memory[94], 0x77);
  for (const auto& x : Dev().Exchanges())
    if (x.command.code == 0x10 && x.command.op != fenro::sim::kOpInquiry) {
      // Besides landing in the right place, each transfer has to be a single byte; a longer one
      // could touch the neighbours.
      EXPECT_EQ(x.command.qualifier, 93);
      EXPECT_EQ(x.command.length, 1u);
    }

  BYTE got = 0;
  EXPECT_EQ(s()->GetLampInstantWarmupState(session, nullptr, &err), E_POINTER);
  EXPECT_EQ(s()->GetLampInstantWarmupState(session, &got, nullptr), E_POINTER);
  EXPECT_EQ(s()->SetLampInstantWarmupState(session, 1, nullptr), E_POINTER);
}

TEST_F(StringTable, AFailedWarmupTransferFailsWithoutACode) {
  BYTE got = 0;
  const struct {
    const char* what;
    uint8_t op;
    std::function<HRESULT()> call;
  } cases[] = {
      {"read", fenro::sim::kOpRead, [&] { return s()->GetLampInstantWarmupState(session, &got, &err); }},
      {"write", fenro::sim::kOpWrite, [&] { return s()->SetLampInstantWarmupState(session, 1, &err); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fault is tied to this case's operation, so each turn tests just one direction. It is
    // cleared afterwards so that it cannot reach the next case.
    Dev().AddFault({fenro::sim::FaultKind::kDeviceError, 0x101, 1, c.op, 0x10});
    err = 0xABCD;
    EXPECT_EQ(c.call(), E_FAIL);
    // The code was preset to 0xABCD, so 0 proves that the method wrote it. Only the HRESULT tells
    // of the failure.
    EXPECT_EQ(err, 0u);
    Dev().ClearFaults();
  }
  const auto log = LogLines(env.LogPath());
  EXPECT_TRUE(HasLine(log, "## QDR : dwLastErr = 0x1012 "));
  EXPECT_TRUE(HasLine(log, "## QDR : @@ FALSE @@ "));
  // The failed write must not have changed the memory: state 1 was sent, yet the byte is still 0.
  EXPECT_EQ(WarmupByte(), 0);
}

TEST_F(StringTable, EveryMethodNeedsTheLock) {
  // The fixture took the lock in its constructor, so it has to be given back to reach the unlocked
  // state.
  ASSERT_EQ(s()->UnlockScanner(session, &err), S_OK);
  STRINGTABLE_CAPABILITIES caps{};
  BYTE state = 0;
  const std::function<HRESULT()> calls[] = {
      [&] { return s()->GetStringTableCapabilities(session, &caps, &err); },
      [&] { return s()->LoadDefaultStringTable(session, &err); },
      [&] { return s()->SetStringTable(session, 0, nullptr, &err); },
      [&] { return s()->GetLampInstantWarmupState(session, &state, &err); },
      [&] { return s()->SetLampInstantWarmupState(session, 1, &err); },
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    err = 0;
    EXPECT_EQ(calls[i](), E_FAIL);
    EXPECT_EQ(err, static_cast<DWORD>(SERR_SCANNER_NOT_LOCKED));
  }
  // The refusals come before any device traffic, for reads as well as writes.
  EXPECT_TRUE(Dev().Exchanges().empty());
  // Restores the locked state that the fixture's destructor unlocks.
  EXPECT_EQ(s()->LockScanner(session, SCANNER_LOCK_THREAD, 5000, &err), S_OK);
}

}  // namespace
