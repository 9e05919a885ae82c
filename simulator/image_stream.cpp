#include "simulator/image_stream.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>

#include <jpeglib.h>

#include "device_control/jpeg_level_sets.h"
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
  switch (adf & ~0x60u) {
    case 0x07: case 0x87: case 0x0B: case 0x8B: return {false, false};
    case 0x17: case 0x1B: return {true, false};
    case 0x1F: return {true, true};
    default: return {false, true};
  }
}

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
  r.resize(48, 0);
  PutU32(&r[16], size);
  PutU32(&r[20], 1);
  PutU16(&r[24], info);
  PutU16(&r[26], number);
  PutU32(&r[28], lines);
  return r;
}

}  // namespace

uint8_t PatternByte(uint32_t seed, int side, uint32_t y, uint32_t i) {
  const uint32_t t = (i + 2 * y + seed * 17 + static_cast<uint32_t>(side) * 50) % 510;
  return static_cast<uint8_t>(t < 256 ? t : 510 - t);
}

namespace {

uint32_t Hash(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 0x165667B1u) * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

// The document page: a margin of half an inch, a heading, paragraphs of ragged lines of
// word-like marks, on the front a photograph-like block beside the text. Line y in RGB.
void DocumentLine(uint32_t seed, int side, uint32_t width, uint32_t lines, uint32_t dpi, uint32_t y, uint8_t* rgb) {
  constexpr uint8_t kPaper[3] = {248, 247, 242};
  constexpr uint8_t kInk[3] = {34, 34, 42};
  constexpr uint8_t kHeadingInk[3] = {24, 44, 96};
  for (uint32_t x = 0; x < width; ++x) std::memcpy(&rgb[3 * x], kPaper, 3);
  const uint32_t d = std::max<uint32_t>(dpi, 50);
  const uint32_t margin = d / 2;
  if (width <= 2 * margin + 8 || lines <= 2 * margin || y < margin || y >= lines - margin) return;
  const uint32_t x0 = margin, x1 = width - margin, y1 = lines - margin;
  const uint32_t pitch = std::max<uint32_t>(6, d * 14 / 72);  // 12-point type, 14-point lines
  const uint32_t advance = std::max<uint32_t>(3, d * 6 / 72);
  const uint32_t stroke = std::max<uint32_t>(1, d / 150);

  // The photograph: the right 45 per cent of the text column, from the fifth line, 4:3.
  const bool photo = side == 0;
  const uint32_t px0 = x0 + (x1 - x0) * 55 / 100, px1 = x1;
  const uint32_t py0 = margin + 4 * pitch, py1 = std::min(y1, py0 + (px1 - px0) * 3 / 4);
  if (photo && y >= py0 && y < py1) {
    const uint32_t pw = px1 - px0, ph = py1 - py0;
    const uint32_t v = (y - py0) * 256 / ph;
    const uint32_t tint = Hash(seed, 7, 0) % 40;
    for (uint32_t x = px0; x < px1; ++x) {
      const uint32_t u = (x - px0) * 256 / pw;
      uint8_t* p = &rgb[3 * x];
      const int du = static_cast<int>(u) - 180, dv = static_cast<int>(v) - 70;
      const uint32_t hill = 150 + (u < 128 ? u : 256 - u) / 4;
      if (x < px0 + stroke || x >= px1 - stroke || y < py0 + stroke || y >= py1 - stroke) {
        p[0] = p[1] = p[2] = 60;
      } else if (du * du + dv * dv < 26 * 26) {
        p[0] = 255, p[1] = static_cast<uint8_t>(210 + tint), p[2] = 120;
      } else if (v < hill) {
        p[0] = static_cast<uint8_t>(80 + u / 5), p[1] = static_cast<uint8_t>(130 + v / 4),
        p[2] = static_cast<uint8_t>(225 - v / 3);
      } else {
        p[0] = static_cast<uint8_t>(50 + u / 6 + tint), p[1] = static_cast<uint8_t>(150 - (v - hill) / 2),
        p[2] = static_cast<uint8_t>(40 + (v - hill) / 4);
      }
    }
  }

  // The text: a heading of double size on lines 0-1, then paragraphs of 3 to 7 lines with a
  // blank line after each; the back side holds less.
  const uint32_t row = (y - margin) / pitch;
  const bool heading = row < 2;
  uint32_t scale = 1, rowInBlock = 0, blockRows = 1, block = 0;
  if (heading) {
    scale = 2;
    rowInBlock = 0;
  } else if (row == 2) {
    return;
  } else {
    uint32_t r = 3;
    for (block = 1;; ++block) {
      blockRows = 3 + Hash(seed, static_cast<uint32_t>(side), block) % 5;
      if (row < r + blockRows) break;
      if (row == r + blockRows) return;  // the blank line after a paragraph
      r += blockRows + 1;
    }
    rowInBlock = row - r;
  }
  const uint32_t lastRow = (y1 - margin) / pitch;
  if (side == 1 && row > lastRow / 2) return;
  const uint32_t top = margin + (heading ? 0 : row * pitch);
  const uint32_t rel = y - top;  // line of the text row
  const uint32_t base = (heading ? 2 * pitch : pitch) * 3 / 4;
  const int ty = static_cast<int>(base) - static_cast<int>(rel) - 1;  // height above the baseline
  const int xh = static_cast<int>(pitch * 32 / 100 * scale), asc = static_cast<int>(pitch * 52 / 100 * scale);
  const int desc = static_cast<int>(pitch * 18 / 100 * scale);
  if (ty >= asc || ty < -desc) return;
  const uint32_t adv = advance * scale, sw = stroke * scale;
  const uint32_t gw = std::max<uint32_t>(2, adv * 70 / 100);
  const bool besidePhoto = photo && top + pitch * scale > py0 && top < py1 + pitch;
  uint32_t right = besidePhoto ? (px0 > x0 + 3 * adv ? px0 - 2 * adv : x0) : x1;
  if (!heading && rowInBlock + 1 == blockRows) right = x0 + (right - x0) * (40 + Hash(seed, row, 3) % 50) / 100;
  if (heading) right = x0 + (right - x0) * (50 + Hash(seed, 0, 9) % 30) / 100;
  const uint8_t* ink = heading ? kHeadingInk : kInk;
  uint32_t x = x0 + (!heading && rowInBlock == 0 ? 3 * adv : 0);
  for (uint32_t word = 0;; ++word) {
    const uint32_t letters = 2 + Hash(seed ^ static_cast<uint32_t>(side) << 16, row, word) % 8;
    if (x + letters * adv > right) break;
    for (uint32_t c = 0; c < letters; ++c, x += adv) {
      const uint32_t g = Hash(seed, row * 64 + word, c);
      const bool ascL = g & 1, descL = (g >> 1 & 7) == 0, stemR = g >> 4 & 1, barTop = (g >> 5 & 3) != 0;
      const bool barBottom = g >> 7 & 1, barMid = (g >> 8 & 3) == 0;
      const int stemTop = ascL ? asc : xh, stemBottom = descL ? -desc : 0;
      const int isw = static_cast<int>(sw);
      for (uint32_t cx = 0; cx < gw; ++cx) {
        const bool left = cx < sw, rightStem = stemR && cx + sw >= gw;
        const bool dark = (left && ty < stemTop && ty >= stemBottom) || (rightStem && ty < xh && ty >= 0) ||
                          (barTop && ty < xh && ty >= xh - isw) || (barBottom && ty >= 0 && ty < isw) ||
                          (barMid && ty >= xh / 2 - isw / 2 && ty < xh / 2 - isw / 2 + isw);
        if (dark && x + cx < width) std::memcpy(&rgb[3 * (x + cx)], ink, 3);
      }
    }
    x += adv;  // the space between words
  }
}

}  // namespace

