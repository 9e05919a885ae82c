/*
 * Simulates the paper path and turns sheets into the blocks of an image read. A sheet goes from
 * feeder_ to staged_, or straight into a job, and inPath_ stays set until a stop, abort, eject or
 * new load; the handlers from InstallImageStream make these moves and keep the sensor byte in
 * step. An image read renders the sides to the size in the scan parameters, and BuildUnits cuts
 * them into raw or JPEG blocks, each a record and a body. Handlers hold the device's lock before
 * taking the stream's, and that order must be kept.
 */
#include "simulator/image_stream.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <jpeglib.h>

#include "simulator/device.h"
#include "simulator/scanner_commands.h"
#include "simulator/tables.h"

namespace fenro::sim {

namespace {

constexpr uint8_t kKindRaw = 1;
constexpr uint8_t kKindJpeg = 2;
constexpr uint8_t kKindPageFlag = 3;
constexpr uint8_t kKindStatus = 4;
constexpr uint8_t kNoPaperFollows = 0x80;
constexpr uint32_t kWrongCode = 0x201;

// The standard chrominance table, natural order; the scanner's tables before any were sent
// have luminance all ones and this.
constexpr uint8_t kStdChroma[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

struct JobType {
  bool multi = false;
  bool duplex = false;
};

// The job from the feeder word, with the colour-dropout and option bits taken out.
JobType DecodeJob(uint32_t adf) {
  // The mask clears bits 0x20 and 0x40, so 0x67 counts as 0x07 (one sheet, one side) and 0x3F as
  // 0x1F (all sheets, both sides). A word not listed means one sheet, both sides.
  switch (adf & ~0x60u) {
    case 0x07: case 0x87: case 0x0B: case 0x8B: return {false, false};
    case 0x17: case 0x1B: return {true, false};
    case 0x1F: return {true, true};
    default: return {false, true};
  }
}

// Builds the 16-byte record that precedes a body or stands alone. For image blocks and page flags
// the sensor byte is used for the block kind, with 0x80 added when no paper follows.
Bytes BlockRecord(uint32_t err, uint8_t sensor, uint8_t buttons, uint8_t pageCount, uint8_t lineCase,
                  uint8_t lines, uint16_t skip, uint32_t total) {
  Bytes r(16, 0);
  PutU32(&r[0], err);
  r[4] = sensor;
  r[5] = buttons;
  r[6] = 0;  // the current sheet
  r[7] = pageCount;
  r[8] = lineCase;
  r[9] = lines;
  PutU16(&r[10], skip);
  PutU32(&r[12], total);
  return r;
}

Bytes JpegRecord(uint8_t sensor, uint8_t pageCount, uint8_t lineCase, uint32_t total, uint32_t size,
                 uint16_t info, uint16_t number, uint32_t lines) {
  Bytes r = BlockRecord(0, sensor, 0, pageCount, lineCase, 0, 0, total);
  // Resizing keeps the 16 common bytes and zeroes the rest. The line count at byte 9 stays 0 here,
  // since a slice gives its lines at offset 28.
  r.resize(48, 0);
  PutU32(&r[16], size);
  PutU32(&r[20], 1);
  PutU16(&r[24], info);
  PutU16(&r[26], number);
  PutU32(&r[28], lines);
  return r;
}

// mgr must stay the first member: libjpeg hands back a pointer to it, and OnJpegError casts that
// to the whole struct to reach jump.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg's own error_exit ends the process, and a replacement must not return, hence the jump
// back into EncodeJpeg.
void OnJpegError(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

// The entropy-coded data of a JPEG file: from the end of the scan header to the final marker.
bool EntropyData(const Bytes& file, size_t* begin, size_t* end) {
  // Starts behind the two-byte start-of-image marker.
  size_t p = 2;
  while (p + 4 <= file.size()) {
    if (file[p] != 0xFF) return false;
    const uint8_t m = file[p + 1];
    // The big-endian length includes its own two bytes but not the marker, so the next segment
    // lies at p + 2 + len. A segment at 2 with length 16 is followed by one at 20.
    const size_t len = static_cast<size_t>(file[p + 2]) << 8 | file[p + 3];
    if (m == 0xDA) {
      *begin = p + 2 + len;
      *end = file.size() >= 2 ? file.size() - 2 : 0;
      // The end leaves out the two-byte end-of-image marker. A scan header that claims to reach
      // beyond it makes the file unusable.
      return *begin <= *end;
    }
    p += 2 + len;
  }
  return false;
}

// info is 0x2 for a slice that ended at a restart marker, 0x4 for a side's last slice and 0 for
// the chunks before it.
struct Slice {
  Bytes data;
  uint16_t info = 0;
  uint32_t lines = 0;
};

// A side's slices: one per restart interval (16 lines), each ending in an end-of-image
// marker in place of its restart marker, the last to be closed by the host; or, without
// restart intervals, chunks of one segment.
std::vector<Slice> CutSlices(const Bytes& file, uint32_t lines, bool restart, uint32_t chunk) {
  std::vector<Slice> out;
  size_t b = 0, e = 0;
  if (!EntropyData(file, &b, &e)) return out;
  if (restart) {
    size_t start = b;
    for (size_t i = b; i + 1 < e; ++i) {
      // Inside entropy-coded data a literal 0xFF is followed by a zero byte, so FF D0 to FF D7 can
      // only be a restart marker.
      if (file[i] == 0xFF && file[i + 1] >= 0xD0 && file[i + 1] <= 0xD7) {
        Slice s;
        s.data.assign(file.begin() + static_cast<long>(start), file.begin() + static_cast<long>(i));
        s.data.push_back(0xFF);
        s.data.push_back(0xD9);
        s.info = 0x2;
        s.lines = 16;
        out.push_back(std::move(s));
        start = i + 2;
        ++i;
      }
    }
    Slice last;
    last.data.assign(file.begin() + static_cast<long>(start), file.begin() + static_cast<long>(e));
    last.info = 0x4;
    // What the full slices left over: 40 lines give two slices of 16 and a last one of 8.
    last.lines = lines - 16 * static_cast<uint32_t>(out.size());
    out.push_back(std::move(last));
    return out;
  }
  const size_t n = e - b;
  // Rounded up, so 2500 bytes in chunks of 1000 make 3 slices. Empty data still yields one slice,
  // which carries the closing info value. The chunk size must not be 0; BuildUnits passes at least
  // 1.
  const size_t count = n == 0 ? 1 : (n + chunk - 1) / chunk;
  const uint32_t each = lines / static_cast<uint32_t>(count);
  for (size_t k = 0; k < count; ++k) {
    Slice s;
    const size_t from = b + k * chunk;
    const size_t to = std::min(e, from + chunk);
    s.data.assign(file.begin() + static_cast<long>(from), file.begin() + static_cast<long>(to));
    const bool last = k + 1 == count;
    s.info = last ? 0x4 : 0;
    // The last chunk takes the rounding remainder so that the counts add up: 100 lines over 3
    // chunks become 33, 33 and 34.
    s.lines = last ? lines - each * static_cast<uint32_t>(count - 1) : each;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// A triangle wave with period 510: t rises to 255 and then falls, so t = 300 gives 210. The value
// depends on the arguments alone, so expected pixels can be recomputed anywhere. Each line shifts
// the wave by 2, and the second side by 50.
uint8_t PatternByte(uint32_t seed, int side, uint32_t y, uint32_t i) {
  const uint32_t t = (i + 2 * y + seed * 17 + static_cast<uint32_t>(side) * 50) % 510;
  return static_cast<uint8_t>(t < 256 ? t : 510 - t);
}

// Fits a side to the requested size without scaling. Bytes beyond the width or height are cut, and
// missing ones stay 0xFF. A side without an image gets the pattern instead.
PageImage RenderSide(const Sheet& sheet, int side, uint32_t lineBytes, uint32_t lines) {
  PageImage p;
  p.lineBytes = lineBytes;
  p.lines = lines;
  p.data.assign(static_cast<size_t>(lineBytes) * lines, 0xFF);
  const std::optional<PageImage>& img = side == 0 ? sheet.front : sheet.back;
  for (uint32_t y = 0; y < lines; ++y) {
    uint8_t* row = &p.data[static_cast<size_t>(y) * lineBytes];
    if (img) {
      if (y < img->lines) {
        const size_t n = std::min(lineBytes, img->lineBytes);
        std::memcpy(row, &img->data[static_cast<size_t>(y) * img->lineBytes], n);
      }
    } else {
      for (uint32_t i = 0; i < lineBytes; ++i) row[i] = PatternByte(sheet.seed, side, y, i);
    }
  }
  return p;
}

std::optional<PageImage> LoadPnm(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string magic;
  f >> magic;
  // Only the binary grey and RGB forms are accepted. Together with the maximum value of 255
  // required below, this means one byte per sample.
  if (magic != "P5" && magic != "P6") return std::nullopt;
  // Reads one header number, first passing over white space and any lines that start with '#'.
  auto next = [&](uint32_t* v) {
    for (;;) {
      f >> std::ws;
      if (f.peek() == '#') {
        std::string skip;
        std::getline(f, skip);
        continue;
      }
      return static_cast<bool>(f >> *v);
    }
  };
  uint32_t w = 0, h = 0, maxv = 0;
  if (!next(&w) || !next(&h) || !next(&maxv) || maxv != 255 || w == 0 || h == 0) return std::nullopt;
  if (w > 65535 || h > 65535) return std::nullopt;
  // Takes exactly one separator byte. Skipping all white space here would swallow pixels whose
  // values happen to be white-space codes.
  f.get();
  PageImage p;
  p.lineBytes = w * (magic == "P6" ? 3 : 1);
  p.lines = h;
  p.data.resize(static_cast<size_t>(p.lineBytes) * h);
  // A file with too few pixel bytes is refused; surplus bytes at the end are ignored.
  if (!f.read(reinterpret_cast<char*>(p.data.data()), static_cast<std::streamsize>(p.data.size())))
    return std::nullopt;
  return p;
}

// Compresses 8-bit grey or RGB rows into a complete JPEG file in memory. qtables holds 64
// natural-order entries per table, so three components need 128.
Bytes EncodeJpeg(const Bytes& pixels, uint32_t width, uint32_t height, int nf, const uint8_t* qtables,
                 uint32_t restartMcus) {
  jpeg_compress_struct c;
  JpegError err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = OnJpegError;
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  // A libjpeg error lands here, and the caller gets an empty file. CutSlices finds no scan in it
  // and returns no slices, so that side sends no block.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(out);
    return {};
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &out, &outSize);
  c.image_width = width;
  c.image_height = height;
  c.input_components = nf;
  c.in_color_space = nf == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  unsigned int table[64];
  for (int t = 0; t < (nf == 3 ? 2 : 1); ++t) {
    for (int i = 0; i < 64; ++i) table[i] = qtables[64 * t + i];
    // A scale of 100 uses the entries as given, except that libjpeg raises a zero to 1; TRUE
    // limits them to 255 for baseline files.
    jpeg_add_quant_table(&c, t, table, 100, TRUE);
  }
  // Sampling 1x1 makes an MCU 8 by 8 pixels. BuildUnits counts on this when it sets the restart
  // interval; with libjpeg's default colour subsampling the 16-line slices would not come out.
  for (int i = 0; i < c.num_components; ++i) {
    c.comp_info[i].h_samp_factor = 1;
    c.comp_info[i].v_samp_factor = 1;
    c.comp_info[i].quant_tbl_no = i == 0 ? 0 : 1;
    c.comp_info[i].dc_tbl_no = i == 0 ? 0 : 1;
    c.comp_info[i].ac_tbl_no = i == 0 ? 0 : 1;
  }
  c.restart_interval = restartMcus;
  c.optimize_coding = FALSE;
  jpeg_start_compress(&c, TRUE);
  const size_t stride = static_cast<size_t>(width) * nf;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&pixels[c.next_scanline * stride]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // Copied first, because jpeg_mem_dest's buffer comes from malloc and has to be freed by this
  // function.
  Bytes file(out, out + outSize);
  std::free(out);
  return file;
}

// ---- the stream's state ---------------------------------------------------------------

uint8_t PaperSensor(bool feederHasPaper, bool sheetInPath) {
  return static_cast<uint8_t>((feederHasPaper || sheetInPath ? kSensorPaper : 0) |
                              (sheetInPath ? kSensorInPath : 0));
}

// Replaces the feeder's content and clears the path. The list of scanned sheets, the JPEG files
// and the job count are kept.
void ImageStream::LoadSheets(std::vector<Sheet> sheets) {
  uint8_t sensor = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    feeder_ = std::move(sheets);
    staged_.reset();
    inPath_ = false;
    sensor = PaperSensor(!feeder_.empty(), false);
  }
  // Outside the stream's lock: command handlers take the device's lock, then the stream's.
  if (device_) {
    DeviceState s = device_->State();
    s.sensor = sensor;
    device_->SetState(s);
  }
}
size_t ImageStream::SheetsInFeeder() {
  std::lock_guard<std::mutex> g(mu_);
  return feeder_.size();
}
bool ImageStream::SheetStaged() {
  std::lock_guard<std::mutex> g(mu_);
  return staged_.has_value();
}
bool ImageStream::SheetInPath() {
  std::lock_guard<std::mutex> g(mu_);
  // A picked sheet counts as in the path even before a job has started.
  return staged_.has_value() || inPath_;
}
void ImageStream::SetOptions(const StreamOptions& o) {
  std::lock_guard<std::mutex> g(mu_);
  options_ = o;
}
StreamOptions ImageStream::Options() {
  std::lock_guard<std::mutex> g(mu_);
  return options_;
}
std::vector<Sheet> ImageStream::SheetsScanned() {
  std::lock_guard<std::mutex> g(mu_);
  return scanned_;
}
std::vector<Bytes> ImageStream::JpegFiles() {
  std::lock_guard<std::mutex> g(mu_);
  return jpegFiles_;
}
uint32_t ImageStream::Jobs() {
  std::lock_guard<std::mutex> g(mu_);
  return jobs_;
}

namespace {

// The paper sensors as the replies show them, from the stream's state (both locks held).
void SyncSensor(ScannerDevice& d, bool feederHasPaper, bool sheetInPath) {
  d.LockedState().sensor = PaperSensor(feederHasPaper, sheetInPath);
}

}  // namespace

std::array<uint8_t, 128> DefaultTables() {
  std::array<uint8_t, 128> q{};
  for (int i = 0; i < 64; ++i) q[i] = 1;
  std::memcpy(&q[64], kStdChroma, 64);
  return q;
}

// The blocks of one job: every sheet's blocks, then, in multi-page jobs, its page flags.
std::vector<Bytes> BuildUnits(const ScanParameterBlock& sp, const std::vector<Sheet>& sheets, const StreamOptions& opt,
                              const uint8_t* qtables, std::vector<Sheet>* scanned, std::vector<Bytes>* jpegFiles) {
  std::vector<Bytes> units;
  const uint32_t L = sp[kSpWidthBytes];
  const uint32_t W = sp[kSpWidthPixels];
  const uint32_t lines = sp[kSpLines];
  const uint32_t bits = sp[kSpPixelBits];
  const JobType job = DecodeJob(sp[kSpAdf]);
  const bool jpeg = sp[kSpCompression] == 3;
  const int nf = bits == 24 ? 3 : 1;
  const bool longPage = sp[kSpBedHeight] > 14000;
  // Restart intervals are used for long pages, and above resolution 300 unless the level is 5 or
  // more on a one-sided job. At 600, level 3 one-sided has them, level 5 one-sided does not, and
  // level 5 two-sided does.
  const bool restart = longPage || !(sp[kSpXResolution] <= 300 || (sp[kSpCompressionLevel] >= 5 && !job.duplex));
  // Two rows of 8-line MCUs, hence the 16 lines per slice in CutSlices: a width of 1700 gives 213
  // MCUs a row and an interval of 426. 0 turns restart markers off.
  const uint32_t restartMcus = restart ? ((W + 7) / 8) * 2 : 0;
  const uint8_t* q = qtables;
    uint32_t blockIndex = 0;
    bool stopped = false;
    // Queues one block of the job, its record and its body as separate units. blockIndex runs over
    // all sheets: with stallAfterBlocks 2, blocks 0 and 1 are queued and nothing more, so the
    // host's next read waits.
    auto emit = [&](Bytes rec, Bytes body) {
      if (stopped) return;
      if (opt.stallAfterBlocks && blockIndex >= *opt.stallAfterBlocks) {
        stopped = true;
        return;
      }
      // Runs before the units are queued, so a change to the record or body reaches the host.
      if (opt.mutate) opt.mutate(blockIndex, rec, body);
      units.push_back(std::move(rec));
      // An empty unit would complete a read with zero bytes, so records without a body are sent
      // alone.
      if (!body.empty()) units.push_back(std::move(body));
      ++blockIndex;
    };
    const uint16_t skip = jpeg ? 0 : opt.skipLines;
    // Raw sides carry the skip lines in addition to the image lines. T is what is sent, while the
    // records name skip and lines separately.
    const uint32_t T = lines + skip;
    for (size_t i = 0; i < sheets.size() && !stopped; ++i) {
      const Sheet& sheet = sheets[i];
      if (scanned) scanned->push_back(sheet);
      const bool last = i + 1 == sheets.size();
      // Set on all blocks of the last sheet, but only in multi-page jobs; in a single-sheet job
      // the flag is never set.
      const uint8_t noMore = job.multi && last ? kNoPaperFollows : 0;
      const uint8_t pageCount = static_cast<uint8_t>(i + 1);
      const PageImage front = RenderSide(sheet, 0, L, lines);
      const PageImage back = job.duplex ? RenderSide(sheet, 1, L, lines) : PageImage{};
      uint32_t sheetBlocks = 0;
      const bool faulty = opt.faultSheet && *opt.faultSheet == i;
      // Counts blocks within the sheet to place the fault. With faultSheet 1 and faultAfterBlocks
      // 2, the second sheet sends two blocks, then a bare error record, and the job ends without a
      // page flag. A sheet with no more blocks than that shows no fault.
      auto sheetEmit = [&](Bytes rec, Bytes body) {
        if (faulty && sheetBlocks >= opt.faultAfterBlocks) {
          emit(BlockRecord(opt.faultCode, kKindRaw | noMore, 0, pageCount, 0, 0, 0, 0), {});
          stopped = true;
          return;
        }
        emit(std::move(rec), std::move(body));
        ++sheetBlocks;
      };
      if (jpeg) {
        std::vector<std::vector<Slice>> sides;
        for (int side = 0; side < (job.duplex ? 2 : 1); ++side) {
          const Bytes file = EncodeJpeg(side == 0 ? front.data : back.data, W, lines, nf, q, restartMcus);
          if (jpegFiles) jpegFiles->push_back(file);
          // The lower limit of 1 keeps CutSlices from dividing by zero.
          sides.push_back(CutSlices(file, lines, restart, std::max<uint32_t>(opt.jpegChunk, 1)));
        }
        const size_t most = std::max(sides[0].size(), sides.size() > 1 ? sides[1].size() : 0);
        // Sends the sides in turn, slice by slice. With 3 front and 2 back slices the order is A0,
        // B0, A1, B1, A2.
        for (size_t k = 0; k < most && !stopped; ++k) {
          for (size_t side = 0; side < sides.size() && !stopped; ++side) {
            if (k >= sides[side].size()) continue;
            const Slice& s = sides[side][k];
            sheetEmit(JpegRecord(kKindJpeg | noMore, pageCount, side == 0 ? kAllA : kAllB, lines,
                                 static_cast<uint32_t>(s.data.size()), s.info, static_cast<uint16_t>(k), s.lines),
                      s.data);
          }
        }
      } else {
        // The lines of each side as the device sends them: the front with the lines to drop
        // on top, the back with as many extra lines at its end.
        auto line = [&](int side, uint32_t n, Bytes& out) {
          const size_t at = out.size();
          out.resize(at + L);
          if (side == 0) {
            if (n < skip) std::memset(&out[at], 0x5A, L);
            else std::memcpy(&out[at], &front.data[static_cast<size_t>(n - skip) * L], L);
          } else {
            if (n >= lines) std::memset(&out[at], 0xA5, L);
            else std::memcpy(&out[at], &back.data[static_cast<size_t>(n) * L], L);
          }
        };
        // The record holds the line count in one byte. An interleaved block carries n lines of
        // each side, so n stops at 127 and the byte at 254. A blockLines of 0 becomes 1, without
        // which the loops below would not advance.
        const uint32_t per = std::max<uint32_t>(1, std::min<uint32_t>(opt.blockLines, job.duplex ? 127 : 255));
        uint32_t a = 0, b = 0;
        if (!job.duplex) {
          while (a < T && !stopped) {
            // The last block takes the rest: 600 lines at 255 per block go out as 255, 255 and 90.
            const uint32_t n = std::min(per, T - a);
            Bytes body;
            body.reserve(static_cast<size_t>(n) * L);
            for (uint32_t k = 0; k < n; ++k) line(0, a++, body);
            sheetEmit(BlockRecord(0, kKindRaw | noMore, 0, pageCount, kAllA, static_cast<uint8_t>(n), skip, lines),
                      std::move(body));
          }
        } else if (opt.interleave == kABAB || opt.interleave == kBABA) {
          const bool aFirst = opt.interleave == kABAB;
          while ((a < T || b < T) && !stopped) {
            // a and b advance together in this branch, so the lines left on the front are also
            // those left on the back.
            const uint32_t n = std::min(per, T - a);
            Bytes body;
            body.reserve(2 * static_cast<size_t>(n) * L);
            for (uint32_t k = 0; k < n; ++k) {
              if (aFirst) {
                line(0, a++, body);
                line(1, b++, body);
              } else {
                line(1, b++, body);
                line(0, a++, body);
              }
            }
            sheetEmit(BlockRecord(0, kKindRaw | noMore, 0, pageCount, opt.interleave, static_cast<uint8_t>(2 * n),
                                  skip, lines),
                      std::move(body));
          }
        } else {
          const bool aFirst = opt.interleave == kAllA;
          auto sideBlock = [&](int side) {
            // Refers to the chosen side's own counter, so the two sides progress independently
            // while their blocks alternate.
            uint32_t& c = side == 0 ? a : b;
            if (c >= T || stopped) return;
            const uint32_t n = std::min(per, T - c);
            Bytes body;
            for (uint32_t k = 0; k < n; ++k) line(side, c++, body);
            sheetEmit(BlockRecord(0, kKindRaw | noMore, 0, pageCount, side == 0 ? kAllA : kAllB,
                                  static_cast<uint8_t>(n), skip, lines),
                      std::move(body));
          };
          while ((a < T || b < T) && !stopped) {
            sideBlock(aFirst ? 0 : 1);
            sideBlock(aFirst ? 1 : 0);
          }
        }
      }
      // The sheet's page flags, in multi-page jobs only: is there another sheet?
      if (job.multi && !stopped)
        emit(BlockRecord(0, kKindPageFlag, last ? 0x04 : 0x02, pageCount, 0, 0, 0, 0), {});
    }
  // Holds fewer blocks than the sheets call for when a stall or fault ended the job early.
  return units;
}

// Registers the handlers and remembers the device for LoadSheets. They capture st, so the stream
// must live as long as the table entries. SetCommand takes the device's lock, so the caller must
// not hold it.
void InstallImageStream(ScannerDevice& device, ImageStream* st) {
  st->device_ = &device;
  auto reply = [](ScannerDevice&, const Command&) { return Outcome{}; };
  // Pick stages one sheet; a staged sheet is not picked twice; an empty feeder is no error
  // (the paper sensor tells the host).
  device.SetCommand(kOpCommand, 0x16, {[st](ScannerDevice& d, const Command&) {
                                         // The device's lock is already held when a handler runs;
                                         // the stream's lock nests inside it here and in the
                                         // handlers below.
                                         std::lock_guard<std::mutex> g(st->mu_);
                                         if (!st->staged_ && !st->feeder_.empty()) {
                                           st->staged_ = st->feeder_.front();
                                           st->feeder_.erase(st->feeder_.begin());
                                         }
                                         SyncSensor(d, !st->feeder_.empty(), st->staged_ || st->inPath_);
                                         return Outcome{};
                                       },
                                       nullptr});
  // Start feeds a sheet itself when none is staged.
  device.SetCommand(kOpCommand, 0x05, {[st](ScannerDevice& d, const Command&) {
                                         std::lock_guard<std::mutex> g(st->mu_);
                                         if (!st->staged_ && !st->feeder_.empty()) {
                                           st->staged_ = st->feeder_.front();
                                           st->feeder_.erase(st->feeder_.begin());
                                         }
                                         SyncSensor(d, !st->feeder_.empty(), st->staged_ || st->inPath_);
                                         return Outcome{};
                                       },
                                       nullptr});
  // Stop ends the job: what was not read is dropped and the job's sheets leave the path; a
  // sheet picked for a later job stays.
  device.SetCommand(kOpCommand, 0x06, {[st](ScannerDevice& d, const Command&) {
                                         std::lock_guard<std::mutex> g(st->mu_);
                                         st->inPath_ = false;
                                         // Only a staged sheet can still be in the path at this
                                         // point, so it alone decides the in-path bit.
                                         SyncSensor(d, !st->feeder_.empty(), st->staged_.has_value());
                                         Outcome o;
                                         o.dropQueued = true;
                                         return o;
                                       },
                                       nullptr});
  // Abort: no reply; the picked or scanned sheet leaves the path, the queue goes (unless told
  // to keep it) and a cancel record follows.
  device.SetCommand(kOpCommand, 0x07, {[st](ScannerDevice& d, const Command&) {
                                         std::lock_guard<std::mutex> g(st->mu_);
                                         st->staged_.reset();
                                         st->inPath_ = false;
                                         SyncSensor(d, !st->feeder_.empty(), false);
                                         Outcome o;
                                         o.noReply = true;
                                         // OnPacket drops the queue before it adds extraUnits, so
                                         // the cancel record below survives the drop and is the
                                         // next thing the host reads.
                                         o.dropQueued = !st->options_.abortKeepsQueue;
                                         if (!st->options_.abortSilent)
                                           o.extraUnits.push_back(
                                               BlockRecord(kCodeCancelled, kKindStatus, 0, 0, 0, 0, 0, 0));
                                         return o;
                                       },
                                       nullptr});
  // Eject takes the picked sheet, or the one still in the path, out of the device.
  device.SetCommand(kOpCommand, 0x17, {[st](ScannerDevice& d, const Command&) {
                                         std::lock_guard<std::mutex> g(st->mu_);
                                         st->staged_.reset();
                                         st->inPath_ = false;
                                         SyncSensor(d, !st->feeder_.empty(), false);
                                         return Outcome{};
                                       },
                                       nullptr});
  // Accepted with a plain success reply and no effect on the paper path.
  device.SetCommand(kOpCommand, 0x18, {reply, nullptr});

  // The line image: the first sheet's front lines in one data phase.
  device.SetCommand(kOpRead, 0x03, {[st](ScannerDevice& d, const Command&) {
                                      Outcome o;
                                      auto p = d.Model().ScanParameters();
                                      // Without scan parameters the size of the image is unknown,
                                      // so the read is refused.
                                      if (!p) {
                                        o.deviceError = kWrongCode;
                                        return o;
                                      }
                                      std::lock_guard<std::mutex> g(st->mu_);
                                      // The sheet is copied and stays staged, so a following image
                                      // read still scans it. With nothing staged, a default Sheet
                                      // is rendered.
                                      const Sheet sheet = st->staged_ ? *st->staged_ : Sheet{};
                                      o.data = RenderSide(sheet, 0, (*p)[kSpWidthBytes], (*p)[kSpLines]).data;
                                      return o;
                                    },
                                    nullptr});

  // The image read: the whole job's blocks follow the reply.
  auto imageRead = [st](ScannerDevice& d, const Command&) {
    Outcome o;
    auto p = d.Model().ScanParameters();
    if (!p) {
      o.deviceError = kWrongCode;
      return o;
    }
    const ScanParameterBlock& sp = *p;
    const uint32_t L = sp[kSpWidthBytes];
    const uint32_t lines = sp[kSpLines];
    const uint32_t bits = sp[kSpPixelBits];
    const JobType job = DecodeJob(sp[kSpAdf]);
    const bool jpeg = sp[kSpCompression] == 3;
    // Refuses sizes that cannot be served before any memory is reserved: no bytes or lines, more
    // than 65535 lines, or more than 256 MiB per side. JPEG needs 8 or 24 bits per pixel.
    if (L == 0 || lines == 0 || lines > 65535 || static_cast<uint64_t>(L) * lines > (256u << 20) ||
        (jpeg && bits != 8 && bits != 24)) {
      o.deviceError = kWrongCode;
      return o;
    }
    std::array<uint8_t, 128> q = DefaultTables();
    // Tables the host has sent replace the defaults for this job.
    if (auto t = d.Tables().QuantTables()) q = *t;

    std::lock_guard<std::mutex> g(st->mu_);
    const StreamOptions& opt = st->options_;
    if (opt.prebuilt) {
      // The sheet goes through; its blocks were built before.
      if (st->staged_) {
        st->staged_.reset();
        st->inPath_ = true;
      } else if (!st->feeder_.empty()) {
        st->feeder_.erase(st->feeder_.begin());
        st->inPath_ = true;
      }
      ++st->jobs_;
      o.noDataPhase = true;
      // Moved out and then reset, so prebuilt blocks serve one read only and the next one builds
      // its own.
      o.extraUnits = std::move(*st->options_.prebuilt);
      st->options_.prebuilt.reset();
      SyncSensor(d, !st->feeder_.empty(), st->inPath_);
      return o;
    }
    std::vector<Sheet> sheets;
    // A picked sheet goes first, else the front of the feeder. With one sheet picked and two left,
    // a multi-page job scans three and empties the feeder, while any other job scans just the
    // picked one.
    if (st->staged_) {
      sheets.push_back(*st->staged_);
      st->staged_.reset();
    } else if (!st->feeder_.empty()) {
      sheets.push_back(st->feeder_.front());
      st->feeder_.erase(st->feeder_.begin());
    }
    if (job.multi) {
      for (auto& s : st->feeder_) sheets.push_back(s);
      st->feeder_.clear();
    }
    // Counted even when there was no sheet; the host then gets a reply and no blocks.
    ++st->jobs_;
    // The job's sheets are in the path while they are scanned, until the stop.
    if (!sheets.empty()) st->inPath_ = true;
    // Blocks go out as transmissions of their own, so no read can run from a record into its body.
    o.noDataPhase = true;
    // opt.mutate is called in here with both locks held, so it must not use methods of the stream
    // or the device that take a lock.
    o.extraUnits = BuildUnits(sp, sheets, opt, q.data(), &st->scanned_, &st->jpegFiles_);
    SyncSensor(d, !st->feeder_.empty(), st->inPath_);
    return o;
  };
  device.SetCommand(kOpRead, 0x04, {imageRead, nullptr});
  device.SetCommand(kOpRead, 0x06, {imageRead, nullptr});
}

// Builds a job's units without a device, using the default tables and recording nothing. The
// result has the form that StreamOptions::prebuilt expects.
std::vector<Bytes> BuildImageStream(const std::vector<uint32_t>& scanFields, const std::vector<Sheet>& sheets,
                                    const StreamOptions& options) {
  ScanParameterBlock sp;
  // Missing fields keep their defaults, and surplus ones are ignored.
  for (size_t i = 0; i < sp.field.size() && i < scanFields.size(); ++i) sp.field[i] = scanFields[i];
  const std::array<uint8_t, 128> q = DefaultTables();
  return BuildUnits(sp, sheets, options, q.data(), nullptr, nullptr);
}

}  // namespace fenro::sim
