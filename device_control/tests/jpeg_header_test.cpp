// The hardware-JPEG header and its tables, checked by our own marker walk and against
// libjpeg-turbo, which encodes entropy data with the same tables and decodes the joined stream.
#include "device_control/compression.h"
#include "device_control/zed_ringbuf.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

using Tables = std::vector<BYTE>;

// Table buffers here share one layout: entries 0 to 63 are luminance and 64 to 127 chrominance,
// each stored row by row. Device() fetches the set meant for the scanner, Header() the set the
// JPEG header declares. The two agree below level 7 and differ at 7 and above, so a test must pick
// the right one.
Tables Device(BYTE level) {
  Tables t(JPEG_QTABLE_BYTES);
  CCompression::DeviceTables(level, t.data());
  return t;
}

Tables Header(BYTE level) {
  Tables t(JPEG_QTABLE_BYTES);
  CCompression::HeaderTables(level, t.data());
  return t;
}

std::vector<int> Row(const Tables& t, int table, int row) {
  return std::vector<int>(t.begin() + 64 * table + 8 * row, t.begin() + 64 * table + 8 * row + 8);
}

// ---- libjpeg-turbo as the reference -------------------------------------------------------

struct ErrorTrap {
  // Must stay the first member: libjpeg only knows the address of this manager, and TrapExit casts
  // that pointer back to the whole ErrorTrap.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replacing output_message silences the text only. libjpeg keeps num_warnings separately, so
// Decode still gets the full count.
void Quiet(j_common_ptr) {}

// libjpeg requires error_exit not to return. The text is formatted into the trap first, then
// control goes back to the setjmp in Encode or Decode, whose second return cleans up and reports
// failure.
void TrapExit(j_common_ptr c) {
  ErrorTrap* t = reinterpret_cast<ErrorTrap*>(c->err);
  (*c->err->format_message)(c, t->message);
  longjmp(t->jump, 1);
}

// Quantisation tables of libjpeg's linear scaling of the standard tables, natural order.
Tables ReferenceScaledTables(int scale) {
  // jpeg_set_defaults reads in_color_space, so that is set first; the quantisation tables it
  // installs are then replaced by jpeg_set_linear_quality. TrapExit is not used here: a libjpeg
  // error would take the library's default exit and end the test program.
  jpeg_compress_struct c;
  ErrorTrap trap;
  c.err = jpeg_std_error(&trap.mgr);
  jpeg_create_compress(&c);
  c.in_color_space = JCS_RGB;
  c.input_components = 3;
  jpeg_set_defaults(&c);
  // Each entry becomes (standard * scale + 50) / 100 in integers, held to 1..255 because
  // force_baseline is TRUE. At scale 12 the luminance DC 16 gives 242 / 100 = 2 and chrominance 99
  // gives 1238 / 100 = 12; at scale 0 each entry comes to 0 and is raised to 1. The upper limit
  // also makes the casts to BYTE below lossless.
  jpeg_set_linear_quality(&c, scale, TRUE);
  Tables t(JPEG_QTABLE_BYTES);
  for (int i = 0; i < 64; ++i) {
    t[i] = static_cast<BYTE>(c.quant_tbl_ptrs[0]->quantval[i]);
    t[64 + i] = static_cast<BYTE>(c.quant_tbl_ptrs[1]->quantval[i]);
  }
  jpeg_destroy_compress(&c);
  return t;
}

// A Huffman table as a DHT segment describes it: sixteen counts, one per code length from 1 to 16,
// then the symbols in code order. The defaulted comparison needs both lists equal, so the same
// symbols under different code lengths do not match.
struct HuffTable {
  std::vector<int> counts;
  std::vector<int> symbols;
  bool operator==(const HuffTable&) const = default;
};

// bits[0] is unused in libjpeg, so the loop starts at 1. The sum of the counts is the number of
// valid entries in huffval; the rest of that array is not copied. A standard DC table gives 12
// symbols and an AC table 162.
HuffTable FromLib(const JHUFF_TBL* h) {
  HuffTable r;
  int n = 0;
  for (int i = 1; i <= 16; ++i) {
    r.counts.push_back(h->bits[i]);
    n += h->bits[i];
  }
  for (int i = 0; i < n; ++i) r.symbols.push_back(h->huffval[i]);
  return r;
}

// libjpeg's standard Huffman tables: [0] DC 0, [1] AC 0, [2] DC 1, [3] AC 1.
std::vector<HuffTable> ReferenceHuffman() {
  jpeg_compress_struct c;
  ErrorTrap trap;
  c.err = jpeg_std_error(&trap.mgr);
  jpeg_create_compress(&c);
  c.in_color_space = JCS_RGB;
  c.input_components = 3;
  jpeg_set_defaults(&c);
  // Copied before the destroy call, because the tables live in memory owned by the compress
  // object. The order is that of the DHT segments in a colour header.
  std::vector<HuffTable> r = {FromLib(c.dc_huff_tbl_ptrs[0]), FromLib(c.ac_huff_tbl_ptrs[0]),
                              FromLib(c.dc_huff_tbl_ptrs[1]), FromLib(c.ac_huff_tbl_ptrs[1])};
  jpeg_destroy_compress(&c);
  return r;
}

struct Image {
  DWORD width = 0;
  DWORD height = 0;
  int nf = 1;
  std::vector<BYTE> pixels;
};

Image TestImage(DWORD width, DWORD height, int nf, uint32_t seed) {
  Image img{width, height, nf, std::vector<BYTE>(static_cast<size_t>(width) * height * nf)};
  std::mt19937 rng(seed);
  size_t i = 0;
  for (DWORD y = 0; y < height; ++y) {
    for (DWORD x = 0; x < width; ++x) {
      for (int c = 0; c < nf; ++c) {
        // A slanted ramp per component plus noise of -24 to 23. At x 100, y 0, component 0 the
        // ramp is 300 % 256 = 44, so the sample falls between 20 and 67. The sum can reach -24 or
        // 278, hence the clamp before the cast, which would otherwise wrap dark to bright.
        const int v = static_cast<int>((x * (3 + c) + y * (5 - c)) % 256) + static_cast<int>(rng() % 48) - 24;
        img.pixels[i++] = static_cast<BYTE>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  return img;
}

// Encodes with the given tables (natural order), 1x1 sampling, the standard Huffman tables and
// the given restart interval in MCUs.
bool Encode(const Image& img, const Tables& tables, unsigned restartMcus, std::vector<BYTE>& out,
            std::string& error) {
  jpeg_compress_struct c;
  ErrorTrap trap;
  // With a null pointer and size 0, jpeg_mem_dest allocates the buffer itself with malloc. The
  // finished buffer belongs to the caller; jpeg_destroy_compress does not release it.
  unsigned char* mem = nullptr;
  unsigned long memSize = 0;
  c.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = TrapExit;
  if (setjmp(trap.jump)) {
    error = trap.message;
    jpeg_destroy_compress(&c);
    std::free(mem);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &mem, &memSize);
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_components = img.nf;
  c.in_color_space = img.nf == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  // jpeg_set_defaults picks 2x2 sampling for the first component of a colour image. Setting 1x1
  // after it makes an MCU one 8x8 block per component, which the restart arithmetic and the 0x11
  // sampling bytes of the built header both assume.
  for (int i = 0; i < c.num_components; ++i) {
    c.comp_info[i].h_samp_factor = 1;
    c.comp_info[i].v_samp_factor = 1;
  }
  unsigned int q[64];
  // A scale of 100 leaves the entries as given: 17 becomes 1750 / 100 = 17. Both slots are filled
  // even for grey, whose single component uses slot 0 alone. This must come after
  // jpeg_set_defaults, which would overwrite the tables.
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < 64; ++i) q[i] = tables[64 * t + i];
    jpeg_add_quant_table(&c, t, q, 100, TRUE);
  }
  c.restart_interval = restartMcus;
  jpeg_start_compress(&c, TRUE);
  const size_t stride = static_cast<size_t>(img.width) * img.nf;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.pixels.data() + c.next_scanline * stride);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  out.assign(mem, mem + memSize);
  std::free(mem);
  return true;
}

// The entropy-coded data of a libjpeg stream: everything after its start-of-scan segment,
// restart markers and end-of-image marker included.
std::vector<BYTE> EntropyData(const std::vector<BYTE>& file) {
  // Starts behind the two-byte SOI. A segment's length field counts itself but not the marker, so
  // the step is 2 + len: a JFIF segment at 2 with length 16 leads to 20. The walk stops behind the
  // first 0xDA, because entropy data has no lengths to follow. Without a start-of-scan the result
  // is empty, which the joined-stream test asserts against.
  size_t p = 2;
  while (p + 4 <= file.size() && file[p] == 0xFF) {
    const BYTE marker = file[p + 1];
    const size_t len = (static_cast<size_t>(file[p + 2]) << 8) | file[p + 3];
    p += 2 + len;
    if (marker == 0xDA) return std::vector<BYTE>(file.begin() + static_cast<long>(p), file.end());
  }
  return {};
}

// ok becomes true only after jpeg_finish_decompress. It is not enough by itself: libjpeg can carry
// on after damaged data and still finish, so the tests look at warnings too.
struct Decoded {
  bool ok = false;
  std::string error;
  long warnings = 0;
  DWORD width = 0;
  DWORD height = 0;
  int components = 0;
  unsigned restartInterval = 0;
  bool jfif = false;
  int jfifMajor = 0;
  int jfifMinor = 0;
  int densityUnit = 0;
  int xDensity = 0;
  int yDensity = 0;
  Tables tables = Tables(JPEG_QTABLE_BYTES, 0);  // natural order, as the header declared
  std::vector<HuffTable> huffman;                // DC 0, AC 0[, DC 1, AC 1]
  std::vector<int> componentIds, sampling, quantSel, dcSel, acSel;
  std::vector<BYTE> pixels;
};

Decoded Decode(const std::vector<BYTE>& data) {
  Decoded d;
  jpeg_decompress_struct c;
  ErrorTrap trap;
  c.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = TrapExit;
  trap.mgr.output_message = Quiet;  // warnings are counted, not printed
  if (setjmp(trap.jump)) {
    d.ok = false;
    d.error = trap.message;
    jpeg_destroy_decompress(&c);
    return d;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, data.data(), static_cast<unsigned long>(data.size()));
  // Stops at the start of scan, after the tables, DRI and frame header are parsed. What is copied
  // below is therefore what the header declared, before any sample is decoded.
  jpeg_read_header(&c, TRUE);
  d.width = c.image_width;
  d.height = c.image_height;
  d.components = c.num_components;
  d.restartInterval = c.restart_interval;
  d.jfif = c.saw_JFIF_marker;
  d.jfifMajor = c.JFIF_major_version;
  d.jfifMinor = c.JFIF_minor_version;
  d.densityUnit = c.density_unit;
  d.xDensity = c.X_density;
  d.yDensity = c.Y_density;
  for (int t = 0; t < 2; ++t) {
    if (c.quant_tbl_ptrs[t] == nullptr) continue;
    for (int i = 0; i < 64; ++i) d.tables[64 * t + i] = static_cast<BYTE>(c.quant_tbl_ptrs[t]->quantval[i]);
  }
  for (int t = 0; t < 2; ++t) {
    if (c.dc_huff_tbl_ptrs[t] != nullptr) d.huffman.push_back(FromLib(c.dc_huff_tbl_ptrs[t]));
    if (c.ac_huff_tbl_ptrs[t] != nullptr) d.huffman.push_back(FromLib(c.ac_huff_tbl_ptrs[t]));
  }
  for (int i = 0; i < c.num_components; ++i) {
    const jpeg_component_info& ci = c.comp_info[i];
    d.componentIds.push_back(ci.component_id);
    d.sampling.push_back(ci.h_samp_factor * 16 + ci.v_samp_factor);
    d.quantSel.push_back(ci.quant_tbl_no);
    d.dcSel.push_back(ci.dc_tbl_no);
    d.acSel.push_back(ci.ac_tbl_no);
  }
  jpeg_start_decompress(&c);
  const size_t stride = static_cast<size_t>(c.output_width) * c.output_components;
  d.pixels.resize(stride * c.output_height);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = d.pixels.data() + c.output_scanline * stride;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  d.warnings = trap.mgr.num_warnings;
  jpeg_destroy_decompress(&c);
  d.ok = true;
  return d;
}

// ---- our own marker walk -------------------------------------------------------------------

struct Segment {
  BYTE marker;
  DWORD offset;  // of the 0xFF
  DWORD length;  // the segment's length field (0 for SOI)
};

// Splits a header into segments; fails on anything that is not a marker where one must be.
bool Walk(const BYTE* h, DWORD size, std::vector<Segment>& out, std::string& why) {
  if (size < 2 || h[0] != 0xFF || h[1] != 0xD8) {
    why = "no SOI";
    return false;
  }
  out.push_back({0xD8, 0, 0});
  DWORD p = 2;
  while (p < size) {
    if (p + 4 > size || h[p] != 0xFF) {
      why = "no marker at " + std::to_string(p);
      return false;
    }
    const DWORD len = (static_cast<DWORD>(h[p + 2]) << 8) | h[p + 3];
    // The length includes its own two bytes, so less than 2 is impossible. A segment may end
    // exactly at size but not beyond, and the loop stops only when p reaches size, so the segments
    // must cover the header without a gap. In a grey header without DRI the last one starts at 318
    // with length 8: 318 + 2 + 8 = 328.
    if (len < 2 || p + 2 + len > size) {
      why = "length " + std::to_string(len) + " at " + std::to_string(p) + " runs past the header";
      return false;
    }
    out.push_back({h[p + 1], p, len});
    p += 2 + len;
  }
  return true;
}

DWORD Be16(const BYTE* p) { return (static_cast<DWORD>(p[0]) << 8) | p[1]; }

// Maps zigzag position to natural index, row * 8 + column. Position 2 maps to 8, the first entry
// of the second row.
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

struct HeaderCase {
  BYTE level;
  int nf;
  bool restart;
  DWORD width;
  DWORD height;
  WORD resolution;
};

// GoogleTest wants names of letters, digits and underscores, each unique; level, component count
// and restart flag tell the cases apart. Example: grey_level4_restart_203x40.
std::string Name(const HeaderCase& c) {
  return std::string(c.nf == 3 ? "colour" : "grey") + "_level" + std::to_string(c.level) +
         (c.restart ? "_restart" : "") + "_" + std::to_string(c.width) + "x" + std::to_string(c.height);
}

std::vector<HeaderCase> AllLevels() {
  std::vector<HeaderCase> cases;
  // 255 probes a level far above 13. With two component counts and the restart flag this makes 15
  // * 2 * 2 = 60 cases.
  const BYTE levels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 255};
  for (BYTE level : levels) {
    for (int nf : {1, 3}) {
      for (bool restart : {false, true}) {
        // Width 203 is 26 blocks with the last one partly filled, and 40 lines are 5 block rows,
        // so the last interval of two rows is cut short. Without restart the widths are 2550, 2551
        // and 2552, of which only 2552 is a multiple of 8. Height 17 leaves one line in the third
        // block row.
        const DWORD width = restart ? 203 : 2550 + level % 3;
        const DWORD height = restart ? 40 : 17;
        cases.push_back({level, nf, restart, width, height, static_cast<WORD>(restart ? 600 : 300)});
      }
    }
  }
  return cases;
}

