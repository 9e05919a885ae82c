// The simulator daemon as a separate process: options, serving clients of two processes,
// and a clean stop on a signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "device_control/device_ids.h"
#include "device_control/zed_chiplayer.h"
#include "platform/devio.h"
#include "platform/handle.h"
#include "test_support/fenro_test.h"
#include "daemon_run.h"

namespace {

using fenro_test::Reap;
using fenro_test::SelfDir;
using fenro_test::Spawn;
using fenro_test::WaitForSocket;

using sim_daemon::DaemonPath;

// One that serves instead of ending is stopped after 10 s.
std::pair<int, std::string> RunDaemon(const std::string& args) { return sim_daemon::RunDaemon(args, 10); }

// A daemon serving usbscan0 in a private folder that FENRO_DEVICE_DIR points at.
class Daemon : public ::testing::Test {
 protected:
  // The folder reaches both sides: the daemon gets it through --dir, the client code in this
  // process through the environment. Waiting for the socket keeps a test from opening the device
  // before it is served.
  void SetUp() override {
    dir = sim_daemon::MakeDeviceDir("fenro-simd");
    ASSERT_FALSE(dir.empty());
    pid = Spawn({DaemonPath(), "--device", "usbscan0", "--dir", dir, "--quiet"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForSocket(dir + "/usbscan0"));
  }
  // Also runs after a test that stopped the daemon itself. Such a test sets pid to -1 once it has
  // reaped the process, since the number may by then belong to another one.
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    // SIGKILL gives the daemon no chance to remove its socket, and rmdir works on an empty folder
    // only. After a clean stop the socket is already gone and this call merely fails.
    unlink((dir + "/usbscan0").c_str());
    rmdir(dir.c_str());
    unsetenv("FENRO_DEVICE_DIR");
  }

