/*
 * Exercises the two locks of the log: a critical section for the threads of one process, and a
 * named resource that also excludes other processes. The fixture gives each test its own runtime
 * directory, so names cannot clash with those of another run. Most cases check the state of a name
 * through IsFree, which tries to take it with a fresh object. The last test starts helper
 * processes and reads the order of their entries back from a shared file.
 */
#include "logging/lock_primitives.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/thread.h"
#include "test_support/fenro_test.h"
#include "platform/time.h"

extern char** environ;

namespace {

class LockPrimitivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fenro_test::MakeTempDir("locks");
    ASSERT_NE(dir_, fenro_test::TestTmpRoot());
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);  // semaphores of this test only
    platform::SetTimeScale(0.001);
  }
  void TearDown() override { platform::SetTimeScale(1.0); }

  // The semaphore is free when a fresh object can take it at once.
  static bool IsFree(const char* name) {
    // A probe that gets the lock gives it back in its destructor, so asking does not change the
    // state.
    CLockableResource probe(name);
    return probe.Lock(0) == TRUE;
  }

  std::string dir_;
  fenro_test::Watchdog watchdog_{std::chrono::seconds(30)};
};

TEST_F(LockPrimitivesTest, CriticalSectionNestsForItsThreadAndGuardsAScope) {
  CCriticalSection2 cs;
  std::atomic<bool> otherIn{false};
  std::thread other;
  {
    CAutoCriticalSection outer(&cs);
    CAutoCriticalSection inner(&cs);  // the owning thread enters again
    // Started while both guards are held. The join has to wait until the scope ends, as this
    // thread would otherwise wait for one that is waiting for it.
    other = std::thread([&] {
      CAutoCriticalSection guard(&cs);
      otherIn = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(otherIn.load());
  }
  // Leaving both scopes lets the other thread in.
  other.join();
  EXPECT_TRUE(otherIn.load());
  CAutoCriticalSection none(nullptr);  // a null section is ignored
}

TEST_F(LockPrimitivesTest, LockUnlockAndTheOwnerRule) {
  const char* name = "C:\\Logs\\fenro.log";
  CLockableResource a(name);
  EXPECT_FALSE(a.Unlock()) << "never locked";
  EXPECT_TRUE(IsFree(name)) << "a refused unlock leaves the count as it was";
  ASSERT_TRUE(a.Lock(1000));
  EXPECT_FALSE(IsFree(name));
  // The names differ only in the characters that are left out: the same semaphore.
  EXPECT_FALSE(IsFree("CLogsfenro.log"));
  EXPECT_TRUE(a.Unlock());
  EXPECT_FALSE(a.Unlock()) << "the second unlock does nothing";
  EXPECT_TRUE(IsFree(name));
}

TEST_F(LockPrimitivesTest, SecondLockBySameThreadWaitsAndTimesOut) {
  CLockableResource a("same-thread");
  ASSERT_TRUE(a.Lock(0));
  CLockableResource b("same-thread");
  EXPECT_FALSE(b.Lock(0));
  DWORD before = GetTickCount();
  EXPECT_FALSE(a.Lock(200)) << "no owner thread: the holder waits like any other";
  // Unsigned subtraction keeps the elapsed time right even if the tick count wraps between the two
  // readings.
  EXPECT_GE(GetTickCount() - before, 200u);
  // Another thread of the owning process may release.
  BOOL released = FALSE;
  // Joining before released is read makes the other thread's write visible here.
  std::thread([&] { released = a.Unlock(); }).join();
  EXPECT_TRUE(released);
  EXPECT_TRUE(b.Lock(0));
}

TEST_F(LockPrimitivesTest, DestroyingALockedObjectReleasesIt) {
  {
    CLockableResource a("destroyed");
    ASSERT_TRUE(a.Lock(0));
    EXPECT_FALSE(IsFree("destroyed"));
  }
  EXPECT_TRUE(IsFree("destroyed"));
}

TEST_F(LockPrimitivesTest, NamesThatCannotLock) {
  // The third name consists solely of characters that are left out, so nothing remains of it and
  // it behaves like the empty one.
  const char* names[] = {nullptr, "", "\\:\\"};
  for (const char* n : names) {
    CLockableResource r(n);
    EXPECT_FALSE(r.Lock(0)) << (n ? n : "(null)");
    EXPECT_FALSE(r.Unlock());
  }
}

TEST_F(LockPrimitivesTest, UnlockFromAProcessThatDoesNotOwnItDoesNothing) {
  CLockableResource a("forked");
  ASSERT_TRUE(a.Lock(0));
  pid_t pid = fork();
  // _exit skips destructors, so the child's copy of the lock is not destroyed and only the
  // explicit Unlock is tested. Status 1 would mean that the child was allowed to release.
  if (pid == 0) {
    // The child holds a copy of the object whose owner is the parent.
    _exit(a.Unlock() ? 1 : 0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's Unlock returned TRUE";
  EXPECT_FALSE(IsFree("forked"));
  EXPECT_TRUE(a.Unlock());
}

TEST_F(LockPrimitivesTest, TwoProcessesCommittingToOneNameAreSerialised) {
  std::string out = dir_ + "/commits.txt";
  std::string name = dir_ + "/fenro.log";  // a log path, as the log writer uses it
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> args = {FENRO_LOCK_HELPER, "lock", name, out, "15"};
    // The pointers refer to the strings in args, which must therefore outlive the spawn call; the
    // null entry ends the list.
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::ifstream in(out);
  std::string line, inside;
  int pairs = 0;
  // Under mutual exclusion each "in" is followed by the "out" of the same process. A second "in"
  // before that finds inside still set and fails.
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    std::string who = line.substr(0, sp), what = line.substr(sp + 1);
    if (what == "in") {
      EXPECT_TRUE(inside.empty()) << who << " entered while " << inside << " was inside";
      inside = who;
    } else {
      EXPECT_EQ(inside, who);
      inside.clear();
      ++pairs;
    }
  }
  // Two helpers with 15 rounds each give 30 pairs, so a lost or incomplete round shows up as well.
  EXPECT_EQ(pairs, 30);
}

}  // namespace
