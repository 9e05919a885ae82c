// The block image reader against the simulated scanner: every pixel depth, interleave,
// job type and sheet count; hardware JPEG decoded with libjpeg-turbo; feeder faults, aborts,
// a device that stops answering, and hostile block records.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <string>

#include <jpeglib.h>

#include "device_control/compression.h"
#include "device_control/tests/scan_job.h"
#include "device_control/tests/transport_limits.h"
#include "platform/time.h"

using namespace sctest;
namespace sim = fenro::sim;

namespace {

// One row of the raw-page table. In adf the values differ in two bits: 0x08 adds the back side
// (0x07 to 0x0F) and 0x10 makes one job run over several sheets (0x07 to 0x17); 0x1F has both.
struct RawCase {
  DWORD bits;
  DWORD adf;
  uint8_t interleave;
  size_t sheets;
};

// Builds the test name from all four fields, because gtest requires names to be unique within a
// suite and made of letters, digits and underscores. An adf other than the three tested here falls
// through to DuplexMulti.
std::string Name(const ::testing::TestParamInfo<RawCase>& i) {
  const char* job = i.param.adf == 0x07 ? "SimplexOne" : i.param.adf == 0x0F ? "DuplexOne"
                    : i.param.adf == 0x17 ? "SimplexMulti" : "DuplexMulti";
  return std::string(job) + "_" + std::to_string(i.param.bits) + "bit_pattern" + std::to_string(i.param.interleave) +
         "_" + std::to_string(i.param.sheets) + "sheets";
}

// Gives 100 cases: 5 depths, 2 sheet counts, and for each pair 2 simplex rows plus 4 interleaves
// in both duplex modes. Simplex rows keep to kAllA, since those jobs have no back side to
// interleave.
std::vector<RawCase> RawCases() {
  std::vector<RawCase> v;
  for (DWORD bits : {1u, 8u, 16u, 24u, 48u})
    for (size_t sheets : {size_t{1}, size_t{3}}) {
      v.push_back({bits, 0x07, sim::kAllA, sheets});
      v.push_back({bits, 0x17, sim::kAllA, sheets});
      for (uint8_t pattern : {sim::kAllA, sim::kABAB, sim::kBABA, sim::kAllB}) {
        v.push_back({bits, 0x0F, pattern, sheets});
        v.push_back({bits, 0x1F, pattern, sheets});
      }
    }
  return v;
}

class RawPages : public ScanJob, public ::testing::WithParamInterface<RawCase> {};

}  // namespace

// The bytes read through device control are the scanner's pages, side by side, in order,
// each page ending with the code its place in the job calls for.
TEST_P(RawPages, ServedBytesEqualTheScannedPages) {
  const RawCase c = GetParam();
  PageGeometry g;
  g.adf = c.adf;
  g.bits = c.bits;
  sim::StreamOptions o;
  o.interleave = c.interleave;
  o.blockLines = 7;  // pages end inside a block
  o.skipLines = 3;
  stream().SetOptions(o);
  LoadSheets(c.sheets);
  const bool multi = c.adf == 0x17 || c.adf == 0x1F;
  const bool duplex = c.adf == 0x0F || c.adf == 0x1F;
  const DWORD request = 3 * LineBytes(g) + 5;  // across lines
  for (size_t sheet = 0; sheet < c.sheets; ++sheet) {
    for (int side = 0; side < (duplex ? 2 : 1); ++side) {
      SCOPED_TRACE("sheet " + std::to_string(sheet) + " side " + std::to_string(side));
      ASSERT_EQ(BeginPage(g), 0u);
      const PageRead r = ReadPage(g, request);
      const bool lastSheet = sheet + 1 == c.sheets;
      EXPECT_EQ(r.end, multi && lastSheet ? DWORD{QDRE_END_OF_JOB} : DWORD{QDRE_END_OF_PAGE});
      EXPECT_TRUE(r.bytes == Expected(g, static_cast<uint32_t>(sheet + 1), side)) << "bytes differ";
      ASSERT_EQ(EndPage(), 0u);
    }
  }
  EXPECT_EQ(stream().Jobs(), multi ? 1u : c.sheets);
  EXPECT_EQ(stream().SheetsScanned().size(), c.sheets);
  EXPECT_EQ(sc.RingCapacity(), 0u) << "the rings outlive the job";
}

INSTANTIATE_TEST_SUITE_P(Table, RawPages, ::testing::ValuesIn(RawCases()), Name);

// ---- hardware JPEG ------------------------------------------------------------------------

