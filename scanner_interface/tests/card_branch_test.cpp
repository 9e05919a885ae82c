// The card branch of ReadScanEx: one whole-page read, the dewarping engine on the page or a
// strip of it, and serving by lines, packed lines or the compressed stream; against scripted
// requests and against the simulated scanner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "scanner_interface/tests/scan_session_support.h"
#include "scanner_interface/tests/scanif_fixture.h"
#include "simulator/image_stream.h"
#include "simulator/scanner_commands.h"
#include "simulator/test_device.h"

namespace {

using scantest::Answer;
using scantest::Sent;

// A sample sets its bit only when it is above 128, so 128 itself stays dark, and the first sample
// of eight lands in the top bit. The first case gives the bits 0 0 1 1 1 0 1 0, which is 0x3A.
TEST(PackGrayToBW, SamplesAbove128AreSet) {
  struct Case {
    const char* what;
    std::vector<BYTE> src;
    // The width counts samples and dstBytes counts bytes. Whichever of width, source size and room
    // in the destination runs out first ends the packing.
    DWORD dstBytes, width;
    std::vector<BYTE> want;
  };
  // The leftover part of the destination has to come out zero. Ten bright samples give FF C0, with
  // the low six bits of the second byte clear, and three samples in a two-byte destination give E0
  // 00.
  const Case cases[] = {
      {"eight samples", {0, 128, 129, 255, 200, 100, 129, 0}, 1, 8, {0x3A}},
      {"all dark", {0, 1, 127, 128, 128, 0, 5, 9}, 1, 8, {0x00}},
      {"two bytes", {255, 0, 0, 0, 0, 0, 0, 255, 129, 0, 0, 0, 0, 0, 0, 0}, 2, 16, {0x81, 0x80}},
      {"a width that is no multiple of 8", {255, 255, 255, 255, 255, 255, 255, 255, 255, 255}, 2, 10, {0xFF, 0xC0}},
      {"the destination bounds the width", {255, 255, 255, 255, 255, 255, 255, 255, 255, 255}, 1, 10, {0xFF}},
      {"the source bounds the width", {255, 255, 255}, 2, 16, {0xE0, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Exactly the destination's size, stale bytes in it: the sanitiser sees any overrun.
    std::vector<BYTE> dst(c.dstBytes, 0x55);
    CScanner::PackGrayToBW(c.src.data(), dst.data(), static_cast<DWORD>(c.src.size()), c.dstBytes, c.width);
    EXPECT_EQ(dst, c.want);
  }
}

// Page geometry of a scripted card scan.
struct Geometry {
  // The defaults describe 8-bit gray at one byte a pixel, 60 lines of 400 bytes, so a whole page
  // is 24000 bytes. Tests change single fields and must keep bytes in step with bits and pixels
  // themselves.
  LONG bits = 8;
  LONG pixels = 400;
  LONG bytes = 400;
  LONG lines = 60;
  // Width in inches is pixels / xres, here 400 / 100 = 4, which puts the default page on the wide
  // path of the dewarping.
  LONG xres = 100;
  LONG adf = 0x87;  // single sheet, card mode
};

class CardBranch : public scantest::ScanSession {
 protected:
  void SetUp() override {
    ScanSession::SetUp();
    // The handler looks at page_ and readError_ when a request arrives, so a test may change them
    // between two calls of ReadScanEx and the next read sees the new page.
    answer_ = [this](const Sent& s, size_t) {
      Answer a;
      if (s.op == ZOP_READ && s.dtc == QDRC_BLOCK_IMAGE) {
        // Only image reads are counted; other commands get a default Answer and leave the counter
        // alone.
        ++reads_;
        a.dwLastErr = readError_;
        // The full buffer is handed over whatever delivered_ says. How much of it is valid comes
        // separately, through the status hook below.
        a.data = page_;
      }
      return a;
    };
    // This is the second half of the script: word 0 carries the read's error and word 3 the number
    // of bytes delivered. Both hooks use the same readError_, so the two reports agree.
    scanner_->SetImageStatusHookForTest([this](DWORD out[4]) {
      out[0] = readError_;
      out[1] = out[2] = 0;
      out[3] = delivered_;
    });
  }
  // Writes the geometry straight into the scanner's parameter block, with no parameter call. It
  // has to run before Deliver and Lines, which size their data from geometry_.
  void Use(const Geometry& g) {
    QDR_ScParam_WIA& b = scanner_->Block();
    b.ADF = g.adf;
    b.Compression = 0;
    b.PixelBits = g.bits;
    b.WidthPixels = g.pixels;
    b.WidthBytes = g.bytes;
    b.Lines = g.lines;
    b.Xresolution = b.Yresolution = g.xres;
    geometry_ = g;
  }
  // A page of `lines` lines the device delivers, each line a ramp of its own.
  void Deliver(uint32_t lines, DWORD error = QDRE_END_OF_PAGE) {
    const size_t W = static_cast<size_t>(geometry_.bytes);
    // The buffer always spans the full page; lines beyond the delivered ones stay zero, so serving
    // too many of them shows up as a wrong size and wrong bytes.
    page_.assign(W * static_cast<size_t>(geometry_.lines), 0);
    for (size_t y = 0; y < lines && y < static_cast<size_t>(geometry_.lines); ++y)
      for (size_t x = 0; x < W; ++x) page_[y * W + x] = static_cast<BYTE>(x * 3 + y * 7);
    // A test that wants the device to report another count overwrites delivered_ after this call,
    // since Deliver sets it anew.
    delivered_ = static_cast<DWORD>(lines * W);
    readError_ = error;
  }
  // Reads until the end of the page or a failure, chunk bytes a call.
  std::vector<BYTE> ReadAll(DWORD chunk, HRESULT* last, DWORD* lastError, int* calls = nullptr) {
    std::vector<BYTE> out, buf(chunk);
    // The bound on the number of calls keeps a reader that never reports an end from hanging the
    // test.
    for (int n = 1; n < 100000; ++n) {
      // A count the call forgets to write stays at 0xDEAD (57005), which is above the chunk sizes
      // used here and trips the check below.
      DWORD got = 0xDEAD;
      *last = scanner_->ReadScanEx(session_, buf.data(), chunk, &got, lastError);
      EXPECT_LE(got, chunk);
      // The bytes are appended before the result is looked at, because the call that reports the
      // end of the page may carry data too. The clamp keeps a wrong count from reading past buf.
      out.insert(out.end(), buf.begin(), buf.begin() + std::min(got, chunk));
      if (calls) *calls = n;
      if (*last != S_OK || *lastError != 0) break;
    }
    return out;
  }
  // The expected output of an unaltered page: its first lines as they stand in page_ now. The
  // count must not exceed geometry_.lines, and a later Deliver changes the answer.
  std::vector<BYTE> Lines(uint32_t lines) const {
    return std::vector<BYTE>(page_.begin(), page_.begin() + static_cast<size_t>(lines) * geometry_.bytes);
  }

  Geometry geometry_;
  std::vector<BYTE> page_;
  // Kept apart from the size of page_, so that a test can have the device report a part line,
  // nothing, or more than was asked.
  DWORD delivered_ = 0;
  DWORD readError_ = QDRE_END_OF_PAGE;
  // Neither Use nor Deliver resets this. Tests that loop over cases either clear it or count over
  // the whole loop.
  int reads_ = 0;
};

// A 4-inch page at 100 dpi: the strip for the card starts at 5.8 inches, past the line, so
// the engine sees an empty strip and the page is served as read.
TEST_F(CardBranch, OnePageReadServedByWholeLines) {
  Use(Geometry{});
  Deliver(50);
  HRESULT hr;
  DWORD err;
  int calls = 0;
  // A buffer of 1000 bytes has room for two lines of 400; the other 200 bytes stay unused, because
  // lines are not split between calls.
  const std::vector<BYTE> got = ReadAll(1000, &hr, &err, &calls);
  // The end of the page is not a success code. The call fails with SERR_ADF_END_OF_PAGE, although
  // the bytes it returns are good.
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_EQ(err, static_cast<DWORD>(SERR_ADF_END_OF_PAGE));
  EXPECT_EQ(got, Lines(50));
  EXPECT_EQ(calls, 25);  // two whole lines a call; the last call carries the end
  // Twenty-five calls were served from a single request, so the page is held between calls.
  const std::vector<Sent> reads = SentOf(QDRC_BLOCK_IMAGE);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].op, ZOP_READ);
  EXPECT_EQ(reads[0].dtq, QDRD_8BITS_IMAGE_N_STATUS);
  // The request asks for all 60 lines, 24000 bytes, although the device then delivers only 50 of
  // them.
  EXPECT_EQ(reads[0].length, 400u * 60u);

  // The next call starts the next page.
  Deliver(3, 0);
  // Here the device reports no error and just 3 of 60 lines. The short count alone must bound the
  // page, and its end is still reported.
  const std::vector<BYTE> next = ReadAll(400 * 3, &hr, &err);
  EXPECT_EQ(reads_, 2);
  EXPECT_EQ(next, Lines(3));
  EXPECT_EQ(err, static_cast<DWORD>(SERR_ADF_END_OF_PAGE));
}

// One byte short of a line is not an error: the call succeeds with no bytes and no error code, and
// the page stays where it was.
TEST_F(CardBranch, ACallShorterThanALineKeepsThePage) {
  Use(Geometry{});
  Deliver(4);
  std::vector<BYTE> buf(399, 0);
  // Starts nonzero so that the zero checked below must have been written by the call.
  DWORD got = 7;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(scanner_->ReadScanEx(session_, buf.data(), 399, &got, &error_), S_OK);
    EXPECT_EQ(error_, 0u);
    EXPECT_EQ(got, 0u);
  }
  EXPECT_EQ(reads_, 1);
  HRESULT hr;
  DWORD err;
  // With room for two lines a call, the page comes out from its first line and without a second
  // request, so the short calls consumed nothing.
  EXPECT_EQ(ReadAll(800, &hr, &err), Lines(4));
  EXPECT_EQ(reads_, 1);
}

