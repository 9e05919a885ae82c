// The scan flow against the simulated scanner: which commands reach the device and when,
// what a failed exchange reports, the start poll's limit, the stop-or-abort choice and the
// line image.
#include <gtest/gtest.h>

#include <string>

#include "device_control/tests/scan_job.h"
#include "device_control/tests/transport_limits.h"
#include "platform/time.h"

using namespace sctest;
namespace sim = fenro::sim;

namespace {

class ScanFlow : public ScanJob {
 protected:
  // Command packets of operation 0x14 (or `op`) with wire code `code` the device received.
  size_t Sent(uint8_t code, uint8_t op = 0x14) {
    size_t n = 0;
    for (const auto& e : device().Exchanges())
      if (e.command.op == op && e.command.code == code) ++n;
    return n;
  }
};

}  // namespace

TEST_F(ScanFlow, SecondPauseSendsNothingUntilAStart) {
  QDR_ImgStatus s;
  std::memset(&s, 0, sizeof(s));
  EXPECT_TRUE(sc.CmdPauseScan(sc.DeviceHandle(), &s));
  EXPECT_FALSE(sc.CmdPauseScan(sc.DeviceHandle(), &s));
  EXPECT_EQ(s.dwLastErr, 0u);
  EXPECT_EQ(Sent(0x33), 1u);
  LoadSheets(1);
  PageGeometry g;
  ASSERT_EQ(BeginPage(g), 0u);
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_PAUSE_SCAN).dwLastErr, 0u);
  EXPECT_EQ(Sent(0x33), 2u);
}

TEST_F(ScanFlow, PickAfterAMultiPageParameterWriteIsSkippedOnce) {
  PageGeometry g;
  g.adf = 0x17;
  QDR_ScParam_WIA p = ScanBlock(g);
  ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_SCAN_PARAM, 1, sizeof(p), &p).dwLastErr, 0u);
  QDR_ImgStatus s = sc.Run(ZOP_COMMAND, QDRC_PICK_MEDIA);
  EXPECT_EQ(s.dwLastErr, 0u);
  EXPECT_EQ(s.bySensorStatus, 0u);
  EXPECT_EQ(Sent(0x16), 0u);
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_PICK_MEDIA).dwLastErr, 0u);
  EXPECT_EQ(Sent(0x16), 1u);
}

TEST_F(ScanFlow, EjectIsSentOnlyBetweenPagesWithPaperInThePath) {
  PageGeometry g;
  LoadSheets(2);
  ASSERT_EQ(BeginPage(g), 0u);
  std::vector<BYTE> buf(64);
  ASSERT_EQ(sc.Run(ZOP_READ, QDRC_BLOCK_IMAGE, 2, 64, nullptr, buf.data()).dwLastErr, 0u);
  // A page is being read: nothing goes to the device.
  Mark();
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_EJECT_MEDIA).dwLastErr, 0u);
  EXPECT_TRUE(NoTraffic());
  ReadPage(g, 4096);
  ASSERT_EQ(EndPage(), 0u);
  // Between jobs: a sheet waits in the path after a pick, so it is ejected; then there is none.
  ASSERT_EQ(sc.Run(ZOP_COMMAND, QDRC_PICK_MEDIA).dwLastErr, 0u);
  Mark();
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_EJECT_MEDIA).dwLastErr, 0u);
  EXPECT_EQ(Sent(0x17), 1u);
  EXPECT_FALSE(stream().SheetStaged());
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_EJECT_MEDIA).dwLastErr, 0u);
  EXPECT_EQ(Sent(0x17), 1u);
}

TEST_F(ScanFlow, StartThatNeverSeesTheScannerReadyFails) {
  LoadSheets(1);
  PageGeometry g;
  ASSERT_EQ(sc.Run(ZOP_COMMAND, QDRC_PICK_MEDIA).dwLastErr, 0u);
  QDR_ScParam_WIA p = ScanBlock(g);
  ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_SCAN_PARAM, 1, sizeof(p), &p).dwLastErr, 0u);
  sim::DeviceState st = device().State();
  st.fwInfo = 1;  // busy for good
  device().SetState(st);
  const dctest::ShortStartLimit limit(800);  // the 200 s limit becomes 0.8 s
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_START_SCAN).dwLastErr, DWORD{QDRE_STATUS_FAILED});
  EXPECT_GT(Sent(0x02, 0x12), 1u);
}

