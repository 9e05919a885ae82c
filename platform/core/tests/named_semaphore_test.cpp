/*
 * Tests named semaphores within one process and between processes, using the core helper program
 * as the second holder. Each test gets its own runtime and global folders through environment
 * variables, which the helper inherits. The parent and the helper keep in step through lines of
 * text: "held" means the helper has the unit, and any line sent back makes it release. Timeouts
 * passed to the platform calls are scaled by 0.001, while std::this_thread sleeps run in real
 * time.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/error.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/time.h"
#include "test_support/fenro_test.h"

namespace {

class NamedSemaphoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = fenro_test::MakeTempDir("sem-runtime");
    // The "shared" folder itself is not created here, so the code under test has to make it and
    // give it the right mode.
    global_ = fenro_test::MakeTempDir("sem-global") + "/shared";
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv("FENRO_GLOBAL_DIR", global_.c_str(), 1);
    platform::SetTimeScale(0.001);
  }
  void TearDown() override { platform::SetTimeScale(1.0); }

  fenro_test::Child Holder(const char* cmd, const std::string& name) {
    return fenro_test::Child({FENRO_CORE_HELPER, cmd, name});
  }

  std::string runtime_, global_;
  // The helper waits without limit and ReadLine blocks, so a lost unit would show up as a hang and
  // not as a failed check.
  fenro_test::Watchdog watchdog_{std::chrono::seconds(30)};
};

TEST_F(NamedSemaphoreTest, CreateThenOpenReportsAlreadyExists) {
  // Starts from a non-zero code, because creating a new semaphore must actively reset the last
  // error to ERROR_SUCCESS.
  SetLastError(99);
  HANDLE a = CreateSemaphoreA(nullptr, 1, 1, "fenro-test-exists");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE b = CreateSemaphoreA(nullptr, 1, 1, "fenro-test-exists");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  HANDLE c = OpenSemaphoreA(SYNCHRONIZE, FALSE, "fenro-test-exists");
  EXPECT_NE(c, nullptr);
  // Both handles name one semaphore.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseSemaphore(a, 1, nullptr));
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseSemaphore(b, 1, nullptr));
  CloseHandle(a);
  CloseHandle(b);
  CloseHandle(c);
  // Once every handle is closed the name is gone, though its file stays.
  EXPECT_EQ(OpenSemaphoreA(SYNCHRONIZE, FALSE, "fenro-test-exists"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The file left behind must not make the name count as existing, so this is a fresh creation.
  HANDLE d = CreateSemaphoreA(nullptr, 1, 1, "fenro-test-exists");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(d);
}

TEST_F(NamedSemaphoreTest, SecondWaitBySameThreadWaitsLikeAnyOther) {
  HANDLE h = CreateSemaphoreA(nullptr, 1, 1, "fenro-test-same-thread");
  ASSERT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  // A semaphore has no owning thread, so unlike a mutex it does not let its holder in again.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  DWORD before = GetTickCount();
  // 500 scaled milliseconds are 0.5 ms of real time. GetTickCount must run on the same scale for
  // the difference to reach 500.
  EXPECT_EQ(WaitForSingleObject(h, 500), WAIT_TIMEOUT);
  EXPECT_GE(GetTickCount() - before, 500u) << "waited to its limit";
  // Any thread of the process may give the unit back.
  BOOL released = FALSE;
  std::thread([&] { released = ReleaseSemaphore(h, 1, nullptr); }).join();
  EXPECT_TRUE(released);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  CloseHandle(h);
}

TEST_F(NamedSemaphoreTest, ReleaseBeyondMaximumFails) {
  HANDLE h = CreateSemaphoreA(nullptr, 1, 1, "fenro-test-posts");
  SetLastError(0);
  EXPECT_FALSE(ReleaseSemaphore(h, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  ASSERT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  LONG prev = -1;
  // The count is 0 and the maximum 1, so adding 2 must fail as a whole. The next release reports a
  // previous count of 0, which shows that nothing was added.
  EXPECT_FALSE(ReleaseSemaphore(h, 2, &prev));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_TRUE(ReleaseSemaphore(h, 1, &prev));
  EXPECT_EQ(prev, 0);
  CloseHandle(h);
}

TEST_F(NamedSemaphoreTest, InitialCountBelowMaximumAndCountsAboveOne) {
  HANDLE h = CreateSemaphoreA(nullptr, 1, 3, "fenro-test-three");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  LONG prev = -1;
  // Just one unit was taken, but three may be given back: the limit is the maximum, and 0 + 3 does
  // not exceed it.
  EXPECT_TRUE(ReleaseSemaphore(h, 3, &prev));
  EXPECT_EQ(prev, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0) << i;
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  CloseHandle(h);
}

TEST_F(NamedSemaphoreTest, ClosingAHoldingHandleGivesItsUnitBack) {
  HANDLE a = CreateSemaphoreA(nullptr, 1, 1, "fenro-test-close");
  HANDLE b = CreateSemaphoreA(nullptr, 1, 1, "fenro-test-close");
  ASSERT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  // The unit was taken through a, so closing a returns it even though b keeps the semaphore open.
  // Win32 itself does not do this for semaphores.
  CloseHandle(a);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  CloseHandle(b);
}

TEST_F(NamedSemaphoreTest, TwoProcessesExcludeEachOther) {
  HANDLE h = CreateSemaphoreA(nullptr, 1, 1, "fenro-test-procs");
  auto child = Holder("sem", "fenro-test-procs");
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.ReadLine(), "held");
  DWORD before = GetTickCount();
  EXPECT_EQ(WaitForSingleObject(h, 1000), WAIT_TIMEOUT);
  EXPECT_GE(GetTickCount() - before, 1000u);
  // Our release cannot free the child's unit.
  EXPECT_FALSE(ReleaseSemaphore(h, 1, nullptr));
  // The helper ignores the text; the arrival of a line is what lets it go on to release.
  child.WriteLine("go");
  EXPECT_EQ(child.ReadLine(), "released");
  EXPECT_EQ(child.Wait(), 0);
  // Up to one second of real time.
  EXPECT_EQ(WaitForSingleObject(h, 1000000), WAIT_OBJECT_0);
  // Now the child cannot have it until we let go.
  auto second = Holder("sem", "fenro-test-procs");
  // Gives the second helper real time to start and reach its wait while this process still holds
  // the unit.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ReleaseSemaphore(h, 1, nullptr));
  EXPECT_EQ(second.ReadLine(), "held");
  second.WriteLine("go");
  EXPECT_EQ(second.ReadLine(), "released");
  EXPECT_EQ(second.Wait(), 0);
  CloseHandle(h);
}

TEST_F(NamedSemaphoreTest, KilledHolderDoesNotLeaveItTaken) {
  HANDLE h = CreateSemaphoreA(nullptr, 1, 1, "fenro-test-kill");
  auto child = Holder("sem-keep", "fenro-test-kill");
  ASSERT_EQ(child.ReadLine(), "held");
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  // SIGKILL cannot be caught, so the helper never gets to its own release. The unit has to come
  // back through the death of the process alone.
  child.Kill(SIGKILL);
  EXPECT_EQ(WaitForSingleObject(h, 1000000), WAIT_OBJECT_0);
  ReleaseSemaphore(h, 1, nullptr);
  CloseHandle(h);
}

TEST_F(NamedSemaphoreTest, GlobalNamesLiveInTheSharedFolder) {
  auto child = Holder("sem", "Global\\fenro-test-global");
  ASSERT_EQ(child.ReadLine(), "held");
  // The same base name without the prefix is a separate semaphore, so it can be taken while the
  // helper holds the global one.
  HANDLE local = CreateSemaphoreA(nullptr, 1, 1, "fenro-test-global");
  HANDLE global = CreateSemaphoreA(nullptr, 1, 1, "Global\\fenro-test-global");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(local, 0), WAIT_OBJECT_0) << "another namespace";
  EXPECT_EQ(WaitForSingleObject(global, 0), WAIT_TIMEOUT);
  child.WriteLine("go");
  EXPECT_EQ(child.ReadLine(), "released");
  struct stat st{};
  ASSERT_EQ(stat(global_.c_str(), &st), 0);
  // The sticky bit with full access lets every user add files but not remove those of others.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(stat((global_ + "/s_fenro-test-global").c_str(), &st), 0);
  // With a usual umask such as 022 a plain create would end up as 0644, which would keep other
  // users from opening the file for writing.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(stat((runtime_ + "/fenro/sem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  CloseHandle(local);
  CloseHandle(global);
}

TEST_F(NamedSemaphoreTest, NamesCannotReachOutsideTheirFolder) {
  const char* names[] = {"../escape", "a/b/c", "/tmp/fenro.log", "..", "%2e%2e"};
  for (const char* n : names) {
    HANDLE h = CreateSemaphoreA(nullptr, 1, 1, n);
    ASSERT_NE(h, nullptr) << n;
    CloseHandle(h);
  }
  struct stat st{};
  // This is where "../escape" would land if it were joined to the sem folder as it stands; "a/b/c"
  // would likewise need a folder named a.
  EXPECT_NE(stat((runtime_ + "/fenro/escape").c_str(), &st), 0);
  EXPECT_NE(stat((runtime_ + "/fenro/sem/a").c_str(), &st), 0);
  // A long name still makes a usable file name, distinct from a near twin.
  std::string longA(600, 'a'), longB = longA;
  // 600 characters exceed the usual 255-byte limit for a file name. The two names differ in the
  // last character alone, so plain cutting would make them one semaphore and the wait on b would
  // time out.
  longB.back() = 'b';
  HANDLE a = CreateSemaphoreA(nullptr, 1, 1, longA.c_str());
  HANDLE b = CreateSemaphoreA(nullptr, 1, 1, longB.c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  CloseHandle(a);
  CloseHandle(b);
}

TEST_F(NamedSemaphoreTest, LinkPlantedAtTheLockFileIsNotFollowed) {
  HANDLE first = CreateSemaphoreA(nullptr, 1, 1, "fenro-test-link");
  // Closing leaves the lock file in place, which is why it can be unlinked and replaced by a link
  // below.
  CloseHandle(first);
  std::string victim = runtime_ + "/victim";
  std::string lockFile = runtime_ + "/fenro/sem/s_fenro-test-link";
  ASSERT_EQ(unlink(lockFile.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), lockFile.c_str()), 0);
  EXPECT_EQ(CreateSemaphoreA(nullptr, 1, 1, "fenro-test-link"), nullptr);
  struct stat st{};
  // stat follows links, so failure here means the target does not exist.
  EXPECT_NE(stat(victim.c_str(), &st), 0) << "nothing created through the link";
}

}  // namespace
