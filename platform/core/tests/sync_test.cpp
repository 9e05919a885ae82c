/*
 * Tests the per-thread last error, handle checks, events, unnamed semaphores, multiple waits,
 * critical sections and interlocked operations within one process. Most waits use a timeout of 0,
 * which makes them a poll of the current state that also consumes an auto-reset signal or a
 * semaphore unit. The order of the checks therefore matters, since each successful wait can change
 * what the next one sees. Longer waits are scaled by 0.001, so 1000000 means one real second.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/error.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/time.h"
#include "test_support/fenro_test.h"

namespace {

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetTimeScale(0.001); }
  void TearDown() override { platform::SetTimeScale(1.0); }
  fenro_test::Watchdog watchdog_{std::chrono::seconds(20)};
};

TEST_F(SyncTest, LastErrorIsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD other = 0;
  std::thread t([&] {
    // Sets a different code on the second thread; the first thread must still see its own after
    // the join.
    SetLastError(ERROR_MORE_DATA);
    other = GetLastError();
  });
  t.join();
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(other, ERROR_MORE_DATA);
}

TEST_F(SyncTest, BogusAndClosedHandlesFailCleanly) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  ASSERT_NE(ev, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(ev));
  // The closed event is in the list as well: its value was valid a moment ago and must now fail
  // exactly like a made-up one.
  const HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, ev, reinterpret_cast<HANDLE>(0x12345)};
  for (HANDLE h : bad) {
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(h));
  }
}

TEST_F(SyncTest, AutoResetReleasesOneWaitManualResetStaysSet) {
  struct Case {
    BOOL manual;
    DWORD secondWait;
  };
  // Both kinds satisfy the first wait. That wait resets the auto-reset event, so the second times
  // out, while the manual one stays set until ResetEvent.
  const Case cases[] = {{FALSE, WAIT_TIMEOUT}, {TRUE, WAIT_OBJECT_0}};
  for (const Case& c : cases) {
    HANDLE ev = CreateEventA(nullptr, c.manual, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(ev));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), c.secondWait) << "manual=" << c.manual;
    EXPECT_TRUE(ResetEvent(ev));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    CloseHandle(ev);
  }
}

TEST_F(SyncTest, AutoResetSignalWakesExactlyOneOfManyWaiters) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (WaitForSingleObject(ev, 300000) == WAIT_OBJECT_0) ++woken;  // 0.3 s real
    });
  // Gives the threads real time to block first. A thread arriving late would not change the count,
  // because the signal stays set until one wait takes it. The other three run into their limit, so
  // the joins finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  SetEvent(ev);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 1);
  CloseHandle(ev);
}

TEST_F(SyncTest, WaitAnyGivesLowestSignalledIndexAndConsumesOnlyIt) {
  HANDLE ev[3];
  for (auto& h : ev) h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  SetEvent(ev[1]);
  SetEvent(ev[2]);
  // Events 1 and 2 are set. The first call returns index 1 and resets that event alone, the second
  // finds index 2, and the third finds nothing.
  EXPECT_EQ(WaitForMultipleObjects(3, ev, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, ev, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, ev, FALSE, 0), WAIT_TIMEOUT);
  for (auto h : ev) CloseHandle(h);
}

TEST_F(SyncTest, WaitAllTakesNothingUntilEveryObjectIsSignalled) {
  HANDLE ev[2];
  for (auto& h : ev) h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  SetEvent(ev[0]);
  EXPECT_EQ(WaitForMultipleObjects(2, ev, TRUE, 0), WAIT_TIMEOUT);
  // ev[0] was not consumed by the failed wait-all.
  EXPECT_EQ(WaitForSingleObject(ev[0], 0), WAIT_OBJECT_0);
  // The single wait above consumed this signal, so it is set again before the wait for both.
  SetEvent(ev[0]);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(ev[1]);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, ev, TRUE, 1000000), WAIT_OBJECT_0);  // 1 s real
  setter.join();
  // The successful wait for all must have reset both events, so a wait for either one finds
  // nothing.
  EXPECT_EQ(WaitForMultipleObjects(2, ev, FALSE, 0), WAIT_TIMEOUT);
  for (auto h : ev) CloseHandle(h);
}

TEST_F(SyncTest, WaitArgumentErrors) {
  HANDLE ev = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  HANDLE twice[2] = {ev, ev};
  // The same handle may not appear twice in a wait for all, even though the event is signalled.
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(0, twice, FALSE, 0), WAIT_FAILED);
  // The array holds two handles, so the count must be refused before any element beyond them is
  // read.
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, twice, FALSE, 0), WAIT_FAILED);
  HANDLE mixed[2] = {ev, nullptr};
  // The first handle is signalled and could satisfy the wait, but one invalid handle fails the
  // whole call.
  EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(ev);
}

TEST_F(SyncTest, UnnamedSemaphoreCountsAndRefusesToExceedMaximum) {
  HANDLE s = CreateSemaphoreA(nullptr, 1, 2, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  LONG prev = -1;
  // The count is 0 after the waits, so adding 2 just reaches the maximum and one more must fail.
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &prev));
  EXPECT_EQ(prev, 0);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &prev));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  CloseHandle(s);
  // An initial count above the maximum is refused.
  EXPECT_EQ(CreateSemaphoreA(nullptr, 2, 1, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SyncTest, CriticalSectionIsRecursiveAndExcludesOtherThreads) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  // Entering again on the owning thread succeeds and adds a level, so two leaves are needed before
  // another thread gets in.
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  BOOL otherGot = TRUE;
  // The attempt needs its own thread, since this one would succeed by recursion.
  std::thread([&] { otherGot = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(otherGot);
  LeaveCriticalSection(&cs);
  std::thread([&] { otherGot = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(otherGot) << "still held once";
  LeaveCriticalSection(&cs);
  std::thread([&] {
    otherGot = TryEnterCriticalSection(&cs);
    if (otherGot) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_TRUE(otherGot);
  DeleteCriticalSection(&cs);
}

TEST_F(SyncTest, CriticalSectionSerialisesIncrements) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  // Deliberately not atomic: without the lock, increments could be lost and the total would fall
  // short of 4 x 20000.
  long plain = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 20000; ++k) {
        EnterCriticalSection(&cs);
        ++plain;
        LeaveCriticalSection(&cs);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(plain, 80000);
  DeleteCriticalSection(&cs);
}

TEST_F(SyncTest, InterlockedOperationsReturnValues) {
  LONG v = 5;
  // Increment and decrement return the new value; exchange, compare-exchange and exchange-add
  // return the old one.
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  // The arguments are target, new value and comparand. 9 is not 8, so nothing is stored; the next
  // call compares with 9 and stores 1.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 0), 1);
  LONG shared = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) InterlockedIncrement(&shared);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(shared, 40000);
}

}  // namespace