namespace {

// Result of one decode. ok stays false unless the decoder ran to the end; warnings counts damage
// that libjpeg noticed but decoded past, so a good page needs ok and zero warnings. restart is in
// MCUs, not lines.
struct Decoded {
  bool ok = false;
  long warnings = 0;
  unsigned width = 0, height = 0, restart = 0;
  int components = 0;
  std::vector<BYTE> pixels;
};

// mgr has to stay the first member: libjpeg only knows a pointer to it, and OnDecodeError casts
// that pointer back to the whole struct to reach jump.
struct DecodeError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// Replaces libjpeg's default handler, which ends the process. An error_exit handler must not
// return to the library, so this one jumps back into Decode.
void OnDecodeError(j_common_ptr c) { std::longjmp(reinterpret_cast<DecodeError*>(c->err)->jump, 1); }

// Decodes a complete JPEG from memory into tightly packed rows, so the pixels can be compared byte
// for byte with another decode or with the scanned page.
Decoded Decode(const std::vector<BYTE>& file) {
  Decoded d;
  jpeg_decompress_struct c;
  DecodeError err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = OnDecodeError;
  // setjmp returns 0 on the direct call and 1 when OnDecodeError jumps here. It must come before
  // the first libjpeg call that can fail, or the handler would jump through an unset buffer.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    d.ok = false;
    return d;
  }
  jpeg_create_decompress(&c);
  // libjpeg reads straight from the vector without copying it, so file has to outlive the
  // decompressor. If the data runs out early, the memory source supplies an end marker and raises
  // a warning, so a truncated page can show up in warnings rather than as an error.
  jpeg_mem_src(&c, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&c, TRUE);
  // Has to sit between reading the header, which sets the default output format, and starting
  // decompression, which fixes it.
  c.out_color_space = c.num_components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_start_decompress(&c);
  d.width = c.output_width;
  d.height = c.output_height;
  d.components = c.output_components;
  d.restart = c.restart_interval;
  d.pixels.resize(static_cast<size_t>(d.width) * d.height * d.components);
  // jpeg_read_scanlines advances output_scanline itself, and the row pointer is worked out from it
  // again on every pass; that is what ends the loop.
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = &d.pixels[static_cast<size_t>(c.output_scanline) * d.width * d.components];
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  // Taken after jpeg_finish_decompress, because finishing reads on to the end marker and can still
  // add warnings.
  d.warnings = err.mgr.num_warnings;
  jpeg_destroy_decompress(&c);
  d.ok = true;
  return d;
}

// The restart markers of a stream in the order they come.
std::vector<int> RestartMarkers(const std::vector<BYTE>& f) {
  std::vector<int> v;
  // Within entropy-coded data a data byte FF is followed by a stuffed 00, so FF D0 to FF D7 there
  // is a real restart marker. Writing the bound as i + 1 < size keeps an empty vector from
  // wrapping below zero.
  for (size_t i = 0; i + 1 < f.size(); ++i)
    if (f[i] == 0xFF && f[i + 1] >= 0xD0 && f[i + 1] <= 0xD7) v.push_back(f[i + 1] - 0xD0);
  return v;
}

// A hardware-JPEG page of 128 x 72 pixels: five slices of 16 lines where it has restart
// intervals.
PageGeometry JpegPage(DWORD adf, DWORD bits, DWORD xres, DWORD level, DWORD bedHeight) {
  PageGeometry g;
  g.adf = adf;
  g.bits = bits;
  g.width = 128;
  g.lines = 72;
  g.xres = xres;
  g.compression = 3;
  g.level = level;
  g.bedHeight = bedHeight;
  return g;
}

int WorstDifference(const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
  int worst = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

struct JpegCase {
  DWORD bits;
  DWORD adf;
  DWORD level;
  DWORD xres;
  DWORD request;  // 0: the whole page
  // The default lies below the long-page limit of 14000, so in rows that leave it out the
  // resolution, level and duplex mode decide about restart intervals.
  DWORD bedHeight = 11000;
};

class JpegPages : public ScanJob, public ::testing::WithParamInterface<JpegCase> {};

}  // namespace