// A page is read whole, so lines can be left over when a scan ends. They must not leak into the
// next scan, whether it is stopped or simply started anew.
TEST_F(CardBranch, AHeldPageGoesWithItsScan) {
  struct Case {
    const char* what;
    bool start;  // StartScan, else StopScan
  };
  for (const Case& c : {Case{"stop", false}, Case{"start of the next scan", true}}) {
    SCOPED_TRACE(c.what);
    Use(Geometry{});
    Deliver(20);
    // The two cases share one fixture, so the counter starts again for each.
    reads_ = 0;
    std::vector<BYTE> buf(800, 0);
    DWORD got = 0;
    // Takes two of the 20 lines and leaves 18 held in the scanner.
    ASSERT_EQ(scanner_->ReadScanEx(session_, buf.data(), 800, &got, &error_), S_OK);
    ASSERT_EQ(got, 800u);
    if (c.start)
      EXPECT_EQ(scanner_->StartScan(session_, &error_), S_OK) << error_;
    else
      EXPECT_EQ(scanner_->StopScan(session_, &error_), S_OK) << error_;
    Deliver(2);
    HRESULT hr;
    DWORD err;
    EXPECT_EQ(ReadAll(800, &hr, &err), Lines(2));
    // One read for the dropped page and one for the new page. Serving the old remainder would give
    // 18 lines and leave the count at 1.
    EXPECT_EQ(reads_, 2);
  }
}