SideFormat FormatOf(const ScanParameterBlock& sp) {
  return {sp[kSpWidthBytes], sp[kSpLines], sp[kSpPixelBits], sp[kSpXResolution]};
}

void RenderLine(const Sheet& sheet, int side, const SideFormat& f, uint32_t y, uint8_t* out) {
  const uint32_t L = f.lineBytes;
  const std::shared_ptr<const PageImage>& img = side == 0 ? sheet.front : sheet.back;
  if (img) {
    std::memset(out, f.pixelBits == 1 ? 0x00 : 0xFF, L);  // white where the image ends
    if (y < img->lines) std::memcpy(out, &img->data[static_cast<size_t>(y) * img->lineBytes], std::min(L, img->lineBytes));
    return;
  }
  if (!sheet.document) {
    for (uint32_t i = 0; i < L; ++i) out[i] = PatternByte(sheet.seed, side, y, i);
    return;
  }
  // The document in RGB, then as the scan's samples: grey, 16-bit little-endian, or bits
  // with 1 for dark, the first pixel in the top bit.
  const uint32_t bits = f.pixelBits;
  const uint32_t width = bits == 1 ? L * 8 : bits == 16 ? L / 2 : bits == 24 ? L / 3 : bits == 48 ? L / 6 : L;
  std::vector<uint8_t> rgb(3 * static_cast<size_t>(width));
  DocumentLine(sheet.seed, side, width, f.lines, f.dpi, y, rgb.data());
  std::memset(out, 0xFF, L);
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* p = &rgb[3 * static_cast<size_t>(x)];
    const uint8_t grey = static_cast<uint8_t>((p[0] * 77 + p[1] * 150 + p[2] * 29) >> 8);
    switch (bits) {
      case 1:
        if (x % 8 == 0) out[x / 8] = 0;
        if (grey < 128) out[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        break;
      case 16: out[2 * x] = grey, out[2 * x + 1] = grey; break;
      case 24: std::memcpy(&out[3 * x], p, 3); break;
      case 48:
        for (int c = 0; c < 3; ++c) out[6 * x + 2 * c] = out[6 * x + 2 * c + 1] = p[c];
        break;
      default: out[x] = grey; break;
    }
  }
}