class JpegHeaderByLevel : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(JpegHeaderByLevel, SegmentsInOrderWithTheirLengths) {
  const HeaderCase& hc = GetParam();
  const Tables tables = Header(hc.level);
  // The 0xCC fill exposes a write behind the returned size. Reading out[size] assumes
  // JPEG_HEADER_MAX exceeds the longest header, 629 bytes.
  std::vector<BYTE> out(JPEG_HEADER_MAX, 0xCC);
  CCompression comp;
  const DWORD size = comp.BuildJpegHeader(out.data(), JPEG_HEADER_MAX, tables.data(), hc.height, hc.width,
                                          hc.resolution, static_cast<BYTE>(hc.nf), 16, hc.restart);
  // Grey is SOI 2, JFIF 18, DQT 69, frame 13, Huffman 33 + 183 and scan 10, together 328. Colour
  // adds a DQT (69), two Huffman segments (216), 6 bytes in the frame and 4 in the scan: 328 + 295
  // = 623. A DRI segment takes 6.
  const DWORD expectSize = (hc.nf == 3 ? 623u : 328u) + (hc.restart ? 6u : 0u);
  ASSERT_EQ(size, expectSize);
  EXPECT_EQ(CCompression::HeaderSize(static_cast<BYTE>(hc.nf), hc.restart), expectSize);
  EXPECT_EQ(out[size], 0xCC) << "wrote past its size";

