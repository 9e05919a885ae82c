// The settings singleton: its lifetime, its reference count and what it reads from the registry.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "logging/log_settings.h"
#include "logging/tests/log_test_env.h"
#include "platform/registry.h"

namespace {

// Differs from kOwnerClsid, so a settings key built from it would show in GetKeyName.
constexpr GUID kOtherClsid = platform::MakeGuid("9155B244-06F5-4636-B897-91E960118AC5");

class LogSettings : public ::testing::Test {
 protected:
  // The instance is static and outlives a test; an owner left behind would hand its old values to
  // the next test, whose registry is a new one.
  void TearDown() override { ASSERT_EQ(CLogSettings::GetInstance(GUID_NULL), nullptr) << "a test left an owner"; }
  logtest::Sandbox sb;
};

TEST_F(LogSettings, NullIdentifierNeitherCreatesNorCounts) {
  EXPECT_EQ(CLogSettings::GetInstance(GUID_NULL), nullptr);
  EXPECT_EQ(CLogSettings::GetReferenceCount(), 0);
  CLogSettings* first = CLogSettings::GetInstance(logtest::kOwnerClsid);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(CLogSettings::GetReferenceCount(), 1);
  // The same pointer comes back and the count stays 1, so the single release below is enough to
  // destroy the instance.
  EXPECT_EQ(CLogSettings::GetInstance(GUID_NULL), first);
  EXPECT_EQ(CLogSettings::GetReferenceCount(), 1);
  EXPECT_EQ(CLogSettings::ReleaseInstance(), 0);
  EXPECT_EQ(CLogSettings::GetInstance(GUID_NULL), nullptr);
}

TEST_F(LogSettings, SecondOwnerSharesTheInstanceAndTheFirstKeyStays) {
  CLogSettings* a = CLogSettings::GetInstance(logtest::kOwnerClsid);
  // The identifier matters just for the call that creates the instance; here it adds the second
  // reference and is otherwise not used.
  CLogSettings* b = CLogSettings::GetInstance(kOtherClsid);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(CLogSettings::GetReferenceCount(), 2);
  EXPECT_STREQ(a->GetKeyName(), "{5D0C3A41-7E2B-4C19-9A6F-13B7E0D2C455}");
  EXPECT_EQ(CLogSettings::ReleaseInstance(), 1);
  // One of two references is gone, so the instance must still be there; the next release takes the
  // count from 1 to 0 and clears it.
  EXPECT_EQ(CLogSettings::GetInstance(GUID_NULL), a);
  EXPECT_EQ(CLogSettings::ReleaseInstance(), 0);
  EXPECT_EQ(CLogSettings::GetInstance(GUID_NULL), nullptr);
  // A release with nothing held changes nothing.
  EXPECT_EQ(CLogSettings::ReleaseInstance(), 0);
  EXPECT_EQ(CLogSettings::GetReferenceCount(), 0);
}

// Gives the four bytes as they lie in memory, the form in which the query copies them back into a
// DWORD; two joined results make a value of eight bytes, too long to be read.
std::string Dword(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), sizeof(v)); }