PageImage RenderSide(const Sheet& sheet, int side, const SideFormat& f) {
  PageImage p;
  p.lineBytes = f.lineBytes;
  p.lines = f.lines;
  p.data.resize(static_cast<size_t>(f.lineBytes) * f.lines);
  for (uint32_t y = 0; y < f.lines; ++y) RenderLine(sheet, side, f, y, &p.data[static_cast<size_t>(y) * f.lineBytes]);
  return p;
}

PageImage RenderSide(const Sheet& sheet, int side, uint32_t lineBytes, uint32_t lines) {
  return RenderSide(sheet, side, SideFormat{lineBytes, lines, 8, 300});
}

std::optional<PageImage> LoadPnm(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<PageImage> {
    if (error) *error = why;
    return std::nullopt;
  };
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail("cannot be read");
  std::string magic;
  f >> magic;
  if (magic != "P4" && magic != "P5" && magic != "P6") return fail("is not a binary PNM (P4, P5 or P6)");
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
  uint32_t w = 0, h = 0, maxv = 1;
  if (!next(&w) || !next(&h) || (magic != "P4" && !next(&maxv))) return fail("has a malformed header");
  if (w == 0 || h == 0 || w > 65535 || h > 65535) return fail("has a size outside 1 to 65535 pixels");
  if (maxv != 1 && maxv != 255 && maxv != 65535) return fail("is neither 8 nor 16 bits per sample");
  f.get();
  const uint32_t samples = w * (magic == "P6" ? 3 : 1);
  PageImage p;
  p.lineBytes = magic == "P4" ? (w + 7) / 8 : samples * (maxv == 65535 ? 2 : 1);
  p.lines = h;
  // The file must hold what its header claims before any of it is taken in.
  const size_t bytes = static_cast<size_t>(p.lineBytes) * h;
  const std::streamoff at = f.tellg();
  f.seekg(0, std::ios::end);
  const std::streamoff end = f.tellg();
  if (at < 0 || end < at || static_cast<uint64_t>(end - at) < bytes) return fail("is shorter than its header says");
  f.seekg(at);
  p.data.resize(bytes);
  if (!f.read(reinterpret_cast<char*>(p.data.data()), static_cast<std::streamsize>(p.data.size())))
    return fail("is shorter than its header says");
  if (maxv == 65535)  // the scanner's samples are little-endian
    for (size_t i = 0; i + 1 < p.data.size(); i += 2) std::swap(p.data[i], p.data[i + 1]);
  return p;
}

namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void OnJpegError(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

struct Slice {
  Bytes data;
  uint16_t info = 0;
  uint32_t lines = 0;
};

// One side compressed as the host reads it: lines are rendered and encoded one MCU row at a
// time, and the output is cut into the side's slices as soon as each is whole. With restart
// intervals, one slice per interval of 16 lines ending in an end-of-image marker in place of
// its restart marker; without, chunks of one segment. The last slice is left for the host to
// close.
class SliceEncoder {
 public:
  using LineFn = std::function<void(uint32_t y, uint8_t* row)>;
  SliceEncoder(LineFn line, uint32_t lineBytes, uint32_t width, uint32_t height, int nf, const uint8_t* qtables,
               uint32_t restartMcus, uint32_t chunk, bool keepFile)
      : line_(std::move(line)), restart_(restartMcus != 0), chunk_(std::max<uint32_t>(chunk, 1)),
        height_(height), keepFile_(keepFile), row_(std::max<size_t>(lineBytes, static_cast<size_t>(width) * nf)) {
    c_.err = jpeg_std_error(&err_.mgr);
    err_.mgr.error_exit = OnJpegError;
    if (setjmp(err_.jump)) {
      failed_ = true;
      return;
    }
    jpeg_create_compress(&c_);
    created_ = true;
    dest_.init_destination = [](j_compress_ptr) {};
    dest_.empty_output_buffer = [](j_compress_ptr c) -> boolean {
      auto* self = static_cast<SliceEncoder*>(c->client_data);
      self->Take(self->buffer_, sizeof self->buffer_);
      c->dest->next_output_byte = self->buffer_;
      c->dest->free_in_buffer = sizeof self->buffer_;
      return TRUE;
    };
    dest_.term_destination = [](j_compress_ptr) {};
    dest_.next_output_byte = buffer_;
    dest_.free_in_buffer = sizeof buffer_;
    c_.dest = &dest_;
    c_.client_data = this;
    c_.image_width = width;
    c_.image_height = height;
    c_.input_components = nf;
    c_.in_color_space = nf == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&c_);
    unsigned int table[64];
    for (int t = 0; t < (nf == 3 ? 2 : 1); ++t) {
      for (int i = 0; i < 64; ++i) table[i] = qtables[64 * t + i];
      jpeg_add_quant_table(&c_, t, table, 100, TRUE);
    }
    for (int i = 0; i < c_.num_components; ++i) {
      c_.comp_info[i].h_samp_factor = 1;
      c_.comp_info[i].v_samp_factor = 1;
      c_.comp_info[i].quant_tbl_no = i == 0 ? 0 : 1;
      c_.comp_info[i].dc_tbl_no = i == 0 ? 0 : 1;
      c_.comp_info[i].ac_tbl_no = i == 0 ? 0 : 1;
    }
    c_.restart_interval = restartMcus;
    c_.optimize_coding = FALSE;
    jpeg_start_compress(&c_, TRUE);
  }
  ~SliceEncoder() {
    if (created_) jpeg_destroy_compress(&c_);
  }
  SliceEncoder(const SliceEncoder&) = delete;
  SliceEncoder& operator=(const SliceEncoder&) = delete;

  // The next slice; nullopt after the last (or when the encoder failed).
  std::optional<Slice> Next() {
    while (!failed_ && !done_) {
      if (inData_) {
        if (restart_) {
          for (; scanAt_ + 1 < out_.size(); ++scanAt_) {
            if (out_[scanAt_] == 0xFF && out_[scanAt_ + 1] >= 0xD0 && out_[scanAt_ + 1] <= 0xD7) {
              Slice s = Cut(scanAt_, 0x2, 16);
              out_.erase(out_.begin(), out_.begin() + 2);  // the restart marker
              s.data.push_back(0xFF);
              s.data.push_back(0xD9);
              return s;
            }
          }
        } else if (out_.size() > chunk_ + (finished_ ? 2 : 0)) {
          // A chunk counts the lines encoded so far, leaving at least one for the last.
          const uint32_t upTo = std::min(finished_ ? height_ : c_.next_scanline, height_ - 1);
          return Cut(chunk_, 0, upTo > given_ ? upTo - given_ : 0);
        }
        if (finished_) {
          done_ = true;
          return Cut(out_.size() - 2, 0x4, height_ - given_);  // the end-of-image marker stays out
        }
      }
      Feed();
    }
    return std::nullopt;
  }
  // Every byte the side encoded so far: the whole JPEG file once the last slice was made.
  Bytes TakeFile() { return std::move(file_); }
  bool Done() const { return done_; }

 private:
  // The first `n` bytes of the data as a slice.
  Slice Cut(size_t n, uint16_t info, uint32_t lines) {
    Slice s;
    s.data.assign(out_.begin(), out_.begin() + static_cast<long>(n));
    out_.erase(out_.begin(), out_.begin() + static_cast<long>(n));
    s.info = info;
    s.lines = lines;
    given_ += lines;
    scanAt_ = 0;
    return s;
  }

  // One more MCU row of lines, or the end of the image; then what it wrote.
  void Feed() {
    if (setjmp(err_.jump)) {
      failed_ = true;
      return;
    }
    if (c_.next_scanline < height_) {
      for (int k = 0; k < 8 && c_.next_scanline < height_; ++k) {
        line_(c_.next_scanline, row_.data());
        JSAMPROW r = row_.data();
        jpeg_write_scanlines(&c_, &r, 1);
      }
    } else {
      jpeg_finish_compress(&c_);
      finished_ = true;
    }
    Take(buffer_, sizeof buffer_ - dest_.free_in_buffer);
    dest_.next_output_byte = buffer_;
    dest_.free_in_buffer = sizeof buffer_;
  }

  void Take(const uint8_t* p, size_t n) {
    if (keepFile_) file_.insert(file_.end(), p, p + n);
    out_.insert(out_.end(), p, p + n);
    if (inData_) return;
    // The headers stay out of the slices: the data begins after the scan header.
    size_t q = 2;
    while (q + 4 <= out_.size() && out_[q] == 0xFF) {
      const size_t len = static_cast<size_t>(out_[q + 2]) << 8 | out_[q + 3];
      if (out_[q + 1] == 0xDA) {
        if (q + 2 + len <= out_.size()) {
          out_.erase(out_.begin(), out_.begin() + static_cast<long>(q + 2 + len));
          inData_ = true;
        }
        break;
      }
      q += 2 + len;
    }
  }

  LineFn line_;
  bool restart_;
  uint32_t chunk_;
  uint32_t height_;
  bool keepFile_;
  std::vector<uint8_t> row_;
  jpeg_compress_struct c_{};
  JpegError err_{};
  jpeg_destination_mgr dest_{};
  uint8_t buffer_[16384];
  bool created_ = false, failed_ = false, finished_ = false, done_ = false;
  Bytes out_;  // encoded bytes not yet given out as slices (the headers first)
  bool inData_ = false;  // the headers are gone from out_
  size_t scanAt_ = 0;  // where the search for the next restart marker goes on
  uint32_t given_ = 0;  // lines given with the slices so far
  Bytes file_;
};

}  // namespace