namespace {

struct CommandFault {
  const char* name;
  uint8_t code;  // the wire command that fails
  sim::FaultKind kind;
  uint32_t value;
  DWORD expected;
};

class FailedFlowCommand : public ScanFlow, public ::testing::WithParamInterface<CommandFault> {};

}  // namespace

// A flow command the device refuses or never answers is a failure, never a quiet success;
// the next job runs.
TEST_P(FailedFlowCommand, IsReportedAndTheNextJobRuns) {
  const CommandFault c = GetParam();
  const dctest::ShortReplyWait wait(400);  // a read time-out takes 400 ms
  LoadSheets(2);
  PageGeometry g;
  sim::Fault f;
  f.kind = c.kind;
  f.value = c.value;
  f.op = 0x14;
  f.code = c.code;
  device().AddFault(f);
  DWORD got = BeginPage(g);
  if (got == 0) {
    const PageRead r = ReadPage(g, 4096);
    ASSERT_EQ(r.end, DWORD{QDRE_END_OF_PAGE});
    got = EndPage();
  } else {
    sc.Run(ZOP_COMMAND, QDRC_ABORT_SCAN);
  }
  EXPECT_EQ(got, c.expected);
  device().ClearFaults();
  ASSERT_EQ(BeginPage(g), 0u);
  const PageRead r = ReadPage(g, 4096);
  EXPECT_EQ(r.end, DWORD{QDRE_END_OF_PAGE});
  EXPECT_EQ(EndPage(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailedFlowCommand,
    ::testing::Values(CommandFault{"start_cover_open", 0x05, sim::FaultKind::kDeviceError, 0x101, QDRE_HATCH_OPEN},
                      CommandFault{"start_no_reply", 0x05, sim::FaultKind::kNoReply, 0, QDRE_TRANSPORT},
                      CommandFault{"pick_failed", 0x16, sim::FaultKind::kDeviceError, 0x102, QDRE_PICK_FAILED},
                      CommandFault{"stop_no_reply", 0x06, sim::FaultKind::kNoReply, 0, QDRE_TRANSPORT},
                      CommandFault{"stop_jam", 0x06, sim::FaultKind::kDeviceError, 0x104, QDRE_PAPER_JAM}),
    [](const ::testing::TestParamInfo<CommandFault>& i) { return std::string(i.param.name); });

namespace {

struct StopCase {
  DWORD adf;
  size_t sheets;
  size_t stops;  // stop commands the whole job sends
};

class StopsPerJob : public ScanFlow, public ::testing::WithParamInterface<StopCase> {};

}  // namespace

// Single-page jobs end each sheet with the stop command, multi-page jobs only the last one;
// the read command goes once per job.
TEST_P(StopsPerJob, StopAndReadCommandsReachTheDeviceOncePerJob) {
  const StopCase c = GetParam();
  PageGeometry g;
  g.adf = c.adf;
  LoadSheets(c.sheets);
  const bool duplex = c.adf == 0x0F || c.adf == 0x1F;
  for (size_t sheet = 0; sheet < c.sheets; ++sheet)
    for (int side = 0; side < (duplex ? 2 : 1); ++side) {
      ASSERT_EQ(BeginPage(g), 0u);
      ReadPage(g, 1000);
      ASSERT_EQ(EndPage(), 0u);
    }
  EXPECT_EQ(Sent(0x06), c.stops);
  EXPECT_EQ(Sent(0x04, 0x28), c.stops);
  EXPECT_EQ(Sent(0x07), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, StopsPerJob,
                         ::testing::Values(StopCase{0x07, 3, 3}, StopCase{0x0F, 3, 3}, StopCase{0x17, 3, 1},
                                           StopCase{0x1F, 3, 1}, StopCase{0x17, 1, 1}));

TEST_F(ScanFlow, StopWithUnreadBytesAtTheEndOfThePageAborts) {
  PageGeometry g;
  sim::StreamOptions o;
  o.blockLines = 64;  // the whole page in one block
  stream().SetOptions(o);
  LoadSheets(1);
  ASSERT_EQ(BeginPage(g), 0u);
  std::vector<BYTE> buf(64);
  ASSERT_EQ(sc.Run(ZOP_READ, QDRC_BLOCK_IMAGE, 2, 64, nullptr, buf.data()).dwLastErr, 0u);
  EXPECT_EQ(sc.ReadParam().bEndOfPage[0], 1);
  EXPECT_EQ(EndPage(), DWORD{QDRE_CANCELLED});
  EXPECT_EQ(Sent(0x07), 1u);
  EXPECT_EQ(Sent(0x06), 0u);
  EXPECT_EQ(sc.ReadParam().bEndOfPage[0], 0);
  EXPECT_EQ(sc.ReadParam().dwReadLinesFromFW[0], 0u);
}

TEST_F(ScanFlow, LineImageHandsOutTheFirstTwoLines) {
  PageGeometry g;
  g.lines = 2;
  LoadSheets(1);
  ASSERT_EQ(BeginPage(g), 0u);
  const DWORD L = LineBytes(g);
  std::vector<BYTE> buf(2 * L, 0);
  ASSERT_EQ(sc.Run(ZOP_READ, QDRC_LINE_IMAGE, 3, 2 * L, nullptr, buf.data()).dwLastErr, 0u);
  EXPECT_TRUE(buf == Expected(g, 1, 0));
  // A page of one line has no second line, and a buffer for one line holds only one.
  g.lines = 1;
  QDR_ScParam_WIA p = ScanBlock(g);
  sc.SetFlag_CmdForFW(TRUE);
  ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_SCAN_PARAM, 1, sizeof(p), &p).dwLastErr, 0u);
  EXPECT_EQ(sc.Run(ZOP_READ, QDRC_LINE_IMAGE, 3, 2 * L, nullptr, buf.data()).dwLastErr, DWORD{QDRE_WRONG_CODE});
  g.lines = 2;
  p = ScanBlock(g);
  ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_SCAN_PARAM, 1, sizeof(p), &p).dwLastErr, 0u);
  EXPECT_EQ(sc.Run(ZOP_READ, QDRC_LINE_IMAGE, 3, L, nullptr, buf.data()).dwLastErr, DWORD{QDRE_WRONG_CODE});
}