  std::vector<Segment> segs;
  std::string why;
  ASSERT_TRUE(Walk(out.data(), size, segs, why)) << why;

  // Expected sequence of markers and lengths.
  std::vector<std::pair<BYTE, DWORD>> expect = {{0xD8, 0}, {0xE0, 16}, {0xDB, 67}};
  if (hc.nf == 3) expect.push_back({0xDB, 67});
  if (hc.restart) expect.push_back({0xDD, 4});
  expect.push_back({0xC0, 8 + 3 * static_cast<DWORD>(hc.nf)});
  // A DHT length is 2 for itself, 1 for class and id, 16 counts and the symbols: 19 + 12 = 31 for
  // DC, 19 + 162 = 181 for AC.
  expect.push_back({0xC4, 31});
  expect.push_back({0xC4, 181});
  if (hc.nf == 3) {
    expect.push_back({0xC4, 31});
    expect.push_back({0xC4, 181});
  }
  expect.push_back({0xDA, 6 + 2 * static_cast<DWORD>(hc.nf)});
  ASSERT_EQ(segs.size(), expect.size());
  for (size_t i = 0; i < segs.size(); ++i) {
    EXPECT_EQ(segs[i].marker, expect[i].first) << "segment " << i;
    EXPECT_EQ(segs[i].length, expect[i].second) << "segment " << i << " marker " << int(segs[i].marker);
  }