// The lines served are the delivered bytes divided by the line size, rounded down and capped at
// the page's own lines.
TEST_F(CardBranch, WhatTheDeviceDeliveredBoundsThePage) {
  struct Case {
    const char* what;
    DWORD delivered;
    DWORD error;
    size_t lines;
  };
  // 400 * 5 + 399 = 2399 bytes make 5 whole lines. A count of 0xFFFFFFF0 is cut to 60 lines, or
  // the reader would run past its 24000 bytes. The end of a job reaches the caller as an end of
  // page.
  const Case cases[] = {
      {"nothing: the end at once", 0, QDRE_END_OF_PAGE, 0},
      {"a part line is dropped", 400 * 5 + 399, QDRE_END_OF_PAGE, 5},
      {"end of the job", 400 * 2, QDRE_END_OF_JOB, 2},
      {"read without error", 400 * 60, 0, 60},
      {"more than was asked is not believed", 0xFFFFFFF0u, QDRE_END_OF_PAGE, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Use(Geometry{});
    Deliver(60, c.error);
    // Must follow Deliver, which has just set the count to 60 full lines.
    delivered_ = c.delivered;
    HRESULT hr;
    DWORD err;
    // Seven lines a call: a full page takes nine calls, the last with 4 lines, while an empty page
    // ends on the first.
    const std::vector<BYTE> got = ReadAll(400 * 7, &hr, &err);
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(err, static_cast<DWORD>(SERR_ADF_END_OF_PAGE));
    EXPECT_EQ(got, Lines(static_cast<uint32_t>(c.lines)));
  }
}

// A device error other than an end condition discards the page: no bytes are served although the
// script reports 4000 delivered.
TEST_F(CardBranch, AFailedReadIsMappedAndTheNextCallReadsAgain) {
  Use(Geometry{});
  Deliver(10, 0x1013);  // jam
  std::vector<BYTE> buf(4000, 0);
  DWORD got = 9;
  EXPECT_EQ(scanner_->ReadScanEx(session_, buf.data(), 4000, &got, &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_ADF_JAMMED));
  EXPECT_EQ(got, 0u);
  Deliver(10);
  // The failure leaves nothing held, so this call sends a new request. The buffer fits all ten
  // lines, which is why data and end of page arrive together.
  EXPECT_EQ(scanner_->ReadScanEx(session_, buf.data(), 4000, &got, &error_), E_FAIL);
  EXPECT_EQ(error_, static_cast<DWORD>(SERR_ADF_END_OF_PAGE));
  EXPECT_EQ(got, 4000u);
  EXPECT_EQ(reads_, 2);
}

// Bad geometry is turned down before the device is asked for anything, with the count cleared and
// the caller told of an invalid parameter.
TEST_F(CardBranch, GeometryThatDescribesNoPageIsRefused) {
  struct Case {
    const char* what;
    Geometry g;
  };
  // Edits a copy of the default geometry, so that each case is wrong in just the fields it names.
  auto with = [](auto edit) {
    Geometry g;
    edit(g);
    return g;
  };
  const Case cases[] = {
      {"no line bytes", with([](Geometry& g) { g.bytes = 0; })},
      {"negative line bytes", with([](Geometry& g) { g.bytes = -400; })},
      {"no lines", with([](Geometry& g) { g.lines = 0; })},
      {"no pixels", with([](Geometry& g) { g.pixels = 0; })},
      {"a page past 32 bits", with([](Geometry& g) {
         // 70000 * 70000 is 4,900,000,000, above the 4,294,967,295 a 32-bit size can hold; a
         // wrapped product would look like a smaller, valid page.
         g.bytes = 70000;
         g.lines = 70000;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Use(c.g);
    std::vector<BYTE> buf(64, 0);
    DWORD got = 3;
    EXPECT_EQ(scanner_->ReadScanEx(session_, buf.data(), 64, &got, &error_), E_FAIL);
    EXPECT_EQ(error_, static_cast<DWORD>(SERR_INVALID_PARAMETER));
    EXPECT_EQ(got, 0u);
  }
  // Checked once after the loop, so it covers all the cases: none of them reached the device.
  EXPECT_EQ(reads_, 0);
}

// Unlike bad page dimensions, a bad resolution does not fail the scan. It only keeps the page from
// being straightened, and the bytes come through unchanged.
TEST_F(CardBranch, AResolutionTheScannerCannotHaveServesThePageAsRead) {
  for (LONG xres : {0, -300, 1201, 0x7FFFFFFF}) {
    SCOPED_TRACE(xres);
    Geometry g;
    g.xres = xres;
    g.pixels = g.bytes = 200;  // narrow at any resolution the engine would be given
    Use(g);
    Deliver(30);
    HRESULT hr;
    DWORD err;
    EXPECT_EQ(ReadAll(200 * 8, &hr, &err), Lines(30));
    EXPECT_EQ(err, static_cast<DWORD>(SERR_ADF_END_OF_PAGE));
  }
}

// A packed line takes (width + 7) / 8 bytes: 400 samples give 50, and both 403 and 405 give 51.
// Calls are served in whole packed lines, not whole lines of samples.
TEST_F(CardBranch, PackedLines) {
  struct Case {
    LONG width;
    DWORD chunk;
  };
  // The chunks hold exactly one packed line, exactly three, and with 1000 bytes more than the nine
  // lines of the page.
  for (const Case& c : {Case{400, 50}, Case{403, 51 * 3}, Case{405, 1000}}) {
    SCOPED_TRACE(c.width);
    Geometry g;
    g.pixels = g.bytes = c.width;
    Use(g);
    // The second flag selects packed lines; the compressed stream is selected by the first.
    scanner_->SetCardFlagsForTest(0, 1);
    Deliver(9);
    HRESULT hr;
    DWORD err;
    const std::vector<BYTE> got = ReadAll(c.chunk, &hr, &err);
    EXPECT_EQ(err, static_cast<DWORD>(SERR_ADF_END_OF_PAGE));
    const size_t out = (static_cast<size_t>(c.width) + 7) / 8;
    // The size must be right before the loops below index into got.
    ASSERT_EQ(got.size(), out * 9);
    for (size_t y = 0; y < 9; ++y)
      for (size_t x = 0; x < static_cast<size_t>(c.width); ++x) {
        // Column 10, for example, is found in byte 1 of its line, at bit 7 - 2 = 5.
        const bool set = (got[y * out + x / 8] >> (7 - x % 8)) & 1;
        ASSERT_EQ(set, page_[y * c.width + x] > 128) << y << "," << x;
      }
  }
}

// A compressed page has no line boundaries any more, so a call fills its buffer to the last byte,
// even one much shorter than a raw line.
TEST_F(CardBranch, CompressedPageIsServedAsOneStream) {
  Geometry g;
  g.bits = 24;
  g.pixels = 400;
  g.bytes = 1200;
  g.lines = 64;
  Use(g);
  scanner_->SetCardFlagsForTest(1, 0);
  // A smooth page compresses well below its raw size.
  page_.assign(1200 * 64, 0);
  // Two slow ramps and one constant channel, three bytes a pixel. The values stay below 256 (x / 2
  // reaches 199, y * 3 reaches 189), so no ramp wraps into a sharp edge.
  for (size_t y = 0; y < 64; ++y)
    for (size_t x = 0; x < 400; ++x) {
      page_[y * 1200 + 3 * x] = static_cast<BYTE>(x / 2);
      page_[y * 1200 + 3 * x + 1] = static_cast<BYTE>(y * 3);
      page_[y * 1200 + 3 * x + 2] = 90;
    }
  delivered_ = 1200 * 64;
  readError_ = QDRE_END_OF_PAGE;
  HRESULT hr;
  DWORD err;
  int calls = 0;
  const std::vector<BYTE> got = ReadAll(333, &hr, &err, &calls);
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_EQ(err, static_cast<DWORD>(SERR_ADF_END_OF_PAGE));
  // Guards the indexing at both ends of the stream below.
  ASSERT_GT(got.size(), 4u);
  EXPECT_LT(got.size(), page_.size());
  EXPECT_EQ(got[0], 0xFF);
  EXPECT_EQ(got[1], 0xD8);
  // The closing bytes show that the stream was handed over to its very end and without padding
  // after it.
  EXPECT_EQ(got[got.size() - 2], 0xFF);
  EXPECT_EQ(got[got.size() - 1], 0xD9);
  // The division rounds up: a stream of 1000 bytes would take 4 calls and one of 999 takes 3. The
  // last bytes and the end of the page share a call, with no empty call after them.
  EXPECT_EQ(calls, static_cast<int>((got.size() + 332) / 333));
  EXPECT_EQ(reads_, 1);
}

// Compression is optional for the caller's data: when it fails, the raw lines are served and the
// scan goes on to a normal end of page.
TEST_F(CardBranch, APageTheCompressorRefusesIsServedAsRead) {
  struct Case {
    const char* what;
    Geometry g;
    uint32_t lines;
  };
  Geometry tiny;  // one line of eight pixels: no room for the stream
  tiny.pixels = tiny.bytes = 8;
  tiny.lines = 1;
  Geometry deep;  // 16 bits a sample: not a depth the compressor takes
  deep.bits = 16;
  deep.bytes = 800;
  for (const Case& c : {Case{"too small for its stream", tiny, 1}, Case{"16 bits", deep, 20}}) {
    SCOPED_TRACE(c.what);
    Use(c.g);
    scanner_->SetCardFlagsForTest(1, 0);
    Deliver(c.lines);
    HRESULT hr;
    DWORD err;
    // The chunk is four raw lines of the case's own width, so serving is by lines again.
    EXPECT_EQ(ReadAll(static_cast<DWORD>(c.g.bytes) * 4, &hr, &err), Lines(c.lines));
    EXPECT_EQ(err, static_cast<DWORD>(SERR_ADF_END_OF_PAGE));
  }
}

// Writes the object's log to a file; the "## QDR" lines of the card branch, in order.
class CardBranchLog : public ::testing::Test {
 protected:
  // Scans the given number of sides with a scanner of its own and returns the log from "## QDR"
  // onward, whatever stands before it on the line being cut off.
  std::vector<std::string> Run(const Geometry& g, int sides) {
    scaniftest::Env env(0.001);
    env.EnableFileLog();
    auto* s = new platform::ComObject<scantest::ProbeScanner>;
    s->AddRef();
    const size_t W = static_cast<size_t>(g.bytes);
    // One gray value throughout, so there is no edge in the page from which a card could be found.
    std::vector<BYTE> page(W * g.lines, 90);
    // The hooks hold references to page, so the scanner must be released before this function
    // returns.
    s->SetRequestHookForTest([&](QDR_VndCmd* c, void*, void* r, QDR_ImgStatus* st) {
      *st = QDR_ImgStatus{};
      if (c->byDTC == QDRC_BLOCK_IMAGE && r != nullptr) {
        // Bounded by both the page and the requested length, so neither buffer is overrun.
        std::memcpy(r, page.data(), std::min<size_t>(page.size(), c->dwDataLength));
        st->dwLastErr = QDRE_END_OF_PAGE;
      }
      // A page read that ends the page counts as a failed command with a status to go with it;
      // other commands succeed.
      return st->dwLastErr == 0 ? TRUE : FALSE;
    });
    s->SetImageStatusHookForTest([&](DWORD out[4]) {
      out[0] = QDRE_END_OF_PAGE;
      out[1] = out[2] = 0;
      out[3] = static_cast<DWORD>(page.size());
    });
    WCHAR none[] = {0};
    DWORD h = 0, e = 0;
    EXPECT_EQ(s->OpenScannerSession(none, 1, &h, &e), S_OK);
    EXPECT_EQ(s->LockScanner(h, 1, 5000, &e), S_OK);
    QDR_ScParam_WIA& b = s->Block();
    b.ADF = g.adf;
    b.PixelBits = g.bits;
    b.WidthPixels = g.pixels;
    b.WidthBytes = g.bytes;
    b.Lines = g.lines;
    b.Xresolution = g.xres;
    // Room for the whole page, so that a side is exactly one call, which returns both the data and
    // the end.
    std::vector<BYTE> buf(page.size());
    for (int side = 0; side < sides; ++side) {
      DWORD got = 0;
      EXPECT_EQ(s->ReadScanEx(h, buf.data(), static_cast<DWORD>(buf.size()), &got, &e), E_FAIL);
      EXPECT_EQ(e, static_cast<DWORD>(SERR_ADF_END_OF_PAGE));
      EXPECT_EQ(got, page.size());
    }
    // The lock, the session and the object go in the reverse order of their making, and the log is
    // read only after that.
    s->UnlockScanner(h, &e);
    s->CloseScannerSession(h, &e);
    s->Release();
    std::vector<std::string> qdr;
    for (const std::string& line : scaniftest::LogLines(env.LogPath())) {
      const size_t at = line.find("## QDR");
      if (at == std::string::npos) continue;
      const std::string text = line.substr(at);
      // rfind with position 0 is a test for a prefix. The dropped lines belong to single device
      // commands; what stays is the course of the card branch.
      if (text.rfind("## QDR : dwBytes", 0) == 0 || text.rfind("## QDR : dwLastErr", 0) == 0 ||
          text.rfind("## QDR : @@", 0) == 0)
        continue;
      qdr.push_back(text);
    }
    return qdr;
  }
};

TEST_F(CardBranchLog, NarrowAndWidePages) {
  Geometry narrow;  // 2 inches at 300 dpi, a uniform page: no card in it
  // 600 pixels at 300 dpi are 2 inches, below the 2.5 inches named in the expected log line.
  narrow.pixels = narrow.bytes = 600;
  narrow.xres = 300;
  narrow.lines = 100;
  // The lines are compared exactly, including trailing blanks and the missing blank before the
  // colon in the last one. The height is the page's line count, padded to four digits.
  EXPECT_EQ(Run(narrow, 1), (std::vector<std::string>{"## QDR : ==> GetReadScanEx_B8S ", "## QDR : Height = 0100 ",
                                                        "## QDR : Do Dewarp 2.5 inch ",
                                                        "## QDR: Card Dewarp Error: Error=1"}));
  Geometry deep = narrow;  // two bytes a pixel: the engine refuses them
  deep.bits = 16;
  deep.bytes = 1200;
  // Index 3 is the fourth line, where the engine's error stands. The pixel count is unchanged, so
  // the page is still 2 inches wide and takes the same path.
  EXPECT_EQ(Run(deep, 1)[3], "## QDR: Card Dewarp Error: Error=5");

  Geometry wide;  // 4 inches at 100 dpi, duplex
  wide.adf = 0x8F;
  // The first six lines of a side. The seventh reports the engine's error and is compared only up
  // to its number.
  const std::vector<std::string> wideLines = {
      "## QDR : ==> GetReadScanEx_B8S ",  "## QDR : Height = 0060 ",       "## QDR : Do Dewarp Full Page",
      "## QDR : Do Dewarp Cut Image",     "## QDR : Do Dewarp use Libray", "## QDR : Do Dewarp Check Result",
  };
  const std::vector<std::string> got = Run(wide, 2);
  // Seven lines for each of the two sides. The second side runs the whole branch again, hence the
  // offset of side * 7 below.
  ASSERT_EQ(got.size(), 14u);
  for (int side = 0; side < 2; ++side)
    for (size_t i = 0; i < wideLines.size(); ++i) EXPECT_EQ(got[side * 7 + i], wideLines[i]) << side << " " << i;
  EXPECT_EQ(got[6].rfind("## QDR : Card Dewarp Error: Error=", 0), 0u);
}

// A turned card on a dark page comes out upright: each row's card span starts at the same
// column, where the page as scanned shifts by tan(3 degrees) a row.
TEST_F(CardBranch, ANarrowCardIsFlattened) {
  Geometry g;
  g.xres = 300;
  g.pixels = g.bytes = 660;  // 2.2 inches
  g.lines = 480;
  Use(g);
  page_.assign(660 * 480, 40);
  // The card is 530 by 380 pixels, centred on the page and turned by 3 degrees.
  const double a = 3.0 * M_PI / 180.0, cx = 330, cy = 240, hw = 265, hh = 190;
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 660; ++x) {
      const double dx = x - cx, dy = y - cy;
      // Turns the pixel back into the card's own axes, where being inside is a plain comparison
      // with half the width and half the height.
      const double u = dx * std::cos(a) + dy * std::sin(a), v = -dx * std::sin(a) + dy * std::cos(a);
      if (std::fabs(u) <= hw && std::fabs(v) <= hh) page_[static_cast<size_t>(y) * 660 + x] = 220;
    }
  // Set by hand, because Deliver would overwrite the drawn card with its ramps.
  delivered_ = 660 * 480;
  readError_ = QDRE_END_OF_PAGE;
  // The threshold of 130 lies midway between the page's 40 and the card's 220. A row without any
  // card pixel gives -1.
  auto leftEdge = [](const std::vector<BYTE>& p, int y) {
    for (int x = 0; x < 660; ++x)
      if (p[static_cast<size_t>(y) * 660 + x] > 130) return x;
    return -1;
  };
  // Rows 180 and 300 both cross the card's left side. Over 120 rows it moves by 120 * tan(3
  // degrees), about 6 pixels, so the check below proves the input is really crooked.
  const int shiftIn = std::abs(leftEdge(page_, 180) - leftEdge(page_, 300));
  ASSERT_GE(shiftIn, 5);
  HRESULT hr;
  DWORD err;
  const std::vector<BYTE> got = ReadAll(660 * 16, &hr, &err);
  ASSERT_EQ(got.size(), page_.size());
  const int top = leftEdge(got, 180), bottom = leftEdge(got, 300);
  // Two rows without a card would both give -1 and a difference of 0, so both edges must be found
  // before they are compared.
  ASSERT_GE(top, 0);
  ASSERT_GE(bottom, 0);
  EXPECT_LE(std::abs(top - bottom), 2) << top << " " << bottom;
}

// ---- cards as the scanner sees them --------------------------------------------------------

struct CardShot {
  const char* what;
  bool landscape;
  double degrees;
  double perspective;  // pixels the top corners move towards each other, the bottom ones apart
  int pageWidth, pageHeight;  // pixels
};

struct CardPage {
  int width = 0, height = 0;
  std::vector<BYTE> pixels;
  double corners[4][2] = {};  // top-left, top-right, bottom-right, bottom-left
};

// A business card (3.5 x 2 inches at 300 dpi) with lines of text-like marks, turned and seen
// slightly in perspective, in the middle of a dark page.
CardPage DrawCardPage(const CardShot& shot) {
  const double cw = shot.landscape ? 1050 : 600, ch = shot.landscape ? 600 : 1050;
  CardPage p;
  p.width = shot.pageWidth;
  p.height = shot.pageHeight;
  p.pixels.assign(static_cast<size_t>(p.width) * p.height, 35);
  const double a = shot.degrees * M_PI / 180.0, cx = p.width / 2.0, cy = p.height / 2.0;
  const double flat[4][2] = {{-cw / 2 + shot.perspective, -ch / 2},
                             {cw / 2 - shot.perspective, -ch / 2},
                             {cw / 2 + shot.perspective, ch / 2},
                             {-cw / 2 - shot.perspective, ch / 2}};
  for (int i = 0; i < 4; ++i) {
    p.corners[i][0] = cx + flat[i][0] * std::cos(a) - flat[i][1] * std::sin(a);
    p.corners[i][1] = cy + flat[i][0] * std::sin(a) + flat[i][1] * std::cos(a);
  }
  // The card's point (u, v), both 0..1, on the page.
  auto at = [&](double u, double v, double& x, double& y) {
    const double (&c)[4][2] = p.corners;
    x = (1 - v) * ((1 - u) * c[0][0] + u * c[1][0]) + v * ((1 - u) * c[3][0] + u * c[2][0]);
    y = (1 - v) * ((1 - u) * c[0][1] + u * c[1][1]) + v * ((1 - u) * c[3][1] + u * c[2][1]);
  };
  auto paint = [&](double u, double v, BYTE value) {
    double x, y;
    at(u, v, x, y);
    const int ix = static_cast<int>(std::lround(x)), iy = static_cast<int>(std::lround(y));
    if (ix >= 0 && iy >= 0 && ix < p.width && iy < p.height) p.pixels[static_cast<size_t>(iy) * p.width + ix] = value;
  };
  const double step = 0.5;
  for (double v = 0; v <= ch; v += step)
    for (double u = 0; u <= cw; u += step) paint(u / cw, v / ch, 225);
  // Lines of words: dark strokes of varying length, clear of the card's edges.
  uint32_t seed = 7;
  for (double line = 0.15; line < 0.85; line += 0.08) {
    double u = 0.1;
    while (u < 0.85) {
      seed = seed * 1103515245u + 12345u;
      const double word = 0.04 + (seed >> 16) % 100 / 1000.0;
      for (double v = line * ch; v < line * ch + 18; v += step)
        for (double x = u * cw; x < std::min(u + word, 0.9) * cw; x += step) paint(x / cw, v / ch, 50);
      u += word + 0.03;
    }
  }
  return p;
}

// How far the card's sides lean: for each side, the difference of its position a quarter and
// three quarters along it, the largest of the four. Also the card's bounding box.
struct Lean {
  int most = 0;
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

Lean CardLean(const std::vector<BYTE>& px, int w, int h) {
  auto card = [&](int x, int y) { return px[static_cast<size_t>(y) * w + x] > 130; };
  Lean l{0, w, -1, h, -1};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (card(x, y)) {
        l.x0 = std::min(l.x0, x), l.x1 = std::max(l.x1, x);
        l.y0 = std::min(l.y0, y), l.y1 = std::max(l.y1, y);
      }
  if (l.x1 < 0) {
    l.most = 1 << 20;
    return l;
  }
  // Where a walk from (x, y) by (dx, dy) meets the card: its column or its row.
  auto walk = [&](int x, int y, int dx, int dy) {
    while (x >= 0 && y >= 0 && x < w && y < h && !card(x, y)) x += dx, y += dy;
    return dx != 0 ? x : y;
  };
  auto fromLeft = [&](int y) { return walk(0, y, 1, 0); };
  auto fromRight = [&](int y) { return walk(w - 1, y, -1, 0); };
  auto fromTop = [&](int x) { return walk(x, 0, 0, 1); };
  auto fromBottom = [&](int x) { return walk(x, h - 1, 0, -1); };
  const int ya = l.y0 + (l.y1 - l.y0) / 4, yb = l.y0 + 3 * (l.y1 - l.y0) / 4;
  const int xa = l.x0 + (l.x1 - l.x0) / 4, xb = l.x0 + 3 * (l.x1 - l.x0) / 4;
  l.most = std::max({std::abs(fromLeft(ya) - fromLeft(yb)), std::abs(fromRight(ya) - fromRight(yb)),
                     std::abs(fromTop(xa) - fromTop(xb)), std::abs(fromBottom(xa) - fromBottom(xb))});
  return l;
}

// Cards through ReadScanEx in card mode: the narrow page of a card standing up and the wider
// page of a card lying down, turned either way, come out flat and upright.
TEST_F(CardBranch, CardsComeOutFlatAndUpright) {
  const CardShot shots[] = {
      // Standing up, on pages of at most 2.5 inches.
      {"portrait, 4 degrees", false, 4, 0, 700, 1200},
      {"portrait, -8 degrees", false, -8, 0, 750, 1200},
      {"portrait, 6 degrees, perspective", false, 6, 4, 730, 1200},
      {"portrait, -5 degrees, more perspective", false, -5, 6, 720, 1180},
      // Lying down, on wider pages.
      {"landscape, 4 degrees", true, 4, 0, 1150, 700},
      {"landscape, 8 degrees", true, 8, 0, 1200, 760},
      {"landscape, -8 degrees", true, -8, 0, 1200, 760},
      {"landscape, -6 degrees, perspective", true, -6, 4, 1180, 740},
  };
  for (const CardShot& shot : shots) {
    SCOPED_TRACE(shot.what);
    const CardPage card = DrawCardPage(shot);
    Geometry g;
    g.xres = 300;
    g.pixels = g.bytes = card.width;
    g.lines = card.height;
    g.adf = 0x87;
    Use(g);
    page_ = card.pixels;
    delivered_ = static_cast<DWORD>(page_.size());
    readError_ = QDRE_END_OF_PAGE;
    const Lean in = CardLean(page_, card.width, card.height);
    ASSERT_GE(in.most, 20) << "the card as scanned leans";
    HRESULT hr;
    DWORD err;
    const std::vector<BYTE> got = ReadAll(static_cast<DWORD>(card.width) * 64, &hr, &err);
    EXPECT_EQ(err, static_cast<DWORD>(SERR_ADF_END_OF_PAGE));
    ASSERT_EQ(got.size(), page_.size());
    const Lean out = CardLean(got, card.width, card.height);
    EXPECT_LE(out.most, 8) << "leans " << in.most << " px as scanned";
    // Upright: it keeps its orientation and about its size.
    const int w = out.x1 - out.x0 + 1, h = out.y1 - out.y0 + 1;
    EXPECT_NEAR(w, shot.landscape ? 1050 : 600, 40) << w << " x " << h;
    EXPECT_NEAR(h, shot.landscape ? 600 : 1050, 40) << w << " x " << h;
  }
}

// Against the simulated scanner: device control's count of the whole-page read and the page
// as the device scanned it (a wide page whose card strip lies past its lines).
TEST(CardBranchOnDevice, ThePageAsTheDeviceScannedIt) {
  scaniftest::Env env(0.01);
  fenro::sim::TestDevice sim("usbscan0");
  std::vector<fenro::sim::Sheet> sheets(1);
  // The same sheet is rendered again below to get the expected bytes.
  sheets[0].seed = 5;
  sim.device().Stream().LoadSheets(sheets);
  auto* s = new platform::ComObject<scantest::ProbeScanner>;
  s->AddRef();
  scaniftest::WideName name(scaniftest::kDevice0);
  DWORD h = 0, e = 0;
  ASSERT_EQ(s->OpenScannerSession(name.get(), 0, &h, &e), S_OK) << e;
  ASSERT_EQ(s->LockScanner(h, 1, 5000, &e), S_OK);
  ASSERT_EQ(s->InitializeScanner(h, &e), S_OK);
  ASSERT_EQ(s->SetADFOptions(h, 0, &e), S_OK);
  SCANNER_PARAMETERS p = scantest::Params(2, 8, 150, 150, 1200, 300);  // 4 x 1 inches
  ASSERT_EQ(s->SetScannerParameters(h, &p, &e), S_OK);
  // Set after the parameter calls and before StartScan, so that the block the device receives
  // already carries the bit.
  s->Block().ADF |= 0x80;
  ASSERT_EQ(s->StartScan(h, &e), S_OK) << e;
  // Width and line count come from the block the device got, not from the request, so the expected
  // image has the device's own dimensions.
  const auto block = sim.device().Model().ScanParameters();
  ASSERT_TRUE(block.has_value());
  const uint32_t W = (*block)[fenro::sim::kSpWidthBytes];
  const uint32_t lines = (*block)[fenro::sim::kSpLines];
  const fenro::sim::PageImage img = fenro::sim::RenderSide(sheets[0], 0, W, lines);
  std::vector<BYTE> page, buf(W * 10);
  HRESULT hr = S_OK;
  // Stops at the first failure or error code; the guard ends the loop if neither ever comes.
  for (int guard = 0; guard < 1000 && hr == S_OK && e == 0; ++guard) {
    DWORD got = 0;
    hr = s->ReadScanEx(h, buf.data(), static_cast<DWORD>(buf.size()), &got, &e);
    page.insert(page.end(), buf.begin(), buf.begin() + std::min<DWORD>(got, static_cast<DWORD>(buf.size())));
  }
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_EQ(e, static_cast<DWORD>(SERR_ADF_END_OF_PAGE));
  EXPECT_EQ(page.size(), static_cast<size_t>(W) * lines);
  // Equal byte for byte: the engine has left the page as it was. The comparison inside EXPECT_TRUE
  // keeps a failure from printing both pages.
  EXPECT_TRUE(page == std::vector<BYTE>(img.data.begin(), img.data.begin() + static_cast<size_t>(W) * lines));
  s->StopScan(h, &e);
  s->UnlockScanner(h, &e);
  s->CloseScannerSession(h, &e);
  s->Release();
}

}  // namespace
