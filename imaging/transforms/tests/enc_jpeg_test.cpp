/*
 * Checks the JPEG encoder CEncJpeg from the outside, by parsing the streams it writes, decoding
 * them, and comparing them with reference tables, known bits or a second encode. Options and
 * Traits describe one job, Encode runs it through Open, SetInputTraits, SetSpec, Convert and Close
 * in that order, and Result carries back what Convert reported. Tests that need a second
 * converter, repeated calls or a look at the input buffer afterwards drive the encoder themselves
 * in the same order. The helpers in jpeg_check supply the images, the segment parser, the decoder
 * and the coefficient reader, so expectations do not come from the encoder itself.
 */
#include "imaging/transforms/enc_jpeg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "imaging/transforms/color.h"
#include "jpeg_check.h"

using namespace FNIPLib;
using jpeg_check::Decode;
using jpeg_check::Parse;

namespace {

// Settings in the order Items copies them to the spec. A sampling of 0 selects the encoder's
// default factors, and a quality of 0 is expected to give the same tables as 20.
struct Options {
  // The low byte scales the quantiser table. A nonzero second byte takes over for zigzag entries 0
  // to 9, so 0x0A14 means 10 for those and 20 for the rest. Larger numbers are coarser.
  std::uint32_t quality = 20;
  // Eight nibbles: horizontal factors from bit 28 downwards, vertical factors from bit 12
  // downwards, one per component. 0x21102110 therefore gives the first component 2 x 2 and the
  // next two 1 x 1.
  std::uint32_t sampling = 0;
  std::uint32_t preSub = 0;
  std::uint32_t altAc = 0;
  std::uint32_t dnl = 0;
  std::uint32_t g3fax = 0;
  // Length of a header the caller has already put at the front of the output buffer. With 0 the
  // encoder writes its own.
  std::uint32_t headerBytes = 0;
};

// What one Convert call reported, plus the bytes it produced. The stream is cut to the smaller of
// the reported length and the capacity, so it is usable even when the call failed.
struct Result {
  ipStatus status = 0;
  std::uint32_t inUsed = 0, inPos = 0, outPos = 0;
  std::vector<std::uint8_t> stream;
  // Turns false when a byte beyond the stated capacity no longer holds the guard value.
  bool guardIntact = true;
};

// The buffer is allocated this much longer than the capacity Convert is told about, so a write
// just past the end lands in owned memory and can be detected.
constexpr std::size_t kGuard = 64;
constexpr std::uint8_t kGuardByte = 0xA5;

// Resolutions carry the integer part in the upper 16 bits, so the default 0x012C0000 is 300.
// Samples are 8 bits, which makes a three-component pixel 24 bits.
ipTraits Traits(std::uint32_t w, std::int32_t rows, std::uint32_t comps, std::uint32_t xres = 0x012C0000,
                std::uint32_t yres = 0x012C0000) {
  ipTraits t{};
  t.pixelsPerRow = w;
  t.bitsPerPixel = 8 * comps;
  t.components = comps;
  t.xResolution = xres;
  t.yResolution = yres;
  // A row count of -1 stands for "unknown" and becomes 0xFFFFFFFF in the unsigned field, which is
  // why the parameter is signed.
  t.rows = static_cast<std::uint32_t>(rows);
  t.pageCount = 1;
  t.pageNumber = 1;
  return t;
}

// The item index is the contract with the encoder: moving a line here would hand a value to a
// different option without any compile error. Items not set stay zero.
ipSpec Items(const Options& o) {
  ipSpec s{};
  s.item[0] = o.quality;
  s.item[1] = o.sampling;
  s.item[2] = o.preSub;
  s.item[3] = o.altAc;
  s.item[4] = o.dnl;
  s.item[5] = o.g3fax;
  s.item[6] = o.headerBytes;
  return s;
}

// Encodes `input` into an output of `cap` bytes (default: ample) followed by a guard zone.
Result Encode(std::vector<std::uint8_t> input, const ipTraits& traits, const Options& o, std::int64_t cap = -1,
              const std::vector<std::uint8_t>& prefix = {}) {
  // A negative capacity requests the default, so a capacity of 0 remains a real case that the
  // limit tests can pass. The constant covers the headers of very small images: a 64-byte input
  // gets 128 + 8192 bytes.
  if (cap < 0) cap = static_cast<std::int64_t>(input.size() * 2 + 8192);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(cap) + kGuard, kGuardByte);
  // The caller's header has to be in place before Convert, which continues after it when
  // headerBytes is set.
  if (!prefix.empty()) std::memcpy(out.data(), prefix.data(), prefix.size());
  CEncJpeg enc;
  Result r;
  // These are EXPECT rather than ASSERT checks because the function returns a value, and gtest's
  // ASSERT macros can only be used in functions returning void.
  EXPECT_EQ(enc.Open(), IP_DONE);
  EXPECT_EQ(enc.SetInputTraits(&traits), IP_DONE);
  const ipSpec items = Items(o);
  EXPECT_EQ(enc.SetSpec(&items), IP_DONE);
  std::uint32_t written = 0;
  // The input is this function's own copy, taken by value, because Convert may change the buffer:
  // it moves unread bytes to the front, and a row stage rewrites rows in place.
  r.status = enc.Convert(static_cast<std::uint32_t>(input.size()), input.data(), &r.inUsed, &r.inPos,
                         static_cast<std::uint32_t>(cap), out.data(), &written, &r.outPos);
  EXPECT_EQ(enc.Close(), IP_DONE);
  EXPECT_LE(written, cap);
  // The scan starts exactly at the capacity, the first byte Convert has no right to touch.
  for (std::size_t i = static_cast<std::size_t>(cap); i < out.size(); ++i)
    if (out[i] != kGuardByte) r.guardIntact = false;
  // Clamping keeps a bad reported length from turning guard bytes, or bytes past the allocation,
  // into part of the stream.
  out.resize(std::min<std::size_t>(written, static_cast<std::size_t>(cap)));
  r.stream = std::move(out);
  return r;
}

// JPEG stores 16-bit fields high byte first: 0x01, 0x2C reads as 300. Both bytes must exist, so
// callers check or rely on the payload size first.
int Be16(const std::vector<std::uint8_t>& p, std::size_t at) { return (p[at] << 8) | p[at + 1]; }

// Base tables, natural order.
constexpr int kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                           14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                           18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                           49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// ---------------------------------------------------------------------------
// Tables written to the stream.

