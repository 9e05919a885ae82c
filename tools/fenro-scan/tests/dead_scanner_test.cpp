// fenro-scan against the scanner daemon when the scanner stops answering, answers a status
// inquiry badly once, or refuses the page's read: how soon the tool ends and with what, timed
// against one reply wait measured in the same test on the scaled clock.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "scan_files.h"
#include "test_support/fenro_test.h"

namespace {

using fenro_test::Reap;
using fenro_test::Spawn;
using fenro_test::WaitForSocket;
using scan_files::Exists;
using scan_files::Slurp;

// The tool's clock: a reply wait of one second.
constexpr const char* kScale = "0.05";

class DeadScanner : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fenro_test::MakeTempDir("deadscanner");
    char tmpl[] = "/tmp/fenro-dst-XXXXXX";  // short: socket paths are limited to 108 bytes
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    devices_ = tmpl;
    ::setenv("FENRO_REGISTRY", (dir_ + "/registry.sqlite").c_str(), 1);
    ::setenv("FENRO_GLOBAL_DIR", (dir_ + "/global").c_str(), 1);
    ::setenv("FENRO_DEVICE_DIR", devices_.c_str(), 1);
    ::setenv("TMPDIR", dir_.c_str(), 1);
    ASSERT_EQ(Scan(std::string("--register ") + FENRO_SCANIF_LIBRARY).status, 0) << Err();
  }
  void TearDown() override {
    StopDaemon();
    for (const char* v : {"FENRO_REGISTRY", "FENRO_GLOBAL_DIR", "FENRO_DEVICE_DIR", "TMPDIR"}) ::unsetenv(v);
    const std::string cmd = "rm -rf '" + dir_ + "' '" + devices_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }

  void StartDaemon(std::vector<std::string> args) {
    StopDaemon();
    args.insert(args.begin(), {FENRO_SCANNER_SIM, "--dir", devices_, "--quiet"});
    pid_ = Spawn(args);
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(WaitForSocket(devices_ + "/usbscan0"));
  }
  void StopDaemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(Reap(pid_), 0);
    pid_ = -1;
  }

  struct Run {
    int status;
    double seconds;
  };
  Run Scan(const std::string& args) {
    // The leak checker's thread tracer crashes at this child's exit under the sanitizers
    // (not in our code); leaks are checked by the in-process tests.
    const std::string cmd = std::string("FENRO_TIME_SCALE=") + kScale +
                            " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " + FENRO_SCAN_TOOL + " " +
                            args + " >'" + dir_ + "/out.txt' 2>'" + dir_ + "/err.txt'";
    const auto t0 = std::chrono::steady_clock::now();
    const int status = std::system(cmd.c_str());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, took.count()};
  }
  // A small page of one sheet into a folder of its own.
  Run ScanPage(const std::string& name) {
    return Scan("--output '" + dir_ + "/" + name + "' --resolution 150 --area 0,0,600,600");
  }
  bool PageWritten(const std::string& name) { return Exists(dir_ + "/" + name + "/page-001-front.ppm"); }
  std::string Err() { return Slurp(dir_ + "/err.txt"); }

  // A job whose first status reply is lost: one reply wait, a recovery and a small page.
  double OneReplyWait() {
    StartDaemon({"--sheets", "1", "--no-reply-at", "1/1202"});
    const Run r = ScanPage("one-wait");
    EXPECT_EQ(r.status, 0) << Err();
    EXPECT_TRUE(PageWritten("one-wait"));
    return r.seconds;
  }

  std::string dir_, devices_;
  pid_t pid_ = -1;
};

TEST_F(DeadScanner, ItIsReportedWithinAQuarterWaitOfItsFirstLostReply) {
  const double wait = OneReplyWait();
  const struct Case {
    const char* what;
    std::vector<std::string> daemon;
  } cases[] = {
      {"no replies", {"--sheets", "1", "--no-reply"}},
      {"reads never complete", {"--sheets", "1", "--stall-in"}},
      {"frozen mid-page", {"--sheets", "1", "--stall-after-blocks", "1", "--abort-silent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartDaemon(c.daemon);
    const Run r = ScanPage("dead");
    EXPECT_EQ(r.status, 1) << Err();
    EXPECT_FALSE(PageWritten("dead"));
    EXPECT_LE(r.seconds, 1.25 * wait) << Err();
  }
}

TEST_F(DeadScanner, OneFailedStatusReplyAtTheStartIsAbsorbed) {
  // The first and the third status inquiry (operation 0x12, code 0x02); late by a little more
  // than the reply wait of the tool's clock.
  for (const char* request : {"1/1202", "3/1202"}) {
    const std::string at = request;
    for (const std::vector<std::string>& fault : std::vector<std::vector<std::string>>{
             {"--no-reply-at", at}, {"--short-reply-at", at + ",8"}, {"--late-reply-at", at + ",1030"}}) {
      SCOPED_TRACE(fault[0] + " " + fault[1]);
      StartDaemon({"--sheets", "1", fault[0], fault[1]});
      const Run r = ScanPage("absorbed");
      EXPECT_EQ(r.status, 0) << Err();
      EXPECT_TRUE(PageWritten("absorbed"));
      ASSERT_EQ(std::system(("rm -rf '" + dir_ + "/absorbed'").c_str()), 0);
    }
  }
}

TEST_F(DeadScanner, ADeviceCodeOnTheImageReadIsNamedAtOnce) {
  const double wait = OneReplyWait();
  const struct Case {
    const char* code;
    const char* error;  // the interface's error name
  } cases[] = {
      {"103", "SERR_ADF_JAMMED"},
      {"101", "SERR_ADF_HATCH_OPEN"},
      {"201", "SERR_NOT_IMPLEMENTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The first image read (operation 0x28, code 0x04) is answered with the code.
    StartDaemon({"--sheets", "2", "--error-at", std::string("1/2804,") + c.code});
    const Run r = ScanPage("refused");
    EXPECT_EQ(r.status, 1) << Err();
    EXPECT_NE(Err().find(c.error), std::string::npos) << Err();
    EXPECT_LT(r.seconds, 0.5 * wait) << Err();
    // The next scan takes the other sheet.
    EXPECT_EQ(ScanPage("next").status, 0) << Err();
    EXPECT_TRUE(PageWritten("next"));
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "/next' '" + dir_ + "/refused'").c_str()), 0);
  }
}

}  // namespace
