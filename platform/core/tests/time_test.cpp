/*
 * Tests the scaled clock that waits, sleeps and tick counts share, where real time is nominal time
 * multiplied by the scale. Real durations are measured with the steady clock, which the scale does
 * not touch, and compared with the nominal ones the platform reports. The environment setting is
 * checked in helper processes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/sync.h"
#include "platform/time.h"
#include "test_support/fenro_test.h"

namespace {

using Steady = std::chrono::steady_clock;

// Only the scale is put back after each test. Tests that need a known tick count set it
// themselves.
class TimeTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::SetTimeScale(1.0); }
};

double RealMs(Steady::time_point since) {
  return std::chrono::duration<double, std::milli>(Steady::now() - since).count();
}

// A nominal 20,000 ms at scale 0.001 should take about 20 real ms. The wide upper limit leaves
// room for a busy machine.
TEST_F(TimeTest, LongTimeOutUnderSmallScaleEndsSoon) {
  ASSERT_TRUE(platform::SetTimeScale(0.001));
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD before = GetTickCount();
  auto start = Steady::now();
  EXPECT_EQ(WaitForSingleObject(ev, 20000), WAIT_TIMEOUT);
  double real = RealMs(start);
  DWORD nominal = GetTickCount() - before;
  EXPECT_GE(real, 15.0);
  EXPECT_LT(real, 2000.0);
  // The tick count saw the whole nominal time-out pass.
  EXPECT_GE(nominal, 19000u);
  CloseHandle(ev);
}

// Sleeping 10,000 nominal ms takes about 10 real ms, and the tick count must advance by the
// nominal amount.
TEST_F(TimeTest, SleepRunsOnTheScaledClock) {
  ASSERT_TRUE(platform::SetTimeScale(0.001));
  auto start = Steady::now();
  ULONGLONG before = GetTickCount64();
  Sleep(10000);
  EXPECT_LT(RealMs(start), 2000.0);
  EXPECT_GE(GetTickCount64() - before, 9000u);
}

TEST_F(TimeTest, TickCountWrapsAt32Bits) {
  // The count stands still (a nominal ms lasts 1,000 s) until it was read just below the
  // wrap; a loaded machine cannot carry it past the top first.
  ASSERT_TRUE(platform::SetTimeScale(1e6));
  platform::SetTickCountForTest(0xFFFFFFFFull - 5);
  DWORD before = GetTickCount();
  EXPECT_GE(before, 0xFFFFFFFFu - 5);
  ASSERT_TRUE(platform::SetTimeScale(0.001));
  // From 0xFFFFFFFA, 100 more ticks give 0x10000005E. The 32-bit count then reads 94, and 94 minus
  // 0xFFFFFFFA is 100 in unsigned arithmetic.
  Sleep(100);
  DWORD after = GetTickCount();
  EXPECT_LT(after, before) << "wrapped";
  EXPECT_GE(static_cast<DWORD>(after - before), 90u) << "unsigned difference survives the wrap";
  EXPECT_GE(GetTickCount64(), 0x100000000ull);
}

// A new scale must apply from now on only. If it were applied to time already counted, the count
// could jump or run backwards.
TEST_F(TimeTest, ScaleChangeKeepsTheCountContinuous) {
  platform::SetTickCountForTest(1000);
  ULONGLONG a = GetTickCount64();
  ASSERT_TRUE(platform::SetTimeScale(0.01));
  ULONGLONG b = GetTickCount64();
  EXPECT_GE(b, a);
  EXPECT_LT(b - a, 1000u);
}

TEST_F(TimeTest, InvalidScalesAreRefused) {
  // Zero, a negative number, infinity and NaN.
  const double bad[] = {0.0, -1.0, 1.0 / 0.0, 0.0 / 0.0};
  ASSERT_TRUE(platform::SetTimeScale(0.5));
  for (double s : bad) {
    EXPECT_FALSE(platform::SetTimeScale(s));
    // A refused value leaves the earlier scale in force. Comparing with == is exact, as 0.5 has an
    // exact binary form.
    EXPECT_EQ(platform::GetTimeScale(), 0.5);
  }
}

// Fields that may be zero are given only an upper limit.
TEST_F(TimeTest, LocalTimeFieldsAreInRange) {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  EXPECT_GE(st.wYear, 2020);
  EXPECT_GE(st.wMonth, 1);
  EXPECT_LE(st.wMonth, 12);
  EXPECT_GE(st.wDay, 1);
  EXPECT_LE(st.wDay, 31);
  EXPECT_LE(st.wHour, 23);
  EXPECT_LE(st.wMinute, 59);
  EXPECT_LE(st.wSecond, 59);
  EXPECT_LE(st.wMilliseconds, 999);
  EXPECT_LE(st.wDayOfWeek, 6);
}

}  // namespace

namespace {

// Each case starts a new helper process after setting the variable, so the scale it prints comes
// from that environment. Invalid text, including a number with trailing characters, must give the
// default of 1.
TEST(TimeScaleEnvironmentTest, ReadAtFirstUseAndRefusedWhenInvalid) {
  struct Case {
    const char* value;
    const char* scale;
  };
  const Case cases[] = {{"0.001", "0.001"}, {"2", "2"}, {"abc", "1"}, {"-5", "1"}, {"0", "1"}, {"1e-3x", "1"},
                        {nullptr, "1"}};
  for (const Case& c : cases) {
    if (c.value)
      setenv("FENRO_TIME_SCALE", c.value, 1);
    else
      unsetenv("FENRO_TIME_SCALE");
    fenro_test::Child child({FENRO_CORE_HELPER, "scale"});
    EXPECT_EQ(child.ReadLine(), c.scale) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(child.Wait(), 0);
  }
  // Keeps the last setting from reaching processes started by later tests.
  unsetenv("FENRO_TIME_SCALE");
}

}  // namespace