TEST_F(LogSettings, RegistryValues) {
  struct Value {
    const char* name;
    DWORD type;
    std::string bytes;
  };
  struct Case {
    const char* what;
    std::vector<Value> values;  // nothing: the key is missing
    DWORD destination;
    BOOL enabled;
    // Needs both 0x10000000 and 0x40 in the level: 0x1000007F has them, the default 0x80000040
    // lacks the first.
    BOOL plainMessagePasses;  // 0x10000040
    // Passes by the error bit alone, so the default level lets it through although 0x2 is not in
    // it, while 0x1000007F stops it.
    BOOL errorPasses;         // 0x80000002
    const char* logFile;      // null: none
  };
  // With its terminator this fills the 260 bytes of MAX_PATH exactly; one more character makes the
  // query fail for lack of room.
  const std::string p259(259, 'p');
  const Case cases[] = {
      {"missing key: defaults, logging off", {}, 0, FALSE, FALSE, FALSE, nullptr},
      {"enabled with the default level keeps errors",
       {{"LogEnabled", REG_DWORD, Dword(1)}, {"LogDestination", REG_DWORD, Dword(1)}},
       1, TRUE, FALSE, TRUE, nullptr},
      {"information level",
       {{"LogEnabled", REG_DWORD, Dword(1)}, {"LogLevel", REG_DWORD, Dword(0x1000007F)}, {"LogDestination", REG_DWORD, Dword(3)}},
       3, TRUE, TRUE, FALSE, nullptr},
      {"names compare without case",
       {{"logenabled", REG_DWORD, Dword(1)}, {"LOGLEVEL", REG_DWORD, Dword(0xFFFFFFFF)}, {"LogDESTINATION", REG_DWORD, Dword(2)}},
       2, TRUE, TRUE, TRUE, nullptr},
      {"no type check: a string of four bytes is a number",
       {{"LogEnabled", REG_SZ, std::string("\x01\x00\x00\x00", 4)}, {"LogDestination", REG_BINARY, Dword(1)}},
       1, TRUE, FALSE, TRUE, nullptr},
      {"a short value fills the low bytes",
       {{"LogEnabled", REG_BINARY, std::string("\x01", 1)}, {"LogDestination", REG_BINARY, std::string("\x04\x00", 2)}},
       4, TRUE, FALSE, TRUE, nullptr},
      {"a value longer than four bytes is not taken",
       {{"LogEnabled", REG_DWORD, Dword(1)}, {"LogDestination", REG_BINARY, Dword(1) + Dword(0)}},
       0, FALSE, FALSE, FALSE, nullptr},
      {"log file",
       {{"LogEnabled", REG_DWORD, Dword(1)}, {"LogDestination", REG_DWORD, Dword(1)}, {"LogFile", REG_SZ, std::string("/var/x.log", 11)}},
       1, TRUE, FALSE, TRUE, "/var/x.log"},
      {"empty log file",
       {{"LogEnabled", REG_DWORD, Dword(1)}, {"LogDestination", REG_DWORD, Dword(1)}, {"LogFile", REG_SZ, std::string("", 1)}},
       1, TRUE, FALSE, TRUE, nullptr},
      {"log file of 259 characters is taken",
       {{"LogFile", REG_SZ, p259 + std::string(1, '\0')}}, 0, FALSE, FALSE, FALSE, p259.c_str()},
      {"log file of 260 characters is not",
       {{"LogFile", REG_SZ, std::string(260, 'p') + std::string(1, '\0')}}, 0, FALSE, FALSE, FALSE, nullptr},
      {"260 bytes without a terminator are not a path",
       {{"LogFile", REG_BINARY, std::string(260, 'q')}}, 0, FALSE, FALSE, FALSE, nullptr},
      {"a log file to expand is taken as it stands",
       {{"LogFile", REG_EXPAND_SZ, std::string("$HOME/x.log", 12)}}, 0, FALSE, FALSE, FALSE, "$HOME/x.log"},
      {"a number is no log file",
       {{"LogFile", REG_DWORD, Dword(5)}}, 0, FALSE, FALSE, FALSE, nullptr},
      {"nor are terminated bytes",
       {{"LogFile", REG_BINARY, std::string("/var/x.log", 11)}}, 0, FALSE, FALSE, FALSE, nullptr},
      {"nor a list of strings",
       {{"LogFile", REG_MULTI_SZ, std::string("/var/x.log\0", 12)}}, 0, FALSE, FALSE, FALSE, nullptr},
  };
  for (const Case& c : cases) {
    // Declared before owner so that the owner goes first at the end of a round, which destroys the
    // instance and makes the next round read its own registry.
    logtest::Sandbox box;
    for (const Value& v : c.values) box.WriteValue(v.name, v.type, v.bytes);
    logtest::SettingsOwner owner;
    CLogSettings* s = owner.get();
    ASSERT_NE(s, nullptr) << c.what;
    EXPECT_EQ(s->GetLogDestination(), c.destination) << c.what;
    EXPECT_EQ(s->IsEnabled(), c.enabled) << c.what;
    EXPECT_EQ(s->IsLevelEnabled(0x10000040), c.plainMessagePasses) << c.what;
    EXPECT_EQ(s->IsLevelEnabled(0x80000002), c.errorPasses) << c.what;
    char file[MAX_PATH] = "unchanged";
    EXPECT_EQ(s->GetLogFile(file, sizeof(file)), c.logFile ? TRUE : FALSE) << c.what;
    if (c.logFile) {
      EXPECT_STREQ(file, c.logFile) << c.what;
    }
  }
}