// Quality words whose scaling coincides with the reference library's quality
// setting: (base x w + 10) / 20 equals its (base x 5w + 50) / 100.
struct QualityPair {
  // Word 10 pairs with quality 75, whose percentage is 200 - 2 x 75 = 50 = 5 x 10. A base of 11
  // then gives (110 + 10) / 20 = 6 on one side and (550 + 50) / 100 = 6 on the other.
  std::uint32_t word;
  int referenceQuality;
};

class QuantMatchesReference : public ::testing::TestWithParam<QualityPair> {};

// Three components are needed here because a one-component stream carries a single quantiser
// table, and both the luma and chroma tables are compared.
TEST_P(QuantMatchesReference, DqtEqualsReferenceTables) {
  const auto [word, refQ] = GetParam();
  const auto img = jpeg_check::SmoothImage(16, 16, 3);
  Options o;
  o.quality = word;
  const Result r = Encode(img, Traits(16, 16, 3), o);
  ASSERT_EQ(r.status, IP_DONE);
  const auto parsed = Parse(r.stream);
  ASSERT_TRUE(parsed.ok);
  const auto ref = jpeg_check::ReferenceTables(refQ);
  for (int t = 0; t < 2; ++t) {
    const auto* dqt = jpeg_check::Find(parsed, 0xDB, t);
    ASSERT_NE(dqt, nullptr);
    // One byte for precision and table number, then 64 one-byte steps. The first byte equals the
    // table number because the precision nibble is 0 for 8-bit steps.
    ASSERT_EQ(dqt->payload.size(), 65u);
    EXPECT_EQ(dqt->payload[0], t);
    for (int k = 0; k < 64; ++k) {
      // Steps are stored in zigzag order while the reference table is in natural order, so the
      // index goes through kZigzag.
      int expect = ref.quant[t][jpeg_check::kZigzag[k]];
      // The encoder keeps the step of the last zigzag coefficient at 2 or more, a floor the
      // reference tables do not have.
      if (k == 63 && expect < 2) expect = 2;
      EXPECT_EQ(dqt->payload[1 + k], expect) << "table " << t << " zigzag " << k;
    }
  }
}

// Words 0 and 20 both map to quality 50, which pins down that 0 means the default and not a scale
// of zero.
INSTANTIATE_TEST_SUITE_P(EncJpegQuality, QuantMatchesReference,
                         ::testing::Values(QualityPair{0, 50}, QualityPair{20, 50}, QualityPair{10, 75},
                                           QualityPair{40, 25}, QualityPair{4, 90}));

// Covers words with no equivalent single quality setting, using an expectation per zigzag
// position. A flat 8 x 8 grey block is enough, since only the table segment is examined.
TEST(EncJpegTables, QualityBytesScaleTheirOwnCoefficients) {
  struct Case {
    std::uint32_t word;
    // Receives the base step in natural-order lookup and its zigzag position k. The lambdas
    // capture nothing, which is what lets them convert to a plain function pointer.
    int (*expect)(int base, int k);
  };
  const Case cases[] = {
      // second byte 10 halves zigzag 0..9 (halves rounded up), the rest kept
      {0x0A14, [](int b, int k) { return k < 10 ? (b + 1) / 2 : b; }},
      // finest word: (base + 10) / 20, at least 1, last entry at least 2
      {1, [](int b, int k) { return std::max(k == 63 ? 2 : 1, (b + 10) / 20); }},
      // coarse word clamps at 255
      {100, [](int b, int) { return std::min(255, b * 5); }},
      // second byte 1 sharpens only the low frequencies
      {0x0114, [](int b, int k) { return k < 10 ? std::max(1, (b + 10) / 20) : b; }},
  };
  for (const Case& c : cases) {
    Options o;
    o.quality = c.word;
    const Result r = Encode(std::vector<std::uint8_t>(64, 128), Traits(8, 8, 1), o);
    ASSERT_EQ(r.status, IP_DONE);
    const auto parsed = Parse(r.stream);
    const auto* dqt = jpeg_check::Find(parsed, 0xDB);
    ASSERT_NE(dqt, nullptr);
    // With word 100 a base of 61 would scale to 305 and must be stored as 255, since a step has
    // only one byte. With 0x0A14 the base 11 at k = 1 becomes (11 + 1) / 2 = 6.
    for (int k = 0; k < 64; ++k)
      EXPECT_EQ(dqt->payload[1 + k], c.expect(kLuma[jpeg_check::kZigzag[k]], k))
          << "word " << std::hex << c.word << std::dec << " zigzag " << k;
  }
}

// Walks the single Huffman segment table by table, so the order, code counts, symbols and total
// length are pinned together.
TEST(EncJpegTables, HuffmanTablesEqualReferenceTables) {
  const auto ref = jpeg_check::ReferenceTables(50);
  for (int comps : {1, 3}) {
    const Result r = Encode(jpeg_check::SmoothImage(8, 8, comps), Traits(8, 8, comps), Options{});
    ASSERT_EQ(r.status, IP_DONE);
    const auto parsed = Parse(r.stream);
    ASSERT_NE(jpeg_check::Find(parsed, 0xC4), nullptr);
    EXPECT_EQ(jpeg_check::Find(parsed, 0xC4, 1), nullptr) << "one DHT segment";
    const auto& p = jpeg_check::Find(parsed, 0xC4)->payload;
    // The high nibble is the class (0 for DC, 1 for AC) and the low nibble the table number. The
    // order is DC then AC for table 0, then the same for table 1; grey images stop after the first
    // pair.
    const std::uint8_t classes[4] = {0x00, 0x10, 0x01, 0x11};
    std::size_t at = 0;
    for (int t = 0; t < (comps == 1 ? 2 : 4); ++t) {
      // The loop reads lengths from the payload itself, so the 17 fixed bytes are checked to lie
      // inside it before they are used.
      ASSERT_LT(at + 17, p.size());
      EXPECT_EQ(p[at], classes[t]);
      int n = 0;
      for (int l = 1; l <= 16; ++l) {
        EXPECT_EQ(p[at + l], ref.bits[t][l]) << "table " << t << " length " << l;
        // The sum of the 16 counts is the number of symbols that follow, and so also the distance
        // to the next table. For the 12-symbol luma DC table that is 17 + 12 = 29 bytes.
        n += p[at + l];
      }
      for (int i = 0; i < n; ++i) EXPECT_EQ(p[at + 17 + i], ref.values[t][i]) << "table " << t << " value " << i;
      at += 17 + n;
    }
    // Ending exactly at the payload size proves there is no extra table or trailing byte.
    EXPECT_EQ(at, p.size());
  }
}

