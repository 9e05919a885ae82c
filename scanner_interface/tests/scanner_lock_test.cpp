// CScannerLock: the semaphore name, thread locks that nest for their thread and refuse
// others, process locks for every thread, unlocks by a non-holder that leave the lock usable,
// the log texts, and the destructor's release.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/sync.h"
#include "scanner_interface/tests/scanif_fixture.h"

namespace {

using scaniftest::Env;
using scaniftest::LogLines;
using scaniftest::RunOnThread;
using scaniftest::WatchedThread;

std::string Hex(DWORD v) {
  char b[16];
  std::snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(v));
  return b;
}

size_t Count(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

// A log with the scanner class's settings, for the lock's own messages.
class LockTest : public ::testing::Test {
 protected:
  LockTest() {
    env.EnableFileLog();
    settings = CLogSettings::GetInstance(CLSID_SCANIF);
  }
  ~LockTest() override { CLogSettings::ReleaseInstance(); }
  std::vector<std::string> Lines() { return LogLines(env.LogPath()); }
  // Whether another holder of the same semaphore (its own handle) could take it now.
  static bool SemaphoreFree(const char* device) {
    HANDLE h = CreateSemaphoreA(nullptr, 1, 1, ScannerLockName(device).c_str());
    if (h == nullptr) return false;
    const bool free = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    if (free) ReleaseSemaphore(h, 1, nullptr);
    CloseHandle(h);
    return free;
  }

  Env env;
  CLogSettings* settings = nullptr;
};

TEST(ScannerLockName, AfterTheLastBackslashInTheGlobalNamespace) {
  struct Case {
    const char* device;
    const char* name;
  };
  const Case cases[] = {
      {"\\\\.\\Usbscan0", "Global\\Usbscan0"}, {"usbscan3", "Global\\usbscan3"}, {"a\\b\\c", "Global\\c"},
      {"ends\\", "Global\\"},                 {"Q520RX", "Global\\Q520RX"},   {"", "Global\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(ScannerLockName(c.device), c.name) << c.device;
}

TEST_F(LockTest, ThreadLockNestsForItsThread) {
  CScannerLock lock("\\\\.\\usbscan0");
  EXPECT_FALSE(lock.IsLockedByCaller());
  ASSERT_TRUE(lock.Lock(SCANNER_LOCK_THREAD, 0));
  ASSERT_TRUE(lock.Lock(SCANNER_LOCK_THREAD, 0));
  EXPECT_EQ(lock.GetLockCount(), 2);
  EXPECT_TRUE(lock.IsLockedByCaller());
  EXPECT_FALSE(SemaphoreFree("usbscan0"));
  EXPECT_TRUE(lock.Unlock());
  EXPECT_EQ(lock.GetLockCount(), 1);
  EXPECT_FALSE(SemaphoreFree("usbscan0"));
  EXPECT_TRUE(lock.Unlock());
  EXPECT_EQ(lock.GetLockCount(), 0);
  EXPECT_EQ(lock.GetLockType(), SCANNER_LOCK_NONE);
  EXPECT_EQ(lock.GetOwnerTID(), 0u);
  EXPECT_FALSE(lock.IsLockedByCaller());
  EXPECT_TRUE(SemaphoreFree("usbscan0"));
  const auto lines = Lines();
  EXPECT_EQ(Count(lines, "Lock Semaphore name is Global\\usbscan0"), 1u);
  EXPECT_EQ(Count(lines, "Using Session locking:  Requested Lock type = THREAD, Current LockCount = 0"), 1u);
  EXPECT_EQ(Count(lines, "Using Session locking:  Requested Lock type = THREAD, Current LockCount = 1"), 1u);
  EXPECT_EQ(Count(lines, "Lock obtained, PID (" + Hex(GetCurrentProcessId()) + "), TID (" +
                             Hex(GetCurrentThreadId()) + "), new lockcount = 1"),
            1u);
  EXPECT_EQ(Count(lines, "Lock obtained, new LockCount = 2"), 1u);
  EXPECT_EQ(Count(lines, "Unlock succeeded, lockcount is 1"), 1u);
  EXPECT_EQ(Count(lines, "Unlock - Releasing Lock Semaphores"), 1u);
}

TEST_F(LockTest, ThreadLockRefusesAnotherThreadUntilReleasedCompletely) {
  CScannerLock lock("usbscan1");
  ASSERT_TRUE(lock.Lock(SCANNER_LOCK_THREAD, 0));
  ASSERT_TRUE(lock.Lock(SCANNER_LOCK_THREAD, 0));
  const DWORD holder = GetCurrentThreadId();
  DWORD other = 0;
  RunOnThread([&] {
    other = GetCurrentThreadId();
    EXPECT_FALSE(lock.IsLockedByCaller());
    EXPECT_FALSE(lock.Lock(SCANNER_LOCK_THREAD, 0));
  });
  const auto lines = Lines();
  EXPECT_EQ(Count(lines, "Lock Failed, calling thread (" + Hex(other) + ") != locking thread (" + Hex(holder) + ")"),
            1u);
  EXPECT_EQ(Count(lines, "Error:  Lock wait failed"), 1u);
  EXPECT_EQ(lock.GetLockCount(), 2);

  // With a longer time-out the other thread gets the lock once the count reaches 0.
  std::atomic<bool> got{false};
  WatchedThread waiter([&] {
    EXPECT_TRUE(lock.Lock(SCANNER_LOCK_THREAD, INFINITE));
    got = true;
    EXPECT_TRUE(lock.IsLockedByCaller());
    EXPECT_EQ(lock.GetLockCount(), 1);
    EXPECT_TRUE(lock.Unlock());
  });
  EXPECT_FALSE(waiter.EndsWithin(30));
  EXPECT_TRUE(lock.Unlock());
  EXPECT_FALSE(waiter.EndsWithin(30));
  EXPECT_FALSE(got.load());
  EXPECT_TRUE(lock.Unlock());
  waiter.Join();
  EXPECT_TRUE(got.load());
  EXPECT_FALSE(lock.IsLocked());
}

TEST_F(LockTest, ProcessLockAdmitsEveryThreadOfTheProcess) {
  CScannerLock lock("usbscan2");
  ASSERT_TRUE(lock.Lock(SCANNER_LOCK_PROCESS, 0));
  RunOnThread([&] {
    EXPECT_TRUE(lock.IsLockedByCaller());
    EXPECT_TRUE(lock.Lock(SCANNER_LOCK_PROCESS, 0));
    EXPECT_EQ(lock.GetLockCount(), 2);
    EXPECT_TRUE(lock.Unlock());
    // ... and may give back the first thread's last level too.
    EXPECT_TRUE(lock.Unlock());
  });
  EXPECT_FALSE(lock.IsLocked());
  EXPECT_TRUE(SemaphoreFree("usbscan2"));
}

TEST_F(LockTest, OtherTypeAndInvalidTypesAreRefusedAtOnce) {
  struct Case {
    WORD held;
    WORD asked;
    bool logged;  // refused after the "Using Session locking" line
  };
  const Case cases[] = {
      {SCANNER_LOCK_THREAD, SCANNER_LOCK_PROCESS, true}, {SCANNER_LOCK_PROCESS, SCANNER_LOCK_THREAD, true},
      {SCANNER_LOCK_THREAD, 2, false},                   {SCANNER_LOCK_PROCESS, 0xFFFF, false},
  };
  CScannerLock lock("usbscan3");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    ASSERT_TRUE(lock.Lock(c.held, 0));
    const size_t using0 = Count(Lines(), "Using Session locking");
    const size_t mismatch0 = Count(Lines(), "Requested lock type does not match original lock, returning failure");
    // INFINITE would hang a lock that waited instead of refusing.
    RunOnThread([&] { EXPECT_FALSE(lock.Lock(c.asked, INFINITE)); });
    EXPECT_FALSE(lock.Lock(c.asked, INFINITE));
    EXPECT_EQ(Count(Lines(), "Using Session locking"), using0 + (c.logged ? 2 : 0));
    EXPECT_EQ(Count(Lines(), "Requested lock type does not match original lock, returning failure"),
              mismatch0 + (c.logged ? 2 : 0));
    EXPECT_EQ(lock.GetLockCount(), 1);
    EXPECT_TRUE(lock.Unlock());
  }
  EXPECT_FALSE(CScannerLock("usbscan3").Lock(7, 0));
}

TEST_F(LockTest, UnlockByANonHolderFailsAndLeavesTheLockUsable) {
  CScannerLock lock("usbscan4");
  EXPECT_FALSE(lock.Unlock());
  EXPECT_EQ(Count(Lines(), "Unlock called and LockCount is already 0"), 1u);

  ASSERT_TRUE(lock.Lock(SCANNER_LOCK_THREAD, 0));
  DWORD other = 0;
  RunOnThread([&] {
    other = GetCurrentThreadId();
    EXPECT_FALSE(lock.Unlock());
    EXPECT_FALSE(lock.Unlock());
  });
  EXPECT_EQ(Count(Lines(), "Error - current TID (" + Hex(other) + ") doesn't match lock TID (" +
                               Hex(GetCurrentThreadId()) + ")"),
            2u);
  // Nothing stayed entered: another thread still reads and asks; the holder carries on.
  RunOnThread([&] {
    EXPECT_TRUE(lock.IsLocked());
    EXPECT_FALSE(lock.IsLockedByCaller());
    EXPECT_FALSE(lock.Lock(SCANNER_LOCK_THREAD, 0));
  });
  EXPECT_EQ(lock.GetLockCount(), 1);
  EXPECT_TRUE(lock.Unlock());
  RunOnThread([&] {
    EXPECT_TRUE(lock.Lock(SCANNER_LOCK_THREAD, 0));
    EXPECT_TRUE(lock.Unlock());
  });
}

TEST_F(LockTest, ProcessLockReleasedOnlyByItsProcess) {
  CScannerLock lock("usbscan5");
  ASSERT_TRUE(lock.Lock(SCANNER_LOCK_PROCESS, 0));
  const DWORD parent = GetCurrentProcessId();
  // A copy of the process inherits the object with the parent's hold; its unlock is refused.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const BOOL released = lock.Unlock();
    const LONG count = lock.GetLockCount();
    ::_exit(released == FALSE && count == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Count(Lines(), ") doesn't match lock PID (" + Hex(parent) + ")"), 1u);
  EXPECT_EQ(lock.GetLockCount(), 1);
  EXPECT_TRUE(lock.Unlock());
}

TEST_F(LockTest, DestructorGivesBackANestedHold) {
  {
    CScannerLock lock("usbscan6");
    ASSERT_TRUE(lock.Lock(SCANNER_LOCK_THREAD, 0));
    ASSERT_TRUE(lock.Lock(SCANNER_LOCK_THREAD, 0));
    ASSERT_TRUE(lock.Lock(SCANNER_LOCK_THREAD, 0));
  }
  EXPECT_TRUE(SemaphoreFree("usbscan6"));
  {
    // A thread lock of a thread that ended is given back too.
    CScannerLock lock("usbscan6");
    RunOnThread([&] { ASSERT_TRUE(lock.Lock(SCANNER_LOCK_THREAD, 0)); });
    EXPECT_FALSE(SemaphoreFree("usbscan6"));
  }
  EXPECT_TRUE(SemaphoreFree("usbscan6"));
}

TEST_F(LockTest, ScopesOfTheThreeOperations) {
  {
    CScannerLock lock("usbscan7");
    ASSERT_TRUE(lock.Lock(SCANNER_LOCK_PROCESS, 0));
    ASSERT_TRUE(lock.Unlock());
  }
  const auto lines = Lines();
  EXPECT_EQ(Count(lines, "+++CScannerLock::Constructor : "), 1u);
  EXPECT_EQ(Count(lines, "---CScannerLock::Constructor :  Returned 0x0: TIME"), 1u);
  EXPECT_EQ(Count(lines, "+++CScannerLock::Lock : "), 1u);
  EXPECT_EQ(Count(lines, "---CScannerLock::Lock :  Returned 0x0: TIME"), 1u);
  // Once by the caller, once by the destructor (which finds it free).
  EXPECT_EQ(Count(lines, "+++CScannerLock::Unlock : "), 2u);
  // A second object of the name opens the semaphore that exists: the exit line says so.
  CScannerLock first("usbscan7");
  CScannerLock second("usbscan7");
  EXPECT_EQ(Count(Lines(), "---CScannerLock::Constructor :  ERROR: Returned 0x800700b7: TIME"), 1u);
}

}  // namespace