  std::string dir;
  pid_t pid = -1;
};

HANDLE OpenDevice() {
  return CreateFileA("\\\\.\\usbscan0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_SYSTEM, nullptr);
}

// One status inquiry and one capability read with its data phase.
bool Exchange(HANDLE h) {
  CZEDChipLayer chip;
  QLX_Device_Status st;
  if (!chip.SendVendorCmd(h, 0x12, 0x02, 0, 0, &st) || st.bySensorStatus != 0x02) return false;
  uint8_t words[28];
  // The length in the command and the length read in the next call are the same 28 bytes, so the
  // data phase is taken in full before the next command goes out.
  if (!chip.SendVendorCmd(h, 0x28, 0x01, 1, 28, &st)) return false;
  if (!chip.GetVendorData(h, words, 28)) return false;
  WORD vid = 0, pid = 0;
  return chip.GetVIDnPID(h, &vid, &pid) && vid == fenro_ids::kVendorId && pid == fenro_ids::kProductId1;
}

TEST(DaemonOptions, HelpListsTheOptionsAndBadValuesAreRefusedInOneLine) {
  FILE* p = popen((DaemonPath() + " --help").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[256];
  while (fgets(buf, sizeof(buf), p)) text += buf;
  EXPECT_EQ(pclose(p), 0);
  // The spaces on both sides pin down an entry of the list: "--no-reply " is not satisfied by
  // "--no-reply-at", nor by a mention inside a sentence.
  for (const char* opt : {"--device", "--dir", "--vid", "--pid", "--condition", "--nvram", "--button-at", "--sheets",
                          "--page", "--jam-at", "--multi-feed-at", "--cover-open-at", "--pick-fail-at", "--empty-after",
                          "--no-reply-at", "--late-reply-at", "--short-reply-at", "--reply-delay", "--no-reply",
                          "--stall-in", "--error-at", "--stale-reply-at", "--stale-error-at", "--stale-data-at", "--interleave", "--block-lines", "--skip-lines",
                          "--stall-after-blocks", "--abort-silent", "--nvram-busy", "--quiet", "--help", "--version"})
    EXPECT_NE(text.find(std::string("  ") + opt + " "), std::string::npos) << opt;
  FILE* v = popen((DaemonPath() + " --version").c_str(), "r");
  ASSERT_NE(v, nullptr);
  std::string version;
  while (fgets(buf, sizeof(buf), v)) version += buf;
  EXPECT_EQ(pclose(v), 0);
  // rfind with position 0 can match at the very start only, which makes it a test for a prefix.
  EXPECT_EQ(version.rfind("fenro-scanner-sim 0.", 0), 0u) << version;

  // Covers missing values, values out of range (10000 is above FFFF), trailing text, options that
  // exclude each other and malformed requests. The arguments are split by the shell, so none may
  // need quoting.
  const char* bad[] = {"--bogus", "--device scanner0", "--vid xyz", "--vid 10000", "--device", "--button-at 300",
                       "--button-at x:1", "--button-at 10:100", "--button-at 10:", "--sheets -1", "--sheets 2x",
                       "--sheets", "--page /nonexistent/page.pgm", "--page /dev/null", "--sheets 2 --page x.pgm",
                       "--jam-at 0", "--jam-at one", "--multi-feed-at", "--cover-open-at 1.5", "--pick-fail-at -2",
                       "--empty-after x", "--jam-at 1 --empty-after 3", "--no-reply-at 0", "--no-reply-at 2/14",
                       "--no-reply-at 2/14050", "--no-reply-at x/1405", "--late-reply-at 3", "--late-reply-at 3,",
                       "--late-reply-at 3,700000", "--short-reply-at 1,16", "--short-reply-at 1/1405", "--reply-delay -5",
                       "--condition 1g", "--error-at 1", "--error-at 1,xyz", "--stale-reply-at 0", "--stale-reply-at 1,5",
                       "--stale-error-at 2", "--stale-error-at 2/2810,xyz", "--stale-data-at", "--stale-data-at 1/28", "--interleave abba", "--block-lines 0",
                       "--block-lines 256", "--skip-lines x", "--stall-after-blocks", "--nvram-busy -1"};
  for (const char* args : bad) {
    SCOPED_TRACE(args);
    // A bad value that was accepted would leave the daemon serving; the time limit then ends it
    // with status 124, so the test fails instead of hanging.
    const auto [status, err] = RunDaemon(args);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("fenro-scanner-sim: ", 0), 0u) << err;
  }
}

// What a path is: its type, size and time of change, and its first bytes.
struct Snapshot {
  mode_t mode = 0;
  // A path that does not exist keeps these defaults, and -1 sets it apart from an empty file,
  // whose size is 0.
  off_t size = -1;
  struct timespec mtime {};
  std::string head;
  bool operator==(const Snapshot& o) const {
    // Nanoseconds are compared too, so that a rewrite within the same second shows.
    return mode == o.mode && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           head == o.head;
  }
};
Snapshot Take(const std::string& path) {
  Snapshot s;
  struct stat st {};
  // lstat describes the path itself, not the target of a link.
  if (lstat(path.c_str(), &st) != 0) return s;
  s.mode = st.st_mode;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  // Opening a FIFO for reading would block until a writer came, and one of the cases below is a
  // FIFO; folders and FIFOs are compared by their metadata alone.
  if (S_ISREG(st.st_mode)) {
    FILE* f = std::fopen(path.c_str(), "rb");
    char buf[64];
    if (f != nullptr) {
      // The length is what fread returned, so a file shorter than the buffer adds no stray bytes.
      s.head.assign(buf, std::fread(buf, 1, sizeof buf, f));
      std::fclose(f);
    }
  }
  return s;
}

// A file of `header` that is `total` bytes long, all but the header a hole.
bool MakeSparse(const std::string& path, const std::string& header, off_t total) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size();
  // Closing writes out the buffered header, so it is in the file before truncate extends it.
  std::fclose(f);
  return ok && ::truncate(path.c_str(), total) == 0;
}

TEST(DaemonOptions, HostilePagesAreRefusedInOneLineBeforeAnyIsReadAndLeftAsTheyAre) {
  const std::string dir = fenro_test::MakeTempDir("simpages");
  const std::string path = dir + "/page.pnm";
  // The ll suffix makes the product 64 bits wide: 65535 * 65535 is 4294836225, already too large
  // for an int.
  const off_t huge = 65535ll * 65535 * 6 + 64;  // what the header claims, as a hole
  // The cases that break a size limit are long enough for their headers, so length cannot be the
  // reason for the refusal: "P6 5377 10 255" and its newline take 15 bytes, and the pixels 5377 *
  // 3 * 10. The one called shorter than its header has 1000 bytes where 30015 are needed.
  const struct Case {
    const char* what;
    std::function<bool()> make;
  } cases[] = {
      {"a sparse page of 65535 by 65535 at 16 bits", [&] { return MakeSparse(path, "P6 65535 65535 65535\n", huge); }},
      {"a page one pixel wider than the bed", [&] { return MakeSparse(path, "P6 5377 10 255\n", 5377 * 3 * 10 + 15); }},
      {"a page one line longer than a long page", [&] { return MakeSparse(path, "P5 10 20401 255\n", 10 * 20401 + 16); }},
      {"a bitmap wider than the bed", [&] { return MakeSparse(path, "P4 5377 1\n", 700); }},
      {"grey of maxval 1", [&] { return MakeSparse(path, "P5 4 4 1\n", 9 + 16); }},
      {"colour of maxval 1", [&] { return MakeSparse(path, "P6 4 4 1\n", 9 + 48); }},
      {"grey of 12 bits", [&] { return MakeSparse(path, "P5 4 4 4095\n", 12 + 32); }},
      {"shorter than its header", [&] { return MakeSparse(path, "P6 100 100 255\n", 1000); }},
      {"a header of endless digits", [&] { return MakeSparse(path, "P6 " + std::string(5000, '9'), 6000); }},
      {"a header of endless comments", [&] { return MakeSparse(path, "P6\n" + std::string(1 << 17, '#'), 1 << 18); }},
      {"a folder", [&] { return ::mkdir(path.c_str(), 0700) == 0; }},
      {"a FIFO", [&] { return ::mkfifo(path.c_str(), 0600) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made here and not ahead of the loop, because all cases use the same path; each is removed
    // before the next is created.
    ASSERT_TRUE(c.make());
    const Snapshot before = Take(path);
    const auto [status, err] = RunDaemon("--dir " + dir + " --quiet --page " + path);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("fenro-scanner-sim: --page " + path + ": ", 0), 0u) << err;
    // The snapshot includes the time of change, so even writing the same bytes back would be
    // noticed.
    EXPECT_TRUE(Take(path) == before);
    // rmdir succeeds for the folder case; for a file or a FIFO it fails and unlink does the work.
    if (::rmdir(path.c_str()) != 0) ::unlink(path.c_str());
  }
  // The largest page the scanner takes, 5376 by 20400 at 48 bits (658 MB), is served, and is
  // not read ahead of a scan.
  ASSERT_TRUE(MakeSparse(path, "P6 5376 20400 65535\n", 5376ll * 20400 * 6 + 21));
  const pid_t pid = Spawn({DaemonPath(), "--dir", dir, "--quiet", "--page", path});
  ASSERT_GT(pid, 0);
  // An expectation and not an assertion: if the socket fails to appear, the test still goes on to
  // stop and reap the daemon.
  EXPECT_TRUE(WaitForSocket(dir + "/usbscan0"));
  ::kill(pid, SIGTERM);
  // main blocks SIGTERM before the server starts, so once the socket is there the signal leads to
  // an orderly return with 0.
  EXPECT_EQ(Reap(pid), 0);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

TEST_F(Daemon, ServesAClientAndStopsCleanlyOnASignal) {
  HANDLE h = OpenDevice();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(Exchange(h));
  CloseHandle(h);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(Reap(pid), 0);
  // The process is reaped; this keeps TearDown from signalling its old number.
  pid = -1;
  struct stat st {};
  EXPECT_NE(lstat((dir + "/usbscan0").c_str(), &st), 0) << "socket left behind";
  // With the socket gone a new open has to fail, not hand out a handle to nothing.
  EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
}

// The handle stays open over the stop, so an idle client must not hold up the daemon's exit. It is
// closed last, after a command on it has failed.
TEST_F(Daemon, StopsOnInterruptWithAClientStillConnected) {
  HANDLE h = OpenDevice();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_EQ(kill(pid, SIGINT), 0);
  EXPECT_EQ(Reap(pid), 0);
  pid = -1;
  struct stat st {};
  EXPECT_NE(lstat((dir + "/usbscan0").c_str(), &st), 0);
  CZEDChipLayer chip;
  QLX_Device_Status s;
  EXPECT_FALSE(chip.SendVendorCmd(h, 0x12, 0x02, 0, 0, &s));  // the device is gone
  CloseHandle(h);
}

TEST_F(Daemon, TwoProcessesUseTheDeviceAtOnce) {
  HANDLE h = OpenDevice();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The second process is this test program again, running only the child's side.
  setenv("FENRO_SIM_CHILD", "1", 1);
  // The child inherits FENRO_DEVICE_DIR from SetUp and so finds the same daemon. FENRO_SIM_CHILD
  // is set just around the spawn, and the filter limits the child to the one test that looks for
  // it.
  pid_t child = Spawn({SelfDir() + "/tool_sim_daemon_test", "--gtest_filter=ChildSide.Exchange"});
  unsetenv("FENRO_SIM_CHILD");
  ASSERT_GT(child, 0);
  int rounds = 0;
  int status = -1;
  // Exchanges of this process go on while the child runs its own.
  for (int i = 0; i < 10000; ++i) {
    EXPECT_TRUE(Exchange(h));
    ++rounds;
    int st = 0;
    // With WNOHANG waitpid returns 0 while the child still runs and its pid once it has ended, so
    // the loop goes on exchanging until then.
    if (waitpid(child, &st, WNOHANG) == child) {
      // Death by a signal becomes 128 plus its number, which cannot be mistaken for the 0 of a
      // pass.
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
  }
  // Reached with -1 if the child outlasts all the rounds; it is then waited for here, so it is not
  // left behind.
  if (status == -1) status = Reap(child);
  EXPECT_EQ(status, 0);
  EXPECT_GE(rounds, 1);
  // Once more after the child has gone: its disconnecting must not have disturbed this connection.
  EXPECT_TRUE(Exchange(h));
  CloseHandle(h);
}

TEST(ChildSide, Exchange) {
  // In an ordinary run of the whole program no daemon is up for this test, so it skips itself
  // unless the parent test set the variable.
  if (std::getenv("FENRO_SIM_CHILD") == nullptr) GTEST_SKIP() << "runs as the second process only";
  HANDLE h = OpenDevice();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The assertion ends the child at the first failed exchange and prints its number; the failure
  // reaches the parent as a nonzero exit status.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Exchange(h)) << i;
  CloseHandle(h);
}

}  // namespace