  const std::vector<HuffTable> ref = ReferenceHuffman();
  // Running numbers of the tables seen. They tie the nth DQT and DHT segment to the nth expected
  // table, so order matters as well as content.
  int dqt = 0;
  int dht = 0;
  for (const Segment& s : segs) {
    const BYTE* b = out.data() + s.offset + 4;  // segment body
    switch (s.marker) {
      case 0xE0: {
        EXPECT_EQ(std::memcmp(b, "JFIF\0", 5), 0);
        EXPECT_EQ(b[5], 1);
        EXPECT_EQ(b[6], 1);
        EXPECT_EQ(b[7], 1) << "dots per inch";
        EXPECT_EQ(Be16(b + 8), hc.resolution);
        EXPECT_EQ(Be16(b + 10), hc.resolution);
        EXPECT_EQ(b[12], 0);
        EXPECT_EQ(b[13], 0);
        break;
      }
      case 0xDB: {
        EXPECT_EQ(b[0], dqt) << "8-bit table " << dqt;
        for (int k = 0; k < 64; ++k) {
          // The segment lists entries in zigzag order while tables is in natural order: k = 2 must
          // hold entry 8 of its table.
          EXPECT_EQ(b[1 + k], tables[64 * dqt + kZigzag[k]]) << "table " << dqt << " zigzag " << k;
        }
        ++dqt;
        break;
      }
      case 0xDD:
        // Counted in MCUs: 16 lines are two block rows, and a row of width 203 has (203 + 7) / 8 =
        // 26 blocks, giving 52.
        EXPECT_EQ(Be16(b), (hc.width + 7) / 8 * 2);
        break;
      case 0xC0: {
        EXPECT_EQ(b[0], 8);
        EXPECT_EQ(Be16(b + 1), hc.height);
        EXPECT_EQ(Be16(b + 3), hc.width);
        EXPECT_EQ(b[5], hc.nf);
        for (int c = 0; c < hc.nf; ++c) {
          EXPECT_EQ(b[6 + 3 * c], c + 1);
          EXPECT_EQ(b[7 + 3 * c], 0x11);
          EXPECT_EQ(b[8 + 3 * c], c == 0 ? 0 : 1);
        }
        break;
      }
      case 0xC4: {
        const BYTE classIds[] = {0x00, 0x10, 0x01, 0x11};
        // Guards the lookups in classIds and ref, which have four entries. In a class byte the
        // high nibble is 0 for DC and 1 for AC, the low nibble the table id.
        ASSERT_LT(dht, 4);
        EXPECT_EQ(b[0], classIds[dht]);
        HuffTable t;
        int n = 0;
        for (int i = 0; i < 16; ++i) {
          t.counts.push_back(b[1 + i]);
          n += b[1 + i];
        }
        EXPECT_EQ(static_cast<DWORD>(2 + 1 + 16 + n), s.length) << "counts and length disagree";
        // The second bound keeps the read inside the segment when the counts claim more symbols
        // than its length allows; the mismatch has been reported just above.
        for (int i = 0; i < n && 17u + i < s.length - 2; ++i) t.symbols.push_back(b[17 + i]);
        EXPECT_EQ(t, ref[dht]) << "Huffman table " << dht;
        ++dht;
        break;
      }
      case 0xDA: {
        EXPECT_EQ(b[0], hc.nf);
        for (int c = 0; c < hc.nf; ++c) {
          EXPECT_EQ(b[1 + 2 * c], c + 1);
          EXPECT_EQ(b[2 + 2 * c], c == 0 ? 0x00 : 0x11);
        }
        EXPECT_EQ(b[1 + 2 * hc.nf], 0);
        EXPECT_EQ(b[2 + 2 * hc.nf], 63);
        EXPECT_EQ(b[3 + 2 * hc.nf], 0);
        break;
      }
      default:
        break;
    }
  }
}