TEST_F(LogSettings, LogFileIsCutToTheBuffer) {
  sb.WriteValue("LogFile", REG_SZ, std::string("/tmp/abcdef.log", 16));
  logtest::SettingsOwner owner;
  struct Case {
    WORD size;
    BOOL result;
    const char* text;
  };
  // The path has 15 characters, so 16 bytes hold it whole, 5 keep four characters and 1 leaves
  // room for the terminator alone. Size 0 returns before the buffer is touched.
  const Case cases[] = {{5, TRUE, "/tmp"}, {1, TRUE, ""}, {16, TRUE, "/tmp/abcdef.log"}, {0, FALSE, "untouched"}};
  for (const Case& c : cases) {
    char buf[32] = "untouched";
    EXPECT_EQ(owner.get()->GetLogFile(buf, c.size), c.result) << c.size;
    EXPECT_STREQ(buf, c.text) << c.size;
  }
}

TEST_F(LogSettings, RegistryIsReadOncePerInstance) {
  sb.WriteValue("LogEnabled", REG_DWORD, Dword(1));
  sb.WriteValue("LogDestination", REG_DWORD, Dword(1));
  {
    logtest::SettingsOwner owner;
    // Changed while the instance lives: second shares that instance and sees 1. Both references
    // end with the block, so fresh builds a new instance and reads 2.
    sb.WriteValue("LogDestination", REG_DWORD, Dword(2));
    logtest::SettingsOwner second;
    EXPECT_EQ(second.get()->GetLogDestination(), 1u);
  }
  logtest::SettingsOwner fresh;
  EXPECT_EQ(fresh.get()->GetLogDestination(), 2u);
}

TEST_F(LogSettings, OwnersOnManyThreadsAtOnce) {
  constexpr int kThreads = 8, kRounds = 300;
  std::atomic<int> mismatches{0};
  // The workers are joined on a watched thread, so a deadlock in the settings aborts the run and
  // does not hang it.
  logtest::RunOnThread([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          CLogSettings* p = CLogSettings::GetInstance(logtest::kOwnerClsid);
          // The reference just taken keeps p current whatever the other threads release, so a
          // different pointer means that an instance was replaced while held.
          if (p == nullptr || CLogSettings::GetInstance(GUID_NULL) != p) ++mismatches;
          // Reads the fields through p, which would touch freed memory if a release elsewhere had
          // destroyed it.
          if (p) (void)p->IsLevelEnabled(0x80000002);
          CLogSettings::ReleaseInstance();
        }
      });
    for (std::thread& th : threads) th.join();
  });
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(CLogSettings::GetReferenceCount(), 0);
}

TEST(WideToAnsi, ConvertsIntoTheAnsiCodePage) {
  struct Case {
    std::u16string in;
    INT size;
    std::string out;
    INT length;
  };
  // The second row expects Windows-1252 bytes, one per character: 0xE9 for the accented letter and
  // 0x80 for the euro sign, six in all.
  const Case cases[] = {
      {u"{9155B244-06F5-4636-B897-91E960118AC5}", 260, "{9155B244-06F5-4636-B897-91E960118AC5}", 38},
      {u"caf\u00e9 \u20ac", 260, "caf\xe9 \x80", 6},
      {u"abc", 4, "abc", 3},
      {u"abcd", 4, "", 0},  // no room for the terminator: empty
      {u"", 4, "", 0},
  };
  for (const Case& c : cases) {
    char buf[300];
    // No zero byte is left in the buffer, so the string compared below ends where WideToAnsi put
    // its terminator.
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(WideToAnsi(buf, c.in.c_str(), c.size), c.length);
    EXPECT_EQ(std::string(buf), c.out);
  }
  char buf[4] = "xyz";
  EXPECT_EQ(WideToAnsi(buf, nullptr, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "");
}

}  // namespace
