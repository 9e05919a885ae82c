// Two users of one machine scan from one scanner, one after the other, with the shared lock
// folder that the install's tmpfiles.d entry makes at boot; a lock folder that one of them
// made is refused, named and mended. Runs as root only: each user is a process of its own uid.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "scan_files.h"
#include "test_support/fenro_test.h"

namespace {

using scan_files::Exists;
using scan_files::Slurp;

// Two users of a case's own: the cases run at once, and /tmp/fenro-<uid> is one folder per uid.
uid_t FirstUserOf(const char* testName) {
  uid_t n = 0;
  for (const char* c = testName; *c != '\0'; ++c) n = n * 31 + static_cast<unsigned char>(*c);
  return 60100 + 2 * (n % 400);
}

class TwoUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the tool as two users";
    kFirst = FirstUserOf(::testing::UnitTest::GetInstance()->current_test_info()->name());
    kSecond = kFirst + 1;
    if (std::system("command -v setpriv >/dev/null && command -v systemd-tmpfiles >/dev/null") != 0)
      GTEST_SKIP() << "needs setpriv and systemd-tmpfiles";
    char tmpl[] = "/tmp/fenro-2u-XXXXXX";  // short: socket paths are limited to 108 bytes
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    // The boot-time step, under a root of the test's own.
    ASSERT_EQ(::mkdir((dir_ + "/root").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir_ + "/root/tmp").c_str(), 01777), 0);
    ASSERT_EQ(::chmod((dir_ + "/root/tmp").c_str(), 01777), 0);
    ASSERT_EQ(Shell("systemd-tmpfiles --create --root='" + dir_ + "/root' '" FENRO_TMPFILES_SOURCE "'"), 0);
    locks_ = dir_ + "/root/tmp/fenro-global";
    // The scanner, served by root in the system folder, which every user may reach.
    system_ = dir_ + "/sys";
    ASSERT_EQ(::mkdir(system_.c_str(), 0755), 0);
    daemon_ = fenro_test::Spawn({FENRO_SCANNER_SIM, "--dir", system_, "--quiet", "--sheets", "6"});
    ASSERT_GT(daemon_, 0);
    ASSERT_TRUE(fenro_test::WaitForSocket(system_ + "/usbscan0"));
    ASSERT_EQ(::chmod((system_ + "/usbscan0").c_str(), 0666), 0);
    for (uid_t u : {kFirst, kSecond}) {
      const std::string home = Home(u);
      ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
      ASSERT_EQ(::chown(home.c_str(), u, u), 0);
      ASSERT_EQ(As(u, std::string("--register ") + FENRO_SCANIF_LIBRARY), 0) << Err(u);
    }
  }
  void TearDown() override {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      EXPECT_EQ(fenro_test::Reap(daemon_), 0);
    }
    if (!dir_.empty()) Shell("rm -rf '" + dir_ + "'");
    // The users' folders where no runtime folder is set.
    if (kFirst != 0)
      for (uid_t u : {kFirst, kSecond}) Shell("rm -rf " + Fallback(u));
  }
  uid_t kFirst = 0, kSecond = 0;
  static std::string Fallback(uid_t u) { return "/tmp/fenro-" + std::to_string(u); }

  static int Shell(const std::string& cmd) {
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
  std::string Home(uid_t u) const { return dir_ + "/u" + std::to_string(u); }
  std::string Err(uid_t u) const { return Slurp(Home(u) + "/err.txt"); }

  // fenro-scan as user u, with nothing of root's environment: its own registry, runtime and
  // device folders (unless `fallback`: then none is set, as outside a login session), the
  // system folder and the shared lock folder.
  int As(uid_t u, const std::string& args, bool fallback = false) {
    const std::string id = std::to_string(u), home = Home(u);
    const std::string folders =
        fallback ? std::string() : "XDG_RUNTIME_DIR='" + home + "' FENRO_DEVICE_DIR='" + home + "/devices' ";
    return Shell("setpriv --reuid=" + id + " --regid=" + id + " --clear-groups env -i PATH=/usr/bin:/bin HOME='" +
                 home + "' FENRO_REGISTRY='" + home + "/registry.sqlite' " + folders + "FENRO_SYSTEM_DEVICE_DIR='" + system_ +
                 "' FENRO_GLOBAL_DIR='" + locks_ + "' TMPDIR='" + home +
                 "' FENRO_TIME_SCALE=3 ASAN_OPTIONS=detect_leaks=0 " + FENRO_SCAN_TOOL + " " + args + " >'" + home +
                 "/out.txt' 2>'" + home + "/err.txt'");
  }
  int ScanOne(uid_t u, const std::string& out) {
    return As(u, "--output '" + Home(u) + "/" + out + "' --sheets 1 --resolution 75 --area 0,0,300,300");
  }

  std::string dir_, locks_, system_;
  pid_t daemon_ = -1;
};