// The page as it is served: room reserved at the head of a ring buffer, the entropy data of
// the page written behind it, the header filled in at the end, then read out in requests.
TEST_P(JpegHeaderByLevel, JoinedStreamDecodesWithoutWarnings) {
  const HeaderCase& hc = GetParam();
  const Tables tables = Header(hc.level);
  const Image img = TestImage(hc.width, hc.height, hc.nf, hc.level * 7u + hc.nf);
  // The encoder takes the interval in MCUs while BuildJpegHeader takes lines, so the two agree
  // only if JPEG_RESTART_ROWS is 16, two rows of 8x8 blocks.
  const unsigned ri = hc.restart ? (hc.width + 7) / 8 * 2 : 0;
  std::vector<BYTE> reference;
  std::string error;
  ASSERT_TRUE(Encode(img, tables, ri, reference, error)) << error;
  const std::vector<BYTE> entropy = EntropyData(reference);
  ASSERT_FALSE(entropy.empty());

  const DWORD headSize = CCompression::HeaderSize(static_cast<BYTE>(hc.nf), hc.restart);
  CZED_RingBuf ring;
  ASSERT_TRUE(ring.AllocBuffer(static_cast<DWORD>(entropy.size()) + headSize + 100));
  // The room must be reserved before the first write so that the entropy data lands behind it. Its
  // size follows from the component count and restart flag alone, before the header exists.
  ASSERT_TRUE(ring.ReserveHead(headSize));
  // Writes of 777 bytes and requests of 1000 do not line up with each other or with the header, so
  // the first request spans the end of the header and the start of the data.
  for (size_t p = 0; p < entropy.size(); p += 777) {
    const DWORD n = static_cast<DWORD>(std::min<size_t>(777, entropy.size() - p));
    ASSERT_TRUE(ring.WriteData(entropy.data() + p, n));
  }
  std::vector<BYTE> header(JPEG_HEADER_MAX);
  CCompression comp;
  const DWORD size = comp.BuildJpegHeader(header.data(), JPEG_HEADER_MAX, tables.data(), hc.height, hc.width,
                                          hc.resolution, static_cast<BYTE>(hc.nf), JPEG_RESTART_ROWS, hc.restart);
  ASSERT_EQ(size, headSize);
  ASSERT_TRUE(ring.FillHead(header.data(), size));
  std::vector<BYTE> stream;
  std::vector<BYTE> request(1000);
  while (ring.UsedBytes() != 0) {
    const DWORD n = std::min<DWORD>(1000, ring.UsedBytes());
    ASSERT_TRUE(ring.ReadData(request.data(), n));
    stream.insert(stream.end(), request.begin(), request.begin() + n);
  }
  ASSERT_EQ(stream.size(), headSize + entropy.size());

  const Decoded got = Decode(stream);
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.warnings, 0);
  EXPECT_EQ(got.width, hc.width);
  EXPECT_EQ(got.height, hc.height);
  EXPECT_EQ(got.components, hc.nf);
  EXPECT_EQ(got.restartInterval, ri);
  EXPECT_TRUE(got.jfif);
  EXPECT_EQ(got.jfifMajor, 1);
  EXPECT_EQ(got.jfifMinor, 1);
  EXPECT_EQ(got.densityUnit, 1);
  EXPECT_EQ(got.xDensity, hc.resolution);
  EXPECT_EQ(got.yDensity, hc.resolution);
  // A grey header declares one table, so the comparison stops at 64. libjpeg undid the zigzag
  // order while reading, which checks the header's order independently of kZigzag.
  for (int i = 0; i < 64 * (hc.nf == 3 ? 2 : 1); ++i) {
    EXPECT_EQ(got.tables[i], tables[i]) << "entry " << i << " read back in natural order";
  }
  const std::vector<int> ids = hc.nf == 3 ? std::vector<int>{1, 2, 3} : std::vector<int>{1};
  EXPECT_EQ(got.componentIds, ids);
  EXPECT_EQ(got.sampling, std::vector<int>(hc.nf, 0x11));
  const std::vector<int> sel = hc.nf == 3 ? std::vector<int>{0, 1, 1} : std::vector<int>{0};
  EXPECT_EQ(got.quantSel, sel);
  EXPECT_EQ(got.dcSel, sel);
  EXPECT_EQ(got.acSel, sel);

  // The entropy data is the same in both streams, so equal pixels mean the built header describes
  // it to the decoder just as libjpeg's own header does.
  const Decoded own = Decode(reference);
  ASSERT_TRUE(own.ok) << own.error;
  EXPECT_EQ(own.warnings, 0);
  EXPECT_TRUE(got.pixels == own.pixels) << "pixels differ from libjpeg's decode of its own file";
}

INSTANTIATE_TEST_SUITE_P(Levels, JpegHeaderByLevel, ::testing::ValuesIn(AllLevels()),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) { return Name(info.param); });

// A restart interval the header announces that the data does not have is caught by the decoder;
// without this the check above would prove nothing about the DRI segment.
TEST(JpegHeader, MismatchedRestartIntervalIsNoticed) {
  const Tables tables = Header(4);
  // 64x48 in one component is 8 * 6 = 48 blocks, encoded without restart markers. The header
  // announces 16 lines, (64 + 7) / 8 * 2 = 16 MCUs, so the decoder looks for markers after 16 and
  // 32 blocks and finds none.
  const Image img = TestImage(64, 48, 1, 3);
  std::vector<BYTE> reference;
  std::string error;
  ASSERT_TRUE(Encode(img, tables, 0, reference, error)) << error;
  const std::vector<BYTE> entropy = EntropyData(reference);
  std::vector<BYTE> stream(JPEG_HEADER_MAX);
  CCompression comp;
  const DWORD size = comp.BuildJpegHeader(stream.data(), JPEG_HEADER_MAX, tables.data(), 48, 64, 600, 1, 16, TRUE);
  ASSERT_EQ(size, 334u);
  stream.resize(size);
  stream.insert(stream.end(), entropy.begin(), entropy.end());
  const Decoded got = Decode(stream);
  EXPECT_TRUE(!got.ok || got.warnings > 0);
}

