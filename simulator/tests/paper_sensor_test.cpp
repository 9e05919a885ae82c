// The paper sensor byte of the replies through the paper path, on the device's socket: before
// and after a pick, during a page, at the end of a sheet, after eject and abort, and with an
// empty feeder. A picked or scanned sheet shows as paper present plus a path sensor above
// the low nibble, so that the host's ready test reads "ready" and never "jammed".
#include <gtest/gtest.h>

#include <algorithm>

#include "raw_link.h"
#include "simulator/scanner_commands.h"
#include "simulator/test_device.h"

namespace fenro::sim {
namespace {

using simtest::Packet;
using simtest::RawLink;

enum class Step { kInquiry, kPick, kParams, kStart, kRead, kStop, kEject, kAbort, kLoad };

struct Case {
  const char* what;
  Step step;
  uint32_t arg;      // kParams: the feeder word; kLoad: the sheets
  uint8_t expected;  // the sensor byte of the reply (after abort and load: of a status inquiry)
};

constexpr uint32_t kWidth = 8, kLines = 4;

class PaperSensor : public ::testing::Test {
 protected:
  TestDevice td;
  RawLink link{td.socketPath()};
  RawLink probe{td.socketPath()};  // inquiries, whatever blocks the main link still holds
  uint32_t id = 1;

  // Sends a command on `l` and returns its reply's sensor byte (0xEE: no proper reply).
  uint8_t Command(RawLink& l, uint8_t op, uint8_t code, uint16_t q, uint32_t len, const Bytes& data = {}) {
    l.BulkOut(id++, Packet(op, code, q, len));
    auto sent = l.Next();
    if (!sent || sent->count != 16) return 0xEE;
    l.BulkIn(id++, 16);
    auto r = l.Next();
    if (!r || r->data.size() != 16 || GetU32(r->data.data()) != 0) return 0xEE;
    if (!data.empty()) {
      l.BulkOut(id++, data);
      auto w = l.Next();
      if (!w || w->count != data.size()) return 0xEE;
    }
    return r->data[4];
  }
  uint8_t Inquiry() { return Command(probe, 0x12, 0x02, 0, 0); }

  Bytes Parameters(uint32_t adf) {
    ScanParameterBlock b;
    b.field[kSpAdf] = adf;
    b.field[kSpPixelBits] = 8;
    b.field[kSpWidthPixels] = kWidth;
    b.field[kSpWidthBytes] = kWidth;
    b.field[kSpLines] = kLines;
    b.field[kSpXResolution] = 300;
    b.field[kSpBedHeight] = 11000;
    return b.Encode();
  }

  void Load(uint32_t n) {
    std::vector<Sheet> sheets(n);
    for (uint32_t k = 0; k < n; ++k) sheets[k].seed = k + 1;
    td.device().Stream().LoadSheets(sheets);
  }

  uint8_t Run(const Case& c) {
    switch (c.step) {
      case Step::kInquiry: return Inquiry();
      case Step::kPick: return Command(link, 0x14, 0x16, 0, 0);
      case Step::kParams:
        return Command(link, 0x2A, kCodeScanParameters, 1, kScanParameterBytes, Parameters(c.arg));
      case Step::kStart: return Command(link, 0x14, 0x05, 0, 0);
      case Step::kRead: return Command(link, 0x28, 0x04, 2, kWidth * kLines);  // its blocks stay queued
      case Step::kStop: return Command(link, 0x14, 0x06, 0, 0);
      case Step::kEject: return Command(probe, 0x14, 0x17, 0, 0);  // also while the main link holds blocks
      case Step::kAbort: {
        link.BulkOut(id++, Packet(0x14, 0x07, 0, 0));
        auto sent = link.Next();
        link.BulkIn(id++, 16);  // the cancel record, in place of a reply
        auto r = link.Next();
        if (!sent || !r || r->data.size() != 16 || GetU32(r->data.data()) != kCodeCancelled) return 0xEE;
        return Inquiry();
      }
      case Step::kLoad: Load(c.arg); return Inquiry();
    }
    return 0xEE;
  }