TEST_P(JpegPages, ServedPagesDecodeAsTheScannerEncodedThem) {
  const JpegCase c = GetParam();
  const PageGeometry g = JpegPage(c.adf, c.bits, c.xres, c.level, c.bedHeight);
  const bool duplex = c.adf == 0x0F;
  LoadSheets(1);
  for (int side = 0; side < (duplex ? 2 : 1); ++side) {
    SCOPED_TRACE("side " + std::to_string(side));
    ASSERT_EQ(BeginPage(g), 0u);
    const DWORD request = c.request != 0 ? c.request : LineBytes(g) * g.lines * 2;
    const PageRead r = ReadPage(g, request);
    ASSERT_EQ(r.end, DWORD{QDRE_END_OF_PAGE});
    const Decoded d = Decode(r.bytes);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.warnings, 0);
    EXPECT_EQ(d.width, g.width);
    EXPECT_EQ(d.height, g.lines);
    const bool restart = c.bedHeight > 14000 || !(c.xres <= 300 || (c.level >= 5 && !duplex));
    EXPECT_EQ(d.restart, restart ? (g.width / 8) * 2 : 0u);
    const std::vector<int> rst = RestartMarkers(r.bytes);
    EXPECT_EQ(rst.size(), restart ? g.lines / 16 - (g.lines % 16 == 0 ? 1 : 0) : 0u);
    for (size_t i = 0; i < rst.size(); ++i) EXPECT_EQ(rst[i], static_cast<int>(i % 8));
    // Against the scanner's own file: the same tables give the same pixels, at every level.
    const auto files = stream().JpegFiles();
    ASSERT_EQ(files.size(), duplex ? 2u : 1u);
    const Decoded own = Decode(files[static_cast<size_t>(side)]);
    ASSERT_TRUE(own.ok);
    EXPECT_TRUE(d.pixels == own.pixels) << "pixels differ from the scanner's encoding";
    // Against the page itself, within the loss of the level.
    const std::vector<BYTE> page = Expected(g, 1, side);
    ASSERT_EQ(page.size(), d.pixels.size());
    EXPECT_LE(WorstDifference(page, d.pixels), c.level <= 2 ? 4 : c.level <= 6 ? 24 : 48);
    ASSERT_EQ(EndPage(), 0u);
  }
  EXPECT_EQ(sc.RingCapacity(), 0u) << "the rings outlive the job";
}

// Requests run from one byte at a time, which splits the header and every marker, up to the whole
// file at once. The last two rows have resolutions that would not get restart intervals, so their
// bed heights alone turn them on; 14001 is just over the limit.
INSTANTIATE_TEST_SUITE_P(Table, JpegPages,
                         ::testing::Values(JpegCase{8, 0x07, 4, 600, 1}, JpegCase{8, 0x07, 4, 600, 333},
                                           JpegCase{8, 0x07, 4, 600, 0}, JpegCase{24, 0x07, 1, 600, 997},
                                           JpegCase{24, 0x07, 6, 600, 0}, JpegCase{8, 0x07, 2, 300, 61},
                                           JpegCase{8, 0x0F, 4, 600, 1}, JpegCase{24, 0x0F, 4, 600, 457},
                                           JpegCase{24, 0x0F, 6, 600, 0}, JpegCase{8, 0x0F, 8, 600, 0},
                                           JpegCase{24, 0x0F, 6, 200, 211, 34000}, JpegCase{8, 0x07, 3, 300, 0, 14001}));

// ---- faults -------------------------------------------------------------------------------

namespace {

// Pairs the code the simulated device reports with the one ReadPage must end with.
struct FaultCase {
  const char* name;
  uint32_t deviceCode;
  DWORD expected;
};

class FeederFaults : public ScanJob, public ::testing::WithParamInterface<FaultCase> {};

}  // namespace