// ---- quantisation tables -------------------------------------------------------------------

TEST(JpegTables, DefaultIsLuminanceOnesAndStandardChrominance) {
  Tables t(JPEG_QTABLE_BYTES);
  CCompression::DefaultTables(t.data());
  const Tables std50 = ReferenceScaledTables(100);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(t[i], 1) << i;
    EXPECT_EQ(t[64 + i], std50[64 + i]) << i;
  }
}

struct ScaledCase {
  BYTE level;
  int scale;
};

class JpegScaledLevel : public ::testing::TestWithParam<ScaledCase> {};

TEST_P(JpegScaledLevel, MatchesLinearScalingOfTheStandardTables) {
  const ScaledCase& sc = GetParam();
  EXPECT_EQ(CCompression::LevelScale(sc.level), static_cast<DWORD>(sc.scale));
  const Tables ref = ReferenceScaledTables(sc.scale);
  EXPECT_EQ(Device(sc.level), ref);
  EXPECT_EQ(Header(sc.level), ref) << "below level 7 the header carries the tables the device got";
}

// Levels 0 to 6 share one formula with different scales; 0 and 3 both use 12. Scale 20 turns the
// luminance DC 16 into 370 / 100 = 3, scale 60 into 1010 / 100 = 10.
INSTANTIATE_TEST_SUITE_P(Levels, JpegScaledLevel,
                         ::testing::Values(ScaledCase{0, 12}, ScaledCase{1, 0}, ScaledCase{2, 8},
                                           ScaledCase{3, 12}, ScaledCase{4, 20}, ScaledCase{5, 36},
                                           ScaledCase{6, 60}),
                         [](const ::testing::TestParamInfo<ScaledCase>& info) {
                           return "level" + std::to_string(info.param.level);
                         });

TEST(JpegTables, LevelEdgeValues) {
  EXPECT_EQ(Device(1), Tables(JPEG_QTABLE_BYTES, 1)) << "level 1 is all ones";
  for (BYTE level : {0, 3}) {
    const Tables t = Device(level);
    EXPECT_EQ(t[0], 2) << "luminance DC at level " << int(level);
    EXPECT_EQ(t[64 + 63], 12) << "chrominance 99 at level " << int(level);
  }
}

struct FixedRow {
  BYTE level;
  bool header;
  int table;  // 0 luminance, 1 chrominance
  std::vector<int> row0;
};

class JpegFixedLevel : public ::testing::TestWithParam<FixedRow> {};

TEST_P(JpegFixedLevel, FirstRowAsPublished) {
  const FixedRow& f = GetParam();
  const Tables t = f.header ? Header(f.level) : Device(f.level);
  EXPECT_EQ(Row(t, f.table, 0), f.row0);
}

// From level 7 the tables are checked against literal rows, not against a scale. A header entry is
// a little larger than the device's, 17 against 16 or 232 against 226, until 255 stops both. The
// rows for 13 and 255 repeat those of 12.
INSTANTIATE_TEST_SUITE_P(
    Rows, JpegFixedLevel,
    ::testing::Values(FixedRow{7, false, 0, {16, 11, 10, 16, 24, 40, 52, 62}},
                      FixedRow{7, false, 1, {16, 18, 24, 48, 101, 101, 101, 101}},
                      FixedRow{7, true, 0, {17, 12, 11, 17, 26, 43, 55, 66}},
                      FixedRow{7, true, 1, {17, 19, 26, 51, 107, 107, 107, 107}},
                      FixedRow{8, false, 0, {26, 17, 16, 26, 39, 64, 82, 97}},
                      FixedRow{8, false, 1, {26, 29, 39, 75, 158, 158, 158, 158}},
                      FixedRow{8, true, 0, {27, 18, 17, 27, 40, 66, 85, 101}},
                      FixedRow{8, true, 1, {27, 30, 40, 78, 164, 164, 164, 164}},
                      FixedRow{12, false, 0, {71, 49, 44, 71, 106, 177, 226, 255}},
                      FixedRow{12, false, 1, {71, 80, 106, 207, 255, 255, 255, 255}},
                      FixedRow{12, true, 0, {73, 50, 45, 73, 109, 182, 232, 255}},
                      FixedRow{12, true, 1, {73, 82, 109, 213, 255, 255, 255, 255}},
                      FixedRow{13, false, 0, {71, 49, 44, 71, 106, 177, 226, 255}},
                      FixedRow{13, true, 1, {73, 82, 109, 213, 255, 255, 255, 255}},
                      FixedRow{255, true, 0, {73, 50, 45, 73, 109, 182, 232, 255}}),
    [](const ::testing::TestParamInfo<FixedRow>& info) {
      return "level" + std::to_string(info.param.level) + (info.param.header ? "_header" : "_device") +
             (info.param.table ? "_chroma" : "_luma");
    });