  void RunAll(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const uint8_t got = Run(c);
      EXPECT_EQ(got, c.expected) << std::hex << "got 0x" << int(got);
      EXPECT_EQ(td.device().State().sensor, c.expected);
    }
  }
};

TEST_F(PaperSensor, SingleSheetJobsFromALoadedFeederToAnEmptyOne) {
  RunAll({
      {"loaded, nothing picked", Step::kLoad, 2, 0x02},
      {"pick", Step::kPick, 0, 0x22},
      {"a second pick keeps the sheet it has", Step::kPick, 0, 0x22},
      {"status after the pick", Step::kInquiry, 0, 0x22},
      {"scan parameters", Step::kParams, 0x07, 0x22},
      {"start", Step::kStart, 0, 0x22},
      {"image read", Step::kRead, 0, 0x22},
      {"during the page", Step::kInquiry, 0, 0x22},
      {"stop: the sheet is out, one is left", Step::kStop, 0, 0x02},
      {"between sheets", Step::kInquiry, 0, 0x02},
      {"start feeds the last sheet itself", Step::kStart, 0, 0x22},
      {"image read of the last sheet", Step::kRead, 0, 0x22},
      {"during the last page", Step::kInquiry, 0, 0x22},
      {"stop after the last sheet", Step::kStop, 0, 0x00},
      {"pick from the empty feeder", Step::kPick, 0, 0x00},
      {"status of the empty feeder", Step::kInquiry, 0, 0x00},
  });
  EXPECT_EQ(td.device().Stream().SheetsScanned().size(), 2u);
}

TEST_F(PaperSensor, AMultiPageJobKeepsItsSheetsInThePathUntilTheStop) {
  RunAll({
      {"loaded", Step::kLoad, 3, 0x02},
      {"multi-page parameters", Step::kParams, 0x17, 0x02},
      {"pick", Step::kPick, 0, 0x22},
      {"start", Step::kStart, 0, 0x22},
      {"image read", Step::kRead, 0, 0x22},
      {"during the job", Step::kInquiry, 0, 0x22},
      {"stop before the next sheet was read leaves it in the feeder", Step::kStop, 0, 0x02},
  });
  EXPECT_EQ(td.device().Stream().SheetsInFeeder(), 2u);
}

// A multi-page job feeds a sheet only when the host reads on past the page flags of the one
// before; a job that ends early leaves the sheets it had not fed in the feeder, and the next
// job scans the next of them.
TEST_F(PaperSensor, AMultiPageJobEndedEarlyLeavesItsUnfedSheetsForTheNextJob) {
  enum class End { kAbort, kStop, kLinkClosed };
  const struct {
    const char* what;
    uint32_t sheetsRead;  // sheets whose page flags the host read before the end
    End end;
  } cases[] = {
      {"abort after the first sheet", 1, End::kAbort},
      {"abort after the second sheet", 2, End::kAbort},
      {"stop after the first sheet", 1, End::kStop},
      {"the front-end gone after the first sheet", 1, End::kLinkClosed},
      {"the front-end gone before any block", 0, End::kLinkClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Load(5);
    const uint32_t scannedBefore = static_cast<uint32_t>(td.device().Stream().SheetsScanned().size());
    {
      RawLink job(td.socketPath());
      ASSERT_EQ(Command(job, 0x2A, kCodeScanParameters, 1, kScanParameterBytes, Parameters(0x17)), 0x02);
      ASSERT_EQ(Command(job, 0x14, 0x05, 0, 0), 0x22);
      ASSERT_EQ(Command(job, 0x28, 0x04, 2, kWidth * kLines), 0x22);
      // Every unit up to the page flags of the last sheet read: one unit per read.
      for (uint32_t flags = 0; flags < c.sheetsRead;) {
        job.BulkIn(id++, 1u << 20);
        auto u = job.Next();
        ASSERT_TRUE(u && u->status == 0);
        if (u->data.size() == 16 && (u->data[4] & 0x0F) == 3) {
          EXPECT_EQ(u->data[5], 0x02) << "another sheet follows";
          ++flags;
        }
      }
      if (c.end == End::kAbort) {
        job.BulkOut(id++, Packet(0x14, 0x07, 0, 0));
        ASSERT_TRUE(job.Next());
      } else if (c.end == End::kStop) {
        ASSERT_EQ(Command(job, 0x14, 0x06, 0, 0), 0x02);
      }
    }
    if (c.end == End::kLinkClosed) {
      // The next session's abort takes the sheet left in the path out.
      probe.BulkOut(id++, Packet(0x14, 0x07, 0, 0));
      ASSERT_TRUE(probe.Next());
      probe.BulkIn(id++, 16);
      ASSERT_TRUE(probe.Next());
    }
    // The sheet in the path when the job ended is out; the rest wait in the feeder.
    const uint32_t fed = std::max<uint32_t>(c.sheetsRead, 1);
    EXPECT_EQ(td.device().Stream().SheetsInFeeder(), 5u - fed);
    EXPECT_EQ(Inquiry(), 0x02);

    // A single-page job after it scans the next sheet.
    ASSERT_EQ(Command(link, 0x2A, kCodeScanParameters, 1, kScanParameterBytes, Parameters(0x07)), 0x02);
    ASSERT_EQ(Command(link, 0x14, 0x05, 0, 0), 0x22);
    ASSERT_EQ(Command(link, 0x28, 0x04, 2, kWidth * kLines), 0x22);
    ASSERT_EQ(Command(link, 0x14, 0x06, 0, 0), 0x02);
    const std::vector<Sheet> scanned = td.device().Stream().SheetsScanned();
    ASSERT_EQ(scanned.size(), scannedBefore + fed + 1);
    EXPECT_EQ(scanned.back().seed, fed + 1);
  }
}

TEST_F(PaperSensor, EjectAndAbortTakeTheSheetOutOfThePath) {
  RunAll({
      {"loaded", Step::kLoad, 3, 0x02},
      {"pick", Step::kPick, 0, 0x22},
      {"eject", Step::kEject, 0, 0x02},
      {"eject with nothing in the path", Step::kEject, 0, 0x02},
      {"pick the next", Step::kPick, 0, 0x22},
      {"abort", Step::kAbort, 0, 0x02},
      {"parameters", Step::kParams, 0x07, 0x02},
      {"start", Step::kStart, 0, 0x22},
      {"image read", Step::kRead, 0, 0x22},
      {"eject mid-page", Step::kEject, 0, 0x00},
      {"loading none empties the feeder", Step::kLoad, 0, 0x00},
      {"loading one", Step::kLoad, 1, 0x02},
  });
  EXPECT_FALSE(td.device().Stream().SheetInPath());
}

}  // namespace
}  // namespace fenro::sim
