// Exchanges that went wrong on the link: whatever the device still sends for them never
// reaches a later request as its reply, and scanning works again right after.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device_control/tests/scan_job.h"
#include "device_control/tests/transport_limits.h"
#include "device_control/zed_service_ops.h"
#include "platform/time.h"

using namespace sctest;
namespace sim = fenro::sim;

namespace {

class LinkResync : public ScanJob {
 protected:
  // A status inquiry answered with state the device took on only now: a reply built for an
  // earlier command cannot carry it.
  void ExpectOwnReply(BYTE buttons, BYTE pageCount) {
    sim::DeviceState st = device().State();
    st.buttons = buttons;
    st.pageCount = pageCount;
    device().SetState(st);
    const QDR_ImgStatus s = sc.Run(ZOP_INQUIRY, QDRC_DEVICE_STATUS);
    EXPECT_EQ(s.dwLastErr, 0u);
    EXPECT_EQ(s.byButtonStatus, buttons);
    EXPECT_EQ(s.byPageCount, pageCount);
    st.buttons = 0;
    st.pageCount = 0;
    device().SetState(st);
  }

  // One sheet from pick to stop; its front side must be the sheet's, byte for byte.
  void ExpectExactScan(uint32_t seed) {
    LoadSheets(1, seed);
    PageGeometry g;
    ASSERT_EQ(BeginPage(g), 0u);
    const PageRead r = ReadPage(g, LineBytes(g) * 7);
    EXPECT_EQ(r.end, QDRE_END_OF_PAGE);
    EXPECT_EQ(r.bytes, Expected(g, seed, 0));
    EXPECT_EQ(EndPage(), 0u);
  }

  // Command packets of operation 0x14 with this wire code that the device received.
  size_t Sent(uint8_t code) {
    size_t n = 0;
    for (const auto& e : device().Exchanges())
      if (e.command.op == 0x14 && e.command.code == code) ++n;
    return n;
  }

  std::string DumpPath(const std::string& name) {
    const char* t = std::getenv("TMPDIR");
    return std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/link-resync-" + name + "-" +
           std::to_string(::getpid());
  }
  QDR_ImgStatus Dump(BYTE code, WORD q, const std::string& path) {
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    return sc.Run(ZOP_READ, code, q, static_cast<DWORD>(buf.size()), nullptr, buf.data());
  }
};

}  // namespace