TEST(JpegTables, LevelSevenDeviceLuminanceInFull) {
  const std::vector<std::vector<int>> rows = {
      {16, 11, 10, 16, 24, 40, 52, 62},     {12, 12, 14, 20, 26, 59, 61, 56},
      {14, 13, 16, 24, 40, 58, 71, 56},     {14, 17, 23, 29, 52, 88, 81, 63},
      {18, 23, 38, 56, 69, 111, 104, 78},   {24, 36, 56, 65, 82, 105, 115, 93},
      {50, 65, 79, 88, 104, 123, 122, 103}, {73, 93, 97, 100, 114, 102, 104, 101}};
  const Tables t = Device(7);
  for (int r = 0; r < 8; ++r) EXPECT_EQ(Row(t, 0, r), rows[r]) << "row " << r;
}

TEST(JpegTables, FixedSetsGrowCoarserAndHeaderSetsAreCoarserStill) {
  for (BYTE level = 7; level <= 12; ++level) {
    const Tables d = Device(level);
    const Tables h = Header(level);
    const Tables prev = Device(static_cast<BYTE>(level - 1));
    for (DWORD i = 0; i < JPEG_QTABLE_BYTES; ++i) {
      EXPECT_GE(d[i], 1) << "level " << int(level) << " entry " << i;
      // An entry already at 255 cannot grow, so there the header entry must be 255 too; below that
      // it must be strictly greater.
      if (d[i] < 255) {
        EXPECT_GT(h[i], d[i]) << "level " << int(level) << " entry " << i;
      } else {
        EXPECT_EQ(h[i], 255) << "level " << int(level) << " entry " << i;
      }
      // Level 6 belongs to the scaled sets, so growth is compared only from 8 against 7 upwards.
      if (level > 7) { EXPECT_GE(d[i], prev[i]) << "level " << int(level) << " entry " << i; }
    }
  }
  EXPECT_EQ(Device(13), Device(12));
  EXPECT_EQ(Header(13), Header(12));
  EXPECT_NE(Device(12), Header(12));
}

TEST(JpegTables, WireFormTransposesEachTable) {
  Tables natural(JPEG_QTABLE_BYTES);
  // The values 0 to 127 fit in a byte without repeating, so each one names its own position and a
  // matching probe proves where the byte came from.
  for (DWORD i = 0; i < JPEG_QTABLE_BYTES; ++i) natural[i] = static_cast<BYTE>(i);
  Tables wire(JPEG_QTABLE_BYTES);
  CCompression::DeviceWireTables(natural.data(), wire.data());
  // wire byte -> natural entry
  const std::pair<int, int> probes[] = {{0, 0},     {1, 8},     {8, 1},     {7, 56},   {56, 7},
                                        {63, 63},   {10, 17},   {64, 64},   {65, 72},  {72, 65},
                                        {64 + 7, 64 + 56},      {127, 127}, {64 + 19, 64 + 26}};
  // Wire byte 8 * r + c of a table holds natural entry 8 * c + r. Byte 10 is row 1, column 2 and
  // holds entry 17, which is row 2, column 1. The second table follows the same rule from 64 on.
  // Transposing twice must therefore give the original back.
  for (auto [w, n] : probes) EXPECT_EQ(wire[w], natural[n]) << "wire byte " << w;
  Tables back(JPEG_QTABLE_BYTES);
  CCompression::DeviceWireTables(wire.data(), back.data());
  EXPECT_EQ(back, natural);
}

// ---- restart rule and refusals ------------------------------------------------------------

struct RuleCase {
  WORD resolution;
  DWORD bedHeight;
  BYTE level;
  BOOL duplex;
  int nf;
  BOOL restart;
  DWORD width;
  DWORD size;
  DWORD ri;  // 0 without DRI
};

class JpegRestartRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(JpegRestartRule, DecidesTheIntervalAndTheHeaderSize) {
  const RuleCase& rc = GetParam();
  const BOOL restart = CCompression::UseRestartInterval(rc.resolution, rc.bedHeight, rc.level, rc.duplex);
  EXPECT_EQ(restart, rc.restart);
  std::vector<BYTE> out(JPEG_HEADER_MAX);
  CCompression comp;
  const Tables t = Header(rc.level);
  const DWORD size = comp.BuildJpegHeader(out.data(), JPEG_HEADER_MAX, t.data(), 3300, rc.width, rc.resolution,
                                          static_cast<BYTE>(rc.nf), JPEG_RESTART_ROWS, restart);
  EXPECT_EQ(size, rc.size);
  std::vector<Segment> segs;
  std::string why;
  ASSERT_TRUE(Walk(out.data(), size, segs, why)) << why;
  DWORD ri = 0;
  for (const Segment& s : segs) {
    if (s.marker == 0xDD) ri = Be16(out.data() + s.offset + 4);
  }
  EXPECT_EQ(ri, rc.ri);
}

// At 600 dpi simplex the interval is used at level 4 but not at 5, where duplex brings it back; at
// 300 dpi a bed height of 14001 has it and 14000 does not. The interval is two block rows: width
// 2550 gives 319 * 2 = 638, and 3401 gives 426 * 2 = 852.
INSTANTIATE_TEST_SUITE_P(
    Pages, JpegRestartRule,
    ::testing::Values(
        RuleCase{300, 14000, 4, FALSE, 1, FALSE, 2550, 328, 0},   // grey 300 dpi, not long
        RuleCase{600, 14000, 4, FALSE, 1, TRUE, 2550, 334, 638},  // 600 dpi, level 4
        RuleCase{600, 14000, 5, FALSE, 1, FALSE, 2550, 328, 0},   // 600 dpi, level 5, simplex
        RuleCase{600, 14000, 5, TRUE, 1, TRUE, 2550, 334, 638},   // the same in duplex
        RuleCase{200, 34000, 6, TRUE, 3, TRUE, 1700, 629, 426},   // colour duplex long page
        RuleCase{300, 14001, 1, FALSE, 3, TRUE, 2550, 629, 638},  // long page at 300 dpi
        RuleCase{600, 14001, 12, FALSE, 1, TRUE, 5100, 334, 1276},
        RuleCase{400, 0, 4, FALSE, 3, TRUE, 3401, 629, 852},      // width not a multiple of 8
        RuleCase{301, 0, 13, TRUE, 3, TRUE, 8, 629, 2},
        RuleCase{75, 0, 0, TRUE, 3, FALSE, 638, 623, 0}));