TEST(EncJpegTables, AlternateLumaAcMovesOneCodeToSixteenBits) {
  Options o;
  o.altAc = 1;
  const Result r = Encode(jpeg_check::SmoothImage(8, 8, 1), Traits(8, 8, 1), o);
  const auto parsed = Parse(r.stream);
  const auto& p = jpeg_check::Find(parsed, 0xC4)->payload;
  // Skips the DC table: 17 bytes of class and counts, then its 12 symbols. The AC table starts at
  // offset 29.
  const std::size_t ac = 17 + 12;
  EXPECT_EQ(p[ac], 0x10);
  // The standard table ends in 1 code of 15 bits and 125 of 16; here it is 0 and 126. The total
  // stays at 162, so the same symbols can still be coded.
  const int expect[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 0, 126};
  for (int l = 0; l < 16; ++l) EXPECT_EQ(p[ac + 1 + l], expect[l]);
}

// ---------------------------------------------------------------------------
// Marker segments.

TEST(EncJpegHeader, SegmentsForOneAndThreeComponents) {
  struct Case {
    std::uint32_t comps;
    std::vector<std::uint8_t> order;
    std::vector<std::uint8_t> sofComponents;  // id, sampling, table per component
    std::vector<std::uint8_t> sosComponents;
  };
  const Case cases[] = {
      {1, {0xE0, 0xC0, 0xDB, 0xC4, 0xDA}, {0, 0x11, 0}, {0, 0x00}},
      {3, {0xE0, 0xC0, 0xDB, 0xDB, 0xC4, 0xDA}, {0, 0x22, 0, 1, 0x11, 1, 2, 0x11, 1}, {0, 0x00, 1, 0x11, 2, 0x11}},
  };
  for (const Case& c : cases) {
    const Result r = Encode(jpeg_check::SmoothImage(33, 21, c.comps), Traits(33, 21, c.comps), Options{});
    ASSERT_EQ(r.status, IP_DONE);
    const auto parsed = Parse(r.stream);
    ASSERT_TRUE(parsed.ok);
    ASSERT_EQ(parsed.segments.size(), c.order.size());
    for (std::size_t i = 0; i < c.order.size(); ++i) EXPECT_EQ(parsed.segments[i].marker, c.order[i]);
    const auto& sof = jpeg_check::Find(parsed, 0xC0)->payload;
    // Payloads exclude the length field: six fixed bytes and three per component, 9 for grey and
    // 15 for colour. The height comes before the width.
    ASSERT_EQ(sof.size(), 6 + 3 * c.comps);
    EXPECT_EQ(sof[0], 8);
    EXPECT_EQ(Be16(sof, 1), 21);
    EXPECT_EQ(Be16(sof, 3), 33);
    EXPECT_EQ(sof[5], c.comps);
    EXPECT_EQ(std::vector<std::uint8_t>(sof.begin() + 6, sof.end()), c.sofComponents);
    const auto& sos = jpeg_check::Find(parsed, 0xDA)->payload;
    ASSERT_EQ(sos.size(), 4 + 2 * c.comps);
    EXPECT_EQ(sos[0], c.comps);
    // The last three bytes are cut off because they hold the spectral range and approximation,
    // checked next: 0, 63, 0 is what a baseline scan has to state.
    EXPECT_EQ(std::vector<std::uint8_t>(sos.begin() + 1, sos.end() - 3), c.sosComponents);
    EXPECT_EQ(sos[sos.size() - 3], 0);
    EXPECT_EQ(sos[sos.size() - 2], 63);
    EXPECT_EQ(sos[sos.size() - 1], 0);
    const auto& app0 = jpeg_check::Find(parsed, 0xE0)->payload;
    // After the identifier come version 1.01, unit 1 (dots per inch), both densities as 0x012C =
    // 300, and a 0 x 0 thumbnail.
    const std::vector<std::uint8_t> jfif = {'J', 'F', 'I', 'F', 0, 1, 0, 1, 0x01, 0x2C, 0x01, 0x2C, 0, 0};
    EXPECT_EQ(app0, jfif);
  }
}

// The JFIF header repeats the integer part of each axis, while the fax header states one value
// that is either 200 or 300 in these cases: 150 gives 200 and 250 gives 300.
TEST(EncJpegHeader, DensityInJfifAndFaxHeaders) {
  struct Case {
    std::uint32_t xres, yres;
    int app0X, app0Y, app1;
  };
  // 0x00C88000 is 200.5 and must be written as 200. 0xFF380000 has the integer part -200 when read
  // as signed, which cannot be a density, so 300 is expected instead.
  const Case cases[] = {
      {0x012C0000, 0x012C0000, 300, 300, 300},
      {0x00FA0000, 0x00FA0000, 250, 250, 300},
      {0x00C88000, 0x01900000, 200, 400, 200},  // fraction ignored, axes apart
      {0xFF380000, 0xFF380000, 300, 300, 300},  // negative integer part
      {0x00960000, 0x00960000, 150, 150, 200},
  };
  for (const Case& c : cases) {
    for (std::uint32_t g3 : {0u, 1u}) {
      Options o;
      o.g3fax = g3;
      const Result r = Encode(jpeg_check::SmoothImage(9, 9, 3), Traits(9, 9, 3, c.xres, c.yres), o);
      ASSERT_EQ(r.status, IP_DONE);
      const auto parsed = Parse(r.stream);
      ASSERT_TRUE(parsed.ok);
      ASSERT_FALSE(parsed.segments.empty());
      if (!g3) {
        const auto* app0 = jpeg_check::Find(parsed, 0xE0);
        ASSERT_NE(app0, nullptr);
        EXPECT_EQ(Be16(app0->payload, 8), c.app0X);
        EXPECT_EQ(Be16(app0->payload, 10), c.app0Y);
      } else {
        // The fax header replaces the JFIF one and has to be the first segment; the two do not
        // appear together.
        EXPECT_EQ(jpeg_check::Find(parsed, 0xE0), nullptr);
        ASSERT_EQ(parsed.segments[0].marker, 0xE1);
        const std::vector<std::uint8_t> head = {'G', '3', 'F', 'A', 'X', 0, 0x07, 0xCA};
        const auto& p = parsed.segments[0].payload;
        ASSERT_EQ(p.size(), 10u);
        EXPECT_EQ(std::vector<std::uint8_t>(p.begin(), p.begin() + 8), head);
        EXPECT_EQ(Be16(p, 8), c.app1);
      }
      const auto d = Decode(r.stream);
      EXPECT_TRUE(d.ok) << d.error;
      EXPECT_EQ(d.warnings, 0) << d.error;
    }
  }
}