TEST_F(ScanFlow, StopWhosePageFlagsNeverComeReportsItAndEndsTheJob) {
  const dctest::ShortReplyWait wait(400);  // a read time-out takes 400 ms
  PageGeometry g;
  g.adf = 0x17;
  sim::StreamOptions o;
  o.stallAfterBlocks = 2;  // the page's two blocks, then nothing: no page flags
  stream().SetOptions(o);
  LoadSheets(1);
  ASSERT_EQ(BeginPage(g), 0u);
  EXPECT_EQ(ReadPage(g, 4096).end, DWORD{QDRE_END_OF_JOB});
  EXPECT_EQ(EndPage(), DWORD{QDRE_TRANSPORT});
  EXPECT_EQ(Sent(0x06), 1u);
  stream().SetOptions(sim::StreamOptions{});
  LoadSheets(1, 4);
  g.adf = 0x07;
  ASSERT_EQ(BeginPage(g), 0u);
  const PageRead r = ReadPage(g, 4096);
  EXPECT_EQ(r.end, DWORD{QDRE_END_OF_PAGE});
  EXPECT_TRUE(r.bytes == Expected(g, 4, 0));
  EXPECT_EQ(EndPage(), 0u);
}

TEST_F(ScanFlow, PaperLoopSendsItsCommandAndReportsTheDevicesAnswer) {
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_LOOP_PAPER_FEED).dwLastErr, 0u);
  EXPECT_EQ(Sent(0x18), 1u);
  sim::Fault f;
  f.kind = sim::FaultKind::kDeviceError;
  f.value = 0x105;
  f.op = 0x14;
  f.code = 0x18;
  device().AddFault(f);
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_LOOP_PAPER_FEED).dwLastErr, DWORD{QDRE_PAPER_JAM});
  EXPECT_EQ(Sent(0x18), 2u);
}