TEST(JpegHeader, YDensityWhenGiven) {
  std::vector<BYTE> out(JPEG_HEADER_MAX);
  CCompression comp;
  const Tables t = Header(2);
  ASSERT_EQ(comp.BuildJpegHeader(out.data(), JPEG_HEADER_MAX, t.data(), 10, 10, 300, 1, 16, FALSE, 600), 328u);
  // SOI takes 2 bytes, marker and length 4, then X density lies 8 bytes into the JFIF body and Y
  // density 10. The optional last argument sets Y alone; left out, as in the level tests, both
  // densities equal the resolution.
  EXPECT_EQ(Be16(out.data() + 2 + 4 + 8), 300u);
  EXPECT_EQ(Be16(out.data() + 2 + 4 + 10), 600u);
}

struct Refusal {
  const char* name;
  DWORD outSize;
  DWORD height;
  DWORD width;
  int nf;
  DWORD rows;
  BOOL restart;
};

TEST(JpegHeader, RefusesWhatNoBaselineHeaderCanDescribe) {
  // Each case breaks one limit and leaves the rest valid. The room cases are one byte under 328,
  // 334, 623 and 629. An interval of 12 lines is not a multiple of 8; 128 lines at width 65535 are
  // 16 rows of 8192 blocks, 131072 MCUs, more than the 16-bit DRI field holds.
  const Refusal cases[] = {
      {"two components", JPEG_HEADER_MAX, 100, 100, 2, 16, FALSE},
      {"no components", JPEG_HEADER_MAX, 100, 100, 0, 16, FALSE},
      {"four components", JPEG_HEADER_MAX, 100, 100, 4, 16, TRUE},
      {"height 0", JPEG_HEADER_MAX, 0, 100, 1, 16, FALSE},
      {"height above 16 bits", JPEG_HEADER_MAX, 65536, 100, 1, 16, FALSE},
      {"width 0", JPEG_HEADER_MAX, 100, 0, 3, 16, FALSE},
      {"width above 16 bits", JPEG_HEADER_MAX, 100, 65536, 3, 16, TRUE},
      {"grey, room one byte short", 327, 100, 100, 1, 16, FALSE},
      {"grey with interval, room one byte short", 333, 100, 100, 1, 16, TRUE},
      {"colour, room one byte short", 622, 100, 100, 3, 16, FALSE},
      {"colour with interval, room one byte short", 628, 100, 100, 3, 16, TRUE},
      {"interval of 0 lines", JPEG_HEADER_MAX, 100, 100, 1, 0, TRUE},
      {"interval not whole MCU rows", JPEG_HEADER_MAX, 100, 100, 1, 12, TRUE},
      {"interval beyond 16 bits", JPEG_HEADER_MAX, 100, 65535, 1, 128, TRUE},
  };
  const Tables t = Header(4);
  for (const Refusal& r : cases) {
    // A fresh 0xCC buffer per case shows that a refusal comes before the first byte is written,
    // not after a partial header.
    std::vector<BYTE> out(JPEG_HEADER_MAX, 0xCC);
    CCompression comp;
    EXPECT_EQ(comp.BuildJpegHeader(out.data(), r.outSize, t.data(), r.height, r.width, 300,
                                   static_cast<BYTE>(r.nf), r.rows, r.restart),
              0u)
        << r.name;
    EXPECT_EQ(out, std::vector<BYTE>(JPEG_HEADER_MAX, 0xCC)) << r.name << ": wrote bytes";
  }
  CCompression comp;
  std::vector<BYTE> out(JPEG_HEADER_MAX);
  EXPECT_EQ(comp.BuildJpegHeader(nullptr, JPEG_HEADER_MAX, t.data(), 10, 10, 300, 1, 16, FALSE), 0u);
  EXPECT_EQ(comp.BuildJpegHeader(out.data(), JPEG_HEADER_MAX, nullptr, 10, 10, 300, 1, 16, FALSE), 0u);
  // The largest sizes still fit.
  EXPECT_EQ(comp.BuildJpegHeader(out.data(), 629, t.data(), 65535, 65535, 600, 3, 16, TRUE), 629u);
  // DRI follows SOI (2), JFIF (18) and two DQT segments of 69 bytes, so it starts at 158 and its
  // value lies 4 bytes in, at 162. Width 65535 is 8192 blocks, times two rows 16384.
  EXPECT_EQ(Be16(out.data() + 2 + 18 + 2 * 69 + 4), 16384u) << "restart interval of the widest page";
}

TEST(JpegHeader, SizeOnlyForOneOrThreeComponents) {
  EXPECT_EQ(CCompression::HeaderSize(1, FALSE), 328u);
  EXPECT_EQ(CCompression::HeaderSize(1, TRUE), 334u);
  EXPECT_EQ(CCompression::HeaderSize(3, FALSE), 623u);
  EXPECT_EQ(CCompression::HeaderSize(3, TRUE), 629u);
  EXPECT_EQ(CCompression::HeaderSize(2, FALSE), 0u);
  EXPECT_EQ(CCompression::HeaderSize(0, TRUE), 0u);
}

}  // namespace