// ---------------------------------------------------------------------------
// Entropy-coded data.

TEST(EncJpegScan, FlatBlocksCodeToKnownBits) {
  struct Case {
    std::uint8_t value;
    std::vector<std::uint8_t> scan;
  };
  const Case cases[] = {
      // DC difference 0 (00), EOB (1010), two 1 bits of padding
      {128, {0x2B}},
      // DC 64: category 7 (11110) and 1000000, EOB (1010)
      {255, {0xF4, 0x0A}},
      // DC -64: category 7 and the bits of -65, EOB
      {0, {0xF3, 0xFA}},
  };
  for (const Case& c : cases) {
    const Result r = Encode(std::vector<std::uint8_t>(64, c.value), Traits(8, 8, 1), Options{});
    ASSERT_EQ(r.status, IP_DONE);
    const auto parsed = Parse(r.stream);
    ASSERT_TRUE(parsed.ok);
    // Drops the two-byte end marker, leaving just the entropy-coded bytes with their padding.
    const std::vector<std::uint8_t> scan(r.stream.begin() + static_cast<long>(parsed.scanStart), r.stream.end() - 2);
    EXPECT_EQ(scan, c.scan) << "value " << int(c.value);
  }
}

// Runs both luma AC tables at a fine and a medium quality, since a mistake in a rarely used code
// shows only when the data is dense enough to need it.
TEST(EncJpegScan, StuffedBytesAndNoiseDecodeCleanly) {
  // Noise codes every coefficient, so FF bytes and coded last coefficients occur.
  for (std::uint32_t alt : {0u, 1u}) {
    for (std::uint32_t q : {1u, 20u}) {
      for (unsigned seed = 1; seed <= 4; ++seed) {
        Options o;
        o.quality = q;
        o.altAc = alt;
        const auto img = jpeg_check::NoiseImage(40, 24, 3, seed);
        const Result r = Encode(img, Traits(40, 24, 3), o);
        ASSERT_EQ(r.status, IP_DONE);
        const auto parsed = Parse(r.stream);
        EXPECT_TRUE(parsed.ok) << "every FF in the scan is stuffed and the stream ends with EOI";
        int ff = 0;
        // The bound leaves out the two bytes of the end marker, whose own FF would otherwise make
        // the count positive without any stuffing.
        for (std::size_t i = parsed.scanStart; i + 2 < r.stream.size(); ++i) ff += r.stream[i] == 0xFF;
        // Guards the test itself: without an FF in the scan, nothing about stuffing would have
        // been exercised.
        EXPECT_GT(ff, 0);
        const auto d = Decode(r.stream);
        EXPECT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.warnings, 0) << "alt " << alt << " q " << q << " seed " << seed << ": " << d.error;
        // At the finest word the luma survives noise well.
        if (q == 1 && d.ok) {
          EXPECT_GT(jpeg_check::Psnr(d.pixels.data(), img.data(), 40 * 24, 3), 40.0);
        }
      }
    }
  }
}

// Quantised coefficients against an exact DCT computed here in double precision.
TEST(EncJpegScan, CoefficientsWithinOneStepOfExactDct) {
  const double pi = std::acos(-1.0);
  for (int which = 0; which < 2; ++which) {
    const int w = 40, h = 24;
    const auto img = which == 0 ? jpeg_check::SmoothImage(w, h, 1, 3) : jpeg_check::NoiseImage(w, h, 1, 9);
    for (std::uint32_t q : {1u, 20u, 60u}) {
      Options o;
      o.quality = q;
      const Result r = Encode(img, Traits(w, h, 1), o);
      ASSERT_EQ(r.status, IP_DONE);
      const auto co = jpeg_check::ReadCoefficients(r.stream, 0);
      ASSERT_TRUE(co.ok);
      ASSERT_EQ(co.blocksWide, 5);
      ASSERT_EQ(co.blocksHigh, 3);
      int equal = 0, total = 0;
      for (int by = 0; by < 3; ++by)
        for (int bx = 0; bx < 5; ++bx)
          for (int v = 0; v < 8; ++v)
            for (int u = 0; u < 8; ++u) {
              double sum = 0;
              for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                  sum += (img[(by * 8 + y) * w + bx * 8 + x] - 128.0) * std::cos((2 * x + 1) * u * pi / 16) *
                         std::cos((2 * y + 1) * v * pi / 16);
              const double cu = u ? 1.0 : std::sqrt(0.5), cv = v ? 1.0 : std::sqrt(0.5);
              // The usual 8 x 8 DCT normalisation. For a flat block of 255 the sum is 127 x 64 =
              // 8128, and 0.25 x 0.5 x 8128 = 1016, which a step of 16 turns into 63.5.
              const double f = 0.25 * cu * cv * sum;
              // The divisor is the step read back from the stream, so this test judges the
              // transform and rounding alone; the table contents are tested separately.
              const int exact = static_cast<int>(std::lround(f / co.quant[v * 8 + u]));
              // Blocks run in raster order, five to a row, with 64 coefficients apiece in natural
              // order: v selects the row and u the column.
              const int got = co.values[(by * 5 + bx) * 64 + v * 8 + u];
              EXPECT_LE(std::abs(got - exact), 1) << "block " << bx << "," << by << " (" << u << "," << v << ")";
              equal += got == exact;
              ++total;
            }
      // The finest steps show the integer transform's rounding most.
      EXPECT_GE(equal, total * (q == 1 ? 90 : 97) / 100) << "word " << q;
    }
  }
}

// ---------------------------------------------------------------------------
// Round trips through the reference decoder.

struct RoundTrip {
  // Also becomes the gtest case name, so it may hold only letters, digits and underscores and must
  // be unique in the list.
  const char* name;
  int w, h, comps;
  Options o;
  // Lower limits in decibels. The chroma limit is ignored for grey images, which is why those
  // entries hold 0.
  double minPsnrLuma, minPsnrChroma;
};