TEST_F(LinkResync, AfterEachLinkFaultTheNextExchangeGetsItsOwnReplyAndAScanIsExact) {
  device().Service().SetDebugToHost(1, sim::Bytes(100000, 0x5A));
  device().Service().SetDebugToHost(2, sim::Bytes(kZedDebugDumpMax + 1, 0xA5));
  std::vector<std::pair<int16_t, int16_t>> samples(40000, {3, -3});
  device().Service().SetUltraSonic(samples);
  BYTE table[52] = {};
  std::vector<BYTE> caps(216);
  const struct Case {
    const char* what;
    std::optional<sim::Fault> fault;
    DWORD failAllocs;
    std::function<QDR_ImgStatus()> request;
    DWORD expected;
  } cases[] = {
      {"reply later than the wait", sim::Fault{sim::FaultKind::kDelayReply, 700, 1, {}, {}}, 0,
       [&] { return sc.Run(ZOP_READ, QDRC_CAPABILITIES, QDRD_CAP_GANNET, 216, nullptr, caps.data()); },
       QDRE_TRANSPORT},
      {"reply read short, its data phase behind it", sim::Fault{sim::FaultKind::kShortReply, 8, 1, {}, {}}, 0,
       [&] { return sc.Run(ZOP_READ, QDRC_CAPABILITIES, QDRD_CAP_GANNET, 216, nullptr, caps.data()); },
       QDRE_TRANSPORT},
      {"data phase read never completes", sim::Fault{sim::FaultKind::kStallIn, 0, 1, {}, {}, 1}, 0,
       [&] { return sc.Run(ZOP_READ, QDRC_CAPABILITIES, QDRD_CAP_GANNET, 216, nullptr, caps.data()); },
       QDRE_TRANSPORT},
      {"command packet written short", sim::Fault{sim::FaultKind::kShortWrite, 12, 1, {}, {}}, 0,
       [&] { return sc.Run(ZOP_WRITE, QDRC_RGB_MATRIX, 1, 52, table, nullptr); },
       QDRE_TRANSPORT},
      {"data phase written short", sim::Fault{sim::FaultKind::kShortWrite, 20, 1, {}, {}, 1}, 0,
       [&] { return sc.Run(ZOP_WRITE, QDRC_RGB_MATRIX, 1, 52, table, nullptr); },
       QDRE_TRANSPORT},
      {"block read mid-page never completes, then the job is aborted", std::nullopt, 0,
       [&] {
         LoadSheets(1, 90);
         PageGeometry g;
         EXPECT_EQ(BeginPage(g), 0u);
         std::vector<BYTE> buf(LineBytes(g) * 3 + 16);
         EXPECT_EQ(sc.Run(ZOP_READ, QDRC_BLOCK_IMAGE, 2, LineBytes(g) * 3, nullptr, buf.data()).dwLastErr, 0u);
         device().AddFault(sim::Fault{sim::FaultKind::kStallIn, 0, 1, {}, {}});
         QDR_ImgStatus read = QDR_ImgStatus{};
         for (int i = 0; i < 100 && read.dwLastErr == 0; ++i)
           read = sc.Run(ZOP_READ, QDRC_BLOCK_IMAGE, 2, LineBytes(g) * 3, nullptr, buf.data());
         EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_ABORT_SCAN).dwLastErr, QDRE_CANCELLED);  // the device says so
         return read;
       },
       QDRE_TRANSPORT},
      {"debug dump refused for want of memory", std::nullopt, 1,
       [&] { return Dump(QDRC_DEBUG_FW2PC, 1, DumpPath("memory")); }, QDRE_NO_MEMORY},
      {"debug dump over its cap", std::nullopt, 0,
       [&] { return Dump(QDRC_DEBUG_FW2PC, 2, DumpPath("cap")); }, QDRE_DEVICE},
      {"ultrasonic samples refused for want of memory", std::nullopt, 1,
       [&] { return Dump(QDRC_ULTRASONIC_DATA, 0, DumpPath("samples")); }, QDRE_NO_MEMORY},
  };
  BYTE n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    {
      const dctest::ShortReplyWait wait;
      if (c.fault) device().AddFault(*c.fault);
      CZEDScanCtrl::FailNextAllocations(c.failAllocs);
      const QDR_ImgStatus s = c.request();
      CZEDScanCtrl::FailNextAllocations(0);
      EXPECT_EQ(s.dwLastErr, c.expected);
      device().ClearFaults();
    }
    ExpectOwnReply(static_cast<BYTE>(0x10 | n), static_cast<BYTE>(100 + n));
    ExpectOwnReply(static_cast<BYTE>(0x20 | n), static_cast<BYTE>(200 + n));
    ExpectExactScan(n);
  }
}

TEST_F(LinkResync, ALinkThatCannotBeBroughtBackFailsWithTheTransportsCode) {
  // The device answers nothing any more: the late reply never comes, nor does the confirmation.
  const dctest::ShortReplyWait wait;
  device().AddFault(sim::Fault{sim::FaultKind::kNoReply, 0, 0, {}, {}});
  QDR_ImgStatus s = sc.Run(ZOP_INQUIRY, QDRC_DEVICE_STATUS);
  EXPECT_EQ(s.dwLastErr, QDRE_TRANSPORT);
  // Known dead: the next requests fail at once with the same code, nothing sent.
  const size_t sent = device().Exchanges().size();
  s = sc.Run(ZOP_INQUIRY, QDRC_DEVICE_STATUS);
  EXPECT_EQ(s.dwLastErr, QDRE_TRANSPORT);
  EXPECT_EQ(sc.Run(ZOP_COMMAND, QDRC_PICK_MEDIA).dwLastErr, QDRE_TRANSPORT);
  EXPECT_EQ(sc.LastErr(), QDRE_TRANSPORT);
  EXPECT_EQ(device().Exchanges().size(), sent);
  // Once it answers again the same handle works, from one reply wait after it was found dead.
  device().ClearFaults();
  Sleep(ZED_BulkInTimeout());
  ExpectOwnReply(0x05, 9);
}

