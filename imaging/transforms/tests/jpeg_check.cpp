/*
 * Gives tests an independent view of JPEG streams. libjpeg decodes them to pixels or quantised
 * coefficients, while a separate walker splits them into segments without the library. Both
 * libjpeg readers share one error manager, whose callbacks turn a fatal error into a jump back and
 * a result with ok false. The rest supplies expected tables, repeatable input images and a
 * similarity score.
 */
#include "jpeg_check.h"

#include <csetjmp>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace jpeg_check {

// Maps a position in the coded scan to row * 8 + column: position 2 gives 8, the first coefficient
// of the second row.
const int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                         41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                         30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

namespace {

// pub has to stay the first member, because the callbacks cast the jpeg_error_mgr pointer in
// cinfo->err back to ErrorMgr.
struct ErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  int warnings = 0;
  char message[JMSG_LENGTH_MAX] = {};
};

// libjpeg requires that error_exit never returns, and its default ends the process. The text is
// formatted before the jump, while cinfo still holds the error's parameters.
void OnError(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<ErrorMgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

void OnMessage(j_common_ptr cinfo, int level) {
  auto* e = reinterpret_cast<ErrorMgr*>(cinfo->err);
  // Negative levels are warnings about damaged data; trace messages are dropped. Each warning
  // overwrites the text, so the last one remains.
  if (level < 0) {
    ++e->warnings;
    (*cinfo->err->format_message)(cinfo, e->message);
  }
}

}  // namespace

// A stream that decodes with warnings still returns ok true, so callers that need a flawless
// stream must check warnings as well.
Decoded Decode(const std::vector<std::uint8_t>& stream, bool toRgb) {
  Decoded d;
  jpeg_decompress_struct cinfo;
  ErrorMgr err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnError;
  err.pub.emit_message = OnMessage;
  jpeg_create_decompress(&cinfo);
  // Reached a second time through longjmp when a later libjpeg call fails; destroying cinfo here
  // releases what the library had allocated.
  if (setjmp(err.jump)) {
    d.ok = false;
    d.error = err.message;
    d.warnings = err.warnings;
    jpeg_destroy_decompress(&cinfo);
    return d;
  }
  jpeg_mem_src(&cinfo, stream.data(), static_cast<unsigned long>(stream.size()));
  jpeg_read_header(&cinfo, TRUE);
  // These settings belong between jpeg_read_header, which fills in defaults, and
  // jpeg_start_decompress, which acts on them. One- and four-component streams keep their own
  // colour space even with toRgb.
  cinfo.out_color_space = toRgb && cinfo.num_components == 3 ? JCS_RGB : cinfo.jpeg_color_space;
  cinfo.do_fancy_upsampling = FALSE;
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&cinfo);
  d.width = static_cast<int>(cinfo.output_width);
  d.height = static_cast<int>(cinfo.output_height);
  d.components = cinfo.output_components;
  d.jfif = cinfo.saw_JFIF_marker;
  d.xDensity = cinfo.X_density;
  d.yDensity = cinfo.Y_density;
  d.densityUnit = cinfo.density_unit;
  const std::size_t stride = static_cast<std::size_t>(d.width) * d.components;
  d.pixels.resize(stride * d.height);
  while (cinfo.output_scanline < cinfo.output_height) {
    // output_scanline advances with each row read, so it serves as both loop counter and row
    // offset. A 333-pixel RGB row takes 999 bytes.
    JSAMPROW row = d.pixels.data() + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  d.ok = true;
  d.warnings = err.warnings;
  if (d.warnings) d.error = err.message;
  return d;
}

// Stops after entropy decoding, so the values are the stream's own integers with no inverse DCT or
// rounding. component is a zero-based index and must exist in the stream.
Coefficients ReadCoefficients(const std::vector<std::uint8_t>& stream, int component) {
  Coefficients r;
  jpeg_decompress_struct cinfo;
  ErrorMgr err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnError;
  err.pub.emit_message = OnMessage;
  jpeg_create_decompress(&cinfo);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    r.ok = false;
    return r;
  }
  jpeg_mem_src(&cinfo, stream.data(), static_cast<unsigned long>(stream.size()));
  jpeg_read_header(&cinfo, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
  jpeg_component_info* ci = &cinfo.comp_info[component];
  // Whole MCUs: blocks past the image are in the stream too.
  const int hs = ci->h_samp_factor, vs = ci->v_samp_factor;
  // Rounds up to a multiple of the sampling factor. A component 3 blocks wide with factor 2 gives
  // (3 + 1) / 2 * 2 = 4.
  r.blocksWide = (static_cast<int>(ci->width_in_blocks) + hs - 1) / hs * hs;
  r.blocksHigh = (static_cast<int>(ci->height_in_blocks) + vs - 1) / vs * vs;
  // libjpeg attaches quant_table to the component while reading the scan, so this has to follow
  // jpeg_read_coefficients.
  for (int k = 0; k < 64; ++k) r.quant[k] = ci->quant_table->quantval[k];
  r.values.resize(static_cast<std::size_t>(r.blocksWide) * r.blocksHigh * 64);
  for (int by = 0; by < r.blocksHigh; ++by) {
    // Asks for one block row at a time, read-only; the returned pointer is good only until the
    // next access, hence the copy.
    JBLOCKARRAY rows = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), arrays[component],
                                                         static_cast<JDIMENSION>(by), 1, FALSE);
    for (int bx = 0; bx < r.blocksWide; ++bx)
      for (int k = 0; k < 64; ++k)
        r.values[(static_cast<std::size_t>(by) * r.blocksWide + bx) * 64 + k] = rows[0][bx][k];
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  r.ok = true;
  r.warnings = err.warnings;
  return r;
}