// Decimated chroma as the decoder reproduces it without smoothing.
double ChromaPsnr(const std::vector<std::uint8_t>& img, const jpeg_check::Decoded& d, int w, int h, int c, int sx,
                  int sy) {
  double se = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Each output pixel is compared with the top-left source pixel of its cell, the one the
      // encoder keeps. With sx = 2, columns 4 and 5 are both compared with column 4.
      const int src = img[((y / sy * sy) * w + (x / sx * sx)) * 3 + c];
      const double diff = static_cast<double>(d.pixels[(y * w + x) * 3 + c]) - src;
      se += diff * diff;
    }
  // A perfect match would divide by zero, so it returns a fixed 99, above the limits in use.
  return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * w * h / se);
}

class EncJpegRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(EncJpegRoundTrip, DecodesWithoutWarningWithinTheQualityLoss) {
  const RoundTrip& c = GetParam();
  const auto img = jpeg_check::SmoothImage(c.w, c.h, c.comps, static_cast<unsigned>(c.w));
  const Result r = Encode(img, Traits(static_cast<std::uint32_t>(c.w), c.h, static_cast<std::uint32_t>(c.comps)), c.o);
  ASSERT_EQ(r.status, IP_DONE);
  EXPECT_TRUE(r.guardIntact);
  // Used and position both equal the input size: the image was consumed whole, with nothing left
  // at the front of the buffer.
  EXPECT_EQ(r.inUsed, img.size());
  EXPECT_EQ(r.inPos, img.size());
  EXPECT_EQ(r.outPos, 0u);
  const auto parsed = Parse(r.stream);
  ASSERT_TRUE(parsed.ok);
  // The segment that states the number of lines after the scan must appear exactly when it was
  // requested.
  EXPECT_EQ(parsed.dnlAt != 0, c.o.dnl != 0);
  const auto d = Decode(r.stream);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.warnings, 0) << d.error;
  ASSERT_EQ(d.width, c.w);
  ASSERT_EQ(d.height, c.h);
  ASSERT_EQ(d.components, c.comps);
  const std::size_t n = static_cast<std::size_t>(c.w) * c.h;
  EXPECT_GE(jpeg_check::Psnr(d.pixels.data(), img.data(), n, static_cast<std::size_t>(c.comps)), c.minPsnrLuma);
  if (c.comps == 3) {
    // The test has to repeat the encoder's default factors here, because 0 in the options does not
    // tell it the cell size. If that default changes, this constant must follow.
    std::uint32_t s = c.o.sampling ? c.o.sampling : 0x21102110u;
    // The chroma factors are 1 in the samplings listed, so the luma factors are directly the
    // cell's width and height.
    const int sx = static_cast<int>((s >> 28) & 0xF), sy = static_cast<int>((s >> 12) & 0xF);
    for (int comp = 1; comp < 3; ++comp)
      EXPECT_GE(ChromaPsnr(img, d, c.w, c.h, comp, sx, sy), c.minPsnrChroma) << "component " << comp;
  }
}

Options Q(std::uint32_t quality) {
  Options o;
  o.quality = quality;
  return o;
}
Options WithSampling(std::uint32_t sampling) {
  Options o;
  o.sampling = sampling;
  return o;
}
// Takes a pointer to member, so one helper can switch on whichever on/off option a case names.
Options With(std::uint32_t Options::*field) {
  Options o;
  o.*field = 1;
  return o;
}

// Sizes are chosen for their edges. 641 is 40 x 16 + 1, leaving one real column in the last MCU,
// and 479 is 30 x 16 - 1, leaving one fill row. The 1 x 2000 and 2000 x 1 images have nearly all
// or no complete block rows to walk.
INSTANTIATE_TEST_SUITE_P(
    EncJpeg, EncJpegRoundTrip,
    ::testing::Values(// A lone pixel shares its block with the fill, which dominates the loss.
                      RoundTrip{"grey_1x1", 1, 1, 1, Q(20), 15, 0}, RoundTrip{"colour_1x1", 1, 1, 3, Q(20), 15, 13},
                      RoundTrip{"grey_17x17", 17, 17, 1, Q(20), 36, 0},
                      RoundTrip{"colour_17x17", 17, 17, 3, Q(20), 36, 34},
                      RoundTrip{"grey_641x479", 641, 479, 1, Q(20), 38, 0},
                      RoundTrip{"colour_641x479", 641, 479, 3, Q(20), 38, 38},
                      RoundTrip{"colour_finest", 641, 479, 3, Q(1), 48, 48},
                      RoundTrip{"colour_coarse", 641, 479, 3, Q(60), 33, 33},
                      RoundTrip{"grey_split_word", 123, 77, 1, Q(0x0A14), 38, 0},
                      RoundTrip{"grey_1x2000", 1, 2000, 1, Q(20), 36, 0},
                      RoundTrip{"grey_2000x1", 2000, 1, 1, Q(20), 36, 0},
                      RoundTrip{"colour_444", 123, 77, 3, WithSampling(0x11101110), 36, 36},
                      RoundTrip{"colour_422", 123, 77, 3, WithSampling(0x21101110), 36, 36},
                      RoundTrip{"colour_alt_ac", 123, 77, 3, With(&Options::altAc), 36, 36},
                      RoundTrip{"colour_dnl", 123, 77, 3, With(&Options::dnl), 36, 36},
                      RoundTrip{"grey_dnl", 17, 17, 1, With(&Options::dnl), 36, 0},
                      RoundTrip{"colour_g3fax", 123, 77, 3, With(&Options::g3fax), 36, 36}),
    [](const ::testing::TestParamInfo<RoundTrip>& i) { return std::string(i.param.name); });

TEST(EncJpegPadding, ColumnsAndRowsPastTheImageCarryFillValues) {
  // 17 x 17 colour: MCUs of 16 x 16, two per row, two MCU rows.
  const auto img = jpeg_check::SmoothImage(17, 17, 3);
  // The coded area is 32 x 32, so luma has 4 x 4 blocks while chroma, halved both ways, has 2 x 2.
  const Result r = Encode(img, Traits(17, 17, 3), Options{});
  ASSERT_EQ(r.status, IP_DONE);
  const auto y = jpeg_check::ReadCoefficients(r.stream, 0);
  ASSERT_TRUE(y.ok);
  ASSERT_EQ(y.blocksWide, 4);
  ASSERT_EQ(y.blocksHigh, 4);
  // Blocks wholly past the image are flat 255: DC 64 (8 x 127 / 16, rounded up), no AC.
  for (int by = 0; by < 4; ++by)
    for (int bx = 0; bx < 4; ++bx) {
      // Pixel 16 falls in block 2, so blocks 0 to 2 on either axis contain image data. Only those
      // in column 3 or row 3 are pure fill.
      if (bx < 3 && by < 3) continue;
      const std::int16_t* b = &y.values[(by * 4 + bx) * 64];
      EXPECT_EQ(b[0], 64) << bx << "," << by;
      for (int k = 1; k < 64; ++k) EXPECT_EQ(b[k], 0) << bx << "," << by;
    }
  for (int comp = 1; comp < 3; ++comp) {
    const auto c = jpeg_check::ReadCoefficients(r.stream, comp);
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.blocksWide, 2);
    ASSERT_EQ(c.blocksHigh, 2);
  }
  // A chroma block holding one real column (pixel 16) otherwise sees 128.
  const auto d = Decode(r.stream);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.warnings, 0);
}