TEST_F(LinkResync, AScannerFrozenMidPageIsReportedWithinAQuarterWaitOfItsLostBlock) {
  // It sends no more blocks and answers neither the abort nor anything after.
  platform::SetTimeScale(0.05);  // a reply wait of 1 s
  LoadSheets(1, 44);
  stream().SetOptions([] {
    sim::StreamOptions o;
    o.stallAfterBlocks = 1;
    o.abortSilent = true;
    return o;
  }());
  PageGeometry g;
  ASSERT_EQ(BeginPage(g), 0u);
  const DWORD wait = dctest::MeasuredReplyWait();
  std::vector<BYTE> buf(LineBytes(g) * 40 + 16);
  const DWORD t0 = GetTickCount();
  QDR_ImgStatus s{};
  for (int i = 0; i < 100 && s.dwLastErr == 0; ++i)
    s = sc.Run(ZOP_READ, QDRC_BLOCK_IMAGE, 2, LineBytes(g) * 3, nullptr, buf.data());
  device().AddFault(sim::Fault{sim::FaultKind::kNoReply, 0, 0, {}, {}});
  sc.Run(ZOP_COMMAND, QDRC_STOP_SCAN);
  // The link is known dead: what follows fails at once.
  const size_t sent = device().Exchanges().size();
  EXPECT_EQ(sc.Run(ZOP_INQUIRY, QDRC_DEVICE_STATUS).dwLastErr, QDRE_TRANSPORT);
  EXPECT_EQ(device().Exchanges().size(), sent);
  const DWORD took = GetTickCount() - t0;
  EXPECT_EQ(s.dwLastErr, QDRE_TRANSPORT);
  // One reply wait for the block that never came, a recovery wait for the abort's answer.
  EXPECT_LE(took, wait + wait / 4);
}

TEST_F(LinkResync, AJobAbandonedMidPageIsEndedByTheNextSessionWhoseFirstScanWorks) {
  LoadSheets(2, 31);
  PageGeometry g;
  ASSERT_EQ(BeginPage(g), 0u);
  std::vector<BYTE> buf(LineBytes(g) * 7 + 16);
  ASSERT_EQ(sc.Run(ZOP_READ, QDRC_BLOCK_IMAGE, 2, LineBytes(g) * 3, nullptr, buf.data()).dwLastErr, 0u);
  EXPECT_EQ(Sent(0x07), 0u);  // a first job on an idle scanner aborts nothing
  // The front-end is killed: its handle goes, nothing else is said to the device.
  CloseHandle(handle);
  handle = OpenDevice();
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);

  const DWORD start = GetTickCount();
  TestScanCtrl next;
  next.SetFlag_CmdForFenro(TRUE);
  next.SetFlag_CmdForFW(TRUE);
  ASSERT_EQ(next.Run(ZOP_COMMAND, QDRC_INITIALIZEDRIVER).dwLastErr, 0u);
  HANDLE lent = handle;
  ASSERT_EQ(next.Run(ZOP_WRITE, QDRC_CONNECTSCANNER, 0, 0, &lent).dwLastErr, 0u);
  // The sheet of the abandoned job is still in the path: it is aborted before the pick.
  ASSERT_NE(device().State().sensor & 0x20, 0);
  Mark();
  ASSERT_EQ(next.Run(ZOP_COMMAND, QDRC_PICK_MEDIA).dwLastErr, 0u);
  EXPECT_EQ(Sent(0x07), 1u);
  QDR_ScParam_WIA p = ScanBlock(g);
  ASSERT_EQ(next.Run(ZOP_WRITE, QDRC_SCAN_PARAM, 1, sizeof(p), &p).dwLastErr, 0u);
  ASSERT_EQ(next.Run(ZOP_COMMAND, QDRC_START_SCAN).dwLastErr, 0u);
  std::vector<BYTE> page;
  DWORD end = 0;
  for (int i = 0; i < 1000 && end == 0; ++i) {
    const QDR_ImgStatus s = next.Run(ZOP_READ, QDRC_BLOCK_IMAGE, 2, LineBytes(g) * 7, nullptr, buf.data());
    DWORD w[4];
    next.GetImgStatus(w);
    end = s.dwLastErr;
    if (end == 0 || end == QDRE_END_OF_PAGE) page.insert(page.end(), buf.begin(), buf.begin() + w[3]);
  }
  EXPECT_EQ(end, QDRE_END_OF_PAGE);
  // The abandoned sheet went out; the next one is scanned whole.
  EXPECT_EQ(page, Expected(g, 32, 0));
  EXPECT_EQ(next.Run(ZOP_COMMAND, QDRC_STOP_SCAN).dwLastErr, 0u);
  EXPECT_LT(GetTickCount() - start, 5000u);
  EXPECT_EQ(Sent(0x07), 1u);
}