// Every early return leaves ok false but keeps the segments gathered so far.
Parsed Parse(const std::vector<std::uint8_t>& s) {
  Parsed p;
  if (s.size() < 4 || s[0] != 0xFF || s[1] != 0xD8) return p;
  std::size_t i = 2;
  while (i + 4 <= s.size()) {
    if (s[i] != 0xFF) return p;
    Segment seg;
    seg.marker = s[i + 1];
    // The big-endian length counts its own two bytes but not the marker: 00 43 is 67, leaving 65
    // payload bytes.
    const std::size_t len = (static_cast<std::size_t>(s[i + 2]) << 8) | s[i + 3];
    if (len < 2 || i + 2 + len > s.size()) return p;
    seg.payload.assign(s.begin() + static_cast<long>(i + 4), s.begin() + static_cast<long>(i + 2 + len));
    p.segments.push_back(seg);
    i += 2 + len;
    if (seg.marker == 0xDA) {
      p.scanStart = i;
      // Entropy data: FF is followed by 00 (stuffing) or by a marker.
      for (std::size_t j = i; j + 1 < s.size(); ++j) {
        if (s[j] == 0xFF && s[j + 1] != 0x00) {
          if (s[j + 1] == 0xDC) p.dnlAt = j;
          if (s[j + 1] == 0xD9) {
            // ok needs the EOI marker to be the very last two bytes; anything after it fails the
            // parse.
            p.ok = j + 2 == s.size();
            return p;
          }
          // Together with the loop's own step this passes both marker bytes, so restart markers
          // are skipped and the scan goes on.
          ++j;
        } else if (s[j] == 0xFF) {
          ++j;
        }
      }
      return p;
    }
  }
  return p;
}

// nth counts from zero and drops only on a matching marker, so 1 finds the second match. The
// pointer refers into p and lives no longer than its segments.
const Segment* Find(const Parsed& p, std::uint8_t marker, int nth) {
  for (const Segment& s : p.segments)
    if (s.marker == marker && nth-- == 0) return &s;
  return nullptr;
}

StdTables ReferenceTables(int quality) {
  StdTables t{};
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  // jpeg_set_defaults reads the input colour space, so it is set first. The defaults install the
  // Huffman tables, and jpeg_set_quality then replaces the default quantisation, with entries
  // capped at 255.
  cinfo.in_color_space = JCS_YCbCr;
  cinfo.input_components = 3;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  for (int q = 0; q < 2; ++q)
    for (int k = 0; k < 64; ++k) t.quant[q][k] = cinfo.quant_tbl_ptrs[q]->quantval[k];
  JHUFF_TBL* tabs[4] = {cinfo.dc_huff_tbl_ptrs[0], cinfo.ac_huff_tbl_ptrs[0], cinfo.dc_huff_tbl_ptrs[1],
                        cinfo.ac_huff_tbl_ptrs[1]};
  for (int i = 0; i < 4; ++i) {
    std::memcpy(t.bits[i], tabs[i]->bits, 17);
    std::memcpy(t.values[i], tabs[i]->huffval, 256);
  }
  jpeg_destroy_compress(&cinfo);
  return t;
}

namespace {
// Advances the caller's state and returns its upper bits, since the low bits of such a generator
// repeat quickly. Seed 1 yields 16838 first, which NoiseImage cuts to 198.
unsigned Lcg(unsigned& s) {
  s = s * 1103515245u + 12345u;
  return (s >> 16) & 0x7FFF;
}
}  // namespace

std::vector<std::uint8_t> SmoothImage(int w, int h, int comps, unsigned seed) {
  std::vector<std::uint8_t> img(static_cast<std::size_t>(w) * h * comps);
  const double ph = seed * 0.7;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < comps; ++c) {
        // The waves stay within 128 ± 110, or 18 to 238. The seed shifts the phase, and the
        // offsets by c make the channels differ.
        const double v = 128 + 90 * std::sin((x + 3 * c) * 0.045 + ph) * std::cos((y - 5 * c) * 0.037 + ph) +
                         20 * std::sin((x + y) * 0.011 * (c + 1));
        img[(static_cast<std::size_t>(y) * w + x) * comps + c] =
            static_cast<std::uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
      }
  return img;
}

std::vector<std::uint8_t> NoiseImage(int w, int h, int comps, unsigned seed) {
  std::vector<std::uint8_t> img(static_cast<std::size_t>(w) * h * comps);
  for (auto& v : img) v = static_cast<std::uint8_t>(Lcg(seed) & 0xFF);
  return img;
}

// n counts compared samples, not bytes; a stride equal to the component count picks out one
// channel of an interleaved image.
double Psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::size_t stride) {
  double se = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i * stride]) - b[i * stride];
    se += d * d;
  }
  // Identical or empty input would divide by zero, so it scores a fixed 99. A difference of 1 in
  // every sample gives about 48.1 dB.
  if (se == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

}  // namespace jpeg_check