Bytes EncodeJpeg(const Bytes& pixels, uint32_t width, uint32_t height, int nf, const uint8_t* qtables,
                 uint32_t restartMcus) {
  const size_t stride = static_cast<size_t>(width) * nf;
  SliceEncoder e([&](uint32_t y, uint8_t* row) { std::memcpy(row, &pixels[y * stride], stride); },
                 static_cast<uint32_t>(stride), width, height, nf, qtables, restartMcus, 1 << 20, true);
  while (e.Next()) {
  }
  return e.Done() ? e.TakeFile() : Bytes{};
}

// ---- the stream's state ---------------------------------------------------------------

uint8_t PaperSensor(bool feederHasPaper, bool sheetInPath) {
  return static_cast<uint8_t>((feederHasPaper || sheetInPath ? kSensorPaper : 0) |
                              (sheetInPath ? kSensorInPath : 0));
}

void ImageStream::LoadSheets(std::vector<Sheet> sheets) {
  uint8_t sensor = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    feeder_ = std::move(sheets);
    feedingJob_ = 0;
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

// The tables the scanner quantises with: those the host's header describes for the tables it
// was sent. A fixed level's device set stands for that level's header set; any other tables
// are used as they came.
std::array<uint8_t, 128> QuantisingTables(const std::array<uint8_t, 128>& sent) {
  std::array<uint8_t, 128> q = sent;
  for (size_t k = 0; k < std::size(fenro_jpeg::kDeviceSets); ++k)
    if (std::memcmp(sent.data(), fenro_jpeg::kDeviceSets[k], q.size()) == 0)
      std::memcpy(q.data(), fenro_jpeg::kHeaderSets[k], q.size());
  return q;
}

// The blocks of one job, made one at a time as the host reads them: every sheet's blocks
// and, in multi-page jobs, its page flags. It holds no more than the block being sent and,
// for JPEG, an encoder per side.
class JobSource : public UnitSource {
 public:
  // `record`: the stream whose feeder gives a multi-page job its sheets after the first, each
  // only when the host reads on to it, and that keeps the JPEG files and takes back a faulty
  // sheet none of whose blocks went out; `firstFed`: the count of sheets fed, with the job's
  // first one. Without a record the job is `sheets`.
  JobSource(const ScanParameterBlock& sp, std::vector<Sheet> sheets, const StreamOptions& opt,
            const std::array<uint8_t, 128>& q, ImageStream* record, size_t firstFed)
      : sheets_(std::move(sheets)), opt_(opt), q_(q), record_(record), firstFed_(firstFed), format_(FormatOf(sp)) {
    if (record_) number_ = record_->jobs_;  // the caller holds its lock
    L_ = sp[kSpWidthBytes];
    W_ = sp[kSpWidthPixels];
    lines_ = sp[kSpLines];
    job_ = DecodeJob(sp[kSpAdf]);
    jpeg_ = sp[kSpCompression] == 3;
    nf_ = sp[kSpPixelBits] == 24 ? 3 : 1;
    const bool longPage = sp[kSpBedHeight] > 14000;
    const bool restart = longPage || !(sp[kSpXResolution] <= 300 || (sp[kSpCompressionLevel] >= 5 && !job_.duplex));
    restartMcus_ = restart ? ((W_ + 7) / 8) * 2 : 0;
    skip_ = jpeg_ ? 0 : opt_.skipLines;
    T_ = lines_ + skip_;
    per_ = std::max<uint32_t>(1, std::min<uint32_t>(opt_.blockLines, job_.duplex ? 127 : 255));
  }

  std::optional<Bytes> Next() override {
    while (queue_.empty() && !stopped_ && HaveSheet()) MakeBlock();
    if (queue_.empty()) return std::nullopt;
    Bytes u = std::move(queue_.front());
    queue_.pop_front();
    return u;
  }

 private:
  void Emit(Bytes rec, Bytes body) {
    if (opt_.stallAfterBlocks && blockIndex_ >= *opt_.stallAfterBlocks) {
      stopped_ = true;
      return;
    }
    if (opt_.mutate) opt_.mutate(blockIndex_, rec, body);
    queue_.push_back(std::move(rec));
    if (!body.empty()) queue_.push_back(std::move(body));
    ++blockIndex_;
  }
  // A block of the sheet's image, or the feeder's fault in its place.
  void SheetEmit(Bytes rec, Bytes body) {
    const bool faulty = (opt_.faultSheet && *opt_.faultSheet == sheet_) || (opt_.faultAtFed && *opt_.faultAtFed == firstFed_ + sheet_);
    if (faulty && sheetBlocks_ >= opt_.faultAfterBlocks) {
      Emit(BlockRecord(opt_.faultCode, kKindRaw | NoMore(), 0, PageCount(), 0, 0, 0, 0), {});
      stopped_ = true;
      if (record_) ReturnUnfed(sheetBlocks_ == 0 ? sheet_ : sheet_ + 1);
      return;
    }
    Emit(std::move(rec), std::move(body));
    ++sheetBlocks_;
  }
  // The job's sheet to scan next, fed from the feeder once the last one's page flags said
  // that another follows: a job that ends early (stop, abort, a closed link) leaves the rest
  // in the feeder.
  bool HaveSheet() {
    if (sheet_ < sheets_.size()) return true;
    if (!record_ || !job_.multi || !anotherFollows_) return false;
    anotherFollows_ = false;
    std::lock_guard<std::mutex> g(record_->mu_);
    if (record_->feeder_.empty() || record_->feedingJob_ != number_) return false;
    sheets_.push_back(std::move(record_->feeder_.front()));
    record_->feeder_.erase(record_->feeder_.begin());
    record_->scanned_.push_back(sheets_.back());
    if (record_->device_) SyncSensor(*record_->device_, !record_->feeder_.empty(), true);
    return true;
  }
  bool LastSheet() {
    if (!record_) return sheet_ + 1 >= sheets_.size();
    std::lock_guard<std::mutex> g(record_->mu_);
    return record_->feeder_.empty();
  }
  // The sheets from `from` on go back to the feeder, ahead of what it holds.
  void ReturnUnfed(size_t from) {
    if (from >= sheets_.size()) return;
    std::lock_guard<std::mutex> g(record_->mu_);
    record_->feeder_.insert(record_->feeder_.begin(), sheets_.begin() + static_cast<long>(from), sheets_.end());
    if (record_->device_) SyncSensor(*record_->device_, true, record_->staged_ || record_->inPath_);
  }
  uint8_t NoMore() { return job_.multi && LastSheet() ? kNoPaperFollows : 0; }
  uint8_t PageCount() const { return static_cast<uint8_t>(sheet_ + 1); }

  // Line n of a side as the device sends it: the front with the lines to drop on top, the
  // back with as many extra lines at its end.
  void Line(int side, uint32_t n, Bytes& out) {
    const size_t at = out.size();
    out.resize(at + L_);
    if (side == 0 && n < skip_) std::memset(&out[at], 0x5A, L_);
    else if (side == 1 && n >= lines_) std::memset(&out[at], 0xA5, L_);
    else RenderLine(sheets_[sheet_], side, format_, side == 0 ? n - skip_ : n, &out[at]);
  }

  void StartSheet() {
    started_ = true;
    sheetBlocks_ = 0;
    a_ = b_ = 0;
    turn_ = 0;
    if (record_) {
      std::lock_guard<std::mutex> g(record_->mu_);
      if (jpeg_ && opt_.keepJpegFiles)
        for (int side = 0; side < (job_.duplex ? 2 : 1); ++side) {
          fileSlot_[side] = record_->jpegFiles_.size();
          record_->jpegFiles_.emplace_back();
        }
    }
    if (!jpeg_) return;
    for (int side = 0; side < (job_.duplex ? 2 : 1); ++side) {
      encoders_[side] = std::make_unique<SliceEncoder>(
          [this, side](uint32_t y, uint8_t* row) { RenderLine(sheets_[sheet_], side, format_, y, row); }, L_, W_,
          lines_, nf_, q_.data(), restartMcus_, opt_.jpegChunk, record_ != nullptr && opt_.keepJpegFiles);
      sliceNumber_[side] = 0;
    }
  }

  void EndSheet() {
    // The sheet's page flags, in multi-page jobs only: is there another sheet?
    const bool last = !job_.multi || LastSheet();
    if (job_.multi && !stopped_) Emit(BlockRecord(0, kKindPageFlag, last ? 0x04 : 0x02, PageCount(), 0, 0, 0, 0), {});
    anotherFollows_ = !last && !stopped_;
    encoders_[0].reset();
    encoders_[1].reset();
    started_ = false;
    ++sheet_;
  }

  // Queues the sheet's next block (or ends the sheet).
  void MakeBlock() {
    if (!started_) StartSheet();
    if (jpeg_) {
      // Front and back slices alternate; a side that is done lets the other go on.
      for (int tries = 0; tries < 2 && !stopped_; ++tries) {
        const int side = turn_;
        turn_ = job_.duplex ? 1 - turn_ : 0;
        SliceEncoder* e = encoders_[side].get();
        if (!e) continue;
        std::optional<Slice> s = e->Next();
        if (s && e->Done() && record_ && opt_.keepJpegFiles) {  // its last slice
          std::lock_guard<std::mutex> g(record_->mu_);
          record_->jpegFiles_[fileSlot_[side]] = e->TakeFile();
        }
        if (!s) {
          encoders_[side].reset();
          continue;
        }
        Bytes rec = JpegRecord(kKindJpeg | NoMore(), PageCount(), side == 0 ? kAllA : kAllB, lines_,
                               static_cast<uint32_t>(s->data.size()), s->info, sliceNumber_[side]++, s->lines);
        SheetEmit(std::move(rec), std::move(s->data));
        return;
      }
      if (!stopped_ && !encoders_[0] && !encoders_[1]) EndSheet();
      return;
    }
    if (!job_.duplex) {
      if (a_ >= T_) return EndSheet();
      const uint32_t n = std::min(per_, T_ - a_);
      Bytes body;
      body.reserve(static_cast<size_t>(n) * L_);
      for (uint32_t k = 0; k < n; ++k) Line(0, a_++, body);
      return SheetEmit(BlockRecord(0, kKindRaw | NoMore(), 0, PageCount(), kAllA, static_cast<uint8_t>(n), skip_, lines_),
                       std::move(body));
    }
    if (a_ >= T_ && b_ >= T_) return EndSheet();
    if (opt_.interleave == kABAB || opt_.interleave == kBABA) {
      const bool aFirst = opt_.interleave == kABAB;
      const uint32_t n = std::min(per_, T_ - a_);
      Bytes body;
      body.reserve(2 * static_cast<size_t>(n) * L_);
      for (uint32_t k = 0; k < n; ++k) {
        Line(aFirst ? 0 : 1, aFirst ? a_++ : b_++, body);
        Line(aFirst ? 1 : 0, aFirst ? b_++ : a_++, body);
      }
      return SheetEmit(BlockRecord(0, kKindRaw | NoMore(), 0, PageCount(), opt_.interleave, static_cast<uint8_t>(2 * n),
                                   skip_, lines_),
                       std::move(body));
    }
    // Whole blocks of one side, taking turns from the first side of the pattern.
    const int first = opt_.interleave == kAllA ? 0 : 1;
    int side = turn_ == 0 ? first : 1 - first;
    turn_ = 1 - turn_;
    if ((side == 0 ? a_ : b_) >= T_) side = 1 - side;
    uint32_t& c = side == 0 ? a_ : b_;
    const uint32_t n = std::min(per_, T_ - c);
    Bytes body;
    for (uint32_t k = 0; k < n; ++k) Line(side, c++, body);
    SheetEmit(BlockRecord(0, kKindRaw | NoMore(), 0, PageCount(), side == 0 ? kAllA : kAllB, static_cast<uint8_t>(n),
                          skip_, lines_),
              std::move(body));
  }

  std::vector<Sheet> sheets_;
  StreamOptions opt_;
  std::array<uint8_t, 128> q_;
  ImageStream* record_;
  size_t firstFed_;
  uint32_t number_ = 0;
  SideFormat format_;
  uint32_t L_ = 0, W_ = 0, lines_ = 0, T_ = 0, per_ = 1, restartMcus_ = 0;
  uint16_t skip_ = 0;
  JobType job_;
  bool jpeg_ = false;
  int nf_ = 1;
  std::deque<Bytes> queue_;
  size_t sheet_ = 0;
  bool started_ = false, stopped_ = false, anotherFollows_ = false;
  uint32_t blockIndex_ = 0, sheetBlocks_ = 0;
  uint32_t a_ = 0, b_ = 0;
  int turn_ = 0;
  std::unique_ptr<SliceEncoder> encoders_[2];
  uint16_t sliceNumber_[2] = {0, 0};
  size_t fileSlot_[2] = {0, 0};
};

namespace {

// The page sizes the scanner takes: lines of some bytes, at most 65535 of them, 256 MiB in all.
bool PageFits(uint32_t lineBytes, uint32_t lines) {
  return lineBytes != 0 && lines != 0 && lines <= 65535 && static_cast<uint64_t>(lineBytes) * lines <= (256u << 20);
}

}  // namespace

void InstallImageStream(ScannerDevice& device, ImageStream* st) {
  st->device_ = &device;
  auto reply = [](ScannerDevice&, const Command&) { return Outcome{}; };
  // Pick stages one sheet; a staged sheet is not picked twice; an empty feeder is no error
  // (the paper sensor tells the host).
  device.SetCommand(kOpCommand, 0x16, {[st](ScannerDevice& d, const Command&) {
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
                                         st->feedingJob_ = 0;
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
                                         st->feedingJob_ = 0;
                                         SyncSensor(d, !st->feeder_.empty(), false);
                                         Outcome o;
                                         o.noReply = true;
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
                                         st->feedingJob_ = 0;
                                         SyncSensor(d, !st->feeder_.empty(), false);
                                         return Outcome{};
                                       },
                                       nullptr});
  device.SetCommand(kOpCommand, 0x18, {reply, nullptr});

  // The line image: the first sheet's front lines in one data phase.
  device.SetCommand(kOpRead, 0x03, {[st](ScannerDevice& d, const Command& c) {
                                      Outcome o;
                                      auto p = d.Model().ScanParameters();
                                      if (!p) {
                                        o.deviceError = kWrongCode;
                                        return o;
                                      }
                                      std::lock_guard<std::mutex> g(st->mu_);
                                      const Sheet sheet = st->staged_ ? *st->staged_ : Sheet{};
                                      // A page the image read would refuse is refused here too, and
                                      // only the lines the read takes are drawn.
                                      SideFormat f = FormatOf(*p);
                                      if (!PageFits(f.lineBytes, f.lines)) {
                                        o.deviceError = kWrongCode;
                                        return o;
                                      }
                                      f.lines = std::min<uint32_t>(f.lines, c.length / f.lineBytes + 1);
                                      o.data = RenderSide(sheet, 0, f).data;
                                      return o;
                                    },
                                    nullptr});

  // The image read: the job's blocks follow the reply, each made when the host reads it.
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
    const bool jpeg = sp[kSpCompression] == 3;
    if (!PageFits(L, lines) || (jpeg && bits != 8 && bits != 24)) {
      o.deviceError = kWrongCode;
      return o;
    }
    std::array<uint8_t, 128> q = DefaultTables();
    if (auto t = d.Tables().QuantTables()) q = QuantisingTables(*t);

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
      o.extraUnits = std::move(*st->options_.prebuilt);
      st->options_.prebuilt.reset();
      SyncSensor(d, !st->feeder_.empty(), st->inPath_);
      return o;
    }
    std::vector<Sheet> sheets;
    if (st->staged_) {
      sheets.push_back(*st->staged_);
      st->staged_.reset();
    } else if (!st->feeder_.empty()) {
      sheets.push_back(st->feeder_.front());
      st->feeder_.erase(st->feeder_.begin());
    }
    ++st->jobs_;
    st->feedingJob_ = st->jobs_;
    // The job's sheets are in the path while they are scanned, until the stop.
    if (!sheets.empty()) st->inPath_ = true;
    o.noDataPhase = true;
    const size_t firstFed = st->scanned_.size() + 1;
    st->scanned_.insert(st->scanned_.end(), sheets.begin(), sheets.end());
    o.stream = std::make_shared<JobSource>(sp, std::move(sheets), opt, q, st, firstFed);
    SyncSensor(d, !st->feeder_.empty(), st->inPath_);
    return o;
  };
  device.SetCommand(kOpRead, 0x04, {imageRead, nullptr, true});
  device.SetCommand(kOpRead, 0x06, {imageRead, nullptr, true});
}

std::vector<Bytes> BuildImageStream(const std::vector<uint32_t>& scanFields, const std::vector<Sheet>& sheets,
                                    const StreamOptions& options) {
  ScanParameterBlock sp;
  for (size_t i = 0; i < sp.field.size() && i < scanFields.size(); ++i) sp.field[i] = scanFields[i];
  const std::array<uint8_t, 128> q = DefaultTables();
  JobSource job(sp, sheets, options, q, nullptr, 1);
  std::vector<Bytes> units;
  while (std::optional<Bytes> u = job.Next()) units.push_back(std::move(*u));
  return units;
}

}  // namespace fenro::sim
