// The stream's framing: block records, page flags and JPEG slice records, made one block at a
// time for each sheet of a job as the host reads them.
#include "simulator/image_stream.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>

#include "device_control/jpeg_level_sets.h"
#include "simulator/device.h"
#include "simulator/jpeg_slices.h"
#include "simulator/stream_internal.h"

namespace fenro::sim {

namespace {

// The standard chrominance table, natural order; the scanner's tables before any were sent
// have luminance all ones and this.
constexpr uint8_t kStdChroma[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

}  // namespace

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

std::shared_ptr<UnitSource> MakeJobSource(const ScanParameterBlock& sp, std::vector<Sheet> sheets,
                                          const StreamOptions& opt, const std::array<uint8_t, 128>& q,
                                          ImageStream* record, size_t firstFed) {
  return std::make_shared<JobSource>(sp, std::move(sheets), opt, q, record, firstFed);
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