// ---------------------------------------------------------------------------
// Options that change how input and output are laid out.

TEST(EncJpegLayout, PreSubsampledInputGivesTheSameStream) {
  struct Case {
    int w, h;
    std::uint32_t sampling;
  };
  const Case cases[] = {{37, 21, 0x21102110}, {32, 16, 0x21102110}, {37, 21, 0x21101110}, {20, 9, 0x11101110}};
  for (const Case& c : cases) {
    const auto img = jpeg_check::SmoothImage(c.w, c.h, 3, 5);
    Options normal;
    normal.sampling = c.sampling;
    const Result a = Encode(img, Traits(c.w, c.h, 3), normal);
    ASSERT_EQ(a.status, IP_DONE);

    Options pre = normal;
    pre.preSub = 1;
    int H[3], V[3], maxH = 1, maxV = 1;
    for (int k = 0; k < 3; ++k) {
      // Component 0 sits in the top nibble of each half. 0x21101110 yields H = 2, 1, 1 and V = 1,
      // 1, 1.
      H[k] = (c.sampling >> (28 - 4 * k)) & 0xF;
      V[k] = (c.sampling >> (12 - 4 * k)) & 0xF;
      maxH = std::max(maxH, H[k]);
      maxV = std::max(maxV, V[k]);
    }
    std::vector<std::uint8_t> in;
    if (maxH == 1 && maxV == 1) {
      in = img;  // every factor 1: the option is ignored
    } else {
      // Rounds up to whole MCUs, because this layout includes the fill columns: a width of 37 with
      // maxH = 2 gives (37 + 15) / 16 = 3 MCUs, or 48 pixels.
      const int mcus = (c.w + 8 * maxH - 1) / (8 * maxH);
      // These must equal the encoder's own fill, 255 for the first component and 128 for the
      // others, or the streams would differ at the right edge.
      const std::uint8_t fill[3] = {255, 128, 128};
      auto at = [&](int x, int y, int k) -> std::uint8_t {
        if (x >= c.w || y >= c.h) return fill[k];
        return img[(y * c.w + x) * 3 + k];
      };
      // A group covers maxV image rows. For 37 x 21 at 2 x 2 there are 11 groups of 24 units, and
      // a unit holds 4 + 1 + 1 = 6 samples, 1584 bytes in total. Rows beyond the last group are
      // left to the encoder.
      for (int gy = 0; gy < (c.h + maxV - 1) / maxV; ++gy)
        for (int u = 0; u < 8 * mcus; ++u)
          for (int k = 0; k < 3; ++k)
            for (int v = 0; v < V[k]; ++v)
              for (int hh = 0; hh < H[k]; ++hh) {
                // Decimation: the sample at the top-left of the component's cell.
                const int x = u * maxH + hh * (maxH / H[k]);
                const int y = gy * maxV + v * (maxV / V[k]);
                in.push_back(at(x, y, k));
              }
    }
    const Result b = Encode(in, Traits(c.w, c.h, 3), pre);
    ASSERT_EQ(b.status, IP_DONE);
    EXPECT_EQ(b.inUsed, in.size());
    EXPECT_EQ(a.stream, b.stream) << c.w << "x" << c.h << " sampling " << std::hex << c.sampling;
  }
}

// With a single component there is nothing to interleave, so JPEG makes the coding unit one block
// whatever the factors say. Comparing whole streams also shows that the frame header does not vary
// with them.
TEST(EncJpegLayout, OneComponentCodesOneBlockAUnitWhateverItsFactors) {
  const auto img = jpeg_check::SmoothImage(37, 21, 1, 7);
  const Result plain = Encode(img, Traits(37, 21, 1), Options{});
  ASSERT_EQ(plain.status, IP_DONE);
  for (const std::uint32_t sampling : {0x21102110u, 0x20002000u, 0x40001000u, 0x10003000u}) {
    const Result r = Encode(img, Traits(37, 21, 1), WithSampling(sampling));
    ASSERT_EQ(r.status, IP_DONE) << std::hex << sampling;
    EXPECT_EQ(r.stream, plain.stream) << std::hex << sampling;
  }
}

// The expected stream comes from swapping the image beforehand. At 37 pixels wide, 11 columns of
// the last MCU are fill, so equality also requires that the stage leave fill alone: swapped, 255,
// 128, 128 would become 128, 128, 255.
TEST(EncJpegLayout, RowStageConvertsEachRowInPlaceBeforeItIsRead) {
  const int w = 37, h = 21;
  const auto img = jpeg_check::SmoothImage(w, h, 3, 9);
  auto swapped = img;
  for (std::size_t i = 0; i + 2 < swapped.size(); i += 3) std::swap(swapped[i], swapped[i + 2]);
  const Result expected = Encode(swapped, Traits(w, h, 3), Options{});
  ASSERT_EQ(expected.status, IP_DONE);
  struct Case {
    const char* what;
    std::uint32_t mode;
    ipStatus status;
  };
  // SetSpec accepts mode 77, so its failure arises only while rows are being converted, and
  // Convert has to pass it on as IP_FATAL.
  const Case cases[] = {{"swapping stage", CColor::kSwap02, IP_DONE}, {"failing stage", 77, IP_FATAL}};
  for (const Case& c : cases) {
    const ipTraits t = Traits(w, h, 3);
    // The stage gets the same traits as the encoder, since it works on the encoder's rows. It is
    // declared first and closed last, so it outlives the encoder that refers to it.
    CColor stage;
    ASSERT_EQ(stage.Open(), IP_DONE);
    ASSERT_EQ(stage.SetInputTraits(&t), IP_DONE);
    ipSpec mode{};
    mode.item[0] = c.mode;
    ASSERT_EQ(stage.SetSpec(&mode), IP_DONE);
    CEncJpeg enc;
    ASSERT_EQ(enc.Open(), IP_DONE);
    ASSERT_EQ(enc.SetInputTraits(&t), IP_DONE);
    const ipSpec items = Items(Options{});
    ASSERT_EQ(enc.SetSpec(&items), IP_DONE);
    enc.SetRowStage(&stage);
    auto in = img;
    std::vector<std::uint8_t> out(in.size() * 2 + 8192);
    std::uint32_t used = 0, pos = 0, written = 0, outPos = 0;
    EXPECT_EQ(enc.Convert(static_cast<std::uint32_t>(in.size()), in.data(), &used, &pos,
                          static_cast<std::uint32_t>(out.size()), out.data(), &written, &outPos),
              c.status)
        << c.what;
    enc.Close();
    stage.Close();
    // After a failure neither the output nor the input buffer has a defined content to compare.
    if (c.status != IP_DONE) continue;
    out.resize(written);
    EXPECT_EQ(out, expected.stream) << c.what;
    // The caller's buffer itself must hold the converted pixels afterwards, proving the stage
    // worked in place and not on a copy.
    EXPECT_EQ(in, swapped) << c.what;
  }
}

