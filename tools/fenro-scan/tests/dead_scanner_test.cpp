// fenro-scan against the scanner daemon when the scanner stops answering, answers a status
// inquiry badly once, or refuses the page's read: how soon the tool ends and with what, timed
// against one reply wait measured in the same test on the scaled clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "scan_files.h"

namespace {

using scan_files::Exists;
using scan_files::Slurp;

// The tool's clock: a reply wait of one second.
constexpr const char* kScale = "0.05";

class DeadScanner : public scan_files::DaemonFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeFolders("deadscanner", "/tmp/fenro-dst-XXXXXX"));
    ASSERT_EQ(Scan(std::string("--register ") + FENRO_SCANIF_LIBRARY).status, 0) << Err();
  }
  Run Scan(const std::string& args) { return RunTool(args, kScale); }
  // A small page of one sheet into a folder of its own.
  Run ScanPage(const std::string& name) {
    return Scan("--output '" + dir_ + "/" + name + "' --resolution 150 --area 0,0,600,600");
  }
  bool PageWritten(const std::string& name) { return Exists(dir_ + "/" + name + "/page-001-front.ppm"); }

  // A job whose first status reply is lost: one reply wait, a recovery and a small page.
  double OneReplyWait() {
    StartDaemon({"--sheets", "1", "--no-reply-at", "1/1202"});
    const Run r = ScanPage("one-wait");
    EXPECT_EQ(r.status, 0) << Err();
    EXPECT_TRUE(PageWritten("one-wait"));
    return r.seconds;
  }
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
    const char* words;
  } cases[] = {
      {"103", "SERR_ADF_JAMMED", "paper jammed in the feeder"},
      {"101", "SERR_ADF_HATCH_OPEN", "the feeder's cover is open"},
      {"201", "SERR_NOT_IMPLEMENTED", "refused as one the scanner cannot do"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The first image read (operation 0x28, code 0x04) is answered with the code.
    StartDaemon({"--sheets", "2", "--error-at", std::string("1/2804,") + c.code});
    const Run r = ScanPage("refused");
    EXPECT_EQ(r.status, 1) << Err();
    EXPECT_NE(Err().find(c.error), std::string::npos) << Err();
    EXPECT_NE(Err().find(c.words), std::string::npos) << Err();
    EXPECT_LT(r.seconds, 0.5 * wait) << Err();
    // The next scan takes the other sheet.
    EXPECT_EQ(ScanPage("next").status, 0) << Err();
    EXPECT_TRUE(PageWritten("next"));
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "/next' '" + dir_ + "/refused'").c_str()), 0);
  }
}

TEST_F(DeadScanner, TheImageReadsReplyIsWaitedForOnceThenOnlyAsLongAsARecovery) {
  const double wait = OneReplyWait();
  const std::string page = Slurp(dir_ + "/one-wait/page-001-front.ppm");
  const struct Case {
    const char* what;
    std::vector<std::string> daemon;
    int status;
  } cases[] = {
      // The first image read (operation 0x28, code 0x04).
      {"never answered", {"--no-reply-at", "1/2804"}, 1},
      {"answered a little after the wait", {"--late-reply-at", "1/2804,1030"}, 0},
      {"answered to the next read", {"--stale-reply-at", "1/2804"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--sheets", "1"};
    args.insert(args.end(), c.daemon.begin(), c.daemon.end());
    StartDaemon(args);
    const Run r = ScanPage("read");
    EXPECT_EQ(r.status, c.status) << Err();
    EXPECT_LE(r.seconds, 1.25 * wait) << Err();
    // The same sheet as the one-wait job's, whole.
    if (c.status == 0) {
      EXPECT_EQ(Slurp(dir_ + "/read/page-001-front.ppm"), page);
    } else {
      EXPECT_FALSE(PageWritten("read"));
    }
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "/read'").c_str()), 0);
  }
}

}  // namespace