TEST_F(TwoUsers, ScanOneAfterTheOtherWithTheInstalledLockFolder) {
  struct stat st{};
  ASSERT_EQ(::lstat(locks_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  for (int round = 0; round < 2; ++round) {
    for (uid_t u : {kFirst, kSecond}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", user " + std::to_string(u));
      const std::string out = "round" + std::to_string(round);
      ASSERT_EQ(ScanOne(u, out), 0) << Err(u);
      EXPECT_TRUE(Exists(Home(u) + "/" + out + "/page-001-front.ppm"));
      EXPECT_EQ(Err(u).find("lock folder"), std::string::npos) << Err(u);
    }
  }
}

TEST_F(TwoUsers, ALockFolderOneUserMadeIsNamedWithItsMendAndNeverCalledBusy) {
  // As if the first user had made it before the boot-time entry ran.
  ASSERT_EQ(::chown(locks_.c_str(), kFirst, kFirst), 0);
  ASSERT_EQ(ScanOne(kFirst, "own"), 0) << Err(kFirst);
  ASSERT_EQ(ScanOne(kSecond, "refused"), 1);
  const std::string err = Err(kSecond);
  const std::string why = "the shared lock folder \"" + locks_ + "\" is not used: owned by another user (uid " +
                          std::to_string(kFirst) + "), who could remove other users' locks in it";
  const std::string mend = "sudo install -d -m 1777 -o root -g root " + locks_;
  EXPECT_NE(err.find("fenro: " + why + "; to mend it, run \"" + mend + "\"\n"), std::string::npos) << err;
  EXPECT_NE(err.find("error 5 SERR_SCANNER_LOCK_FAILED (HRESULT 0x80004005): the scanner lock cannot be made: " + why),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("another program"), std::string::npos) << err;
  EXPECT_FALSE(Exists(Home(kSecond) + "/refused/page-001-front.ppm"));
  ASSERT_EQ(As(kSecond, "--list"), 0) << Err(kSecond);
  EXPECT_NE(Slurp(Home(kSecond) + "/out.txt").find("(model unknown: " + why + ")"), std::string::npos)
      << Slurp(Home(kSecond) + "/out.txt");

  // The mend, as root runs it, lets the second user scan.
  ASSERT_EQ(Shell(mend.substr(5)), 0);
  ASSERT_EQ(ScanOne(kSecond, "mended"), 0) << Err(kSecond);
  EXPECT_TRUE(Exists(Home(kSecond) + "/mended/page-001-front.ppm"));
}

// Another user made the second user's device folder first (/tmp/fenro-<uid>, where no runtime
// folder is set): it is passed over and named, the system's scanner is used, and a name in
// neither folder is blamed on the folder, not on group membership.
TEST_F(TwoUsers, ADeviceFolderAnotherUserMadeIsNamedAndHidesNoScanner) {
  const std::string folder = Fallback(kSecond);
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), kFirst, kFirst), 0);
  const std::string why = "the device folder \"" + folder + "\" is not used: it belongs to another user (uid " +
                          std::to_string(kFirst) + "), who could serve any device in it";
  const std::string said = "fenro: " + why + "; only the system folder is searched. To mend it, have it removed (sudo rm -r " +
                           folder + ") or set XDG_RUNTIME_DIR or FENRO_DEVICE_DIR to a folder of your own\n";

  ASSERT_EQ(As(kSecond, "--output '" + Home(kSecond) + "/scans' --sheets 1 --resolution 75 --area 0,0,300,300", true), 0)
      << Err(kSecond);
  EXPECT_TRUE(Exists(Home(kSecond) + "/scans/page-001-front.ppm"));
  EXPECT_NE(Err(kSecond).find(said), std::string::npos) << Err(kSecond);

  ASSERT_EQ(As(kSecond, "--list", true), 0) << Err(kSecond);
  const std::string list = Slurp(Home(kSecond) + "/out.txt");
  EXPECT_NE(list.find("(the device folder " + folder + " is not used: it belongs to another user (uid " +
                      std::to_string(kFirst) + "), who could serve any device in it)\n"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("\\\\.\\usbscan0  "), std::string::npos) << list;
  EXPECT_EQ(list.find("scanner group"), std::string::npos) << list;

  ASSERT_EQ(As(kSecond, "--device '\\\\.\\usbscan5' --output '" + Home(kSecond) + "/none'", true), 1);
  const std::string err = Err(kSecond);
  EXPECT_NE(err.find("SERR_SCANNER_NOT_FOUND (HRESULT 0x80004005): " + why), std::string::npos) << err;
  EXPECT_EQ(err.find("scanner group"), std::string::npos) << err;
}

}  // namespace