TEST(EncJpegLayout, CallerWrittenHeaderIsKeptAndAppendedTo) {
  const auto img = jpeg_check::SmoothImage(50, 30, 3);
  const Result whole = Encode(img, Traits(50, 30, 3), Options{});
  ASSERT_EQ(whole.status, IP_DONE);
  const auto parsed = Parse(whole.stream);
  // Everything from the start marker through the scan header, so the encoder has only the scan and
  // end marker to add.
  const std::vector<std::uint8_t> header(whole.stream.begin(), whole.stream.begin() + static_cast<long>(parsed.scanStart));
  Options o;
  o.headerBytes = static_cast<std::uint32_t>(header.size());
  // The written count includes the header, so the result can be compared with the complete stream
  // directly.
  const Result r = Encode(img, Traits(50, 30, 3), o, -1, header);
  ASSERT_EQ(r.status, IP_DONE);
  EXPECT_EQ(r.stream, whole.stream);
  // Unknown rows with a caller's header still end the image.
  const Result u = Encode(img, Traits(50, -1, 3), o, -1, header);
  EXPECT_EQ(u.status, IP_DONE);
  EXPECT_EQ(u.stream, whole.stream);
}

// The encoder codes the smaller of the declared and supplied rows. When the input ends early, it
// reports IP_ROWS_FROM_INPUT and the frame header must carry the number actually coded.
TEST(EncJpegLayout, RowCountsOtherThanDeclared) {
  const int w = 45, h = 30;
  const auto img = jpeg_check::SmoothImage(w, h, 3);
  struct Case {
    const char* name;
    std::int32_t declared;
    std::size_t rowsGiven;
    std::size_t extraBytes;  // a partial row after the whole ones
    ipStatus status;
    int sofRows;
    std::uint32_t used;
  };
  // 45 x 3 = 135 bytes. Leftovers of 7 or 11 bytes are therefore incomplete rows, which must be
  // neither coded nor counted as used.
  const std::uint32_t row = w * 3;
  const Case cases[] = {
      {"unknown", -1, 30, 0, IP_ROWS_FROM_INPUT, 30, 30 * row},
      {"fewer than declared", 40, 30, 0, IP_ROWS_FROM_INPUT, 30, 30 * row},
      {"more than declared", 20, 30, 0, IP_DONE, 20, 20 * row},
      {"partial row left over", 30, 30, 7, IP_DONE, 30, 30 * row},
      {"unknown, partial row", -1, 17, 11, IP_ROWS_FROM_INPUT, 17, 17 * row},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> in(img.begin(), img.begin() + static_cast<long>(c.rowsGiven * row));
    for (std::size_t i = 0; i < c.extraBytes; ++i) in.push_back(static_cast<std::uint8_t>(i + 1));
    // Has to be copied before Convert, which overwrites the front of the buffer with these bytes.
    // In the "more than declared" case this is ten rows, 1350 bytes.
    std::vector<std::uint8_t> leftover(in.begin() + c.used, in.end());
    CEncJpeg enc;
    ASSERT_EQ(enc.Open(), IP_DONE);
    const ipTraits t = Traits(w, c.declared, 3);
    ASSERT_EQ(enc.SetInputTraits(&t), IP_DONE);
    const ipSpec s = Items(Options{});
    ASSERT_EQ(enc.SetSpec(&s), IP_DONE);
    std::vector<std::uint8_t> out(64 * 1024);
    std::uint32_t used = 0, pos = 0, written = 0, outPos = 0;
    EXPECT_EQ(enc.Convert(static_cast<std::uint32_t>(in.size()), in.data(), &used, &pos,
                          static_cast<std::uint32_t>(out.size()), out.data(), &written, &outPos),
              c.status)
        << c.name;
    enc.Close();
    EXPECT_EQ(used, c.used) << c.name;
    // The input not taken is at the front of the buffer.
    EXPECT_TRUE(std::equal(leftover.begin(), leftover.end(), in.begin())) << c.name;
    out.resize(written);
    const auto parsed = Parse(out);
    ASSERT_TRUE(parsed.ok) << c.name;
    EXPECT_EQ(Be16(jpeg_check::Find(parsed, 0xC0)->payload, 1), c.sofRows) << c.name;
    const auto d = Decode(out);
    ASSERT_TRUE(d.ok) << c.name << ": " << d.error;
    EXPECT_EQ(d.warnings, 0) << c.name << ": " << d.error;
    EXPECT_EQ(d.height, c.sofRows) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Output space and refused configurations.

TEST(EncJpegLimits, OutputSpaceRunningOutIsReportedAndNeverOverrun) {
  for (int comps : {1, 3}) {
    const auto img = jpeg_check::NoiseImage(64, 48, comps, 7);
    const Result ok = Encode(img, Traits(64, 48, comps), Options{});
    ASSERT_EQ(ok.status, IP_DONE);
    const auto parsed = Parse(ok.stream);
    const std::int64_t header = static_cast<std::int64_t>(parsed.scanStart);
    // The boundaries sit around the header and the end of the stream. The last capacity is exactly
    // the finished length and is still expected to fail, because the encoder wants more room than
    // the bytes it finally writes.
    const std::int64_t caps[] = {0, 1, header - 1, header, header + 100, static_cast<std::int64_t>(ok.stream.size()) - 1,
                                 static_cast<std::int64_t>(ok.stream.size())};
    for (std::int64_t cap : caps) {
      // Noise makes the scan long, so the larger capacities run out in the middle of coding and
      // not just in the header.
      const Result r = Encode(img, Traits(64, 48, comps), Options{}, cap);
      EXPECT_EQ(r.status, IP_FATAL) << "capacity " << cap;
      EXPECT_TRUE(r.guardIntact) << "capacity " << cap;
    }
    // With room for the worst case of the last MCU the stream is complete.
    const Result fits = Encode(img, Traits(64, 48, comps), Options{}, static_cast<std::int64_t>(ok.stream.size()) + 4096);
    EXPECT_EQ(fits.status, IP_DONE);
    EXPECT_EQ(fits.stream, ok.stream);
  }
}

TEST(EncJpegLimits, RefusedTraitsAndSampling) {
  struct TraitsCase {
    const char* name;
    ipTraits t;
  };
  // Width and height are 16-bit fields in a JPEG frame, so 65535 is the largest value and 65536 is
  // the first to be refused. Component counts of 0 and 5 sit just outside the accepted range.
  const TraitsCase traits[] = {
      {"no pixels", Traits(0, 8, 3)},
      {"wider than a frame holds", Traits(65536, 8, 3)},
      {"more rows than a frame holds", Traits(8, 65536, 1)},
      {"no components", Traits(8, 8, 0)},
      {"five components", Traits(8, 8, 5)},
  };
  for (const auto& c : traits) {
    CEncJpeg enc;
    ASSERT_EQ(enc.Open(), IP_DONE);
    EXPECT_EQ(enc.SetInputTraits(&c.t), IP_FATAL) << c.name;
    enc.Close();
  }
  struct SpecCase {
    const char* name;
    std::uint32_t comps, sampling;
  };
  // 0x44404440 asks for 3 x 16 = 48 blocks in one MCU where JPEG allows 10. The default word
  // 0x21102110 has 0 in the fourth position, so four components need explicit factors.
  const SpecCase specs[] = {
      {"zero factor", 1, 0x00001000},
      {"factor above 4", 3, 0x51101110},
      {"more than ten blocks", 3, 0x44404440},
      {"four components by default", 4, 0},
  };
  for (const auto& c : specs) {
    Options o;
    o.sampling = c.sampling;
    std::vector<std::uint8_t> img(8 * 8 * c.comps, 100);
    // Encode expects SetSpec to succeed even for these words, so the refusal must come from
    // Convert, and before a single byte is reported as written.
    const Result r = Encode(img, Traits(8, 8, c.comps), o);
    EXPECT_EQ(r.status, IP_FATAL) << c.name;
    EXPECT_TRUE(r.stream.empty()) << c.name;
  }
  // No input at all makes no image.
  EXPECT_EQ(Encode({}, Traits(8, 8, 1), Options{}).status, IP_FATAL);
  // Convert before Open or before the traits.
  CEncJpeg enc;
  std::uint8_t buf[16];
  std::uint32_t a = 0, b = 0, c = 0, d = 0;
  // One buffer serves as input and output, since both calls must be turned down before any data is
  // processed. The second shows that Open alone is not enough without traits.
  EXPECT_EQ(enc.Convert(16, buf, &a, &b, 16, buf, &c, &d), IP_FATAL);
  ASSERT_EQ(enc.Open(), IP_DONE);
  EXPECT_EQ(enc.Convert(16, buf, &a, &b, 16, buf, &c, &d), IP_FATAL);
  enc.Close();
}

TEST(EncJpegInterface, QueriesAndRepeatedConvert) {
  CEncJpeg enc;
  ASSERT_EQ(enc.Open(), IP_DONE);
  const ipTraits t = Traits(100, 20, 3);
  ASSERT_EQ(enc.SetInputTraits(&t), IP_DONE);
  std::uint32_t in = 0, out = 0;
  EXPECT_EQ(enc.GetBufferSizes(&in, &out), IP_DONE);
  // One row of input: 100 pixels x 3 bytes.
  EXPECT_EQ(in, 300u);
  EXPECT_EQ(out, 3648u);
  // Starts at a value the call must replace, so a query that leaves it untouched is noticed. The
  // two counts below start at 7 for the same reason.
  std::uint32_t header = 99;
  EXPECT_EQ(enc.GetHeaderSize(&header), IP_DONE);
  EXPECT_EQ(header, 0u);
  std::uint32_t c1 = 7, c2 = 7;
  ipTraits t1{}, t2{};
  EXPECT_EQ(enc.GetOutputTraits(1, 2, &c1, &c2, &t1, &t2), IP_OUTPUT_TRAITS);
  EXPECT_EQ(c1, 0u);
  EXPECT_EQ(c2, 0u);
  EXPECT_EQ(std::memcmp(&t1, &t, sizeof t), 0);
  EXPECT_EQ(std::memcmp(&t2, &t, sizeof t), 0);
  // These two just answer with a status. The encoder has to remain usable afterwards, even after
  // ReportFatal, as the conversions below show.
  EXPECT_EQ(enc.ReportDone(), IP_DONE);
  EXPECT_EQ(enc.ReportFatal(), IP_FATAL);

  // A second Convert begins a new image and gives the same stream.
  const ipSpec s = Items(Options{});
  ASSERT_EQ(enc.SetSpec(&s), IP_DONE);
  const auto img = jpeg_check::SmoothImage(100, 20, 3);
  std::vector<std::uint8_t> streams[2];
  // Traits and spec are set once and must last over both calls. State left from the first image,
  // such as a DC prediction or pending bits, would make the second stream differ.
  for (auto& stream : streams) {
    // A fresh copy for each pass, so the second does not depend on what the first left in its
    // input buffer.
    auto copy = img;
    stream.resize(32 * 1024);
    std::uint32_t used = 0, pos = 0, written = 0, outPos = 0;
    ASSERT_EQ(enc.Convert(static_cast<std::uint32_t>(copy.size()), copy.data(), &used, &pos,
                          static_cast<std::uint32_t>(stream.size()), stream.data(), &written, &outPos),
              IP_DONE);
    stream.resize(written);
  }
  EXPECT_EQ(streams[0], streams[1]);
  EXPECT_EQ(enc.Close(), IP_DONE);
}

}  // namespace