// A fault on the second sheet of a multi-page job surfaces as its code; after an abort the
// next job scans cleanly.
TEST_P(FeederFaults, SurfaceAsTheirCodeAndTheNextJobRuns) {
  const FaultCase c = GetParam();
  PageGeometry g;
  g.adf = 0x17;
  sim::StreamOptions o;
  // Sheets count from 0 here, so the first sheet reads to its end and the fault hits the second
  // one.
  o.faultSheet = 1;
  o.faultAfterBlocks = 1;  // mid-page: the page takes two blocks
  o.faultCode = c.deviceCode;
  stream().SetOptions(o);
  LoadSheets(3);
  ASSERT_EQ(BeginPage(g), 0u);
  PageRead r = ReadPage(g, 999);
  ASSERT_EQ(r.end, DWORD{QDRE_END_OF_PAGE});
  ASSERT_EQ(EndPage(), 0u);
  ASSERT_EQ(BeginPage(g), 0u);
  r = ReadPage(g, 999);
  EXPECT_EQ(r.end, c.expected);
  // Takes the place of EndPage for the page that failed; the next BeginPage relies on it to leave
  // the job closed.
  sc.Run(ZOP_COMMAND, QDRC_ABORT_SCAN);

  // Clears the fault before the new job. Content 9 differs from the earlier sheets 1 to 3, so
  // bytes left over from the aborted job would show up in the comparison.
  stream().SetOptions(sim::StreamOptions{});
  LoadSheets(1, 9);
  g.adf = 0x07;
  ASSERT_EQ(BeginPage(g), 0u);
  r = ReadPage(g, 999);
  EXPECT_EQ(r.end, DWORD{QDRE_END_OF_PAGE});
  EXPECT_TRUE(r.bytes == Expected(g, 9, 0));
  EXPECT_EQ(EndPage(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, FeederFaults,
                         ::testing::Values(FaultCase{"jam", sim::kCodeJam, QDRE_PAPER_JAM},
                                           FaultCase{"multifeed", sim::kCodeMultiFeed, QDRE_MULTI_PICK},
                                           FaultCase{"cover", sim::kCodeCoverOpen, QDRE_HATCH_OPEN},
                                           FaultCase{"empty", sim::kCodeNoPaper, QDRE_NO_PAPER},
                                           FaultCase{"pick", sim::kCodePickFailed, QDRE_PICK_FAILED}),
                         [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

namespace {

// The two flags choose how the simulated scanner behaves on an abort: keepQueue leaves the blocks
// already queued to be sent, and silent makes it give no answer.
struct AbortCase {
  const char* name;
  bool keepQueue;
  bool silent;
  DWORD pixelBits;
  DWORD compression;
};

class AbortMidPage : public ScanJob, public ::testing::WithParamInterface<AbortCase> {};

}  // namespace

// An abort in the middle of a page takes everything the scanner still sends off the pipe,
// however it ends, and the next job starts from a clean state.
TEST_P(AbortMidPage, DrainsAndTheNextJobStartsCleanly) {
  const AbortCase c = GetParam();
  const dctest::ShortReplyWait wait(400);  // a read time-out takes 400 ms
  PageGeometry g;
  g.adf = 0x1F;
  g.bits = c.pixelBits;
  g.compression = c.compression;
  g.level = 4;
  g.xres = 600;
  sim::StreamOptions o;
  o.abortKeepsQueue = c.keepQueue;
  o.abortSilent = c.silent;
  o.blockLines = 4;
  stream().SetOptions(o);
  LoadSheets(2);
  ASSERT_EQ(BeginPage(g), 0u);
  QDR_ImgStatus s = sc.Run(ZOP_READ, QDRC_BLOCK_IMAGE, 2, 10);
  std::vector<BYTE> buf(64);
  s = sc.Run(ZOP_READ, QDRC_BLOCK_IMAGE, 2, 10, nullptr, buf.data());
  ASSERT_EQ(s.dwLastErr, 0u);
  s = sc.Run(ZOP_COMMAND, QDRC_ABORT_SCAN);
  EXPECT_EQ(s.dwLastErr, c.silent ? 0u : DWORD{QDRE_CANCELLED});
  EXPECT_EQ(sc.RingCapacity(), 0u) << "the rings outlive the aborted job";

  stream().SetOptions(sim::StreamOptions{});
  LoadSheets(1, 5);
  g.adf = 0x07;
  g.compression = 0;
  ASSERT_EQ(BeginPage(g), 0u);
  const PageRead r = ReadPage(g, 4096);
  EXPECT_EQ(r.end, DWORD{QDRE_END_OF_PAGE});
  EXPECT_TRUE(r.bytes == Expected(g, 5, 0));
  EXPECT_EQ(EndPage(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, AbortMidPage,
                         ::testing::Values(AbortCase{"dropped", false, false, 8, 0},
                                           AbortCase{"drained_raw", true, false, 24, 0},
                                           AbortCase{"drained_jpeg", true, false, 8, 3},
                                           AbortCase{"silent", false, true, 8, 0}),
                         [](const ::testing::TestParamInfo<AbortCase>& i) { return std::string(i.param.name); });

TEST_F(ScanJob, DeviceThatStopsAnsweringMidPageFailsWithinTheTransportLimit) {
  const dctest::ShortReplyWait wait(400);  // a read time-out takes 400 ms
  PageGeometry g;
  sim::StreamOptions o;
  o.stallAfterBlocks = 2;
  o.blockLines = 4;
  stream().SetOptions(o);
  LoadSheets(1);
  ASSERT_EQ(BeginPage(g), 0u);
  // Asks for the page in one request, while the scanner stops after two blocks of 4 lines, so the
  // time-out strikes inside a read that already holds data.
  const PageRead r = ReadPage(g, LineBytes(g) * g.lines);
  EXPECT_EQ(r.end, DWORD{QDRE_TRANSPORT});
}

// ---- hostile block records ------------------------------------------------------------------

namespace {

struct HostileCase {
  const char* name;
  DWORD adf;
  DWORD compression;
  // Edits a block in place before it is sent. The arguments are the block's index, counted from 0,
  // its record and its body.
  std::function<void(uint32_t, sim::Bytes&, sim::Bytes&)> mutate;
  DWORD expected;
};

class HostileBlocks : public ScanJob, public ::testing::WithParamInterface<HostileCase> {};

}  // namespace

TEST_P(HostileBlocks, GiveAClearErrorWithoutOverrunOrEndlessLoop) {
  // A reference is enough, since gtest keeps the parameter for the whole test; this avoids copying
  // the std::function.
  const HostileCase& c = GetParam();
  const dctest::ShortReplyWait wait(400);  // a read time-out takes 400 ms
  PageGeometry g;
  g.adf = c.adf;
  g.compression = c.compression;
  g.level = 4;
  g.xres = 600;
  sim::StreamOptions o;
  o.mutate = c.mutate;
  o.blockLines = 4;
  stream().SetOptions(o);
  LoadSheets(1);
  ASSERT_EQ(BeginPage(g), 0u);
  const PageRead r = ReadPage(g, 100, 100000);
  EXPECT_EQ(r.end, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileBlocks,
    ::testing::Values(
        HostileCase{"slice_near_4GiB", 0x07, 3,
                    [](uint32_t i, sim::Bytes& rec, sim::Bytes&) {
                      // The first block goes through unchanged. 0xFFFFFFF0 plus 16 is 0 in 32
                      // bits, so a bounds check that adds before comparing would wrap and let this
                      // length pass.
                      if (i == 1) sim::PutU32(&rec[16], 0xFFFFFFF0u);
                    },
                    QDRE_BUFFER_MISMATCH},
        HostileCase{"more_lines_than_the_page", 0x07, 0,
                    [](uint32_t, sim::Bytes& rec, sim::Bytes&) { sim::PutU32(&rec[12], 41); }, QDRE_PAGE_TOO_LONG},
        HostileCase{"page_length_0", 0x07, 0, [](uint32_t, sim::Bytes& rec, sim::Bytes&) { sim::PutU32(&rec[12], 0); },
                    QDRE_TRANSPORT},
        HostileCase{"unknown_interleave", 0x0F, 0, [](uint32_t, sim::Bytes& rec, sim::Bytes&) { rec[8] = 7; },
                    QDRE_BUFFER_MISMATCH},
        HostileCase{"page_case_2", 0x07, 0, [](uint32_t, sim::Bytes& rec, sim::Bytes&) { rec[6] = 2; },
                    QDRE_BUFFER_MISMATCH},
        HostileCase{"back_side_never_ends", 0x0F, 0,
                    [](uint32_t, sim::Bytes& rec, sim::Bytes&) { rec[8] = sim::kAllA; }, QDRE_TRANSPORT},
        HostileCase{"slice_without_its_marker", 0x07, 3,
                    [](uint32_t i, sim::Bytes& rec, sim::Bytes& body) {
                      // Fills the body with 0x11, which contains no FF and therefore no marker.
                      // Blocks without the flag bit 2 at offset 24 are left alone.
                      if (i == 0 && (sim::GetU16(&rec[24]) & 2) != 0) std::fill(body.begin(), body.end(), 0x11);
                    },
                    QDRE_DEVICE},
        HostileCase{"end_marker_only_at_offset_0", 0x07, 3,
                    [](uint32_t i, sim::Bytes& rec, sim::Bytes& body) {
                      // Same choice of block as in the case above, but FF D9 is put at the very
                      // front of the body. An end marker there must not be taken for the end of
                      // the slice, so the error is the same.
                      if (i != 0 || (sim::GetU16(&rec[24]) & 2) == 0) return;
                      std::fill(body.begin(), body.end(), 0x11);
                      body[0] = 0xFF;
                      body[1] = 0xD9;
                    },
                    QDRE_DEVICE},
        HostileCase{"endless_empty_slices", 0x07, 3,
                    [](uint32_t, sim::Bytes& rec, sim::Bytes&) {
                      // Every block carries no data and has its flags cleared, so the page never
                      // advances and never ends; the reader has to give up with an error.
                      sim::PutU32(&rec[28], 0);
                      sim::PutU16(&rec[24], 0);
                    },
                    QDRE_TRANSPORT}),
    [](const ::testing::TestParamInfo<HostileCase>& i) { return std::string(i.param.name); });

// ---- the following sheet's back side --------------------------------------------------------

namespace {

sim::Bytes Record(uint8_t sensor, uint8_t pageCase, uint8_t pageCount, uint8_t lineCase, uint8_t lines,
                  uint32_t total, uint8_t buttons = 0) {
  sim::Bytes r(16, 0);
  r[4] = sensor;
  r[5] = buttons;
  r[6] = pageCase;
  r[7] = pageCount;
  r[8] = lineCase;
  r[9] = lines;
  sim::PutU32(&r[12], total);
  return r;
}

}  // namespace

// Blocks of the next sheet's back side that come while this sheet is read go to B2; the
// stop after this sheet's back page moves them into B, and the next sheet's back page is
// served from there without being sent again.
TEST_F(ScanJob, NextSheetsBackSideHeldInB2IsServedAfterTheMove) {
  PageGeometry g;
  g.adf = 0x1F;
  g.lines = 160;  // a following-sheet block needs a page of at least 151 lines
  const DWORD L = LineBytes(g);
  const auto side = [&](uint32_t seed, int s) { return Expected(g, seed, s); };
  const std::vector<BYTE> f1 = side(1, 0), b1 = side(1, 1), f2 = side(2, 0), b2 = side(2, 1);
  auto blocks = std::make_shared<std::vector<sim::Bytes>>();
  // Queues n lines of both sides of sheet 1, a front line followed by its back line. The record
  // counts lines of both sides, 2 * n in one byte, so n must stay below 128.
  auto abab = [&](uint32_t from, uint32_t n) {
    sim::Bytes body;
    for (uint32_t y = from; y < from + n; ++y) {
      body.insert(body.end(), f1.begin() + y * L, f1.begin() + (y + 1) * L);
      body.insert(body.end(), b1.begin() + y * L, b1.begin() + (y + 1) * L);
    }
    blocks->push_back(Record(1, 0, 1, sim::kABAB, static_cast<uint8_t>(2 * n), g.lines));
    blocks->push_back(body);
  };
  // Queues one side of sheet 2 in blocks of 32 lines. The page length must be a multiple of 32, as
  // 160 = 5 * 32 is, or the last copy would run past the end of the page.
  auto single = [&](const std::vector<BYTE>& page, uint8_t pageCase, uint8_t lineCase, uint8_t sensor) {
    for (uint32_t y = 0; y < g.lines; y += 32) {
      blocks->push_back(Record(sensor, pageCase, 2, lineCase, 32, g.lines));
      blocks->push_back(sim::Bytes(page.begin() + y * L, page.begin() + (y + 32) * L));
    }
  };
  for (uint32_t y = 0; y < 80; y += 16) abab(y, 16);
  single(b2, 1, sim::kAllB, 1);  // the next sheet's back side, early
  for (uint32_t y = 80; y < g.lines; y += 16) abab(y, 16);
  blocks->push_back(Record(3, 0, 1, 0, 0, 0, 0x02));  // another sheet follows
  single(f2, 0, sim::kAllA, 0x81);                     // its front; no paper after it
  blocks->push_back(Record(3, 0, 2, 0, 0, 0, 0x04));
  sim::StreamOptions o;
  o.prebuilt = blocks;
  stream().SetOptions(o);
  LoadSheets(2);

  // Pages are served front then back, sheet by sheet, although b2 was sent before f2 and before
  // the second half of sheet 1.
  const std::vector<BYTE>* expected[] = {&f1, &b1, &f2, &b2};
  for (int page = 0; page < 4; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    ASSERT_EQ(BeginPage(g), 0u);
    const PageRead r = ReadPage(g, 5 * L + 3);
    EXPECT_EQ(r.end, page < 2 ? DWORD{QDRE_END_OF_PAGE} : DWORD{QDRE_END_OF_JOB});
    EXPECT_TRUE(r.bytes == *expected[page]) << "bytes differ";
    ASSERT_EQ(EndPage(), 0u);
  }
  // Counts the stop commands among the recorded exchanges. The four pages must cost exactly one.
  size_t stops = 0;
  for (const auto& e : device().Exchanges()) stops += e.command.op == 0x14 && e.command.code == 0x06;
  EXPECT_EQ(stops, 1u);
}

// Jobs of different sizes one after the other on one controller: what an earlier page left
// (rings sized for it) does not hold back a larger page, in either reader.
TEST_F(ScanJob, PagesOfEveryGeometryFollowEachOther) {
  struct Geometry {
    DWORD bits, width, lines, adf;
  };
  // Sizes rise and fall on purpose: per side the raw pixels take 2560, 92160, 49152, 1600, 92160
  // and 512 bytes. A large page thus follows a small one twice, and small ones follow large.
  const Geometry jobs[] = {{8, 64, 40, 0x07}, {24, 256, 120, 0x07}, {48, 128, 64, 0x0F}, {1, 64, 200, 0x07},
                           {16, 512, 90, 0x0F}, {8, 32, 16, 0x07}};
  // A new seed per job gives each page its own content, so data left from the previous job cannot
  // pass as correct.
  uint32_t seed = 1;
  for (const Geometry& j : jobs) {
    SCOPED_TRACE(std::to_string(j.bits) + " bits, " + std::to_string(j.width) + " pixels");
    PageGeometry g;
    g.bits = j.bits;
    g.width = j.width;
    g.lines = j.lines;
    g.adf = j.adf;
    LoadSheets(1, seed);
    for (int side = 0; side < (j.adf == 0x0F ? 2 : 1); ++side) {
      ASSERT_EQ(BeginPage(g), 0u);
      const PageRead r = ReadPage(g, 7 * LineBytes(g) + 1);
      EXPECT_EQ(r.end, DWORD{QDRE_END_OF_PAGE});
      EXPECT_TRUE(r.bytes == Expected(g, seed, side)) << "bytes differ";
      ASSERT_EQ(EndPage(), 0u);
    }
    ++seed;
  }
}

// ---- multi-page hardware JPEG ---------------------------------------------------------------

namespace {

struct MultiJpegCase {
  const char* name;
  DWORD adf;  // 0x17 simplex or 0x1F duplex, several sheets
  DWORD bits;
  DWORD xres;
  DWORD level;
  DWORD bedHeight;
};

class MultiPageJpeg : public ScanJob, public ::testing::WithParamInterface<MultiJpegCase> {
 protected:
  // Every page of a job of `sheets` sheets from `firstSeed` on, each ended with its stop.
  std::vector<PageRead> ScanJobPages(const PageGeometry& g, size_t sheets, uint32_t firstSeed, bool duplex) {
    LoadSheets(sheets, firstSeed);
    std::vector<PageRead> pages;
    for (size_t p = 0; p < sheets * (duplex ? 2 : 1); ++p) {
      EXPECT_EQ(BeginPage(g), 0u);
      pages.push_back(ReadPage(g, 1000));
      EXPECT_EQ(EndPage(), 0u);
    }
    EXPECT_EQ(sc.RingCapacity(), 0u) << "the rings outlive the job";
    return pages;
  }
};

// A page decodes cleanly, its restart markers counting from RST0.
void ExpectCleanPage(const PageRead& r, const PageGeometry& g, Decoded* d) {
  *d = Decode(r.bytes);
  ASSERT_TRUE(d->ok);
  EXPECT_EQ(d->warnings, 0);
  ASSERT_EQ(d->height, g.lines);
  EXPECT_EQ(d->restart, (g.width / 8) * 2);
  const std::vector<int> rst = RestartMarkers(r.bytes);
  ASSERT_EQ(rst.size(), (g.lines + 15) / 16 - 1);
  for (size_t i = 0; i < rst.size(); ++i) EXPECT_EQ(rst[i], static_cast<int>(i % 8)) << "marker " << i;
}

}  // namespace

// Each page of a job of several sheets, front and back, is the page the same sheet gives in a
// job of its own: nothing of the page before it (restart numbering, rings, line counts)
// carries over. The jobs of one sheet come after the long one, on the same controller, and
// the long one comes once more after them.
TEST_P(MultiPageJpeg, EveryPageDecodesAsTheSheetScannedAlone) {
  const MultiJpegCase c = GetParam();
  // Five slices: a page leaves the numbering at RST4.
  const PageGeometry g = JpegPage(c.adf, c.bits, c.xres, c.level, c.bedHeight);
  const bool duplex = c.adf == 0x1F;
  const size_t sheets = 3;
  const std::vector<PageRead> job = ScanJobPages(g, sheets, 1, duplex);
  ASSERT_EQ(job.size(), sheets * (duplex ? 2 : 1));

  PageGeometry alone = g;
  alone.adf = duplex ? 0x0F : 0x07;
  for (size_t sheet = 0; sheet < sheets; ++sheet) {
    const std::vector<PageRead> own = ScanJobPages(alone, 1, static_cast<uint32_t>(sheet + 1), duplex);
    for (size_t side = 0; side < own.size(); ++side) {
      SCOPED_TRACE("sheet " + std::to_string(sheet) + " side " + std::to_string(side));
      const PageRead& inJob = job[sheet * own.size() + side];
      const bool last = sheet + 1 == sheets;
      EXPECT_EQ(inJob.end, last ? DWORD{QDRE_END_OF_JOB} : DWORD{QDRE_END_OF_PAGE});
      EXPECT_EQ(own[side].end, DWORD{QDRE_END_OF_PAGE});
      Decoded a, b;
      ExpectCleanPage(inJob, g, &a);
      ExpectCleanPage(own[side], alone, &b);
      ASSERT_EQ(a.pixels.size(), b.pixels.size());
      EXPECT_LE(WorstDifference(a.pixels, b.pixels), 1);
    }
  }

  // The same job again, after jobs of other kinds: the same bytes, page for page.
  const std::vector<PageRead> again = ScanJobPages(g, sheets, 1, duplex);
  ASSERT_EQ(again.size(), job.size());
  for (size_t p = 0; p < job.size(); ++p) {
    EXPECT_EQ(again[p].end, job[p].end) << "page " << p;
    EXPECT_TRUE(again[p].bytes == job[p].bytes) << "page " << p << " differs in the second job";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MultiPageJpeg,
    ::testing::Values(MultiJpegCase{"simplex_600dpi_grey", 0x17, 8, 600, 4, 11000},
                      MultiJpegCase{"simplex_long_page_colour", 0x17, 24, 300, 6, 34000},
                      MultiJpegCase{"duplex_600dpi_colour", 0x1F, 24, 600, 6, 11000},
                      MultiJpegCase{"duplex_long_page_grey", 0x1F, 8, 200, 2, 20000}),
    [](const ::testing::TestParamInfo<MultiJpegCase>& i) { return std::string(i.param.name); });

// A duplex JPEG job whose second sheet's back side comes early, in the middle of the first
// sheet (blocks of the following sheet): that page is held in B2 with a header of its own,
// moved into B by the stop after the first sheet, and served as the fourth page, numbered
// from RST0 like the three others.
TEST_F(ScanJob, NextSheetsJpegBackSideHeldInB2DecodesAsItsOwnPage) {
  PageGeometry g = JpegPage(0x1F, 8, 600, 0, 11000);
  g.lines = 160;  // a following-sheet block needs a page of at least 151 lines
  QDR_ScParam_WIA p = ScanBlock(g);
  std::vector<uint32_t> fields(46);
  std::memcpy(fields.data(), &p, sizeof(p));
  std::vector<sim::Sheet> sheets(2);
  sheets[0].seed = 1;
  sheets[1].seed = 2;
  // The job as the scanner sends it in order, cut into blocks (record, data) and page flags.
  const std::vector<sim::Bytes> units = sim::BuildImageStream(fields, sheets, sim::StreamOptions{});
  struct Block {
    sim::Bytes rec, body;
  };
  std::vector<Block> first, secondFront, secondBack;
  std::vector<sim::Bytes> flags;
  for (size_t i = 0; i < units.size(); ++i) {
    Block b{units[i], {}};
    if (b.rec.size() == 16) {
      flags.push_back(b.rec);
      continue;
    }
    ASSERT_EQ(b.rec.size(), 48u);
    if (sim::GetU32(&b.rec[16]) != 0) b.body = units[++i];
    if (b.rec[7] == 1)
      first.push_back(b);
    else
      (b.rec[8] == sim::kAllB ? secondBack : secondFront).push_back(b);
  }
  ASSERT_EQ(flags.size(), 2u);
  ASSERT_EQ(secondBack.size(), 10u);
  auto blocks = std::make_shared<std::vector<sim::Bytes>>();
  auto send = [&](const Block& b) {
    blocks->push_back(b.rec);
    if (!b.body.empty()) blocks->push_back(b.body);
  };
  for (size_t k = 0; k < first.size() / 2; ++k) send(first[k]);
  for (Block b : secondBack) {
    b.rec[6] = 1;  // the following sheet
    send(b);
  }
  for (size_t k = first.size() / 2; k < first.size(); ++k) send(first[k]);
  blocks->push_back(flags[0]);
  for (const Block& b : secondFront) send(b);
  blocks->push_back(flags[1]);
  sim::StreamOptions o;
  o.prebuilt = blocks;
  stream().SetOptions(o);
  LoadSheets(2);

  // The scanner compressed with the tables a controller holds before any level is set.
  BYTE q[128];
  CCompression::DefaultTables(q);
  for (int page = 0; page < 4; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    ASSERT_EQ(sc.Run(ZOP_COMMAND, QDRC_PICK_MEDIA).dwLastErr, 0u);
    ASSERT_EQ(sc.Run(ZOP_WRITE, QDRC_SCAN_PARAM, 1, sizeof(p), &p).dwLastErr, 0u);
    ASSERT_EQ(sc.Run(ZOP_COMMAND, QDRC_START_SCAN).dwLastErr, 0u);
    const PageRead r = ReadPage(g, 777);
    EXPECT_EQ(r.end, page < 2 ? DWORD{QDRE_END_OF_PAGE} : DWORD{QDRE_END_OF_JOB});
    Decoded d;
    ExpectCleanPage(r, g, &d);
    const std::vector<BYTE> side = Expected(g, static_cast<uint32_t>(page / 2 + 1), page % 2);
    const Decoded own = Decode(sim::EncodeJpeg(side, g.width, g.lines, 1, q, (g.width / 8) * 2));
    ASSERT_TRUE(own.ok);
    EXPECT_TRUE(d.pixels == own.pixels) << "pixels differ from the scanner's encoding";
    if (page < 2) {
      EXPECT_NE(sc.m_objRingBuf[ZED_RB_B2].UsedBytes(), 0u) << "the next back side is not in B2";
    }
    ASSERT_EQ(EndPage(), 0u);
  }
  EXPECT_EQ(sc.RingCapacity(), 0u) << "the rings outlive the job";
}
