/*
 * Exercises named semaphores through the Win32-style create, open, wait, release and close calls,
 * within one process, across threads and against helper processes. The fixture points the private
 * and the shared lock folder at fresh temporary places and shortens platform time, so a test
 * starts without names left by an earlier one. Helper processes talk over pipes in a fixed order:
 * the test reads "held" before it relies on the child owning the unit, and writes "go" to have it
 * given back. Later tests first plant a link, a lock file or an unsuitable folder, then check the
 * refusal, the last error and the text caught from standard error.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "platform/core/paths.h"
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
    // Only the parent exists after this: "/shared" is left unmade, so a test can let the platform
    // create it and check its mode, or make an unsuitable one itself.
    global_ = fenro_test::MakeTempDir("sem-global") + "/shared";
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv("FENRO_GLOBAL_DIR", global_.c_str(), 1);
    // With the factor 0.001, the waits of 1000000 ms further down should last about one real
    // second at most, well inside the watchdog's 30.
    platform::SetTimeScale(0.001);
  }
  // The scale belongs to the whole process, so it must go back to 1.0 or later tests would run on
  // shortened time.
  void TearDown() override { platform::SetTimeScale(1.0); }

  fenro_test::Child Holder(const char* cmd, const std::string& name) {
    return fenro_test::Child({FENRO_CORE_HELPER, cmd, name});
  }

  std::string runtime_, global_;
  // As a member it starts counting before SetUp runs. It measures with the standard library's
  // clock, so the platform's time scale does not change its limit.
  fenro_test::Watchdog watchdog_{std::chrono::seconds(30)};
};

TEST_F(NamedSemaphoreTest, CreateThenOpenReportsAlreadyExists) {
  // A stale value, so the check below proves that a successful create itself sets the last error
  // to success.
  SetLastError(99);
  HANDLE a = CreateSemaphoreA(nullptr, 1, 1, "fenro-test-exists");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE b = CreateSemaphoreA(nullptr, 1, 1, "fenro-test-exists");
  ASSERT_NE(b, nullptr);
  // The second create still returns a usable handle. Only the last error tells it from a first
  // create, so it must be read before another call changes it.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  HANDLE c = OpenSemaphoreA(SYNCHRONIZE, FALSE, "fenro-test-exists");
  EXPECT_NE(c, nullptr);
  // Both handles name one semaphore.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  // The wait through a took the count from 1 to 0, so b finds nothing until a releases.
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
  // The lock file is still there from before, yet this counts as a new semaphore: success, not
  // ERROR_ALREADY_EXISTS.
  HANDLE d = CreateSemaphoreA(nullptr, 1, 1, "fenro-test-exists");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(d);
}

TEST_F(NamedSemaphoreTest, SecondWaitBySameThreadWaitsLikeAnyOther) {
  HANDLE h = CreateSemaphoreA(nullptr, 1, 1, "fenro-test-same-thread");
  ASSERT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  // Unlike a mutex, a semaphore has no owning thread that may enter again, so the same thread is
  // refused too.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  DWORD before = GetTickCount();
  EXPECT_EQ(WaitForSingleObject(h, 500), WAIT_TIMEOUT);
  // The difference is unsigned, so it stays right even if the tick count wraps between the two
  // readings.
  EXPECT_GE(GetTickCount() - before, 500u) << "waited to its limit";
  // Any thread of the process may give the unit back.
  BOOL released = FALSE;
  // The join comes before released is read, as the thread writes it through a reference.
  std::thread([&] { released = ReleaseSemaphore(h, 1, nullptr); }).join();
  EXPECT_TRUE(released);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  CloseHandle(h);
}

TEST_F(NamedSemaphoreTest, ReleaseBeyondMaximumFails) {
  HANDLE h = CreateSemaphoreA(nullptr, 1, 1, "fenro-test-posts");
  SetLastError(0);
  // The count is already at its maximum of 1, and 1 + 1 = 2 would pass it.
  EXPECT_FALSE(ReleaseSemaphore(h, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  ASSERT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  LONG prev = -1;
  // The count is 0 now, and 0 + 2 is still above 1. The release is refused whole, not cut down to
  // one unit; the next release sees a previous count of 0, which proves nothing was added.
  EXPECT_FALSE(ReleaseSemaphore(h, 2, &prev));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_TRUE(ReleaseSemaphore(h, 1, &prev));
  EXPECT_EQ(prev, 0);
  CloseHandle(h);
}

TEST_F(NamedSemaphoreTest, InitialCountBelowMaximumAndCountsAboveOne) {
  // Starts with one of three units, so the second wait below times out though the maximum is not
  // reached.
  HANDLE h = CreateSemaphoreA(nullptr, 1, 3, "fenro-test-three");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  LONG prev = -1;
  // 0 + 3 = 3 just meets the maximum; the three waits that follow drain it and a fourth finds
  // nothing.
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
  // No release comes first. On Windows closing a handle leaves the count alone; here the unit
  // taken through a returns, while b keeps the semaphore in being.
  CloseHandle(a);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  CloseHandle(b);
}

TEST_F(NamedSemaphoreTest, TwoProcessesExcludeEachOther) {
  HANDLE h = CreateSemaphoreA(nullptr, 1, 1, "fenro-test-procs");
  auto child = Holder("sem", "fenro-test-procs");
  ASSERT_TRUE(child.started());
  // This line is the meeting point: before it the child may not have taken the unit, and the timed
  // wait below could succeed.
  ASSERT_EQ(child.ReadLine(), "held");
  DWORD before = GetTickCount();
  EXPECT_EQ(WaitForSingleObject(h, 1000), WAIT_TIMEOUT);
  EXPECT_GE(GetTickCount() - before, 1000u);
  // Our release cannot free the child's unit.
  EXPECT_FALSE(ReleaseSemaphore(h, 1, nullptr));
  child.WriteLine("go");
  EXPECT_EQ(child.ReadLine(), "released");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(WaitForSingleObject(h, 1000000), WAIT_OBJECT_0);
  // Now the child cannot have it until we let go.
  auto second = Holder("sem", "fenro-test-procs");
  // Real time, to let the second child reach its wait. A slow child does no harm: it then takes
  // the unit after the release, and the checks hold either way.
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
  // SIGKILL cannot be caught, so the child runs no cleanup of its own; the unit has to come back
  // through the process's death alone.
  child.Kill(SIGKILL);
  EXPECT_EQ(WaitForSingleObject(h, 1000000), WAIT_OBJECT_0);
  ReleaseSemaphore(h, 1, nullptr);
  CloseHandle(h);
}

TEST_F(NamedSemaphoreTest, GlobalNamesLiveInTheSharedFolder) {
  auto child = Holder("sem", "Global\\fenro-test-global");
  ASSERT_EQ(child.ReadLine(), "held");
  HANDLE local = CreateSemaphoreA(nullptr, 1, 1, "fenro-test-global");
  HANDLE global = CreateSemaphoreA(nullptr, 1, 1, "Global\\fenro-test-global");
  // Read right after the global create: the child already has that name. The local create before
  // it must not count as the same semaphore.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(local, 0), WAIT_OBJECT_0) << "another namespace";
  EXPECT_EQ(WaitForSingleObject(global, 0), WAIT_TIMEOUT);
  child.WriteLine("go");
  EXPECT_EQ(child.ReadLine(), "released");
  struct stat st{};
  ASSERT_EQ(stat(global_.c_str(), &st), 0);
  // The mask 07777 takes in the sticky bit, which stops users from removing one another's files in
  // a folder that everyone may write.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(stat((global_ + "/s_fenro-test-global").c_str(), &st), 0);
  // The exact mode is checked, so a umask that trims group or other write access would show here.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(stat((runtime_ + "/fenro/sem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  CloseHandle(local);
  CloseHandle(global);
}

TEST_F(NamedSemaphoreTest, NamesCannotReachOutsideTheirFolder) {
  // These try a parent step, nested folders, an absolute path and a percent-encoded "..". Each
  // must still give a semaphore, with the name turned into a plain file in the folder.
  const char* names[] = {"../escape", "a/b/c", "/tmp/fenro.log", "..", "%2e%2e"};
  for (const char* n : names) {
    HANDLE h = CreateSemaphoreA(nullptr, 1, 1, n);
    ASSERT_NE(h, nullptr) << n;
    CloseHandle(h);
  }
  struct stat st{};
  EXPECT_NE(stat((runtime_ + "/fenro/escape").c_str(), &st), 0);
  EXPECT_NE(stat((runtime_ + "/fenro/sem/a").c_str(), &st), 0);
  // A long name still makes a usable file name, distinct from a near twin.
  std::string longA(600, 'a'), longB = longA;
  // The names differ only in the last of 600 characters. Cutting them to a file name's usual
  // length would merge them, and the second wait below would then time out.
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
  // Made and closed once so that the folder and lock file exist; the unlink below then also proves
  // that the path is the right one.
  HANDLE first = CreateSemaphoreA(nullptr, 1, 1, "fenro-test-link");
  CloseHandle(first);
  std::string victim = runtime_ + "/victim";
  std::string lockFile = runtime_ + "/fenro/sem/s_fenro-test-link";
  ASSERT_EQ(unlink(lockFile.c_str()), 0);
  // The link dangles on purpose: opening through it with creation allowed would make the victim
  // file, which the last check would find.
  ASSERT_EQ(symlink(victim.c_str(), lockFile.c_str()), 0);
  EXPECT_EQ(CreateSemaphoreA(nullptr, 1, 1, "fenro-test-link"), nullptr);
  struct stat st{};
  EXPECT_NE(stat(victim.c_str(), &st), 0) << "nothing created through the link";
}

}  // namespace

namespace {

// Everything written to standard error (the debugger output) while it lives.
class CapturedStderr {
 public:
  CapturedStderr() : path_(fenro_test::MakeTempDir("stderr") + "/err") {
    // Flushed before the switch so text already buffered goes to the old stream. The swap is made
    // on descriptor 2, so writes that bypass stdio are caught too.
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() { Restore(); }
  std::string Text() {
    // Ends the capture before reading, so the file is complete and later failure messages reach
    // the real standard error.
    Restore();
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    // Marks the stream as restored, so the destructor after Text() does nothing instead of closing
    // a descriptor twice.
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Searching on from at + 1 also counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Makes a folder or file look owned by another user: really so when the test runs as root,
// else by having the checks take this process for another user.
class OtherOwner {
 public:
  // Undone in the destructor, so a test that stops at a failed assertion does not leave the
  // pretended user set for the next.
  ~OtherOwner() { platform::detail::SetCheckedUserForTest(static_cast<uid_t>(-1)); }
  void Give(const std::string& path) {
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(path.c_str(), kOther, kOther), 0);
    } else {
      // Not tied to path: while this is set, everything the process owns looks foreign to the
      // checks.
      platform::detail::SetCheckedUserForTest(::geteuid() + 1);
    }
  }
  static constexpr uid_t kOther = 65534;
};

TEST_F(NamedSemaphoreTest, ACountPlantedInASharedLockFileIsNotTaken) {
  // Another user made the lock file with a count of 2 and keeps it open.
  ASSERT_EQ(::mkdir(global_.c_str(), 01777), 0);
  // mkdir's mode is trimmed by the umask, so the exact bits need a chmod.
  ASSERT_EQ(::chmod(global_.c_str(), 01777), 0);
  const std::string file = global_ + "/s_fenro-test-planted";
  const int planted = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(planted, 0);
  ASSERT_EQ(::fchmod(planted, 0666), 0);
  const uint32_t two = 2;
  ASSERT_EQ(::pwrite(planted, &two, sizeof two, 0), static_cast<ssize_t>(sizeof two));
  struct flock presence{};
  presence.l_type = F_RDLCK;
  presence.l_whence = SEEK_SET;
  presence.l_len = 1;
  // An open-file-description lock belongs to this descriptor and not to the process, so it
  // conflicts with the platform's own descriptors as another process's would. The zeroed l_pid is
  // required for it.
  ASSERT_EQ(::fcntl(planted, F_OFD_SETLK, &presence), 0);
  OtherOwner other;
  // Only as root: the pretended user would also make the shared folder look foreign, and the
  // create would be refused before the file was reached.
  if (::geteuid() == 0) other.Give(file);

  // Two holders of a one-unit semaphore still exclude each other.
  HANDLE a = CreateSemaphoreA(nullptr, 1, 1, "Global\\fenro-test-planted");
  HANDLE b = CreateSemaphoreA(nullptr, 1, 1, "Global\\fenro-test-planted");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseSemaphore(a, 1, nullptr));
  EXPECT_FALSE(ReleaseSemaphore(a, 1, nullptr)) << "one unit, whatever the file says";
  // Open passes no maximum, so this checks that the planted 2 does not come in that way either:
  // opened gets one unit and a gets none.
  HANDLE opened = OpenSemaphoreA(SYNCHRONIZE, FALSE, "Global\\fenro-test-planted");
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  CloseHandle(opened);
  CloseHandle(a);
  CloseHandle(b);
  ::close(planted);

  // A private lock file of our own keeps its count.
  HANDLE three = CreateSemaphoreA(nullptr, 3, 3, "fenro-test-own");
  // The arguments 1, 1 do not replace the existing count; all three units can be taken through
  // this handle.
  HANDLE again = CreateSemaphoreA(nullptr, 1, 1, "fenro-test-own");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0) << i;
  CloseHandle(three);
  CloseHandle(again);
}

TEST_F(NamedSemaphoreTest, AnUntrustedSharedFolderIsRefusedAndReportedOnce) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir, OtherOwner&)> make;
    DWORD error;
    const char* reason;
    bool inTheWay;  // the mend removes what is there first
  };
  const Case cases[] = {
      {"another user's folder",
       [](const std::string& dir, OtherOwner& other) {
         ASSERT_EQ(::mkdir(dir.c_str(), 01777), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
         other.Give(dir);
       },
       ERROR_ACCESS_DENIED, "owned by another user", false},
      {"not sticky",
       [](const std::string& dir, OtherOwner&) {
         ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
       },
       ERROR_ACCESS_DENIED, "not sticky", false},
      {"a link",
       [](const std::string& dir, OtherOwner&) {
         const std::string target = dir + "-target";
         ASSERT_EQ(::mkdir(target.c_str(), 01777), 0);
         // The target has the right mode, so the link itself is the only ground for refusal.
         ASSERT_EQ(::symlink(target.c_str(), dir.c_str()), 0);
       },
       ERROR_ACCESS_DENIED, "not a folder", true},
      {"a file in the way",
       [](const std::string& dir, OtherOwner&) { std::ofstream(dir) << "x"; },
       ERROR_ACCESS_DENIED, "not a folder", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new path for each case, so an earlier case's report cannot stand in for this one's.
    const std::string dir = fenro_test::MakeTempDir("sem-untrusted") + "/shared";
    setenv("FENRO_GLOBAL_DIR", dir.c_str(), 1);
    OtherOwner other;
    c.make(dir, other);
    CapturedStderr err;
    // Both tries must fail alike, while the message is expected only once.
    for (int i = 0; i < 2; ++i) {
      SetLastError(0);
      EXPECT_EQ(CreateSemaphoreA(nullptr, 1, 1, "Global\\fenro-test-untrusted"), nullptr);
      EXPECT_EQ(GetLastError(), c.error);
    }
    // Asked after the failure, the platform names the same cause, and leaves the last error.
    SetLastError(ERROR_ACCESS_DENIED);
    const std::string trouble = platform::GlobalFolderTrouble();
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    const std::string text = err.Text();
    const std::string said = "the shared lock folder \"" + dir + "\" is not used: " + c.reason;
    EXPECT_EQ(Count(text, "fenro: " + said), 1u) << text;
    // rfind from position 0 tests for a prefix: the text may go on after the reason.
    EXPECT_EQ(trouble.rfind(said, 0), 0u) << trouble;
    // How root makes it what it must be; this folder is not the one the install makes.
    const std::string mend = std::string("; to mend it, run \"sudo ") + (c.inTheWay ? "rm " + dir + " && sudo " : "") +
                             "install -d -m 1777 -o root -g root " + dir + "\"\n";
    EXPECT_EQ(Count(text, mend), 1u) << text;
    struct stat st{};
    // lstat, so that even a dangling link left there would be noticed.
    EXPECT_NE(::lstat((dir + "/s_fenro-test-untrusted").c_str(), &st), 0) << "nothing made in it";
    // Names of a session's own still work.
    HANDLE local = CreateSemaphoreA(nullptr, 1, 1, "fenro-test-untrusted");
    EXPECT_NE(local, nullptr);
    CloseHandle(local);
  }
  // A sound folder has nothing to say.
  setenv("FENRO_GLOBAL_DIR", global_.c_str(), 1);
  EXPECT_EQ(platform::GlobalFolderTrouble(), "");

  // A relative folder is no folder at all.
  setenv("FENRO_GLOBAL_DIR", "relative/shared", 1);
  CapturedStderr err;
  for (int i = 0; i < 2; ++i) {
    SetLastError(0);
    EXPECT_EQ(CreateSemaphoreA(nullptr, 1, 1, "Global\\fenro-test-untrusted"), nullptr);
    // A different error from the cases above: here the setting is wrong, whatever is on the disk.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  }
  const std::string text = err.Text();
  EXPECT_EQ(Count(text, "fenro: the shared lock folder \"relative/shared\" is not used: "
                        "FENRO_GLOBAL_DIR is not an absolute path"),
            1u)
      << text;
  struct stat st{};
  EXPECT_NE(::lstat("relative", &st), 0);
}

}  // namespace
